// ctest-labels: unit concurrency
// The PGM source under the threads that share it in a daemon: batches from
// the distribution, NAKs from the receive thread, timers on the timer
// thread (here: a thread that moves virtual time), and the queries of the
// pages. Under ThreadSanitizer this checks the lock order of the session
// table and the session mutex; everywhere it checks that every message
// leaves once, in order, and that the window ends trimmed.
#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
