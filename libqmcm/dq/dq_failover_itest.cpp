// ctest-labels: integration concurrency
// ctest-timeout: 300
//
// A scheduler change without starting the queue over, on the qmd program
// from the build: a standby mirrors the active scheduler's registrations
// (REGISTERED, NOT_REGISTERED, NO_RESPONSE, SCHEDULER_STATUS); a new
// scheduler asks the former one for its waiting reliable messages and
// takes them one per acknowledgement; a former scheduler hands them over,
// reports what it gives up, and an active scheduler's orderly exit waits
// for its successor to fetch them. The other side is scripted here with
// the public message calls; a fault-tolerance member of the queue's name
// and a higher weight takes the role from a member when a row needs it.
// Fixed periods scaled down through the certified layer's seam.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cm_publisher.hpp"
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
using cmtest::PeriodScale;
using qmtest::DqPeer;
using Clock = std::chrono::steady_clock;

constexpr double kHeartbeat = 0.2;
const std::string kDiscard = "_QM.WARN.QMCM.QUEUE.SCHEDULER.DISCARD.";

std::string activeOf(const std::string& q) { return "_QM.INFO.QMCM.QUEUE.SCHEDULER.ACTIVE." + q; }
std::string inactiveOf(const std::string& q) {
  return "_QM.INFO.QMCM.QUEUE.SCHEDULER.INACTIVE." + q;
}

struct Wire {
  explicit Wire(const std::string& s) {
    ok = _zoxqmSubject_InitFromString(w, sizeof w, s.c_str()) > 0;
  }
  zoxqm_u8 w[ZOXQM_SUBJECT_MAX_LENGTH + 1] = {};
  bool ok = false;
};

void envSubject(zoxqmMsg m, const char* name, const std::string& subject) {
  Wire wire(subject);
  zoxqmMsgField f{};
  f.name = name;
  f.type = ZOXQMMSG_TYPE_SUBJECT;
  f.count = 1;
  f.size = (static_cast<zoxqm_u32>(wire.w[0]) << 8) | wire.w[1];
  f.data.buf = wire.w;
  EXPECT_QM_OK(_zoxqmMsg_SetEnvelopeField(m, &f));
  _zoxqmMsg_ClearEnvelopeCheck(m);
}

// Sends a message that `fill` builds, on `to`, reply subject `reply`.
zoxqm_status sendOn(zoxqmTransport t, const std::string& to,
                    const std::function<void(zoxqmMsg)>& fill, const std::string& reply = "") {
  zoxqmMsg m = nullptr;
  zoxqmMsg_Create(&m);
  // Subjects first: envelope fields set after them stay.
  zoxqm_status s = zoxqmMsg_SetSendSubject(m, to.c_str());
  if (s == ZOXQM_OK && !reply.empty()) s = zoxqmMsg_SetReplySubject(m, reply.c_str());
  fill(m);
  if (s == ZOXQM_OK) s = zoxqmTransport_Send(t, m);
  zoxqmMsg_Destroy(m);
  return s;
}

// A plain reliable message with "n" on a subject.
zoxqm_status sendPlain(zoxqmTransport t, const std::string& subject, zoxqm_u32 n) {
  return sendOn(t, subject, [&](zoxqmMsg m) { zoxqmMsg_AddU32Ex(m, "n", n, 0); });
}

// A member destroyed at the end of the scope (unless destroyed before).
struct Member {
  ~Member() {
    if (listener != 0) zoxqmcmEvent_DestroyEx(listener, ZOXQM_FALSE, nullptr);
    if (id != 0) zoxqmcmTransport_Destroy(id);
    if (queue != 0) zoxqmQueue_Destroy(queue);
  }
  // With a certified listener on `subject` that does nothing (a scheduler
  // receives the subject only for its certified listeners).
  zoxqm_status create(zoxqmTransport t, const std::string& name, zoxqm_u16 schedulerWeight,
                      const std::string& subject, zoxqm_u32 tasks = 0, double activation = 1.0,
                      double heartbeat = kHeartbeat) {
    zoxqm_status s = zoxqmcmTransport_CreateDistributedQueueEx(
        &id, t, name.c_str(), 1, tasks, schedulerWeight, heartbeat, activation);
    if (s == ZOXQM_OK) s = zoxqmQueue_Create(&queue);
    if (s == ZOXQM_OK)
      s = zoxqmcmEvent_CreateListener(&listener, queue, Ignore, id, subject.c_str(), nullptr);
    return s;
  }
  static void Ignore(zoxqmcmEvent, zoxqmMsg, void*) {}
  zoxqm_u32 unassigned() const {
    zoxqm_u32 n = 0;
    return zoxqmcmTransport_GetUnassignedMessageCount(id, &n) == ZOXQM_OK ? n : 0;
  }
  // A field of the member record, read under the lock.
  template <typename F>
  auto look(F f) const {
    Locked cm(id);
    return f(cm->cmq);
  }
  // The scheduler's network listener on `subject` (made at its
  // activation) exists.
  bool listening(const std::string& subject) const {
    Locked cm(id);
    Wire wire(subject);
    _zoxqmcmSub sub = cm ? _zoxqmcm_FindSubscription(cm.get(), wire.w) : nullptr;
    return sub != nullptr && sub->qmLID != 0;
  }
  zoxqmTransport transport() const {
    Locked cm(id);
    return cm ? cm->transport : 0;
  }
  zoxqmcmTransport id = 0;
  zoxqmQueue queue = 0;
  zoxqmcmEvent listener = 0;
};

// The first reliable message ("n" 1), sent once the scheduler's network
// listener for the subject is in force at the daemon (what reaches the
// daemon before goes nowhere); true when it waits at the member. Sent
// once: a copy sent again after a slow first one would wait beside it.
bool firstWaiting(zoxqmTransport t, const std::string& subject, const Member& member) {
  return WaitFor([&] { return member.listening(subject); }, 30) &&
         qmtest::ListenersInForce(member.transport()) && sendPlain(t, subject, 1) == ZOXQM_OK &&
         WaitFor([&] { return member.unassigned() > 0; }, 30);
}

// A fault-tolerance member of the queue's group with a weight above every
// member's: while it is there, no member is the active scheduler.
struct Usurper {
  Usurper(zoxqmTransport t, const std::string& group, double activation = 1.0,
          double heartbeat = kHeartbeat) {
    ok = zoxqmQueue_Create(&queue) == ZOXQM_OK &&
         zoxqmDispatcher_Create(&dispatcher, queue) == ZOXQM_OK &&
         zoxqmftMember_Create(&member, queue, OnAction, t, group.c_str(), 1000, 1, heartbeat, 0,
                              activation, nullptr) == ZOXQM_OK;
  }
  ~Usurper() {
    leave();
    if (dispatcher != 0) zoxqmDispatcher_Destroy(dispatcher);
    if (queue != 0) zoxqmQueue_Destroy(queue);
  }
  void leave() {
    if (member != 0) zoxqmftMember_DestroyEx(member, nullptr);
    member = 0;
  }
  static void OnAction(zoxqmftMember, const char*, zoxqmftAction, void*) {}
  bool ok = false;
  zoxqmQueue queue = 0;
  zoxqmDispatcher dispatcher = 0;
  zoxqmftMember member = 0;
};

// Both sides of a hand-over, scripted: as a former scheduler it records
// the REDIRECT requests and sends handed-over messages to their reply
// subject, each with "cmret" naming its acknowledgement inbox; as a new
// scheduler it asks with REDIRECT and records (and, when told, acknowledges)
// what arrives at its inbox.
class ScriptedScheduler {
 public:
  struct Request {
    std::string reply;
    Clock::time_point at;
  };
  struct HandedOver {
    std::string cmssub, cmret;
    zoxqm_u32 n = 0;
    bool certified = false;
  };

  ScriptedScheduler(zoxqmTransport t, const std::string& queue) : t_(t), queue_(queue) {
    char buf[256];
    ok_ = zoxqmTransport_CreateInbox(t, buf, sizeof buf) == ZOXQM_OK;
    inbox_ = buf;
    ok_ = ok_ && zoxqmTransport_CreateInbox(t, buf, sizeof buf) == ZOXQM_OK;
    ackInbox_ = buf;
    const std::string redirect = "_QMCMQ.REDIRECT." + queue;
    ok_ =
        ok_ && zoxqmQueue_Create(&q_) == ZOXQM_OK &&
        zoxqmEvent_CreateListener(&ev_[0], q_, OnRequest, t, redirect.c_str(), this) == ZOXQM_OK &&
        zoxqmEvent_CreateListener(&ev_[1], q_, OnHandedOver, t, inbox_.c_str(), this) == ZOXQM_OK &&
        zoxqmEvent_CreateListener(&ev_[2], q_, OnAck, t, ackInbox_.c_str(), this) == ZOXQM_OK &&
        zoxqmEvent_CreateListener(&ev_[3], q_, OnStatus, t,
                                  ("_QMCMQ.WORKER_STATUS." + queue).c_str(), this) == ZOXQM_OK &&
        zoxqmDispatcher_Create(&d_, q_) == ZOXQM_OK &&
        // A member on another transport asks as soon as it is elected.
        qmtest::ListenersInForce(t);
  }
  ~ScriptedScheduler() {
    for (zoxqmEvent e : ev_)
      if (e != 0) zoxqmEvent_Destroy(e);
    if (d_ != 0) zoxqmDispatcher_Destroy(d_);
    if (q_ != 0) zoxqmQueue_Destroy(q_);
  }
  bool ok() const { return ok_; }
  const std::string& inbox() const { return inbox_; }
  std::atomic<bool> acknowledge{true};

  // New scheduler: the request, reply subject `reply` (its inbox when
  // empty).
  zoxqm_status askForHandOver(const std::string& reply = "") {
    return sendOn(
        t_, "_QMCMQ.REDIRECT." + queue_, [](zoxqmMsg) {}, reply.empty() ? inbox_ : reply);
  }
  // Former scheduler: one handed-over message to `to`, "n" in the body,
  // "cmssub" unless empty.
  zoxqm_status handOver(const std::string& to, const std::string& cmssub, zoxqm_u32 n) {
    return sendOn(t_, to, [&](zoxqmMsg m) {
      zoxqmMsg_AddU32Ex(m, "n", n, 0);
      if (!cmssub.empty()) envSubject(m, "cmssub", cmssub);
      envSubject(m, "cmret", ackInbox_);
    });
  }

  std::vector<Request> requests() const {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
  }
  std::vector<HandedOver> received() const {
    std::lock_guard<std::mutex> g(mu_);
    return received_;
  }
  size_t acks() const {
    std::lock_guard<std::mutex> g(mu_);
    return acks_;
  }
  // Worker statuses heard: a member's status sent after it made a listener
  // says the listener is in force at the daemon (one session's messages
  // are taken in order).
  size_t statuses() const {
    std::lock_guard<std::mutex> g(mu_);
    return statuses_;
  }
  // Messages that arrived before the previous one was acknowledged.
  size_t early() const {
    std::lock_guard<std::mutex> g(mu_);
    return early_;
  }

 private:
  static void OnRequest(zoxqmEvent, zoxqmMsg m, void* closure) {
    auto* self = static_cast<ScriptedScheduler*>(closure);
    const char* reply = nullptr;
    if (zoxqmMsg_GetReplySubject(m, &reply) != ZOXQM_OK || reply == nullptr) return;
    if (self->inbox_ == reply) return;  // its own
    std::lock_guard<std::mutex> g(self->mu_);
    self->requests_.push_back({reply, Clock::now()});
  }
  static std::string subjectOf(zoxqmMsg m, const char* name) {
    zoxqmMsgField f{};
    char text[ZOXQM_SUBJECT_MAX_LENGTH + 1] = "";
    if (_zoxqmMsg_GetEnvelopeField(m, name, &f) == ZOXQM_OK && f.type == ZOXQMMSG_TYPE_SUBJECT)
      _zoxqmSubject_ToString(text, sizeof text, static_cast<const zoxqm_u8*>(f.data.buf));
    return text;
  }
  static void OnHandedOver(zoxqmEvent, zoxqmMsg m, void* closure) {
    auto* self = static_cast<ScriptedScheduler*>(closure);
    HandedOver h;
    h.cmssub = subjectOf(m, "cmssub");
    h.cmret = subjectOf(m, "cmret");
    zoxqm_u64 wide = 0;
    if (zoxqmMsg_GetU32Ex(m, "n", &h.n, 0) != ZOXQM_OK &&
        zoxqmMsg_GetU64Ex(m, "n", &wide, 0) == ZOXQM_OK)
      h.n = static_cast<zoxqm_u32>(wide);
    zoxqmMsgField f{};
    h.certified = _zoxqmMsg_GetEnvelopeField(m, "seql", &f) == ZOXQM_OK;
    {
      std::lock_guard<std::mutex> g(self->mu_);
      if (self->unacked_) ++self->early_;
      self->received_.push_back(h);
      self->unacked_ = true;
    }
    if (!self->acknowledge || h.cmret.empty()) return;
    // Long enough for a second message to show up if it did not wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
      std::lock_guard<std::mutex> g(self->mu_);
      self->unacked_ = false;
    }
    sendOn(self->t_, h.cmret, [](zoxqmMsg m2) { zoxqmMsg_AddU32Ex(m2, "ack", 1, 0); });
  }
  static void OnStatus(zoxqmEvent, zoxqmMsg, void* closure) {
    auto* self = static_cast<ScriptedScheduler*>(closure);
    std::lock_guard<std::mutex> g(self->mu_);
    ++self->statuses_;
  }
  static void OnAck(zoxqmEvent, zoxqmMsg, void* closure) {
    auto* self = static_cast<ScriptedScheduler*>(closure);
    std::lock_guard<std::mutex> g(self->mu_);
    ++self->acks_;
  }

  zoxqmTransport t_;
  std::string queue_, inbox_, ackInbox_;
  bool ok_ = false;
  zoxqmQueue q_ = 0;
  zoxqmEvent ev_[4] = {};
  size_t statuses_ = 0;
  zoxqmDispatcher d_ = 0;
  mutable std::mutex mu_;
  std::vector<Request> requests_;
  std::vector<HandedOver> received_;
  size_t acks_ = 0, early_ = 0;
  bool unacked_ = false;
};

struct Completion {
  static void Done(zoxqmcmTransport, void* closure) {
    auto* self = static_cast<Completion*>(closure);
    self->at = Clock::now();
    self->calls.fetch_add(1);
  }
  std::atomic<int> calls{0};
  Clock::time_point at;
};

class QueueFailover : public qmtest::OnQmd {};

// --- The standby's mirror ----------------------------------------------------

struct PubState {
  bool present = false;
  zoxqm_u64 begin = 0, seqno = 0, ack = 0;
  zoxqm_u32 state = 0, creation = 0;
  bool peerRefused = false;  // a refusal is kept with the peer
};

PubState pubState(zoxqmcmTransport id, const std::string& subject, const std::string& name) {
  Locked cm(id);
  PubState p;
  Wire wire(subject);
  _zoxqmcmSub sub = _zoxqmcm_FindSubscription(cm.get(), wire.w);
  _zoxqmcmPub pub = sub != nullptr ? _zoxqmcmSub_FindPublisher(sub, name.c_str()) : nullptr;
  _zoxqmcmPeer peer = _zoxqmcmPeer_FindByName(cm.get(), name.c_str());
  p.peerRefused = peer != nullptr && !peer->willAllowRegistration;
  if (pub == nullptr || pub->isDestroyed) return p;
  p.present = true;
  p.begin = pub->beginSeqno;
  p.seqno = pub->seqno;
  p.ack = pub->ackSeqno;
  p.state = pub->state;
  p.creation = pub->creation;
  return p;
}

void addSeq(zoxqmMsg m, const char* name, zoxqm_u64 v) {
  if (v <= 0xFFFFFFFFull)
    zoxqmMsg_AddU32Ex(m, name, static_cast<zoxqm_u32>(v), 0);
  else
    zoxqmMsg_AddU64Ex(m, name, v, 0);
}

// REGISTERED as an active scheduler sends it; fields left out by name.
std::function<void(zoxqmMsg)> registered(const std::string& sub, const std::string& pub,
                                         zoxqm_u64 seql, bool resuming,
                                         const std::string& without = "",
                                         const std::string& cmssub = "") {
  return [=](zoxqmMsg m) {
    Wire s(sub);
    zoxqmMsg_AddSubjectEx(m, "sub", s.w, 0);
    if (!cmssub.empty()) {
      Wire c(cmssub);
      zoxqmMsg_AddSubjectEx(m, "cmssub", c.w, 0);
    }
    zoxqmMsg_AddStringEx(m, "cmnam", pub.c_str(), 0);
    if (without != "seql") addSeq(m, "seql", seql);
    zoxqmMsg_AddU32Ex(m, "state", 1, 0);
    if (without != "resuming")
      zoxqmMsg_AddBoolEx(m, "resuming", resuming ? ZOXQM_TRUE : ZOXQM_FALSE, 0);
    zoxqmMsg_AddU32Ex(m, "crt", 7, 0);
    zoxqmMsg_AddU32Ex(m, "inc", 2, 0);
    const std::string ret = "_INBOX.mirror." + pub;
    zoxqmMsg_AddStringEx(m, "cmret", ret.c_str(), 0);
  };
}

std::function<void(zoxqmMsg)> ended(const std::string& subject, const std::string& pub,
                                    bool timeout) {
  return [=](zoxqmMsg m) {
    zoxqmMsg_AddStringEx(m, "subject", subject.c_str(), 0);
    zoxqmMsg_AddStringEx(m, "sender", pub.c_str(), 0);
    if (timeout) zoxqmMsg_AddU32Ex(m, "timeout", 1, 0);
  };
}

TEST_F(QueueFailover, StandbyMirrorsTheRegistrations) {
  const zoxqmTransport t = connect(), ts = connect();
  AdvisoryLog adv(t, "_QM.*.QMCM.REGISTRATION.>");
  ASSERT_TRUE(adv.ok());
  Member standby;
  ASSERT_QM_OK(standby.create(t, "dq.m", 0, "dq.m.a", 1));
  const std::string q = "_QMCMQ.", on = ".dq.m";
  const std::string certified = "_QM.INFO.QMCM.REGISTRATION.CERTIFIED.dq.m.a";
  const std::string notCertified = "_QM.WARN.QMCM.REGISTRATION.NOT_CERTIFIED.dq.m.a";
  const std::string noResponse = "_QM.WARN.QMCM.REGISTRATION.NO_RESPONSE.dq.m.a";
  // The standby's listeners in force, one REGISTERED: a retry still on its
  // way would raise its advisory in a later row.
  ASSERT_TRUE(qmtest::ListenersInForce(t));
  ASSERT_QM_OK(sendOn(ts, q + "REGISTERED" + on, registered("dq.m.a", "pub.a", 11, false)));
  ASSERT_TRUE(adv.waitFor(certified, 1, 30));
  ASSERT_TRUE(WaitFor([&] { return pubState(standby.id, "dq.m.a", "pub.a").present; }, 10));
  const size_t sentA = adv.count(certified);
  {
    SCOPED_TRACE("REGISTERED not resuming, \"seql\" 11");
    const auto a = adv.on(certified).back();
    EXPECT_EQ(a.sender, "pub.a");
    EXPECT_EQ(a.seqnoBegin, 11u);
    EXPECT_TRUE(a.hasResuming && !a.resuming);
    const PubState p = pubState(standby.id, "dq.m.a", "pub.a");
    EXPECT_EQ(p.begin, 11u);
    EXPECT_EQ(p.ack, 10u);
    EXPECT_EQ(p.seqno, 10u);
    EXPECT_EQ(p.state, static_cast<zoxqm_u32>(cpsInSync));
    EXPECT_EQ(p.creation, 7u);
  }
  // Messages from one sender reach the control queue in order: each row
  // ends with a message whose effect shows, so the rows before it were
  // handled.
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::function<void(zoxqmMsg)>>> send;
    std::function<bool()> done;
    std::function<void()> check;
  };
  const Row rows[] = {
      {"bad REGISTERED ignored, then one resuming raises nothing",
       {{"REGISTERED", registered("dq.m.a", "pub.x", 3, false, "resuming")},
        {"REGISTERED", registered("dq.m.a", "pub.x", 3, false, "seql")},
        {"REGISTERED", registered("dq.m.a", "pub.x", 0, false)},
        {"REGISTERED", registered("_INBOX.x.y", "pub.x", 3, false)},
        {"REGISTERED", registered("dq.m.none", "pub.x", 3, false)},
        {"REGISTERED", registered("dq.m.a", "pub.b", 5, true)}},
       [&] { return pubState(standby.id, "dq.m.a", "pub.b").present; },
       [&] {
         EXPECT_FALSE(pubState(standby.id, "dq.m.a", "pub.x").present);
         EXPECT_EQ(adv.count(certified), sentA);
         EXPECT_EQ(pubState(standby.id, "dq.m.a", "pub.b").ack, 4u);
       }},
      {"REGISTERED for an inbox names its subject in \"cmssub\"",
       {{"REGISTERED", registered("_INBOX.x.y", "pub.c", 3, true, "", "dq.m.a")}},
       [&] { return pubState(standby.id, "dq.m.a", "pub.c").present; },
       [] {}},
      {"NOT_REGISTERED with \"timeout\": record gone, no advisory, peer not refused; a "
       "wildcard subject is ignored",
       {{"NOT_REGISTERED", ended("dq.m.*", "pub.c", false)},
        {"NOT_REGISTERED", ended("dq.m.a", "pub.a", true)}},
       [&] { return !pubState(standby.id, "dq.m.a", "pub.a").present; },
       [&] {
         EXPECT_FALSE(pubState(standby.id, "dq.m.a", "pub.a").peerRefused);
         EXPECT_TRUE(pubState(standby.id, "dq.m.a", "pub.c").present);
         EXPECT_EQ(adv.count(notCertified), 0u);
       }},
      {"NOT_REGISTERED without \"timeout\": refused, NOT_CERTIFIED",
       {{"NOT_REGISTERED", ended("dq.m.a", "pub.b", false)}},
       [&] { return adv.count(notCertified) == 1; },
       [&] {
         const PubState p = pubState(standby.id, "dq.m.a", "pub.b");
         EXPECT_FALSE(p.present);
         EXPECT_TRUE(p.peerRefused);
         EXPECT_EQ(adv.on(notCertified)[0].sender, "pub.b");
       }},
      {"NO_RESPONSE raised here, nothing else changes",
       {{"NO_RESPONSE", ended("dq.m.a", "pub.c", false)}},
       [&] { return adv.count(noResponse) == 1; },
       [&] { EXPECT_TRUE(pubState(standby.id, "dq.m.a", "pub.c").present); }},
      {"SCHEDULER_STATUS: a new record resumes, numbers past 2^32 as they are; entries "
       "lacking fields and listeners not here skipped",
       {{"SCHEDULER_STATUS",
         [](zoxqmMsg m) {
           for (int i = 0; i < 10000; ++i) {
             zoxqmMsg e = nullptr;
             zoxqmMsg_Create(&e);
             Wire s("dq.none." + std::to_string(i));
             zoxqmMsg_AddSubjectEx(e, "cmsub", s.w, 0);
             zoxqmMsg_AddMsgEx(m, "cmsub", e, 0);
             zoxqmMsg_Destroy(e);
           }
           zoxqmMsg e = nullptr, d = nullptr, lacking = nullptr;
           zoxqmMsg_Create(&e);
           zoxqmMsg_Create(&d);
           zoxqmMsg_Create(&lacking);
           Wire s("dq.m.a");
           zoxqmMsg_AddSubjectEx(e, "cmsub", s.w, 0);
           zoxqmMsg_AddStringEx(lacking, "cmnam", "pub.e", 0);
           addSeq(lacking, "seqno", 9);
           zoxqmMsg_AddMsgEx(e, "cmnam", lacking, 0);
           zoxqmMsg_AddStringEx(d, "cmnam", "pub.d", 0);
           addSeq(d, "seqno", (1ull << 32) + 5);
           addSeq(d, "seqno_begin", 1ull << 32);
           addSeq(d, "seqno_last_confirmed", (1ull << 32) + 3);
           zoxqmMsg_AddMsgEx(e, "cmnam", d, 0);
           zoxqmMsg_AddMsgEx(m, "cmsub", e, 0);
           zoxqmMsg_Destroy(e);
           zoxqmMsg_Destroy(d);
           zoxqmMsg_Destroy(lacking);
         }}},
       [&] { return pubState(standby.id, "dq.m.a", "pub.d").present; },
       [&] {
         const PubState p = pubState(standby.id, "dq.m.a", "pub.d");
         EXPECT_EQ(p.seqno, (1ull << 32) + 5);
         EXPECT_EQ(p.begin, 1ull << 32);
         EXPECT_EQ(p.ack, (1ull << 32) + 3);
         EXPECT_FALSE(pubState(standby.id, "dq.m.a", "pub.e").present);
         ASSERT_TRUE(adv.waitFor(certified, sentA + 1, 10));
         const auto a = adv.on(certified).back();
         EXPECT_EQ(a.sender, "pub.d");
         EXPECT_EQ(a.seqnoBegin, 1ull << 32);
         EXPECT_TRUE(a.resuming);
       }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    for (const auto& [kind, fill] : r.send) ASSERT_QM_OK(sendOn(ts, q + kind + on, fill));
    ASSERT_TRUE(WaitFor(r.done, 30));
    r.check();
  }
}

// --- The new scheduler's side -----------------------------------------------

// A standby that was the scheduler for a moment (the active one was only
// late with its heartbeats) had its mirror's listeners closed meanwhile,
// and missed whatever the active scheduler shared then. Back to standby it
// announces itself again, and the active scheduler's answer gives it the
// registrations it missed.
TEST_F(QueueFailover, AStandbyBackFromAMomentAsSchedulerAsksForTheRegistrationsAgain) {
  const zoxqmTransport t = connect(), ts = connect(), tu = connect();
  AdvisoryLog adv(t, "_QM.*.QMCM.REGISTRATION.>");
  // The roles are played below by hand: the member must not take the
  // scheduler's role itself. An activation interval far beyond the test's
  // length gives the election all the time it needs, under any load, to
  // see that the usurper outranks it.
  constexpr double kLongActivation = 10.0;
  Usurper u(tu, "dq.f", kLongActivation);
  ASSERT_TRUE(adv.ok() && u.ok);
  // The active scheduler, scripted: it counts the announcements and, once
  // told, answers each with its one publisher's state.
  struct Active {
    zoxqmTransport t;
    std::atomic<int> announces{0};
    std::atomic<bool> answer{false};
    static void OnAnnounce(zoxqmEvent, zoxqmMsg, void* closure) {
      auto* self = static_cast<Active*>(closure);
      self->announces.fetch_add(1);
      if (!self->answer) return;
      sendOn(self->t, "_QMCMQ.SCHEDULER_STATUS.dq.f", [](zoxqmMsg m) {
        zoxqmMsg e = nullptr, p = nullptr;
        zoxqmMsg_Create(&e);
        zoxqmMsg_Create(&p);
        Wire s("dq.f.a");
        zoxqmMsg_AddSubjectEx(e, "cmsub", s.w, 0);
        zoxqmMsg_AddStringEx(p, "cmnam", "pub.s", 0);
        addSeq(p, "seqno", 40);
        addSeq(p, "seqno_begin", 11);
        addSeq(p, "seqno_last_confirmed", 38);
        zoxqmMsg_AddMsgEx(e, "cmnam", p, 0);
        zoxqmMsg_AddMsgEx(m, "cmsub", e, 0);
        zoxqmMsg_Destroy(p);
        zoxqmMsg_Destroy(e);
      });
    }
  } active{ts};
  zoxqmQueue q = 0;
  zoxqmDispatcher d = 0;
  zoxqmEvent ev = 0;
  ASSERT_QM_OK(zoxqmQueue_Create(&q));
  ASSERT_QM_OK(
      zoxqmEvent_CreateListener(&ev, q, Active::OnAnnounce, ts, "_QMCMQ.ANNOUNCE.dq.f", &active));
  ASSERT_QM_OK(zoxqmDispatcher_Create(&d, q));
  // The member announces itself once, on another transport.
  ASSERT_TRUE(qmtest::ListenersInForce(ts));
  Member m;
  ASSERT_QM_OK(m.create(t, "dq.f", 10, "dq.f.a", 0, kLongActivation));
  ASSERT_TRUE(WaitFor([&] { return active.announces.load() >= 1; }, 30)) << "at its creation";
  active.answer = true;
  _zoxqmcmTransport raw = nullptr;
  {
    Locked cm(m.id);
    raw = cm.get();
  }
  _zoxqmcmq_FTActionCB(0, "dq.f", ZOXQMFT_ACTIVATE, raw);
  EXPECT_TRUE(m.look([](auto* cmq) { return _zoxqmcmq_IsActive(cmq); }));
  const int announced = active.announces.load();
  _zoxqmcmq_FTActionCB(0, "dq.f", ZOXQMFT_DEACTIVATE, raw);
  EXPECT_TRUE(WaitFor([&] { return active.announces.load() > announced; }, 30))
      << active.announces.load() << " announcements";
  EXPECT_TRUE(WaitFor([&] { return pubState(m.id, "dq.f.a", "pub.s").present; }, 30));
  const PubState p = pubState(m.id, "dq.f.a", "pub.s");
  EXPECT_EQ(p.ack, 38u);
  EXPECT_EQ(p.begin, 11u);
  EXPECT_TRUE(adv.waitFor("_QM.INFO.QMCM.REGISTRATION.CERTIFIED.dq.f.a", 1, 30));
  zoxqmEvent_Destroy(ev);
  zoxqmDispatcher_Destroy(d);
  zoxqmQueue_Destroy(q);
}

TEST_F(QueueFailover, NewSchedulerTakesHandedOverMessagesInOrder) {
  PeriodScale scale(0.2);  // silence 3 s
  const zoxqmTransport tm = connect(), tf = connect(), tw = connect();
  ScriptedScheduler former(tf, "dq.n");
  DqPeer worker(tw, "dq.n");
  AdvisoryLog adv(tm, "_QM.*.QMCM.QUEUE.>");
  ASSERT_TRUE(former.ok() && worker.ok() && adv.ok());
  Member m;
  ASSERT_QM_OK(m.create(tm, "dq.n", 10, "dq.n.a"));
  ASSERT_TRUE(adv.waitFor(activeOf("dq.n"), 1, 30));
  ASSERT_TRUE(WaitFor([&] { return !former.requests().empty(); }, 30));
  const std::string to = former.requests()[0].reply;
  EXPECT_EQ(to, m.look([](auto* cmq) { return std::string(cmq->redirectInbox); }));
  // A message without "cmssub" is dropped unacknowledged. One for a
  // subject the member has no listener for is acknowledged (the former
  // scheduler goes on and counts it as handed over) and reported here. The
  // others are acknowledged each and assigned in the order they came.
  ASSERT_QM_OK(former.handOver(to, "", 99));
  ASSERT_QM_OK(former.handOver(to, "dq.n.none", 98));
  ASSERT_TRUE(WaitFor([&] { return former.acks() == 1; }, 30));
  ASSERT_TRUE(adv.waitFor(kDiscard + "dq.n", 1, 30)) << "dropped without a word";
  EXPECT_EQ(adv.on(kDiscard + "dq.n")[0].reason, "hand-over given up");
  EXPECT_EQ(adv.on(kDiscard + "dq.n")[0].count, 1u);
  for (zoxqm_u32 n = 1; n <= 3; ++n) {
    ASSERT_QM_OK(former.handOver(to, "dq.n.a", n));
    ASSERT_TRUE(WaitFor([&] { return former.acks() == n + 1; }, 30)) << n;
  }
  ASSERT_QM_OK(worker.sendStatus(4, 1, {{"dq.n.a", 1}}));
  ASSERT_TRUE(worker.waitForTasks(3));
  const auto tasks = worker.tasks();
  ASSERT_EQ(tasks.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(tasks[i].cmssub, "dq.n.a");
    EXPECT_FALSE(tasks[i].hasSeql) << "a handed-over message is no certified one";
  }
  EXPECT_EQ(former.acks(), 4u);
  // After the silence the wait is over and the request went once. The
  // inbox stays while the member is the scheduler: a former scheduler
  // stopped past the silence sends its next message there once, late,
  // and it is taken like the others.
  ASSERT_TRUE(
      WaitFor([&] { return m.look([](auto* cmq) { return cmq->redirectMonitor == 0; }); }, 30));
  EXPECT_EQ(former.requests().size(), 1u);
  ASSERT_QM_OK(former.handOver(to, "dq.n.a", 4));
  EXPECT_TRUE(WaitFor([&] { return former.acks() == 5; }, 30)) << "the late one is lost";
  EXPECT_TRUE(worker.waitForTasks(4)) << worker.tasks().size();
  EXPECT_EQ(former.requests().size(), 1u);
  // Deposed once quiet again, the member takes none any more: the inbox
  // closes with the role.
  ASSERT_TRUE(
      WaitFor([&] { return m.look([](auto* cmq) { return cmq->redirectMonitor == 0; }); }, 30));
  ASSERT_NE(m.look([](auto* cmq) { return cmq->redirectId; }), 0u);
  Usurper u(tf, "dq.n");
  ASSERT_TRUE(u.ok);
  ASSERT_TRUE(adv.waitFor(inactiveOf("dq.n"), 1, 30));
  EXPECT_TRUE(WaitFor(
      [&] {
        return m.look([](auto* cmq) {
          return cmq->redirectId == 0 && cmq->redirectMonitor == 0 && cmq->redirectAnnounceId == 0;
        });
      },
      30));
  EXPECT_EQ(adv.count(kDiscard + "dq.n"), 1u);
}

// A scheduler that asks a publisher for a range again (as a new one does
// for everything its predecessor left unacknowledged) tells the publisher
// of each message of it that a worker is given, so that the publisher
// sends the next ones: one waiting for a free worker is told of when it
// is assigned. Without it the publisher sends one message per
// acknowledgement tick, and a stream of thousands stalls.
TEST_F(QueueFailover, RetransmittedMessagesAreAcceptedAsTheyAreAssigned) {
  const zoxqmTransport tm = connect(), tw = connect(), tp = connect();
  AdvisoryLog adv(tm, "_QM.*.QMCM.QUEUE.>");
  DqPeer worker(tw, "dq.r");
  qmtest::ScriptedPublisher pub(tp, "dq.r.pub");
  ASSERT_TRUE(adv.ok() && worker.ok() && pub.peer().ok());
  qmtest::ScriptedPublisher::Accept accept;
  accept.seql = 1;
  accept.seqh = 3;  // 1 to 3 are to be sent again
  pub.setAccept(accept);
  Member m;
  ASSERT_QM_OK(m.create(tm, "dq.r", 10, "dq.r.jobs"));
  ASSERT_TRUE(adv.waitFor(activeOf("dq.r"), 1, 30));
  // One slot: the second message waits for the first to complete.
  ASSERT_QM_OK(worker.sendStatus(1, 1, {{"dq.r.jobs", 2}}));
  ASSERT_TRUE(WaitFor(
      [&] {
        return m.look([&](auto* cmq) { return cmq->schedId->members.count(worker.key()) != 0; });
      },
      30));
  // Number 1 on the subject until the scheduler's network listener takes
  // it and registers; the accept makes it ask for the rest.
  ASSERT_TRUE(WaitFor(
      [&] {
        if (pub.sendData("dq.r.jobs", 1) != ZOXQM_OK) return false;
        return pub.peer().waitForCount("RRQ", 1, "", 2);
      },
      30));
  ASSERT_TRUE(pub.peer().waitForCount("NAK", 1));
  ASSERT_TRUE(worker.waitForTasks(1));
  EXPECT_TRUE(pub.peer().waitForCount("ACC", 1)) << "the first one assigned";
  qmtest::ScriptedPublisher::Data p2p;
  p2p.pointToPoint = true;
  ASSERT_QM_OK(pub.sendData("dq.r.jobs", 2, p2p));
  ASSERT_TRUE(WaitFor([&] { return m.unassigned() == 1; }, 30)) << "2 waits for a free worker";
  ASSERT_QM_OK(worker.sendCompleted(worker.tasks()[0]));
  ASSERT_TRUE(worker.waitForTasks(2));
  EXPECT_TRUE(pub.peer().waitForCount("ACC", 2)) << "one that waited, once it is assigned";
  // The last of the range ends the publisher's NAK as it is taken in
  // order (it waits for the worker, and is assigned once the record is in
  // order again: nothing more to ask for). From then on messages are
  // acknowledged as workers complete them, with no ACC each.
  ASSERT_QM_OK(pub.sendData("dq.r.jobs", 3, p2p));
  ASSERT_TRUE(WaitFor([&] { return m.unassigned() == 1; }, 30)) << "3 waits for a free worker";
  ASSERT_QM_OK(worker.sendCompleted(worker.tasks()[1]));
  ASSERT_TRUE(worker.waitForTasks(3));
  ASSERT_QM_OK(pub.sendData("dq.r.jobs", 4));
  ASSERT_QM_OK(worker.sendCompleted(worker.tasks()[2]));
  ASSERT_TRUE(worker.waitForTasks(4));
  ASSERT_QM_OK(worker.sendCompleted(worker.tasks()[3]));
  const auto ackedFour = [&] {
    for (const auto& r : pub.peer().with("ACK"))
      if (r.seql >= 4 || r.seqh >= 4) return true;
    return false;
  };
  ASSERT_TRUE(WaitFor(ackedFour, 30)) << "4 acknowledged once completed";
  EXPECT_EQ(pub.peer().count("ACC"), 2u) << "an in-order message was accepted as resent";
  const auto tasks = worker.tasks();
  for (size_t i = 0; i < tasks.size(); ++i) EXPECT_EQ(tasks[i].seql, i + 1);
}

TEST_F(QueueFailover, RequestResentOnceInTheMembersLife) {
  PeriodScale scale(0.05);  // silence 0.75 s
  const zoxqmTransport tm = connect(), tf = connect();
  ScriptedScheduler former(tf, "dq.r");
  AdvisoryLog adv(tm, "_QM.*.QMCM.QUEUE.>");
  ASSERT_TRUE(former.ok() && adv.ok());
  Member m;
  ASSERT_QM_OK(m.create(tm, "dq.r", 10, "dq.r.a"));
  // The first request leaves after the last look that found the member
  // not asking yet, and the resend one silence after it. Timed from that
  // look, the resend arrives a silence later however late the daemon and
  // the dispatcher deliver either request (the two can arrive together).
  Clock::time_point notAskingYet = Clock::now();
  ASSERT_TRUE(WaitFor(
      [&] {
        const Clock::time_point before = Clock::now();
        if (m.look([](auto* cmq) { return cmq->redirectId != 0; })) return true;
        notAskingYet = before;
        return false;
      },
      30));
  ASSERT_TRUE(adv.waitFor(activeOf("dq.r"), 1, 30));
  const auto waiting = [&] { return m.look([](auto* cmq) { return cmq->redirectMonitor != 0; }); };
  ASSERT_TRUE(WaitFor([&] { return former.requests().size() >= 2; }, 30));
  ASSERT_TRUE(WaitFor([&] { return !waiting(); }, 30));
  auto requests = former.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].reply, requests[1].reply);
  EXPECT_GE(requests[1].at - notAskingYet, std::chrono::milliseconds(600));
  // A later take-over by the same member asks once: one request for each
  // time it was elected (under load the election may go back and forth),
  // and the one resend of its life.
  {
    Usurper u(tf, "dq.r");
    ASSERT_TRUE(u.ok);
    ASSERT_TRUE(adv.waitFor(inactiveOf("dq.r"), 1, 30));
  }
  ASSERT_TRUE(adv.waitFor(activeOf("dq.r"), 2, 30));
  const auto elected = [&] { return adv.count(activeOf("dq.r")); };
  ASSERT_TRUE(WaitFor([&] { return former.requests().size() >= elected() + 1; }, 30));
  ASSERT_TRUE(WaitFor([&] { return !waiting(); }, 30));
  EXPECT_EQ(former.requests().size(), elected() + 1);
}

// A member deposed and elected again while a hand-over to it still runs
// (under load an election can go back and forth) keeps receiving at the
// inbox it named: the former scheduler goes on sending there and never
// sends a message again, so one on its way there must not be lost to a
// new inbox. The request goes out again with the same reply subject.
TEST_F(QueueFailover, MemberElectedAgainWhileReceivingKeepsItsInbox) {
  PeriodScale scale(2.0);  // silence 30 s: the steps below take far less
  const zoxqmTransport tm = connect(), tf = connect(), tu = connect();
  ScriptedScheduler former(tf, "dq.e");
  AdvisoryLog adv(tm, "_QM.*.QMCM.QUEUE.>");
  ASSERT_TRUE(former.ok() && adv.ok());
  Member m;
  ASSERT_QM_OK(m.create(tm, "dq.e", 10, "dq.e.a"));
  ASSERT_TRUE(adv.waitFor(activeOf("dq.e"), 1, 30));
  ASSERT_TRUE(WaitFor([&] { return !former.requests().empty(); }, 30));
  const std::string to = former.requests()[0].reply;
  ASSERT_QM_OK(former.handOver(to, "dq.e.a", 1));
  ASSERT_TRUE(WaitFor([&] { return former.acks() == 1; }, 30));
  {
    Usurper u(tu, "dq.e");
    ASSERT_TRUE(u.ok);
    ASSERT_TRUE(adv.waitFor(inactiveOf("dq.e"), 1, 30));
  }
  ASSERT_TRUE(adv.waitFor(activeOf("dq.e"), 2, 30));
  ASSERT_TRUE(WaitFor([&] { return former.requests().size() >= 2; }, 30));
  EXPECT_EQ(former.requests()[1].reply, to);
  EXPECT_EQ(m.look([](auto* cmq) { return std::string(cmq->redirectInbox); }), to);
  // The next message of the running hand-over, sent to the inbox named
  // first: acknowledged, and it waits beside the first one.
  ASSERT_QM_OK(former.handOver(to, "dq.e.a", 2));
  EXPECT_TRUE(WaitFor([&] { return former.acks() == 2; }, 30)) << "the second one is lost";
  EXPECT_TRUE(WaitFor([&] { return m.unassigned() == 2; }, 30)) << m.unassigned();
}

// --- The former scheduler's side --------------------------------------------

TEST_F(QueueFailover, FormerSchedulerHandsOverTheReliableOnes) {
  struct Row {
    const char* name;
    double scale;
    bool ask, askFromOwnInbox, acknowledge;
  };
  const Row rows[] = {
      {"one per acknowledgement, in queue order", 0.2, true, true, true},
      {"acknowledgements lost: the next after the timer, each reported", 0.05, true, false, false},
      {"nobody asks: given up and reported", 0.05, false, false, false},
  };
  int i = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    PeriodScale scale(r.scale);
    const std::string name = "dq.h" + std::to_string(i++), x = name + ".x";
    const zoxqmTransport tm = connect(), tp = connect(), ts = connect();
    AdvisoryLog adv(tm, "_QM.*.QMCM.QUEUE.>");
    ScriptedScheduler next(ts, name);
    ASSERT_TRUE(adv.ok() && next.ok());
    next.acknowledge = r.acknowledge;
    Member m;
    ASSERT_QM_OK(m.create(tm, name, 10, x));
    ASSERT_TRUE(adv.waitFor(activeOf(name), 1, 30));
    cmtest::CmTransport pub;
    ASSERT_QM_OK(pub.create(tp, (name + ".pub").c_str()));
    // Kept for the queue from the first message on (else those sent before
    // its registration reach it as plain ones).
    ASSERT_QM_OK(zoxqmcmTransport_AddListener(pub.id, name.c_str(), x.c_str()));
    // Reliable 1, certified, reliable 2, certified, reliable 3.
    ASSERT_TRUE(firstWaiting(tp, x, m));
    for (zoxqm_u32 n = 2; n <= 5; ++n) {
      if (n % 2 == 1) {
        ASSERT_QM_OK(sendPlain(tp, x, (n + 1) / 2));
      } else {
        zoxqmMsg c = nullptr;
        zoxqmMsg_Create(&c);
        zoxqmMsg_SetSendSubject(c, x.c_str());
        zoxqmMsg_AddU32Ex(c, "n", 100 + n, 0);
        ASSERT_QM_OK(zoxqmcmTransport_Send(pub.id, c));
        zoxqmMsg_Destroy(c);
      }
    }
    ASSERT_TRUE(WaitFor([&] { return m.unassigned() == 5; }, 30)) << m.unassigned();
    const size_t statuses = next.statuses();
    Usurper u(ts, name);
    ASSERT_TRUE(u.ok);
    ASSERT_TRUE(adv.waitFor(inactiveOf(name), 1, 30));
    ASSERT_TRUE(WaitFor([&] { return next.statuses() > statuses; }, 30));
    EXPECT_EQ(m.unassigned(), 0u);
    if (r.ask) {
      if (r.askFromOwnInbox) {
        // Its own inbox is no new scheduler: nothing starts.
        const std::string own = m.look([](auto* cmq) { return std::string(cmq->redirectInbox); });
        ASSERT_FALSE(own.empty());
        ASSERT_QM_OK(next.askForHandOver(own));
      }
      ASSERT_QM_OK(next.askForHandOver());
      ASSERT_TRUE(WaitFor([&] { return next.received().size() == 3; }, 30));
      const auto got = next.received();
      for (zoxqm_u32 k = 0; k < 3; ++k) {
        EXPECT_EQ(got[k].n, k + 1);
        EXPECT_EQ(got[k].cmssub, x);
        EXPECT_FALSE(got[k].cmret.empty());
        EXPECT_FALSE(got[k].certified);
      }
      if (r.acknowledge) {
        EXPECT_EQ(next.early(), 0u) << "one at a time";
      }
    }
    // The hand-over ends: listeners gone, and what was lost on the way
    // reported.
    ASSERT_TRUE(WaitFor(
        [&] {
          return m.look([](auto* cmq) {
            return cmq->redirectAnnounceId == 0 && cmq->diagnosticTimer1 == 0 &&
                   cmq->redirectAccId == 0 && cmq->schedSwitch == 0;
          });
        },
        30));
    // The advisories reach the log on its own dispatcher.
    if (!r.acknowledge) {
      EXPECT_TRUE(adv.waitFor(kDiscard + name, r.ask ? 3 : 1, 10));
    }
    const auto discards = adv.on(kDiscard + name);
    if (r.acknowledge) {
      EXPECT_TRUE(discards.empty());
    } else if (r.ask) {
      std::string got;
      for (const auto& h : next.received()) got += std::to_string(h.n) + (h.certified ? "c " : " ");
      ASSERT_EQ(discards.size(), 3u) << got;
      for (const auto& d : discards) {
        EXPECT_EQ(d.reason, "acknowledgement not received");
        EXPECT_EQ(d.count, 1u);
      }
    } else {
      ASSERT_EQ(discards.size(), 1u);
      EXPECT_EQ(discards[0].reason, "no new scheduler asked");
      EXPECT_EQ(discards[0].count, 3u) << "the certified ones are their publisher's";
      EXPECT_TRUE(next.received().empty());
    }
    EXPECT_TRUE(m.look([](auto* cmq) { return cmq->redirectMessages.empty(); }));
  }
}

// A member deposed with waiting messages that takes the role back before
// anybody asked for them is their scheduler again: the wait for a REDIRECT
// ends there, and when its time would have run out nothing is given up;
// they wait in its queue and go to the first worker for their subject.
TEST_F(QueueFailover, MemberActiveAgainBeforeAnyoneAskedKeepsItsWaitingMessages) {
  constexpr double kScale = 0.25;  // the wait for a REDIRECT: 7.5 s
  PeriodScale scale(kScale);
  const zoxqmTransport tm = connect(), tp = connect(), ts = connect(), tw = connect();
  AdvisoryLog adv(tm, "_QM.*.QMCM.QUEUE.>");
  DqPeer worker(tw, "dq.t");
  ASSERT_TRUE(adv.ok() && worker.ok());
  Member m;
  ASSERT_QM_OK(m.create(tm, "dq.t", 10, "dq.t.x"));
  ASSERT_TRUE(adv.waitFor(activeOf("dq.t"), 1, 30));
  ASSERT_TRUE(firstWaiting(tp, "dq.t.x", m));
  for (zoxqm_u32 n = 2; n <= 3; ++n) ASSERT_QM_OK(sendPlain(tp, "dq.t.x", n));
  ASSERT_TRUE(WaitFor([&] { return m.unassigned() == 3; }, 30)) << m.unassigned();
  auto u = std::make_unique<Usurper>(ts, "dq.t");
  ASSERT_TRUE(u->ok);
  const auto deposed = Clock::now();
  ASSERT_TRUE(adv.waitFor(inactiveOf("dq.t"), 1, 30));
  ASSERT_TRUE(m.look([](auto* cmq) { return cmq->diagnosticTimer1 != 0; }))
      << "it waits for a REDIRECT";
  u.reset();
  ASSERT_TRUE(adv.waitFor(activeOf("dq.t"), 2, 30));
  const auto wait = std::chrono::duration<double>(30.0 * kScale);
  ASSERT_LT(Clock::now() - deposed, wait) << "active again only after the wait ran out";
  EXPECT_TRUE(m.look([](auto* cmq) {
    return cmq->diagnosticTimer1 == 0 && cmq->redirectAccId == 0 && cmq->schedSwitch == 0 &&
           cmq->redirectMessages.empty();
  })) << "the wait for a REDIRECT ended";
  // Past the wait's end (with room for a late timer), nothing given up.
  ASSERT_TRUE(WaitFor([&] { return Clock::now() - deposed > wait * 1.3; }, 30));
  EXPECT_EQ(adv.count(kDiscard + "dq.t"), 0u);
  EXPECT_EQ(m.unassigned(), 3u);
  ASSERT_QM_OK(worker.sendStatus(4, 1, {{"dq.t.x", 1}}));
  ASSERT_TRUE(worker.waitForTasks(3)) << worker.tasks().size();
  for (const auto& t : worker.tasks()) {
    EXPECT_EQ(t.cmssub, "dq.t.x");
    EXPECT_FALSE(t.hasSeql);
  }
  EXPECT_TRUE(WaitFor([&] { return m.unassigned() == 0; }, 30));
}

// The election tells each member on its own: the new scheduler can ask
// before the former one hears that it lost the role. The request is kept
// and answered a heartbeat interval after the step-down or the orderly
// exit, unless it is older than the asker's silence interval (the asker no
// longer listens then). A request heard within that heartbeat is served
// instead: the kept one may be an earlier asker's that stepped down again
// (and is gone since), and the first message must not go there.
TEST_F(QueueFailover, RequestHeardWhileStillActiveIsAnsweredAtTheStepDown) {
  struct Row {
    const char* name;
    double scale;
    bool orderlyExit, stale, newerAsks = false;
    double heartbeat = kHeartbeat, activation = 1.0;
  };
  // A kept request is answered only within the asker's silence interval
  // of its hearing (15 s scaled), and the usurper's step-down comes an
  // activation interval after the request (1.0 s at load 50) and later
  // under a heavier load: a 0.2 scale's 3 s left 2 s for the delays, and
  // once they ran out the member, deposed with no request kept, gave its
  // messages up. The whole interval costs nothing (the answer comes a
  // heartbeat after the step-down). The activation interval is also how
  // long the usurper's heartbeats may take to reach the member before it
  // takes the role back midway: at load 60 this process stalled for
  // seconds, and after it the member's overdue timer fired before the
  // usurper's next heartbeat came through the daemon (the message in
  // flight then reported unacknowledged and the rest taken back). 5 s
  // keeps that out of reach of such stalls and still leaves the request
  // 10 s of the silence interval for the election's delays.
  const Row rows[] = {
      {"asked before the step-down", 1.0, false, false, false, kHeartbeat, 5.0},
      {"asked before an orderly exit", 0.2, true, false},
      {"asked longer ago than the asker listens: given up as unasked", 0.05, false, true},
      {"another asks just after the step-down: it gets them all", 0.5, false, false, true, 2.5,
       3.0},
  };
  int i = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    PeriodScale scale(r.scale);
    const std::string name = "dq.k" + std::to_string(i++), x = name + ".x";
    const zoxqmTransport tm = connect(), tp = connect(), ts = connect();
    AdvisoryLog adv(tm, "_QM.*.QMCM.QUEUE.>");
    ScriptedScheduler next(ts, name);
    ASSERT_TRUE(adv.ok() && next.ok());
    Member m;
    ASSERT_QM_OK(m.create(tm, name, 10, x, 0, r.activation, r.heartbeat));
    ASSERT_TRUE(adv.waitFor(activeOf(name), 1, 30));
    ASSERT_TRUE(firstWaiting(tp, x, m));
    for (zoxqm_u32 n = 2; n <= 3; ++n) ASSERT_QM_OK(sendPlain(tp, x, n));
    ASSERT_TRUE(WaitFor([&] { return m.unassigned() == 3; }, 30)) << m.unassigned();
    // Asked first, on the session the usurper uses next: the member hears
    // the request before anything of the election that deposes it.
    ASSERT_QM_OK(next.askForHandOver());
    if (r.stale) {
      ASSERT_TRUE(WaitFor(
          [&] {
            return m.look([](auto* cmq) { return std::string(cmq->redirectHeardInbox); }) ==
                   next.inbox();
          },
          30));
      const auto heard = Clock::now();
      const auto silence = std::chrono::duration<double>(15.0 * r.scale);
      ASSERT_TRUE(WaitFor([&] { return Clock::now() - heard > silence; }, 30));
    }
    // The newer asker is ready before the step-down: it has one heartbeat
    // interval after it to be heard.
    std::unique_ptr<ScriptedScheduler> newer;
    if (r.newerAsks) {
      newer = std::make_unique<ScriptedScheduler>(connect(), name);
      ASSERT_TRUE(newer->ok());
    }
    Completion done;
    std::unique_ptr<Usurper> u;
    if (r.orderlyExit) {
      ASSERT_QM_OK(zoxqmcmTransport_DestroyEx(m.id, Completion::Done, &done));
      m.id = 0;
    } else {
      u = std::make_unique<Usurper>(ts, name, r.activation, r.heartbeat);
      ASSERT_TRUE(u->ok);
      ASSERT_TRUE(adv.waitFor(inactiveOf(name), 1, 30));
    }
    if (r.newerAsks) {
      ASSERT_QM_OK(newer->askForHandOver());
      ASSERT_TRUE(WaitFor([&] { return newer->received().size() == 3; }, 30))
          << newer->received().size() << " handed over";
      for (zoxqm_u32 k = 0; k < 3; ++k) EXPECT_EQ(newer->received()[k].n, k + 1);
      EXPECT_EQ(newer->early(), 0u) << "one at a time";
      EXPECT_TRUE(next.received().empty()) << "the kept request was served first";
      EXPECT_EQ(adv.count(kDiscard + name), 0u);
      continue;
    }
    if (r.stale) {
      ASSERT_TRUE(adv.waitFor(kDiscard + name, 1, 30));
      const auto d = adv.on(kDiscard + name)[0];
      EXPECT_EQ(d.reason, "no new scheduler asked");
      EXPECT_EQ(d.count, 3u);
      EXPECT_TRUE(next.received().empty());
      continue;
    }
    // A member that took the role back midway was active more than once.
    const auto roleTakenBack = [&] { return adv.count(activeOf(name)) > 1; };
    ASSERT_TRUE(WaitFor([&] { return next.received().size() == 3; }, 30))
        << next.received().size() << " handed over; role taken back: " << roleTakenBack();
    const auto got = next.received();
    for (zoxqm_u32 k = 0; k < 3; ++k) {
      EXPECT_EQ(got[k].n, k + 1);
      EXPECT_EQ(got[k].cmssub, x);
    }
    EXPECT_EQ(next.early(), 0u) << "one at a time";
    if (r.orderlyExit) {
      ASSERT_TRUE(WaitFor([&] { return done.calls.load() > 0; }, 30));
    } else {
      // The hand-over's end waits for the member's own request as a new
      // scheduler to go quiet (30 s from its activation, when nobody
      // answers), and a member that took the role back after the hand-over
      // and lost it again waits 30 s more for a request nobody sends: the
      // bound leaves room for both under load.
      ASSERT_TRUE(WaitFor(
          [&] {
            return m.look([](auto* cmq) {
              return cmq->redirectAnnounceId == 0 && cmq->diagnosticTimer1 == 0 &&
                     cmq->redirectAccId == 0 && cmq->schedSwitch == 0;
            });
          },
          90))
          << "role taken back: " << roleTakenBack();
    }
    EXPECT_EQ(adv.count(kDiscard + name), 0u);
    EXPECT_EQ(done.calls.load(), r.orderlyExit ? 1 : 0);
  }
}

// Certified messages older than the scheduler's registration point (sent
// before the publisher took the queue on, so the publisher keeps nothing
// of them for it) reach the scheduler as plain ones. Nobody would send
// them again, so a hand-over carries them like the reliable ones; those
// from the registration point on are the publisher's to send again.
TEST_F(QueueFailover, MessagesBeforeTheRegistrationPointAreHandedOver) {
  PeriodScale scale(0.2);
  const zoxqmTransport tm = connect(), tp = connect(), ts = connect();
  AdvisoryLog adv(tm, "_QM.*.QMCM.QUEUE.>");
  ScriptedScheduler next(ts, "dq.g");
  qmtest::ScriptedPublisher pub(tp, "dq.g.pub");
  ASSERT_TRUE(adv.ok() && next.ok() && pub.peer().ok());
  qmtest::ScriptedPublisher::Accept accept;
  accept.seql = 3;  // 1 and 2 went out before the registration
  pub.setAccept(accept);
  Member m;
  ASSERT_QM_OK(m.create(tm, "dq.g", 10, "dq.g.x"));
  ASSERT_TRUE(adv.waitFor(activeOf("dq.g"), 1, 30));
  // Number 1 on the subject until the scheduler's network listener takes
  // it and registers (a copy that arrives late waits as well).
  ASSERT_TRUE(WaitFor(
      [&] {
        if (pub.sendData("dq.g.x", 1) != ZOXQM_OK) return false;
        return pub.peer().waitForCount("RRQ", 1, "", 2);
      },
      30));
  ASSERT_TRUE(WaitFor([&] { return m.unassigned() >= 1; }, 30));
  ASSERT_TRUE(WaitFor([&] { return pubState(m.id, "dq.g.x", "dq.g.pub").begin == 3; }, 30));
  const zoxqm_u32 before = m.unassigned();
  for (zoxqm_u64 n = 2; n <= 4; ++n) ASSERT_QM_OK(pub.sendData("dq.g.x", n));
  ASSERT_TRUE(WaitFor([&] { return m.unassigned() >= before + 3; }, 30)) << m.unassigned();
  const size_t statuses = next.statuses();
  Usurper u(ts, "dq.g");
  ASSERT_TRUE(u.ok);
  ASSERT_TRUE(adv.waitFor(inactiveOf("dq.g"), 1, 30));
  ASSERT_TRUE(WaitFor([&] { return next.statuses() > statuses; }, 30));
  ASSERT_QM_OK(next.askForHandOver());
  ASSERT_TRUE(WaitFor(
      [&] {
        return m.look(
            [](auto* cmq) { return cmq->redirectAnnounceId == 0 && cmq->schedSwitch == 0; });
      },
      30));
  // Copies of 1 sent while the listener came into force wait too.
  std::map<zoxqm_u32, int> times;
  for (const auto& h : next.received()) {
    ++times[h.n];
    EXPECT_EQ(h.cmssub, "dq.g.x");
    EXPECT_FALSE(h.certified) << h.n;
  }
  EXPECT_GE(times[1], 1);
  EXPECT_EQ(times[2], 1);
  EXPECT_EQ(times.size(), 2u) << "from the registration point on, the publisher's";
  EXPECT_EQ(adv.count(kDiscard + "dq.g"), 0u);
}

// REDIRECT from several inboxes at once, over and over: one hand-over at
// a time, each new asker taking over from the last; no message goes out
// twice, and each one is either sent once or reported.
TEST_F(QueueFailover, RedirectFloodsFromSeveralInboxesHandEachMessageOutAtMostOnce) {
  PeriodScale scale(0.05);  // 0.5 s per acknowledgement
  constexpr zoxqm_u32 kWaiting = 8;
  constexpr int kAskers = 3, kRequests = 300;
  const zoxqmTransport tm = connect(), tp = connect();
  AdvisoryLog adv(tm, "_QM.*.QMCM.QUEUE.>");
  ASSERT_TRUE(adv.ok());
  std::vector<zoxqmTransport> ts;
  std::vector<std::unique_ptr<ScriptedScheduler>> askers;
  for (int i = 0; i < kAskers; ++i) {
    ts.push_back(connect());
    askers.push_back(std::make_unique<ScriptedScheduler>(ts.back(), "dq.f"));
    ASSERT_TRUE(askers.back()->ok());
  }
  Member m;
  ASSERT_QM_OK(m.create(tm, "dq.f", 10, "dq.f.x"));
  ASSERT_TRUE(adv.waitFor(activeOf("dq.f"), 1, 30));
  ASSERT_TRUE(firstWaiting(tp, "dq.f.x", m));
  for (zoxqm_u32 n = 2; n <= kWaiting; ++n) ASSERT_QM_OK(sendPlain(tp, "dq.f.x", n));
  ASSERT_TRUE(WaitFor([&] { return m.unassigned() == kWaiting; }, 30)) << m.unassigned();
  const size_t statuses = askers[0]->statuses();
  Usurper u(ts[0], "dq.f");
  ASSERT_TRUE(u.ok);
  ASSERT_TRUE(adv.waitFor(inactiveOf("dq.f"), 1, 30));
  ASSERT_TRUE(WaitFor([&] { return askers[0]->statuses() > statuses; }, 30));
  std::vector<std::thread> floods;
  for (auto& a : askers)
    floods.emplace_back([&a] {
      for (int k = 0; k < kRequests; ++k) (void)a->askForHandOver();
    });
  for (std::thread& t : floods) t.join();
  ASSERT_TRUE(WaitFor(
      [&] {
        return m.look([](auto* cmq) {
          return cmq->redirectAnnounceId == 0 && cmq->diagnosticTimer1 == 0 &&
                 cmq->redirectAccId == 0 && cmq->schedSwitch == 0;
        });
      },
      60));
  EXPECT_TRUE(m.look([](auto* cmq) { return cmq->redirectMessages.empty(); }));
  // What the askers received and the advisories reach them on their own
  // dispatchers: wait until every message is accounted for, sent once or
  // reported unsent.
  std::vector<int> times;
  size_t sent = 0, unacknowledged = 0, dropped = 0;
  auto tally = [&] {
    times.assign(kWaiting + 1, 0);
    sent = unacknowledged = dropped = 0;
    for (auto& a : askers)
      for (const auto& h : a->received()) {
        ++times[h.n >= 1 && h.n <= kWaiting ? h.n : 0];
        ++sent;
      }
    for (const auto& d : adv.on(kDiscard + "dq.f"))
      (d.reason == "acknowledgement not received" ? unacknowledged : dropped) += d.count;
    return sent + dropped >= kWaiting && unacknowledged <= sent;
  };
  EXPECT_TRUE(WaitFor(tally, 30));
  EXPECT_EQ(times[0], 0) << "nothing but the waiting messages";
  for (zoxqm_u32 n = 1; n <= kWaiting; ++n) EXPECT_LE(times[n], 1) << n << " handed over twice";
  EXPECT_EQ(sent + dropped, kWaiting) << sent << " sent";
  EXPECT_LE(unacknowledged, sent) << "only a sent message can lack its acknowledgement";
}

// A member that lost the role while it still received a hand-over passes
// on what it receives, and its own hand-over ends only after the one it
// receives.
TEST_F(QueueFailover, MemberOnBothSidesEndsItsHandOverAfterTheOneItReceives) {
  PeriodScale scale(0.5);  // silence 7.5 s
  const zoxqmTransport tm = connect(), tf = connect(), ts = connect();
  AdvisoryLog adv(tm, "_QM.*.QMCM.QUEUE.>");
  ScriptedScheduler older(tf, "dq.b"), next(ts, "dq.b");
  ASSERT_TRUE(adv.ok() && older.ok() && next.ok());
  Member m;
  ASSERT_QM_OK(m.create(tm, "dq.b", 10, "dq.b.a"));
  ASSERT_TRUE(adv.waitFor(activeOf("dq.b"), 1, 30));
  ASSERT_TRUE(WaitFor([&] { return !older.requests().empty(); }, 30));
  const std::string to = older.requests()[0].reply;
  const size_t statuses = next.statuses();
  Usurper u(ts, "dq.b");
  ASSERT_TRUE(u.ok);
  ASSERT_TRUE(adv.waitFor(inactiveOf("dq.b"), 1, 30));
  ASSERT_TRUE(WaitFor([&] { return next.statuses() > statuses; }, 30));
  ASSERT_TRUE(m.look([](auto* cmq) { return cmq->redirectAnnounceId != 0; }))
      << "still receiving: it waits for a REDIRECT";
  ASSERT_QM_OK(next.askForHandOver());
  ASSERT_TRUE(
      WaitFor([&] { return m.look([](auto* cmq) { return cmq->schedCleanupPending; }); }, 30));
  for (zoxqm_u32 n = 1; n <= 2; ++n) {
    ASSERT_QM_OK(older.handOver(to, "dq.b.a", n));
    ASSERT_TRUE(WaitFor([&] { return next.received().size() == n; }, 30));
    ASSERT_TRUE(WaitFor([&] { return older.acks() == n; }, 30));
  }
  EXPECT_EQ(next.received()[1].n, 2u);
  EXPECT_TRUE(m.look([](auto* cmq) { return cmq->redirectAnnounceId != 0; }))
      << "the hand-over out goes on while the one in does";
  ASSERT_TRUE(WaitFor(
      [&] {
        return m.look([](auto* cmq) {
          return cmq->redirectId == 0 && cmq->redirectAnnounceId == 0 && cmq->schedSwitch == 0;
        });
      },
      60));
  EXPECT_EQ(adv.count(kDiscard + "dq.b"), 0u);
}

// --- The orderly exit ---------------------------------------------------------

TEST_F(QueueFailover, OrderlyExitWaitsForTheSuccessorToFetch) {
  // The exiting scheduler's own request for a hand-over, made when it took
  // the role, is waited out too: 3 s.
  PeriodScale scale(0.1);
  constexpr double kActivation = 2.0;
  const zoxqmTransport ta = connect(), tb = connect(), tp = connect(), tw = connect();
  AdvisoryLog advA(ta, "_QM.*.QMCM.QUEUE.>"), advB(tb, "_QM.*.QMCM.QUEUE.>");
  ASSERT_TRUE(advA.ok() && advB.ok());
  Member a;
  ASSERT_QM_OK(a.create(ta, "dq.e", 20, "dq.e.x", 0, kActivation));
  ASSERT_TRUE(advA.waitFor(activeOf("dq.e"), 1, 30));
  Member b;
  ASSERT_QM_OK(b.create(tb, "dq.e", 10, "dq.e.x", 0, kActivation));
  ASSERT_TRUE(firstWaiting(tp, "dq.e.x", a));
  for (zoxqm_u32 n = 2; n <= 3; ++n) ASSERT_QM_OK(sendPlain(tp, "dq.e.x", n));
  ASSERT_TRUE(WaitFor([&] { return a.unassigned() == 3; }, 30));
  Completion done;
  ASSERT_QM_OK(zoxqmcmTransport_DestroyEx(a.id, Completion::Done, &done));
  a.id = 0;
  ASSERT_TRUE(advB.waitFor(activeOf("dq.e"), 1, 30));
  ASSERT_TRUE(WaitFor([&] { return done.calls.load() > 0; }, 30));
  ASSERT_TRUE(WaitFor([&] { return b.unassigned() == 3; }, 30)) << b.unassigned();
  EXPECT_EQ(advA.count(kDiscard + "dq.e"), 0u);
  // A worker for the subject processes them, in order.
  Member w;
  std::mutex mu;
  std::vector<zoxqm_u32> seen;
  zoxqmQueue wq = 0;
  zoxqmDispatcher wd = 0;
  ASSERT_QM_OK(zoxqmQueue_Create(&wq));
  ASSERT_QM_OK(zoxqmDispatcher_Create(&wd, wq));
  ASSERT_QM_OK(zoxqmcmTransport_CreateDistributedQueueEx(&w.id, tw, "dq.e", 1, 4, 0, kHeartbeat,
                                                         kActivation));
  struct Seen {
    std::mutex* mu;
    std::vector<zoxqm_u32>* seen;
  } ctx{&mu, &seen};
  ASSERT_QM_OK(zoxqmcmEvent_CreateListener(
      &w.listener, wq,
      [](zoxqmcmEvent, zoxqmMsg msg, void* c) {
        auto* s = static_cast<Seen*>(c);
        zoxqm_u32 n = 0;
        zoxqmMsg_GetU32Ex(msg, "n", &n, 0);
        std::lock_guard<std::mutex> g(*s->mu);
        s->seen->push_back(n);
      },
      w.id, "dq.e.x", &ctx));
  EXPECT_TRUE(WaitFor(
      [&] {
        std::lock_guard<std::mutex> g(mu);
        return seen.size() >= 3;
      },
      30));
  {
    std::lock_guard<std::mutex> g(mu);
    EXPECT_EQ(seen, (std::vector<zoxqm_u32>{1, 2, 3}));
  }
  zoxqmcmEvent_DestroyEx(w.listener, ZOXQM_FALSE, nullptr);
  w.listener = 0;
  zoxqmcmTransport_Destroy(w.id);
  w.id = 0;
  zoxqmDispatcher_Destroy(wd);
  zoxqmQueue_Destroy(wq);
  EXPECT_EQ(done.calls.load(), 1);
}

TEST_F(QueueFailover, OrderlyExitWithoutSuccessorGivesUpAfterTwiceTheActivation) {
  constexpr double kActivation = 1.0;
  const zoxqmTransport ta = connect(), tp = connect();
  AdvisoryLog adv(ta, "_QM.*.QMCM.QUEUE.>");
  ASSERT_TRUE(adv.ok());
  Member a;
  ASSERT_QM_OK(a.create(ta, "dq.z", 20, "dq.z.x", 0, kActivation));
  ASSERT_TRUE(adv.waitFor(activeOf("dq.z"), 1, 30));
  ASSERT_TRUE(firstWaiting(tp, "dq.z.x", a));
  ASSERT_QM_OK(sendPlain(tp, "dq.z.x", 2));
  ASSERT_TRUE(WaitFor([&] { return a.unassigned() == 2; }, 30));
  Completion done;
  const auto start = Clock::now();
  ASSERT_QM_OK(zoxqmcmTransport_DestroyEx(a.id, Completion::Done, &done));
  a.id = 0;
  ASSERT_TRUE(WaitFor([&] { return done.calls.load() > 0; }, 30));
  EXPECT_GE(done.at - start, std::chrono::milliseconds(1900));
  ASSERT_TRUE(adv.waitFor(kDiscard + "dq.z", 1, 10));
  const auto d = adv.on(kDiscard + "dq.z")[0];
  EXPECT_EQ(d.reason, "no new scheduler asked");
  EXPECT_EQ(d.count, 2u);
  EXPECT_EQ(d.name, "dq.z");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(done.calls.load(), 1);
}

}  // namespace
