// ctest-labels: unit
// What the broadcast receiver keeps per remote sender, in virtual time:
// silent peers are released, the number of peers is bounded, and the
// reliability a peer announces governs only that peer.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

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

// Lowers the bound on peers and the share of one address for the life of
// the object; make it before the fixture.
struct PeerBound {
  explicit PeerBound(zoxqm_u32 n, zoxqm_u32 share = kNgdpAddressShare) {
    gNgdpPeerBound = n;
    gNgdpAddressShare = share;
  }
  ~PeerBound() {
    gNgdpPeerBound = kNgdpPeerBound;
    gNgdpAddressShare = kNgdpAddressShare;
  }
  PeerBound(const PeerBound&) = delete;
  PeerBound& operator=(const PeerBound&) = delete;
};

// A data packet of sender `id` sent from `from`; whether it was delivered.
bool sent(B& f, zoxqm_ipaddr32 from, zoxqm_ipaddr32 id, zoxqm_u32 seq) {
  const size_t before = f.delivered().size();
  NgdpHeader h = f.data(seq);
  h.sourceId = id;
  f.inject(h, B::payloadOf(seq), from);
  return f.delivered().size() == before + 1;
}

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

// The bound is shared out by sending address: one address holds at most
// its share, a new sender past it (or past the bound) takes the place of
// the longest-silent peer of its own address (or of the address that holds
// the most), and a daemon on another address always gets in. Each row: a
// bound and share, the ids each address sends (one packet each, a second
// apart, in order), then a new daemon from 10.0.3.99 and the row's own
// check of who is still kept.
TEST(BcastPeerLifetime, TheBoundIsSharedByAddress) {
  struct Send {
    int address;  // 10.0.3.<address>
    int ids;      // made-up source ids 11.<address>.0.1, .2, ...
  };
  struct Row {
    const char* name;
    zoxqm_u32 bound, share;
    std::vector<Send> sends;
    zoxqm_u32 dropped;  // senders dropped, and reported for their address
    // A sender (address, id number) still kept: its next packet follows on.
    std::vector<std::pair<int, int>> kept;
    std::vector<std::pair<int, int>> gone;
  };
  const std::vector<Row> rows = {
      {"one address makes up ids past its share",
       8,
       3,
       {{1, 40}},
       37,
       {{1, 40}, {1, 38}},
       {{1, 37}}},
      {"the control: fewer ids than the share", 8, 3, {{1, 2}}, 0, {{1, 1}, {1, 2}}, {}},
      {"a hundred ids with the default share and bound",
       kNgdpPeerBound,
       kNgdpAddressShare,
       {{1, 100}},
       0,
       {{1, 1}, {1, 100}},
       {}},
      {"the table full: the largest holder gives way, others stay",
       8,
       3,
       {{1, 3}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}},
       1,
       {{1, 2}, {1, 3}, {2, 1}, {6, 1}},
       {{1, 1}}},
  };
  const zoxqm_ipaddr32 daemon = inet_addr("10.0.3.99");
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    PeerBound bound(r.bound, r.share);
    B f(60);
    auto address = [](int a) { return inet_addr(("10.0.3." + std::to_string(a)).c_str()); };
    auto id = [](int a, int n) {
      return htonl(0x0B000000u | static_cast<zoxqm_u32>(a) << 16 | static_cast<zoxqm_u32>(n));
    };
    const zoxqm_u64 drops = ngdpDrops(NGDP_DROP_PEER_LIMIT);
    for (const Send& s : r.sends) {
      for (int n = 1; n <= s.ids; ++n) {
        EXPECT_TRUE(sent(f, address(s.address), id(s.address, n), 1001)) << n;
        f.core.time.advance(1);
      }
    }
    EXPECT_TRUE(sent(f, daemon, daemon, 1001)) << "a daemon on another address gets in";
    EXPECT_TRUE(sent(f, daemon, daemon, 1002));
    EXPECT_EQ(ngdpDrops(NGDP_DROP_PEER_LIMIT), drops + r.dropped);
    EXPECT_EQ(f.reported(NGDP_ERR_UNINTERPRETABLE), r.dropped);
    for (const auto& [index, host, port, count] : f.core.reports)
      if (index == NGDP_ERR_UNINTERPRETABLE) {
        EXPECT_EQ(host, address(1));
      }
    // A kept sender's next packet follows on at once; a gone one's starts a
    // new peer, which takes it as first contact too, so look at the gap it
    // would open instead: 1003 after 1001 is a hole only for a kept peer.
    for (const auto& [a, n] : r.kept) {
      SCOPED_TRACE("kept " + std::to_string(a) + "/" + std::to_string(n));
      EXPECT_FALSE(sent(f, address(a), id(a, n), 1003)) << "a hole at 1002 holds it back";
    }
    for (const auto& [a, n] : r.gone) {
      SCOPED_TRACE("gone " + std::to_string(a) + "/" + std::to_string(n));
      EXPECT_TRUE(sent(f, address(a), id(a, n), 1003)) << "first contact of a new peer";
    }
  }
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
