// ctest-labels: unit
// Transport record negotiation: the first offer and the answering rule as a
// table of received records and the answers made from them.
#include <gtest/gtest.h>

#include <cstring>

#include "libqm/net/ipq.h"
#include "qm_test.hpp"

namespace {

// Checks the negotiation functions directly on records in memory, with no socket or second
// process. Rec builds both the received records and the expected first offer. Since the check
// rewrites its record in place, a table compares each answer with its input, and one record passed
// through twice stands for both ends of a link.
constexpr zoxqm_u32 kCap = ZOXQM_IPQ_MAX_FRAME;

// The defaults are the one queue type and count that the check does not reject. Members not set
// here stay zero, which the byte comparison in the first test relies on.
_zoxqmIPQTransportRec Rec(zoxqm_u32 msgType, zoxqm_u32 inbound, zoxqm_u32 outbound,
                          zoxqm_u32 queueType = 2, zoxqm_u16 numQueues = 1) {
  _zoxqmIPQTransportRec r;
  memset(&r, 0, sizeof r);
  r.msgType = msgType;
  r.queueType = queueType;
  r.numQueues = numQueues;
  r.inboundSize = inbound;
  r.outboundSize = outbound;
  return r;
}

TEST(IpqTransportTest, FirstOfferIsAllZeroButTypeQueueAndSizes) {
  _zoxqmIPQTransportRec r;
  // Filled with a nonzero pattern so that a byte the call fails to clear shows up in the
  // comparison.
  memset(&r, 0xAB, sizeof r);
  ASSERT_QM_OK(_zoxqmIPQ_DescribeTransport(&r));
  _zoxqmIPQTransportRec want = Rec(2, kCap, kCap, 2, 0);
  EXPECT_EQ(memcmp(&r, &want, sizeof r), 0);
  EXPECT_QM_STATUS(_zoxqmIPQ_DescribeTransport(nullptr), ZOXQM_INVALID_ARG);
  EXPECT_QM_STATUS(_zoxqmIPQ_CheckTransport(nullptr), ZOXQM_INVALID_ARG);
}

TEST(IpqTransportTest, AnsweringRule) {
  // The sizes after `in` are the expected ones, seen from the answering end: a received inbound of
  // kCap and outbound of 0 become 0 and kCap. A reject is an answer, not an error, so its status
  // is still OK.
  struct Case {
    const char* what;
    _zoxqmIPQTransportRec in;
    zoxqm_u32 msgType, inbound, outbound;
    zoxqm_status status;
  } cases[] = {
      {"offer: counter-offer, directions swapped", Rec(2, kCap, 0), 3, 0, kCap, ZOXQM_OK},
      {"counter-offer needing no change: accept", Rec(3, 0, kCap), 1, kCap, 0, ZOXQM_OK},
      {"counter-offer of equal sizes: accept", Rec(3, kCap, kCap), 1, kCap, kCap, ZOXQM_OK},
      {"oversized sizes are capped: counter-offer", Rec(3, kCap + 1, 0xFFFFFFFF), 3, kCap, kCap,
       ZOXQM_OK},
      // Read as signed, 0x80000000 would be negative and slip under the cap.
      {"sign bit set is a huge size", Rec(3, 0, 0x80000000), 3, kCap, 0, ZOXQM_OK},
      {"offer with small sizes stays a counter-offer", Rec(2, 1000, 1000), 3, 1000, 1000, ZOXQM_OK},
      {"accept of an inbound size no stream takes", Rec(3, 0, 1000), 1, 1000, 0,
       ZOXQM_INIT_FAILURE},
      {"accept received: reject", Rec(1, kCap, kCap), 0, kCap, kCap, ZOXQM_OK},
      {"reject received: reject", Rec(0, kCap, kCap), 0, kCap, kCap, ZOXQM_OK},
      {"unknown type: reject", Rec(4, kCap, kCap), 0, kCap, kCap, ZOXQM_OK},
      {"queueType 1: reject", Rec(2, kCap, kCap, 1), 0, kCap, kCap, ZOXQM_OK},
      {"numQueues 2: reject", Rec(2, kCap, kCap, 2, 2), 0, kCap, kCap, ZOXQM_OK},
      {"numQueues 0: reject", Rec(2, kCap, kCap, 2, 0), 0, kCap, kCap, ZOXQM_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The check overwrites its argument; c.in must stay intact for the comparisons at the end of
    // the loop.
    _zoxqmIPQTransportRec r = c.in;
    r.flags = 0x12345678;
    r.outboundLimit = 777;
    r.alignment_1 = 9;
    r.alignment_2[35] = 5;
    EXPECT_QM_STATUS(_zoxqmIPQ_CheckTransport(&r), c.status);
    EXPECT_EQ(r.msgType, c.msgType);
    EXPECT_EQ(r.inboundSize, c.inbound);
    EXPECT_EQ(r.outboundSize, c.outbound);
    // Everything else stays as received.
    EXPECT_EQ(r.flags, 0x12345678u);
    EXPECT_EQ(r.outboundLimit, 777u);
    EXPECT_EQ(r.alignment_1, 9u);
    EXPECT_EQ(r.alignment_2[35], 5u);
    EXPECT_EQ(r.queueType, c.in.queueType);
    EXPECT_EQ(r.numQueues, c.in.numQueues);
  }
}

TEST(IpqTransportTest, TwoEndsAgreeInThreeRecords) {
  // The daemon's offer, the client's counter-offer, the daemon's accept.
  _zoxqmIPQTransportRec r;
  ASSERT_QM_OK(_zoxqmIPQ_DescribeTransport(&r));
  // The first offer leaves numQueues at 0, which the check would reject.
  r.numQueues = 1;
  ASSERT_QM_OK(_zoxqmIPQ_CheckTransport(&r));
  EXPECT_EQ(r.msgType, 3u);
  // Both sizes are already at the cap, so swapping them changes nothing and the counter-offer (3)
  // is accepted (1).
  ASSERT_QM_OK(_zoxqmIPQ_CheckTransport(&r));
  EXPECT_EQ(r.msgType, 1u);
  EXPECT_EQ(r.inboundSize, kCap);
  EXPECT_EQ(r.outboundSize, kCap);
}

TEST(IpqTransportTest, PoolMemoryIsAllZero) {
  zoxqm_u32 c[8];
  // Starts the counters nonzero, so the zeros must come from the call.
  memset(c, 0xFF, sizeof c);
  EXPECT_EQ(_zoxqmIPQ_PoolMemory(&c[0], &c[1], &c[2], &c[3], &c[4], &c[5], &c[6], &c[7]), 0u);
  for (zoxqm_u32 v : c) EXPECT_EQ(v, 0u);
  // Null counters are skipped, so a caller may ask for the total alone.
  EXPECT_EQ(
      _zoxqmIPQ_PoolMemory(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
      0u);
}

}  // namespace
