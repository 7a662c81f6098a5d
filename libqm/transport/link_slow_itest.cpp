// ctest-labels: integration concurrency slow
// ctest-timeout: 600
// The bounded waits of connecting and the retries of a transport whose
// daemon is gone, against the scripted daemon peer: tens of seconds each.

#include <string>
#include <thread>
#include <vector>

#include "libqm/transport/link_testkit.hpp"

namespace {

using namespace zoxqm::link::testing;

// A daemon that accepts and never writes, or never answers the init, fails
// the creation within the handshake bound. Both stall at once, against two
// peers, so the test waits the bound once.
TEST_F(Link, StalledDaemonsFailTheCreateWithinTheBound) {
  DaemonPeer noReply;
  ASSERT_TRUE(noReply.StartTcp());
  peer_.Configure([](DaemonPeer::Script& s) { s.stallBeforeVersion = true; });
  noReply.Configure([](DaemonPeer::Script& s) { s.stallBeforeReply = true; });
  struct Stage {
    const char* name;
    std::string daemon;
    zoxqm_status status = ZOXQM_OK;
    double took = 0;
  };
  Stage stages[] = {{"no version record", Tcp()},
                    {"no init reply", "tcp:" + std::to_string(noReply.port)}};
  std::vector<std::thread> creators;
  for (Stage& st : stages) {
    creators.emplace_back([&st] {
      const auto t0 = Clock::now();
      zoxqmTransport t = 0;
      st.status = zoxqmTransport_Create(&t, nullptr, nullptr, st.daemon.c_str());
      st.took = Since(t0);
    });
  }
  for (std::thread& c : creators) c.join();
  for (const Stage& st : stages) {
    SCOPED_TRACE(st.name);
    EXPECT_EQ(st.status, ZOXQM_DAEMON_NOT_CONNECTED);
    EXPECT_GE(st.took, 29.0);
    EXPECT_LT(st.took, 45.0);
  }
  noReply.Stop();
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
