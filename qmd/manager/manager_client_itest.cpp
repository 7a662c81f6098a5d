// ctest-labels: integration concurrency
// ctest-timeout: 600
// A managed qmd from the build and a stand-in manager (the simulator) on
// its control service: announcements, the admission hold, digests,
// updates with their keys and time-outs, exceptions, incidents, host
// status and the goodbye.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/admin_page.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/probe_client.hpp"
#include "tests/support/qm_test.hpp"
#include "tests/support/qmd_fixture.hpp"
#include "tests/support/qmdm_sim.hpp"

namespace {

using qmtest::exceptionSays;
using qmtest::pmcIs;
using qmtest::QmdmSimulator;
using qmtest::SimMap;
using qmtest::SimPortMap;
using qmtest::SimRecord;
using qmtest::SimTimers;
using qmtest::updateIs;

constexpr const char* kControl = "7611";

SimMap map7500(unsigned version) {
  SimMap m;
  m.port = 7500;
  m.version = version;
  m.dslg = "239.1.1.1";
  m.dulg = "239.2.2.1";
  m.entries = {{"a.b", "239.3.3.1", "", 1}};
  return m;
}

class ManagedQmd : public ::testing::Test {
 protected:
  // `command` goes in front of the program (an "env" with the daemon's
  // test seams).
  void Start(std::vector<std::string> more = {}, std::vector<std::string> command = {}) {
    std::vector<std::string> args = {"-qmdm", std::string(kControl) + ":127.0.0.1"};
    args.insert(args.end(), more.begin(), more.end());
    qmd_ = std::make_unique<qmtest::QmdDaemon>(qmtest::QmdDaemon::Settings{args, command});
    ASSERT_TRUE(qmd_->start()) << qmd_->log();
    ASSERT_TRUE(qmd_->waitForLog("control-channel created [")) << qmd_->log();
    ASSERT_TRUE(sim_.open(kControl, "127.0.0.1", Daemon())) << qmd_->log();
    hello_ = sim_.waitFor(pmcIs(4));
    ASSERT_NE(hello_, nullptr) << qmd_->log();
    daemon_ = hello_->daemon();
  }
  void TearDown() override {
    sim_.close();
    if (qmd_ == nullptr) return;
    qmd_->stop();
    // Under the sanitizer builds the daemon reports what it found here.
    EXPECT_EQ(qmd_->errorOutput().find("Sanitizer"), std::string::npos) << qmd_->errorOutput();
  }
  std::string Daemon() const { return "tcp:127.0.0.1:" + std::to_string(qmd_->port()); }

  // The daemon's state, asked without changing it: an out-of-order move
  // names it in its exception.
  std::string State() {
    const size_t from = sim_.mark();
    EXPECT_QM_OK(sim_.sendUpdate(daemon_, 6, 999999));
    SimRecord r = sim_.waitFor(exceptionSays("out-of-order move message"), 60, from);
    if (r == nullptr) return "none";
    const std::string d = r->text("d");
    const size_t open = d.find('('), close = d.rfind(')');
    return d.substr(open + 1, close - open - 1);
  }
  // Status with the given maps; back in ready.
  void Status(const std::vector<SimMap>& maps, const SimPortMap& ports = {},
              const SimTimers& timers = {}) {
    ASSERT_QM_OK(sim_.sendStatus(daemon_, maps, ports, timers));
    ASSERT_EQ(State(), "ready") << qmd_->log();
  }

  std::unique_ptr<qmtest::QmdDaemon> qmd_;
  QmdmSimulator sim_;
  SimRecord hello_;
  std::string daemon_;
};

// Start-up announces the daemon on "_QMDM.STATUS" with its general
// information, again every second until the manager answers; a client that
// connects meanwhile is held and admitted once the manager says ready.
TEST_F(ManagedQmd, AnnouncesItselfAndHoldsClientsUntilReady) {
  Start();
  EXPECT_EQ(hello_->subject(), "_QMDM.STATUS");
  EXPECT_EQ(hello_->reply(), daemon_);
  EXPECT_EQ(hello_->number("pv"), 1);
  zoxqmMsg gi = hello_->sub("gi");
  ASSERT_NE(gi, nullptr);
  EXPECT_EQ(hello_->text("ver", gi), "8.4.5");
  char host[256] = {};
  gethostname(host, sizeof host);
  EXPECT_EQ(hello_->text("host", gi), host);
  EXPECT_FALSE(hello_->text("userid", gi).empty());
  EXPECT_EQ(hello_->number("os", gi), 1);
  EXPECT_EQ(hello_->number("pid", gi), qmd_->pid());
  zoxqm_ipport16 port = 0;
  ASSERT_QM_OK(zoxqmMsg_GetIPPort16Ex(gi, "port", &port, 0));
  EXPECT_EQ(ntohs(port), qmd_->port());
  zoxqm_ipaddr32 address = 0;
  EXPECT_QM_OK(zoxqmMsg_GetIPAddr32Ex(gi, "hostaddr", &address, 0));
  EXPECT_EQ(hello_->number("cid", gi), -1) << "no -reuse-port";

  // A client arrives while the daemon waits for its manager.
  std::atomic<bool> admitted{false};
  std::unique_ptr<qmtest::Probe> probe;
  std::thread client([&] {
    probe = std::make_unique<qmtest::Probe>(QM_PROBE, Daemon(), std::vector<std::string>{},
                                            std::vector<std::string>{}, "7612");
    admitted = true;
  });
  // Two more announcements: more than a second of the daemon's progress.
  const size_t from = sim_.mark();
  ASSERT_NE(sim_.waitFor(pmcIs(4), 60, from), nullptr);
  const size_t next = sim_.mark();
  ASSERT_NE(sim_.waitFor(pmcIs(4), 60, next), nullptr);
  EXPECT_FALSE(admitted.load()) << "held until the manager is ready";
  ASSERT_QM_OK(sim_.sendReady(daemon_));
  client.join();
  ASSERT_TRUE(probe->started()) << qmd_->log();
  EXPECT_EQ(State(), "ready");
  EXPECT_EQ(probe->quit(), 0);
}

// With -reuse-port the announcement names the reuse port ("cid", host
// order).
TEST_F(ManagedQmd, AnnouncementNamesTheReusePort) {
  const int reuse = qmtest::freeUdpPort();
  Start({"-reuse-port", std::to_string(reuse)});
  zoxqmMsg gi = hello_->sub("gi");
  ASSERT_NE(gi, nullptr);
  EXPECT_EQ(hello_->number("cid", gi), reuse);
}

// A digest while the daemon still asks for its status names the manager
// (active transports and host status go to its inbox) without leaving
// request; the transports leave in-process clients out.
TEST_F(ManagedQmd, DigestNamesTheManagerAndTransportsAreReported) {
  Start();
  ASSERT_QM_OK(sim_.sendDigest(daemon_, {}, -1));
  EXPECT_EQ(State(), "request");
  ASSERT_QM_OK(sim_.sendReady(daemon_));
  EXPECT_EQ(State(), "ready");
  qmtest::Probe probe(QM_PROBE, Daemon(), {}, {}, "7612");
  ASSERT_TRUE(probe.started());
  ASSERT_TRUE(probe.listen("x.y", false));
  ASSERT_TRUE(probe.listen("x.z", false));
  // The new service's host status reaches the manager.
  SimRecord hs = sim_.waitFor(pmcIs(8));
  ASSERT_NE(hs, nullptr) << qmd_->log();
  EXPECT_EQ(hs->subject(), sim_.inbox());
  EXPECT_NE(hs->sub("hs"), nullptr);
  // Active transports every atti (5 s): one entry per service, with its
  // clients that are not in-process and their subscriptions.
  auto entry = [](const qmtest::SimMessage& m, long port, const char* field) {
    for (zoxqmMsg e : m.array("at"))
      if (m.number("pn", e) == port) return m.number(field, e);
    return -1L;
  };
  SimRecord at = sim_.waitFor(
      [&](const qmtest::SimMessage& m) { return m.pmc() == 6 && entry(m, 7612, "tc") == 1; });
  ASSERT_NE(at, nullptr) << qmd_->log();
  EXPECT_EQ(at->subject(), sim_.inbox());
  EXPECT_NE(at->sub("gi"), nullptr);
  // The control service: the simulator; the daemon's own transport is
  // in-process and not counted.
  EXPECT_EQ(entry(*at, 7611, "tc"), 1);
  const long before = entry(*at, 7612, "lc");
  ASSERT_GE(before, 2);
  ASSERT_TRUE(probe.listen("x.w", false));
  ASSERT_TRUE(probe.listen("x.v", false));
  EXPECT_NE(sim_.waitFor([&](const qmtest::SimMessage& m) {
    return m.pmc() == 6 && entry(m, 7612, "lc") == before + 2;
  }),
            nullptr);
  EXPECT_EQ(probe.quit(), 0);
}

// A digest that does not match what the daemon holds sends it back to
// request (it announces itself again); one that matches leaves it ready.
TEST_F(ManagedQmd, DigestMismatchesAskForTheStatusAgain) {
  Start();
  Status({map7500(3)}, SimPortMap{2, {"7501:7502"}});
  struct Case {
    const char* name;
    std::vector<std::string> ssd;
    long pmd;
    const char* state;
    const char* line;
  };
  const Case cases[] = {
      {"all equal", {"7500:3"}, 2, "ready", nullptr},
      {"port map newer", {"7500:3"}, 3, "request", "port map version mismatch detected."},
      {"port map 0", {"7500:3"}, 0, "request", "port map version mismatch detected."},
      {"subject map newer", {"7500:4"}, 2, "request", "subject map version mismatch on service"},
      {"map missing here", {"7500:3", "7503:1"}, 2, "request", nullptr},
      {"map missing there", {}, 2, "request", nullptr},
      {"malformed entry", {"7500/3"}, 2, "ready", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_QM_OK(sim_.sendDigest(daemon_, c.ssd, c.pmd));
    EXPECT_EQ(State(), c.state);
    if (c.line != nullptr) {
      EXPECT_TRUE(qmd_->waitForLog(c.line));
    }
    if (std::string(c.state) == "request") {
      const size_t from = sim_.mark();
      ASSERT_NE(sim_.waitFor(pmcIs(4), 60, from), nullptr) << "announces itself again";
      Status({map7500(3)}, SimPortMap{2, {"7501:7502"}});
    }
  }
  // The malformed digest counted incident 6.
  SimRecord incident = sim_.waitFor(exceptionSays("invalid digest message"));
  ASSERT_NE(incident, nullptr);
  EXPECT_EQ(incident->number("ec"), 6);
}

// Updates: out of order, wrong keys, the protocol time-out, and a good one;
// each answered as the protocol says.
TEST_F(ManagedQmd, UpdatesFollowTheirKeys) {
  Start();
  Status({map7500(1)});
  ASSERT_QM_OK(sim_.sendDigest(daemon_, {"7500:1"}, -1));  // names the manager
  ASSERT_EQ(State(), "ready");

  // An update waits for its move; another update meanwhile is out of order.
  size_t from = sim_.mark();
  ASSERT_QM_OK(sim_.sendServiceUpdate(daemon_, 11, map7500(2)));
  SimRecord readyFor = sim_.waitFor(updateIs(3), 60, from);
  ASSERT_NE(readyFor, nullptr) << qmd_->log();
  EXPECT_EQ(readyFor->subject(), sim_.inbox());
  ASSERT_QM_OK(sim_.sendPortMapUpdate(daemon_, 12, SimPortMap{1, {"7500:7600"}}));
  SimRecord ooo = sim_.waitFor(
      exceptionSays("out-of-order update port map message received, state was (update-ready)"), 60,
      from);
  ASSERT_NE(ooo, nullptr);
  EXPECT_EQ(ooo->number("ec"), 1);
  // A move with a wrong key cancels.
  ASSERT_QM_OK(sim_.sendUpdate(daemon_, 6, 12));
  ASSERT_NE(sim_.waitFor(exceptionSays("update key is invalid, aborting update."), 60, from),
            nullptr);
  ASSERT_NE(sim_.waitFor(updateIs(7), 60, from), nullptr);
  EXPECT_TRUE(qmd_->waitForLog("rollback completed successfully."));
  EXPECT_EQ(State(), "ready");
  ASSERT_QM_OK(sim_.sendDigest(daemon_, {"7500:1"}, -1));
  EXPECT_EQ(State(), "ready") << "the cancelled map was not applied";

  // The manager that never moves: the protocol timer cancels.
  from = sim_.mark();
  // The ready answer comes first (its back-off is at most 0.1 s).
  SimTimers quick;
  quick.utbo = 1;
  quick.uti = 1000;
  ASSERT_QM_OK(sim_.sendServiceUpdate(daemon_, 13, map7500(2), quick));
  ASSERT_NE(sim_.waitFor(updateIs(3), 60, from), nullptr);
  ASSERT_NE(sim_.waitFor(updateIs(7), 60, from), nullptr) << qmd_->log();
  EXPECT_EQ(State(), "ready");

  // A good update: ready, move, finished; the new version is held.
  from = sim_.mark();
  ASSERT_QM_OK(sim_.sendServiceUpdate(daemon_, 14, map7500(2)));
  ASSERT_NE(sim_.waitFor(updateIs(3), 60, from), nullptr);
  ASSERT_QM_OK(sim_.sendMove(daemon_, 14));
  ASSERT_NE(sim_.waitFor(updateIs(7), 60, from), nullptr);
  EXPECT_TRUE(qmd_->waitForLog("update of subject map for service 7500 completed."));
  ASSERT_QM_OK(sim_.sendDigest(daemon_, {"7500:2"}, -1));
  EXPECT_EQ(State(), "ready");

  // A port map, then a deletion.
  from = sim_.mark();
  ASSERT_QM_OK(sim_.sendPortMapUpdate(daemon_, 15, SimPortMap{1, {"7500:7600"}}));
  ASSERT_NE(sim_.waitFor(updateIs(3), 60, from), nullptr);
  ASSERT_QM_OK(sim_.sendMove(daemon_, 15));
  ASSERT_NE(sim_.waitFor(updateIs(7), 60, from), nullptr);
  EXPECT_TRUE(qmd_->waitForLog("enabling port map."));
  EXPECT_TRUE(qmd_->waitForLog("port map update completed."));
  from = sim_.mark();
  ASSERT_QM_OK(sim_.sendServiceUpdate(daemon_, 16, map7500(0)));
  ASSERT_NE(sim_.waitFor(updateIs(3), 60, from), nullptr);
  ASSERT_QM_OK(sim_.sendMove(daemon_, 16));
  ASSERT_NE(sim_.waitFor(updateIs(7), 60, from), nullptr);
  EXPECT_TRUE(qmd_->waitForLog("deletion of subject map for service 7500 completed."));
  ASSERT_QM_OK(sim_.sendDigest(daemon_, {}, 1));
  EXPECT_EQ(State(), "ready");

  // Maps the daemon refuses: the reason goes back with code 2.
  struct Bad {
    const char* name;
    SimMap map;
    const char* says;
  };
  SimMap control = map7500(3);
  control.port = 7611;
  SimMap noDefault = map7500(3);
  noDefault.dulg.clear();
  SimMap badGroup = map7500(3);
  badGroup.dslg = "not-an-address";
  SimMap badEntry = map7500(3);
  badEntry.entries = {{"a.b", "239.3.3.1", "", -5}};
  const Bad bad[] = {
      {"control port", control, "Not permitted"},
      {"no default group", noDefault, "unable to process subject map, cannot update"},
      {"group text", badGroup, "unable to process subject map, cannot update"},
      {"negative priority", badEntry, "unable to process subject map, cannot update"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    from = sim_.mark();
    ASSERT_QM_OK(sim_.sendServiceUpdate(daemon_, 20, b.map));
    SimRecord e = sim_.waitFor(exceptionSays("unable to process subject map"), 60, from);
    ASSERT_NE(e, nullptr) << qmd_->log();
    EXPECT_EQ(e->number("ec"), 2);
    EXPECT_EQ(State(), "ready");
  }
  ASSERT_QM_OK(sim_.sendDigest(daemon_, {}, 1));
  EXPECT_EQ(State(), "ready") << "nothing refused was applied";
}

// A second manager takes over by its digest, with a warning naming both;
// the first one's updates are dropped from then on.
TEST_F(ManagedQmd, ASecondManagerTakesOver) {
  Start();
  Status({});
  ASSERT_QM_OK(sim_.sendDigest(daemon_, {}, -1));
  ASSERT_EQ(State(), "ready");
  const std::string first = sim_.uid();
  sim_.setUid("qmdm-simulator-2");
  ASSERT_QM_OK(sim_.sendDigest(daemon_, {}, -1));
  EXPECT_EQ(State(), "ready");
  EXPECT_TRUE(qmd_->waitForLog("from uid '" + first + "' to 'qmdm-simulator-2'")) << qmd_->log();
  sim_.setUid(first);
  const size_t from = sim_.mark();
  ASSERT_QM_OK(sim_.sendServiceUpdate(daemon_, 30, map7500(1)));
  sim_.setUid("qmdm-simulator-2");
  EXPECT_EQ(State(), "ready") << "the old manager's update was dropped";
  EXPECT_EQ(sim_.count(updateIs(3), from), 0u);
}

// A wildcard publication on a managed service without a wildcard entry:
// incident 8 for the port, counted (three at once are sent as one), and
// CLIENT.ILLEGAL_PUBLISH to that client alone.
TEST_F(ManagedQmd, WildcardPublishIsAnIncident) {
  Start();
  SimMap m = map7500(1);
  m.port = 7612;
  SimTimers slow;
  slow.itbo = 5000;
  Status({m}, {}, slow);
  ASSERT_QM_OK(sim_.sendDigest(daemon_, {"7612:1"}, -1));
  ASSERT_EQ(State(), "ready");
  qmtest::Probe publisher(QM_PROBE, Daemon(), {}, {}, "7612");
  qmtest::Probe other(QM_PROBE, Daemon(), {}, {}, "7612");
  ASSERT_TRUE(publisher.started() && other.started());
  ASSERT_TRUE(publisher.listen("_QM.ERROR.>", true));
  ASSERT_TRUE(other.listen("_QM.ERROR.>", true));
  publisher.command("send a.* 0 3 0");
  ASSERT_FALSE(publisher.waitFor("sent 3 ").empty());
  SimRecord incident = sim_.waitFor(exceptionSays("wildcard publishing not allowed."));
  ASSERT_NE(incident, nullptr) << qmd_->log();
  EXPECT_EQ(incident->number("ec"), 8);
  EXPECT_EQ(incident->number("c"), 3);
  zoxqm_ipport16 port = 0;
  ASSERT_QM_OK(zoxqmMsg_GetIPPort16Ex(incident->msg(), "s", &port, 0));
  EXPECT_EQ(ntohs(port), 7612);
  // The advisory may have come before the "sent" line that was waited for.
  const std::vector<std::string> early = publisher.seen("msg _QM.ERROR.");
  const std::string advisory = early.empty() ? publisher.waitFor("msg _QM.ERROR.") : early.front();
  EXPECT_NE(advisory.find("CLIENT.ILLEGAL_PUBLISH"), std::string::npos);
  other.command("sync done");
  ASSERT_FALSE(other.waitFor("sync done").empty());
  EXPECT_TRUE(other.seen("msg _QM.ERROR.").empty());
  EXPECT_EQ(publisher.quit(), 0);
  EXPECT_EQ(other.quit(), 0);
}

// Clients connected before a map arrives move with it: what the publisher
// sends goes out through the map and the subscriber hears it on the map's
// groups (on one daemon a publication reaches only the listeners of its
// entry's group, so nothing arrives unless the subscriber moved). Each
// moved client hears CLIENT.MANAGED, a client of another service nothing.
// A cancelled update leaves them where they were; a deleted map makes them
// unmanaged again on their own networks, and a client whose service the
// map made, whose own network text no longer fits, is defunct and
// disconnected.
TEST_F(ManagedQmd, ConnectedClientsMoveWithTheMap) {
  Start();
  SimMap made = map7500(1);
  made.port = 7612;
  Status({made});
  ASSERT_QM_OK(sim_.sendDigest(daemon_, {"7612:1"}, -1));  // names the manager
  ASSERT_EQ(State(), "ready");
  qmtest::Probe subscriber(QM_PROBE, Daemon(), {}, {}, "7500");
  qmtest::Probe publisher(QM_PROBE, Daemon(), {}, {}, "7500");
  qmtest::Probe bystander(QM_PROBE, Daemon(), {}, {}, "7700");
  qmtest::Probe mappedFromStart(QM_PROBE, Daemon(), {}, {}, "7612");
  for (qmtest::Probe* p : {&subscriber, &publisher, &bystander, &mappedFromStart}) {
    ASSERT_TRUE(p->started()) << qmd_->log();
    ASSERT_TRUE(p->listen("_QM.INFO.SYSTEM.CLIENT.>", true));
    ASSERT_TRUE(p->listen("_QM.ERROR.SYSTEM.CLIENT.>", true));
  }
  ASSERT_TRUE(subscriber.listen("a.b", true));
  ASSERT_TRUE(subscriber.listen("x.y", true));
  auto flows = [&](const std::string& subject) {
    for (int round = 0; round < 30; ++round) {
      publisher.command("send " + subject + " 1 1 0");
      if (publisher.waitFor("sent ").empty()) return false;
      if (!subscriber.waitFor("msg " + subject + " ", 2).empty()) return true;
    }
    return false;
  };
  ASSERT_TRUE(flows("a.b")) << qmd_->log();
  auto update = [&](unsigned key, const SimMap& map) {
    const size_t from = sim_.mark();
    EXPECT_QM_OK(sim_.sendServiceUpdate(daemon_, key, map));
    EXPECT_NE(sim_.waitFor(updateIs(3), 60, from), nullptr) << qmd_->log();
    EXPECT_QM_OK(sim_.sendMove(daemon_, key));
    EXPECT_NE(sim_.waitFor(updateIs(7), 60, from), nullptr) << qmd_->log();
  };

  update(21, map7500(1));
  EXPECT_TRUE(qmd_->waitForLog("2 clients affected by the update to service 7500")) << qmd_->log();
  EXPECT_NE(subscriber.waitFor("msg _QM.INFO.SYSTEM.CLIENT.MANAGED"), "") << qmd_->log();
  EXPECT_NE(publisher.waitFor("msg _QM.INFO.SYSTEM.CLIENT.MANAGED"), "");
  // "a.b" by its entry's group, "x.y" by the user default's.
  EXPECT_TRUE(flows("a.b")) << qmd_->log();
  EXPECT_TRUE(flows("x.y")) << qmd_->log();

  // A status with the versions in force (asked for by a digest that names
  // a later one) applies nothing and moves nobody, but completes.
  ASSERT_QM_OK(sim_.sendDigest(daemon_, {"7612:1", "7500:2"}, -1));
  ASSERT_EQ(State(), "request");
  const size_t logMark = qmd_->log().size();
  Status({made, map7500(1)});
  const std::string afterStatus = qmd_->log().substr(logMark);
  EXPECT_NE(afterStatus.find("update completed."), std::string::npos) << afterStatus;
  EXPECT_EQ(afterStatus.find("clients affected"), std::string::npos) << afterStatus;
  EXPECT_EQ(afterStatus.find("subject map for service"), std::string::npos) << afterStatus;
  EXPECT_TRUE(flows("a.b")) << qmd_->log();
  EXPECT_EQ(subscriber.seen("msg _QM.INFO.SYSTEM.CLIENT.MANAGED").size(), 1u);

  // A cancelled move of "a.b" to another group: it still arrives by the
  // current map, and the subscriber is not left counted on the new group.
  const size_t from = sim_.mark();
  SimMap elsewhere = map7500(2);
  elsewhere.entries = {{"a.b", "239.3.3.9", "", 1}};
  ASSERT_QM_OK(sim_.sendServiceUpdate(daemon_, 22, elsewhere));
  ASSERT_NE(sim_.waitFor(updateIs(3), 60, from), nullptr);
  ASSERT_QM_OK(sim_.sendUpdate(daemon_, 6, 23));  // a wrong key cancels
  ASSERT_NE(sim_.waitFor(updateIs(7), 60, from), nullptr);
  EXPECT_TRUE(qmd_->waitForLog("rollback completed successfully."));
  EXPECT_TRUE(flows("a.b")) << qmd_->log();

  // The map goes: back on the service's own networks, unmanaged; the
  // service the map made cannot serve its client without it.
  update(24, map7500(0));
  EXPECT_NE(subscriber.waitFor("msg _QM.INFO.SYSTEM.CLIENT.UNMANAGED"), "") << qmd_->log();
  EXPECT_NE(publisher.waitFor("msg _QM.INFO.SYSTEM.CLIENT.UNMANAGED"), "");
  EXPECT_TRUE(flows("a.b")) << qmd_->log();
  SimMap gone = made;
  gone.version = 0;
  update(25, gone);
  EXPECT_NE(mappedFromStart.waitFor("msg _QM.ERROR.SYSTEM.CLIENT.DEFUNCT"), "") << qmd_->log();
  EXPECT_NE(mappedFromStart.waitFor("disconnected"), "") << qmd_->log();

  bystander.command("sync done");
  ASSERT_FALSE(bystander.waitFor("sync done").empty());
  EXPECT_TRUE(bystander.seen("msg _QM.").empty());
  EXPECT_TRUE(subscriber.seen("msg _QM.ERROR.").empty());
  for (qmtest::Probe* p : {&subscriber, &publisher, &bystander}) EXPECT_EQ(p->quit(), 0);
}

// What a client subscribes to or cancels between the apply and the commit
// of a move counts at the commit: a subject it listens to meanwhile
// arrives by the new map (and one it cancelled meanwhile is taken off). The
// service's own networks follow the map: what the daemon announces for
// its clients (a leaving client's LISTEN.STOP) reaches a moved watcher of
// the system subjects, as it did before the map.
TEST_F(ManagedQmd, AMoveCountsWhatClientsDidMeanwhileAndTheServiceFollows) {
  Start();
  SimMap made = map7500(1);
  made.port = 7612;
  Status({made});
  ASSERT_QM_OK(sim_.sendDigest(daemon_, {"7612:1"}, -1));  // names the manager
  ASSERT_EQ(State(), "ready");
  qmtest::Probe subscriber(QM_PROBE, Daemon(), {}, {}, "7500");
  qmtest::Probe publisher(QM_PROBE, Daemon(), {}, {}, "7500");
  qmtest::Probe watcher(QM_PROBE, Daemon(), {}, {}, "7500");
  for (qmtest::Probe* p : {&subscriber, &publisher, &watcher}) ASSERT_TRUE(p->started());
  ASSERT_TRUE(subscriber.listen("_QM.INFO.SYSTEM.CLIENT.>", true));
  ASSERT_TRUE(subscriber.listen("a.b", true));
  ASSERT_TRUE(subscriber.listen("x.y", true));
  ASSERT_TRUE(watcher.listen("_QM.INFO.SYSTEM.LISTEN.STOP.>", true));
  auto flows = [&](const std::string& subject) {
    for (int round = 0; round < 30; ++round) {
      publisher.command("send " + subject + " 1 1 0");
      if (publisher.waitFor("sent ").empty()) return false;
      if (!subscriber.waitFor("msg " + subject + " ", 2).empty()) return true;
    }
    return false;
  };
  // A client that listens and dies: the daemon tells the others (the
  // service's announcement, not the client's own cancel).
  auto leaverHeard = [&](const std::string& subject) {
    qmtest::Probe leaver(QM_PROBE, Daemon(), {}, {}, "7500");
    EXPECT_TRUE(leaver.started());
    EXPECT_TRUE(leaver.listen(subject, false));
    leaver.signal(SIGKILL);
    return !watcher.waitFor("msg _QM.INFO.SYSTEM.LISTEN.STOP." + subject + " ", 30).empty();
  };
  ASSERT_TRUE(flows("a.b")) << qmd_->log();
  ASSERT_TRUE(leaverHeard("q.r")) << qmd_->log();

  const size_t from = sim_.mark();
  ASSERT_QM_OK(sim_.sendServiceUpdate(daemon_, 61, map7500(1)));
  ASSERT_NE(sim_.waitFor(updateIs(3), 60, from), nullptr) << qmd_->log();
  // Applied, not committed yet: the affected clients are not read until
  // the commit resumes them, so what they ask meanwhile is answered then.
  subscriber.command("listen late.x loud");
  subscriber.command("unlisten x.y");
  ASSERT_QM_OK(sim_.sendMove(daemon_, 61));
  ASSERT_NE(sim_.waitFor(updateIs(7), 60, from), nullptr) << qmd_->log();
  ASSERT_FALSE(subscriber.waitFor("listening late.x").empty()) << qmd_->log();
  ASSERT_FALSE(subscriber.waitFor("unlistened x.y").empty()) << qmd_->log();
  EXPECT_FALSE(subscriber.seen("msg _QM.INFO.SYSTEM.CLIENT.MANAGED").empty() &&
               subscriber.waitFor("msg _QM.INFO.SYSTEM.CLIENT.MANAGED").empty())
      << qmd_->log();

  EXPECT_TRUE(flows("a.b")) << qmd_->log();
  EXPECT_TRUE(flows("late.x")) << "a subscription made during the move was left behind\n"
                               << qmd_->log();
  EXPECT_TRUE(leaverHeard("q.s")) << "the service's announcements stayed off the map\n"
                                  << qmd_->log();
  for (qmtest::Probe* p : {&subscriber, &publisher, &watcher}) EXPECT_EQ(p->quit(), 0);
}

// A port map moves the clients already connected on the port it names to
// the service of the new port: what they publish reaches that service's
// clients, requests from them get their replies there, and a cancelled move
// to another port leaves them where the last map put them. Clients of other
// ports hear nothing of it.
TEST_F(ManagedQmd, APortMapMovesConnectedClients) {
  Start();
  SimMap made = map7500(1);
  made.port = 7612;
  Status({made});
  ASSERT_QM_OK(sim_.sendDigest(daemon_, {"7612:1"}, -1));  // names the manager
  ASSERT_EQ(State(), "ready");
  qmtest::Probe subscriber(QM_PROBE, Daemon(), {}, {}, "7500");
  qmtest::Probe publisher(QM_PROBE, Daemon(), {}, {}, "7500");
  qmtest::Probe onNewPort(QM_PROBE, Daemon(), {}, {}, "7600");
  qmtest::Probe bystander(QM_PROBE, Daemon(), {}, {}, "7700");
  for (qmtest::Probe* p : {&subscriber, &publisher, &onNewPort, &bystander}) {
    ASSERT_TRUE(p->started()) << qmd_->log();
    ASSERT_TRUE(p->listen("_QM.INFO.SYSTEM.CLIENT.>", true));
    ASSERT_TRUE(p->listen("_QM.ERROR.SYSTEM.CLIENT.>", true));
  }
  ASSERT_TRUE(subscriber.listen("a.b", true));
  ASSERT_TRUE(onNewPort.listen("a.b", true));
  auto flows = [&](qmtest::Probe& to, const std::string& subject) {
    for (int round = 0; round < 30; ++round) {
      publisher.command("send " + subject + " 1 1 0");
      if (publisher.waitFor("sent ").empty()) return false;
      if (!to.waitFor("msg " + subject + " ", 2).empty()) return true;
    }
    return false;
  };
  ASSERT_TRUE(flows(subscriber, "a.b")) << qmd_->log();

  auto portUpdate = [&](unsigned key, const SimPortMap& ports) {
    const size_t from = sim_.mark();
    EXPECT_QM_OK(sim_.sendPortMapUpdate(daemon_, key, ports));
    EXPECT_NE(sim_.waitFor(updateIs(3), 60, from), nullptr) << qmd_->log();
    EXPECT_QM_OK(sim_.sendMove(daemon_, key));
    EXPECT_NE(sim_.waitFor(updateIs(7), 60, from), nullptr) << qmd_->log();
  };
  portUpdate(31, {1, {"7500:7600"}});
  EXPECT_TRUE(qmd_->waitForLog("2 clients affected by update to port map.")) << qmd_->log();
  EXPECT_TRUE(qmd_->waitForLog("port map update completed.")) << qmd_->log();
  EXPECT_NE(subscriber.waitFor("msg _QM.INFO.SYSTEM.CLIENT.UNMANAGED"), "") << qmd_->log();
  EXPECT_NE(publisher.waitFor("msg _QM.INFO.SYSTEM.CLIENT.UNMANAGED"), "");
  // The moved publisher now reaches the clients of 7600, the moved
  // subscriber with them.
  EXPECT_TRUE(flows(onNewPort, "a.b")) << qmd_->log();
  EXPECT_TRUE(flows(subscriber, "a.b")) << qmd_->log();
  // A request from a moved client: its inbox went with it.
  onNewPort.command("serve svc.q");
  ASSERT_FALSE(onNewPort.waitFor("serving svc.q").empty());
  publisher.command("request svc.q 1 30");
  EXPECT_EQ(publisher.waitFor("replied ", 60).rfind("replied 1 ", 0), 0u) << qmd_->log();

  // A move to another port that the manager cancels: nothing changes.
  const size_t from = sim_.mark();
  ASSERT_QM_OK(sim_.sendPortMapUpdate(daemon_, 32, {2, {"7500:7700"}}));
  ASSERT_NE(sim_.waitFor(updateIs(3), 60, from), nullptr) << qmd_->log();
  ASSERT_QM_OK(sim_.sendUpdate(daemon_, 6, 33));  // a wrong key cancels
  ASSERT_NE(sim_.waitFor(updateIs(7), 60, from), nullptr);
  EXPECT_TRUE(qmd_->waitForLog("rollback completed successfully.")) << qmd_->log();
  EXPECT_TRUE(flows(onNewPort, "a.b")) << qmd_->log();
  EXPECT_TRUE(flows(subscriber, "a.b")) << qmd_->log();

  bystander.command("sync done");
  ASSERT_FALSE(bystander.waitFor("sync done").empty());
  EXPECT_TRUE(bystander.seen("msg _QM.").empty());
  EXPECT_TRUE(subscriber.seen("msg _QM.ERROR.").empty());
  for (qmtest::Probe* p : {&subscriber, &publisher, &onNewPort, &bystander})
    EXPECT_EQ(p->quit(), 0);
}

// Steps that fail (through the daemon's test seam): a port map whose apply
// fails is taken back, a failure while taking it back is logged and the
// rest still goes; a port map whose commit fails after the clients left
// their old networks puts them back there and leaves the previous port map
// in force (a digest with "pmd" 0 still matches); the next update works.
TEST_F(ManagedQmd, FailedStepsRollBackTheClientsAndThePortMap) {
  Start({}, {"env", "ZOXQM_QMDM_FAULTS=apply,undo,commit"});
  SimMap made = map7500(1);
  made.port = 7612;
  Status({made});
  auto digestMatches = [&] {
    EXPECT_QM_OK(sim_.sendDigest(daemon_, {"7612:1"}, 0));
    return State() == "ready";
  };
  ASSERT_TRUE(digestMatches()) << qmd_->log();  // also names the manager
  qmtest::Probe subscriber(QM_PROBE, Daemon(), {}, {}, "7500");
  qmtest::Probe publisher(QM_PROBE, Daemon(), {}, {}, "7500");
  qmtest::Probe onNewPort(QM_PROBE, Daemon(), {}, {}, "7600");
  for (qmtest::Probe* p : {&subscriber, &publisher, &onNewPort}) {
    ASSERT_TRUE(p->started()) << qmd_->log();
    ASSERT_TRUE(p->listen("_QM.INFO.SYSTEM.CLIENT.>", true));
    ASSERT_TRUE(p->listen("a.b", true));
  }
  auto flows = [&](qmtest::Probe& to) {
    for (int round = 0; round < 30; ++round) {
      publisher.command("send a.b 1 1 0");
      if (publisher.waitFor("sent ").empty()) return false;
      if (!to.waitFor("msg a.b ", 2).empty()) return true;
    }
    return false;
  };
  ASSERT_TRUE(flows(subscriber)) << qmd_->log();

  // The apply fails.
  size_t from = sim_.mark();
  ASSERT_QM_OK(sim_.sendPortMapUpdate(daemon_, 41, {1, {"7500:7600"}}));
  SimRecord failed =
      sim_.waitFor(exceptionSays("update failed, attempting to rollback changes."), 60, from);
  ASSERT_NE(failed, nullptr) << qmd_->log();
  EXPECT_EQ(failed->number("ec"), 2);
  EXPECT_TRUE(qmd_->waitForLog("could not rollback port map update: ")) << qmd_->log();
  EXPECT_EQ(State(), "ready");
  EXPECT_EQ(sim_.count(updateIs(3), from), 0u);
  EXPECT_TRUE(digestMatches()) << qmd_->log();
  EXPECT_TRUE(flows(subscriber)) << qmd_->log();

  // The commit fails once the clients are off their old networks.
  from = sim_.mark();
  ASSERT_QM_OK(sim_.sendPortMapUpdate(daemon_, 42, {1, {"7500:7600"}}));
  ASSERT_NE(sim_.waitFor(updateIs(3), 60, from), nullptr) << qmd_->log();
  ASSERT_QM_OK(sim_.sendMove(daemon_, 42));
  EXPECT_NE(sim_.waitFor(exceptionSays("update failed, rolling back any changes."), 60, from),
            nullptr)
      << qmd_->log();
  ASSERT_NE(sim_.waitFor(updateIs(7), 60, from), nullptr) << qmd_->log();
  EXPECT_TRUE(qmd_->waitForLog("rollback completed successfully.")) << qmd_->log();
  EXPECT_TRUE(digestMatches()) << "the failed port map stayed in force\n" << qmd_->log();
  EXPECT_TRUE(flows(subscriber)) << qmd_->log();

  // Nothing fails any more: the clients move.
  from = sim_.mark();
  ASSERT_QM_OK(sim_.sendPortMapUpdate(daemon_, 43, {1, {"7500:7600"}}));
  ASSERT_NE(sim_.waitFor(updateIs(3), 60, from), nullptr) << qmd_->log();
  ASSERT_QM_OK(sim_.sendMove(daemon_, 43));
  ASSERT_NE(sim_.waitFor(updateIs(7), 60, from), nullptr) << qmd_->log();
  EXPECT_TRUE(qmd_->waitForLog("port map update completed.")) << qmd_->log();
  EXPECT_NE(subscriber.waitFor("msg _QM.INFO.SYSTEM.CLIENT.UNMANAGED"), "") << qmd_->log();
  EXPECT_TRUE(flows(onNewPort)) << qmd_->log();
  EXPECT_FALSE(digestMatches());  // the manager's digest lags: version 1 is in force
  // The failed steps told nobody they moved.
  EXPECT_EQ(qmd_->log().find("port map update completed."),
            qmd_->log().rfind("port map update completed."));
  for (qmtest::Probe* p : {&subscriber, &publisher, &onNewPort}) EXPECT_EQ(p->quit(), 0);
}

// The watchdog warns while the manager is silent, counting its periods
// (here shortened through the daemon's test seam); a manager message starts
// the count again.
TEST_F(ManagedQmd, TheWatchdogCountsTheManagersSilence) {
  Start({}, {"env", "ZOXQM_QMDM_WATCHDOG=0.2"});
  const std::string line = "QMDM has not been heard from in ";
  ASSERT_TRUE(qmd_->waitForLog(line + "9.000 minutes.")) << qmd_->log();
  std::string log = qmd_->log();
  const size_t three = log.find(line + "3.000 minutes.");
  const size_t six = log.find(line + "6.000 minutes.");
  const size_t nine = log.find(line + "9.000 minutes.");
  ASSERT_NE(three, std::string::npos) << log;
  EXPECT_LT(three, six);
  EXPECT_LT(six, nine);
  ASSERT_QM_OK(sim_.sendDigest(daemon_, {}, -1));
  ASSERT_EQ(State(), "request");
  EXPECT_TRUE(qmtest::waitUntil(
      [&] { return qmd_->log().find(line + "3.000 minutes.", nine) != std::string::npos; }, 60))
      << qmd_->log();
}

#ifdef QM_PUBSUB
// Figures, on demand (ZOXQM_QMDM_FIGURES=1): the benchmark's publisher and
// subscriber on a managed service (every publication looks its subject up
// in the map) and on an unmanaged one of the same daemon, alternately.
// Nothing here is timed against a limit.
TEST_F(ManagedQmd, ThroughputFigures) {
  if (getenv("ZOXQM_QMDM_FIGURES") == nullptr) GTEST_SKIP() << "figures only on demand";
  Start();
  SimMap managed = map7500(1);
  managed.port = 7612;
  managed.entries = {{"other.>", "239.3.3.2", "", 1}, {"bench.y", "239.3.3.3", "", 2}};
  Status({managed});
  const std::string pubsub = QM_PUBSUB;
  auto rate = [&](const char* service) {
    const std::string command = "QM_PUBSUB_SERVICE=" + std::string(service) + " " + pubsub +
                                " pubsub 200000 128 " + Daemon() + " 2>&1";
    FILE* out = popen(command.c_str(), "r");
    std::string text;
    char buffer[512];
    while (out != nullptr && fgets(buffer, sizeof buffer, out) != nullptr) text += buffer;
    if (out != nullptr) pclose(out);
    const size_t at = text.find("e2e_msgs_per_s=");
    printf("%s: %s", service, text.c_str());
    return at == std::string::npos ? 0.0 : atof(text.c_str() + at + 15);
  };
  std::vector<double> ratios;
  for (int round = 0; round < 9; ++round) {
    // Each goes first in turn.
    double on = 0, off = 0;
    if (round % 2 == 0) {
      on = rate("7612");
      off = rate("7613");
    } else {
      off = rate("7613");
      on = rate("7612");
    }
    ASSERT_GT(on, 0);
    ASSERT_GT(off, 0);
    ratios.push_back(on / off);
    printf("managed/unmanaged %.2f\n", on / off);
  }
  std::sort(ratios.begin(), ratios.end());
  printf("median managed/unmanaged %.2f (range %.2f-%.2f)\n", ratios[4], ratios.front(),
         ratios.back());
}
#endif

// Incidents counted while the daemon knows no manager inbox wait for one:
// three wildcard publications made before the manager named itself arrive
// as one incident with "c" = 3 once its digest names it. (The incident
// timer fires every 0.1 s meanwhile; the round trips below give it time to
// fire without an inbox, which would drop the counts.)
TEST_F(ManagedQmd, IncidentsWaitForTheManagersInbox) {
  Start();
  SimMap m = map7500(1);
  m.port = 7612;
  SimTimers quick;
  quick.it = 100;
  quick.itbo = 100;
  Status({m}, {}, quick);  // a status names no inbox; only a digest does
  qmtest::Probe publisher(QM_PROBE, Daemon(), {}, {}, "7612");
  ASSERT_TRUE(publisher.started()) << qmd_->log();
  ASSERT_TRUE(publisher.listen("_QM.ERROR.>", true));
  publisher.command("send a.* 0 3 0");
  ASSERT_FALSE(publisher.waitFor("sent 3 ").empty());
  // The advisory may have come before the "sent" line.
  if (publisher.seen("msg _QM.ERROR.").empty()) {
    ASSERT_NE(publisher.waitFor("msg _QM.ERROR."), "");
  }
  // Round trips for ten periods of the timer: only what the test shows
  // depends on them, never whether it passes.
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(1))
    ASSERT_EQ(State(), "ready");
  EXPECT_EQ(sim_.count(exceptionSays("wildcard publishing not allowed.")), 0u);
  ASSERT_QM_OK(sim_.sendDigest(daemon_, {"7612:1"}, -1));
  SimRecord incident = sim_.waitFor(exceptionSays("wildcard publishing not allowed."));
  ASSERT_NE(incident, nullptr) << qmd_->log();
  EXPECT_EQ(incident->number("ec"), 8);
  EXPECT_EQ(incident->number("c"), 3);
  EXPECT_EQ(publisher.quit(), 0);
}

// The goodbye at close goes to the manager's inbox, before the daemon's
// sessions end.
TEST_F(ManagedQmd, SaysGoodbyeAtClose) {
  Start();
  ASSERT_QM_OK(sim_.sendDigest(daemon_, {}, -1));
  ASSERT_EQ(State(), "request");
  const size_t from = sim_.mark();
  qmd_->stop();
  SimRecord bye = sim_.waitFor(pmcIs(9), 60, from);
  ASSERT_NE(bye, nullptr) << qmd_->log();
  EXPECT_EQ(bye->subject(), sim_.inbox());
  EXPECT_EQ(bye->daemon(), daemon_);
  qmd_.reset();
}

// The General Information page shows what the manager said of itself,
// escaped, and the control channel; only a web address becomes a link.
TEST_F(ManagedQmd, GeneralPageShowsTheManager) {
  Start();
  ASSERT_GT(qmd_->httpPort(), 0) << qmd_->log();
  const std::string yes = "<!-- managed -->yes<!-- /managed -->";
  const auto page = [&] {
    const qmtest::FetchedPage p = qmtest::fetchAdminPage(qmd_->httpPort(), "/");
    EXPECT_TRUE(p.ok);
    return p.body;
  };
  std::string body = page();
  EXPECT_EQ(qmtest::pageCell(body, "managed"), yes) << "nothing heard yet";
  EXPECT_EQ(qmtest::pageCell(body, "control"),
            std::string(kControl) + ":" + kControl + ";127.0.0.1");
  // A URL without a name shows nothing more.
  sim_.setIdentity("", "http://m.invalid/");
  Status({});
  EXPECT_EQ(qmtest::pageCell(page(), "managed"), yes);

  struct Case {
    std::string name, url;  // empty: left out of the digest
    std::string managed;    // after the "yes" marker
  };
  // The daemon keeps a name or URL a later message leaves out, so the
  // cases run in this order.
  const Case cases[] = {
      {"sim one", "http://m.invalid/a?b=1&c=2",
       " (<a href=\"http://m.invalid/a?b=1&amp;c=2\">sim&#32;one</a>)"},
      {"<b>x</b>$_PID_$", "javascript:alert(1)", " (&lt;b&gt;x&lt;/b&gt;&#36;_PID_&#36;)"},
      // A URL with a quote or a blank is no web address: the name alone.
      {"", "https://m.invalid/\" onmouseover=alert(1)", " (&lt;b&gt;x&lt;/b&gt;&#36;_PID_&#36;)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.url);
    zoxqmMsg digest = sim_.base(3);
    if (!c.name.empty()) ASSERT_QM_OK(zoxqmMsg_AddStringEx(digest, "n", c.name.c_str(), 0));
    if (!c.url.empty()) ASSERT_QM_OK(zoxqmMsg_AddStringEx(digest, "url", c.url.c_str(), 0));
    ASSERT_QM_OK(sim_.send(daemon_, digest));
    ASSERT_EQ(State(), "ready") << qmd_->log();
    EXPECT_EQ(qmtest::pageCell(page(), "managed"), yes + c.managed);
  }
}

// The manager pages show the maps as the manager sent them: the maps with
// their counts, one map's entries in rank order with links to their
// groups (the send group beside the listen group when it differs) and both
// default rows, and the port map.
TEST_F(ManagedQmd, StatusPagesShowTheMaps) {
  Start();
  SimMap m = map7500(4);
  m.dssg = "239.1.1.2";
  m.dusg = "239.2.2.1";
  m.entries = {{"a.b", "239.3.3.1", "239.3.3.2", 2}, {"c.>", "239.4.4.1", "", 1}};
  Status({m}, SimPortMap{2, {"7501:7500", "7502:7503"}});
  qmtest::Probe probe(QM_PROBE, Daemon(), {}, {}, "7501");
  ASSERT_TRUE(probe.started());
  ASSERT_TRUE(probe.listen("c.d", false));
  const int http = qmd_->httpPort();
  ASSERT_GT(http, 0);
  const auto page = [&](const std::string& path) {
    const qmtest::FetchedPage p = qmtest::fetchAdminPage(http, path);
    EXPECT_TRUE(p.ok) << path;
    return p.body;
  };
  const auto has = [](const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  };

  const std::string maps = page("/subjectmaps");
  EXPECT_TRUE(has(maps, "<tr id=\"map-7500\"><td><a href=\"/subjectmap_detail?7500\">7500</a>"))
      << maps;
  EXPECT_TRUE(has(page("/"), "<a href=\"subjectmaps\">Subject Map</a>"));
  // The mapped service on the services page links its map.
  EXPECT_TRUE(has(page("/services"), "<a href=\"/subjectmap_detail?7500\"><i>Subject Map</i></a>"));

  const std::string detail = page("/subjectmap_detail?7500");
  EXPECT_TRUE(has(detail, "Subject Map for Service 7500")) << detail;
  EXPECT_TRUE(has(detail, "<a href=\"/clients?7500\">clients:</a>")) << detail;
  const size_t first = detail.find("<tr><td>1</td><td>c.&gt;</td>");
  const size_t second = detail.find("<tr><td>2</td><td>a.b</td>");
  EXPECT_NE(first, std::string::npos) << detail;
  EXPECT_NE(second, std::string::npos) << detail;
  EXPECT_LT(first, second);
  EXPECT_TRUE(has(detail,
                  "<a href=\"/group_detail?7500:239.3.3.1\">239.3.3.1</a>;"
                  "<a href=\"/group_detail?7500:239.3.3.2\">239.3.3.2</a>"));
  EXPECT_TRUE(has(detail,
                  "<td><i>Default User Groups</i></td><td>"
                  "<a href=\"/group_detail?7500:239.2.2.1\">239.2.2.1</a></td>"))
      << detail;
  EXPECT_TRUE(has(detail,
                  "<td><i>Default System Groups</i></td><td>"
                  "<a href=\"/group_detail?7500:239.1.1.1\">239.1.1.1</a>;"
                  "<a href=\"/group_detail?7500:239.1.1.2\">239.1.1.2</a></td>"));
  // The probe listens on c.d: one listener on the group of c.>.
  EXPECT_TRUE(has(detail, "239.4.4.1</a></td><td>1</td>")) << detail;
  EXPECT_TRUE(has(page("/subjectmap_detail?7509"), "Error 404: File Not Found"));

  const std::string ports = page("/portmap");
  EXPECT_FALSE(has(ports, "<span id=\"lastupdate\">disabled</span>")) << ports;
  EXPECT_TRUE(has(ports,
                  "<tr id=\"portmap-7501\"><td>7501</td><td>"
                  "<a href=\"/subjectmap_detail?7500\">7500</a></td><td>1</td>"))
      << ports;
  EXPECT_TRUE(has(ports, "<tr id=\"portmap-7502\"><td>7502</td><td>7503</td><td>0</td>"));
  EXPECT_EQ(probe.quit(), 0);
}

// The manager pages in headless Chromium (qmd_manager_pages_browser.py):
// from the general page, whose manager name would open an alert if a page
// let it through, to the maps, one map's entries, a group it links and the
// port map. Screenshots are kept in the build's artifacts.
TEST_F(ManagedQmd, ManagerPagesInTheBrowserOpenNoAlert) {
  Start();
  sim_.setIdentity("<img src=x onerror=alert(1)>", "javascript:alert(1)");
  SimMap m = map7500(4);
  m.dssg = "239.1.1.2";
  m.entries = {{"a.b", "239.3.3.1", "239.3.3.2", 2}, {"c.>", "239.4.4.1", "", 1}};
  Status({m}, SimPortMap{2, {"7501:7500"}});
  qmtest::Probe probe(QM_PROBE, Daemon(), {}, {}, "7500");
  ASSERT_TRUE(probe.started());
  ASSERT_TRUE(probe.listen("c.d", false));
  const int http = qmd_->httpPort();
  ASSERT_GT(http, 0);
  const qmtest::ProgramResult r = qmtest::runProgram(
      {"/usr/bin/python3", QMD_MANAGER_BROWSER_SCRIPT,
       "http://127.0.0.1:" + std::to_string(http) + "/", "7500", "239.4.4.1", "browser_artifacts"},
      240);
  if (r.exitedWith(77)) GTEST_SKIP() << r.out << r.err;
  EXPECT_TRUE(r.exitedWith(0)) << r.out << r.err;
  EXPECT_EQ(probe.quit(), 0);
}

// -qmdm values that name no control channel stop the start-up with the
// reason.
TEST(ManagedQmdStart, BadControlChannelsEndTheStart) {
  const std::string reuse = std::to_string(qmtest::freeUdpPort());
  struct Case {
    std::vector<std::string> args;
    const char* line;
  };
  const Case cases[] = {
      {{"-qmdm", "7611"}, "error parsing control-channel spec '7611'"},
      {{"-qmdm", ":127.0.0.1"}, "error parsing control-channel spec ':127.0.0.1'"},
      {{"-qmdm", "7611:"}, "error parsing control-channel spec '7611:'"},
      {{"-qmdm", "no-such-zoxqm-service:127.0.0.1"}, "control-channel creation failed ["},
      {{"-qmdm", reuse + ":127.0.0.1", "-reuse-port", reuse},
       "The inbox port specified with the reuse-port option cannot be used in the service "
       "specification of the control channel."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    qmtest::QmdDaemon qmd(c.args);
    EXPECT_FALSE(qmd.start());
    EXPECT_TRUE(qmd.exited());
    EXPECT_NE(qmd.log().find(c.line), std::string::npos) << qmd.log();
    EXPECT_NE(qmd.log().find("control-channel creation failed ["), std::string::npos);
  }
}

}  // namespace
