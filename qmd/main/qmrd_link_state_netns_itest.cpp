// ctest-labels: integration netns
// ctest-timeout: 600
// Four qmrd in a ring of hosts (network namespaces, one point-to-point
// veth link between each pair of ring neighbours): with -debug 3 every
// router logs its routing table after each change, and the last table of
// each converges on the shortest paths. A link taken down (its interface
// down, so the neighbours fall silent and the heartbeat takes them down)
// reroutes every table around the ring; up again, the routes come back.
#include <stdio.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "netns.hpp"
#include "qm_test.hpp"
#include "qmd_fixture.hpp"
#include "qmrd_router.hpp"
#include "time_scale.hpp"

namespace {

using qmtest::NetnsHarness;
using qmtest::QmrdRouter;

class QmrdLinkState : public ::testing::Test {
 protected:
  void SetUp() override { QMTEST_SKIP_WITHOUT_NETNS(); }

  // The heartbeat takes a silent neighbour down in seconds.
  qmtest::ScaledProtocolTime scale_;
  // A veth link between two hosts: `ifa` in a with 10.<subnet>.0.1/30,
  // `ifb` in b with 10.<subnet>.0.2/30.
  bool link(const std::string& a, const std::string& ifa, const std::string& b,
            const std::string& ifb, int subnet) {
    const std::string ea = h_.interfaceName(), eb = h_.interfaceName();
    const std::string net = "10." + std::to_string(subnet) + ".0.";
    return h_.ip(a, {"link", "add", ea, "type", "veth", "peer", "name", eb}) &&
           h_.ip(a, {"link", "set", eb, "netns", b}) &&
           h_.ip(a, {"link", "set", ea, "name", ifa}) &&
           h_.ip(b, {"link", "set", eb, "name", ifb}) &&
           h_.ip(a, {"addr", "add", net + "1/30", "dev", ifa}) &&
           h_.ip(b, {"addr", "add", net + "2/30", "dev", ifb}) &&
           h_.ip(a, {"link", "set", ifa, "up"}) && h_.ip(b, {"link", "set", ifb, "up"});
  }

  // Waits until every router's last table holds the rows.
  struct Want {
    int router;
    const char* node;
    const char* hop;
    unsigned cost;
  };
  bool converged(const std::vector<Want>& rows, double seconds, std::string* why) {
    return qmtest::waitUntil(
        [&] {
          why->clear();
          for (const Want& w : rows) {
            const QmrdRouter::Table t = r_[w.router]->lastRoutingTable();
            auto it = t.find(w.node);
            if (it == t.end() || it->second != std::make_pair(std::string(w.hop), w.cost)) {
              *why = names_[w.router] + " to " + w.node + ": " +
                     (it == t.end() ? "missing"
                                    : it->second.first + " " + std::to_string(it->second.second));
              return false;
            }
          }
          return true;
        },
        seconds);
  }

  NetnsHarness h_;
  const std::vector<std::string> names_ = {"ra", "rb", "rc", "rd"};
  std::vector<std::string> hosts_;
  std::vector<std::unique_ptr<QmrdRouter>> r_;
};

TEST_F(QmrdLinkState, ARingConvergesReroutesAroundADownLinkAndComesBack) {
  for (int i = 0; i < 4; ++i) hosts_.push_back(h_.addNamespace());
  for (const std::string& h : hosts_) ASSERT_TRUE(h_.ip(h, {"link", "set", "lo", "up"}));
  // Ring i -> i+1 on subnet 81+i: router i connects to router i+1's port
  // 7501 at 10.<81+i>.0.2. Costs ra-rb 1, rb-rc 2, rc-rd 1, rd-ra 5.
  const unsigned costs[4] = {1, 2, 1, 5};
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(link(hosts_[i], "next", hosts_[(i + 1) % 4], "prev", 81 + i));
  for (int i = 0; i < 4; ++i) {
    const int next = (i + 1) % 4, prev = (i + 3) % 4;
    r_.push_back(std::make_unique<QmrdRouter>(names_[i], hosts_[i]));
    std::string out;
    ASSERT_TRUE(r_[i]->configure(
        {"router " + names_[i], "logging 1",
         "neighbor " + names_[i] + " " + names_[next] + " 10." + std::to_string(81 + i) +
             ".0.2 7501 - 0 " + std::to_string(costs[i]) + " 0 0",
         "neighbor " + names_[i] + " " + names_[prev] + " - 0 - 7501 " +
             std::to_string(costs[prev]) + " 0 0"},
        &out))
        << out;
  }
  for (auto& r : r_) ASSERT_TRUE(r->start({"-debug", "3"})) << r->log();

  const std::vector<Want> ring = {
      {0, "rb", "rb", 1}, {0, "rc", "rb", 3}, {0, "rd", "rb", 4}, {1, "rd", "rc", 3},
      {1, "ra", "ra", 1}, {2, "ra", "rb", 3}, {3, "ra", "rc", 4}, {3, "rb", "rc", 3},
  };
  std::string why;
  ASSERT_TRUE(converged(ring, 120, &why)) << why << "\n" << r_[0]->log();
  // The exact text of a row.
  char row[128];
  snprintf(row, sizeof row, "%30s: through %-30s:\tcost = %u.", "rc", "rb", 3u);
  EXPECT_NE(r_[0]->log().find(row), std::string::npos) << r_[0]->log();

  // ra's side of the ra-rb link goes down: rb hears nothing more from ra
  // (and ra from rb) until the heartbeat takes the link down at both
  // ends; every table then goes the long way round.
  ASSERT_TRUE(h_.ip(hosts_[0], {"link", "set", "next", "down"}));
  const std::vector<Want> around = {
      {0, "rb", "rd", 8}, {0, "rc", "rd", 6}, {1, "ra", "rc", 8},
      {2, "ra", "rd", 6}, {3, "rb", "rc", 3}, {1, "rd", "rc", 3},
  };
  EXPECT_TRUE(converged(around, 240, &why)) << why << "\n" << r_[1]->log();
  EXPECT_TRUE(r_[0]->waitForLog("Disconnected from rb")) << r_[0]->log();

  // Up again: ra reconnects (it retries every 30 s) and the routes return.
  ASSERT_TRUE(h_.ip(hosts_[0], {"link", "set", "next", "up"}));
  EXPECT_TRUE(converged(ring, 240, &why)) << why << "\n" << r_[0]->log();
}

}  // namespace
