// ctest-labels: unit concurrency
// Tests of the thread layer: recursive mutexes in every storage form,
// conditions and their deadlines, threads with and without the hook, stack
// sizes, thread-local keys, once-controls and lock-assisted counters.

#include <math.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "libqm/platform/sd_thread.h"
#include "libqm/threads/pthreads/sd_threadp.h"
#include "qm_test.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Storage for a wrapper built by a CreateInBuffer call, with room to spare.
struct alignas(16) Storage {
  // The tests index one byte past the size they pass, so the array must stay larger than the
  // wrappers built in it. The alignment of 16 lets the raw bytes be cast to any of the wrapper
  // types.
  unsigned char bytes[256];
};

// Reads the flags from offset 0 with memcpy, so it works for any wrapper that begins with its
// flags word, here mutexes and conditions, without going through the wrapper type. Call it only
// after a successful create, since before that the bytes mean nothing.
bool indirect(const void* w) {
  zoxqm_u32 flags;
  memcpy(&flags, w, sizeof flags);
  return (flags & ZOXQM_WRAPPER_INDIRECT) != 0;
}

// The wrapper that holds the pthread mutex (the heap part when indirect).
___zoxqmMutex* resolved(___zoxqmMutex* m) {
  if (!indirect(m)) return m;
  ___zoxqmMutex* heap;
  // An indirect wrapper keeps the heap pointer at offset 8 of the caller's storage. With 8-byte
  // pointers it ends at byte 16, which is why 16 bytes is the smallest size the tables below
  // expect to succeed.
  memcpy(&heap, reinterpret_cast<char*>(m) + 8, sizeof heap);
  return heap;
}

// True when another thread can take `m` at once, i.e. it is free.
bool freeForOthers(___zoxqmMutex* m) {
  struct Arg {
    pthread_mutex_t* pm;
    bool took;
  } arg{&resolved(m)->mutex, false};
  // The probe needs a thread of its own: the mutex is recursive, so a trylock by the holder would
  // succeed and say nothing about other threads.
  pthread_t t;
  pthread_create(
      &t, nullptr,
      [](void* p) -> void* {
        auto* a = static_cast<Arg*>(p);
        // trylock does not block, so a held mutex gives false instead of hanging the test. A
        // successful probe unlocks at once and leaves the mutex as it found it.
        a->took = pthread_mutex_trylock(a->pm) == 0;
        if (a->took) pthread_mutex_unlock(a->pm);
        return nullptr;
      },
      &arg);
  // arg lives on this stack frame and took is a plain bool, so the join must come before the read
  // and before the return.
  pthread_join(t, nullptr);
  return arg.took;
}

// Each row builds a mutex in one storage form, then runs the same check: two locks, one unlock
// that must still shut others out, and a second unlock that frees it.
TEST(Mutex, EveryStorageFormLocksRecursivelyAndIsFreedOnDestroy) {
  struct Case {
    const char* name;
    size_t size;  // 0: heap wrapper from _Create
    zoxqm_status want;
    bool wantIndirect;
  };
  // The sizes sit on both sides of the two limits: sizeof(___zoxqmMutex) against one byte less,
  // where in place turns to indirect, and 16 against 15, where indirect turns to refused.
  const Case cases[] = {
      {"heap", 0, ZOXQM_OK, false},
      {"in place, exact size", sizeof(___zoxqmMutex), ZOXQM_OK, false},
      {"in place, larger", sizeof(___zoxqmMutex) + 8, ZOXQM_OK, false},
      {"indirect, 16 bytes", 16, ZOXQM_OK, true},
      {"indirect, one short", sizeof(___zoxqmMutex) - 1, ZOXQM_OK, true},
      {"too small, 15 bytes", 15, ZOXQM_INVALID_ARG, false},
      {"too small, 1 byte", 1, ZOXQM_INVALID_ARG, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Storage storage;
    // A non-zero fill shows that the create call does its own zeroing, and gives the bytes past
    // the wrapper a known value to compare with later.
    memset(&storage, 0xa5, sizeof storage);
    // The pointer first names the stack storage; in the heap row _zoxqmMutex_Create replaces it,
    // so the code below can treat both forms alike.
    ___zoxqmMutex* m = reinterpret_cast<___zoxqmMutex*>(&storage);
    if (c.size == 0) {
      ASSERT_QM_OK(_zoxqmMutex_Create(&m));
    } else {
      EXPECT_QM_STATUS(_zoxqmMutex_CreateInBuffer(m, c.size), c.want);
      // A refused create built no mutex, so the row must stop before the lock and destroy calls.
      if (c.want != ZOXQM_OK) continue;
      EXPECT_EQ(indirect(m), c.wantIndirect);
      // Nothing is written past the caller's storage.
      if (c.size < sizeof storage) {
        // The index c.size is the first byte outside the size given: for the 16-byte row, byte 16
        // must still hold the fill value.
        EXPECT_EQ(storage.bytes[c.size], 0xa5);
      }
    }
    EXPECT_QM_OK(_zoxqmMutex_Lock(m));
    EXPECT_QM_OK(_zoxqmMutex_Lock(m));
    EXPECT_FALSE(freeForOthers(m));
    EXPECT_QM_OK(_zoxqmMutex_Unlock(m));
    // The depth is now 1 after two locks and one unlock. A mutex that forgot the second level
    // would already be free here.
    EXPECT_FALSE(freeForOthers(m));
    EXPECT_QM_OK(_zoxqmMutex_Unlock(m));
    EXPECT_TRUE(freeForOthers(m));
    // A heap part left behind would show as a leak under AddressSanitizer.
    EXPECT_QM_OK(_zoxqmMutex_Destroy(m));
  }
}

TEST(Mutex, NullArgumentsAndForeignUnlockAreRefused) {
  ___zoxqmMutex* out = nullptr;
  EXPECT_QM_STATUS(_zoxqmMutex_Create(nullptr), ZOXQM_INVALID_ARG);
  EXPECT_QM_STATUS(_zoxqmMutex_CreateInBuffer(nullptr, 64), ZOXQM_INVALID_ARG);
  EXPECT_QM_STATUS(_zoxqmMutex_Lock(nullptr), ZOXQM_INVALID_ARG);
  EXPECT_QM_STATUS(_zoxqmMutex_Unlock(nullptr), ZOXQM_INVALID_ARG);
  EXPECT_QM_STATUS(_zoxqmMutex_Destroy(nullptr), ZOXQM_INVALID_ARG);

  ASSERT_QM_OK(_zoxqmMutex_Create(&out));
  // Not held by anyone.
  EXPECT_QM_STATUS(_zoxqmMutex_Unlock(out), ZOXQM_INVALID_ARG);
  // Held by this thread: another thread may not release it.
  ASSERT_QM_OK(_zoxqmMutex_Lock(out));
  // Starts as ZOXQM_OK, so the check below fails unless the other thread really stored a refusal.
  zoxqm_status foreign = ZOXQM_OK;
  struct Arg {
    ___zoxqmMutex* m;
    zoxqm_status* s;
  } arg{out, &foreign};
  pthread_t t;
  pthread_create(
      &t, nullptr,
      [](void* p) -> void* {
        auto* a = static_cast<Arg*>(p);
        *a->s = _zoxqmMutex_Unlock(a->m);
        return nullptr;
      },
      &arg);
  pthread_join(t, nullptr);
  EXPECT_EQ(foreign, ZOXQM_INVALID_ARG);
  // The refused unlock must not have changed the depth: the single level taken by this thread is
  // still there to release.
  EXPECT_QM_OK(_zoxqmMutex_Unlock(out));
  EXPECT_QM_OK(_zoxqmMutex_Destroy(out));
}

TEST(Mutex, LockAssistedCountersAreExactAcrossThreads) {
  ___zoxqmMutex* m = nullptr;
  ASSERT_QM_OK(_zoxqmMutex_Create(&m));
  struct Shared {
    ___zoxqmMutex* m;
    // Shared by all the threads without a lock around it; passing the mutex to the counter calls
    // is what selects the atomic form.
    zoxqm_u32 counter;
  } shared{m, 0};
  constexpr int kThreads = 4, kRounds = 20000;
  std::vector<pthread_t> threads(kThreads);
  for (auto& t : threads)
    pthread_create(
        &t, nullptr,
        [](void* p) -> void* {
          auto* s = static_cast<Shared*>(p);
          // A round adds 1 twice and subtracts 1 once, a net gain of 1, so 4 threads of 20000
          // rounds must end at 80000. A lost update in either direction would shift the total.
          for (int i = 0; i < kRounds; ++i) {
            _zoxqm_AtomicIncrement(&s->counter, s->m);
            _zoxqm_AtomicIncrement(&s->counter, s->m);
            _zoxqm_AtomicDecrement(&s->counter, s->m);
          }
          return nullptr;
        },
        &shared);
  for (auto& t : threads) pthread_join(t, nullptr);
  // A plain read is enough here because the joins above order the threads' writes before it.
  EXPECT_EQ(shared.counter, static_cast<zoxqm_u32>(kThreads * kRounds));
  // With a NULL lock the plain form is used on one thread; the results 8 and then 7 show that the
  // new value is returned, not the old one.
  zoxqm_u32 plain = 7;
  EXPECT_EQ(_zoxqm_AtomicIncrement(&plain, nullptr), 8u);
  EXPECT_EQ(_zoxqm_AtomicDecrement(&plain, nullptr), 7u);
  EXPECT_QM_OK(_zoxqmMutex_Destroy(m));
}

// ---- Conditions --------------------------------------------------------

class ConditionTest : public ::testing::Test {
 protected:
  // A failed ASSERT here skips the test body, but TearDown still runs; the pointers start as NULL
  // so that it then meets a refusal, not a wild pointer.
  void SetUp() override {
    ASSERT_QM_OK(_zoxqmMutex_Create(&m_));
    ASSERT_QM_OK(_zoxqmCondition_Create(&c_));
  }
  // Test bodies must leave the mutex unlocked and have joined their threads by now, since a mutex
  // has to be free when it is destroyed.
  void TearDown() override {
    EXPECT_QM_OK(_zoxqmCondition_Destroy(c_));
    EXPECT_QM_OK(_zoxqmMutex_Destroy(m_));
  }
  ___zoxqmMutex* m_ = nullptr;
  ___zoxqmCondition* c_ = nullptr;
};

// Nothing signals the condition in this test, so a wait can end only by its deadline. Zero,
// negative and NaN times must time out at once rather than block or count as huge.
TEST_F(ConditionTest, TimedWaitsThatExpire) {
  struct Case {
    const char* name;
    double wait;
    double atLeast;  // seconds that must have passed
  };
  const Case cases[] = {
      {"zero", 0.0, 0.0},         {"negative", -1.0, 0.0}, {"very negative", -1e300, 0.0},
      {"not a number", NAN, 0.0}, {"short", 0.05, 0.05},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_QM_OK(_zoxqmMutex_Lock(m_));
    const auto start = Clock::now();
    EXPECT_QM_STATUS(_zoxqmCondition_TimedWait(c_, m_, c.wait), ZOXQM_TIMEOUT);
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    // The mutex is held again after the wait: a second level works.
    EXPECT_QM_OK(_zoxqmMutex_Lock(m_));
    EXPECT_QM_OK(_zoxqmMutex_Unlock(m_));
    // The second unlock gives back the level that the wait returned with, leaving the mutex free
    // for the next row.
    EXPECT_QM_OK(_zoxqmMutex_Unlock(m_));
    // The 1 percent slack accepts 0.0495 s for a 0.05 s wait. The upper bound is loose to allow
    // for a busy machine and still catches a wait that was turned into a very long one.
    EXPECT_GE(took, c.atLeast * 0.99);
    EXPECT_LT(took, c.atLeast + 5.0);
  }
}

// A thread that sets a flag under the mutex and signals.
struct Signaller {
  ___zoxqmMutex* m;
  ___zoxqmCondition* c;
  bool flag = false;
  // Taking the mutex first makes this thread stall until the waiter has let go of it inside its
  // wait. The flag therefore changes, and the signal is sent, when the waiter is already
  // listening, so the wake-up cannot be missed.
  static void* run(void* p) {
    auto* s = static_cast<Signaller*>(p);
    _zoxqmMutex_Lock(s->m);
    s->flag = true;
    _zoxqmCondition_Signal(s->c);
    _zoxqmMutex_Unlock(s->m);
    return nullptr;
  }
};

TEST_F(ConditionTest, WaitsEndWhenSignalledHoweverLongTheLimit) {
  struct Case {
    const char* name;
    double wait;  // < 0: untimed wait
  };
  const Case cases[] = {
      {"untimed", -1},
      {"one minute", 60.0},
      {"huge", 1e300},
      {"infinite", INFINITY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Signaller s{m_, c_};
    // Locked before the thread starts, so the flag cannot be set between the test of the predicate
    // and the wait.
    ASSERT_QM_OK(_zoxqmMutex_Lock(m_));
    pthread_t t;
    pthread_create(&t, nullptr, Signaller::run, &s);
    zoxqm_status st = ZOXQM_OK;
    // The flag absorbs spurious wake-ups, and the status test ends the loop on a timeout or error
    // instead of waiting for ever.
    while (!s.flag && st == ZOXQM_OK)
      st = c.wait < 0 ? _zoxqmCondition_Wait(c_, m_) : _zoxqmCondition_TimedWait(c_, m_, c.wait);
    EXPECT_QM_OK(st);
    EXPECT_TRUE(s.flag);
    // Must precede the join: if the wait ended early with an error, the signaller may still be
    // blocked on this mutex.
    EXPECT_QM_OK(_zoxqmMutex_Unlock(m_));
    // The thread works on s, which goes out of scope at the end of the row.
    pthread_join(t, nullptr);
  }
}

TEST(ConditionDeadline, IsNowPlusTheWaitWithCarryAndClamp) {
  struct Case {
    const char* name;
    struct timeval now;
    double wait;
    time_t wantSec;
    long wantNsec;
  };
  // In the first row 43200 s is 12:00:00, and 0.7 + 0.5 = 1.2 s, so one second carries over to
  // 43201 with 200000000 ns left. In the fourth, 999999 us plus 1 us is a whole second, giving 101
  // and 0.
  const Case cases[] = {
      {"12:00:00.7 + 0.5", {43200, 700000}, 0.5, 43201, 200000000},
      {"no carry", {100, 250000}, 1.25, 101, 500000000},
      {"zero", {100, 999999}, 0.0, 100, 999999000},
      {"carry at the last microsecond", {100, 999999}, 0.000001, 101, 0},
      {"negative is now", {100, 5}, -3.0, 100, 5000},
      {"huge is clamped", {100, 0}, 1e300, 100 + static_cast<time_t>(ZOXQM_MAX_WAIT_SECONDS), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const struct timespec ts = __zoxqmCondition_Deadline(&c.now, c.wait);
    EXPECT_EQ(ts.tv_sec, c.wantSec);
    // The wait is a double, so the nanoseconds may be off by a rounding error; one microsecond,
    // the resolution of the timeval, is allowed.
    EXPECT_NEAR(ts.tv_nsec, c.wantNsec, 1000);
    EXPECT_GE(ts.tv_nsec, 0);
    // pthreads rejects a timespec whose nanoseconds fall outside 0 to 999999999, so a missed carry
    // would make the wait fail.
    EXPECT_LE(ts.tv_nsec, 999999999);
  }
}

// One mutex serves all the rows while the condition is rebuilt in each storage form. A real
// hand-over between two threads shows that signal and wait resolve an indirect wrapper to the same
// condition.
TEST(Condition, EveryStorageFormSignalsAndIsFreedOnDestroy) {
  struct Case {
    const char* name;
    size_t size;
    zoxqm_status want;
    bool wantIndirect;
  };
  const Case cases[] = {
      {"in place", sizeof(___zoxqmCondition), ZOXQM_OK, false},
      {"indirect, 16 bytes", 16, ZOXQM_OK, true},
      {"too small", 15, ZOXQM_INVALID_ARG, false},
  };
  ___zoxqmMutex* m = nullptr;
  ASSERT_QM_OK(_zoxqmMutex_Create(&m));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Storage storage;
    auto* cond = reinterpret_cast<___zoxqmCondition*>(&storage);
    EXPECT_QM_STATUS(_zoxqmCondition_CreateInBuffer(cond, c.size), c.want);
    if (c.want != ZOXQM_OK) continue;
    EXPECT_EQ(indirect(cond), c.wantIndirect);
    Signaller s{m, cond};
    ASSERT_QM_OK(_zoxqmMutex_Lock(m));
    pthread_t t;
    pthread_create(&t, nullptr, Signaller::run, &s);
    while (!s.flag) ASSERT_QM_OK(_zoxqmCondition_Wait(cond, m));
    EXPECT_QM_OK(_zoxqmMutex_Unlock(m));
    pthread_join(t, nullptr);
    // By now the only waiter has returned, so this checks that a broadcast with nobody waiting
    // succeeds.
    EXPECT_QM_OK(_zoxqmCondition_Broadcast(cond));
    EXPECT_QM_OK(_zoxqmCondition_Destroy(cond));
  }
  EXPECT_QM_OK(_zoxqmMutex_Destroy(m));
  EXPECT_QM_STATUS(_zoxqmCondition_Wait(nullptr, m), ZOXQM_INVALID_ARG);
  EXPECT_QM_STATUS(_zoxqmCondition_TimedWait(nullptr, nullptr, 1), ZOXQM_INVALID_ARG);
  EXPECT_QM_STATUS(_zoxqmCondition_Signal(nullptr), ZOXQM_INVALID_ARG);
}

#ifndef NDEBUG
TEST(ConditionDeathTest, WaitingWithTheMutexHeldTwiceIsAProgrammerError) {
  // The threadsafe style runs the test binary afresh for the child process instead of carrying on
  // from a bare fork, which matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child must die with the assert's text on stderr. The abort() after a failed create also
  // kills it but prints no match, so that case still fails. The wait is timed so that a child
  // without the assert would return and not hang.
  EXPECT_DEATH(
      {
        ___zoxqmMutex* m = nullptr;
        ___zoxqmCondition* c = nullptr;
        if (_zoxqmMutex_Create(&m) != ZOXQM_OK || _zoxqmCondition_Create(&c) != ZOXQM_OK) abort();
        _zoxqmMutex_Lock(m);
        _zoxqmMutex_Lock(m);
        (void)_zoxqmCondition_TimedWait(c, m, 0.01);  // dies on its assert first
      },
      "failure at .*depth == 1");
}
#endif

// ---- Threads -----------------------------------------------------------

struct HookRecord {
  // Zeroed before each row and bumped on the new thread. The other fields are plain, because the
  // test reads them only after joining that thread.
  std::atomic<int> calls{0};
  _zoxqmThreadEntry body = nullptr;
  void* arg = nullptr;
  _zoxqmThreadId thread = 0;
};
// A global, because the hook receives just the body and its argument and has no room for test
// state.
HookRecord gHook;

void* hookForTest(_zoxqmThreadEntry body, void* arg) {
  gHook.body = body;
  gHook.arg = arg;
  gHook.thread = _zoxqmThread_Current();
  gHook.calls++;
  // The body's 0x99 is dropped on purpose and 0x1234 returned, so the value seen by the join tells
  // whose result reached pthreads.
  body(arg);
  return reinterpret_cast<void*>(0x1234);
}

void* bodyForTest(void* arg) {
  *static_cast<_zoxqmThreadId*>(arg) = _zoxqmThread_Current();
  return reinterpret_cast<void*>(0x99);
}

TEST(Thread, RunsTheBodyThroughTheHookWhenOneIsSet) {
  struct Case {
    const char* name;
    bool hooked;
    void* wantResult;
  };
  const Case cases[] = {
      {"no hook: body runs directly", false, reinterpret_cast<void*>(0x99)},
      {"hook wraps the body on the new thread", true, reinterpret_cast<void*>(0x1234)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gHook.calls = 0;
    // Must be set before the create call, as it applies to threads started from then on.
    _zoxqmThread_SetGlobalHook(c.hooked ? hookForTest : nullptr);
    _zoxqmThreadId ranOn = 0;
    ___zoxqmThread* t = nullptr;
    ASSERT_QM_OK(_zoxqmThread_Create(&t, bodyForTest, &ranOn));
    // The id of the new thread, as the layer reports it.
    const _zoxqmThreadId id = _zoxqmThread_ThreadId(t);
    void* result = nullptr;
    // Joins through pthreads directly because _zoxqmThread_Join drops the result, which is what
    // this test compares. The join also makes ranOn and gHook readable without a lock.
    ASSERT_EQ(pthread_join(t->thread, &result), 0);
    EXPECT_EQ(result, c.wantResult);
    EXPECT_EQ(ranOn, id);
    EXPECT_NE(ranOn, _zoxqmThread_Current());
    EXPECT_FALSE(_zoxqmThread_IsCurrentThread(t));
    EXPECT_EQ(gHook.calls.load(), c.hooked ? 1 : 0);
    if (c.hooked) {
      EXPECT_EQ(gHook.body, &bodyForTest);
      EXPECT_EQ(gHook.arg, &ranOn);
      EXPECT_EQ(gHook.thread, id);
    }
    EXPECT_QM_OK(_zoxqmThread_Destroy(t));
  }
  // The hook is process-wide, so it is removed here to let threads in later tests run their bodies
  // directly.
  _zoxqmThread_SetGlobalHook(nullptr);
}

TEST(Thread, CallerStorageJoinDetachAndNulls) {
  _zoxqmThreadId ranOn = 0;
  Storage storage;
  auto* t = reinterpret_cast<___zoxqmThread*>(&storage);
  // One byte too few is refused outright: threads have no indirect form, unlike mutexes and
  // conditions.
  EXPECT_QM_STATUS(_zoxqmThread_CreateInBuffer(t, sizeof(___zoxqmThread) - 1, bodyForTest, &ranOn),
                   ZOXQM_INVALID_ARG);
  ASSERT_QM_OK(_zoxqmThread_CreateInBuffer(t, sizeof(___zoxqmThread), bodyForTest, &ranOn));
  EXPECT_EQ(t->flags, 0u);
  EXPECT_QM_OK(_zoxqmThread_Join(t));
  // The id is still available from the wrapper after the join, and ranOn may be read only now that
  // the thread has ended.
  EXPECT_EQ(ranOn, _zoxqmThread_ThreadId(t));
  // Caller storage is not freed (AddressSanitizer would report a bad free).
  EXPECT_QM_OK(_zoxqmThread_Destroy(t));

  ___zoxqmThread* d = nullptr;
  ASSERT_QM_OK(_zoxqmThread_Create(&d, bodyForTest, &ranOn));
  EXPECT_QM_OK(_zoxqmThread_Detach(d));
  EXPECT_QM_OK(_zoxqmThread_Destroy(d));

  EXPECT_QM_STATUS(_zoxqmThread_Create(nullptr, bodyForTest, nullptr), ZOXQM_INVALID_ARG);
  EXPECT_QM_STATUS(_zoxqmThread_Join(nullptr), ZOXQM_INVALID_ARG);
  EXPECT_QM_STATUS(_zoxqmThread_Detach(nullptr), ZOXQM_INVALID_ARG);
  EXPECT_QM_STATUS(_zoxqmThread_Destroy(nullptr), ZOXQM_INVALID_ARG);
  EXPECT_FALSE(_zoxqmThread_IsCurrentThread(nullptr));
  EXPECT_EQ(_zoxqmThread_ThreadId(nullptr), 0u);
}

TEST(Thread, DestroyLeavesTheThreadRunning) {
  // Both flags are guarded by m until the thread is joined. The thread cannot finish while open is
  // false.
  struct Gate {
    ___zoxqmMutex* m;
    ___zoxqmCondition* c;
    bool open = false;
    bool finished = false;
  } gate{};
  ASSERT_QM_OK(_zoxqmMutex_Create(&gate.m));
  ASSERT_QM_OK(_zoxqmCondition_Create(&gate.c));
  ___zoxqmThread* t = nullptr;
  ASSERT_QM_OK(_zoxqmThread_Create(
      &t,
      [](void* p) -> void* {
        auto* g = static_cast<Gate*>(p);
        _zoxqmMutex_Lock(g->m);
        while (!g->open) (void)_zoxqmCondition_Wait(g->c, g->m);  // the loop tests again
        g->finished = true;
        _zoxqmMutex_Unlock(g->m);
        return nullptr;
      },
      &gate));
  // The handle is copied out first because the destroy call frees the wrapper that holds it.
  const pthread_t running = t->thread;
  // The gate is still closed, so the thread is certainly alive, waiting or not yet started, when
  // its wrapper goes away.
  EXPECT_QM_OK(_zoxqmThread_Destroy(t));
  _zoxqmMutex_Lock(gate.m);
  // Either order of events works: a waiting thread is woken by the signal, and one that has not
  // yet taken the mutex finds open already true and skips the wait.
  gate.open = true;
  _zoxqmCondition_Signal(gate.c);
  _zoxqmMutex_Unlock(gate.m);
  // Success shows that the destroy neither detached nor joined the thread.
  ASSERT_EQ(pthread_join(running, nullptr), 0);
  EXPECT_TRUE(gate.finished);
  EXPECT_QM_OK(_zoxqmCondition_Destroy(gate.c));
  EXPECT_QM_OK(_zoxqmMutex_Destroy(gate.m));
}

TEST(ThreadStack, SmallDefaultsAreRaisedTo64KiB) {
  struct Case {
    const char* name;
    size_t dflt;
    size_t want;  // 0: keep the default
  };
  // The limit is 0x10000, or 65536 bytes: 16 KiB and 65535 are raised to it, while 65536 itself is
  // kept. A default of 0 also gives 0, so it is not mistaken for a small stack.
  const Case cases[] = {
      {"8 MiB kept", 8u << 20, 0},
      {"16 KiB raised", 16u << 10, 0x10000},
      {"one byte short raised", 0xffff, 0x10000},
      {"exactly 64 KiB kept", 0x10000, 0},
      {"0 left alone", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(__zoxqmThread_StackSizeFor(c.dflt), c.want);
  }
}

TEST(ThreadStack, ThreadsGetAtLeast64KiBWhenTheProcessDefaultIsSmaller) {
  pthread_attr_t saved, small;
  ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
  pthread_attr_init(&small);
  ASSERT_EQ(pthread_attr_setstacksize(&small, 16u << 10), 0);
  // Changes the default for the whole process, so it has to be undone on the way out. The
  // attribute calls ending in _np are extensions of the C library, not part of POSIX.
  ASSERT_EQ(pthread_setattr_default_np(&small), 0);
  size_t got = 0;
  ___zoxqmThread* t = nullptr;
  // The status is stored and not asserted at once, because an ASSERT that fails returns from the
  // test and would leave the 16 KiB default in force.
  const zoxqm_status s = _zoxqmThread_Create(
      &t,
      [](void* p) -> void* {
        pthread_attr_t attr;
        // Asks for the attributes of the running thread, so it measures the stack actually
        // obtained and not the one requested. If the query fails, got stays 0 and the final check
        // fails.
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
          pthread_attr_getstacksize(&attr, static_cast<size_t*>(p));
          pthread_attr_destroy(&attr);
        }
        return nullptr;
      },
      &got);
  pthread_setattr_default_np(&saved);
  pthread_attr_destroy(&small);
  pthread_attr_destroy(&saved);
  ASSERT_QM_OK(s);
  EXPECT_QM_OK(_zoxqmThread_Join(t));
  EXPECT_QM_OK(_zoxqmThread_Destroy(t));
  EXPECT_GE(got, 0x10000u);
}

// ---- Thread-local keys and once ----------------------------------------

std::atomic<int> gDestructed{0};

TEST(ThreadLocal, ValuesArePerThreadAndDestructorsRunAtExit) {
  ___zoxqmThreadLocal* k = nullptr;
  // The destructor receives only the value, so it counts in a global. It must see 0x77 alone: the
  // main thread's 0x11 is replaced by NULL before the key is destroyed.
  ASSERT_QM_OK(_zoxqmThreadLocal_CreateEx(&k, [](void* v) {
    EXPECT_EQ(v, reinterpret_cast<void*>(0x77));
    gDestructed++;
  }));
  // A non-NULL start value proves that the NULL checked below was written by the call.
  void* v = reinterpret_cast<void*>(1);
  EXPECT_QM_OK(_zoxqmThreadLocal_Get(k, &v));
  EXPECT_EQ(v, nullptr);  // never set
  ASSERT_QM_OK(_zoxqmThreadLocal_Set(k, reinterpret_cast<void*>(0x11)));

  gDestructed = 0;
  struct Arg {
    ___zoxqmThreadLocal* k;
    void* seen;
    // Carried back so that the statuses are checked on the main thread after the join.
    zoxqm_status get, set;
  } arg{k, reinterpret_cast<void*>(1), ZOXQM_OK, ZOXQM_OK};
  ___zoxqmThread* t = nullptr;
  ASSERT_QM_OK(_zoxqmThread_Create(
      &t,
      [](void* p) -> void* {
        auto* a = static_cast<Arg*>(p);
        a->get = _zoxqmThreadLocal_Get(a->k, &a->seen);
        a->set = _zoxqmThreadLocal_Set(a->k, reinterpret_cast<void*>(0x77));
        return nullptr;
      },
      &arg));
  ASSERT_QM_OK(_zoxqmThread_Join(t));
  EXPECT_QM_OK(_zoxqmThread_Destroy(t));
  EXPECT_QM_OK(arg.get);
  EXPECT_QM_OK(arg.set);
  EXPECT_EQ(arg.seen, nullptr);
  // Thread-local destructors run before a thread finishes, so after the join the count is final.
  EXPECT_EQ(gDestructed.load(), 1);
  EXPECT_QM_OK(_zoxqmThreadLocal_Get(k, &v));
  // The other thread stored 0x77 under the same key, yet this thread still reads its own 0x11.
  EXPECT_EQ(v, reinterpret_cast<void*>(0x11));
  EXPECT_QM_OK(_zoxqmThreadLocal_Set(k, nullptr));
  EXPECT_QM_OK(_zoxqmThreadLocal_Destroy(k));
}

TEST(ThreadLocal, CallerStorageClearAndBareKeys) {
  Storage storage;
  auto* k = reinterpret_cast<___zoxqmThreadLocal*>(&storage);
  EXPECT_QM_STATUS(_zoxqmThreadLocal_CreateInBuffer(k, sizeof(___zoxqmThreadLocal) - 1),
                   ZOXQM_INVALID_ARG);
  ASSERT_QM_OK(_zoxqmThreadLocal_CreateInBuffer(k, sizeof(___zoxqmThreadLocal)));
  void* v = nullptr;
  EXPECT_QM_OK(_zoxqmThreadLocal_Set(k, &storage));
  EXPECT_QM_OK(_zoxqmThreadLocal_Get(k, &v));
  EXPECT_EQ(v, &storage);
  // Clearing is enough for caller storage: the key is given back and there is no heap wrapper to
  // free.
  EXPECT_QM_OK(_zoxqmThreadLocal_Clear(k));

  zoxqm_i32 key = -1;
  ASSERT_QM_OK(_zoxqmThread_CreateKey(&key));
  EXPECT_QM_OK(_zoxqmThread_Get(key, &v));
  EXPECT_EQ(v, nullptr);
  EXPECT_QM_OK(_zoxqmThread_Set(key, &key));
  EXPECT_QM_OK(_zoxqmThread_Get(key, &v));
  EXPECT_EQ(v, &key);
  EXPECT_QM_OK(_zoxqmThread_DestroyKey(key));

  EXPECT_QM_STATUS(_zoxqmThread_CreateKey(nullptr), ZOXQM_INVALID_ARG);
  EXPECT_QM_STATUS(_zoxqmThread_Get(key, nullptr), ZOXQM_INVALID_ARG);
  EXPECT_QM_STATUS(_zoxqmThreadLocal_Create(nullptr), ZOXQM_INVALID_ARG);
  EXPECT_QM_STATUS(_zoxqmThreadLocal_Get(nullptr, &v), ZOXQM_INVALID_ARG);
  EXPECT_QM_STATUS(_zoxqmThreadLocal_Set(nullptr, v), ZOXQM_INVALID_ARG);
}

TEST(ThreadLocal, AFailedDeleteIsLoggedAndKeepsTheWrapper) {
  ___zoxqmThreadLocal* k = nullptr;
  ASSERT_QM_OK(_zoxqmThreadLocal_Create(&k));
  ASSERT_QM_OK(_zoxqmThreadLocal_Clear(k));  // the key is gone, the wrapper stays
  ::testing::internal::CaptureStderr();
  // The key was already deleted by the clear, so deleting it again makes pthreads report an error.
  // The wrapper must survive that.
  EXPECT_QM_STATUS(_zoxqmThreadLocal_Destroy(k), ZOXQM_INVALID_ARG);
  const std::string logged = ::testing::internal::GetCapturedStderr();
  // On Linux 22 is EINVAL, the error pthread_key_delete returns for a key that is not in use.
  EXPECT_NE(logged.find("Unexpected OS error 22 from pthread_key_delete"), std::string::npos)
      << logged;
  free(k);  // kept by the failed destroy
}

std::atomic<int> gOnceRuns{0};
// At file scope, like the counter, because the lambdas passed below capture nothing. A
// once-control cannot be rearmed, so init runs a single time even if this test is repeated in the
// same process.
_zoxqmThreadOnce gOnce = ZOXQM_THREAD_ONCE_INIT;

TEST(Once, RunsExactlyOnceAcrossThreads) {
  constexpr int kThreads = 8;
  std::vector<___zoxqmThread*> threads(kThreads);
  for (auto& t : threads)
    ASSERT_QM_OK(_zoxqmThread_Create(
        &t,
        [](void*) -> void* {
          // All eight threads race on the same control; one of them runs the lambda and the others
          // return after it is done.
          _zoxqmThread_Once(&gOnce, [] { gOnceRuns++; });
          return nullptr;
        },
        nullptr));
  for (auto* t : threads) {
    EXPECT_QM_OK(_zoxqmThread_Join(t));
    EXPECT_QM_OK(_zoxqmThread_Destroy(t));
  }
  EXPECT_EQ(gOnceRuns.load(), 1);
  EXPECT_QM_STATUS(_zoxqmThread_Once(nullptr, [] {}), ZOXQM_INVALID_ARG);
  // The control has already fired, so this shows that a NULL init is refused even when it would no
  // longer be called.
  EXPECT_QM_STATUS(_zoxqmThread_Once(&gOnce, nullptr), ZOXQM_INVALID_ARG);
}

}  // namespace
