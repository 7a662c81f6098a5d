// ctest-labels: integration
// ctest-timeout: 300
//
// Certified transports in separate processes (tests/support/cm_probe.cpp,
// which links both shared libraries as an application does) on one qmd
// from the build. Two programs that take one name each raise one
// COLLISION naming the other's inbox; over two seconds the name's
// announcement subject carries the two announcements and one SAM, nothing
// more. A destroy with completion completes on the caller's thread.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "probe_client.hpp"
#include "qm_test.hpp"
#include "qmd_fixture.hpp"

namespace {

using qmtest::Probe;
using qmtest::QmdDaemon;

size_t countSeen(const Probe& p, const std::string& prefix) { return p.seen(prefix).size(); }

TEST(CmProbes, TwoProgramsOfOneNameCollideOnceEach) {
  QmdDaemon qmd;
  ASSERT_TRUE(qmd.start()) << qmd.log();
  const std::string daemon = "tcp:127.0.0.1:" + std::to_string(qmd.port());
  Probe watcher(CM_PROBE, daemon), first(CM_PROBE, daemon), second(CM_PROBE, daemon);
  ASSERT_TRUE(watcher.started() && first.started() && second.started());
  watcher.command("watch _QMCM.ACTIVE.dup.p");
  ASSERT_EQ(watcher.waitFor("watching"), "watching _QMCM.ACTIVE.dup.p");
  first.command("create dup.p");
  ASSERT_EQ(first.waitFor("created"), "created dup.p 0");
  second.command("create dup.p");
  ASSERT_EQ(second.waitFor("created"), "created dup.p 0");
  const std::string collision = "advisory _QM.ERROR.QMCM.REGISTRATION.COLLISION.dup.p dup.p ";
  const std::string a = first.waitFor(collision, 30);
  const std::string b = second.waitFor(collision, 30);
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  EXPECT_NE(a, b) << "each names the other's inbox";
  // Two seconds of the name's subject: two ANN, one SAM.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < end) {
    first.waitFor("no such line", 0.1);
    second.waitFor("no such line", 0.1);
    watcher.waitFor("no such line", 0.1);
  }
  EXPECT_EQ(countSeen(watcher, "seen _QMCM.ACTIVE.dup.p ANN dup.p"), 2u);
  EXPECT_EQ(countSeen(watcher, "seen _QMCM.ACTIVE.dup.p SAM dup.p"), 1u);
  EXPECT_EQ(countSeen(first, collision), 1u);
  EXPECT_EQ(countSeen(second, collision), 1u);
  // The destroys: with a completion, and plainly; a second gives 3.
  first.command("destroy-ex");
  EXPECT_FALSE(first.waitFor("completion").empty());
  EXPECT_EQ(first.waitFor("destroyed-ex"), "destroyed-ex 0");
  second.command("destroy");
  EXPECT_EQ(second.waitFor("destroyed"), "destroyed 0");
  second.command("destroy");
  EXPECT_EQ(second.waitFor("destroyed"), "destroyed 3");
  for (Probe* p : {&watcher, &first, &second}) EXPECT_EQ(p->quit(), 0);
  EXPECT_EQ(qmd.stop(), 0) << qmd.log();
}

}  // namespace
