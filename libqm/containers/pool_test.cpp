// Chunk pools on one thread: sizing, lazy initialisation and callbacks, the
// block pointer inside chunks, the locked and the cached paths (the flush at
// the 256th return), foreign chunks, the reclaim pass and the dump.

#include "libqm/containers/pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "libqm/containers/hash.h"
#include "libqm/containers/i32map.h"
#include "libqm/containers/pool_internal.hpp"
#include "libqm/containers/voidmap.h"
#include "libqm/platform/sd_lock.hpp"
#include "qm_test.hpp"

namespace {

using zoxqm::pool::BlockOf;

struct PoolDeleter {
  void operator()(_zoxqmPoolRec_tag* p) const { _zoxqmPool_Destroy(p); }
};
using PoolPtr = std::unique_ptr<_zoxqmPoolRec_tag, PoolDeleter>;

// Counts of the callbacks, per test.
int gCreated = 0;
int gDestroyed = 0;
void CountCreate(void*) { ++gCreated; }
void CountDestroy(void*) { ++gDestroyed; }

// Registers the test thread's cache for the scope.
struct ThreadCache {
  ThreadCache() { EXPECT_QM_OK(_zoxqmPool_RegisterThread()); }
  ~ThreadCache() { _zoxqmPool_UnregisterThread(); }
};

zoxqm_u32 Available(_zoxqmPool p) {
  zoxqm_u32 avail = 0;
  _zoxqmPool_Memory(p, nullptr, &avail);
  return avail;
}

TEST(Pool, Sizing) {
  struct Case {
    const char* name;
    zoxqm_u32 blockLength, chunkSize, offset, refresh;
    zoxqm_u32 wantReal, wantRefresh;
  };
  const Case cases[] = {
      {"60 rounds to 64", 10, 60, 0, 5, 64, 5},
      {"multiple of 8 stays", 3, 64, 56, 1, 64, 1},
      {"refresh 0 counts as 1", 7, 9, 1, 0, 16, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PoolPtr p(
        _zoxqmPool_Create(c.blockLength, c.chunkSize, c.offset, nullptr, nullptr, 2, c.refresh));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->chunkSize, c.chunkSize);
    EXPECT_EQ(p->realChunkSize, c.wantReal);
    EXPECT_EQ(p->blockSize, c.wantReal * c.blockLength);
    EXPECT_EQ(p->refreshCount, c.wantRefresh);
    zoxqm_u32 alloced = 0, avail = 0;
    EXPECT_EQ(_zoxqmPool_Memory(p.get(), &alloced, &avail), 2ull * c.wantReal * c.blockLength);
    EXPECT_EQ(alloced, 2 * c.blockLength);
    EXPECT_EQ(avail, 2 * c.blockLength);
    EXPECT_EQ(p->blockCount, 2u);
  }
  // Parameters that cannot make a pool.
  EXPECT_EQ(_zoxqmPool_Create(0, 16, 8, nullptr, nullptr, 1, 1), nullptr);
  EXPECT_EQ(_zoxqmPool_Create(10, 16, 9, nullptr, nullptr, 1, 1), nullptr);
  EXPECT_EQ(_zoxqmPool_Create(10, 4, 0, nullptr, nullptr, 1, 1), nullptr);
  EXPECT_EQ(_zoxqmPool_Create(0x10000, 0x10000, 0, nullptr, nullptr, 1, 1), nullptr);
  _zoxqmPool_Destroy(nullptr);
}

TEST(Pool, LazyInitialisationAndCallbacks) {
  gCreated = gDestroyed = 0;
  PoolPtr p(_zoxqmPool_Create(10, 32, 24, CountCreate, CountDestroy, 0, 3));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->blockCount, 0u);
  std::vector<void*> got;
  got.push_back(_zoxqmPool_Get(p.get()));  // makes a block, 3 slots initialised
  EXPECT_EQ(gCreated, 3);
  EXPECT_EQ(p->blockCount, 1u);
  EXPECT_EQ(p->chunksAvailable, 9u);  // raw slots count as available
  for (int i = 0; i < 3; ++i) got.push_back(_zoxqmPool_Get(p.get()));
  EXPECT_EQ(gCreated, 6);  // the 4th get initialised 3 more
  for (void* c : got) {
    ASSERT_NE(c, nullptr);
    // Each chunk knows its block, at the pool's offset.
    EXPECT_EQ(BlockOf(p.get(), c), p->blockListHead);
    _zoxqmPool_Return(p.get(), c);
  }
  EXPECT_EQ(p->chunksIssued, 4u);
  EXPECT_EQ(p->chunksReturned, 4u);
  EXPECT_EQ(p->chunksAvailable, 10u);
  EXPECT_EQ(gDestroyed, 0);  // not at return: only when the block goes
  p.reset();
  EXPECT_EQ(gDestroyed, 6);  // every initialised slot, once
}

// Prepare adds a whole initialised block only while fewer than the spare
// are ready, and gets from it then initialise nothing on their own path.
TEST(Pool, PrepareAddsInitialisedBlocksBelowTheSpare) {
  gCreated = gDestroyed = 0;
  PoolPtr p(_zoxqmPool_Create(10, 32, 24, CountCreate, CountDestroy, 0, 3));
  ASSERT_TRUE(p);
  EXPECT_TRUE(_zoxqmPool_Prepare(p.get(), 5));
  EXPECT_EQ(p->blockCount, 1u);
  EXPECT_EQ(gCreated, 10) << "every slot at once";
  EXPECT_FALSE(_zoxqmPool_Prepare(p.get(), 5)) << "10 ready";
  std::vector<void*> got;
  for (int i = 0; i < 7; ++i) got.push_back(_zoxqmPool_Get(p.get()));
  EXPECT_TRUE(_zoxqmPool_Prepare(p.get(), 5)) << "3 ready";
  EXPECT_EQ(p->blockCount, 2u);
  EXPECT_EQ(p->chunksAvailable, 13u);
  for (int i = 0; i < 13; ++i) got.push_back(_zoxqmPool_Get(p.get()));
  EXPECT_EQ(gCreated, 20) << "the gets initialised nothing";
  EXPECT_EQ(p->chunksAvailable, 0u);
  for (void* c : got) {
    ASSERT_NE(c, nullptr);
    EXPECT_NE(BlockOf(p.get(), c), nullptr);
    _zoxqmPool_Return(p.get(), c);
  }
  EXPECT_EQ(p->chunksAvailable, 20u);
  p.reset();
  EXPECT_EQ(gDestroyed, 20);
}

TEST(Pool, ForeignChunkIsDestroyedAndFreed) {
  gDestroyed = 0;
  PoolPtr p(_zoxqmPool_Create(4, 32, 24, nullptr, CountDestroy, 1, 1));
  void* foreign = std::calloc(1, 32);   // block pointer at 24 is NULL
  _zoxqmPool_Return(p.get(), foreign);  // freed: a leak would fail ASan
  EXPECT_EQ(gDestroyed, 1);
  EXPECT_EQ(p->chunksReturned, 0u);
}

TEST(Pool, BlockPointerSurvivesPooledRecords) {
  // Pooled containers clear their records without touching the block
  // pointer; a record that lost it would be freed as foreign on its return.
  _zoxqmPool hashPool, entryPool, keyPool, slotPool;
  ASSERT_QM_OK(_zoxqmHash_CreatePools(&hashPool, &entryPool, 24, &keyPool, &slotPool));
  EXPECT_EQ(entryPool->chunkSize, 40u);
  EXPECT_EQ(keyPool->offset, 16u);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    _zoxqmHash h = _zoxqmHash_CreatePooled(1, hashPool, entryPool, keyPool, slotPool);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(BlockOf(hashPool, h), h->block);
    EXPECT_NE(h->block, nullptr);
    EXPECT_EQ(slotPool->chunksIssued, static_cast<zoxqm_u64>(round + 1));
    // Short keys (up to 16 bytes) from the key pool, longer ones from the
    // heap; the table grows past its pooled single slot.
    std::vector<std::string> keys;
    for (int i = 0; i < 40; ++i) {
      keys.push_back(std::string(i % 2 ? 4 : 17, 'a' + i % 26) + std::to_string(i));
    }
    for (auto& k : keys) ASSERT_EQ(_zoxqmHash_Set(h, k.c_str(), 0, 0, ZOXQM_TRUE, &k), 1);
    for (auto& k : keys) EXPECT_EQ(_zoxqmHash_Get(h, k.c_str(), 0, 0), &k);
    EXPECT_EQ(Available(slotPool), 100u);  // the single slot went back
    EXPECT_GE(keyPool->chunksIssued, 20u * (round + 1));
    _zoxqmHash_Destroy(h);
    for (_zoxqmPool p : {hashPool, entryPool, keyPool, slotPool}) {
      EXPECT_EQ(Available(p), p->blockCount * p->chunksPerBlock);
    }
  }
  // Pooled arrays: record and one-slot array, the slot moved to the heap on
  // growth.
  _zoxqmPool dpaPool = _zoxqmPool_Create(100, 40, 32, nullptr, nullptr, 1, 10);
  _zoxqmDpa d = _zoxqmDpa_CreatePooled(0, dpaPool, slotPool);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(BlockOf(dpaPool, d), d->block);
  EXPECT_NE(BlockOf(slotPool, d->a), nullptr);
  int x, y;
  ASSERT_TRUE(_zoxqmDpa_Add(d, &x));
  EXPECT_EQ(Available(slotPool), 99u);
  ASSERT_TRUE(_zoxqmDpa_Add(d, &y));  // grows: the slot chunk goes back
  EXPECT_EQ(Available(slotPool), 100u);
  EXPECT_EQ(d->a[0], &x);
  EXPECT_EQ(d->a[1], &y);
  _zoxqmDpa_Destroy(d);
  EXPECT_EQ(Available(dpaPool), 100u);

  // The i32 map and the pointer map.
  _zoxqmPool mapPool, mapEntryPool, mapSlotPool, voidEntryPool;
  ASSERT_QM_OK(_zoxqmI32Map_CreatePools(&mapPool, &mapEntryPool, &mapSlotPool));
  ASSERT_QM_OK(_zoxqmVoidMap_CreatePool(&voidEntryPool));
  _zoxqmI32Map m = _zoxqmI32Map_CreatePooled(1, mapPool, mapEntryPool, mapSlotPool);
  _zoxqmVoidMap* v = _zoxqmVoidMap_CreatePooled(4, voidEntryPool);
  static char anchor[64];
  for (zoxqm_i32 k = 0; k < 50; ++k) {
    ASSERT_QM_OK(_zoxqmI32Map_Set(m, k, k));
    ASSERT_QM_OK(_zoxqmVoidMap_Set(v, &anchor[k], k));
  }
  ASSERT_QM_OK(_zoxqmI32Map_Empty(m));
  ASSERT_QM_OK(_zoxqmI32Map_Set(m, 7, 7));
  _zoxqmI32Map_Destroy(m);
  _zoxqmVoidMap_Destroy(v);
  for (_zoxqmPool p : {mapPool, mapEntryPool, mapSlotPool, voidEntryPool}) {
    EXPECT_EQ(Available(p), p->blockCount * p->chunksPerBlock);
  }
  for (_zoxqmPool p : {hashPool, entryPool, keyPool, slotPool, dpaPool, mapPool, mapEntryPool,
                       mapSlotPool, voidEntryPool}) {
    _zoxqmPool_Destroy(p);
  }
}

TEST(Pool, ThreadCacheFlushesAtThe256thReturn) {
  ThreadCache cache;
  PoolPtr p(_zoxqmPool_Create(300, 16, 8, nullptr, nullptr, 1, 10));
  std::vector<void*> got;
  for (int i = 0; i < 256; ++i) got.push_back(_zoxqmPool_Get(p.get()));
  // The first refill moved the whole free list of the block to the thread.
  EXPECT_EQ(p->chunksAvailable, 0u);
  EXPECT_EQ(p->chunksIssued, 300u);
  for (int i = 0; i < 255; ++i) _zoxqmPool_Return(p.get(), got[i]);
  EXPECT_EQ(p->chunksReturned, 0u);  // all still in the thread's cache
  EXPECT_EQ(zoxqm::pool::LocalCache()->allReleasedCount, 255u);
  // A get takes the most recently returned chunk first.
  void* again = _zoxqmPool_Get(p.get());
  EXPECT_EQ(again, got[254]);
  _zoxqmPool_Return(p.get(), again);
  EXPECT_EQ(p->chunksReturned, 0u);
  _zoxqmPool_Return(p.get(), got[255]);  // the 256th return
  EXPECT_EQ(p->chunksReturned, 256u);
  EXPECT_EQ(p->chunksAvailable, 256u);
  EXPECT_EQ(zoxqm::pool::LocalCache()->allReleasedCount, 0u);
  _zoxqmPool_UnregisterThread();  // gives back the 44 never handed out
  EXPECT_EQ(p->chunksAvailable, 300u);
  EXPECT_EQ(p->chunksReturned, 300u);
}

// The thread's lists are found two ways: a pool with a small id through its
// slot, a later one through the cache's table. Either way a return past the
// list's first room keeps every chunk, counts each towards the flush, and
// the next get takes the last one returned.
TEST(Pool, ThreadCacheListsOfSmallAndLargeIdsKeepEveryReturn) {
  // Pools enough that the last one made has an id past the slots.
  std::vector<PoolPtr> made;
  while (made.empty() || made.back()->id < ZOXQM_POOL_DIRECT_IDS) {
    made.emplace_back(_zoxqmPool_Create(300, 16, 8, nullptr, nullptr, 1, 4));
    ASSERT_NE(made.back(), nullptr);
  }
  ThreadCache cache;  // made after them: its count starts from nothing
  const struct {
    const char* what;
    _zoxqmPoolRec_tag* pool;
  } cases[] = {
      {"slot", made.front()->id < ZOXQM_POOL_DIRECT_IDS ? made.front().get() : nullptr},
      {"table", made.back().get()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.pool == nullptr) continue;  // every small id taken before this test
    const zoxqm_u32 before = zoxqm::pool::LocalCache()->allReleasedCount;
    std::vector<void*> got;
    for (int i = 0; i < 40; ++i) got.push_back(_zoxqmPool_Get(c.pool));
    for (void* chunk : got) ASSERT_NE(chunk, nullptr);
    // 40 returns into a list made with room for 4.
    for (void* chunk : got) _zoxqmPool_Return(c.pool, chunk);
    EXPECT_EQ(zoxqm::pool::LocalCache()->allReleasedCount, before + 40);
    EXPECT_EQ(c.pool->chunksReturned, 0u) << "all still in the thread's cache";
    for (int i = 39; i >= 0; --i) EXPECT_EQ(_zoxqmPool_Get(c.pool), got[i]) << i;
    EXPECT_EQ(zoxqm::pool::LocalCache()->allReleasedCount, before);
    for (void* chunk : got) _zoxqmPool_Return(c.pool, chunk);
  }
  // Leaving, the thread gives every chunk back: none is lost in its lists.
  _zoxqmPool_UnregisterThread();
  for (const auto& c : cases) {
    if (c.pool != nullptr) {
      EXPECT_EQ(Available(c.pool), 300u) << c.what;
    }
  }
}

// A cache gives its returned chunks back as one list, which the next cache
// refill takes whole: the blocks' own free lists stay as they were, and the
// counts still add up at every step.
TEST(Pool, ReturnedListsGoThroughTheDepotWhole) {
  ThreadCache cache;
  PoolPtr p(_zoxqmPool_Create(300, 16, 8, nullptr, nullptr, 1, 10));
  std::vector<void*> got;
  for (int i = 0; i < 256; ++i) got.push_back(_zoxqmPool_Get(p.get()));
  for (void* c : got) _zoxqmPool_Return(p.get(), c);  // the 256th flushes
  EXPECT_EQ(p->depotChunks, 256u);
  EXPECT_EQ(p->chunksAvailable, 256u);
  EXPECT_EQ(p->chunksReturned, 256u);
  EXPECT_EQ(p->blockListHead->availableChunkList->nU, 0u) << "not put back one by one";
  // The 44 chunks the first refill left in the cache go first; the get
  // after them takes the deposited list whole.
  for (int i = 0; i < 44; ++i) ASSERT_NE(_zoxqmPool_Get(p.get()), nullptr);
  void* again = _zoxqmPool_Get(p.get());
  EXPECT_NE(std::find(got.begin(), got.end(), again), got.end());
  EXPECT_EQ(p->depotChunks, 0u);
  EXPECT_EQ(p->chunksAvailable, 0u);
  EXPECT_EQ(p->chunksIssued, 300u + 256u);
}

// A get without a cache takes from the depot once the blocks are empty, and
// the reclaim pass puts the depot's chunks back on their blocks (counted
// once) before it judges them.
TEST(Pool, LockedGetsAndReclaimReachTheDepot) {
  PoolPtr p(_zoxqmPool_Create(300, 16, 8, nullptr, nullptr, 0, 10));
  std::thread([&] {
    ThreadCache cache;
    std::vector<void*> got;
    for (int i = 0; i < 300; ++i) got.push_back(_zoxqmPool_Get(p.get()));
    for (void* c : got) _zoxqmPool_Return(p.get(), c);
  }).join();  // the thread's end gives back the rest
  ASSERT_EQ(p->depotChunks, 300u);
  ASSERT_EQ(p->blockListHead->availableChunkList->nU, 0u);
  void* c = _zoxqmPool_Get(p.get());  // no cache on this thread
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(p->blockCount, 1u) << "no block made while the depot had chunks";
  EXPECT_EQ(p->depotChunks, 299u);
  EXPECT_EQ(p->chunksAvailable, 299u);
  _zoxqmPool_Reclaim(p.get());
  EXPECT_EQ(p->depotChunks, 0u);
  EXPECT_EQ(p->blockListHead->availableChunkList->nU, 299u);
  EXPECT_EQ(p->chunksAvailable, 299u);
  EXPECT_EQ(p->blockCount, 1u) << "a chunk is still out";
  _zoxqmPool_Return(p.get(), c);
  for (int i = 0; i < 2; ++i) _zoxqmPool_Reclaim(p.get());
  EXPECT_EQ(p->blockCount, 0u);
  EXPECT_EQ(p->chunksAvailable, 0u);
  EXPECT_EQ(p->chunksIssued, p->chunksReturned);
}

// Without a thread cache: once a burst of returns has filled every block
// again, a burst of gets takes each chunk from the head block, never
// walking again past the blocks it emptied.
TEST(Pool, LockedGetsStartAtABlockWithChunks) {
  PoolPtr p(_zoxqmPool_Create(4, 16, 8, nullptr, nullptr, 0, 4));
  std::vector<void*> got;
  for (int i = 0; i < 40; ++i) got.push_back(_zoxqmPool_Get(p.get()));
  ASSERT_EQ(p->blockCount, 10u);
  for (void* c : got) _zoxqmPool_Return(p.get(), c);
  got.clear();
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    got.push_back(_zoxqmPool_Get(p.get()));
    ASSERT_NE(got.back(), nullptr);
    if (i < 39) {
      EXPECT_GT(p->blockListHead->availableChunkList->nU, 0u);
    }
  }
  EXPECT_EQ(p->chunksAvailable, 0u);
  EXPECT_EQ(p->blockCount, 10u) << "no block made while others had chunks";
  for (void* c : got) _zoxqmPool_Return(p.get(), c);
  EXPECT_EQ(p->chunksAvailable, 40u);
}

TEST(Pool, ReclaimFreesIdleBlocksAtTheSecondPass) {
  // One block, no minimum: idle at two passes in a row, then freed.
  PoolPtr p(_zoxqmPool_Create(4, 16, 8, nullptr, nullptr, 0, 4));
  _zoxqmPool_Return(p.get(), _zoxqmPool_Get(p.get()));
  ASSERT_EQ(p->blockCount, 1u);
  _zoxqmPool_Reclaim(p.get());
  EXPECT_EQ(p->blockCount, 1u);  // first pass: only marked
  // A get between the passes keeps the block for two more passes.
  _zoxqmPool_Return(p.get(), _zoxqmPool_Get(p.get()));
  _zoxqmPool_Reclaim(p.get());
  EXPECT_EQ(p->blockCount, 1u);
  _zoxqmPool_Reclaim(p.get());
  EXPECT_EQ(p->blockCount, 0u);
  EXPECT_EQ(p->chunksAvailable, 0u);
  // A block with a chunk in use is never freed.
  void* held = _zoxqmPool_Get(p.get());
  for (int i = 0; i < 3; ++i) _zoxqmPool_Reclaim(p.get());
  EXPECT_EQ(p->blockCount, 1u);
  _zoxqmPool_Return(p.get(), held);
}

TEST(Pool, ReclaimKeepsTheMinimumBlockCount) {
  PoolPtr p(_zoxqmPool_Create(4, 16, 8, nullptr, nullptr, 2, 4));
  std::vector<void*> got;
  for (int i = 0; i < 17; ++i) got.push_back(_zoxqmPool_Get(p.get()));
  EXPECT_EQ(p->blockCount, 5u);
  for (void* c : got) _zoxqmPool_Return(p.get(), c);
  for (int i = 0; i < 5; ++i) _zoxqmPool_Reclaim(p.get());
  EXPECT_EQ(p->blockCount, 2u);
  EXPECT_EQ(p->chunksAvailable, 8u);
  zoxqm_u32 alloced = 0;
  EXPECT_EQ(_zoxqmPool_Memory(p.get(), &alloced, nullptr), 2u * 4 * 16);
  EXPECT_EQ(alloced, 8u);
  // The pool still works after reclaiming.
  void* c = _zoxqmPool_Get(p.get());
  ASSERT_NE(c, nullptr);
  _zoxqmPool_Return(p.get(), c);
}

TEST(Pool, DumpShowsEveryPoolAndItsChunkMap) {
  PoolPtr p(_zoxqmPool_Create(60, 16, 8, nullptr, nullptr, 0, 3));
  void* used = _zoxqmPool_Get(p.get());  // 3 initialised, 1 in use
  testing::internal::CaptureStderr();
  _zoxqmPool_DumpAll();
  const std::string out = testing::internal::GetCapturedStderr();
  _zoxqmPool_Return(p.get(), used);
  const std::string id = "\tid:\t\t" + std::to_string(p->id) + "\n";
  const size_t at = out.find(id);
  ASSERT_NE(at, std::string::npos) << out;
  const std::string mine = out.substr(at);
  EXPECT_NE(mine.find("\tchunksPerBlock:\t60\n"), std::string::npos);
  EXPECT_NE(mine.find("\tBlock 0:\n"), std::string::npos);
  EXPECT_NE(mine.find("\t\tinitCount:\t3\n"), std::string::npos);
  // Slots in address order: two free, the last initialised one in use (it
  // was handed out first), then raw; 50 a line.
  EXPECT_NE(mine.find("|ff " + std::string(47, 'x') + "|\n"), std::string::npos) << mine;
  EXPECT_NE(mine.find("|" + std::string(10, 'x') + "|\n"), std::string::npos);
}

}  // namespace
