// ctest-labels: unit concurrency
// Direct reads for real: a read event of the IO queue marked direct, served
// by a thread waiting on its own queue (also while the IO thread is held up
// elsewhere), removed while such a thread watches it, and the wakes of a
// thread in that wait (posts, stop, deadline, bursts of posts). Then a
// queue that watches its own IO events: served by its waiting thread while
// the IO thread is held up, and each readiness posted once while both
// threads watch.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "libqm/platform/sockpair.h"
#include "libqm/runtime/disp.h"
#include "libqm/runtime/evm.h"
#include "libqm/runtime/rt_testing.hpp"
#include "qm_test.hpp"
#include "zoxqm/dispatcher.h"

namespace {

using zoxqm::rt::testing::Fire;
using zoxqm::rt::testing::OpenLibrary;
using zoxqm::rt::testing::WithEvent;

void CountCb(zoxqmEvent, zoxqmMsg, void* closure) { ++*static_cast<std::atomic<int>*>(closure); }

// A stream's read side in small: each callback takes what the socket holds
// and posts one firing of `delivery` (on the test's queue) per byte, one
// reader at a time as a stream does.
struct Stream {
  int fd = -1;
  zoxqmEvent delivery = 0;
  std::atomic<bool> reading{false};
  std::atomic<int> bytes{0};
  std::atomic<int> bytesOnWaiter{0};
  std::thread::id waiter;
};

void StreamRead(zoxqmEvent, zoxqmMsg, void* closure) {
  auto* s = static_cast<Stream*>(closure);
  if (s->reading.exchange(true)) {
    _zoxqmEvm_NoteDirectBusy();
    return;
  }
  char buf[256];
  const ssize_t n = recv(s->fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n > 0) {
    if (std::this_thread::get_id() == s->waiter) s->bytesOnWaiter += static_cast<int>(n);
    s->bytes += static_cast<int>(n);
    for (ssize_t i = 0; i < n; ++i) EXPECT_QM_OK(Fire(s->delivery));
  }
  s->reading = false;
}

zoxqmEvent MakeIoQueueRead(int fd, zoxqmEventCallback cb, void* closure, bool direct) {
  zoxqmEvent ev = 0;
  EXPECT_QM_OK(
      _zoxqmEvent_CreateIOInternal(&ev, ZOXQM_EVM_IO_QUEUE, cb, fd, ZOXQM_IO_READ, closure));
  if (direct && ev != 0)
    EXPECT_QM_OK(WithEvent(ev, [](_zoxqmEvent e) { return _zoxqmEvm_SetDirectRead(e); }));
  return ev;
}

zoxqm_u8 ClaimOf(zoxqmEvent ev) {
  zoxqm_u8 claim = 0;
  (void)WithEvent(ev, [&](_zoxqmEvent e) {
    claim = __atomic_load_n(&e->spec.io.directClaim, __ATOMIC_ACQUIRE);
    return ZOXQM_OK;
  });
  return claim;
}

// Holds the IO thread in a callback of its own from construction (once the
// thread is inside) until destruction.
class HeldIoThread {
 public:
  HeldIoThread() {
    EXPECT_QM_OK(_zoxqmSocketPair_Create(&r_, &w_));
    hold_ = MakeIoQueueRead(r_, Held, this, false);
    EXPECT_EQ(send(w_, "h", 1, 0), 1);
    EXPECT_TRUE(WaitFor([&] { return inside_.load(); }));
  }
  ~HeldIoThread() {
    release_ = true;
    EXPECT_TRUE(WaitFor([&] { return left_.load(); }));
    EXPECT_QM_OK(zoxqmEvent_Destroy(hold_));
    close(r_);
    close(w_);
  }
  HeldIoThread(const HeldIoThread&) = delete;
  HeldIoThread& operator=(const HeldIoThread&) = delete;

 private:
  static void Held(zoxqmEvent, zoxqmMsg, void* closure) {
    auto* h = static_cast<HeldIoThread*>(closure);
    char c;
    (void)recv(h->r_, &c, 1, MSG_DONTWAIT);
    h->inside_ = true;
    while (!h->release_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    h->left_ = true;
  }
  int r_ = -1, w_ = -1;
  zoxqmEvent hold_ = 0;
  std::atomic<bool> inside_{false};
  std::atomic<bool> release_{false};
  std::atomic<bool> left_{false};
};

bool InDirectWait(zoxqmQueue id) {
  void* p = nullptr;
  if (_zoxqmObjectId_GetEx(id, ZOXQM_OBJ_QUEUE, &p, ZOXQM_FALSE, 0) != ZOXQM_OK) return false;
  const bool in = __atomic_load_n(&static_cast<_zoxqmQueue>(p)->pollWaiter, __ATOMIC_SEQ_CST) != 0;
  _zoxqmObjectId_ReleaseEx(p, ZOXQM_FALSE);
  return in;
}

class DirectReadTest : public OpenLibrary {
 public:
  // One byte through the stream, read by whichever thread: the read event
  // learns which queue it feeds, which a waiting dispatcher looks for.
  void Learn() {
    const int before = delivered_;
    ASSERT_EQ(send(w_, "l", 1, 0), 1);
    while (delivered_ == before) ASSERT_QM_OK(zoxqmQueue_TimedDispatch(q_, 30.0));
    stream_.bytes = 0;
    stream_.bytesOnWaiter = 0;
    delivered_ = 0;
  }

 protected:
  void SetUp() override {
    OpenLibrary::SetUp();
    ASSERT_QM_OK(zoxqmQueue_Create(&q_));
    ASSERT_QM_OK(_zoxqmSocketPair_Create(&r_, &w_));
    stream_.fd = r_;
    stream_.waiter = std::this_thread::get_id();
    _zoxqmEvent rec = _zoxqmEvent_Create(ZOXQM_IO_EVENT, q_, CountCb, &delivered_);
    ASSERT_NE(rec, nullptr);
    ASSERT_QM_OK(_zoxqmObjectId_Set(rec, &stream_.delivery));
  }
  void TearDown() override {
    if (read_ != 0) EXPECT_QM_OK(zoxqmEvent_Destroy(read_));
    if (stream_.delivery != 0) EXPECT_QM_OK(zoxqmEvent_Destroy(stream_.delivery));
    for (int fd : {r_, w_})
      if (fd >= 0) close(fd);
    OpenLibrary::TearDown();
  }
  zoxqmQueue q_ = 0;
  int r_ = -1, w_ = -1;
  Stream stream_;
  zoxqmEvent read_ = 0;
  std::atomic<int> delivered_{0};
};

// The IO thread stuck in another callback reads nothing; a thread waiting on
// its own queue reads its stream itself and gets each delivery, where
// before it waited for the IO thread.
TEST_F(DirectReadTest, WaitingDispatcherReadsItsStreamWhileTheIoThreadIsHeldUp) {
  read_ = MakeIoQueueRead(r_, StreamRead, &stream_, true);
  Learn();
  const HeldIoThread held;
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(send(w_, "ab", 2, 0), 2);
    while (delivered_ < 2 * round) ASSERT_QM_OK(zoxqmQueue_TimedDispatch(q_, 30.0));
    EXPECT_EQ(stream_.bytes.load(), 2 * round);
  }
  EXPECT_EQ(stream_.bytesOnWaiter.load(), 6);
}

// A read event that is not marked stays the IO thread's: the waiting thread
// gets nothing while the IO thread is held up, and everything after.
TEST_F(DirectReadTest, UnmarkedReadEventIsLeftToTheIoThread) {
  read_ = MakeIoQueueRead(r_, StreamRead, &stream_, false);
  Learn();
  {
    const HeldIoThread held;
    ASSERT_EQ(send(w_, "ab", 2, 0), 2);
    EXPECT_QM_STATUS(zoxqmQueue_TimedDispatch(q_, 0.2), ZOXQM_TIMEOUT);
    EXPECT_EQ(stream_.bytes.load(), 0);
  }
  while (delivered_ < 2) ASSERT_QM_OK(zoxqmQueue_TimedDispatch(q_, 30.0));
  EXPECT_EQ(stream_.bytesOnWaiter.load(), 0);
}

// The IO thread and a waiting dispatcher both serve the stream: every byte
// is read once and delivered once, whoever reads it.
TEST_F(DirectReadTest, EveryByteIsReadOnceWhenBothThreadsServe) {
  read_ = MakeIoQueueRead(r_, StreamRead, &stream_, true);
  constexpr int kBytes = 3000;
  std::thread writer([&] {
    for (int i = 0; i < kBytes; i += 3) {
      ASSERT_EQ(send(w_, "xyz", 3, 0), 3);
      if (i % 300 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  while (delivered_ < kBytes) ASSERT_QM_OK(zoxqmQueue_TimedDispatch(q_, 30.0));
  writer.join();
  EXPECT_QM_STATUS(zoxqmQueue_TimedDispatch(q_, 0.1), ZOXQM_TIMEOUT);
  EXPECT_EQ(stream_.bytes.load(), kBytes);
  EXPECT_EQ(delivered_.load(), kBytes);
}

// Removing the event while a dispatcher watches it returns once that
// dispatcher has left its poll(): the number may then be closed and reused,
// and the new socket's readiness never reaches the old callback.
TEST_F(DirectReadTest, RemovalWhileADispatcherWatchesReturnsAndTheNumberMayBeReused) {
  read_ = MakeIoQueueRead(r_, StreamRead, &stream_, true);
  Learn();
  std::atomic<bool> stop{false};
  std::thread waiter([&] {
    while (!stop) (void)zoxqmQueue_TimedDispatch(q_, 30.0);
  });
  ASSERT_TRUE(WaitFor([&] { return ClaimOf(read_) != 0; }));
  ASSERT_QM_OK(zoxqmEvent_Destroy(read_));
  read_ = 0;
  close(r_);
  int r2 = -1, w2 = -1;
  ASSERT_QM_OK(_zoxqmSocketPair_Create(&r2, &w2));
  // The count comes first: the callback takes the closure as its counter.
  struct NewCalls {
    std::atomic<int> calls{0};
    std::atomic<bool> done{false};
  } newCalls;
  const zoxqmEvent other = MakeIoQueueRead(r2, CountCb, &newCalls.calls, false);
  ASSERT_EQ(send(w2, "n", 1, 0), 1);
  ASSERT_TRUE(WaitFor([&] { return newCalls.calls > 0; }));
  EXPECT_EQ(stream_.bytes.load(), 0);
  stop = true;
  ASSERT_QM_OK(Fire(stream_.delivery));  // wakes the waiter to see stop
  waiter.join();
  // The byte is never read, so the IO thread may be in the callback when
  // the destroy returns: the counter must outlive it.
  EXPECT_QM_OK(zoxqmEvent_DestroyEx(
      other, [](zoxqmEvent, void* closure) { reinterpret_cast<NewCalls*>(closure)->done = true; }));
  ASSERT_TRUE(WaitFor([&] { return newCalls.done.load(); }));
  r_ = r2;
  close(w2);
}

// A thread in the direct wait is woken by a post from another thread, by
// its dispatcher's destroy, and by its deadline.
TEST_F(DirectReadTest, PostsStopsAndDeadlinesEndTheDirectWait) {
  read_ = MakeIoQueueRead(r_, StreamRead, &stream_, true);
  Learn();
  EXPECT_QM_STATUS(zoxqmQueue_TimedDispatch(q_, 0.05), ZOXQM_TIMEOUT);

  zoxqmDispatcher d = 0;
  ASSERT_QM_OK(zoxqmDispatcher_CreateEx(&d, q_, -1.0));
  for (int round = 1; round <= 3; ++round) {
    ASSERT_TRUE(WaitFor([&] { return InDirectWait(q_); }));
    ASSERT_QM_OK(Fire(stream_.delivery));
    ASSERT_TRUE(WaitFor([&] { return delivered_ == round; }));
  }
  ASSERT_TRUE(WaitFor([&] { return InDirectWait(q_); }));
  EXPECT_QM_OK(zoxqmDispatcher_Destroy(d));  // returns once the thread ended
}

// A thread waiting on another queue leaves the stream alone: while the IO
// thread is held up, nothing reaches this queue until its own waiter comes.
TEST_F(DirectReadTest, DispatcherOfAnotherQueueDoesNotReadThisQueuesStream) {
  read_ = MakeIoQueueRead(r_, StreamRead, &stream_, true);
  Learn();
  zoxqmQueue other = 0;
  ASSERT_QM_OK(zoxqmQueue_Create(&other));
  zoxqmDispatcher d = 0;
  ASSERT_QM_OK(zoxqmDispatcher_CreateEx(&d, other, -1.0));
  ASSERT_TRUE(WaitFor([&] { return InDirectWait(other); }));
  {
    const HeldIoThread held;
    ASSERT_EQ(send(w_, "ab", 2, 0), 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(stream_.bytes.load(), 0);
    while (delivered_ < 2) ASSERT_QM_OK(zoxqmQueue_TimedDispatch(q_, 30.0));
    EXPECT_EQ(stream_.bytesOnWaiter.load(), 2);
  }
  EXPECT_QM_OK(zoxqmDispatcher_Destroy(d));
  EXPECT_QM_OK(zoxqmQueue_Destroy(other));
}

// A thread in the direct wait, as the posters see it: counted waiting, the
// descriptor made, the wait claimed. Undone by the destructor, which reads
// what was left on the descriptor.
class PretendDirectWaiter {
 public:
  explicit PretendDirectWaiter(zoxqmQueue id) {
    EXPECT_QM_OK(_zoxqmObjectId_GetEx(id, ZOXQM_OBJ_QUEUE, &p_, ZOXQM_FALSE, 0));
    auto* q = Q();
    if (q->pollWake < 0) q->pollWake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    __atomic_store_n(&q->pollWaiter, 1u, __ATOMIC_SEQ_CST);
    __atomic_store_n(&q->waiting, q->waiting + 1, __ATOMIC_SEQ_CST);
  }
  ~PretendDirectWaiter() {
    (void)Writes();
    auto* q = Q();
    __atomic_store_n(&q->waiting, q->waiting - 1, __ATOMIC_SEQ_CST);
    __atomic_store_n(&q->pollWaiter, 0u, __ATOMIC_SEQ_CST);
    _zoxqmObjectId_ReleaseEx(p_, ZOXQM_FALSE);
  }
  PretendDirectWaiter(const PretendDirectWaiter&) = delete;
  PretendDirectWaiter& operator=(const PretendDirectWaiter&) = delete;
  // What a woken waiter does: reads the descriptor (the writes since the
  // last read) and clears the mark.
  uint64_t Writes() {
    uint64_t n = 0;
    if (read(Q()->pollWake, &n, sizeof n) != sizeof n) n = 0;
    __atomic_store_n(&Q()->kicked, 0u, __ATOMIC_SEQ_CST);
    return n;
  }

 private:
  _zoxqmQueue Q() const { return static_cast<_zoxqmQueue>(p_); }
  void* p_ = nullptr;
};

// Posts to a sleeping dispatcher write its descriptor once until it woke
// and read it: a burst of five costs one write, not five, and the next
// burst after the read writes again.
TEST_F(DirectReadTest, ABurstOfPostsWritesTheSleepersDescriptorOnce) {
  {
    PretendDirectWaiter waiter(q_);
    for (int burst = 1; burst <= 2; ++burst) {
      SCOPED_TRACE(burst);
      for (int i = 0; i < 5; ++i) ASSERT_QM_OK(Fire(stream_.delivery));
      EXPECT_EQ(waiter.Writes(), 1u);
    }
    EXPECT_EQ(waiter.Writes(), 0u) << "no post, no write";
  }
  while (delivered_ < 10) ASSERT_QM_OK(zoxqmQueue_TimedDispatch(q_, 30.0));
}

// Bursts from another thread, each to a dispatcher back in the direct wait:
// every post is dispatched, none waits for a later one to wake the thread.
TEST_F(DirectReadTest, EveryBurstReachesADispatcherInTheDirectWait) {
  read_ = MakeIoQueueRead(r_, StreamRead, &stream_, true);
  Learn();
  zoxqmDispatcher d = 0;
  ASSERT_QM_OK(zoxqmDispatcher_CreateEx(&d, q_, -1.0));
  int want = 0;
  for (int round = 0; round < 300; ++round) {
    ASSERT_TRUE(WaitFor([&] { return InDirectWait(q_); })) << round;
    const int burst = 1 + round % 5;
    std::thread poster([&] {
      for (int i = 0; i < burst; ++i) EXPECT_QM_OK(Fire(stream_.delivery));
    });
    poster.join();
    want += burst;
    ASSERT_TRUE(WaitFor([&] { return delivered_ == want; }))
        << "round " << round << ": " << delivered_ << " of " << want;
  }
  EXPECT_QM_OK(zoxqmDispatcher_Destroy(d));
}

// A socket's read side on a queue of the test's: each callback takes what
// the socket holds; a firing that finds nothing is counted apart (a
// readiness posted twice).
struct OwnSocket {
  int fd = -1;
  std::atomic<int> bytes{0};
  std::atomic<int> empty{0};
  std::atomic<int> writable{0};
};

void OwnRead(zoxqmEvent, zoxqmMsg, void* closure) {
  auto* s = static_cast<OwnSocket*>(closure);
  char buf[256];
  const ssize_t n = recv(s->fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n > 0)
    s->bytes += static_cast<int>(n);
  else
    ++s->empty;
}

void OwnWritable(zoxqmEvent, zoxqmMsg, void* closure) {
  ++static_cast<OwnSocket*>(closure)->writable;
}

class OwnIoWatchTest : public OpenLibrary {
 protected:
  void SetUp() override {
    OpenLibrary::SetUp();
    ASSERT_QM_OK(zoxqmQueue_Create(&q_));
    ASSERT_QM_OK(_zoxqmSocketPair_Create(&r_, &w_));
    sock_.fd = r_;
  }
  void TearDown() override {
    for (zoxqmEvent ev : {read_, write_})
      if (ev != 0) EXPECT_QM_OK(zoxqmEvent_Destroy(ev));
    // Whatever the destroys left posted goes with the queue.
    EXPECT_QM_OK(zoxqmQueue_Destroy(q_));
    for (int fd : {r_, w_})
      if (fd >= 0) close(fd);
    OpenLibrary::TearDown();
  }
  zoxqmQueue q_ = 0;
  int r_ = -1, w_ = -1;
  OwnSocket sock_;
  zoxqmEvent read_ = 0, write_ = 0;
};

// While the IO thread is stuck in a callback, a queue's own sockets get
// nothing until the queue asks to watch them; from then on its waiting
// dispatcher serves the events made on it itself, read and write events,
// again after each callback.
TEST_F(OwnIoWatchTest, WaitingDispatcherServesTheQueuesSocketsWhileTheIoThreadIsHeldUp) {
  ASSERT_QM_OK(_zoxqmEvent_CreateIOInternal(&read_, q_, OwnRead, r_, ZOXQM_IO_READ, &sock_));
  const HeldIoThread held;
  ASSERT_EQ(send(w_, "a", 1, 0), 1);
  EXPECT_QM_STATUS(zoxqmQueue_TimedDispatch(q_, 0.2), ZOXQM_TIMEOUT);
  EXPECT_EQ(sock_.bytes.load(), 0);

  ASSERT_QM_OK(_zoxqmQueue_WatchOwnIO(q_));
  ASSERT_QM_OK(zoxqmEvent_Destroy(read_));
  ASSERT_QM_OK(_zoxqmEvent_CreateIOInternal(&read_, q_, OwnRead, r_, ZOXQM_IO_READ, &sock_));
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    if (round > 1) {
      ASSERT_EQ(send(w_, "b", 1, 0), 1);
    }
    while (sock_.bytes < round) ASSERT_QM_OK(zoxqmQueue_TimedDispatch(q_, 30.0));
  }
  ASSERT_QM_OK(_zoxqmEvent_CreateIOInternal(&write_, q_, OwnWritable, w_, ZOXQM_IO_WRITE, &sock_));
  while (sock_.writable == 0) ASSERT_QM_OK(zoxqmQueue_TimedDispatch(q_, 30.0));
  EXPECT_EQ(sock_.empty.load(), 0);
}

// The IO thread and the queue's dispatcher thread both watch the socket:
// every byte arrives, and no readiness is posted twice (a callback that
// finds the socket empty).
TEST_F(OwnIoWatchTest, EachReadinessIsPostedOnceWhenBothThreadsWatch) {
  ASSERT_QM_OK(_zoxqmQueue_WatchOwnIO(q_));
  ASSERT_QM_OK(_zoxqmEvent_CreateIOInternal(&read_, q_, OwnRead, r_, ZOXQM_IO_READ, &sock_));
  zoxqmDispatcher d = 0;
  ASSERT_QM_OK(zoxqmDispatcher_CreateEx(&d, q_, -1.0));
  constexpr int kBytes = 3000;
  for (int i = 0; i < kBytes; i += 3) {
    ASSERT_EQ(send(w_, "xyz", 3, 0), 3);
    // Pauses let both threads go back to their waits between bursts.
    if (i % 30 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ASSERT_TRUE(WaitFor([&] { return sock_.bytes == kBytes; }, 60.0));
  EXPECT_QM_OK(zoxqmDispatcher_Destroy(d));
  EXPECT_EQ(sock_.bytes.load(), kBytes);
  EXPECT_EQ(sock_.empty.load(), 0);
}

TEST_F(OwnIoWatchTest, RefusedForTheEventManagersAndUnknownQueues) {
  for (zoxqmQueue q :
       {ZOXQM_EVM_IO_QUEUE, ZOXQM_EVM_TIMER_QUEUE, zoxqmQueue{0}, zoxqmQueue{999999}}) {
    SCOPED_TRACE(q);
    EXPECT_QM_STATUS(_zoxqmQueue_WatchOwnIO(q), ZOXQM_INVALID_QUEUE);
  }
}

}  // namespace
