// ctest-labels: unit concurrency
// The broadcast sessions under several threads at once, as receive
// threads, the timer thread and distribution enter them in a daemon: two
// remote senders' packets arrive on two threads (with gaps, filled later),
// a third thread publishes and answers requests, and a fourth moves the
// clock so the sessions' timers fire meanwhile. Each sender's payloads
// arrive once and in order.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "qm_test.hpp"
#include "qmd/ngdp/bcast_fixture.hpp"

namespace {

using B = BcastFixture;

TEST(BcastConcurrency, SendersReceiversAndTimersAtOnce) {
  // The clock runs freely here: a reliability beyond its reach keeps the
  // late packets from being given up before they come.
  B f(1e7);
  const zoxqm_ipaddr32 senders[2] = {inet_addr("10.0.0.9"), inet_addr("10.0.0.10")};
  constexpr zoxqm_u32 kPackets = 3001;  // 1001, then 300 blocks of ten
  std::atomic<int> running{3};
  auto receive = [&](zoxqm_ipaddr32 from) {
    // First contact at 1001; after it every tenth packet comes late,
    // after the next nine.
    NgdpHeader first = f.data(1001);
    first.sourceId = from;
    f.inject(first, B::payloadOf(1001), from);
    for (zoxqm_u32 base = 1002; base < 1001 + kPackets; base += 10) {
      for (zoxqm_u32 n = base + 1; n < base + 10; ++n) {
        NgdpHeader h = f.data(n);
        h.sourceId = from;
        f.inject(h, B::payloadOf(n), from);
      }
      NgdpHeader h = f.data(base);
      h.sourceId = from;
      f.inject(h, B::payloadOf(base), from);
    }
    --running;
  };
  std::thread a(receive, senders[0]);
  std::thread b(receive, senders[1]);
  std::thread publisher([&] {
    for (int i = 0; i < 300; ++i) {
      EXPECT_QM_OK(f.publish({f.message(200, static_cast<zoxqm_u32>(i))}));
      if (i % 10 == 0) f.request({1001, static_cast<zoxqm_u32>(1001 + i)});
    }
    --running;
  });
  std::thread clock([&] {
    while (running.load() > 0) f.core.time.advance(0.01);
  });
  a.join();
  b.join();
  publisher.join();
  clock.join();
  EXPECT_EQ(f.reported(NGDP_ERR_RETRANSMISSION_NOT_SATISFIED), 0u);
  std::map<zoxqm_ipaddr32, std::vector<std::string>> got;
  {
    std::lock_guard<std::mutex> hold(f.core.recordLock);
    for (const auto& d : f.core.deliveries) got[d.source].push_back(d.bytes);
  }
  for (zoxqm_ipaddr32 s : senders) {
    const auto& list = got[s];
    ASSERT_EQ(list.size(), kPackets);
    for (zoxqm_u32 i = 0; i < kPackets; ++i) ASSERT_EQ(list[i], B::payloadOf(1001 + i));
  }
}

}  // namespace
