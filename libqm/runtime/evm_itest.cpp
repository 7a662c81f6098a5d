// ctest-labels: unit concurrency
// The event manager's threads for real: IO events on socket pairs (also on
// descriptors above 1024), re-arming after the callback, removal while the
// IO thread waits, a descriptor closed behind its back (and kept open by a
// duplicate), a read and a write event on one descriptor, a regular file,
// timers firing on a dispatched queue, posts to the IO and timer queues
// from other threads dispatched while their thread waits, timers moved
// before the timer thread's wait from other threads, completions that run exactly once
// while callbacks of one queue run on several threads, and a destroy's
// completion that comes only once the event manager let go of the event.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "libqm/platform/sockpair.h"
#include "libqm/runtime/disp.h"
#include "libqm/runtime/evm.h"
#include "libqm/runtime/rt_testing.hpp"
#include "qm_test.hpp"
#include "zoxqm/dispatcher.h"
#include "zoxqm/msg.h"
#include "zoxqm/transport.h"

namespace {

using zoxqm::rt::testing::Fire;
using zoxqm::rt::testing::OpenLibrary;

// Dispatches `q` on the calling thread until `cond` holds.
bool DispatchUntil(zoxqmQueue q, const std::function<bool()>& cond, double seconds = 10.0) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    zoxqmQueue_TimedDispatch(q, 0.05);
  }
  return true;
}

struct ReadLog {
  int fd = -1;
  std::atomic<int> calls{0};
  std::atomic<int> bytes{0};
};

void ReadCb(zoxqmEvent, zoxqmMsg, void* closure) {
  auto* log = static_cast<ReadLog*>(closure);
  char buf[64];
  const ssize_t n = recv(log->fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n > 0) log->bytes += static_cast<int>(n);
  ++log->calls;
}

void CountCb(zoxqmEvent, zoxqmMsg, void* closure) { ++*static_cast<std::atomic<int>*>(closure); }

class EvmTest : public OpenLibrary {
 protected:
  void SetUp() override {
    OpenLibrary::SetUp();
    ASSERT_QM_OK(zoxqmQueue_Create(&q_));
    ASSERT_QM_OK(_zoxqmSocketPair_Create(&r_, &w_));
  }
  void TearDown() override {
    for (int fd : {r_, w_})
      if (fd >= 0) close(fd);
    OpenLibrary::TearDown();
  }
  // Moves a descriptor to number `target` (or leaves it when that fails).
  static int MoveTo(int fd, int target) {
    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur <= static_cast<rlim_t>(target)) {
      rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, target + 1);
      setrlimit(RLIMIT_NOFILE, &rl);
    }
    if (dup2(fd, target) != target) return fd;
    close(fd);
    return target;
  }
  zoxqmQueue q_ = 0;
  int r_ = -1, w_ = -1;
};

TEST_F(EvmTest, ReadEventsFireAndAreWatchedAgainAfterTheCallback) {
  for (int target : {0, 1500}) {  // 0: as made; 1500: above select's limit
    SCOPED_TRACE(target);
    if (target != 0) r_ = MoveTo(r_, target);
    if (target != 0) {
      ASSERT_EQ(r_, target);
    }
    ReadLog log;
    log.fd = r_;
    zoxqmEvent ev = 0;
    ASSERT_QM_OK(zoxqmEvent_CreateIO(&ev, q_, ReadCb, r_, ZOXQM_IO_READ, &log));
    for (int round = 1; round <= 3; ++round) {
      ASSERT_EQ(send(w_, "ab", 2, 0), 2);
      ASSERT_TRUE(DispatchUntil(q_, [&] { return log.bytes == 2 * round; }));
    }
    EXPECT_EQ(log.calls.load(), 3);
    ASSERT_QM_OK(zoxqmEvent_Destroy(ev));
  }
}

TEST_F(EvmTest, RegistrationStatuses) {
  zoxqmEvent a = 0, b = 0, c = 0;
  ASSERT_QM_OK(zoxqmEvent_CreateIO(&a, q_, CountCb, r_, ZOXQM_IO_READ, nullptr));
  EXPECT_QM_STATUS(zoxqmEvent_CreateIO(&b, q_, CountCb, r_, ZOXQM_IO_READ, nullptr),
                   ZOXQM_INVALID_IO_SOURCE);
  ASSERT_QM_OK(zoxqmEvent_CreateIO(&c, q_, CountCb, r_, ZOXQM_IO_WRITE, nullptr));
  EXPECT_QM_STATUS(zoxqmEvent_CreateIO(&b, q_, CountCb, r_, static_cast<zoxqmIOType>(3), nullptr),
                   ZOXQM_INVALID_IO_CONDITION);
  // A closed descriptor far above the low numbers, which the kernel hands
  // out first: the library's own threads may open one meanwhile, and a
  // just-closed low number could already be theirs again.
  const int closed = MoveTo(dup(w_), 1000);
  close(closed);
  EXPECT_QM_STATUS(zoxqmEvent_CreateIO(&b, q_, CountCb, closed, ZOXQM_IO_READ, nullptr),
                   ZOXQM_INVALID_IO_SOURCE);
  const int high = MoveTo(dup(w_), 40000);
  if (high == 40000) {
    EXPECT_QM_STATUS(zoxqmEvent_CreateIO(&b, q_, CountCb, high, ZOXQM_IO_READ, nullptr),
                     ZOXQM_SOCKET_LIMIT);
  }
  close(high);
  EXPECT_QM_OK(zoxqmEvent_Destroy(a));
  EXPECT_QM_OK(zoxqmEvent_Destroy(c));
}

TEST_F(EvmTest, RemoveDuringTheWaitReturnsPromptly) {
  zoxqmEvent ev = 0;
  ASSERT_QM_OK(zoxqmEvent_CreateIO(&ev, q_, CountCb, r_, ZOXQM_IO_READ, nullptr));
  ASSERT_TRUE(
      WaitFor([] { return __atomic_load_n(&_zoxqmEvm_Get()->inSelect, __ATOMIC_ACQUIRE) != 0; }));
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_QM_OK(zoxqmEvent_Destroy(ev));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  // The descriptor may be closed and its number reused at once: a new
  // socket on that number gets only its own events.
  close(r_);
  int r2 = -1, w2 = -1;
  ASSERT_QM_OK(_zoxqmSocketPair_Create(&r2, &w2));
  std::atomic<int> calls{0};
  zoxqmEvent ev2 = 0;
  ASSERT_QM_OK(zoxqmEvent_CreateIO(&ev2, q_, CountCb, r2, ZOXQM_IO_READ, &calls));
  ASSERT_EQ(send(w_, "x", 1, MSG_NOSIGNAL), -1);  // its peer is gone
  EXPECT_QM_STATUS(zoxqmQueue_TimedDispatch(q_, 0.2), ZOXQM_TIMEOUT);
  EXPECT_EQ(calls.load(), 0);
  EXPECT_QM_OK(zoxqmEvent_Destroy(ev2));
  r_ = r2;
  close(w2);
}

// The kernel forgets a closed descriptor without telling: the event is
// still told, once. The duplicate kept open (r_) keeps the file in the
// kernel's interest list under the closed number, so its readiness is
// reported again for a registration nobody owns: that must neither reach
// the event nor keep the IO thread spinning.
TEST_F(EvmTest, DescriptorClosedBehindItsBackIsPostedOnceMarkedInvalid) {
  std::atomic<int> calls{0};
  zoxqmEvent ev = 0;
  // A high number: the kernel hands out the lowest free descriptor, so no
  // socket made meanwhile by another thread takes the closed number over
  // (which would make the event watch that socket instead).
  const int victim = fcntl(r_, F_DUPFD_CLOEXEC, 900);
  ASSERT_GE(victim, 900);
  ASSERT_QM_OK(zoxqmEvent_CreateIO(&ev, q_, CountCb, victim, ZOXQM_IO_READ, &calls));
  close(victim);
  _zoxqmEvm_KickIOThread();  // the next wait sees the closed descriptor
  ASSERT_TRUE(DispatchUntil(q_, [&] { return calls == 1; }));
  ASSERT_EQ(send(w_, "x", 1, 0), 1);  // the forgotten registration's file
  const zoxqm_u32 seq0 = __atomic_load_n(&_zoxqmEvm_Get()->selectSeq, __ATOMIC_ACQUIRE);
  EXPECT_QM_STATUS(zoxqmQueue_TimedDispatch(q_, 0.3), ZOXQM_TIMEOUT);
  EXPECT_EQ(calls.load(), 1);
  // A wait that kept returning for it would have come round thousands of
  // times by now.
  EXPECT_LT(__atomic_load_n(&_zoxqmEvm_Get()->selectSeq, __ATOMIC_ACQUIRE) - seq0, 50u);
  EXPECT_QM_OK(zoxqmEvent_Destroy(ev));
}

// One descriptor with a read and a write event: each fires on its own
// condition, and taking one out leaves the other watched.
TEST_F(EvmTest, ReadAndWriteEventsOfOneDescriptorAreWatchedApart) {
  std::atomic<int> writable{0};
  ReadLog log;
  log.fd = r_;
  zoxqmEvent wr = 0, rd = 0;
  ASSERT_QM_OK(zoxqmEvent_CreateIO(&rd, q_, ReadCb, r_, ZOXQM_IO_READ, &log));
  ASSERT_QM_OK(zoxqmEvent_CreateIO(&wr, q_, CountCb, r_, ZOXQM_IO_WRITE, &writable));
  ASSERT_TRUE(DispatchUntil(q_, [&] { return writable >= 2; }));  // watched again after each
  EXPECT_EQ(log.calls.load(), 0);                                 // nothing to read yet
  ASSERT_QM_OK(zoxqmEvent_Destroy(wr));
  for (int round = 1; round <= 2; ++round) {
    ASSERT_EQ(send(w_, "ab", 2, 0), 2);
    ASSERT_TRUE(DispatchUntil(q_, [&] { return log.bytes == 2 * round; }));
  }
  ASSERT_QM_OK(zoxqmEvent_Destroy(rd));
  // Registered again after both were taken out.
  ASSERT_QM_OK(zoxqmEvent_CreateIO(&rd, q_, ReadCb, r_, ZOXQM_IO_READ, &log));
  ASSERT_EQ(send(w_, "cd", 2, 0), 2);
  ASSERT_TRUE(DispatchUntil(q_, [&] { return log.bytes == 6; }));
  ASSERT_QM_OK(zoxqmEvent_Destroy(rd));
}

// A regular file cannot be waited on; it is always ready, and its event
// fires each time it is watched again.
TEST_F(EvmTest, RegularFileIsAlwaysReady) {
  char path[] = "/tmp/evm_itest.XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  unlink(path);
  std::atomic<int> calls{0};
  zoxqmEvent ev = 0;
  ASSERT_QM_OK(zoxqmEvent_CreateIO(&ev, q_, CountCb, fd, ZOXQM_IO_READ, &calls));
  EXPECT_TRUE(DispatchUntil(q_, [&] { return calls >= 3; }));
  ASSERT_QM_OK(zoxqmEvent_Destroy(ev));
  close(fd);
}

TEST_F(EvmTest, TimersFireWhileTheirQueueIsDispatched) {
  std::atomic<int> fired{0};
  zoxqmEvent t = 0;
  ASSERT_QM_OK(zoxqmEvent_CreateTimer(&t, q_, CountCb, 0.01, &fired));
  ASSERT_TRUE(DispatchUntil(q_, [&] { return fired >= 5; }));
  // Reset to a long interval: at most the firing already waiting runs.
  ASSERT_QM_OK(zoxqmEvent_ResetTimerInterval(t, 3600));
  while (zoxqmQueue_TimedDispatch(q_, 0) == ZOXQM_OK) {
  }
  const int after = fired;
  EXPECT_QM_STATUS(zoxqmQueue_TimedDispatch(q_, 0.1), ZOXQM_TIMEOUT);
  EXPECT_EQ(fired.load(), after);
  EXPECT_QM_OK(zoxqmEvent_Destroy(t));
}

struct TimerThreadCount {
  std::atomic<int> fired{0};  // first: CountCb takes the closure as a counter
  std::atomic<bool> done{false};
};

TEST_F(EvmTest, TimerOnTheTimerQueueRunsOnTheTimerThread) {
  TimerThreadCount c;
  zoxqmEvent t = 0;
  ASSERT_QM_OK(zoxqmEvent_CreateTimer(&t, ZOXQM_EVM_TIMER_QUEUE, CountCb, 0.0, &c.fired));
  ASSERT_TRUE(WaitFor([&] { return c.fired >= 3; }));
  // A callback may still be running on the timer thread when the destroy
  // returns: the counter must outlive it, so wait for the completion.
  EXPECT_QM_OK(zoxqmEvent_DestroyEx(t, [](zoxqmEvent, void* closure) {
    reinterpret_cast<TimerThreadCount*>(closure)->done = true;
  }));
  ASSERT_TRUE(WaitFor([&] { return c.done.load(); }));
}

// ---- Completions while several threads dispatch one queue --------------

struct Busy {
  std::atomic<int> running{0};
  std::atomic<int> callbacks{0};
  std::atomic<int> completions{0};
  std::atomic<bool> completionWhileRunning{false};
};

void BusyCb(zoxqmEvent, zoxqmMsg, void* closure) {
  auto* b = static_cast<Busy*>(closure);
  ++b->running;
  ++b->callbacks;
  std::this_thread::yield();
  --b->running;
}

void BusyDone(zoxqmEvent, void* closure) {
  auto* b = static_cast<Busy*>(closure);
  if (b->running != 0) b->completionWhileRunning = true;
  ++b->completions;
}

// The IO thread sits in its wait (up to 10 s) when nothing is ready.
bool IoThreadWaiting() {
  return __atomic_load_n(&_zoxqmEvm_Get()->inSelect, __ATOMIC_ACQUIRE) != ZOXQM_FALSE;
}

// Far below the IO thread's 10 s wait, far above a dispatch on a loaded
// machine.
constexpr double kPromptly = 5.0;

TEST_F(EvmTest, MessagesPostedToTheIoQueueWhileTheIoThreadWaitsAreDispatchedAtOnce) {
  std::atomic<int> got{0};
  zoxqmEvent ev = 0;
  ASSERT_QM_OK(zoxqmEvent_CreateListener(&ev, ZOXQM_EVM_IO_QUEUE, CountCb, ZOXQM_PROCESS_TRANSPORT,
                                         "evm.io.wake", &got));
  zoxqmMsg m = nullptr;
  ASSERT_QM_OK(zoxqmMsg_Create(&m));
  ASSERT_QM_OK(zoxqmMsg_SetSendSubject(m, "evm.io.wake"));
  // Single posts, then bursts (one wake for many posts), each to an idle IO
  // thread; several rounds, so that a wake mark left set would show.
  int sent = 0;
  for (const int burst : {1, 1, 1, 50, 1, 50}) {
    ASSERT_TRUE(WaitFor(IoThreadWaiting));
    for (int i = 0; i < burst; ++i) ASSERT_QM_OK(zoxqmTransport_Send(ZOXQM_PROCESS_TRANSPORT, m));
    sent += burst;
    ASSERT_TRUE(WaitFor([&] { return got.load() == sent; }, kPromptly))
        << got.load() << " of " << sent << " after a burst of " << burst;
  }
  // The wakes are read: the IO thread goes back to its wait and stays there.
  ASSERT_TRUE(WaitFor(IoThreadWaiting));
  const zoxqm_u32 seq = __atomic_load_n(&_zoxqmEvm_Get()->selectSeq, __ATOMIC_ACQUIRE);
  EXPECT_QM_STATUS(zoxqmQueue_TimedDispatch(q_, 0.3), ZOXQM_TIMEOUT);
  EXPECT_LE(__atomic_load_n(&_zoxqmEvm_Get()->selectSeq, __ATOMIC_ACQUIRE) - seq, 5u);
  zoxqmMsg_Destroy(m);
  EXPECT_QM_OK(zoxqmEvent_Destroy(ev));
}

TEST_F(EvmTest, TimerOnTheIoQueueFiresOnTime) {
  std::atomic<int> fired{0};
  zoxqmEvent t = 0;
  ASSERT_TRUE(WaitFor(IoThreadWaiting));
  ASSERT_QM_OK(zoxqmEvent_CreateTimer(&t, ZOXQM_EVM_IO_QUEUE, CountCb, 0.2, &fired));
  // Posted by the timer thread while the IO thread waits.
  for (int n = 1; n <= 3; ++n)
    ASSERT_TRUE(WaitFor([&] { return fired.load() >= n; }, kPromptly)) << "firing " << n;
  EXPECT_QM_OK(zoxqmEvent_Destroy(t));
}

// The timer thread sits in its wait: up to 60 s when no timer is due sooner.
bool TimerThreadWaiting() {
  return __atomic_load_n(&_zoxqmEvm_Get()->inTimerWait, __ATOMIC_ACQUIRE) != ZOXQM_FALSE;
}

// A read event's log and the mark its destroy's completion sets.
struct WatchedRead {
  ReadLog log;  // first: ReadCb takes the closure as a ReadLog
  std::atomic<bool> done{false};
};

TEST_F(EvmTest, WorkGivenToTheWaitingTimerThreadIsDoneAtOnce) {
  // Each case gives the timer thread, asleep in its wait, something to do
  // from this thread (or the IO thread) and expects it done far sooner
  // than the wait would end by itself. Several rounds each, so that a
  // wake left unread or a mark left set would show.
  {
    SCOPED_TRACE("messages to a listener on the timer queue");
    std::atomic<int> got{0};
    zoxqmEvent ev = 0;
    ASSERT_QM_OK(zoxqmEvent_CreateListener(&ev, ZOXQM_EVM_TIMER_QUEUE, CountCb,
                                           ZOXQM_PROCESS_TRANSPORT, "evm.timer.wake", &got));
    zoxqmMsg m = nullptr;
    ASSERT_QM_OK(zoxqmMsg_Create(&m));
    ASSERT_QM_OK(zoxqmMsg_SetSendSubject(m, "evm.timer.wake"));
    int sent = 0;
    for (const int burst : {1, 1, 50, 1}) {
      ASSERT_TRUE(WaitFor(TimerThreadWaiting));
      for (int i = 0; i < burst; ++i) ASSERT_QM_OK(zoxqmTransport_Send(ZOXQM_PROCESS_TRANSPORT, m));
      sent += burst;
      ASSERT_TRUE(WaitFor([&] { return got.load() == sent; }, kPromptly))
          << got.load() << " of " << sent << " after a burst of " << burst;
    }
    zoxqmMsg_Destroy(m);
    // Every message was counted: no callback touches the counter any more.
    ASSERT_QM_OK(zoxqmEvent_Destroy(ev));
  }
  {
    SCOPED_TRACE("a descriptor read for the timer queue, posted by the IO thread");
    WatchedRead w;
    w.log.fd = r_;
    zoxqmEvent ev = 0;
    ASSERT_QM_OK(zoxqmEvent_CreateIO(&ev, ZOXQM_EVM_TIMER_QUEUE, ReadCb, r_, ZOXQM_IO_READ, &w));
    for (int round = 1; round <= 3; ++round) {
      ASSERT_TRUE(WaitFor(TimerThreadWaiting));
      ASSERT_EQ(send(w_, "ab", 2, 0), 2);
      ASSERT_TRUE(WaitFor([&] { return w.log.bytes.load() == 2 * round; }, kPromptly)) << round;
    }
    ASSERT_QM_OK(zoxqmEvent_DestroyEx(ev, [](zoxqmEvent, void* closure) {
      reinterpret_cast<WatchedRead*>(closure)->done = true;
    }));
    ASSERT_TRUE(WaitFor([&] { return w.done.load(); }));
  }
  // A timer far off makes the wait long whatever else is armed; each case
  // then moves a deadline before it from this thread.
  TimerThreadCount far;
  zoxqmEvent farTimer = 0;
  ASSERT_QM_OK(zoxqmEvent_CreateTimer(&farTimer, ZOXQM_EVM_TIMER_QUEUE, CountCb, 50.0, &far.fired));
  {
    SCOPED_TRACE("a timer reset to an earlier deadline");
    TimerThreadCount c;
    zoxqmEvent t = 0;
    ASSERT_QM_OK(zoxqmEvent_CreateTimer(&t, ZOXQM_EVM_TIMER_QUEUE, CountCb, 40.0, &c.fired));
    for (int round = 1; round <= 3; ++round) {
      // Waiting, the thread has run what fired before.
      ASSERT_TRUE(WaitFor(TimerThreadWaiting));
      const int before = c.fired.load();
      ASSERT_QM_OK(zoxqmEvent_ResetTimerInterval(t, 0.01));
      ASSERT_TRUE(WaitFor([&] { return c.fired.load() > before; }, kPromptly)) << round;
      ASSERT_QM_OK(zoxqmEvent_ResetTimerInterval(t, 40.0));
    }
    ASSERT_QM_OK(zoxqmEvent_DestroyEx(t, [](zoxqmEvent, void* closure) {
      reinterpret_cast<TimerThreadCount*>(closure)->done = true;
    }));
    ASSERT_TRUE(WaitFor([&] { return c.done.load(); }));
  }
  {
    SCOPED_TRACE("a new timer due before the one waited for");
    TimerThreadCount c;
    zoxqmEvent t = 0;
    ASSERT_TRUE(WaitFor(TimerThreadWaiting));
    ASSERT_QM_OK(zoxqmEvent_CreateTimer(&t, ZOXQM_EVM_TIMER_QUEUE, CountCb, 0.05, &c.fired));
    ASSERT_TRUE(WaitFor([&] { return c.fired.load() >= 3; }, kPromptly));
    ASSERT_QM_OK(zoxqmEvent_DestroyEx(t, [](zoxqmEvent, void* closure) {
      reinterpret_cast<TimerThreadCount*>(closure)->done = true;
    }));
    ASSERT_TRUE(WaitFor([&] { return c.done.load(); }));
  }
  EXPECT_EQ(far.fired.load(), 0);
  ASSERT_QM_OK(zoxqmEvent_DestroyEx(farTimer, [](zoxqmEvent, void* closure) {
    reinterpret_cast<TimerThreadCount*>(closure)->done = true;
  }));
  ASSERT_TRUE(WaitFor([&] { return far.done.load(); }));
}

TEST_F(EvmTest, CompletionsRunExactlyOnceAfterRunningCallbacks) {
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    Busy busy;
    _zoxqmEvent rec = _zoxqmEvent_Create(ZOXQM_IO_EVENT, q_, BusyCb, &busy);
    ASSERT_NE(rec, nullptr);
    zoxqmEvent ev = 0;
    ASSERT_QM_OK(_zoxqmObjectId_Set(rec, &ev));
    for (int i = 0; i < 200; ++i) ASSERT_QM_OK(Fire(ev));
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        while (!stop) zoxqmQueue_TimedDispatch(q_, 0.01);
      });
    WaitFor([&] { return busy.callbacks > 10 * (round % 5); });
    ASSERT_QM_OK(zoxqmEvent_DestroyEx(ev, BusyDone));
    stop = true;
    for (auto& th : threads) th.join();
    EXPECT_EQ(busy.completions.load(), 1);
    EXPECT_FALSE(busy.completionWhileRunning.load());
    const int seen = busy.callbacks;
    while (zoxqmQueue_TimedDispatch(q_, 0) == ZOXQM_OK) {
    }
    EXPECT_EQ(busy.callbacks.load(), seen);  // nothing runs after destroy
  }
}

}  // namespace

// ---- A destroy's completion and the event manager ----------------------

struct InFlight {
  int fd = -1;
  _zoxqmEvent rec = nullptr;
  std::atomic<bool> inCallback{false};
  std::atomic<bool> stillWatched{false};
  std::atomic<int> completions{0};
};

// Holds the IO thread in the callback until the destroy has begun, so the
// callback ends while the destroy is on its way to the event manager.
void InFlightCb(zoxqmEvent, zoxqmMsg, void* closure) {
  auto* f = static_cast<InFlight*>(closure);
  char buf[8];
  (void)recv(f->fd, buf, sizeof buf, MSG_DONTWAIT);
  f->inCallback = true;
  // Spins rather than sleeps: the callback must end right after the
  // destroy marked the event, while the destroy is still on its way.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (__atomic_load_n(&f->rec->destroyed, __ATOMIC_ACQUIRE) == 0 &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::yield();
}

// What an owner does in the completion: closes the descriptor. The event
// manager must be done with it by then (a removal still to come would work
// on a closed number, which another socket may already hold).
void InFlightDone(zoxqmEvent, void* closure) {
  auto* f = static_cast<InFlight*>(closure);
  if (_zoxqmEvm_RemoveIO(f->rec) == ZOXQM_OK) f->stillWatched = true;
  close(f->fd);
  f->fd = -1;
  ++f->completions;
}

TEST_F(EvmTest, CompletionOfADestroyDuringTheIoThreadsCallbackComesAfterTheRemoval) {
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    InFlight f;
    int w = -1;
    ASSERT_QM_OK(_zoxqmSocketPair_Create(&f.fd, &w));
    zoxqmEvent ev = 0;
    ASSERT_QM_OK(
        _zoxqmEvent_CreateIOInternal(&ev, ZOXQM_EVM_IO_QUEUE, InFlightCb, f.fd, ZOXQM_IO_READ, &f));
    void* p = nullptr;
    ASSERT_QM_OK(_zoxqmObjectId_GetEx(ev, ZOXQM_OBJ_EVENT, &p, ZOXQM_FALSE, 0));
    f.rec = static_cast<_zoxqmEvent>(p);
    ASSERT_EQ(send(w, "x", 1, 0), 1);
    ASSERT_TRUE(WaitFor([&] { return f.inCallback.load(); }));
    ASSERT_QM_OK(zoxqmEvent_DestroyEx(ev, InFlightDone));
    ASSERT_TRUE(WaitFor([&] { return f.completions.load() == 1; }));
    EXPECT_FALSE(f.stillWatched.load());
    _zoxqmObjectId_ReleaseEx(f.rec, ZOXQM_FALSE);
    close(w);
  }
}
