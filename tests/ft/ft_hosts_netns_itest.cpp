// ctest-labels: integration netns
// ctest-timeout: 300
//
// A fault-tolerance group across two hosts, each with its qmd: light loss
// on the heavier member's host causes no takeover while the heartbeat is
// well below the activation interval; a link down longer than the
// activation interval leaves one active member on each side, and once the
// link is back exactly one stays active: the lighter one deactivates.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "probe_client.hpp"
#include "qmd_hosts.hpp"

namespace {

using qmtest::Probe;

constexpr double kHb = 0.1;
// Recovery of a lost packet holds back what follows it (in-order delivery):
// the activation interval leaves room for a few recoveries, a lost request
// or repair among them, on a loaded machine (3 s was once outrun in CI).
constexpr double kAct = 5.0;

class FtAcrossHosts : public qmtest::QmdOnHosts {
 protected:
  std::unique_ptr<Probe> member(int host, const qmtest::QmdDaemon& qmd, int weight) {
    auto p = std::make_unique<Probe>(FT_PROBE, "ipc:" + std::to_string(qmd.port()),
                                     std::vector<std::string>{"ZOXQM_IPC_DIR=" + qmd.ipcDir()},
                                     std::vector<std::string>{"ip", "netns", "exec", hosts_[host]},
                                     "7665", address(host) + ";239.65.0.1");
    EXPECT_TRUE(p->started()) << p->errorOutput();
    p->command("create grp " + std::to_string(weight) + " 1 " + std::to_string(kHb) + " 0 " +
               std::to_string(kAct));
    EXPECT_EQ(p->waitFor("created "), "created 0");
    return p;
  }
};

TEST_F(FtAcrossHosts, LossAndPartition) {
  makeHosts(65);
  auto qmd0 = startQmd(hosts_[0], {});
  auto qmd1 = startQmd(hosts_[1], {});
  auto heavy = member(0, *qmd0, 30);
  auto light = member(1, *qmd1, 20);
  ASSERT_FALSE(heavy->waitFor("action ACTIVATE").empty()) << heavy->errorOutput();

  // 5 % loss into the heavy member's host, both ways through the daemons'
  // reliability, for two activation intervals: nothing changes hands.
  ASSERT_TRUE(h_.addIngressLoss(hosts_[0], 5));
  ASSERT_TRUE(h_.addIngressLoss(hosts_[1], 5));
  EXPECT_EQ(light->waitFor("action ", 2 * kAct), "");
  ASSERT_TRUE(h_.removeIngressLoss(hosts_[0]));
  ASSERT_TRUE(h_.removeIngressLoss(hosts_[1]));
  EXPECT_TRUE(heavy->seen("action DEACTIVATE").empty());

  // Partitioned past the activation interval: the light side activates
  // too, and the heavy side stays active.
  ASSERT_TRUE(h_.linkDown(hosts_[0]));
  ASSERT_FALSE(light->waitFor("action ACTIVATE").empty());
  ASSERT_TRUE(h_.linkUp(hosts_[0]));
  // Healed: the lighter member yields; the heavier one, within the goal,
  // warns of one active member too many.
  ASSERT_FALSE(light->waitFor("action DEACTIVATE").empty());
  const std::string tooMany = "advisory _QM.WARN.QMFT.TOO_MANY_ACTIVE.grp ";
  ASSERT_FALSE(heavy->waitFor(tooMany).empty());
  // Once: the warning comes with the first active message of the light
  // member that the heavy one hears. The daemons recover what the partition
  // held back and deliver it in order, so the heavy member hears the light
  // one's ACTIVE_START, its heartbeats, then its ACTIVE_STOP; a member that
  // warned again on each heartbeat would show here. An activation interval
  // is the longest the heavy member could keep a stale view of the light one.
  EXPECT_EQ(heavy->waitFor(tooMany, kAct), "");
  EXPECT_EQ(heavy->seen(tooMany).size(), 1u);
  EXPECT_EQ(light->seen("action ACTIVATE").size(), 1u);
  EXPECT_TRUE(heavy->seen("action DEACTIVATE").empty());
  EXPECT_TRUE(light->seen("advisory _QM.WARN.QMFT.TOO_MANY_ACTIVE").empty());
}

}  // namespace
