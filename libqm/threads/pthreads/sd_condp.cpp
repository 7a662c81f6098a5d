// POSIX level of the condition variables. Conditions use the default
// attributes; timed waits name the monotonic clock at each wait, so every
// waited duration of the library runs on that one clock.

#include <errno.h>
#include <math.h>
#include <pthread.h>
#include <sys/time.h>
#include <time.h>

#include "libqm/threads/pthreads/sd_threadp.h"

namespace {

// Debug builds follow the holder's depth across the wait: the wait gives up
// the single level and takes it back before returning. (The portable level
// has checked that the caller holds it exactly once.)
void beginWait(___zoxqmMutex* m) {
#ifndef NDEBUG
  m->depth = 0;
#else
  (void)m;
#endif
}

void endWait(___zoxqmMutex* m) {
#ifndef NDEBUG
  m->depth = 1;
#else
  (void)m;
#endif
}

}  // namespace

extern "C" zoxqm_status __zoxqmCondition_Create(___zoxqmCondition* c) {
  return pthread_cond_init(&c->condition, nullptr) == 0 ? ZOXQM_OK : ZOXQM_NO_MEMORY;
}

extern "C" zoxqm_status __zoxqmCondition_Destroy(___zoxqmCondition* c) {
  for (;;) {
    const int rc = pthread_cond_destroy(&c->condition);
    if (rc == 0) return ZOXQM_OK;
    if (rc != EBUSY) {
      __zoxqmThread_ReportOsError(rc, "pthread_cond_destroy");
      return ZOXQM_INVALID_ARG;
    }
    // Waiters are left: wake them and try again.
    pthread_cond_signal(&c->condition);
  }
}

extern "C" zoxqm_status __zoxqmCondition_Signal(___zoxqmCondition* c) {
  const int rc = pthread_cond_signal(&c->condition);
  if (rc == 0) return ZOXQM_OK;
  __zoxqmThread_ReportOsError(rc, "pthread_cond_signal");
  return ZOXQM_INVALID_ARG;
}

extern "C" zoxqm_status __zoxqmCondition_Broadcast(___zoxqmCondition* c) {
  const int rc = pthread_cond_broadcast(&c->condition);
  if (rc == 0) return ZOXQM_OK;
  __zoxqmThread_ReportOsError(rc, "pthread_cond_broadcast");
  return ZOXQM_INVALID_ARG;
}

extern "C" zoxqm_status __zoxqmCondition_Wait(___zoxqmCondition* c, ___zoxqmMutex* m) {
  beginWait(m);
  int rc;
  do {
    rc = pthread_cond_wait(&c->condition, &m->mutex);
  } while (rc == EINTR);
  endWait(m);
  if (rc == 0) return ZOXQM_OK;
  __zoxqmThread_ReportOsError(rc, "pthread_cond_wait");
  return ZOXQM_INVALID_ARG;
}

extern "C" struct timespec __zoxqmCondition_Deadline(const struct timeval* now,
                                                     zoxqm_f64 waitTime) {
  if (!(waitTime >= 0)) waitTime = 0;
  if (waitTime > ZOXQM_MAX_WAIT_SECONDS) waitTime = ZOXQM_MAX_WAIT_SECONDS;
  const double whole = floor(waitTime);
  struct timespec ts;
  ts.tv_sec = now->tv_sec + static_cast<time_t>(whole);
  long nsec = static_cast<long>(now->tv_usec) * 1000 + static_cast<long>((waitTime - whole) * 1e9);
  if (nsec > 999999999L) {
    ts.tv_sec += 1;
    nsec -= 1000000000L;
  }
  ts.tv_nsec = nsec;
  return ts;
}

extern "C" zoxqm_status __zoxqmCondition_TimedWait(___zoxqmCondition* c, ___zoxqmMutex* m,
                                                   zoxqm_f64 waitTime) {
  // A negative (or NaN) wait is already over; the caller keeps its lock.
  if (!(waitTime >= 0)) return ZOXQM_TIMEOUT;
  // A duration is measured on the monotonic clock: a step of the wall clock
  // neither cuts nor stretches the wait.
  struct timespec mono;
  clock_gettime(CLOCK_MONOTONIC, &mono);
  const struct timeval now = {mono.tv_sec, static_cast<suseconds_t>(mono.tv_nsec / 1000)};
  const struct timespec deadline = __zoxqmCondition_Deadline(&now, waitTime);
  beginWait(m);
  const int rc = pthread_cond_clockwait(&c->condition, &m->mutex, CLOCK_MONOTONIC, &deadline);
  endWait(m);
  switch (rc) {
    case 0:
      return ZOXQM_OK;
    case ETIMEDOUT:
      return ZOXQM_TIMEOUT;
    case EINTR:
      return ZOXQM_INTR;
    default:
      __zoxqmThread_ReportOsError(rc, "pthread_cond_clockwait");
      return ZOXQM_INVALID_ARG;
  }
}
