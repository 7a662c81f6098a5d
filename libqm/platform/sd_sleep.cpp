// Sleeping. Sleeps of 1 ms and more block in select(); shorter ones yield
// the processor in a loop, because the kernel's timer slack would turn a
// blocking sub-millisecond sleep into a much longer one.

#include <math.h>
#include <sched.h>
#include <sys/select.h>

#include "libqm/platform/sd_time.h"

extern "C" void _zoxqm_Sleep(zoxqm_f64 seconds) {
  if (!(seconds > 0)) return;
  // Beyond a century is forever for a sleeping thread; keeps the split exact.
  if (seconds > 3.0e9) seconds = 3.0e9;
  const double whole = trunc(seconds);
  const long usec = static_cast<long>(trunc((seconds - whole) * 1e6));
  if (whole != 0 || usec >= 1000) {
    struct timeval tv;
    tv.tv_sec = static_cast<time_t>(whole);
    tv.tv_usec = usec;
    select(0, nullptr, nullptr, nullptr, &tv);
    return;
  }
  double start = 0, now = 0;
  _zoxqm_GetCurrentTimeAsDouble(&start);
  do {
    sched_yield();
    _zoxqm_GetCurrentTimeAsDouble(&now);
  } while (now - start < seconds && now >= start);
}
