// ctest-labels: integration netns concurrency
// ctest-timeout: 900
// Moving senders without loss: three managed daemons on three hosts
// (network namespaces on one switch), their manager a simulator, numbered
// publishers on two hosts and subscribers on all three. The simulator
// moves the publishers' subjects to other groups while they publish; every
// subscriber must get every message once and in order, and each move must
// end through the daemons' "_GO" messages rather than their GO timer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/netns.hpp"
#include "tests/support/probe_client.hpp"
#include "tests/support/qm_test.hpp"
#include "tests/support/qmd_fixture.hpp"
#include "tests/support/qmdm_sim.hpp"

namespace {

using qmtest::Probe;
using qmtest::QmdDaemon;
using qmtest::QmdmSimulator;
using qmtest::SimGoEntry;
using qmtest::SimGoList;
using qmtest::SimMap;
using qmtest::SimMessage;
using qmtest::SimRecord;

constexpr int kSubnet = 93;
constexpr int kHosts = 3;
constexpr const char* kControl = "7611";
constexpr int kPort = 7612;

zoxqm_ipaddr32 ip(const std::string& dotted) { return inet_addr(dotted.c_str()); }

// A publisher that sends numbered messages ("n" from 0) on its subject in
// small batches until stopped, on a thread of its own.
class Publisher {
 public:
  Publisher(std::unique_ptr<Probe> probe, std::string subject)
      : probe_(std::move(probe)), subject_(std::move(subject)) {}
  ~Publisher() { stop(); }
  void start() {
    thread_ = std::thread([this] {
      while (!stopping_) {
        probe_->command("send " + subject_ + " " + std::to_string(next_) + " 10 0");
        const std::string answer = probe_->waitFor("sent ", 120);
        long sent = 0;
        if (answer.empty() || sscanf(answer.c_str(), "sent %ld", &sent) != 1) {
          failed_ = true;
          return;
        }
        next_ += sent;
        // A steady stream of about a thousand messages a second, so that a
        // move always finds packets in flight.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  // Waits until `more` messages went out after this call.
  bool sendsOn(long more) {
    const long from = next_;
    return qmtest::waitUntil([&] { return next_ >= from + more || failed_; }, 120) && !failed_;
  }
  // Stops; the number of the last message sent (-1: none).
  long stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    return next_ - 1;
  }
  const std::string& subject() const { return subject_; }
  bool failed() const { return failed_; }
  Probe& probe() { return *probe_; }

 private:
  std::unique_ptr<Probe> probe_;
  std::string subject_;
  std::thread thread_;
  std::atomic<bool> stopping_{false}, failed_{false};
  std::atomic<long> next_{0};
};

class GoPhase : public ::testing::Test {
 protected:
  void SetUp() override {
    QMTEST_SKIP_WITHOUT_NETNS();
    hosts_ = harness_.addSwitchedHosts(kHosts, kSubnet);
    ASSERT_EQ(hosts_.size(), static_cast<size_t>(kHosts));
  }
  void TearDown() override {
    for (auto& p : publishers_) p->stop();
    for (auto& s : subscribers_) s->quit(30);
    for (auto& p : publishers_) p->probe().quit(30);
    sim_.close();
    for (auto& d : daemons_) {
      d->stop();
      EXPECT_EQ(d->errorOutput().find("Sanitizer"), std::string::npos) << d->errorOutput();
    }
  }
  // The daemons, with -reliability `reliability` (the GO timer is 5 s
  // more), the simulator on the first one's control service, every daemon
  // mapped by `map` and ready.
  void StartManaged(int reliability, const SimMap& map, std::vector<std::string> more = {}) {
    for (int i = 0; i < kHosts; ++i) {
      QmdDaemon::Settings settings;
      settings.args = {"-qmdm", std::string(kControl) + ":eth0", "-reliability",
                       std::to_string(reliability)};
      settings.args.insert(settings.args.end(), more.begin(), more.end());
      settings.command = {"ip", "netns", "exec", hosts_[static_cast<size_t>(i)]};
      settings.expectTcp = false;
      settings.multicast = true;
      daemons_.push_back(std::make_unique<QmdDaemon>(settings));
      ASSERT_TRUE(daemons_.back()->start()) << daemons_.back()->log();
    }
    daemons_[0]->useIpcDirHere();
    ASSERT_TRUE(sim_.open(kControl, "eth0", "ipc:" + std::to_string(daemons_[0]->port())))
        << daemons_[0]->log();
    for (int i = 0; i < kHosts; ++i) ids_.push_back(daemonOf(i));
    for (const std::string& d : ids_) {
      ASSERT_FALSE(d.empty());
      ASSERT_QM_OK(sim_.sendStatus(d, {map}));
      ASSERT_QM_OK(
          sim_.sendDigest(d, {std::to_string(kPort) + ":" + std::to_string(map.version)}, -1));
    }
    // Each daemon is ready once a move out of order says so.
    for (const std::string& d : ids_) ASSERT_EQ(State(d), "ready") << logs();
  }
  std::string address(int i) const {
    return "10." + std::to_string(kSubnet) + ".0." + std::to_string(i + 1);
  }
  std::string daemonOf(int i) {
    char hex[9];
    snprintf(hex, sizeof hex, "%08X", ntohl(inet_addr(address(i).c_str())));
    const std::string prefix = std::string("_INBOX.") + hex + ".";
    SimRecord r = sim_.waitFor([&](const SimMessage& m) {
      return m.pmc() == 4 && m.daemon().compare(0, prefix.size(), prefix) == 0;
    });
    return r != nullptr ? r->daemon() : "";
  }
  std::string State(const std::string& daemon) {
    const size_t from = sim_.mark();
    EXPECT_QM_OK(sim_.sendUpdate(daemon, 6, 999999));
    SimRecord r = sim_.waitFor(
        [&](const SimMessage& m) {
          return m.daemon() == daemon && m.pmc() == 7 && m.ut() == 4 &&
                 m.text("d").find("out-of-order move") != std::string::npos;
        },
        60, from);
    if (r == nullptr) return "none";
    const std::string d = r->text("d");
    return d.substr(d.find('(') + 1, d.rfind(')') - d.find('(') - 1);
  }
  std::string logs() const {
    std::string all;
    for (const auto& d : daemons_) all += "---- daemon\n" + d->log();
    return all;
  }
  std::unique_ptr<Probe> client(int i) {
    QmdDaemon& d = *daemons_[static_cast<size_t>(i)];
    auto p = std::make_unique<Probe>(
        QM_PROBE, "ipc:" + std::to_string(d.port()),
        std::vector<std::string>{"ZOXQM_IPC_DIR=" + d.ipcDir()},
        std::vector<std::string>{"ip", "netns", "exec", hosts_[static_cast<size_t>(i)]},
        std::to_string(kPort), "eth0");
    EXPECT_TRUE(p->started()) << p->errorOutput() << d.log();
    return p;
  }
  // Subscribers on every host to "a.p1" and "a.p2", then publishers on the
  // second and third hosts, started once each subscriber heard both.
  // With `warm`, each publisher first sends on "b.w<k>" (the map's other
  // group) until every subscriber heard it: a receiver's multicast session
  // with a sender starts at the first packet it hears, so a sender's very
  // first packets on a group are not recovered when they are lost; the
  // moves under loss then go to groups whose sessions run already.
  void StartTraffic(bool warm = false) {
    for (int i = 0; i < kHosts; ++i) {
      subscribers_.push_back(client(i));
      ASSERT_TRUE(subscribers_.back()->listen("a.p1", false));
      ASSERT_TRUE(subscribers_.back()->listen("a.p2", false));
      if (warm) {
        ASSERT_TRUE(subscribers_.back()->listen("b.w1", false));
        ASSERT_TRUE(subscribers_.back()->listen("b.w2", false));
      }
    }
    publishers_.push_back(std::make_unique<Publisher>(client(1), "a.p1"));
    publishers_.push_back(std::make_unique<Publisher>(client(2), "a.p2"));
    for (size_t k = 0; warm && k < publishers_.size(); ++k) {
      const std::string subject = "b.w" + std::to_string(k + 1);
      Probe& probe = publishers_[k]->probe();
      EXPECT_TRUE(qmtest::waitUntil(
          [&] {
            probe.command("send " + subject + " 0 1 0");
            if (probe.waitFor("sent ").empty()) return false;
            for (auto& s : subscribers_)
              if (s->count(subject)[0] <= 0) return false;
            return true;
          },
          120))
          << subject << logs();
    }
    for (auto& p : publishers_) p->start();
    for (auto& s : subscribers_)
      for (auto& p : publishers_)
        ASSERT_TRUE(qmtest::waitUntil([&] { return s->count(p->subject())[0] > 0; }, 120))
            << p->subject() << logs();
  }
  // Stops the publishers and checks that every subscriber got every message
  // from its first one on, once and in order, up to the last one sent.
  void ExpectEverythingInOrder() {
    for (auto& p : publishers_) {
      const long last = p->stop();
      ASSERT_FALSE(p->failed());
      ASSERT_GT(last, 0);
      for (size_t i = 0; i < subscribers_.size(); ++i) {
        SCOPED_TRACE("subscriber on host " + std::to_string(i) + ", " + p->subject());
        std::vector<long> c;
        EXPECT_TRUE(qmtest::waitUntil(
            [&] {
              c = subscribers_[i]->count(p->subject());
              return c[1] >= last;
            },
            120))
            << "last " << c[1] << " of " << last;
        EXPECT_EQ(c[1], last) << "received " << c[0];
        EXPECT_EQ(c[2], 0) << "gaps (lost or reordered messages), received " << c[0] << " last "
                           << c[1] << " of " << last << logs();
        EXPECT_EQ(c[3], 0) << "messages out of order or twice";
      }
    }
  }

  // One update on every daemon: `update` sends it (key), the ready answers
  // give the GO lists, which go back aggregated with the move. The
  // aggregate is returned; each daemon's update then ends (ut 7).
  struct Move {
    std::vector<SimGoList> lists;  // per daemon
    SimGoList aggregate;
    bool finished = false;
  };
  Move MoveAll(const std::function<zoxqm_status(const std::string&, unsigned)>& update,
               unsigned key, long aglv = 1) {
    Move r;
    const size_t from = sim_.mark();
    for (const std::string& d : ids_) EXPECT_QM_OK(update(d, key));
    for (const std::string& d : ids_) {
      SimRecord ready = sim_.waitFor(
          [&](const SimMessage& m) { return m.daemon() == d && m.pmc() == 7 && m.ut() == 3; }, 60,
          from);
      EXPECT_NE(ready, nullptr) << logs();
      if (ready == nullptr) return r;
      r.lists.push_back(QmdmSimulator::goListOf(*ready));
      r.aggregate.insert(r.aggregate.end(), r.lists.back().begin(), r.lists.back().end());
    }
    for (const std::string& d : ids_) EXPECT_QM_OK(sim_.sendMove(d, key, r.aggregate, aglv));
    r.finished = true;
    for (const std::string& d : ids_) {
      SimRecord done = sim_.waitFor(
          [&](const SimMessage& m) { return m.daemon() == d && m.pmc() == 7 && m.ut() == 7; }, 120,
          from);
      EXPECT_NE(done, nullptr) << logs();
      r.finished = r.finished && done != nullptr;
    }
    return r;
  }
  std::function<zoxqm_status(const std::string&, unsigned)> ServiceUpdate(const SimMap& map) {
    return [this, map](const std::string& d, unsigned key) {
      return sim_.sendServiceUpdate(d, key, map);
    };
  }
  // How many times each daemon's log holds `text`.
  std::vector<size_t> LogCounts(const std::string& text) const {
    std::vector<size_t> n;
    for (const auto& d : daemons_) {
      const std::string log = d->log();
      size_t count = 0;
      for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
        ++count;
      n.push_back(count);
    }
    return n;
  }

  static SimMap MapOf(unsigned version, const std::string& group) {
    SimMap map;
    map.port = kPort;
    map.version = version;
    map.dslg = "239.93.1.1";
    map.dulg = "239.93.2.1";
    map.entries = {{"a.>", group, "", 1}, {"b.>", "239.93.6.1", "", 1}};
    return map;
  }

  qmtest::NetnsHarness harness_;
  std::vector<std::string> hosts_, ids_;
  std::vector<std::unique_ptr<QmdDaemon>> daemons_;
  QmdmSimulator sim_;
  std::vector<std::unique_ptr<Probe>> subscribers_;
  std::vector<std::unique_ptr<Publisher>> publishers_;
};

// The milestone, without and with loss at one receiver: the publishers'
// subjects move to another group and back while they publish. Each
// publisher's daemon announces a "_GO" for the old group (its send window
// holds packets), each move ends through the "_GO" messages, and nothing is
// lost, doubled or reordered at any subscriber.
class GoPhaseLoss : public GoPhase, public ::testing::WithParamInterface<int> {};

TEST_P(GoPhaseLoss, SendersMoveUnderTrafficWithNothingLostOrReordered) {
  const int loss = GetParam();
  // Under loss on a loaded machine a packet may need several requests: the
  // senders keep their packets 30 s so that the repair, not the window,
  // decides (what is tested here is the order of the move, not NGDP's
  // window; the GO timer, 5 s more, never fires for a move that ends).
  ASSERT_NO_FATAL_FAILURE(StartManaged(loss != 0 ? 30 : 5, MapOf(1, "239.93.3.1")));
  ASSERT_NO_FATAL_FAILURE(StartTraffic(loss != 0));
  if (loss != 0) {
    ASSERT_TRUE(harness_.addIngressLoss(hosts_[0], loss));
  }
  struct Step {
    unsigned version;
    const char* from;
    const char* to;
  } steps[] = {{2, "239.93.3.1", "239.93.6.1"}, {3, "239.93.6.1", "239.93.3.1"}};
  unsigned key = 40;
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string("to ") + step.to);
    const std::vector<size_t> before = LogCounts("move of senders done (every GO arrived) ");
    Move move = MoveAll(ServiceUpdate(MapOf(step.version, step.to)), ++key);
    ASSERT_TRUE(move.finished);
    // The publishers' daemons announced their senders on the old group,
    // with the fields and types the manager reads.
    for (int host : {1, 2}) {
      const SimGoList& list = move.lists[static_cast<size_t>(host)];
      auto found = std::find_if(list.begin(), list.end(), [&](const SimGoEntry& g) {
        return g.source == ip(address(host)) && g.group == ip(step.from);
      });
      ASSERT_NE(found, list.end()) << "host " << host << " announced no GO" << logs();
      EXPECT_TRUE(found->typed);
      EXPECT_EQ(found->port, kPort);
      EXPECT_EQ(found->arrayPort, kPort);
      EXPECT_TRUE(found->mapped);
      EXPECT_EQ(found->cid, 0);  // no -reuse-port
    }
    // The subscriber-only host sends nothing on the moved group (its
    // daemon's own announcements go on the service's default group).
    for (const SimGoEntry& g : move.lists[0]) EXPECT_NE(g.group, ip(step.from));
    // Every daemon that hears a publisher ended its move through the GO
    // messages (the publishers' daemons hear each other).
    const std::vector<size_t> after = LogCounts("move of senders done (every GO arrived) ");
    for (int i = 0; i < kHosts; ++i)
      EXPECT_EQ(after[static_cast<size_t>(i)], before[static_cast<size_t>(i)] + 1)
          << "host " << i << logs();
    for (auto& p : publishers_) ASSERT_TRUE(p->sendsOn(200));
  }
  EXPECT_EQ(LogCounts("GO timer expired"), std::vector<size_t>(kHosts, 0)) << logs();
  ExpectEverythingInOrder();
  // What each move cost (the pause figures of bench/README.md).
  for (size_t i = 0; i < daemons_.size(); ++i) {
    const std::string log = daemons_[i]->log();
    for (size_t at = log.find("move of senders done"); at != std::string::npos;
         at = log.find("move of senders done", at + 1))
      printf("host %zu: %s\n", i, log.substr(at, log.find('\n', at) - at).c_str());
  }
  if (loss != 0) {
    EXPECT_GT(harness_.droppedByLoss(hosts_[0]), 0);
    EXPECT_TRUE(harness_.removeIngressLoss(hosts_[0]));
  }
}

// The ready answers of an update on every daemon (key), their GO lists
// in host order; empty when one did not come.
std::vector<SimGoList> ReadyLists(QmdmSimulator& sim, const std::vector<std::string>& ids,
                                  size_t from) {
  std::vector<SimGoList> lists;
  for (const std::string& d : ids) {
    SimRecord ready = sim.waitFor(
        [&](const SimMessage& m) { return m.daemon() == d && m.pmc() == 7 && m.ut() == 3; }, 60,
        from);
    if (ready == nullptr) return {};
    lists.push_back(QmdmSimulator::goListOf(*ready));
  }
  return lists;
}

// A send network whose window is empty is not announced; an aggregate list
// that names only senders not heard here (or arrays of ports the update
// does not touch) ends the move at once.
TEST_F(GoPhase, EmptyWindowsAndUnknownSendersFinishAtOnce) {
  ASSERT_NO_FATAL_FAILURE(StartManaged(5, MapOf(1, "239.93.3.1")));
  for (int i = 0; i < kHosts; ++i) {
    subscribers_.push_back(client(i));
    ASSERT_TRUE(subscribers_.back()->listen("a.p1", false));
  }
  // Nobody publishes on the map's groups: no daemon announces a sender
  // there (what the daemons announce themselves goes on the default group).
  const unsigned key = 61;
  const size_t asked = sim_.mark();
  for (const std::string& d : ids_)
    ASSERT_QM_OK(sim_.sendServiceUpdate(d, key, MapOf(2, "239.93.6.1")));
  const std::vector<SimGoList> lists = ReadyLists(sim_, ids_, asked);
  ASSERT_EQ(lists.size(), ids_.size()) << logs();
  for (const SimGoList& l : lists)
    for (const SimGoEntry& g : l) {
      EXPECT_NE(g.group, ip("239.93.3.1"));
      EXPECT_EQ(g.group, ip("239.93.1.1"));
    }
  // The manager adds a sender nobody hears and an array of another port.
  SimGoEntry stranger;
  stranger.port = kPort;
  stranger.group = ip("239.93.3.1");
  stranger.source = ip("10.93.0.99");
  stranger.mapped = true;
  SimGoEntry elsewhere = stranger;
  elsewhere.port = 7999;
  elsewhere.source = ip(address(1));
  const size_t from = sim_.mark();
  const std::vector<size_t> before = LogCounts("move of senders done (no sender awaited) ");
  for (const std::string& d : ids_)
    ASSERT_QM_OK(sim_.sendMove(d, key, SimGoList{stranger, elsewhere}, 7));
  for (const std::string& d : ids_)
    EXPECT_NE(
        sim_.waitFor(
            [&](const SimMessage& m) { return m.daemon() == d && m.pmc() == 7 && m.ut() == 7; }, 60,
            from),
        nullptr)
        << logs();
  const std::vector<size_t> after = LogCounts("move of senders done (no sender awaited) ");
  for (int i = 0; i < kHosts; ++i)
    EXPECT_EQ(after[static_cast<size_t>(i)], before[static_cast<size_t>(i)] + 1) << logs();
  EXPECT_EQ(LogCounts("GO timer expired"), std::vector<size_t>(kHosts, 0));
}

// A "_GO" that comes before the daemon's own move is kept and counted when
// the move starts.
TEST_F(GoPhase, EarlyGoMessagesCountWhenTheMoveStarts) {
  ASSERT_NO_FATAL_FAILURE(StartManaged(5, MapOf(1, "239.93.3.1")));
  ASSERT_NO_FATAL_FAILURE(StartTraffic());
  const unsigned key = 70;
  const size_t from = sim_.mark();
  for (const std::string& d : ids_)
    ASSERT_QM_OK(sim_.sendServiceUpdate(d, key, MapOf(2, "239.93.6.1")));
  std::vector<SimGoList> lists = ReadyLists(sim_, ids_, from);
  ASSERT_EQ(lists.size(), ids_.size()) << logs();
  SimGoList aggregate;
  for (const SimGoList& l : lists) aggregate.insert(aggregate.end(), l.begin(), l.end());
  // The publishers' daemons move first; their "_GO" messages reach the
  // first host before its own move.
  for (int host : {1, 2})
    ASSERT_QM_OK(sim_.sendMove(ids_[static_cast<size_t>(host)], key, aggregate, 1));
  for (const std::string& sender : {address(1), address(2)})
    ASSERT_TRUE(daemons_[0]->waitForLog("GO message from " + sender + " kept until the move."))
        << logs();
  const std::vector<size_t> before = LogCounts("move of senders done (every GO arrived) ");
  ASSERT_QM_OK(sim_.sendMove(ids_[0], key, aggregate, 1));
  ASSERT_TRUE(daemons_[0]->waitForLog("update of subject map for service 7612 completed.", 120))
      << logs();
  EXPECT_EQ(LogCounts("move of senders done (every GO arrived) ")[0], before[0] + 1) << logs();
  for (auto& p : publishers_) ASSERT_TRUE(p->sendsOn(200));
  EXPECT_EQ(LogCounts("GO timer expired"), std::vector<size_t>(kHosts, 0)) << logs();
  ExpectEverythingInOrder();
}

// A "_GO" of another aggregate version is ignored: the daemon waits for the
// GO timer (-reliability 2 + 5 s) and then lets everything go, nothing lost
// or reordered.
TEST_F(GoPhase, AStaleVersionWaitsForTheTimerAndLosesNothing) {
  ASSERT_NO_FATAL_FAILURE(StartManaged(2, MapOf(1, "239.93.3.1")));
  ASSERT_NO_FATAL_FAILURE(StartTraffic());
  const unsigned key = 80;
  const size_t from = sim_.mark();
  for (const std::string& d : ids_)
    ASSERT_QM_OK(sim_.sendServiceUpdate(d, key, MapOf(2, "239.93.6.1")));
  std::vector<SimGoList> lists = ReadyLists(sim_, ids_, from);
  ASSERT_EQ(lists.size(), ids_.size()) << logs();
  SimGoList aggregate;
  for (const SimGoList& l : lists) aggregate.insert(aggregate.end(), l.begin(), l.end());
  // The first host is told version 1, the others send theirs as 2.
  for (size_t i = 0; i < ids_.size(); ++i)
    ASSERT_QM_OK(sim_.sendMove(ids_[i], key, aggregate, i == 0 ? 1 : 2));
  for (const std::string& d : ids_)
    ASSERT_NE(
        sim_.waitFor(
            [&](const SimMessage& m) { return m.daemon() == d && m.pmc() == 7 && m.ut() == 7; },
            120, from),
        nullptr)
        << logs();
  EXPECT_EQ(LogCounts("move of senders done (GO timer) ")[0], 1u) << logs();
  for (auto& p : publishers_) ASSERT_TRUE(p->sendsOn(200));
  ExpectEverythingInOrder();
}

// A cancel while the daemons hold (before the move), and a move with a
// wrong key (a cancel at the move), roll back after letting everything
// held go in order; the traffic goes on on the old group.
TEST_F(GoPhase, ACancelLetsEverythingHeldGoInOrder) {
  ASSERT_NO_FATAL_FAILURE(StartManaged(5, MapOf(1, "239.93.3.1")));
  ASSERT_NO_FATAL_FAILURE(StartTraffic());
  const unsigned key = 90;
  const size_t from = sim_.mark();
  for (const std::string& d : ids_)
    ASSERT_QM_OK(sim_.sendServiceUpdate(d, key, MapOf(2, "239.93.6.1")));
  ASSERT_EQ(ReadyLists(sim_, ids_, from).size(), ids_.size()) << logs();
  // Held messages pile up at the subscribers' daemons meanwhile.
  for (auto& p : publishers_) ASSERT_TRUE(p->sendsOn(100));
  ASSERT_QM_OK(sim_.sendUpdate(ids_[0], 5, key));
  ASSERT_QM_OK(sim_.sendUpdate(ids_[1], 5, key));
  ASSERT_QM_OK(sim_.sendMove(ids_[2], key + 1));
  for (auto& d : daemons_) ASSERT_TRUE(d->waitForLog("rollback completed successfully.")) << logs();
  for (auto& p : publishers_) ASSERT_TRUE(p->sendsOn(200));
  ExpectEverythingInOrder();
}

INSTANTIATE_TEST_SUITE_P(Loss, GoPhaseLoss, ::testing::Values(0, 5),
                         [](const ::testing::TestParamInfo<int>& i) {
                           return i.param == 0 ? std::string("NoLoss")
                                               : std::to_string(i.param) + "PercentLoss";
                         });

}  // namespace
