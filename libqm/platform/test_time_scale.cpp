// The test scale of protocol intervals, read once from the environment.

#include "libqm/platform/test_time_scale.h"

#include <stdlib.h>

extern "C" zoxqm_f64 _zoxqm_ParseTestTimeScale(const char* text) {
  if (text == nullptr || *text == '\0') return 1;
  char* end = nullptr;
  const double factor = strtod(text, &end);
  // NaN fails both comparisons; a longer period is never asked for.
  if (*end != '\0' || !(factor > 0) || !(factor <= 1)) return 1;
  return factor;
}

extern "C" zoxqm_f64 _zoxqm_TestScaled(zoxqm_f64 seconds) {
  static const zoxqm_f64 factor = _zoxqm_ParseTestTimeScale(getenv("ZOXQM_TEST_TIME_SCALE"));
  return seconds * factor;
}
