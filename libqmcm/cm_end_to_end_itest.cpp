// ctest-labels: integration
// ctest-timeout: 600
//
// A certified publisher and certified listeners, each a cm_probe program
// (tests/support/cm_probe.cpp, linking both shared libraries as an
// application does), on one qmd from the build, at the test scale of
// certified periods. A stream arrives in order and once and is released
// as it is confirmed; a listener killed with SIGKILL and started again
// under its name with requestOld gets what it had not confirmed and
// nothing it had; explicit confirmation releases only what is confirmed
// without a gap; a certified request is answered.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "cm_probe_client.hpp"
#include "probe_client.hpp"
#include "qmd_fixture.hpp"

namespace {

using qmtest::Probe;
using qmtest::QmdDaemon;

// Certified periods a tenth as long: acknowledgements every 25 ms, the
// publisher's listener check every 12 s.
const std::vector<std::string> kScaled = {"ZOXQM_TEST_TIME_SCALE=0.1"};

class CmEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qmd_.start()) << qmd_.log();
    daemon_ = "tcp:127.0.0.1:" + std::to_string(qmd_.port());
  }
  void TearDown() override { EXPECT_EQ(qmd_.stop(), 0) << qmd_.log(); }

  // A probe with a certified transport of that name ("old": requestOld).
  std::unique_ptr<Probe> certified(const std::string& name, const std::string& options = "") {
    auto p = std::make_unique<Probe>(CM_PROBE, daemon_, kScaled);
    EXPECT_TRUE(p->started());
    p->command("create " + name + " " + options);
    EXPECT_EQ(p->waitFor("created"), "created " + name + " 0");
    return p;
  }

  QmdDaemon qmd_;
  std::string daemon_;
};

TEST_F(CmEndToEnd, StreamInOrderOnceThenAKilledListenerResumesWhereItConfirmed) {
  auto lis = certified("lis.e", "old");
  lis->command("listen e2e.s quiet");
  ASSERT_EQ(lis->waitFor("listening"), "listening e2e.s 0");
  auto pub = certified("pub.e");
  pub->command("quiet");
  ASSERT_EQ(pub->waitFor("quiet"), "quiet");
  // Held for the listener from the first message on, whenever it registers.
  pub->command("add lis.e e2e.s");
  ASSERT_EQ(pub->waitFor("add"), "add 0");

  // 1. 20,000 in order and once; each released once confirmed.
  pub->command("send e2e.s 1 20000 100");
  ASSERT_EQ(pub->waitFor("sent", 300), "sent e2e.s 20000 0");
  ASSERT_TRUE(qmtest::waitDelivered(*lis, 20000, 300)) << qmd_.log();
  EXPECT_EQ(qmtest::seenOrWaitFor(*lis, "begins e2e.s pub.e"), "begins e2e.s pub.e 1");
  qmtest::Tally t = qmtest::tally(*lis);
  EXPECT_EQ(t.delivered, 20000);
  EXPECT_EQ(t.first, 1u);
  EXPECT_EQ(t.last, 20000u);
  EXPECT_EQ(t.disorder, 0);
  ASSERT_TRUE(qmtest::waitHeld(*pub, "e2e.s", [](const qmtest::Held& h) {
    return h.total == 0 && h.listeners == "lis.e:20000";
  }));

  // 2. Killed between two parts of the stream, as soon as it delivered the
  // first: what it confirmed is the publisher's record of it, and a new
  // listener of its name asks for the rest, delivered or not.
  pub->command("send e2e.s 20001 5000 100");
  ASSERT_EQ(pub->waitFor("sent", 300), "sent e2e.s 5000 0");
  ASSERT_TRUE(qmtest::waitDelivered(*lis, 25000, 300));
  lis->signal(SIGKILL);
  lis.reset();
  pub->command("send e2e.s 25001 5000 100");
  ASSERT_EQ(pub->waitFor("sent", 300), "sent e2e.s 5000 0");
  const qmtest::Held before = qmtest::review(*pub, "e2e.s");
  ASSERT_EQ(before.listeners.rfind("lis.e:", 0), 0u) << before.listeners;
  const unsigned long long confirmed = std::stoull(before.listeners.substr(6));
  EXPECT_GE(confirmed, 20000u);
  EXPECT_LE(confirmed, 25000u) << "the last part was sent after the kill";
  EXPECT_EQ(before.lastSent, 30000u);
  EXPECT_EQ(before.total, static_cast<long>(30000 - confirmed)) << "held: all it did not confirm";

  auto again = certified("lis.e", "old");
  again->command("listen e2e.s quiet");
  ASSERT_EQ(again->waitFor("listening"), "listening e2e.s 0");
  EXPECT_EQ(qmtest::seenOrWaitFor(*again, "begins e2e.s pub.e"),
            "begins e2e.s pub.e " + std::to_string(confirmed + 1));
  const long rest = static_cast<long>(30000 - confirmed);
  ASSERT_TRUE(qmtest::waitDelivered(*again, rest, 300));
  t = qmtest::tally(*again);
  EXPECT_EQ(t.delivered, rest);
  EXPECT_EQ(t.first, confirmed + 1) << "nothing it had confirmed comes again";
  EXPECT_EQ(t.last, 30000u);
  EXPECT_EQ(t.disorder, 0);
  EXPECT_TRUE(qmtest::waitHeld(*pub, "e2e.s", [](const qmtest::Held& h) {
    return h.total == 0 && h.listeners == "lis.e:30000";
  }));
  EXPECT_TRUE(pub->seen("advisory _QM.ERROR.QMCM.DELIVERY").empty());
  EXPECT_EQ(again->quit(), 0);
  EXPECT_EQ(pub->quit(), 0);
}

TEST_F(CmEndToEnd, ExplicitConfirmationReleasesOnlyWhatIsConfirmedWithoutAGap) {
  auto lis = certified("lis.x", "old");
  lis->command("listen exp.s explicit quiet");
  ASSERT_EQ(lis->waitFor("listening"), "listening exp.s 0");
  auto pub = certified("pub.x");
  pub->command("add lis.x exp.s");
  ASSERT_EQ(pub->waitFor("add"), "add 0");
  pub->command("send exp.s 1 10 16");
  ASSERT_EQ(pub->waitFor("sent"), "sent exp.s 10 0");
  ASSERT_TRUE(qmtest::waitDelivered(*lis, 10, 120));
  EXPECT_EQ(qmtest::tally(*lis).disorder, 0);

  // Even numbers only: nothing is confirmed in order, all ten stay held.
  for (int n = 2; n <= 10; n += 2) {
    lis->command("confirm " + std::to_string(n));
    EXPECT_EQ(lis->waitFor("confirm"), "confirm " + std::to_string(n) + " 0");
  }
  lis->command("confirm 4");
  EXPECT_EQ(lis->waitFor("confirm"), "confirm 4 27") << "confirmed twice";
  // 1 closes the first gap: 1 and 2 go; 3 and 5 then take it to 6.
  lis->command("confirm 1");
  EXPECT_EQ(lis->waitFor("confirm"), "confirm 1 0");
  ASSERT_TRUE(qmtest::waitHeld(*pub, "exp.s", [](const qmtest::Held& h) {
    return h.total == 8 && h.listeners == "lis.x:2";
  }));
  for (int n : {3, 5}) {
    lis->command("confirm " + std::to_string(n));
    EXPECT_EQ(lis->waitFor("confirm"), "confirm " + std::to_string(n) + " 0");
  }
  ASSERT_TRUE(qmtest::waitHeld(*pub, "exp.s", [](const qmtest::Held& h) {
    return h.total == 4 && h.listeners == "lis.x:6";
  }));
  // The odd ones left unconfirmed hold everything from 7 on.
  EXPECT_FALSE(
      qmtest::seenOrWaitFor(*pub, "delivery _QM.INFO.QMCM.DELIVERY.COMPLETE.exp.s 6").empty());
  for (const std::string& line : pub->seen("delivery _QM.INFO.QMCM.DELIVERY.COMPLETE.exp.s "))
    EXPECT_LE(std::stoi(line.substr(line.rfind("exp.s ") + 6)), 6) << line;
  EXPECT_EQ(lis->quit(), 0);
  EXPECT_EQ(pub->quit(), 0);
}

TEST_F(CmEndToEnd, CertifiedRequestIsAnsweredOrTimesOut) {
  auto responder = certified("rsp.r");
  responder->command("respond svc.r");
  ASSERT_EQ(responder->waitFor("responding"), "responding svc.r 0");
  // Once a later subscription of the same client is in the daemon, so is
  // the responder's.
  responder->command("watch mark.r");
  ASSERT_EQ(responder->waitFor("watching", 60), "watching mark.r");
  auto requester = certified("req.r");
  requester->command("request svc.r 5 30");
  EXPECT_EQ(requester->waitFor("reply", 60), "reply 0 5");
  requester->command("request svc.r 6 30");
  EXPECT_EQ(requester->waitFor("reply", 60), "reply 0 6");
  requester->command("request nobody.r 7 0.5");
  EXPECT_EQ(requester->waitFor("reply", 60), "reply 50 -");
  EXPECT_EQ(responder->waitFor("replied 6"), "replied 6 0");
  EXPECT_EQ(requester->quit(), 0);
  EXPECT_EQ(responder->quit(), 0);
}

}  // namespace
