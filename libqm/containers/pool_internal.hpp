// Internals shared by the pool (pool.cpp) and its registry and thread caches
// (pool_cache.cpp).
#pragma once

#include <cstring>

#include "libqm/containers/pool.h"

namespace zoxqm::pool {

// The block address stored inside a chunk (NULL: not a pool's chunk). The
// offset need not be 8-aligned (key chunks), hence memcpy.
inline _zoxqmPoolBlockRec_tag* BlockOf(const _zoxqmPoolRec_tag* p, const void* chunk) {
  _zoxqmPoolBlockRec_tag* b;
  std::memcpy(&b, static_cast<const zoxqm_u8*>(chunk) + p->offset, sizeof b);
  return b;
}

// Under the pool lock: gives one chunk back to its block's free list. When
// `toFront`, a block whose free list was empty moves to the head of the block
// list, so the next refill finds it first.
void PutBack(_zoxqmPoolRec_tag* p, void* chunk, bool toFront);

// Under the pool lock: puts one chunk back on its block's free list without
// counting it (it is counted as available already: a depot chunk).
void Relink(_zoxqmPoolRec_tag* p, void* chunk, bool toFront);

// Under the pool lock: moves chunks into the thread list `out`: a list from
// the depot whole when `out` is empty and the depot has one, else from the
// blocks until it holds refreshCount or more, making blocks as needed. False
// when `out` stays empty.
bool Refill(_zoxqmPoolRec_tag* p, _zoxqmDpa out);

// The depot (pool_depot.cpp). MakeDepot: false without memory. Under the
// pool lock: Deposit hands over the chunks of a thread's list whole (the list
// is left empty; false, with nothing done, when it cannot be); Withdraw
// fills the empty thread list `out` with a deposited list (false when there
// is none); WithdrawOne takes one chunk (nullptr when the depot is empty);
// DrainDepot puts every deposited chunk back on its block. FreeDepot: at the
// pool's end.
bool MakeDepot(_zoxqmPoolRec_tag* p);
bool Deposit(_zoxqmPoolRec_tag* p, _zoxqmDpa list);
bool Withdraw(_zoxqmPoolRec_tag* p, _zoxqmDpa out);
void* WithdrawOne(_zoxqmPoolRec_tag* p);
void DrainDepot(_zoxqmPoolRec_tag* p);
void FreeDepot(_zoxqmPoolRec_tag* p);

// Under no lock: one chunk taken or returned with the pool lock held (threads
// without a cache).
void* LockedGet(_zoxqmPoolRec_tag* p);
void LockedReturn(_zoxqmPoolRec_tag* p, void* chunk);

// A chunk that no pool made: destroy callback, then free().
void ReleaseForeign(_zoxqmPoolRec_tag* p, void* chunk);

// The calling thread's cache, or nullptr when it has none (never registered,
// caches off, or the registry was remade since).
_zoxqmPoolLCRec_tag* LocalCache();

// Cache paths of Get and Return; false when the thread has no cache (the
// caller then takes the locked path).
bool CacheGet(_zoxqmPoolRec_tag* p, void** chunk);
bool CacheReturn(_zoxqmPoolRec_tag* p, void* chunk);

// Registry side of pool life: enter a new pool (gives its id), drop one
// reference (the last frees the pool), count a destruction.
bool RegisterPool(_zoxqmPoolRec_tag* p);
void ReleasePool(_zoxqmPoolRec_tag* p);
void CountDestroyed();

// Reclaim timers: makes the pool's timer on `queue` (its own reference
// included); destroys the pool's timer, whose completion drops that
// reference.
zoxqm_status ArmReclaimTimer(_zoxqmPoolCCRec_tag* r, _zoxqmPoolRec_tag* p, zoxqm_u32 queue);
void DisarmReclaimTimer(_zoxqmPoolRec_tag* p);
// The pool's reference count and reclaim timer, read under the registry
// lock.
zoxqm_u32 References(_zoxqmPoolRec_tag* p);
zoxqm_u32 ReclaimTimer(_zoxqmPoolRec_tag* p);

// Under the registry lock: writes the pool and its blocks to the diagnostics
// log.
void DumpPool(_zoxqmPoolRec_tag* p);

// Frees the pool's blocks (destroy callback on each initialised chunk), its
// lock and the record. No one may use it any more.
void FreePool(_zoxqmPoolRec_tag* p);

}  // namespace zoxqm::pool
