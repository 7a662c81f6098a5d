// ctest-labels: integration
// ctest-timeout: 600
// Border routers between routing domains, as qmrd programs from the build
// on loopback with protocol time at the test scale: an ordinary router
// "ra" with three border routers br1, br2 and br3 as neighbours, so that
// ra's domain is one zone of each. The border routers find each other in
// the zone's link-state database and talk over routed inboxes through ra:
// every one says "BR up" for the other two, one becomes the designated
// router and the others take its zone name. A second router "rb" with the
// same three border routers makes a second zone of each, apart from the
// first, with its own designated router. A border router stopped with
// SIGTERM says so in its last bhello (reason 2); one killed outright is
// taken down when ra loses it (reason 6, or 1 when its bhellos stop), and
// started again it is taken down once more for its new stream (reason 3)
// and found again. The steps run in order on one set of daemons.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "qm_test.hpp"
#include "qmd_fixture.hpp"
#include "qmrd_router.hpp"
#include "time_scale.hpp"

namespace {

using Clock = std::chrono::steady_clock;

class QmrdBorder : public ::testing::Test {
 protected:
  static constexpr int kBorders = 3;
  static constexpr const char* kRouters[2] = {"ra", "rb"};

  void SetUp() override {
    std::string out;
    std::vector<std::string> ra = {"router ra", "logging 1"}, rb = {"router rb", "logging 1"};
    for (int i = 0; i < kBorders; ++i) {
      const std::string n = name(i);
      std::vector<std::string> lines = {"border " + n, "logging 1"};
      for (int z = 0; z < 2; ++z) {
        const int port = qmtest::freeTcpPort();
        ASSERT_GT(port, 0);
        const std::string r = kRouters[z], p = std::to_string(port);
        (z == 0 ? ra : rb).push_back("neighbor " + r + " " + n + " - 0 - " + p + " 1 0 0");
        lines.push_back("neighbor " + n + " " + r + " 127.0.0.1 " + p + " - 0 1 0 0");
      }
      // What ra's side exports may cross to rb's (stored and replayed).
      lines.push_back("policy " + n + " ra rb east.>");
      brs_[i] = std::make_unique<qmtest::QmrdRouter>(n);
      ASSERT_TRUE(brs_[i]->configure(lines, &out)) << out;
    }
    ASSERT_TRUE(ra_.configure(ra, &out)) << out;
    ASSERT_TRUE(rb_.configure(rb, &out)) << out;
    ASSERT_TRUE(ra_.start()) << ra_.log();
    ASSERT_TRUE(rb_.start()) << rb_.log();
    for (auto& br : brs_) ASSERT_TRUE(br->start({"-descriptive", "-debug", "8"})) << br->log();
  }
  void TearDown() override {
    for (auto& br : brs_)
      if (br != nullptr) (void)br->daemon().stop();
    (void)ra_.daemon().stop();
    (void)rb_.daemon().stop();
  }

  static size_t count(const std::string& log, const std::string& text) {
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  static std::string name(int i) { return "br" + std::to_string(i + 1); }
  // The BR name of br<i>'s interface towards ra (or rb), as -descriptive
  // makes it.
  static std::string brName(int i, const char* router = "ra") {
    return std::string("i:/br:") + router + ":" + name(i);
  }
  qmtest::QmrdRouter& br(int i) { return *brs_[i]; }

  void step(const char* what, const std::function<void()>& body) { qmtest::timedStep(what, body); }

  // The name br<i>'s zone towards `router` has now: made at "Zone up",
  // then renamed.
  std::string zoneOf(int i, const char* router = "ra") {
    return qmtest::borderZoneName(br(i).log(), brName(i, router));
  }

  // A protocol's minute at the test scale, and slack for a loaded machine.
  qmtest::ScaledProtocolTime scale_;
  qmtest::QmrdRouter ra_{"ra"}, rb_{"rb"};
  std::unique_ptr<qmtest::QmrdRouter> brs_[kBorders];
  int ports_[kBorders] = {};
};

TEST_F(QmrdBorder, BorderRoutersOfAZoneFindEachOtherElectOneAndNoticeWhenOneGoes) {
  step("every BR up at the others, in both zones", [&] {
    for (const char* router : kRouters)
      for (int i = 0; i < kBorders; ++i)
        for (int j = 0; j < kBorders; ++j) {
          if (i == j) continue;
          ASSERT_TRUE(br(i).waitForLog("BR up: " + brName(j, router) + ".", 120))
              << name(i) << ":\n"
              << br(i).log() << "\nra:\n"
              << ra_.log();
        }
  });
  step("a designated router and one zone name in each zone", [&] {
    // Whoever wins, every BR ends up with the DR's name for the zone, the
    // DR says it became DR of that zone, and the two zones keep different
    // names.
    auto drOf = [&](const char* router) {
      const std::string line = "Becoming DR: " + zoneOf(0, router) + ".";
      for (int i = 0; i < kBorders; ++i)
        if (br(i).log().find(line) != std::string::npos) return i;
      return -1;
    };
    ASSERT_TRUE(qmtest::waitUntil(
        [&] {
          for (const char* router : kRouters) {
            for (int i = 1; i < kBorders; ++i)
              if (zoneOf(i, router) != zoneOf(0, router)) return false;
            if (drOf(router) < 0) return false;
          }
          return true;
        },
        120))
        << br(0).log() << br(1).log() << br(2).log();
    EXPECT_NE(zoneOf(0, "ra"), zoneOf(0, "rb"));
  });
  step("SIGTERM: the last bhello says the zone is down", [&] {
    ASSERT_EQ(br(2).daemon().stop(), 0) << br(2).log();
    for (int i = 0; i < 2; ++i)
      EXPECT_TRUE(br(i).waitForLog("BR down: " + brName(2) + ": 2.", 60)) << br(i).log();
  });
  step("SIGKILL and restart: lost, then a new stream", [&] {
    br(1).daemon().kill(SIGKILL);
    const std::string down = "BR down: " + brName(1) + ": ";
    ASSERT_TRUE(qmtest::waitUntil(
        [&] {
          const std::string log = br(0).log();
          return log.find(down + "1.") != std::string::npos ||
                 log.find(down + "6.") != std::string::npos;
        },
        120))
        << br(0).log();
    const size_t ups = count(br(0).log(), "BR up: " + brName(1) + ".");
    ASSERT_TRUE(br(1).start()) << br(1).log();
    EXPECT_TRUE(qmtest::waitUntil(
        [&] { return count(br(0).log(), "BR up: " + brName(1) + ".") > ups; }, 120))
        << br(0).log() << br(1).log();
  });
}

}  // namespace
