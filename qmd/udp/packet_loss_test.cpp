// ctest-labels: unit
#include "qmd/udp/packet_loss.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/log_capture.hpp"

namespace {

// Drives both drop decisions with chosen times and chosen random numbers, so that each boundary is
// hit exactly. The random source is a plain function pointer, which a capturing lambda cannot
// become; the tests therefore set this variable before a call and nextRandom hands it back.
// Captured log text shows that each warning appears once.
zoxqm_i32 gNext = 0;
zoxqm_i32 nextRandom() { return gNext; }

// The smallest r whose scaled value floor(r / 2^31 * 10^7) is `scaled`.
zoxqm_i32 firstWithScaled(zoxqm_u64 scaled) {
  // Adding 9999999 rounds the division up. For scaled 1 it gives 215: 215 * 10^7 is just above
  // 2^31, while 214 would still scale to 0.
  return static_cast<zoxqm_i32>(((scaled << 31) + 9999999) / 10000000);
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(PacketLoss, ThresholdBoundary) {
  // 1.5 % gives the threshold 150000 of 10^7.
  struct Case {
    const char* name;
    zoxqm_i32 random;
    bool dropped;
  } cases[] = {
      {"zero", 0, true},
      {"just below the threshold", firstWithScaled(149999), true},
      {"last value below", firstWithScaled(150000) - 1, true},
      {"at the threshold", firstWithScaled(150000), false},
      {"largest", 0x7FFFFFFF, false},
  };
  LogCapture log;
  PacketLoss loss;
  loss.percent = 1.5;
  loss.random = nextRandom;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gNext = c.random;
    EXPECT_EQ(simulatePacketLoss(&loss, 1.0), c.dropped);
  }
  EXPECT_EQ(loss.threshold, 150000u);
  EXPECT_EQ(count(log.text(), "WARNING: packet-loss rate of 1.500%\n"), 1u) << log.text();
}

TEST(PacketLoss, OffDrawsNothing) {
  PacketLoss loss;
  // percent stays 0, so the call must return before it reaches this source.
  loss.random = []() -> zoxqm_i32 {
    ADD_FAILURE() << "drew with loss off";
    return 0;
  };
  EXPECT_FALSE(simulatePacketLoss(&loss, 1.0));
}

TEST(PacketLoss, ARandomDropStartsALossPeriod) {
  LogCapture log;
  PacketLoss loss;
  loss.percent = 10;
  loss.lostSeconds = 2;
  loss.random = nextRandom;
  gNext = 0x7FFFFFFF;  // never below the threshold
  EXPECT_FALSE(simulatePacketLoss(&loss, 100.0));
  gNext = 0;  // dropped: the period starts at 100.5
  EXPECT_TRUE(simulatePacketLoss(&loss, 100.5));
  gNext = 0x7FFFFFFF;
  EXPECT_TRUE(simulatePacketLoss(&loss, 101.0));
  EXPECT_TRUE(simulatePacketLoss(&loss, 102.49));
  // 102.5 - 100.5 is not below 2, so the period ends and the high draw lets the packet through.
  EXPECT_FALSE(simulatePacketLoss(&loss, 102.5)) << "the period lasts 2 s";
  EXPECT_FALSE(simulatePacketLoss(&loss, 102.6));
}

TEST(PacketLoss, StartBlackoutEndsOnce) {
  LogCapture log;
  StartBlackout blackout;
  blackout.start = 10;
  struct Step {
    zoxqm_f64 at;
    // The window ends at 10 + 10 + 15 = 35. The step at 35 sets start to 0, so the later 12,
    // though inside the old window, is no longer dropped.
    bool dropped;
  } steps[] = {{0, false}, {9.99, false}, {10, true}, {34.99, true}, {35, false}, {12, false}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at);
    EXPECT_EQ(inStartBlackout(&blackout, s.at, 10.0), s.dropped);  // reliability 10: until 35
  }
  EXPECT_EQ(blackout.start, 0.0);
  EXPECT_EQ(count(log.text(), "WARNING: Blackout over.\n"), 1u) << log.text();

  StartBlackout off;
  EXPECT_FALSE(inStartBlackout(&off, 0, 10.0));
  // Still the one line from above: a blackout that was never set ends without logging.
  EXPECT_EQ(count(log.text(), "Blackout over"), 1u);
}

}  // namespace
