// Local time and its text forms.

#include <time.h>

#include "libqm/platform/sd_str.h"
#include "libqm/platform/sd_time.h"

// Breaks a time down into local calendar fields and formats the current one as text. Both text
// functions take their fields from _zoxqm_GetCurrentLocalTime, which passes time() through the
// conversion here.
extern "C" zoxqm_status _zoxqm_GetLocalTime(const time_t* seconds, _zoxqmLocalTimeValueRec* out) {
  if (seconds == nullptr || out == nullptr) return ZOXQM_INVALID_ARG;
  struct tm tm;
  if (localtime_r(seconds, &tm) == nullptr) return ZOXQM_INVALID_ARG;
  // struct tm counts years from 1900 and months from 0: tm_year 116 with tm_mon 0 becomes 2016 and
  // 1.
  out->year = tm.tm_year + 1900;
  out->month = static_cast<zoxqm_u8>(tm.tm_mon + 1);
  out->day = static_cast<zoxqm_u8>(tm.tm_mday);
  out->hour = static_cast<zoxqm_u8>(tm.tm_hour);
  out->minute = static_cast<zoxqm_u8>(tm.tm_min);
  out->second = static_cast<zoxqm_u8>(tm.tm_sec);
  return ZOXQM_OK;
}

extern "C" zoxqm_status _zoxqm_GetCurrentLocalTime(_zoxqmLocalTimeValueRec* out) {
  const time_t now = time(nullptr);
  return _zoxqm_GetLocalTime(&now, out);
}

extern "C" int _zoxqm_GetCurrentLocalTimeStr(char* buf, size_t size) {
  // The fields start at zero because a failed conversion leaves them untouched, and they are
  // printed either way.
  _zoxqmLocalTimeValueRec t{};
  _zoxqm_GetCurrentLocalTime(&t);
  return _zoxqm_snprintf(buf, size, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                         t.minute, t.second);
}

extern "C" void _zoxqm_GetCurrentLocalTimeStr2(char* dateBuf, size_t dateSize, char* timeBuf,
                                               size_t timeSize) {
  _zoxqmLocalTimeValueRec t{};
  // One reading serves both texts, so date and time agree even across midnight.
  _zoxqm_GetCurrentLocalTime(&t);
  if (dateBuf != nullptr)
    _zoxqm_snprintf(dateBuf, dateSize, "%04d-%02d-%02d", t.year, t.month, t.day);
  if (timeBuf != nullptr)
    _zoxqm_snprintf(timeBuf, timeSize, "%02d:%02d:%02d", t.hour, t.minute, t.second);
}
