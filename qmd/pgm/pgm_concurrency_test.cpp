// ctest-labels: unit concurrency
// The PGM source under the threads that share it in a daemon: batches from
// the distribution, NAKs from the receive thread, timers on the timer
// thread (here: a thread that moves virtual time), and the queries of the
// pages. Under ThreadSanitizer this checks the lock order of the session
// table and the session mutex; everywhere it checks that every message
// leaves once, in order, and that the window ends trimmed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "qm_test.hpp"
#include "qmd/pgm/pgm_test_kit.hpp"

namespace {

using F = PgmSourceFixture;

TEST(PgmConcurrency, BatchesNaksTimersAndQueriesTogether) {
  F f(2);
  f.start();
  constexpr int kBatches = 300;
  std::vector<std::vector<zoxqmMsg>> batches;
  for (int i = 0; i < kBatches; ++i)
    batches.push_back({f.message(100, 2 * i), f.message(i % 3 == 0 ? 2000 : 300, 2 * i + 1)});
  std::atomic<bool> done{false};
  std::thread publisher([&] {
    for (const auto& b : batches) EXPECT_QM_OK(f.publish(b));
    done = true;
  });
  std::thread naks([&] {
    zoxqm_u32 n = 1;
    while (!done) {
      f.deliver(f.nak({n, n + 1, n + 5}));
      n = n % 500 + 1;
    }
  });
  std::thread timers([&] {
    while (!done) f.time.advance(0.05);
  });
  std::thread queries([&] {
    while (!done) {
      (void)pgmSendWindowEmpty(F::kPort, 0);
      (void)pgmSendWindowBytes();
      (void)pgmHasSource(F::kInterface);
      pgmSetServiceReliability(F::kPort, 2);
    }
  });
  publisher.join();
  naks.join();
  timers.join();
  queries.join();
  f.time.advance(5);
  EXPECT_EQ(f.windowSize(), 0u);
  std::vector<zoxqm_u32> numbers;
  for (const PgmSent& p : pgmOfType(f.time.takeSent(), PGM_ODATA)) numbers.push_back(p.sequence());
  ASSERT_FALSE(numbers.empty());
  for (size_t i = 0; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], i + 1);
}

// A receiver whose inbound queue keeps filling up: the receive thread hands
// messages on while there is room and otherwise leaves its session waiting
// for the wake-up; another thread plays the inbound thread, making room and
// running the wake-up. Under ThreadSanitizer this checks the session mutex
// against the waiting list; everywhere, that every message arrives once, in
// order, and nothing is counted lost.
TEST(PgmConcurrency, AReceiverWaitingForRoomIsWokenByTheInboundThread) {
  PgmReceiverFixture f;
  constexpr zoxqm_u32 kMessages = 3000;
  const auto text = [](zoxqm_u32 n) {
    return "message " + std::to_string(n) + std::string(24, '.');
  };
  std::vector<std::string> got;
  int room = 0;  // under f.core.lock
  f.core.onDeliver = [&](const PgmTestCore::Delivered& d) {
    std::lock_guard<std::mutex> hold(f.core.lock);
    got.push_back(d.bytes);
    if (++room == 7) f.core.inboundFull = true;
  };
  const auto count = [&] {
    std::lock_guard<std::mutex> hold(f.core.lock);
    return got.size();
  };
  std::atomic<bool> done{false};
  std::atomic<int> wakes{0};
  std::thread inbound([&] {
    while (!done) {
      if (!f.core.inboundFull) {
        std::this_thread::yield();
        continue;
      }
      {
        std::lock_guard<std::mutex> hold(f.core.lock);
        room = 0;
      }
      if (f.core.makeRoom()) ++wakes;
    }
  });
  for (zoxqm_u32 n = 1; n <= kMessages; ++n) f.receive(f.remote.data(n, 1, text(n)));
  // The waiting ones follow with the inbound thread's wake-ups.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (count() < kMessages && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  done = true;
  inbound.join();
  EXPECT_GT(wakes.load(), 0);
  ASSERT_EQ(count(), kMessages);
  for (zoxqm_u32 n = 1; n <= kMessages; ++n) ASSERT_EQ(got[n - 1], text(n)) << n;
  EXPECT_EQ(pgmCheckReceivers(), "");
}

}  // namespace
