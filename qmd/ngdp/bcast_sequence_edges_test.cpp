// ctest-labels: unit
// ctest-timeout: 60
// The broadcast receiver on sequence numbers at the edges of their range,
// in virtual time: whatever number a crafted packet carries, it costs a
// bounded amount of work, holds a bounded ring, and the peer's own next
// packet is still delivered.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qm_test.hpp"
#include "qmd/ngdp/bcast_fixture.hpp"
#include "qmd/ngdp/serial.h"

namespace {

using B = BcastFixture;

TEST(NgdpSerial, ComparesAndSpansModulo2To32) {
  struct Row {
    zoxqm_u32 a, b;
    bool before;
    zoxqm_u32 span;  // a..b
  };
  const std::vector<Row> rows = {
      {1000, 1001, true, 2},
      {1001, 1000, false, 0},
      {5, 5, false, 1},
      {0xFFFFFFFFu, 0, true, 2},          // across the wrap
      {0xFFFFFF00u, 0x10u, true, 0x111},  // across the wrap
      {0, 0xFFFFFFFFu, false, 0},         // 0xFFFFFFFF lies one before 0
      {1001, 1001 + 0x7FFFFFFFu, true, 0x80000000u},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.a) + ".." + std::to_string(r.b));
    EXPECT_EQ(ngdpSeqBefore(r.a, r.b), r.before);
    EXPECT_EQ(ngdpSeqSpan(r.a, r.b), r.span);
  }
}

// First contact at `start`, then one crafted packet with `seq`, then the
// peer's own next packet. The table says what the crafted one does.
TEST(BcastSequenceEdges, CraftedNumbersCostBoundedWork) {
  struct Row {
    const char* name;
    zoxqm_u32 start;  // first contact (delivered)
    bool isNull;      // the crafted packet is a null broadcast, else data
    zoxqm_u32 seq;
    zoxqm_u32 gap;       // error 7 it raises
    zoxqm_u32 retired;   // error 2 it raises
    long heldAfter;      // ring entries after it
    bool nextDelivered;  // start + 1 still goes through
    zoxqm_u16 kept = 0;  // the crafted packet's kept field (0: unknown)
  };
  // The sender claims to hold everything it ever sent.
  constexpr zoxqm_u16 kAll = 0x8000 | 0x3FFF;
  constexpr zoxqm_u32 kLimit = kNgdpGapLimit;
  const std::vector<Row> rows = {
      {"data 0", 5000, false, 0, 0, 0, 0, true},
      {"null 0", 5000, true, 0, 0, 0, 0, true},
      {"data 1", 5000, false, 1, 0, 0, 0, true},
      {"null 1", 5000, true, 1, 0, 0, 0, true},
      {"data 1000", 5000, false, 1000, 0, 0, 0, true},
      {"null 1000", 5000, true, 1000, 0, 0, 0, true},
      {"data 1001 (old)", 5000, false, 1001, 0, 0, 0, true},
      {"null 1001 (old)", 5000, true, 1001, 0, 0, 0, true},
      {"data 0xFEFFFFFF", 5000, false, 0xFEFFFFFFu, 0, 0, 0, true},
      {"null 0xFEFFFFFF", 5000, true, 0xFEFFFFFFu, 0, 0, 0, true},
      {"data 0xFFFFFFFF", 5000, false, 0xFFFFFFFFu, 0, 0, 0, true},
      {"null 0xFFFFFFFF", 5000, true, 0xFFFFFFFFu, 0, 0, 0, true},
      {"null at exactly the gap limit", 5000, true, 5000 + kLimit, kLimit, 0, kLimit, true},
      {"data at exactly the gap limit", 5000, false, 5001 + kLimit, kLimit, 0, kLimit + 1, true},
      {"near the end: data 0xFF000000", 0xFEFFFF00u, false, 0xFF000000u, 0xFF, 0, 0x100, true},
      {"near the end: data 0xFFFFFFFF", 0xFEFFFF00u, false, 0xFFFFFFFFu, 0, 0, 0, true},
      {"near the end: null 0xFFFFFFFF", 0xFEFFFF00u, true, 0xFFFFFFFFu, 0, 0, 0, true},
      {"first contact at 0xFF000000, then data 0", 0xFF000000u, false, 0, 0, 0, 0, true},
      {"data 0, kept all", 5000, false, 0, 0, 0, 0, true, kAll},
      {"null 0xFFFFFFFF, kept all", 5000, true, 0xFFFFFFFFu, 0, 0, 0, true, kAll},
      {"null 0xFEFFFFFF, kept all", 5000, true, 0xFEFFFFFFu, 0, 0, 0, true, kAll},
      {"near the end: null 0xFFFFFFFF, kept all", 0xFEFFFF00u, true, 0xFFFFFFFFu, 0, 0, 0, true,
       kAll},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    B f(20);
    f.dataPacket(r.start);
    ASSERT_EQ(f.delivered().size(), 1u);
    if (r.isNull) {
      f.nullBroadcast(r.seq, r.kept);
    } else {
      f.inject(f.data(r.seq, r.kept), "crafted");
    }
    EXPECT_EQ(f.reported(NGDP_ERR_GAP_DETECTED), r.gap);
    EXPECT_EQ(f.reported(NGDP_ERR_REMOTE_TIMED_OUT), r.retired);
    EXPECT_EQ(f.heldForRemote(), r.heldAfter);
    if (r.start != 0xFF000000u) {
      f.dataPacket(r.start + 1);
      if (r.nextDelivered) {
        EXPECT_EQ(f.delivered().back(), B::payloadOf(r.start + 1));
      }
    }
    // A whole cycle of requests and give-ups runs over what it opened.
    for (int i = 0; i < 30; ++i) f.core.time.advance(1.0);
    EXPECT_LE(f.heldForRemote(), r.heldAfter);
    if (r.heldAfter == 0) {  // dropped, never delivered
      for (const auto& d : f.core.deliveries) EXPECT_NE(d.bytes, "crafted");
    }
  }
}

// Numbers outside the range a sender ever uses never reach a peer: a first
// packet with one creates no peer.
TEST(BcastSequenceEdges, NumbersNoSenderUsesMakeNoPeer) {
  for (zoxqm_u32 seq : {0u, 1u, 999u, 0xFF000001u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(seq);
    B f;
    f.inject(f.data(seq), "crafted");
    EXPECT_EQ(f.heldForRemote(), -1);
    EXPECT_TRUE(f.delivered().empty());
    f.dataPacket(1001);
    EXPECT_EQ(f.delivered(), std::vector<std::string>{B::payloadOf(1001)});
  }
}

}  // namespace
