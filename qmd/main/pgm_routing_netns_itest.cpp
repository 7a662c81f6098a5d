// ctest-labels: integration netns
// ctest-timeout: 600
// Routing between local networks that run the PGM builds: the hosts of
// qmd/main/qmrd_routing_hosts.hpp with qmd-pgm on a1 and b1 and qmrd-pgm as
// every router. Each router's local network is logged as PGM, and numbered
// messages published on a1 reach b1's subscriber through the routers, in
// order and once.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "qmrd_routing_hosts.hpp"

namespace {

using qmtest::countOf;
using qmtest::PricesTraffic;
using qmtest::Probe;
using qmtest::RoutingHosts;
using qmtest::waitUntil;

TEST(PgmRouting, MessagesCrossPgmLocalNetworks) {
  QMTEST_SKIP_WITHOUT_NETNS();
  RoutingHosts hosts;
  std::string why;
  ASSERT_TRUE(hosts.build(&why)) << why;
  for (auto* r : {hosts.ra.get(), hosts.rb.get()})
    EXPECT_TRUE(waitUntil([&] {
      return r->log().find("Service PGM port: 7600") != std::string::npos;
    })) << r->log();
  auto a1 = hosts.clientOfA1();
  auto b1 = hosts.clientOfB1();
  ASSERT_TRUE(a1->started() && b1->started());
  PricesTraffic prices(*a1, *b1);
  ASSERT_TRUE(b1->listen(PricesTraffic::kPattern, false));
  ASSERT_TRUE(prices.openPath(120)) << hosts.ra->log();
  const qmtest::ListenerCount before = prices.atB1();
  const long first = prices.next();
  ASSERT_TRUE(prices.publish("east.prices.run", 2000));
  EXPECT_TRUE(waitUntil(
      [&] { return countOf(*b1, PricesTraffic::kPattern).messages >= before.messages + 2000; },
      120));
  const qmtest::ListenerCount after = prices.atB1();
  EXPECT_EQ(after.messages - before.messages, 2000);
  EXPECT_EQ(after.last, first + 1999);
  EXPECT_EQ(after.gaps, before.gaps);
  EXPECT_EQ(after.backwards, before.backwards);
  a1->quit(30);
  b1->quit(30);
}

}  // namespace
