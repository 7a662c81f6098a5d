// Test helpers shared by every test program.
#pragma once

#include <gtest/gtest.h>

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

// Polls cond until it holds or `seconds` pass; true when it held. Tests wait
// for conditions this way, never with fixed sleeps.
inline bool WaitFor(const std::function<bool()>& cond, double seconds = 10.0) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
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
