// ctest-labels: integration netns
// ctest-timeout: 900
// Two qmrd on two hosts (network namespaces joined by a point-to-point veth
// link, no multicast route, no forwarding): a neighbour known by a host
// name that only resolves later is found through the daemon's host
// look-up, the routers connect, and a router killed and started again is
// seen going down and comes back.
#include <signal.h>

#include <memory>
#include <string>

#include "netns.hpp"
#include "qm_test.hpp"
#include "qmd_fixture.hpp"
#include "qmrd_router.hpp"
#include "time_scale.hpp"

namespace {

using qmtest::NetnsHarness;
using qmtest::QmrdRouter;

class QmrdHosts : public ::testing::Test {
 protected:
  void SetUp() override { QMTEST_SKIP_WITHOUT_NETNS(); }

  // ra on host a, rb on host b; ra knows rb by `rbHost` (a name or an
  // address), rb waits for ra on port 7501.
  void makeRouters(int subnet, const std::string& rbHost) {
    a_ = h_.addNamespace();
    b_ = h_.addNamespace();
    ASSERT_TRUE(h_.addPointToPoint(a_, b_, subnet));
    ra_ = std::make_unique<QmrdRouter>("ra", a_);
    rb_ = std::make_unique<QmrdRouter>("rb", b_);
    std::string out;
    ASSERT_TRUE(ra_->configure(
        {"router ra", "logging 1", "neighbor ra rb " + rbHost + " 7501 - 0 1 0 0"}, &out))
        << out;
    ASSERT_TRUE(rb_->configure({"router rb", "logging 1", "neighbor rb ra - 0 - 7501 1 0 0"}, &out))
        << out;
  }

  // Connect retries, hellos and heartbeats at the test scale.
  qmtest::ScaledProtocolTime scale_;
  NetnsHarness h_;
  std::string a_, b_;
  std::unique_ptr<QmrdRouter> ra_, rb_;
};

TEST_F(QmrdHosts, ANameThatResolvesLateIsLookedUpAndConnected) {
  makeRouters(61, "rbhost");
  // The name is not known when ra starts: the first look-up fails.
  h_.writeEtcFile(a_, "hosts", "127.0.0.1 localhost\n");
  ASSERT_TRUE(rb_->start()) << rb_->log();
  ASSERT_TRUE(ra_->start({"-debug", "6"})) << ra_->log();
  ASSERT_TRUE(ra_->waitForLog("Unable to resolve host specification 'rbhost'.")) << ra_->log();
  ASSERT_TRUE(ra_->waitForLog("Interpreting rbhost.")) << ra_->log();
  // Known afterwards: a later attempt resolves it and the routers connect.
  // Which attempt gets there first (a connect, which resolves the name
  // itself, or the daemon's look-up, which logs "Interpreting") is a race,
  // so only the connection is checked.
  h_.writeEtcFile(a_, "hosts", "127.0.0.1 localhost\n10.61.0.2 rbhost\n");
  EXPECT_TRUE(ra_->waitForLog("Connected to rb.", 240)) << ra_->log();
  EXPECT_TRUE(rb_->waitForLog("Connected to ra.", 60)) << rb_->log();
}

TEST_F(QmrdHosts, AKilledRouterIsSeenGoingDownAndComesBack) {
  makeRouters(62, "10.62.0.2");
  ASSERT_TRUE(rb_->start()) << rb_->log();
  ASSERT_TRUE(ra_->start()) << ra_->log();
  ASSERT_TRUE(ra_->waitForLog("Connected to rb.")) << ra_->log();
  ASSERT_TRUE(rb_->waitForLog("Connected to ra.")) << rb_->log();

  rb_->daemon().kill(SIGKILL);
  ASSERT_TRUE(ra_->waitForLog("Disconnected from rb (4).")) << ra_->log();
  ASSERT_TRUE(rb_->start()) << rb_->log();
  // ra retries every 30 s.
  EXPECT_TRUE(qmtest::waitUntil([&] { return ra_->count("Connected to rb.") >= 2; }, 120))
      << ra_->log();
  EXPECT_TRUE(qmtest::waitUntil([&] { return rb_->count("Connected to ra.") >= 2; }, 60))
      << rb_->log();
}

}  // namespace
