// ctest-labels: unit concurrency
// Rate-limited log lines in virtual time: the first line of a source is
// always written, then one a minute with the count held back, counts of
// sources that went quiet are written when their minute ends, and the
// number of sources kept is bounded.
#include "qmd/log/log_limit.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = LogLimiter::Clock;
using std::chrono::seconds;

struct Captured {
  std::vector<std::string> lines;
  static void sink(const char* line, void* closure) {
    static_cast<Captured*>(closure)->lines.emplace_back(line);
  }
};

const Clock::time_point kT0 = Clock::time_point{} + std::chrono::hours(1);

TEST(LogLimiter, FirstLineAlwaysThenOneAMinuteWithTheCount) {
  Captured out;
  LogLimiter limiter(8, seconds(60), Captured::sink, &out);
  // A flood from one source: 1000 lines in the first minute.
  for (int i = 0; i < 1000; ++i)
    limiter.logAt(kT0 + std::chrono::milliseconds(i), "peer A", "bad packet %d", i);
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_EQ(out.lines[0], "bad packet 0");
  EXPECT_EQ(limiter.heldBack(), 999u);

  // Another source is not held back by the first one's flood.
  EXPECT_TRUE(limiter.logAt(kT0 + seconds(1), "peer B", "bad packet from B"));
  // Just before the minute: still held; at the minute: written with the count.
  EXPECT_FALSE(limiter.logAt(kT0 + seconds(60) - std::chrono::nanoseconds(1), "peer A", "x"));
  EXPECT_TRUE(limiter.logAt(kT0 + seconds(60), "peer A", "bad packet again"));
  EXPECT_EQ(out.lines.back(), "bad packet again (1000 more like it not logged since the last)");
  // The count starts again; the next minute is measured from that line.
  EXPECT_FALSE(limiter.logAt(kT0 + seconds(119), "peer A", "x"));
  EXPECT_TRUE(limiter.logAt(kT0 + seconds(120), "peer A", "third"));
  EXPECT_EQ(out.lines.back(), "third (1 more like it not logged since the last)");
  // A source quiet for over a minute writes its next line with no count.
  EXPECT_TRUE(limiter.logAt(kT0 + seconds(500), "peer A", "after a pause"));
  EXPECT_EQ(out.lines.back(), "after a pause");
}

TEST(LogLimiter, HeldCountsOfQuietSourcesAreWrittenWhenTheirMinuteEnds) {
  Captured out;
  LogLimiter limiter(8, seconds(60), Captured::sink, &out);
  limiter.logAt(kT0, "uid 1000", "accept");
  for (int i = 0; i < 5; ++i) limiter.logAt(kT0 + seconds(10), "uid 1000", "accept");
  limiter.logAt(kT0, "uid 0", "accept");  // nothing held back: no summary
  limiter.flushDue(kT0 + seconds(59));
  EXPECT_EQ(out.lines.size(), 2u);
  limiter.flushDue(kT0 + seconds(60));
  ASSERT_EQ(out.lines.size(), 3u);
  EXPECT_EQ(out.lines[2], "5 more lines for uid 1000 not logged in the last minute.");
  EXPECT_EQ(limiter.heldBack(), 0u);
  // The summary counts as that source's line for the minute.
  EXPECT_FALSE(limiter.logAt(kT0 + seconds(61), "uid 1000", "accept"));
  limiter.flushDue(kT0 + seconds(200));
  EXPECT_EQ(out.lines.back(), "1 more lines for uid 1000 not logged in the last minute.");
}

TEST(LogLimiter, KeysAreBoundedAndTheLeastRecentlySeenIsForgottenWithItsCount) {
  Captured out;
  LogLimiter limiter(4, seconds(60), Captured::sink, &out);
  for (int k = 0; k < 4; ++k) limiter.logAt(kT0, "src" + std::to_string(k), "first %d", k);
  // src0 holds two lines back; src1..3 are seen again later than src0.
  limiter.logAt(kT0 + seconds(1), "src0", "x");
  limiter.logAt(kT0 + seconds(1), "src0", "x");
  for (int k = 1; k < 4; ++k) limiter.logAt(kT0 + seconds(2), "src" + std::to_string(k), "x");
  out.lines.clear();

  // 10,000 new sources: memory stays at four keys, each first line written.
  for (int k = 4; k < 10004; ++k)
    EXPECT_TRUE(limiter.logAt(kT0 + seconds(3), "src" + std::to_string(k), "first"));
  EXPECT_EQ(limiter.keyCount(), 4u);
  // src0 went first, and its held count with it, in a line of its own.
  ASSERT_GE(out.lines.size(), 2u);
  EXPECT_EQ(out.lines[0], "2 more lines for src0 not logged before it was forgotten.");
  EXPECT_EQ(out.lines[1], "first");
  // A forgotten source is new again: its next line is written.
  EXPECT_TRUE(limiter.logAt(kT0 + seconds(4), "src0", "back"));
}

TEST(LogLimiter, KeysAreToldApartByTheirWholeText) {
  Captured out;
  LogLimiter limiter(8, seconds(60), Captured::sink, &out);
  const std::string prefix(100, 'k');  // longer than the text kept for summaries
  EXPECT_TRUE(limiter.logAt(kT0, prefix + "1", "one"));
  EXPECT_TRUE(limiter.logAt(kT0, prefix + "2", "two"));
  EXPECT_FALSE(limiter.logAt(kT0, prefix + "1", "one"));
  EXPECT_TRUE(limiter.logAt(kT0, "", "empty key"));
  EXPECT_FALSE(limiter.logAt(kT0, "", "empty key"));
}

TEST(LogLimiter, ManyThreadsOneSourceWriteOneLineAndCountTheRest) {
  Captured out;
  LogLimiter limiter(16, seconds(60), Captured::sink, &out);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&limiter, t] {
      for (int i = 0; i < 500; ++i) {
        limiter.log("shared", "line");
        limiter.log("thread " + std::to_string(t), "line");
      }
    });
  for (auto& th : threads) th.join();
  flushLimitedLogs();  // the minute has not ended: nothing more
  EXPECT_EQ(out.lines.size(), 5u);
  EXPECT_EQ(limiter.heldBack(), 4u * 1000u - 5u);
}

}  // namespace
