// ctest-labels: integration
// ctest-timeout: 300
//
// Three member processes (dq_probe, linking the four shared libraries as
// an application does) with scheduler weights 10, 20 and 30 on one qmd:
// only the heaviest becomes the scheduler; when it goes, the next heaviest
// takes over, and the lightest stays a standby throughout. Election
// intervals of 0.2 s and 1 s.
#include <gtest/gtest.h>
#include <stdio.h>

#include <csignal>
#include <string>
#include <tuple>
#include <vector>

#include "probe_client.hpp"
#include "qm_test.hpp"
#include "qmd_fixture.hpp"

namespace {

using qmtest::Probe;
using qmtest::QmdDaemon;

const std::string kActive = "advisory _QM.INFO.QMCM.QUEUE.SCHEDULER.ACTIVE.dq.p";

TEST(QueueProbes, HeaviestOfThreeProcessesSchedulesAndTheNextTakesOver) {
  QmdDaemon qmd;
  ASSERT_TRUE(qmd.start()) << qmd.log();
  const std::string daemon = "tcp:127.0.0.1:" + std::to_string(qmd.port());
  Probe p10(DQ_PROBE, daemon), p20(DQ_PROBE, daemon), p30(DQ_PROBE, daemon);
  ASSERT_TRUE(p10.started() && p20.started() && p30.started());
  for (auto [p, weight] : {std::pair{&p10, 10}, std::pair{&p20, 20}, std::pair{&p30, 30}}) {
    p->command("create dq.p 1 0 " + std::to_string(weight) + " 0.2 1");
    ASSERT_EQ(p->waitFor("created "), "created dq.p 0");
    p->command("listen dq.work");
    ASSERT_EQ(p->waitFor("listening "), "listening dq.work 0");
  }
  ASSERT_EQ(p30.waitFor("advisory ", 60), kActive + " dq.p -");
  // Limits are frozen at the scheduler once the election spoke; the
  // standbys were never told anything.
  p30.command("limit 0 10");
  EXPECT_EQ(p30.waitFor("limit "), "limit 27");
  p10.command("limit 0 10");
  EXPECT_EQ(p10.waitFor("limit "), "limit 0");
  EXPECT_EQ(p20.waitFor("advisory ", 2), "") << "a standby raises nothing";
  p30.command("destroy");
  ASSERT_EQ(p30.waitFor("destroyed "), "destroyed 0");
  EXPECT_EQ(p20.waitFor("advisory ", 60), kActive + " dq.p -");
  EXPECT_EQ(p10.waitFor("advisory ", 2), "");
  p20.command("unassigned");
  EXPECT_EQ(p20.waitFor("unassigned "), "unassigned 0 0");
  for (Probe* p : {&p10, &p20}) {
    p->command("destroy");
    EXPECT_EQ(p->waitFor("destroyed "), "destroyed 0");
  }
  for (Probe* p : {&p10, &p20, &p30}) p->command("quit");
}

// The tally line of a worker probe: tasks, sum of "n", sum of squares.
struct Tally {
  unsigned long long tasks = 0, sum = 0, squares = 0;
};
Tally tallyOf(Probe& p) {
  p.command("tally");
  Tally t;
  const std::string line = p.waitFor("tally ");
  sscanf(line.c_str(), "tally %llu %llu %llu", &t.tasks, &t.sum, &t.squares);
  return t;
}

// One certified publisher process and three worker processes of
// capacities 2, 2 and 4 (one confirming explicitly) behind a scheduler
// process: every message is processed once. Then a worker is killed
// (kill -9) while a second stream runs: every message of it is processed
// at least once, the ones taken back reported by REASSIGN.
TEST(QueueProbes, EachMessageOnceAcrossWorkerProcessesAndAKilledWorkersGoElsewhere) {
  QmdDaemon qmd;
  ASSERT_TRUE(qmd.start()) << qmd.log();
  const std::string daemon = "tcp:127.0.0.1:" + std::to_string(qmd.port());
  Probe sched(DQ_PROBE, daemon), w2a(DQ_PROBE, daemon), w2b(DQ_PROBE, daemon), w4(DQ_PROBE, daemon),
      pub(CM_PROBE, daemon);
  ASSERT_TRUE(sched.started() && w2a.started() && w2b.started() && w4.started() && pub.started());
  sched.command("create dq.m 1 0 10 0.2 1");
  ASSERT_EQ(sched.waitFor("created "), "created dq.m 0");
  sched.command("listen dq.jobs quiet");
  ASSERT_EQ(sched.waitFor("listening "), "listening dq.jobs 0");
  ASSERT_EQ(sched.waitFor("advisory ", 60),
            "advisory _QM.INFO.QMCM.QUEUE.SCHEDULER.ACTIVE.dq.m dq.m -");
  for (auto [p, cap, mode] : {std::tuple{&w2a, 2, " quiet"}, std::tuple{&w2b, 2, " explicit quiet"},
                              std::tuple{&w4, 4, ""}}) {
    p->command("create dq.m 1 " + std::to_string(cap) + " 0 0.2 1");
    ASSERT_EQ(p->waitFor("created "), "created dq.m 0");
    p->command(std::string("listen dq.jobs") + mode);
    ASSERT_EQ(p->waitFor("listening "), "listening dq.jobs 0");
  }
  pub.command("create dq.pub");
  ASSERT_EQ(pub.waitFor("created "), "created dq.pub 0");
  const auto sums = [](unsigned long long from, unsigned long long to) {
    Tally t;
    for (unsigned long long n = from; n <= to; ++n) {
      ++t.tasks;
      t.sum += n;
      t.squares += n * n;
    }
    return t;
  };

  // 1. No failure: each message once, every worker with its share.
  constexpr int kFirst = 5000;
  pub.command("send dq.jobs 1 " + std::to_string(kFirst) + " 0");
  ASSERT_EQ(pub.waitFor("sent "), "sent dq.jobs " + std::to_string(kFirst) + " 0");
  Tally all;
  std::vector<Tally> each(3);
  ASSERT_TRUE(WaitFor(
      [&] {
        all = {};
        int i = 0;
        for (Probe* p : {&w2a, &w2b, &w4}) {
          each[i] = tallyOf(*p);
          all.tasks += each[i].tasks;
          all.sum += each[i].sum;
          all.squares += each[i].squares;
          ++i;
        }
        return all.tasks >= static_cast<unsigned long long>(kFirst);
      },
      120));
  const Tally want = sums(1, kFirst);
  EXPECT_EQ(all.tasks, want.tasks);
  EXPECT_EQ(all.sum, want.sum);
  EXPECT_EQ(all.squares, want.squares);
  for (const Tally& t : each) EXPECT_GT(t.tasks, 0u);

  // 2. A worker killed mid-run (kill -9): the loud one, slowed so that it
  // holds tasks when it goes.
  w4.command("slow 20");
  ASSERT_EQ(w4.waitFor("slow "), "slow 20");
  constexpr int kSecond = 2000;
  pub.command("send dq.jobs " + std::to_string(kFirst + 1) + " " + std::to_string(kSecond) + " 0");
  int ranBeforeKill = 0;
  for (;;) {
    const std::string line = w4.waitFor("task ");
    ASSERT_FALSE(line.empty());
    long long n = 0;
    if (sscanf(line.c_str(), "task dq.jobs %lld", &n) == 1 && n > kFirst && ++ranBeforeKill == 3)
      break;
  }
  w4.signal(SIGKILL);
  const std::string reassign =
      "advisory _QM.WARN.QMCM.QUEUE.SCHEDULER.REASSIGN.dq.m dq.m process unavailable";
  EXPECT_EQ(sched.waitFor(reassign, 60), reassign);
  // Every message of the stream processed at least once: by the survivors,
  // or by the killed worker before it went (those it held unfinished went
  // back and are processed again).
  unsigned long long survivors = 0;
  EXPECT_TRUE(WaitFor(
      [&] {
        survivors = tallyOf(w2a).tasks + tallyOf(w2b).tasks - each[0].tasks - each[1].tasks;
        return survivors + ranBeforeKill >= static_cast<unsigned long long>(kSecond);
      },
      120))
      << survivors;
  pub.command("review dq.jobs");
  EXPECT_FALSE(pub.waitFor("reviewed").empty());
  for (Probe* p : {&sched, &w2a, &w2b, &pub}) p->command("quit");
}

}  // namespace
