// ctest-labels: integration
// ctest-timeout: 900
// qmrd from the build against a scripted neighbour (tests/support/
// router_peer.hpp): the hello exchange, refusals of links that do not bind,
// the reasons a neighbour goes down, bad input on a bound link, name
// conflicts, and floods along a chain of routers.
#include <arpa/inet.h>
#include <math.h>
#include <signal.h>
#include <time.h>

#include <functional>
#include <string>
#include <vector>

#include "qm_test.hpp"
#include "qmd_fixture.hpp"
#include "qmrd_router.hpp"
#include "router_peer.hpp"

namespace {

using qmtest::PeerHello;
using qmtest::QmrdRouter;
using qmtest::RouterPeer;

// rb with a passive neighbour "peer" on port `port`.
struct OneRouter {
  QmrdRouter rb{"rb"};
  int port = qmtest::freeTcpPort();

  explicit OneRouter(const std::vector<std::string>& more = {},
                     const std::vector<std::string>& args = {}) {
    std::string out;
    std::vector<std::string> lines{"router rb", "logging 1",
                                   "neighbor rb peer - 0 - " + std::to_string(port) + " 1 0 0"};
    for (std::string l : more) {
      const size_t at = l.find("PORT");
      if (at != std::string::npos) l.replace(at, 4, std::to_string(port));
      lines.push_back(l);
    }
    EXPECT_TRUE(rb.configure(lines, &out)) << out;
    EXPECT_TRUE(rb.start(args)) << rb.log();
  }
  // Stopped, the router exits cleanly (no leak, no late fault).
  ~OneRouter() {
    const int status = rb.daemon().stop(SIGTERM);
    EXPECT_EQ(status, 0) << rb.daemon().errorOutput() << rb.log();
  }

  // A peer connected and said hello; the router's answering hello.
  zoxqmMsg connect(RouterPeer& peer, const PeerHello& hello) {
    if (!peer.connect(port) || !peer.sendHello(hello)) return nullptr;
    return peer.receiveType("hello", 30);
  }
};

PeerHello hello(const char* name, uint32_t inst = 77) {
  PeerHello h;
  h.name = name;
  h.inst = inst;
  return h;
}

struct Owned {
  zoxqmMsg m;
  explicit Owned(zoxqmMsg message) : m(message) {}
  ~Owned() {
    if (m != nullptr) zoxqmMsg_Destroy(m);
  }
};

TEST(QmrdPeer, TheReplyHelloComesAtOnceWithAStableIncarnationAndAGrowingUptime) {
  OneRouter r;
  RouterPeer peer;
  const double before = static_cast<double>(time(nullptr));
  Owned first(r.connect(peer, hello("peer")));
  ASSERT_NE(first.m, nullptr) << r.rb.log();
  EXPECT_EQ(qmtest::peerString(first.m, "name"), "rb");
  uint32_t inst = 0, vmaj = 0, vmin = 0, vupd = 0, zcpr = 0;
  ASSERT_TRUE(qmtest::peerU32(first.m, "inst", &inst));
  ASSERT_TRUE(qmtest::peerU32(first.m, "vmaj", &vmaj));
  ASSERT_TRUE(qmtest::peerU32(first.m, "vmin", &vmin));
  ASSERT_TRUE(qmtest::peerU32(first.m, "vupd", &vupd));
  EXPECT_EQ(vmaj * 100 + vmin * 10 + vupd, 845u);
  EXPECT_FALSE(qmtest::peerU32(first.m, "zcpr", &zcpr)) << "compression is not wanted";
  // The slot's creation second plus one: the router started just before.
  EXPECT_LE(inst, static_cast<uint32_t>(before) + 1);
  EXPECT_GE(inst + 120.0, before);
  double up1 = 0, up2 = 0;
  ASSERT_EQ(zoxqmMsg_GetF64Ex(first.m, "up", &up1, 0), ZOXQM_OK);
  EXPECT_TRUE(r.rb.waitForLog("Connected to peer.")) << r.rb.log();

  // The next one comes with the hello timer, with the same incarnation.
  Owned second(peer.receiveType("hello", 60));
  ASSERT_NE(second.m, nullptr);
  uint32_t inst2 = 0;
  ASSERT_TRUE(qmtest::peerU32(second.m, "inst", &inst2));
  EXPECT_EQ(inst2, inst);
  ASSERT_EQ(zoxqmMsg_GetF64Ex(second.m, "up", &up2, 0), ZOXQM_OK);
  EXPECT_GT(up2, up1);
  // Hellos come every 15 s (a lower bound only: a loaded machine is late,
  // never early).
  Owned third(peer.receiveType("hello", 60));
  ASSERT_NE(third.m, nullptr);
  double up3 = 0;
  ASSERT_EQ(zoxqmMsg_GetF64Ex(third.m, "up", &up3, 0), ZOXQM_OK);
  EXPECT_GE(up3 - up2, 14.0);
}

// The port of an administration listener from its start-up line; -1
// when it did not come.
int adminPort(const QmrdRouter& r, const std::string& line) {
  int port = -1;
  EXPECT_TRUE(qmtest::waitUntil(
      [&] {
        port = qmtest::loggedUrl(r.log(), line).port;
        return port > 0;
      },
      60))
      << r.log();
  return port;
}

// The hello tells the neighbour where this router's administration is:
// both listeners on loopback here, so their own address.
TEST(QmrdPeer, TheHelloCarriesTheAdministrationAddresses) {
  OneRouter r({}, {"-https", "127.0.0.1:0"});
  const int http = adminPort(r.rb, "Http interface - http://");
  const int https = adminPort(r.rb, "Https interface - https://");
  ASSERT_GT(http, 0);
  ASSERT_GT(https, 0);
  RouterPeer peer;
  Owned h(r.connect(peer, hello("peer")));
  ASSERT_NE(h.m, nullptr) << r.rb.log();
  EXPECT_EQ(qmtest::peerString(h.m, "host"), "127.0.0.1");
  EXPECT_EQ(qmtest::peerString(h.m, "hshost"), "127.0.0.1");
  zoxqm_ipport16 port = 0, hsport = 0;
  ASSERT_EQ(zoxqmMsg_GetIPPort16Ex(h.m, "port", &port, 0), ZOXQM_OK);
  ASSERT_EQ(zoxqmMsg_GetIPPort16Ex(h.m, "hsport", &hsport, 0), ZOXQM_OK);
  EXPECT_EQ(ntohs(port), http);
  EXPECT_EQ(ntohs(hsport), https);
}

// Versions and compression, decided once per connection. Here the router
// does not want compression (a router that wants it speaks compressed and
// has its own rows with a compressing peer): only a peer above 7.0 that
// asks for it is warned about; older peers are not; every one connects.
TEST(QmrdPeer, PeerVersionsConnectAndOnlyANewerPeerAskingForCompressionIsWarnedAbout) {
  struct Row {
    int vmaj, vmin, vupd;  // < 0: the field is not sent (6.6.0 then)
    bool zcpr;
    bool warned;
  } rows[] = {
      {-1, -1, -1, true, false},  // 6.6: older than compression
      {7, 0, 0, true, false},     // 7.0: also
      {7, 2, 1, true, true},     {7, 5, 0, true, true},
      {8, 4, 5, true, true},     {7, 5, 0, false, false},
  };
  OneRouter r;
  const std::string warning =
      "Warning: Could not use compression. Neighbor 'peer' requested using compression while "
      "this router is not configured to use compression.";
  size_t warnings = 0;
  uint32_t inst = 500;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.vmaj) + "." + std::to_string(row.vmin) +
                 (row.zcpr ? " zcpr" : ""));
    const size_t connected = r.rb.count("Connected to peer.");
    RouterPeer peer;
    PeerHello h = hello("peer", ++inst);
    h.vmaj = row.vmaj;
    h.vmin = row.vmin;
    h.vupd = row.vupd;
    h.zcpr = row.zcpr;
    Owned answer(r.connect(peer, h));
    ASSERT_NE(answer.m, nullptr) << r.rb.log();
    ASSERT_TRUE(qmtest::waitUntil([&] { return r.rb.count("Connected to peer.") > connected; }, 60))
        << r.rb.log();
    if (row.warned) ++warnings;
    EXPECT_EQ(r.rb.count(warning), warnings) << r.rb.log();
    // Decided once: the same hello again on the live link warns no more.
    // The close comes after it on the link: the down line follows it.
    ASSERT_TRUE(peer.sendHello(h));
    peer.close();
    ASSERT_TRUE(qmtest::waitUntil(
        [&] { return r.rb.count("Disconnected from peer (4).") == connected + 1; }, 60))
        << r.rb.log();
    EXPECT_EQ(r.rb.count(warning), warnings) << r.rb.log();
  }
}

// The router wants compression on the link: a peer above 7.0 that asks
// for it gets it; an older one, or one that does not ask, is warned about
// and gets plain frames (the reply hello reads as one).
TEST(QmrdPeer, ARouterThatWantsCompressionDecidesByThePeersVersionAndAsk) {
  struct Row {
    int vmaj, vmin;  // < 0: not sent (6.6)
    bool zcpr;
    bool compressed;
  } rows[] = {
      {-1, -1, true, false}, {7, 0, true, false}, {7, 2, false, false},
      {7, 2, true, true},    {7, 5, true, true},  {8, 4, true, true},
  };
  OneRouter r({"noneighbor rb peer", "neighbor rb peer - 0 - PORT 1 0 1"});
  const std::string warning =
      "Warning: Could not use compression because neighbor 'peer' is not configured to use "
      "compression";
  size_t warnings = 0;
  uint32_t inst = 900;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.vmaj) + "." + std::to_string(row.vmin) +
                 (row.zcpr ? " zcpr" : ""));
    const size_t connected = r.rb.count("Connected to peer.");
    RouterPeer peer;
    ASSERT_TRUE(peer.connect(r.port));
    PeerHello h = hello("peer", ++inst);
    h.vmaj = row.vmaj;
    h.vmin = row.vmin;
    h.zcpr = row.zcpr;
    ASSERT_TRUE(peer.sendHello(h));
    ASSERT_TRUE(qmtest::waitUntil([&] { return r.rb.count("Connected to peer.") > connected; }, 60))
        << r.rb.log();
    if (!row.compressed) {
      ++warnings;
      Owned answer(peer.receiveType("hello", 30));
      EXPECT_NE(answer.m, nullptr) << "plain frames";
    }
    EXPECT_EQ(r.rb.count(warning), warnings) << r.rb.log();
    peer.close();
    ASSERT_TRUE(qmtest::waitUntil(
        [&] { return r.rb.count("Disconnected from peer (4).") == connected + 1; }, 60))
        << r.rb.log();
  }
}

// A link that does not bind is closed, with its line, and the router goes
// on: a good peer connects afterwards.
struct Refusal {
  const char* what;
  std::function<void(RouterPeer&)> send;
  const char* line;  // NULL: only the close is checked
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.what; }

class QmrdRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(QmrdRefusal, TheLinkIsClosedAndLogged) {
  OneRouter r;
  RouterPeer bad;
  ASSERT_TRUE(bad.connect(r.port));
  GetParam().send(bad);
  EXPECT_TRUE(bad.closedByPeer(60)) << r.rb.log();
  if (GetParam().line != nullptr) {
    EXPECT_TRUE(r.rb.waitForLog(GetParam().line)) << GetParam().line << "\n" << r.rb.log();
  }
  RouterPeer good;
  Owned answer(r.connect(good, hello("peer")));
  EXPECT_NE(answer.m, nullptr) << r.rb.log();
  EXPECT_FALSE(r.rb.daemon().exited());
}

INSTANTIATE_TEST_SUITE_P(
    FirstMessages, QmrdRefusal,
    ::testing::Values(
        Refusal{"not a hello",
                [](RouterPeer& p) {
                  zoxqmMsg m = RouterPeer::protocol("links");
                  p.send(m);
                  zoxqmMsg_Destroy(m);
                },
                "its first message is 'links', not a hello."},
        Refusal{"data before a hello",
                [](RouterPeer& p) {
                  zoxqmMsg m = RouterPeer::protocol(nullptr, "some.data");
                  zoxqmMsg_AddU32Ex(m, "x", 1, 0);
                  p.send(m);
                  zoxqmMsg_Destroy(m);
                },
                "its first message is not a hello."},
        Refusal{"a hello without a name", [](RouterPeer& p) { p.sendHello(PeerHello{}); }, nullptr},
        Refusal{"a name of 10 KB",
                [](RouterPeer& p) { p.sendHello(hello(std::string(10240, 'a').c_str())); },
                "Invalid name."},
        Refusal{"a name with other characters",
                [](RouterPeer& p) { p.sendHello(hello("bad_name")); },
                "Rejecting connection request from 'bad_name'. Invalid name."},
        Refusal{"a neighbour nobody configured",
                [](RouterPeer& p) { p.sendHello(hello("stranger")); },
                "Rejecting connection request from 'stranger'. No such neighbor configured."},
        Refusal{"garbage bytes",
                [](RouterPeer& p) {
                  const char junk[] = "GET / HTTP/1.0\r\n\r\n";
                  p.sendBytes(junk, sizeof junk);
                },
                nullptr},
        Refusal{"a frame above the inbound limit",
                [](RouterPeer& p) {
                  const uint8_t header[] = {0x7f, 0xff, 0xff, 0xff, 0x99, 0x55, 0xEE, 0xAA};
                  p.sendBytes(header, sizeof header);
                },
                nullptr}),
    [](const ::testing::TestParamInfo<Refusal>& param) {
      std::string n;
      for (const char* p = param.param.what; *p != '\0'; ++p)
        n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return n;
    });

TEST(QmrdPeer, ReasonsForGoingDown) {
  OneRouter r;
  // 4: the peer closes its link.
  {
    RouterPeer peer;
    Owned h(r.connect(peer, hello("peer")));
    ASSERT_NE(h.m, nullptr) << r.rb.log();
    ASSERT_TRUE(r.rb.waitForLog("Connected to peer.")) << r.rb.log();
  }
  ASSERT_TRUE(r.rb.waitForLog("Disconnected from peer (4).")) << r.rb.log();

  // 8: a hello with another incarnation on the live link (the peer
  // restarted); its next hello brings it up again.
  RouterPeer peer;
  Owned h(r.connect(peer, hello("peer", 100)));
  ASSERT_NE(h.m, nullptr) << r.rb.log();
  ASSERT_TRUE(peer.sendHello(hello("peer", 101)));
  ASSERT_TRUE(r.rb.waitForLog("Disconnected from peer (8).")) << r.rb.log();
  // The router dropped that link.
  EXPECT_TRUE(peer.closedByPeer(60));

  // 7: a second link from the same address replaces the live one.
  RouterPeer first, second;
  Owned h1(r.connect(first, hello("peer", 200)));
  ASSERT_NE(h1.m, nullptr) << r.rb.log();
  Owned h2(r.connect(second, hello("peer", 200)));
  ASSERT_NE(h2.m, nullptr) << r.rb.log();
  EXPECT_TRUE(r.rb.waitForLog("Disconnected from peer (7).")) << r.rb.log();
  EXPECT_TRUE(first.closedByPeer(60));

  // A link from another address does not take the live one down.
  RouterPeer elsewhere;
  ASSERT_TRUE(elsewhere.connect(r.port, "127.0.0.1", "127.0.0.2"));
  ASSERT_TRUE(elsewhere.sendHello(hello("peer", 300)));
  EXPECT_TRUE(elsewhere.closedByPeer(60));
  EXPECT_TRUE(
      r.rb.waitForLog("Rejecting connection request from 'peer' at 127.0.0.2: neighbor "
                      "is already connected from 127.0.0.1."))
      << r.rb.log();
  Owned still(second.receiveType("hello", 60));
  EXPECT_NE(still.m, nullptr) << "the live link stays";
  EXPECT_EQ(r.rb.count("Disconnected from peer (7)."), 1u) << r.rb.log();
}

TEST(QmrdPeer, BadFieldsOfAHelloAffectOnlyThatHello) {
  OneRouter r;
  RouterPeer peer;
  ASSERT_TRUE(peer.connect(r.port));
  struct Bad {
    const char* field;
    std::function<void(zoxqmMsg)> add;
  };
  const std::vector<Bad> bad = {
      {"vmaj", [](zoxqmMsg m) { zoxqmMsg_AddStringEx(m, "vmaj", "8", 0); }},
      {"inst", [](zoxqmMsg m) { zoxqmMsg_AddU8Ex(m, "inst", 3, 0); }},
      {"up", [](zoxqmMsg m) { zoxqmMsg_AddF64Ex(m, "up", NAN, 0); }},
  };
  // The first binds the link (its name is right); none of them connects.
  for (const Bad& b : bad) {
    zoxqmMsg m = RouterPeer::protocol("hello");
    zoxqmMsg_AddStringEx(m, "name", "peer", 0);
    b.add(m);
    ASSERT_TRUE(peer.send(m));
    zoxqmMsg_Destroy(m);
    const std::string line =
        std::string("Ignoring hello from peer: field '") + b.field + "' is not valid.";
    EXPECT_TRUE(r.rb.waitForLog(line)) << line << "\n" << r.rb.log();
  }
  EXPECT_EQ(r.rb.log().find("Connected to peer."), std::string::npos);
  // An unknown kind is ignored, and a good hello connects on the same link.
  zoxqmMsg odd = RouterPeer::protocol("zzz");
  ASSERT_TRUE(peer.send(odd));
  zoxqmMsg_Destroy(odd);
  ASSERT_TRUE(peer.sendHello(hello("peer")));
  EXPECT_TRUE(r.rb.waitForLog("Connected to peer.")) << r.rb.log();
}

// A neighbour that stops reading is taken down when its backlog passes the
// limit; floods from another neighbour fill it.
TEST(QmrdPeer, AStalledNeighbourGoesDownAtTheBacklogLimit) {
  OneRouter r(
      {"neighbor rb inj - 0 - PORT 1 0 0", "neighbor rb stall - 0 - PORT 1 0 0", "limit rb 64"});
  RouterPeer stall, inj;
  ASSERT_TRUE(stall.connect(r.port, "127.0.0.1", nullptr, 4096));
  ASSERT_TRUE(stall.sendHello(hello("stall")));
  Owned h(r.connect(inj, hello("inj")));
  ASSERT_NE(h.m, nullptr) << r.rb.log();
  ASSERT_TRUE(r.rb.waitForLog("Connected to stall.")) << r.rb.log();
  const std::vector<char> payload(32768, 'x');
  bool down = false;
  for (uint32_t rid = 1; rid <= 4096 && !down; ++rid) {
    zoxqmMsg m = RouterPeer::protocol("f_big");
    zoxqmMsg_AddU8Ex(m, "hop", 1, 0);
    zoxqmMsg_AddU32Ex(m, "rid", rid, 0);
    zoxqmMsg_AddOpaqueEx(m, "pad", payload.data(), static_cast<zoxqm_u32>(payload.size()), 0);
    ASSERT_TRUE(inj.send(m));
    zoxqmMsg_Destroy(m);
    if (rid % 64 == 0)
      down = r.rb.waitForLog("Disconnected from stall due to excessive backlog.", 1);
  }
  EXPECT_TRUE(r.rb.waitForLog("Disconnected from stall due to excessive backlog.")) << r.rb.log();
  // The router itself holds no more than the limit per neighbour: it
  // still answers the other one.
  ASSERT_TRUE(inj.sendHello(hello("inj", 999)));
  EXPECT_TRUE(r.rb.waitForLog("Disconnected from inj (8).")) << r.rb.log();
}

// Compression asked for by a peer that this router does not want.
TEST(QmrdPeer, CompressionThatOnlyThePeerWantsIsWarnedAbout) {
  OneRouter r;
  RouterPeer peer;
  PeerHello h = hello("peer");
  h.zcpr = true;
  Owned answer(r.connect(peer, h));
  ASSERT_NE(answer.m, nullptr) << r.rb.log();
  EXPECT_TRUE(r.rb.waitForLog(
      "Warning: Could not use compression. Neighbor 'peer' requested using compression while "
      "this router is not configured to use compression."))
      << r.rb.log();
}

TEST(QmrdPeer, ANeighbourUsingTheRoutersNameIsReportedAndNeverEndsIt) {
  OneRouter r;
  RouterPeer peer;
  Owned h(r.connect(peer, hello("peer")));
  ASSERT_NE(h.m, nullptr) << r.rb.log();
  // A hello with the router's own name: the text, and one identity flood.
  ASSERT_TRUE(peer.sendHello(hello("rb")));
  Owned id(peer.receiveType("f_id", 30));
  ASSERT_NE(id.m, nullptr) << r.rb.log();
  EXPECT_EQ(qmtest::peerString(id.m, "name"), "rb");
  uint8_t hop = 0;
  ASSERT_EQ(zoxqmMsg_GetU8Ex(id.m, "hop", &hop, 0), ZOXQM_OK);
  EXPECT_EQ(hop, 1);
  EXPECT_TRUE(
      r.rb.waitForLog("Configuration error. Router name 'rb' is not globally unique. "
                      "Neighbor 'peer' claims to have that name."))
      << r.rb.log();

  // An identity flood naming rb from an older router: rb is the younger,
  // says so, and keeps running; a second one within the minute is quiet.
  ASSERT_TRUE(peer.sendFlood("f_id", 1, 5001, {"rb"}, 1000000));
  ASSERT_TRUE(peer.sendFlood("f_id", 1, 5002, {"rb"}, 1000000));
  // From a younger router: the severe line.
  ASSERT_TRUE(peer.sendFlood("f_id", 1, 5003, {"other", "rb"}, 0));
  EXPECT_TRUE(r.rb.waitForLog("Detected severe configuration error. Name rb is not unique."))
      << r.rb.log();
  EXPECT_EQ(r.rb.count("Detected unrecoverable configuration error. Name rb is not unique."), 1u)
      << r.rb.log();
  EXPECT_EQ(r.rb.log().find("Shutting down"), std::string::npos);
  EXPECT_FALSE(r.rb.daemon().exited());
  EXPECT_TRUE(r.rb.waitForLog("\tother")) << r.rb.log();
}

// Three routers in a chain, a scripted neighbour at each end.
TEST(QmrdFloods, AChainRelaysEachFloodOnceAndStopsAtTheHopLimit) {
  const int pa = qmtest::freeTcpPort(), pb = qmtest::freeTcpPort(), pc = qmtest::freeTcpPort();
  QmrdRouter ra("ra"), rb("rb"), rc("rc");
  std::string out;
  const std::string a = std::to_string(pa), b = std::to_string(pb), c = std::to_string(pc);
  ASSERT_TRUE(ra.configure({"router ra", "logging 1", "neighbor ra inj - 0 - " + a + " 1 0 0",
                            "neighbor ra rb 127.0.0.1 " + b + " - 0 1 0 0"},
                           &out))
      << out;
  ASSERT_TRUE(rb.configure({"router rb", "logging 1", "neighbor rb ra - 0 - " + b + " 1 0 0",
                            "neighbor rb rc 127.0.0.1 " + c + " - 0 1 0 0"},
                           &out))
      << out;
  // Two neighbours share rc's port.
  ASSERT_TRUE(rc.configure({"router rc", "logging 1", "neighbor rc rb - 0 - " + c + " 1 0 0",
                            "neighbor rc sink - 0 - " + c + " 1 0 0"},
                           &out))
      << out;
  ASSERT_TRUE(rc.start()) << rc.log();
  ASSERT_TRUE(rb.start()) << rb.log();
  ASSERT_TRUE(ra.start()) << ra.log();
  ASSERT_TRUE(ra.waitForLog("Connected to rb.")) << ra.log();
  ASSERT_TRUE(rc.waitForLog("Connected to rb.")) << rc.log();
  RouterPeer inj, sink;
  ASSERT_TRUE(inj.connect(pa) && inj.sendHello(hello("inj")));
  Owned hi(inj.receiveType("hello", 30));
  ASSERT_NE(hi.m, nullptr) << ra.log();
  ASSERT_TRUE(sink.connect(pc) && sink.sendHello(hello("sink")));
  Owned hs(sink.receiveType("hello", 30));
  ASSERT_NE(hs.m, nullptr) << rc.log();

  // The next f_ message the sink gets: its rid and hop.
  auto nextFlood = [&](uint32_t* rid, uint8_t* hop) {
    Owned m(sink.receiveType("f_test", 60));
    if (m.m == nullptr) return false;
    return zoxqmMsg_GetU32Ex(m.m, "rid", rid, 0) == ZOXQM_OK &&
           zoxqmMsg_GetU8Ex(m.m, "hop", hop, 0) == ZOXQM_OK;
  };
  uint32_t rid = 0;
  uint8_t hop = 0;
  ASSERT_TRUE(inj.sendFlood("f_test", 1, 1001));
  ASSERT_TRUE(nextFlood(&rid, &hop)) << ra.log() << rb.log() << rc.log();
  EXPECT_EQ(rid, 1001u);
  EXPECT_EQ(hop, 4) << "one hop more at each router";
  // The same id again is dropped at the first router; hop 63 leaves ra as
  // 64 and rb discards it. The marker after them is the next to arrive.
  ASSERT_TRUE(inj.sendFlood("f_test", 1, 1001));
  ASSERT_TRUE(inj.sendFlood("f_test", 63, 1002));
  ASSERT_TRUE(inj.sendFlood("f_test", 1, 1003));
  ASSERT_TRUE(nextFlood(&rid, &hop));
  EXPECT_EQ(rid, 1003u);
  // A flood coming back to a router that relayed it is dropped by its id;
  // the marker after it travels the other way.
  ASSERT_TRUE(sink.sendFlood("f_test", 1, 1003));
  ASSERT_TRUE(sink.sendFlood("f_test", 1, 1005));
  Owned back(inj.receiveType("f_test", 60));
  ASSERT_NE(back.m, nullptr);
  ASSERT_EQ(zoxqmMsg_GetU32Ex(back.m, "rid", &rid, 0), ZOXQM_OK);
  EXPECT_EQ(rid, 1005u);
  for (QmrdRouter* r : {&ra, &rb, &rc})
    EXPECT_EQ(r->daemon().stop(SIGTERM), 0) << r->daemon().errorOutput() << r->log();
}

}  // namespace

namespace {

// Four routers in a ring: a flood reaches the far side along two paths and
// is relayed to its scripted neighbour once.
TEST(QmrdFloods, ARingRelaysEachFloodOnce) {
  const int pa = qmtest::freeTcpPort(), pb = qmtest::freeTcpPort(), pc = qmtest::freeTcpPort(),
            pd = qmtest::freeTcpPort();
  const std::string a = std::to_string(pa), b = std::to_string(pb), c = std::to_string(pc),
                    d = std::to_string(pd);
  QmrdRouter ra("ra"), rb("rb"), rc("rc"), rd("rd");
  std::string out;
  // Each connects to the next and listens for the one before.
  ASSERT_TRUE(ra.configure(
      {"router ra", "logging 1", "neighbor ra inj - 0 - " + a + " 1 0 0",
       "neighbor ra rd - 0 - " + a + " 1 0 0", "neighbor ra rb 127.0.0.1 " + b + " - 0 1 0 0"},
      &out))
      << out;
  ASSERT_TRUE(rb.configure({"router rb", "logging 1", "neighbor rb ra - 0 - " + b + " 1 0 0",
                            "neighbor rb rc 127.0.0.1 " + c + " - 0 1 0 0"},
                           &out))
      << out;
  ASSERT_TRUE(rc.configure(
      {"router rc", "logging 1", "neighbor rc rb - 0 - " + c + " 1 0 0",
       "neighbor rc sink - 0 - " + c + " 1 0 0", "neighbor rc rd 127.0.0.1 " + d + " - 0 1 0 0"},
      &out))
      << out;
  ASSERT_TRUE(rd.configure({"router rd", "logging 1", "neighbor rd rc - 0 - " + d + " 1 0 0",
                            "neighbor rd ra 127.0.0.1 " + a + " - 0 1 0 0"},
                           &out))
      << out;
  for (QmrdRouter* r : {&ra, &rb, &rc, &rd}) ASSERT_TRUE(r->start()) << r->log();
  ASSERT_TRUE(ra.waitForLog("Connected to rb.")) << ra.log();
  ASSERT_TRUE(ra.waitForLog("Connected to rd.")) << ra.log();
  ASSERT_TRUE(rc.waitForLog("Connected to rb.")) << rc.log();
  ASSERT_TRUE(rc.waitForLog("Connected to rd.")) << rc.log();
  RouterPeer inj, sink;
  ASSERT_TRUE(inj.connect(pa) && inj.sendHello(hello("inj")));
  Owned hi(inj.receiveType("hello", 30));
  ASSERT_NE(hi.m, nullptr) << ra.log();
  ASSERT_TRUE(sink.connect(pc) && sink.sendHello(hello("sink")));
  Owned hs(sink.receiveType("hello", 30));
  ASSERT_NE(hs.m, nullptr) << rc.log();

  ASSERT_TRUE(inj.sendFlood("f_test", 1, 7001));
  ASSERT_TRUE(inj.sendFlood("f_test", 1, 7002));
  // 7001 once, then 7002: a second copy of 7001 would come between them.
  for (uint32_t expected : {7001u, 7002u}) {
    Owned m(sink.receiveType("f_test", 60));
    ASSERT_NE(m.m, nullptr) << rc.log();
    uint32_t rid = 0;
    ASSERT_EQ(zoxqmMsg_GetU32Ex(m.m, "rid", &rid, 0), ZOXQM_OK);
    EXPECT_EQ(rid, expected);
  }
  // The copy that went round the ring came back to ra and stopped there:
  // inj never gets its own flood.
  ASSERT_TRUE(sink.sendFlood("f_test", 1, 7003));
  Owned back(inj.receiveType("f_test", 60));
  ASSERT_NE(back.m, nullptr);
  uint32_t rid = 0;
  ASSERT_EQ(zoxqmMsg_GetU32Ex(back.m, "rid", &rid, 0), ZOXQM_OK);
  EXPECT_EQ(rid, 7003u);
}

}  // namespace
