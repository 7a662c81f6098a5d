// ctest-labels: integration concurrency
// ctest-timeout: 300
//
// A certified publisher in its own process (tests/support/cm_probe.cpp, an
// application linking both shared libraries) and a scripted listener in
// this one, on one qmd from the build. Messages held for a pre-registered
// listener reach it through the daemon, are sent again point to point when
// it asks, complete once it confirms, and a time limit fails what it left
// unconfirmed, naming it.
#include <gtest/gtest.h>

#include <string>

#include "cm_peer.hpp"
#include "probe_client.hpp"
#include "qm_test.hpp"
#include "qmd_fixture.hpp"
#include "zoxqm/library.h"

namespace {

using qmtest::CmPeer;
using qmtest::Probe;
using qmtest::QmdDaemon;

// Sends markers on subject from t until the peer recorded one: the daemon
// then has the peer's subscription.
bool markUntilRecorded(zoxqmTransport t, const CmPeer& peer, const std::string& subject) {
  return WaitFor(
      [&] {
        zoxqmMsg m = nullptr;
        zoxqmMsg_Create(&m);
        zoxqmMsg_SetSendSubject(m, subject.c_str());
        zoxqmMsg_AddStringEx(m, "cmtyp", "MRK", 0);
        zoxqmTransport_Send(t, m);
        zoxqmMsg_Destroy(m);
        return peer.waitForCount("MRK", 1, subject, 0.05);
      },
      30);
}

TEST(CmSenderOverDaemon, HeldMessagesAreSentAgainConfirmedAndFailedByTheirLimit) {
  QmdDaemon qmd;
  ASSERT_TRUE(qmd.start()) << qmd.log();
  const std::string daemon = "tcp:127.0.0.1:" + std::to_string(qmd.port());
  ASSERT_EQ(zoxqm_Open(), ZOXQM_OK);
  zoxqmTransport t = 0;
  // The probe's service and network: only those reach each other.
  ASSERT_EQ(zoxqmTransport_Create(&t, "7600", "127.0.0.1", daemon.c_str()), ZOXQM_OK);
  {
    CmPeer lis(t, "lis.far");
    ASSERT_TRUE(lis.ok());
    ASSERT_TRUE(lis.record("far.s"));
    ASSERT_TRUE(markUntilRecorded(t, lis, "far.s"));

    Probe pub(CM_PROBE, daemon);
    ASSERT_TRUE(pub.started());
    pub.command("create pub.far");
    ASSERT_EQ(pub.waitFor("created"), "created pub.far 0");
    pub.command("add lis.far far.s");
    ASSERT_EQ(pub.waitFor("add"), "add 0");
    pub.command("send far.s 1 5 64");
    ASSERT_EQ(pub.waitFor("sent"), "sent far.s 5 0");

    // Published through the daemon, numbered 1..5, with a return address.
    ASSERT_TRUE(lis.waitForCount("DAT", 5, "far.s")) << [&] {
      std::string got;
      for (const auto& r : lis.received()) got += r.subject + ":" + r.code + " ";
      return got;
    }();
    const auto published = lis.with("DAT");
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(published[i].seql, i + 1);
    const std::string pubInbox = published[0].cmret;
    ASSERT_FALSE(pubInbox.empty());

    // Registering asks for what it holds; a NAK gets the first at once,
    // each accept the next two, all point to point.
    lis.clear();
    ASSERT_EQ(lis.send(lis.regRequest(pubInbox, "far.s", 0x4)), ZOXQM_OK);
    ASSERT_TRUE(lis.waitForCount("RAC", 1));
    EXPECT_EQ(lis.with("RAC")[0].seql, 1u);
    EXPECT_EQ(lis.with("RAC")[0].seqh, 5u);
    EXPECT_FALSE(pub.waitFor("advisory _QM.INFO.QMCM.REGISTRATION.REQUEST.far.s").empty());
    ASSERT_EQ(lis.send(lis.nak(pubInbox, "far.s", 1, 5)), ZOXQM_OK);
    ASSERT_TRUE(lis.waitForCount("DAT", 1, lis.inbox()));
    ASSERT_EQ(lis.send(lis.accept(pubInbox, "far.s", 64)), ZOXQM_OK);
    ASSERT_TRUE(lis.waitForCount("DAT", 3, lis.inbox()));
    ASSERT_EQ(lis.send(lis.accept(pubInbox, "far.s", 64)), ZOXQM_OK);
    ASSERT_TRUE(lis.waitForCount("DAT", 5, lis.inbox()));
    const auto again = lis.with("DAT");
    for (size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(again[i].seql, i + 1);
      EXPECT_EQ(again[i].cmssub, "far.s");
    }

    // Confirming completes each, in order.
    ASSERT_EQ(lis.send(lis.ack(pubInbox, "far.s", 5)), ZOXQM_OK);
    EXPECT_EQ(pub.waitFor("delivery _QM.INFO.QMCM.DELIVERY.COMPLETE.far.s 5"),
              "delivery _QM.INFO.QMCM.DELIVERY.COMPLETE.far.s 5 -");

    // Left unconfirmed past a limit: failed, naming the listener.
    pub.command("limit 1");
    ASSERT_EQ(pub.waitFor("limit"), "limit 0");
    pub.command("send far.s 6 1 64");
    ASSERT_EQ(pub.waitFor("sent"), "sent far.s 1 0");
    EXPECT_EQ(pub.waitFor("delivery _QM.ERROR.QMCM.DELIVERY.FAILED.far.s"),
              "delivery _QM.ERROR.QMCM.DELIVERY.FAILED.far.s 6 lis.far");
    EXPECT_EQ(pub.seen("advisory _QM.ERROR.QMCM.DELIVERY.FAILED.far.s").size(), 1u);
    EXPECT_EQ(pub.quit(), 0);
  }
  EXPECT_EQ(zoxqmTransport_Destroy(t), ZOXQM_OK);
  EXPECT_EQ(zoxqm_Close(), ZOXQM_OK);
  EXPECT_EQ(qmd.stop(), 0) << qmd.log();
}

}  // namespace
