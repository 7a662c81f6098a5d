// ctest-labels: unit
#include "qmd/ngdp/ring.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "qm_test.hpp"
#include "tests/support/log_capture.hpp"

namespace {

// Drives shells and rings through the public functions and checks entry order, byte totals, buffer
// reference counts and logged lines. Each test gets its own pools; rings made through the fixture
// are remembered and destroyed before the pools, which need every shell and buffer back. Packets
// are built by encoding a header into a pool buffer and wrapping it in a shell. Once a ring
// accepts a shell the ring owns it, while a shell that was refused or never queued is freed by the
// test itself.
class NgdpRing : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_QM_OK(ngdpCreatePools()); }
  void TearDown() override {
    // Destroying a ring clears it, which sends its shells and their buffer references back to the
    // pools, so this must come before ngdpDestroyPools.
    for (NgdpPacketRing* r : rings_) ngdpRingDestroy(r);
    ngdpDestroyPools();
  }

  NgdpPacketRing* ring(zoxqm_u32 capacity) {
    NgdpPacketRing* r = ngdpRingCreate(capacity, 7);
    // A refused capacity gives NULL, which is not recorded; a ring recorded here must not be
    // destroyed by the test as well.
    if (r != nullptr) rings_.push_back(r);
    return r;
  }

  // A received data packet of sequence `seq` carrying `bytes` payload bytes.
  NgdpPacket* received(zoxqm_u32 seq, zoxqm_u16 bytes) {
    _zoxqmBuffer b = ngdpNewPacketBuffer();
    EXPECT_NE(b, nullptr);
    NgdpHeader h;
    h.sourceId = inet_addr("10.0.0.1");
    h.type = NGDP_DATA;
    h.sequence = seq;
    h.totalLength = bytes;
    // The fragment length is what ngdpPacketBytes reports, so it sets how much the packet adds to
    // bytesHeld. The payload bytes themselves are left unwritten.
    h.fragmentLength = bytes;
    ngdpEncodeHeader(h, b->data);
    NgdpPacket* p = ngdpMakeReceivedShell(b);
    _zoxqmBuffer_Release(b);  // the shell holds its own reference
    return p;
  }

  // Appends packets first .. first + n - 1 of 10 bytes each.
  void fill(NgdpPacketRing* r, zoxqm_u32 first, zoxqm_u32 n) {
    // ASSERT_TRUE leaves just this helper when it fails, so the calling test runs on. The sum
    // wraps modulo 2^32, which lets a fill run from 0xFFFFFFFF to 0.
    for (zoxqm_u32 i = 0; i < n; ++i) ASSERT_TRUE(ngdpRingAppend(r, received(first + i, 10)));
  }

  static std::vector<zoxqm_u32> sequences(const NgdpPacketRing* r) {
    std::vector<zoxqm_u32> out;
    const _zoxqmDpq q = r->queue;
    for (zoxqm_u32 i = 0; i < q->nU; ++i) {
      // Reads the deque slots directly from front to back, so the order is checked without
      // ngdpRingLookup. The mask brings an index past the end back to the start: with 8 slots and
      // head 6, i = 3 gives slot 1.
      out.push_back(static_cast<NgdpPacket*>(q->a[(q->head + i) & q->wMask])->sequence);
    }
    return out;
  }

  std::vector<NgdpPacketRing*> rings_;
};

TEST_F(NgdpRing, CreatedOnlyWithPowerOfTwoCapacity) {
  struct Case {
    zoxqm_u32 capacity;
    bool made;
  } cases[] = {{0, false}, {6, false}, {12, false}, {1, true}, {4, true}, {8, true}, {32, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capacity);
    NgdpPacketRing* r = ring(c.capacity);
    EXPECT_EQ(r != nullptr, c.made);
    if (r != nullptr) {
      EXPECT_EQ(r->tag, 7u);
      EXPECT_EQ(ngdpRingCount(r), 0u);
      EXPECT_EQ(ngdpRingFront(r), nullptr);
    }
  }
}

TEST_F(NgdpRing, ShellsCarryTheirHeaderAndBuffer) {
  _zoxqmBuffer b = ngdpNewPacketBuffer();
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(b->size, kNgdpBufferSize);
  NgdpPacket* p = ngdpMakeOutgoingShell(inet_addr("10.0.0.1"), 77, inet_addr("239.1.1.1"), 3000,
                                        1432, 2, b, 1432);
  ASSERT_NE(p, nullptr);
  // One reference is the test's and one the shell's. Freeing the shell drops its own, and the test
  // still has to release the other.
  EXPECT_EQ(b->refs, 2u);
  NgdpHeader h;
  ngdpDecodeHeader(p->header, kNgdpLongHeader, &h);
  EXPECT_EQ(h.magic, kNgdpMagic);
  EXPECT_EQ(h.type, NGDP_DATA);
  EXPECT_EQ(h.sourceId, inet_addr("10.0.0.1"));
  EXPECT_EQ(h.instanceId, 77u);
  EXPECT_EQ(h.group, inet_addr("239.1.1.1"));
  EXPECT_EQ(h.field18, 0);
  EXPECT_EQ(h.totalLength, 3000u);
  EXPECT_EQ(h.fragmentLength, 1432);
  EXPECT_EQ(h.fragmentIndex, 2);
  EXPECT_EQ(p->payloadOffset, 1432u);
  EXPECT_EQ(ngdpPacketBytes(p), 1432u);
  ngdpFreeShell(p);
  EXPECT_EQ(b->refs, 1u);
  _zoxqmBuffer_Release(b);

  NgdpPacket* r = received(4242, 99);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->sequence, 4242u);
  EXPECT_EQ(r->payloadOffset, kNgdpLongHeader);
  // The helper has already released its reference, so the shell holds the last one and freeing it
  // returns the buffer too.
  EXPECT_EQ(r->buffer->refs, 1u);
  EXPECT_EQ(ngdpPacketBytes(r), 99u);
  ngdpFreeShell(r);

  NgdpPacket* hole = ngdpNewShell();
  ASSERT_NE(hole, nullptr);
  EXPECT_EQ(hole->header, nullptr);
  EXPECT_EQ(ngdpPacketBytes(hole), 0u);
  ngdpFreeShell(hole);
}

TEST_F(NgdpRing, AppendsOnlyTheNextSequenceAndGrows) {
  NgdpPacketRing* r = ring(4);
  fill(r, 10, 1);
  LogCapture log;
  NgdpPacket* twelve = received(12, 10);
  // 12 does not follow 10, so the append fails and the shell stays with the caller, who must free
  // it.
  EXPECT_FALSE(ngdpRingAppend(r, twelve));
  EXPECT_TRUE(log.contains("ngdp: attempting insertion other than on end of queue.\n"));
  ngdpFreeShell(twelve);
  EXPECT_EQ(sequences(r), std::vector<zoxqm_u32>({10}));
  fill(r, 11, 6);  // grows past 4 and 8
  EXPECT_EQ(ngdpRingCount(r), 7u);
  // 10 to 16 are seven entries: too many for 4 slots, but they fit after one doubling. At 10 bytes
  // each they make the 70 below.
  EXPECT_EQ(ngdpRingCapacity(r), 8u);
  EXPECT_EQ(r->bytesHeld, 70u);
  for (zoxqm_u32 seq = 10; seq <= 16; ++seq) {
    NgdpPacket* p = ngdpRingLookup(r, seq);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->sequence, seq);
  }
  // 9 and 17 lie directly outside the held range 10 to 16, where an off-by-one in the index would
  // show.
  EXPECT_EQ(ngdpRingLookup(r, 9), nullptr);
  EXPECT_EQ(ngdpRingLookup(r, 17), nullptr);
}

TEST_F(NgdpRing, RunsAcrossTheSequenceRollover) {
  NgdpPacketRing* r = ring(4);
  fill(r, 0xFFFFFFFE, 5);  // FFFFFFFE, FFFFFFFF, 0, 1, 2
  EXPECT_EQ(sequences(r), std::vector<zoxqm_u32>({0xFFFFFFFE, 0xFFFFFFFF, 0, 1, 2}));
  for (zoxqm_u32 seq : {0xFFFFFFFEu, 0xFFFFFFFFu, 0u, 1u, 2u}) {
    SCOPED_TRACE(seq);
    NgdpPacket* p = ngdpRingLookup(r, seq);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->sequence, seq);
  }
  // The neighbours on both sides of the rolled-over range must miss, although 3 is numerically
  // larger and 0xFFFFFFFD smaller than the back's and front's numbers respectively.
  EXPECT_EQ(ngdpRingLookup(r, 3), nullptr);
  EXPECT_EQ(ngdpRingLookup(r, 0xFFFFFFFD), nullptr);
  // A wrapped deque (head past tail) indexes the same way.
  ASSERT_TRUE(ngdpRingRemove(r, ngdpRingFrontPosition(r)));
  ASSERT_TRUE(ngdpRingRemove(r, ngdpRingFrontPosition(r)));
  // The two removals took 0xFFFFFFFE and 0xFFFFFFFF, leaving 0 to 2; this adds 3 to 7, so 0 is now
  // the front and 7 the back.
  fill(r, 3, 5);
  EXPECT_EQ(ngdpRingLookup(r, 7)->sequence, 7u);
  EXPECT_EQ(ngdpRingLookup(r, 0)->sequence, 0u);
}

TEST_F(NgdpRing, RemovesOnlyAtTheEnds) {
  NgdpPacketRing* r = ring(8);
  fill(r, 100, 3);
  zoxqm_u32 middle;
  // ngdpRingRemove takes a ring position, not a sequence number, so 101 has to be translated
  // first.
  ASSERT_TRUE(ngdpRingIndex(r, 101, &middle));
  LogCapture log;
  EXPECT_FALSE(ngdpRingRemove(r, middle));
  EXPECT_TRUE(log.contains("ngdp: removal inside queue refused!\n"));
  EXPECT_EQ(sequences(r), std::vector<zoxqm_u32>({100, 101, 102}));
  EXPECT_EQ(r->bytesHeld, 30u);

  EXPECT_TRUE(ngdpRingRemove(r, ngdpRingBackPosition(r)));
  EXPECT_EQ(sequences(r), std::vector<zoxqm_u32>({100, 101}));
  EXPECT_TRUE(ngdpRingRemove(r, ngdpRingFrontPosition(r)));
  EXPECT_EQ(sequences(r), std::vector<zoxqm_u32>({101}));
  EXPECT_EQ(r->bytesHeld, 10u);
  // The last entry is front and back at once; after it even position 0 is refused.
  EXPECT_TRUE(ngdpRingRemove(r, ngdpRingFrontPosition(r)));
  EXPECT_FALSE(ngdpRingRemove(r, 0)) << "nothing left to remove";
  EXPECT_EQ(r->bytesHeld, 0u);
}

TEST_F(NgdpRing, StoreFillsAHoleOnceAndAppendsHoles) {
  NgdpPacketRing* r = ring(4);
  fill(r, 1001, 1);
  // A hole for 1002, then 1003 received.
  NgdpPacket* hole = ngdpRingStore(r, nullptr, 1002);
  ASSERT_NE(hole, nullptr);
  EXPECT_EQ(hole->header, nullptr);
  ASSERT_NE(ngdpRingStore(r, received(1003, 20), 1003), nullptr);
  // 10 bytes from 1001 and 20 from 1003; the hole between them has no header and counts as 0.
  EXPECT_EQ(r->bytesHeld, 30u);

  NgdpPacket* late = received(1002, 15);
  // Saved beforehand because the store frees the `late` shell. The same pointer in the filled
  // entry shows that the buffer reference moved over and no payload was copied.
  _zoxqmBuffer lateBuffer = late->buffer;
  NgdpPacket* filled = ngdpRingStore(r, late, 1002);
  EXPECT_EQ(filled, hole) << "the entry stays, the shell goes";
  ASSERT_NE(filled->header, nullptr);
  EXPECT_EQ(filled->buffer, lateBuffer);
  EXPECT_EQ(filled->payloadOffset, kNgdpLongHeader);
  EXPECT_EQ(ngdpGetSequence(filled->header), 1002u);
  EXPECT_EQ(r->bytesHeld, 45u);

  // The same packet again changes nothing.
  NgdpPacket* again = received(1002, 50);
  // The entry now has a header, so the 50-byte duplicate is freed and both the 15-byte packet and
  // the total of 45 stay.
  EXPECT_EQ(ngdpRingStore(r, again, 1002), filled);
  EXPECT_EQ(filled->buffer, lateBuffer);
  EXPECT_EQ(ngdpPacketBytes(filled), 15u);
  EXPECT_EQ(r->bytesHeld, 45u);
  EXPECT_EQ(sequences(r), std::vector<zoxqm_u32>({1001, 1002, 1003}));

  // Beyond the back with a gap: refused, the shell freed.
  LogCapture log;
  // The back is 1003, so the append would accept 1004 and refuses 1009. The store reports any
  // failed append with the same line, whatever the cause.
  EXPECT_EQ(ngdpRingStore(r, received(1009, 5), 1009), nullptr);
  EXPECT_TRUE(log.contains("out of memory queueing ngdp message.\n"));
  EXPECT_EQ(ngdpRingCount(r), 3u);

  // Without a ring the shell itself comes back, with its sequence.
  NgdpPacket* alone = ngdpRingStore(nullptr, nullptr, 55);
  ASSERT_NE(alone, nullptr);
  EXPECT_EQ(alone->sequence, 55u);
  // No ring took this shell, so it belongs to the test.
  ngdpFreeShell(alone);
}

// Both limits are inclusive: at capacity 64 a quarter is 16, so 16 entries with initial capacity
// 16 shrink, while 17 entries or an initial capacity of 32 do not. One call halves once, so the
// empty ring of 8 stops at 4.
TEST_F(NgdpRing, ShrinksToHalfWhenAQuarterFull) {
  struct Case {
    const char* name;
    zoxqm_u32 initial, grownTo, keep, want;
  } cases[] = {
      {"64 holding 16, initial 16", 16, 64, 16, 32},
      {"64 holding 16, initial 32", 32, 64, 16, 64},
      {"64 holding 17, initial 16", 16, 64, 17, 64},
      {"8 holding 0, initial 1", 1, 8, 0, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NgdpPacketRing* r = ring(c.initial);
    // Grow to the capacity, then leave `keep` entries, wrapped past the end.
    fill(r, 1, c.grownTo - 1);
    // One entry fewer than the target forces exactly this capacity: 63 entries do not fit in 32
    // slots but do in 64.
    ASSERT_EQ(ngdpRingCapacity(r), c.grownTo);
    while (ngdpRingCount(r) > c.keep) ASSERT_TRUE(ngdpRingRemove(r, ngdpRingFrontPosition(r)));
    const std::vector<zoxqm_u32> before = sequences(r);
    ngdpRingShrink(r);
    EXPECT_EQ(ngdpRingCapacity(r), c.want);
    EXPECT_EQ(sequences(r), before);
    // An empty ring leaves `before` empty, and calling back() on it would be undefined. The append
    // that follows checks that the back position is still right after the entries moved.
    if (c.keep > 0) {
      EXPECT_EQ(ngdpRingLookup(r, before.back())->sequence, before.back());
      fill(r, before.back() + 1, 1);
      EXPECT_EQ(ngdpRingBack(r)->sequence, before.back() + 1);
    }
  }
}

TEST_F(NgdpRing, ClearReturnsEveryShellAndBuffer) {
  NgdpPacketRing* r = ring(4);
  _zoxqmBuffer b = ngdpNewPacketBuffer();
  for (zoxqm_u32 seq = 1; seq <= 5; ++seq) {
    NgdpPacket* p = ngdpMakeOutgoingShell(1, 1, 0, 5, 1, 0, b, 0);
    // The outgoing shell comes without a sequence, and the append compares it with the back's, so
    // it must be set first.
    p->sequence = seq;
    ASSERT_TRUE(ngdpRingAppend(r, p));
  }
  // Five shells share this one buffer, each with its own reference, plus the test's. Clearing must
  // drop exactly five.
  EXPECT_EQ(b->refs, 6u);
  ngdpRingClear(r);
  EXPECT_EQ(ngdpRingCount(r), 0u);
  EXPECT_EQ(r->bytesHeld, 0u);
  EXPECT_EQ(b->refs, 1u);
  _zoxqmBuffer_Release(b);
}

}  // namespace
