// ctest-labels: integration netns concurrency
// ctest-timeout: 600
// Managed daemons on two hosts (network namespaces on one switch), their
// manager a simulator that talks to both through the daemon of the first
// host: a status maps a service, and clients of both hosts then publish
// and subscribe through the map's groups.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/netns.hpp"
#include "tests/support/probe_client.hpp"
#include "tests/support/qm_test.hpp"
#include "tests/support/qmd_fixture.hpp"
#include "tests/support/qmdm_sim.hpp"

namespace {

using qmtest::pmcIs;
using qmtest::Probe;
using qmtest::QmdDaemon;
using qmtest::QmdmSimulator;
using qmtest::SimMap;
using qmtest::SimRecord;

constexpr int kSubnet = 91;
constexpr const char* kControl = "7611";

class ManagedHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    QMTEST_SKIP_WITHOUT_NETNS();
    hosts_ = harness_.addSwitchedHosts(2, kSubnet);
    ASSERT_EQ(hosts_.size(), 2u);
    for (int i = 0; i < 2; ++i) {
      QmdDaemon::Settings settings;
      settings.args = {"-qmdm", std::string(kControl) + ":eth0", "-reliability", "5"};
      settings.command = {"ip", "netns", "exec", hosts_[static_cast<size_t>(i)]};
      settings.expectTcp = false;
      settings.multicast = true;
      daemons_.push_back(std::make_unique<QmdDaemon>(settings));
      ASSERT_TRUE(daemons_.back()->start()) << daemons_.back()->log();
    }
    // The simulator is a client of the first host's daemon (over its local
    // socket, which the file system shares with this process).
    daemons_[0]->useIpcDirHere();
    ASSERT_TRUE(sim_.open(kControl, "eth0", "ipc:" + std::to_string(daemons_[0]->port())))
        << daemons_[0]->log();
  }
  void TearDown() override {
    sim_.close();
    for (auto& d : daemons_) {
      d->stop();
      // Under the sanitizer builds the daemon reports what it found here.
      EXPECT_EQ(d->errorOutput().find("Sanitizer"), std::string::npos) << d->errorOutput();
    }
  }
  std::string address(int i) const {
    return "10." + std::to_string(kSubnet) + ".0." + std::to_string(i + 1);
  }
  // The announcement of host i's daemon: its control inbox, named after the
  // control network's interface.
  std::string daemonOf(int i) {
    char hex[9];
    snprintf(hex, sizeof hex, "%08X", ntohl(inet_addr(address(i).c_str())));
    const std::string prefix = std::string("_INBOX.") + hex + ".";
    SimRecord r = sim_.waitFor([&](const qmtest::SimMessage& m) {
      return m.pmc() == 4 && m.daemon().compare(0, prefix.size(), prefix) == 0;
    });
    EXPECT_NE(r, nullptr) << prefix << daemons_[static_cast<size_t>(i)]->log();
    return r != nullptr ? r->daemon() : "";
  }
  std::unique_ptr<Probe> client(int i, const std::string& service) {
    QmdDaemon& d = *daemons_[static_cast<size_t>(i)];
    auto p = std::make_unique<Probe>(
        QM_PROBE, "ipc:" + std::to_string(d.port()),
        std::vector<std::string>{"ZOXQM_IPC_DIR=" + d.ipcDir()},
        std::vector<std::string>{"ip", "netns", "exec", hosts_[static_cast<size_t>(i)]}, service,
        "eth0");
    EXPECT_TRUE(p->started()) << p->errorOutput() << d.log();
    return p;
  }
  // The state of a daemon, from the exception an out-of-order move gets.
  std::string State(const std::string& daemon) {
    const size_t from = sim_.mark();
    EXPECT_QM_OK(sim_.sendUpdate(daemon, 6, 999999));
    SimRecord r = sim_.waitFor(
        [&](const qmtest::SimMessage& m) {
          return m.daemon() == daemon && m.pmc() == 7 && m.ut() == 4 &&
                 m.text("d").find("out-of-order move") != std::string::npos;
        },
        60, from);
    if (r == nullptr) return "none";
    const std::string d = r->text("d");
    return d.substr(d.find('(') + 1, d.rfind(')') - d.find('(') - 1);
  }

  qmtest::NetnsHarness harness_;
  std::vector<std::string> hosts_;
  std::vector<std::unique_ptr<QmdDaemon>> daemons_;
  QmdmSimulator sim_;
};

// A status maps service 7612 on both hosts: subscribers join the groups of
// the entries their subjects reach (two listen groups on one port, each
// its own network), publications cross to the other host on the mapped
// groups, and a daemon's goodbye reaches the manager across the network.
TEST_F(ManagedHosts, AStatusMapsAServiceOnEveryHost) {
  const std::string a = daemonOf(0), b = daemonOf(1);
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  SimMap map;
  map.port = 7612;
  map.version = 1;
  map.dslg = "239.91.1.1";
  map.dulg = "239.91.2.1";
  map.entries = {{"a.b", "239.91.3.1", "", 1}, {"c.>", "239.91.4.1", "", 1}};
  for (const std::string& d : {a, b}) {
    ASSERT_QM_OK(sim_.sendStatus(d, {map}));
    ASSERT_QM_OK(sim_.sendDigest(d, {"7612:1"}, -1));
    ASSERT_EQ(State(d), "ready") << daemons_[0]->log() << daemons_[1]->log();
  }
  auto subscriber = client(0, "7612");
  auto publisher = client(1, "7612");
  ASSERT_TRUE(subscriber->listen("a.b", true));
  ASSERT_TRUE(subscriber->listen("c.d", true));
  ASSERT_TRUE(subscriber->listen("z", true));
  const std::string& host0 = hosts_[0];
  EXPECT_TRUE(qmtest::waitUntil([&] {
    return harness_.isMember(host0, "239.91.1.1") && harness_.isMember(host0, "239.91.3.1") &&
           harness_.isMember(host0, "239.91.4.1") && harness_.isMember(host0, "239.91.2.1");
  })) << "joined: "
      << [&] {
           std::string all;
           for (const std::string& g : harness_.memberships(host0)) all += g + " ";
           return all;
         }();
  EXPECT_FALSE(harness_.isMember(host0, "239.91.9.9"));
  // Each subject goes out on its entry's group and reaches the subscriber.
  for (const char* subject : {"a.b", "c.d", "z"}) {
    SCOPED_TRACE(subject);
    bool arrived = false;
    for (int round = 0; round < 30 && !arrived; ++round) {
      publisher->command(std::string("send ") + subject + " 1 1 0");
      ASSERT_FALSE(publisher->waitFor("sent ").empty());
      arrived = !subscriber->waitFor(std::string("msg ") + subject + " ", 2).empty();
    }
    EXPECT_TRUE(arrived) << daemons_[0]->log() << daemons_[1]->log();
  }
  EXPECT_EQ(publisher->quit(), 0);
  EXPECT_EQ(subscriber->quit(), 0);

  // The second daemon's goodbye crosses the network to the manager.
  ASSERT_QM_OK(sim_.sendDigest(b, {"7612:1"}, -1));  // b knows where the manager is
  ASSERT_EQ(State(b), "ready");
  const size_t from = sim_.mark();
  daemons_[1]->stop();
  SimRecord bye = sim_.waitFor(
      [&](const qmtest::SimMessage& m) { return m.pmc() == 9 && m.daemon() == b; }, 60, from);
  EXPECT_NE(bye, nullptr) << daemons_[1]->log();
}

// A subscriber on one host and a publisher on the other, both connected
// before any map: a status maps their service and both move (the
// subscriber's host joins the mapped groups, messages cross on them); a
// cancelled update rolls the subscriber back to the current map's groups.
TEST_F(ManagedHosts, ConnectedClientsMoveAndACancelRollsBack) {
  const std::string a = daemonOf(0), b = daemonOf(1);
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  for (const std::string& d : {a, b}) {
    ASSERT_QM_OK(sim_.sendReady(d));
    ASSERT_QM_OK(sim_.sendDigest(d, {}, 0));
    ASSERT_EQ(State(d), "ready");
  }
  auto subscriber = client(0, "7612");
  auto publisher = client(1, "7612");
  ASSERT_TRUE(subscriber->listen("_QM.INFO.SYSTEM.CLIENT.>", true));
  ASSERT_TRUE(subscriber->listen("_QM.INFO.SYSTEM.LISTEN.STOP.>", true));
  ASSERT_TRUE(subscriber->listen("a.b", true));
  ASSERT_TRUE(subscriber->listen("c.d", true));
  // A client of the second host that listens and dies: its daemon
  // announces the end on the service's send network, across the switch.
  auto leaverHeard = [&](const std::string& subject) {
    auto leaver = client(1, "7612");
    EXPECT_TRUE(leaver->listen(subject, false));
    leaver->signal(SIGKILL);
    return !subscriber->waitFor("msg _QM.INFO.SYSTEM.LISTEN.STOP." + subject + " ", 30).empty();
  };
  auto flows = [&](const std::string& subject) {
    for (int round = 0; round < 30; ++round) {
      publisher->command("send " + subject + " 1 1 0");
      if (publisher->waitFor("sent ").empty()) return false;
      if (!subscriber->waitFor("msg " + subject + " ", 2).empty()) return true;
    }
    return false;
  };
  ASSERT_TRUE(flows("a.b")) << daemons_[0]->log() << daemons_[1]->log();
  ASSERT_TRUE(leaverHeard("q.r")) << daemons_[1]->log();

  SimMap map;
  map.port = 7612;
  map.version = 1;
  map.dslg = "239.91.1.1";
  map.dulg = "239.91.2.1";
  map.entries = {{"a.b", "239.91.3.1", "", 1}};
  for (const std::string& d : {a, b}) {
    // The digest names a map the daemon lacks: it asks for the status.
    ASSERT_QM_OK(sim_.sendDigest(d, {"7612:1"}, -1));
    ASSERT_EQ(State(d), "request");
    ASSERT_QM_OK(sim_.sendStatus(d, {map}));
    ASSERT_QM_OK(sim_.sendDigest(d, {"7612:1"}, -1));
    ASSERT_EQ(State(d), "ready") << daemons_[0]->log() << daemons_[1]->log();
  }
  EXPECT_NE(subscriber->waitFor("msg _QM.INFO.SYSTEM.CLIENT.MANAGED"), "") << daemons_[0]->log();
  const std::string& host0 = hosts_[0];
  EXPECT_TRUE(qmtest::waitUntil([&] {
    return harness_.isMember(host0, "239.91.3.1") && harness_.isMember(host0, "239.91.2.1");
  })) << daemons_[0]->log();
  EXPECT_TRUE(flows("a.b")) << daemons_[0]->log() << daemons_[1]->log();
  EXPECT_TRUE(flows("c.d")) << daemons_[0]->log() << daemons_[1]->log();
  // The service's own networks are the map's now: the announcement goes on
  // the system entry's group, where the moved subscriber listens for it.
  EXPECT_TRUE(leaverHeard("q.s")) << daemons_[0]->log() << daemons_[1]->log();

  // An update moves "a.b" to another group: the apply joins it at once,
  // before the move. A cancel (a move with a wrong key) rolls it back: the
  // new group is left again once its network lingered out (-reliability 5
  // + 5 s), and messages keep flowing on the current map.
  const size_t from = sim_.mark();
  SimMap next = map;
  next.version = 2;
  next.entries = {{"a.b", "239.91.6.1", "", 1}};
  ASSERT_QM_OK(sim_.sendServiceUpdate(a, 31, next));
  ASSERT_NE(sim_.waitFor(
                [&](const qmtest::SimMessage& m) {
                  return m.daemon() == a && m.pmc() == 7 && m.ut() == 3;
                },
                60, from),
            nullptr)
      << daemons_[0]->log();
  EXPECT_TRUE(qmtest::waitUntil([&] { return harness_.isMember(host0, "239.91.6.1"); }))
      << daemons_[0]->log();
  ASSERT_QM_OK(sim_.sendUpdate(a, 6, 32));
  EXPECT_TRUE(daemons_[0]->waitForLog("rollback completed successfully.")) << daemons_[0]->log();
  EXPECT_TRUE(qmtest::waitUntil([&] { return !harness_.isMember(host0, "239.91.6.1"); }, 120))
      << daemons_[0]->log();
  EXPECT_TRUE(harness_.isMember(host0, "239.91.3.1"));
  EXPECT_TRUE(flows("a.b")) << daemons_[0]->log() << daemons_[1]->log();
  EXPECT_TRUE(flows("c.d")) << daemons_[0]->log() << daemons_[1]->log();
  ASSERT_QM_OK(sim_.sendDigest(a, {"7612:1"}, -1));
  EXPECT_EQ(State(a), "ready") << "the cancelled map was not kept";
  EXPECT_EQ(publisher->quit(), 0);
  EXPECT_EQ(subscriber->quit(), 0);
}

// A port map on both hosts: 7500 -> 7500 moves nobody (the clients are on
// 7500 already); 7500 -> 7600 moves the clients of 7500 on both hosts to
// 7600, where the moved publisher reaches a client that was on 7600 all
// along on the other host, as well as the moved subscriber. A client of
// another port is left alone.
TEST_F(ManagedHosts, APortMapMovesClientsOnEveryHost) {
  const std::string a = daemonOf(0), b = daemonOf(1);
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  for (const std::string& d : {a, b}) {
    ASSERT_QM_OK(sim_.sendReady(d));
    ASSERT_QM_OK(sim_.sendDigest(d, {}, 0));
    ASSERT_EQ(State(d), "ready");
  }
  auto subscriber = client(0, "7500");
  auto onNewPort = client(0, "7600");
  auto bystander = client(0, "7700");
  auto publisher = client(1, "7500");
  for (Probe* p : {subscriber.get(), onNewPort.get(), bystander.get(), publisher.get()})
    ASSERT_TRUE(p->listen("_QM.INFO.SYSTEM.CLIENT.>", true));
  ASSERT_TRUE(subscriber->listen("a.b", true));
  ASSERT_TRUE(onNewPort->listen("a.b", true));
  ASSERT_TRUE(bystander->listen("a.b", true));
  auto flows = [&](Probe& to) {
    for (int round = 0; round < 30; ++round) {
      publisher->command("send a.b 1 1 0");
      if (publisher->waitFor("sent ").empty()) return false;
      if (!to.waitFor("msg a.b ", 2).empty()) return true;
    }
    return false;
  };
  const auto logs = [&] { return daemons_[0]->log() + daemons_[1]->log(); };
  ASSERT_TRUE(flows(*subscriber)) << logs();
  auto portUpdate = [&](unsigned key, const qmtest::SimPortMap& ports) {
    for (const std::string& d : {a, b}) {
      const size_t from = sim_.mark();
      auto from_d = [&](int ut) {
        return [&, ut](const qmtest::SimMessage& m) {
          return m.daemon() == d && m.pmc() == 7 && m.ut() == ut;
        };
      };
      EXPECT_QM_OK(sim_.sendPortMapUpdate(d, key, ports));
      EXPECT_NE(sim_.waitFor(from_d(3), 60, from), nullptr) << logs();
      EXPECT_QM_OK(sim_.sendMove(d, key));
      EXPECT_NE(sim_.waitFor(from_d(7), 60, from), nullptr) << logs();
    }
  };

  portUpdate(51, {1, {"7500:7500"}});
  for (auto& d : daemons_) EXPECT_TRUE(d->waitForLog("port map update completed.")) << d->log();
  EXPECT_EQ(logs().find("clients affected by update to port map."), std::string::npos) << logs();
  ASSERT_TRUE(flows(*subscriber)) << logs();

  portUpdate(52, {2, {"7500:7600"}});
  for (auto& d : daemons_)
    EXPECT_TRUE(d->waitForLog("1 clients affected by update to port map.")) << d->log();
  EXPECT_NE(subscriber->waitFor("msg _QM.INFO.SYSTEM.CLIENT.UNMANAGED"), "") << logs();
  EXPECT_NE(publisher->waitFor("msg _QM.INFO.SYSTEM.CLIENT.UNMANAGED"), "") << logs();
  EXPECT_TRUE(flows(*onNewPort)) << logs();
  EXPECT_TRUE(flows(*subscriber)) << logs();
  for (const std::string& d : {a, b}) {
    ASSERT_QM_OK(sim_.sendDigest(d, {}, 2));
    EXPECT_EQ(State(d), "ready") << logs();
  }

  bystander->command("sync done");
  ASSERT_FALSE(bystander->waitFor("sync done").empty());
  EXPECT_TRUE(bystander->seen("msg _QM.").empty());
  EXPECT_TRUE(bystander->seen("msg a.b").empty());
  EXPECT_TRUE(onNewPort->seen("msg _QM.").empty());
  // The first map moved nobody: one advisory in all.
  EXPECT_EQ(subscriber->seen("msg _QM.INFO.SYSTEM.CLIENT.").size(), 1u);
  for (Probe* p : {subscriber.get(), onNewPort.get(), bystander.get(), publisher.get()})
    EXPECT_EQ(p->quit(), 0);
}

}  // namespace
