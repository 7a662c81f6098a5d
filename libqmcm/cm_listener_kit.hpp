// Test kit of the certified listener's tests: a fixture with a certified
// transport "sub.one" on the process transport, a listener queue with its
// dispatcher, a recorder of deliveries, and a look at the records behind a
// subject. Test-only; nothing in the library includes it.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "cm_publisher.hpp"
#include "libqm/msg/msg.h"
#include "libqmcm/cm_listener.h"
#include "libqmcm/cm_testkit.hpp"

namespace cmtest {

// One message as the application's callback saw it.
struct Delivery {
  std::string subject;
  std::string sender;                 // "" when not certified
  zoxqm_status seqStatus = ZOXQM_OK;  // zoxqmMsg_GetCMSequence's
  zoxqm_u64 seqno = 0;
  zoxqm_u64 n = 0;  // the scripted publisher's "n" field
  zoxqm_u32 dqsn = 0;
  zoxqmcmEvent event = 0;
};

class Deliveries {
 public:
  static void OnMessage(zoxqmcmEvent ev, zoxqmMsg m, void* closure) {
    auto* self = static_cast<Deliveries*>(closure);
    Delivery d;
    d.event = ev;
    const char* s = nullptr;
    if (zoxqmMsg_GetSendSubject(m, &s) == ZOXQM_OK && s != nullptr) d.subject = s;
    if (zoxqmMsg_GetCMSender(m, &s) == ZOXQM_OK && s != nullptr) d.sender = s;
    d.seqStatus = zoxqmMsg_GetCMSequence(m, &d.seqno);
    zoxqmMsg_GetU64Ex(m, "n", &d.n, 0);
    zoxqmMsgField f;
    if (_zoxqmMsg_GetEnvelopeField(m, "dqsn", &f) == ZOXQM_OK) d.dqsn = f.data.u32;
    if (self->keep && zoxqmMsg_Detach(m) == ZOXQM_OK) {
      std::lock_guard<std::mutex> g(self->mu_);
      self->kept_.push_back(m);
    }
    std::lock_guard<std::mutex> g(self->mu_);
    self->seen_.push_back(d);
  }
  ~Deliveries() {
    for (zoxqmMsg m : kept_) zoxqmMsg_Destroy(m);
  }
  std::vector<Delivery> all() const {
    std::lock_guard<std::mutex> g(mu_);
    return seen_;
  }
  // The publisher's numbers ("n") in delivery order.
  std::vector<zoxqm_u64> numbers() const {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<zoxqm_u64> out;
    for (const Delivery& d : seen_) out.push_back(d.n);
    return out;
  }
  size_t size() const {
    std::lock_guard<std::mutex> g(mu_);
    return seen_.size();
  }
  bool waitFor(size_t n, double seconds = 20) const {
    return WaitFor([&] { return size() >= n; }, seconds);
  }
  // The detached message of the i-th delivery (keep must be on).
  zoxqmMsg kept(size_t i) const {
    std::lock_guard<std::mutex> g(mu_);
    return i < kept_.size() ? kept_[i] : nullptr;
  }
  bool keep = false;

 private:
  mutable std::mutex mu_;
  std::vector<Delivery> seen_;
  std::vector<zoxqmMsg> kept_;
};

// A copy of a publisher record's numbers, taken under the transport's lock.
struct PubView {
  bool exists = false;
  _zoxqmcmPubState state = cpsRestored;
  zoxqm_u64 seqno = 0, beginSeqno = 0, ackSeqno = 0, lastAvailableSeqno = 0, nakSeqno = 0;
  zoxqm_u32 creation = 0;
  std::vector<zoxqm_u64> greenRoom;
  zoxqm_u32 greenRoomSize = 0;
  zoxqm_u64 greenRoomSum = 0;
  bool ackTimer = false;
};

class ListenerFixture : public ::testing::Test {
 protected:
  // Registration time-out 30 s -> 0.6 s, acknowledgements every 5 ms.
  static constexpr double kScale = 0.02;
  void SetUp() override {
    _zoxqmcm_SetPeriodScaleForTests(scale_);
    ASSERT_TRUE(lib_.opened);
    ASSERT_TRUE(adv_.ok());
    ASSERT_QM_OK(cm_.create(ZOXQM_PROCESS_TRANSPORT, "sub.one"));
    ASSERT_QM_OK(zoxqmQueue_Create(&queue_));
    ASSERT_QM_OK(zoxqmDispatcher_Create(&dispatcher_, queue_));
  }
  void TearDown() override {
    for (zoxqmcmEvent ev : listeners_) zoxqmcmEvent_DestroyEx(ev, ZOXQM_FALSE, nullptr);
    if (dispatcher_ != 0) zoxqmDispatcher_Destroy(dispatcher_);
    if (queue_ != 0) zoxqmQueue_Destroy(queue_);
    _zoxqmcm_SetPeriodScaleForTests(1.0);
  }
  zoxqmcmEvent listen(const char* subject, Deliveries* to) {
    zoxqmcmEvent ev = 0;
    EXPECT_QM_OK(
        zoxqmcmEvent_CreateListener(&ev, queue_, Deliveries::OnMessage, cm_.id, subject, to));
    if (ev != 0) listeners_.push_back(ev);
    return ev;
  }
  // Destroys a listener made by listen().
  zoxqm_status unlisten(zoxqmcmEvent ev, bool cancel) {
    std::erase(listeners_, ev);
    return zoxqmcmEvent_DestroyEx(ev, cancel ? ZOXQM_TRUE : ZOXQM_FALSE, nullptr);
  }
  PubView pubView(const char* subject, const std::string& name) {
    PubView v;
    Locked cm(cm_.id);
    zoxqm_u8 wire[ZOXQM_SUBJECT_MAX_LENGTH + 1];
    if (!cm || _zoxqmSubject_InitFromString(wire, sizeof wire, subject) <= 0) return v;
    _zoxqmcmSub sub = _zoxqmcm_FindSubscription(cm.get(), wire);
    _zoxqmcmPub p = _zoxqmcmSub_FindPublisher(sub, name.c_str());
    if (p == nullptr) return v;
    v.exists = true;
    v.state = p->state;
    v.seqno = p->seqno;
    v.beginSeqno = p->beginSeqno;
    v.ackSeqno = p->ackSeqno;
    v.lastAvailableSeqno = p->lastAvailableSeqno;
    v.nakSeqno = p->nakSeqno;
    v.creation = p->creation;
    for (const GreenRoomEntryRec& e : p->greenRoom) {
      v.greenRoom.push_back(e.seqno);
      v.greenRoomSum += e.size;
    }
    v.greenRoomSize = p->greenRoomSize;
    v.ackTimer = p->ackTimer != 0;
    return v;
  }
  // Changes a publisher record under the transport's lock.
  template <typename Fn>
  bool withPub(const char* subject, const std::string& name, Fn fn) {
    Locked cm(cm_.id);
    zoxqm_u8 wire[ZOXQM_SUBJECT_MAX_LENGTH + 1];
    if (!cm || _zoxqmSubject_InitFromString(wire, sizeof wire, subject) <= 0) return false;
    _zoxqmcmPub p =
        _zoxqmcmSub_FindPublisher(_zoxqmcm_FindSubscription(cm.get(), wire), name.c_str());
    if (p == nullptr) return false;
    fn(p);
    return true;
  }
  // The certified transport's own inbox (where publishers' control
  // messages go).
  std::string cmInbox() {
    Locked cm(cm_.id);
    return cm ? cm->inbox : "";
  }
  size_t subscriptions() {
    Locked cm(cm_.id);
    return _zoxqmSublist_Count(cm->activeSubList);
  }
  bool waitState(const char* subject, const std::string& name, _zoxqmcmPubState s) {
    return WaitFor([&] {
      PubView v = pubView(subject, name);
      return v.exists && v.state == s;
    });
  }

  double scale_ = kScale;
  OpenLibrary lib_;
  AdvisoryLog adv_{ZOXQM_PROCESS_TRANSPORT};
  CmTransport cm_;
  zoxqmQueue queue_ = 0;
  zoxqmDispatcher dispatcher_ = 0;
  std::vector<zoxqmcmEvent> listeners_;
};

}  // namespace cmtest
