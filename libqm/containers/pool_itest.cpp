// ctest-labels: unit concurrency
// Chunk pools across threads (also run under ThreadSanitizer): chunks taken on
// one thread and returned on another, and a pool destroyed while another
// thread's cache still holds its chunks.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <random>
#include <thread>
#include <vector>

#include "libqm/containers/pool.h"
#include "libqm/containers/pool_internal.hpp"
#include "libqm/platform/sd_lock.hpp"
#include "libqm/runtime/events.h"
#include "libqm/runtime/zoxqmid.h"
#include "qm_test.hpp"
#include "zoxqm/event.h"
#include "zoxqm/library.h"
#include "zoxqm/msg.h"
#include "zoxqm/transport.h"

namespace {

struct Counters {
  zoxqm_u32 blocks, available;
  zoxqm_u64 issued, returned;
};

Counters Read(_zoxqmPool p) {
  zoxqm::MutexLock lock(p->lock);
  return {p->blockCount, p->chunksAvailable, p->chunksIssued, p->chunksReturned};
}

// A lock-free handoff of chunks from the producing threads to the others.
class Mailbox {
 public:
  void Put(void* c) {
    std::lock_guard<std::mutex> g(mu_);
    items_.push_back(c);
  }
  void* Take() {
    std::lock_guard<std::mutex> g(mu_);
    if (items_.empty()) return nullptr;
    void* c = items_.back();
    items_.pop_back();
    return c;
  }

 private:
  std::mutex mu_;
  std::vector<void*> items_;
};

// One thread prepares blocks while another takes and returns chunks: each
// chunk is handed out once at a time and every one comes back.
TEST(PoolThreads, PrepareBesideGetsAndReturns) {
  _zoxqmPool pool = _zoxqmPool_Create(16, 48, 40, nullptr, nullptr, 0, 4);
  ASSERT_NE(pool, nullptr);
  std::atomic<bool> done{false};
  std::thread preparer([&] {
    while (!done.load()) (void)_zoxqmPool_Prepare(pool, 8);
  });
  std::vector<zoxqm_u64*> held;
  int duplicates = 0;
  for (int round = 0; round < 200; ++round) {
    for (int i = 0; i < 10; ++i) {
      auto* c = static_cast<zoxqm_u64*>(_zoxqmPool_Get(pool));
      ASSERT_NE(c, nullptr);
      if (std::find(held.begin(), held.end(), c) != held.end()) ++duplicates;
      *c = round;  // written while held: a race with the preparer shows under TSan
      held.push_back(c);
    }
    while (held.size() > 40) {
      _zoxqmPool_Return(pool, held.front());
      held.erase(held.begin());
    }
  }
  done.store(true);
  preparer.join();
  for (zoxqm_u64* c : held) _zoxqmPool_Return(pool, c);
  EXPECT_EQ(duplicates, 0);
  const Counters after = Read(pool);
  EXPECT_EQ(after.available, after.blocks * 16u);
  EXPECT_EQ(after.issued, after.returned);
  _zoxqmPool_Destroy(pool);
}

TEST(PoolThreads, ChunksMoveBetweenThreadsAndAllComeBack) {
  _zoxqmPool pool = _zoxqmPool_Create(64, 48, 40, nullptr, nullptr, 1, 8);
  ASSERT_NE(pool, nullptr);
  constexpr int kThreads = 4;
  constexpr int kRounds = 3000;
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  Mailbox mailbox;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Half the threads have caches, half use the pool lock.
      const bool cached = t % 2 == 0;
      if (cached) _zoxqmPool_RegisterThread();
      std::mt19937 rng(seed + t);
      std::vector<void*> mine;
      for (int i = 0; i < kRounds; ++i) {
        const unsigned op = rng() % 4;
        if (op <= 1) {
          auto* c = static_cast<zoxqm_u64*>(_zoxqmPool_Get(pool));
          if (c == nullptr) {
            ++failures;
            continue;
          }
          *c = t;  // the chunk is this thread's alone now
          mine.push_back(c);
        } else if (op == 2 && !mine.empty()) {
          mailbox.Put(mine.back());  // returned by some other thread
          mine.pop_back();
        } else if (void* c = mailbox.Take()) {
          _zoxqmPool_Return(pool, c);
        }
      }
      for (void* c : mine) _zoxqmPool_Return(pool, c);
      if (cached) _zoxqmPool_UnregisterThread();
    });
  }
  for (auto& th : threads) th.join();
  while (void* c = mailbox.Take()) _zoxqmPool_Return(pool, c);
  EXPECT_EQ(failures.load(), 0);
  const Counters c = Read(pool);
  EXPECT_EQ(c.available, c.blocks * 64);
  EXPECT_EQ(c.issued, c.returned);
  _zoxqmPool_Destroy(pool);
}

// Cached threads that start and end while others keep taking and giving
// back: their lists pass through the depot and the other caches, every
// chunk is held by one thread at a time (a mark in the chunk, swapped
// atomically, tells), and once all are gone every chunk is back.
TEST(PoolThreads, CachesOfThreadsThatComeAndGoHandOverEveryChunk) {
  // The mark starts clear in every chunk slot.
  auto clear = [](void* c) { *static_cast<zoxqm_u64*>(c) = 0; };
  _zoxqmPool pool = _zoxqmPool_Create(64, 48, 40, clear, nullptr, 1, 8);
  ASSERT_NE(pool, nullptr);
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  Mailbox mailbox;
  std::atomic<int> doubleHeld{0}, failures{0};
  auto held = [](void* c) { return std::atomic_ref<zoxqm_u64>(*static_cast<zoxqm_u64*>(c)); };
  std::atomic<bool> passingDone{false};
  // One worker's life: `rounds` random gets, hand-overs and returns, and
  // for a steady one as many more as it takes the passing ones to end.
  auto work = [&](unsigned s, int rounds, bool steady) {
    _zoxqmPool_RegisterThread();
    std::mt19937 rng(s);
    std::vector<void*> mine;
    for (int i = 0; i < rounds || (steady && !passingDone.load()); ++i) {
      const unsigned op = rng() % 4;
      if (op <= 1) {
        void* c = _zoxqmPool_Get(pool);
        if (c == nullptr) {
          ++failures;
          continue;
        }
        if (held(c).exchange(1) != 0) ++doubleHeld;
        mine.push_back(c);
      } else if (op == 2 && !mine.empty()) {
        mailbox.Put(mine.back());
        mine.pop_back();
      } else if (void* c = mailbox.Take()) {
        if (held(c).exchange(0) != 1) ++doubleHeld;
        _zoxqmPool_Return(pool, c);
      }
    }
    for (void* c : mine) {
      if (held(c).exchange(0) != 1) ++doubleHeld;
      _zoxqmPool_Return(pool, c);
    }
    _zoxqmPool_UnregisterThread();
  };
  constexpr int kSteady = 2;
  constexpr int kPassing = 24;
  std::vector<std::thread> steady;
  for (int t = 0; t < kSteady; ++t) steady.emplace_back(work, seed + t, 2000, true);
  // Short-lived threads, two at a time, for as long as the steady ones run.
  for (int t = 0; t < kPassing; t += 2) {
    std::thread a(work, seed + 100 + t, 1500, false), b(work, seed + 101 + t, 1500, false);
    a.join();
    b.join();
  }
  passingDone.store(true);
  for (auto& th : steady) th.join();
  while (void* c = mailbox.Take()) {
    if (held(c).exchange(0) != 1) ++doubleHeld;
    _zoxqmPool_Return(pool, c);
  }
  EXPECT_EQ(doubleHeld.load(), 0);
  EXPECT_EQ(failures.load(), 0);
  const Counters c = Read(pool);
  EXPECT_EQ(c.available, c.blocks * 64);
  EXPECT_EQ(c.issued, c.returned);
  _zoxqmPool_Destroy(pool);
}

TEST(PoolThreads, DestroyedPoolIsSweptFromAnotherThreadsCache) {
  _zoxqmPool doomed = _zoxqmPool_Create(50, 32, 24, nullptr, nullptr, 1, 10);
  _zoxqmPool other = _zoxqmPool_Create(300, 32, 24, nullptr, nullptr, 1, 10);
  ASSERT_NE(doomed, nullptr);
  ASSERT_NE(other, nullptr);
  const zoxqm_u32 doomedId = doomed->id;
  std::latch cached(1), destroyed(1);
  bool sweptAvailable = false, sweptReleased = false, otherIntact = false;
  std::thread worker([&] {
    _zoxqmPool_RegisterThread();
    // Hold chunks of the doomed pool in both lists of this thread's cache.
    void* a = _zoxqmPool_Get(doomed);
    void* b = _zoxqmPool_Get(doomed);
    _zoxqmPool_Return(doomed, a);
    _zoxqmPool_Return(doomed, b);
    cached.count_down();
    destroyed.wait();
    // 256 returns to another pool flush the cache and sweep the lists of
    // the pool that is gone, without touching its (freed) chunks.
    std::vector<void*> got;
    for (int i = 0; i < 256; ++i) got.push_back(_zoxqmPool_Get(other));
    for (void* c : got) _zoxqmPool_Return(other, c);
    _zoxqmPoolLCRec_tag* cache = zoxqm::pool::LocalCache();
    void* v;
    sweptAvailable = _zoxqmU32Hash_Get(cache->chunksAvailable, doomedId, &v) == ZOXQM_NOT_FOUND;
    sweptReleased = _zoxqmU32Hash_Get(cache->releasedChunks, doomedId, &v) == ZOXQM_NOT_FOUND;
    otherIntact = _zoxqmU32Hash_Get(cache->chunksAvailable, other->id, &v) == ZOXQM_OK;
    _zoxqmPool_UnregisterThread();
  });
  cached.wait();
  _zoxqmPool_Destroy(doomed);  // the last reference: freed now
  destroyed.count_down();
  worker.join();
  EXPECT_TRUE(sweptAvailable);
  EXPECT_TRUE(sweptReleased);
  EXPECT_TRUE(otherIntact);
  const Counters c = Read(other);
  EXPECT_EQ(c.available, c.blocks * 300);
  _zoxqmPool_Destroy(other);
}

TEST(PoolThreads, ThreadHookGivesEachThreadACache) {
  _zoxqmPool pool = _zoxqmPool_Create(20, 16, 8, nullptr, nullptr, 1, 5);
  struct Arg {
    _zoxqmPool pool;
    bool hadCache;
  } arg{pool, false};
  std::thread th([&] {
    void* r = _zoxqmPool_ThreadHook(
        [](void* p) -> void* {
          auto* a = static_cast<Arg*>(p);
          a->hadCache = zoxqm::pool::LocalCache() != nullptr;
          _zoxqmPool_Return(a->pool, _zoxqmPool_Get(a->pool));
          return p;
        },
        &arg);
    EXPECT_EQ(r, &arg);
    EXPECT_EQ(zoxqm::pool::LocalCache(), nullptr);  // dropped at the end
  });
  th.join();
  EXPECT_TRUE(arg.hadCache);
  const Counters c = Read(pool);
  EXPECT_EQ(c.available, 20u);  // the cache was flushed back
  _zoxqmPool_Destroy(pool);
}

// An application thread that sends gets a cache on its first send (only
// the opener and the library's own threads had one).
TEST(PoolThreads, ASendingThreadGetsACacheOnItsFirstSend) {
  ASSERT_QM_OK(zoxqm_Open());
  bool before = true, after = false;
  zoxqm_status sent = ZOXQM_OK;
  std::thread th([&] {
    before = zoxqm::pool::LocalCache() != nullptr;
    zoxqmMsg m = nullptr;
    if (zoxqmMsg_Create(&m) != ZOXQM_OK) return;
    (void)zoxqmMsg_SetSendSubject(m, "pool.cache.first");
    sent = zoxqmTransport_Send(ZOXQM_PROCESS_TRANSPORT, m);
    after = zoxqm::pool::LocalCache() != nullptr;
    zoxqmMsg_Destroy(m);
  });
  th.join();
  EXPECT_FALSE(before);
  EXPECT_QM_OK(sent);
  EXPECT_TRUE(after);
  ASSERT_QM_OK(zoxqm_Close());
}

}  // namespace

// The reclaim timers: started by the open on the timer queue for every pool
// (and pools made later), one per pool, each holding a reference of the
// pool; gone with the pool, with a stop, and with the last close.
zoxqm_u32 TimerOf(_zoxqmPool p) { return zoxqm::pool::ReclaimTimer(p); }
zoxqm_u32 RefsOf(_zoxqmPool p) { return zoxqm::pool::References(p); }
bool TimerGone(zoxqmEvent timer) {
  zoxqmEventType type;
  return zoxqmEvent_GetType(timer, &type) == ZOXQM_INVALID_EVENT;
}

TEST(PoolReclaimTimers, EveryPoolGetsOneWhileTheLibraryIsOpen) {
  _zoxqmPool before = _zoxqmPool_Create(4, 16, 8, nullptr, nullptr, 0, 4);
  ASSERT_NE(before, nullptr);
  EXPECT_EQ(TimerOf(before), 0u);
  ASSERT_QM_OK(zoxqm_Open());
  _zoxqmPool_UnregisterThread();  // chunks go straight back to their blocks
  EXPECT_QM_STATUS(_zoxqmPool_StartReclaimTimers(3), ZOXQM_NOT_PERMITTED);
  _zoxqmPool made = _zoxqmPool_Create(4, 16, 8, nullptr, nullptr, 0, 4);
  ASSERT_NE(made, nullptr);
  for (_zoxqmPool p : {before, made}) {
    const zoxqm_u32 timer = TimerOf(p);
    ASSERT_NE(timer, 0u);
    EXPECT_EQ(RefsOf(p), 2u);  // the creator and the timer
    zoxqm_f64 interval = 0;
    EXPECT_QM_OK(zoxqmEvent_GetTimerInterval(timer, &interval));
    EXPECT_EQ(interval, 60.0);
    // Its callback is the reclaim pass of this pool: two passes free an idle
    // block.
    _zoxqmPool_Return(p, _zoxqmPool_Get(p));
    void* rec = nullptr;
    ASSERT_QM_OK(_zoxqmObjectId_GetEx(timer, ZOXQM_OBJ_EVENT, &rec, ZOXQM_FALSE, 0));
    auto* ev = static_cast<_zoxqmEvent>(rec);
    EXPECT_EQ(ev->queue, 3u);
    ev->callback(timer, nullptr, ev->arg);
    EXPECT_EQ(Read(p).blocks, 1u);
    ev->callback(timer, nullptr, ev->arg);
    EXPECT_EQ(Read(p).blocks, 0u);
    _zoxqmObjectId_ReleaseEx(ev, ZOXQM_FALSE);
  }
  // Destroying a pool destroys its timer.
  const zoxqm_u32 madeTimer = TimerOf(made);
  _zoxqmPool_Destroy(made);
  EXPECT_TRUE(WaitFor([&] { return TimerGone(madeTimer); }));
  // A stop takes every timer away and gives back their references; a start
  // makes them again.
  const zoxqm_u32 beforeTimer = TimerOf(before);
  _zoxqmPool_StopReclaimTimers();
  EXPECT_EQ(TimerOf(before), 0u);
  EXPECT_TRUE(WaitFor([&] { return TimerGone(beforeTimer) && RefsOf(before) == 1; }));
  ASSERT_QM_OK(_zoxqmPool_StartReclaimTimers(3));
  EXPECT_NE(TimerOf(before), 0u);
  // The last close stops them.
  ASSERT_QM_OK(zoxqm_Close());
  EXPECT_EQ(TimerOf(before), 0u);
  EXPECT_TRUE(WaitFor([&] { return RefsOf(before) == 1; }));
  _zoxqmPool_Destroy(before);
}
