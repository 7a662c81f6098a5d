// ctest-labels: unit concurrency
// ctest-timeout: 120
//
// The project's own fault-tolerance monitor in one process: its checks, the
// count it reports as members activate, stop and fall silent, and its
// destroy.
#include "libqmft/ft_monitor.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libqmft/ft_testkit.hpp"

using namespace ftest;

namespace {

void NoCount(zoxqmftMonitor, const char*, zoxqm_u32, void*) {}

// The counts a monitor reported, in order.
struct Counts {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<zoxqm_u32> seen;
  int completions = 0;

  static void OnCount(zoxqmftMonitor, const char* group, zoxqm_u32 n, void* closure) {
    auto* c = static_cast<Counts*>(closure);
    EXPECT_STREQ(group, "watched");
    std::lock_guard<std::mutex> hold(c->mu);
    c->seen.push_back(n);
    c->cv.notify_all();
  }
  static void OnComplete(zoxqmftMonitor, void* closure) {
    auto* c = static_cast<Counts*>(closure);
    std::lock_guard<std::mutex> hold(c->mu);
    c->completions++;
    c->cv.notify_all();
  }
  // Waits until the last count reported is n.
  bool waitLast(zoxqm_u32 n, double seconds = 30) {
    std::unique_lock<std::mutex> hold(mu);
    return cv.wait_for(hold, std::chrono::duration<double>(seconds),
                       [&] { return !seen.empty() && seen.back() == n; });
  }
};

class FtMonitorTest : public OpenLibrary {};

TEST_F(FtMonitorTest, CreationChecks) {
  zoxqmftMonitor id = 0;
  const zoxqmQueue q = ZOXQM_DEFAULT_QUEUE;
  const zoxqmTransport t = ZOXQM_PROCESS_TRANSPORT;
  EXPECT_EQ(zoxqmftMonitor_Create(nullptr, q, NoCount, t, "g", nullptr, 1), ZOXQM_INVALID_ARG);
  EXPECT_EQ(zoxqmftMonitor_Create(&id, q, NoCount, t, "", nullptr, 1), ZOXQM_INVALID_ARG);
  EXPECT_EQ(zoxqmftMonitor_Create(&id, q, NoCount, t, "g.>", nullptr, 1), ZOXQM_INVALID_ARG);
  EXPECT_EQ(zoxqmftMonitor_Create(&id, q, NoCount, t, "g", nullptr, 0), ZOXQM_INVALID_ARG);
  EXPECT_EQ(zoxqmftMonitor_Create(&id, q, nullptr, t, "g", nullptr, 1), ZOXQM_INVALID_CALLBACK);
  EXPECT_EQ(zoxqmftMonitor_Create(&id, 999999, NoCount, t, "g", nullptr, 1), ZOXQM_INVALID_QUEUE);
  EXPECT_EQ(zoxqmftMonitor_Create(&id, q, NoCount, 999998, "g", nullptr, 1),
            ZOXQM_INVALID_TRANSPORT);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(zoxqmftMonitor_Destroy(999999), ZOXQM_INVALID_ARG);
}

// Goal 2, two members: the count goes up as each activates, down when one
// stops and when the other falls silent past the lost interval.
TEST_F(FtMonitorTest, CountFollowsTheGroup) {
  zoxqmQueue q = 0;
  zoxqmDispatcher d = 0;
  ASSERT_QM_OK(zoxqmQueue_Create(&q));
  ASSERT_QM_OK(zoxqmDispatcher_CreateEx(&d, q, -1));
  Counts counts;
  zoxqmftMonitor mon = 0;
  ASSERT_QM_OK(zoxqmftMonitor_Create(&mon, q, Counts::OnCount, ZOXQM_PROCESS_TRANSPORT, "watched",
                                     &counts, 0.5));
  Member a;
  Member b;
  ASSERT_QM_OK(a.create("watched", 20, 2, {0.1, 0, 1.0}));
  ASSERT_QM_OK(b.create("watched", 10, 2, {0.1, 0, 1.0}));
  ASSERT_TRUE(counts.waitLast(2));
  ASSERT_QM_OK(zoxqmftMember_Destroy(a.id()));  // STOP
  a.forget();
  ASSERT_TRUE(counts.waitLast(1));
  b.silence();  // no more heartbeats
  ASSERT_TRUE(counts.waitLast(0));
  {
    std::lock_guard<std::mutex> hold(counts.mu);
    // Every report is a change.
    for (size_t i = 1; i < counts.seen.size(); ++i)
      EXPECT_NE(counts.seen[i], counts.seen[i - 1]) << i;
  }
  ASSERT_QM_OK(zoxqmftMonitor_DestroyEx(mon, Counts::OnComplete));
  EXPECT_EQ(zoxqmftMonitor_Destroy(mon), ZOXQM_INVALID_ARG);
  {
    std::unique_lock<std::mutex> hold(counts.mu);
    ASSERT_TRUE(
        counts.cv.wait_for(hold, std::chrono::seconds(30), [&] { return counts.completions > 0; }));
    EXPECT_EQ(counts.completions, 1);
  }
  EXPECT_QM_OK(zoxqmDispatcher_Destroy(d));
  EXPECT_QM_OK(zoxqmQueue_DestroyEx(q, nullptr, nullptr));
}

// The Java bindings find the closure in the record's `arg`.
TEST_F(FtMonitorTest, RecordHoldsTheClosure) {
  int closure = 0;
  zoxqmftMonitor mon = 0;
  ASSERT_QM_OK(zoxqmftMonitor_Create(&mon, ZOXQM_DEFAULT_QUEUE, NoCount, ZOXQM_PROCESS_TRANSPORT,
                                     "arg", &closure, 1));
  void* p = nullptr;
  ASSERT_QM_OK(_zoxqmObjectId_GetEx(mon, ZOXQM_OBJ_FT_MONITOR, &p, ZOXQM_FALSE, 0));
  EXPECT_EQ(static_cast<::FtMonitor*>(p)->arg, &closure);
  _zoxqmObjectId_ReleaseEx(p, ZOXQM_FALSE);
  EXPECT_QM_OK(zoxqmftMonitor_Destroy(mon));
}

}  // namespace
