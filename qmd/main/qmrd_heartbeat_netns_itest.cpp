// ctest-labels: integration netns slow
// ctest-timeout: 900
// A neighbour that falls silent (everything arriving on its host dropped by
// an nft rule, the link itself up) is taken down by the heartbeat after
// about 70 s, and the link comes back once the traffic flows again. The
// links' TCP user timeout, which would close the link sooner, is off here.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "netns.hpp"
#include "qm_test.hpp"
#include "qmd_fixture.hpp"
#include "qmrd_router.hpp"

namespace {

TEST(QmrdHeartbeat, ASilentNeighbourGoesDownAndRecovers) {
  QMTEST_SKIP_WITHOUT_NFT();
  qmtest::NetnsHarness h;
  const std::string a = h.addNamespace();
  const std::string b = h.addNamespace();
  ASSERT_TRUE(h.addPointToPoint(a, b, 63));
  const std::vector<std::string> heartbeatOnly = {"ZOXQM_QMRD_USER_TIMEOUT=0"};
  qmtest::QmrdRouter ra("ra", a, false, heartbeatOnly), rb("rb", b, false, heartbeatOnly);
  std::string out;
  ASSERT_TRUE(
      ra.configure({"router ra", "logging 1", "neighbor ra rb 10.63.0.2 7501 - 0 1 0 0"}, &out))
      << out;
  ASSERT_TRUE(rb.configure({"router rb", "logging 1", "neighbor rb ra - 0 - 7501 1 0 0"}, &out))
      << out;
  ASSERT_TRUE(rb.start()) << rb.log();
  ASSERT_TRUE(ra.start()) << ra.log();
  ASSERT_TRUE(ra.waitForLog("Connected to rb.")) << ra.log();
  ASSERT_TRUE(rb.waitForLog("Connected to ra.")) << rb.log();

  // Nothing reaches b any more: rb hears nothing (and ra nothing back).
  ASSERT_TRUE(h.addIngressLoss(b, 100));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(rb.waitForLog("Disconnected from ra due to absence of heartbeats.", 240)) << rb.log();
  const double waited =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // 14 checks 5 s apart: never sooner than 13 of them.
  EXPECT_GE(waited, 65.0);
  ASSERT_TRUE(ra.waitForLog("Disconnected from rb", 240)) << ra.log();

  ASSERT_TRUE(h.removeIngressLoss(b));
  EXPECT_TRUE(qmtest::waitUntil([&] { return ra.count("Connected to rb.") >= 2; }, 240))
      << ra.log();
  EXPECT_TRUE(qmtest::waitUntil([&] { return rb.count("Connected to ra.") >= 2; }, 240))
      << rb.log();
}

}  // namespace
