// ctest-labels: unit
// ctest-timeout: 60
//
// The queue's catalogue against golden field lists: every message the
// members build, with field names, wire types and order as a peer decodes
// them, and the readers of what arrives from outside (worker status,
// subscription lists, send and reply subjects) with the inputs they drop.
#include "libqmcm/dq/dq_proto.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "cm_wire.hpp"
#include "libqm/msg/msg.h"
#include "libqm/subject/subject.h"
#include "libqmcm/cm_testkit.hpp"
#include "libqmcm/cm_transport.h"

namespace {

using cmtest::OpenLibrary;

// A type without a case here comes out as "type" plus its number instead of failing, which is why
// the payload field reads "type7" in the wanted strings below.
std::string typeName(zoxqm_u8 t) {
  switch (t) {
    case ZOXQMMSG_TYPE_MSG:
      return "MSG";
    case ZOXQMMSG_TYPE_SUBJECT:
      return "SUBJECT";
    case ZOXQMMSG_TYPE_STRING:
      return "STRING";
    case ZOXQMMSG_TYPE_BOOL:
      return "BOOL";
    case ZOXQMMSG_TYPE_U8:
      return "U8";
    case ZOXQMMSG_TYPE_U32:
      return "U32";
    case ZOXQMMSG_TYPE_U64:
      return "U64";
    default:
      return "type" + std::to_string(t);
  }
}

// "name:TYPE=value" for each field in wire order, nested messages in
// braces; `skip` names fields left out (an envelope's "data").
std::string fields(zoxqmMsg m, const std::vector<std::string>& skip = {}) {
  // Fields are joined by one space and none is left at either end, so a test can compare the whole
  // message with one literal. A message without fields gives an empty string.
  std::string out;
  zoxqmMsgField f{};
  // The walk stops at the first index that does not return ZOXQM_OK. A read error therefore ends
  // it just as the end of the message does, and shows up as a list shorter than the wanted one.
  for (zoxqm_u32 i = 0; zoxqmMsg_GetFieldByIndex(m, &f, i) == ZOXQM_OK; ++i) {
    // A field without a name must not reach std::string as NULL, so it is written with an empty
    // name, as ":U32=1".
    const std::string name = f.name != nullptr ? f.name : "";
    bool skipped = false;
    for (const std::string& s : skip) skipped = skipped || s == name;
    if (skipped) continue;
    if (!out.empty()) out += ' ';
    out += name + ":" + typeName(f.type) + "=";
    switch (f.type) {
      case ZOXQMMSG_TYPE_MSG:
        // The recursion passes no skip list, so names left out of an envelope are still printed
        // inside a nested message. An empty nested message becomes "{}". The nested message is
        // only read here, not destroyed.
        out += "{" + fields(f.data.msg) + "}";
        break;
      case ZOXQMMSG_TYPE_SUBJECT: {
        char text[ZOXQM_SUBJECT_MAX_LENGTH + 1];
        const auto* wire = static_cast<const zoxqm_u8*>(f.data.buf);
        // Subjects travel in wire form and are turned back into dotted text for comparison. One
        // that cannot be converted becomes "?", as appending NULL to the string would be
        // undefined.
        out += _zoxqmSubject_ToString(text, sizeof text, wire) != nullptr ? text : "?";
        break;
      }
      case ZOXQMMSG_TYPE_STRING:
        out += f.data.str;
        break;
      case ZOXQMMSG_TYPE_BOOL:
        out += f.data.boolean ? "true" : "false";
        break;
      case ZOXQMMSG_TYPE_U8:
        out += std::to_string(f.data.u8);
        break;
      case ZOXQMMSG_TYPE_U32:
        out += std::to_string(f.data.u32);
        break;
      case ZOXQMMSG_TYPE_U64:
        out += std::to_string(f.data.u64);
        break;
      default:
        // The content of other types is not compared, only their name and type: an opaque payload
        // prints as "payload:type7=?" whatever its bytes are.
        out += "?";
        break;
    }
  }
  return out;
}

// The message as a peer sees it: through its bytes.
struct Received {
  // Serialises the message and decodes the bytes into a second message, so the tests see field
  // types as they were encoded and not as the sender holds them. With a NULL message or a failed
  // step, msg stays NULL and the strings stay empty.
  explicit Received(zoxqmMsg sent) {
    const void* bytes = nullptr;
    if (sent != nullptr && zoxqmMsg_GetAsBytes(sent, &bytes) == ZOXQM_OK)
      (void)zoxqmMsg_CreateFromBytes(&msg, bytes);
    // Both subjects are read from the sent message itself, not from the decoded copy. A missing
    // subject leaves its string empty, so "none" and "empty" look alike to a test.
    const char* s = nullptr;
    if (sent != nullptr && zoxqmMsg_GetSendSubject(sent, &s) == ZOXQM_OK && s != nullptr) send = s;
    if (sent != nullptr && zoxqmMsg_GetReplySubject(sent, &s) == ZOXQM_OK && s != nullptr)
      reply = s;
  }
  // The decoded copy belongs to this holder. Strings and nested messages read from msg must not be
  // used once it has gone out of scope.
  ~Received() {
    if (msg != nullptr) zoxqmMsg_Destroy(msg);
  }
  zoxqmMsg msg = nullptr;
  std::string send, reply;
};

// Owns a message built by the catalogue.
struct Owned {
  // Runs on an early return from a failed ASSERT too, so a test needs no cleanup of its own. The
  // pointer is NULL until a builder fills it, and it stays NULL where a builder refuses its
  // arguments and hands nothing out.
  ~Owned() {
    if (m != nullptr) zoxqmMsg_Destroy(m);
  }
  zoxqmMsg m = nullptr;
};

// Converts dotted text to wire form. The vector keeps the full buffer size whatever the subject's
// length, so code comparing two subjects must take the length from the first two bytes, high byte
// first.
std::vector<zoxqm_u8> wire(const char* text) {
  std::vector<zoxqm_u8> w(ZOXQM_SUBJECT_MAX_LENGTH + 1);
  // The check is an EXPECT because gtest's ASSERT macros return without a value and cannot be used
  // in a function that returns a vector.
  EXPECT_GT(_zoxqmSubject_InitFromString(w.data(), static_cast<zoxqm_i32>(w.size()), text), 0);
  return w;
}

// Only text is formatted here, no message is made, so this test runs without opening the library,
// unlike the ones after it.
TEST(QueueCatalogue, SubjectsOfEveryKind) {
  const struct {
    _zoxqmcmqSubject kind;
    const char* want;
  } rows[] = {{dqsAnnounce, "_QMCMQ.ANNOUNCE.q1"},
              {dqsSchedulerQuery, "_QMCMQ.SCHEDULER_QUERY.q1"},
              {dqsWorkerStatus, "_QMCMQ.WORKER_STATUS.q1"},
              {dqsTaskAccepted, "_QMCMQ.TASK_ACCEPTED.q1"},
              {dqsTaskCompleted, "_QMCMQ.TASK_COMPLETED.q1"},
              {dqsTaskRejected, "_QMCMQ.TASK_REJECTED.q1"},
              {dqsSchedulerStatus, "_QMCMQ.SCHEDULER_STATUS.q1"},
              {dqsRegistered, "_QMCMQ.REGISTERED.q1"},
              {dqsNotRegistered, "_QMCMQ.NOT_REGISTERED.q1"},
              {dqsNoResponse, "_QMCMQ.NO_RESPONSE.q1"},
              {dqsRedirect, "_QMCMQ.REDIRECT.q1"},
              {dqsUnblocked, "_QMCMQ.SCHEDULER.UNBLOCKED.q1"}};
  // Ties the table to the constant in the header: whoever adds a kind and raises the count must
  // add its row here, or the test stops before the loop.
  ASSERT_EQ(std::size(rows), ZOXQMCMQ_SUBJECT_COUNT);
  char buf[ZOXQMCMQ_SUBJECT_BUF];
  for (const auto& r : rows) {
    SCOPED_TRACE(r.want);
    ASSERT_TRUE(_zoxqmcmq_FormatSubject(buf, sizeof buf, r.kind, "q1"));
    EXPECT_STREQ(buf, r.want);
  }
  // The control queue's number is appended as a decimal token behind the name, so two queues of
  // one member get different subjects.
  ASSERT_TRUE(_zoxqmcmq_FormatDeactivate(buf, sizeof buf, "q1", 4242));
  EXPECT_STREQ(buf, "_QMCMQ.DEACTIVATE.q1.4242");

  // A certified name of 223 characters in four tokens: its ANNOUNCE
  // subject fits 255 bytes of wire form, its SCHEDULER_STATUS subject does
  // not and is refused, not cut.
  const std::string token(55, 'n');
  // Four tokens of 55 characters and three dots make 4 * 55 + 3 = 223.
  const std::string longest = token + "." + token + "." + token + "." + token;
  ASSERT_EQ(longest.size(), 223u);
  EXPECT_TRUE(_zoxqmcmq_FormatSubject(buf, sizeof buf, dqsAnnounce, longest.c_str()));
  // As text the two subjects have 16 + 223 = 239 and 24 + 223 = 247 characters, so both would fit
  // the buffer. The second is refused for its wire form, and a check of the text length alone
  // would let it through.
  EXPECT_FALSE(_zoxqmcmq_FormatSubject(buf, sizeof buf, dqsSchedulerStatus, longest.c_str()));
  // The prefix has 16 characters and the name 21, so 37 do not fit into the 20 bytes announced,
  // although the buffer behind them is larger. The size passed in counts, not the real one.
  EXPECT_FALSE(_zoxqmcmq_FormatSubject(buf, 20, dqsAnnounce, "q1.longer.than.twenty"));
  EXPECT_FALSE(_zoxqmcmq_FormatSubject(buf, sizeof buf, dqsAnnounce, nullptr));
  // Kind 12 is one past dqsUnblocked, the last valid value, which is 11.
  EXPECT_FALSE(_zoxqmcmq_FormatSubject(buf, sizeof buf, static_cast<_zoxqmcmqSubject>(12), "q1"));
}

TEST(QueueCatalogue, WorkerStatusFiguresAndFieldOrder) {
  // Declared before the message holders, so it is destroyed after them: C++ destroys locals in
  // reverse order, and the messages are released while the library object still exists.
  OpenLibrary lib;
  ASSERT_TRUE(lib.opened);
  // The rows pin the edges of the rule. With capacity 5, five free slots give tasks 1 and four
  // give 0. Five free slots of capacity 2 still give 1, so the comparison is "at least", not
  // "equal". Capacity 0 leaves the figures as they are, even for the active scheduler.
  const struct {
    const char* name;
    bool active;
    zoxqm_u32 capacity, weight, freeSlots;
    _zoxqmcmqStatusFigures want;
  } rows[] = {
      {"worker holding one task", false, 3, 7, 2, {3, 7, 2}},
      {"active scheduler, all slots free", true, 5, 7, 5, {1, 0, 1}},
      {"active scheduler, one task in hand", true, 5, 7, 4, {1, 0, 0}},
      {"active scheduler more free than capacity", true, 2, 7, 5, {1, 0, 1}},
      {"active scheduler without capacity", true, 0, 7, 0, {0, 7, 0}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const _zoxqmcmqStatusFigures got = _zoxqmcmq_StatusFigures(r.active ? ZOXQM_TRUE : ZOXQM_FALSE,
                                                               r.capacity, r.weight, r.freeSlots);
    EXPECT_EQ(got.max, r.want.max);
    EXPECT_EQ(got.weight, r.want.weight);
    EXPECT_EQ(got.tasks, r.want.tasks);
  }

  Owned status, subs;
  // Creating writes just "max" and "weight". This fixes their place at the front, and the first
  // fill appends "cmsubs" and "tasks" behind them.
  ASSERT_EQ(_zoxqmcmq_CreateWorkerStatus(&status.m, 3, 7), ZOXQM_OK);
  {
    Received before(status.m);
    EXPECT_EQ(fields(before.msg), "max:U32=3 weight:U32=7");
  }
  ASSERT_EQ(zoxqmMsg_Create(&subs.m), ZOXQM_OK);
  ASSERT_EQ(_zoxqmcmq_SetSub(subs.m, "orders.new", ZOXQMCMQ_SUB_CREATED), ZOXQM_OK);
  // Because "max" and "weight" exist already, this call overwrites them in place and adds the
  // other two, which gives the order checked below.
  ASSERT_EQ(_zoxqmcmq_FillWorkerStatus(status.m, subs.m, {3, 7, 2}), ZOXQM_OK);
  // The pointer is passed by address because addressing may replace the message with a copy. A
  // plain pointer to the status taken earlier must not be used after this call.
  ASSERT_EQ(_zoxqmcmq_Address(&status.m, "_QMCMQ.WORKER_STATUS.q1", "_INBOX.w.1"), ZOXQM_OK);
  {
    Received sent(status.m);
    EXPECT_EQ(fields(sent.msg), "max:U32=3 weight:U32=7 cmsubs:MSG={orders.new:U8=2} tasks:U32=2");
    EXPECT_EQ(sent.send, "_QMCMQ.WORKER_STATUS.q1");
    EXPECT_EQ(sent.reply, "_INBOX.w.1");
  }
  // Kept and updated in place: the next send changes values, not order.
  ASSERT_EQ(_zoxqmcmq_SetSub(subs.m, "orders.new", ZOXQMCMQ_SUB_LISTENING), ZOXQM_OK);
  // These are the figures of an active scheduler with its slots free. The nested list must change
  // from 2 to 1 as well, so a fill has to copy the list again rather than keep the first copy.
  ASSERT_EQ(_zoxqmcmq_FillWorkerStatus(status.m, subs.m, {1, 0, 1}), ZOXQM_OK);
  Received again(status.m);
  EXPECT_EQ(fields(again.msg), "max:U32=1 weight:U32=0 cmsubs:MSG={orders.new:U8=1} tasks:U32=1");
  // An emptied status (the leaving notice) comes back in the same order.
  ASSERT_EQ(zoxqmMsg_Reset(status.m), ZOXQM_OK);
  // The reset took away "max" and "weight" too, so the fill must add the four fields from nothing.
  // NULL for the list gives an empty "cmsubs", not a missing one.
  ASSERT_EQ(_zoxqmcmq_FillWorkerStatus(status.m, nullptr, {2, 5, 0}), ZOXQM_OK);
  Received refilled(status.m);
  EXPECT_EQ(fields(refilled.msg), "max:U32=2 weight:U32=5 cmsubs:MSG={} tasks:U32=0");
}

// A data message as the certified layer hands it to the scheduler.
zoxqmMsg dataMessage(bool certified, bool pointToPoint) {
  // Without `certified` the message lacks "seql", "cmnam" and "cmret" but keeps "cmtyp", "crt" and
  // "cmttl". With `pointToPoint` it is sent to an inbox, and the real subject q.a travels in
  // "cmssub". Its sequence number is 12. The caller owns the result.
  qmtest::CmData d;
  d.withSeql = d.withName = d.withReturn = certified;
  d.pointToPoint = pointToPoint;
  d.payloadBytes = 2;
  return qmtest::cmwire::BuildData("pub.one", "_INBOX.pub.1", pointToPoint ? "_INBOX.me.7" : "q.a",
                                   "q.a", 12, d);
}

// The message as a reader hands it on: its bytes in a buffer of their
// own sized to them (a pooled area a little larger), in the data view.
zoxqmMsg delivered(zoxqmMsg built) {
  // Gives a separate message over copied bytes, and `built` stays with its caller. NULL means that
  // the copy or the change to the data view failed, which the tests catch with ASSERT_NE before
  // going on.
  zoxqmMsg m = nullptr;
  // The bytes are taken straight from the wire buffer below, not through a getter, so the header
  // has to be stamped first for the copy to see the current length.
  _zoxqmMsg_StampMagicAndLength(built);
  if (built == nullptr ||
      zoxqmMsg_CreateFromBytes(&m, built->wire->data + built->wire_off) != ZOXQM_OK)
    return nullptr;
  // On failure the copy is destroyed here, as no caller would ever receive it.
  if (_zoxqmMsg_ConvertEnvelopeToData(m) != ZOXQM_OK) {
    zoxqmMsg_Destroy(m);
    return nullptr;
  }
  return m;
}

// Lists the envelope's fields without "data", which holds the body, and without "mtype". The error
// text equals no wanted list, so a message whose envelope cannot be read fails the comparison with
// a literal.
std::string envelope(zoxqmMsg m) {
  zoxqmMsg env = nullptr;
  if (zoxqmMsg_GetEnvelope(m, &env) != ZOXQM_OK) return "no envelope";
  const std::string out = fields(env, {"data", "mtype"});
  // The envelope handed out is a message of its own that the receiver must destroy. The field list
  // is already copied into the string by then.
  zoxqmMsg_Destroy(env);
  return out;
}

TEST(QueueCatalogue, TaskAssignmentRewritesTheEnvelope) {
  OpenLibrary lib;
  ASSERT_TRUE(lib.opened);
  // The wanted strings show where things land: "cmssub" and "seqh" go behind the publisher's
  // fields, while "sub" keeps its first place and changes its value to the worker's inbox.
  const struct {
    const char* name;
    bool certified, pointToPoint;
    zoxqm_u64 seqh;
    const char* want;
  } rows[] = {
      {"certified on its subject, acknowledged up to 9", true, false, 9,
       "sub:SUBJECT=_INBOX.w.1 cmtyp:STRING=DAT cmnam:STRING=pub.one cmret:SUBJECT=_INBOX.pub.1 "
       "seql:U32=12 crt:U32=1000 cmttl:U32=0 cmssub:SUBJECT=q.a seqh:U64=9"},
      {"certified point to point: cmssub kept, cmsub removed", true, true, 0,
       "sub:SUBJECT=_INBOX.w.1 cmtyp:STRING=DAT cmnam:STRING=pub.one cmret:SUBJECT=_INBOX.pub.1 "
       "seql:U32=12 crt:U32=1000 cmttl:U32=0 cmssub:SUBJECT=q.a"},
      {"reliable", false, false, 0,
       "sub:SUBJECT=_INBOX.w.1 cmtyp:STRING=DAT crt:U32=1000 cmttl:U32=0 cmssub:SUBJECT=q.a"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Owned built, m;
    built.m = dataMessage(r.certified, r.pointToPoint);
    m.m = delivered(built.m);
    ASSERT_NE(m.m, nullptr);
    // Preparation has to come before addressing. It takes "cmssub" from the send subject, which
    // addressing then overwrites with the inbox; in the other order the worker would read
    // "_INBOX.w.1" as the task's subject.
    ASSERT_EQ(_zoxqmcmq_PrepareTask(m.m), ZOXQM_OK);
    // With seqh 9 the field "seqh" is added as U64. With 0 it is left out, as the rows without it
    // show.
    ASSERT_EQ(_zoxqmcmq_AddressTask(m.m, "w.1", r.seqh), ZOXQM_OK);
    Received got(m.m);
    EXPECT_EQ(got.send, "_INBOX.w.1");
    EXPECT_EQ(envelope(m.m), r.want);
    // The body is the publisher's, untouched.
    EXPECT_EQ(fields(got.msg), "payload:type7=? n:U64=12");
  }
  // A waiting message keeps the area it arrived in when "cmssub" fits the
  // room there: a move would take an area twice the size for as long as
  // the message waits (a backlog of them is fresh memory each).
  for (const zoxqm_u32 payload : {2u, 40u, 100u, 400u, 900u}) {
    // The sizes run from 2 to 900 bytes because the spare room in the area depends on the
    // message's size, so one size would not show that growing in place works in general.
    SCOPED_TRACE(payload);
    qmtest::CmData d;
    d.payloadBytes = payload;
    Owned built, m;
    built.m = qmtest::cmwire::BuildData("pub.one", "_INBOX.pub.1", "q.a", "q.a", 12, d);
    m.m = delivered(built.m);
    ASSERT_NE(m.m, nullptr);
    // The buffer object and its data address are both remembered, since either could be replaced
    // by a growing message.
    const _zoxqmBuffer arrived = m.m->wire;
    const zoxqm_u8* bytes = arrived->data;
    // Doubling would leave the area: staying is the growth's choice.
    ASSERT_LT(_zoxqmBuffer_Capacity(arrived), 2 * m.m->mem_used);
    ASSERT_EQ(_zoxqmcmq_PrepareTask(m.m), ZOXQM_OK);
    EXPECT_TRUE(m.m->wire == arrived && m.m->wire->data == bytes);
    _zoxqmcmqTaskFields t;
    _zoxqmcmq_ReadTask(m.m, &t);
    // Makes sure the area stayed the same although "cmssub" was really written, and not because
    // nothing was done.
    EXPECT_TRUE(t.hasSubject);
  }
  Owned empty;
  ASSERT_EQ(zoxqmMsg_Create(&empty.m), ZOXQM_OK);
  EXPECT_EQ(_zoxqmcmq_PrepareTask(empty.m), ZOXQM_INVALID_MSG);  // nothing to take it from
  Owned m;
  m.m = dataMessage(false, false);
  // "_INBOX." and 250 characters make 257, more than a subject may have, so the task is refused
  // rather than sent to a shortened inbox.
  EXPECT_EQ(_zoxqmcmq_AddressTask(m.m, std::string(250, 'w').c_str(), 0), ZOXQM_INVALID_SUBJECT);
}

// The task's fields as the member's data path hands them over (found in its
// own walk of the envelope, by slot) read exactly as the scheduler's own
// read of the message: present, absent, of another type, or several of a
// name.
TEST(QueueCatalogue, TaskFromAWalksFieldsEqualsItsRead) {
  OpenLibrary lib;
  ASSERT_TRUE(lib.opened);
  // The slots must agree with the order _zoxqmcmq_TaskFromFields reads by position: "cmssub",
  // "cmnam", "seql", "dqsn", "cmsub", "seqh". Renumbering the constants without changing that
  // function would make it take one field for another.
  const char* names[ZOXQMCM_QF_COUNT] = {};
  names[ZOXQMCM_QF_CMSSUB] = "cmssub";
  names[ZOXQMCM_QF_CMNAM] = "cmnam";
  names[ZOXQMCM_QF_SEQL] = "seql";
  names[ZOXQMCM_QF_DQSN] = "dqsn";
  names[ZOXQMCM_QF_CMSUB] = "cmsub";
  names[ZOXQMCM_QF_SEQH] = "seqh";
  // The rows below hold pointers into this vector, so it has to outlive them and must not be
  // resized.
  const std::vector<zoxqm_u8> sub = wire("q.a.named");
  // Makes a field from a number or from a buffer: with `buf` set, `n` is ignored; otherwise `n`
  // goes into the member that matches the type. For strings the size includes the final zero byte,
  // so "pub.one" with its 7 characters is given as 8.
  const auto field = [](const char* name, zoxqm_u8 type, zoxqm_u64 n, const void* buf,
                        zoxqm_u32 size) {
    zoxqmMsgField f{};
    f.name = name;
    f.type = type;
    f.count = 1;
    f.size = size;
    if (buf != nullptr)
      f.data.buf = buf;
    else if (type == ZOXQMMSG_TYPE_U32)
      f.data.u32 = static_cast<zoxqm_u32>(n);
    else
      f.data.u64 = n;
    return f;
  };
  // The wire form starts with its own total length in two bytes, high byte first, so bytes 1 and 4
  // would mean 260.
  const zoxqm_u32 subSize = (zoxqm_u32{sub[0]} << 8) | sub[1];
  const struct {
    const char* name;
    std::vector<zoxqmMsgField> envelope;
  } rows[] = {
      {"a reliable message as published", {}},
      {"a certified one",
       {field("cmnam", ZOXQMMSG_TYPE_STRING, 0, "pub.one", 8),
        field("seql", ZOXQMMSG_TYPE_U64, 1ull << 40, nullptr, 8)}},
      {"a 32-bit number and a task's own fields",
       {field("seql", ZOXQMMSG_TYPE_U32, 12, nullptr, 4),
        field("cmssub", ZOXQMMSG_TYPE_SUBJECT, 0, sub.data(), subSize),
        field("dqsn", ZOXQMMSG_TYPE_U32, 9, nullptr, 4),
        field("seqh", ZOXQMMSG_TYPE_U64, 3, nullptr, 8),
        field("cmsub", ZOXQMMSG_TYPE_SUBJECT, 0, sub.data(), subSize)}},
      {"fields of other types",
       {field("cmssub", ZOXQMMSG_TYPE_STRING, 0, "q.a", 4),
        field("seql", ZOXQMMSG_TYPE_STRING, 0, "12", 3),
        field("dqsn", ZOXQMMSG_TYPE_U64, 9, nullptr, 8),
        field("cmnam", ZOXQMMSG_TYPE_U32, 5, nullptr, 4)}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Owned built, m;
    ASSERT_EQ(_zoxqmMsg_CreateWithEnvelope(&built.m, "q.a", "_INBOX.pub.1", 64), ZOXQM_OK);
    ASSERT_EQ(zoxqmMsg_AddOpaqueEx(built.m, "payload", "body", 4, 0), ZOXQM_OK);
    // The field is copied in the loop because the call takes a pointer to a field that is not
    // const, while the rows are const.
    for (zoxqmMsgField f : r.envelope) ASSERT_EQ(_zoxqmMsg_SetEnvelopeField(built.m, &f), ZOXQM_OK);
    m.m = delivered(built.m);
    ASSERT_NE(m.m, nullptr);
    zoxqmMsgField found[ZOXQMCM_QF_COUNT] = {};
    // One walk fills the six slots, as the member's data path does. Names that are absent leave a
    // slot whose name is NULL, and the reader must test for that.
    ASSERT_EQ(_zoxqmMsg_GetEnvelopeFields(m.m, names, ZOXQMCM_QF_COUNT, found), ZOXQM_OK);
    // Both are left uninitialised on purpose of the check: each function has to set the fields
    // compared below itself, also where the message has no such field.
    _zoxqmcmqTaskFields walked, read;
    _zoxqmcmq_TaskFromFields(found, &walked);
    _zoxqmcmq_ReadTask(m.m, &read);
    EXPECT_EQ(walked.hasSubject, read.hasSubject);
    // Where no subject was found the length compared is 0, as the bytes of an absent subject carry
    // no meaning.
    EXPECT_EQ(
        std::string(reinterpret_cast<const char*>(walked.subject), read.hasSubject ? subSize : 0),
        std::string(reinterpret_cast<const char*>(read.subject), read.hasSubject ? subSize : 0));
    EXPECT_STREQ(walked.publisher, read.publisher);
    EXPECT_EQ(walked.seqno, read.seqno);
    EXPECT_EQ(walked.dqsn, read.dqsn);
    // This flag differs from hasSubject: a "cmssub" of type STRING counts as a field that is there
    // but not as a subject. An edit needs to know that, or it would add a second field of the same
    // name.
    EXPECT_EQ(walked.hasCmssubField, read.hasCmssubField);
    EXPECT_EQ(walked.hasCmsub, read.hasCmsub);
    EXPECT_EQ(walked.hasSeqh, read.hasSeqh);
  }
  // Nothing found: an empty read.
  _zoxqmcmqTaskFields none;
  // NULL stands for "no envelope was walked" and must read as a task without any of the fields,
  // not be followed as a pointer.
  _zoxqmcmq_TaskFromFields(nullptr, &none);
  EXPECT_FALSE(none.hasSubject || none.hasCmssubField || none.hasCmsub || none.hasSeqh);
  EXPECT_EQ(none.seqno, 0u);
  EXPECT_EQ(none.publisher[0], '\0');
}

// The scheduler's one-walk preparation against the preparation and the
// read it stands for, on the same messages: the same status, the same
// envelope and body afterwards, the same fields read, and no move out of the area a
// message arrived in where the preparation field by field stays.
TEST(QueueCatalogue, PreparationInOneWalkEqualsPrepareThenRead) {
  OpenLibrary lib;
  ASSERT_TRUE(lib.opened);
  const std::string longSubject = "q." + std::string(150, 'l');  // a size in three bytes
  // An empty `cmssub` leaves that field to the builder, while "q.b" puts in a value that is no
  // subject, so that a refusal can be compared as well.
  const struct {
    const char* name;
    bool certified, pointToPoint;
    std::string subject, cmssub;
    zoxqm_u32 payload;
    bool asDelivered;  // in the data view, as a reader hands it on
  } rows[] = {
      {"reliable", false, false, "q.a", "", 2, true},
      {"certified", true, false, "q.a", "", 40, true},
      {"point to point: cmssub kept, cmsub removed", true, true, "q.a", "", 2, true},
      {"a cmssub that is no subject: refused alike", true, true, "q.a", "q.b", 2, true},
      {"a subject whose field size takes three bytes", false, false, longSubject, "", 100, true},
      {"a large body", true, false, "q.a", "", 900, true},
      {"not in the data view: the general way", true, false, "q.a", "", 2, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    qmtest::CmData d;
    d.withSeql = d.withName = d.withReturn = r.certified;
    d.pointToPoint = r.pointToPoint;
    d.cmssub = r.cmssub;
    d.payloadBytes = r.payload;
    const char* send = r.pointToPoint ? "_INBOX.me.7" : r.subject.c_str();
    Owned builtA, builtB, a, b;
    // Two messages are built from the same input because preparing changes a message: `a` takes
    // the general way, `b` the single walk, and the two are then compared.
    builtA.m = qmtest::cmwire::BuildData("pub.one", "_INBOX.pub.1", send, r.subject.c_str(), 12, d);
    builtB.m = qmtest::cmwire::BuildData("pub.one", "_INBOX.pub.1", send, r.subject.c_str(), 12, d);
    if (r.asDelivered) {
      a.m = delivered(builtA.m);
      b.m = delivered(builtB.m);
    } else {
      // Here the built message is used as it is, outside the data view. Swapping the pointers
      // leaves each message with exactly one holder, so each is destroyed once.
      std::swap(a.m, builtA.m);
      std::swap(b.m, builtB.m);
    }
    ASSERT_NE(a.m, nullptr);
    ASSERT_NE(b.m, nullptr);
    // Taken before any preparation, so that a later change of buffer can be seen for each of the
    // two messages.
    const _zoxqmBuffer arrivedA = a.m->wire, arrived = b.m->wire;
    const zoxqm_status want = _zoxqmcmq_PrepareTask(a.m);
    _zoxqmcmqTaskFields ta{}, tb{};
    const zoxqm_status got = _zoxqmcmq_PrepareTaskRead(b.m, &tb);
    // In the row that is refused both ways must return the same error. The comparisons after this
    // one run for it too, so a refused message must also be left in the same state by both.
    ASSERT_EQ(got, want);
    EXPECT_EQ(envelope(b.m), envelope(a.m));
    {
      Received ra(a.m), rb(b.m);
      EXPECT_EQ(rb.send, ra.send);
      EXPECT_EQ(fields(rb.msg), fields(ra.msg));
    }
    // After a refusal `tb` holds nothing to compare, as the fields are filled in for ZOXQM_OK
    // alone.
    if (want != ZOXQM_OK) continue;
    // The single walk is held to staying in its area just where the general way managed to stay.
    // Where that one had to move, a move is accepted here too.
    if (a.m->wire == arrivedA) {
      EXPECT_EQ(b.m->wire, arrived) << "moved out of its area";
    }
    _zoxqmcmq_ReadTask(a.m, &ta);
    EXPECT_EQ(tb.hasSubject, ta.hasSubject);
    // Wire subjects are compared over the length in their first two bytes. What follows in the
    // fixed array is not part of the subject.
    const size_t len = (static_cast<size_t>(ta.subject[0]) << 8) | ta.subject[1];
    EXPECT_EQ(std::vector<zoxqm_u8>(tb.subject, tb.subject + len),
              std::vector<zoxqm_u8>(ta.subject, ta.subject + len));
    EXPECT_STREQ(tb.publisher, ta.publisher);
    EXPECT_EQ(tb.seqno, ta.seqno);
    EXPECT_EQ(tb.dqsn, ta.dqsn);
    // What the worker reads of the task afterwards.
    ASSERT_EQ(_zoxqmcmq_AddressTask(b.m, "w.1", 0), ZOXQM_OK);
    EXPECT_NE(envelope(b.m).find("cmssub:SUBJECT=" + r.subject), std::string::npos)
        << envelope(b.m);
    // "cmsub:" is not contained in "cmssub:", which has a second s, so the field that is meant to
    // stay cannot make this check fail.
    EXPECT_EQ(envelope(b.m).find("cmsub:"), std::string::npos);
  }
}

namespace {

// The whole bytes that travel, envelope and data.
std::vector<zoxqm_u8> wholeBytes(zoxqmMsg m) {
  // Copies the bytes out, because the pointer is lent by the message and the tests go on to edit
  // it. An empty vector means that the bytes could not be had.
  const void* p = nullptr;
  if (zoxqmMsg_GetAsEnvelopeBytes(m, &p) != ZOXQM_OK) return {};
  const auto* b = static_cast<const zoxqm_u8*>(p);
  // The total length stands in the first four bytes, high byte first, and counts from the start of
  // the header: 0, 0, 1, 44 means 300 bytes in all.
  const zoxqm_u32 n =
      (zoxqm_u32{b[0]} << 24) | (zoxqm_u32{b[1]} << 16) | (zoxqm_u32{b[2]} << 8) | zoxqm_u32{b[3]};
  return {b, b + n};
}

}  // namespace

// An assignment's number, "cmssub", address and "seqh" written in one edit
// give the bytes the edits one by one give (what the worker decodes), on
// messages as they were received (a reliable one lacks the number and
// "cmssub") and prepared (a certified one), over bytes shared with another
// record or not; a layout the edit does not take leaves the message as it
// was, for the general way.
TEST(QueueCatalogue, AssignmentInOneEditEqualsTheEditsOneByOne) {
  OpenLibrary lib;
  ASSERT_TRUE(lib.opened);
  // 2 + 100 + 1 + 50 = 153 characters in three tokens, long enough to differ clearly from the
  // short inbox that replaces it as the address.
  const std::string longSubject = "q." + std::string(100, 'l') + "." + std::string(50, 'm');
  const std::string longWorker = "w." + std::string(100, 'w') + "." + std::string(100, 'v');
  const struct {
    const char* name;
    bool certified;
    std::string subject;
    const char* worker;
    // One row uses a value just above 2^32, which would lose its upper half if "seqh" were written
    // in 32 bits.
    zoxqm_u64 seqh;
    zoxqm_u32 payload;
    bool received;  // the number and "cmssub" still to write
  } rows[] = {
      {"reliable as received", false, "q.a", "w.1", 0, 2, true},
      {"reliable, an inbox shorter than the subject", false, "q.a.longer.than.the.inbox", "w", 0,
       40, true},
      {"reliable, a long subject and a large body", false, longSubject, "w.1", 0, 900, true},
      {"certified prepared, acknowledged up to 9", true, "q.a", "w.1", 9, 40, false},
      {"certified prepared, nothing acknowledged", true, "q.a", "w.1", 0, 2, false},
      {"certified prepared, an inbox of 200 characters", true, "q.a", longWorker.c_str(),
       0x100000001ull, 2, false},
  };
  // Each row runs twice: once with the bytes held by the message alone, once with a second record
  // sharing them.
  for (const auto& r : rows)
    for (const bool shared : {false, true}) {
      SCOPED_TRACE(r.name);
      SCOPED_TRACE(shared ? "shared bytes" : "own bytes");
      qmtest::CmData d;
      d.withSeql = d.withName = d.withReturn = r.certified;
      d.payloadBytes = r.payload;
      const char* subject = r.subject.c_str();
      Owned builtA, builtB, a, b;
      builtA.m = qmtest::cmwire::BuildData("pub.one", "_INBOX.pub.1", subject, subject, 12, d);
      builtB.m = qmtest::cmwire::BuildData("pub.one", "_INBOX.pub.1", subject, subject, 12, d);
      a.m = delivered(builtA.m);
      b.m = delivered(builtB.m);
      ASSERT_NE(a.m, nullptr);
      ASSERT_NE(b.m, nullptr);
      // For the prepared rows both messages get "cmssub" first, so the edit has the address and
      // "seqh" left to write. The received rows skip this and give the edit the number and
      // "cmssub" as well.
      if (!r.received) {
        ASSERT_EQ(_zoxqmcmq_PrepareTask(a.m), ZOXQM_OK);
        ASSERT_EQ(_zoxqmcmq_PrepareTask(b.m), ZOXQM_OK);
      }
      zoxqmMsg shell = nullptr;
      if (shared) {
        // The shell is made before the edit, so that the edit meets bytes in use by another record
        // and has to leave those as they are.
        ASSERT_EQ(_zoxqmMsg_CopyShell(&shell, b.m), ZOXQM_OK);
      }
      // Remembers what the other record must still read after the edit.
      const std::vector<zoxqm_u8> before = wholeBytes(b.m);

      // One by one: the number and the preparation, then the address.
      if (r.received) {
        // The steps here follow the order the single edit has to reproduce, the number first, then
        // "cmssub", and at the end the address with "seqh". Another order would give other bytes
        // and fail the comparison.
        ASSERT_EQ(_zoxqmMsg_DeferEnvelopeU32(a.m, "dqsn", 5), ZOXQM_OK);
        _zoxqmcmqTaskFields unused;
        ASSERT_EQ(_zoxqmcmq_PrepareTaskRead(a.m, &unused), ZOXQM_OK);
        // The number was only set aside until now. It has to be written into the envelope before
        // the message is addressed and compared.
        ASSERT_EQ(_zoxqmMsg_WriteDeferredEnvelope(a.m), ZOXQM_OK);
      }
      ASSERT_EQ(_zoxqmcmq_AddressTask(a.m, r.worker, r.seqh), ZOXQM_OK);

      zoxqm_u8 inbox[ZOXQM_SUBJECT_MAX_LENGTH + 1];
      ASSERT_GT(_zoxqmcmq_InboxWire(r.worker, inbox), 0u);
      const std::vector<zoxqm_u8> sent = wire(subject);
      // The assignment holds pointers, not copies: `inbox` and `sent` must stay unchanged until
      // the edit has returned.
      _zoxqmcmqAssignment as{};
      as.inbox = inbox;
      as.hasDqsn = r.received ? ZOXQM_TRUE : ZOXQM_FALSE;
      // Set for the prepared rows as well, where hasDqsn is false. The check for 0 further down
      // then proves that the flag decides and not the value.
      as.dqsn = 5;
      // NULL means "write no cmssub". A prepared message has the field already, and passing it
      // again would ask for a second one.
      as.cmssub = r.received ? sent.data() : nullptr;
      as.seqh = r.seqh;
      ASSERT_EQ(_zoxqmcmq_AssignInOneEdit(b.m, &as), ZOXQM_OK);

      // Equality of the bytes covers field order, sizes and number widths at once. The field lists
      // on the next line add a readable difference when it fails.
      EXPECT_EQ(wholeBytes(b.m), wholeBytes(a.m));
      EXPECT_EQ(envelope(b.m), envelope(a.m));
      Received ra(a.m), rb(b.m);
      EXPECT_EQ(rb.send, std::string("_INBOX.") + r.worker);
      EXPECT_EQ(rb.reply, ra.reply);
      EXPECT_EQ(fields(rb.msg), "payload:type7=? n:U64=12");
      _zoxqmcmqTaskFields t;
      _zoxqmcmq_ReadTask(b.m, &t);
      EXPECT_TRUE(t.hasSubject);
      EXPECT_EQ(t.dqsn, r.received ? 5u : 0u);
      // A seqh of 0 must leave the field out altogether, not write a 0.
      EXPECT_EQ(t.hasSeqh, r.seqh > 0 ? ZOXQM_TRUE : ZOXQM_FALSE);
      if (shared) {
        EXPECT_EQ(wholeBytes(shell), before) << "the other record's bytes changed";
        // The shell is a plain pointer without a holder, so it is destroyed by hand at the end of
        // each shared run.
        zoxqmMsg_Destroy(shell);
      }
    }

  // What the edit leaves to the general way, or refuses: the message as
  // it was.
  zoxqm_u8 inbox[ZOXQM_SUBJECT_MAX_LENGTH + 1];
  ASSERT_GT(_zoxqmcmq_InboxWire("w.1", inbox), 0u);
  EXPECT_EQ(_zoxqmcmq_InboxWire(std::string(250, 'w').c_str(), inbox), 0u) << "too long";
  // Two dots in a row leave an empty token, which a subject may not have, and the answer is again
  // length 0.
  EXPECT_EQ(_zoxqmcmq_InboxWire("w..1", inbox), 0u) << "no subject";
  // Built once more because the two refused calls were given the same buffer, whose content is not
  // to be relied on after them.
  ASSERT_GT(_zoxqmcmq_InboxWire("w.1", inbox), 0u);
  zoxqm_u8 bad[4] = {0, 4, 1, 0};  // a token entry cut short
  const struct {
    const char* name;
    bool inDataView;
    const zoxqm_u8* cmssub;
    zoxqm_status want;
  } refused[] = {
      {"not in the data view", false, nullptr, ZOXQM_NOT_FOUND},
      {"a cmssub that is no subject", true, bad, ZOXQM_INVALID_SUBJECT},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    Owned built, m;
    built.m = dataMessage(true, false);
    m.m = delivered(built.m);
    ASSERT_NE(m.m, nullptr);
    if (!r.inDataView) {
      // Turns the message back from the data view, the layout the edit cannot work on.
      // ZOXQM_NOT_FOUND then tells the caller to go on field by field.
      ASSERT_EQ(_zoxqmMsg_ConvertDataToEnvelope(m.m), ZOXQM_OK);
    }
    const std::vector<zoxqm_u8> before = wholeBytes(m.m);
    _zoxqmcmqAssignment as{};
    as.inbox = inbox;
    as.hasDqsn = ZOXQM_TRUE;
    as.cmssub = r.cmssub;
    EXPECT_EQ(_zoxqmcmq_AssignInOneEdit(m.m, &as), r.want);
    // A refusal must come before the first byte is written: the caller falls back to the general
    // way on this same message, and a half-done edit would leave fields twice.
    EXPECT_EQ(wholeBytes(m.m), before);
  }
}

TEST(QueueCatalogue, TaskReportsCarryTheirKindsFields) {
  OpenLibrary lib;
  ASSERT_TRUE(lib.opened);
  Owned subs;
  ASSERT_EQ(zoxqmMsg_Create(&subs.m), ZOXQM_OK);
  ASSERT_EQ(_zoxqmcmq_SetSub(subs.m, "q.>", ZOXQMCMQ_SUB_LISTENING), ZOXQM_OK);
  const std::vector<zoxqm_u8> qa = wire("q.a");
  // One report with everything known is used for the three kinds, so the rows show the builder
  // choosing by kind: "seqh" just for accepted, "crt" for completed, "cmsubs" for rejected. The
  // sequence number is 2^32, the first that needs U64.
  const _zoxqmcmqTaskReport full{7, 5, qa.data(), "pub.one", 0x100000000ull, 1000, subs.m};
  // The reliable case: a number and nothing else. Without a publisher no "seql" is written either,
  // and a rejection still carries an empty "cmsubs".
  const _zoxqmcmqTaskReport bare{8, 0, nullptr, nullptr, 0, 0, nullptr};
  const struct {
    const char* name;
    _zoxqmcmqSubject kind;
    const _zoxqmcmqTaskReport* report;
    const char* send;
    const char* want;
  } rows[] = {
      {"accepted", dqsTaskAccepted, &full, "_QMCMQ.TASK_ACCEPTED.q1",
       "dqsn:U32=7 seqh:U64=5 cmssub:SUBJECT=q.a cmnam:STRING=pub.one seql:U64=4294967296"},
      {"completed", dqsTaskCompleted, &full, "_QMCMQ.TASK_COMPLETED.q1",
       "dqsn:U32=7 cmssub:SUBJECT=q.a cmnam:STRING=pub.one seql:U64=4294967296 crt:U32=1000"},
      {"rejected", dqsTaskRejected, &full, "_QMCMQ.TASK_REJECTED.q1",
       "dqsn:U32=7 cmssub:SUBJECT=q.a cmnam:STRING=pub.one seql:U64=4294967296 "
       "cmsubs:MSG={q.>:U8=1}"},
      {"accepted, reliable", dqsTaskAccepted, &bare, "_QMCMQ.TASK_ACCEPTED.q1", "dqsn:U32=8"},
      {"completed without subject", dqsTaskCompleted, &bare, "_QMCMQ.TASK_COMPLETED.q1",
       "dqsn:U32=8"},
      {"rejected, nothing known", dqsTaskRejected, &bare, "_QMCMQ.TASK_REJECTED.q1",
       "dqsn:U32=8 cmsubs:MSG={}"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Owned m;
    ASSERT_EQ(_zoxqmcmq_BuildTaskReport(&m.m, r.kind, "q1", "_INBOX.w.1", r.report), ZOXQM_OK);
    Received got(m.m);
    EXPECT_EQ(got.send, r.send);
    EXPECT_EQ(got.reply, "_INBOX.w.1");
    EXPECT_EQ(fields(got.msg), r.want);
  }
  {
    // A send subject above the application's 200 bytes (a long queue
    // name): the report still goes out whole.
    SCOPED_TRACE("long name");
    std::string name = "abcdefghi";
    // 9 + 17 * 10 = 179 characters of name behind the 22 of "_QMCMQ.TASK_COMPLETED." make 201, one
    // more than the 200 named above.
    for (int i = 0; i < 17; ++i) name += ".abcdefghi";
    Owned m;
    ASSERT_EQ(_zoxqmcmq_BuildTaskReport(&m.m, dqsTaskCompleted, name.c_str(), "_INBOX.w.1", &full),
              ZOXQM_OK);
    Received got(m.m);
    EXPECT_EQ(got.send, "_QMCMQ.TASK_COMPLETED." + name);
    EXPECT_EQ(got.reply, "_INBOX.w.1");
    EXPECT_EQ(
        fields(got.msg),
        "dqsn:U32=7 cmssub:SUBJECT=q.a cmnam:STRING=pub.one seql:U64=4294967296 crt:U32=1000");
  }
  Owned m;
  // WORKER_STATUS is a valid subject kind but no task report. The refusal must leave the output
  // NULL, so the caller has nothing to destroy.
  EXPECT_EQ(_zoxqmcmq_BuildTaskReport(&m.m, dqsWorkerStatus, "q1", "_INBOX.w.1", &full),
            ZOXQM_INVALID_ARG);
  EXPECT_EQ(m.m, nullptr);
}

TEST(QueueCatalogue, MirrorMessagesAndExitAcknowledgement) {
  OpenLibrary lib;
  ASSERT_TRUE(lib.opened);
  const std::vector<zoxqm_u8> qa = wire("q.a");
  {
    // The last acknowledged number 2^32-1: the next one needs 64 bits.
    const _zoxqmcmqRegistration reg{qa.data(), "pub.one", 4294967295ull, 3, ZOXQM_FALSE,
                                    1000,      2,         "_INBOX.pub.1"};
    Owned m;
    ASSERT_EQ(_zoxqmcmq_BuildRegistered(&m.m, "q1", &reg), ZOXQM_OK);
    Received got(m.m);
    EXPECT_EQ(got.send, "_QMCMQ.REGISTERED.q1");
    EXPECT_EQ(fields(got.msg),
              "sub:SUBJECT=q.a cmnam:STRING=pub.one seql:U64=4294967296 state:U32=3 "
              "resuming:BOOL=false crt:U32=1000 inc:U32=2 cmret:STRING=_INBOX.pub.1");
  }
  {
    // The last acknowledged number 10 gives "seql" 11, small enough for U32. A NULL inbox drops
    // "cmret", whereas "crt" and "inc" are written even when they are 0.
    const _zoxqmcmqRegistration reg{qa.data(), "pub.one", 10, 2, ZOXQM_TRUE, 0, 0, nullptr};
    Owned m;
    ASSERT_EQ(_zoxqmcmq_BuildRegistered(&m.m, "q1", &reg), ZOXQM_OK);
    Received got(m.m);
    EXPECT_EQ(fields(got.msg),
              "sub:SUBJECT=q.a cmnam:STRING=pub.one seql:U32=11 state:U32=2 resuming:BOOL=true "
              "crt:U32=0 inc:U32=0");
  }
  {
    Owned m;
    // The message goes out on the subject of the kind NOT_REGISTERED, and it is the field
    // "timeout" with 1 that marks it as being about a silent publisher.
    ASSERT_EQ(_zoxqmcmq_BuildPubTimeout(&m.m, "q1", qa.data(), "pub.one"), ZOXQM_OK);
    Received got(m.m);
    EXPECT_EQ(got.send, "_QMCMQ.NOT_REGISTERED.q1");
    EXPECT_EQ(fields(got.msg), "subject:SUBJECT=q.a sender:STRING=pub.one timeout:U32=1");
  }
  {
    // Each number picks its own width: in the first entry 0x100000005 is written as U64 4294967301
    // next to "seqno_begin" 3 as U32. The second publisher has no known inbox, so its entry goes
    // without "cmret".
    const _zoxqmcmqPublisherState pubs[] = {
        {"pub.one", "_INBOX.pub.1", 0x100000005ull, 3, 0x100000001ull, 1000, 2},
        {"pub.two", nullptr, 4, 1, 2, 1001, 0}};
    Owned m;
    ASSERT_EQ(zoxqmMsg_Create(&m.m), ZOXQM_OK);
    // The listener is added to a message the caller made. The names "cmsub" and "cmnam" each occur
    // at two levels, first for the nested message and again inside it for the value.
    ASSERT_EQ(_zoxqmcmq_AddStatusListener(m.m, qa.data(), pubs, 2), ZOXQM_OK);
    Received got(m.m);
    EXPECT_EQ(fields(got.msg),
              "cmsub:MSG={cmsub:SUBJECT=q.a "
              "cmnam:MSG={cmnam:STRING=pub.one cmret:STRING=_INBOX.pub.1 seqno:U64=4294967301 "
              "seqno_begin:U32=3 seqno_last_confirmed:U64=4294967297 crt:U32=1000 inc:U32=2} "
              "cmnam:MSG={cmnam:STRING=pub.two seqno:U32=4 seqno_begin:U32=1 "
              "seqno_last_confirmed:U32=2 crt:U32=1001 inc:U32=0}}");
  }
  Owned ack;
  ASSERT_EQ(_zoxqmcmq_CreateExitAck(&ack.m), ZOXQM_OK);
  Received got(ack.m);
  EXPECT_EQ(fields(got.msg), "QMCMQ_EXIT_ACK:U32=1");
}

TEST(QueueCatalogue, AdvisoriesWithTheirReasons) {
  OpenLibrary lib;
  ASSERT_TRUE(lib.opened);
  // The common part of the rows. Its reassign code is replaced in each run by the row's own, so
  // the value given here is used just by the refusal check at the end.
  const _zoxqmcmqTaskNames task{"q.a", "pub.one", 12, rcRejected};
  const struct {
    const char* name;
    _zoxqmcmqAdvisory kind;
    zoxqm_u32 code;
    const char* send;
    const char* want;
  } rows[] = {
      {"active", dqaActive, 0, "_QM.INFO.QMCM.QUEUE.SCHEDULER.ACTIVE.q1",
       "ADV_CLASS:STRING=INFO ADV_SOURCE:STRING=QMCM "
       "ADV_NAME:STRING=QUEUE.SCHEDULER.ACTIVE.q1 name:STRING=q1"},
      {"inactive", dqaInactive, 0, "_QM.INFO.QMCM.QUEUE.SCHEDULER.INACTIVE.q1",
       "ADV_CLASS:STRING=INFO ADV_SOURCE:STRING=QMCM "
       "ADV_NAME:STRING=QUEUE.SCHEDULER.INACTIVE.q1 name:STRING=q1"},
      {"overflow", dqaOverflow, 0, "_QM.WARN.QMCM.QUEUE.SCHEDULER.OVERFLOW.q1",
       "ADV_CLASS:STRING=WARN ADV_SOURCE:STRING=QMCM "
       "ADV_NAME:STRING=QUEUE.SCHEDULER.OVERFLOW.q1 name:STRING=q1 subject:STRING=q.a "
       "sender:STRING=pub.one seqno:U64=12 reason:STRING=Task backlog limit reached."},
      {"reassign, peer gone", dqaReassign, rcPeerGone, "_QM.WARN.QMCM.QUEUE.SCHEDULER.REASSIGN.q1",
       "ADV_CLASS:STRING=WARN ADV_SOURCE:STRING=QMCM "
       "ADV_NAME:STRING=QUEUE.SCHEDULER.REASSIGN.q1 name:STRING=q1 subject:STRING=q.a "
       "sender:STRING=pub.one seqno:U64=12 reason:STRING=process unavailable"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    _zoxqmcmqTaskNames t = task;
    t.reassignCode = r.code;
    Owned m;
    // Names of a task are passed for ACTIVE and INACTIVE as well, and the wanted lists show that
    // they are left out there. "seqno" is U64 even for 12, unlike "seql" in the other messages.
    ASSERT_EQ(_zoxqmcmq_BuildAdvisory(&m.m, r.kind, "q1", &t), ZOXQM_OK);
    Received got(m.m);
    EXPECT_EQ(got.send, r.send);
    EXPECT_EQ(fields(got.msg), r.want);
  }
  // Indexed by the code itself, so the order must be that of _zoxqmcmqReassignCode, from 0 for a
  // lost peer to 3 for a rejection.
  const char* reasons[] = {"process unavailable", "process accept failure",
                           "process completion timeout", "process rejected message"};
  for (zoxqm_u32 code = 0; code < 4; ++code)
    EXPECT_STREQ(_zoxqmcmq_ReassignReason(code), reasons[code]) << code;
  // 4 is the first code outside the table. The NULL it gives is what the builder has to refuse
  // below, instead of writing an advisory without a reason.
  EXPECT_EQ(_zoxqmcmq_ReassignReason(4), nullptr);
  Owned m;
  _zoxqmcmqTaskNames bad = task;
  bad.reassignCode = 4;
  EXPECT_EQ(_zoxqmcmq_BuildAdvisory(&m.m, dqaReassign, "q1", &bad), ZOXQM_INVALID_ARG);
  // An OVERFLOW advisory names the task concerned, so NULL is refused here, although ACTIVE and
  // INACTIVE allow it.
  EXPECT_EQ(_zoxqmcmq_BuildAdvisory(&m.m, dqaOverflow, "q1", nullptr), ZOXQM_INVALID_ARG);
  EXPECT_EQ(m.m, nullptr);
}

// A worker status as it could arrive from anyone on the transport.
struct StatusInput {
  const char* reply;  // nullptr: none
  // The defaults describe a complete, valid status, so that each test input needs to state no more
  // than where it departs from one.
  bool withMax = true, withWeight = true, withTasks = true;
  zoxqm_u32 max = 2;
  bool subsNotMsg = false;
  bool empty = false;
  const char* returnName = nullptr;
};

// Builds the status field by field instead of through the catalogue, because the reader must be
// tried with inputs the catalogue's own builder would not produce.
zoxqmMsg statusMessage(const StatusInput& in) {
  zoxqmMsg m = nullptr;
  zoxqmMsg_Create(&m);
  zoxqmMsg_SetSendSubject(m, "_QMCMQ.WORKER_STATUS.q1");
  if (in.reply != nullptr) (void)_zoxqmMsg_SetEnvelopeReply(m, in.reply);
  if (in.returnName != nullptr) qmtest::cmwire::Env(m, "FIELD_CM_RETURN_NAME", in.returnName);
  // Leaves before any body field is added, but after the reply subject and the return name, which
  // are in the envelope: this is the leaving notice, which still says who is leaving.
  if (in.empty) return m;
  if (in.withMax) zoxqmMsg_AddU32Ex(m, "max", in.max, 0);
  if (in.withWeight) zoxqmMsg_AddU32Ex(m, "weight", 5, 0);
  if (in.subsNotMsg) {
    zoxqmMsg_AddStringEx(m, "cmsubs", "q.a", 0);
  } else {
    zoxqmMsg subs = nullptr;
    zoxqmMsg_Create(&subs);
    zoxqmMsg_AddU8Ex(subs, "q.a", 1, 0);
    zoxqmMsg_AddMsgEx(m, "cmsubs", subs, 0);
    // The list is released as soon as it has been added, and the status goes on without it.
    zoxqmMsg_Destroy(subs);
  }
  if (in.withTasks) zoxqmMsg_AddU32Ex(m, "tasks", 1, 0);
  return m;
}

TEST(QueueCatalogue, WorkerStatusFromOutside) {
  OpenLibrary lib;
  ASSERT_TRUE(lib.opened);
  // "_INBOX.abc" has 7 + 3 = 10 characters, the shortest reply subject that names a worker, while
  // "_INBOX.ab" has 9 and names none. "_INBOXY.worker" is long enough but lacks the dot behind
  // "_INBOX".
  StatusInput ok{"_INBOX.abc"};
  StatusInput nine{"_INBOX.ab"}, notInbox{"_INBOXY.worker"}, plain{"orders.worker.one"};
  StatusInput none{nullptr};
  // Copies of the valid status, each changed in one point, so that a wrong result can be traced to
  // that point.
  StatusInput noMax = ok, noWeight = ok, noTasks = ok, maxZero = ok, maxTop = ok, badSubs = ok;
  noMax.withMax = false;
  noWeight.withWeight = false;
  noTasks.withTasks = false;
  maxZero.max = 0;
  maxTop.max = 0xFFFFFFFFu;
  badSubs.subsNotMsg = true;
  StatusInput leaving = ok, leavingEx = ok;
  leaving.empty = leavingEx.empty = true;
  leavingEx.returnName = "_INBOX.abc.exit";
  const struct {
    const char* name;
    // A reference to one of the inputs above, which must therefore be declared before the table
    // and live as long as it.
    const StatusInput& in;
    zoxqm_status want;
    const char* key;
    bool leaving, hasTasks, hasSubs;
    zoxqm_u32 max;
    const char* returnName;
  } rows[] = {
      {"reply subject of 10 characters", ok, ZOXQM_OK, "abc", false, true, true, 2, nullptr},
      {"reply subject of 9 characters", nine, ZOXQM_INVALID_SUBJECT, nullptr, false, false, false,
       0, nullptr},
      {"reply subject not an inbox", notInbox, ZOXQM_INVALID_SUBJECT, nullptr, false, false, false,
       0, nullptr},
      {"reply subject a plain subject", plain, ZOXQM_INVALID_SUBJECT, nullptr, false, false, false,
       0, nullptr},
      {"no reply subject", none, ZOXQM_INVALID_SUBJECT, nullptr, false, false, false, 0, nullptr},
      {"without max", noMax, ZOXQM_INVALID_MSG, "abc", false, false, false, 0, nullptr},
      {"without weight", noWeight, ZOXQM_INVALID_MSG, "abc", false, false, false, 0, nullptr},
      {"cmsubs not a message", badSubs, ZOXQM_INVALID_MSG, "abc", false, false, false, 0, nullptr},
      {"without tasks", noTasks, ZOXQM_OK, "abc", false, false, true, 2, nullptr},
      {"max 0", maxZero, ZOXQM_OK, "abc", false, true, true, 0, nullptr},
      {"max 2^32-1", maxTop, ZOXQM_OK, "abc", false, true, true, 0xFFFFFFFFu, nullptr},
      {"leaving notice", leaving, ZOXQM_OK, "abc", true, false, false, 0, nullptr},
      {"leaving on exit", leavingEx, ZOXQM_OK, "abc", true, false, false, 0, "_INBOX.abc.exit"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Owned sent;
    sent.m = statusMessage(r.in);
    // Left uninitialised: the reader has to set `key` even when it refuses the message, as the
    // next checks read it in that case too.
    _zoxqmcmqWorkerStatus st;
    ASSERT_EQ(_zoxqmcmq_ReadWorkerStatus(sent.m, &st), r.want);
    if (r.key == nullptr) {
      EXPECT_EQ(st.key, nullptr);
      continue;
    }
    EXPECT_STREQ(st.key, r.key);
    // A status refused for its fields still gives the worker's key, which was checked just above.
    // Its other values are not looked at after an error.
    if (r.want != ZOXQM_OK) continue;
    EXPECT_EQ(st.leaving != ZOXQM_FALSE, r.leaving);
    EXPECT_EQ(st.hasTasks != ZOXQM_FALSE, r.hasTasks);
    EXPECT_EQ(st.subs != nullptr, r.hasSubs);
    EXPECT_EQ(st.max, r.max);
    // 5 is the weight that statusMessage writes. A leaving notice has no fields, so it must read
    // as 0 and not as something left over.
    EXPECT_EQ(st.weight, r.leaving ? 0u : 5u);
    // EXPECT_STREQ takes two NULL pointers as equal, so the rows without a return name are covered
    // by the same line.
    EXPECT_STREQ(st.returnName, r.returnName);
  }
}

// Called once for each usable entry, with the vector as closure. The wire subject is lent for the
// call alone, so it is turned into a string of its own, such as "q.a=1", before returning.
void collect(const zoxqm_u8* w, zoxqm_u8 value, void* closure) {
  char text[ZOXQM_SUBJECT_MAX_LENGTH + 1];
  auto* out = static_cast<std::vector<std::string>*>(closure);
  out->push_back(std::string(_zoxqmSubject_ToString(text, sizeof text, w)) + "=" +
                 std::to_string(value));
}

TEST(QueueCatalogue, SubscriptionListsSkipWhatIsNoListener) {
  OpenLibrary lib;
  ASSERT_TRUE(lib.opened);
  Owned subs;
  ASSERT_EQ(zoxqmMsg_Create(&subs.m), ZOXQM_OK);
  zoxqmMsg m = subs.m;
  zoxqmMsg_AddU8Ex(m, "q.a", 1, 0);
  zoxqmMsg_AddU8Ex(m, "q.b", 2, 0);
  zoxqmMsg_AddU8Ex(m, "q.>", 3, 0);
  zoxqmMsg_AddU8Ex(m, "q.zero", 0, 0);       // no such value
  zoxqmMsg_AddU8Ex(m, "q.four", 4, 0);       // no such value
  zoxqmMsg_AddU32Ex(m, "q.u32", 1, 0);       // not U8
  zoxqmMsg_AddStringEx(m, "q.str", "1", 0);  // not U8
  zoxqmMsg_AddU8Ex(m, "q..empty", 1, 0);     // not a subject
  zoxqmMsg_AddU8Ex(m, "", 1, 0);             // not a subject
  zoxqmMsg_AddU8Ex(m, ".q", 1, 0);           // not a subject
  // A good entry behind the bad ones shows that the visitor passes over what it cannot use and
  // goes on, rather than stopping there.
  zoxqmMsg_AddU8Ex(m, "q.c", 1, 0);
  Received got(m);
  std::vector<std::string> seen;
  // Of eleven entries four are usable. The wildcard subject "q.>" is one of them, since a listener
  // may subscribe to it.
  EXPECT_EQ(_zoxqmcmq_ForEachSub(got.msg, collect, &seen), 4u);
  EXPECT_EQ(seen, (std::vector<std::string>{"q.a=1", "q.b=2", "q.>=3", "q.c=1"}));

  // The worker's own list: set, change, remove.
  Owned own;
  ASSERT_EQ(zoxqmMsg_Create(&own.m), ZOXQM_OK);
  ASSERT_EQ(_zoxqmcmq_SetSub(own.m, "q.a", 2), ZOXQM_OK);
  ASSERT_EQ(_zoxqmcmq_SetSub(own.m, "q.b", 2), ZOXQM_OK);
  // Setting a subject already in the list changes its value from 2 to 1 and must not add a second
  // entry, as the single field at the end proves.
  ASSERT_EQ(_zoxqmcmq_SetSub(own.m, "q.a", 1), ZOXQM_OK);
  ASSERT_EQ(_zoxqmcmq_SetSub(own.m, "q.b", 0), ZOXQM_OK);
  EXPECT_EQ(_zoxqmcmq_SetSub(own.m, "q.b", 0), ZOXQM_OK);  // already gone
  EXPECT_EQ(_zoxqmcmq_SetSub(own.m, "q..b", 1), ZOXQM_INVALID_SUBJECT);
  // Also shows that the refused "q..b" left nothing behind in the list.
  EXPECT_EQ(fields(own.m), "q.a:U8=1");
}

// What the scheduler takes from a report is outside input: each name's
// first field counts, as a lookup by name finds it, and one of the wrong
// type is no value; the worker's key is the reply subject behind
// "_INBOX.", read in the bytes where the data view lends it.
TEST(QueueCatalogue, TaskReportsFromOutside) {
  OpenLibrary lib;
  ASSERT_TRUE(lib.opened);
  const std::vector<zoxqm_u8> qa = wire("q.a"), qb = wire("q.b");
  using Build = void (*)(zoxqmMsg, const zoxqm_u8*, const zoxqm_u8*);
  // The bodies are built by lambdas without captures, as they are stored as plain function
  // pointers. The two wire subjects reach them as parameters for that reason.
  const struct {
    const char* name;
    const char* reply;
    Build build;
    bool hasSubject;
    const char* publisher;
    zoxqm_u64 seqno, seqh;
    zoxqm_u32 dqsn, creation;
    const char* key;
  } rows[] = {
      {"certified completion", "_INBOX.worker.1",
       [](zoxqmMsg m, const zoxqm_u8* a, const zoxqm_u8*) {
         zoxqmMsg_AddU32Ex(m, "dqsn", 7, 0);
         zoxqmMsg_AddSubjectEx(m, "cmssub", a, 0);
         zoxqmMsg_AddStringEx(m, "cmnam", "pub.one", 0);
         zoxqmMsg_AddU64Ex(m, "seql", 0x100000000ull, 0);
         zoxqmMsg_AddU64Ex(m, "seqh", 5, 0);
         zoxqmMsg_AddU32Ex(m, "crt", 1000, 0);
       },
       true, "pub.one", 0x100000000ull, 5, 7, 1000, "worker.1"},
      {"reliable, number only", "_INBOX.worker.2",
       [](zoxqmMsg m, const zoxqm_u8*, const zoxqm_u8*) { zoxqmMsg_AddU32Ex(m, "dqsn", 8, 0); },
       false, "", 0, 0, 8, 0, "worker.2"},
      {"first of each name counts", "_INBOX.worker.3",
       [](zoxqmMsg m, const zoxqm_u8* a, const zoxqm_u8* b) {
         // The repeated names carry different values, 3 then 9 for "dqsn", so a reader that let
         // the last field win would be noticed at once.
         zoxqmMsg_AddU32Ex(m, "dqsn", 3, 0);
         zoxqmMsg_AddU32Ex(m, "dqsn", 9, 0);
         zoxqmMsg_AddSubjectEx(m, "cmssub", a, 0);
         zoxqmMsg_AddSubjectEx(m, "cmssub", b, 0);
         zoxqmMsg_AddU32Ex(m, "seql", 11, 0);  // the narrow form
         zoxqmMsg_AddU32Ex(m, "seql", 12, 0);
         zoxqmMsg_AddStringEx(m, "cmnam", "first", 0);
         zoxqmMsg_AddStringEx(m, "cmnam", "second", 0);
       },
       true, "first", 11, 0, 3, 0, "worker.3"},
      {"first of the wrong type hides a right one", "_INBOX.worker.4",
       [](zoxqmMsg m, const zoxqm_u8* a, const zoxqm_u8*) {
         zoxqmMsg_AddStringEx(m, "cmssub", "q.a", 0);
         zoxqmMsg_AddSubjectEx(m, "cmssub", a, 0);
         zoxqmMsg_AddStringEx(m, "seql", "11", 0);
         zoxqmMsg_AddU64Ex(m, "seql", 12, 0);
         // "dqsn" in 64 bits and "seqh" in 32 bits both read as 0: just "seql" is accepted in
         // either width.
         zoxqmMsg_AddU64Ex(m, "dqsn", 4, 0);
         zoxqmMsg_AddU32Ex(m, "seqh", 6, 0);
         zoxqmMsg_AddU64Ex(m, "crt", 1, 0);
         zoxqmMsg_AddU32Ex(m, "cmnam", 1, 0);
       },
       false, "", 0, 0, 0, 0, "worker.4"},
      {"reply subject not an inbox", "orders.worker.5",
       [](zoxqmMsg m, const zoxqm_u8*, const zoxqm_u8*) { zoxqmMsg_AddU32Ex(m, "dqsn", 1, 0); },
       false, "", 0, 0, 1, 0, nullptr},
      {"reply subject too short", "_INBOX.ab",
       [](zoxqmMsg m, const zoxqm_u8*, const zoxqm_u8*) { zoxqmMsg_AddU32Ex(m, "dqsn", 1, 0); },
       false, "", 0, 0, 1, 0, nullptr},
      {"no reply subject", nullptr,
       [](zoxqmMsg m, const zoxqm_u8*, const zoxqm_u8*) { zoxqmMsg_AddU32Ex(m, "dqsn", 1, 0); },
       false, "", 0, 0, 1, 0, nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Owned sent;
    ASSERT_EQ(zoxqmMsg_Create(&sent.m), ZOXQM_OK);
    r.build(sent.m, qa.data(), qb.data());
    ASSERT_EQ(zoxqmMsg_SetSendSubject(sent.m, "_QMCMQ.TASK_COMPLETED.q1"), ZOXQM_OK);
    if (r.reply != nullptr) {
      ASSERT_EQ(zoxqmMsg_SetReplySubject(sent.m, r.reply), ZOXQM_OK);
    }
    // In the data view, as a listener is handed it: the key lent.
    Owned got;
    got.m = delivered(sent.m);
    ASSERT_NE(got.m, nullptr);
    if (r.reply != nullptr) {
      EXPECT_STREQ(_zoxqmMsg_ReplySubjectInPlace(got.m), r.reply);
    } else {
      EXPECT_EQ(_zoxqmMsg_ReplySubjectInPlace(got.m), nullptr);
    }
    // Lent from the message's bytes, so it is used before the message is converted further down,
    // which changes them.
    const char* key = _zoxqmcmq_WorkerKeyInPlace(got.m);
    if (r.key == nullptr) {
      EXPECT_EQ(key, nullptr);
    } else {
      EXPECT_STREQ(key, r.key);
    }
    _zoxqmcmqReportFields f;
    _zoxqmcmq_ReadTaskReport(got.m, &f);
    EXPECT_EQ(f.hasSubject != ZOXQM_FALSE, r.hasSubject);
    if (r.hasSubject) {
      // Compares with q.a over its own wire length. In the row with two subjects this shows that
      // the first was taken and not q.b.
      EXPECT_EQ(0, memcmp(f.subject, qa.data(), (static_cast<size_t>(qa[0]) << 8) | qa[1]));
    }
    EXPECT_STREQ(f.publisher, r.publisher);
    EXPECT_EQ(f.seqno, r.seqno);
    EXPECT_EQ(f.seqh, r.seqh);
    EXPECT_EQ(f.dqsn, r.dqsn);
    EXPECT_EQ(f.creation, r.creation);
    // Outside the data view nothing is lent: the key is what the copying
    // reader gives.
    ASSERT_EQ(_zoxqmMsg_ConvertDataToEnvelope(got.m), ZOXQM_OK);
    // The conversion took the message out of the data view, so nothing can be lent from its bytes
    // now, even where a reply subject exists. The key must then come by way of the copying reader.
    EXPECT_EQ(_zoxqmMsg_ReplySubjectInPlace(got.m), nullptr);
    const char* copied = _zoxqmcmq_WorkerKey(got.m);
    key = _zoxqmcmq_WorkerKeyInPlace(got.m);
    if (copied == nullptr) {
      EXPECT_EQ(key, nullptr);
    } else {
      EXPECT_STREQ(key, copied);
    }
  }
}

TEST(QueueCatalogue, ReceiversDropWildcardSendSubjects) {
  OpenLibrary lib;
  ASSERT_TRUE(lib.opened);
  // A wildcard counts in any token, also in the middle as in "_QMCMQ.*.q1", and a message without
  // send subject is dropped like one with a wildcard.
  const struct {
    const char* send;
    bool dropped;
  } rows[] = {{"_QMCMQ.ANNOUNCE.q1", false},
              {"_QMCMQ.ANNOUNCE.*", true},
              {"_QMCMQ.SCHEDULER_QUERY.>", true},
              {"_QMCMQ.*.q1", true},
              {nullptr, true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.send != nullptr ? r.send : "none");
    Owned m;
    ASSERT_EQ(zoxqmMsg_Create(&m.m), ZOXQM_OK);
    if (r.send != nullptr) {
      // Setting a subject with a wildcard succeeds, so such a message can be made and sent. The
      // receivers have to do the sorting out themselves.
      ASSERT_EQ(zoxqmMsg_SetSendSubject(m.m, r.send), ZOXQM_OK);
    }
    EXPECT_EQ(_zoxqmcmq_SentToWildcard(m.m) != ZOXQM_FALSE, r.dropped);
  }
}

}  // namespace
