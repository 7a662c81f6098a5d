// ctest-labels: integration
// ctest-timeout: 600
// Certified requests between two local networks joined by two qmrd
// programs from the build on loopback: "ra" the daemon of "east", "rb" of
// "west.lan", neighbours over TCP, east importing what west.lan exports
// (svc.>). A certified requester on west.lan (cm_probe) asks a certified
// responder on east: each request is answered in order, the replies travel
// back through the routers on routed inboxes, and the responder's
// registration answers name each inbox in the form the routers take back
// to the requester's own inbox on west.lan; the requester's
// confirmations come back through them and settle every reply.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "probe_client.hpp"
#include "qm_test.hpp"
#include "qmd_fixture.hpp"
#include "qmrd_router.hpp"

namespace {

using qmtest::Probe;

TEST(QmrdCmRouted, CertifiedRequestsFromWestAreAnsweredFromEast) {
  const int link = qmtest::freeTcpPort();
  const int east = qmtest::freeUdpPort(), west = qmtest::freeUdpPort();
  ASSERT_GT(link, 0);
  ASSERT_GT(east, 0);
  ASSERT_GT(west, 0);
  qmtest::QmrdRouter ra("ra"), rb("rb");
  std::string out;
  ASSERT_TRUE(ra.configure(
      {"router ra", "logging 3", "lan ra east " + std::to_string(east) + " 127.0.0.1 1",
       "export ra east east.>", "import ra east svc.> 10",
       "neighbor ra rb - 0 - " + std::to_string(link) + " 1 0 0"},
      &out))
      << out;
  ASSERT_TRUE(rb.configure(
      {"router rb", "logging 3", "lan rb west.lan " + std::to_string(west) + " 127.0.0.1 1",
       "import rb west.lan east.> 10", "export rb west.lan svc.>",
       "neighbor rb ra 127.0.0.1 " + std::to_string(link) + " - 0 1 0 0"},
      &out))
      << out;
  ASSERT_TRUE(ra.start()) << ra.log();
  ASSERT_TRUE(rb.start()) << rb.log();
  ASSERT_TRUE(ra.waitForLog("Connected to rb.")) << ra.log();
  ASSERT_TRUE(rb.waitForLog("Connected to ra.")) << rb.log();

  const std::string eastDaemon = "tcp:127.0.0.1:" + std::to_string(ra.daemon().port());
  const std::string westDaemon = "tcp:127.0.0.1:" + std::to_string(rb.daemon().port());
  Probe responder(CM_PROBE, eastDaemon, {}, {}, std::to_string(east));
  Probe requester(CM_PROBE, westDaemon, {}, {}, std::to_string(west));
  ASSERT_TRUE(responder.started() && requester.started());
  responder.command("create east.responder");
  ASSERT_EQ(responder.waitFor("created"), "created east.responder 0");
  responder.command("respond svc.cm.time");
  ASSERT_EQ(responder.waitFor("responding"), "responding svc.cm.time 0");
  ASSERT_TRUE(rb.waitForLog("Received subscription for [svc.cm.time] from ra")) << rb.log();
  requester.command("create west.requester");
  ASSERT_EQ(requester.waitFor("created"), "created west.requester 0");

  // The first request may go before rb's listen on west.lan has reached
  // east: it is asked again until one is answered.
  std::string reply;
  size_t timedOut = 0;
  for (int attempt = 0; attempt < 20 && reply != "reply 0 1"; ++attempt) {
    timedOut += attempt > 0 ? 1 : 0;
    requester.command("request svc.cm.time 1 3");
    reply = requester.waitFor("reply ", 30);
  }
  if (reply != "reply 0 1") responder.waitFor("(read what came)", 1);
  ASSERT_EQ(reply, "reply 0 1") << ::testing::PrintToString(requester.seen(""))
                                << ::testing::PrintToString(responder.seen(""));
  constexpr int kRequests = 20;
  for (int n = 2; n <= kRequests; ++n) {
    requester.command("request svc.cm.time " + std::to_string(n) + " 30");
    ASSERT_EQ(requester.waitFor("reply ", 60), "reply 0 " + std::to_string(n))
        << requester.seen("advisory").size();
  }

  // A send subject per request inbox, each in the routed form the reply
  // went out on. Every answered request's reply is confirmed from west.lan
  // (its acknowledgement, then the registration ended with the listener):
  // nothing held, no listener left. A first request that timed out at the
  // requester after it reached east (a loaded machine) has its reply held
  // for the requester's name, which never registers on that inbox: held
  // until a time limit, as for any listener that never confirms.
  std::vector<std::string> subjects;
  size_t confirmed = 0;
  const auto held = [](const std::string& line) { return line.ends_with(" 1 1 west.requester:0"); };
  const auto settled = [](const std::string& line) { return line.ends_with(" 0 1 -"); };
  for (int round = 0; round < 240 && confirmed != static_cast<size_t>(kRequests); ++round) {
    if (round > 0) responder.readFor(0.25);
    responder.command("review _INBOX.>");
    subjects.clear();
    for (std::string line = responder.waitFor("review"); line.rfind("review 0 ", 0) == 0;
         line = responder.waitFor("review"))
      subjects.push_back(line);
    confirmed = static_cast<size_t>(std::count_if(subjects.begin(), subjects.end(), settled));
  }
  EXPECT_EQ(confirmed, static_cast<size_t>(kRequests)) << ::testing::PrintToString(subjects);
  EXPECT_LE(subjects.size(), kRequests + timedOut) << ::testing::PrintToString(subjects);
  for (const std::string& line : subjects) {
    EXPECT_NE(line.find(".ROUTED.2.west.lan._INBOX."), std::string::npos) << line;
    EXPECT_TRUE(settled(line) || held(line)) << line;
  }

  for (Probe* p : {&requester, &responder}) {
    p->command("destroy");
    EXPECT_EQ(p->waitFor("destroyed"), "destroyed 0");
    EXPECT_EQ(p->quit(), 0);
  }
  EXPECT_EQ(ra.daemon().stop(), 0) << ra.log();
  EXPECT_EQ(rb.daemon().stop(), 0) << rb.log();
}

}  // namespace
