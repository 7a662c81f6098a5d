// ctest-labels: integration
// ctest-timeout: 600
// qmrd from the build on loopback, with -debug 3: a ring of four routers
// converges on the shortest paths, goes round a router that stops
// (SIGTERM closes its links, so the neighbours know at once) and comes
// back when it starts again; and two routers that share a name, two hops
// apart, both find the conflict in each other's links and keep running.
// The routers run at the test scale of protocol time
// (tests/support/time_scale.hpp): hellos, floods and reconnects come five
// times as often, in the same order.
#include <signal.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qm_test.hpp"
#include "qmd_fixture.hpp"
#include "qmrd_router.hpp"
#include "time_scale.hpp"

namespace {

using qmtest::QmrdRouter;

struct Want {
  int router;
  const char* node;
  const char* hop;
  unsigned cost;
};

// Waits until every router's last table holds the rows; *why tells the
// first that does not.
bool converged(std::vector<std::unique_ptr<QmrdRouter>>& r, const std::vector<Want>& rows,
               double seconds, std::string* why) {
  return qmtest::waitUntil(
      [&] {
        for (const Want& w : rows) {
          const QmrdRouter::Table t = r[w.router]->lastRoutingTable();
          auto it = t.find(w.node);
          if (it == t.end() || it->second != std::make_pair(std::string(w.hop), w.cost)) {
            *why = r[w.router]->name() + " to " + w.node + ": " +
                   (it == t.end() ? "missing"
                                  : it->second.first + " " + std::to_string(it->second.second));
            return false;
          }
        }
        return true;
      },
      seconds);
}

TEST(QmrdLinkStateLoopback, ARingConvergesGoesRoundAStoppedRouterAndComesBack) {
  qmtest::ScaledProtocolTime scale;
  const std::vector<std::string> names = {"ra", "rb", "rc", "rd"};
  const unsigned costs[4] = {1, 2, 1, 5};  // ra-rb, rb-rc, rc-rd, rd-ra
  std::vector<int> ports;
  for (int i = 0; i < 4; ++i) ports.push_back(qmtest::freeTcpPort());
  std::vector<std::unique_ptr<QmrdRouter>> r;
  for (int i = 0; i < 4; ++i) {
    const int next = (i + 1) % 4, prev = (i + 3) % 4;
    r.push_back(std::make_unique<QmrdRouter>(names[i]));
    std::string out;
    ASSERT_TRUE(r[i]->configure(
        {"router " + names[i], "logging 1",
         "neighbor " + names[i] + " " + names[next] + " 127.0.0.1 " + std::to_string(ports[next]) +
             " - 0 " + std::to_string(costs[i]) + " 0 0",
         "neighbor " + names[i] + " " + names[prev] + " - 0 - " + std::to_string(ports[i]) + " " +
             std::to_string(costs[prev]) + " 0 0"},
        &out))
        << out;
  }
  for (auto& router : r) ASSERT_TRUE(router->start({"-debug", "3"})) << router->log();
  const std::vector<Want> ring = {
      {0, "rb", "rb", 1}, {0, "rc", "rb", 3}, {0, "rd", "rb", 4}, {1, "rd", "rc", 3},
      {2, "ra", "rb", 3}, {3, "ra", "rc", 4}, {3, "rb", "rc", 3},
  };
  std::string why;
  ASSERT_TRUE(converged(r, ring, 90, &why)) << why << "\n" << r[0]->log();

  // rb stops: its neighbours see its links close and every table goes
  // the other way round within a few flood cycles.
  (void)r[1]->daemon().stop(SIGTERM);
  const std::vector<Want> around = {
      {0, "rc", "rd", 6}, {0, "rd", "rd", 5},         {2, "ra", "rd", 6},
      {3, "ra", "ra", 5}, {0, "rb", "unknown", 1000}, {2, "rb", "unknown", 1000},
  };
  EXPECT_TRUE(converged(r, around, 30, &why)) << why << "\n" << r[0]->log();

  // Started again from its store: the routes come back (ra retries its
  // connect every 30 s, 6 at the test scale).
  ASSERT_TRUE(r[1]->daemon().restart()) << r[1]->log();
  EXPECT_TRUE(converged(r, ring, 120, &why)) << why << "\n" << r[0]->log();
}

TEST(QmrdLinkStateLoopback, TwoRoutersWithOneNameFindEachOtherInTheLinksAndKeepRunning) {
  qmtest::ScaledProtocolTime scale;
  // x1 - ra - rb - x2, where x1 and x2 are both called "rx".
  const int pa = qmtest::freeTcpPort(), pb = qmtest::freeTcpPort();
  QmrdRouter x1("rx"), ra("ra"), rb("rb"), x2("rx");
  std::string out;
  ASSERT_TRUE(ra.configure(
      {"router ra", "logging 1", "neighbor ra rx - 0 - " + std::to_string(pa) + " 1 0 0",
       "neighbor ra rb 127.0.0.1 " + std::to_string(pb) + " - 0 1 0 0"},
      &out))
      << out;
  ASSERT_TRUE(rb.configure(
      {"router rb", "logging 1", "neighbor rb ra - 0 - " + std::to_string(pb) + " 1 0 0",
       "neighbor rb rx - 0 - " + std::to_string(pb) + " 1 0 0"},
      &out))
      << out;
  ASSERT_TRUE(x1.configure(
      {"router rx", "logging 1", "neighbor rx ra 127.0.0.1 " + std::to_string(pa) + " - 0 1 0 0"},
      &out))
      << out;
  ASSERT_TRUE(x2.configure(
      {"router rx", "logging 1", "neighbor rx rb 127.0.0.1 " + std::to_string(pb) + " - 0 1 0 0"},
      &out))
      << out;
  for (QmrdRouter* router : {&ra, &rb, &x1, &x2}) ASSERT_TRUE(router->start()) << router->log();
  ASSERT_TRUE(ra.waitForLog("Connected to rb.")) << ra.log();
  ASSERT_TRUE(x1.waitForLog("Connected to ra.")) << x1.log();
  ASSERT_TRUE(x2.waitForLog("Connected to rb.")) << x2.log();
  // Each holds a link from "rx" that it never made: both raise the
  // identity flood and both report the clash.
  EXPECT_TRUE(x1.waitForLog("Name rx is not unique.", 60)) << x1.log();
  EXPECT_TRUE(x2.waitForLog("Name rx is not unique.", 60)) << x2.log();
  EXPECT_FALSE(x1.daemon().exited()) << x1.log();
  EXPECT_FALSE(x2.daemon().exited()) << x2.log();
}

}  // namespace
