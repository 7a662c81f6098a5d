// ctest-labels: integration netns
// ctest-timeout: 600
// The routing hosts of qmd/main/qmrd_routing_hosts.hpp with their direct
// link ra-rb gone silent (everything arriving at either end dropped by an
// nft rule, the link itself up) and the links' TCP user timeout off: only
// the heartbeat notices, after about a minute (its protocol time scaled
// down: tests/support/time_scale.hpp); data then moves through rc, and
// returns to the direct link once the traffic flows again. No message
// arrives twice or out of order. The loss it prints is what a link that
// dies without a reset costs when nothing but the heartbeat watches it.
#include "qmrd_routing_hosts.hpp"

namespace {

TEST(RoutingSilentLink, DataMovesThroughRcAndComesBack) {
  QMTEST_SKIP_WITHOUT_NFT();
  qmtest::RoutingHosts h;
  std::string why;
  ASSERT_TRUE(h.build(&why, {"ZOXQM_QMRD_USER_TIMEOUT=0"})) << why;
  auto a1 = h.clientOfA1();
  auto b1 = h.clientOfB1();
  ASSERT_TRUE(h.ra->waitForLog("Connected to rb.", 90)) << h.ra->log();
  ASSERT_TRUE(h.ra->waitForLog("Connected to rc.", 90)) << h.ra->log();
  ASSERT_TRUE(h.rc->waitForLog("Connected to rb.", 90)) << h.rc->log();
  ASSERT_TRUE(b1->listen(qmtest::PricesTraffic::kPattern, false));
  qmtest::PricesTraffic prices(*a1, *b1);
  qmtest::expectFailoverAndReturn(h, prices, qmtest::LinkFailure::kSilent, 240);
}

}  // namespace
