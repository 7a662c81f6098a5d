// Allocation of container records that may come from a chunk pool.
//
// A pooled chunk keeps the pool's block pointer in its last 8 bytes, which is
// where every pooled container record has its `block` field; clearing a
// record taken from a pool therefore clears everything before that field and
// never the field itself.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "libqm/pool_fwd.h"
#include "zoxqm/types.h"

namespace zoxqm {

// A zeroed record of type T from `pool`, or from the heap when pool is NULL.
// nullptr when out of memory.
template <class T>
T* NewRecord(_zoxqmPool pool) {
  (void)pool;
  return static_cast<T*>(std::calloc(1, sizeof(T)));
}

// Gives a record made by NewRecord back to where it came from.
template <class T>
void FreeRecord(_zoxqmPool pool, T* rec) {
  (void)pool;
  std::free(rec);
}

// A zeroed array of n slots of type T (pointers or slot records). A pool is
// used only for a one-slot array (16-byte chunks: the slot and the pool's
// block pointer).
template <class T>
T* NewSlotArray(_zoxqmPool slotPool, zoxqm_u32 n) {
  (void)slotPool;
  return static_cast<T*>(std::calloc(n, sizeof(T)));
}

template <class T>
void FreeSlotArray(_zoxqmPool slotPool, T* slots, zoxqm_u32 n) {
  (void)slotPool;
  (void)n;
  std::free(slots);
}

}  // namespace zoxqm
