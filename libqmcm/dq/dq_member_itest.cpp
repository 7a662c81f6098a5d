// ctest-labels: integration concurrency
// ctest-timeout: 300
//
// Queue members over network transports to the qmd program from the build:
// the creation's checks, the election of one scheduler among the members
// with a scheduler weight (ACTIVE and INACTIVE as it goes), the backlog
// limits frozen once the election spoke, and a member of weight 0 that
// never schedules and never listens on the network. Election intervals are
// 0.2 s (heartbeat) and 1 s (activation), five times those for members
// started together under a sanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "dq_peer.hpp"
#include "in_force.hpp"
#include "libqmcm/cm_listener.h"
#include "libqmcm/cm_testkit.hpp"
#include "libqmcm/dq/dq_member.hpp"
#include "qmd_fixture.hpp"
#include "qmd_test_base.hpp"

namespace {

using cmtest::AdvisoryLog;
using cmtest::Locked;
using qmtest::DqPeer;

constexpr double kHeartbeat = 0.2, kActivation = 1.0;

// A member destroyed at the end of the scope.
struct Member {
  Member() = default;
  ~Member() {
    if (id != 0) zoxqmcmTransport_Destroy(id);
  }
  Member(const Member&) = delete;
  Member& operator=(const Member&) = delete;
  // `slower` stretches both election intervals.
  zoxqm_status create(zoxqmTransport t, const char* name, zoxqm_u16 schedulerWeight,
                      zoxqm_u32 workerTasks = 0, double slower = 1.0) {
    return zoxqmcmTransport_CreateDistributedQueueEx(&id, t, name, 1, workerTasks, schedulerWeight,
                                                     kHeartbeat * slower, kActivation * slower);
  }
  bool active() const {
    Locked cm(id);
    return cm && (cm->flags & ZOXQMCM_FLAG_SCHEDULER) != 0;
  }
  zoxqmcmTransport id = 0;
};

class QueueMembers : public qmtest::OnQmd {};

const std::string kActive = "_QM.INFO.QMCM.QUEUE.SCHEDULER.ACTIVE.dq.q";
const std::string kInactive = "_QM.INFO.QMCM.QUEUE.SCHEDULER.INACTIVE.dq.q";

TEST_F(QueueMembers, CreationChecks) {
  const zoxqmTransport t = connect();
  const struct {
    const char* name;
    const char* cmName;
    zoxqm_u16 weight;
    double heartbeat, activation;
    zoxqm_status want;
  } rows[] = {
      {"heartbeat equal to activation", "dq.c", 10, 2, 2, ZOXQM_ARG_CONFLICT},
      {"heartbeat above activation", "dq.c", 10, 3, 2, ZOXQM_ARG_CONFLICT},
      {"activation 0", "dq.c", 10, 1, 0, ZOXQM_INVALID_ARG},
      {"heartbeat 0", "dq.c", 10, 0, 2, ZOXQM_INVALID_ARG},
      {"checked with weight 0 too", "dq.c", 0, 2, 2, ZOXQM_ARG_CONFLICT},
      {"no name", nullptr, 10, 0.2, 1, ZOXQM_ARG_CONFLICT},
      {"a name that is no certified name", "_INBOX.x", 10, 0.2, 1, ZOXQM_INVALID_ARG},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    zoxqmcmTransport id = 0;
    EXPECT_EQ(zoxqmcmTransport_CreateDistributedQueueEx(&id, t, r.cmName, 1, 1, r.weight,
                                                        r.heartbeat, r.activation),
              r.want);
    EXPECT_EQ(id, 0u);
  }
  // A member without scheduler weight has no scheduler settings; a plain
  // certified transport has no queue settings at all.
  Member worker;
  ASSERT_QM_OK(worker.create(t, "dq.c", 0, 2));
  zoxqm_u32 n = 0;
  EXPECT_EQ(zoxqmcmTransport_GetUnassignedMessageCount(worker.id, &n), ZOXQM_INVALID_TRANSPORT);
  EXPECT_EQ(zoxqmcmTransport_SetCompleteTime(worker.id, 1), ZOXQM_INVALID_TRANSPORT);
  EXPECT_QM_OK(zoxqmcmTransport_GetWorkerTasks(worker.id, &n));
  EXPECT_EQ(n, 2u);
  cmtest::CmTransport plain;
  ASSERT_QM_OK(plain.create(t, "dq.plain"));
  EXPECT_EQ(zoxqmcmTransport_SetWorkerWeight(plain.id, 3), ZOXQM_INVALID_TRANSPORT);
  EXPECT_EQ(zoxqmcmTransport_SetWorkerTasks(0, 3), ZOXQM_INVALID_TRANSPORT);
  Member sched;
  ASSERT_QM_OK(sched.create(t, "dq.c2", 5));
  EXPECT_EQ(zoxqmcmTransport_SetCompleteTime(sched.id, -1), ZOXQM_INVALID_ARG);
  EXPECT_QM_OK(zoxqmcmTransport_SetCompleteTime(sched.id, 2.5));
  double ct = 0;
  EXPECT_QM_OK(zoxqmcmTransport_GetCompleteTime(sched.id, &ct));
  EXPECT_EQ(ct, 2.5);
  EXPECT_EQ(zoxqmcmTransport_SetTaskBacklogLimit(sched.id, 2, 5), ZOXQM_INVALID_ARG);
  EXPECT_EQ(zoxqmcmTransport_GetUnassignedMessageCount(sched.id, nullptr), ZOXQM_INVALID_ARG);
}

// Started together means within one activation interval: the heavier
// member's first word must reach the lighter one before the lighter one's
// start window ends, and its heartbeats must keep reaching it within each
// interval after. Under a sanitizer on a loaded machine, making a member
// and handing a message through the daemon took over a second at times,
// and the lighter one rightly took the lead: there the election runs five
// times slower.
constexpr double kTogetherSlower = kInstrumented ? 5.0 : 1.0;

TEST_F(QueueMembers, HigherWeightStartedTogetherIsTheOnlyScheduler) {
  const zoxqmTransport ta = connect(), tb = connect();
  AdvisoryLog advA(ta, "_QM.*.QMCM.QUEUE.>"), advB(tb, "_QM.*.QMCM.QUEUE.>");
  ASSERT_TRUE(advA.ok() && advB.ok());
  Member a, b;
  ASSERT_QM_OK(a.create(ta, "dq.q", 10, 0, kTogetherSlower));
  ASSERT_QM_OK(b.create(tb, "dq.q", 20, 0, kTogetherSlower));
  // Before the election spoke, each may set each limit once.
  EXPECT_QM_OK(zoxqmcmTransport_SetTaskBacklogLimit(b.id, 0, 100));
  EXPECT_EQ(zoxqmcmTransport_SetTaskBacklogLimit(b.id, 0, 100), ZOXQM_NOT_PERMITTED);
  ASSERT_TRUE(advB.waitFor(kActive, 1, 30));
  EXPECT_TRUE(b.active());
  EXPECT_EQ(advB.on(kActive)[0].name, "dq.q");
  // After the election's word the limits stay as they are; the standby was
  // never told anything and still may set them.
  EXPECT_EQ(zoxqmcmTransport_SetTaskBacklogLimit(b.id, 1, 1000), ZOXQM_NOT_PERMITTED);
  EXPECT_FALSE(
      WaitFor([&] { return advA.size() > 0 || a.active(); }, 2 * kActivation * kTogetherSlower));
  EXPECT_QM_OK(zoxqmcmTransport_SetTaskBacklogLimit(a.id, 1, 1000));
  EXPECT_QM_OK(zoxqmcmTransport_SetTaskBacklogLimit(a.id, 0, 10));
}

TEST_F(QueueMembers, ALighterSchedulerStepsDownWhenAHeavierJoins) {
  const zoxqmTransport ta = connect(), tb = connect();
  AdvisoryLog advA(ta, "_QM.*.QMCM.QUEUE.>");
  ASSERT_TRUE(advA.ok());
  Member a;
  ASSERT_QM_OK(a.create(ta, "dq.q", 10));
  ASSERT_TRUE(advA.waitFor(kActive, 1, 30));
  {
    Locked cm(a.id);
    ASSERT_NE(cm->inbox, nullptr) << "the active scheduler has an inbox";
  }
  Member b;
  ASSERT_QM_OK(b.create(tb, "dq.q", 20));
  ASSERT_TRUE(advA.waitFor(kInactive, 1, 30));
  EXPECT_FALSE(a.active());
  ASSERT_TRUE(WaitFor([&] { return b.active(); }, 30));
  EXPECT_EQ(zoxqmcmTransport_SetTaskBacklogLimit(a.id, 0, 10), ZOXQM_NOT_PERMITTED);
  // The heavier one goes: the lighter one is the scheduler again.
  zoxqmcmTransport_Destroy(b.id);
  b.id = 0;
  ASSERT_TRUE(advA.waitFor(kActive, 2, 30));
  EXPECT_TRUE(a.active());
}

// A scheduler stepping down makes a new inbox; when that fails it stays
// without one, and at its next ACTIVATE it cannot make one either: it
// leaves the election and the next member in line is elected.
TEST_F(QueueMembers, AMemberWithoutAnInboxAtActivateLeavesTheElection) {
  const zoxqmTransport ta = connect(), tb = connect(), tc = connect();
  AdvisoryLog advA(ta, "_QM.*.QMCM.QUEUE.>"), advC(tc, "_QM.*.QMCM.QUEUE.>");
  ASSERT_TRUE(advA.ok() && advC.ok());
  Member a, c;
  ASSERT_QM_OK(a.create(ta, "dq.q", 10));
  ASSERT_TRUE(advA.waitFor(kActive, 1, 30));
  ASSERT_QM_OK(c.create(tc, "dq.q", 5));
  // a's alone: under load the election may make another member the
  // scheduler for a moment, and its step-down makes an inbox too.
  _zoxqmcmq_FailInboxesForTests(a.id, 2);
  Member b;
  ASSERT_QM_OK(b.create(tb, "dq.q", 20));
  ASSERT_TRUE(advA.waitFor(kInactive, 1, 30));
  ASSERT_TRUE(WaitFor([&] { return b.active(); }, 30));
  {
    Locked cm(a.id);
    EXPECT_EQ(cm->inbox, nullptr) << "the new inbox failed";
  }
  zoxqmcmTransport_Destroy(b.id);
  b.id = 0;
  // a is told ACTIVATE first (weight 10 over 5), fails, and steps aside.
  ASSERT_TRUE(advA.waitFor(kInactive, 2, 30));
  ASSERT_TRUE(advC.waitFor(kActive, 1, 30));
  _zoxqmcmq_FailInboxesForTests(0, 0);
  EXPECT_TRUE(c.active());
  EXPECT_FALSE(a.active());
  EXPECT_EQ(advA.count(kActive), 1u) << "a never became the scheduler again";
  Locked cm(a.id);
  EXPECT_EQ(cm->cmq->schedId->ftId, 0u) << "a left the election";
}

TEST_F(QueueMembers, WeightZeroNeverSchedulesNorListensOnTheNetwork) {
  const zoxqmTransport t = connect();
  AdvisoryLog adv(t, "_QM.*.QMCM.QUEUE.>");
  ASSERT_TRUE(adv.ok());
  Member w;
  ASSERT_QM_OK(w.create(t, "dq.q", 0, 2));
  zoxqmcmEvent listener = 0;
  ASSERT_QM_OK(zoxqmcmEvent_CreateListener(
      &listener, ZOXQM_DEFAULT_QUEUE, [](zoxqmcmEvent, zoxqmMsg, void*) {}, w.id, "dq.work",
      nullptr));
  EXPECT_FALSE(WaitFor([&] { return adv.size() > 0 || w.active(); }, 2 * kActivation));
  {
    Locked cm(w.id);
    _zoxqmDpa all = _zoxqmSublist_All(cm->activeSubList);
    ASSERT_NE(all, nullptr);
    for (zoxqm_u32 i = 0; i < all->nU; ++i)
      EXPECT_EQ(static_cast<_zoxqmcmSub>(all->a[i])->qmLID, 0u) << "no network listener";
  }
  EXPECT_QM_OK(zoxqmcmEvent_DestroyEx(listener, ZOXQM_FALSE, nullptr));
}

void ignore(zoxqmcmEvent, zoxqmMsg, void*) {}

// A listener of the application on a member: on the active scheduler it
// receives the queue's messages from the network.
struct Listener {
  Listener(zoxqmcmTransport member, const char* subject) {
    EXPECT_QM_OK(
        zoxqmcmEvent_CreateListener(&id, ZOXQM_DEFAULT_QUEUE, ignore, member, subject, nullptr));
  }
  ~Listener() {
    if (id != 0) zoxqmcmEvent_DestroyEx(id, ZOXQM_FALSE, nullptr);
  }
  zoxqmcmEvent id = 0;
};

// Whether the member's scheduler knows the worker (its own worker part
// counts among them too).
bool knows(zoxqmcmTransport id, const DqPeer& w) {
  Locked cm(id);
  return cm && cm->cmq != nullptr && cm->cmq->schedId != nullptr &&
         cm->cmq->schedId->members.count(w.key()) != 0;
}

zoxqm_u32 unassigned(zoxqmcmTransport id) {
  zoxqm_u32 n = 0;
  EXPECT_QM_OK(zoxqmcmTransport_GetUnassignedMessageCount(id, &n));
  return n;
}

zoxqm_status publish(zoxqmTransport t, const char* subject, const std::string& text) {
  zoxqmMsg m = nullptr;
  zoxqmMsg_Create(&m);
  zoxqmMsg_AddStringEx(m, "text", text.c_str(), 0);
  zoxqmMsg_SetSendSubject(m, subject);
  const zoxqm_status s = zoxqmTransport_Send(t, m);
  zoxqmMsg_Destroy(m);
  return s;
}

std::string bodies(const std::vector<DqPeer::Task>& tasks) {
  std::string out;
  for (const DqPeer::Task& t : tasks) out += (out.empty() ? "" : " ") + t.body;
  return out;
}

TEST_F(QueueMembers, ActiveSchedulerAssignsToScriptedWorkersInTurns) {
  const zoxqmTransport ta = connect(), tb = connect(), tc = connect(), td = connect();
  AdvisoryLog adv(ta, "_QM.*.QMCM.QUEUE.>");
  ASSERT_TRUE(adv.ok());
  Member s;
  ASSERT_QM_OK(s.create(ta, "dq.q", 10));
  Listener listener(s.id, "dq.work");
  ASSERT_TRUE(adv.waitFor(kActive, 1, 30));
  // The advisory is raised in this process: the network listener made at
  // the activation may not be in force yet when another transport
  // publishes.
  ASSERT_TRUE(qmtest::ListenersInForce(ta));
  DqPeer w1(tb, "dq.q"), w2(tc, "dq.q");
  ASSERT_TRUE(w1.ok() && w2.ok());
  ASSERT_QM_OK(w1.sendStatus(2, 5, {{"dq.work", 2}}));
  ASSERT_TRUE(WaitFor([&] { return knows(s.id, w1); }, 30));
  ASSERT_QM_OK(w2.sendStatus(2, 5, {{"dq.work", 2}}));
  ASSERT_TRUE(WaitFor([&] { return knows(s.id, w2); }, 30));
  for (int i = 1; i <= 5; ++i) ASSERT_QM_OK(publish(td, "dq.work", "m" + std::to_string(i)));
  ASSERT_TRUE(w1.waitForTasks(2));
  ASSERT_TRUE(w2.waitForTasks(2));
  ASSERT_TRUE(WaitFor([&] { return unassigned(s.id) == 1; }, 30));
  EXPECT_EQ(bodies(w1.tasks()), "m1 m3");
  EXPECT_EQ(bodies(w2.tasks()), "m2 m4");
  const DqPeer::Task t = w1.tasks()[0];
  EXPECT_EQ(t.sub, w1.inbox());
  EXPECT_EQ(t.cmssub, "dq.work");
  EXPECT_TRUE(t.hasDqsn);
  EXPECT_FALSE(t.hasCmsub);
  EXPECT_FALSE(t.hasSeql) << "a reliable message";
  // A completion gives the slot back: the waiting message goes.
  ASSERT_QM_OK(w1.sendCompleted(t));
  ASSERT_TRUE(w1.waitForTasks(3));
  EXPECT_EQ(bodies(w1.tasks()), "m1 m3 m5");
  EXPECT_TRUE(WaitFor([&] { return unassigned(s.id) == 0; }, 30));
  // A leaving worker is forgotten.
  ASSERT_QM_OK(w2.sendLeaving());
  EXPECT_TRUE(WaitFor([&] { return !knows(s.id, w2); }, 30));
}

// Tasks of two subjects published back to back reach the scheduler's
// dispatcher together, whether they wait (no worker yet) or go straight to
// a worker: each keeps its own subject, their order and runs once.
TEST_F(QueueMembers, AFloodOfTwoSubjectsKeepsEachTasksSubjectAndTheOrder) {
  const zoxqmTransport ta = connect(), tb = connect(), td = connect();
  AdvisoryLog adv(ta, "_QM.*.QMCM.QUEUE.>");
  ASSERT_TRUE(adv.ok());
  Member s;
  ASSERT_QM_OK(s.create(ta, "dq.q", 10));
  Listener la(s.id, "dq.a"), lb(s.id, "dq.b");
  ASSERT_TRUE(adv.waitFor(kActive, 1, 30));
  ASSERT_TRUE(qmtest::ListenersInForce(ta));
  constexpr int kEach = 40;  // a half before the worker, a half after
  std::string want;
  auto flood = [&](int from, int to) {
    for (int i = from; i < to; ++i)
      for (const char* sub : {"dq.a", "dq.b"}) {
        const std::string body = std::string(sub) + "#" + std::to_string(i);
        ASSERT_QM_OK(publish(td, sub, body));
        want += (want.empty() ? "" : " ") + body;
      }
  };
  flood(0, kEach / 2);
  ASSERT_TRUE(WaitFor([&] { return unassigned(s.id) == kEach; }, 30));
  DqPeer w(tb, "dq.q");
  ASSERT_TRUE(w.ok());
  ASSERT_QM_OK(w.sendStatus(3 * kEach, 5, {{"dq.a", 2}, {"dq.b", 2}}));
  ASSERT_TRUE(w.waitForTasks(kEach));
  flood(kEach / 2, kEach);
  ASSERT_TRUE(w.waitForTasks(2 * kEach));
  const std::vector<DqPeer::Task> got = w.tasks();
  EXPECT_EQ(bodies(got), want);
  for (const DqPeer::Task& t : got)
    EXPECT_EQ(t.cmssub, t.body.substr(0, t.body.find('#'))) << t.body;
  EXPECT_EQ(unassigned(s.id), 0u);
}

TEST_F(QueueMembers, OnlyTheActiveSchedulerRegistersWithTheCertifiedPublisher) {
  const zoxqmTransport ta = connect(), tb = connect(), tc = connect(), td = connect();
  AdvisoryLog advA(ta, "_QM.*.QMCM.>"), advB(tb, "_QM.*.QMCM.>");
  ASSERT_TRUE(advA.ok() && advB.ok());
  Member standby, active;
  ASSERT_QM_OK(active.create(ta, "dq.q", 20));
  Listener la(active.id, "dq.cert");
  ASSERT_TRUE(advA.waitFor(kActive, 1, 30));
  ASSERT_QM_OK(standby.create(tb, "dq.q", 10));
  Listener lb(standby.id, "dq.cert");
  // The scheduler's network listener and the standby's mirror listeners
  // are in force before the publisher and the scheduler send to them.
  ASSERT_TRUE(qmtest::ListenersInForce(ta) && qmtest::ListenersInForce(tb));
  DqPeer w(tc, "dq.q");
  ASSERT_QM_OK(w.sendStatus(4, 5, {{"dq.cert", 2}}));
  ASSERT_TRUE(WaitFor([&] { return knows(active.id, w); }, 30));
  cmtest::CmTransport pub;
  ASSERT_QM_OK(pub.create(td, "dq.pub"));
  const auto send = [&](int i) {
    zoxqmMsg m = nullptr;
    zoxqmMsg_Create(&m);
    zoxqmMsg_AddStringEx(m, "text", ("c" + std::to_string(i)).c_str(), 0);
    zoxqmMsg_SetSendSubject(m, "dq.cert");
    const zoxqm_status st = zoxqmcmTransport_Send(pub.id, m);
    zoxqmMsg_Destroy(m);
    return st;
  };
  // The first message makes the scheduler register; those after it are
  // certified tasks.
  ASSERT_QM_OK(send(1));
  const std::string certified = "_QM.INFO.QMCM.REGISTRATION.CERTIFIED.dq.cert";
  ASSERT_TRUE(advA.waitFor(certified, 1, 30));
  for (int i = 2; i <= 4; ++i) ASSERT_QM_OK(send(i));
  ASSERT_TRUE(w.waitForTasks(4));
  EXPECT_EQ(bodies(w.tasks()), "c1 c2 c3 c4");
  for (size_t i = 1; i < 4; ++i) {
    const DqPeer::Task t = w.tasks()[i];
    EXPECT_TRUE(t.hasSeql);
    EXPECT_EQ(t.seql, i + 1);
    EXPECT_EQ(t.cmnam, "dq.pub");
    EXPECT_EQ(t.cmssub, "dq.cert");
    EXPECT_FALSE(t.hasCmsub);
  }
  // The standby never registers itself: it has no network listener and
  // learns the registration from the scheduler's REGISTERED, raising the
  // one CERTIFIED advisory locally.
  EXPECT_TRUE(advB.waitFor(certified, 1, 30));
  EXPECT_EQ(advB.count(certified), 1u);
  {
    Locked cm(standby.id);
    for (_zoxqmcmSub sub : _zoxqmcmSub_All(cm.get())) EXPECT_EQ(sub->qmLID, 0u);
  }
  EXPECT_EQ(advB.count(kActive), 0u);
}

// A full wait queue refuses a certified message (70): the member's record
// of that publisher keeps it and what follows in its green room, and
// resumes from there when the scheduler says UNBLOCKED.
TEST_F(QueueMembers, AFullWaitQueueHoldsACertifiedPublisherUntilUnblocked) {
  const zoxqmTransport ta = connect(), tc = connect(), td = connect();
  AdvisoryLog adv(ta, "_QM.*.QMCM.>");
  AdvisoryLog unblocked(ZOXQM_PROCESS_TRANSPORT, "_QMCMQ.SCHEDULER.UNBLOCKED.>");
  // The scheduler listens on the network once elected: its first message
  // is sent after the daemon has that listener.
  AdvisoryLog listening(tc, "_QM.INFO.SYSTEM.LISTEN.START.dq.cert");
  ASSERT_TRUE(adv.ok() && unblocked.ok() && listening.ok());
  Member s;
  ASSERT_QM_OK(s.create(ta, "dq.q", 10));
  ASSERT_QM_OK(zoxqmcmTransport_SetTaskBacklogLimit(s.id, 0, 2));
  Listener listener(s.id, "dq.cert");
  ASSERT_TRUE(adv.waitFor(kActive, 1, 30));
  ASSERT_TRUE(listening.waitFor("_QM.INFO.SYSTEM.LISTEN.START.dq.cert", 1, 30));
  cmtest::CmTransport pub;
  ASSERT_QM_OK(pub.create(td, "dq.pub"));
  const auto send = [&](int i) {
    zoxqmMsg m = nullptr;
    zoxqmMsg_Create(&m);
    zoxqmMsg_AddStringEx(m, "text", ("c" + std::to_string(i)).c_str(), 0);
    zoxqmMsg_SetSendSubject(m, "dq.cert");
    const zoxqm_status st = zoxqmcmTransport_Send(pub.id, m);
    zoxqmMsg_Destroy(m);
    return st;
  };
  ASSERT_QM_OK(send(1));
  ASSERT_TRUE(adv.waitFor("_QM.INFO.QMCM.REGISTRATION.CERTIFIED.dq.cert", 1, 30));
  ASSERT_TRUE(WaitFor([&] { return unassigned(s.id) == 1; }, 30));
  // No worker yet: c2 fills the wait queue, c3 finds it full.
  for (int i = 2; i <= 6; ++i) ASSERT_QM_OK(send(i));
  const std::string overflow = "_QM.WARN.QMCM.QUEUE.SCHEDULER.OVERFLOW.dq.q";
  ASSERT_TRUE(adv.waitFor(overflow, 1, 30));
  EXPECT_EQ(unassigned(s.id), 2u) << "the limit holds";
  EXPECT_EQ(unblocked.size(), 0u);
  // A worker with room: the two waiting go, UNBLOCKED follows, and the
  // held messages come out of the green room in order.
  DqPeer w(tc, "dq.q");
  ASSERT_TRUE(w.ok());
  ASSERT_QM_OK(w.sendStatus(10, 5, {{"dq.cert", 2}}));
  ASSERT_TRUE(w.waitForTasks(6)) << bodies(w.tasks());
  EXPECT_EQ(bodies(w.tasks()), "c1 c2 c3 c4 c5 c6");
  EXPECT_TRUE(unblocked.waitFor("_QMCMQ.SCHEDULER.UNBLOCKED.dq.q", 1, 30));
  EXPECT_EQ(unassigned(s.id), 0u);
  {
    Locked cm(s.id);
    for (_zoxqmcmSub sub : _zoxqmcmSub_All(cm.get()))
      for (_zoxqmcmPub p : sub->cpSet) {
        EXPECT_EQ(p->schedulerWaitQFull, 0u) << p->name;
        EXPECT_TRUE(p->greenRoom.empty()) << p->name;
      }
  }
}

std::string workerKey(zoxqmcmTransport id) {
  Locked cm(id);
  return cm && cm->cmq != nullptr && cm->cmq->workId != nullptr
             ? std::string(cm->cmq->workId->inbox).substr(7)
             : "";
}

bool knowsKey(zoxqmcmTransport id, const std::string& key) {
  Locked cm(id);
  return cm && cm->cmq != nullptr && cm->cmq->schedId != nullptr &&
         cm->cmq->schedId->members.count(key) != 0;
}

std::atomic<int> completions{0};
void completed(zoxqmcmTransport, void*) { ++completions; }

TEST_F(QueueMembers, DestroyedMembersLeaveAndTheOrderlyExitCompletes) {
  const zoxqmTransport ta = connect(), tb = connect();
  AdvisoryLog adv(ta, "_QM.*.QMCM.QUEUE.>");
  ASSERT_TRUE(adv.ok());
  Member s, w;
  ASSERT_QM_OK(s.create(ta, "dq.q", 20));
  ASSERT_TRUE(adv.waitFor(kActive, 1, 30));
  ASSERT_QM_OK(w.create(tb, "dq.q", 0, 2));
  const std::string key = workerKey(w.id);
  ASSERT_FALSE(key.empty());
  // The worker reports itself when a listener appears.
  Listener l(w.id, "dq.work");
  ASSERT_TRUE(WaitFor([&] { return knowsKey(s.id, key); }, 30));
  // Destroyed at once, it still sends its leaving notice.
  l.id = 0;  // goes with the member
  ASSERT_QM_OK(zoxqmcmTransport_Destroy(w.id));
  w.id = 0;
  EXPECT_TRUE(WaitFor([&] { return !knowsKey(s.id, key); }, 30));
  // The orderly exit of the scheduler completes once.
  completions = 0;
  ASSERT_QM_OK(zoxqmcmTransport_DestroyEx(s.id, completed, nullptr));
  s.id = 0;
  EXPECT_TRUE(WaitFor([&] { return completions.load() == 1; }, 30));
  EXPECT_EQ(zoxqmcmTransport_SetWorkerWeight(s.id, 1), ZOXQM_INVALID_TRANSPORT);
}

// The scheduler part's link for what the workers send it: made with the
// part, to the member's daemon, and closed at either end of the member.
zoxqmTransport workerLink(zoxqmcmTransport id) {
  Locked cm(id);
  return cm && cm->cmq != nullptr && cm->cmq->schedId != nullptr ? cm->cmq->schedId->link : 0;
}

std::string daemonOf(zoxqmTransport t) {
  const char* d = nullptr;
  return zoxqmTransport_GetDaemon(t, &d) == ZOXQM_OK && d != nullptr ? d : "(none)";
}

// What workers send the scheduler (statuses, reports, the ends of their
// sessions) comes on a link of the scheduler part's own, not behind the
// publishers' flood on the member's: the member's transport takes none of
// it, the workers' link reaches the same daemon and carries a worker's
// status, reports and leaving notice through, and it goes with the member
// however the member ends. Without a second link (the connection failed)
// all of it stays on the member's transport, which the member's end leaves
// to the application. A member that never schedules makes none.
TEST_F(QueueMembers, WorkersReachTheSchedulerOnALinkOfItsOwnThatEndsWithTheMember) {
  const zoxqmTransport ta = connect(), tb = connect(), td = connect();
  const std::string completedSubject = "_QMCMQ.TASK_COMPLETED.dq.q";
  const struct {
    const char* name;
    bool orderly, refused;
  } rows[] = {
      {"destroyed at once", false, false},
      {"orderly exit", true, false},
      {"no second link: the member's own", true, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    AdvisoryLog adv(ta, "_QM.*.QMCM.QUEUE.>");
    ASSERT_TRUE(adv.ok());
    Member s;
    _zoxqmcmq_RefuseWorkerLinksForTests(r.refused);
    const zoxqm_status made = s.create(ta, "dq.q", 10);
    _zoxqmcmq_RefuseWorkerLinksForTests(false);
    ASSERT_QM_OK(made);
    const zoxqmTransport link = workerLink(s.id);
    ASSERT_NE(link, 0u);
    EXPECT_EQ(link == ta, r.refused);
    EXPECT_EQ(daemonOf(link), daemonOf(ta));
    EXPECT_TRUE(zoxqmTransport_HasInterest(link, completedSubject.c_str()));
    EXPECT_EQ(zoxqmTransport_HasInterest(ta, completedSubject.c_str()) != 0, r.refused);
    Listener listener(s.id, "dq.work");
    ASSERT_TRUE(adv.waitFor(kActive, 1, 30));
    ASSERT_TRUE(qmtest::ListenersInForce(ta));
    DqPeer w(tb, "dq.q");
    ASSERT_TRUE(w.ok());
    ASSERT_QM_OK(w.sendStatus(1, 5, {{"dq.work", 2}}));
    ASSERT_TRUE(WaitFor([&] { return knows(s.id, w); }, 30));
    ASSERT_QM_OK(publish(td, "dq.work", "m1"));
    ASSERT_QM_OK(publish(td, "dq.work", "m2"));
    ASSERT_TRUE(w.waitForTasks(1));
    // The one slot comes back only by the completion.
    ASSERT_QM_OK(w.sendCompleted(w.tasks()[0]));
    ASSERT_TRUE(w.waitForTasks(2));
    EXPECT_EQ(bodies(w.tasks()), "m1 m2");
    ASSERT_QM_OK(w.sendLeaving());
    ASSERT_TRUE(WaitFor([&] { return !knows(s.id, w); }, 30));
    listener.id = 0;  // goes with the member
    if (r.orderly) {
      completions = 0;
      ASSERT_QM_OK(zoxqmcmTransport_DestroyEx(s.id, completed, nullptr));
      s.id = 0;
      ASSERT_TRUE(WaitFor([&] { return completions.load() == 1; }, 30));
    } else {
      ASSERT_QM_OK(zoxqmcmTransport_Destroy(s.id));
      s.id = 0;
    }
    if (r.refused)
      EXPECT_NE(daemonOf(ta), "(none)") << "the application's transport went with the member";
    else
      EXPECT_EQ(daemonOf(link), "(none)") << "the workers' link outlived the member";
  }
  Member worker;
  ASSERT_QM_OK(worker.create(ta, "dq.q", 0, 2));
  EXPECT_EQ(workerLink(worker.id), 0u);
}

}  // namespace
