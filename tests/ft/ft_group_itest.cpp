// ctest-labels: integration
// ctest-timeout: 300
//
// A fault-tolerance group of member processes on one qmd: weights 30, 20
// and 10 with goal 1, and a monitor process counting the active members.
// The heaviest activates; killed, the next takes over (the daemon reports
// its session gone); back, it takes over again and the other deactivates;
// stopped without its session ending, the next takes over once the
// activation interval has passed in silence.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "probe_client.hpp"
#include "qmd_fixture.hpp"

namespace {

constexpr double kHb = 0.2;
constexpr double kAct = 2.0;
// The monitor's lost interval, well clear of the activation interval: a
// stopped member leaves the count before the standby takes over.
constexpr double kLost = 1.0;

// The time stamp at the end of an event line; -1 for no line.
double StampOf(const std::string& line) {
  const size_t sp = line.rfind(' ');
  return line.empty() || sp == std::string::npos ? -1 : std::stod(line.substr(sp + 1));
}

double Monotonic() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

class FtGroup : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(qmd_.start()) << qmd_.log(); }

  std::unique_ptr<qmtest::Probe> member(int weight) {
    auto p = std::make_unique<qmtest::Probe>(FT_PROBE, daemon());
    EXPECT_TRUE(p->started());
    std::ostringstream cmd;
    cmd << "create grp " << weight << " 1 " << kHb << " 0 " << kAct;
    p->command(cmd.str());
    EXPECT_EQ(p->waitFor("created "), "created 0");
    return p;
  }
  std::string daemon() const { return "tcp:127.0.0.1:" + std::to_string(qmd_.port()); }

  qmtest::QmdDaemon qmd_;
};

TEST_F(FtGroup, TakeoverByWeight) {
  qmtest::Probe monitor(FT_PROBE, daemon());
  ASSERT_TRUE(monitor.started());
  monitor.command("monitor grp " + std::to_string(kLost));
  ASSERT_EQ(monitor.waitFor("monitoring "), "monitoring 0");

  auto p30 = member(30);
  auto p20 = member(20);
  auto p10 = member(10);
  const double joined = Monotonic();
  ASSERT_FALSE(p30->waitFor("action ACTIVATE").empty());
  ASSERT_FALSE(monitor.waitFor("count 1").empty());
  // No member decides inside its START window: the standbys' windows end
  // an activation interval after they joined.
  std::this_thread::sleep_for(std::chrono::duration<double>(joined + kAct + 0.3 - Monotonic()));

  // Killed: its session ends, the daemon says so, the next one takes over
  // without waiting out the activation interval.
  const double killed = Monotonic();
  p30->signal(SIGKILL);
  const std::string took = p20->waitFor("action ACTIVATE");
  ASSERT_FALSE(took.empty());
  // Well before the activation interval: the session stop, not silence.
  EXPECT_LT(StampOf(took) - killed, kAct - kHb) << took;
  ASSERT_FALSE(monitor.waitFor("count 1").empty());

  // Back with weight 30: it activates at the end of its START window, and
  // the other deactivates on its ACTIVE_START.
  auto back = member(30);
  const std::string active = back->waitFor("action ACTIVATE");
  ASSERT_FALSE(active.empty());
  const std::string deactivated = p20->waitFor("action DEACTIVATE");
  ASSERT_FALSE(deactivated.empty());
  EXPECT_GE(StampOf(deactivated), StampOf(active) - 0.5);

  // The monitor counts the newcomer, then loses the one that yielded:
  // one daemon passes ACTIVE_START on before the ACTIVE_STOP it caused.
  ASSERT_FALSE(monitor.waitFor("count 2").empty());
  ASSERT_FALSE(monitor.waitFor("count 1").empty());

  // Stopped, its session stays: the monitor drops it once the lost
  // interval has passed in silence, and the standby waits out the longer
  // activation interval, then activates.
  const double stopped = Monotonic();
  back->signal(SIGSTOP);
  const std::string lost = monitor.waitFor("count ");
  EXPECT_EQ(lost.rfind("count 0 ", 0), 0u) << lost;
  EXPECT_GE(StampOf(lost) - stopped, kLost - kHb) << lost;
  const std::string second = p20->waitFor("action ACTIVATE");
  ASSERT_FALSE(second.empty());
  EXPECT_GE(StampOf(second) - stopped, kAct - kHb);
  EXPECT_EQ(monitor.waitFor("count ").rfind("count 1 ", 0), 0u);
  // Resumed: the heavier member is heard again and the lighter one yields.
  back->signal(SIGCONT);
  ASSERT_FALSE(p20->waitFor("action DEACTIVATE").empty());

  // The weight-10 member never activated.
  p10->command("destroy");
  ASSERT_FALSE(p10->waitFor("destroyed ").empty());
  EXPECT_TRUE(p10->seen("action ACTIVATE").empty());
  EXPECT_TRUE(p10->seen("action PREPARE").empty());
}

// The daemon restarts under a group of two: the active member is told
// DEACTIVATE when the link drops, and after the reconnect a fresh START
// phase elects it again; the standby ends as standby. On a loaded machine
// the standby's link may come back well before the heavier member's, and
// then it rightly activates alone for a while and yields once the heavier
// member is heard again.
TEST_F(FtGroup, DaemonRestartDeactivatesThenStartsOver) {
  auto p30 = member(30);
  auto p20 = member(20);
  ASSERT_FALSE(p30->waitFor("action ACTIVATE").empty());
  ASSERT_TRUE(qmd_.restart()) << qmd_.log();
  ASSERT_FALSE(p30->waitFor("action DEACTIVATE").empty());
  ASSERT_FALSE(p30->waitFor("connected").empty());
  const std::string again = p30->waitFor("action ACTIVATE");
  ASSERT_FALSE(again.empty());
  p20->readFor(2 * kHb);
  while (p20->seen("action ACTIVATE").size() > p20->seen("action DEACTIVATE").size())
    ASSERT_FALSE(p20->waitFor("action DEACTIVATE").empty());
  p20->command("destroy");
  ASSERT_FALSE(p20->waitFor("destroyed ").empty());
  EXPECT_EQ(p20->seen("action ACTIVATE").size(), p20->seen("action DEACTIVATE").size());
}

}  // namespace
