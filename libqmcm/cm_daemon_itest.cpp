// ctest-labels: integration concurrency
// ctest-timeout: 300
//
// Certified transports over network transports to the qmd program from the
// build: peers learn each other's inboxes through the daemon, the goodbye
// sent as an underlying transport goes marks the peer gone, a restart from
// another transport raises one MOVED, and two transports of one name raise
// one COLLISION each, naming the other's inbox with its address.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "libqmcm/cm_peer.h"
#include "libqmcm/cm_testkit.hpp"
#include "qmd_fixture.hpp"
#include "qmd_test_base.hpp"
#include "zoxqm/msg.h"
#include "zoxqm/queue.h"

namespace {

using cmtest::AdvisoryLog;
using cmtest::CmTransport;
using cmtest::Locked;

class CmOverDaemon : public qmtest::OnQmd {
 protected:
  CmOverDaemon() : OnQmd(true) {}
  static std::string inboxOf(zoxqmcmTransport id) {
    Locked cm(id);
    return cm->inbox;
  }
  // Until a marker sent on `t` comes back through the daemon, which takes a
  // client's requests in order: every subscription `t` made before is then
  // in the daemon. A certified transport announces itself and says goodbye
  // once each, so a peer's listeners must be there before the other side
  // moves; a loaded machine may take seconds.
  static bool subscriptionsInTheDaemon(zoxqmTransport t) {
    zoxqmQueue q = 0;
    zoxqmEvent e = 0;
    bool back = false;
    const std::string subject = "mark." + std::to_string(t);
    if (zoxqmQueue_Create(&q) != ZOXQM_OK) return false;
    if (zoxqmEvent_CreateListener(
            &e, q, [](zoxqmEvent, zoxqmMsg, void* seen) { *static_cast<bool*>(seen) = true; }, t,
            subject.c_str(), &back) == ZOXQM_OK) {
      (void)WaitFor(
          [&] {
            zoxqmMsg m = nullptr;
            if (zoxqmMsg_Create(&m) == ZOXQM_OK) {
              (void)zoxqmMsg_SetSendSubject(m, subject.c_str());
              (void)zoxqmTransport_Send(t, m);
              zoxqmMsg_Destroy(m);
            }
            (void)zoxqmQueue_TimedDispatch(q, 0.05);
            return back;
          },
          120);
      (void)zoxqmEvent_Destroy(e);
    }
    (void)zoxqmQueue_Destroy(q);
    return back;
  }
  static std::string peerInbox(zoxqmcmTransport id, const char* name) {
    Locked cm(id);
    _zoxqmcmPeer p = _zoxqmcmPeer_FindByName(cm.get(), name);
    return p != nullptr && p->inbox != nullptr ? p->inbox : "";
  }
};

TEST_F(CmOverDaemon, PeersMeetLeaveAndComeBackFromElsewhere) {
  const zoxqmTransport ta = connect(), tb = connect(), tc = connect();
  ASSERT_NE(ta, 0u);
  AdvisoryLog adv(ta);
  ASSERT_TRUE(adv.ok());
  CmTransport pub;
  ASSERT_QM_OK(pub.create(ta, "pub.d"));
  {
    Locked cm(pub.id);
    ASSERT_QM_OK(_zoxqmcmPeer_UpdateByName(cm.get(), "sub.d", nullptr, nullptr, nullptr));
  }
  // The peer's listeners (its announcement, its goodbye) hear sub.d's.
  ASSERT_TRUE(subscriptionsInTheDaemon(ta));
  zoxqmcmTransport sub = 0;
  ASSERT_QM_OK(
      zoxqmcmTransport_Create(&sub, tb, "sub.d", ZOXQM_FALSE, nullptr, ZOXQM_FALSE, nullptr));
  const std::string subInbox = inboxOf(sub);
  ASSERT_TRUE(WaitFor([&] { return peerInbox(pub.id, "sub.d") == subInbox; }, 30));
  {
    Locked cm(pub.id);
    EXPECT_NE(_zoxqmcmPeer_FindByName(cm.get(), "sub.d")->IBMonitor, nullptr)
        << "a network inbox is watched";
  }
  // The underlying transport goes first: its hook says goodbye.
  ASSERT_QM_OK(zoxqmTransport_Destroy(tb));
  ASSERT_TRUE(WaitFor([&] { return peerInbox(pub.id, "sub.d").empty(); }, 30));
  const char* ledger = nullptr;
  EXPECT_EQ(zoxqmcmTransport_GetLedgerName(sub, &ledger), ZOXQM_ARG_CONFLICT);
  ASSERT_QM_OK(zoxqmcmTransport_Destroy(sub));
  // The same name from another transport: one move.
  CmTransport again;
  ASSERT_QM_OK(again.create(tc, "sub.d"));
  const std::string againInbox = inboxOf(again.id);
  ASSERT_TRUE(WaitFor([&] { return peerInbox(pub.id, "sub.d") == againInbox; }, 30));
  ASSERT_TRUE(adv.waitFor("_QM.INFO.QMCM.REGISTRATION.MOVED.sub.d"));
  EXPECT_EQ(adv.count("_QM.INFO.QMCM.REGISTRATION.MOVED.sub.d"), 1u);
}

TEST_F(CmOverDaemon, TwoTransportsOfOneNameCollideOnceEach) {
  const zoxqmTransport ta = connect(), tb = connect();
  AdvisoryLog advA(ta), advB(tb);
  ASSERT_TRUE(advA.ok() && advB.ok());
  CmTransport first, second;
  ASSERT_QM_OK(first.create(ta, "dup.d"));
  ASSERT_QM_OK(second.create(tb, "dup.d"));
  const std::string subject = "_QM.ERROR.QMCM.REGISTRATION.COLLISION.dup.d";
  ASSERT_TRUE(advA.waitFor(subject, 1, 30));
  ASSERT_TRUE(advB.waitFor(subject, 1, 30));
  const auto a = advA.all(), b = advB.all();
  EXPECT_EQ(a[0].inbox, inboxOf(second.id));
  EXPECT_EQ(b[0].inbox, inboxOf(first.id));
  EXPECT_TRUE(a[0].hasAddress) << "a network inbox spells its host";
  // No second round: SAM is not answered. The daemon may take the second
  // connection's subscription before the first connection's announce (two
  // connections keep no order between them); then the announces cross and
  // each side hears the other's announce and its SAM: two, never more.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < end) std::this_thread::yield();
  EXPECT_LE(advA.count(subject), 2u);
  EXPECT_LE(advB.count(subject), 2u);
}

}  // namespace
