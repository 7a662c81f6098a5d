// ctest-labels: integration concurrency slow
// ctest-timeout: 600
// The bounded waits of connecting and the retries of a transport whose
// daemon is gone, against the scripted daemon peer: tens of seconds each.

#include "libqm/transport/link_testkit.hpp"

namespace {

using namespace zoxqm::link::testing;

// A daemon that accepts and never writes, or never answers the init, fails
// the creation within the handshake bound.
TEST_F(Link, StalledDaemonsFailTheCreateWithinTheBound) {
  for (int stage = 0; stage < 2; ++stage) {
    SCOPED_TRACE(stage == 0 ? "no version record" : "no init reply");
    peer_.Configure([&](DaemonPeer::Script& s) {
      s.stallBeforeVersion = stage == 0;
      s.stallBeforeReply = stage == 1;
    });
    const auto t0 = Clock::now();
    zoxqmTransport t = 0;
    EXPECT_EQ(zoxqmTransport_Create(&t, nullptr, nullptr, Tcp().c_str()),
              ZOXQM_DAEMON_NOT_CONNECTED);
    const double took = Since(t0);
    EXPECT_GE(took, 29.0);
    EXPECT_LT(took, 45.0);
  }
}

struct Ticks {
  std::atomic<int> n{0};
  static void Cb(zoxqmEvent, zoxqmMsg, void* c) { static_cast<Ticks*>(c)->n++; }
};

// While a reconnect attempt waits on a stalled daemon, the process's
// timers keep firing, and destroying the transport ends the attempt.
TEST_F(Link, TimersKeepFiringWhileAReconnectWaits) {
  zoxqmTransport t = 0;
  ASSERT_QM_OK(Create(&t, Tcp()));
  ASSERT_TRUE(peer_.WaitFrames("L", 1));
  zoxqmDispatcher d = 0;
  ASSERT_QM_OK(zoxqmDispatcher_Create(&d, q_));
  Ticks ticks;
  zoxqmEvent timer = 0;
  ASSERT_QM_OK(zoxqmEvent_CreateTimer(&timer, q_, Ticks::Cb, 0.025, &ticks));
  peer_.Configure([](DaemonPeer::Script& s) { s.stallBeforeReply = true; });
  peer_.DropAll();
  ASSERT_TRUE(peer_.Wait([&] { return peer_.Connections() == 2; }));
  ASSERT_TRUE(peer_.WaitFrames("I", 3));  // the reconnect's init, unanswered
  const int before = ticks.n.load();
  const auto t0 = Clock::now();
  ASSERT_TRUE(WaitFor([&] { return ticks.n.load() >= before + 40; }, 20));
  EXPECT_LT(Since(t0), 20.0);
  const auto t1 = Clock::now();
  ASSERT_QM_OK(zoxqmTransport_Destroy(t));
  made_.clear();
  EXPECT_LT(Since(t1), 10.0);
  zoxqmEvent_Destroy(timer);
  zoxqmDispatcher_Destroy(d);
}

// With the daemon gone for good, attempts repeat every 10 s.
TEST_F(Link, AttemptsRepeatEveryTenSecondsWhileTheDaemonIsGone) {
  zoxqmTransport t = 0;
  ASSERT_QM_OK(Create(&t, Tcp()));
  ASSERT_TRUE(peer_.WaitFrames("L", 1));
  peer_.Refuse(true);
  peer_.DropAll();
  std::vector<Clock::time_point> at;
  for (int c = 2; c <= 4; ++c) {
    ASSERT_TRUE(peer_.Wait([&] { return peer_.Accepted() >= c; }, 40));
    at.push_back(Clock::now());
  }
  for (size_t i = 1; i < at.size(); ++i) {
    const double gap = std::chrono::duration<double>(at[i] - at[i - 1]).count();
    EXPECT_GE(gap, 9.5);
    EXPECT_LT(gap, 20.0);
  }
}

// A loss a quiet minute after the previous one reconnects at once again.
TEST_F(Link, BackOffStartsOverAfterAQuietMinute) {
  zoxqmTransport t = 0;
  ASSERT_QM_OK(Create(&t, Tcp()));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(peer_.WaitFrames("L", static_cast<size_t>(i) + 1, 30));
    const int before = peer_.Connections();
    peer_.DropAll();
    ASSERT_TRUE(peer_.Wait([&] { return peer_.Connections() > before; }, 30));
  }
  ASSERT_TRUE(peer_.WaitFrames("L", 4, 30));
  std::this_thread::sleep_for(std::chrono::seconds(61));  // the quiet minute itself
  const int before = peer_.Connections();
  const auto t0 = Clock::now();
  peer_.DropAll();
  ASSERT_TRUE(peer_.Wait([&] { return peer_.Connections() > before; }, 30));
  EXPECT_LT(Since(t0), 1.0);
}

}  // namespace
