// ctest-labels: unit
// The broadcast receiver against another host on the LAN, in virtual time:
// a peer is bound to the address of its first packet, so packets that copy
// its ids from elsewhere neither take it over nor change its state; and a
// jump past the gap limit moves the accepted range only when a second
// packet confirms it.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.hpp"
#include "qm_test.hpp"
#include "qmd/ngdp/bcast_fixture.hpp"
#include "qmd/ngdp/input_drops.h"

namespace {

using B = BcastFixture;
// The other host; each case its own, as lines are limited per source for
// the process's life.
zoxqm_ipaddr32 attacker(int n) { return inet_addr(("10.0.1." + std::to_string(n)).c_str()); }
constexpr zoxqm_u32 kInstance = 77;  // the fixture's sender's

std::vector<std::string> payloads(zoxqm_u32 from, zoxqm_u32 to) {
  std::vector<std::string> out;
  for (zoxqm_u32 n = from; n <= to; ++n) out.push_back(B::payloadOf(n));
  return out;
}

// The real sender delivers 1001-1005; another host copies its source id
// and instance id and sends what a table row says from its own address;
// then the real sender goes on with 1006-1010. Every row: nothing the
// other host sent is delivered, the real stream arrives whole and once, no
// restart notice, no loss reported, each forged packet counted.
TEST(BcastPeerBinding, PacketsFromAnotherAddressChangeNothing) {
  struct Forged {
    zoxqm_u16 type;
    zoxqm_u32 seq;
    zoxqm_u32 instance;
    zoxqm_u16 kept = 0;
  };
  struct Row {
    const char* name;
    std::vector<Forged> forged;
  };
  const std::vector<Row> rows = {
      {"a copy of the next data packet", {{NGDP_DATA, 1006, kInstance}}},
      {"a restart claim: null broadcast, then data of instance + 1 at 1001",
       {{NGDP_NULL_BROADCAST, 1005, kInstance}, {NGDP_DATA, 1001, kInstance + 1}}},
      // After the restart claim, an old number with the real instance:
      // the real messages must not arrive twice.
      {"a restart claim, then the real instance 500 back",
       {{NGDP_NULL_BROADCAST, 1005, kInstance},
        {NGDP_DATA, 1001, kInstance + 1},
        {NGDP_DATA, 1003, kInstance}}},
      {"a far jump", {{NGDP_DATA, 1005 + 1000000, kInstance}}},
      {"a null broadcast announcing more", {{NGDP_NULL_BROADCAST, 1500, kInstance}}},
      {"a timed-out notice", {{NGDP_TIMED_OUT, 1008, kInstance, 0x4000}}},
  };
  int which = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const zoxqm_ipaddr32 from = attacker(++which);
    B f;
    for (zoxqm_u32 n = 1001; n <= 1005; ++n) f.dataPacket(n);
    const zoxqm_u64 before = ngdpDrops(NGDP_DROP_ELSEWHERE);
    {
      LogCapture log;
      for (const Forged& p : r.forged) {
        NgdpHeader h = f.data(p.seq, p.kept, p.instance);
        h.type = p.type;
        h.reliability = 60;
        f.inject(h, p.type == NGDP_DATA ? "forged" : "", from);
      }
      EXPECT_EQ(ngdpDrops(NGDP_DROP_ELSEWHERE), before + r.forged.size());
      EXPECT_TRUE(log.contains("from 10.0.1." + std::to_string(which))) << log.text();
      EXPECT_TRUE(log.contains("first heard from 10.0.0.9")) << log.text();
    }
    f.core.time.advance(0.05);
    EXPECT_TRUE(f.takeSent(NGDP_RETRANSMISSION_REQUEST).empty()) << "nothing asked for";
    for (zoxqm_u32 n = 1006; n <= 1010; ++n) f.dataPacket(n);
    EXPECT_EQ(f.delivered(), payloads(1001, 1010));
    for (const auto& d : f.core.deliveries) EXPECT_FALSE(d.restarted);
    EXPECT_TRUE(f.core.reports.empty());
  }
}

// The peer's own address may restart it: a new instance from there is a
// new session, and the other host still cannot move it.
TEST(BcastPeerBinding, ARestartFromTheBoundAddressStillCounts) {
  B f;
  f.dataPacket(1001);
  f.inject(f.data(1001, 0, kInstance + 1), "new");
  ASSERT_EQ(f.core.deliveries.size(), 3u);
  EXPECT_TRUE(f.core.deliveries[1].restarted);
  EXPECT_EQ(f.core.deliveries[2].bytes, "new");
  f.inject(f.data(1001, 0, kInstance + 2), "forged", attacker(100));
  f.inject(f.data(1002, 0, kInstance + 1), "next");
  ASSERT_EQ(f.core.deliveries.size(), 4u);
  EXPECT_EQ(f.core.deliveries[3].bytes, "next");
}

// Lines about packets from elsewhere come at most once a minute per source,
// the first always.
TEST(BcastPeerBinding, LinesAboutForgedPacketsAreLimited) {
  B f;
  f.dataPacket(1001);
  LogCapture log;
  for (zoxqm_u32 n = 0; n < 100; ++n) f.inject(f.data(1002 + n), "forged", attacker(101));
  EXPECT_EQ(log.count("first heard from 10.0.0.9"), 1u) << log.text();
  f.inject(f.data(1002), "forged", attacker(102));
  EXPECT_EQ(log.count("first heard from 10.0.0.9"), 2u) << "another source has its own line";
}

// A jump past the gap limit from the peer's own address (as from a host
// that forges it): one packet moves nothing, however often it arrives, and
// what it announces is not taken; a later one that follows on from it moves
// the range as the kept field says, with positive counts.
TEST(BcastPeerBinding, FarJumpsMoveTheRangeOnlyWhenConfirmed) {
  struct Row {
    const char* name;
    std::vector<zoxqm_u32> jumps;  // null broadcasts after 1001-1005
    zoxqm_u16 kept;
    zoxqm_u32 retired;  // error 2
    zoxqm_u32 farDrops;
    bool realGoesOn;           // 1006 still delivered
    bool asData = false;       // the jumps are data packets, not null broadcasts
    zoxqm_f64 announced = 60;  // the reliability the null broadcasts announce
  };
  const std::vector<Row> rows = {
      {"one packet a million ahead", {1005 + 1000000}, 0, 0, 1, true},
      {"one packet at 0xFEFFFFF0 (behind, modulo 2^32)", {0xFEFFFFF0u}, 0, 0, 0, true},
      {"one packet exactly the limit ahead", {1005 + kNgdpGapLimit}, 0, 0, 0, true},
      {"one packet one past the limit", {1006 + kNgdpGapLimit}, 0, 0, 1, true},
      {"two far apart", {1005 + 1000000, 1005 + 2000000}, 0, 0, 2, true},
      {"confirmed, kept unknown: given up", {1005 + 1000000, 1006 + 1000000}, 0, 1000001, 1, false},
      {"confirmed, the sender keeps it all: asked for",
       {1005 + 3000, 1005 + 3001},
       0x8000 | 4,
       0,
       1,
       true},
      // A copy of one packet (a duplicate on the LAN, or a forger sending
      // twice) is not a packet that follows on from it.
      {"one packet a million ahead, twice", {1005 + 1000000, 1005 + 1000000}, 0, 0, 2, true},
      {"one data packet a million ahead with the kept field, three times",
       {1006 + 1000000, 1006 + 1000000, 1006 + 1000000},
       0x4000 | 800,
       0,
       3,
       true,
       true},
      // Repairs of older numbers, which a lossy network interleaves with a
      // sender's new packets, leave a jump waiting for its confirmation.
      {"an older number between two far ones: still confirmed",
       {1005 + 3000, 1003, 1005 + 3001},
       0x8000 | 4,
       0,
       1,
       true},
      {"the real stream between two far ones forgets the first",
       {1005 + 1000000, 1005, 1006 + 1000000},
       0,
       0,
       2,
       true},
      {"a far null broadcast announcing a reliability of 1 ms: not taken",
       {1005 + 1000000},
       0,
       0,
       1,
       true,
       false,
       0.001},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    B f;
    for (zoxqm_u32 n = 1001; n <= 1005; ++n) f.dataPacket(n);
    const zoxqm_u64 before = ngdpDrops(NGDP_DROP_FAR_JUMP);
    for (zoxqm_u32 seq : r.jumps) {
      if (r.asData) {
        f.inject(f.data(seq, r.kept), "forged");
      } else {
        f.nullBroadcast(seq, r.kept, r.announced);
      }
    }
    EXPECT_EQ(ngdpDrops(NGDP_DROP_FAR_JUMP), before + r.farDrops);
    EXPECT_EQ(f.reported(NGDP_ERR_REMOTE_TIMED_OUT), r.retired);
    f.dataPacket(1006);
    EXPECT_EQ(f.delivered().back() == B::payloadOf(1006), r.realGoesOn);
    if (r.realGoesOn) {
      // A hole at 1007 waits out the session's reliability, asked for.
      f.dataPacket(1008);
      f.core.time.advance(1);
      EXPECT_EQ(f.reported(NGDP_ERR_RETRANSMISSION_NOT_SATISFIED), 0u);
      f.dataPacket(1007);
      EXPECT_EQ(f.delivered().back(), B::payloadOf(1008));
      for (const auto& d : f.core.deliveries) EXPECT_NE(d.bytes, "forged");
    }
    for (const auto& [index, host, port, count] : f.core.reports)
      EXPECT_LT(count, 0x80000000u) << "index " << index;
  }
}

}  // namespace
