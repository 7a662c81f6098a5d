// ctest-labels: unit concurrency
// ctest-timeout: 300
// Neighbour links of a router instance in this process, with real sockets
// on loopback and a scripted neighbour, while router time runs by hand:
// the retries and host look-ups of an unconnected neighbour, the hello
// deadline, the heartbeat, the daily flood timer, a removed neighbour, a
// refused send, a local port shared by two neighbours, and the bounds of
// what connections without a configured name can make a router hold.
#include "qmd/router/neighbor_links.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "qmd/process/options.h"
#include "qmd/router/router_config.h"
#include "qmd/router/router_floods.h"
#include "qmd/router/router_link_fixture.hpp"
#include "qmd/router/router_protocol.h"
#include "router_peer.hpp"
#include "test_ports.hpp"

namespace {

using qmtest::PeerHello;
using qmtest::RouterPeer;

// A loopback TCP port that nothing listens on now, reserved for this process.
zoxqm_u16 unusedPort() { return static_cast<zoxqm_u16>(qmtest::freeTcpPort()); }

PeerHello hello(const char* name, uint32_t inst = 77) {
  PeerHello h;
  h.name = name;
  h.inst = inst;
  return h;
}

class NeighborLinkTest : public RouterLinkFixture {
 protected:
  NeighborLinkTest() { debugBits_ = zoxqm_u64{1} << kRouterDebugConnections; }

  zoxqm_u32 slotOf(const char* name) {
    return under([&] { return findNeighborSlot(ra_, name); });
  }
  bool linked(const char* name) {
    return under([&] {
      const zoxqm_u32 s = findNeighborSlot(ra_, name);
      return s != 0 && ra_->slots[s].ipq != nullptr;
    });
  }
  size_t waitingLinks() {
    return under([&] { return ra_->incoming.size(); });
  }
  // A passive neighbour "peer" on a local port, connected by a scripted
  // one that said hello.
  void connectPeer(LogCapture& log, zoxqm_u16 port, RouterPeer& p, const char* name = "peer") {
    ASSERT_TRUE(p.connect(port));
    ASSERT_TRUE(p.sendHello(hello(name)));
    const std::string line = std::string("Connected to ") + name + ".";
    ASSERT_TRUE(WaitFor([&] { return log.contains(line); }, 60)) << log.text();
  }
};

// Hellos go out every 15 s; to a neighbour without a link each one is a
// retry: a connect on every second, a host look-up on every fourth, and
// both again at once after a link was dropped.
TEST_F(NeighborLinkTest, AnUnconnectedNeighbourIsRetriedEverySecondSendAndLookedUpEveryFourth) {
  const zoxqm_u16 port = unusedPort();
  LogCapture log;
  ASSERT_QM_OK(addNeighbor("ra", "nb", "localhost", port, nullptr, 0, 1, false, nullptr, false,
                           false, nullptr, 0));
  const std::string connect = "Starting connection to nb.";
  const std::string lookup = "Interpreting localhost.";
  EXPECT_EQ(log.count(connect), 1u) << "the slot's own first connect";
  advanceVirtualTime(3);  // the first hello
  for (size_t sends = 1; sends <= 9; ++sends) {
    SCOPED_TRACE(sends);
    EXPECT_EQ(log.count(connect), 1 + (sends + 1) / 2) << log.text();
    EXPECT_EQ(log.count(lookup), (sends + 3) / 4) << log.text();
    advanceVirtualTime(15);
  }
  // Ten sends so far: the next is the eleventh (count 10), a connect. A
  // neighbour that listens now gets a link, which then drops.
  RouterPeer& nb = newPeer();
  ASSERT_TRUE(nb.listen(port));
  advanceVirtualTime(15);
  ASSERT_TRUE(nb.acceptListened(60));
  ASSERT_TRUE(WaitFor([&] { return linked("nb"); }, 60)) << log.text();
  advanceVirtualTime(15);
  zoxqmMsg h = nb.receiveType("hello", 60);
  ASSERT_NE(h, nullptr) << "hellos go on the link now";
  zoxqmMsg_Destroy(h);
  nb.close();
  ASSERT_TRUE(WaitFor([&] { return !linked("nb"); }, 60)) << log.text();
  const size_t connects = log.count(connect), lookups = log.count(lookup);
  advanceVirtualTime(15);
  EXPECT_EQ(log.count(connect), connects + 1) << "the count starts again at 0";
  EXPECT_EQ(log.count(lookup), lookups + 1);
}

// A connection that never says hello is closed 60 s of router time after
// it was accepted, whatever the hello interval (the hello timer once
// checked, so a 60 s interval kept it up to two minutes); one that says
// hello in time stays.
TEST_F(NeighborLinkTest, AConnectionWithoutAHelloIsClosedAfterAMinute) {
  for (zoxqm_u32 interval : {15u, 60u}) {
    SCOPED_TRACE("hello interval " + std::to_string(interval));
    // Both rows' silent links come from 127.0.0.1: the limiter would hold
    // the second row's line back within the minute.
    routerForgetInputLines();
    entered([&](RouterInstance* instance) {
      routerManager()->helloInterval = interval;
      if (instance->helloIntervalSet) resetTimer(instance->helloTimer, interval);
    });
    const zoxqm_u16 port = unusedPort();
    const std::string name = "peer" + std::to_string(interval);
    ASSERT_QM_OK(addNeighbor("ra", name.c_str(), nullptr, 0, nullptr, port, 1, false, nullptr,
                             false, false, nullptr, 0));
    LogCapture log;
    RouterPeer& silent = newPeer();
    ASSERT_TRUE(silent.connect(port));
    ASSERT_TRUE(WaitFor([&] { return waitingLinks() == 1; }, 60));
    advanceVirtualTime(45);
    RouterPeer& talker = newPeer();
    connectPeer(log, port, talker, name.c_str());
    advanceVirtualTime(14);  // 59 s after the accept
    EXPECT_FALSE(silent.closedByPeer(0.2));
    advanceVirtualTime(2);  // 61 s
    EXPECT_TRUE(silent.closedByPeer(60));
    EXPECT_TRUE(log.contains("Closing connection from 127.0.0.1: no hello within 60 seconds."))
        << log.text();
    EXPECT_EQ(waitingLinks(), 0u);
    EXPECT_TRUE(linked(name.c_str()));
  }
}

// Checks every 5 s: the 14th without input takes the neighbour down, and
// input in between starts the count again.
TEST_F(NeighborLinkTest, ASilentNeighbourGoesDownAtTheFourteenthCheck) {
  const zoxqm_u16 port = unusedPort();
  ASSERT_QM_OK(addNeighbor("ra", "peer", nullptr, 0, nullptr, port, 1, false, nullptr, false, false,
                           nullptr, 0));
  LogCapture log;
  RouterPeer& peer = newPeer();
  connectPeer(log, port, peer);
  const std::string down = "Disconnected from peer due to absence of heartbeats.";
  advanceVirtualTime(60);  // 12 silent checks
  // Something from the peer, read before the next check: the router's own
  // name in a hello is an input it logs.
  ASSERT_TRUE(peer.sendHello(hello("ra")));
  ASSERT_TRUE(WaitFor([&] { return log.contains("Router name 'ra' is not globally unique"); }, 60))
      << log.text();
  advanceVirtualTime(65);  // one check saw input, then 12 silent ones
  EXPECT_FALSE(log.contains(down)) << log.text();
  advanceVirtualTime(5);
  EXPECT_FALSE(log.contains(down)) << "13 silent checks: " << log.text();
  advanceVirtualTime(5);
  EXPECT_TRUE(log.contains(down)) << log.text();
  EXPECT_TRUE(peer.closedByPeer(60));
}

// Discards at the hop limit are reported once a day; an id is forgotten
// once it is a day old, and a younger one is kept.
TEST_F(NeighborLinkTest, TheDailyFloodTimerReportsDiscardsAndForgetsOldIds) {
  ASSERT_QM_OK(
      addNeighbor("ra", "nb", nullptr, 0, nullptr, 0, 1, false, nullptr, false, false, nullptr, 0));
  const zoxqm_u32 nb = slotOf("nb");
  ASSERT_NE(nb, 0u);
  auto flood = [&](zoxqm_u8 hop, zoxqm_u32 rid) {
    entered([&](RouterInstance* instance) {
      zoxqmMsg m = RouterPeer::protocol("f_test");
      ASSERT_QM_OK(zoxqmMsg_AddU8Ex(m, "hop", hop, 0));
      ASSERT_QM_OK(zoxqmMsg_AddU32Ex(m, "rid", rid, 0));
      routerDispatch(instance, nb, "f_test", m);
      zoxqmMsg_Destroy(m);
    });
  };
  auto known = [&](zoxqm_u32 rid) { return under([&] { return floodIdKnown(ra_, rid); }); };
  LogCapture log;
  advanceVirtualTime(10);
  flood(1, 7);
  flood(64, 8);
  flood(200, 9);
  EXPECT_TRUE(known(7));
  EXPECT_FALSE(known(8)) << "discarded before its id is read";
  advanceVirtualTime(3600);
  flood(1, 10);
  advanceVirtualTime(86400 - 3610);  // the timer's first day
  EXPECT_EQ(log.count("2 flood discards in past 86400 secs."), 1u) << log.text();
  EXPECT_TRUE(known(7)) << "86390 s old";
  advanceVirtualTime(86400);
  EXPECT_FALSE(known(7));
  EXPECT_FALSE(known(10));
  EXPECT_EQ(log.count("flood discards in past"), 1u) << "none discarded since";
  // A forgotten id is new again.
  flood(1, 7);
  EXPECT_TRUE(known(7));
}

// Many distinct ids: the map stays at its bound, the oldest going first.
TEST_F(NeighborLinkTest, FloodIdsAreBounded) {
  ASSERT_QM_OK(
      addNeighbor("ra", "nb", nullptr, 0, nullptr, 0, 1, false, nullptr, false, false, nullptr, 0));
  const zoxqm_u32 nb = slotOf("nb");
  entered([&](RouterInstance* instance) {
    // The real bound in the default build; a smaller one where the
    // sanitizers make a million floods take minutes.
    if (kInstrumented) instance->maxFloodIds = 10000;
    const size_t bound = instance->maxFloodIds;
    zoxqmMsg m = RouterPeer::protocol("f_test");
    ASSERT_QM_OK(zoxqmMsg_AddU8Ex(m, "hop", 1, 0));
    ASSERT_QM_OK(zoxqmMsg_AddU32Ex(m, "rid", 0, 0));
    for (zoxqm_u32 rid = 1; rid <= bound + 10; ++rid) {
      ASSERT_QM_OK(zoxqmMsg_UpdateU8Ex(m, "hop", 1, 0));
      ASSERT_QM_OK(zoxqmMsg_UpdateU32Ex(m, "rid", rid, 0));
      routerDispatch(instance, nb, "f_test", m);
    }
    zoxqmMsg_Destroy(m);
    EXPECT_EQ(instance->floodIds.size(), bound);
    EXPECT_EQ(instance->floodQueue.size(), bound);
    EXPECT_FALSE(floodIdKnown(instance, 10));
    EXPECT_TRUE(floodIdKnown(instance, 11));
    EXPECT_TRUE(floodIdKnown(instance, bound + 10));
  });
}

// Taken down by its removal (3), and by a send its link refused (6).
TEST_F(NeighborLinkTest, ARemovedNeighbourAndARefusedSendTakeTheLinkDown) {
  const zoxqm_u16 port = unusedPort();
  ASSERT_QM_OK(addNeighbor("ra", "peer", nullptr, 0, nullptr, port, 1, false, nullptr, false, false,
                           nullptr, 0));
  ASSERT_QM_OK(addNeighbor("ra", "other", nullptr, 0, nullptr, port, 1, false, nullptr, false,
                           false, nullptr, 0));
  LogCapture log;
  RouterPeer& peer = newPeer();
  connectPeer(log, port, peer);
  ASSERT_QM_OK(removeNeighbor("ra", "peer"));
  EXPECT_TRUE(log.contains("Disconnected from peer (3).")) << log.text();
  EXPECT_TRUE(peer.closedByPeer(60));

  RouterPeer& other = newPeer();
  connectPeer(log, port, other, "other");
  // The peer closes while the test holds an entry, so the router cannot
  // see the close yet: the first send is taken (and answered by a reset),
  // a later one is refused, and the refusal takes the neighbour down when
  // the inner entry hands the sends over.
  entered([&](RouterInstance* instance) {
    other.close();
    const zoxqm_u32 slot = findNeighborSlot(instance, "other");
    for (int i = 0; i < 50 && !log.contains("Disconnected from other"); ++i) {
      entered([&](RouterInstance* inner) { sendHello(inner, slot); });
      usleep(2000);
    }
  });
  EXPECT_TRUE(log.contains("Disconnected from other (6).")) << log.text();
}

// Two neighbours share a local port: it listens until both are gone. A
// neighbour of another kind cannot have it.
TEST_F(NeighborLinkTest, ASharedPortListensUntilItsLastNeighbourGoes) {
  const zoxqm_u16 port = unusedPort();
  ASSERT_QM_OK(addNeighbor("ra", "na", nullptr, 0, nullptr, port, 1, false, nullptr, false, false,
                           nullptr, 0));
  ASSERT_QM_OK(addNeighbor("ra", "nb", nullptr, 0, nullptr, port, 1, false, nullptr, false, false,
                           nullptr, 0));
  char error[256] = {};
  EXPECT_EQ(addNeighbor("ra", "nc", nullptr, 0, nullptr, port, 1, false, nullptr, true, false,
                        error, sizeof error),
            ZOXQM_ARG_CONFLICT);
  EXPECT_STREQ(error,
               "The local port you specified is already specialized to handle a different type of "
               " connections. Please select another local port.");
  LogCapture log;
  ASSERT_QM_OK(removeNeighbor("ra", "na"));
  RouterPeer& nb = newPeer();
  connectPeer(log, port, nb, "nb");
  ASSERT_QM_OK(removeNeighbor("ra", "nb"));
  EXPECT_TRUE(nb.closedByPeer(60));
  RouterPeer late;
  EXPECT_FALSE(late.connect(port)) << "nobody listens any more";
  // Accept-any on the port keeps it when the last neighbour goes.
  ASSERT_QM_OK(addNeighbor("ra", "na", nullptr, 0, nullptr, port, 1, false, nullptr, false, false,
                           nullptr, 0));
  ASSERT_QM_OK(enableAcceptAny("ra", nullptr, port, 1, false, nullptr, 0));
  ASSERT_QM_OK(removeNeighbor("ra", "na"));
  RouterPeer& stranger = newPeer();
  connectPeer(log, port, stranger, "stranger");
}

// A flood of connections that never say hello on the accept-any port: a
// bound's worth wait, every other one is closed at once, and a configured
// neighbour on its own port connects meanwhile.
TEST_F(NeighborLinkTest, AFloodOnOnePortLeavesANeighbourOnAnotherConnecting) {
  const zoxqm_u16 floodPort = unusedPort(), port = unusedPort();
  ASSERT_QM_OK(enableAcceptAny("ra", "127.0.0.1", floodPort, 1, false, nullptr, 0));
  ASSERT_QM_OK(addNeighbor("ra", "peer", nullptr, 0, nullptr, port, 1, false, nullptr, false, false,
                           nullptr, 0));
  size_t bound = 0;
  entered([&](RouterInstance* instance) {
    if (kInstrumented) instance->maxIncomingLinks = 32;
    bound = instance->maxIncomingLinks;
  });
  // Within the listen backlog (511), so that no connect waits out SYN
  // retries: every one reaches the router at once.
  const size_t flood = kInstrumented ? 200 : 500;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(floodPort);
  std::vector<int> fds;
  for (size_t i = 0; i < flood; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    const int rc = connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << strerror(errno);
  }
  LogCapture log;
  RouterPeer& peer = newPeer();
  connectPeer(log, port, peer);
  // Every connection past the bound is closed by the router, the bound's
  // worth wait for their hello.
  auto closed = [&] {
    size_t n = 0;
    for (int fd : fds) {
      char byte;
      const ssize_t r = recv(fd, &byte, 1, MSG_PEEK);
      n += r == 0 || (r < 0 && errno == ECONNRESET);
    }
    return n;
  };
  EXPECT_TRUE(WaitFor([&] { return closed() == flood - bound; }, 120)) << closed();
  EXPECT_EQ(waitingLinks(), bound);
  EXPECT_TRUE(linked("peer"));
  for (int fd : fds) close(fd);
}

// Connections that name nobody configured: at most 256 wait for a hello
// and accept-any makes at most 1,024 slots; beyond, connections are closed
// and counted in one line a minute. Slots freed by their links are made
// again.
TEST_F(NeighborLinkTest, AcceptAnyAndWaitingConnectionsAreBounded) {
  const zoxqm_u16 port = unusedPort();
  ASSERT_QM_OK(enableAcceptAny("ra", "127.0.0.1", port, 1, false, nullptr, 0));
  // The real bounds in the default build; smaller ones where the sanitizers
  // make a thousand links take minutes.
  size_t maxIncoming = kMaxIncomingLinks;
  zoxqm_u32 maxSlots = kMaxUnconfiguredSlots;
  entered([&](RouterInstance* instance) {
    if (kInstrumented) {
      instance->maxIncomingLinks = 32;
      instance->maxUnconfiguredSlots = 64;
    }
    maxIncoming = instance->maxIncomingLinks;
    maxSlots = instance->maxUnconfiguredSlots;
  });
  LogCapture log;
  std::vector<std::unique_ptr<RouterPeer>> waiting;
  for (size_t i = 0; i < maxIncoming; ++i) {
    waiting.push_back(std::make_unique<RouterPeer>());
    ASSERT_TRUE(waiting.back()->connect(port));
  }
  ASSERT_TRUE(WaitFor([&] { return waitingLinks() == maxIncoming; }, 60)) << log.text();
  RouterPeer extra;
  ASSERT_TRUE(extra.connect(port));
  EXPECT_TRUE(extra.closedByPeer(60));
  // Logged after the close.
  EXPECT_TRUE(WaitFor(
      [&] {
        return log.contains(
            "Refused 1 neighbor connections: too many connections have not said hello.");
      },
      60))
      << log.text();
  waiting.clear();
  ASSERT_TRUE(WaitFor([&] { return waitingLinks() == 0; }, 60));

  std::vector<std::unique_ptr<RouterPeer>> named;
  for (zoxqm_u32 i = 0; i < maxSlots; ++i) {
    named.push_back(std::make_unique<RouterPeer>());
    ASSERT_TRUE(named.back()->connect(port));
    ASSERT_TRUE(named.back()->sendHello(hello(("n" + std::to_string(i)).c_str())));
    // Fewer at a time than may wait for their hello: a listener takes a
    // burst at once, and those past the bound would be refused.
    if ((i + 1) % 16 == 0) {
      ASSERT_TRUE(
          WaitFor([&] { return under([&] { return ra_->unconfiguredSlots; }) == i + 1; }, 60));
    }
  }
  ASSERT_TRUE(
      WaitFor([&] { return under([&] { return ra_->unconfiguredSlots; }) == maxSlots; }, 60));
  RouterPeer over;
  ASSERT_TRUE(over.connect(port));
  ASSERT_TRUE(over.sendHello(hello("over")));
  EXPECT_TRUE(over.closedByPeer(60));
  EXPECT_EQ(slotOf("over"), 0u);
  EXPECT_EQ(log.count("Refused "), 1u) << "within the minute: counted, not logged";
  advanceVirtualTime(61);
  RouterPeer again;
  ASSERT_TRUE(again.connect(port));
  ASSERT_TRUE(again.sendHello(hello("again")));
  EXPECT_TRUE(again.closedByPeer(60));
  EXPECT_TRUE(WaitFor(
      [&] {
        return log.contains("Refused 2 neighbor connections: too many unconfigured neighbors.");
      },
      60))
      << log.text();
  // One link ends: its slot goes, and a new name finds room.
  named.front()->close();
  ASSERT_TRUE(WaitFor([&] { return slotOf("n0") == 0; }, 60));
  // Its room comes back once the subscriptions' pass has let go of it.
  advanceVirtualTime(1);
  RouterPeer& fresh = newPeer();
  connectPeer(log, port, fresh, "fresh");
}

// The router fixture's own tear-down, with nothing waited for by the test:
// a link just up and its neighbour hanging up as the test ends, so that
// the shutdown runs while the link's callbacks still hold the instance on
// the library's threads. The manager goes only once they gave it back.
class LinkAtTearDownTest : public RouterFixture {
 protected:
  void SetUp() override {
    RouterFixture::SetUp();
    installVirtualTime(1.8e9);
    gDaemonOptions.idle = false;
    ASSERT_QM_OK(setLoggingFlags(1, nullptr, 0));
  }
  void TearDown() override {
    RouterFixture::TearDown();
    uninstallVirtualTime();
  }
};

TEST_F(LinkAtTearDownTest, TheManagerOutlivesTheCallbacksOfALiveLink) {
  ASSERT_QM_OK(addRouter("ra", 0, nullptr, 0));
  const zoxqm_u16 port = unusedPort();
  ASSERT_QM_OK(addNeighbor("ra", "peer", nullptr, 0, nullptr, port, 1, false, nullptr, false, false,
                           nullptr, 0));
  LogCapture log;
  RouterPeer peer;
  ASSERT_TRUE(peer.connect(port));
  ASSERT_TRUE(peer.sendHello(hello("peer")));
  ASSERT_TRUE(WaitFor([&] { return log.contains("Connected to peer."); }, 60)) << log.text();
  advanceVirtualTime(3);  // a hello on the link too
}

}  // namespace
