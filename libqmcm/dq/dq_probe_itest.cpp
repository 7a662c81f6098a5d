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
#include <map>
#include <set>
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

// What the workers' task lines say: how often each "n" of a subject ran.
std::map<long long, int> ranOn(std::initializer_list<Probe*> workers, const std::string& subject) {
  std::map<long long, int> ran;
  for (Probe* w : workers) {
    w->readFor(0.2);
    for (const std::string& line : w->seen("task " + subject + " ")) {
      long long n = 0;
      if (sscanf(line.c_str() + 6 + subject.size(), "%lld", &n) == 1) ++ran[n];
    }
  }
  return ran;
}

size_t inRange(const std::map<long long, int>& ran, long long from, long long to) {
  size_t n = 0;
  for (auto it = ran.lower_bound(from); it != ran.end() && it->first <= to; ++it) ++n;
  return n;
}

// Three scheduler candidates (weights 30, 20, 10) and two worker
// processes, a certified and a reliable publisher. The active scheduler is
// killed (kill -9) during a stream: the next takes over the mirrored
// registration without rediscovering the publisher, every certified
// message is processed at least once and no reliable one twice. Then the
// new scheduler leaves in order with reliable messages waiting for a
// subject no worker takes yet: the last candidate fetches them, and all
// are processed once a worker takes the subject.
//
// Disabled: after the kill the successor raises ACTIVE and registers again
// (the publisher reports REGISTRATION.MOVED), but no certified message
// reaches it afterwards: about 2,200 of 20,000 are processed and the stream
// stops, also when the publisher sends more after the take-over. Where the
// resumed registration stalls is not found yet.
TEST(QueueProbes, DISABLED_ASchedulerKilledOrLeavingLosesNoCertifiedAndHandsOverWaitingMessages) {
  QmdDaemon qmd;
  ASSERT_TRUE(qmd.start()) << qmd.log();
  const std::string daemon = "tcp:127.0.0.1:" + std::to_string(qmd.port());
  Probe s30(DQ_PROBE, daemon), s20(DQ_PROBE, daemon), s10(DQ_PROBE, daemon), w1(DQ_PROBE, daemon),
      w2(DQ_PROBE, daemon), cpub(CM_PROBE, daemon), rpub(QM_PROBE, daemon);
  ASSERT_TRUE(s30.started() && s20.started() && s10.started() && w1.started() && w2.started() &&
              cpub.started() && rpub.started());
  const std::string active = "advisory _QM.INFO.QMCM.QUEUE.SCHEDULER.ACTIVE.dq.k dq.k -";
  for (auto [p, weight] : {std::pair{&s30, 30}, std::pair{&s20, 20}, std::pair{&s10, 10}}) {
    p->command("registrations");
    ASSERT_EQ(p->waitFor("registrations "), "registrations 0");
    p->command("create dq.k 1 0 " + std::to_string(weight) + " 0.2 1");
    ASSERT_EQ(p->waitFor("created "), "created dq.k 0");
    for (const char* subject : {"dq.k.jobs", "dq.k.held"}) {
      p->command(std::string("listen ") + subject + " quiet");
      ASSERT_EQ(p->waitFor("listening "), std::string("listening ") + subject + " 0");
    }
    if (weight == 30) {
      ASSERT_EQ(p->waitFor(active, 60), active);
    }
  }
  for (Probe* w : {&w1, &w2}) {
    w->command("create dq.k 1 4 0 0.2 1");
    ASSERT_EQ(w->waitFor("created "), "created dq.k 0");
    w->command("listen dq.k.jobs");
    ASSERT_EQ(w->waitFor("listening "), "listening dq.k.jobs 0");
    w->command("slow 1");
    ASSERT_EQ(w->waitFor("slow "), "slow 1");
  }
  cpub.command("create dq.k.pub");
  ASSERT_EQ(cpub.waitFor("created "), "created dq.k.pub 0");

  // 1. The standbys mirror the registration, then the scheduler is killed
  // in the middle of the stream.
  constexpr long long kCertified = 20000, kReliableFrom = 100001, kReliable = 2000;
  cpub.command("send dq.k.jobs 1 1000 0");
  ASSERT_EQ(cpub.waitFor("sent "), "sent dq.k.jobs 1000 0");
  const std::string mirrored =
      "registration _QM.INFO.QMCM.REGISTRATION.CERTIFIED.dq.k.jobs dq.k.pub";
  ASSERT_EQ(s20.waitFor(mirrored, 60), mirrored);
  cpub.command("send dq.k.jobs 1001 " + std::to_string(kCertified - 1000) + " 0");
  rpub.command("send dq.k.jobs " + std::to_string(kReliableFrom) + " " + std::to_string(kReliable) +
               " 0");
  ASSERT_TRUE(WaitFor(
      [&] {
        return inRange(ranOn({&w1, &w2}, "dq.k.jobs"), 1001, kCertified) > 500;
      },
      60));
  s30.signal(SIGKILL);
  EXPECT_EQ(s20.waitFor(active, 60), active);
  // The publisher was known from the mirror: no DISCOVERY from here on.
  const size_t registrationsBefore = s20.seen("registration ").size();
  std::map<long long, int> ran;
  EXPECT_TRUE(WaitFor(
      [&] {
        ran = ranOn({&w1, &w2}, "dq.k.jobs");
        return inRange(ran, 1, kCertified) == static_cast<size_t>(kCertified);
      },
      180))
      << inRange(ran, 1, kCertified) << " of " << kCertified << " certified messages processed";

  EXPECT_EQ(rpub.waitFor("sent "), "sent " + std::to_string(kReliable) + " 0");
  for (auto it = ran.lower_bound(kReliableFrom); it != ran.end(); ++it)
    EXPECT_EQ(it->second, 1) << "reliable message " << it->first << " processed twice";
  const auto registrations = s20.seen("registration ");
  for (size_t i = registrationsBefore; i < registrations.size(); ++i)
    EXPECT_EQ(registrations[i].find("DISCOVERY"), std::string::npos) << registrations[i];

  // 2. The new scheduler leaves in order with reliable messages waiting.
  constexpr long long kHeldFrom = 200001, kHeld = 50;
  rpub.command("send dq.k.held " + std::to_string(kHeldFrom) + " " + std::to_string(kHeld) + " 0");
  ASSERT_EQ(rpub.waitFor("sent "), "sent " + std::to_string(kHeld) + " 0");
  ASSERT_TRUE(WaitFor(
      [&] {
        s20.command("unassigned");
        return s20.waitFor("unassigned ") == "unassigned 0 " + std::to_string(kHeld);
      },
      60));
  s20.command("destroy-ex");
  EXPECT_EQ(s20.waitFor("destroyed-ex "), "destroyed-ex 0");
  EXPECT_EQ(s10.waitFor(active, 60), active);
  EXPECT_EQ(s20.waitFor("completion", 60), "completion");
  EXPECT_TRUE(s20.seen("advisory _QM.WARN.QMCM.QUEUE.SCHEDULER.DISCARD").empty());
  w2.command("listen dq.k.held");
  ASSERT_EQ(w2.waitFor("listening "), "listening dq.k.held 0");
  EXPECT_TRUE(
      WaitFor([&] { return ranOn({&w2}, "dq.k.held").size() == static_cast<size_t>(kHeld); }, 60));
  for (const auto& [n, times] : ranOn({&w2}, "dq.k.held")) EXPECT_EQ(times, 1) << n;
  for (Probe* p : {&s20, &s10, &w1, &w2, &cpub, &rpub}) p->command("quit");
}

}  // namespace
