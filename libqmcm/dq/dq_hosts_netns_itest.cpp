// ctest-labels: integration netns
// ctest-timeout: 900
//
// The queue across three hosts (network namespaces on one switch), each
// with its qmd from the build: the scheduler, the certified publisher and
// a worker of capacity 2 on the first host, a worker of capacity 2 on the
// second, a worker of capacity 4 on the third. One set of hosts carries
// every case, one stream after the other: 10,000 messages, each processed
// once with every worker taking part; 10,000 more with 5 % of what reaches
// the third host dropped, each still processed once (the daemons send
// again what was lost, in time for the task check); then the third host
// off the network for longer than the scheduler waits for an acceptance:
// its worker is given up and every message of that stream is processed
// at least once by the other two. A host cut off is not a process gone:
// its session lives on and the other daemons keep its host for minutes,
// so no inbox monitor fires and the worker goes for the tasks it never
// accepted ("process accept failure"). Then the host back on the
// network: its worker joins again and takes part in the next stream.
// Last, a heavier scheduler candidate on the third host takes the role
// and that host is cut off: the first host's member takes the role back
// and every message is processed.
#include <gtest/gtest.h>
#include <stdio.h>

#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "dq_tally.hpp"
#include "netns.hpp"
#include "probe_client.hpp"
#include "qm_test.hpp"
#include "qmd_hosts.hpp"

namespace {

using qmtest::Probe;

using Tally = qmtest::DqTally;
Tally tallyOf(Probe& p, unsigned long long from = 0) { return qmtest::dqTallyOf(p, from); }
Tally sums(unsigned long long from, unsigned long long to) { return qmtest::dqSums(from, to); }

class QueueOnHosts : public qmtest::QmdOnHosts {
 protected:
  void makeThreeHosts() {
    subnet_ = 99;
    hosts_ = h_.addSwitchedHosts(3, subnet_);
    ASSERT_EQ(hosts_.size(), 3u);
  }

  // A probe program on the host's daemon.
  std::unique_ptr<Probe> probe(const std::string& program, int host, const qmtest::QmdDaemon& qmd) {
    auto p = std::make_unique<Probe>(
        program, "ipc:" + std::to_string(qmd.port()),
        std::vector<std::string>{"ZOXQM_IPC_DIR=" + qmd.ipcDir()},
        std::vector<std::string>{"ip", "netns", "exec", hosts_[static_cast<size_t>(host)]}, "7699",
        address(host) + ";239.99.0.1");
    EXPECT_TRUE(p->started()) << p->errorOutput();
    return p;
  }

  // The workers' tallies once together they processed `atLeast`.
  Tally tallies(unsigned long long atLeast, std::vector<Tally>* each) {
    Tally all;
    (void)WaitFor(
        [&] {
          all = {};
          each->clear();
          for (auto& w : workers_) all += each->emplace_back(tallyOf(*w));
          return all.tasks >= atLeast;
        },
        300);
    return all;
  }

  std::vector<std::unique_ptr<Probe>> workers_;
};

TEST_F(QueueOnHosts, EachMessageOnceAcrossHostsThroughLossAndAWorkerCutOff) {
  QMTEST_SKIP_WITHOUT_NFT();
  makeThreeHosts();
  std::vector<std::unique_ptr<qmtest::QmdDaemon>> qmd;
  for (const std::string& host : hosts_) qmd.push_back(startQmd(host, {}));
  if (HasFailure()) return;

  auto sched = probe(DQ_PROBE, 0, *qmd[0]);
  sched->command("create dq.h 1 0 10 0.2 1");
  ASSERT_EQ(sched->waitFor("created "), "created dq.h 0");
  sched->command("listen dq.jobs quiet");
  ASSERT_EQ(sched->waitFor("listening "), "listening dq.jobs 0");
  ASSERT_EQ(sched->waitFor("advisory ", 60),
            "advisory _QM.INFO.QMCM.QUEUE.SCHEDULER.ACTIVE.dq.h dq.h -");
  for (auto [host, cap] : {std::pair{0, 2}, std::pair{1, 2}, std::pair{2, 4}}) {
    auto& w = workers_.emplace_back(probe(DQ_PROBE, host, *qmd[static_cast<size_t>(host)]));
    w->command("create dq.h 1 " + std::to_string(cap) + " 0 0.2 1");
    ASSERT_EQ(w->waitFor("created "), "created dq.h 0");
    w->command("listen dq.jobs quiet");
    ASSERT_EQ(w->waitFor("listening "), "listening dq.jobs 0");
  }
  auto pub = probe(CM_PROBE, 0, *qmd[0]);
  pub->command("create dq.pub");
  ASSERT_EQ(pub->waitFor("created "), "created dq.pub 0");
  pub->command("quiet");
  ASSERT_EQ(pub->waitFor("quiet"), "quiet");
  const auto send = [&](unsigned long long from, unsigned long long count) {
    pub->command("send dq.jobs " + std::to_string(from) + " " + std::to_string(count) + " 100");
    EXPECT_EQ(pub->waitFor("sent ", 300), "sent dq.jobs " + std::to_string(count) + " 0");
  };
  std::vector<Tally> each;

  // 1. No loss: once each, every host's worker taking part.
  constexpr unsigned long long kStream = 10000;
  send(1, kStream);
  Tally all = tallies(kStream, &each);
  Tally want = sums(1, kStream);
  EXPECT_EQ(all.tasks, want.tasks);
  EXPECT_EQ(all.sum, want.sum);
  EXPECT_EQ(all.squares, want.squares);
  for (size_t i = 0; i < each.size(); ++i) EXPECT_GT(each[i].tasks, 0u) << "worker " << i;

  // 2. 5 % of what reaches the third host dropped: tasks, loopback and
  // reports all cross it, and still each message is processed once.
  ASSERT_TRUE(h_.addIngressLoss(hosts_[2], 5));
  const Tally third = each[2];
  send(kStream + 1, kStream);
  all = tallies(2 * kStream, &each);
  want = sums(1, 2 * kStream);
  EXPECT_EQ(all.tasks, want.tasks);
  EXPECT_EQ(all.sum, want.sum);
  EXPECT_EQ(all.squares, want.squares);
  EXPECT_GT(each[2].tasks, third.tasks) << "the lossy host's worker took none";
  EXPECT_GT(h_.droppedByLoss(hosts_[2]), 0);
  ASSERT_TRUE(h_.removeIngressLoss(hosts_[2]));
  sched->readFor(0.2);
  EXPECT_TRUE(sched->seen("advisory _QM.WARN.QMCM.QUEUE.SCHEDULER.REASSIGN").empty())
      << "a worker was given up under loss";

  // 3. The third host cut off with tasks in hand: after the accept
  // deadline (or when its daemon's session is gone) its worker is given up
  // and the other two process the whole stream.
  const Tally before = tallyOf(*workers_[0]);
  Tally beforeB = tallyOf(*workers_[1]);
  beforeB += before;
  ASSERT_TRUE(h_.linkDown(hosts_[2]));
  constexpr unsigned long long kLast = 2000;
  send(2 * kStream + 1, kLast);
  const std::string reassign = "advisory _QM.WARN.QMCM.QUEUE.SCHEDULER.REASSIGN.dq.h dq.h ";
  EXPECT_EQ(sched->waitFor(reassign, 120), reassign + "process accept failure");
  // The two others, between them, processed every message of the stream
  // once (the third took no task it could accept).
  want = sums(2 * kStream + 1, 2 * kStream + kLast);
  Tally two;
  EXPECT_TRUE(WaitFor(
      [&] {
        two = tallyOf(*workers_[0]);
        two += tallyOf(*workers_[1]);
        return two.tasks - beforeB.tasks >= kLast;
      },
      300))
      << two.tasks - beforeB.tasks;
  EXPECT_EQ(two.sum - beforeB.sum, want.sum);
  EXPECT_TRUE(sched->seen(reassign + "process unavailable").empty())
      << "the cut-off worker's session was taken for gone";

  // 4. Back on the network: the third worker's next status makes it known
  // again, and it takes tasks of the next stream. Tasks it held when it
  // was cut off may still reach it and run again (at least once); the
  // new stream, counted apart, is processed once each. It goes out in
  // batches until the third worker took part.
  ASSERT_TRUE(h_.linkUp(hosts_[2]));
  const unsigned long long from = 2 * kStream + kLast + 1;
  constexpr unsigned long long kBatch = 200;
  unsigned long long sent = 0;
  const auto newTally = [&](std::vector<Tally>* out) {
    Tally t;
    out->clear();
    for (auto& w : workers_) t += out->emplace_back(tallyOf(*w, from));
    return t;
  };
  EXPECT_TRUE(WaitFor(
      [&] {
        send(from + sent, kBatch);
        sent += kBatch;
        Tally t;
        (void)WaitFor([&] { return (t = newTally(&each)).tasks >= sent; }, 120);
        return each[2].tasks > 0;
      },
      120))
      << "the third worker did not come back";
  want = sums(from, from + sent - 1);
  all = newTally(&each);
  EXPECT_EQ(all.tasks, want.tasks);
  EXPECT_EQ(all.sum, want.sum);
  EXPECT_EQ(all.squares, want.squares);

  // 5. A heavier scheduler candidate on the third host takes the role;
  // that host cut off, the first host's member takes it back and the
  // stream goes on through it, the publisher known from its mirror (no
  // DISCOVERY). The third host's worker is out of this part, and the
  // others print their tasks, so that each message is seen.
  workers_[2]->command("destroy");
  ASSERT_EQ(workers_[2]->waitFor("destroyed "), "destroyed 0");
  for (size_t i = 0; i < 2; ++i) {
    workers_[i]->command("loud");
    ASSERT_EQ(workers_[i]->waitFor("loud"), "loud");
  }
  sched->command("registrations");
  ASSERT_EQ(sched->waitFor("registrations "), "registrations 0");
  const std::string active = "advisory _QM.INFO.QMCM.QUEUE.SCHEDULER.ACTIVE.dq.h dq.h -";
  auto cand = probe(DQ_PROBE, 2, *qmd[2]);
  cand->command("create dq.h 1 0 20 0.2 1");
  ASSERT_EQ(cand->waitFor("created "), "created dq.h 0");
  cand->command("listen dq.jobs quiet");
  ASSERT_EQ(cand->waitFor("listening "), "listening dq.jobs 0");
  ASSERT_EQ(cand->waitFor(active, 60), active);
  EXPECT_FALSE(sched->waitFor("advisory _QM.INFO.QMCM.QUEUE.SCHEDULER.INACTIVE.dq.h", 60).empty());
  std::set<unsigned long long> seen;
  const auto seenAll = [&](unsigned long long lo, unsigned long long hi) {
    return WaitFor(
        [&] {
          for (size_t i = 0; i < 2; ++i) {
            workers_[i]->readFor(0.2);
            for (const std::string& line : workers_[i]->seen("task dq.jobs ")) {
              unsigned long long n = 0;
              if (sscanf(line.c_str(), "task dq.jobs %llu", &n) == 1) seen.insert(n);
            }
          }
          auto it = seen.lower_bound(lo);
          size_t got = 0;
          for (; it != seen.end() && *it <= hi; ++it) ++got;
          return got == hi - lo + 1;
        },
        300);
  };
  const unsigned long long kFrom = from + sent;
  constexpr unsigned long long kPart = 1000;
  send(kFrom, kPart);
  EXPECT_TRUE(seenAll(kFrom, kFrom + kPart - 1)) << "through the newcomer";
  const size_t registrations = sched->seen("registration ").size();
  ASSERT_TRUE(h_.linkDown(hosts_[2]));
  EXPECT_EQ(sched->waitFor(active, 120), active);
  send(kFrom + kPart, 2 * kPart);
  EXPECT_TRUE(seenAll(kFrom + kPart, kFrom + 3 * kPart - 1)) << "once the first took the role back";
  const auto lines = sched->seen("registration ");
  for (size_t i = registrations; i < lines.size(); ++i)
    EXPECT_EQ(lines[i].find("DISCOVERY"), std::string::npos) << lines[i];
  ASSERT_TRUE(h_.linkUp(hosts_[2]));

  cand->command("quit");
  for (auto& w : workers_) w->command("quit");
  sched->command("quit");
  pub->command("quit");
}

}  // namespace
