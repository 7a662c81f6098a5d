// Reference-counted buffers: sizes, inline versus separate data, Expand in
// both forms, copies, sharing by reference and the reuse of pooled records.

#include "libqm/containers/buffer.h"

#include <gtest/gtest.h>

#include <cstring>

#include "qm_test.hpp"

namespace {

// Each test starts with the process-wide buffer pool made, and drops it.
class BufferTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_QM_OK(_zoxqmBuffer_CreatePool()); }
  void TearDown() override { EXPECT_QM_OK(_zoxqmBuffer_DestroyPool()); }
};

zoxqm_u8* InlineBytes(_zoxqmBuffer b) { return reinterpret_cast<zoxqm_u8*>(b + 1); }

TEST_F(BufferTest, Sizes) {
  struct Case {
    zoxqm_u32 asked, want;
  };
  for (const Case c :
       {Case{0, 0}, Case{1, 32}, Case{5, 32}, Case{31, 32}, Case{32, 32}, Case{100, 100}}) {
    SCOPED_TRACE(c.asked);
    _zoxqmBuffer b = _zoxqmBuffer_Create(c.asked);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->size, c.want);
    EXPECT_EQ(b->refs, 1u);
    EXPECT_NE(b->pool, nullptr);  // a record of the buffer pool
    EXPECT_TRUE(b->lockExists);
    if (c.want > 0) std::memset(b->data, 0xab, b->size);  // all usable
    _zoxqmBuffer_Release(b);
  }
  zoxqm_u32 alloced = 0, avail = 0;
  EXPECT_EQ(_zoxqmBuffer_PoolMemory(&alloced, &avail),
            100ull * ((sizeof(_zoxqmBufferRec_tag) + 7) & ~7ull));
  EXPECT_EQ(alloced, 100u);
  EXPECT_EQ(avail, 100u);
}

TEST_F(BufferTest, InlineOrSeparateDataFromADataPool) {
  _zoxqmPool pool;
  ASSERT_QM_OK(_zoxqmBuffer_CreatePoolWithData(&pool, 20, 1464));
  EXPECT_EQ(pool->refreshCount, 2u);
  EXPECT_EQ(pool->chunkSize, sizeof(_zoxqmBufferRec_tag) + 1464);

  _zoxqmBuffer in = _zoxqmBuffer_CreateWithData(pool, 1464);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->pool, pool);
  EXPECT_EQ(in->data, InlineBytes(in));
  EXPECT_EQ(in->size, 1464u);

  // Another size does not fit the pool's chunks: a buffer-pool record with
  // its bytes apart.
  _zoxqmBuffer apart = _zoxqmBuffer_CreateWithData(pool, 1000);
  ASSERT_NE(apart, nullptr);
  EXPECT_NE(apart->pool, pool);
  EXPECT_NE(apart->data, InlineBytes(apart));
  EXPECT_EQ(apart->size, 1000u);

  _zoxqmBuffer_Release(apart);
  _zoxqmBuffer_Release(in);
  zoxqm_u32 avail = 0;
  _zoxqmPool_Memory(pool, nullptr, &avail);
  EXPECT_EQ(avail, 20u);

  // Inline bytes are exactly the pool's data size, even below 32.
  _zoxqmPool small;
  ASSERT_QM_OK(_zoxqmBuffer_CreatePoolWithData(&small, 10, 8));
  _zoxqmBuffer tiny = _zoxqmBuffer_CreateWithData(small, 8);
  ASSERT_NE(tiny, nullptr);
  EXPECT_EQ(tiny->data, InlineBytes(tiny));
  EXPECT_EQ(tiny->size, 8u);
  _zoxqmBuffer_Release(tiny);
  _zoxqmPool_Destroy(small);
  _zoxqmPool_Destroy(pool);
  EXPECT_QM_STATUS(_zoxqmBuffer_CreatePoolWithData(nullptr, 10, 8), ZOXQM_INVALID_ARG);
}

TEST_F(BufferTest, ExpandKeepsContents) {
  _zoxqmPool pool;
  ASSERT_QM_OK(_zoxqmBuffer_CreatePoolWithData(&pool, 10, 64));
  struct Case {
    const char* name;
    bool fromDataPool;
    zoxqm_i32 additional;
  };
  const Case cases[] = {
      {"separate, grow", false, 1000},   {"separate, shrink", false, -40},
      {"separate, to zero", false, -64}, {"inline, grow", true, 1000},
      {"inline, shrink", true, -40},     {"inline, to zero", true, -64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    _zoxqmBuffer b = _zoxqmBuffer_CreateWithData(c.fromDataPool ? pool : nullptr, 64);
    ASSERT_NE(b, nullptr);
    for (zoxqm_u32 i = 0; i < 64; ++i) b->data[i] = static_cast<zoxqm_u8>(i);
    ASSERT_QM_OK(_zoxqmBuffer_Expand(b, c.additional));
    const zoxqm_u32 want = 64 + c.additional;
    EXPECT_EQ(b->size, want);
    if (c.fromDataPool) {
      EXPECT_NE(b->data, InlineBytes(b));  // moved out of the record
      EXPECT_EQ(b->pool, pool);
    }
    for (zoxqm_u32 i = 0; i < std::min(want, 64u); ++i) {
      ASSERT_EQ(b->data[i], i);
    }
    if (want > 0) std::memset(b->data, 0, want);  // all usable
    // Release returns the record to its pool and frees the separate area
    // (ASan reports a leak or a bad free otherwise).
    _zoxqmBuffer_Release(b);
  }
  zoxqm_u32 avail = 0;
  _zoxqmPool_Memory(pool, nullptr, &avail);
  EXPECT_EQ(avail, 10u);
  _zoxqmBuffer b = _zoxqmBuffer_Create(10);
  EXPECT_QM_STATUS(_zoxqmBuffer_Expand(b, -33), ZOXQM_INVALID_ARG);
  EXPECT_EQ(b->size, 32u);
  EXPECT_QM_STATUS(_zoxqmBuffer_Expand(nullptr, 1), ZOXQM_INVALID_ARG);
  _zoxqmBuffer_Release(b);
  _zoxqmPool_Destroy(pool);
}

TEST_F(BufferTest, SharedByReference) {
  _zoxqmBuffer b = _zoxqmBuffer_Create(64);
  std::memcpy(b->data, "shared bytes", 13);
  EXPECT_EQ(_zoxqm_AtomicIncrement(&b->refs, &b->lock), 2u);
  _zoxqmBuffer_Release(b);  // one holder left: the bytes stay
  EXPECT_EQ(b->refs, 1u);
  EXPECT_STREQ(reinterpret_cast<char*>(b->data), "shared bytes");
  _zoxqmBuffer_Release(b);
  _zoxqmBuffer_Release(nullptr);
}

// An area is the smallest class that holds the bytes asked for, a power of
// two or the size half-way below it; growing within it moves nothing, one
// byte past it moves the bytes to the next class, keeping them.
TEST_F(BufferTest, AreaIsTheSmallestClassThatHoldsTheBytes) {
  struct Case {
    zoxqm_u32 asked, capacity;
  };
  for (const Case c : {Case{33, 48}, Case{48, 48}, Case{49, 64}, Case{65, 96}, Case{97, 128},
                       Case{129, 192}, Case{297, 384}, Case{385, 512}, Case{1193, 1536},
                       Case{1537, 2048}, Case{6000, 6144}, Case{6145, 8192}, Case{8192, 8192}}) {
    SCOPED_TRACE(c.asked);
    _zoxqmBuffer b = _zoxqmBuffer_Create(c.asked);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(_zoxqmBuffer_Capacity(b), c.capacity);
    std::memset(b->data, 0xab, b->size);
    const zoxqm_u8* at = b->data;
    ASSERT_QM_OK(_zoxqmBuffer_Expand(b, static_cast<zoxqm_i32>(c.capacity - c.asked)));
    EXPECT_EQ(b->data, at) << "room in its own area";
    if (c.capacity < ZOXQM_BUFFER_POOLED_AREA_MAX) {
      ASSERT_QM_OK(_zoxqmBuffer_Expand(b, 1));
      EXPECT_NE(b->data, at);
      EXPECT_GT(_zoxqmBuffer_Capacity(b), c.capacity);
      EXPECT_LE(_zoxqmBuffer_Capacity(b), c.capacity * 3 / 2) << "the next class, not a doubling";
      EXPECT_EQ(b->data[c.asked - 1], 0xab);
    }
    _zoxqmBuffer_Release(b);
  }
  // Every area came back.
  zoxqm_u32 alloced = 0, avail = 0;
  (void)_zoxqmBuffer_AreaPoolMemory(&alloced, &avail);
  EXPECT_EQ(alloced, avail);
}

TEST_F(BufferTest, PooledRecordKeepsItsLockAcrossReuse) {
  _zoxqmBuffer first = _zoxqmBuffer_Create(40);
  ___zoxqmMutex* lock = &first->lock;
  _zoxqmBuffer_Release(first);
  EXPECT_TRUE(first->lockExists);  // still in the pool, lock kept
  _zoxqmBuffer again = _zoxqmBuffer_Create(50);
  EXPECT_EQ(again, first);  // the same record, handed out again
  EXPECT_EQ(&again->lock, lock);
  EXPECT_EQ(again->refs, 1u);
  EXPECT_EQ(again->size, 50u);
  _zoxqmBuffer_Release(again);
}

TEST_F(BufferTest, Copy) {
  _zoxqmBuffer src = _zoxqmBuffer_Create(64);
  std::memcpy(src->data, "0123456789", 10);
  _zoxqmBuffer copy = _zoxqmBuffer_Copy(src, 2, 100, 5);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy->data, src->data);
  EXPECT_EQ(copy->size, 100u);
  EXPECT_EQ(std::memcmp(copy->data, "23456", 5), 0);
  _zoxqmBuffer_Release(copy);
  // Bytes outside the source or more than the new size: refused.
  EXPECT_EQ(_zoxqmBuffer_Copy(src, 60, 100, 5), nullptr);
  EXPECT_EQ(_zoxqmBuffer_Copy(src, 0, 4, 5), nullptr);
  EXPECT_EQ(_zoxqmBuffer_Copy(nullptr, 0, 4, 0), nullptr);
  _zoxqmBuffer_Release(src);
}

// A compact buffer is one chunk, record and bytes: it grows in place up to
// the chunk's bytes and then moves its bytes out; above the largest class,
// or without the pools, it is an ordinary buffer. Every chunk comes back.
TEST_F(BufferTest, CompactRecordHoldsItsBytesInline) {
  struct Case {
    zoxqm_u32 asked, chunkBytes;  // 0: not compact
  };
  for (const Case c : {Case{1, 256}, Case{256, 256}, Case{257, 512}, Case{300, 512},
                       Case{2049, 4096}, Case{4096, 4096}, Case{4097, 0}, Case{70000, 0}}) {
    SCOPED_TRACE(c.asked);
    _zoxqmBuffer b = _zoxqmBuffer_CreateCompact(c.asked);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->size, c.asked);
    EXPECT_EQ(b->refs, 1u);
    EXPECT_TRUE(b->lockExists);
    EXPECT_EQ(b->data == InlineBytes(b), c.chunkBytes != 0);
    std::memset(b->data, 0xab, b->size);  // all usable
    if (c.chunkBytes != 0) {
      EXPECT_EQ(b->pool->chunkSize, sizeof(_zoxqmBufferRec_tag) + c.chunkBytes);
      EXPECT_EQ(_zoxqmBuffer_Capacity(b), c.chunkBytes);
      // Up to the chunk's bytes nothing moves; one more moves them out,
      // keeping them.
      b->data[0] = 7;
      ASSERT_QM_OK(_zoxqmBuffer_Expand(b, static_cast<zoxqm_i32>(c.chunkBytes - c.asked)));
      EXPECT_EQ(b->data, InlineBytes(b));
      EXPECT_EQ(b->size, c.chunkBytes);
      ASSERT_QM_OK(_zoxqmBuffer_Expand(b, 1));
      EXPECT_NE(b->data, InlineBytes(b));
      EXPECT_EQ(b->size, c.chunkBytes + 1);
      EXPECT_EQ(b->data[0], 7);
      if (c.asked > 1) {
        EXPECT_EQ(b->data[c.asked - 1], 0xab);
      }
      std::memset(b->data, 0, b->size);
    }
    _zoxqmBuffer_Release(b);
  }
  // Two holders: the chunk goes back with the last.
  _zoxqmBuffer shared = _zoxqmBuffer_CreateCompact(100);
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(_zoxqm_AtomicIncrement(&shared->refs, &shared->lock), 2u);
  _zoxqmBuffer_Release(shared);
  zoxqm_u32 allocated = 0, available = 0;
  _zoxqmBuffer_PoolMemory(&allocated, &available);
  EXPECT_EQ(available + 1, allocated);
  _zoxqmBuffer_Release(shared);
  _zoxqmBuffer_PoolMemory(&allocated, &available);
  EXPECT_EQ(available, allocated) << "every record and chunk back";
  // A buffer of 0 bytes has none to hold.
  _zoxqmBuffer empty = _zoxqmBuffer_CreateCompact(0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->size, 0u);
  _zoxqmBuffer_Release(empty);
}

TEST(BufferWithoutPool, RecordIsAllocatedAlone) {
  ASSERT_QM_OK(_zoxqmBuffer_DestroyPool());
  _zoxqmBuffer b = _zoxqmBuffer_Create(5);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->pool, nullptr);
  EXPECT_EQ(b->size, 32u);
  ASSERT_QM_OK(_zoxqmBuffer_Expand(b, 100));
  _zoxqmBuffer_Release(b);  // frees data, lock and record
  // Nor is a compact one without its pools.
  _zoxqmBuffer c = _zoxqmBuffer_CreateCompact(300);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->pool, nullptr);
  EXPECT_EQ(c->size, 300u);
  _zoxqmBuffer_Release(c);
  zoxqm_u32 a = 1, f = 1;
  EXPECT_EQ(_zoxqmBuffer_PoolMemory(&a, &f), 0u);
  EXPECT_EQ(a, 0u);
}

}  // namespace
