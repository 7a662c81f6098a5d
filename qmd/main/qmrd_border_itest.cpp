// ctest-labels: integration
// ctest-timeout: 600
// Border routers between routing domains, as qmrd programs from the build
// on loopback with protocol time at the test scale: an ordinary router
// "ra" with three border routers br1, br2 and br3 as neighbours, so that
// ra's domain is one zone of each. The border routers find each other in
// the zone's link-state database and talk over routed inboxes through ra:
// every one says "BR up" for the other two, one becomes the designated
// router and the others take its zone name. A border router stopped with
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

  void SetUp() override {
    std::string out;
    std::vector<std::string> ra = {"router ra", "logging 1"};
    for (int i = 0; i < kBorders; ++i) {
      ports_[i] = qmtest::freeTcpPort();
      ASSERT_GT(ports_[i], 0);
      const std::string n = name(i), port = std::to_string(ports_[i]);
      ra.push_back("neighbor ra " + n + " - 0 - " + port + " 1 0 0");
      brs_[i] = std::make_unique<qmtest::QmrdRouter>(n);
      ASSERT_TRUE(brs_[i]->configure(
          {"border " + n, "logging 1", "neighbor " + n + " ra 127.0.0.1 " + port + " - 0 1 0 0"},
          &out))
          << out;
    }
    ASSERT_TRUE(ra_.configure(ra, &out)) << out;
    ASSERT_TRUE(ra_.start()) << ra_.log();
    for (auto& br : brs_) ASSERT_TRUE(br->start({"-descriptive", "-debug", "8"})) << br->log();
  }
  void TearDown() override {
    for (auto& br : brs_)
      if (br != nullptr) (void)br->daemon().stop();
    (void)ra_.daemon().stop();
  }

  static size_t count(const std::string& log, const std::string& text) {
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  static std::string name(int i) { return "br" + std::to_string(i + 1); }
  // The BR name of br<i>'s interface towards ra, as -descriptive makes it.
  static std::string brName(int i) { return "i:/br:ra:" + name(i); }
  qmtest::QmrdRouter& br(int i) { return *brs_[i]; }

  void step(const char* what, const std::function<void()>& body) {
    if (HasFatalFailure()) return;
    SCOPED_TRACE(what);
    const auto start = Clock::now();
    body();
    std::printf("%s: %.1f s\n", what, std::chrono::duration<double>(Clock::now() - start).count());
    std::fflush(stdout);
  }

  // The zone name in the last "Zone up" or "Changing zone name" line of
  // br<i>.
  std::string zoneOf(int i) {
    const std::string log = br(i).log();
    static const std::regex up(R"(Zone up: ([^,]+), )"), renamed(R"(new = ([^ ]+)\.)");
    std::string zone;
    size_t at = 0;
    for (std::sregex_iterator it(log.begin(), log.end(), up), end; it != end; ++it)
      if (static_cast<size_t>(it->position()) >= at) {
        at = static_cast<size_t>(it->position());
        zone = (*it)[1];
      }
    for (std::sregex_iterator it(log.begin(), log.end(), renamed), end; it != end; ++it)
      if (static_cast<size_t>(it->position()) >= at) {
        at = static_cast<size_t>(it->position());
        zone = (*it)[1];
      }
    return zone;
  }

  // A protocol's minute at the test scale, and slack for a loaded machine.
  qmtest::ScaledProtocolTime scale_;
  qmtest::QmrdRouter ra_{"ra"};
  std::unique_ptr<qmtest::QmrdRouter> brs_[kBorders];
  int ports_[kBorders] = {};
};

TEST_F(QmrdBorder, BorderRoutersOfAZoneFindEachOtherElectOneAndNoticeWhenOneGoes) {
  step("every BR up at the others", [&] {
    for (int i = 0; i < kBorders; ++i)
      for (int j = 0; j < kBorders; ++j)
        if (i != j) {
          ASSERT_TRUE(br(i).waitForLog("BR up: " + brName(j) + ".", 120))
              << name(i) << ":\n"
              << br(i).log() << "\nra:\n"
              << ra_.log();
        }
  });
  step("one designated router, one zone name", [&] {
    // br3's guid is not known to be the greatest: whoever wins, exactly
    // one says it, and the others take its zone name.
    int dr = -1;
    ASSERT_TRUE(qmtest::waitUntil(
        [&] {
          for (int i = 0; i < kBorders; ++i)
            if (br(i).log().find("Becoming DR") != std::string::npos) dr = i;
          if (dr < 0) return false;
          for (int i = 0; i < kBorders; ++i)
            if (zoneOf(i) != zoneOf(dr)) return false;
          return true;
        },
        120))
        << br(0).log() << br(1).log() << br(2).log();
    for (int i = 0; i < kBorders; ++i) {
      if (i == dr) continue;
      EXPECT_EQ(br(i).log().find("Becoming DR"), std::string::npos) << name(i);
    }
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
