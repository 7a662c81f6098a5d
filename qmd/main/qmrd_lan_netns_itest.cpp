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
  const int dr = expectOneDesignatedRouter();
  ASSERT_GE(dr, 0);
  const int other = 1 - dr;
  const size_t from = r_[other]->log().size();
  const auto stopped = std::chrono::steady_clock::now();
  EXPECT_EQ(r_[dr]->daemon().stop(), 0) << r_[dr]->log();
  ASSERT_TRUE(takesOver(other, from, 60)) << r_[other]->log();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
  EXPECT_LT(seconds, 60) << "lost by its daemon's stop, not by its silence";
  EXPECT_EQ(r_[other]->count("is not globally unique"), 0u) << r_[other]->log();
}

}  // namespace
