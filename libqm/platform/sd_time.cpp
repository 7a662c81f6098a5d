// The wall clock.

#include "libqm/platform/sd_time.h"

#include <sys/time.h>

// Reads the wall clock through gettimeofday; the floating-point form is built on the same reading.
extern "C" zoxqm_status _zoxqm_GetCurrentTime(_zoxqmTimeValueRec* out) {
  if (out == nullptr) return ZOXQM_INVALID_ARG;
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  out->sec = tv.tv_sec;
  // tv_usec is below 1000000, so the product peaks at 999999000 and fits 32 bits.
  out->nsec = static_cast<zoxqm_u32>(tv.tv_usec) * 1000u;
  return ZOXQM_OK;
}

extern "C" zoxqm_status _zoxqm_GetCurrentTimeAsDouble(zoxqm_f64* out) {
  if (out == nullptr) return ZOXQM_INVALID_ARG;
  _zoxqmTimeValueRec now;
  _zoxqm_GetCurrentTime(&now);
  *out = static_cast<double>(now.sec) + now.nsec / 1e9;
  return ZOXQM_OK;
}
