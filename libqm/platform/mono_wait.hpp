// Timed waits on the thread layer's conditions measured on the monotonic
// clock, so that a step of the wall clock neither ends a wait early for good
// nor stretches it. Used by dispatch.
#pragma once

#include <errno.h>
#include <math.h>
#include <pthread.h>
#include <time.h>

#include "libqm/platform/sd_thread.h"
#include "libqm/platform/sd_time.h"
#include "libqm/platform/sd_wrapper.hpp"

namespace zoxqm::mono {

inline double Now() {
  zoxqm_f64 t = 0;
  _zoxqm_GetMonotonicTime(&t);
  return t;
}

// Waits on `c` with `m` held exactly once by the caller, until `deadline`
// (monotonic seconds). ZOXQM_OK when woken (spuriously too), ZOXQM_TIMEOUT
// when the deadline has passed, ZOXQM_INTR on EINTR.
inline zoxqm_status WaitUntil(___zoxqmCondition* c, ___zoxqmMutex* m, double deadline) {
  if (!(deadline > Now())) return ZOXQM_TIMEOUT;
  ___zoxqmCondition* rc = wrapper::resolve(c);
  ___zoxqmMutex* rm = wrapper::resolve(m);
  // About a century at most, as the thread layer clamps its waits.
  if (deadline > 3.0e9) deadline = 3.0e9;
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(floor(deadline));
  ts.tv_nsec = static_cast<long>((deadline - floor(deadline)) * 1e9);
  if (ts.tv_nsec >= 1000000000L) ts.tv_nsec = 999999999L;
#ifndef NDEBUG
  // The thread layer follows the holder's depth in debug builds; a wait
  // gives up the single level and takes it back.
  rm->depth = 0;
#endif
  const int r = pthread_cond_clockwait(&rc->condition, &rm->mutex, CLOCK_MONOTONIC, &ts);
#ifndef NDEBUG
  rm->depth = 1;
#endif
  if (r == 0) return ZOXQM_OK;
  if (r == ETIMEDOUT) return ZOXQM_TIMEOUT;
  if (r == EINTR) return ZOXQM_INTR;
  return ZOXQM_INVALID_ARG;
}

// The same for a relative wait of `seconds`.
inline zoxqm_status TimedWait(___zoxqmCondition* c, ___zoxqmMutex* m, double seconds) {
  if (!(seconds >= 0)) return ZOXQM_TIMEOUT;
  return WaitUntil(c, m, Now() + seconds);
}

}  // namespace zoxqm::mono
