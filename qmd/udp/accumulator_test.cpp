// ctest-labels: unit
#include "qmd/udp/accumulator.h"

#include <gtest/gtest.h>

#include "qm_test.hpp"

namespace {

// Checks where reserveInSlot places a message and who ends up holding references to the buffers.
// The fixture owns a pool of its own and one slot, and a table of cases puts that slot in a chosen
// state, reserves once, and compares buffer, offset, reference counts and bytes used. A separate
// test goes through the process-wide pools and slots instead.
class Accumulator : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_QM_OK(_zoxqmBuffer_CreatePoolWithData(&pool_, 2, kAccumulatorSize));
  }
  void TearDown() override {
    // The slot may still hold a buffer from pool_, so it has to let go before the pool is
    // destroyed.
    clearSlot(&slot_);
    _zoxqmPool_Destroy(pool_);
  }
  _zoxqmPool pool_ = nullptr;
  AccumulatorSlot slot_;
};

TEST_F(Accumulator, PlacesMessagesByTheBytesUsed) {
  enum Where { kCurrent, kFresh, kOwn };
  struct Case {
    const char* name;
    bool hasAccumulator;
    zoxqm_u32 used, length;
    bool withPool;
    Where where;
    zoxqm_u32 offset, usedAfter;
  } cases[] = {
      {"first message takes an accumulator", false, 0, 100, true, kFresh, 0, 100},
      {"next message follows", true, 100, 50, true, kCurrent, 100, 150},
      {"900000 after 200000: own buffer", true, 200000, 900000, true, kOwn, 0, 200000},
      {"100000 after 1000000: fresh accumulator", true, 1000000, 100000, true, kFresh, 0, 100000},
      {"exactly the rest fits", true, 1000000, 48576, true, kCurrent, 1000000, 1048576},
      {"one byte over the rest: fresh", true, 1000000, 48577, true, kFresh, 0, 48577},
      {"at the renew mark: own buffer", true, 786432, 300000, true, kOwn, 0, 786432},
      {"large message near the end: own buffer", true, 800000, 786433, true, kOwn, 0, 800000},
      {"a whole accumulator", false, 0, 1048576, true, kFresh, 0, 1048576},
      {"larger than an accumulator", false, 0, 1048577, true, kOwn, 0, 0},
      {"empty pool: own buffer of its length", false, 0, 100, false, kOwn, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearSlot(&slot_);
    if (c.hasAccumulator) {
      // The reference that comes with the new buffer becomes the slot's own, so clearSlot or a
      // renewal drops it.
      slot_.current = _zoxqmBuffer_CreateWithData(pool_, kAccumulatorSize);
      ASSERT_NE(slot_.current, nullptr);
      slot_.used = c.used;
    }
    _zoxqmBuffer before = slot_.current;
    // A reference for the test keeps the old accumulator alive when the slot drops it, so the
    // pointer comparisons and the read of before->refs stay valid.
    if (before != nullptr) _zoxqm_AtomicIncrement(&before->refs, &before->lock);

    _zoxqmBuffer got = nullptr;
    // No case expects 99, so an offset that the call failed to write shows up even where 0 is
    // expected.
    zoxqm_u32 offset = 99;
    ASSERT_QM_OK(reserveInSlot(&slot_, c.withPool ? pool_ : nullptr, c.length, &got, &offset));
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(offset, c.offset);
    switch (c.where) {
      case kCurrent:
        EXPECT_EQ(got, before);
        EXPECT_EQ(slot_.current, got);
        EXPECT_EQ(got->refs, 3u) << "slot, test and caller";
        break;
      case kFresh:
        EXPECT_NE(got, before);
        EXPECT_EQ(slot_.current, got);
        EXPECT_EQ(got->size, kAccumulatorSize);
        EXPECT_EQ(got->refs, 2u) << "slot and caller";
        if (before != nullptr) {
          EXPECT_EQ(before->refs, 1u) << "the slot let go of the old one";
        }
        break;
      case kOwn:
        EXPECT_NE(got, slot_.current);
        EXPECT_EQ(got->size, c.length);
        EXPECT_EQ(got->refs, 1u);
        // A slot without an accumulator took one before finding the message
        // too large; it stays for the next message.
        if (c.hasAccumulator || !c.withPool) {
          // With no pool, before is NULL, so this also checks that the slot stays without an
          // accumulator.
          EXPECT_EQ(slot_.current, before);
        }
        break;
    }
    // A message in its own buffer leaves the count alone: 900000 bytes after 200000 still give
    // 200000.
    EXPECT_EQ(slot_.used, c.usedAfter);
    _zoxqmBuffer_Release(got);
    if (before != nullptr) _zoxqmBuffer_Release(before);
  }
}

TEST(AccumulatorPools, ProcessSlotsAndPacketBuffers) {
  ASSERT_QM_OK(createPacketPools());
  _zoxqmBuffer packet = newPacketBuffer();
  ASSERT_NE(packet, nullptr);
  EXPECT_EQ(packet->size, kPacketBufferSize);
  _zoxqmBuffer_Release(packet);
  _zoxqmBuffer a = nullptr, b = nullptr;
  zoxqm_u32 oa = 0, ob = 0;
  ASSERT_QM_OK(reserveAccumulator(10, 1, &a, &oa));
  ASSERT_QM_OK(reserveAccumulator(20, 1, &b, &ob));
  EXPECT_EQ(a, b);
  // The first message took 10 bytes, so the second starts 10 further on in the same buffer.
  EXPECT_EQ(ob, oa + 10);
  _zoxqmBuffer other = nullptr;
  zoxqm_u32 oo = 0;
  ASSERT_QM_OK(reserveAccumulator(5, 0, &other, &oo));
  EXPECT_NE(other, a) << "the slots are apart";
  // Valid slots are 0 and 1. The release of other below relies on the refused call leaving the
  // pointer as it was.
  EXPECT_EQ(reserveAccumulator(5, 2, &other, &oo), ZOXQM_INVALID_ARG);
  _zoxqmBuffer_Release(a);
  _zoxqmBuffer_Release(b);
  _zoxqmBuffer_Release(other);
  destroyPacketPools();
}

}  // namespace
