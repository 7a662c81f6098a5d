// ctest-labels: integration
// ctest-timeout: 300
//
// Certified transports in separate processes (tests/support/cm_probe.cpp,
// which links both shared libraries as an application does) on one qmd
// from the build. Two programs that take one name each raise one
// COLLISION naming the other's inbox; the name's announcement subject
// carries the two announcements and one SAM, and nothing more comes after
// them. A destroy with completion completes on the caller's thread. A
// certified listener in a program receives a scripted publisher's data
// through the daemon in order, the gap filled by a point-to-point copy
// after its NAK.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "cm_publisher.hpp"
#include "probe_client.hpp"
#include "qm_test.hpp"
#include "qmd_fixture.hpp"
#include "zoxqm/library.h"

namespace {

using qmtest::Probe;
using qmtest::QmdDaemon;
using qmtest::ScriptedPublisher;

size_t countSeen(const Probe& p, const std::string& prefix) { return p.seen(prefix).size(); }

// Reads p's lines until `want` of them start with `prefix` (those read by
// earlier waits count too: a probe prints from several threads, so an
// advisory can come before the answer to the command that caused it);
// false when they did not within `seconds`.
bool waitForCount(Probe& p, const std::string& prefix, size_t want, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (countSeen(p, prefix) < want) {
    const std::chrono::duration<double> left = end - std::chrono::steady_clock::now();
    if (left.count() <= 0 || p.waitFor(prefix, left.count()).empty()) break;
  }
  return countSeen(p, prefix) >= want;
}

std::string allSeen(const Probe& p) {
  std::string out;
  for (const auto& l : p.seen("")) out += "  " + l + "\n";
  return out;
}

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
  // The first one's SAM can reach the second, and its advisory be printed,
  // before the second's create has printed its answer: the advisories are
  // counted over every line read.
  ASSERT_EQ(second.waitFor("created"), "created dup.p 0");
  const std::string collision = "advisory _QM.ERROR.QMCM.REGISTRATION.COLLISION.dup.p dup.p ";
  const std::string ann = "seen _QMCM.ACTIVE.dup.p ANN dup.p",
                    sam = "seen _QMCM.ACTIVE.dup.p SAM dup.p";
  EXPECT_TRUE(waitForCount(first, collision, 1, 60)) << allSeen(first);
  EXPECT_TRUE(waitForCount(second, collision, 1, 60)) << allSeen(second);
  EXPECT_TRUE(waitForCount(watcher, ann, 2, 60)) << allSeen(watcher);
  EXPECT_TRUE(waitForCount(watcher, sam, 1, 60)) << allSeen(watcher);
  // Nothing more: a SAM drawing an answer, an announcement repeated or a
  // second advisory would come within moments of the ones awaited.
  const auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < settle)
    for (Probe* p : {&first, &second, &watcher}) p->readFor(0.1);
  EXPECT_EQ(countSeen(watcher, ann), 2u) << allSeen(watcher);
  EXPECT_EQ(countSeen(watcher, sam), 1u) << allSeen(watcher);
  ASSERT_EQ(countSeen(first, collision), 1u) << allSeen(first);
  ASSERT_EQ(countSeen(second, collision), 1u) << allSeen(second);
  EXPECT_NE(first.seen(collision)[0], second.seen(collision)[0]) << "each names the other's inbox";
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

TEST(CmProbes, ListenerGetsDataInOrderThroughTheDaemon) {
  QmdDaemon qmd;
  ASSERT_TRUE(qmd.start()) << qmd.log();
  const std::string daemon = "tcp:127.0.0.1:" + std::to_string(qmd.port());
  Probe listener(CM_PROBE, daemon);
  ASSERT_TRUE(listener.started());
  listener.command("create sub.p");
  ASSERT_EQ(listener.waitFor("created"), "created sub.p 0");
  listener.command("listen data.p");
  ASSERT_EQ(listener.waitFor("listening"), "listening data.p 0");
  ASSERT_QM_OK(zoxqm_Open());
  {
    zoxqmTransport t = 0;
    // The probe's service and network.
    ASSERT_QM_OK(zoxqmTransport_Create(&t, "7600", "127.0.0.1", daemon.c_str()));
    ScriptedPublisher pub(t, "pub.p");
    ASSERT_TRUE(pub.peer().ok());
    // Until the daemon has the listener's subscription, data goes nowhere:
    // the first one that arrives brings the registration.
    ASSERT_TRUE(WaitFor(
        [&] {
          EXPECT_QM_OK(pub.sendData("data.p", 1));
          return pub.peer().waitForCount("RRQ", 1, "", 0.1);
        },
        60));
    EXPECT_EQ(listener.waitFor("data"), "data data.p pub.p 1");
    ASSERT_QM_OK(pub.sendData("data.p", 3));
    ASSERT_TRUE(pub.peer().waitForCount("NAK", 1, "", 30));
    ScriptedPublisher::Data again;
    again.pointToPoint = true;
    ASSERT_QM_OK(pub.sendData("data.p", 2, again));
    EXPECT_EQ(listener.waitFor("data"), "data data.p pub.p 2");
    EXPECT_EQ(listener.waitFor("data"), "data data.p pub.p 3");
    EXPECT_TRUE(pub.peer().waitForCount("ACK", 1, "", 30));
    EXPECT_EQ(listener.quit(), 0);
  }
  EXPECT_QM_OK(zoxqm_Close());
  EXPECT_EQ(qmd.stop(), 0) << qmd.log();
}

}  // namespace
