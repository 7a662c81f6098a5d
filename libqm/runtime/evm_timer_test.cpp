// ctest-labels: unit concurrency
// Timer rules against a clock the test drives: cadence, the late-timer
// catch-up, the per-pass expiry limit, clock leaps and the order of equal
// deadlines. The list is the event manager's own, run without its thread.
#include <gtest/gtest.h>

#include <vector>

#include "libqm/runtime/evm.h"
#include "libqm/runtime/rt_testing.hpp"

namespace {

using zoxqm::rt::testing::NoopCallback;
using zoxqm::rt::testing::OpenLibrary;

class TimerRulesTest : public OpenLibrary {
 protected:
  void TearDown() override {
    _zoxqmEvmTimers_Clear(&list_);
    for (_zoxqmEvent ev : made_) _zoxqmObjectId_ReleaseEx(ev, ZOXQM_FALSE);
    OpenLibrary::TearDown();
  }
  // A timer record armed at `now` + interval, as AddTimer does.
  _zoxqmEvent Arm(double interval, double now) {
    _zoxqmEvent ev =
        _zoxqmEvent_Create(ZOXQM_TIMER_EVENT, ZOXQM_DEFAULT_QUEUE, NoopCallback, nullptr);
    EXPECT_NE(ev, nullptr);
    made_.push_back(ev);
    ev->spec.timer.interval = interval;
    ev->spec.timer.expire = _zoxqmEvmTimers_LeapCheck(&list_, now) + interval;
    EXPECT_QM_OK(_zoxqmEvmTimers_Place(&list_, ev, nullptr));
    return ev;
  }
  // One pass at `now`; the fired timers (earliest first). Each is placed
  // again at once when `redispatch`, as a dispatched queue does.
  std::vector<_zoxqmEvent> Pass(double now, bool redispatch = true) {
    _zoxqmEvmTimers_LeapCheck(&list_, now);
    _zoxqmEvent out[ZOXQM_EVM_MAX_EXPIRE_PER_PASS];
    const zoxqm_u32 n = _zoxqmEvmTimers_TakeDue(&list_, now, out, ZOXQM_EVM_MAX_EXPIRE_PER_PASS);
    std::vector<_zoxqmEvent> fired(out, out + n);
    for (_zoxqmEvent ev : fired) {
      if (redispatch) EXPECT_QM_OK(_zoxqmEvmTimers_Place(&list_, ev, nullptr));
      _zoxqmObjectId_ReleaseEx(ev, ZOXQM_FALSE);  // the pass's reference
    }
    return fired;
  }
  zoxqm_u32 Armed() const { return list_.timers ? list_.timers->nU : 0; }

  _zoxqmEvmTimers list_ = {};
  std::vector<_zoxqmEvent> made_;
};

TEST_F(TimerRulesTest, FiresOnCadenceAndOnlyWhenDue) {
  _zoxqmEvent t = Arm(1.0, 0.0);
  EXPECT_DOUBLE_EQ(_zoxqmEvmTimers_WaitTime(&list_, 0.0), 1.0);
  EXPECT_TRUE(Pass(0.999).empty());
  for (int k = 1; k <= 5; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(Pass(k + 0.01).size(), 1u);
    EXPECT_DOUBLE_EQ(t->spec.timer.expire, k + 1.0);  // not drifting
  }
}

TEST_F(TimerRulesTest, LateTimerCatchUp) {
  // Held up until t = 251 (more than 100 intervals): fires once, then
  // restarts from now. Held up until t = 51: keeps its cadence and fires
  // through the missed deadlines one pass at a time.
  struct Case {
    double resume;
    int quickFirings;     // firings at `resume` before it stops being due
    double nextDeadline;  // after those
  } cases[] = {{251.0, 1, 252.0}, {51.0, 50, 52.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.resume);
    _zoxqmEvmTimers_Clear(&list_);
    _zoxqmEvent t = Arm(1.0, 0.0);
    ASSERT_EQ(Pass(1.0, false).size(), 1u);  // fired; its queue is stalled
    EXPECT_TRUE(Pass(100.0).empty());        // not in the list: no firing
    // The stalled firing is dispatched at `resume`: placed with deadline 2.
    ASSERT_QM_OK(_zoxqmEvmTimers_Place(&list_, t, nullptr));
    int firings = 0;
    while (!Pass(c.resume).empty()) ++firings;
    EXPECT_EQ(firings, c.quickFirings);
    EXPECT_DOUBLE_EQ(t->spec.timer.expire, c.nextDeadline);
  }
}

TEST_F(TimerRulesTest, AtMost32PerPass) {
  for (int i = 0; i < 40; ++i) Arm(10.0, 0.0);
  EXPECT_EQ(Pass(10.0, false).size(), 32u);
  EXPECT_EQ(Pass(10.0, false).size(), 8u);
  EXPECT_TRUE(Pass(10.0, false).empty());
}

TEST_F(TimerRulesTest, EarliestFirstAndEqualDeadlinesByAddress) {
  _zoxqmEvent late = Arm(5.0, 0.0);
  _zoxqmEvent a = Arm(2.0, 0.0);
  _zoxqmEvent b = Arm(2.0, 0.0);
  _zoxqmEvent early = Arm(1.0, 0.0);
  const auto fired = Pass(5.0, false);
  ASSERT_EQ(fired.size(), 4u);
  EXPECT_EQ(fired[0], early);
  EXPECT_EQ(fired[1], a < b ? a : b);
  EXPECT_EQ(fired[2], a < b ? b : a);
  EXPECT_EQ(fired[3], late);
}

TEST_F(TimerRulesTest, RemoveFindsExactlyThatTimer) {
  _zoxqmEvent a = Arm(2.0, 0.0);
  _zoxqmEvent b = Arm(2.0, 0.0);
  EXPECT_QM_OK(_zoxqmEvmTimers_Remove(&list_, a));
  EXPECT_QM_STATUS(_zoxqmEvmTimers_Remove(&list_, a), ZOXQM_INVALID_ARG);
  EXPECT_EQ(Armed(), 1u);
  const auto fired = Pass(2.0, false);
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0], b);
}

TEST_F(TimerRulesTest, ClockLeapsMoveDeadlinesSmallJumpsDoNot) {
  struct Case {
    double jump;
    double expectExpire;
  } cases[] = {
      {3600.0, 3610.0}, {-3600.0, -3590.0}, {1779.0, 10.0}, {-1200.0, 10.0}, {1780.0, 1790.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.jump);
    _zoxqmEvmTimers_Clear(&list_);
    _zoxqmEvent t = Arm(10.0, 0.0);
    _zoxqmEvmTimers_LeapCheck(&list_, c.jump);
    EXPECT_DOUBLE_EQ(t->spec.timer.expire, c.expectExpire);
  }
}

TEST_F(TimerRulesTest, WaitIsCappedAtSixtySeconds) {
  EXPECT_DOUBLE_EQ(_zoxqmEvmTimers_WaitTime(&list_, 0.0), 60.0);
  Arm(500.0, 0.0);
  EXPECT_DOUBLE_EQ(_zoxqmEvmTimers_WaitTime(&list_, 0.0), 60.0);
  Arm(0.0, 0.0);
  EXPECT_LE(_zoxqmEvmTimers_WaitTime(&list_, 0.0), 0.0);
}

}  // namespace
