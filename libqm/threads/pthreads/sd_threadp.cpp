// POSIX level of threads, thread-local keys and once-controls.

#include "libqm/threads/pthreads/sd_threadp.h"

#include <errno.h>
#include <pthread.h>

// Runs threads, thread-local keys and once-controls on pthreads, keeping each handle in the
// caller's wrapper and turning error numbers into statuses. Thread creation asks this function
// whether the default stack must be raised: 0x4000 gives 0x10000, while 0x800000 gives 0, which
// leaves the default alone. A started thread still has to be joined or detached, since destroying
// the wrapper releases nothing.
extern "C" size_t __zoxqmThread_StackSizeFor(size_t defaultSize) {
  return (defaultSize != 0 && defaultSize < ZOXQM_THREAD_MIN_STACK) ? ZOXQM_THREAD_MIN_STACK : 0;
}

extern "C" zoxqm_status __zoxqmThread_Create(___zoxqmThread* t, _zoxqmThreadEntry func, void* arg) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return ZOXQM_NO_MEMORY;
  // Linux has only system scope; the call is kept for platforms with both.
  pthread_attr_setscope(&attr, PTHREAD_SCOPE_SYSTEM);
  zoxqm_status status = ZOXQM_OK;
  size_t stackSize = 0;
  // A failed query is only logged: status stays ZOXQM_OK and the thread starts with the
  // attribute's own size. A refused raise, in contrast, stops the start.
  int rc = pthread_attr_getstacksize(&attr, &stackSize);
  if (rc != 0) {
    __zoxqmThread_ReportOsError(rc, "pthread_attr_getstacksize");
  } else if (const size_t raised = __zoxqmThread_StackSizeFor(stackSize); raised != 0) {
    rc = pthread_attr_setstacksize(&attr, raised);
    if (rc != 0) {
      __zoxqmThread_ReportOsError(rc, "pthread_attr_setstacksize");
      status = ZOXQM_OS_ERROR;
    }
  }
  if (status == ZOXQM_OK) {
    // On failure the handle is undefined, so the wrapper must not be joined or detached.
    rc = pthread_create(&t->thread, &attr, func, arg);
    if (rc != 0) {
      __zoxqmThread_ReportOsError(rc, "pthread_create");
      status = ZOXQM_OS_ERROR;
    }
  }
  // Reached on success and failure alike; a running thread does not depend on the attribute
  // object.
  pthread_attr_destroy(&attr);
  return status;
}

extern "C" zoxqm_status __zoxqmThread_Join(___zoxqmThread* t) {
  // Blocks until the thread ends and drops its return value.
  const int rc = pthread_join(t->thread, nullptr);
  if (rc == 0) return ZOXQM_OK;
  __zoxqmThread_ReportOsError(rc, "pthread_join");
  return ZOXQM_INVALID_ARG;
}

extern "C" zoxqm_status __zoxqmThread_Detach(___zoxqmThread* t) {
  const int rc = pthread_detach(t->thread);
  if (rc == 0) return ZOXQM_OK;
  __zoxqmThread_ReportOsError(rc, "pthread_detach");
  return ZOXQM_INVALID_ARG;
}

extern "C" zoxqm_status __zoxqmThread_Destroy(___zoxqmThread*) { return ZOXQM_OK; }

extern "C" zoxqm_bool __zoxqmThread_IsCurrentThread(const ___zoxqmThread* t) {
  return pthread_equal(t->thread, pthread_self()) ? ZOXQM_TRUE : ZOXQM_FALSE;
}

extern "C" zoxqm_status __zoxqmThread_Once(_zoxqmThreadOnce* once, void (*init)(void)) {
  const int rc = pthread_once(once, init);
  if (rc == 0) return ZOXQM_OK;
  __zoxqmThread_ReportOsError(rc, "pthread_once");
  return ZOXQM_INVALID_ARG;
}

extern "C" zoxqm_status __zoxqmThreadLocal_CreateEx(___zoxqmThreadLocal* k,
                                                    void (*destructor)(void*)) {
  // The destructor runs at thread exit for each thread whose value is non-null.
  const int rc = pthread_key_create(&k->key, destructor);
  if (rc == 0) return ZOXQM_OK;
  __zoxqmThread_ReportOsError(rc, "pthread_key_create");
  return ZOXQM_NO_MEMORY;
}

extern "C" zoxqm_status __zoxqmThreadLocal_Create(___zoxqmThreadLocal* k) {
  return __zoxqmThreadLocal_CreateEx(k, nullptr);
}

extern "C" zoxqm_status __zoxqmThreadLocal_Destroy(___zoxqmThreadLocal* k) {
  // Deleting a key runs no destructors; values still set remain the caller's to free.
  const int rc = pthread_key_delete(k->key);
  if (rc == 0) return ZOXQM_OK;
  __zoxqmThread_ReportOsError(rc, "pthread_key_delete");
  return ZOXQM_INVALID_ARG;
}

extern "C" zoxqm_status __zoxqmThreadLocal_Set(___zoxqmThreadLocal* k, void* value) {
  return pthread_setspecific(k->key, value) == 0 ? ZOXQM_OK : ZOXQM_NO_MEMORY;
}

extern "C" zoxqm_status __zoxqmThreadLocal_Get(___zoxqmThreadLocal* k, void** out) {
  *out = pthread_getspecific(k->key);
  return ZOXQM_OK;
}
