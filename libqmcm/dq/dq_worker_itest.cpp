// ctest-labels: integration concurrency
// ctest-timeout: 300
//
// The worker side of a queue member against a scripted scheduler on the
// qmd program from the build: its status as tasks come and go, what it
// does with each task at its inbox (accepted and run on the listener's
// queue, rejected, or dropped), explicit confirmation, and the leaving
// handshake of an orderly exit. Then real members: an elected scheduler
// and three workers share a stream so that each message is processed once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cm_wire.hpp"
#include "dq_peer.hpp"
#include "in_force.hpp"
#include "libqm/msg/msg.h"
#include "libqmcm/cm_listener.h"
#include "libqmcm/cm_peer.h"
#include "libqmcm/cm_testkit.hpp"
#include "libqmcm/dq/dq_member.hpp"
#include "qmd_fixture.hpp"
#include "qmd_test_base.hpp"

namespace {

using cmtest::AdvisoryLog;
using cmtest::Locked;

constexpr double kHeartbeat = 0.2, kActivation = 1.0;
const char* const kQueue = "dq.w";

// What a worker told the schedulers.
struct Report {
  std::string kind;  // ACCEPTED, COMPLETED, REJECTED, STATUS
  std::string from;  // reply subject
  zoxqm_u32 dqsn = 0;
  std::string cmssub, cmnam;
  zoxqm_u64 seql = 0;
  zoxqm_u32 crt = 0;
  std::string cmsubs;  // "subject=value ..." in order
  zoxqm_u32 fields = 0, max = 0, tasks = 0, weight = 0;
  std::string returnName;
};

// A scripted scheduler: records every report and status of the queue's
// workers, sends tasks to a worker's inbox and, when told, acknowledges
// leaving notices.
class ScriptedScheduler {
 public:
  explicit ScriptedScheduler(zoxqmTransport t) : t_(t) {
    ok_ = zoxqmQueue_Create(&queue_) == ZOXQM_OK &&
          zoxqmEvent_CreateListener(&event_, queue_, OnReport, t, "_QMCMQ.*.dq.w", this) ==
              ZOXQM_OK &&
          zoxqmDispatcher_Create(&dispatcher_, queue_) == ZOXQM_OK;
  }
  ~ScriptedScheduler() {
    if (event_ != 0) zoxqmEvent_Destroy(event_);
    if (dispatcher_ != 0) zoxqmDispatcher_Destroy(dispatcher_);
    if (queue_ != 0) zoxqmQueue_Destroy(queue_);
  }
  bool ok() const { return ok_; }
  std::atomic<bool> ackExits{false};

  std::vector<Report> of(const std::string& kind) const {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<Report> out;
    for (const Report& r : seen_)
      if (r.kind == kind) out.push_back(r);
    return out;
  }
  bool waitFor(const std::string& kind, size_t n, double seconds = 30) const {
    return WaitFor([&] { return of(kind).size() >= n; }, seconds);
  }
  std::vector<Report> all() const {
    std::lock_guard<std::mutex> g(mu_);
    return seen_;
  }
  void clear() {
    std::lock_guard<std::mutex> g(mu_);
    seen_.clear();
  }
  // Until a probe sent on `from` reaches this scheduler: its subscription
  // is then in force in the daemon, and a worker on `from` sending its
  // first status cannot overtake it (two connections keep no order
  // between them).
  bool heardFrom(zoxqmTransport from) {
    return WaitFor(
        [&] {
          zoxqmMsg m = nullptr;
          zoxqmMsg_Create(&m);
          zoxqmMsg_SetSendSubject(m, "_QMCMQ.PROBE.dq.w");
          (void)zoxqmTransport_Send(from, m);
          zoxqmMsg_Destroy(m);
          return WaitFor([&] { return !of("PROBE").empty(); }, 0.5);
        },
        30);
  }

  // A task as an active scheduler sends it: certified when seqno is above
  // 0 (publisher "dq.pub", its inbox `ret`).
  zoxqm_status sendTask(const std::string& inbox, const std::string& subject, zoxqm_u64 seqno,
                        zoxqm_u32 dqsn, const std::string& ret = "_INBOX.dq.pub.1") {
    qmtest::CmData d;
    d.pointToPoint = true;
    d.withSeql = d.withName = d.withReturn = seqno > 0;
    if (seqno == 0) d.crt.reset();
    zoxqmMsg m = qmtest::cmwire::BuildData("dq.pub", ret, inbox, subject, seqno > 0 ? seqno : 1, d);
    qmtest::cmwire::EnvU32(m, "dqsn", dqsn);
    _zoxqmMsg_ClearEnvelopeCheck(m);
    const zoxqm_status s = zoxqmTransport_Send(t_, m);
    zoxqmMsg_Destroy(m);
    return s;
  }
  // A message at the inbox that names no task subject.
  zoxqm_status sendStray(const std::string& inbox) {
    zoxqmMsg m = nullptr;
    zoxqmMsg_Create(&m);
    zoxqmMsg_AddU32Ex(m, "n", 1, 0);
    zoxqmMsg_SetSendSubject(m, inbox.c_str());
    const zoxqm_status s = zoxqmTransport_Send(t_, m);
    zoxqmMsg_Destroy(m);
    return s;
  }

 private:
  static std::string subjectText(const zoxqmMsgField& f) {
    char text[ZOXQM_SUBJECT_MAX_LENGTH + 1] = "";
    if (f.type == ZOXQMMSG_TYPE_SUBJECT)
      _zoxqmSubject_ToString(text, sizeof text, static_cast<const zoxqm_u8*>(f.data.buf));
    return text;
  }

  static void OnReport(zoxqmEvent, zoxqmMsg m, void* closure) {
    auto* self = static_cast<ScriptedScheduler*>(closure);
    const char* s = nullptr;
    Report r;
    if (zoxqmMsg_GetSendSubject(m, &s) != ZOXQM_OK || s == nullptr) return;
    const std::string subject = s;
    if (subject.rfind("_QMCMQ.TASK_", 0) == 0)
      r.kind = subject.substr(12, subject.find('.', 12) - 12);
    else if (subject.rfind("_QMCMQ.WORKER_STATUS.", 0) == 0)
      r.kind = "STATUS";
    else if (subject == "_QMCMQ.PROBE.dq.w")
      r.kind = "PROBE";
    else
      return;
    if (zoxqmMsg_GetReplySubject(m, &s) == ZOXQM_OK && s != nullptr) r.from = s;
    zoxqmMsg_GetNumFields(m, &r.fields);
    zoxqmMsgField f{};
    if (zoxqmMsg_GetFieldEx(m, "cmssub", &f, 0) == ZOXQM_OK) r.cmssub = subjectText(f);
    if (zoxqmMsg_GetStringEx(m, "cmnam", &s, 0) == ZOXQM_OK) r.cmnam = s;
    if (zoxqmMsg_GetFieldEx(m, "seql", &f, 0) == ZOXQM_OK)
      r.seql = f.type == ZOXQMMSG_TYPE_U32 ? f.data.u32 : f.data.u64;
    zoxqmMsg_GetU32Ex(m, "dqsn", &r.dqsn, 0);
    zoxqmMsg_GetU32Ex(m, "crt", &r.crt, 0);
    zoxqmMsg_GetU32Ex(m, "max", &r.max, 0);
    zoxqmMsg_GetU32Ex(m, "tasks", &r.tasks, 0);
    zoxqmMsg_GetU32Ex(m, "weight", &r.weight, 0);
    zoxqmMsg subs = nullptr;
    if (zoxqmMsg_GetMsgEx(m, "cmsubs", &subs, 0) == ZOXQM_OK && subs != nullptr) {
      zoxqm_u32 n = 0;
      zoxqmMsg_GetNumFields(subs, &n);
      for (zoxqm_u32 i = 0; i < n; ++i) {
        if (zoxqmMsg_GetFieldByIndex(subs, &f, i) != ZOXQM_OK) continue;
        r.cmsubs += (r.cmsubs.empty() ? "" : " ") + std::string(f.name) + "=" +
                    std::to_string(static_cast<unsigned>(f.data.u8));
      }
    }
    if (_zoxqmMsg_GetEnvelopeField(m, "FIELD_CM_RETURN_NAME", &f) == ZOXQM_OK &&
        f.type == ZOXQMMSG_TYPE_STRING)
      r.returnName = f.data.str;
    {
      std::lock_guard<std::mutex> g(self->mu_);
      self->seen_.push_back(r);
    }
    if (self->ackExits && !r.returnName.empty()) {
      zoxqmMsg ack = nullptr;
      zoxqmMsg_Create(&ack);
      zoxqmMsg_AddU32Ex(ack, "QMCMQ_EXIT_ACK", 1, 0);
      zoxqmMsg_SetSendSubject(ack, r.returnName.c_str());
      zoxqmTransport_Send(self->t_, ack);
      zoxqmMsg_Destroy(ack);
    }
  }

  zoxqmTransport t_;
  bool ok_ = false;
  zoxqmQueue queue_ = 0;
  zoxqmEvent event_ = 0;
  zoxqmDispatcher dispatcher_ = 0;
  mutable std::mutex mu_;
  std::vector<Report> seen_;
};

// What the application's callback saw: subject and "dqsn" of each task,
// and, for a listener that confirms explicitly, the message kept.
struct Deliveries {
  struct Seen {
    std::string subject;
    zoxqm_u32 dqsn = 0;
    zoxqmMsg kept = nullptr;
  };
  explicit Deliveries(bool keep = false) : keep_(keep) {
    ok_ = zoxqmQueue_Create(&queue) == ZOXQM_OK &&
          zoxqmDispatcher_Create(&dispatcher_, queue) == ZOXQM_OK;
  }
  ~Deliveries() {
    if (dispatcher_ != 0) zoxqmDispatcher_Destroy(dispatcher_);
    if (queue != 0) zoxqmQueue_Destroy(queue);
    for (Seen& s : seen_)
      if (s.kept != nullptr) _zoxqmMsg_Release(s.kept);
  }
  static void OnTask(zoxqmcmEvent, zoxqmMsg m, void* closure) {
    auto* self = static_cast<Deliveries*>(closure);
    Seen s;
    const char* subject = nullptr;
    if (zoxqmMsg_GetSendSubject(m, &subject) == ZOXQM_OK && subject != nullptr) s.subject = subject;
    zoxqmMsgField f{};
    if (_zoxqmMsg_GetEnvelopeField(m, "dqsn", &f) == ZOXQM_OK) s.dqsn = f.data.u32;
    if (self->keep_ && _zoxqmMsg_CopyShell(&s.kept, m) != ZOXQM_OK) s.kept = nullptr;
    std::lock_guard<std::mutex> g(self->mu_);
    self->seen_.push_back(s);
  }
  std::vector<Seen> seen() const {
    std::lock_guard<std::mutex> g(mu_);
    return seen_;
  }
  bool waitFor(size_t n, double seconds = 30) const {
    return WaitFor([&] { return seen().size() >= n; }, seconds);
  }
  bool ok() const { return ok_; }
  zoxqmQueue queue = 0;

 private:
  bool keep_;
  bool ok_ = false;
  zoxqmDispatcher dispatcher_ = 0;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

// A worker-only member (scheduler weight 0).
struct Worker {
  ~Worker() {
    if (id != 0) zoxqmcmTransport_Destroy(id);
  }
  zoxqm_status create(zoxqmTransport t, zoxqm_u32 tasks, zoxqm_u16 schedulerWeight = 0,
                      const char* name = kQueue) {
    return zoxqmcmTransport_CreateDistributedQueueEx(&id, t, name, 1, tasks, schedulerWeight,
                                                     kHeartbeat, kActivation);
  }
  std::string inbox() const {
    Locked cm(id);
    return cm && cm->cmq != nullptr && cm->cmq->workId != nullptr ? cm->cmq->workId->inbox : "";
  }
  zoxqm_u32 freeSlots() const {
    Locked cm(id);
    return cm && cm->cmq != nullptr && cm->cmq->workId != nullptr ? cm->cmq->workId->tasks : 0;
  }
  // Gives the listener of `subject` a record of the publisher "dq.pub", as
  // a standby's mirror would.
  bool knowPublisher(const std::string& subject) {
    Locked cm(id);
    zoxqm_u8 wire[ZOXQM_SUBJECT_MAX_LENGTH + 1];
    if (!cm || _zoxqmSubject_InitFromString(wire, sizeof wire, subject.c_str()) <= 0) return false;
    _zoxqmcmSub sub = _zoxqmcm_FindSubscription(cm.get(), wire);
    if (sub == nullptr) {
      // A wildcard listener's child for the subject.
      _zoxqmDpa hits = _zoxqmSublist_Get(cm->activeSubList, wire);
      for (zoxqm_u32 i = 0; hits != nullptr && i < hits->nU && sub == nullptr; ++i)
        if (static_cast<_zoxqmcmSub>(hits->a[i])->isWildCard)
          sub = _zoxqmcmSub_AddChild(static_cast<_zoxqmcmSub>(hits->a[i]), wire);
    }
    return sub != nullptr &&
           _zoxqmcmSub_AddPublisher(sub, "dq.pub", nullptr, 1000, 0, ZOXQM_FALSE) != nullptr;
  }
  zoxqmcmTransport id = 0;
};

struct Listener {
  Listener(zoxqmcmTransport member, const char* subject, Deliveries& d, bool explicitConfirm) {
    EXPECT_QM_OK(
        zoxqmcmEvent_CreateListener(&id, d.queue, Deliveries::OnTask, member, subject, &d));
    if (explicitConfirm) EXPECT_QM_OK(zoxqmcmEvent_SetExplicitConfirm(id));
  }
  ~Listener() { destroy(); }
  void destroy() {
    if (id != 0) zoxqmcmEvent_DestroyEx(id, ZOXQM_FALSE, nullptr);
    id = 0;
  }
  zoxqmcmEvent id = 0;
};

class QueueWorker : public qmtest::OnQmd {};

// The last status the worker sent, after making it send one more.
Report statusNow(ScriptedScheduler& s, Worker& w) {
  const size_t before = s.of("STATUS").size();
  zoxqm_u32 weight = 0;
  EXPECT_QM_OK(zoxqmcmTransport_GetWorkerWeight(w.id, &weight));
  EXPECT_QM_OK(zoxqmcmTransport_SetWorkerWeight(w.id, weight == 1 ? 2 : 1));
  EXPECT_TRUE(s.waitFor("STATUS", before + 1));
  return s.of("STATUS").back();
}

// Until the worker reports `cmsubs`: a status sent after its listeners
// says both transports' subscriptions are in the daemon (it takes a
// session's messages in order), so a task sent then cannot reach the
// daemon before the worker's inbox is in force.
bool inForce(ScriptedScheduler& s, Worker& w, const std::string& cmsubs) {
  return WaitFor([&] { return statusNow(s, w).cmsubs == cmsubs; }, 30);
}

TEST_F(QueueWorker, StatusFollowsTasksCapacityAndListeners) {
  const zoxqmTransport ts = connect(), tw = connect();
  ScriptedScheduler s(ts);
  ASSERT_TRUE(s.ok());
  // The first status is checked below: it must not go out before the
  // scheduler's subscription is in force.
  ASSERT_TRUE(s.heardFrom(tw));
  Worker w;
  ASSERT_QM_OK(w.create(tw, 2));
  Deliveries d;
  ASSERT_TRUE(d.ok());
  {
    // A first listener: "cmsubs" says new (2), then listening (1).
    Listener l(w.id, "dq.a", d, true);
    // Reliable tasks too wait for the application.
    ASSERT_QM_OK(_zoxqmcmEvent_SetExplicitCompleteForNonCertifiedMessages(l.id));
    ASSERT_TRUE(s.waitFor("STATUS", 1));
    EXPECT_EQ(s.of("STATUS")[0].cmsubs, "dq.a=2");
    EXPECT_EQ(statusNow(s, w).cmsubs, "dq.a=1");
    // Capacity 2 with two tasks in hand: no free slot; a completion gives
    // one back.
    ASSERT_QM_OK(s.sendTask(w.inbox(), "dq.a", 0, 11));
    ASSERT_QM_OK(s.sendTask(w.inbox(), "dq.a", 0, 12));
    ASSERT_TRUE(d.waitFor(2));
    ASSERT_TRUE(WaitFor([&] { return w.freeSlots() == 0; }, 30));
    Report r = statusNow(s, w);
    EXPECT_EQ(r.max, 2u);
    EXPECT_EQ(r.tasks, 0u);
    {
      Locked cm(w.id);
      _zoxqmcmq_Complete(cm.get(), nullptr, nullptr, 0, 0, 11);  // without certified fields
    }
    EXPECT_EQ(statusNow(s, w).tasks, 1u);
    // A larger capacity adds the difference to the free slots; a smaller
    // one leaves them as they are.
    const auto reports = [&](zoxqm_u32 max, zoxqm_u32 tasks) {
      return WaitFor(
          [&] {
            for (const Report& x : s.of("STATUS"))
              if (x.max == max && x.tasks == tasks) return true;
            return false;
          },
          30);
    };
    ASSERT_QM_OK(zoxqmcmTransport_SetWorkerTasks(w.id, 5));
    EXPECT_TRUE(reports(5, 4));
    {
      Locked cm(w.id);
      _zoxqmcmq_Complete(cm.get(), nullptr, nullptr, 0, 0, 12);
    }
    ASSERT_QM_OK(zoxqmcmTransport_SetWorkerTasks(w.id, 2));
    EXPECT_TRUE(reports(2, 5));
  }
  // A listener being destroyed says so (3), then it is gone.
  EXPECT_TRUE(WaitFor(
      [&] {
        for (const Report& x : s.of("STATUS"))
          if (x.cmsubs == "dq.a=3") return true;
        return false;
      },
      30));
  EXPECT_EQ(statusNow(s, w).cmsubs, "");
}

TEST_F(QueueWorker, StatusRepeatsWhenLonelyAndAfterAReconnect) {
  const zoxqmTransport ts = connect(), tw = connect();
  ScriptedScheduler s(ts);
  ASSERT_TRUE(s.ok());
  Worker w;
  {
    // 10 s run at 0.05 times: 0.5 s.
    cmtest::PeriodScale scale(0.05);
    ASSERT_QM_OK(w.create(tw, 2));
  }
  Deliveries d;
  Listener l(w.id, "dq.a", d, false);
  // Quiet: the status comes again every period after the first.
  ASSERT_TRUE(s.waitFor("STATUS", 4));
  const size_t before = s.of("STATUS").size();
  {
    Locked cm(w.id);
    _zoxqmcmq_Reconnect(cm.get());
  }
  EXPECT_TRUE(s.waitFor("STATUS", before + 1));
}

// What the worker does with each task at its inbox: the listener and
// publisher record it finds decide between accepted (and run), rejected
// with its current subscriptions, or dropped.
TEST_F(QueueWorker, TaskArrival) {
  const zoxqmTransport ts = connect(), tw = connect();
  ScriptedScheduler s(ts);
  ASSERT_TRUE(s.ok());
  Worker w;
  ASSERT_QM_OK(w.create(tw, 1000));
  Deliveries d;
  Listener la(w.id, "dq.a", d, false), lw(w.id, "dq.wild.>", d, false);
  ASSERT_TRUE(w.knowPublisher("dq.a"));
  ASSERT_TRUE(w.knowPublisher("dq.wild.known"));
  const std::string inbox = w.inbox();
  ASSERT_FALSE(inbox.empty());
  ASSERT_TRUE(inForce(s, w, "dq.a=1 dq.wild.>=1"));
  struct Row {
    const char* name;
    const char* subject;
    zoxqm_u64 seqno;        // 0: reliable
    const char* report;     // ACCEPTED or REJECTED
    const char* delivered;  // subject the callback saw, "" for none
    const char* reported;   // "cmssub" of the reports: the listener's
  };
  const Row rows[] = {
      {"reliable on a listened subject", "dq.a", 0, "ACCEPTED", "dq.a", "dq.a"},
      {"certified with the publisher known", "dq.a", 7, "ACCEPTED", "dq.a", "dq.a"},
      {"a subject nobody listens to", "dq.b", 0, "REJECTED", "", "dq.b"},
      {"certified on a subject nobody listens to", "dq.b", 8, "REJECTED", "", "dq.b"},
      {"certified from a publisher unknown here", "dq.wild.new", 9, "REJECTED", "", "dq.wild.new"},
      {"reliable under a wildcard listener", "dq.wild.x", 0, "ACCEPTED", "dq.wild.x", "dq.wild.>"},
      {"certified under a wildcard listener, its child knows the publisher", "dq.wild.known", 10,
       "ACCEPTED", "dq.wild.known", "dq.wild.known"},
  };
  zoxqm_u32 dqsn = 100;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    s.clear();
    const size_t delivered = d.seen().size();
    ASSERT_QM_OK(s.sendTask(inbox, r.subject, r.seqno, ++dqsn));
    ASSERT_TRUE(s.waitFor(r.report, 1));
    const Report rep = s.of(r.report)[0];
    EXPECT_EQ(rep.dqsn, dqsn);
    EXPECT_EQ(rep.from, inbox);
    EXPECT_EQ(rep.cmssub, r.reported);
    EXPECT_EQ(rep.cmnam, r.seqno > 0 ? "dq.pub" : "");
    EXPECT_EQ(rep.seql, r.seqno);
    if (std::string(r.report) == "REJECTED") {
      EXPECT_EQ(rep.cmsubs, "dq.a=1 dq.wild.>=1") << "the worker's current subscriptions";
      continue;
    }
    // Run on the listener's queue under the published subject, then done.
    ASSERT_TRUE(d.waitFor(delivered + 1));
    EXPECT_EQ(d.seen().back().subject, r.delivered);
    EXPECT_EQ(d.seen().back().dqsn, dqsn);
    ASSERT_TRUE(s.waitFor("COMPLETED", 1));
    const Report done = s.of("COMPLETED")[0];
    EXPECT_EQ(done.dqsn, dqsn);
    EXPECT_EQ(done.cmssub, r.reported);
    EXPECT_EQ(done.seql, r.seqno);
    EXPECT_EQ(done.crt, r.seqno > 0 ? 1000u : 0u);
  }
  EXPECT_EQ(w.freeSlots(), 1000u) << "every slot taken came back";

  // A task's "cmret" is where its publisher is now.
  s.clear();
  ASSERT_QM_OK(s.sendTask(inbox, "dq.a", 20, 200, "_INBOX.dq.pub.moved"));
  ASSERT_TRUE(WaitFor(
      [&] {
        Locked cm(w.id);
        _zoxqmcmPeer p = _zoxqmcmPeer_FindByName(cm.get(), "dq.pub");
        return p != nullptr && p->inbox != nullptr &&
               std::string(p->inbox) == "_INBOX.dq.pub.moved";
      },
      30));

  // Messages without task subject: dropped, nothing reported, no slot
  // counted (a flood of them too).
  ASSERT_TRUE(s.waitFor("COMPLETED", 1));
  s.clear();
  for (int i = 0; i < 10000; ++i) ASSERT_QM_OK(s.sendStray(inbox));
  // A task after them shows they were all handled.
  ASSERT_QM_OK(s.sendTask(inbox, "dq.a", 0, 300));
  ASSERT_TRUE(s.waitFor("COMPLETED", 1, 60));
  EXPECT_TRUE(s.of("REJECTED").empty());
  EXPECT_EQ(s.of("ACCEPTED").size(), 1u);
  EXPECT_EQ(w.freeSlots(), 1000u);
}

// A task accepted at the inbox whose publisher record goes before it runs
// on the listener's queue (the scheduler's mirror told the worker that the
// registration ended): it cannot run, and it goes back to the scheduler as
// rejected, its slot free again. The listener's queue is dispatched by hand
// so that the task waits there while the record goes.
TEST_F(QueueWorker, ATaskWhosePublisherRecordWentBeforeItRanGoesBack) {
  const zoxqmTransport ts = connect(), tw = connect();
  ScriptedScheduler s(ts);
  ASSERT_TRUE(s.ok());
  Worker w;
  ASSERT_QM_OK(w.create(tw, 2));
  Deliveries d;
  zoxqmQueue held = 0;
  ASSERT_QM_OK(zoxqmQueue_Create(&held));
  zoxqmcmEvent listener = 0;
  ASSERT_QM_OK(zoxqmcmEvent_CreateListener(&listener, held, Deliveries::OnTask, w.id, "dq.a", &d));
  ASSERT_TRUE(w.knowPublisher("dq.a"));
  const std::string inbox = w.inbox();
  ASSERT_TRUE(inForce(s, w, "dq.a=1"));
  ASSERT_QM_OK(s.sendTask(inbox, "dq.a", 7, 101));
  ASSERT_TRUE(s.waitFor("ACCEPTED", 1));
  EXPECT_EQ(w.freeSlots(), 1u);
  {
    Locked cm(w.id);
    zoxqm_u8 wire[ZOXQM_SUBJECT_MAX_LENGTH + 1];
    ASSERT_GT(_zoxqmSubject_InitFromString(wire, sizeof wire, "dq.a"), 0);
    _zoxqmcmSub sub = _zoxqmcm_FindSubscription(cm.get(), wire);
    ASSERT_NE(sub, nullptr);
    _zoxqmcmPub pub = _zoxqmcmSub_FindPublisher(sub, "dq.pub");
    ASSERT_NE(pub, nullptr);
    ASSERT_QM_OK(_zoxqmcmPub_Destroy(pub));
  }
  ASSERT_QM_OK(zoxqmQueue_TimedDispatchOneEvent(held, 30));
  ASSERT_TRUE(s.waitFor("REJECTED", 1));
  const Report rej = s.of("REJECTED")[0];
  EXPECT_EQ(rej.dqsn, 101u);
  EXPECT_EQ(rej.cmssub, "dq.a");
  EXPECT_EQ(rej.cmnam, "dq.pub");
  EXPECT_EQ(rej.seql, 7u);
  EXPECT_TRUE(s.of("COMPLETED").empty());
  EXPECT_TRUE(d.seen().empty());
  EXPECT_EQ(w.freeSlots(), 2u);
  ASSERT_QM_OK(zoxqmcmEvent_DestroyEx(listener, ZOXQM_FALSE, nullptr));
  (void)zoxqmQueue_Poll(held);
  ASSERT_QM_OK(zoxqmQueue_Destroy(held));
}

TEST_F(QueueWorker, ExplicitConfirmation) {
  const zoxqmTransport ts = connect(), tw = connect();
  ScriptedScheduler s(ts);
  ASSERT_TRUE(s.ok());
  Worker w;
  ASSERT_QM_OK(w.create(tw, 3));
  Deliveries d(true);
  Listener l(w.id, "dq.a", d, true);
  ASSERT_TRUE(w.knowPublisher("dq.a"));
  ASSERT_TRUE(inForce(s, w, "dq.a=1"));
  const std::string inbox = w.inbox();
  for (zoxqm_u32 i = 1; i <= 3; ++i) ASSERT_QM_OK(s.sendTask(inbox, "dq.a", i, 10 + i));
  ASSERT_TRUE(d.waitFor(3));
  ASSERT_TRUE(WaitFor([&] { return w.freeSlots() == 0; }, 30));
  EXPECT_TRUE(s.of("COMPLETED").empty()) << "nothing done before the application says so";
  // Confirmed out of order: each frees its slot and is reported once.
  const auto seen = d.seen();
  for (int i : {1, 2, 0}) ASSERT_QM_OK(zoxqmcmEvent_ConfirmMsg(l.id, seen[i].kept));
  ASSERT_TRUE(s.waitFor("COMPLETED", 3));
  std::multiset<zoxqm_u64> done;
  for (const Report& r : s.of("COMPLETED")) done.insert(r.seql);
  EXPECT_EQ(done, (std::multiset<zoxqm_u64>{1, 2, 3}));
  EXPECT_EQ(w.freeSlots(), 3u);
  // Confirmed again: nothing more (it would count a slot that is not free).
  (void)zoxqmcmEvent_ConfirmMsg(l.id, seen[0].kept);
  ASSERT_QM_OK(s.sendTask(inbox, "dq.a", 4, 14));
  ASSERT_TRUE(d.waitFor(4));
  ASSERT_TRUE(WaitFor([&] { return w.freeSlots() == 2; }, 30));
  EXPECT_EQ(s.of("COMPLETED").size(), 3u);

  // Destroying the listener with tasks pending rejects them, last first.
  ASSERT_QM_OK(s.sendTask(inbox, "dq.a", 5, 15));
  ASSERT_QM_OK(s.sendTask(inbox, "dq.a", 6, 16));
  ASSERT_TRUE(d.waitFor(6));
  s.clear();
  l.destroy();
  ASSERT_TRUE(s.waitFor("REJECTED", 3));
  std::vector<zoxqm_u64> rejected;
  for (const Report& r : s.of("REJECTED")) rejected.push_back(r.seql);
  EXPECT_EQ(rejected, (std::vector<zoxqm_u64>{6, 5, 4}));
}

std::atomic<int> exits{0};
void exited(zoxqmcmTransport, void*) { ++exits; }

TEST_F(QueueWorker, LeavingHandshake) {
  const zoxqmTransport ts = connect(), tw = connect(), tv = connect();
  ScriptedScheduler s(ts);
  ASSERT_TRUE(s.ok());
  // Answered: the exit completes at the acknowledgement.
  s.ackExits = true;
  Worker a;
  ASSERT_QM_OK(a.create(tw, 2));
  const std::string inbox = a.inbox();
  exits = 0;
  ASSERT_QM_OK(zoxqmcmTransport_DestroyEx(a.id, exited, nullptr));
  a.id = 0;
  ASSERT_TRUE(WaitFor([&] { return exits.load() == 1; }, 30));
  auto notices = s.of("STATUS");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].fields, 0u);
  EXPECT_EQ(notices[0].from, inbox);
  EXPECT_FALSE(notices[0].returnName.empty());

  // Silent: six notices, (activation + 10 s) apart at 0.02 times, then the
  // completion, once.
  s.ackExits = false;
  s.clear();
  Worker b;
  ASSERT_QM_OK(b.create(tv, 2));
  exits = 0;
  {
    cmtest::PeriodScale scale(0.02);
    ASSERT_QM_OK(zoxqmcmTransport_DestroyEx(b.id, exited, nullptr));
    b.id = 0;
    ASSERT_TRUE(WaitFor([&] { return exits.load() == 1; }, 60));
  }
  // The sixth notice went out one period (0.22 s here) before the
  // completion; at load it may still be on its way to the scheduler.
  EXPECT_TRUE(s.waitFor("STATUS", 6));
  notices = s.of("STATUS");
  EXPECT_EQ(notices.size(), 6u);
  for (const Report& r : notices) EXPECT_FALSE(r.returnName.empty());
  EXPECT_EQ(exits.load(), 1);
}

// The listener's queue held shut by a plain callback while tasks gather
// behind it, so that they run in one go; the task numbered `holdAt` waits
// in its callback until released.
struct GatedTasks {
  explicit GatedTasks(zoxqm_u32 holdAt) : holdAt_(holdAt) {
    ok_ = zoxqmQueue_Create(&queue) == ZOXQM_OK &&
          zoxqmEvent_CreateListener(&gate_, queue, OnGate, ZOXQM_PROCESS_TRANSPORT, "dq.gate",
                                    this) == ZOXQM_OK &&
          zoxqmDispatcher_Create(&dispatcher_, queue) == ZOXQM_OK;
  }
  ~GatedTasks() {
    open = release = true;
    if (dispatcher_ != 0) zoxqmDispatcher_Destroy(dispatcher_);
    if (gate_ != 0) zoxqmEvent_Destroy(gate_);
    if (queue != 0) zoxqmQueue_Destroy(queue);
  }
  bool shut() {
    zoxqmMsg m = nullptr;
    zoxqmMsg_Create(&m);
    zoxqmMsg_SetSendSubject(m, "dq.gate");
    const zoxqm_status s = zoxqmTransport_Send(ZOXQM_PROCESS_TRANSPORT, m);
    zoxqmMsg_Destroy(m);
    return s == ZOXQM_OK && WaitFor([&] { return gateEntered.load(); }, 30);
  }
  static void OnGate(zoxqmEvent, zoxqmMsg, void* closure) {
    auto* self = static_cast<GatedTasks*>(closure);
    self->gateEntered = true;
    while (!self->open) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  static void OnTask(zoxqmcmEvent, zoxqmMsg m, void* closure) {
    auto* self = static_cast<GatedTasks*>(closure);
    zoxqmMsgField f{};
    const zoxqm_u32 dqsn = _zoxqmMsg_GetEnvelopeField(m, "dqsn", &f) == ZOXQM_OK ? f.data.u32 : 0;
    ++self->ran;
    if (dqsn != self->holdAt_) return;
    self->held = true;
    while (!self->release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  zoxqm_u32 queued() const {
    zoxqm_u32 n = 0;
    return zoxqmQueue_GetCount(queue, &n) == ZOXQM_OK ? n : 0;
  }
  // Reliable tasks `from`..`to` on "dq.a" queued behind the shut gate,
  // then let through together.
  bool runTogether(ScriptedScheduler& s, const std::string& inbox, zoxqm_u32 from, zoxqm_u32 to) {
    gateEntered = open = false;
    if (!shut()) return false;
    for (zoxqm_u32 i = from; i <= to; ++i)
      if (s.sendTask(inbox, "dq.a", 0, i) != ZOXQM_OK) return false;
    const bool all = WaitFor([&] { return queued() >= to - from + 1; }, 30);
    open = true;
    return all;
  }
  bool ok() const { return ok_; }
  zoxqmQueue queue = 0;
  std::atomic<bool> gateEntered{false}, open{false}, held{false}, release{false};
  std::atomic<int> ran{0};

 private:
  zoxqm_u32 holdAt_;
  bool ok_ = false;
  zoxqmEvent gate_ = 0;
  zoxqmDispatcher dispatcher_ = 0;
};

// A worker of `capacity` whose listener of "dq.a" runs on g's queue, in
// force at the scheduler.
bool gatedWorker(ScriptedScheduler& s, zoxqmTransport t, zoxqm_u32 capacity, Worker& w,
                 GatedTasks& g) {
  zoxqmcmEvent l = 0;
  return w.create(t, capacity) == ZOXQM_OK && g.ok() &&
         zoxqmcmEvent_CreateListener(&l, g.queue, GatedTasks::OnTask, w.id, "dq.a", &g) ==
             ZOXQM_OK &&
         inForce(s, w, "dq.a=1");
}

// The completions of tasks that ran together may share a write: each still
// reaches the schedulers, every slot comes back, and what the worker holds
// goes out before its leaving notice (after it, the schedulers know the
// worker no more and would have the task run again elsewhere).
TEST_F(QueueWorker, CompletionsOfTasksRunTogether) {
  const zoxqmTransport ts = connect(), tw = connect();
  ScriptedScheduler s(ts);
  ASSERT_TRUE(s.ok());
  s.ackExits = true;
  Worker w;
  constexpr zoxqm_u32 kBurst = 40;
  GatedTasks g(kBurst + 2);
  ASSERT_TRUE(gatedWorker(s, tw, kBurst + 8, w, g));
  const std::string inbox = w.inbox();

  // A burst run in one go.
  ASSERT_TRUE(g.runTogether(s, inbox, 1, kBurst));
  ASSERT_TRUE(s.waitFor("COMPLETED", kBurst));
  std::set<zoxqm_u32> done;
  for (const Report& r : s.of("COMPLETED")) done.insert(r.dqsn);
  EXPECT_EQ(done.size(), static_cast<size_t>(kBurst));
  EXPECT_EQ(*done.begin(), 1u);
  EXPECT_EQ(*done.rbegin(), kBurst);
  ASSERT_TRUE(WaitFor([&] { return w.freeSlots() == kBurst + 8; }, 30));

  // A quick task and then one that holds the thread: the worker leaves
  // meanwhile.
  s.clear();
  ASSERT_TRUE(g.runTogether(s, inbox, kBurst + 1, kBurst + 2));
  ASSERT_TRUE(WaitFor([&] { return g.held.load(); }, 30));
  exits = 0;
  ASSERT_QM_OK(zoxqmcmTransport_DestroyEx(w.id, exited, nullptr));
  w.id = 0;
  ASSERT_TRUE(WaitFor(
      [&] {
        for (const Report& r : s.of("STATUS"))
          if (r.fields == 0) return true;
        return false;
      },
      30));
  int completedAt = -1, noticeAt = -1, i = 0;
  for (const Report& r : s.all()) {
    if (r.kind == "COMPLETED" && r.dqsn == kBurst + 1 && completedAt < 0) completedAt = i;
    if (r.kind == "STATUS" && r.fields == 0 && noticeAt < 0) noticeAt = i;
    ++i;
  }
  EXPECT_GE(completedAt, 0) << "the quick task's completion went before the notice";
  EXPECT_LT(completedAt, noticeAt);
  g.release = true;
  ASSERT_TRUE(WaitFor([&] { return exits.load() == 1; }, 30));
}

// A quick task's completion held behind a callback that does not return
// leaves at the worker's next lonely tick at the latest.
TEST_F(QueueWorker, AHeldCompletionLeavesAtTheLonelyTickAtTheLatest) {
  const zoxqmTransport ts = connect(), tw = connect();
  ScriptedScheduler s(ts);
  ASSERT_TRUE(s.ok());
  cmtest::PeriodScale scale(0.05);  // a lonely tick every 0.5 s
  Worker w;
  GatedTasks g(2);
  ASSERT_TRUE(gatedWorker(s, tw, 8, w, g));
  ASSERT_TRUE(g.runTogether(s, w.inbox(), 1, 2));
  ASSERT_TRUE(WaitFor([&] { return g.held.load(); }, 30));
  // Task 2 is still in its callback: only the tick can have sent it.
  ASSERT_TRUE(s.waitFor("COMPLETED", 1));
  EXPECT_EQ(s.of("COMPLETED")[0].dqsn, 1u);
  g.release = true;
  ASSERT_TRUE(s.waitFor("COMPLETED", 2));
}

// Real members: one elected scheduler and three workers of capacities 2, 2
// and 4 share a stream of reliable messages; each is processed once and
// every slot comes back.
TEST_F(QueueWorker, EachMessageProcessedOnceByRealWorkers) {
  const zoxqmTransport ts = connect(), tp = connect();
  AdvisoryLog adv(ts, "_QM.*.QMCM.QUEUE.>");
  ASSERT_TRUE(adv.ok());
  Worker sched;
  ASSERT_QM_OK(sched.create(ts, 0, 10));
  Deliveries none;
  Listener ls(sched.id, "dq.jobs", none, false);
  ASSERT_TRUE(adv.waitFor("_QM.INFO.QMCM.QUEUE.SCHEDULER.ACTIVE.dq.w", 1, 30));
  // The advisory is raised in this process: the network listener the
  // activation made may not be in force at the daemon yet, and what the
  // publisher sends before it is goes nowhere.
  ASSERT_TRUE(qmtest::ListenersInForce(ts));
  Worker w[3];
  Deliveries d[3];
  std::vector<std::unique_ptr<Listener>> listeners;
  const zoxqm_u32 caps[3] = {2, 2, 4};
  for (int i = 0; i < 3; ++i) {
    ASSERT_QM_OK(w[i].create(connect(), caps[i]));
    listeners.push_back(std::make_unique<Listener>(w[i].id, "dq.jobs", d[i], false));
  }
  ASSERT_TRUE(WaitFor(
      [&] {
        Locked cm(sched.id);
        return cm && cm->cmq != nullptr && cm->cmq->schedId->members.size() >= 3;
      },
      30));
  constexpr int kMessages = 600;
  for (int i = 0; i < kMessages; ++i) {
    zoxqmMsg m = nullptr;
    zoxqmMsg_Create(&m);
    zoxqmMsg_AddU32Ex(m, "i", static_cast<zoxqm_u32>(i), 0);
    zoxqmMsg_SetSendSubject(m, "dq.jobs");
    ASSERT_QM_OK(zoxqmTransport_Send(tp, m));
    zoxqmMsg_Destroy(m);
  }
  ASSERT_TRUE(WaitFor(
      [&] { return d[0].seen().size() + d[1].seen().size() + d[2].seen().size() >= kMessages; },
      120));
  std::set<zoxqm_u32> dqsns;
  for (auto& x : d)
    for (const auto& s : x.seen()) EXPECT_TRUE(dqsns.insert(s.dqsn).second) << "twice: " << s.dqsn;
  EXPECT_EQ(dqsns.size(), static_cast<size_t>(kMessages));
  for (auto& x : d) EXPECT_GT(x.seen().size(), 0u) << "each worker took its share";
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(WaitFor([&] { return w[i].freeSlots() == caps[i]; }, 30));
  EXPECT_TRUE(WaitFor(
      [&] {
        Locked cm(sched.id);
        zoxqm_i32 free = 0;
        for (const auto& [name, m] : cm->cmq->schedId->members) free += m->tasks;
        return free == 2 + 2 + 4;
      },
      30));
}

zoxqm_status sendCertified(zoxqmcmTransport pub, int i) {
  zoxqmMsg m = nullptr;
  zoxqmMsg_Create(&m);
  zoxqmMsg_AddU32Ex(m, "i", static_cast<zoxqm_u32>(i), 0);
  zoxqmMsg_SetSendSubject(m, "dq.cert");
  const zoxqm_status s = zoxqmcmTransport_Send(pub, m);
  zoxqmMsg_Destroy(m);
  return s;
}

// The publisher's acknowledged number at the scheduler.
zoxqm_u64 ackedAt(zoxqmcmTransport sched) {
  Locked cm(sched);
  zoxqm_u8 wire[ZOXQM_SUBJECT_MAX_LENGTH + 1];
  _zoxqmSubject_InitFromString(wire, sizeof wire, "dq.cert");
  _zoxqmcmSub sub = cm ? _zoxqmcm_FindSubscription(cm.get(), wire) : nullptr;
  _zoxqmcmPub pub = sub != nullptr ? _zoxqmcmSub_FindPublisher(sub, "dq.pub") : nullptr;
  return pub != nullptr ? pub->ackSeqno : 0;
}

// Certified tasks: a scripted worker of higher weight takes the first ones
// and fails (its session ends, or it never accepts); they come back with
// REASSIGN, lowest number first, and a real worker, which knows the
// publisher from the scheduler's REGISTERED, processes every message once.
// The publisher is acknowledged up to the last.
TEST_F(QueueWorker, TasksOfAFailedWorkerGoToAnother) {
  const struct {
    const char* name;
    bool accepts;  // else the accept deadline gives it up
  } rows[] = {
      {"its session ends", true},
      {"it never accepts", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const zoxqmTransport ts = connect(), tw = connect(), tv = connect(), tp = connect();
    AdvisoryLog adv(ts, "_QM.*.QMCM.QUEUE.>");
    ASSERT_TRUE(adv.ok());
    Worker sched;
    Deliveries none;
    std::unique_ptr<Listener> ls;
    {
      // The task check every 0.5 s: an accept deadline of about 5 s, which
      // a worker answering at once meets on a loaded machine too.
      cmtest::PeriodScale scale(0.5);
      ASSERT_QM_OK(sched.create(ts, 0, 10));
      ls = std::make_unique<Listener>(sched.id, "dq.cert", none, false);
      ASSERT_TRUE(adv.waitFor("_QM.INFO.QMCM.QUEUE.SCHEDULER.ACTIVE.dq.w", 1, 30));
    }
    // The advisory is raised in this process: the network listener of
    // "dq.cert" and the inbox the publisher answers at, made at the
    // activation, may not be in force at the daemon yet. The first message
    // would then reach no scheduler, and being the first of an unknown
    // publisher, it is not sent again.
    ASSERT_TRUE(qmtest::ListenersInForce(ts));
    qmtest::DqPeer victim(tv, kQueue);
    ASSERT_TRUE(victim.ok());
    ASSERT_QM_OK(victim.sendStatus(2, 10, {{"dq.cert", 2}}));
    ASSERT_TRUE(WaitFor(
        [&] {
          Locked cm(sched.id);
          return cm->cmq->schedId->members.count(victim.key()) != 0;
        },
        30));
    cmtest::CmTransport pub;
    ASSERT_QM_OK(pub.create(tp, "dq.pub"));
    // The first message makes the scheduler register: the next ones are
    // certified.
    ASSERT_QM_OK(sendCertified(pub.id, 1));
    ASSERT_TRUE(victim.waitForTasks(1));
    ASSERT_QM_OK(victim.sendCompleted(victim.tasks()[0]));
    ASSERT_QM_OK(sendCertified(pub.id, 2));
    ASSERT_QM_OK(sendCertified(pub.id, 3));
    ASSERT_TRUE(victim.waitForTasks(3));
    // The real worker joins after the registration: the scheduler's
    // SCHEDULER_STATUS tells it the publisher.
    Worker w;
    ASSERT_QM_OK(w.create(tw, 2));
    Deliveries d;
    Listener l(w.id, "dq.cert", d, false);
    ASSERT_TRUE(WaitFor(
        [&] {
          Locked cm(sched.id);
          return cm->cmq->schedId->members.size() >= 3;
        },
        30));
    if (r.accepts) {
      ASSERT_QM_OK(victim.sendAccepted(victim.tasks()[1]));
      ASSERT_QM_OK(victim.sendAccepted(victim.tasks()[2]));
    }
    for (int i = 4; i <= 7; ++i) ASSERT_QM_OK(sendCertified(pub.id, i));
    ASSERT_TRUE(d.waitFor(4));
    if (r.accepts) zoxqmTransport_Destroy(tv);
    const std::string reassign = "_QM.WARN.QMCM.QUEUE.SCHEDULER.REASSIGN.dq.w";
    // The victim's two come back, raised from the highest down as each
    // goes to the head of the wait queue, where the lowest ends first. (The
    // real worker may reject its first certified task once, when it made
    // its listener after the scheduler answered its announcement: the
    // reject brings it the publishers' state.)
    const auto victimBack = [&] {
      std::vector<zoxqm_u64> seen;
      for (const auto& a : adv.on(reassign))
        if (a.seqno == 2 || a.seqno == 3) seen.push_back(a.seqno);
      return seen;
    };
    ASSERT_TRUE(WaitFor([&] { return victimBack().size() >= 2; }, 60));
    const std::vector<zoxqm_u64> back = victimBack();
    EXPECT_EQ(std::vector<zoxqm_u64>(back.begin(), back.begin() + 2),
              (std::vector<zoxqm_u64>{3, 2}));
    ASSERT_TRUE(d.waitFor(6));
    std::set<zoxqm_u32> dqsns;
    for (const auto& s : d.seen()) dqsns.insert(s.dqsn);
    EXPECT_EQ(dqsns.size(), 6u);
    EXPECT_TRUE(WaitFor([&] { return ackedAt(sched.id) == 7; }, 30)) << ackedAt(sched.id);
    EXPECT_EQ(victim.tasks().size(), 3u);
  }
}

}  // namespace
