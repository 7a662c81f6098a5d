// ctest-labels: integration concurrency
// ctest-timeout: 300
// Sends from several threads while what they read changes: listeners and
// hooks come and go on the process transport, and a network transport is
// destroyed under its senders. Sends read the transport without its lock,
// so these runs (under ThreadSanitizer and AddressSanitizer too) are what
// shows that no send reads a half-changed tree or a freed record.

#include <algorithm>
#include <array>
#include <atomic>
#include <barrier>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libqm/msg/msg.h"
#include "libqm/runtime/queue.h"
#include "libqm/transport/link_testkit.hpp"
#include "libqm/transport/transport.h"
#include "libqm/transport/transport.hpp"
#include "qm_test.hpp"
#include "zoxqm/dispatcher.h"
#include "zoxqm/event.h"
#include "zoxqm/hooks.h"
#include "zoxqm/library.h"
#include "zoxqm/msg.h"
#include "zoxqm/queue.h"
#include "zoxqm/transport.h"

namespace {

using namespace zoxqm::link::testing;

using SendPath = Link;

constexpr int kSenders = 4;

zoxqmMsg Numbered(const char* subject, zoxqm_u32 from, zoxqm_u32 seq, zoxqm_u32 ticket = 0) {
  zoxqmMsg m = nullptr;
  if (zoxqmMsg_Create(&m) != ZOXQM_OK) return nullptr;
  zoxqmMsg_SetSendSubject(m, subject);
  zoxqmMsg_AddU32Ex(m, "from", from, 0);
  zoxqmMsg_AddU32Ex(m, "seq", seq, 0);
  zoxqmMsg_AddU32Ex(m, "ticket", ticket, 0);
  return m;
}

zoxqm_u32 U32(zoxqmMsg m, const char* name) {
  zoxqmMsgField f;
  if (zoxqmMsg_GetFieldEx(m, name, &f, 0) != ZOXQM_OK || f.type != ZOXQMMSG_TYPE_U32) return ~0u;
  return f.data.u32;
}

// The listener that stays: every message once, each sender's in order.
struct Steady {
  std::atomic<zoxqm_u64> received{0};
  std::atomic<int> faults{0};
  zoxqm_u32 next[kSenders] = {};  // dispatcher thread only
  static void Cb(zoxqmEvent, zoxqmMsg m, void* closure) {
    auto* s = static_cast<Steady*>(closure);
    const zoxqm_u32 from = U32(m, "from"), seq = U32(m, "seq");
    if (from >= kSenders || seq != s->next[from]++) s->faults.fetch_add(1);
    s->received.fetch_add(1, std::memory_order_release);
  }
};

// A listener made and cancelled over and over: a message whose send began
// after the listener's cancel returned must never reach it. Each send takes
// a ticket from a shared counter before it starts; the cancel records the
// counter once it returned. (A message sent earlier may still be called
// back: a callback already under way is not waited for by the cancel.)
struct Passing {
  static constexpr zoxqm_u32 kOpen = ~0u;
  std::atomic<zoxqm_u32> lastTicketBeforeCancel{kOpen};
  std::atomic<int>* lateCalls;
  static void Cb(zoxqmEvent, zoxqmMsg m, void* closure) {
    auto* p = static_cast<Passing*>(closure);
    const char* subject = nullptr;
    const zoxqm_u32 cutoff = p->lastTicketBeforeCancel.load(std::memory_order_acquire);
    if ((cutoff != kOpen && U32(m, "ticket") > cutoff) ||
        zoxqmMsg_GetSendSubject(m, &subject) != ZOXQM_OK || subject == nullptr ||
        strncmp(subject, "churn.", 6) != 0)
      p->lateCalls->fetch_add(1);
  }
};

zoxqm_status PassHook(zoxqmTransport, zoxqmMsg*, void* calls) {
  static_cast<std::atomic<int>*>(calls)->fetch_add(1, std::memory_order_relaxed);
  return ZOXQM_OK;
}

TEST_F(SendPath, ListenersAndHooksComeAndGoWhileThreadsSend) {
  constexpr zoxqm_u32 kPerSender = 20000;
  zoxqmQueue steadyQ = 0, passingQ = 0;
  zoxqmDispatcher steadyD = 0, passingD = 0;
  ASSERT_QM_OK(zoxqmQueue_Create(&steadyQ));
  ASSERT_QM_OK(zoxqmQueue_Create(&passingQ));
  Steady steady;
  zoxqmEvent steadyEv = 0;
  ASSERT_QM_OK(zoxqmEvent_CreateListener(&steadyEv, steadyQ, Steady::Cb, ZOXQM_PROCESS_TRANSPORT,
                                         "churn.>", &steady));
  ASSERT_QM_OK(zoxqmDispatcher_Create(&steadyD, steadyQ));
  ASSERT_QM_OK(zoxqmDispatcher_Create(&passingD, passingQ));

  std::atomic<int> sendersDone{0}, sendFaults{0}, lateCalls{0}, hookCalls{0};
  std::atomic<zoxqm_u32> tickets{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < kSenders; ++i)
    senders.emplace_back([&, i] {
      const std::string subject = "churn.s" + std::to_string(i);
      for (zoxqm_u32 seq = 0; seq < kPerSender; ++seq) {
        const zoxqm_u32 ticket = tickets.fetch_add(1) + 1;
        zoxqmMsg m = Numbered(subject.c_str(), static_cast<zoxqm_u32>(i), seq, ticket);
        if (zoxqmTransport_Send(ZOXQM_PROCESS_TRANSPORT, m) != ZOXQM_OK) sendFaults.fetch_add(1);
        zoxqmMsg_Destroy(m);
      }
      sendersDone.fetch_add(1);
    });

  // Subjects the passing listeners take: wildcards and literals, so that
  // nodes and levels of the tree are made and pruned under the senders.
  const char* patterns[] = {"churn.*", "churn.s0", "churn.>", "churn.s1.x", "*.s2", ">"};
  std::deque<Passing> passing;  // outlive their listeners
  int rounds = 0;
  while (sendersDone.load() < kSenders) {
    Passing& p = passing.emplace_back();
    p.lateCalls = &lateCalls;
    zoxqmEvent ev = 0;
    ASSERT_QM_OK(zoxqmEvent_CreateListener(&ev, passingQ, Passing::Cb, ZOXQM_PROCESS_TRANSPORT,
                                           patterns[rounds % 6], &p));
    zoxqmTransportHook hook = nullptr;
    if (rounds % 4 == 0)
      ASSERT_QM_OK(zoxqmTransportHook_CreateSendHook(&hook, ZOXQM_PROCESS_TRANSPORT, PassHook,
                                                     nullptr, &hookCalls));
    std::this_thread::yield();
    if (hook != nullptr) EXPECT_QM_OK(zoxqmTransportHook_Destroy(hook));
    ASSERT_QM_OK(zoxqmEvent_Destroy(ev));
    p.lastTicketBeforeCancel.store(tickets.load(), std::memory_order_release);
    ++rounds;
  }
  for (auto& t : senders) t.join();

  EXPECT_TRUE(WaitFor([&] { return steady.received.load() >= kSenders * kPerSender; }, 120));
  EXPECT_EQ(steady.received.load(), zoxqm_u64{kSenders} * kPerSender) << "none lost, none twice";
  EXPECT_EQ(steady.faults.load(), 0) << "each sender's messages in order";
  EXPECT_EQ(sendFaults.load(), 0);
  EXPECT_EQ(lateCalls.load(), 0) << "no message sent after a listener's cancel returned reached it";
  EXPECT_GT(rounds, 0);
  EXPECT_QM_OK(zoxqmDispatcher_Destroy(steadyD));
  EXPECT_QM_OK(zoxqmDispatcher_Destroy(passingD));
  EXPECT_QM_OK(zoxqmEvent_Destroy(steadyEv));
  EXPECT_QM_OK(zoxqmQueue_Destroy(steadyQ));
  EXPECT_QM_OK(zoxqmQueue_Destroy(passingQ));
}

void CountHook(zoxqmQueue, void* calls) {
  static_cast<std::atomic<int>*>(calls)->fetch_add(1, std::memory_order_relaxed);
}

// One subject, listeners on queues of every kind in turn: plain ones take a
// send's posts without a lock and without a reference to their listener,
// from inside the send's read section; a queue with a limit policy or a
// hook, or a plain one whose dispatcher sleeps, makes the send reference
// the listeners left and end the section first. Listeners on each kind are
// made and destroyed meanwhile (AddressSanitizer shows a listener freed
// under a post), and senders stop now and then until everything arrived,
// so that dispatchers go to sleep and must be woken.
TEST_F(SendPath, SendsToPlainLockedAndSleepingQueuesMeanwhileListenersChurn) {
  constexpr zoxqm_u32 kPerSender = 8000;
  constexpr zoxqm_u32 kPauseEvery = 500;
  struct Kind {
    const char* name;
    bool policy;
    bool hook;
  };
  const Kind kinds[] = {{"plain", false, false},
                        {"policy", true, false},
                        {"plain", false, false},
                        {"hooked", false, true},
                        {"plain", false, false}};
  constexpr size_t kKinds = sizeof kinds / sizeof kinds[0];
  std::atomic<int> hookCalls{0};
  zoxqmQueue queues[kKinds] = {};
  zoxqmDispatcher dispatchers[kKinds] = {};
  zoxqmEvent listeners[kKinds] = {};
  std::deque<Steady> steady(kKinds);
  for (size_t k = 0; k < kKinds; ++k) {
    ASSERT_QM_OK(zoxqmQueue_Create(&queues[k]));
    if (kinds[k].policy)
      ASSERT_QM_OK(zoxqmQueue_SetLimitPolicy(queues[k], ZOXQMQUEUE_DISCARD_NEW, 1u << 30, 1));
    if (kinds[k].hook) ASSERT_QM_OK(zoxqmQueue_SetHook(queues[k], CountHook, &hookCalls));
    ASSERT_QM_OK(zoxqmEvent_CreateListener(&listeners[k], queues[k], Steady::Cb,
                                           ZOXQM_PROCESS_TRANSPORT, "churn.>", &steady[k]));
    ASSERT_QM_OK(zoxqmDispatcher_Create(&dispatchers[k], queues[k]));
  }
  auto allArrived = [&](zoxqm_u64 n) {
    for (const Steady& s : steady)
      if (s.received.load(std::memory_order_acquire) < n) return false;
    return true;
  };

  // Every kPauseEvery messages the senders stop until everything arrived
  // and every dispatcher sleeps, so the next sends must wake them.
  std::atomic<int> sendersDone{0}, sendFaults{0}, lateCalls{0}, pauses{0};
  auto sleeping = [&] {
    for (zoxqmQueue q : queues) {
      void* p = nullptr;
      if (_zoxqmObjectId_GetEx(q, ZOXQM_OBJ_QUEUE, &p, ZOXQM_FALSE, 0) != ZOXQM_OK) return false;
      const bool waiting =
          __atomic_load_n(&static_cast<_zoxqmQueue>(p)->waiting, __ATOMIC_SEQ_CST) > 0;
      _zoxqmObjectId_ReleaseEx(p, ZOXQM_FALSE);
      if (!waiting) return false;
    }
    return true;
  };
  std::barrier pause(kSenders, [&]() noexcept {
    const zoxqm_u64 all = zoxqm_u64{kSenders} * kPauseEvery * static_cast<zoxqm_u32>(++pauses);
    if (!WaitFor([&] { return allArrived(all) && sleeping(); }, 120)) sendFaults.fetch_add(1);
  });
  std::atomic<zoxqm_u32> tickets{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < kSenders; ++i)
    senders.emplace_back([&, i] {
      const std::string subject = "churn.mix" + std::to_string(i);
      for (zoxqm_u32 seq = 0; seq < kPerSender; ++seq) {
        const zoxqm_u32 ticket = tickets.fetch_add(1) + 1;
        zoxqmMsg m = Numbered(subject.c_str(), static_cast<zoxqm_u32>(i), seq, ticket);
        if (zoxqmTransport_Send(ZOXQM_PROCESS_TRANSPORT, m) != ZOXQM_OK) sendFaults.fetch_add(1);
        zoxqmMsg_Destroy(m);
        if ((seq + 1) % kPauseEvery == 0) pause.arrive_and_wait();
      }
      sendersDone.fetch_add(1);
    });

  std::deque<Passing> passing;  // outlive their listeners
  int rounds = 0;
  while (sendersDone.load() < kSenders) {
    const size_t k = static_cast<size_t>(rounds) % kKinds;
    Passing& p = passing.emplace_back();
    p.lateCalls = &lateCalls;
    zoxqmEvent ev = 0;
    ASSERT_QM_OK(zoxqmEvent_CreateListener(&ev, queues[k], Passing::Cb, ZOXQM_PROCESS_TRANSPORT,
                                           rounds % 2 == 0 ? "churn.*" : "churn.>", &p));
    std::this_thread::yield();
    ASSERT_QM_OK(zoxqmEvent_Destroy(ev));
    p.lastTicketBeforeCancel.store(tickets.load(), std::memory_order_release);
    ++rounds;
  }
  for (auto& t : senders) t.join();

  EXPECT_TRUE(WaitFor([&] { return allArrived(zoxqm_u64{kSenders} * kPerSender); }, 120));
  for (size_t k = 0; k < kKinds; ++k) {
    EXPECT_EQ(steady[k].received.load(), zoxqm_u64{kSenders} * kPerSender)
        << kinds[k].name << " " << k << ": none lost, none twice";
    EXPECT_EQ(steady[k].faults.load(), 0) << kinds[k].name << " " << k << ": in order";
  }
  EXPECT_EQ(sendFaults.load(), 0);
  EXPECT_EQ(lateCalls.load(), 0);
  EXPECT_GT(hookCalls.load(), 0);
  EXPECT_EQ(pauses.load(), static_cast<int>(kPerSender / kPauseEvery));
  for (size_t k = 0; k < kKinds; ++k) {
    EXPECT_QM_OK(zoxqmDispatcher_Destroy(dispatchers[k]));
    EXPECT_QM_OK(zoxqmEvent_Destroy(listeners[k]));
    EXPECT_QM_OK(zoxqmQueue_Destroy(queues[k]));
  }
}

// A run of messages from the daemon link is delivered together: each
// queue's copies are posted at once, and a post names its listener, which
// the match of its subject holds. A listener destroyed while the run is
// under way must outlive the posts of its subject even once the run has
// moved on to the next subject (AddressSanitizer shows a freed one).
TEST_F(SendPath, ListenerDestroyedWhileARunOfSubjectsIsDelivered) {
  constexpr zoxqm_u32 kEach = 100;  // messages of each subject in a run
  constexpr int kRuns = 600;
  zoxqmQueue q = 0;
  zoxqmDispatcher d = 0;
  ASSERT_QM_OK(zoxqmQueue_Create(&q));
  ASSERT_QM_OK(zoxqmDispatcher_Create(&d, q));
  Steady steady;
  zoxqmEvent steadyEv = 0;
  ASSERT_QM_OK(zoxqmEvent_CreateListener(&steadyEv, q, Steady::Cb, ZOXQM_PROCESS_TRANSPORT,
                                         "run.two", &steady));
  std::atomic<bool> stop{false};
  std::atomic<int> churnFaults{0}, churns{0};
  std::thread churn([&] {
    while (!stop.load()) {
      zoxqmEvent ev = 0;
      if (zoxqmEvent_CreateListener(
              &ev, q, [](zoxqmEvent, zoxqmMsg, void*) {}, ZOXQM_PROCESS_TRANSPORT, "run.one",
              nullptr) != ZOXQM_OK ||
          zoxqmEvent_Destroy(ev) != ZOXQM_OK)
        churnFaults.fetch_add(1);
      churns.fetch_add(1);
    }
  });
  {
    const zoxqm::transport::TransportRef t(ZOXQM_PROCESS_TRANSPORT, false);
    ASSERT_TRUE(t);
    std::vector<void*> run(2 * kEach);
    for (int r = 0; r < kRuns; ++r) {
      for (zoxqm_u32 i = 0; i < run.size(); ++i)
        run[i] = Numbered(i < kEach ? "run.one" : "run.two", 0,
                          static_cast<zoxqm_u32>(r) * kEach + i - (i < kEach ? 0 : kEach));
      EXPECT_QM_OK(_zoxqmTransport_DeliverIncomingRun(t.get(), run.data(),
                                                      static_cast<zoxqm_u32>(run.size())));
      for (void* m : run)
        if (m != nullptr) _zoxqmMsg_Release(static_cast<zoxqmMsg>(m));  // not adopted
    }
  }
  stop.store(true);
  churn.join();
  EXPECT_GT(churns.load(), 0);
  EXPECT_EQ(churnFaults.load(), 0);
  EXPECT_TRUE(WaitFor([&] { return steady.received.load() >= zoxqm_u64{kRuns} * kEach; }, 120));
  EXPECT_EQ(steady.received.load(), zoxqm_u64{kRuns} * kEach) << "none lost, none twice";
  EXPECT_EQ(steady.faults.load(), 0) << "in order";
  EXPECT_QM_OK(zoxqmDispatcher_Destroy(d));
  EXPECT_QM_OK(zoxqmEvent_Destroy(steadyEv));
  EXPECT_QM_OK(zoxqmQueue_Destroy(q));
}

// Senders that remembered a network transport keep sending while it is
// destroyed: during the destroy a send succeeds or is refused, never
// touches a freed record; once the destroy has returned every send is
// refused as a send on no transport. Several rounds vary the timing.
TEST_F(SendPath, TransportDestroyedWhileThreadsSend) {
  constexpr int kRounds = 4;
  constexpr zoxqm_u32 kBeforeDestroy = 500;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    zoxqmTransport t = 0;
    ASSERT_QM_OK(Create(&t, Tcp()));
    made_.pop_back();  // destroyed here
    std::atomic<zoxqm_u32> sent{0};
    std::atomic<bool> destroyed{false};
    std::atomic<int> badDuring{0}, badAfter{0}, refusedAfter{0};
    std::vector<std::thread> senders;
    for (int i = 0; i < kSenders; ++i)
      senders.emplace_back([&, i] {
        zoxqm_u32 seq = 0;
        int afterDestroy = 0;
        while (afterDestroy < 50) {
          const bool wasDestroyed = destroyed.load(std::memory_order_acquire);
          zoxqmMsg m = Numbered("gone.soon", static_cast<zoxqm_u32>(i), seq++);
          const zoxqm_status s = zoxqmTransport_Send(t, m);
          zoxqmMsg_Destroy(m);
          sent.fetch_add(1, std::memory_order_relaxed);
          if (wasDestroyed) {
            ++afterDestroy;
            if (s == ZOXQM_INVALID_TRANSPORT)
              refusedAfter.fetch_add(1);
            else
              badAfter.fetch_add(1);
          } else if (s != ZOXQM_OK && s != ZOXQM_INVALID_TRANSPORT &&
                     s != ZOXQM_DAEMON_NOT_CONNECTED) {
            badDuring.fetch_add(1);
          }
        }
      });
    ASSERT_TRUE(WaitFor([&] { return sent.load() >= kBeforeDestroy; }, 60));
    EXPECT_QM_OK(zoxqmTransport_Destroy(t));
    destroyed.store(true, std::memory_order_release);
    for (auto& th : senders) th.join();
    EXPECT_EQ(badDuring.load(), 0);
    EXPECT_EQ(badAfter.load(), 0);
    EXPECT_EQ(refusedAfter.load(), kSenders * 50);
    EXPECT_QM_STATUS(zoxqmTransport_Destroy(t), ZOXQM_INVALID_TRANSPORT);
  }
}

// One message sent again and again from one thread, with a change between
// two sends: a thread's send takes what it found for the same subject last
// time while nothing changed, so every kind of change must show in the very
// next send. Each step makes its change, sends once and says which
// listeners get the message and how many delivery hook calls it makes.
TEST(SendPathRepeated, TheNextSendOfTheSameMessageSeesEveryChange) {
  ASSERT_QM_OK(zoxqm_Open());
  zoxqmQueue q = 0, other = 0;
  ASSERT_QM_OK(zoxqmQueue_Create(&q));
  ASSERT_QM_OK(zoxqmQueue_Create(&other));
  // Listeners by slot; each counts its calls.
  constexpr int kSlots = 5;
  std::atomic<int> calls[kSlots] = {};
  zoxqmEvent ev[kSlots] = {};
  auto listen = [&](int slot, zoxqmQueue on, const char* subject) {
    return zoxqmEvent_CreateListener(
        &ev[slot], on,
        [](zoxqmEvent, zoxqmMsg, void* c) { static_cast<std::atomic<int>*>(c)->fetch_add(1); },
        ZOXQM_PROCESS_TRANSPORT, subject, &calls[slot]);
  };
  auto cancel = [&](int slot) {
    const zoxqm_status s = zoxqmEvent_Destroy(ev[slot]);
    ev[slot] = 0;
    return s;
  };
  std::atomic<int> hookCalls{0};
  zoxqmTransportHook hook = nullptr;
  zoxqmMsg m = nullptr;
  ASSERT_QM_OK(zoxqmMsg_Create(&m));
  ASSERT_QM_OK(zoxqmMsg_SetSendSubject(m, "memo.a"));
  ASSERT_QM_OK(zoxqmMsg_AddU32Ex(m, "n", 1, 0));

  struct Step {
    const char* what;
    std::function<zoxqm_status()> change;
    // Calls per slot from this step's send; the slots marked -1 share one.
    std::array<int, kSlots> got;
    int hooks;
  };
  const Step steps[] = {
      {"first send, one listener", [&] { return listen(0, q, "memo.a"); }, {1, 0, 0, 0, 0}, 0},
      {"unchanged", [] { return ZOXQM_OK; }, {1, 0, 0, 0, 0}, 0},
      {"a wildcard listener added", [&] { return listen(1, q, "memo.*"); }, {1, 1, 0, 0, 0}, 0},
      {"the literal one destroyed", [&] { return cancel(0); }, {0, 1, 0, 0, 0}, 0},
      {"a listener on another queue", [&] { return listen(2, other, ">"); }, {0, 1, 1, 0, 0}, 0},
      {"a delivery hook added",
       [&] {
         return zoxqmTransportHook_CreateDeliveryHook(
             &hook, ZOXQM_PROCESS_TRANSPORT,
             [](zoxqmTransport, zoxqmMsg*, void* c) {
               static_cast<std::atomic<int>*>(c)->fetch_add(1);
               return ZOXQM_OK;
             },
             nullptr, &hookCalls);
       },
       {0, 1, 1, 0, 0},
       2},
      {"the hook destroyed", [&] { return zoxqmTransportHook_Destroy(hook); }, {0, 1, 1, 0, 0}, 0},
      {"the subject changed",
       [&] { return zoxqmMsg_SetSendSubject(m, "memo.b.c"); },
       {0, 0, 1, 0, 0},
       0},
      {"a listener on the new subject",
       [&] { return listen(3, q, "memo.b.c"); },
       {0, 0, 1, 1, 0},
       0},
      {"the message grew",
       [&] { return zoxqmMsg_AddStringEx(m, "pad", std::string(300, 'x').c_str(), 0); },
       {0, 0, 1, 1, 0},
       0},
      {"the other queue destroyed", [&] { return zoxqmQueue_Destroy(other); }, {0, 0, 0, 1, 0}, 0},
      {"a second one on the subject", [&] { return listen(4, q, "memo.b.c"); }, {0, 0, 0, 1, 1}, 0},
      // Without multiple match the first listener found takes it, which
      // must not be the one of the queue gone.
      {"the gone queue's listener destroyed",
       [&] {
         (void)cancel(2);  // its queue's destroy may have taken it along
         return ZOXQM_OK;
       },
       {0, 0, 0, 1, 1},
       0},
      {"multiple match turned off",
       [] { return zoxqmTransport_DisableMultipleMatch(ZOXQM_PROCESS_TRANSPORT); },
       {0, 0, 0, -1, -1},
       0},
  };
  std::array<int, kSlots> before{};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_QM_OK(step.change());
    const int hooksBefore = hookCalls.load();
    EXPECT_QM_OK(zoxqmTransport_Send(ZOXQM_PROCESS_TRANSPORT, m));
    while (zoxqmQueue_TimedDispatch(q, 0) == ZOXQM_OK) {
    }
    while (other != 0 && zoxqmQueue_TimedDispatch(other, 0) == ZOXQM_OK) {
    }
    if (std::string(step.what) == "the other queue destroyed") other = 0;
    int shared = 0;
    for (int i = 0; i < kSlots; ++i) {
      if (step.got[i] < 0)
        shared += calls[i].load() - before[i];
      else
        EXPECT_EQ(calls[i].load() - before[i], step.got[i]) << "listener " << i;
      before[i] = calls[i].load();
    }
    if (std::count(step.got.begin(), step.got.end(), -1) > 0) {
      EXPECT_EQ(shared, 1);
    }
    EXPECT_EQ(hookCalls.load() - hooksBefore, step.hooks);
  }
  EXPECT_QM_OK(zoxqmMsg_Destroy(m));
  EXPECT_QM_OK(zoxqm_Close());
}

// Senders each repeat one subject while other threads add and cancel
// listeners on it and destroy queues under them: a listener must get every
// message whose send began after its creation returned and none whose send
// began after its cancel returned, and nothing freed may be touched.
TEST_F(SendPath, RepeatedSubjectsWhileOtherThreadsChangeTheirListeners) {
  constexpr zoxqm_u32 kPerSender = 20000;
  constexpr int kChangers = 2;
  // The senders go on until the changers made this many rounds, however
  // the threads were scheduled.
  constexpr int kMinChanges = 3 * kChangers;
  std::atomic<zoxqm_u32> tickets{0};
  std::atomic<int> sendersDone{0}, sendFaults{0}, lateCalls{0}, missed{0}, changes{0};
  // Per subject (even, odd): sends begun and senders finished. A listener
  // on one subject is owed a message only by sends on that subject, and the
  // senders of one subject may finish long before the others'.
  std::atomic<zoxqm_u32> begun[2] = {0, 0};
  std::atomic<int> done[2] = {0, 0};
  std::vector<std::thread> senders;
  for (int i = 0; i < kSenders; ++i)
    senders.emplace_back([&, i] {
      // The same message each time: only its ticket changes.
      zoxqmMsg m =
          Numbered(i % 2 == 0 ? "repeat.even" : "repeat.odd", static_cast<zoxqm_u32>(i), 0);
      for (zoxqm_u32 seq = 0; seq < kPerSender || changes.load() < kMinChanges; ++seq) {
        const zoxqm_u32 ticket = tickets.fetch_add(1) + 1;
        if (zoxqmMsg_UpdateU32Ex(m, "ticket", ticket, 0) != ZOXQM_OK) sendFaults.fetch_add(1);
        begun[i % 2].fetch_add(1);
        if (zoxqmTransport_Send(ZOXQM_PROCESS_TRANSPORT, m) != ZOXQM_OK) sendFaults.fetch_add(1);
      }
      zoxqmMsg_Destroy(m);
      done[i % 2].fetch_add(1);
      sendersDone.fetch_add(1);
    });
  // A listener whose window of tickets is known: it must see some ticket
  // inside the window unless the window was empty, and none past it.
  struct Window {
    std::atomic<zoxqm_u32> cutoff{Passing::kOpen};
    std::atomic<zoxqm_u32> seenAfter{0};  // tickets at or past `from`
    zoxqm_u32 from = 0;
    std::atomic<int>* late = nullptr;
    static void Cb(zoxqmEvent, zoxqmMsg m, void* closure) {
      auto* w = static_cast<Window*>(closure);
      const zoxqm_u32 t = U32(m, "ticket");
      const zoxqm_u32 cutoff = w->cutoff.load(std::memory_order_acquire);
      if (cutoff != Passing::kOpen && t > cutoff) w->late->fetch_add(1);
      if (t >= w->from) w->seenAfter.fetch_add(1);
    }
  };
  std::vector<std::thread> changers;
  for (int c = 0; c < kChangers; ++c)
    changers.emplace_back([&, c] {
      int rounds = 0;
      while (sendersDone.load() < kSenders) {
        zoxqmQueue q = 0;
        zoxqmDispatcher d = 0;
        if (zoxqmQueue_Create(&q) != ZOXQM_OK || zoxqmDispatcher_Create(&d, q) != ZOXQM_OK) {
          sendFaults.fetch_add(1);
          return;
        }
        std::deque<Window> windows;  // outlive their listeners (the queue goes first)
        zoxqmEvent ev = 0;
        Window& w = windows.emplace_back();
        w.late = &lateCalls;
        w.from = tickets.load() + 1;  // any send that takes a ticket from here on
        const bool evenOnly = (c + rounds) % 2 == 0;
        if (zoxqmEvent_CreateListener(&ev, q, Window::Cb, ZOXQM_PROCESS_TRANSPORT,
                                      evenOnly ? "repeat.even" : "repeat.*", &w) != ZOXQM_OK) {
          sendFaults.fetch_add(1);
          return;
        }
        // The sends on the listener's subjects, and whether all their
        // senders are done.
        auto owed = [&] { return begun[0].load() + (evenOnly ? 0 : begun[1].load()); };
        auto over = [&] {
          return evenOnly ? done[0].load() == kSenders / 2 : sendersDone.load() == kSenders;
        };
        // Wait until a send on its subject began after the listener was
        // made, and see it arrive, unless those senders finish first.
        const zoxqm_u32 target = owed() + 2 * kSenders;
        while (owed() < target && !over()) std::this_thread::yield();
        const bool sentAfter = owed() >= target;
        if (rounds % 3 == 0) {
          // The queue goes under the listener: sends meanwhile find it gone.
          zoxqmDispatcher_Destroy(d);
          zoxqmQueue_Destroy(q);
          w.cutoff.store(tickets.load(), std::memory_order_release);
          zoxqmEvent_Destroy(ev);
        } else {
          if (sentAfter && !WaitFor([&] { return w.seenAfter.load() > 0; }, 60))
            missed.fetch_add(1);
          zoxqmEvent_Destroy(ev);
          w.cutoff.store(tickets.load(), std::memory_order_release);
          // Sends that began after the cancel: the dispatcher gets any late
          // ones before it goes.
          const zoxqm_u32 after = tickets.load() + 2 * kSenders;
          while (tickets.load() < after && sendersDone.load() < kSenders) std::this_thread::yield();
          zoxqmDispatcher_Destroy(d);
          zoxqmQueue_Destroy(q);
        }
        ++rounds;
        changes.fetch_add(1);
      }
    });
  for (auto& t : senders) t.join();
  for (auto& t : changers) t.join();
  EXPECT_EQ(sendFaults.load(), 0);
  EXPECT_EQ(lateCalls.load(), 0) << "a send that began after a cancel returned reached it";
  EXPECT_EQ(missed.load(), 0) << "a listener missed every send made after it was created";
  EXPECT_GT(changes.load(), kChangers);
}

// The process transport keeps its id across a close and the next open, but
// its record is a new one: a thread that remembered the old record must not
// send through it. The same thread sends in each cycle, polling its queue
// in between, so it remembers the record of the cycle before, and the
// listeners it found for the subject then: its first send of a cycle, made
// before anyone listens, must not reach them (AddressSanitizer shows a
// freed listener used), even where the new record takes the old one's place.
TEST(SendPathCycles, RememberedProcessTransportIsNotUsedAfterAReopen) {
  for (int cycle = 0; cycle < 3; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    ASSERT_QM_OK(zoxqm_Open());
    zoxqmQueue q = 0;
    ASSERT_QM_OK(zoxqmQueue_Create(&q));
    Inbox in;
    zoxqmMsg first = Numbered("cycle.x", 0, 100);
    EXPECT_QM_OK(zoxqmTransport_Send(ZOXQM_PROCESS_TRANSPORT, first));  // nobody listens yet
    zoxqmMsg_Destroy(first);
    zoxqmEvent ev = 0;
    ASSERT_QM_OK(
        zoxqmEvent_CreateListener(&ev, q, Inbox::Cb, ZOXQM_PROCESS_TRANSPORT, "cycle.x", &in));
    for (zoxqm_u32 i = 0; i < 3; ++i) {
      zoxqmMsg m = Numbered("cycle.x", 0, i);
      EXPECT_QM_OK(zoxqmTransport_Send(ZOXQM_PROCESS_TRANSPORT, m));
      zoxqmMsg_Destroy(m);
    }
    EXPECT_TRUE(WaitFor([&] {
      zoxqmQueue_TimedDispatch(q, 0.01);
      return in.Count() >= 3;
    }));
    EXPECT_EQ(in.Count(), 3u);
    EXPECT_QM_OK(zoxqm_Close());
    zoxqmMsg m = Numbered("cycle.x", 0, 99);
    EXPECT_NE(zoxqmTransport_Send(ZOXQM_PROCESS_TRANSPORT, m), ZOXQM_OK) << "closed";
    zoxqmMsg_Destroy(m);
  }
}

}  // namespace
