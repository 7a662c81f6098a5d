// ctest-labels: unit concurrency
// Waited durations follow the monotonic clock: a step of the wall clock
// while a wait runs neither cuts nor stretches it. This program replaces
// the C library's wall-clock calls with its own, which, once a thread arms
// them, answer an hour early at that thread's first read and an hour late
// at every later one: a wait measured on the wall clock then ends at once
// (or, when the kernel compares a wall-clock deadline, never in time).
#include <signal.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "libqm/platform/sd_thread.h"
#include "libqm/platform/sd_time.h"
#include "libqm/runtime/disp.h"
#include "libqm/runtime/queue.h"
#include "qm_test.hpp"
#include "zoxqm/library.h"

namespace {

// Reads of the wall clock by this thread since it armed the step; -1 when
// not armed. Other threads always see the true time.
thread_local int tWallReads = -1;

long StepFor(clockid_t id) {
  if (tWallReads < 0 || (id != CLOCK_REALTIME && id != CLOCK_REALTIME_COARSE)) return 0;
  return tWallReads++ == 0 ? -3600 : 3600;
}

int RealClock(clockid_t id, struct timespec* ts) {
  return static_cast<int>(syscall(SYS_clock_gettime, id, ts));
}

}  // namespace

extern "C" int clock_gettime(clockid_t id, struct timespec* ts) noexcept {
  const int r = RealClock(id, ts);
  if (r == 0) ts->tv_sec += StepFor(id);
  return r;
}

extern "C" int gettimeofday(struct timeval* __restrict tv, void* __restrict) noexcept {
  struct timespec ts;
  if (RealClock(CLOCK_REALTIME, &ts) != 0) return -1;
  tv->tv_sec = ts.tv_sec + StepFor(CLOCK_REALTIME);
  tv->tv_usec = ts.tv_nsec / 1000;
  return 0;
}

extern "C" time_t time(time_t* out) noexcept {
  struct timespec ts;
  if (RealClock(CLOCK_REALTIME, &ts) != 0) return static_cast<time_t>(-1);
  const time_t t = ts.tv_sec + StepFor(CLOCK_REALTIME);
  if (out != nullptr) *out = t;
  return t;
}

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Runs wait() with the wall clock stepping under it and returns how long it
// took on the monotonic clock.
template <typename Wait>
double TimedUnderStep(Wait wait) {
  tWallReads = 0;
  const auto t0 = Clock::now();
  wait();
  const double took = SecondsSince(t0);
  tWallReads = -1;
  return took;
}

// Calls poke() every 20 ms on another thread while the returned guard lives.
class Poker {
 public:
  template <typename Poke>
  explicit Poker(Poke poke)
      : thread_([this, poke] {
          while (!stop_.load()) {
            poke();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  ~Poker() {
    stop_.store(true);
    thread_.join();
  }
  Poker(const Poker&) = delete;
  Poker& operator=(const Poker&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(ClockStep, TheArmedClockSteps) {
  struct timespec a, b;
  tWallReads = 0;
  ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &a), 0);
  ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &b), 0);
  tWallReads = -1;
  EXPECT_GE(b.tv_sec - a.tv_sec, 7199);
}

TEST(ClockStep, SleepsKeepTheirLength) {
  // A short sleep yields in a loop until its time is up.
  EXPECT_GE(TimedUnderStep([] { _zoxqm_Sleep(0.0008); }), 0.0008);
  // A long one blocks; signals that interrupt it do not end it early.
  struct sigaction sa = {};
  sa.sa_handler = [](int) {};
  struct sigaction old = {};
  ASSERT_EQ(sigaction(SIGUSR2, &sa, &old), 0);  // no SA_RESTART
  const pthread_t sleeper = pthread_self();
  double took = 0;
  {
    Poker poker([sleeper] { pthread_kill(sleeper, SIGUSR2); });
    took = TimedUnderStep([] { _zoxqm_Sleep(0.3); });
  }
  ASSERT_EQ(sigaction(SIGUSR2, &old, nullptr), 0);
  EXPECT_GE(took, 0.3);
  EXPECT_LT(took, 60.0);
}

TEST(ClockStep, TimedConditionWaitKeepsItsLength) {
  ___zoxqmMutex* m = nullptr;
  ___zoxqmCondition* c = nullptr;
  ASSERT_QM_OK(_zoxqmMutex_Create(&m));
  ASSERT_QM_OK(_zoxqmCondition_Create(&c));
  ASSERT_QM_OK(_zoxqmMutex_Lock(m));
  zoxqm_status s = ZOXQM_OK;
  const double took = TimedUnderStep([&] { s = _zoxqmCondition_TimedWait(c, m, 0.3); });
  EXPECT_QM_STATUS(s, ZOXQM_TIMEOUT);
  EXPECT_GE(took, 0.3);
  EXPECT_LT(took, 60.0);
  _zoxqmMutex_Unlock(m);
  _zoxqmCondition_Destroy(c);
  _zoxqmMutex_Destroy(m);
}

// Queue waits count their time from the first wake that found nothing;
// wakes keep coming while the queue stays empty.
TEST(ClockStep, QueueWaitsKeepTheirLength) {
  ASSERT_QM_OK(zoxqm_Open());
  zoxqmQueue poll = 0, plain = 0;
  ASSERT_QM_OK(_zoxqmPollQueue_Create(&poll));
  ASSERT_QM_OK(zoxqmQueue_Create(&plain));
  {
    Poker poker([poll] { (void)_zoxqmDispatchable_Signal(poll); });
    zoxqmMsg msgs[4];
    zoxqm_u32 count = 0;
    zoxqm_status s = ZOXQM_OK;
    const double took =
        TimedUnderStep([&] { s = _zoxqmPollQueue_GetNMessages(poll, msgs, 4, &count, 0.3); });
    EXPECT_QM_STATUS(s, ZOXQM_TIMEOUT);
    EXPECT_GE(took, 0.3);
    EXPECT_LT(took, 60.0);
  }
  {
    Poker poker([plain] { (void)_zoxqmDispatchable_Signal(plain); });
    zoxqm_status s = ZOXQM_OK;
    const double took = TimedUnderStep([&] { s = zoxqmQueue_TimedDispatch(plain, 0.3); });
    EXPECT_QM_STATUS(s, ZOXQM_TIMEOUT);
    EXPECT_GE(took, 0.3);
    EXPECT_LT(took, 60.0);
  }
  EXPECT_QM_OK(_zoxqmPollQueue_Destroy(poll));
  EXPECT_QM_OK(zoxqmQueue_Destroy(plain));
  EXPECT_QM_OK(zoxqm_Close());
}

}  // namespace
