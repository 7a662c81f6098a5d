// ctest-labels: unit
// Failed log-ins slowed per address, in virtual time: the free failures,
// the doubling and its bound, bursts spaced out and cut at the longest
// wait, other addresses untouched, success forgetting, and the bound on
// the addresses kept.
#include "qmd/process/login_throttle.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Clock = LoginThrottle::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

const Clock::time_point kT0 = Clock::time_point{} + std::chrono::hours(1);
constexpr zoxqm_ipaddr32 kA = 0x0100007F, kB = 0x0200007F;  // 127.0.0.1, 127.0.0.2

LoginThrottle::Settings small() {
  LoginThrottle::Settings s;
  s.maxAddresses = 4;
  return s;
}

// A client that retries as soon as it has its answer, always wrong.
TEST(LoginThrottle, WaitsDoubleAfterTheFreeFailuresUpToTheBound) {
  LoginThrottle t(small());
  Clock::time_point now = kT0;
  std::vector<milliseconds> waits;
  for (int i = 0; i < 10; ++i) {
    const LoginThrottle::Admission a = t.admit(kA, now);
    ASSERT_FALSE(a.refused) << i;
    waits.push_back(std::chrono::duration_cast<milliseconds>(a.checkAt - now));
    now = a.checkAt;
    (void)t.failed(kA, now, nullptr);
    if (a.counted) t.done(kA);
  }
  const std::vector<milliseconds> expected = {
      milliseconds(0),    milliseconds(0),    milliseconds(0),    milliseconds(500),
      milliseconds(1000), milliseconds(2000), milliseconds(4000), milliseconds(8000),
      milliseconds(8000), milliseconds(8000)};
  EXPECT_EQ(waits, expected);
  Clock::duration next{};
  EXPECT_EQ(t.failed(kA, now, &next), 11u);
  EXPECT_EQ(next, seconds(8));
  // Another address is not delayed at all.
  const LoginThrottle::Admission b = t.admit(kB, now);
  EXPECT_FALSE(b.refused);
  EXPECT_FALSE(b.counted);
  EXPECT_EQ(b.checkAt, now);
}

// Attempts arriving together from a slowed address take turns, each
// counted as a failure until it is done, and those whose turn would be
// past the longest wait are refused unchecked.
TEST(LoginThrottle, ABurstIsSpacedOutAndCutAtTheLongestWait) {
  LoginThrottle t(small());
  for (int i = 0; i < 3; ++i) (void)t.failed(kA, kT0, nullptr);
  std::vector<milliseconds> turns;
  int refused = 0;
  for (int i = 0; i < 50; ++i) {
    const LoginThrottle::Admission a = t.admit(kA, kT0);
    if (a.refused) {
      ++refused;
      continue;
    }
    EXPECT_TRUE(a.counted);
    turns.push_back(std::chrono::duration_cast<milliseconds>(a.checkAt - kT0));
  }
  // 0.5, +1, +2, +4, +8 (15.5 s); the next turn (23.5 s) is past 20 s.
  const std::vector<milliseconds> expected = {milliseconds(500), milliseconds(1500),
                                              milliseconds(3500), milliseconds(7500),
                                              milliseconds(15500)};
  EXPECT_EQ(turns, expected);
  EXPECT_EQ(refused, 45);
  // A right password from another address meanwhile: at once.
  EXPECT_EQ(t.admit(kB, kT0).checkAt, kT0);
  // The burst's attempts end; a success from the slowed address forgets it.
  for (size_t i = 0; i < turns.size(); ++i) t.done(kA);
  t.succeeded(kA);
  const LoginThrottle::Admission again = t.admit(kA, kT0 + seconds(16));
  EXPECT_EQ(again.checkAt, kT0 + seconds(16));
  EXPECT_EQ(t.addressCount(), 0u);
}

TEST(LoginThrottle, QuietAddressesAreForgottenAndTheTableIsBounded) {
  LoginThrottle t(small());
  for (int i = 0; i < 5; ++i) (void)t.failed(kA, kT0, nullptr);
  // An attempt counted but never reported done does not hold the address
  // slowed for ever: after the quiet interval it is gone with the failures.
  EXPECT_TRUE(t.admit(kA, kT0).counted);
  const Clock::time_point later = kT0 + t.settings().forgetAfter;
  EXPECT_EQ(t.admit(kA, later).checkAt, later);

  // Many addresses, each failing: never more than the bound kept, and the
  // newest are the ones kept (the least recently seen goes).
  for (zoxqm_ipaddr32 a = 1; a <= 1000; ++a)
    for (int i = 0; i < 4; ++i) (void)t.failed(a, later + milliseconds(a), nullptr);
  EXPECT_EQ(t.addressCount(), 4u);
  const Clock::time_point end = later + milliseconds(1500);
  EXPECT_GT(t.admit(1000, end).checkAt, end);
  EXPECT_EQ(t.admit(1, end).checkAt, end);
}

}  // namespace
