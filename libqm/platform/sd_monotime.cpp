// The monotonic clock, for deadlines that must not follow wall-clock steps.

#include <time.h>

#include "libqm/platform/sd_time.h"

extern "C" zoxqm_status _zoxqm_GetMonotonicTime(zoxqm_f64* out) {
  if (out == nullptr) return ZOXQM_INVALID_ARG;
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  *out = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  return ZOXQM_OK;
}
