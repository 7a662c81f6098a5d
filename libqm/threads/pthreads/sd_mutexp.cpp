// POSIX level of the recursive mutexes. Every mutex of the system is
// recursive; they all share one attribute, made on the first creation.
//
// In debug builds the wrapper's `depth` follows how often the holder has
// taken the mutex. Only the holder reads or writes it, so the mutex itself
// guards it; condition waits assert on it, because a wait at a depth above 1
// releases only one level and leaves every other thread locked out.
// Release builds leave `depth` at 0 and add nothing to lock and unlock.

#include <errno.h>
#include <pthread.h>

#include "libqm/threads/pthreads/sd_threadp.h"

namespace {

pthread_once_t gAttrOnce = PTHREAD_ONCE_INIT;
pthread_mutexattr_t gRecursiveAttr;
zoxqm_status gAttrStatus = ZOXQM_OK;

void makeRecursiveAttr() {
  if (pthread_mutexattr_init(&gRecursiveAttr) != 0) {
    gAttrStatus = ZOXQM_NO_MEMORY;
    return;
  }
  const int rc = pthread_mutexattr_settype(&gRecursiveAttr, PTHREAD_MUTEX_RECURSIVE);
  if (rc != 0) {
    __zoxqmThread_ReportOsError(rc, "pthread_mutexattr_settype");
    gAttrStatus = ZOXQM_OS_ERROR;
  }
}

}  // namespace

extern "C" zoxqm_status __zoxqmMutex_Create(___zoxqmMutex* m) {
  pthread_once(&gAttrOnce, makeRecursiveAttr);
  if (gAttrStatus != ZOXQM_OK) return gAttrStatus;
  if (pthread_mutex_init(&m->mutex, &gRecursiveAttr) != 0) return ZOXQM_NO_MEMORY;
  m->depth = 0;
  return ZOXQM_OK;
}

extern "C" zoxqm_status __zoxqmMutex_Destroy(___zoxqmMutex* m) {
  return pthread_mutex_destroy(&m->mutex) == 0 ? ZOXQM_OK : ZOXQM_INVALID_ARG;
}

namespace {

// The library's critical sections are a few dozen instructions (a table
// lookup, a list append), so a thread finding a mutex busy waits a little
// on the CPU before sleeping: going to sleep in the kernel and waking the
// sleeper cost far more than the holder needs to finish.
constexpr int kSpinRounds = 200;

bool SpinTryLock(pthread_mutex_t* m) {
  if (pthread_mutex_trylock(m) == 0) return true;
  for (int i = 0; i < kSpinRounds; ++i) {
    __builtin_ia32_pause();
    // Read the lock word before writing it, so spinning does not take the
    // cache line away from the holder.
    if (__atomic_load_n(&m->__data.__lock, __ATOMIC_RELAXED) == 0 && pthread_mutex_trylock(m) == 0)
      return true;
  }
  return false;
}

}  // namespace

extern "C" zoxqm_status __zoxqmMutex_Lock(___zoxqmMutex* m) {
  if (!SpinTryLock(&m->mutex) && pthread_mutex_lock(&m->mutex) != 0) return ZOXQM_INVALID_ARG;
#ifndef NDEBUG
  ++m->depth;
#endif
  return ZOXQM_OK;
}

extern "C" zoxqm_status __zoxqmMutex_Unlock(___zoxqmMutex* m) {
#ifdef NDEBUG
  return pthread_mutex_unlock(&m->mutex) == 0 ? ZOXQM_OK : ZOXQM_INVALID_ARG;
#else
  // Take one more level first, so `depth` is read only by the holder: a
  // thread that does not hold the mutex either finds it busy or finds the
  // depth at 0, and is refused without touching anything.
  if (pthread_mutex_trylock(&m->mutex) != 0) return ZOXQM_INVALID_ARG;
  if (m->depth == 0) {
    pthread_mutex_unlock(&m->mutex);
    return ZOXQM_INVALID_ARG;
  }
  --m->depth;
  pthread_mutex_unlock(&m->mutex);
  return pthread_mutex_unlock(&m->mutex) == 0 ? ZOXQM_OK : ZOXQM_INVALID_ARG;
#endif
}
