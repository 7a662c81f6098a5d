// Portable level of the condition variables: argument checks and the
// storage rules of sd_wrapper.hpp around the POSIX level.

#include "libqm/platform/qm_assert.h"
#include "libqm/platform/sd_thread.h"
#include "libqm/platform/sd_wrapper.hpp"
#include "libqm/threads/pthreads/sd_threadp.h"

namespace w = zoxqm::wrapper;

namespace {

// A wait releases one level of the mutex only: held more often, it would
// leave every other thread locked out. (Debug builds only.)
void assertHeldOnce([[maybe_unused]] ___zoxqmMutex* m) { ZOXQM_DEBUG_ASSERT(m->depth == 1); }

}  // namespace

extern "C" zoxqm_status _zoxqmCondition_Create(___zoxqmCondition** out) {
  return w::create(out, __zoxqmCondition_Create);
}

extern "C" zoxqm_status _zoxqmCondition_CreateInBuffer(___zoxqmCondition* c, size_t size) {
  return w::createInBuffer(c, size, __zoxqmCondition_Create);
}

extern "C" zoxqm_status _zoxqmCondition_Destroy(___zoxqmCondition* c) {
  return w::destroy(c, __zoxqmCondition_Destroy);
}

extern "C" zoxqm_status _zoxqmCondition_Signal(___zoxqmCondition* c) {
  if (c == nullptr) return ZOXQM_INVALID_ARG;
  return __zoxqmCondition_Signal(w::resolve(c));
}

extern "C" zoxqm_status _zoxqmCondition_Broadcast(___zoxqmCondition* c) {
  if (c == nullptr) return ZOXQM_INVALID_ARG;
  return __zoxqmCondition_Broadcast(w::resolve(c));
}

extern "C" zoxqm_status _zoxqmCondition_Wait(___zoxqmCondition* c, ___zoxqmMutex* m) {
  if (c == nullptr || m == nullptr) return ZOXQM_INVALID_ARG;
  ___zoxqmMutex* held = w::resolve(m);
  assertHeldOnce(held);
  return __zoxqmCondition_Wait(w::resolve(c), held);
}

extern "C" zoxqm_status _zoxqmCondition_TimedWait(___zoxqmCondition* c, ___zoxqmMutex* m,
                                                  zoxqm_f64 waitTime) {
  if (c == nullptr || m == nullptr) return ZOXQM_INVALID_ARG;
  ___zoxqmMutex* held = w::resolve(m);
  // A wait that is already over (negative or NaN) keeps the lock as it is.
  if (waitTime >= 0) assertHeldOnce(held);
  return __zoxqmCondition_TimedWait(w::resolve(c), held, waitTime);
}
