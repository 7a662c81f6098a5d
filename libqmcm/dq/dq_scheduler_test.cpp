// ctest-labels: unit
// ctest-timeout: 120
//
// The scheduler's assignment engine driven by scripted worker statuses and
// data messages, with a recording stand-in for the member around it: who
// gets each message, what waits, the backlog limits with OVERFLOW and
// UNBLOCKED, the lonely re-sync, and the worker table under many workers.
#include "libqmcm/dq/dq_scheduler.hpp"

#include <gtest/gtest.h>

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
  std::vector<std::string> sent;  // "<worker>:<subject>[:seqh=<n>]"
  std::vector<std::string> overflows;
  int unblockedCount = 0;
  std::set<std::string> watched;
  zoxqm_u64 acked = 0;
  bool dying = false;
  zoxqm_status sendStatus = ZOXQM_OK;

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
    return ZOXQM_OK;
  }
  zoxqm_u64 ackedSeqno(const zoxqm_u8*, const char*) override { return acked; }
  void overflow(const _zoxqmcmqTaskNames& t) override {
    overflows.push_back(std::string(t.subject) + "/" + t.sender + "/" + std::to_string(t.seqno));
  }
  void unblocked() override { ++unblockedCount; }
  void watch(const char* name) override { watched.insert(name); }
  void unwatch(const char* name) override { watched.erase(name); }
  bool destroying() override { return dying; }
};

struct Engine {
  RecordingIo io;
  __zoxqmcmqScheduler s;
  Engine() { s.io = &io; }

  // A worker status: capacity, weight, free slots and subjects with their
  // list values (1 listening, 2 new, 3 going).
  _zoxqmcmqMember status(const std::string& name, zoxqm_u32 max, zoxqm_u32 weight,
                         std::vector<std::pair<std::string, zoxqm_u8>> subs, zoxqm_u32 tasks = 0) {
    zoxqmMsg list = nullptr;
    zoxqmMsg_Create(&list);
    for (const auto& [subject, value] : subs) (void)_zoxqmcmq_SetSub(list, subject.c_str(), value);
    _zoxqmcmqWorkerStatus st{};
    st.key = name.c_str();
    st.max = max;
    st.weight = weight;
    st.hasTasks = ZOXQM_TRUE;
    st.tasks = tasks;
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

}  // namespace
