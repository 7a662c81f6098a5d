// ctest-labels: unit
// ctest-timeout: 120
//
// The scheduler's assignment engine driven by scripted worker statuses and
// data messages, with a recording stand-in for the member around it: who
// gets each message, what waits, the backlog limits with OVERFLOW and
// UNBLOCKED, the lonely re-sync, and the worker table under many workers.
#include "libqmcm/dq/dq_scheduler.hpp"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cm_wire.hpp"
#include "libqm/msg/msg.h"
#include "libqmcm/cm_testkit.hpp"

namespace {

using cmtest::OpenLibrary;

// Records what the engine does outside.
struct RecordingIo : _zoxqmcmqSchedulerIo {
  std::vector<std::string> sent;      // "<worker>:<subject>[:seqh=<n>]"
  std::vector<std::string> payloads;  // the data field "payload" of each task sent
  std::vector<std::string> overflows;
  int unblockedCount = 0;
  std::set<std::string> watched;
  zoxqm_u64 acked = 0;
  bool dying = false;
  zoxqm_status sendStatus = ZOXQM_OK;
  // The tracking's events in order: "w1<3" task 3 sent to w1, "ack 3",
  // "reassign 3 <reason>", "accepted seqh=<n>", "unblocked", "status".
  std::vector<std::string> log;
  // Certified messages told of as taken (assigned, or held by a worker
  // already), by number.
  std::vector<zoxqm_u64> takenSeqnos;
  bool isActive = true;
  // Each task's "dqsn" and wire size.
  std::vector<zoxqm_u32> dqsns;
  std::vector<zoxqm_u32> sizes;
  std::vector<std::string> wires;  // each task's whole bytes

  zoxqm_status sendTask(zoxqmMsg msg) override {
    if (sendStatus != ZOXQM_OK) return sendStatus;
    const char* to = nullptr;
    EXPECT_EQ(zoxqmMsg_GetSendSubject(msg, &to), ZOXQM_OK);
    _zoxqmcmqTaskFields t;
    _zoxqmcmq_ReadTask(msg, &t);
    char subject[ZOXQMCMQ_SUBJECT_BUF + 1] = "?";
    if (t.hasSubject) _zoxqmSubject_ToString(subject, sizeof subject, t.subject);
    std::string rec = std::string(to).substr(7) + ":" + subject;
    zoxqmMsgField f{};
    if (_zoxqmMsg_GetEnvelopeField(msg, "seqh", &f) == ZOXQM_OK)
      rec += ":seqh=" + std::to_string(f.data.u64);
    sent.push_back(rec);
    dqsns.push_back(t.dqsn);
    zoxqm_u32 size = 0;
    EXPECT_EQ(zoxqmMsg_GetByteSize(msg, &size), ZOXQM_OK);
    sizes.push_back(size);
    const void* bytes = nullptr;
    EXPECT_EQ(zoxqmMsg_GetAsEnvelopeBytes(msg, &bytes), ZOXQM_OK);
    const auto* b = static_cast<const zoxqm_u8*>(bytes);
    wires.emplace_back(reinterpret_cast<const char*>(b),
                       (zoxqm_u32{b[0]} << 24) | (b[1] << 16) | (b[2] << 8) | b[3]);
    log.push_back(std::string(to).substr(7) + "<" + std::to_string(t.seqno));
    zoxqmMsgField p{};
    payloads.push_back(zoxqmMsg_GetFieldEx(msg, "payload", &p, 0) == ZOXQM_OK
                           ? std::string(static_cast<const char*>(p.data.buf), p.size)
                           : "(none)");
    return ZOXQM_OK;
  }
  // The sizes of the batches written together; failBatches: none goes.
  std::vector<zoxqm_u32> batches;
  bool failBatches = false;
  zoxqm_u32 sendTasks(zoxqmMsg* msgs, zoxqm_u32 count) override {
    batches.push_back(count);
    if (failBatches) return 0;
    for (zoxqm_u32 i = 0; i < count; ++i) EXPECT_EQ(sendTask(msgs[i]), ZOXQM_OK);
    return count;
  }
  zoxqm_u64 ackedSeqno(const zoxqm_u8*, const char*) override { return acked; }
  void overflow(const _zoxqmcmqTaskNames& t) override {
    overflows.push_back(std::string(t.subject) + "/" + t.sender + "/" + std::to_string(t.seqno));
  }
  void unblocked() override {
    ++unblockedCount;
    log.push_back("unblocked");
  }
  bool active() override { return isActive; }
  void ackPublisher(const zoxqm_u8*, const char*, zoxqm_u64 seqno, zoxqm_u32) override {
    log.push_back("ack " + std::to_string(seqno));
  }
  void accepted(const zoxqm_u8*, const char*, zoxqm_u64 seqh) override {
    log.push_back("accepted seqh=" + std::to_string(seqh));
  }
  void taken(const zoxqm_u8*, const char*, zoxqmMsg msg) override {
    _zoxqmcmqTaskFields t;
    _zoxqmcmq_ReadTask(msg, &t);
    takenSeqnos.push_back(t.seqno);
  }
  void reassigned(const _zoxqmcmqTaskNames& t) override {
    log.push_back("reassign " + std::to_string(t.seqno) + " " +
                  _zoxqmcmq_ReassignReason(t.reassignCode));
  }
  void sendSchedulerStatus() override { log.push_back("status"); }
  void watch(const char* name) override { watched.insert(name); }
  void unwatch(const char* name) override { watched.erase(name); }
  bool destroying() override { return dying; }
};

struct Engine {
  RecordingIo io;
  __zoxqmcmqScheduler s;
  Engine() { s.io = &io; }

  // A worker status: capacity, weight, free slots (none said when absent)
  // and subjects with their list values (1 listening, 2 new, 3 going).
  _zoxqmcmqMember status(const std::string& name, zoxqm_u32 max, zoxqm_u32 weight,
                         std::vector<std::pair<std::string, zoxqm_u8>> subs,
                         std::optional<zoxqm_u32> tasks = std::nullopt) {
    zoxqmMsg list = nullptr;
    zoxqmMsg_Create(&list);
    for (const auto& [subject, value] : subs) (void)_zoxqmcmq_SetSub(list, subject.c_str(), value);
    _zoxqmcmqWorkerStatus st{};
    st.key = name.c_str();
    st.max = max;
    st.weight = weight;
    st.hasTasks = tasks.has_value() ? ZOXQM_TRUE : ZOXQM_FALSE;
    st.tasks = tasks.value_or(0);
    st.subs = list;
    _zoxqmcmqMember m = _zoxqmcmqScheduler_Status(&s, st);
    zoxqmMsg_Destroy(list);
    return m;
  }

  // A data message published on `subject` as the certified layer hands it
  // over (certified when seqno is above 0); the engine's status.
  zoxqm_status publish(const std::string& subject, zoxqm_u64 seqno = 0, zoxqm_u32 payload = 16) {
    qmtest::CmData d;
    d.withSeql = d.withName = d.withReturn = seqno > 0;
    d.payloadBytes = payload;
    zoxqmMsg m = qmtest::cmwire::BuildData("pub.one", "_INBOX.pub.1", subject, subject,
                                           seqno > 0 ? seqno : 1, d);
    EXPECT_EQ(_zoxqmcmq_PrepareTask(m), ZOXQM_OK);
    const zoxqm_status st = _zoxqmcmqScheduler_AssignMsg(&s, m, false);
    zoxqmMsg_Destroy(m);  // the wait queue keeps its own reference
    return st;
  }

  // The same through the tracking's delivery (certified messages are held
  // while assigned or waiting).
  zoxqm_status deliver(const std::string& subject, zoxqm_u64 seqno, zoxqm_u32 payload = 16) {
    qmtest::CmData d;
    d.withSeql = d.withName = d.withReturn = seqno > 0;
    d.payloadBytes = payload;
    zoxqmMsg m = qmtest::cmwire::BuildData("pub.one", "_INBOX.pub.1", subject, subject,
                                           seqno > 0 ? seqno : 1, d);
    EXPECT_EQ(_zoxqmcmq_PrepareTask(m), ZOXQM_OK);
    const zoxqm_status st = _zoxqmcmqScheduler_Deliver(&s, m);
    zoxqmMsg_Destroy(m);
    return st;
  }

  // A worker's report on task `seqno` of "pub.one" on `subject` (0: a
  // report without subject, publisher and number).
  static _zoxqmcmqReportFields report(zoxqm_u64 seqno, const std::string& subject = "q.a",
                                      zoxqm_u64 seqh = 0) {
    _zoxqmcmqReportFields r{};
    if (seqno == 0) return r;
    r.hasSubject = _zoxqmSubject_InitFromString(r.subject, sizeof r.subject, subject.c_str()) > 0
                       ? ZOXQM_TRUE
                       : ZOXQM_FALSE;
    strcpy(r.publisher, "pub.one");
    r.seqno = seqno;
    r.seqh = seqh;
    return r;
  }

  // The numbers waiting, head first.
  std::string waiting() const {
    std::string out;
    for (const _zoxqmcmqWaitEntry& w : s.wait) {
      zoxqmMsg m = nullptr;
      if (_zoxqmcmqScheduler_WaitingMsg(w, &m) != ZOXQM_OK) return "(no record)";
      _zoxqmcmqTaskFields t;
      _zoxqmcmq_ReadTask(m, &t);
      _zoxqmMsg_Release(m);
      out += (out.empty() ? "" : " ") + std::to_string(t.seqno);
    }
    return out;
  }

  zoxqm_i32 slots(const std::string& name) const {
    auto it = s.members.find(name);
    return it == s.members.end() ? -2 : it->second->tasks;
  }

  // A message's wire size as the engine measures it.
  zoxqm_u32 sizeOf(const std::string& subject, zoxqm_u64 seqno, zoxqm_u32 payload) {
    qmtest::CmData d;
    d.withSeql = d.withName = d.withReturn = seqno > 0;
    d.payloadBytes = payload;
    zoxqmMsg m = qmtest::cmwire::BuildData("pub.one", "_INBOX.pub.1", subject, subject,
                                           seqno > 0 ? seqno : 1, d);
    EXPECT_EQ(_zoxqmcmq_PrepareTask(m), ZOXQM_OK);
    zoxqm_u32 size = 0;
    EXPECT_EQ(zoxqmMsg_GetByteSize(m, &size), ZOXQM_OK);
    zoxqmMsg_Destroy(m);
    return size;
  }

  std::string sent() const {
    std::string out;
    for (const std::string& r : io.sent) out += (out.empty() ? "" : " ") + r;
    return out;
  }
};

const std::vector<std::pair<std::string, zoxqm_u8>> kQA{{"q.a", 2}};

TEST(QueueAssignment, WhoGetsEachMessage) {
  OpenLibrary lib;
  ASSERT_TRUE(lib.opened);
  struct Worker {
    const char* name;
    zoxqm_u32 weight, max;
    std::vector<std::pair<std::string, zoxqm_u8>> subs;
  };
  struct Publish {
    const char* subject;
    zoxqm_u64 seqno;
  };
  const struct {
    const char* name;
    std::vector<Worker> workers;  // in the order they report
    std::vector<Publish> messages;
    zoxqm_u64 acked;
    const char* want;
    size_t waiting;
  } rows[] = {
      {"equal workers alternate, the first to report first",
       {{"w1", 5, 2, kQA}, {"w2", 5, 2, kQA}},
       {{"q.a", 0}, {"q.a", 0}, {"q.a", 0}, {"q.a", 0}, {"q.a", 0}},
       0,
       "w1:q.a w2:q.a w1:q.a w2:q.a",
       1},
      {"weight 10 before weight 5, whoever reported first",
       {{"w5", 5, 2, kQA}, {"w10", 10, 2, kQA}},
       {{"q.a", 0}, {"q.a", 0}, {"q.a", 0}},
       0,
       "w10:q.a w10:q.a w5:q.a",
       0},
      {"by subscription, wildcards included",
       {{"wa", 10, 4, kQA}, {"wall", 1, 4, {{"q.>", 2}}}},
       {{"q.b.c", 0}, {"q.a", 0}, {"r.a", 0}},
       0,
       "wall:q.b.c wa:q.a",
       1},
      {"a subscription being destroyed takes nothing",
       {{"w1", 5, 2, {{"q.a", 3}}}},
       {{"q.a", 0}},
       0,
       "",
       1},
      {"certified, publisher acknowledged up to 41: seqh; reliable: none",
       {{"w1", 5, 2, kQA}},
       {{"q.a", 42}, {"q.a", 0}},
       41,
       "w1:q.a:seqh=41 w1:q.a",
       0},
      {"certified, nothing acknowledged yet: no seqh",
       {{"w1", 5, 2, kQA}},
       {{"q.a", 1}},
       0,
       "w1:q.a",
       0},
      {"capacity 0 never ready",
       {{"w0", 50, 0, kQA}, {"w1", 5, 1, kQA}},
       {{"q.a", 0}, {"q.a", 0}},
       0,
       "w1:q.a",
       1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Engine e;
    e.io.acked = r.acked;
    for (const Worker& w : r.workers) ASSERT_NE(e.status(w.name, w.max, w.weight, w.subs), nullptr);
    for (const Publish& p : r.messages) EXPECT_EQ(e.publish(p.subject, p.seqno), ZOXQM_OK);
    EXPECT_EQ(e.sent(), r.want);
    EXPECT_EQ(e.s.wait.size(), r.waiting);
  }
}

TEST(QueueAssignment, WaitingMessageGoesToTheFirstWorkerThatTakesItsSubject) {
  OpenLibrary lib;
  ASSERT_TRUE(lib.opened);
  Engine e;
  e.status("w1", 4, 5, kQA);
  EXPECT_EQ(e.publish("q.b", 0), ZOXQM_OK);
  EXPECT_EQ(e.publish("q.a", 0), ZOXQM_OK);
  EXPECT_EQ(e.sent(), "w1:q.a");
  ASSERT_EQ(e.s.wait.size(), 1u);
  // A new message that a worker takes goes past the waiting one.
  EXPECT_EQ(e.publish("q.a", 0), ZOXQM_OK);
  EXPECT_EQ(e.sent(), "w1:q.a w1:q.a");
  e.status("w1", 4, 5, {{"q.b", 2}});
  EXPECT_EQ(e.sent(), "w1:q.a w1:q.a w1:q.b");
  EXPECT_TRUE(e.s.wait.empty());
  EXPECT_EQ(e.s.waitCurrentBytes, 0u);
  // The task list keeps certified tasks only, highest number first.
  Engine c;
  _zoxqmcmqMember m = c.status("w1", 4, 5, kQA);
  c.publish("q.a", 7);
  c.publish("q.a", 0);
  c.publish("q.a", 9);
  ASSERT_EQ(m->active.size(), 2u);
  EXPECT_EQ(m->active[0].seq, 9u);
  EXPECT_EQ(m->active[1].seq, 7u);
  EXPECT_EQ(m->active[1].pub, "pub.one");
  EXPECT_EQ(m->tasks, 1);
}

// Whether a worker takes a subject is remembered for the last subject
// asked about (a flood's tasks share one): every change of the worker's
// subscriptions must be seen by the next message on that same subject.
TEST(QueueAssignment, SameSubjectAgainSeesSubscriptionChanges) {
  OpenLibrary lib;
  ASSERT_TRUE(lib.opened);
  Engine e;
  e.status("w1", 8, 5, kQA);
  const struct {
    const char* step;
    std::vector<std::pair<std::string, zoxqm_u8>> subs;  // empty: no status
    const char* publish;
    const char* sent;
    size_t waiting;
  } steps[] = {
      {"listening", {}, "q.a", "w1:q.a", 0},
      {"its listener going: nothing more", {{"q.a", 3}}, "q.a", "w1:q.a", 1},
      {"another subject asked about meanwhile", {}, "q.b", "w1:q.a", 2},
      {"a wildcard listener: both waiting go", {{"q.>", 2}}, nullptr, "w1:q.a w1:q.a w1:q.b", 0},
      {"and the next on the same subject", {}, "q.b", "w1:q.a w1:q.a w1:q.b w1:q.b", 0},
      {"the wildcard gone too", {{"q.>", 3}}, "q.b", "w1:q.a w1:q.a w1:q.b w1:q.b", 1},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.step);
    if (!st.subs.empty()) {
      ASSERT_NE(e.status("w1", 8, 5, st.subs), nullptr);
    }
    if (st.publish != nullptr) {
      EXPECT_EQ(e.publish(st.publish, 0), ZOXQM_OK);
    }
    EXPECT_EQ(e.sent(), st.sent);
    EXPECT_EQ(e.s.wait.size(), st.waiting);
  }
}

TEST(QueueBacklog, LimitsOverflowAndRoomComingBack) {
  OpenLibrary lib;
  ASSERT_TRUE(lib.opened);
  Engine probe;
  const zoxqm_u32 w = probe.sizeOf("q.a", 5, 16);
  const struct {
    const char* name;
    zoxqm_u32 messageLimit, byteLimit;
    int messages;
    std::vector<zoxqm_status> want;
  } rows[] = {
      {"message limit 2: the third is refused",
       2,
       0,
       3,
       {ZOXQM_OK, ZOXQM_OK, ZOXQM_INSUFFICIENT_BUFFER}},
      {"byte limit of exactly two messages: both queued",
       0,
       2 * w,
       3,
       {ZOXQM_OK, ZOXQM_OK, ZOXQM_INSUFFICIENT_BUFFER}},
      {"byte limit one byte short of two: the second is refused",
       0,
       2 * w - 1,
       2,
       {ZOXQM_OK, ZOXQM_INSUFFICIENT_BUFFER}},
      {"limits of 0 are none", 0, 0, 5, {ZOXQM_OK, ZOXQM_OK, ZOXQM_OK, ZOXQM_OK, ZOXQM_OK}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Engine e;
    ASSERT_EQ(_zoxqmcmqScheduler_SetMessageLimit(&e.s, r.messageLimit), ZOXQM_OK);
    ASSERT_EQ(_zoxqmcmqScheduler_SetByteLimit(&e.s, r.byteLimit), ZOXQM_OK);
    std::vector<zoxqm_status> got;
    for (int i = 0; i < r.messages; ++i) got.push_back(e.publish("q.a", 5 + i, 16));
    EXPECT_EQ(got, r.want);
    const size_t refused =
        static_cast<size_t>(std::count(r.want.begin(), r.want.end(), ZOXQM_INSUFFICIENT_BUFFER));
    ASSERT_EQ(e.io.overflows.size(), refused);
    if (refused > 0) {  // subject, publisher and number of the refused one
      EXPECT_EQ(e.io.overflows[0], "q.a/pub.one/" + std::to_string(5 + r.want.size() - 1));
    }
    EXPECT_EQ(e.s.wait.size(), r.want.size() - refused);
  }
}

TEST(QueueBacklog, UnblockedOnceRoomComesBack) {
  OpenLibrary lib;
  ASSERT_TRUE(lib.opened);
  Engine e;
  ASSERT_EQ(_zoxqmcmqScheduler_SetMessageLimit(&e.s, 2), ZOXQM_OK);
  EXPECT_EQ(e.publish("q.a", 1), ZOXQM_OK);
  EXPECT_EQ(e.publish("q.a", 2), ZOXQM_OK);
  EXPECT_EQ(e.publish("q.a", 3), ZOXQM_INSUFFICIENT_BUFFER);
  EXPECT_EQ(e.io.unblockedCount, 0);
  // A worker with one slot: one waiting message goes, the queue is below
  // its limit again, and the certified side hears it once.
  e.status("w1", 1, 5, kQA);
  EXPECT_EQ(e.sent(), "w1:q.a");
  EXPECT_EQ(e.io.unblockedCount, 1);
  EXPECT_EQ(e.s.blockedGreenRoom, 0u);
  // Another worker takes the last: nothing was blocked since, no UNBLOCKED.
  e.status("w2", 1, 5, kQA);
  EXPECT_EQ(e.sent(), "w1:q.a w2:q.a");
  EXPECT_EQ(e.io.unblockedCount, 1);
}

TEST(QueueBacklog, LimitsAreSetOnceAndNotAfterTheElectionSpoke) {
  Engine e;
  EXPECT_EQ(_zoxqmcmqScheduler_SetMessageLimit(&e.s, 5), ZOXQM_OK);
  EXPECT_EQ(_zoxqmcmqScheduler_SetMessageLimit(&e.s, 6), ZOXQM_NOT_PERMITTED);
  EXPECT_EQ(e.s.waitMaxMessages, 5u);
  e.s.limitsSet = 1;
  EXPECT_EQ(_zoxqmcmqScheduler_SetByteLimit(&e.s, 100), ZOXQM_NOT_PERMITTED);
  EXPECT_EQ(e.s.byteLimitSet, 0u);
}

TEST(QueueWorkers, LonelyWorkerIsBelievedOnItsSecondReport) {
  OpenLibrary lib;
  ASSERT_TRUE(lib.opened);
  const struct {
    const char* name;
    zoxqm_u32 reported;
    const char* want;  // after the second report
    zoxqm_i32 slots;
  } rows[] = {
      {"reports one free slot", 1, "w1:q.a w1:q.a", 0},
      {"reports more than its capacity: cut to it", 5, "w1:q.a w1:q.a", 0},
      {"reports none either", 0, "w1:q.a", 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Engine e;
    _zoxqmcmqMember m = e.status("w1", 1, 5, kQA);
    e.publish("q.a");
    e.publish("q.a");  // waits: the only slot is taken
    ASSERT_EQ(e.sent(), "w1:q.a");
    // Its completion report was lost. The first status that shows no free
    // slot here only marks it lonely.
    e.status("w1", 1, 5, {{"q.a", 1}}, r.reported);
    EXPECT_TRUE(m->lonely);
    EXPECT_EQ(e.sent(), "w1:q.a");
    e.status("w1", 1, 5, {{"q.a", 1}}, r.reported);
    EXPECT_EQ(e.sent(), r.want);
    EXPECT_EQ(m->tasks, r.slots);
  }
}

TEST(QueueWorkers, CapacityChangesAndHugeCapacities) {
  OpenLibrary lib;
  ASSERT_TRUE(lib.opened);
  Engine e;
  _zoxqmcmqMember m = e.status("w1", 2, 5, kQA);
  e.publish("q.a");
  EXPECT_EQ(m->tasks, 1);
  e.status("w1", 4, 5, kQA);  // two more slots than before
  EXPECT_EQ(m->tasks, 3);
  e.status("w1", 1, 5, kQA);  // three fewer: none left
  EXPECT_EQ(m->tasks, 0);
  EXPECT_TRUE(e.s.readyQ.empty());
  // The largest capacity is a worker with very many slots, not one being
  // destroyed.
  _zoxqmcmqMember big = e.status("big", 0xFFFFFFFFu, 5, kQA);
  EXPECT_EQ(big->tasks, INT32_MAX);
  EXPECT_EQ(e.publish("q.a"), ZOXQM_OK);
  EXPECT_EQ(e.sent(), "w1:q.a big:q.a");
}

TEST(QueueWorkers, TableGrowsAndShrinksWithTenThousandWorkers) {
  OpenLibrary lib;
  ASSERT_TRUE(lib.opened);
  Engine e;
  for (int i = 0; i < 10000; ++i) e.status("w" + std::to_string(i), 1, 5, kQA);
  EXPECT_EQ(e.s.members.size(), 10000u);
  EXPECT_EQ(e.s.readyQ.size(), 10000u);
  EXPECT_EQ(e.io.watched.size(), 10000u);
  // The first to report takes the first message.
  e.publish("q.a");
  EXPECT_EQ(e.sent(), "w0:q.a");
  for (int i = 0; i < 10000; ++i)
    _zoxqmcmqScheduler_RemoveMember(&e.s, ("w" + std::to_string(i)).c_str());
  EXPECT_TRUE(e.s.members.empty());
  EXPECT_TRUE(e.s.readyQ.empty());
  EXPECT_TRUE(e.io.watched.empty());
  _zoxqmcmqScheduler_RemoveMember(&e.s, "w0");  // unknown by now: nothing
}

// The ready list under churn among many workers of few weights (long runs
// of equals, where a worker is looked for among its equals): after every
// assignment, completion and change of weight it holds exactly the workers
// with a free slot, each once, in ascending weight, and each message goes
// to the heaviest ready worker, the one of its weight that waited longest.
TEST(QueueAssignment, ReadyListStaysExactUnderChurn) {
  OpenLibrary lib;
  ASSERT_TRUE(lib.opened);
  Engine e;
  std::mt19937 rng(20261217);
  const int kWorkers = 200;
  for (int i = 0; i < kWorkers; ++i)
    e.status("w" + std::to_string(i), 1 + rng() % 3, 1 + rng() % 4, kQA);
  auto check = [&](int step) {
    SCOPED_TRACE(step);
    std::set<_zoxqmcmqMember> ready(e.s.readyQ.begin(), e.s.readyQ.end());
    ASSERT_EQ(ready.size(), e.s.readyQ.size()) << "a worker twice in the list";
    for (size_t i = 1; i < e.s.readyQ.size(); ++i)
      ASSERT_LE(e.s.readyQ[i - 1]->weight, e.s.readyQ[i]->weight);
    for (const auto& [name, m] : e.s.members)
      ASSERT_EQ(ready.count(m.get()) != 0, m->tasks > 0) << name;
  };
  for (int step = 0; step < 3000; ++step) {
    const unsigned what = rng() % 3;
    if (what == 0 && !e.s.readyQ.empty()) {
      const std::string want = e.s.readyQ.back()->name;
      const size_t before = e.io.sent.size();
      if (step % 2 == 0) {
        ASSERT_EQ(e.publish("q.a"), ZOXQM_OK);
      } else {
        // Through the tracking's delivery.
        qmtest::CmData d;
        d.withSeql = d.withName = d.withReturn = false;
        zoxqmMsg m = qmtest::cmwire::BuildData("pub.one", "_INBOX.pub.1", "q.a", "q.a", 1, d);
        _zoxqmcmqTaskFields t;
        ASSERT_EQ(_zoxqmcmq_PrepareTaskRead(m, &t), ZOXQM_OK);
        ASSERT_EQ(_zoxqmcmqScheduler_Deliver(&e.s, m), ZOXQM_OK);
        zoxqmMsg_Destroy(m);
      }
      ASSERT_EQ(e.io.sent.size(), before + 1);
      EXPECT_EQ(e.io.sent.back(), want + ":q.a");
    } else if (what == 1) {
      // A completion: a slot back (cut to the capacity).
      auto it = std::next(e.s.members.begin(), static_cast<long>(rng() % e.s.members.size()));
      _zoxqmcmqMember m = it->second.get();
      _zoxqmcmqScheduler_UpdateMember(m, static_cast<zoxqm_u32>(m->tasks + 1), m->weight);
    } else {
      auto it = std::next(e.s.members.begin(), static_cast<long>(rng() % e.s.members.size()));
      _zoxqmcmqMember m = it->second.get();
      _zoxqmcmqScheduler_UpdateMember(m, static_cast<zoxqm_u32>(m->tasks), 1 + rng() % 4);
    }
    check(step);
  }
}

TEST(QueueAssignment, FailedSendsAndADyingTransport) {
  OpenLibrary lib;
  ASSERT_TRUE(lib.opened);
  Engine e;
  e.status("w1", 2, 5, kQA);
  e.io.sendStatus = ZOXQM_DAEMON_NOT_CONNECTED;
  // A send that fails queues the message: nothing is lost, no slot taken.
  EXPECT_EQ(e.publish("q.a"), ZOXQM_OK);
  EXPECT_EQ(e.s.wait.size(), 1u);
  EXPECT_EQ(e.s.readyQ.size(), 1u);
  e.io.sendStatus = ZOXQM_OK;
  _zoxqmcmqScheduler_FlushMsgs(&e.s);
  EXPECT_EQ(e.sent(), "w1:q.a");
  EXPECT_TRUE(e.s.wait.empty());

  // While the transport is destroyed nothing is assigned; at a limit the
  // message is dropped with OVERFLOW rather than refused.
  Engine d;
  ASSERT_EQ(_zoxqmcmqScheduler_SetMessageLimit(&d.s, 1), ZOXQM_OK);
  d.status("w1", 2, 5, kQA);
  d.io.dying = true;
  EXPECT_EQ(d.publish("q.a"), ZOXQM_OK);
  EXPECT_EQ(d.publish("q.a"), ZOXQM_OK);
  EXPECT_EQ(d.sent(), "");
  EXPECT_EQ(d.s.wait.size(), 1u);
  EXPECT_EQ(d.io.overflows.size(), 1u);
  _zoxqmcmqScheduler_ClearActive(&d.s);
  EXPECT_TRUE(d.s.wait.empty());
  EXPECT_EQ(d.s.waitCurrentBytes, 0u);
}

// A waiting message keeps its bytes alone, and its record is made again
// when it is assigned: the task that goes out carries the data that came
// in, and what an earlier attempt wrote into it (an address, the
// publisher's acknowledged number of then) never reaches the copy kept for
// giving it to another worker.
TEST(QueueAssignment, WaitingMessageGoesOutAsItCame) {
  OpenLibrary lib;
  ASSERT_TRUE(lib.opened);
  const std::string body(300, 'x');
  const struct {
    const char* name;
    zoxqm_u64 seqno;  // 0: reliable
    bool failFirst;   // the first send and the first flush fail
    bool giveUp;      // the first worker is given up, a second takes it
    const char* want;
  } rows[] = {
      {"reliable, waits for a worker", 0, false, false, "w1:q.a"},
      {"certified, waits for a worker", 3, false, false, "w1:q.a:seqh=2"},
      {"reliable, sends fail twice first", 0, true, false, "w1:q.a"},
      {"certified, sends fail twice first", 3, true, false, "w1:q.a:seqh=2"},
      {"certified, taken back and given to another worker", 3, false, true, "w1:q.a:seqh=2 w2:q.a"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Engine e;
    e.io.acked = 2;
    if (r.failFirst) {
      e.status("w1", 1, 5, kQA);
      e.io.sendStatus = ZOXQM_DAEMON_NOT_CONNECTED;
    }
    const auto size = static_cast<zoxqm_u32>(body.size());
    ASSERT_EQ(r.seqno > 0 ? e.deliver("q.a", r.seqno, size) : e.publish("q.a", 0, size), ZOXQM_OK);
    ASSERT_EQ(e.s.wait.size(), 1u);
    if (r.failFirst) {
      _zoxqmcmqScheduler_FlushMsgs(&e.s);
      ASSERT_EQ(e.s.wait.size(), 1u) << "waits on after a second failed send";
      e.io.sendStatus = ZOXQM_OK;
      _zoxqmcmqScheduler_FlushMsgs(&e.s);
    } else {
      e.status("w1", 1, 5, kQA);
    }
    if (r.giveUp) {
      e.io.acked = 0;
      _zoxqmcmqScheduler_MemberGone(&e.s, "w1", rcAcceptTimeout);
      ASSERT_EQ(e.s.wait.size(), 1u);
      e.status("w2", 1, 5, kQA);
    }
    EXPECT_TRUE(e.s.wait.empty());
    EXPECT_EQ(e.s.waitCurrentBytes, 0u);
    EXPECT_EQ(e.sent(), r.want);
    for (const std::string& p : e.io.payloads) EXPECT_EQ(p, body);
  }
}

// Reports handled together: the waiting messages that the slots they free
// take go out in one write, in wait order. A write that fails leaves them
// waiting at the head in their order with the slots free and the worker's
// records undone, so that a reliable message, which nobody sends again, is
// not lost, and a certified one is not counted as held by the worker.
// Reliable messages as the member's data path hands them over: views into
// the read they came in, numbered by a "dqsn" not yet written, without
// "cmssub".
struct Reads {
  static constexpr zoxqm_u32 kReadBytes = 160 * 1024;
  std::vector<_zoxqmBuffer> reads;
  std::vector<std::vector<zoxqm_u8>> before;  // each read's bytes as it came
  ~Reads() {
    for (_zoxqmBuffer b : reads) _zoxqmBuffer_Release(b);
  }

  static std::vector<zoxqm_u8> wire(const std::string& body) {
    zoxqmMsg built = nullptr;
    EXPECT_EQ(_zoxqmMsg_CreateWithEnvelope(&built, "q.a", nullptr, 64), ZOXQM_OK);
    EXPECT_EQ(
        zoxqmMsg_AddOpaqueEx(built, "payload", body.data(), static_cast<zoxqm_u32>(body.size()), 0),
        ZOXQM_OK);
    const void* p = nullptr;
    EXPECT_EQ(zoxqmMsg_GetAsEnvelopeBytes(built, &p), ZOXQM_OK);
    const auto* b = static_cast<const zoxqm_u8*>(p);
    const zoxqm_u32 n = (zoxqm_u32{b[0]} << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
    std::vector<zoxqm_u8> out(b, b + n);
    zoxqmMsg_Destroy(built);
    return out;
  }

  // One read holding the messages of `bodies` one after another.
  std::vector<zoxqmMsg> read(const std::vector<std::string>& bodies) {
    _zoxqmBuffer b = _zoxqmBuffer_Create(kReadBytes);
    EXPECT_NE(b, nullptr);
    reads.push_back(b);
    std::vector<zoxqm_u32> offsets;
    zoxqm_u32 at = 0;
    for (const std::string& body : bodies) {
      const std::vector<zoxqm_u8> w = wire(body);
      memcpy(b->data + at, w.data(), w.size());
      offsets.push_back(at);
      at += static_cast<zoxqm_u32>((w.size() + 7) & ~size_t{7});
    }
    before.emplace_back(b->data, b->data + at);
    std::vector<zoxqmMsg> msgs;
    for (zoxqm_u32 off : offsets) {
      zoxqmMsg m = nullptr;
      EXPECT_EQ(_zoxqmMsg_CreateFromBuffer(&m, b, off), ZOXQM_OK);
      EXPECT_EQ(_zoxqmMsg_ConvertEnvelopeToData(m), ZOXQM_OK);
      msgs.push_back(m);
    }
    return msgs;
  }

  bool unchanged() const {
    for (size_t i = 0; i < reads.size(); ++i)
      if (memcmp(reads[i]->data, before[i].data(), before[i].size()) != 0) return false;
    return true;
  }
};

// As the member hands a reliable message to the engine, then lets it go.
zoxqm_status handOver(Engine& e, zoxqmMsg m, zoxqm_u32 dqsn) {
  EXPECT_EQ(_zoxqmMsg_DeferEnvelopeU32(m, "dqsn", dqsn), ZOXQM_OK);
  _zoxqmcmqTaskStamp stamp;
  stamp.prepare = true;
  EXPECT_TRUE(_zoxqmcmqScheduler_TakeDqsn(m, &stamp));
  EXPECT_FALSE(_zoxqmcmqScheduler_TakeDqsn(m, &stamp)) << "taken twice";
  const zoxqm_status st = _zoxqmcmqScheduler_Deliver(&e.s, m, &stamp);
  _zoxqmMsg_Release(m);
  return st;
}

// The size a task of that body has when numbered and prepared at once.
zoxqm_u32 taskSize(const std::string& body, const char* worker) {
  Reads r;
  zoxqmMsg m = r.read({body})[0];
  EXPECT_EQ(_zoxqmMsg_AddEnvelopeU32(m, "dqsn", 1), ZOXQM_OK);
  EXPECT_EQ(_zoxqmcmq_PrepareTask(m), ZOXQM_OK);
  EXPECT_EQ(_zoxqmcmq_AddressTask(m, worker, 0), ZOXQM_OK);
  zoxqm_u32 size = 0;
  EXPECT_EQ(zoxqmMsg_GetByteSize(m, &size), ZOXQM_OK);
  _zoxqmMsg_Release(m);
  return size;
}

// Waiting reliable messages hold the read they came in and nothing is
// written into it; at assignment each task gets its own number and
// "cmssub" once, however often a send failed first; a message handed to
// another scheduler reads as a task would.
TEST(QueueAssignment, ReliableMessagesWaitInTheirRead) {
  OpenLibrary lib;
  ASSERT_TRUE(lib.opened);
  for (const bool failFirst : {false, true}) {
    SCOPED_TRACE(failFirst ? "the first sends fail" : "sent at once");
    Engine e;
    Reads r;
    std::vector<std::string> bodies;
    for (int i = 0; i < 40; ++i)
      bodies.push_back(std::string(100 + i, static_cast<char>('a' + i % 26)));
    const std::vector<zoxqmMsg> msgs = r.read(bodies);
    for (size_t i = 0; i < msgs.size(); ++i)
      ASSERT_EQ(handOver(e, msgs[i], 1000 + static_cast<zoxqm_u32>(i)), ZOXQM_OK);
    ASSERT_EQ(e.s.wait.size(), bodies.size());
    EXPECT_EQ(e.s.pins.size(), 1u);
    EXPECT_EQ(e.s.pinnedBytes, _zoxqmBuffer_Capacity(r.reads[0]));
    for (const _zoxqmcmqWaitEntry& w : e.s.wait) EXPECT_EQ(w.held.wire, r.reads[0]);

    zoxqmMsg handed = nullptr;
    ASSERT_EQ(_zoxqmcmqScheduler_WaitingTask(e.s.wait.front(), &handed), ZOXQM_OK);
    _zoxqmcmqTaskFields t;
    _zoxqmcmq_ReadTask(handed, &t);
    char subject[ZOXQMCMQ_SUBJECT_BUF + 1] = "";
    if (t.hasSubject) _zoxqmSubject_ToString(subject, sizeof subject, t.subject);
    EXPECT_STREQ(subject, "q.a");
    EXPECT_EQ(t.dqsn, 1000u);
    _zoxqmMsg_Release(handed);
    EXPECT_TRUE(r.unchanged());

    if (failFirst) {
      e.io.sendStatus = ZOXQM_DAEMON_NOT_CONNECTED;
      e.status("w1", 100, 5, kQA);
      ASSERT_EQ(e.s.wait.size(), bodies.size());
      _zoxqmcmqScheduler_FlushMsgs(&e.s);
      ASSERT_EQ(e.s.wait.size(), bodies.size());
      e.io.sendStatus = ZOXQM_OK;
      _zoxqmcmqScheduler_FlushMsgs(&e.s);
    } else {
      e.status("w1", 100, 5, kQA);
    }
    EXPECT_TRUE(e.s.wait.empty());
    EXPECT_TRUE(e.s.pins.empty());
    EXPECT_EQ(e.s.pinnedBytes, 0u);
    EXPECT_TRUE(r.unchanged()) << "a task was written into the read it came in";
    ASSERT_EQ(e.io.payloads.size(), bodies.size());
    for (size_t i = 0; i < bodies.size(); ++i) {
      EXPECT_EQ(e.io.sent[i], "w1:q.a");
      EXPECT_EQ(e.io.payloads[i], bodies[i]);
      EXPECT_EQ(e.io.dqsns[i], 1000 + i);
      EXPECT_EQ(e.io.sizes[i], taskSize(bodies[i], "w1")) << "task " << i;
    }
    EXPECT_EQ(r.reads[0]->refs, 1u) << "the read is still held";
  }
  // One without a subject to give it is refused, not left to block the
  // head of the queue.
  Engine e;
  zoxqmMsg m = nullptr;
  ASSERT_EQ(_zoxqmMsg_CreateWithEnvelope(&m, nullptr, nullptr, 16), ZOXQM_OK);
  _zoxqmcmqTaskStamp stamp;
  stamp.prepare = true;
  EXPECT_EQ(_zoxqmcmqScheduler_Deliver(&e.s, m, &stamp), ZOXQM_INVALID_MSG);
  EXPECT_TRUE(e.s.wait.empty());
  zoxqmMsg_Destroy(m);
}

// A reliable message as received whose envelope carries task fields of its
// own ("cmssub" named by the publisher, of either type, "cmsub", "seqh"):
// assigned after waiting it goes out byte for byte as when a worker was
// ready on its arrival, so what the wait entry remembers of its first read
// never stands in for fields that are there.
TEST(QueueAssignment, WaitingReliableMessagesGoOutAsIfAssignedOnArrival) {
  OpenLibrary lib;
  ASSERT_TRUE(lib.opened);
  const auto subjectField = [](zoxqmMsg m, const char* name, const char* text) {
    zoxqm_u8 wire[ZOXQM_SUBJECT_MAX_LENGTH + 1];
    ASSERT_GT(_zoxqmSubject_InitFromString(wire, sizeof wire, text), 0);
    zoxqmMsgField f{};
    f.name = name;
    f.type = ZOXQMMSG_TYPE_SUBJECT;
    f.count = 1;
    f.size = (zoxqm_u32{wire[0]} << 8) | wire[1];
    f.data.buf = wire;
    ASSERT_EQ(_zoxqmMsg_SetEnvelopeField(m, &f), ZOXQM_OK);
  };
  const struct {
    const char* name;
    bool goes;
    std::function<void(zoxqmMsg)> envelope;
  } rows[] = {
      {"nothing of a task", true, [](zoxqmMsg) {}},
      {"its own \"cmssub\"", true, [&](zoxqmMsg m) { subjectField(m, "cmssub", "q.a.named"); }},
      {"a \"cmssub\" that is no subject", false,
       [](zoxqmMsg m) {
         zoxqmMsgField f{};
         f.name = "cmssub";
         f.type = ZOXQMMSG_TYPE_STRING;
         f.count = 1;
         f.size = 4;
         f.data.str = "q.a";
         ASSERT_EQ(_zoxqmMsg_SetEnvelopeField(m, &f), ZOXQM_OK);
       }},
      {"a \"cmsub\" to take out", true, [&](zoxqmMsg m) { subjectField(m, "cmsub", "q.a"); }},
      {"a \"seqh\"", true,
       [](zoxqmMsg m) {
         zoxqmMsgField f{};
         f.name = "seqh";
         f.type = ZOXQMMSG_TYPE_U64;
         f.count = 1;
         f.size = 8;
         f.data.u64 = 12;
         ASSERT_EQ(_zoxqmMsg_SetEnvelopeField(m, &f), ZOXQM_OK);
       }},
  };
  const auto received = [](const std::function<void(zoxqmMsg)>& envelope) {
    zoxqmMsg built = nullptr;
    EXPECT_EQ(_zoxqmMsg_CreateWithEnvelope(&built, "q.a", nullptr, 64), ZOXQM_OK);
    EXPECT_EQ(zoxqmMsg_AddOpaqueEx(built, "payload", "body", 4, 0), ZOXQM_OK);
    envelope(built);
    const void* p = nullptr;
    EXPECT_EQ(zoxqmMsg_GetAsEnvelopeBytes(built, &p), ZOXQM_OK);
    zoxqmMsg m = nullptr;
    EXPECT_EQ(zoxqmMsg_CreateFromBytes(&m, p), ZOXQM_OK);
    EXPECT_EQ(_zoxqmMsg_ConvertEnvelopeToData(m), ZOXQM_OK);
    zoxqmMsg_Destroy(built);
    return m;
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::vector<std::pair<std::string, zoxqm_u8>> subs{{"q.a", 2}, {"q.a.named", 2}};
    Engine atOnce;
    atOnce.status("w1", 4, 5, subs);
    const zoxqm_status direct = handOver(atOnce, received(r.envelope), 7);
    ASSERT_FALSE(HasFatalFailure());
    Engine later;
    const zoxqm_status waited = handOver(later, received(r.envelope), 7);
    ASSERT_EQ(waited, ZOXQM_OK);
    ASSERT_EQ(later.s.wait.size(), 1u);
    later.status("w1", 4, 5, subs);
    EXPECT_EQ(direct, ZOXQM_OK);
    EXPECT_EQ(later.sent(), atOnce.sent());
    EXPECT_EQ(later.io.wires, atOnce.io.wires);
    EXPECT_EQ(later.s.wait.size(), atOnce.s.wait.size());
    if (r.goes) {
      ASSERT_EQ(later.io.wires.size(), 1u);
      EXPECT_EQ(later.io.dqsns, std::vector<zoxqm_u32>{7});
    } else {
      EXPECT_TRUE(later.io.wires.empty()) << "a subject of another type is not replaced";
    }
  }
}

// A message alone in a large read would keep all of it while it waits:
// what the wait queue holds beyond twice its bytes stays within a slack and
// the read that came last, the lone messages of older reads wait in copies
// of their own, a flood in one read shares it, and every one still goes
// out whole.
TEST(QueueAssignment, WhatWaitingMessagesPinIsBounded) {
  OpenLibrary lib;
  ASSERT_TRUE(lib.opened);
  Engine e;
  Reads r;
  const int kLone = 40;  // 6.4 MiB of reads for 40 small messages
  for (int i = 0; i < kLone; ++i) {
    const std::vector<zoxqmMsg> msgs = r.read({std::string(120, static_cast<char>('a' + i % 26))});
    ASSERT_EQ(handOver(e, msgs[0], static_cast<zoxqm_u32>(i)), ZOXQM_OK);
    EXPECT_LE(e.s.pinnedExcess, kZoxqmcmqPinSlack + Reads::kReadBytes) << "message " << i;
    EXPECT_LE(e.s.pinnedBytes, 2 * e.s.waitCurrentBytes + kZoxqmcmqPinSlack +
                                   (kZoxqmcmqPinPage + Reads::kReadBytes) * e.s.pins.size())
        << "message " << i;
  }
  size_t held = 0;
  for (int i = 0; i < kLone; ++i) held += r.reads[i]->refs > 1 ? 1 : 0;
  EXPECT_LE(held, kZoxqmcmqPinSlack / Reads::kReadBytes + 1);
  // A flood in one read shares it however large the read is.
  const std::vector<zoxqmMsg> flood = r.read(std::vector<std::string>(500, std::string(200, 'f')));
  for (zoxqmMsg m : flood) ASSERT_EQ(handOver(e, m, 7), ZOXQM_OK);
  EXPECT_LE(e.s.pinnedExcess, kZoxqmcmqPinSlack + Reads::kReadBytes);
  EXPECT_EQ(r.reads.back()->refs, 1u + flood.size()) << "the flood's read is held, not copied";
  EXPECT_TRUE(r.unchanged());

  e.status("w1", 1000, 5, kQA);
  EXPECT_TRUE(e.s.wait.empty());
  EXPECT_EQ(e.s.pinnedBytes, 0u);
  ASSERT_EQ(e.io.payloads.size(), kLone + flood.size());
  for (int i = 0; i < kLone; ++i) {
    EXPECT_EQ(e.io.payloads[i], std::string(120, static_cast<char>('a' + i % 26)));
    EXPECT_EQ(e.io.dqsns[i], static_cast<zoxqm_u32>(i));
  }
  for (const _zoxqmBuffer b : r.reads) EXPECT_EQ(b->refs, 1u);

  // Cleared with the role: nothing stays pinned.
  Engine c;
  Reads more;
  for (zoxqmMsg m : more.read(std::vector<std::string>(10, "x")))
    ASSERT_EQ(handOver(c, m, 1), ZOXQM_OK);
  EXPECT_EQ(more.reads[0]->refs, 11u);
  _zoxqmcmqScheduler_ClearActive(&c.s);
  EXPECT_TRUE(c.s.pins.empty());
  EXPECT_EQ(c.s.pinnedBytes, 0u);
  EXPECT_EQ(more.reads[0]->refs, 1u);
}

// Reads that each carry a few messages (a flood read as it trickles in):
// once they pin too much, each read's waiting messages move together into
// one buffer of their own and the read is let go; the bound holds, every
// message keeps its place, bytes and number, and a read still filling (the
// last) is left alone.
TEST(QueueAssignment, AReadsWaitingMessagesMoveOutTogether) {
  OpenLibrary lib;
  ASSERT_TRUE(lib.opened);
  Engine e;
  Reads r;
  const int kReads = 30, kPerRead = 12;  // 4.7 MiB of reads for 360 messages
  std::vector<std::string> bodies;
  zoxqm_u32 n = 0;
  for (int i = 0; i < kReads; ++i) {
    std::vector<std::string> read;
    for (int j = 0; j < kPerRead; ++j)
      read.push_back(std::to_string(i) + "/" + std::to_string(j) + std::string(100, 'r'));
    bodies.insert(bodies.end(), read.begin(), read.end());
    for (zoxqmMsg m : r.read(read)) ASSERT_EQ(handOver(e, m, ++n), ZOXQM_OK);
    EXPECT_LE(e.s.pinnedExcess, kZoxqmcmqPinSlack + Reads::kReadBytes) << "read " << i;
  }
  ASSERT_EQ(e.s.wait.size(), bodies.size());
  // Most reads are let go, and their messages share a buffer a read: far
  // fewer buffers than messages, each holding little beyond its bytes.
  size_t readsHeld = 0;
  for (_zoxqmBuffer b : r.reads) readsHeld += b->refs > 1 ? 1 : 0;
  EXPECT_LE(readsHeld, kZoxqmcmqPinSlack / Reads::kReadBytes + 2);
  EXPECT_LE(e.s.pins.size(), static_cast<size_t>(kReads) + 1);
  for (const _zoxqmcmqWaitEntry& w : e.s.wait) {
    const bool inRead = std::find(r.reads.begin(), r.reads.end(), w.held.wire) != r.reads.end();
    if (!inRead) {
      const _zoxqmcmqPin& p = e.s.pins.at(w.held.wire);
      EXPECT_GT(p.entries, 1u) << "moved with the other messages of its read";
      EXPECT_EQ(p.excess(), 0u);
    }
  }
  EXPECT_EQ(r.reads.back()->refs, 1u + kPerRead) << "the last read is left to fill";
  EXPECT_TRUE(r.unchanged());

  e.status("w1", 1000, 5, kQA);
  EXPECT_TRUE(e.s.wait.empty());
  EXPECT_EQ(e.s.pinnedBytes, 0u);
  EXPECT_EQ(e.io.payloads, bodies);
  ASSERT_EQ(e.io.dqsns.size(), bodies.size());
  for (size_t i = 0; i < e.io.dqsns.size(); ++i)
    EXPECT_EQ(e.io.dqsns[i], static_cast<zoxqm_u32>(i + 1));
  for (const _zoxqmBuffer b : r.reads) EXPECT_EQ(b->refs, 1u);
}

TEST(QueueAssignment, TasksOfReportsHandledTogetherGoInOneWrite) {
  OpenLibrary lib;
  ASSERT_TRUE(lib.opened);
  for (bool certified : {true, false}) {
    for (bool fails : {false, true}) {
      SCOPED_TRACE(std::string(certified ? "certified" : "reliable") +
                   (fails ? ", the write fails" : ""));
      Engine e;
      e.status("w1", 2, 5, kQA);
      for (zoxqm_u64 n = 1; n <= 5; ++n)
        ASSERT_EQ(certified ? e.deliver("q.a", n) : e.publish("q.a"), ZOXQM_OK);
      ASSERT_EQ(e.io.sent.size(), 2u) << "1 and 2 go one by one";
      const auto bytes = [&] {
        zoxqm_u64 sum = 0;
        for (const _zoxqmcmqWaitEntry& w : e.s.wait) sum += w.size;
        return sum;
      };
      const zoxqm_u64 waitingBefore = bytes();
      e.io.failBatches = fails;
      _zoxqmcmqScheduler_BeginBatch(&e.s);
      for (zoxqm_u64 n : {1, 2})
        _zoxqmcmqScheduler_Complete(&e.s, "w1", Engine::report(certified ? n : 0));
      _zoxqmcmqScheduler_EndBatch(&e.s);
      EXPECT_EQ(e.io.batches, std::vector<zoxqm_u32>{2});
      const auto tail = [&] {
        const auto& l = e.io.log;
        std::string out;
        for (const std::string& x : l)
          if (x.rfind("w1<", 0) == 0) out += (out.empty() ? "" : " ") + x;
        return out;
      };
      // Reliable messages have no number.
      const std::string fourSent = certified ? "w1<1 w1<2 w1<3 w1<4" : "w1<0 w1<0 w1<0 w1<0";
      if (!fails) {
        EXPECT_EQ(e.io.sent.size(), 4u);
        EXPECT_EQ(tail(), fourSent);
        EXPECT_EQ(e.s.wait.size(), 1u);
        EXPECT_EQ(e.slots("w1"), 0);
        continue;
      }
      EXPECT_EQ(e.io.sent.size(), 2u);
      ASSERT_EQ(e.s.wait.size(), 3u);
      EXPECT_EQ(e.waiting(), certified ? "3 4 5" : "0 0 0");
      EXPECT_EQ(e.s.waitCurrentBytes, bytes());
      EXPECT_GE(e.s.waitCurrentBytes, waitingBefore);
      EXPECT_EQ(e.slots("w1"), 2);
      EXPECT_TRUE(e.s.members.at("w1")->active.empty());
      // The next flush writes them, once each.
      e.io.failBatches = false;
      _zoxqmcmqScheduler_FlushMsgs(&e.s);
      EXPECT_EQ(e.io.sent.size(), 4u);
      EXPECT_EQ(tail(), fourSent);
      EXPECT_EQ(e.s.members.at("w1")->active.size(), certified ? 2u : 0u);
      EXPECT_EQ(e.slots("w1"), 0);
      EXPECT_EQ(e.s.wait.size(), 1u);
    }
  }
}

// The task tracking as traces: what the workers report and the task check
// against what goes out (tasks, acknowledgements, REASSIGN) and what is
// left waiting, head first.
TEST(QueueTracking, ReportsChecksAndWorkersGivenUp) {
  OpenLibrary lib;
  ASSERT_TRUE(lib.opened);
  struct Row {
    const char* name;
    zoxqm_f64 completeTime;
    zoxqm_u32 max;                   // of w1 (w2, when `second`, has the same)
    bool second;                     // w2 reports after the messages went to w1
    zoxqm_u32 tasks;                 // certified messages 1..tasks, all to w1 first
    std::vector<std::string> steps;  // "acc|cmp|rej <n> [seqh]", "bare" (complete
                                     // without names), "chk <times>", "gone"
    const char* want;                // the log after the assignments
    const char* waiting;
    zoxqm_i32 w1Slots;  // -2: w1 forgotten
  };
  const Row rows[] = {
      {"not accepted by the 11th check: every task back, lowest first",
       0,
       3,
       false,
       3,
       {"acc 2", "chk 10"},
       "",
       "",
       0},
      {"not accepted by the 11th check (continued)",
       0,
       3,
       false,
       3,
       {"acc 2", "chk 11"},
       "reassign 3 process accept failure reassign 2 process accept failure "
       "reassign 1 process accept failure",
       "1 2 3",
       -2},
      {"given up with a ready worker: reassigned to it in order",
       0,
       3,
       true,
       2,
       {"chk 11"},
       "reassign 2 process accept failure reassign 1 process accept failure w2<1 w2<2",
       "",
       -2},
      {"complete time 0 never takes an accepted task back",
       0,
       1,
       false,
       1,
       {"acc 1", "chk 100"},
       "",
       "",
       0},
      {"complete time 5: back at the sixth check after acceptance",
       5,
       1,
       false,
       1,
       {"chk 3", "acc 1", "chk 5"},
       "",
       "",
       0},
      {"complete time 5 (continued)",
       5,
       1,
       false,
       1,
       {"chk 3", "acc 1", "chk 6"},
       "reassign 1 process completion timeout",
       "1",
       -2},
      {"a complete acknowledges the publisher and gives the slot back",
       0,
       1,
       false,
       1,
       {"acc 1", "cmp 1"},
       "ack 1 unblocked",
       "",
       1},
      {"a complete for a task not held changes nothing", 0, 1, false, 1, {"cmp 7"}, "", "", 0},
      {"a complete without names gives a slot back", 0, 2, false, 1, {"bare"}, "unblocked", "", 2},
      {"a reject puts the message at the head and tells the standbys",
       0,
       2,
       false,
       2,
       {"rej 2"},
       "reassign 2 process rejected message status w1<2",
       "",
       0},
      {"a reject for a task not held changes nothing", 0, 2, false, 2, {"rej 9"}, "", "", 0},
      {"a worker that goes: its tasks back with the session's reason",
       0,
       2,
       false,
       2,
       {"acc 1", "gone"},
       "reassign 2 process unavailable reassign 1 process unavailable",
       "1 2",
       -2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Engine e;
    e.s.completeTime = r.completeTime;
    e.status("w1", r.max, 5, kQA);
    for (zoxqm_u64 n = 1; n <= r.tasks; ++n) ASSERT_EQ(e.deliver("q.a", n), ZOXQM_OK);
    if (r.second) e.status("w2", r.max, 5, kQA);
    e.io.log.clear();
    for (const std::string& step : r.steps) {
      char verb[8] = "";
      unsigned long long n = 0, seqh = 0;
      ASSERT_GE(sscanf(step.c_str(), "%7s %llu %llu", verb, &n, &seqh), 1);
      const std::string v = verb;
      if (v == "acc") _zoxqmcmqScheduler_Accept(&e.s, "w1", Engine::report(n, "q.a", seqh));
      if (v == "cmp") _zoxqmcmqScheduler_Complete(&e.s, "w1", Engine::report(n));
      if (v == "rej") _zoxqmcmqScheduler_Reject(&e.s, "w1", Engine::report(n));
      if (v == "bare") _zoxqmcmqScheduler_Complete(&e.s, "w1", Engine::report(0));
      if (v == "gone") _zoxqmcmqScheduler_MemberGone(&e.s, "w1", rcPeerGone);
      for (unsigned long long i = 0; v == "chk" && i < n; ++i) _zoxqmcmqScheduler_CheckTasks(&e.s);
    }
    std::string log;
    for (const std::string& l : e.io.log) log += (log.empty() ? "" : " ") + l;
    EXPECT_EQ(log, r.want);
    EXPECT_EQ(e.waiting(), r.waiting);
    EXPECT_EQ(e.slots("w1"), r.w1Slots);
  }
}

// What only the publisher's messages show: one completed is no longer
// held, one a worker accepted is not assigned again when its publisher
// sends it anew, and reports from strangers change nothing.
TEST(QueueTracking, HeldMessagesAndStrangers) {
  OpenLibrary lib;
  ASSERT_TRUE(lib.opened);
  Engine e;
  e.status("w1", 4, 5, kQA);
  ASSERT_EQ(e.deliver("q.a", 1), ZOXQM_OK);
  ASSERT_EQ(e.deliver("q.a", 2), ZOXQM_OK);
  ASSERT_EQ(e.deliver("q.a", 3), ZOXQM_OK);  // reliable-free: all three certified
  _zoxqmcmqScheduler_Complete(&e.s, "w1", Engine::report(1));
  // Task 5 was accepted while this scheduler stood by; the publisher sends
  // it again to the scheduler now active: it is in a worker's hands. Task 1
  // is done here and goes out like a new one (the publisher record's
  // acknowledgements keep it from the tracking).
  e.io.isActive = false;
  _zoxqmcmqScheduler_Accept(&e.s, "w1", Engine::report(5));
  e.io.isActive = true;
  e.io.log.clear();
  e.io.takenSeqnos.clear();
  EXPECT_EQ(e.deliver("q.a", 5), ZOXQM_OK);
  EXPECT_EQ(e.deliver("q.a", 1), ZOXQM_OK);
  EXPECT_EQ(e.io.log, (std::vector<std::string>{"w1<1"}));
  // Both count as taken for a publisher sending them again: the one in a
  // worker's hands as much as the one assigned.
  EXPECT_EQ(e.io.takenSeqnos, (std::vector<zoxqm_u64>{5, 1}));
  // Strangers and reports of the wrong worker.
  e.io.log.clear();
  for (const char* who : {"nobody", "w2"}) {
    _zoxqmcmqScheduler_Accept(&e.s, who, Engine::report(3));
    _zoxqmcmqScheduler_Complete(&e.s, who, Engine::report(3));
    _zoxqmcmqScheduler_Reject(&e.s, who, Engine::report(3));
    _zoxqmcmqScheduler_MemberGone(&e.s, who, rcPeerGone);
  }
  e.status("w2", 4, 5, kQA);
  _zoxqmcmqScheduler_Complete(&e.s, "w2", Engine::report(3));
  _zoxqmcmqScheduler_Reject(&e.s, "w2", Engine::report(3));
  EXPECT_TRUE(e.io.log.empty());
  EXPECT_EQ(e.slots("w1"), 0);
  EXPECT_EQ(e.slots("w2"), 4);
  // A task whose message is no longer held is not put back.
  _zoxqmcmqScheduler_ClearActive(&e.s);
  _zoxqmcmqScheduler_MemberGone(&e.s, "w1", rcPeerGone);
  EXPECT_TRUE(e.io.log.empty());
  EXPECT_TRUE(e.s.wait.empty());
}

// Acceptances of tasks the active scheduler did not give that worker. One
// its predecessor assigned (accepted after the change of scheduler) is
// followed: the completion acknowledges it to the publisher, which would
// otherwise never get past it, and it goes back when its worker is given
// up. A late one from a worker given up meanwhile, for a message waiting
// here, is stale and notes nothing: noted, the message would be taken for
// one in a worker's hands when its publisher sends it again, and never
// assigned.
TEST(QueueTracking, TasksOfAFormerSchedulerAndStaleAcceptances) {
  OpenLibrary lib;
  ASSERT_TRUE(lib.opened);
  {
    SCOPED_TRACE("accepted after the change, then completed");
    Engine e;
    e.status("w1", 2, 5, kQA);
    _zoxqmcmqScheduler_Accept(&e.s, "w1", Engine::report(5, "q.a", 3));
    EXPECT_EQ(e.slots("w1"), 1);
    EXPECT_EQ(e.deliver("q.a", 5), ZOXQM_OK);  // the publisher sends it again
    EXPECT_EQ(e.io.takenSeqnos, (std::vector<zoxqm_u64>{5}));
    _zoxqmcmqScheduler_Complete(&e.s, "w1", Engine::report(5));
    EXPECT_EQ(e.io.log, (std::vector<std::string>{"accepted seqh=3", "ack 5", "unblocked"}));
    EXPECT_EQ(e.slots("w1"), 2);
    EXPECT_TRUE(e.s.pubMaps.empty());
  }
  {
    SCOPED_TRACE("accepted after the change, then its worker gone");
    Engine e;
    e.status("w1", 2, 5, kQA);
    _zoxqmcmqScheduler_Accept(&e.s, "w1", Engine::report(5));
    EXPECT_EQ(e.deliver("q.a", 5), ZOXQM_OK);
    e.io.log.clear();
    _zoxqmcmqScheduler_MemberGone(&e.s, "w1", rcPeerGone);
    EXPECT_EQ(e.io.log, (std::vector<std::string>{"reassign 5 process unavailable"}));
    EXPECT_EQ(e.waiting(), "5");
    e.status("w2", 2, 5, kQA);
    EXPECT_EQ(e.sent(), "w2:q.a");
  }
  {
    SCOPED_TRACE("a late acceptance of a task taken back");
    Engine e;
    e.status("w1", 1, 5, kQA);
    ASSERT_EQ(e.deliver("q.a", 1), ZOXQM_OK);
    for (int i = 0; i < 11; ++i) _zoxqmcmqScheduler_CheckTasks(&e.s);
    ASSERT_EQ(e.waiting(), "1");
    // Back without a free slot (its stale task in hand), then its
    // acceptance of the task it lost.
    e.status("w1", 0, 5, kQA);
    e.io.log.clear();
    _zoxqmcmqScheduler_Accept(&e.s, "w1", Engine::report(1));
    EXPECT_TRUE(e.io.log.empty());
    // The scheduler steps down and takes over again; the publisher sends
    // the message anew, and it waits for a worker.
    _zoxqmcmqScheduler_ClearActive(&e.s);
    e.io.takenSeqnos.clear();
    EXPECT_EQ(e.deliver("q.a", 1), ZOXQM_OK);
    EXPECT_EQ(e.waiting(), "1");
    EXPECT_TRUE(e.io.takenSeqnos.empty());
    e.status("w2", 1, 5, kQA);
    EXPECT_EQ(e.sent(), "w1:q.a w2:q.a");
  }
}

// A worker given up while it still works on its tasks (its acceptances
// late under load) keeps them, and comes back with them in hand: it is
// given only the free slots its status names, never a full capacity on
// top of what it holds, and each of its former tasks that ends gives its
// slot back. Given up again and back, it still holds no more than its
// capacity.
TEST(QueueTracking, WorkerBackFromAGiveUpIsGivenOnlyItsFreeSlots) {
  OpenLibrary lib;
  ASSERT_TRUE(lib.opened);
  struct Row {
    const char* name;
    std::optional<zoxqm_u32> free;  // in the status it comes back with
    std::vector<std::string> ends;  // "cmp|rej <n>" of its former tasks
    const char* sent;               // to w1 after it came back
    zoxqm_i32 slots;
    const char* waiting;
  };
  const Row rows[] = {
      {"both former tasks in hand: nothing more", 0, {}, "", 0, "1 2 3"},
      {"one former task done: one slot", 1, {}, "w1:q.a", 0, "2 3"},
      {"no former task: its capacity", 2, {}, "w1:q.a w1:q.a", 0, "3"},
      {"a status without free slots: its capacity", std::nullopt, {}, "w1:q.a w1:q.a", 0, "3"},
      {"more free slots than its capacity: cut to it", 7, {}, "w1:q.a w1:q.a", 0, "3"},
      // The end of a former task whose number it holds anew is taken for
      // the new one's; the count comes out the same.
      {"its former tasks end: their slots come back",
       0,
       {"rej 2", "cmp 1"},
       "w1:q.a w1:q.a",
       0,
       "3"},
      // Only as many as it held: a stale or repeated report changes nothing.
      {"more ends than it held", 1, {"cmp 7", "cmp 7", "rej 9"}, "w1:q.a w1:q.a", 0, "3"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Engine e;
    e.status("w1", 2, 5, kQA);
    for (zoxqm_u64 n = 1; n <= 3; ++n) ASSERT_EQ(e.deliver("q.a", n), ZOXQM_OK);
    ASSERT_EQ(e.sent(), "w1:q.a w1:q.a");
    for (int i = 0; i < 11; ++i) _zoxqmcmqScheduler_CheckTasks(&e.s);
    ASSERT_EQ(e.slots("w1"), -2) << "given up";
    ASSERT_EQ(e.waiting(), "1 2 3");
    e.io.sent.clear();
    e.status("w1", 2, 5, kQA, r.free);
    for (const std::string& end : r.ends) {
      char verb[8] = "";
      unsigned long long n = 0;
      ASSERT_EQ(sscanf(end.c_str(), "%7s %llu", verb, &n), 2);
      if (std::string(verb) == "cmp")
        _zoxqmcmqScheduler_Complete(&e.s, "w1", Engine::report(n));
      else
        _zoxqmcmqScheduler_Reject(&e.s, "w1", Engine::report(n));
    }
    EXPECT_EQ(e.sent(), r.sent);
    EXPECT_EQ(e.slots("w1"), r.slots);
    EXPECT_EQ(e.waiting(), r.waiting);
  }
  {
    SCOPED_TRACE("given up again and back: never more than its capacity in hand");
    Engine e;
    e.status("w1", 2, 5, kQA);
    for (zoxqm_u64 n = 1; n <= 6; ++n) ASSERT_EQ(e.deliver("q.a", n), ZOXQM_OK);
    // It holds every task sent to it (none ends), and each round its
    // acceptances come too late.
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < 11; ++i) _zoxqmcmqScheduler_CheckTasks(&e.s);
      const size_t held = e.io.sent.size();
      e.status("w1", 2, 5, kQA, held >= 2 ? 0 : static_cast<zoxqm_u32>(2 - held));
      EXPECT_LE(e.io.sent.size(), 2u) << "round " << round;
    }
  }
}

// A standby follows the reports without messages: an acceptance takes a
// slot and the completion gives it back, nothing is reassigned.
TEST(QueueTracking, StandbyFollowsAcceptAndComplete) {
  OpenLibrary lib;
  ASSERT_TRUE(lib.opened);
  Engine e;
  e.io.isActive = false;
  e.status("w1", 2, 5, kQA);
  _zoxqmcmqScheduler_Accept(&e.s, "w1", Engine::report(4, "q.a", 3));
  EXPECT_EQ(e.slots("w1"), 1);
  _zoxqmcmqScheduler_Complete(&e.s, "w1", Engine::report(4));
  EXPECT_EQ(e.slots("w1"), 2);
  EXPECT_EQ(e.io.log, (std::vector<std::string>{"accepted seqh=3", "ack 4"}));
  _zoxqmcmqScheduler_Accept(&e.s, "w1", Engine::report(5));
  _zoxqmcmqScheduler_Reject(&e.s, "w1", Engine::report(5));
  _zoxqmcmqScheduler_Accept(&e.s, "w1", Engine::report(6));
  _zoxqmcmqScheduler_MemberGone(&e.s, "w1", rcPeerGone);
  EXPECT_EQ(e.io.log.size(), 4u);  // two acceptances more, no REASSIGN
  EXPECT_TRUE(e.s.pubMaps.empty());
  // An acknowledged number at or above the task's own is no publisher's.
  e.status("w1", 2, 5, kQA);
  e.io.log.clear();
  _zoxqmcmqScheduler_Accept(&e.s, "w1", Engine::report(7, "q.a", 7));
  _zoxqmcmqScheduler_Accept(&e.s, "w1", Engine::report(8, "q.a", zoxqm_u64{1} << 63));
  EXPECT_EQ(e.io.log, (std::vector<std::string>{"accepted seqh=0", "accepted seqh=0"}));
}

}  // namespace

// Reports come in runs from one worker, which is found again without a
// look-up: a worker that left is not found through what the run before
// remembered, and one that came back under the same name is its new
// record (run under ASan, a remembered record of a worker that left reads
// freed memory).
TEST(QueueTracking, AReportFindsTheWorkerAsItIsNow) {
  OpenLibrary lib;
  ASSERT_TRUE(lib.opened);
  Engine e;
  const _zoxqmcmqReportFields bare = Engine::report(0);
  e.status("w1", 2, 5, kQA);
  ASSERT_EQ(e.publish("q.a"), ZOXQM_OK);
  ASSERT_EQ(e.publish("q.a"), ZOXQM_OK);
  ASSERT_EQ(e.slots("w1"), 0);
  _zoxqmcmqScheduler_Complete(&e.s, "w1", bare);
  EXPECT_EQ(e.slots("w1"), 1);
  _zoxqmcmqScheduler_Complete(&e.s, "w2", bare);  // nobody: changes nothing
  _zoxqmcmqScheduler_Complete(&e.s, "w1", bare);
  EXPECT_EQ(e.slots("w1"), 2);
  _zoxqmcmqScheduler_Complete(&e.s, "w1x", bare);  // a longer name it starts
  _zoxqmcmqScheduler_Complete(&e.s, "w", bare);    // a shorter one
  EXPECT_EQ(e.slots("w1"), 2);

  _zoxqmcmqScheduler_MemberGone(&e.s, "w1", rcPeerGone);
  ASSERT_EQ(e.slots("w1"), -2);
  _zoxqmcmqScheduler_Complete(&e.s, "w1", bare);
  _zoxqmcmqScheduler_Accept(&e.s, "w1", bare);
  EXPECT_EQ(e.slots("w1"), -2) << "a report of a worker that left makes none";

  e.status("w2", 3, 5, kQA);
  e.status("w1", 3, 5, kQA);
  ASSERT_EQ(e.publish("q.a"), ZOXQM_OK);
  ASSERT_EQ(e.publish("q.a"), ZOXQM_OK);
  const zoxqm_i32 w1 = e.slots("w1"), w2 = e.slots("w2");
  ASSERT_EQ(w1 + w2, 4) << "two of six slots taken";
  _zoxqmcmqScheduler_Complete(&e.s, "w1", bare);
  _zoxqmcmqScheduler_Complete(&e.s, "w2", bare);
  _zoxqmcmqScheduler_Complete(&e.s, "w1", bare);
  EXPECT_EQ(e.slots("w1"), std::min(3, w1 + 2));
  EXPECT_EQ(e.slots("w2"), std::min(3, w2 + 1));
}
