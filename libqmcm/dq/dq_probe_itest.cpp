// ctest-labels: integration
// ctest-timeout: 600
//
// Three member processes (dq_probe, linking the four shared libraries as
// an application does) with scheduler weights 10, 20 and 30 on one qmd:
// only the heaviest becomes the scheduler; when it goes, the next heaviest
// takes over, and the lightest stays a standby throughout. Election
// intervals of 0.2 s and 1 s.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "dq_tally.hpp"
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

using Tally = qmtest::DqTally;
Tally tallyOf(Probe& p) { return qmtest::dqTallyOf(p); }
Tally sums(unsigned long long from, unsigned long long to) { return qmtest::dqSums(from, to); }

// A member of queue dq.m that only schedules, once it is active.
void startScheduler(Probe& sched) {
  sched.command("create dq.m 1 0 10 0.2 1");
  ASSERT_EQ(sched.waitFor("created "), "created dq.m 0");
  sched.command("listen dq.jobs quiet");
  ASSERT_EQ(sched.waitFor("listening "), "listening dq.jobs 0");
  ASSERT_EQ(sched.waitFor("advisory ", 60),
            "advisory _QM.INFO.QMCM.QUEUE.SCHEDULER.ACTIVE.dq.m dq.m -");
}

// Polls the workers until together they processed `atLeast` tasks; their
// tallies and the total.
Tally tallies(const std::vector<Probe*>& workers, std::vector<Tally>* each,
              unsigned long long atLeast, double seconds) {
  Tally all;
  each->assign(workers.size(), Tally{});
  (void)WaitFor(
      [&] {
        all = {};
        for (size_t i = 0; i < workers.size(); ++i) all += (*each)[i] = tallyOf(*workers[i]);
        return all.tasks >= atLeast;
      },
      seconds);
  return all;
}

// How often the worker ran each number from `from` on.
std::map<long long, int> runsOf(Probe& p, long long from) {
  p.command("ran " + std::to_string(from));
  std::istringstream in(p.waitFor("ran ").substr(4));
  size_t count = 0;
  in >> count;
  std::map<long long, int> ran;
  for (long long k = 0; in >> k;) ++ran[k];
  return ran;
}

std::string text(const std::set<long long>& numbers) {
  std::string out;
  for (long long k : numbers) out += " " + std::to_string(k);
  return out.empty() ? " none" : out;
}

// "" when from..to ran once each and nothing else ran; else what did not
// run and what ran more than once. Those in `takenBack` (a REASSIGN named
// them) may have run more than once.
std::string onceEach(const std::map<long long, int>& ran, long long from, long long to,
                     size_t* missingCount, const std::set<long long>& takenBack = {}) {
  std::set<long long> missing, repeated;
  for (long long k = from; k <= to; ++k) {
    auto it = ran.find(k);
    if (it == ran.end())
      missing.insert(k);
    else if (it->second > 1 && takenBack.count(k) == 0)
      repeated.insert(k);
  }
  for (const auto& [k, times] : ran)
    if (k < from || k > to) repeated.insert(k);
  *missingCount = missing.size();
  if (missing.empty() && repeated.empty()) return "";
  return " missing" + text(missing) + ", repeated or foreign" + text(repeated);
}

// The tasks the scheduler took back so far (each REASSIGN is followed by
// a "reassigned" line), once the probe answered a command given after them.
std::set<long long> takenBack(Probe& sched) {
  sched.command("unassigned");
  (void)sched.waitFor("unassigned ");
  std::set<long long> back;
  for (const std::string& line : sched.seen("reassigned dq.jobs "))
    back.insert(std::stoll(line.substr(19)));
  return back;
}

// The queue's milestone. One certified publisher process and three worker
// processes behind a scheduler process: capacities 2, 2 (confirming
// explicitly) and 4, the last of weight 2 and the others of weight 1.
// A trickle goes to the heaviest worker alone; 50,000 messages sent at
// once are processed once each, no worker ever holds more than its
// capacity, and the heavier, larger worker takes the largest share. Then a
// worker is killed (kill -9) while a second stream runs: every message of
// it is processed at least once, the ones taken back reported by REASSIGN.
TEST(QueueProbes, FiftyThousandOnceEachByWeightAndCapacityAndAKilledWorkersGoElsewhere) {
  QmdDaemon qmd;
  ASSERT_TRUE(qmd.start()) << qmd.log();
  const std::string daemon = "tcp:127.0.0.1:" + std::to_string(qmd.port());
  Probe sched(DQ_PROBE, daemon), w2a(DQ_PROBE, daemon), w2b(DQ_PROBE, daemon), w4(DQ_PROBE, daemon),
      pub(CM_PROBE, daemon);
  ASSERT_TRUE(sched.started() && w2a.started() && w2b.started() && w4.started() && pub.started());
  ASSERT_NO_FATAL_FAILURE(startScheduler(sched));
  const std::vector<Probe*> workers{&w2a, &w2b, &w4};
  const unsigned long long capacity[] = {2, 2, 4};
  for (auto [p, weight, cap, mode] :
       {std::tuple{&w2a, 1, 2, " quiet"}, std::tuple{&w2b, 1, 2, " explicit quiet"},
        std::tuple{&w4, 2, 4, " quiet"}}) {
    p->command("create dq.m " + std::to_string(weight) + " " + std::to_string(cap) + " 0 0.2 1");
    ASSERT_EQ(p->waitFor("created "), "created dq.m 0");
    p->command(std::string("listen dq.jobs") + mode);
    ASSERT_EQ(p->waitFor("listening "), "listening dq.jobs 0");
  }
  pub.command("create dq.pub");
  ASSERT_EQ(pub.waitFor("created "), "created dq.pub 0");
  pub.command("quiet");
  ASSERT_EQ(pub.waitFor("quiet"), "quiet");
  std::vector<Tally> each;

  // 1. One at a time, each after the one before was processed: the
  // heaviest worker always has a free slot, so it takes them all.
  constexpr int kTrickle = 20;
  for (int n = 1; n <= kTrickle; ++n) {
    pub.command("send dq.jobs " + std::to_string(n) + " 1 0");
    ASSERT_EQ(pub.waitFor("sent "), "sent dq.jobs 1 0");
    ASSERT_EQ(tallies(workers, &each, n, 60).tasks, static_cast<unsigned long long>(n));
  }
  EXPECT_EQ(each[0].tasks + each[1].tasks, 0u) << "the lighter workers got part of a trickle";
  EXPECT_EQ(each[2].sum, sums(1, kTrickle).sum);

  // 2. 50,000 at once, no failure: each processed once; every worker busy,
  // none beyond its capacity.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr int kFirst = 10000;  // the sanitizers' builds run it some 6 times slower
#else
  constexpr int kFirst = 50000;
#endif
  pub.command("send dq.jobs " + std::to_string(kTrickle + 1) + " " + std::to_string(kFirst) + " 0");
  ASSERT_EQ(pub.waitFor("sent ", 300), "sent dq.jobs " + std::to_string(kFirst) + " 0");
  const long long firstDone = kTrickle + kFirst;
  (void)tallies(workers, &each, firstDone, 600);
  // Each once, checked number by number. Under a heavy load a worker's
  // acceptances can come later than the task check allows: the scheduler
  // gives it up and takes its tasks back (REASSIGN), and those may run
  // twice, the price of at-least-once. No other may.
  std::string notOnce;
  size_t missing = 0;
  std::set<long long> back;
  EXPECT_TRUE(WaitFor(
      [&] {
        std::map<long long, int> ran;
        for (Probe* w : workers)
          for (const auto& [k, times] : runsOf(*w, 1)) ran[k] += times;
        back = takenBack(sched);
        notOnce = onceEach(ran, 1, firstDone, &missing, back);
        return notOnce.empty();
      },
      120))
      << notOnce;
  (void)tallies(workers, &each, 0, 0);
  // No worker ever holds more than its capacity, given up or not: one
  // given up comes back with its former tasks in hand and is given only
  // the slots they leave free.
  for (size_t i = 0; i < workers.size(); ++i)
    EXPECT_LE(each[i].peak, capacity[i]) << "worker " << i << " held more than its capacity";
  // Once workers were given up, their shares followed the task check
  // rather than their weights and capacities: those are checked when
  // nothing was taken back.
  if (!back.empty()) fprintf(stderr, "%zu tasks taken back: shares not checked\n", back.size());
  for (size_t i = 0; i < workers.size() && back.empty(); ++i)
    EXPECT_GT(each[i].tasks, kFirst / 20u) << "worker " << i << " starved";
  if (back.empty()) {
    EXPECT_GT(each[2].peak, capacity[0]) << "the worker of capacity 4 never held more than 2";
    EXPECT_GT(each[2].tasks, std::max(each[0].tasks, each[1].tasks))
        << each[0].tasks << " " << each[1].tasks << " " << each[2].tasks;
    // The two alike share alike, whichever way each confirms.
    EXPECT_LT(each[0].tasks, 2 * each[1].tasks);
    EXPECT_LT(each[1].tasks, 2 * each[0].tasks);
  }

  // 3. A worker killed mid-run (kill -9): the heavy one, slowed so that it
  // holds tasks when it goes, and telling which it ran.
  w4.command("slow 20");
  ASSERT_EQ(w4.waitFor("slow "), "slow 20");
  w4.command("loud");
  ASSERT_EQ(w4.waitFor("loud"), "loud");
  constexpr int kSecond = 2000;
  pub.command("send dq.jobs " + std::to_string(firstDone + 1) + " " + std::to_string(kSecond) +
              " 0");
  const auto ofStream = [&](const std::string& line, long long* n) {
    return sscanf(line.c_str(), "task dq.jobs %lld", n) == 1 && *n > firstDone;
  };
  for (int seen = 0; seen < 3;) {
    const std::string line = w4.waitFor("task ");
    ASSERT_FALSE(line.empty());
    long long n = 0;
    seen += ofStream(line, &n) ? 1 : 0;
  }
  w4.signal(SIGKILL);
  const std::string reassign =
      "advisory _QM.WARN.QMCM.QUEUE.SCHEDULER.REASSIGN.dq.m dq.m process unavailable";
  EXPECT_EQ(sched.waitFor(reassign, 60), reassign);
  // Every message of the stream processed at least once: by the survivors,
  // or by the killed worker before it went (those it held unfinished went
  // back and are processed again). What the killed one ran is all it
  // printed up to its end: it prints a task's line before it confirms the
  // task, and it may have confirmed more after the third line was read.
  w4.readFor(30);  // ends at the end of its output
  std::set<long long> ranByKilled;
  for (const std::string& line : w4.seen("task ")) {
    long long n = 0;
    if (ofStream(line, &n)) ranByKilled.insert(n);
  }
  // Waited for as long as the survivors keep processing: a sanitizer's
  // build on a loaded machine takes minutes, and only a stall is a failure.
  const long long lastSecond = firstDone + kSecond;
  std::set<long long> notRun;
  for (size_t before = kSecond + 1;; before = notRun.size()) {
    const bool moved = WaitFor(
        [&] {
          std::set<long long> ran = ranByKilled;
          for (Probe* w : {&w2a, &w2b})
            for (const auto& [k, times] : runsOf(*w, firstDone + 1)) ran.insert(k);
          notRun.clear();
          for (long long k = firstDone + 1; k <= lastSecond; ++k)
            if (ran.count(k) == 0) notRun.insert(k);
          return notRun.empty() || notRun.size() < before;
        },
        60);
    if (!moved || notRun.empty()) break;
  }
  EXPECT_TRUE(notRun.empty()) << "never processed:" << text(notRun);
  pub.command("review dq.jobs");
  EXPECT_FALSE(pub.waitFor("reviewed").empty());
  for (Probe* p : {&sched, &w2a, &w2b, &pub}) p->command("quit");
}

// The certified tasks in a worker's "task" lines up to its tally line, by
// their sequence number; a task without one is keyed 0.
std::vector<std::pair<long long, std::string>> staleTasks(Probe& p) {
  std::vector<std::pair<long long, std::string>> out;
  p.command("tally");
  for (std::string line = p.waitFor("t"); !line.empty() && line.rfind("tally ", 0) != 0;
       line = p.waitFor("t")) {
    long long n = 0, seql = 0;
    if (line.rfind("task ", 0) != 0) continue;
    if (sscanf(line.c_str(), "task dq.jobs %lld %lld", &n, &seql) < 2) seql = 0;
    out.emplace_back(seql, line);
  }
  return out;
}

// A stopped worker (SIGSTOP) still has its session, so only the task check
// finds it out: the tasks it was given are never accepted, and after 10
// checks the scheduler gives it up with "process accept failure" and its
// tasks go to the other worker. Woken up, it runs the stale tasks it found
// (the price of at-least-once) and comes back with its next status;
// stopped again while it holds an accepted task, the complete time gives
// it up with "process completion timeout".
TEST(QueueProbes, AStoppedWorkerIsGivenUpAndItsTasksGoElsewhere) {
  QmdDaemon qmd;
  ASSERT_TRUE(qmd.start()) << qmd.log();
  const std::string daemon = "tcp:127.0.0.1:" + std::to_string(qmd.port());
  // The task check every 0.5 s: an accept deadline of about 5 s, which a
  // live worker meets on a loaded machine.
  const std::vector<std::string> scaled{"ZOXQM_TEST_TIME_SCALE=0.5"};
  Probe sched(DQ_PROBE, daemon, scaled), stopped(DQ_PROBE, daemon, scaled),
      other(DQ_PROBE, daemon, scaled), pub(CM_PROBE, daemon);
  ASSERT_TRUE(sched.started() && stopped.started() && other.started() && pub.started());
  ASSERT_NO_FATAL_FAILURE(startScheduler(sched));
  // The heavier takes tasks first whenever it has a free slot.
  for (auto [p, weight, mode] : {std::tuple{&stopped, 2, ""}, std::tuple{&other, 1, " quiet"}}) {
    p->command("create dq.m " + std::to_string(weight) + " 3 0 0.2 1");
    ASSERT_EQ(p->waitFor("created "), "created dq.m 0");
    p->command(std::string("listen dq.jobs") + mode);
    ASSERT_EQ(p->waitFor("listening "), "listening dq.jobs 0");
  }
  pub.command("create dq.pub");
  ASSERT_EQ(pub.waitFor("created "), "created dq.pub 0");
  // One at a time, each processed before the next, until the publisher
  // has registered the queue (what it sends is certified from then on) and
  // the heavier took a certified one and completed it.
  const std::string registered = "advisory _QM.INFO.QMCM.REGISTRATION.REQUEST.dq.jobs";
  std::vector<Tally> each;
  long long n = 0;
  for (bool certified = false;; certified = !pub.seen(registered).empty()) {
    ASSERT_LT(n, 100) << "the heavier takes none";
    ++n;
    pub.command("send dq.jobs " + std::to_string(n) + " 1 0");
    ASSERT_EQ(pub.waitFor("sent "), "sent dq.jobs 1 0");
    ASSERT_EQ(tallies({&stopped, &other}, &each, n, 60).tasks, static_cast<unsigned long long>(n));
    if (!certified) continue;
    const std::string completed =
        "delivery _QM.INFO.QMCM.DELIVERY.COMPLETE.dq.jobs " + std::to_string(n) + " ";
    ASSERT_EQ(pub.seenOrWaitFor(completed).substr(0, completed.size()), completed);
    if (!stopped.seen("task dq.jobs " + std::to_string(n) + " ").empty()) break;
  }
  const Tally base = each[1];

  // 1. Stopped before a stream: it is given tasks it never accepts. Only
  // once every thread of it is stopped: a thread still running would
  // accept (and run) the first tasks of the stream.
  ASSERT_TRUE(stopped.stop());
  constexpr int kStream = 300;
  const long long first = n + 1, last = n + kStream;
  pub.command("send dq.jobs " + std::to_string(first) + " " + std::to_string(kStream) + " 0");
  ASSERT_EQ(pub.waitFor("sent "), "sent dq.jobs " + std::to_string(kStream) + " 0");
  const std::string acceptFailure =
      "advisory _QM.WARN.QMCM.QUEUE.SCHEDULER.REASSIGN.dq.m dq.m process accept failure";
  // Any other reason first ("process unavailable": its session seen to
  // end) is the daemon's or the monitor's doing: its log says which.
  ASSERT_EQ(sched.waitFor("advisory ", 120), acceptFailure) << "daemon log:\n" << qmd.log();
  // The other processed the whole stream once, the stopped one's share
  // included: nothing the stopped one held stays with it, nothing runs
  // twice. Each number is checked, so that a failure names the messages.
  Tally want = sums(first, last);
  want += base;
  (void)tallies({&other}, &each, want.tasks, 120);
  size_t missing = 0;
  const std::string notOnce = onceEach(runsOf(other, first), first, last, &missing);
  sched.readFor(0.5);
  std::set<long long> reassigned;
  for (const std::string& line : sched.seen("reassigned dq.jobs "))
    reassigned.insert(std::stoll(line.substr(19)));
  if (!notOnce.empty()) {
    // What the stopped one held shows what went wrong: woken, it runs it,
    // and its task lines tell certified tasks (with a number) from others.
    stopped.signal(SIGCONT);
    std::vector<std::string> held;
    (void)WaitFor(
        [&] {
          for (const auto& [k, line] : staleTasks(stopped)) held.push_back(line);
          return held.size() >= reassigned.size() + missing;
        },
        20);
    std::string heldText;
    for (const std::string& line : held) heldText += "\n  " + line;
    FAIL() << "the other worker ran the stream " << first << ".." << last << " with" << notOnce
           << "\nREASSIGN named " << text(reassigned) << "\nthe stopped worker held:" << heldText;
  }
  EXPECT_EQ(tallyOf(other).tasks, want.tasks);
  EXPECT_EQ(sched.seen("advisory ").size(), 1 + reassigned.size()) << "an advisory not of the stop";
  EXPECT_EQ(sched.seen(acceptFailure).size(), reassigned.size());
  for (long long k : reassigned) EXPECT_TRUE(k >= first && k <= last) << k;

  // 2. Woken: it runs what it found at its inbox, exactly the tasks taken
  // back from it, all of them already done elsewhere.
  stopped.signal(SIGCONT);
  std::set<long long> stale;
  ASSERT_TRUE(WaitFor(
      [&] {
        for (const auto& [k, line] : staleTasks(stopped)) {
          const bool once = stale.insert(k).second;
          EXPECT_TRUE(reassigned.count(k) == 1 && once) << "not taken back, or run twice: " << line;
        }
        return stale.size() >= reassigned.size();
      },
      60))
      << "ran " << text(stale) << " of " << text(reassigned);
  // A new weight sends its status at once: it is a worker again.
  stopped.command("worker 3 3");
  ASSERT_EQ(stopped.waitFor("worker "), "worker 0");

  // 3. Stopped in the middle of a task it accepted: 10 checks (5 s) after
  // the acceptance it is given up again, and the other runs the task.
  sched.command("complete-time 10");
  ASSERT_EQ(sched.waitFor("complete-time "), "complete-time 0");
  stopped.command("slow 500");
  ASSERT_EQ(stopped.waitFor("slow "), "slow 500");
  const Tally before = tallyOf(other);
  const long long lastOne = last + 1;
  pub.command("send dq.jobs " + std::to_string(lastOne) + " 1 0");
  ASSERT_EQ(pub.waitFor("sent "), "sent dq.jobs 1 0");
  ASSERT_EQ(stopped.waitFor("running "), "running " + std::to_string(lastOne));
  ASSERT_TRUE(stopped.stop());
  EXPECT_EQ(sched.waitFor("advisory ", 120),
            "advisory _QM.WARN.QMCM.QUEUE.SCHEDULER.REASSIGN.dq.m dq.m process completion timeout");
  EXPECT_TRUE(WaitFor([&] { return tallyOf(other).sum == before.sum + lastOne; }, 60));
  stopped.signal(SIGCONT);
  for (Probe* p : {&sched, &stopped, &other, &pub}) p->command("quit");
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
TEST(QueueProbes, ASchedulerKilledOrLeavingLosesNoCertifiedAndHandsOverWaitingMessages) {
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
  // The kill falls inside the certified stream: after 500 of its messages
  // were processed, with thousands still to come at two workers' paced
  // rate. The sanitizers' builds, some 6 times slower, send 5,000
  // (ZOXQM_DQ_CERTIFIED=20000 makes the full run there too).
  const char* certifiedText = getenv("ZOXQM_DQ_CERTIFIED");
  const long long kCertified = certifiedText != nullptr && atoll(certifiedText) > 1000
                                   ? atoll(certifiedText)
                                   : (kInstrumented ? 5000 : 20000);
  constexpr long long kReliableFrom = 100001, kReliable = 2000;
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
  // As long as the workers keep processing: a sanitizer build on a loaded
  // machine takes minutes for the stream, and only a stall is a failure.
  size_t processed = 0;
  for (size_t before = 0;; before = processed) {
    const bool moved = WaitFor(
        [&] {
          ran = ranOn({&w1, &w2}, "dq.k.jobs");
          processed = inRange(ran, 1, kCertified);
          return processed == static_cast<size_t>(kCertified) || processed > before;
        },
        60);
    if (!moved || processed == static_cast<size_t>(kCertified)) break;
  }
  EXPECT_EQ(processed, static_cast<size_t>(kCertified))
      << processed << " of " << kCertified << " certified messages processed";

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
  for (const std::string& line : s20.seen("advisory _QM.WARN.QMCM.QUEUE.SCHEDULER.DISCARD"))
    ADD_FAILURE() << line;
  w2.command("listen dq.k.held");
  ASSERT_EQ(w2.waitFor("listening "), "listening dq.k.held 0");
  EXPECT_TRUE(
      WaitFor([&] { return ranOn({&w2}, "dq.k.held").size() == static_cast<size_t>(kHeld); }, 60));
  for (const auto& [n, times] : ranOn({&w2}, "dq.k.held")) EXPECT_EQ(times, 1) << n;
  // A loss in a hand-over mostly follows a change of roles: show them.
  if (HasFailure())
    for (Probe* p : {&s20, &s10})
      for (const std::string& line : p->seen("advisory _QM.INFO.QMCM.QUEUE.SCHEDULER."))
        fprintf(stderr, "%s: %s\n", p == &s20 ? "s20" : "s10", line.c_str());
  for (Probe* p : {&s20, &s10, &w1, &w2, &cpub, &rpub}) p->command("quit");
}

}  // namespace

namespace {

// The active scheduler stopped (SIGSTOP) past the activation interval:
// the next candidate takes over and the certified stream goes on through
// it. Woken (SIGCONT), the stopped one still ranks first: the election
// keeps it and the successor steps down. What was confirmed before the
// stop is not processed again, every certified message is processed, and
// the reliable messages that waited at the stopped one are processed once
// each when a worker takes their subject. Stopped again, a heavier
// candidate appears meanwhile: woken only after the newcomer stopped
// waiting for a hand-over, the stopped one steps down and hands what
// waited at it over to the newcomer all the same.
TEST(QueueProbes, AStoppedSchedulerComesBackAndLosesNothing) {
  QmdDaemon qmd;
  ASSERT_TRUE(qmd.start()) << qmd.log();
  const std::string daemon = "tcp:127.0.0.1:" + std::to_string(qmd.port());
  Probe s30(DQ_PROBE, daemon), s20(DQ_PROBE, daemon), w1(DQ_PROBE, daemon), cpub(CM_PROBE, daemon),
      rpub(QM_PROBE, daemon);
  ASSERT_TRUE(s30.started() && s20.started() && w1.started() && cpub.started() && rpub.started());
  const std::string active = "advisory _QM.INFO.QMCM.QUEUE.SCHEDULER.ACTIVE.dq.t dq.t -";
  for (auto [p, weight] : {std::pair{&s30, 30}, std::pair{&s20, 20}}) {
    p->command("registrations");
    ASSERT_EQ(p->waitFor("registrations "), "registrations 0");
    p->command("create dq.t 1 0 " + std::to_string(weight) + " 0.2 1");
    ASSERT_EQ(p->waitFor("created "), "created dq.t 0");
    for (const char* subject : {"dq.t.jobs", "dq.t.held", "dq.t.later"}) {
      p->command(std::string("listen ") + subject + " quiet");
      ASSERT_EQ(p->waitFor("listening "), std::string("listening ") + subject + " 0");
    }
    if (weight == 30) {
      ASSERT_EQ(p->waitFor(active, 60), active);
    }
  }
  w1.command("create dq.t 1 4 0 0.2 1");
  ASSERT_EQ(w1.waitFor("created "), "created dq.t 0");
  w1.command("listen dq.t.jobs");
  ASSERT_EQ(w1.waitFor("listening "), "listening dq.t.jobs 0");
  cpub.command("create dq.t.pub");
  ASSERT_EQ(cpub.waitFor("created "), "created dq.t.pub 0");
  constexpr long long kBefore = 1000, kDuring = 2000, kHeldFrom = 200001, kHeld = 50;
  cpub.command("send dq.t.jobs 1 " + std::to_string(kBefore) + " 0");
  ASSERT_EQ(cpub.waitFor("sent "), "sent dq.t.jobs " + std::to_string(kBefore) + " 0");
  const std::string mirrored =
      "registration _QM.INFO.QMCM.REGISTRATION.CERTIFIED.dq.t.jobs dq.t.pub";
  ASSERT_EQ(s20.waitFor(mirrored, 60), mirrored);
  std::map<long long, int> ran;
  ASSERT_TRUE(WaitFor(
      [&] {
        ran = ranOn({&w1}, "dq.t.jobs");
        return inRange(ran, 1, kBefore) == static_cast<size_t>(kBefore);
      },
      120));
  // Confirmed to the publisher: nobody sends these again. (Its advisories
  // can all be printed before "sent".)
  const std::string complete =
      "delivery _QM.INFO.QMCM.DELIVERY.COMPLETE.dq.t.jobs " + std::to_string(kBefore) + " ";
  if (cpub.seenOrWaitFor(complete, 60).substr(0, complete.size()) != complete) {
    const auto done = cpub.seen("delivery _QM.INFO.QMCM.DELIVERY.COMPLETE.dq.t.jobs ");
    cpub.command("review dq.t.jobs");
    const std::string review = cpub.waitFor("review ");
    s30.command("unassigned");
    FAIL() << done.size() << " complete, the last: " << (done.empty() ? "-" : done.back()) << "; "
           << review << "; scheduler " << s30.waitFor("unassigned ");
  }
  rpub.command("send dq.t.held " + std::to_string(kHeldFrom) + " " + std::to_string(kHeld) + " 0");
  ASSERT_EQ(rpub.waitFor("sent "), "sent " + std::to_string(kHeld) + " 0");
  ASSERT_TRUE(WaitFor(
      [&] {
        s30.command("unassigned");
        return s30.waitFor("unassigned ") == "unassigned 0 " + std::to_string(kHeld);
      },
      60));

  ASSERT_TRUE(s30.stop());
  EXPECT_EQ(s20.waitFor(active, 60), active);
  cpub.command("send dq.t.jobs " + std::to_string(kBefore + 1) + " " + std::to_string(kDuring) +
               " 0");
  ASSERT_EQ(cpub.waitFor("sent "), "sent dq.t.jobs " + std::to_string(kDuring) + " 0");
  EXPECT_TRUE(WaitFor(
      [&] {
        ran = ranOn({&w1}, "dq.t.jobs");
        return inRange(ran, kBefore + 1, kBefore + kDuring) > 0;
      },
      60))
      << "the stream goes on through the new scheduler";
  s30.signal(SIGCONT);
  const std::string inactive = "advisory _QM.INFO.QMCM.QUEUE.SCHEDULER.INACTIVE.dq.t dq.t -";
  EXPECT_EQ(s20.waitFor(inactive, 60), inactive);
  // The woken one ranks first and kept the role, with what waited at it.
  s30.command("unassigned");
  long long waiting = 0;
  EXPECT_EQ(sscanf(s30.waitFor("unassigned ").c_str(), "unassigned 0 %lld", &waiting), 1);
  EXPECT_GE(waiting, kHeld);
  EXPECT_TRUE(s30.seen("advisory _QM.INFO.QMCM.QUEUE.SCHEDULER.INACTIVE").empty());
  w1.command("listen dq.t.held");
  ASSERT_EQ(w1.waitFor("listening "), "listening dq.t.held 0");
  EXPECT_TRUE(WaitFor(
      [&] {
        ran = ranOn({&w1}, "dq.t.jobs");
        return inRange(ran, 1, kBefore + kDuring) == static_cast<size_t>(kBefore + kDuring);
      },
      120));
  EXPECT_TRUE(
      WaitFor([&] { return ranOn({&w1}, "dq.t.held").size() == static_cast<size_t>(kHeld); }, 60));
  for (const auto& [n, times] : ranOn({&w1}, "dq.t.held")) EXPECT_EQ(times, 1) << n;
  ran = ranOn({&w1}, "dq.t.jobs");
  for (long long n = 1; n <= kBefore; ++n)
    EXPECT_EQ(ran[n], 1) << n << " confirmed before the stop";

  // 2. Stopped again with reliable messages waiting, and a heavier
  // candidate appears meanwhile: woken, the stopped one steps down and
  // hands them over when the newcomer asks again.
  s20.command("destroy");
  ASSERT_EQ(s20.waitFor("destroyed "), "destroyed 0");
  constexpr long long kLaterFrom = 300001, kLater = 30;
  rpub.command("send dq.t.later " + std::to_string(kLaterFrom) + " " + std::to_string(kLater) +
               " 0");
  ASSERT_EQ(rpub.waitFor("sent "), "sent " + std::to_string(kLater) + " 0");
  ASSERT_TRUE(WaitFor(
      [&] {
        s30.command("unassigned");
        return s30.waitFor("unassigned ") == "unassigned 0 " + std::to_string(kLater);
      },
      60));
  ASSERT_TRUE(s30.stop());
  // Its request for a hand-over and the one resend, both sent while the
  // other is stopped, go unanswered, and it stops waiting for a hand-over
  // (its trace says so; scaled: 6 s) before the other is woken. The woken
  // one answers the requests it finds and hands over late: the newcomer,
  // still the scheduler, takes the messages all the same. The former one
  // sends each message once, so one sent to an inbox closed meanwhile
  // would be lost.
  const std::string trace = ::testing::TempDir() + "dq_stopped_" + std::to_string(getpid());
  Probe s40(DQ_PROBE, daemon,
            {"ZOXQM_TEST_TIME_SCALE=0.2", "_QM_TRACING_MODULES=DQ", "_QM_TRACING_FILE=" + trace});
  ASSERT_TRUE(s40.started());
  s40.command("create dq.t 1 0 40 0.2 1");
  ASSERT_EQ(s40.waitFor("created "), "created dq.t 0");
  for (const char* subject : {"dq.t.jobs", "dq.t.held", "dq.t.later"}) {
    s40.command(std::string("listen ") + subject + " quiet");
    ASSERT_EQ(s40.waitFor("listening "), std::string("listening ") + subject + " 0");
  }
  EXPECT_EQ(s40.waitFor(active, 60), active);
  const auto traced = [&](const std::string& text) {
    std::ifstream in(trace);
    for (std::string line; std::getline(in, line);)
      if (line.find(text) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(WaitFor([&] { return traced("Hand-over in quiet after 0 message(s)"); }, 60));
  s30.signal(SIGCONT);
  EXPECT_EQ(s30.waitFor(inactive, 60), inactive);
  EXPECT_TRUE(WaitFor(
      [&] {
        s40.command("unassigned");
        return s40.waitFor("unassigned ") == "unassigned 0 " + std::to_string(kLater);
      },
      60))
      << "handed over";
  w1.command("listen dq.t.later");
  ASSERT_EQ(w1.waitFor("listening "), "listening dq.t.later 0");
  EXPECT_TRUE(WaitFor(
      [&] { return ranOn({&w1}, "dq.t.later").size() == static_cast<size_t>(kLater); }, 60));
  for (const auto& [n, times] : ranOn({&w1}, "dq.t.later")) EXPECT_EQ(times, 1) << n;
  for (Probe* p : {&s30, &s40})
    for (const std::string& line : p->seen("advisory _QM.WARN.QMCM.QUEUE.SCHEDULER.DISCARD"))
      ADD_FAILURE() << line;
  for (Probe* p : {&s30, &s20, &s40, &w1, &cpub, &rpub}) p->command("quit");
  unlink(trace.c_str());
}

}  // namespace
