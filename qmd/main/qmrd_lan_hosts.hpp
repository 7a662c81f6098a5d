// Two routing daemons on one local network: hosts of a switch (network
// namespaces on a bridge), each running qmrd from the build with the
// local network "east" on service 7600 of its eth0, and -log 1 and
// -debug 3 so that peers found and lost and the designated router show in
// the logs.
#pragma once

#include <arpa/inet.h>
#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

#include "netns.hpp"
#include "qm_test.hpp"
#include "qmd_fixture.hpp"
#include "qmrd_router.hpp"
#include "time_scale.hpp"

class QmrdLanHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    QMTEST_SKIP_WITHOUT_NETNS();
    hosts_ = h_.addSwitchedHosts(2, kSubnet);
    ASSERT_EQ(hosts_.size(), 2u);
    for (int i = 0; i < 2; ++i) {
      r_.push_back(std::make_unique<qmtest::QmrdRouter>(names_[i], hosts_[i], true));
      std::string out;
      ASSERT_TRUE(r_[i]->configure(
          {"router " + names_[i], "logging 1", "lan " + names_[i] + " east 7600 eth0;239.97.3.1 1"},
          &out))
          << out;
      ASSERT_TRUE(r_[i]->start({"-debug", "3"})) << r_[i]->log();
    }
  }
  static std::string node(int i) {
    char text[32];
    snprintf(text, sizeof text, "0A%02X00%02X/east", kSubnet, i + 1);
    return text;
  }
  // The node a router's log names last as the designated router, or "".
  std::string lastDesignated(int i) const {
    static const std::string kLine = "Designated router for east: ";
    const std::string log = r_[i]->log();
    const size_t at = log.rfind(kLine);
    if (at == std::string::npos) return "";
    const size_t from = at + kLine.size(), dot = log.find(".\n", from);
    return dot == std::string::npos ? "" : log.substr(from, dot - from);
  }
  // Both routers have found each other and name the same designated
  // router; its index. A router that elected itself while alone keeps the
  // role (a claim wins), so which one it is depends on who started first.
  int expectOneDesignatedRouter() {
    for (int i = 0; i < 2; ++i)
      EXPECT_TRUE(r_[i]->waitForLog("Found " + names_[1 - i] + " in east.", 120)) << r_[i]->log();
    std::string dr;
    const bool agreed = qmtest::waitUntil(
        [&] {
          dr = lastDesignated(0);
          return !dr.empty() && dr == lastDesignated(1);
        },
        120);
    EXPECT_TRUE(agreed) << r_[0]->log() << r_[1]->log();
    for (int i = 0; i < 2; ++i)
      if (agreed && dr == node(i)) return i;
    ADD_FAILURE() << "designated router " << dr << " is neither router";
    return -1;
  }
  // Whether router `survivor` loses the other and takes the role within
  // `seconds`, both logged after `from` (its log's size before the other
  // went; the role may come first, when the other's last hello gave it up).
  bool takesOver(int survivor, size_t from, double seconds) {
    const std::string lost = "Lost " + names_[1 - survivor] + " in east.";
    const std::string role = "Designated router for east: " + node(survivor) + ".";
    return qmtest::waitUntil(
        [&] {
          const std::string log = r_[survivor]->log();
          return log.find(lost, from) != std::string::npos &&
                 log.find(role, from) != std::string::npos;
        },
        seconds);
  }

  static constexpr int kSubnet = 47;
  // Set before SetUp starts the routers: hellos and a peer's silence at
  // the test scale.
  qmtest::ScaledProtocolTime scale_;
  qmtest::NetnsHarness h_;
  const std::vector<std::string> names_ = {"ra", "rb"};
  std::vector<std::string> hosts_;
  std::vector<std::unique_ptr<qmtest::QmrdRouter>> r_;
};
