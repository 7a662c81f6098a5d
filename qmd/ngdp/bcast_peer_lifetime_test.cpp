// ctest-labels: unit
// What the broadcast receiver keeps per remote sender, in virtual time:
// silent peers are released, the number of peers is bounded, and the
// reliability a peer announces governs only that peer.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "qm_test.hpp"
#include "qmd/ngdp/bcast_fixture.hpp"
#include "qmd/ngdp/input_drops.h"

namespace {

using B = BcastFixture;

zoxqm_ipaddr32 host(int n) { return inet_addr(("10.0.2." + std::to_string(n)).c_str()); }

// A data packet from `from` with its own address as source id.
void dataFrom(B& f, zoxqm_ipaddr32 from, zoxqm_u32 seq) {
  NgdpHeader h = f.data(seq);
  h.sourceId = from;
  f.inject(h, B::payloadOf(seq), from);
}

// Lowers the bound on peers for the life of the object; make it before
// the fixture.
struct PeerBound {
  explicit PeerBound(zoxqm_u32 n) { gNgdpPeerBound = n; }
  ~PeerBound() { gNgdpPeerBound = kNgdpPeerBound; }
  PeerBound(const PeerBound&) = delete;
  PeerBound& operator=(const PeerBound&) = delete;
};

// Silent longer than the larger of the reliability and 300 s: released; a
// packet after that starts a new peer.
TEST(BcastPeerLifetime, SilentPeersAreReleased) {
  struct Row {
    zoxqm_f64 reliability;
    zoxqm_f64 stillThereAt;  // seconds of silence
    zoxqm_f64 goneBy;
  };
  // The sweep runs each minute and notes a packet at its next run, so a
  // peer goes within two minutes after its time is up.
  for (const Row& r : {Row{60, 299, 421}, Row{500, 499, 621}}) {
    SCOPED_TRACE(r.reliability);
    B f(r.reliability);
    f.dataPacket(1001);
    f.dataPacket(1003);  // a hole, given up after one reliability
    f.core.time.advance(r.stillThereAt);
    EXPECT_GE(f.heldForRemote(), 0) << "still kept";
    f.core.time.advance(r.goneBy - r.stillThereAt);
    EXPECT_EQ(f.heldForRemote(), -1) << "released";
    f.dataPacket(1004);
    EXPECT_EQ(f.delivered().back(), B::payloadOf(1004)) << "heard again: a new peer";
    EXPECT_EQ(f.heldForRemote(), 0);
  }
}

// A packet now and then keeps a peer however long it lives.
TEST(BcastPeerLifetime, APeerHeardFromStays) {
  B f(60);
  for (zoxqm_u32 n = 1001; n < 1011; ++n) {
    f.dataPacket(n);
    f.core.time.advance(200);
  }
  EXPECT_EQ(f.delivered().size(), 10u);
  EXPECT_EQ(f.heldForRemote(), 0);
}

// Past the bound a new sender is dropped and counted; the peers kept go
// on, and a released one makes room.
TEST(BcastPeerLifetime, PeersAreBounded) {
  PeerBound bound(3);
  B f(60);
  const zoxqm_u64 before = ngdpDrops(NGDP_DROP_PEER_LIMIT);
  for (int n = 1; n <= 3; ++n) dataFrom(f, host(n), 1001);
  dataFrom(f, host(4), 1001);
  dataFrom(f, host(5), 1001);
  EXPECT_EQ(f.delivered().size(), 3u);
  EXPECT_EQ(ngdpDrops(NGDP_DROP_PEER_LIMIT), before + 2);
  dataFrom(f, host(1), 1002);
  EXPECT_EQ(f.delivered().size(), 4u) << "the peers kept go on";
  f.core.time.advance(400);
  dataFrom(f, host(4), 1001);
  EXPECT_EQ(f.delivered().size(), 5u) << "the silent ones made room";
}

// One peer announcing a tiny reliability gives up only its own holes
// early; another peer's holes wait for the session's reliability. Values
// that are not finite or not positive are ignored and counted.
TEST(BcastPeerLifetime, AnnouncedReliabilityGovernsOnlyItsPeer) {
  B f(60);
  const zoxqm_ipaddr32 low = host(10);
  dataFrom(f, low, 1001);
  f.dataPacket(1001);
  NgdpHeader n = f.data(1001);
  n.type = NGDP_NULL_BROADCAST;
  n.sourceId = low;
  n.reliability = 1e-9;
  f.inject(n, "", low);
  dataFrom(f, low, 1003);  // a hole at 1002 of the low peer
  f.dataPacket(1003);      // and of the fixture's peer
  f.core.time.advance(1);
  EXPECT_EQ(f.reported(NGDP_ERR_RETRANSMISSION_NOT_SATISFIED), 1u) << "only the low peer's";
  f.core.time.advance(30);
  EXPECT_EQ(f.reported(NGDP_ERR_RETRANSMISSION_NOT_SATISFIED), 1u);
  f.core.time.advance(30);
  EXPECT_EQ(f.reported(NGDP_ERR_RETRANSMISSION_NOT_SATISFIED), 2u) << "the other after 60 s";

  const zoxqm_u64 before = ngdpDrops(NGDP_DROP_BAD_RELIABILITY);
  const zoxqm_f64 bad[] = {std::numeric_limits<zoxqm_f64>::quiet_NaN(),
                           std::numeric_limits<zoxqm_f64>::infinity(),
                           -std::numeric_limits<zoxqm_f64>::infinity(), 0.0, -5.0};
  for (zoxqm_f64 r : bad) {
    SCOPED_TRACE(r);
    f.nullBroadcast(1003, 0, r);
  }
  EXPECT_EQ(ngdpDrops(NGDP_DROP_BAD_RELIABILITY), before + 5);
  f.dataPacket(1005);  // a hole at 1004: still the session's 60 s
  f.core.time.advance(59);
  EXPECT_EQ(f.reported(NGDP_ERR_RETRANSMISSION_NOT_SATISFIED), 2u);
  f.core.time.advance(2);
  EXPECT_EQ(f.reported(NGDP_ERR_RETRANSMISSION_NOT_SATISFIED), 3u);
}

}  // namespace
