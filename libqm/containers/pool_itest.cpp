// ctest-labels: unit concurrency
// Chunk pools across threads (also run under ThreadSanitizer): chunks taken on
// one thread and returned on another, and a pool destroyed while another
// thread's cache still holds its chunks.

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <random>
#include <thread>
#include <vector>

#include "libqm/containers/pool.h"
#include "libqm/containers/pool_internal.hpp"
#include "libqm/platform/sd_lock.hpp"
#include "qm_test.hpp"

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
    sweptAvailable =
        _zoxqmU32Hash_Get(cache->chunksAvailable, doomedId, &v) == ZOXQM_NOT_FOUND;
    sweptReleased =
        _zoxqmU32Hash_Get(cache->releasedChunks, doomedId, &v) == ZOXQM_NOT_FOUND;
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

}  // namespace
