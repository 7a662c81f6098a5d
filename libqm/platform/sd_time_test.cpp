// Tests of the clock, local time and sleeping.

#include "libqm/platform/sd_time.h"

#include <math.h>
#include <signal.h>
#include <sys/time.h>

#include <regex>
#include <string>

#include "qm_test.hpp"

namespace {

double now() {
  double t = 0;
  EXPECT_QM_OK(_zoxqm_GetCurrentTimeAsDouble(&t));
  return t;
}

TEST(Time, CurrentTimeIsTheWallClock) {
  // time() may read the kernel's coarse clock, which lags the precise one
  // by up to a tick: bracket the reading and allow that second either way.
  const time_t before = time(nullptr);
  _zoxqmTimeValueRec t{};
  ASSERT_QM_OK(_zoxqm_GetCurrentTime(&t));
  const time_t after = time(nullptr);
  EXPECT_GE(t.sec, before - 1);
  EXPECT_LE(t.sec, after + 1);
  EXPECT_LT(t.nsec, 1000000000u);
  EXPECT_EQ(t.nsec % 1000, 0u);  // microsecond clock
  EXPECT_QM_STATUS(_zoxqm_GetCurrentTime(nullptr), ZOXQM_INVALID_ARG);
  EXPECT_QM_STATUS(_zoxqm_GetCurrentTimeAsDouble(nullptr), ZOXQM_INVALID_ARG);
}

TEST(Time, LocalTimeTexts) {
  char both[64], date[16], tod[16];
  EXPECT_EQ(_zoxqm_GetCurrentLocalTimeStr(both, sizeof both), 19);
  EXPECT_TRUE(std::regex_match(both, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << both;
  _zoxqm_GetCurrentLocalTimeStr2(date, sizeof date, tod, sizeof tod);
  EXPECT_TRUE(std::regex_match(date, std::regex(R"(\d{4}-\d\d-\d\d)"))) << date;
  EXPECT_TRUE(std::regex_match(tod, std::regex(R"(\d\d:\d\d:\d\d)"))) << tod;
  _zoxqm_GetCurrentLocalTimeStr2(nullptr, 0, nullptr, 0);  // writes nothing

  const time_t noon = 12 * 3600 + 86400 * 365;
  _zoxqmLocalTimeValueRec lt{};
  ASSERT_QM_OK(_zoxqm_GetLocalTime(&noon, &lt));
  struct tm tm;
  localtime_r(&noon, &tm);
  EXPECT_EQ(lt.year, tm.tm_year + 1900);
  EXPECT_EQ(lt.month, tm.tm_mon + 1);
  EXPECT_EQ(lt.hour, tm.tm_hour);
  EXPECT_QM_STATUS(_zoxqm_GetLocalTime(nullptr, &lt), ZOXQM_INVALID_ARG);
}

TEST(Sleep, SleepsAtLeastTheTimeAsked) {
  struct Case {
    const char* name;
    double seconds;
    double atLeast;
  };
  const Case cases[] = {
      {"half a millisecond (yielding)", 0.0005, 0.0005},
      {"two milliseconds (select)", 0.002, 0.002},
      {"a fifth of a second", 0.2, 0.2},
      {"zero", 0, 0},
      {"negative", -5, 0},
      {"not a number", NAN, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double start = now();
    _zoxqm_Sleep(c.seconds);
    const double took = now() - start;
    EXPECT_GE(took, c.atLeast * 0.999);
    EXPECT_LT(took, c.atLeast + 2.0);
  }
}

}  // namespace

namespace {

void OnAlarm(int) {}

double monoNow() {
  double t = 0;
  EXPECT_QM_OK(_zoxqm_GetMonotonicTime(&t));
  return t;
}

// A signal in the middle of a sleep does not cut it short.
TEST(Sleep, ASignalDoesNotEndTheSleepEarly) {
  struct sigaction sa {
  }, old{};
  sa.sa_handler = OnAlarm;  // no SA_RESTART: select() sees EINTR
  ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
  struct itimerval it {};
  it.it_value.tv_usec = 50000;
  ASSERT_EQ(setitimer(ITIMER_REAL, &it, nullptr), 0);
  const double start = monoNow();
  _zoxqm_Sleep(0.3);
  EXPECT_GE(monoNow() - start, 0.29);
  sigaction(SIGALRM, &old, nullptr);
}

}  // namespace
