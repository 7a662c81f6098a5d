// ctest-labels: unit concurrency
// Sessions and endpoints against a recording core: references, stop, the
// merged error reports handed over outside the session lock, the sent count,
// the network references and the drop of a restarted peer's sessions.
#include "qmd/ngdp/session.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "qm_test.hpp"
#include "qmd/mcast/mcast_module.h"
#include "qmd/ngdp/endpoint.h"
#include "tests/support/log_capture.hpp"

namespace {

using Report = std::tuple<zoxqm_u32, zoxqm_ipaddr32, zoxqm_ipport16, zoxqm_u32>;

// What the recording core saw. Calls come from the test thread only, except
// where a test says otherwise.
struct Recorded {
  std::vector<Report> reports;
  std::mutex sentLock;  // statistics may come from several threads
  std::vector<zoxqm_u64> sent;
  int networkRefs = 0;
  // Starts true and is only ever cleared, so one hand-over under the lock fails the test even if
  // later ones are fine.
  bool lockFreeDuringReport = true;
  NgdpSessionCommon* probe = nullptr;  // whose lock must be free in reports
  // A session to stop from inside the next report, to play a stop that lands while the flush has
  // the session unlocked.
  NgdpSessionCommon* stopInReport = nullptr;
  int destroyed = 0;
};
// The core's callbacks are lambdas without captures, so they reach the running fixture's record
// through this pointer.
Recorded* gRec = nullptr;

// The recording core only compares this pointer with what it is handed; no network object stands
// behind it.
DaemonNetwork* const kNetwork = reinterpret_cast<DaemonNetwork*>(0x1000);

// True when another thread can take the session's lock within a generous
// deadline, i.e. the caller does not hold it.
bool lockIsFree(NgdpSessionCommon* s) {
  // The attempt has to come from another thread: the session lock is recursive, so the caller
  // could take it again even while holding it.
  auto done = std::async(std::launch::async, [s] {
    s->lock->lock();
    s->lock->unlock();
  });
  return done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
}

McastCore recordingCore() {
  McastCore core{};
  core.reportNgdpError = [](DaemonNetwork* network, zoxqm_u32 index, zoxqm_ipaddr32 host,
                            zoxqm_ipport16 port, zoxqm_u32 count) {
    EXPECT_EQ(network, kNetwork);
    gRec->reports.emplace_back(index, host, port, count);
    if (gRec->probe != nullptr && !lockIsFree(gRec->probe)) gRec->lockFreeDuringReport = false;
    if (gRec->stopInReport != nullptr) {
      NgdpSessionCommon* s = gRec->stopInReport;
      // Cleared before the stop so that a later report cannot stop the same session twice; each
      // stop gives up the one reference the table holds.
      gRec->stopInReport = nullptr;
      ngdpStopSession(s);
    }
  };
  core.countServiceStatistic = [](zoxqm_ipport16, zoxqm_ipaddr32, int index, zoxqm_u64 amount) {
    EXPECT_EQ(index, 18);
    // The core takes the service's locks for it: never under the session's.
    if (gRec->probe != nullptr && !lockIsFree(gRec->probe)) gRec->lockFreeDuringReport = false;
    std::lock_guard<std::mutex> hold(gRec->sentLock);
    gRec->sent.push_back(amount);
  };
  core.retainNetwork = [](DaemonNetwork* n) {
    EXPECT_EQ(n, kNetwork);
    ++gRec->networkRefs;
  };
  core.releaseNetwork = [](DaemonNetwork* n) {
    EXPECT_EQ(n, kNetwork);
    --gRec->networkRefs;
  };
  return core;
}

struct TestSession {
  NgdpSessionCommon common;
};

class NgdpSession : public ::testing::Test {
 protected:
  void SetUp() override {
    gRec = &rec_;
    const McastCore core = recordingCore();
    installMcastCore(&core);
    ASSERT_QM_OK(ngdpCreateEndpointTables());
  }
  // The tables go first, while the recording core is still installed: sessions left in them are
  // destroyed here, and their destructor and network releases count through gRec. Only then can
  // the two totals be checked and gRec be reset.
  void TearDown() override {
    ngdpDestroyEndpointTables();
    EXPECT_EQ(rec_.networkRefs, 0) << "a network reference leaked";
    EXPECT_EQ(rec_.destroyed, made_) << "a session was not destroyed";
    installMcastCore(nullptr);
    gRec = nullptr;
  }

  // Makes a session with one reference, which the test gives up through ngdpStopSession or by
  // handing the session to an endpoint. Either way it must be gone by TearDown, which compares
  // made_ with the destroyed count.
  NgdpSessionCommon* session(zoxqm_ipport16 port = htons(7500)) {
    auto* s = new TestSession;
    EXPECT_QM_OK(ngdpInitSession(
        &s->common, kNetwork, port, inet_addr("10.0.0.1"), inet_addr("239.1.1.1"), htons(7500), 42,
        [](NgdpSessionCommon* c) {
          ++gRec->destroyed;
          // The cast back is valid because common is the first member of TestSession.
          delete reinterpret_cast<TestSession*>(c);
        },
        NGDP_KIND_BROADCAST, 5.0));
    ++made_;
    return &s->common;
  }

  Recorded rec_;
  int made_ = 0;
};

TEST_F(NgdpSession, InitFillsTheCommonPart) {
  NgdpSessionCommon* s = session();
  EXPECT_TRUE(s->active);
  EXPECT_EQ(s->references, 1);
  EXPECT_EQ(s->instanceId, 42u);
  EXPECT_EQ(s->reliability, 5.0);
  EXPECT_EQ(s->kind, NGDP_KIND_BROADCAST);
  EXPECT_EQ(s->destination.sin_family, AF_INET);
  EXPECT_EQ(s->destination.sin_addr.s_addr, inet_addr("239.1.1.1"));
  EXPECT_EQ(s->destination.sin_port, htons(7500));
  EXPECT_EQ(rec_.networkRefs, 1);
  ngdpStopSession(s);
}

TEST_F(NgdpSession, StoppedSessionAnswersNoAcquireButLivesUntilLastRelease) {
  NgdpSessionCommon* s = session();
  ASSERT_TRUE(ngdpAcquire(s));  // a handler at work
  EXPECT_EQ(s->references, 2);
  // Three references now: the one from creation, the handler's and the timer's. The stop takes the
  // first, the handler's release the second, and the session dies with the third.
  ngdpRetainSession(s);  // and a timer holding it
  s->lock->unlock();

  ngdpStopSession(s);  // from another thread's point of view: the table lets go
  EXPECT_FALSE(ngdpAcquire(s));
  EXPECT_EQ(rec_.destroyed, 0);
  // ngdpReleaseSession expects the lock held, and ngdpAcquire no longer grants it on a stopped
  // session, so the handler's lock is taken back by hand.
  s->lock->lock();
  ngdpReleaseSession(s);  // the handler ends
  EXPECT_EQ(rec_.destroyed, 0);
  EXPECT_EQ(rec_.networkRefs, 1);
  ngdpReleaseReference(s);  // the timer's reference: the last
  EXPECT_EQ(rec_.destroyed, 1);
  EXPECT_EQ(rec_.networkRefs, 0);
}

TEST_F(NgdpSession, ReportsMergeByKindAndHostAndReachTheCoreUnlocked) {
  NgdpSessionCommon* s = session();
  const zoxqm_ipaddr32 a = inet_addr("10.0.0.7"), b = inet_addr("10.0.0.8");
  ASSERT_TRUE(ngdpAcquire(s));
  ngdpReportError(s, 7, a, htons(100), 1);
  // The port plays no part in the match: the merged report keeps port 100 from the first call, and
  // its count becomes 1 + 2 = 3.
  ngdpReportError(s, 7, a, htons(101), 2);  // same kind and host: merged
  ngdpReportError(s, 7, b, htons(100), 1);
  ngdpReportError(s, 3, a, htons(100), 4);
  EXPECT_TRUE(rec_.reports.empty()) << "nothing leaves before the release";
  s->packetsSent = 9;
  rec_.probe = s;
  ngdpReleaseSession(s);

  std::vector<Report> want = {{7, a, htons(100), 3}, {7, b, htons(100), 1}, {3, a, htons(100), 4}};
  // The flush takes reports from the end of the list, so they arrive in reverse; sorting both
  // sides leaves the order out of the test.
  std::sort(want.begin(), want.end());
  std::sort(rec_.reports.begin(), rec_.reports.end());
  EXPECT_EQ(rec_.reports, want);
  EXPECT_TRUE(rec_.lockFreeDuringReport) << "a report was handed over under the session lock";
  EXPECT_EQ(rec_.sent, std::vector<zoxqm_u64>({9}));

  // Flushed once: the next release hands over nothing.
  rec_.reports.clear();
  rec_.probe = nullptr;
  ASSERT_TRUE(ngdpAcquire(s));
  ngdpReleaseSession(s);
  EXPECT_TRUE(rec_.reports.empty());
  // A count of zero is not handed over, so the second release adds no entry.
  EXPECT_EQ(rec_.sent.size(), 1u);
  ngdpStopSession(s);
}

TEST_F(NgdpSession, FlushStopsWhenTheSessionStopsMeanwhile) {
  NgdpSessionCommon* s = session();
  ASSERT_TRUE(ngdpAcquire(s));
  ngdpReportError(s, 1, inet_addr("10.0.0.7"), 1, 1);
  ngdpReportError(s, 2, inet_addr("10.0.0.7"), 1, 1);
  // The flush hands over the kind 2 report first, being the last added. The stop inside that call
  // clears the active flag and drops the references from 2 to 1, so the loop ends with kind 1
  // still pending; the release then drops the last reference, and destruction frees that report.
  rec_.stopInReport = s;
  ngdpReleaseSession(s);
  EXPECT_EQ(rec_.reports.size(), 1u);
  EXPECT_EQ(rec_.destroyed, 1) << "the left-over report goes with the session";
}

TEST_F(NgdpSession, EndpointsAreMadeOnceAndKeyedByType) {
  const zoxqm_ipport16 port = htons(7500);
  const zoxqm_ipaddr32 group = inet_addr("239.1.1.1");
  // A broadcast key holds the group in the upper 32 bits and the port below; a point-to-point key
  // is the port alone, whatever group is passed.
  EXPECT_EQ(ngdpEndpointKey(port, group, NGDP_OUTBOUND_BROADCAST), (zoxqm_u64{group} << 32) | port);
  EXPECT_EQ(ngdpEndpointKey(port, group, NGDP_INBOUND_POINT_TO_POINT), zoxqm_u64{port});

  ngdpLockEndpoints();
  NgdpEndpoint* e = nullptr;
  ASSERT_QM_OK(ngdpGetEndpoint(kNetwork, port, group, inet_addr("10.0.0.1"), NGDP_INBOUND_BROADCAST,
                               true, 1234, &e));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->instanceId, 1234u);
  EXPECT_EQ(e->localAddress, inet_addr("10.0.0.1"));
  EXPECT_EQ(e->peers, nullptr);
  NgdpEndpoint* again = nullptr;
  // A second get with another local address and instance id still returns the endpoint made first.
  ASSERT_QM_OK(ngdpGetEndpoint(kNetwork, port, group, 0, NGDP_INBOUND_BROADCAST, true, 9, &again));
  EXPECT_EQ(again, e);
  NgdpEndpoint* found = nullptr;
  ASSERT_QM_OK(ngdpFindEndpoint(port, group, NGDP_INBOUND_BROADCAST, &found));
  EXPECT_EQ(found, e);
  ASSERT_QM_OK(ngdpFindEndpoint(port, group, NGDP_OUTBOUND_BROADCAST, &found));
  EXPECT_EQ(found, nullptr) << "the tables are apart";
  ASSERT_QM_OK(ngdpFindEndpoint(port, 0, NGDP_INBOUND_BROADCAST, &found));
  EXPECT_EQ(found, nullptr) << "the group is part of a broadcast key";
  NgdpEndpoint* ptp = nullptr;
  ASSERT_QM_OK(
      ngdpGetEndpoint(kNetwork, port, group, 0, NGDP_OUTBOUND_POINT_TO_POINT, false, 1, &ptp));
  // Only the point-to-point endpoint has a peer table; the broadcast one above has none and
  // carries a single session.
  EXPECT_NE(ptp->peers, nullptr);
  {
    LogCapture log;
    EXPECT_EQ(ngdpFindEndpoint(port, 0, 4, &found), ZOXQM_INVALID_ARG);
    EXPECT_EQ(ngdpGetEndpoint(kNetwork, port, 0, 0, -1, false, 1, &found), ZOXQM_INVALID_ARG);
    EXPECT_TRUE(log.contains("unknown ngdp type.\n"));
  }
  // The endpoint takes over the session's first reference, so the test does not stop this session
  // itself.
  e->session = session();
  ngdpUnlockEndpoints();
  // One reference for each of the two endpoints and one for the session. Removing the inbound
  // endpoint gives back its own and its session's, which leaves 1.
  EXPECT_EQ(rec_.networkRefs, 3);

  ngdpRemoveEndpoint(port, group, NGDP_INBOUND_BROADCAST);
  EXPECT_EQ(rec_.destroyed, 1) << "the endpoint's session stops with it";
  ngdpLockEndpoints();
  ASSERT_QM_OK(ngdpFindEndpoint(port, group, NGDP_INBOUND_BROADCAST, &found));
  EXPECT_EQ(found, nullptr);
  ngdpUnlockEndpoints();
  ngdpRemoveEndpoint(port, group, NGDP_INBOUND_BROADCAST);  // gone already: nothing
  EXPECT_EQ(rec_.networkRefs, 1);
}

TEST_F(NgdpSession, ARestartedPeerLosesItsPointToPointSessionsOnRelease) {
  const zoxqm_ipport16 port = htons(7500);
  const zoxqm_ipaddr32 peer = inet_addr("10.0.0.9"), other = inet_addr("10.0.0.10");
  ngdpLockEndpoints();
  NgdpEndpoint* in = nullptr;
  NgdpEndpoint* out = nullptr;
  ASSERT_QM_OK(ngdpGetEndpoint(kNetwork, port, 0, 0, NGDP_INBOUND_POINT_TO_POINT, false, 1, &in));
  ASSERT_QM_OK(ngdpGetEndpoint(kNetwork, port, 0, 0, NGDP_OUTBOUND_POINT_TO_POINT, false, 1, &out));
  NgdpSessionCommon* inPeer = session();
  NgdpSessionCommon* inPeerOtherLocal = session();
  NgdpSessionCommon* outPeer = session();
  NgdpSessionCommon* keep = session();
  ASSERT_QM_OK(ngdpAddPeerSession(in, 1, peer, htons(7600), inPeer));
  // Same peer under another local id: a restart must drop this session too, since the drop goes by
  // the peer's host and port.
  ASSERT_QM_OK(ngdpAddPeerSession(in, 2, peer, htons(7600), inPeerOtherLocal));
  ASSERT_QM_OK(ngdpAddPeerSession(out, 1, peer, htons(7600), outPeer));
  ASSERT_QM_OK(ngdpAddPeerSession(out, 1, other, htons(7600), keep));
  EXPECT_EQ(ngdpFindPeerSession(in, 2, peer, htons(7600)), inPeerOtherLocal);
  EXPECT_EQ(ngdpFindPeerSession(in, 3, peer, htons(7600)), nullptr);
  // The tables must be unlocked before the release below: dropping the peer sessions takes their
  // lock, and the lock order puts it before a session's.
  ngdpUnlockEndpoints();

  // The broadcast receiver noticed the restart on its own session.
  NgdpSessionCommon* receiver = session(port);
  ASSERT_TRUE(ngdpAcquire(receiver));
  receiver->restartHost = peer;
  receiver->restartPort = htons(7600);
  // The release copies the restarted address, clears it and unlocks the session before it drops
  // the peer's sessions. The receiver outlives this through its first reference.
  ngdpReleaseSession(receiver);
  EXPECT_EQ(receiver->restartHost, 0u);
  EXPECT_EQ(rec_.destroyed, 3);

  ngdpLockEndpoints();
  EXPECT_EQ(ngdpFindPeerSession(in, 1, peer, htons(7600)), nullptr);
  EXPECT_EQ(ngdpFindPeerSession(in, 2, peer, htons(7600)), nullptr);
  EXPECT_EQ(ngdpFindPeerSession(out, 1, peer, htons(7600)), nullptr);
  EXPECT_EQ(ngdpFindPeerSession(out, 1, other, htons(7600)), keep);
  ngdpUnlockEndpoints();
  ngdpStopSession(receiver);
  // The kept one stops with the tables (TearDown).
}

TEST_F(NgdpSession, HandlersOnManyThreadsKeepTheCountRight) {
  NgdpSessionCommon* s = session();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([s] {
      for (int i = 0; i < 200; ++i) {
        if (!ngdpAcquire(s)) return;
        // The increment needs no atomic: the lock taken by ngdpAcquire is held until the release
        // has read and reset the count.
        ++s->packetsSent;
        ngdpReleaseSession(s);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  zoxqm_u64 total = 0;
  for (zoxqm_u64 n : rec_.sent) total += n;
  // 4 threads times 200 rounds. A lost or doubled flush would change the sum, however the amounts
  // were split between releases.
  EXPECT_EQ(total, 800u);
  // Every acquire was paired with a release, so only the first reference is left; with the threads
  // joined, it can be read without the lock.
  EXPECT_EQ(s->references, 1);
  ngdpStopSession(s);
}

}  // namespace
