// ctest-labels: integration netns
// ctest-timeout: 600
// Two qmrd on one local network elect one designated router; when it stops
// its daemon says so (HOST.STOP) and the other takes the role over at once,
// long before the 65 s after which a silent peer would be lost.
#include <chrono>

#include "qmrd_lan_hosts.hpp"

namespace {

class QmrdLan : public QmrdLanHosts {};

TEST_F(QmrdLan, OneDesignatedRouterAndTheOtherTakesOverWhenItStops) {
  expectOneDesignatedRouter();
  const auto stopped = std::chrono::steady_clock::now();
  EXPECT_EQ(r_[1]->daemon().stop(), 0) << r_[1]->log();
  ASSERT_TRUE(takesOver(60)) << r_[0]->log();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
  EXPECT_LT(seconds, 60) << "lost by its daemon's stop, not by its silence";
  EXPECT_EQ(r_[0]->count("is not globally unique"), 0u) << r_[0]->log();
}

}  // namespace
