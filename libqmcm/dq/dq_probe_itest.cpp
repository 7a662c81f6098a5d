// ctest-labels: integration
// ctest-timeout: 300
//
// Three member processes (dq_probe, linking the four shared libraries as
// an application does) with scheduler weights 10, 20 and 30 on one qmd:
// only the heaviest becomes the scheduler; when it goes, the next heaviest
// takes over, and the lightest stays a standby throughout. Election
// intervals of 0.2 s and 1 s.
#include <gtest/gtest.h>

#include <string>

#include "probe_client.hpp"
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

}  // namespace
