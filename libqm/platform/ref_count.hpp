// Reference counts in the header, so that every retain and release of a
// message or buffer compiles to one instruction at its caller instead of a
// call into the platform layer (a delivery takes and drops several).
//
// A shared count (`shared` true: the record crosses threads) changes with
// one atomic read-modify-write; the drop orders the holder's earlier writes
// before whoever sees 0. A private count is a plain read-modify-write, safe
// only under some other lock or on one thread.
#ifndef ZOXQM_LIBQM_PLATFORM_REF_COUNT_HPP
#define ZOXQM_LIBQM_PLATFORM_REF_COUNT_HPP

#include "zoxqm/types.h"

namespace zoxqm::refcount {

// Adds 1 and returns the new count.
inline zoxqm_u32 add(zoxqm_u32* counter, bool shared) {
  if (!shared) return ++*counter;
  return __atomic_add_fetch(counter, 1, __ATOMIC_RELAXED);
}

// Subtracts 1 and returns the new count.
inline zoxqm_u32 drop(zoxqm_u32* counter, bool shared) {
  if (!shared) return --*counter;
  return __atomic_sub_fetch(counter, 1, __ATOMIC_ACQ_REL);
}

}  // namespace zoxqm::refcount

#endif  // ZOXQM_LIBQM_PLATFORM_REF_COUNT_HPP
