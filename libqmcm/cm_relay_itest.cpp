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
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cm_probe_client.hpp"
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
void drain(Probe& p, double seconds) { (void)p.waitFor("\x01 never", seconds); }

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
  EXPECT_EQ(qmtest::seenOrWaitFor(*rig.agent, "state pub.r 1 "), "state pub.r 1 CON resum=0,cmro=1,inc=2");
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
  EXPECT_FALSE(rig.agent->waitFor("state pub.r 1 CON resum=1,cmro=1,inc=3").empty());
  EXPECT_TRUE(pub->waitFor(kConnected, 60).size() > 0);
  EXPECT_EQ(pub->quit(), 0);
  EXPECT_EQ(rig.agent->quit(), 0);
  EXPECT_EQ(rig.qmd.stop(), 0) << rig.qmd.log();
}

}  // namespace
