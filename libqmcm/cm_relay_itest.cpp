// ctest-labels: integration
// ctest-timeout: 600
//
// Certified transports through a relay agent, in separate processes on one
// qmd from the build: the stand-in (tests/support/relay_agent.cpp, a
// fixture on libzoxqmcm64) and cm_probe programs that name it. The
// stand-in's record of what reached it is the main observation point; the
// probes print their advisories.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cm_probe_client.hpp"
#include "libqm/store/dr_testkit.hpp"
#include "libqmcm/cm_ledger_records.hpp"
#include "probe_client.hpp"
#include "qm_test.hpp"
#include "qmd_fixture.hpp"

namespace {

using qmtest::Probe;
using qmtest::QmdDaemon;

constexpr const char* kAgent = "relay.agent";
const std::string kConnected = "advisory _QM.INFO.QMCM.RELAY.CONNECTED.relay.agent";
const std::string kDisconnected = "advisory _QM.INFO.QMCM.RELAY.DISCONNECTED.relay.agent";

size_t countSeen(const Probe& p, const std::string& prefix) { return p.seen(prefix).size(); }

// Reads whatever the program says for `seconds` (lines land in seen()).
void drain(Probe& p, double seconds) { p.readFor(seconds); }

struct RelayRig {
  explicit RelayRig(std::vector<std::string> env = {}) : env_(std::move(env)) {
    if (!qmd.start()) return;
    daemon = "tcp:127.0.0.1:" + std::to_string(qmd.port());
    agent = std::make_unique<Probe>(RELAY_AGENT, daemon, env_, std::vector<std::string>{}, "7600",
                                    "127.0.0.1", std::vector<std::string>{kAgent});
    ok = agent->started();
  }
  // A cm_probe with a certified transport of `name` through the agent.
  std::unique_ptr<Probe> client(const std::string& name, const std::string& options = "") {
    auto p = std::make_unique<Probe>(CM_PROBE, daemon, env_);
    if (!p->started()) return nullptr;
    p->command("create " + name + " -relay " + kAgent + " " + options);
    if (p->waitFor("created") != "created " + name + " 0") return nullptr;
    return p;
  }
  QmdDaemon qmd;
  std::string daemon;
  std::unique_ptr<Probe> agent;
  bool ok = false;

 private:
  std::vector<std::string> env_;
};

// Connect: CON first (stored until the agent's inbox is known), then, on
// its acknowledgement, CONNECTED, STT naming only user listeners and DAP
// with one "unack" per send subject. A second connect does nothing; the
// disconnect sends DCN, whose acknowledgement raises DISCONNECTED once.
TEST(CmRelay, ConnectStateMessagesAndDisconnect) {
  RelayRig rig;
  ASSERT_TRUE(rig.ok) << rig.qmd.log();
  auto pub = rig.client("pub.r");
  ASSERT_TRUE(pub);
  pub->command("listen in.r.one");
  ASSERT_EQ(pub->waitFor("listening"), "listening in.r.one 0");
  pub->command("add lis.r out.r");
  ASSERT_EQ(pub->waitFor("add "), "add 0");
  ASSERT_FALSE(qmtest::seenOrWaitFor(*pub, kConnected).empty());
  EXPECT_EQ(qmtest::seenOrWaitFor(*rig.agent, "state pub.r 1 "),
            "state pub.r 1 CON resum=0,cmro=1,inc=2");
  // Sent after the connect, in this order.
  EXPECT_EQ(qmtest::seenOrWaitFor(*rig.agent, "state pub.r 2 "), "state pub.r 2 STT in.r.one");
  EXPECT_EQ(qmtest::seenOrWaitFor(*rig.agent, "state pub.r 3 "), "state pub.r 3 DAP out.r:lis.r");
  // A listener made while connected is told with LSN, and its cancel with
  // CLS.
  pub->command("listen in.r.two");
  ASSERT_EQ(pub->waitFor("listening"), "listening in.r.two 0");
  EXPECT_EQ(qmtest::seenOrWaitFor(*rig.agent, "state pub.r 4 "), "state pub.r 4 LSN in.r.two");
  pub->command("connect");
  EXPECT_EQ(pub->waitFor("connect "), "connect 0");
  pub->command("disconnect");
  EXPECT_EQ(pub->waitFor("disconnect "), "disconnect 0");
  EXPECT_EQ(qmtest::seenOrWaitFor(*rig.agent, "state pub.r 5 "), "state pub.r 5 DCN -");
  ASSERT_FALSE(qmtest::seenOrWaitFor(*pub, kDisconnected).empty());
  // An acknowledgement of DCN again, and one of a number never sent:
  // ignored.
  rig.agent->command("ack pub.r 5");
  EXPECT_EQ(rig.agent->waitFor("ack "), "ack 0");
  rig.agent->command("ack pub.r 99");
  EXPECT_EQ(rig.agent->waitFor("ack "), "ack 0");
  drain(*pub, 1);
  EXPECT_EQ(countSeen(*pub, kDisconnected), 1u);
  EXPECT_EQ(countSeen(*pub, kConnected), 1u);
  // Connecting again: a fresh state subject, CON as its number 1, now
  // resuming an established contact.
  pub->command("connect");
  EXPECT_EQ(pub->waitFor("connect "), "connect 0");
  EXPECT_FALSE(qmtest::seenOrWaitFor(*rig.agent, "state pub.r 1 CON resum=1,cmro=1,inc=3").empty());
  EXPECT_TRUE(pub->waitFor(kConnected, 60).size() > 0);
  EXPECT_EQ(pub->quit(), 0);
  EXPECT_EQ(rig.agent->quit(), 0);
  EXPECT_EQ(rig.qmd.stop(), 0) << rig.qmd.log();
}

}  // namespace

namespace {

// A certified stream from a publisher through the stand-in to a listener,
// both with the relay agent: each message once and in order, every one
// settled at the publisher. Each send subject's copies name only its own
// listeners. Then plain messages forwarded by the agent: taken from the
// agent with "cmssub" (the listener sees the original subject), dropped
// from a stranger, without "cmssub" or with a subject too long for the
// re-publication.
TEST(CmRelay, StreamThroughTheAgentAndForwardedPlainMessages) {
  RelayRig rig;
  ASSERT_TRUE(rig.ok) << rig.qmd.log();
  auto lis = rig.client("lis.r", "old");
  auto two = rig.client("two.r", "old");
  ASSERT_TRUE(lis && two);
  lis->command("listen e2e.r quiet");
  ASSERT_EQ(lis->waitFor("listening"), "listening e2e.r 0");
  two->command("listen side.r");
  ASSERT_EQ(two->waitFor("listening"), "listening side.r 0");
  auto pub = rig.client("pub.r");
  ASSERT_TRUE(pub);
  for (const char* add : {"add lis.r e2e.r", "add two.r side.r"}) {
    pub->command(add);
    ASSERT_EQ(pub->waitFor("add "), "add 0");
  }
  for (Probe* p : {lis.get(), two.get(), pub.get()})
    ASSERT_FALSE(qmtest::seenOrWaitFor(*p, kConnected).empty());
  pub->command("send side.r 1 2 0");
  ASSERT_EQ(pub->waitFor("sent "), "sent side.r 2 0");
  pub->command("send e2e.r 1 1 0");
  ASSERT_EQ(pub->waitFor("sent "), "sent e2e.r 1 0");
  EXPECT_EQ(two->waitFor("data side.r pub.r 2"), "data side.r pub.r 2");
  EXPECT_EQ(qmtest::seenOrWaitFor(*rig.agent, "inbox DAT pub.r side.r 1 "),
            "inbox DAT pub.r side.r 1 two.r");
  EXPECT_EQ(qmtest::seenOrWaitFor(*rig.agent, "inbox DAT pub.r e2e.r 1 "),
            "inbox DAT pub.r e2e.r 1 lis.r");
  // The listeners' confirmations settle the messages for the agent too.
  EXPECT_FALSE(qmtest::seenOrWaitFor(*rig.agent, "inbox DUN pub.r").empty());
  rig.agent->command("quiet");
  ASSERT_EQ(rig.agent->waitFor("quiet"), "quiet");
  constexpr long kCount = 5000;
  pub->command("send e2e.r 2 " + std::to_string(kCount - 1) + " 128");
  ASSERT_EQ(pub->waitFor("sent ", 120), "sent e2e.r " + std::to_string(kCount - 1) + " 0");
  ASSERT_TRUE(qmtest::waitDelivered(*lis, kCount, 300));
  const qmtest::Tally t = qmtest::tally(*lis);
  EXPECT_EQ(t.delivered, kCount);
  EXPECT_EQ(t.first, 1u);
  EXPECT_EQ(t.last, static_cast<unsigned long long>(kCount));
  EXPECT_EQ(t.disorder, 0);
  EXPECT_TRUE(qmtest::waitHeld(*pub, "e2e.r", [](const qmtest::Held& h) { return h.total == 0; }));

  // Forwarded plain messages: only the agent's, with a usable "cmssub".
  lis->command("listen plain.r");
  ASSERT_EQ(lis->waitFor("listening"), "listening plain.r 0");
  // 240 bytes: a subject, but not behind "_QMCM.RELIABLE.".
  const std::string tooLong =
      std::string(79, 'a') + "." + std::string(79, 'b') + "." + std::string(80, 'c');
  for (const std::string& bad : {std::string("lis.r plain.r stranger"),
                                 std::string("lis.r plain.r nosub"), "lis.r " + tooLong}) {
    rig.agent->command("forward " + bad);
    EXPECT_EQ(rig.agent->waitFor("forward "), "forward 0") << bad;
  }
  rig.agent->command("forward lis.r plain.r");
  EXPECT_EQ(rig.agent->waitFor("forward "), "forward 0");
  EXPECT_EQ(lis->waitFor("data plain.r"), "data plain.r - -");
  drain(*lis, 0.5);
  EXPECT_EQ(countSeen(*lis, "data "), 1u) << "only the agent's own forward is taken";
  for (Probe* p : {lis.get(), two.get(), pub.get(), rig.agent.get()}) EXPECT_EQ(p->quit(), 0);
  EXPECT_EQ(rig.qmd.stop(), 0) << rig.qmd.log();
}

}  // namespace

namespace {

// The agent moves (a new inbox) and says goodbye while connected: each
// gives DISCONNECTED and a new connect with the incarnation raised by one.
// Keep-alives answered keep the connection past the (scaled) 300 s of
// silence; silent past them, the agent is given up and searched again
// with the next incarnation, which the ledger's header holds, and the
// agent back at a new inbox hears the CON of that incarnation.
TEST(CmRelay, MovesGoodbyeAndSilenceConnectAgain) {
  RelayRig rig({"ZOXQM_TEST_TIME_SCALE=0.02"});
  ASSERT_TRUE(rig.ok) << rig.qmd.log();
  drtest::TempDir dir;
  const std::string ledger = dir.File("pub.ledger");
  auto pub = rig.client("pub.r", "-ledger " + ledger);
  ASSERT_TRUE(pub);
  const auto incarnation = [&] {
    const std::vector<cmtest::Stored> h = cmtest::ofType(cmtest::readLedger(ledger), 1);
    return h.size() == 1 ? h[0].u32("incar") : 0u;
  };
  ASSERT_FALSE(qmtest::seenOrWaitFor(*pub, kConnected).empty());
  EXPECT_FALSE(qmtest::seenOrWaitFor(*rig.agent, "state pub.r 1 CON resum=0,cmro=1,inc=2").empty());
  EXPECT_EQ(incarnation(), 2u);
  // Four keep-alive rounds (1.8 s each) outlast the 6 s of silence allowed:
  // still connected, never searched again.
  ASSERT_TRUE(WaitFor(
      [&] {
        rig.agent->command("keepalives");
        const std::string answered = rig.agent->waitFor("keepalives ");
        if (answered.size() > 11 && std::stol(answered.substr(11)) >= 4) return true;
        drain(*rig.agent, 0.3);
        return false;
      },
      60));
  drain(*pub, 0.2);
  EXPECT_EQ(countSeen(*pub, kDisconnected), 0u);
  EXPECT_TRUE(rig.agent->seen("search pub.r inc=3").empty());

  rig.agent->command("move");
  ASSERT_EQ(rig.agent->waitFor("moved ").rfind("moved 0 ", 0), 0u);
  EXPECT_FALSE(pub->waitFor(kDisconnected).empty());
  EXPECT_FALSE(pub->waitFor(kConnected).empty());
  EXPECT_FALSE(qmtest::seenOrWaitFor(*rig.agent, "state pub.r 1 CON resum=1,cmro=1,inc=3").empty());
  // The connect's last state message has landed: nothing of this
  // connection is on its way to the agent when it says goodbye (the
  // stand-in would number a late one into the next connection, whose
  // confirmation would then run ahead of what the publisher sent).
  ASSERT_TRUE(WaitFor(
      [&] {
        drain(*rig.agent, 0.1);
        return countSeen(*rig.agent, "state pub.r 3 DAP") >= 2;
      },
      60));

  rig.agent->command("goodbye");
  ASSERT_EQ(rig.agent->waitFor("goodbye "), "goodbye 0");
  EXPECT_FALSE(pub->waitFor(kDisconnected).empty());
  EXPECT_FALSE(pub->waitFor(kConnected).empty());
  EXPECT_FALSE(qmtest::seenOrWaitFor(*rig.agent, "state pub.r 1 CON resum=1,cmro=1,inc=4").empty());
  EXPECT_EQ(incarnation(), 4u);

  rig.agent->command("silent");
  ASSERT_EQ(rig.agent->waitFor("silent"), "silent");
  // Given up after the silence: the search that follows carries the next
  // incarnation, written to the ledger first.
  EXPECT_FALSE(qmtest::seenOrWaitFor(*rig.agent, "search pub.r inc=5").empty());
  EXPECT_EQ(incarnation(), 5u);
  rig.agent->command("move");
  ASSERT_EQ(rig.agent->waitFor("moved ").rfind("moved 0 ", 0), 0u);
  EXPECT_FALSE(qmtest::seenOrWaitFor(*rig.agent, "state pub.r 1 CON resum=1,cmro=1,inc=5").empty());
  EXPECT_FALSE(pub->waitFor(kConnected).empty());
  EXPECT_EQ(countSeen(*pub, kConnected), 4u);
  EXPECT_EQ(incarnation(), 5u) << "the agent's return is no new connect";
  if (HasFailure()) {
    for (const std::string& line : rig.agent->seen("")) std::cerr << "agent: " << line << "\n";
    for (const std::string& line : pub->seen("")) std::cerr << "pub: " << line << "\n";
  }
  EXPECT_EQ(pub->quit(), 0);
  EXPECT_EQ(rig.agent->quit(), 0);
  EXPECT_EQ(rig.qmd.stop(), 0) << rig.qmd.log();
}

}  // namespace

namespace {

// Outside input about the agent: its report of our own name is a
// collision only when it names another instance; an announcement of the
// agent's name from another inbox is a move (DISCONNECTED, then a new
// connect); an agent that moves a hundred
// times over leaves one connection, its state subject numbered afresh.
TEST(CmRelay, ReportsImpostorsAndAFlappingAgent) {
  RelayRig rig;
  ASSERT_TRUE(rig.ok) << rig.qmd.log();
  auto pub = rig.client("pub.r");
  ASSERT_TRUE(pub);
  ASSERT_FALSE(qmtest::seenOrWaitFor(*pub, kConnected).empty());
  ASSERT_FALSE(qmtest::seenOrWaitFor(*rig.agent, "state pub.r 3 DAP").empty());
  const std::string collision = "advisory _QM.ERROR.QMCM.REGISTRATION.COLLISION.pub.r";
  rig.agent->command("ranam pub.r same");
  ASSERT_EQ(rig.agent->waitFor("ranam "), "ranam 0");
  rig.agent->command("ranam pub.r other");
  ASSERT_EQ(rig.agent->waitFor("ranam "), "ranam 0");
  EXPECT_FALSE(pub->waitFor(collision).empty());
  drain(*pub, 0.5);
  EXPECT_EQ(countSeen(*pub, collision), 1u) << "the report of the same instance is no collision";

  rig.agent->command("impostor pub.r");
  ASSERT_EQ(rig.agent->waitFor("impostor "), "impostor 0");
  EXPECT_FALSE(pub->waitFor(kDisconnected).empty());
  // The stand-in still counts the old CON (it does not read incarnations):
  // it comes back fresh, and the transport connects to it.
  rig.agent->command("move");
  ASSERT_EQ(rig.agent->waitFor("moved ").rfind("moved 0 ", 0), 0u);
  EXPECT_FALSE(pub->waitFor(kConnected).empty());

  constexpr int kMoves = 100;
  for (int i = 0; i < kMoves; ++i) {
    rig.agent->command("move");
    ASSERT_EQ(rig.agent->waitFor("moved ").rfind("moved 0 ", 0), 0u) << i;
  }
  // Settled: connected to the last agent, which heard a CON numbered 1.
  const auto connects = [&] { return countSeen(*pub, kConnected); };
  ASSERT_TRUE(WaitFor(
      [&] {
        drain(*pub, 0.2);
        rig.agent->command("keepalives");
        (void)rig.agent->waitFor("keepalives ");
        const std::vector<std::string> cons = rig.agent->seen("state pub.r 1 CON");
        return !cons.empty() && connects() >= 2 &&
               countSeen(*pub, kDisconnected) + 1 >= connects() - 1;
      },
      120));
  drain(*pub, 1);
  EXPECT_LE(countSeen(*pub, kDisconnected), connects()) << "one disconnect per connect at most";
  for (const std::string& line : rig.agent->seen("state pub.r "))
    EXPECT_LE(std::stoul(line.substr(12)), 4ul)
        << "the state subject is rebuilt, not grown: " << line;
  EXPECT_EQ(pub->quit(), 0);
  EXPECT_EQ(rig.agent->quit(), 0);
  EXPECT_EQ(rig.qmd.stop(), 0) << rig.qmd.log();
}

}  // namespace
