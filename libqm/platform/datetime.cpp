// Calendar arithmetic for date-time values.
//
// Years are counted astronomically inside (…, -1, 0, 1, …) and shown with
// no year 0: a counted year y <= 0 is shown as y - 1, and its leap status is
// that of the shown number. Leap years before a counted year are found in
// closed form, so a date 17000 years away costs no more than today.

#include "libqm/platform/datetime.h"

#include "libqm/platform/sd_str.h"

namespace {

constexpr zoxqm_i64 kSecondsPerDay = 86400;

zoxqm_i64 floorDiv(zoxqm_i64 a, zoxqm_i64 b) {
  zoxqm_i64 q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool gregorianLeap(zoxqm_i64 y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Gregorian leap years in (0, y] for y >= 0, and F(b) - F(a) leap years in
// (a, b] for any a <= b.
zoxqm_i64 leapsUpTo(zoxqm_i64 y) { return floorDiv(y, 4) - floorDiv(y, 100) + floorDiv(y, 400); }

zoxqm_i64 shownYear(zoxqm_i64 counted) { return counted > 0 ? counted : counted - 1; }

bool isLeap(zoxqm_i64 counted) { return gregorianLeap(shownYear(counted)); }

zoxqm_i64 yearLength(zoxqm_i64 counted) { return isLeap(counted) ? 366 : 365; }

// L(a) with L(b) - L(a) = leap years among counted years [a, b).
zoxqm_i64 leapsBefore(zoxqm_i64 a) {
  if (a >= 1) return leapsUpTo(a - 1);
  // Counted years a..0 are leap as the shown years a-1..-1 are.
  return -(leapsUpTo(-1) - leapsUpTo(a - 2));
}

constexpr int kMonthStart[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

}  // namespace

extern "C" void _zoxqmConvert_DateTimeDecodeSeconds(zoxqm_i64 seconds, zoxqm_i64* year,
                                                    zoxqm_i32* month, zoxqm_i32* day,
                                                    zoxqm_i32* hour, zoxqm_i32* minute,
                                                    zoxqm_i32* second) {
  zoxqm_i64 days = floorDiv(seconds, kSecondsPerDay);
  const zoxqm_i64 rem = seconds - days * kSecondsPerDay;
  *hour = static_cast<zoxqm_i32>(rem / 3600);
  *minute = static_cast<zoxqm_i32>((rem % 3600) / 60);
  *second = static_cast<zoxqm_i32>(rem % 60);

  zoxqm_i64 y = 1970;
  while (days < 0 || days >= yearLength(y)) {
    const zoxqm_i64 next = y + days / 365 - (days < 0 ? 1 : 0);
    days -= (next - y) * 365 + leapsBefore(next) - leapsBefore(y);
    y = next;
  }

  const int leapExtra = isLeap(y) ? 1 : 0;
  int m = 11;
  while (m > 0 && kMonthStart[m] + (m >= 2 ? leapExtra : 0) > days) --m;
  *year = shownYear(y);
  *month = m + 1;
  *day = static_cast<zoxqm_i32>(days - (kMonthStart[m] + (m >= 2 ? leapExtra : 0)) + 1);
}

extern "C" int _zoxqmConvert_DateTimeFormat(zoxqm_i64 seconds, zoxqm_u32 nsec, char* buf,
                                            size_t size) {
  zoxqm_i64 year;
  zoxqm_i32 month, day, hour, minute, second;
  _zoxqmConvert_DateTimeDecodeSeconds(seconds, &year, &month, &day, &hour, &minute, &second);
  if (nsec != 0)
    return _zoxqm_snprintf(buf, size, "%04lld-%02d-%02d %02d:%02d:%02d.%09uZ",
                           static_cast<long long>(year), month, day, hour, minute, second, nsec);
  return _zoxqm_snprintf(buf, size, "%04lld-%02d-%02d %02d:%02d:%02dZ",
                         static_cast<long long>(year), month, day, hour, minute, second);
}
