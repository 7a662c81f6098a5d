// Tests of the date-time calendar and text form.

#include "libqm/platform/datetime.h"

#include <string>

#include "qm_test.hpp"

namespace {

// Checks the calendar code in two ways: a table of hand-picked moments compared as whole strings,
// and a sweep of decoded parts compared with gmtime_r. The helper formats one value and also
// checks that the returned count equals the text's length without its NUL.
std::string text(zoxqm_i64 sec, zoxqm_u32 nsec) {
  char buf[ZOXQM_DATETIME_TEXT_SIZE];
  const int n = _zoxqmConvert_DateTimeFormat(sec, nsec, buf, sizeof buf);
  EXPECT_EQ(n, static_cast<int>(std::string(buf).size()));
  return buf;
}

TEST(DateTime, TextForm) {
  struct Case {
    const char* name;
    zoxqm_i64 sec;
    zoxqm_u32 nsec;
    const char* want;
  };
  // The last second of 2399 makes the decoder's year search overshoot: day 157053 / 365 guesses
  // 2400, leaving -1 days, so it steps back to 2399, day 364. In "-001" the sign takes one of the
  // four places of %04lld.
  const Case cases[] = {
      {"epoch", 0, 0, "1970-01-01 00:00:00Z"},
      {"one and a half seconds", 1, 500000000, "1970-01-01 00:00:01.500000000Z"},
      {"one nanosecond", 1, 1, "1970-01-01 00:00:01.000000001Z"},
      {"one second before", -1, 0, "1969-12-31 23:59:59Z"},
      {"one day before", -86400, 0, "1969-12-31 00:00:00Z"},
      {"leap day 2000", 951782400, 0, "2000-02-29 00:00:00Z"},
      {"after leap day 2000", 951868800, 0, "2000-03-01 00:00:00Z"},
      {"1900 is not leap", -2203891200, 0, "1900-03-01 00:00:00Z"},
      {"past 2038", 2147483648LL, 0, "2038-01-19 03:14:08Z"},
      {"last second of 2399", 13569465599LL, 0, "2399-12-31 23:59:59Z"},
      {"year 1", -62135596800LL, 0, "0001-01-01 00:00:00Z"},
      {"no year 0", -62135596801LL, 0, "-001-12-31 23:59:59Z"},
      {"far future", 253402300799LL, 0, "9999-12-31 23:59:59Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text(c.sec, c.nsec), c.want);
  }
}

// The step is 23 hours past whole days plus 17 seconds, so hour, minute and second vary as well as
// the date. The sweep stays in years above 0, where tm_year + 1900 and the shown year agree; the
// table covers year -1.
TEST(DateTime, DecodeAgreesWithTheCLibraryAcrossCenturies) {
  // Every 7919th hour over ±600 years, against gmtime_r.
  for (zoxqm_i64 s = -19000000000LL; s < 19000000000LL; s += 7919LL * 3600 + 17) {
    const time_t t = static_cast<time_t>(s);
    struct tm tm;
    ASSERT_NE(gmtime_r(&t, &tm), nullptr);
    zoxqm_i64 year;
    zoxqm_i32 month, day, hour, minute, second;
    _zoxqmConvert_DateTimeDecodeSeconds(s, &year, &month, &day, &hour, &minute, &second);
    ASSERT_EQ(year, tm.tm_year + 1900LL) << s;
    ASSERT_EQ(month, tm.tm_mon + 1) << s;
    ASSERT_EQ(day, tm.tm_mday) << s;
    ASSERT_EQ(hour, tm.tm_hour) << s;
    ASSERT_EQ(minute, tm.tm_min) << s;
    ASSERT_EQ(second, tm.tm_sec) << s;
  }
}

}  // namespace
