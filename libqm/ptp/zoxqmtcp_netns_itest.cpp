// ctest-labels: integration concurrency netns
// ctest-timeout: 600
// Two engines on two hosts (network namespaces on one switch) with 10%
// of what reaches one host dropped at random on its ingress: a stream of
// small and fragmented messages each way arrives once and in order, with
// no loss reported. One host loses the other's data and the acknowledgements
// of its own, so both the resend paths and the reassembly of fragments that
// arrive out of order are taken.
//
// Each lost resend waits out a time-out, so CI sends 1,000 messages one
// way and 250 the other; ZOXQM_PTP_ENGINE_LOSSY_MESSAGES=100000 runs the
// full count.
#include <arpa/inet.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "libqm/ptp/zoxqmtcp.hpp"
#include "libqm/ptp/zoxqmtcp_testkit.hpp"
#include "libqm/runtime/rt_testing.hpp"
#include "netns.hpp"

namespace {

using namespace zoxqm::ptp;
using namespace zoxqm::ptp::testing;

constexpr int kSubnet = 91;

std::uint32_t HostIp(int i) {
  return (10u << 24) | (kSubnet << 16) | static_cast<std::uint32_t>(i);
}

// Waits until `in` holds n messages; false when it made no progress for
// 90 s (longer than any chain of resends short of giving up).
bool WaitForStream(Inbox& in, std::size_t n) {
  std::size_t seen = in.count.load();
  auto last = std::chrono::steady_clock::now();
  while (in.count.load() < n) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::size_t now = in.count.load();
    if (now != seen) {
      seen = now;
      last = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - last > std::chrono::seconds(90)) {
      return false;
    }
  }
  return true;
}

class PtpEngineLoss : public zoxqm::rt::testing::OpenLibrary {};

TEST_F(PtpEngineLoss, StreamsBetweenHostsSurviveTenPercentLoss) {
  const std::string why = qmtest::nftUnavailableReason();
  if (!why.empty()) GTEST_SKIP() << why;
  qmtest::NetnsHarness h;
  const std::vector<std::string> hosts = h.addSwitchedHosts(2, kSubnet);
  ASSERT_EQ(hosts.size(), 2u);

  Inbox in_a, in_b;
  std::unique_ptr<Engine> a, b;
  {
    qmtest::NamespaceScope on(hosts[0]);
    ASSERT_QM_OK(Engine::Open(&a, HostIp(1), 0, in_a.Recv(), in_a.Error()));
  }
  {
    qmtest::NamespaceScope on(hosts[1]);
    ASSERT_QM_OK(Engine::Open(&b, HostIp(2), 0, in_b.Recv(), in_b.Error()));
  }
  ASSERT_TRUE(h.addIngressLoss(hosts[1], 10));

  const char* env = getenv("ZOXQM_PTP_ENGINE_LOSSY_MESSAGES");
  const int to_b_count = env != nullptr && atoi(env) > 0 ? atoi(env) : 1000;
  const int to_a_count = to_b_count / 4;
  // Both streams at once, each in batches as a busy program would send.
  std::thread back([&] {
    EXPECT_QM_OK(SendStream(*b, HostAddr{HostIp(1), a->Port()}, 0, to_a_count));
  });
  EXPECT_QM_OK(SendStream(*a, HostAddr{HostIp(2), b->Port()}, 0, to_b_count));
  back.join();

  EXPECT_TRUE(WaitForStream(in_b, static_cast<std::size_t>(to_b_count))) << in_b.count.load();
  EXPECT_TRUE(WaitForStream(in_a, static_cast<std::size_t>(to_a_count))) << in_a.count.load();
  EXPECT_EQ(FirstStreamMismatch(in_b, to_b_count), -1);
  EXPECT_EQ(FirstStreamMismatch(in_a, to_a_count), -1);
  EXPECT_GT(h.droppedByLoss(hosts[1]), 0);
  {
    std::lock_guard<std::mutex> ga(in_a.lock), gb(in_b.lock);
    EXPECT_TRUE(in_a.losses.empty());
    EXPECT_TRUE(in_b.losses.empty());
    EXPECT_EQ(in_b.last_peer, htonl(HostIp(1)));
  }
  a->Close(true);
  b->Close(true);
}

}  // namespace
