// ctest-labels: integration netns
// ctest-timeout: 900
//
// A certified publisher and a certified listener on two hosts (network
// namespaces on one switch), each a cm_probe program on its host's qmd
// from the build, the daemons started with -reliability 1 and the
// certified periods at a tenth. One pair of hosts carries every case, one
// stream after the other: 20,000 messages in order; 20,000 more with the
// listener's link down for 4 s in the middle, longer than the daemons keep
// what they sent, so the certified layer asks for the gap and gets it
// point to point; 20,000 more with 5 % of what reaches the listener's host
// dropped. Each time every number arrives once and in order, and the
// publisher holds nothing afterwards. Last, messages with a time limit of
// 1 s sent during another outage expire at the publisher: asked for
// afterwards, they are declared unavailable (DUN), and the listener skips
// them once, with the UNAVAILABLE advisory, and goes on in order.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cm_probe_client.hpp"
#include "netns.hpp"
#include "probe_client.hpp"
#include "qmd_hosts.hpp"

namespace {

using qmtest::Probe;

class CmOnHosts : public qmtest::QmdOnHosts {
 protected:
  // A probe on the host's daemon, with a certified transport of that name.
  // `env`: more of its environment.
  std::unique_ptr<Probe> certified(int host, const qmtest::QmdDaemon& qmd, const std::string& name,
                                   const std::string& options = "",
                                   std::vector<std::string> env = {}) {
    env.push_back("ZOXQM_IPC_DIR=" + qmd.ipcDir());
    env.push_back("ZOXQM_TEST_TIME_SCALE=0.1");
    auto p = std::make_unique<Probe>(
        CM_PROBE, "ipc:" + std::to_string(qmd.port()), env,
        std::vector<std::string>{"ip", "netns", "exec", hosts_[static_cast<size_t>(host)]}, "7697",
        address(host) + ";239.97.0.1");
    EXPECT_TRUE(p->started()) << p->errorOutput();
    p->command("create " + name + " " + options);
    EXPECT_EQ(p->waitFor("created"), "created " + name + " 0");
    return p;
  }

  // Waits until the listener delivered up to `last` and checks that every
  // number from 1 came once and in order, and that the publisher released
  // them all.
  void expectAllInOrder(Probe& lis, Probe& pub, unsigned long long last) {
    ASSERT_TRUE(qmtest::waitDelivered(lis, static_cast<long>(last), 300));
    const qmtest::Tally t = qmtest::tally(lis);
    EXPECT_EQ(t.delivered, static_cast<long>(last));
    EXPECT_EQ(t.first, 1u);
    EXPECT_EQ(t.last, last);
    EXPECT_EQ(t.disorder, 0);
    const std::string released = "lis.h:" + std::to_string(last);
    EXPECT_TRUE(qmtest::waitHeld(
        pub, "h.s", [&](const qmtest::Held& h) { return h.total == 0 && h.listeners == released; },
        120));
  }

  void send(Probe& pub, long from, long count) {
    pub.command("send h.s " + std::to_string(from) + " " + std::to_string(count) + " 100");
    ASSERT_EQ(pub.waitFor("sent", 300), "sent h.s " + std::to_string(count) + " 0");
  }
};

// Whether the listener's trace shows a NAK whose range starts in from..to.
bool askedAgainWithin(const std::string& trace, unsigned long long from, unsigned long long to) {
  std::ifstream in(trace);
  const std::string mark = "Nak'ing seqL = ";
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find(mark);
    if (at == std::string::npos) continue;
    const unsigned long long low = std::stoull(line.substr(at + mark.size()));
    if (low >= from && low <= to) return true;
  }
  return false;
}

TEST_F(CmOnHosts, StreamsArriveInOrderOnceThroughAnOutageAndLoss) {
  QMTEST_SKIP_WITHOUT_NFT();
  makeHosts(97);
  auto qmdPub = startQmd(hosts_[0], {"-reliability", "1"});
  auto qmdLis = startQmd(hosts_[1], {"-reliability", "1"});
  // The listener traces its requests to send again (module DQ).
  const std::string trace = ::testing::TempDir() + "cm_hosts_" + std::to_string(getpid());
  auto lis = certified(1, *qmdLis, "lis.h", "old",
                       {"_QM_TRACING_MODULES=DQ", "_QM_TRACING_FILE=" + trace});
  lis->command("listen h.s quiet");
  ASSERT_EQ(lis->waitFor("listening"), "listening h.s 0");
  auto pub = certified(0, *qmdPub, "pub.h");
  pub->command("quiet");
  ASSERT_EQ(pub->waitFor("quiet"), "quiet");
  pub->command("add lis.h h.s");
  ASSERT_EQ(pub->waitFor("add"), "add 0");

  // 1. Registered from the first number, 20,000 in order.
  send(*pub, 1, 20000);
  expectAllInOrder(*lis, *pub, 20000);
  EXPECT_EQ(qmtest::seenOrWaitFor(*lis, "begins h.s pub.h"), "begins h.s pub.h 1");

  // 2. The listener's host off the network for 4 s in the middle of the
  // next 20,000: what was sent meanwhile is past the daemons' reliability
  // when the link comes back.
  send(*pub, 20001, 7000);
  ASSERT_TRUE(qmtest::waitDelivered(*lis, 27000, 300));
  ASSERT_TRUE(h_.linkDown(hosts_[1]));
  send(*pub, 27001, 7000);
  std::this_thread::sleep_for(std::chrono::seconds(4));  // the outage itself
  ASSERT_TRUE(h_.linkUp(hosts_[1]));
  send(*pub, 34001, 6000);
  expectAllInOrder(*lis, *pub, 40000);
  EXPECT_TRUE(askedAgainWithin(trace, 27001, 34000)) << "the gap came from the certified layer";

  // 3. 5 % of what reaches the listener's host dropped, for 20,000 more.
  ASSERT_TRUE(h_.addIngressLoss(hosts_[1], 5));
  send(*pub, 40001, 20000);
  expectAllInOrder(*lis, *pub, 60000);
  EXPECT_GT(h_.droppedByLoss(hosts_[1]), 0);
  ASSERT_TRUE(h_.removeIngressLoss(hosts_[1]));

  EXPECT_TRUE(pub->seen("advisory _QM.ERROR.QMCM.DELIVERY").empty());
  EXPECT_TRUE(lis->seen("advisory _QM.ERROR.QMCM.DELIVERY.UNAVAILABLE").empty());

  // 4. 1,000 messages of a 1 s time limit sent while the listener's host is
  // off the network: they fail at the publisher, and the link stays down
  // past the daemons' reliability after that.
  pub->command("limit 1");
  ASSERT_EQ(pub->waitFor("limit"), "limit 0");
  ASSERT_TRUE(h_.linkDown(hosts_[1]));
  send(*pub, 60001, 1000);
  EXPECT_EQ(pub->waitFor("delivery _QM.ERROR.QMCM.DELIVERY.FAILED.h.s 61000", 60),
            "delivery _QM.ERROR.QMCM.DELIVERY.FAILED.h.s 61000 lis.h");
  std::this_thread::sleep_for(std::chrono::seconds(2));  // past the reliability
  ASSERT_TRUE(h_.linkUp(hosts_[1]));
  pub->command("limit 0");
  ASSERT_EQ(pub->waitFor("limit"), "limit 0");
  send(*pub, 61001, 1000);
  ASSERT_TRUE(qmtest::waitDelivered(*lis, 61000, 300));
  const qmtest::Tally t = qmtest::tally(*lis);
  EXPECT_EQ(t.delivered, 61000);
  EXPECT_EQ(t.last, 62000u);
  EXPECT_EQ(t.disorder, 1) << "one skip, over the expired numbers";
  EXPECT_TRUE(askedAgainWithin(trace, 60001, 61000)) << "the expired ones were asked for";
  // The advisory names the first number skipped ("seqno_begin").
  EXPECT_FALSE(
      qmtest::seenOrWaitFor(*lis, "advisory _QM.ERROR.QMCM.DELIVERY.UNAVAILABLE.h.s").empty());
  EXPECT_EQ(qmtest::seenOrWaitFor(*lis, "begins h.s pub.h 6"), "begins h.s pub.h 60001");
  EXPECT_TRUE(qmtest::waitHeld(
      *pub, "h.s",
      [&](const qmtest::Held& h) { return h.total == 0 && h.listeners == "lis.h:62000"; }, 120));
  EXPECT_EQ(lis->quit(), 0);
  EXPECT_EQ(pub->quit(), 0);
  expectCleanStop(*qmdLis);
  expectCleanStop(*qmdPub);
  std::remove(trace.c_str());
}

}  // namespace

namespace {

// Certified transports through a relay agent across hosts: the stand-in
// (tests/support/relay_agent.cpp) on a third host of the switch, a
// publisher and a listener that name it on the other two, each on its
// host's qmd. Every certified message crosses twice (publisher to agent,
// agent to listener), point to point between daemons.
class CmRelayOnHosts : public CmOnHosts {
 protected:
  static constexpr const char* kAgent = "relay.agent";
  static std::string connected() { return "advisory _QM.INFO.QMCM.RELAY.CONNECTED.relay.agent"; }
  static std::string disconnected() {
    return "advisory _QM.INFO.QMCM.RELAY.DISCONNECTED.relay.agent";
  }

  std::unique_ptr<Probe> agent(int host, const qmtest::QmdDaemon& qmd) {
    auto p = std::make_unique<Probe>(
        RELAY_AGENT, "ipc:" + std::to_string(qmd.port()),
        std::vector<std::string>{"ZOXQM_IPC_DIR=" + qmd.ipcDir(), "ZOXQM_TEST_TIME_SCALE=0.1"},
        std::vector<std::string>{"ip", "netns", "exec", hosts_[static_cast<size_t>(host)]}, "7697",
        address(host) + ";239.97.0.1", std::vector<std::string>{kAgent});
    EXPECT_TRUE(p->started()) << p->errorOutput();
    return p;
  }

  void sendOn(Probe& pub, const std::string& subject, long from, long count) {
    pub.command("send " + subject + " " + std::to_string(from) + " " + std::to_string(count) +
                " 100");
    ASSERT_EQ(pub.waitFor("sent ", 300), "sent " + subject + " " + std::to_string(count) + " 0");
  }
};

// One set of hosts for every case, one after the other: the handshake, a
// first message whose copy at the agent names its listener, a stream in
// order and once, the agent's move with the stream going on, and plain
// messages forwarded by the agent (its own taken, a stranger's dropped).
TEST_F(CmRelayOnHosts, CertifiedTrafficCrossesHostsThroughTheAgent) {
  makeHosts(98, 3);
  auto qmdPub = startQmd(hosts_[0], {});
  auto qmdLis = startQmd(hosts_[1], {});
  auto qmdAgent = startQmd(hosts_[2], {});
  auto ra = agent(2, *qmdAgent);
  const std::string relay = std::string("-relay ") + kAgent;
  auto lis = certified(1, *qmdLis, "lis.rh", "old " + relay);
  lis->command("listen rh.s quiet");
  ASSERT_EQ(lis->waitFor("listening"), "listening rh.s 0");
  auto pub = certified(0, *qmdPub, "pub.rh", relay);
  pub->command("add lis.rh rh.s");
  ASSERT_EQ(pub->waitFor("add "), "add 0");

  // 1. Both connect; the agent hears each one's state from across the
  // switch: the listener's subject, the publisher's unconfirmed listener.
  for (Probe* p : {lis.get(), pub.get()})
    ASSERT_FALSE(qmtest::seenOrWaitFor(*p, connected()).empty());
  // The listener's subject reaches the agent in its STT, or, when the
  // connect completed before the listener was made, in an LSN after the
  // connect's STT and DAP.
  const std::string stt = qmtest::seenOrWaitFor(*ra, "state lis.rh 2 ");
  if (stt == "state lis.rh 2 STT -")
    EXPECT_EQ(qmtest::seenOrWaitFor(*ra, "state lis.rh 4 "), "state lis.rh 4 LSN rh.s");
  else
    EXPECT_EQ(stt, "state lis.rh 2 STT rh.s");
  EXPECT_EQ(qmtest::seenOrWaitFor(*ra, "state pub.rh 3 "), "state pub.rh 3 DAP rh.s:lis.rh");

  // 2. The first message reaches the agent naming the listener, and the
  // listener through it.
  sendOn(*pub, "rh.s", 1, 1);
  EXPECT_EQ(qmtest::seenOrWaitFor(*ra, "inbox DAT pub.rh rh.s 1 "),
            "inbox DAT pub.rh rh.s 1 lis.rh");
  ASSERT_TRUE(qmtest::waitDelivered(*lis, 1, 120));

  // 3. A stream through the agent: in order, once, all released.
  ra->command("quiet");
  ASSERT_EQ(ra->waitFor("quiet"), "quiet");
  sendOn(*pub, "rh.s", 2, 2999);
  ASSERT_TRUE(qmtest::waitDelivered(*lis, 3000, 300));
  EXPECT_TRUE(qmtest::waitHeld(
      *pub, "rh.s", [](const qmtest::Held& h) { return h.total == 0; }, 120));

  // 4. The agent moves to a new inbox: both transports disconnect and
  // connect again, and the stream goes on where it was; the agent, a
  // listener of the publisher's, confirms it all as the listener does.
  ra->command("move");
  ASSERT_EQ(ra->waitFor("moved ").rfind("moved 0 ", 0), 0u);
  for (Probe* p : {lis.get(), pub.get()}) {
    EXPECT_FALSE(p->waitFor(disconnected()).empty());
    EXPECT_FALSE(p->waitFor(connected()).empty());
  }
  sendOn(*pub, "rh.s", 3001, 1000);
  ASSERT_TRUE(qmtest::waitDelivered(*lis, 4000, 300));
  const qmtest::Tally t = qmtest::tally(*lis);
  EXPECT_EQ(t.delivered, 4000);
  EXPECT_EQ(t.first, 1u);
  EXPECT_EQ(t.last, 4000u);
  EXPECT_EQ(t.disorder, 0);
  EXPECT_TRUE(qmtest::waitHeld(
      *pub, "rh.s",
      [](const qmtest::Held& h) {
        return h.total == 0 && h.listeners == "relay.agent:4000,lis.rh:4000";
      },
      120))
      << qmtest::review(*pub, "rh.s").listeners;

  // 5. Plain messages forwarded to the listener's inbox on another host:
  // only the agent's own is taken, under its original subject.
  lis->command("listen rh.plain");
  ASSERT_EQ(lis->waitFor("listening"), "listening rh.plain 0");
  ra->command("forward lis.rh rh.plain stranger");
  ASSERT_EQ(ra->waitFor("forward "), "forward 0");
  ra->command("forward lis.rh rh.plain");
  ASSERT_EQ(ra->waitFor("forward "), "forward 0");
  EXPECT_EQ(lis->waitFor("data rh.plain"), "data rh.plain - -");
  lis->readFor(0.5);
  EXPECT_EQ(lis->seen("data rh.plain").size(), 1u) << "a stranger's forward is dropped";

  EXPECT_TRUE(pub->seen("advisory _QM.ERROR.QMCM.DELIVERY").empty());
  for (Probe* p : {lis.get(), pub.get(), ra.get()}) EXPECT_EQ(p->quit(), 0);
  expectCleanStop(*qmdAgent);
  expectCleanStop(*qmdLis);
  expectCleanStop(*qmdPub);
}

}  // namespace
