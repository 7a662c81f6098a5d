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
  // Both routers have found each other and name the same designated router.
  void expectOneDesignatedRouter() {
    for (int i = 0; i < 2; ++i)
      ASSERT_TRUE(r_[i]->waitForLog("Found " + names_[1 - i] + " in east.", 120)) << r_[i]->log();
    // The greater node name (host 2's address) wins at equal priority.
    const std::string line = "Designated router for east: " + node(1) + ".";
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(r_[i]->waitForLog(line, 120)) << r_[i]->log();
  }
  // How long until router 0 takes the role after router 1 went.
  bool takesOver(double seconds) {
    return r_[0]->waitForLog("Lost rb in east.", seconds) &&
           r_[0]->waitForLog("Designated router for east: " + node(0) + ".", seconds);
  }

  static constexpr int kSubnet = 47;
  qmtest::NetnsHarness h_;
  const std::vector<std::string> names_ = {"ra", "rb"};
  std::vector<std::string> hosts_;
  std::vector<std::unique_ptr<qmtest::QmrdRouter>> r_;
};
