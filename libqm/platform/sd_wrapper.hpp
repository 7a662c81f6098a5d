// Storage rules shared by the mutex and condition wrappers: a wrapper lives
// on the heap (flag ZOXQM_WRAPPER_ALLOCATED), in place in caller storage, or
// behind a pointer kept in caller storage that is too small for it (flag
// ZOXQM_WRAPPER_INDIRECT). Caller storage may be smaller than the wrapper
// type, so its two words are read and written with memcpy only.
#pragma once

#include <stdlib.h>
#include <string.h>

#include <cstddef>

#include "libqm/platform/sd_thread.h"

namespace zoxqm::wrapper {

// The indirect pointer sits in the word after `flags`.
inline constexpr size_t kIndirectSlot = 8;
static_assert(offsetof(___zoxqmMutex, mutex) == kIndirectSlot);
static_assert(offsetof(___zoxqmCondition, condition) == kIndirectSlot);
static_assert(kIndirectSlot + sizeof(void*) == ZOXQM_WRAPPER_MIN_BUFFER);

inline zoxqm_u32 flagsOf(const void* w) {
  zoxqm_u32 f;
  memcpy(&f, w, sizeof f);
  return f;
}

// The wrapper that holds the pthread object: `w` itself or its heap part.
template <class W>
W* resolve(W* w) {
  if (!(flagsOf(w) & ZOXQM_WRAPPER_INDIRECT)) return w;
  W* heap;
  memcpy(&heap, reinterpret_cast<const char*>(w) + kIndirectSlot, sizeof heap);
  return heap;
}

// Allocates a zeroed wrapper and builds it with init().
template <class W>
zoxqm_status create(W** out, zoxqm_status (*init)(W*)) {
  if (out == nullptr) return ZOXQM_INVALID_ARG;
  W* w = static_cast<W*>(calloc(1, sizeof(W)));
  if (w == nullptr) return ZOXQM_NO_MEMORY;
  const zoxqm_status s = init(w);
  if (s != ZOXQM_OK) {
    free(w);
    return s;
  }
  w->flags = ZOXQM_WRAPPER_ALLOCATED;
  *out = w;
  return ZOXQM_OK;
}

// Builds a wrapper in `size` bytes at `w`: in place when they suffice,
// else behind a pointer to a heap wrapper.
template <class W>
zoxqm_status createInBuffer(W* w, size_t size, zoxqm_status (*init)(W*)) {
  if (w == nullptr || size < ZOXQM_WRAPPER_MIN_BUFFER) return ZOXQM_INVALID_ARG;
  memset(static_cast<void*>(w), 0, size);
  if (size >= sizeof(W)) return init(w);
  W* heap = nullptr;
  const zoxqm_status s = create(&heap, init);
  if (s != ZOXQM_OK) return s;
  const zoxqm_u32 flags = ZOXQM_WRAPPER_INDIRECT;
  memcpy(static_cast<void*>(w), &flags, sizeof flags);
  memcpy(reinterpret_cast<char*>(w) + kIndirectSlot, &heap, sizeof heap);
  return ZOXQM_OK;
}

// Tears the pthread object down with fini() and frees the heap wrapper, if
// any; caller storage stays. A failing fini() keeps everything.
template <class W>
zoxqm_status destroy(W* w, zoxqm_status (*fini)(W*)) {
  if (w == nullptr) return ZOXQM_INVALID_ARG;
  W* target = resolve(w);
  const zoxqm_status s = fini(target);
  if (s != ZOXQM_OK) return s;
  if (flagsOf(target) & ZOXQM_WRAPPER_ALLOCATED) free(target);
  return ZOXQM_OK;
}

}  // namespace zoxqm::wrapper
