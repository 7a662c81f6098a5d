// ctest-labels: unit concurrency
// Envelope fields set, read and removed while the message stays in the
// data view: what they do to the bytes that travel (the data part left
// alone, "data" still last, the fields there after a decode), the reply
// subject up to the envelope's own limit, what the setters refuse, and
// several reads and changes in one edit.
#include <algorithm>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "libqm/msg/msg.h"
#include "libqm/msg/msg_readdress.h"
#include "libqm/msg/wire.hpp"
#include "libqm/subject/subject.h"
#include "qm_test.hpp"

namespace {

struct Owned {
  zoxqmMsg m = nullptr;
  ~Owned() {
    if (m != nullptr && ZOXQMMSG_VALID(m)) zoxqmMsg_Destroy(m);
  }
};

using Bytes = std::vector<zoxqm_u8>;

Bytes dataBytes(zoxqmMsg m) {
  const void* p = nullptr;
  zoxqm_u32 n = 0;
  EXPECT_QM_OK(zoxqmMsg_GetAsBytes(m, &p));
  EXPECT_QM_OK(zoxqmMsg_GetByteSize(m, &n));
  const auto* b = static_cast<const zoxqm_u8*>(p);
  return {b, b + n};
}

// What a peer makes of the message: its whole bytes decoded afresh and
// switched to the data view.
zoxqmMsg decoded(zoxqmMsg m) {
  const void* p = nullptr;
  EXPECT_QM_OK(zoxqmMsg_GetAsEnvelopeBytes(m, &p));
  zoxqmMsg out = nullptr;
  EXPECT_QM_OK(zoxqmMsg_CreateFromBytes(&out, p));
  EXPECT_QM_OK(_zoxqmMsg_ConvertEnvelopeToData(out));
  return out;
}

zoxqmMsgField stringField(const char* name, const char* value) {
  zoxqmMsgField f{};
  f.name = name;
  f.type = ZOXQMMSG_TYPE_STRING;
  f.count = 1;
  f.data.str = value;
  return f;
}

zoxqmMsgField u8Field(const char* name, zoxqm_u8 value) {
  zoxqmMsgField f{};
  f.name = name;
  f.type = ZOXQMMSG_TYPE_U8;
  f.size = 1;
  f.count = 1;
  f.data.u8 = value;
  return f;
}

// The envelope field as text ("-" when absent): strings as they are, U8
// as a number, anything else as "type N".
std::string envelopeText(zoxqmMsg m, const char* name) {
  zoxqmMsgField f;
  const zoxqm_status s = _zoxqmMsg_GetEnvelopeField(m, name, &f);
  if (s == ZOXQM_NOT_FOUND) return "-";
  EXPECT_QM_OK(s);
  if (f.type == ZOXQMMSG_TYPE_STRING) return f.data.str;
  if (f.type == ZOXQMMSG_TYPE_U8) return std::to_string(f.data.u8);
  return "type " + std::to_string(f.type);
}

// The envelope's field names in order, from its own view.
std::vector<std::string> envelopeNames(zoxqmMsg m) {
  std::vector<std::string> names;
  zoxqmMsg env = nullptr;
  EXPECT_QM_OK(zoxqmMsg_GetEnvelope(m, &env));
  zoxqm_u32 n = 0;
  EXPECT_QM_OK(zoxqmMsg_GetNumFields(env, &n));
  for (zoxqm_u32 i = 0; i < n; ++i) {
    zoxqmMsgField f;
    EXPECT_QM_OK(zoxqmMsg_GetFieldByIndex(env, &f, i));
    names.push_back(f.name != nullptr ? f.name : "");
  }
  _zoxqmMsg_Release(env);
  return names;
}

TEST(MsgEnvelopeFields, RouterFieldsTravelInTheEnvelopeAndLeaveTheDataAlone) {
  Owned m;
  ASSERT_QM_OK(zoxqmMsg_Create(&m.m));
  ASSERT_QM_OK(zoxqmMsg_AddI32Ex(m.m, "n", 7, 0));
  ASSERT_QM_OK(zoxqmMsg_SetSendSubject(m.m, "east.prices.x"));
  ASSERT_QM_OK(zoxqmMsg_SetReplySubject(m.m, "_INBOX.0A000101.7"));
  const Bytes before = dataBytes(m.m);

  const zoxqmMsgField src = stringField("src", "0A000101/east");
  const zoxqmMsgField hop = u8Field("hop", 1);
  const zoxqmMsgField osrc = stringField("osrc", "0A000201/west.lan");
  ASSERT_QM_OK(_zoxqmMsg_SetEnvelopeField(m.m, &src));
  ASSERT_QM_OK(_zoxqmMsg_SetEnvelopeField(m.m, &hop));
  ASSERT_QM_OK(_zoxqmMsg_SetEnvelopeField(m.m, &osrc));
  EXPECT_EQ(dataBytes(m.m), before) << "the application's message is untouched";
  EXPECT_EQ(envelopeNames(m.m),
            (std::vector<std::string>{"sub", "mtype", "return", "src", "hop", "osrc", "data"}));
  zoxqm_i32 n = 0;
  EXPECT_QM_OK(zoxqmMsg_GetI32Ex(m.m, "n", &n, 0));
  EXPECT_EQ(n, 7);
  zoxqmMsgField none;
  EXPECT_EQ(zoxqmMsg_GetFieldEx(m.m, "src", &none, 0), ZOXQM_NOT_FOUND)
      << "not among the data fields";

  // Changed in place and removed: the envelope keeps its order.
  const zoxqmMsgField hop2 = u8Field("hop", 2);
  ASSERT_QM_OK(_zoxqmMsg_SetEnvelopeField(m.m, &hop2));
  ASSERT_QM_OK(_zoxqmMsg_RemoveEnvelopeField(m.m, "osrc"));
  EXPECT_EQ(envelopeNames(m.m),
            (std::vector<std::string>{"sub", "mtype", "return", "src", "hop", "data"}));

  // A peer decoding the bytes finds them, marked as having come through a
  // router, with the subjects and the data as they were.
  Owned got;
  got.m = decoded(m.m);
  EXPECT_EQ(envelopeText(got.m, "src"), "0A000101/east");
  EXPECT_EQ(envelopeText(got.m, "hop"), "2");
  EXPECT_EQ(envelopeText(got.m, "osrc"), "-");
  EXPECT_TRUE(_zoxqmMsg_EnvelopeQmrdCheck(got.m));
  EXPECT_TRUE(_zoxqmMsg_EnvelopeCheck(got.m));
  const char* text = nullptr;
  ASSERT_QM_OK(zoxqmMsg_GetSendSubject(got.m, &text));
  EXPECT_STREQ(text, "east.prices.x");
  ASSERT_QM_OK(zoxqmMsg_GetReplySubject(got.m, &text));
  EXPECT_STREQ(text, "_INBOX.0A000101.7");
  EXPECT_EQ(dataBytes(got.m), before);
}

TEST(MsgEnvelopeFields, AMessageWithoutEnvelopeGetsOneAndASharedBufferIsNotChanged) {
  Owned m;
  ASSERT_QM_OK(zoxqmMsg_Create(&m.m));
  ASSERT_QM_OK(zoxqmMsg_AddStringEx(m.m, "s", "text", 0));
  const Bytes before = dataBytes(m.m);
  zoxqmMsgField f;
  EXPECT_QM_STATUS(_zoxqmMsg_GetEnvelopeField(m.m, "src", &f), ZOXQM_NOT_FOUND);
  EXPECT_QM_STATUS(_zoxqmMsg_RemoveEnvelopeField(m.m, "src"), ZOXQM_NOT_FOUND);
  const zoxqmMsgField src = stringField("src", "0A000101/east");
  ASSERT_QM_OK(_zoxqmMsg_SetEnvelopeField(m.m, &src));
  EXPECT_EQ(dataBytes(m.m), before);
  EXPECT_EQ(envelopeText(m.m, "src"), "0A000101/east");

  // A second record over the same bytes (as a delivery or a link holds
  // it) keeps what it had.
  Owned shell;
  ASSERT_QM_OK(_zoxqmMsg_CopyShell(&shell.m, m.m));
  ASSERT_QM_OK(_zoxqmMsg_ConvertEnvelopeToData(shell.m));
  const zoxqmMsgField other = stringField("src", "0A000909/elsewhere.far");
  ASSERT_QM_OK(_zoxqmMsg_SetEnvelopeField(m.m, &other));
  EXPECT_EQ(envelopeText(m.m, "src"), "0A000909/elsewhere.far");
  EXPECT_EQ(envelopeText(shell.m, "src"), "0A000101/east");
}

TEST(MsgEnvelopeFields, WhatTheSettersRefuse) {
  Owned m;
  ASSERT_QM_OK(zoxqmMsg_Create(&m.m));
  ASSERT_QM_OK(zoxqmMsg_SetSendSubject(m.m, "a.b"));
  const zoxqmMsgField hop = u8Field("hop", 1);
  ASSERT_QM_OK(_zoxqmMsg_SetEnvelopeField(m.m, &hop));
  struct Row {
    const char* what;
    zoxqmMsgField field;
    zoxqm_status expected;
  } rows[] = {
      {"the send subject has its setter", stringField("sub", "x"), ZOXQM_NOT_PERMITTED},
      {"the reply subject has its setter", stringField("return", "x"), ZOXQM_NOT_PERMITTED},
      {"the data is no envelope field", stringField("data", "x"), ZOXQM_NOT_PERMITTED},
      {"another type than the field has", stringField("hop", "1"), ZOXQM_INVALID_TYPE},
      {"no name", stringField(nullptr, "x"), ZOXQM_INVALID_ARG},
  };
  for (const Row& r : rows)
    EXPECT_EQ(_zoxqmMsg_SetEnvelopeField(m.m, &r.field), r.expected) << r.what;
  zoxqmMsgField withId = u8Field("x", 1);
  withId.id = 4;
  EXPECT_QM_STATUS(_zoxqmMsg_SetEnvelopeField(m.m, &withId), ZOXQM_NOT_PERMITTED);
  for (const char* name : {"sub", "return", "data"})
    EXPECT_EQ(_zoxqmMsg_RemoveEnvelopeField(m.m, name), ZOXQM_NOT_PERMITTED) << name;
  EXPECT_QM_STATUS(_zoxqmMsg_RemoveEnvelopeField(m.m, "osrc"), ZOXQM_NOT_FOUND);
  EXPECT_QM_STATUS(_zoxqmMsg_SetEnvelopeField(nullptr, &hop), ZOXQM_INVALID_MSG);
  // Nothing refused changed the message.
  EXPECT_EQ(envelopeNames(m.m), (std::vector<std::string>{"sub", "mtype", "hop", "data"}));
  EXPECT_EQ(envelopeText(m.m, "hop"), "1");
}

// Reply subjects of routed inboxes reach 254 characters, beyond what an
// application may set; the envelope's own limit is what a receiver checks.
TEST(MsgEnvelopeFields, ReplySubjectsUpToTheEnvelopesLimit) {
  struct Row {
    size_t length;
    zoxqm_status expected;
  } rows[] = {{1, ZOXQM_OK},
              {253, ZOXQM_OK},
              {254, ZOXQM_OK},
              {255, ZOXQM_INVALID_SUBJECT},
              {0, ZOXQM_INVALID_SUBJECT}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.length);
    std::string reply = "_INBOX.0A000201.ROUTED.1.east._INBOX.";
    reply = r.length <= reply.size() ? std::string(r.length, 'r')
                                     : reply + std::string(r.length - reply.size(), 'r');
    Owned m;
    ASSERT_QM_OK(zoxqmMsg_Create(&m.m));
    ASSERT_QM_OK(zoxqmMsg_AddI32Ex(m.m, "n", 1, 0));
    ASSERT_QM_OK(zoxqmMsg_SetSendSubject(m.m, "svc.time"));
    ASSERT_QM_OK(zoxqmMsg_SetReplySubject(m.m, "_INBOX.0A000101.1"));
    if (r.length > 200) {
      EXPECT_EQ(zoxqmMsg_SetReplySubject(m.m, reply.c_str()), ZOXQM_INVALID_SUBJECT)
          << "an application's setter stops earlier";
    }
    EXPECT_QM_STATUS(_zoxqmMsg_SetEnvelopeReply(m.m, reply.c_str()), r.expected);
    const std::string kept = r.expected == ZOXQM_OK ? reply : "_INBOX.0A000101.1";
    Owned got;
    got.m = decoded(m.m);
    const char* text = nullptr;
    ASSERT_QM_OK(zoxqmMsg_GetReplySubject(got.m, &text));
    EXPECT_EQ(std::string(text), kept);
    zoxqm_i32 n = 0;
    EXPECT_QM_OK(zoxqmMsg_GetI32Ex(got.m, "n", &n, 0));
  }
  // Added to an envelope without one, and removed.
  Owned m;
  ASSERT_QM_OK(zoxqmMsg_Create(&m.m));
  ASSERT_QM_OK(zoxqmMsg_SetSendSubject(m.m, "svc.time"));
  const std::string longest(254, 'r');
  ASSERT_QM_OK(_zoxqmMsg_SetEnvelopeReply(m.m, longest.c_str()));
  EXPECT_EQ(envelopeNames(m.m), (std::vector<std::string>{"sub", "mtype", "return", "data"}));
  const char* text = nullptr;
  ASSERT_QM_OK(zoxqmMsg_GetReplySubject(m.m, &text));
  EXPECT_EQ(std::string(text), longest);
  ASSERT_QM_OK(_zoxqmMsg_SetEnvelopeReply(m.m, nullptr));
  EXPECT_QM_STATUS(zoxqmMsg_GetReplySubject(m.m, &text), ZOXQM_NOT_FOUND);
}

}  // namespace

namespace {

// What an edit does: reads src and hop, then stamps or counts as a
// router does, all in one edit.
struct Stamp {
  std::string sawSrc;
  int sawHop = -1;
  zoxqm_status failWith = ZOXQM_OK;
};

zoxqm_status stampEdit(zoxqmMsg m, void* closure) {
  auto* st = static_cast<Stamp*>(closure);
  zoxqmMsgField f;
  if (_zoxqmMsg_GetEnvelopeField(m, "src", &f) == ZOXQM_OK) st->sawSrc = f.data.str;
  if (_zoxqmMsg_GetEnvelopeField(m, "hop", &f) == ZOXQM_OK) st->sawHop = f.data.u8;
  const zoxqmMsgField src = stringField("src", "0A000101/east");
  const zoxqmMsgField hop = u8Field("hop", static_cast<zoxqm_u8>(st->sawHop + 2));
  zoxqm_status s = _zoxqmMsg_SetEnvelopeField(m, &src);
  if (s == ZOXQM_OK) s = _zoxqmMsg_SetEnvelopeField(m, &hop);
  if (s == ZOXQM_OK) s = _zoxqmMsg_SetEnvelopeReply(m, "_INBOX.0A000101.ROUTED.1.east.x");
  if (s == ZOXQM_OK && _zoxqmMsg_RemoveEnvelopeField(m, "osrc") == ZOXQM_NOT_FOUND)
    st->sawSrc += " (no osrc)";
  return s == ZOXQM_OK ? st->failWith : s;
}

}  // namespace

// Reads and changes in one edit come out as the single calls would have
// left them: fields added before "data", the data untouched, a shared
// buffer left alone, and the edit's failure reported with the message
// back in the data view.
TEST(MsgEnvelopeFields, OneEditReadsAndChangesSeveralFields) {
  const struct {
    const char* what;
    bool enveloped, withHop, shared;
    zoxqm_status failWith;
    std::string sawSrc;
    int sawHop;
  } rows[] = {
      {"fields added", true, false, false, ZOXQM_OK, " (no osrc)", -1},
      {"a field updated in place", true, true, false, ZOXQM_OK, "0A000202/west (no osrc)", 4},
      {"a shared buffer", true, true, true, ZOXQM_OK, "0A000202/west (no osrc)", 4},
      {"no envelope yet", false, false, false, ZOXQM_OK, " (no osrc)", -1},
      {"the edit fails", true, true, false, ZOXQM_INVALID_ARG, "0A000202/west (no osrc)", 4},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    Owned m;
    ASSERT_QM_OK(zoxqmMsg_Create(&m.m));
    ASSERT_QM_OK(zoxqmMsg_AddI32Ex(m.m, "n", 7, 0));
    ASSERT_QM_OK(zoxqmMsg_AddStringEx(m.m, "body", std::string(300, 'b').c_str(), 0));
    if (r.enveloped) ASSERT_QM_OK(zoxqmMsg_SetSendSubject(m.m, "east.prices.x"));
    if (r.withHop) {
      const zoxqmMsgField src = stringField("src", "0A000202/west");
      const zoxqmMsgField hop = u8Field("hop", 4);
      ASSERT_QM_OK(_zoxqmMsg_SetEnvelopeField(m.m, &src));
      ASSERT_QM_OK(_zoxqmMsg_SetEnvelopeField(m.m, &hop));
    }
    const Bytes before = dataBytes(m.m);
    Owned shell;
    if (r.shared) {
      ASSERT_QM_OK(_zoxqmMsg_CopyShell(&shell.m, m.m));
      ASSERT_QM_OK(_zoxqmMsg_ConvertEnvelopeToData(shell.m));
    }
    Stamp st;
    st.failWith = r.failWith;
    EXPECT_EQ(_zoxqmMsg_EditEnvelope(m.m, stampEdit, &st), r.failWith);
    EXPECT_EQ(st.sawSrc, r.sawSrc);
    EXPECT_EQ(st.sawHop, r.sawHop);
    // Back in the data view, whatever the edit said.
    EXPECT_EQ(dataBytes(m.m), before);
    std::vector<std::string> names = {"sub", "mtype", "src", "hop", "return", "data"};
    if (!r.enveloped) names = {"src", "hop", "return", "data"};
    EXPECT_EQ(envelopeNames(m.m), names);
    Owned got;
    got.m = decoded(m.m);
    EXPECT_EQ(envelopeText(got.m, "src"), "0A000101/east");
    EXPECT_EQ(envelopeText(got.m, "hop"), std::to_string(r.sawHop + 2));
    const char* reply = nullptr;
    ASSERT_QM_OK(zoxqmMsg_GetReplySubject(got.m, &reply));
    EXPECT_STREQ(reply, "_INBOX.0A000101.ROUTED.1.east.x");
    EXPECT_EQ(dataBytes(got.m), before);
    if (r.shared) {
      EXPECT_EQ(envelopeText(shell.m, "src"), "0A000202/west");
      EXPECT_EQ(envelopeText(shell.m, "hop"), "4");
    }
  }
  EXPECT_QM_STATUS(_zoxqmMsg_EditEnvelope(nullptr, stampEdit, nullptr), ZOXQM_INVALID_MSG);
  Owned m;
  ASSERT_QM_OK(zoxqmMsg_Create(&m.m));
  EXPECT_QM_STATUS(_zoxqmMsg_EditEnvelope(m.m, nullptr, nullptr), ZOXQM_INVALID_ARG);
}

namespace {

// The whole bytes that travel, envelope and data.
Bytes wholeBytes(zoxqmMsg m) {
  const void* p = nullptr;
  EXPECT_QM_OK(zoxqmMsg_GetAsEnvelopeBytes(m, &p));
  const auto* b = static_cast<const zoxqm_u8*>(p);
  const zoxqm_u32 n =
      (zoxqm_u32{b[0]} << 24) | (zoxqm_u32{b[1]} << 16) | (zoxqm_u32{b[2]} << 8) | zoxqm_u32{b[3]};
  return {b, b + n};
}

// A received data message: its bytes decoded afresh, in the data view.
zoxqmMsg received() {
  Owned m;
  EXPECT_QM_OK(zoxqmMsg_Create(&m.m));
  EXPECT_QM_OK(zoxqmMsg_AddStringEx(m.m, "body", std::string(300, 'b').c_str(), 0));
  EXPECT_QM_OK(zoxqmMsg_AddI32Ex(m.m, "n", 7, 0));
  EXPECT_QM_OK(zoxqmMsg_SetSendSubject(m.m, "east.prices.x"));
  EXPECT_QM_OK(zoxqmMsg_SetReplySubject(m.m, "_INBOX.0A000101.7"));
  const zoxqmMsgField src = stringField("src", "0A000101/east");
  EXPECT_QM_OK(_zoxqmMsg_SetEnvelopeField(m.m, &src));
  return decoded(m.m);
}

}  // namespace

// One walk reads several fields: each by its whole name, absent ones
// marked, and what the walk refuses.
TEST(MsgEnvelopeFields, OneWalkReadsTheFirstEnvelopeFieldOfEachName) {
  Owned m;
  m.m = received();
  const char* names[] = {"src", "none", "return", "data", "n", "mtype"};
  zoxqmMsgField f[6];
  ASSERT_QM_OK(_zoxqmMsg_GetEnvelopeFields(m.m, names, 6, f));
  ASSERT_NE(f[0].name, nullptr);
  EXPECT_STREQ(f[0].name, "src");
  EXPECT_STREQ(f[0].data.str, "0A000101/east");
  EXPECT_EQ(f[1].name, nullptr);
  ASSERT_NE(f[2].name, nullptr);
  EXPECT_STREQ(f[2].data.str, "_INBOX.0A000101.7");
  EXPECT_EQ(f[3].name, nullptr) << "\"data\" is not an envelope field";
  EXPECT_EQ(f[4].name, nullptr) << "nor is a field of the data";
  ASSERT_NE(f[5].name, nullptr);
  EXPECT_STREQ(f[5].data.str, "D");

  // A name that begins another is a name of its own.
  Owned twice;
  twice.m = received();
  const zoxqmMsgField second = stringField("src2", "later");
  ASSERT_QM_OK(_zoxqmMsg_SetEnvelopeField(twice.m, &second));
  const char* src[] = {"src2", "src"};
  ASSERT_QM_OK(_zoxqmMsg_GetEnvelopeFields(twice.m, src, 2, f));
  EXPECT_STREQ(f[0].data.str, "later");
  EXPECT_STREQ(f[1].data.str, "0A000101/east");

  Owned plain;
  ASSERT_QM_OK(zoxqmMsg_Create(&plain.m));
  ASSERT_QM_OK(zoxqmMsg_AddI32Ex(plain.m, "n", 1, 0));
  EXPECT_EQ(_zoxqmMsg_GetEnvelopeFields(plain.m, names, 6, f), ZOXQM_NOT_FOUND);
  EXPECT_EQ(f[0].name, nullptr);
  const char* many[17] = {};
  for (const char*& n : many) n = "x";
  zoxqmMsgField out[17];
  EXPECT_EQ(_zoxqmMsg_GetEnvelopeFields(m.m, many, 17, out), ZOXQM_INVALID_ARG);
  EXPECT_EQ(_zoxqmMsg_GetEnvelopeFields(m.m, nullptr, 1, f), ZOXQM_INVALID_ARG);
  const char* withNull[] = {"src", nullptr};
  EXPECT_EQ(_zoxqmMsg_GetEnvelopeFields(m.m, withNull, 2, f), ZOXQM_INVALID_ARG);
}

// Names laid out once read every message as the call with the names does:
// the set is not used up by a message, and a message without some of the
// fields leaves no value of an earlier one behind.
TEST(MsgEnvelopeFields, PreparedNamesReadMessageAfterMessage) {
  const char* names[] = {"src", "src2", "return", "mtype", "none"};
  _zoxqmMsgEnvelopeNames prepared;
  ASSERT_QM_OK(_zoxqmMsg_PrepareEnvelopeNames(&prepared, names, 5));
  Owned withSecond, without;
  withSecond.m = received();
  const zoxqmMsgField second = stringField("src2", "later");
  ASSERT_QM_OK(_zoxqmMsg_SetEnvelopeField(withSecond.m, &second));
  without.m = received();
  for (zoxqmMsg m : {withSecond.m, without.m, withSecond.m}) {
    zoxqmMsgField got[5], want[5];
    ASSERT_QM_OK(_zoxqmMsg_GetPreparedEnvelopeFields(m, &prepared, got));
    ASSERT_QM_OK(_zoxqmMsg_GetEnvelopeFields(m, names, 5, want));
    for (int i = 0; i < 5; ++i) {
      SCOPED_TRACE(names[i]);
      ASSERT_EQ(got[i].name == nullptr, want[i].name == nullptr);
      if (want[i].name != nullptr) {
        EXPECT_STREQ(got[i].data.str, want[i].data.str);
      }
    }
    EXPECT_EQ(got[1].name != nullptr, m == withSecond.m);
    EXPECT_EQ(got[4].name, nullptr);
  }

  const char* many[17] = {};
  for (const char*& n : many) n = "x";
  EXPECT_EQ(_zoxqmMsg_PrepareEnvelopeNames(&prepared, many, 17), ZOXQM_INVALID_ARG);
  const char* withNull[] = {"src", nullptr};
  EXPECT_EQ(_zoxqmMsg_PrepareEnvelopeNames(&prepared, withNull, 2), ZOXQM_INVALID_ARG);
  EXPECT_EQ(_zoxqmMsg_PrepareEnvelopeNames(nullptr, names, 5), ZOXQM_INVALID_ARG);
  zoxqmMsgField f[5];
  EXPECT_EQ(_zoxqmMsg_GetPreparedEnvelopeFields(withSecond.m, nullptr, f), ZOXQM_INVALID_ARG);
  const _zoxqmMsgEnvelopeNames unset{};
  EXPECT_EQ(_zoxqmMsg_GetPreparedEnvelopeFields(withSecond.m, &unset, f), ZOXQM_INVALID_ARG);
}

// The insertion without lookup makes the very bytes the general setter
// makes, on a buffer of its own and on one a second holder shares, whose
// bytes stay as they were.
// Names alike in length and first letter, or long enough to share the
// walk's slot for long names, each find their own field; a name asked for
// twice finds its first field only once.
TEST(MsgEnvelopeFields, OneWalkTellsAlikeNamesApart) {
  const std::string long31(30, 'q'), long40a = std::string(39, 'q') + "a",
                                     long40b = std::string(39, 'q') + "b";
  Owned m;
  m.m = received();
  const std::vector<std::pair<std::string, std::string>> put = {
      {"cmnam", "nam"}, {"cmret", "ret"}, {"cmttl", "ttl"}, {"crt", "crt"},
      {long40b, "40b"}, {long31, "31"},   {long40a, "40a"}};
  for (const auto& [name, value] : put) {
    const zoxqmMsgField f = stringField(name.c_str(), value.c_str());
    ASSERT_QM_OK(_zoxqmMsg_SetEnvelopeField(m.m, &f));
  }
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> want;  // "-" when not found
  } cases[] = {
      {{"cmttl", "cmnam", "cmret", "cmtyp"}, {"ttl", "nam", "ret", "-"}},
      {{"crt", "cmret", "crt"}, {"crt", "ret", "-"}},
      {{long40a, long40b, long31, std::string(39, 'q') + "c"}, {"40a", "40b", "31", "-"}},
      {{long31 + "q", long31}, {"-", "31"}},
      {{"c", "cm", "cmret\x01"}, {"-", "-", "-"}},
  };
  for (const Case& c : cases) {
    std::vector<const char*> names;
    for (const std::string& n : c.names) names.push_back(n.c_str());
    std::vector<zoxqmMsgField> f(names.size());
    ASSERT_QM_OK(_zoxqmMsg_GetEnvelopeFields(m.m, names.data(),
                                             static_cast<zoxqm_u32>(names.size()), f.data()));
    for (size_t i = 0; i < names.size(); ++i) {
      SCOPED_TRACE(c.names[i]);
      if (c.want[i] == "-") {
        EXPECT_EQ(f[i].name, nullptr);
        continue;
      }
      ASSERT_NE(f[i].name, nullptr);
      EXPECT_EQ(f[i].name, c.names[i]);
      ASSERT_EQ(f[i].type, ZOXQMMSG_TYPE_STRING);
      EXPECT_STREQ(f[i].data.str, c.want[i].c_str());
    }
  }
}

// The holders: the buffer its own, shared with a shell, or its own with a
// value of the data handed out (the bytes move to a copy, and the value
// stays readable where it was).
TEST(MsgEnvelopeFields, AU32AddedInFrontOfDataMakesTheSettersBytes) {
  enum Holder { kOwn, kShared, kLent };
  for (const Holder holder : {kOwn, kShared, kLent}) {
    const bool shared = holder == kShared;
    SCOPED_TRACE(holder == kOwn ? "own buffer" : shared ? "shared buffer" : "a value lent");
    Owned fast, general;
    fast.m = received();
    general.m = received();
    const Bytes data = dataBytes(fast.m);
    zoxqmMsg shell = nullptr;
    if (shared) ASSERT_QM_OK(_zoxqmMsg_CopyShell(&shell, fast.m));
    const Bytes sharedBefore = shared ? wholeBytes(shell) : Bytes{};
    const char* body = nullptr;
    if (holder == kLent) ASSERT_QM_OK(zoxqmMsg_GetStringEx(fast.m, "body", &body, 0));
    const void* bytesBefore = nullptr;
    ASSERT_QM_OK(zoxqmMsg_GetAsBytes(fast.m, &bytesBefore));

    ASSERT_QM_OK(_zoxqmMsg_AddEnvelopeU32(fast.m, "dqsn", 0x01020304u));
    zoxqmMsgField f{};
    f.name = "dqsn";
    f.type = ZOXQMMSG_TYPE_U32;
    f.size = 4;
    f.count = 1;
    f.data.u32 = 0x01020304u;
    ASSERT_QM_OK(_zoxqmMsg_SetEnvelopeField(general.m, &f));

    EXPECT_EQ(wholeBytes(fast.m), wholeBytes(general.m));
    EXPECT_EQ(dataBytes(fast.m), data);
    EXPECT_TRUE(_zoxqmMsg_EnvelopeCheck(fast.m));
    zoxqm_i32 n = 0;
    EXPECT_QM_OK(zoxqmMsg_GetI32Ex(fast.m, "n", &n, 0));  // the data's index follows the move
    EXPECT_EQ(n, 7);
    zoxqmMsgField got;
    ASSERT_QM_OK(_zoxqmMsg_GetEnvelopeField(fast.m, "dqsn", &got));
    EXPECT_EQ(got.data.u32, 0x01020304u);
    const char* text = nullptr;
    ASSERT_QM_OK(zoxqmMsg_GetSendSubject(fast.m, &text));
    EXPECT_STREQ(text, "east.prices.x");
    if (shared) {
      EXPECT_EQ(wholeBytes(shell), sharedBefore);
      _zoxqmMsg_Release(shell);
    }
    if (holder == kLent) {
      EXPECT_EQ(std::string(body), std::string(300, 'b'));
      const void* bytesAfter = nullptr;
      ASSERT_QM_OK(zoxqmMsg_GetAsBytes(fast.m, &bytesAfter));
      EXPECT_NE(bytesAfter, bytesBefore) << "bytes with a value lent out are copied, not moved";
    }
  }
}

// The walk reads numbers as the general getter does: the unsigned ones of
// four and eight bytes, which it reads itself, and every other width and
// kind, which go to their decoders.
TEST(MsgEnvelopeFields, OneWalkReadsNumbersAsTheGetterDoes) {
  struct Row {
    zoxqm_u8 type;
    zoxqm_u32 size;
    zoxqm_u64 value;
  } rows[] = {
      {ZOXQMMSG_TYPE_U32, 4, 0xFEDCBA98u},
      {ZOXQMMSG_TYPE_U64, 8, 0x0123456789ABCDEFull},
      {ZOXQMMSG_TYPE_U64, 8, 0xFFFFFFFFFFFFFFFFull},
      {ZOXQMMSG_TYPE_U8, 1, 0xAB},
      {ZOXQMMSG_TYPE_U16, 2, 0xABCD},
      {ZOXQMMSG_TYPE_I32, 4, static_cast<zoxqm_u32>(-5)},
      {ZOXQMMSG_TYPE_I64, 8, static_cast<zoxqm_u64>(-5)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << "type " << int{r.type} << " value " << r.value);
    Owned m;
    m.m = received();
    zoxqmMsgField put{};
    put.name = "seql";
    put.type = r.type;
    put.size = r.size;
    put.count = 1;
    put.data.u64 = 0;
    switch (r.size) {
      case 1:
        put.data.u8 = static_cast<zoxqm_u8>(r.value);
        break;
      case 2:
        put.data.u16 = static_cast<zoxqm_u16>(r.value);
        break;
      case 4:
        put.data.u32 = static_cast<zoxqm_u32>(r.value);
        break;
      default:
        put.data.u64 = r.value;
        break;
    }
    ASSERT_QM_OK(_zoxqmMsg_SetEnvelopeField(m.m, &put));
    zoxqmMsgField want;
    ASSERT_QM_OK(_zoxqmMsg_GetEnvelopeField(m.m, "seql", &want));
    const char* names[] = {"src", "seql"};
    zoxqmMsgField got[2];
    ASSERT_QM_OK(_zoxqmMsg_GetEnvelopeFields(m.m, names, 2, got));
    ASSERT_NE(got[1].name, nullptr);
    EXPECT_STREQ(got[1].name, "seql");
    EXPECT_EQ(got[1].type, want.type);
    EXPECT_EQ(got[1].type, r.type);
    EXPECT_EQ(got[1].size, want.size);
    EXPECT_EQ(got[1].count, 1u);
    EXPECT_EQ(std::memcmp(&got[1].data, &want.data, r.size), 0);
    EXPECT_STREQ(got[0].data.str, "0A000101/east");
  }
}

TEST(MsgEnvelopeFields, WhatTheU32InsertionRefuses) {
  Owned m;
  m.m = received();
  EXPECT_EQ(_zoxqmMsg_AddEnvelopeU32(m.m, "", 1), ZOXQM_INVALID_ARG);
  EXPECT_EQ(_zoxqmMsg_AddEnvelopeU32(m.m, std::string(65, 'n').c_str(), 1), ZOXQM_INVALID_ARG);
  EXPECT_EQ(_zoxqmMsg_AddEnvelopeU32(m.m, nullptr, 1), ZOXQM_INVALID_ARG);
  Owned plain;
  ASSERT_QM_OK(zoxqmMsg_Create(&plain.m));
  EXPECT_EQ(_zoxqmMsg_AddEnvelopeU32(plain.m, "dqsn", 1), ZOXQM_NOT_FOUND)
      << "no data view to add to";
}

// Several fields in wire form put in front of "data" at once give the bytes
// an edit setting them one by one gives, and leave a shared buffer alone.
TEST(MsgEnvelopeFields, FieldsAddedInFrontOfDataMakeTheEditsBytes) {
  // Two fields as a message holds them, then a U32 from the encoder.
  Owned scratch;
  ASSERT_QM_OK(zoxqmMsg_Create(&scratch.m));
  ASSERT_QM_OK(zoxqmMsg_AddStringEx(scratch.m, "cmtyp", "DAT", 0));
  ASSERT_QM_OK(zoxqmMsg_AddStringEx(scratch.m, "cmnam", "pub.one", 0));
  Bytes block = dataBytes(scratch.m);
  block.erase(block.begin(), block.begin() + ZOXQMMSG_HEADER_SIZE);
  zoxqm_u8 u32[16];
  EXPECT_EQ(_zoxqmMsg_EncodeU32Field(u32, 9, "seql", 1), 0u) << "does not fit";
  const zoxqm_u32 n = _zoxqmMsg_EncodeU32Field(u32, sizeof u32, "seql", 0x01020304u);
  ASSERT_EQ(n, 12u);
  block.insert(block.end(), u32, u32 + n);
  struct General {
    static zoxqm_status edit(zoxqmMsg m, void*) {
      zoxqm_status s = zoxqmMsg_AddStringEx(m, "cmtyp", "DAT", 0);
      if (s == ZOXQM_OK) s = zoxqmMsg_AddStringEx(m, "cmnam", "pub.one", 0);
      if (s == ZOXQM_OK) s = zoxqmMsg_AddU32Ex(m, "seql", 0x01020304u, 0);
      return s;
    }
  };
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "shared buffer" : "own buffer");
    Owned fast, general;
    fast.m = received();
    general.m = received();
    const Bytes data = dataBytes(fast.m);
    zoxqmMsg shell = nullptr;
    if (shared) ASSERT_QM_OK(_zoxqmMsg_CopyShell(&shell, fast.m));
    const Bytes sharedBefore = shared ? wholeBytes(shell) : Bytes{};

    ASSERT_QM_OK(
        _zoxqmMsg_AddEnvelopeFields(fast.m, block.data(), static_cast<zoxqm_u32>(block.size())));
    ASSERT_QM_OK(_zoxqmMsg_EditEnvelope(general.m, General::edit, nullptr));

    EXPECT_EQ(wholeBytes(fast.m), wholeBytes(general.m));
    EXPECT_EQ(dataBytes(fast.m), data);
    zoxqmMsgField got;
    ASSERT_QM_OK(_zoxqmMsg_GetEnvelopeField(fast.m, "seql", &got));
    EXPECT_EQ(got.type, ZOXQMMSG_TYPE_U32);
    EXPECT_EQ(got.data.u32, 0x01020304u);
    if (shared) {
      EXPECT_EQ(wholeBytes(shell), sharedBefore);
      _zoxqmMsg_Release(shell);
    }
  }
}

// A layout checked once goes in without its walk, with new values in its
// fields each time, and gives the bytes the checked insertion gives; a
// buffer shared with a shell is left alone.
TEST(MsgEnvelopeFields, ALayoutCheckedOnceGoesInAsTheCheckedInsertionPutsIt) {
  zoxqm_u8 layout[32];
  zoxqm_u32 len = _zoxqmMsg_EncodeU32Field(layout, sizeof layout, "seql", 0);
  len += _zoxqmMsg_EncodeU32Field(layout + len, sizeof layout - len, "crt", 0);
  ASSERT_EQ(len, 23u);
  ASSERT_QM_OK(_zoxqmMsg_CheckEnvelopeFields(layout, len));
  for (const bool shared : {false, true})
    for (const zoxqm_u32 seql : {1u, 0xFFFFFFFFu}) {
      SCOPED_TRACE(shared ? "shared buffer" : "own buffer");
      SCOPED_TRACE(seql);
      // The value of "seql" is the last four bytes of its 12.
      zoxqm::wire::store_u32(layout + 8, seql);
      Owned fast, checked;
      fast.m = received();
      checked.m = received();
      zoxqmMsg shell = nullptr;
      if (shared) ASSERT_QM_OK(_zoxqmMsg_CopyShell(&shell, fast.m));
      const Bytes sharedBefore = shared ? wholeBytes(shell) : Bytes{};
      ASSERT_QM_OK(_zoxqmMsg_AddCheckedEnvelopeFields(fast.m, layout, len));
      ASSERT_QM_OK(_zoxqmMsg_AddEnvelopeFields(checked.m, layout, len));
      EXPECT_EQ(wholeBytes(fast.m), wholeBytes(checked.m));
      zoxqmMsgField got;
      ASSERT_QM_OK(_zoxqmMsg_GetEnvelopeField(fast.m, "seql", &got));
      EXPECT_EQ(got.data.u32, seql);
      if (shared) {
        EXPECT_EQ(wholeBytes(shell), sharedBefore);
        _zoxqmMsg_Release(shell);
      }
    }
  Owned m;
  m.m = received();
  EXPECT_EQ(_zoxqmMsg_AddCheckedEnvelopeFields(m.m, nullptr, len), ZOXQM_INVALID_ARG);
  EXPECT_EQ(_zoxqmMsg_AddCheckedEnvelopeFields(m.m, layout, 0), ZOXQM_INVALID_ARG);
  EXPECT_EQ(_zoxqmMsg_AddCheckedEnvelopeFields(nullptr, layout, len), ZOXQM_INVALID_MSG);
  Owned plain;
  ASSERT_QM_OK(zoxqmMsg_Create(&plain.m));
  EXPECT_EQ(_zoxqmMsg_AddCheckedEnvelopeFields(plain.m, layout, len), ZOXQM_NOT_FOUND)
      << "no data view to add to";
}

// The stamp that also marks and reads the message leaves what the checked
// insertion, the certified mark and the check's clearing leave, and what it
// reads is what the readers then find: the bytes of a private copy where
// the buffer was shared, a field that waited written first.
TEST(MsgEnvelopeFields, AStampReadsWhatTheInsertionAndTheMarksLeave) {
  zoxqm_u8 layout[32];
  zoxqm_u32 len = _zoxqmMsg_EncodeU32Field(layout, sizeof layout, "seql", 9);
  len += _zoxqmMsg_EncodeU32Field(layout + len, sizeof layout - len, "crt", 4);
  ASSERT_QM_OK(_zoxqmMsg_CheckEnvelopeFields(layout, len));
  for (const bool shared : {false, true})
    for (const bool deferred : {false, true})
      for (const bool routed : {false, true}) {
        SCOPED_TRACE(shared ? "shared buffer" : "own buffer");
        SCOPED_TRACE(deferred ? "a field waits" : "nothing waits");
        SCOPED_TRACE(routed ? "a router's mark" : "no other mark");
        Owned stamped, general;
        stamped.m = received();
        general.m = received();
        for (zoxqmMsg m : {stamped.m, general.m}) {
          _zoxqmMsg_SetEnvelopeCheck(m);
          if (routed)
            _zoxqmMsg_SetEnvelopeQmrd(m);
          else
            _zoxqmMsg_ClearEnvelopeQmrd(m);
          if (deferred) ASSERT_QM_OK(_zoxqmMsg_DeferEnvelopeU32(m, "dqsn", 0x01020304u));
        }
        zoxqmMsg shell = nullptr;
        if (shared) ASSERT_QM_OK(_zoxqmMsg_CopyShell(&shell, stamped.m));
        const Bytes shellBefore = shared ? wholeBytes(shell) : Bytes{};

        _zoxqmMsgStamped out{};
        ASSERT_QM_OK(
            _zoxqmMsg_StampEnvelopeFields(stamped.m, layout, len, ZOXQMMSG_ENV_QMCM, &out));
        ASSERT_QM_OK(_zoxqmMsg_AddCheckedEnvelopeFields(general.m, layout, len));
        _zoxqmMsg_SetEnvelopeQmcm(general.m);
        _zoxqmMsg_ClearEnvelopeCheck(general.m);

        EXPECT_EQ(stamped.m->e_flags, general.m->e_flags);
        EXPECT_TRUE(_zoxqmMsg_EnvelopeQmcmCheck(stamped.m));
        EXPECT_FALSE(_zoxqmMsg_EnvelopeCheck(stamped.m));
        EXPECT_EQ(out.others, routed ? ZOXQMMSG_ENV_QMRD : 0u);
        // What was read, taken before any reader stamps the bytes again.
        ASSERT_NE(out.bytes, nullptr);
        const auto* b = static_cast<const zoxqm_u8*>(out.bytes);
        const Bytes read(b, b + out.size);
        EXPECT_EQ(zoxqm::wire::load_u32(b), out.size);
        EXPECT_EQ(zoxqm::wire::load_u32(b + 4), ZOXQMMSG_MAGIC);
        EXPECT_EQ(read, wholeBytes(general.m));
        EXPECT_EQ(out.data_size, _zoxqmMsg_DataByteSize(general.m));
        const void* envelope = nullptr;
        ASSERT_QM_OK(zoxqmMsg_GetAsEnvelopeBytes(stamped.m, &envelope));
        EXPECT_EQ(out.bytes, envelope) << "the message's own bytes";
        EXPECT_EQ(wholeBytes(stamped.m), read) << "nothing left to write or stamp";
        EXPECT_EQ(out.data_size, _zoxqmMsg_DataByteSize(stamped.m));
        zoxqmMsgField f;
        ASSERT_QM_OK(_zoxqmMsg_GetEnvelopeField(stamped.m, "seql", &f));
        EXPECT_EQ(f.data.u32, 9u);
        if (deferred) {
          ASSERT_QM_OK(_zoxqmMsg_GetEnvelopeField(stamped.m, "dqsn", &f));
          EXPECT_EQ(f.data.u32, 0x01020304u);
        }
        if (shared) {
          EXPECT_EQ(wholeBytes(shell), shellBefore) << "the other record's bytes are left alone";
          _zoxqmMsg_Release(shell);
        }
      }
}

// What the stamp refuses leaves the message's marks and the caller's read
// alone.
TEST(MsgEnvelopeFields, WhatTheStampRefuses) {
  zoxqm_u8 layout[16];
  const zoxqm_u32 len = _zoxqmMsg_EncodeU32Field(layout, sizeof layout, "seql", 1);
  Owned plain;
  ASSERT_QM_OK(zoxqmMsg_Create(&plain.m));
  Owned m;
  m.m = received();
  _zoxqmMsgStamped out{};
  struct Case {
    const char* what;
    zoxqmMsg msg;
    const zoxqm_u8* fields;
    zoxqm_u32 len;
    zoxqm_u8 view;
    _zoxqmMsgStamped* out;
    zoxqm_status status;
  } cases[] = {
      {"no message", nullptr, layout, len, ZOXQMMSG_ENV_QMCM, &out, ZOXQM_INVALID_MSG},
      {"no fields", m.m, nullptr, len, ZOXQMMSG_ENV_QMCM, &out, ZOXQM_INVALID_ARG},
      {"no bytes", m.m, layout, 0, ZOXQMMSG_ENV_QMCM, &out, ZOXQM_INVALID_ARG},
      {"nowhere to read into", m.m, layout, len, ZOXQMMSG_ENV_QMCM, nullptr, ZOXQM_INVALID_ARG},
      {"no view", m.m, layout, len, 0, &out, ZOXQM_INVALID_ARG},
      {"two views", m.m, layout, len, ZOXQMMSG_ENV_QMCM | ZOXQMMSG_ENV_QMRD, &out,
       ZOXQM_INVALID_ARG},
      {"the check mark", m.m, layout, len, ZOXQMMSG_ENV_CHECK, &out, ZOXQM_INVALID_ARG},
      {"no data view to add to", plain.m, layout, len, ZOXQMMSG_ENV_QMCM, &out, ZOXQM_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const zoxqm_u8 flags = c.msg != nullptr ? c.msg->e_flags : 0;
    const Bytes before = c.msg != nullptr ? wholeBytes(c.msg) : Bytes{};
    out = _zoxqmMsgStamped{};
    EXPECT_EQ(_zoxqmMsg_StampEnvelopeFields(c.msg, c.fields, c.len, c.view, c.out), c.status);
    EXPECT_EQ(out.bytes, nullptr);
    if (c.msg == nullptr) continue;
    EXPECT_EQ(c.msg->e_flags, flags);
    EXPECT_EQ(wholeBytes(c.msg), before);
  }
}

// Only whole named fields go in, and none that the views lay out.
TEST(MsgEnvelopeFields, WhatTheFieldsInsertionRefuses) {
  zoxqm_u8 one[16];
  const zoxqm_u32 n = _zoxqmMsg_EncodeU32Field(one, sizeof one, "seql", 1);
  zoxqm_u8 sub[16], data[16];
  const zoxqm_u32 nSub = _zoxqmMsg_EncodeU32Field(sub, sizeof sub, "sub", 1);
  const zoxqm_u32 nData = _zoxqmMsg_EncodeU32Field(data, sizeof data, "data", 1);
  struct Case {
    const char* what;
    const zoxqm_u8* bytes;
    zoxqm_u32 len;
  } cases[] = {
      {"cut short", one, n - 1},
      {"a send subject", sub, nSub},
      {"a data field", data, nData},
      {"nothing", one, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Owned m;
    m.m = received();
    const Bytes before = wholeBytes(m.m);
    EXPECT_EQ(_zoxqmMsg_AddEnvelopeFields(m.m, c.bytes, c.len), ZOXQM_INVALID_ARG);
    EXPECT_EQ(wholeBytes(m.m), before);
    EXPECT_EQ(_zoxqmMsg_CheckEnvelopeFields(c.bytes, c.len), ZOXQM_INVALID_ARG)
        << "the check alone answers as the insertion";
  }
  Owned plain;
  ASSERT_QM_OK(zoxqmMsg_Create(&plain.m));
  EXPECT_EQ(_zoxqmMsg_AddEnvelopeFields(plain.m, one, n), ZOXQM_NOT_FOUND)
      << "no data view to add to";
}

// A stamped U32 takes a new value over its own bytes, as the general
// setter would write it, and a buffer shared with a shell is copied first.
// Looked for by name, or where a walk just found it.
TEST(MsgEnvelopeFields, AStampedU32TakesANewValueInPlace) {
  for (const bool found : {false, true})
    for (const bool shared : {false, true}) {
      SCOPED_TRACE(shared ? "shared buffer" : "own buffer");
      SCOPED_TRACE(found ? "where the walk found it" : "by name");
      Owned fast, general;
      fast.m = received();
      general.m = received();
      ASSERT_QM_OK(_zoxqmMsg_AddEnvelopeU32(fast.m, "dqsn", 1));
      ASSERT_QM_OK(_zoxqmMsg_AddEnvelopeU32(general.m, "dqsn", 1));
      const Bytes data = dataBytes(fast.m);
      zoxqmMsg shell = nullptr;
      if (shared) ASSERT_QM_OK(_zoxqmMsg_CopyShell(&shell, fast.m));
      const Bytes sharedBefore = shared ? wholeBytes(shell) : Bytes{};

      if (found) {
        const char* names[] = {"src", "dqsn"};
        zoxqmMsgField at[2];
        ASSERT_QM_OK(_zoxqmMsg_GetEnvelopeFields(fast.m, names, 2, at));
        ASSERT_NE(at[1].name, nullptr);
        ASSERT_QM_OK(_zoxqmMsg_SetFoundEnvelopeU32(fast.m, "dqsn", at[1].name, 0xA1B2C3D4u));
      } else {
        ASSERT_QM_OK(_zoxqmMsg_SetEnvelopeU32(fast.m, "dqsn", 0xA1B2C3D4u));
      }
      zoxqmMsgField f{};
      f.name = "dqsn";
      f.type = ZOXQMMSG_TYPE_U32;
      f.size = 4;
      f.count = 1;
      f.data.u32 = 0xA1B2C3D4u;
      ASSERT_QM_OK(_zoxqmMsg_SetEnvelopeField(general.m, &f));

      EXPECT_EQ(wholeBytes(fast.m), wholeBytes(general.m));
      EXPECT_EQ(dataBytes(fast.m), data);
      zoxqmMsgField got;
      ASSERT_QM_OK(_zoxqmMsg_GetEnvelopeField(fast.m, "dqsn", &got));
      EXPECT_EQ(got.data.u32, 0xA1B2C3D4u);
      if (shared) {
        EXPECT_EQ(wholeBytes(shell), sharedBefore);
        zoxqmMsgField old;
        ASSERT_QM_OK(_zoxqmMsg_GetEnvelopeField(shell, "dqsn", &old));
        EXPECT_EQ(old.data.u32, 1u);
        _zoxqmMsg_Release(shell);
      }
    }
}

TEST(MsgEnvelopeFields, WhatTheInPlaceU32Refuses) {
  Owned m;
  m.m = received();
  const Bytes before = wholeBytes(m.m);
  const struct {
    const char* what;
    std::string name;
    zoxqm_status want;
  } cases[] = {
      {"empty name", "", ZOXQM_INVALID_ARG},
      {"name of 65", std::string(65, 'n'), ZOXQM_INVALID_ARG},
      {"no such field", "dqsn", ZOXQM_NOT_FOUND},
      {"a STRING of that name", "src", ZOXQM_NOT_PERMITTED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(_zoxqmMsg_SetEnvelopeU32(m.m, c.name.c_str(), 9), c.want);
  }
  EXPECT_EQ(wholeBytes(m.m), before) << "a refusal changes nothing";
  EXPECT_EQ(_zoxqmMsg_SetEnvelopeU32(m.m, nullptr, 1), ZOXQM_INVALID_ARG);

  // A U32 of that name in another width (U64) is no stamp to write over.
  Owned wide;
  wide.m = received();
  zoxqmMsgField f{};
  f.name = "dqsn";
  f.type = ZOXQMMSG_TYPE_U64;
  f.size = 8;
  f.count = 1;
  f.data.u64 = 5;
  ASSERT_QM_OK(_zoxqmMsg_SetEnvelopeField(wide.m, &f));
  EXPECT_EQ(_zoxqmMsg_SetEnvelopeU32(wide.m, "dqsn", 1), ZOXQM_NOT_PERMITTED);

  Owned plain;
  ASSERT_QM_OK(zoxqmMsg_Create(&plain.m));
  EXPECT_EQ(_zoxqmMsg_SetEnvelopeU32(plain.m, "dqsn", 1), ZOXQM_NOT_FOUND)
      << "no data view to write in";

  // Where a walk found it: a name that is no field of that name in this
  // message's envelope is refused, not followed.
  Owned stamped, other;
  stamped.m = received();
  other.m = received();
  ASSERT_QM_OK(_zoxqmMsg_AddEnvelopeU32(stamped.m, "dqsn", 1));
  ASSERT_QM_OK(_zoxqmMsg_AddEnvelopeU32(other.m, "dqsn", 1));
  const char* names[] = {"src", "dqsn"};
  zoxqmMsgField at[2], elsewhere[2];
  ASSERT_QM_OK(_zoxqmMsg_GetEnvelopeFields(stamped.m, names, 2, at));
  ASSERT_QM_OK(_zoxqmMsg_GetEnvelopeFields(other.m, names, 2, elsewhere));
  const char* inData = nullptr;
  ASSERT_QM_OK(zoxqmMsg_GetStringEx(stamped.m, "body", &inData, 0));
  const Bytes stampedBefore = wholeBytes(stamped.m);
  const struct {
    const char* what;
    const char* name;
    const char* found;
    zoxqm_status want;
  } foundCases[] = {
      {"nothing found", "dqsn", nullptr, ZOXQM_NOT_FOUND},
      {"another field's name", "dqsn", at[0].name, ZOXQM_NOT_FOUND},
      {"a STRING found, written as a U32", "src", at[0].name, ZOXQM_NOT_PERMITTED},
      {"another message's field", "dqsn", elsewhere[1].name, ZOXQM_NOT_FOUND},
      {"a value of the data", "dqsn", inData, ZOXQM_NOT_FOUND},
      {"inside the name", "dqsn", at[1].name + 1, ZOXQM_NOT_FOUND},
      {"empty name", "", at[1].name, ZOXQM_INVALID_ARG},
  };
  for (const auto& c : foundCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(_zoxqmMsg_SetFoundEnvelopeU32(stamped.m, c.name, c.found, 9), c.want);
  }
  EXPECT_EQ(wholeBytes(stamped.m), stampedBefore) << "a refusal changes nothing";
  EXPECT_EQ(_zoxqmMsg_SetFoundEnvelopeU32(stamped.m, nullptr, at[1].name, 9), ZOXQM_INVALID_ARG);
}

namespace {

// A message written in one piece reads as the one the setters build field
// by field: the same bytes (envelope and data), the envelope's fields in
// the setters' order, the data readable and extendable afterwards, and the
// marker bits a peer's decode finds. What it cannot write it refuses.
TEST(MsgEnvelopeFields, WrittenInOnePieceIsWhatTheSettersBuild) {
  const zoxqmMsgField env[] = {u8Field("hop", 3), stringField("cmnam", "pub.a")};
  const zoxqmMsgField body[] = {stringField("cmtyp", "NAK"), u8Field("n", 7)};
  Owned setters;
  ASSERT_QM_OK(zoxqmMsg_Create(&setters.m));
  ASSERT_QM_OK(zoxqmMsg_SetSendSubject(setters.m, "_INBOX.0A000101.7"));
  ASSERT_QM_OK(_zoxqmMsg_SetEnvelopeReply(setters.m, "_INBOX.0A000102.9"));
  for (const zoxqmMsgField& f : env) ASSERT_QM_OK(_zoxqmMsg_SetEnvelopeField(setters.m, &f));
  for (const zoxqmMsgField& f : body) ASSERT_QM_OK(zoxqmMsg_AddField(setters.m, &f));
  Owned direct;
  ASSERT_QM_OK(_zoxqmMsg_WriteWithEnvelope(&direct.m, "_INBOX.0A000101.7", "_INBOX.0A000102.9", env,
                                           2, body, 2));
  EXPECT_EQ(envelopeNames(direct.m),
            (std::vector<std::string>{"sub", "mtype", "return", "hop", "cmnam", "data"}));
  const void* a = nullptr;
  const void* b = nullptr;
  ASSERT_QM_OK(zoxqmMsg_GetAsEnvelopeBytes(direct.m, &a));
  ASSERT_QM_OK(zoxqmMsg_GetAsEnvelopeBytes(setters.m, &b));
  // The length word leads, in network order.
  auto length = [](const void* p) {
    const auto* q = static_cast<const zoxqm_u8*>(p);
    return zoxqm_u32{q[0]} << 24 | zoxqm_u32{q[1]} << 16 | zoxqm_u32{q[2]} << 8 | q[3];
  };
  const zoxqm_u32 na = length(a), nb = length(b);
  ASSERT_EQ(na, nb);
  EXPECT_EQ(Bytes(static_cast<const zoxqm_u8*>(a), static_cast<const zoxqm_u8*>(a) + na),
            Bytes(static_cast<const zoxqm_u8*>(b), static_cast<const zoxqm_u8*>(b) + nb))
      << "the same bytes on the wire";
  EXPECT_EQ(dataBytes(direct.m), dataBytes(setters.m));
  EXPECT_TRUE(_zoxqmMsg_EnvelopeQmcmCheck(direct.m));
  EXPECT_TRUE(_zoxqmMsg_EnvelopeCheck(direct.m));
  EXPECT_EQ(envelopeText(direct.m, "hop"), "3");
  zoxqm_u8 n = 0;
  EXPECT_QM_OK(zoxqmMsg_GetU8Ex(direct.m, "n", &n, 0));
  EXPECT_EQ(n, 7);
  EXPECT_QM_OK(zoxqmMsg_AddU8Ex(direct.m, "later", 1, 0));
  Owned got;
  got.m = decoded(direct.m);
  EXPECT_EQ(envelopeText(got.m, "cmnam"), "pub.a");
  EXPECT_QM_OK(zoxqmMsg_GetU8Ex(got.m, "later", &n, 0));

  zoxqmMsgField withId = u8Field("x", 1);
  withId.id = 4;
  const std::string longReply(255, 'r');
  const std::string longSend = "a." + std::string(205, 's');
  struct Row {
    const char* what;
    const char* send;
    const char* reply;
    zoxqmMsgField envelope;
    zoxqmMsgField field;
    zoxqm_status expected;
  } rows[] = {
      {"the send subject has its place", "a.b", "r", stringField("sub", "x"), body[0],
       ZOXQM_NOT_PERMITTED},
      {"so has the data", "a.b", "r", stringField("data", "x"), body[0], ZOXQM_NOT_PERMITTED},
      {"a field with an identifier", "a.b", "r", env[0], withId, ZOXQM_INVALID_ARG},
      {"a reply of 255 characters", "a.b", longReply.c_str(), env[0], body[0],
       ZOXQM_INVALID_SUBJECT},
      {"an empty reply", "a.b", "", env[0], body[0], ZOXQM_INVALID_SUBJECT},
      {"a send subject over 200 bytes", longSend.c_str(), "r", env[0], body[0],
       ZOXQM_INVALID_SUBJECT},
      {"no subject at all", "a..b", "r", env[0], body[0], ZOXQM_INVALID_SUBJECT},
  };
  for (const Row& r : rows) {
    zoxqmMsg m = nullptr;
    EXPECT_EQ(_zoxqmMsg_WriteWithEnvelope(&m, r.send, r.reply, &r.envelope, 1, &r.field, 1),
              r.expected)
        << r.what;
    EXPECT_EQ(m, nullptr) << r.what;
  }
}

// --- Reads through the form of the message before --------------------------

// What a sender of like messages puts in each envelope.
struct Like {
  zoxqm_u64 seqno = 1;
  bool wideSeqno = false;
  std::string name = "pubA";
  std::string inbox = "_INBOX.host.7";
  zoxqm_u32 ttl = 0;  // a number nobody reads here
  bool withUttl = false;
  const char* sendSubject = "east.prices.x";
};

zoxqmMsgField numberField(const char* name, zoxqm_u64 v, bool wide) {
  zoxqmMsgField f{};
  f.name = name;
  f.count = 1;
  if (wide) {
    f.type = ZOXQMMSG_TYPE_U64;
    f.size = 8;
    f.data.u64 = v;
  } else {
    f.type = ZOXQMMSG_TYPE_U32;
    f.size = 4;
    f.data.u32 = static_cast<zoxqm_u32>(v);
  }
  return f;
}

// A received message of that form: its bytes decoded afresh.
zoxqmMsg likeMessage(const Like& l) {
  Owned m;
  EXPECT_QM_OK(zoxqmMsg_Create(&m.m));
  EXPECT_QM_OK(zoxqmMsg_AddStringEx(m.m, "body", "payload", 0));
  EXPECT_QM_OK(zoxqmMsg_SetSendSubject(m.m, l.sendSubject));
  zoxqm_u8 wire[ZOXQM_SUBJECT_MAX_LENGTH + 1];
  EXPECT_GT(_zoxqmSubject_InitFromString(wire, sizeof wire, l.inbox.c_str()), 0);
  zoxqmMsgField ret{};
  ret.name = "ret";
  ret.type = ZOXQMMSG_TYPE_SUBJECT;
  ret.count = 1;
  ret.size = (static_cast<zoxqm_u32>(wire[0]) << 8) | wire[1];
  ret.data.buf = wire;
  const zoxqmMsgField fields[] = {stringField("typ", "DAT"), stringField("nam", l.name.c_str()),
                                  ret, numberField("seq", l.seqno, l.wideSeqno),
                                  numberField("ttl", l.ttl, false)};
  for (const zoxqmMsgField& f : fields) EXPECT_QM_OK(_zoxqmMsg_SetEnvelopeField(m.m, &f));
  if (l.withUttl) {
    const zoxqmMsgField uttl = numberField("uttl", 30, false);
    EXPECT_QM_OK(_zoxqmMsg_SetEnvelopeField(m.m, &uttl));
  }
  return decoded(m.m);
}

constexpr const char* kLikeNames[] = {"seq", "nam", "ret", "uttl", "crt", "typ"};
constexpr zoxqm_u32 kLikeCount = 6;

// A field as a laid-out read gave it against the walk's: the same name (at
// the same place), type, size, count and value (lent values at the same
// place).
void expectSameField(const zoxqmMsgField& w, const zoxqmMsgField& g) {
  ASSERT_EQ(g.name, w.name);
  if (w.name == nullptr) return;
  EXPECT_EQ(g.type, w.type);
  EXPECT_EQ(g.size, w.size);
  EXPECT_EQ(g.count, w.count);
  EXPECT_EQ(g.id, w.id);
  if (w.type == ZOXQMMSG_TYPE_U32 || w.type == ZOXQMMSG_TYPE_U64) {
    EXPECT_EQ(std::memcmp(&g.data, &w.data, w.size), 0);
  } else if (w.type == ZOXQMMSG_TYPE_STRING && w.data.str != nullptr && g.data.str != nullptr &&
             g.data.buf != w.data.buf) {
    // A text without its NUL: each read gets a terminated copy.
    EXPECT_STREQ(g.data.str, w.data.str);
  } else if (w.data.buf != nullptr && g.data.buf != nullptr && g.data.buf != w.data.buf) {
    // Values decoded into storage of their own (arrays in host order).
    EXPECT_EQ(std::memcmp(g.data.buf, w.data.buf, std::size_t{w.size} * w.count), 0)
        << "type " << int{w.type};
  } else {
    EXPECT_EQ(g.data.buf, w.data.buf) << "type " << int{w.type};
  }
}

// Both reads of one message agree: the same status and, field by field,
// the same field. With findLayout (followed through the same messages as
// layout), the read of the names found agrees too: the same status, a name
// marked found exactly where the walk found it, and that field the same.
void expectSameRead(zoxqmMsg m, const _zoxqmMsgEnvelopeNames& names,
                    _zoxqmMsgEnvelopeLayout* layout,
                    _zoxqmMsgEnvelopeLayout* findLayout = nullptr) {
  zoxqmMsgField walked[kLikeCount], laidOut[kLikeCount];
  const zoxqm_status want = _zoxqmMsg_GetPreparedEnvelopeFields(m, &names, walked);
  ASSERT_EQ(_zoxqmMsg_GetLaidOutEnvelopeFields(m, &names, layout, laidOut), want);
  for (zoxqm_u32 i = 0; i < kLikeCount; ++i) {
    SCOPED_TRACE(kLikeNames[i]);
    ASSERT_NO_FATAL_FAILURE(expectSameField(walked[i], laidOut[i]));
  }
  if (findLayout == nullptr) return;
  zoxqmMsgField some[kLikeCount];
  zoxqm_u32 found = ~0u;
  ASSERT_EQ(_zoxqmMsg_FindLaidOutEnvelopeFields(m, &names, findLayout, some, &found), want);
  EXPECT_EQ(found >> kLikeCount, 0u) << "only the names asked for";
  for (zoxqm_u32 i = 0; i < kLikeCount; ++i) {
    SCOPED_TRACE(kLikeNames[i]);
    const bool walkFound = want == ZOXQM_OK && walked[i].name != nullptr;
    ASSERT_EQ((found >> i) & 1u, walkFound ? 1u : 0u);
    if (walkFound) {
      ASSERT_NO_FATAL_FAILURE(expectSameField(walked[i], some[i]));
    }
  }
}

// Message after message through one layout, each read as the walk reads
// it: the same form with other numbers (the wanted one read again, one not
// wanted left alone), then forms that differ in a text of the same length,
// in a number's width, in a field more, in a longer text, and back.
TEST(MsgEnvelopeFields, ALaidOutReadGivesWhatTheWalkGives) {
  _zoxqmMsgEnvelopeNames names;
  ASSERT_QM_OK(_zoxqmMsg_PrepareEnvelopeNames(&names, kLikeNames, kLikeCount));
  _zoxqmMsgEnvelopeLayout layout{}, findLayout{};
  auto with = [](auto change) {
    Like l;
    change(l);
    return l;
  };
  struct Row {
    const char* what;
    Like like;
    zoxqm_u64 seqno;  // what the read must find
    const char* name;
  } rows[] = {
      {"the first", with([](Like&) {}), 1, "pubA"},
      {"the next number", with([](Like& l) { l.seqno = 2; }), 2, "pubA"},
      {"a number nobody reads changed too", with([](Like& l) {
         l.seqno = 0xFFFFFFFFu;
         l.ttl = 77;
       }),
       0xFFFFFFFFu, "pubA"},
      {"another name of the same length", with([](Like& l) { l.name = "pubB"; }), 1, "pubB"},
      {"the number eight bytes wide", with([](Like& l) {
         l.seqno = 1ull << 40;
         l.wideSeqno = true;
       }),
       1ull << 40, "pubA"},
      {"again", with([](Like& l) {
         l.seqno = 5ull << 40;
         l.wideSeqno = true;
       }),
       5ull << 40, "pubA"},
      {"a wanted field more", with([](Like& l) { l.withUttl = true; }), 1, "pubA"},
      {"another inbox, as long", with([](Like& l) { l.inbox = "_INBOX.host.8"; }), 1, "pubA"},
      {"another subject, as long", with([](Like& l) { l.sendSubject = "west.prices.x"; }), 1,
       "pubA"},
      {"a longer name", with([](Like& l) {
         l.name = "publisher.long";
         l.seqno = 9;
       }),
       9, "publisher.long"},
      {"back to the first form", with([](Like& l) { l.seqno = 10; }), 10, "pubA"},
      {"and its next", with([](Like& l) { l.seqno = 11; }), 11, "pubA"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Owned m;
    m.m = likeMessage(r.like);
    ASSERT_NO_FATAL_FAILURE(expectSameRead(m.m, names, &layout, &findLayout));
    zoxqmMsgField f[kLikeCount];
    ASSERT_QM_OK(_zoxqmMsg_GetLaidOutEnvelopeFields(m.m, &names, &layout, f));
    ASSERT_NE(f[0].name, nullptr);
    EXPECT_EQ(f[0].type == ZOXQMMSG_TYPE_U64 ? f[0].data.u64 : f[0].data.u32, r.seqno);
    ASSERT_NE(f[1].name, nullptr);
    EXPECT_STREQ(f[1].data.str, r.name);
    EXPECT_EQ(f[3].name != nullptr, r.like.withUttl);
    EXPECT_EQ(f[4].name, nullptr);
    char inbox[ZOXQM_SUBJECT_MAX_LENGTH + 1];
    ASSERT_NE(
        _zoxqmSubject_ToString(inbox, sizeof inbox, static_cast<const zoxqm_u8*>(f[2].data.buf)),
        nullptr);
    EXPECT_EQ(inbox, r.like.inbox);
    // The form is kept for the next: made for these names.
    EXPECT_EQ(layout.prepared, &names);
  }

  // Without a layout, or with more names than a layout keeps, it is the
  // walk; a message outside the data view is refused as the walk refuses it.
  Owned m;
  m.m = likeMessage(Like{});
  ASSERT_NO_FATAL_FAILURE(expectSameRead(m.m, names, nullptr));
  const char* many[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "seq"};
  constexpr zoxqm_u32 kMany = sizeof many / sizeof many[0];
  static_assert(kMany == ZOXQMMSG_LAYOUT_NAMES + 1, "one name more than a layout keeps");
  _zoxqmMsgEnvelopeNames manyNames;
  ASSERT_QM_OK(_zoxqmMsg_PrepareEnvelopeNames(&manyNames, many, kMany));
  _zoxqmMsgEnvelopeLayout unused{};
  zoxqmMsgField found[kMany];
  ASSERT_QM_OK(_zoxqmMsg_GetLaidOutEnvelopeFields(m.m, &manyNames, &unused, found));
  EXPECT_EQ(found[kMany - 1].data.u32, 1u);
  EXPECT_EQ(unused.prepared, nullptr);
  Owned plain;
  ASSERT_QM_OK(zoxqmMsg_Create(&plain.m));
  zoxqmMsgField f[kLikeCount];
  EXPECT_EQ(_zoxqmMsg_GetLaidOutEnvelopeFields(plain.m, &names, &layout, f), ZOXQM_NOT_FOUND);
  EXPECT_EQ(_zoxqmMsg_GetLaidOutEnvelopeFields(plain.m, nullptr, &layout, f), ZOXQM_INVALID_ARG);
  zoxqm_u32 mask = ~0u;
  EXPECT_EQ(_zoxqmMsg_FindLaidOutEnvelopeFields(plain.m, &names, &layout, f, &mask),
            ZOXQM_NOT_FOUND);
  EXPECT_EQ(mask, 0u) << "nothing found where nothing was read";
  EXPECT_EQ(_zoxqmMsg_FindLaidOutEnvelopeFields(m.m, &names, &layout, f, nullptr),
            ZOXQM_INVALID_ARG);
}

// Envelopes that differ from a kept form in any byte or two (a name, a
// type, a size, a value, a length byte) read as the walk reads them: the
// form kept is the last one read, so each changed message meets the
// form of the one it was made from or of the changed one before.
TEST(MsgEnvelopeFields, ALaidOutReadOfChangedEnvelopesGivesWhatTheWalkGives) {
  _zoxqmMsgEnvelopeNames names;
  ASSERT_QM_OK(_zoxqmMsg_PrepareEnvelopeNames(&names, kLikeNames, kLikeCount));
  _zoxqmMsgEnvelopeLayout layout{}, findLayout{};
  Owned base;
  base.m = likeMessage(Like{});
  const Bytes original = wholeBytes(base.m);
  // The envelope's fields lie between the header and the data message.
  zoxqmMsgField walked[kLikeCount];
  ASSERT_QM_OK(_zoxqmMsg_GetPreparedEnvelopeFields(base.m, &names, walked));
  const auto envelopeEnd = static_cast<std::size_t>(base.m->data_off);
  std::mt19937 random(20261217);
  int readable = 0;
  for (int round = 0; round < 3000; ++round) {
    Bytes b = original;
    const int changes = 1 + static_cast<int>(random() % 2);
    for (int c = 0; c < changes; ++c) {
      const std::size_t at = 8 + random() % (envelopeEnd - 8);
      b[at] = static_cast<zoxqm_u8>(random() % 3 == 0 ? b[at] ^ 1u : random());
    }
    zoxqmMsg m = nullptr;
    if (zoxqmMsg_CreateFromBytes(&m, b.data()) != ZOXQM_OK) continue;
    if (_zoxqmMsg_ConvertEnvelopeToData(m) == ZOXQM_OK) ++readable;
    SCOPED_TRACE(::testing::Message() << "round " << round);
    expectSameRead(m, names, &layout, &findLayout);
    zoxqmMsg_Destroy(m);
    if (round % 4 == 0) expectSameRead(base.m, names, &layout, &findLayout);
    if (HasFatalFailure() || HasNonfatalFailure()) break;
  }
  EXPECT_GT(readable, 300) << "many changed envelopes still read";
}

}  // namespace

// A U32 given to be written later (the receiver's running number) is, to
// every reader of the envelope or of the whole bytes, the field that
// _zoxqmMsg_AddEnvelopeU32 puts there at once; until one of them reads,
// bytes shared with another record are neither copied nor changed.
TEST(MsgEnvelopeFields, ADeferredU32IsWhatEveryReaderOfTheEnvelopeFinds) {
  struct Reader {
    const char* what;
    // Reads m as its kind of reader does; the whole bytes it then finds
    // (those of the copy for the copies).
    Bytes (*read)(zoxqmMsg m);
  };
  static const Reader kReaders[] = {
      {"the whole bytes", [](zoxqmMsg m) { return wholeBytes(m); }},
      {"a field of the envelope",
       [](zoxqmMsg m) {
         zoxqmMsgField f;
         EXPECT_QM_OK(_zoxqmMsg_GetEnvelopeField(m, "dqsn", &f));
         EXPECT_EQ(f.data.u32, 0x0A0B0C0Du);
         return wholeBytes(m);
       }},
      {"the envelope's own handle",
       [](zoxqmMsg m) {
         zoxqmMsg env = nullptr;
         EXPECT_QM_OK(zoxqmMsg_GetEnvelope(m, &env));
         zoxqm_u32 v = 0;
         EXPECT_QM_OK(zoxqmMsg_GetU32Ex(env, "dqsn", &v, 0));
         EXPECT_EQ(v, 0x0A0B0C0Du);
         const Bytes b = wholeBytes(env);
         _zoxqmMsg_Release(env);
         return b;
       }},
      {"a walk of the envelope",
       [](zoxqmMsg m) {
         const char* names[] = {"src", "dqsn"};
         zoxqmMsgField f[2];
         EXPECT_QM_OK(_zoxqmMsg_GetEnvelopeFields(m, names, 2, f));
         EXPECT_NE(f[1].name, nullptr);
         if (f[1].name != nullptr) {
           EXPECT_EQ(f[1].data.u32, 0x0A0B0C0Du);
         }
         return wholeBytes(m);
       }},
      {"a shell copy",
       [](zoxqmMsg m) {
         zoxqmMsg c = nullptr;
         EXPECT_QM_OK(_zoxqmMsg_CopyShell(&c, m));
         const Bytes b = wholeBytes(c);
         _zoxqmMsg_Release(c);
         return b;
       }},
      {"a delivery's copy",
       [](zoxqmMsg m) {
         zoxqmMsg c = nullptr;
         EXPECT_QM_OK(_zoxqmMsg_CopyForDelivery(&c, m));
         const Bytes b = wholeBytes(c);
         _zoxqmMsg_Release(c);
         return b;
       }},
      {"the buffer",
       [](zoxqmMsg m) {
         _zoxqmBuffer b = _zoxqmMsg_Buffer(m);
         EXPECT_NE(b, nullptr);
         const auto* p = static_cast<const zoxqm_u8*>(b->data) + m->wire_off;
         return Bytes(p, p + m->mem_used);
       }},
      {"a send that keeps the envelope",
       [](zoxqmMsg m) {
         _zoxqmMsg_PreserveEnvelopeOnSend(m);
         EXPECT_FALSE(_zoxqmMsg_EnvelopeCheck(m));
         return wholeBytes(m);
       }},
  };
  for (const Reader& r : kReaders)
    for (const bool shared : {false, true}) {
      SCOPED_TRACE(r.what);
      SCOPED_TRACE(shared ? "shared buffer" : "own buffer");
      Owned late, now;
      late.m = received();
      now.m = received();
      zoxqmMsg shell = nullptr;
      if (shared) ASSERT_QM_OK(_zoxqmMsg_CopyShell(&shell, late.m));
      const Bytes before = wholeBytes(late.m);
      const void* dataBefore = nullptr;
      ASSERT_QM_OK(zoxqmMsg_GetAsBytes(late.m, &dataBefore));

      ASSERT_QM_OK(_zoxqmMsg_DeferEnvelopeU32(late.m, "dqsn", 0x0A0B0C0Du));
      ASSERT_QM_OK(_zoxqmMsg_AddEnvelopeU32(now.m, "dqsn", 0x0A0B0C0Du));
      // Until it is read: the data where it was, nothing copied, and the
      // mark a send strips unknown fields by, as the insertion sets it.
      const void* dataAfter = nullptr;
      ASSERT_QM_OK(zoxqmMsg_GetAsBytes(late.m, &dataAfter));
      EXPECT_EQ(dataAfter, dataBefore);
      EXPECT_EQ(_zoxqmMsg_BytesShared(late.m), shared ? ZOXQM_TRUE : ZOXQM_FALSE);
      EXPECT_TRUE(_zoxqmMsg_EnvelopeCheck(late.m));
      zoxqm_i32 n = 0;
      EXPECT_QM_OK(zoxqmMsg_GetI32Ex(late.m, "n", &n, 0));
      EXPECT_EQ(n, 7);

      EXPECT_EQ(r.read(late.m), wholeBytes(now.m));
      EXPECT_EQ(wholeBytes(late.m), wholeBytes(now.m)) << "written once, not again";
      EXPECT_EQ(dataBytes(late.m), dataBytes(now.m));
      if (shared) {
        EXPECT_EQ(wholeBytes(shell), before) << "the other record's bytes are left alone";
        _zoxqmMsg_Release(shell);
      }
    }
}

// What happens to a deferred U32 besides its reading: given again it takes
// the new value; a field added or set after it goes after it, as if it
// had been written at once; a change of the data keeps it; dropped by its
// owner or by a reset it is gone; another name waits for nobody.
TEST(MsgEnvelopeFields, ADeferredU32GivenAgainChangedAroundDroppedOrRefused) {
  struct Case {
    const char* what;
    void (*late)(zoxqmMsg m);  // with the field deferred
    void (*now)(zoxqmMsg m);   // the same with it written at once
  };
  static const Case kCases[] = {
      {"given twice",
       [](zoxqmMsg m) {
         ASSERT_QM_OK(_zoxqmMsg_DeferEnvelopeU32(m, "dqsn", 1));
         ASSERT_QM_OK(_zoxqmMsg_DeferEnvelopeU32(m, "dqsn", 2));
       },
       [](zoxqmMsg m) { ASSERT_QM_OK(_zoxqmMsg_AddEnvelopeU32(m, "dqsn", 2)); }},
      {"another field added after it",
       [](zoxqmMsg m) {
         ASSERT_QM_OK(_zoxqmMsg_DeferEnvelopeU32(m, "dqsn", 3));
         ASSERT_QM_OK(_zoxqmMsg_AddEnvelopeU32(m, "hop", 4));
       },
       [](zoxqmMsg m) {
         ASSERT_QM_OK(_zoxqmMsg_AddEnvelopeU32(m, "dqsn", 3));
         ASSERT_QM_OK(_zoxqmMsg_AddEnvelopeU32(m, "hop", 4));
       }},
      {"its value set by name",
       [](zoxqmMsg m) {
         ASSERT_QM_OK(_zoxqmMsg_DeferEnvelopeU32(m, "dqsn", 5));
         ASSERT_QM_OK(_zoxqmMsg_SetEnvelopeU32(m, "dqsn", 6));
       },
       [](zoxqmMsg m) { ASSERT_QM_OK(_zoxqmMsg_AddEnvelopeU32(m, "dqsn", 6)); }},
      {"a field of the data added and the send subject changed",
       [](zoxqmMsg m) {
         ASSERT_QM_OK(_zoxqmMsg_DeferEnvelopeU32(m, "dqsn", 7));
         ASSERT_QM_OK(zoxqmMsg_AddStringEx(m, "more", std::string(500, 'm').c_str(), 0));
         ASSERT_QM_OK(zoxqmMsg_SetSendSubject(m, "west.prices.longer.subject"));
       },
       [](zoxqmMsg m) {
         ASSERT_QM_OK(_zoxqmMsg_AddEnvelopeU32(m, "dqsn", 7));
         ASSERT_QM_OK(zoxqmMsg_AddStringEx(m, "more", std::string(500, 'm').c_str(), 0));
         ASSERT_QM_OK(zoxqmMsg_SetSendSubject(m, "west.prices.longer.subject"));
       }},
      {"dropped by its owner",
       [](zoxqmMsg m) {
         ASSERT_QM_OK(_zoxqmMsg_DeferEnvelopeU32(m, "dqsn", 8));
         EXPECT_FALSE(_zoxqmMsg_DropDeferredEnvelopeU32(m, "other"));
         EXPECT_TRUE(_zoxqmMsg_DropDeferredEnvelopeU32(m, "dqsn"));
         EXPECT_FALSE(_zoxqmMsg_DropDeferredEnvelopeU32(m, "dqsn"));
       },
       [](zoxqmMsg) {}},
      {"another name while one waits",
       [](zoxqmMsg m) {
         ASSERT_QM_OK(_zoxqmMsg_DeferEnvelopeU32(m, "dqsn", 9));
         EXPECT_EQ(_zoxqmMsg_DeferEnvelopeU32(m, "hop", 1), ZOXQM_NOT_PERMITTED);
       },
       [](zoxqmMsg m) { ASSERT_QM_OK(_zoxqmMsg_AddEnvelopeU32(m, "dqsn", 9)); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Owned late, now;
    late.m = received();
    now.m = received();
    c.late(late.m);
    c.now(now.m);
    EXPECT_EQ(wholeBytes(late.m), wholeBytes(now.m));
    EXPECT_EQ(dataBytes(late.m), dataBytes(now.m));
  }

  Owned m;
  m.m = received();
  ASSERT_QM_OK(_zoxqmMsg_DeferEnvelopeU32(m.m, "dqsn", 1));
  ASSERT_QM_OK(zoxqmMsg_Reset(m.m));
  ASSERT_QM_OK(zoxqmMsg_AddI32Ex(m.m, "n", 1, 0));
  zoxqmMsg copy = nullptr;
  ASSERT_QM_OK(_zoxqmMsg_CopyShell(&copy, m.m));
  zoxqmMsgField f;
  EXPECT_EQ(_zoxqmMsg_GetEnvelopeField(copy, "dqsn", &f), ZOXQM_NOT_FOUND) << "gone with a reset";
  _zoxqmMsg_Release(copy);

  Owned r;
  r.m = received();
  EXPECT_EQ(_zoxqmMsg_DeferEnvelopeU32(r.m, "", 1), ZOXQM_INVALID_ARG);
  EXPECT_EQ(_zoxqmMsg_DeferEnvelopeU32(r.m, std::string(65, 'n').c_str(), 1), ZOXQM_INVALID_ARG);
  EXPECT_EQ(_zoxqmMsg_DeferEnvelopeU32(r.m, nullptr, 1), ZOXQM_INVALID_ARG);
  EXPECT_EQ(_zoxqmMsg_DeferEnvelopeU32(nullptr, "dqsn", 1), ZOXQM_INVALID_MSG);
  Owned plain;
  ASSERT_QM_OK(zoxqmMsg_Create(&plain.m));
  EXPECT_EQ(_zoxqmMsg_DeferEnvelopeU32(plain.m, "dqsn", 1), ZOXQM_NOT_FOUND)
      << "no data view to add to";
  EXPECT_QM_OK(_zoxqmMsg_WriteDeferredEnvelope(plain.m));  // nothing waits
}

namespace {

std::vector<zoxqm_u8> wireSubject(const std::string& text) {
  std::vector<zoxqm_u8> w(ZOXQM_SUBJECT_MAX_LENGTH + 1);
  const zoxqm_i32 n =
      _zoxqmSubject_InitFromString(w.data(), static_cast<zoxqm_i32>(w.size()), text.c_str());
  EXPECT_GT(n, 0) << text;
  w.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return w;
}

std::string sendSubject(zoxqmMsg m) {
  const char* s = nullptr;
  EXPECT_QM_OK(zoxqmMsg_GetSendSubject(m, &s));
  return s != nullptr ? s : "";
}

std::string replySubject(zoxqmMsg m) {
  const char* s = nullptr;
  EXPECT_QM_OK(zoxqmMsg_GetReplySubject(m, &s));
  return s != nullptr ? s : "";
}

}  // namespace

// A message readdressed with fields added in one edit has the bytes the
// setters leave one after the other (the waiting field written, the send
// subject set, the fields put in front of "data"), whether the subject
// grows, shrinks or keeps its length and whether the bytes are shared with
// another record, which keeps its own; the envelope's positions after
// "sub" are right again (reply subject, "mtype", other fields).
TEST(MsgEnvelopeFields, ReaddressedInOneEditIsWhatTheSettersLeave) {
  zoxqm_u8 block[48];
  zoxqm_u32 len = _zoxqmMsg_EncodeU32Field(block, sizeof block, "seql", 7);
  len += _zoxqmMsg_EncodeU32Field(block + len, sizeof block - len, "crt", 1000);
  const std::string longInbox = "_INBOX." + std::string(120, 'x') + "." + std::string(120, 'y');
  ASSERT_EQ(wireSubject(longInbox).size(), 255u);
  for (const std::string subject :
       {"a.b", "west.prices.x", "_INBOX.0A000101.77.a.longer.inbox", longInbox.c_str()})
    for (const bool deferred : {false, true})
      for (const zoxqm_u32 added : {0u, len})
        for (const bool shared : {false, true}) {
          SCOPED_TRACE(subject);
          SCOPED_TRACE(deferred ? "a field waiting" : "none waiting");
          SCOPED_TRACE(added);
          SCOPED_TRACE(shared ? "shared buffer" : "own buffer");
          Owned fast, general;
          fast.m = received();
          general.m = received();
          const Bytes data = dataBytes(fast.m);
          if (deferred) {
            ASSERT_QM_OK(_zoxqmMsg_DeferEnvelopeU32(fast.m, "dqsn", 0x0A0B0C0Du));
            ASSERT_QM_OK(_zoxqmMsg_DeferEnvelopeU32(general.m, "dqsn", 0x0A0B0C0Du));
          }
          zoxqmMsg shell = nullptr;
          if (shared) ASSERT_QM_OK(_zoxqmMsg_CopyShell(&shell, fast.m));
          const Bytes sharedBefore = shared ? wholeBytes(shell) : Bytes{};

          const std::vector<zoxqm_u8> wire = wireSubject(subject);
          ASSERT_QM_OK(_zoxqmMsg_ReaddressEnvelope(fast.m, wire.data(), block, added));
          ASSERT_QM_OK(_zoxqmMsg_WriteDeferredEnvelope(general.m));
          ASSERT_QM_OK(zoxqmMsg_SetSendSubject(general.m, subject.c_str()));
          if (added > 0) ASSERT_QM_OK(_zoxqmMsg_AddCheckedEnvelopeFields(general.m, block, added));

          EXPECT_EQ(wholeBytes(fast.m), wholeBytes(general.m));
          EXPECT_EQ(dataBytes(fast.m), data);
          EXPECT_EQ(sendSubject(fast.m), subject);
          EXPECT_EQ(replySubject(fast.m), "_INBOX.0A000101.7");
          EXPECT_EQ(envelopeText(fast.m, "src"), "0A000101/east");
          EXPECT_EQ(_zoxqmMsg_EnvelopeType(fast.m), 'D');
          zoxqmMsgField f;
          EXPECT_EQ(_zoxqmMsg_GetEnvelopeField(fast.m, "seql", &f),
                    added > 0 ? ZOXQM_OK : ZOXQM_NOT_FOUND);
          EXPECT_EQ(_zoxqmMsg_GetEnvelopeField(fast.m, "dqsn", &f),
                    deferred ? ZOXQM_OK : ZOXQM_NOT_FOUND);
          Owned peer;
          peer.m = decoded(fast.m);
          EXPECT_EQ(sendSubject(peer.m), subject);
          EXPECT_EQ(dataBytes(peer.m), data);
          if (shared) {
            EXPECT_EQ(wholeBytes(shell), sharedBefore);
            _zoxqmMsg_Release(shell);
          }
        }
}

// What the one edit refuses, with the message as it was; and what it
// leaves to the setters (a message without envelope).
TEST(MsgEnvelopeFields, WhatTheReaddressingRefuses) {
  const std::vector<zoxqm_u8> ok = wireSubject("a.b");
  const zoxqm_u8 cutShort[4] = {0, 4, 1, 0};
  // 201 bytes: one more than a send subject may have, where an inbox may
  // have up to 255.
  const std::vector<zoxqm_u8> tooLong =
      wireSubject(std::string(97, 's') + "." + std::string(97, 't'));
  ASSERT_EQ(tooLong.size(), 201u);
  struct Case {
    const char* what;
    const zoxqm_u8* subject;
    const void* fields;
    zoxqm_u32 len;
    zoxqm_status want;
  } cases[] = {
      {"no subject", nullptr, nullptr, 0, ZOXQM_INVALID_ARG},
      {"fields missing", ok.data(), nullptr, 4, ZOXQM_INVALID_ARG},
      {"a subject cut short", cutShort, nullptr, 0, ZOXQM_INVALID_SUBJECT},
      {"a send subject over 200 bytes", tooLong.data(), nullptr, 0, ZOXQM_INVALID_SUBJECT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Owned m;
    m.m = received();
    const Bytes before = wholeBytes(m.m);
    EXPECT_EQ(_zoxqmMsg_ReaddressEnvelope(m.m, c.subject, c.fields, c.len), c.want);
    EXPECT_EQ(wholeBytes(m.m), before);
  }
  EXPECT_EQ(_zoxqmMsg_ReaddressEnvelope(nullptr, ok.data(), nullptr, 0), ZOXQM_INVALID_MSG);
  Owned plain;
  ASSERT_QM_OK(zoxqmMsg_Create(&plain.m));
  ASSERT_QM_OK(zoxqmMsg_AddI32Ex(plain.m, "n", 1, 0));
  EXPECT_EQ(_zoxqmMsg_ReaddressEnvelope(plain.m, ok.data(), nullptr, 0), ZOXQM_NOT_FOUND)
      << "no envelope to readdress";
}

namespace {

constexpr const char* kReadNames[] = {"cmssub", "cmnam", "seql", "dqsn", "seqh", "crt"};
constexpr zoxqm_u32 kReadCount = sizeof kReadNames / sizeof kReadNames[0];

// The reader the walk stands in for: the index built, then each field by
// its index, the first of a name that decodes taken, names compared whole
// (with their length, as a lookup by name compares them: a damaged name
// with a NUL inside is not the shorter one). False where the index cannot
// be built.
bool readByIndex(zoxqmMsg m, zoxqmMsgField* fields) {
  for (zoxqm_u32 k = 0; k < kReadCount; ++k) fields[k] = zoxqmMsgField{};
  zoxqm_u32 n = 0;
  if (zoxqmMsg_GetNumFields(m, &n) != ZOXQM_OK) return false;
  for (zoxqm_u32 i = 0; i < n; ++i) {
    zoxqmMsgField f{};
    if (zoxqmMsg_GetFieldByIndex(m, &f, i) != ZOXQM_OK || f.name == nullptr) continue;
    for (zoxqm_u32 k = 0; k < kReadCount; ++k)
      if (fields[k].name == nullptr && m->fields[i].name_len == std::strlen(kReadNames[k]) + 1 &&
          std::strcmp(f.name, kReadNames[k]) == 0)
        fields[k] = f;
  }
  return true;
}

bool scalar(zoxqm_u8 type) {
  switch (type) {
    case ZOXQMMSG_TYPE_U8:
    case ZOXQMMSG_TYPE_U16:
    case ZOXQMMSG_TYPE_U32:
    case ZOXQMMSG_TYPE_U64:
    case ZOXQMMSG_TYPE_I8:
    case ZOXQMMSG_TYPE_I16:
    case ZOXQMMSG_TYPE_I32:
    case ZOXQMMSG_TYPE_I64:
    case ZOXQMMSG_TYPE_F32:
    case ZOXQMMSG_TYPE_F64:
    case ZOXQMMSG_TYPE_BOOL:
      return true;
    default:
      return false;
  }
}

// The one walk over the current view finds what the reader by index finds,
// field for field and value for value.
void expectSameFields(zoxqmMsg m, const _zoxqmMsgEnvelopeNames& names) {
  zoxqmMsgField walked[kReadCount];
  const zoxqm_status s = _zoxqmMsg_GetPreparedFields(m, &names, walked);
  std::vector<std::string> walkedValues;
  for (const zoxqmMsgField& f : walked) {
    // Copied now: the index reader may keep what it decodes apart.
    if (f.name == nullptr || scalar(f.type) || f.size == 0 || f.data.buf == nullptr)
      walkedValues.emplace_back();
    else
      walkedValues.emplace_back(static_cast<const char*>(f.data.buf), f.size);
  }
  zoxqmMsgField want[kReadCount];
  const bool indexed = readByIndex(m, want);
  ASSERT_EQ(s == ZOXQM_OK, indexed) << "status " << s;
  for (zoxqm_u32 k = 0; k < kReadCount; ++k) {
    SCOPED_TRACE(kReadNames[k]);
    ASSERT_EQ(walked[k].name == nullptr, want[k].name == nullptr);
    if (want[k].name == nullptr) continue;
    EXPECT_STREQ(walked[k].name, kReadNames[k]);
    EXPECT_EQ(walked[k].type, want[k].type);
    EXPECT_EQ(walked[k].size, want[k].size);
    EXPECT_EQ(walked[k].count, want[k].count);
    EXPECT_EQ(walked[k].id, want[k].id);
    if (scalar(want[k].type)) {
      EXPECT_EQ(std::memcmp(&walked[k].data, &want[k].data, want[k].size), 0);
    } else if (want[k].size > 0 && want[k].data.buf != nullptr &&
               want[k].type != ZOXQMMSG_TYPE_MSG) {
      EXPECT_EQ(walkedValues[k],
                std::string(static_cast<const char*>(want[k].data.buf), want[k].size));
    }
  }
}

// A report as a worker writes it, with the cases a reader must tell apart:
// names repeated, a wanted name of another type first, alike names, a
// field with an identifier, a nested message under a wanted name.
zoxqmMsg reportLike() {
  Owned m;
  EXPECT_QM_OK(zoxqmMsg_Create(&m.m));
  zoxqm_u8 subject[64];
  EXPECT_GT(_zoxqmSubject_InitFromString(subject, sizeof subject, "orders.east"), 0);
  EXPECT_QM_OK(zoxqmMsg_AddStringEx(m.m, "dqsn", "not a number", 0));
  EXPECT_QM_OK(zoxqmMsg_AddU32Ex(m.m, "dqsn", 41, 0));
  EXPECT_QM_OK(zoxqmMsg_AddU64Ex(m.m, "seqh", 0x1122334455667788ull, 0));
  EXPECT_QM_OK(zoxqmMsg_AddSubjectEx(m.m, "cmssub", subject, 0));
  EXPECT_QM_OK(zoxqmMsg_AddStringEx(m.m, "cmnam", "publisher.one", 0));
  EXPECT_QM_OK(zoxqmMsg_AddStringEx(m.m, "cmnax", "alike", 0));
  EXPECT_QM_OK(zoxqmMsg_AddU32Ex(m.m, "seql", 9, 0));
  EXPECT_QM_OK(zoxqmMsg_AddU64Ex(m.m, "seql", 10, 0));
  EXPECT_QM_OK(zoxqmMsg_AddU32Ex(m.m, "crt", 77, 12));
  EXPECT_QM_OK(zoxqmMsg_AddI32Ex(m.m, "other", -3, 0));
  Owned inner;
  EXPECT_QM_OK(zoxqmMsg_Create(&inner.m));
  EXPECT_QM_OK(zoxqmMsg_AddU32Ex(inner.m, "dqsn", 5, 0));
  EXPECT_QM_OK(zoxqmMsg_AddMsgEx(m.m, "cmsub", inner.m, 0));
  EXPECT_QM_OK(zoxqmMsg_SetSendSubject(m.m, "_QMCMQ.TASK_COMPLETED.q1"));
  EXPECT_QM_OK(zoxqmMsg_SetReplySubject(m.m, "_INBOX.0A000101.7"));
  return decoded(m.m);
}

}  // namespace

// A reader of a few fields from every message (a scheduler's reports) walks
// the data message once instead of building its index: whatever the bytes,
// damaged or not, it finds the fields the reader by index finds, and a
// message whose index does not build reads as one without fields.
TEST(MsgEnvelopeFields, OneWalkOfTheDataFindsWhatTheIndexFinds) {
  _zoxqmMsgEnvelopeNames names;
  ASSERT_QM_OK(_zoxqmMsg_PrepareEnvelopeNames(&names, kReadNames, kReadCount));
  Owned base;
  base.m = reportLike();
  ASSERT_NE(base.m->data_off, 0u);
  {
    SCOPED_TRACE("as received");
    zoxqmMsgField f[kReadCount];
    ASSERT_QM_OK(_zoxqmMsg_GetPreparedFields(base.m, &names, f));
    ASSERT_NE(f[3].name, nullptr);
    EXPECT_EQ(f[3].type, ZOXQMMSG_TYPE_STRING) << "the first of a name, whatever its type";
    EXPECT_STREQ(f[3].data.str, "not a number");
    ASSERT_NE(f[2].name, nullptr);
    EXPECT_EQ(f[2].type, ZOXQMMSG_TYPE_U32);
    EXPECT_EQ(f[2].data.u32, 9u);
    ASSERT_NE(f[4].name, nullptr);
    EXPECT_EQ(f[4].data.u64, 0x1122334455667788ull);
    ASSERT_NE(f[5].name, nullptr);
    EXPECT_EQ(f[5].id, 12u);
    EXPECT_STREQ(f[1].data.str, "publisher.one");
    expectSameFields(base.m, names);
  }
  {
    SCOPED_TRACE("a message without envelope");
    Owned plain;
    ASSERT_QM_OK(zoxqmMsg_Create(&plain.m));
    ASSERT_QM_OK(zoxqmMsg_AddU32Ex(plain.m, "dqsn", 3, 0));
    ASSERT_QM_OK(zoxqmMsg_AddStringEx(plain.m, "cmnam", "p", 0));
    ASSERT_EQ(plain.m->data_off, 0u);
    expectSameFields(plain.m, names);
  }
  const Bytes original = wholeBytes(base.m);
  const auto dataAt = static_cast<std::size_t>(base.m->data_off);
  std::mt19937 random(20261218);
  int readable = 0, unreadable = 0;
  for (int round = 0; round < 3000 && !HasFailure(); ++round) {
    Bytes b = original;
    const int changes = 1 + static_cast<int>(random() % 2);
    for (int c = 0; c < changes; ++c) {
      // Into the data message's fields (past its header): the envelope's
      // own damage is the view's to find.
      const std::size_t at = dataAt + 8 + random() % (b.size() - dataAt - 8);
      b[at] = static_cast<zoxqm_u8>(random() % 3 == 0 ? b[at] ^ 1u : random());
    }
    zoxqmMsg m = nullptr;
    if (zoxqmMsg_CreateFromBytes(&m, b.data()) != ZOXQM_OK) continue;
    if (_zoxqmMsg_ConvertEnvelopeToData(m) == ZOXQM_OK) {
      SCOPED_TRACE(::testing::Message() << "round " << round);
      zoxqm_u32 n = 0;
      (zoxqmMsg_GetNumFields(m, &n) == ZOXQM_OK ? readable : unreadable)++;
      // A fresh record of the same bytes: the walk must not lean on the
      // index the count just built.
      zoxqmMsg again = nullptr;
      ASSERT_QM_OK(zoxqmMsg_CreateFromBytes(&again, b.data()));
      ASSERT_QM_OK(_zoxqmMsg_ConvertEnvelopeToData(again));
      expectSameFields(again, names);
      zoxqmMsg_Destroy(again);
    }
    zoxqmMsg_Destroy(m);
  }
  EXPECT_GT(readable, 300) << "many damaged messages still read";
  EXPECT_GT(unreadable, 100) << "and many do not";
}

// What the walk refuses.
TEST(MsgEnvelopeFields, WhatTheOneWalkOfTheDataRefuses) {
  _zoxqmMsgEnvelopeNames names;
  ASSERT_QM_OK(_zoxqmMsg_PrepareEnvelopeNames(&names, kReadNames, kReadCount));
  Owned m;
  m.m = reportLike();
  zoxqmMsgField f[kReadCount];
  EXPECT_EQ(_zoxqmMsg_GetPreparedFields(nullptr, &names, f), ZOXQM_INVALID_MSG);
  EXPECT_EQ(_zoxqmMsg_GetPreparedFields(m.m, nullptr, f), ZOXQM_INVALID_ARG);
  EXPECT_EQ(_zoxqmMsg_GetPreparedFields(m.m, &names, nullptr), ZOXQM_INVALID_ARG);
}

namespace {

// A received message's bytes: an envelope with subject, reply, the given
// fields in front of "data" and one data field.
struct EnvelopeSpec {
  const char* subject;
  const char* reply;
  std::vector<zoxqmMsgField> fields;
};

Bytes receivedBytes(const EnvelopeSpec& spec) {
  Owned m;
  EXPECT_QM_OK(zoxqmMsg_Create(&m.m));
  EXPECT_QM_OK(zoxqmMsg_SetSendSubject(m.m, spec.subject));
  if (spec.reply != nullptr) EXPECT_QM_OK(zoxqmMsg_SetReplySubject(m.m, spec.reply));
  EXPECT_QM_OK(zoxqmMsg_AddU32Ex(m.m, "x", 7, 0));
  for (const zoxqmMsgField& f : spec.fields) EXPECT_QM_OK(_zoxqmMsg_SetEnvelopeField(m.m, &f));
  const void* p = nullptr;
  EXPECT_QM_OK(zoxqmMsg_GetAsEnvelopeBytes(m.m, &p));
  const auto* b = static_cast<const zoxqm_u8*>(p);
  return {b, b + zoxqm::wire::load_u32(b)};
}

// What the data view shows of a received message.
struct Read {
  zoxqm_status status = ZOXQM_OK;
  std::string subject, reply;
  char type = 0;
  zoxqm_u8 flags = 0;
  zoxqm_u64 seql = 0;
  zoxqm_u32 x = 0;
  bool operator==(const Read&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Read& r) {
  return os << "status " << r.status << " sub " << r.subject << " reply " << r.reply << " type "
            << int(r.type) << " flags " << int(r.flags) << " seql " << r.seql << " x " << r.x;
}

Read readReceived(const Bytes& bytes) {
  Read r;
  Owned m;
  EXPECT_QM_OK(zoxqmMsg_CreateFromBytes(&m.m, bytes.data()));
  r.status = _zoxqmMsg_ConvertEnvelopeToData(m.m);
  if (r.status != ZOXQM_OK) return r;
  const char* s = nullptr;
  if (zoxqmMsg_GetSendSubject(m.m, &s) == ZOXQM_OK && s != nullptr) r.subject = s;
  if (zoxqmMsg_GetReplySubject(m.m, &s) == ZOXQM_OK && s != nullptr) r.reply = s;
  r.type = _zoxqmMsg_EnvelopeType(m.m);
  r.flags = m.m->e_flags;
  zoxqmMsgField f;
  if (_zoxqmMsg_GetEnvelopeField(m.m, "seql", &f) == ZOXQM_OK)
    r.seql = f.type == ZOXQMMSG_TYPE_U64 ? f.data.u64 : f.data.u32;
  (void)zoxqmMsg_GetU32Ex(m.m, "x", &r.x, 0);
  return r;
}

// On a thread of its own: nothing read before it.
Read readFirstOnThread(const Bytes& bytes) {
  Read r;
  std::thread([&] { r = readReceived(bytes); }).join();
  return r;
}

}  // namespace

// A thread reads received messages of one form after the other: the one
// after must read exactly as it would alone, whether it has the form of
// the one before but for its numbers or differs in something the walk
// reads (a name, a subject, a number's width, the data's length).
TEST(ReceivedEnvelope, ReadsAsAloneAfterAMessageOfTheSameOrANearForm) {
  const auto certified = [](zoxqm_u64 seql, const char* nameField, bool wide) {
    return EnvelopeSpec{"a.b",
                        "_INBOX.x",
                        {stringField(nameField, "pub.one"), numberField("seql", seql, wide),
                         numberField("crt", 1234, false), stringField("cmret", "_INBOX.x")}};
  };
  const Bytes one = receivedBytes(certified(1, "cmnam", false));
  Bytes badData = receivedBytes(certified(2, "cmnam", false));
  badData.back() ^= 0xff;  // the data's own field, past the envelope
  const struct {
    const char* what;
    Bytes next;
  } cases[] = {
      {"the same form, another number", receivedBytes(certified(2, "cmnam", false))},
      {"the same bytes", one},
      {"a wider number", receivedBytes(certified(1ull << 40, "cmnam", true))},
      {"a name of the same length", receivedBytes(certified(2, "cmnax", false))},
      {"a subject of the same length",
       receivedBytes(
           EnvelopeSpec{"a.c",
                        "_INBOX.x",
                        {stringField("cmnam", "pub.one"), numberField("seql", 3, false),
                         numberField("crt", 1234, false), stringField("cmret", "_INBOX.x")}})},
      {"another reply", receivedBytes(EnvelopeSpec{
                            "a.b",
                            "_INBOX.y",
                            {stringField("cmnam", "pub.one"), numberField("seql", 3, false),
                             numberField("crt", 1234, false), stringField("cmret", "_INBOX.x")}})},
      {"a plain envelope", receivedBytes(EnvelopeSpec{"a.b", nullptr, {}})},
      {"the data's last byte changed", badData},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Read alone = readFirstOnThread(c.next);
    Read after;
    std::thread([&] {
      EXPECT_EQ(readReceived(one).status, ZOXQM_OK);
      after = readReceived(c.next);
    }).join();
    EXPECT_EQ(after, alone);
  }
}

// A message of the kept form whose "data" field does not end where the
// message does is refused as the walk refuses it, never read through the
// kept positions.
TEST(ReceivedEnvelope, DataOfTheWrongLengthAfterTheKeptFormIsNotRead) {
  const EnvelopeSpec spec{"a.b", nullptr, {numberField("seql", 1, false)}};
  const Bytes one = receivedBytes(spec);
  for (const int delta : {-1, 1}) {
    SCOPED_TRACE(delta);
    Bytes next = one;
    // The data's length word follows its field's header and the
    // four-byte size form.
    const zoxqm_u8 header[] = {5, 'd', 'a', 't', 'a', 0, ZOXQMMSG_TYPE_MSG};
    auto at = std::search(next.begin(), next.end(), std::begin(header), std::end(header));
    ASSERT_NE(at, next.end());
    const size_t word = static_cast<size_t>(at - next.begin()) + sizeof header + 1;
    zoxqm::wire::store_u32(next.data() + word, zoxqm::wire::load_u32(next.data() + word) +
                                                   static_cast<zoxqm_u32>(delta));
    const Read alone = readFirstOnThread(next);
    Read after;
    std::thread([&] {
      EXPECT_EQ(readReceived(one).status, ZOXQM_OK);
      after = readReceived(next);
    }).join();
    EXPECT_EQ(after, alone);
  }
}
