// ctest-labels: unit concurrency
// ctest-timeout: 300
//
// A certified listener's callback that pulls the ground from under the data
// path: it destroys its own listener (a plain one or a wildcard whose child
// got the message) or the whole transport, on a message delivered in order
// or one drained from the green room, while explicit confirmations come
// from another thread. The data path holds no references of its own for
// most of these (the listener's event, the drain and the record hold them),
// so these runs show whether what it reads after the callback is still
// there (under ASan), that nothing is delivered after the destroy, and that
// the destroy's completion runs once and never under the transport's lock.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libqmcm/cm_listener_kit.hpp"

namespace {

using cmtest::Deliveries;
using cmtest::ListenerFixture;
using cmtest::Locked;
using qmtest::ScriptedPublisher;

class CmListenerCallbackTest : public ListenerFixture {};

// Whether another thread can take the transport's lock while the caller
// waits (bounded): false when the caller holds it, as a completion run
// under the lock would.
bool otherThreadTakesTheLock(zoxqmcmTransport id) {
  auto taken = std::make_shared<std::atomic<bool>>(false);
  std::thread([id, taken] {
    Locked cm(id);  // the lock, found by id or not at all
    taken->store(true);
  }).detach();
  return WaitFor([&] { return taken->load(); }, 20);
}

// What a destroying callback records.
struct Destroyer {
  zoxqmcmTransport cm = 0;
  zoxqm_u64 destroyAt = 0;  // the number whose delivery destroys
  bool transport = false;   // the transport instead of the listener
  bool cancel = false;      // the listener's destroy cancels its agreements
  zoxqmcmEvent self = 0;    // the listener (set once made)
  std::atomic<int> completions{0};
  std::atomic<bool> completionUnlocked{false};
  std::atomic<zoxqm_status> destroyStatus{ZOXQM_NOT_FOUND};  // until the destroy
  std::mutex mu;
  std::vector<zoxqm_u64> seen;

  static void OnMessage(zoxqmcmEvent ev, zoxqmMsg m, void* closure) {
    auto* d = static_cast<Destroyer*>(closure);
    zoxqm_u64 n = 0;
    zoxqmMsg_GetU64Ex(m, "n", &n, 0);
    {
      std::lock_guard<std::mutex> g(d->mu);
      d->seen.push_back(n);
    }
    if (n != d->destroyAt) return;
    if (d->transport)
      d->destroyStatus = zoxqmcmTransport_DestroyEx(d->cm, TransportDone, d);
    else
      d->destroyStatus =
          zoxqmcmEvent_DestroyEx(ev, d->cancel ? ZOXQM_TRUE : ZOXQM_FALSE, ListenerDone);
  }
  static void ListenerDone(zoxqmEvent, void* closure) {
    auto* d = static_cast<Destroyer*>(closure);
    d->completionUnlocked = otherThreadTakesTheLock(d->cm);
    ++d->completions;
  }
  static void TransportDone(zoxqmcmTransport, void* closure) {
    auto* d = static_cast<Destroyer*>(closure);
    ++d->completions;
  }
  std::vector<zoxqm_u64> numbers() {
    std::lock_guard<std::mutex> g(mu);
    return seen;
  }
};

}  // namespace

// The first message of a new publisher waits in the green room until the
// accept and is drained from there; the next ones come in order. A
// wildcard's child delivers to its parent's callback, and a child lets its
// parent go when destroyed: the parent must outlive the callback anyway.
TEST_F(CmListenerCallbackTest, CallbackDestroysItsListener) {
  const struct {
    const char* what;
    const char* listenOn;
    const char* subject;
    zoxqm_u64 destroyAt;
    bool cancel;
  } cases[] = {
      {"drained, plain subject", "cb.drain", "cb.drain", 1, false},
      {"in order, plain subject", "cb.order", "cb.order", 2, false},
      {"in order, plain subject, cancelling", "cb.cancel", "cb.cancel", 2, true},
      {"drained, wildcard child", "cbw.drain.*", "cbw.drain.a", 1, false},
      {"in order, wildcard child", "cbw.order.*", "cbw.order.a", 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPublisher pub(ZOXQM_PROCESS_TRANSPORT, std::string("pub.") + c.subject);
    Destroyer d;
    d.cm = cm_.id;
    d.destroyAt = c.destroyAt;
    d.cancel = c.cancel;
    ASSERT_QM_OK(
        zoxqmcmEvent_CreateListener(&d.self, queue_, Destroyer::OnMessage, cm_.id, c.listenOn, &d));
    ASSERT_QM_OK(pub.sendData(c.subject, 1));
    if (c.destroyAt > 1) {
      ASSERT_TRUE(WaitFor([&] { return d.numbers().size() == 1; }));
      ASSERT_QM_OK(pub.sendData(c.subject, 2));
    }
    ASSERT_TRUE(WaitFor([&] { return d.completions.load() == 1; }));
    EXPECT_QM_OK(d.destroyStatus.load());
    EXPECT_TRUE(d.completionUnlocked.load()) << "the completion ran under the transport's lock";
    // Nothing after the destroy, and the transport goes on: a later
    // number finds no listener, a new one on another subject gets its data.
    ASSERT_QM_OK(pub.sendData(c.subject, c.destroyAt + 1));
    Deliveries after;
    listen((std::string(c.subject) + ".after").c_str(), &after);
    ASSERT_QM_OK(pub.sendData(std::string(c.subject) + ".after", 1));
    ASSERT_TRUE(after.waitFor(1));
    std::vector<zoxqm_u64> expected;
    for (zoxqm_u64 n = 1; n <= c.destroyAt; ++n) expected.push_back(n);
    EXPECT_EQ(d.numbers(), expected);
    EXPECT_EQ(d.completions.load(), 1);
  }
}

// The transport destroyed from a listener's callback: the completion runs
// once the callback returned, and nothing is delivered after it.
TEST_F(CmListenerCallbackTest, CallbackDestroysTheTransport) {
  for (const zoxqm_u64 destroyAt : {zoxqm_u64{1}, zoxqm_u64{2}}) {
    SCOPED_TRACE(destroyAt == 1 ? "drained" : "in order");
    cmtest::CmTransport own;
    ASSERT_QM_OK(own.create(ZOXQM_PROCESS_TRANSPORT, "sub.destroyed"));
    const std::string subject = "cbt." + std::to_string(destroyAt);
    ScriptedPublisher pub(ZOXQM_PROCESS_TRANSPORT, "pub." + subject);
    Destroyer d;
    d.cm = own.id;
    d.destroyAt = destroyAt;
    d.transport = true;
    ASSERT_QM_OK(zoxqmcmEvent_CreateListener(&d.self, queue_, Destroyer::OnMessage, own.id,
                                             subject.c_str(), &d));
    ASSERT_QM_OK(pub.sendData(subject, 1));
    if (destroyAt > 1) {
      ASSERT_TRUE(WaitFor([&] { return d.numbers().size() == 1; }));
      ASSERT_QM_OK(pub.sendData(subject, 2));
    }
    ASSERT_TRUE(WaitFor([&] { return d.completions.load() == 1; }));
    EXPECT_QM_OK(d.destroyStatus.load());
    own.id = 0;  // destroyed by the callback
    ASSERT_QM_OK(pub.sendData(subject, destroyAt + 1));
    // The fixture's transport still delivers on the same queue.
    Deliveries after;
    listen((subject + ".after").c_str(), &after);
    ASSERT_QM_OK(pub.sendData(subject + ".after", 1));
    ASSERT_TRUE(after.waitFor(1));
    std::vector<zoxqm_u64> expected;
    for (zoxqm_u64 n = 1; n <= destroyAt; ++n) expected.push_back(n);
    EXPECT_EQ(d.numbers(), expected);
    EXPECT_EQ(d.completions.load(), 1);
  }
}

// Explicit confirmations from another thread while the dispatcher delivers,
// in order and through the green room (a gap filled from the top down):
// each number is confirmed once, and the acknowledgements reach the last.
TEST_F(CmListenerCallbackTest, ConfirmsFromAnotherThreadWhileDelivering) {
  ScriptedPublisher pub(ZOXQM_PROCESS_TRANSPORT, "pub.confirming");
  Deliveries d;
  d.keep = true;
  zoxqmcmEvent ev = listen("cbc.x", &d);
  ASSERT_QM_OK(zoxqmcmEvent_SetExplicitConfirm(ev));
  constexpr zoxqm_u64 kCount = 200, kHole = 101;
  std::atomic<int> refused{0};
  std::thread confirmer([&] {
    for (size_t i = 0; i < kCount; ++i) {
      if (!d.waitFor(i + 1)) return;
      if (zoxqmcmEvent_ConfirmMsg(ev, d.kept(i)) != ZOXQM_OK) ++refused;
    }
  });
  for (zoxqm_u64 n = 1; n < kHole; ++n) ASSERT_QM_OK(pub.sendData("cbc.x", n));
  for (zoxqm_u64 n = kCount; n > kHole; --n) ASSERT_QM_OK(pub.sendData("cbc.x", n));
  ASSERT_QM_OK(pub.sendData("cbc.x", kHole));
  confirmer.join();
  ASSERT_EQ(d.size(), kCount);
  EXPECT_EQ(refused.load(), 0);
  std::vector<zoxqm_u64> expected;
  for (zoxqm_u64 n = 1; n <= kCount; ++n) expected.push_back(n);
  EXPECT_EQ(d.numbers(), expected);
  EXPECT_TRUE(WaitFor([&] {
    for (const auto& r : pub.peer().received())
      if (r.code == "ACK" && r.seql == kCount) return true;
    return false;
  }));
}

// A run of messages in order to one listener on a dispatcher thread: the
// transport's lock may stay taken from one message to the next, but every
// callback runs with it free (another thread takes it meanwhile) and the
// dispatcher gives it back once the run ends (the test's thread takes it
// after the last delivery, and a confirmation from here goes through).
TEST_F(CmListenerCallbackTest, RunOfMessagesLeavesTheLockFreeInCallbacksAndAfter) {
  struct Run {
    zoxqmcmTransport cm = 0;
    std::atomic<int> calls{0};
    std::atomic<int> lockedIn{0};  // callbacks that found the lock taken
    std::atomic<bool> slow{true};  // each early callback waits for a helper
    static void OnMessage(zoxqmcmEvent, zoxqmMsg, void* closure) {
      auto* r = static_cast<Run*>(closure);
      // The first callbacks are slow, so that what follows queues up and
      // is delivered as one run.
      if (r->slow.load() && r->calls.load() < 8 && !otherThreadTakesTheLock(r->cm)) ++r->lockedIn;
      ++r->calls;
    }
  } run;
  run.cm = cm_.id;
  ScriptedPublisher pub(ZOXQM_PROCESS_TRANSPORT, "pub.run");
  zoxqmcmEvent ev = 0;
  ASSERT_QM_OK(zoxqmcmEvent_CreateListener(&ev, queue_, Run::OnMessage, cm_.id, "cbr.x", &run));
  constexpr zoxqm_u64 kCount = 300;
  for (zoxqm_u64 n = 1; n <= kCount; ++n) ASSERT_QM_OK(pub.sendData("cbr.x", n));
  ASSERT_TRUE(WaitFor([&] { return run.calls.load() == static_cast<int>(kCount); }))
      << run.calls.load();
  EXPECT_EQ(run.lockedIn.load(), 0) << "a callback ran under the transport's lock";
  EXPECT_TRUE(otherThreadTakesTheLock(cm_.id)) << "the lock stayed taken after the run";
  EXPECT_TRUE(WaitFor([&] {
    for (const auto& r : pub.peer().received())
      if (r.code == "ACK" && r.seql == kCount) return true;
    return false;
  }));
  EXPECT_QM_OK(zoxqmcmEvent_DestroyEx(ev, ZOXQM_FALSE, nullptr));
}
