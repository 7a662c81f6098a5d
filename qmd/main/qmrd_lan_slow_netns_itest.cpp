// ctest-labels: integration netns
// ctest-timeout: 600
// Two qmrd on one local network: when the designated router is killed its
// daemon says nothing, and the other router takes the role over once the
// killed one has been silent for 65 s (the routers' protocol time scaled
// down: tests/support/time_scale.hpp).
#include <chrono>

#include "qmrd_lan_hosts.hpp"

namespace {

class QmrdLanSilence : public QmrdLanHosts {};

TEST_F(QmrdLanSilence, TheOtherTakesOverOnceTheKilledOneIsSilentLongEnough) {
  const int dr = expectOneDesignatedRouter();
  ASSERT_GE(dr, 0);
  const int other = 1 - dr;
  const size_t from = r_[other]->log().size();
  const auto killed = std::chrono::steady_clock::now();
  r_[dr]->daemon().kill(SIGKILL);
  ASSERT_TRUE(takesOver(other, from, 240)) << r_[other]->log();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
  EXPECT_GE(seconds, 50 * qmtest::kTestTimeScale) << "a killed router is lost by its silence only";
}

}  // namespace
