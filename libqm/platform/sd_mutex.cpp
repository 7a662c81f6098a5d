// Portable level of the recursive mutexes: argument checks and the storage
// rules of sd_wrapper.hpp around the POSIX level.

#include "libqm/platform/ref_count.hpp"
#include "libqm/platform/sd_thread.h"
#include "libqm/platform/sd_wrapper.hpp"
#include "libqm/threads/pthreads/sd_threadp.h"

namespace w = zoxqm::wrapper;

extern "C" zoxqm_status _zoxqmMutex_Create(___zoxqmMutex** out) {
  return w::create(out, __zoxqmMutex_Create);
}

extern "C" zoxqm_status _zoxqmMutex_CreateInBuffer(___zoxqmMutex* m, size_t size) {
  return w::createInBuffer(m, size, __zoxqmMutex_Create);
}

extern "C" zoxqm_status _zoxqmMutex_Destroy(___zoxqmMutex* m) {
  return w::destroy(m, __zoxqmMutex_Destroy);
}

extern "C" zoxqm_status _zoxqmMutex_Lock(___zoxqmMutex* m) {
  if (m == nullptr) return ZOXQM_INVALID_ARG;
  return __zoxqmMutex_Lock(w::resolve(m));
}

extern "C" zoxqm_status _zoxqmMutex_Unlock(___zoxqmMutex* m) {
  if (m == nullptr) return ZOXQM_INVALID_ARG;
  return __zoxqmMutex_Unlock(w::resolve(m));
}

extern "C" zoxqm_u32 _zoxqm_AtomicIncrement(zoxqm_u32* counter, ___zoxqmMutex* associativeLock) {
  // A shared counter changes with one atomic instruction: taking the lock
  // here made every reference of a message crossing threads a contended
  // mutex round trip.
  return zoxqm::refcount::add(counter, associativeLock != nullptr);
}

extern "C" zoxqm_u32 _zoxqm_AtomicDecrement(zoxqm_u32* counter, ___zoxqmMutex* associativeLock) {
  // Release/acquire so that whoever sees 0 also sees every write the other
  // holders made before letting go.
  return zoxqm::refcount::drop(counter, associativeLock != nullptr);
}
