// ctest-labels: unit concurrency
// Tests of the shared pseudo-random generator (from several threads) and
// the unpredictable bytes.

#include <stdlib.h>
#include <string.h>

#include <set>
#include <thread>
#include <vector>

#include "libqm/platform/sd_rand.h"
#include "qm_test.hpp"

namespace {

TEST(Rand, SharedGeneratorIsSafeFromSeveralThreads) {
  _zoxqm_Randomize();
  std::vector<std::thread> threads;
  std::vector<std::set<zoxqm_i32>> seen(4);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&seen, t] {
      for (int i = 0; i < 2000; ++i) {
        const zoxqm_i32 v = _zoxqm_Rand();
        EXPECT_GE(v, 0);
        EXPECT_LE(v, RAND_MAX);
        seen[t].insert(v);
      }
    });
  std::thread reseed([] {
    for (int i = 0; i < 100; ++i) _zoxqm_Randomize();
  });
  for (auto& t : threads) t.join();
  reseed.join();
  for (const auto& s : seen) EXPECT_GT(s.size(), 100u);
}

TEST(Rand, RandomBytesFillTheWholeBuffer) {
  // Two 1 KiB draws: equal or all-zero output would mean a broken source.
  std::vector<unsigned char> a(1024, 0), b(1024, 0);
  ASSERT_QM_OK(_zoxqm_RandomBytes(a.data(), a.size()));
  ASSERT_QM_OK(_zoxqm_RandomBytes(b.data(), b.size()));
  EXPECT_NE(a, b);
  // Every 64-byte stretch was written, not just the start.
  for (size_t off = 0; off < a.size(); off += 64) {
    bool nonZero = false;
    for (size_t i = off; i < off + 64; ++i) nonZero |= a[i] != 0;
    EXPECT_TRUE(nonZero) << off;
  }
  EXPECT_QM_OK(_zoxqm_RandomBytes(nullptr, 0));
  EXPECT_QM_STATUS(_zoxqm_RandomBytes(nullptr, 4), ZOXQM_INVALID_ARG);
}

}  // namespace
