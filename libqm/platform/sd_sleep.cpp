// Sleeping. Sleeps of 1 ms and more block in select(); shorter ones yield
// the processor in a loop, because the kernel's timer slack would turn a
// blocking sub-millisecond sleep into a much longer one. The time is
// measured on the monotonic clock, so that a step of the wall clock neither
// cuts nor stretches a sleep; a signal does not end it early.

#include <errno.h>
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
  double start = 0, now = 0;
  _zoxqm_GetMonotonicTime(&start);
  if (whole != 0 || usec >= 1000) {
    struct timeval tv;
    tv.tv_sec = static_cast<time_t>(whole);
    tv.tv_usec = usec;
    while (select(0, nullptr, nullptr, nullptr, &tv) < 0 && errno == EINTR) {
      _zoxqm_GetMonotonicTime(&now);
      const double left = seconds - (now - start);
      if (left <= 0) return;
      tv.tv_sec = static_cast<time_t>(trunc(left));
      tv.tv_usec = static_cast<long>(trunc((left - trunc(left)) * 1e6));
    }
    return;
  }
  do {
    sched_yield();
    _zoxqm_GetMonotonicTime(&now);
  } while (now - start < seconds);
}
