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
#include <type_traits>

#include "libqm/containers/pool.h"
#include "zoxqm/types.h"

namespace zoxqm {

// Size of the one-slot chunks that hold a single slot and the block pointer.
inline constexpr zoxqm_u32 kSingleSlotChunk = 16;

// Checks at compile time that a pooled record fills a chunk of `chunkSize`
// bytes with its block pointer in the last 8.
template <class T>
constexpr bool FitsChunk(size_t chunkSize) {
  return std::is_standard_layout_v<T> && sizeof(T) == chunkSize &&
         offsetof(T, block) == chunkSize - sizeof(void*);
}

// A zeroed record of type T from `pool`, or from the heap when pool is NULL.
// nullptr when out of memory.
template <class T>
T* NewRecord(_zoxqmPool pool) {
  if (pool == nullptr) return static_cast<T*>(std::calloc(1, sizeof(T)));
  void* chunk = _zoxqmPool_Get(pool);
  if (chunk != nullptr) std::memset(chunk, 0, offsetof(T, block));
  return static_cast<T*>(chunk);
}

// Gives a record made by NewRecord back to where it came from.
template <class T>
void FreeRecord(_zoxqmPool pool, T* rec) {
  if (pool != nullptr) {
    _zoxqmPool_Return(pool, rec);
  } else {
    std::free(rec);
  }
}

// A zeroed array of n slots of type T (pointers). A one-slot array comes from
// slotPool when one is given.
template <class T>
T* NewSlotArray(_zoxqmPool slotPool, zoxqm_u32 n) {
  static_assert(sizeof(T) + sizeof(void*) <= kSingleSlotChunk);
  if (slotPool == nullptr || n != 1) {
    return static_cast<T*>(std::calloc(n, sizeof(T)));
  }
  void* chunk = _zoxqmPool_Get(slotPool);
  if (chunk != nullptr) std::memset(chunk, 0, sizeof(T));
  return static_cast<T*>(chunk);
}

template <class T>
void FreeSlotArray(_zoxqmPool slotPool, T* slots, zoxqm_u32 n) {
  if (slotPool != nullptr && n == 1) {
    _zoxqmPool_Return(slotPool, slots);
  } else {
    std::free(slots);
  }
}

// Makes a container pool of 100-chunk blocks, one block at creation, refill
// 10, block pointer in the last 8 bytes.
inline _zoxqmPool NewContainerPool(zoxqm_u32 chunkSize) {
  return _zoxqmPool_Create(100, chunkSize, chunkSize - zoxqm_u32{sizeof(void*)}, nullptr, nullptr,
                           1, 10);
}

}  // namespace zoxqm
