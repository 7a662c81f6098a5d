// Test helpers shared by every test program.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "zoxqm/status.h"

// True in the sanitizer builds, which run the library several times slower:
// tests that send many messages send fewer there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kInstrumented = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kInstrumented = true;
#else
inline constexpr bool kInstrumented = false;
#endif
#else
inline constexpr bool kInstrumented = false;
#endif

// True in the ThreadSanitizer build, the slowest of them. Its race detector
// flags an unordered pair of accesses whenever both sides run, not only
// when their timing collides, so a test there needs far fewer rounds than
// a plain build, which catches a race only when the interleaving hits it.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitized = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kThreadSanitized = true;
#else
inline constexpr bool kThreadSanitized = false;
#endif
#else
inline constexpr bool kThreadSanitized = false;
#endif

// Polls cond until it holds or `seconds` pass; true when it held. Tests wait
// for conditions this way, never with fixed sleeps.
// The first millisecond polls without pause, for the many waits that end
// at once; after it the pause grows to a millisecond. A wait on a protocol
// timer lasts seconds, and polling it flat out took a whole processor from
// the daemons under test (and, under a sanitizer, several times more).
inline bool WaitFor(const std::function<bool()>& cond, double seconds = 10.0) {
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  auto pause = std::chrono::microseconds(50);
  while (!cond()) {
    const auto now = std::chrono::steady_clock::now();
    if (now > end) return false;
    if (now - start < std::chrono::milliseconds(1)) {
      std::this_thread::yield();
      continue;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(1000));
  }
  return true;
}

// ASSERT_QM_OK(expr) / EXPECT_QM_OK(expr): the call returned ZOXQM_OK; on
// failure the status is printed with its number and text.
#define ZOXQM_STATUS_FORMAT_(s)                                                                   \
  ::testing::Message() << "status " << static_cast<unsigned>(s) << " (" << zoxqmStatus_GetText(s) \
                       << ")"
#define ASSERT_QM_OK(expr)                                                              \
  do {                                                                                  \
    const zoxqm_status qm_s_ = (expr);                                                  \
    ASSERT_EQ(qm_s_, ZOXQM_OK) << #expr << " returned " << ZOXQM_STATUS_FORMAT_(qm_s_); \
  } while (0)
#define EXPECT_QM_OK(expr)                                                              \
  do {                                                                                  \
    const zoxqm_status qm_s_ = (expr);                                                  \
    EXPECT_EQ(qm_s_, ZOXQM_OK) << #expr << " returned " << ZOXQM_STATUS_FORMAT_(qm_s_); \
  } while (0)
// EXPECT_QM_STATUS(expr, want): the call returned `want`.
#define EXPECT_QM_STATUS(expr, want)                                                  \
  do {                                                                                \
    const zoxqm_status qm_s_ = (expr);                                                \
    EXPECT_EQ(qm_s_, (want)) << #expr << " returned " << ZOXQM_STATUS_FORMAT_(qm_s_); \
  } while (0)
