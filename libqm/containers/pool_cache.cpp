// The pool registry and the per-thread caches.
//
// Every pool is entered in one process-wide registry under an id that is
// never reused, and every registered thread keeps, per pool id, a list of
// chunks to hand out (filled refreshCount at a time under the pool lock) and
// a list of chunks it returned (given back under the pool lock at the 256th
// return). A destroyed pool is never touched through a cache: a thread gives
// chunks back only to pools it finds in the registry, holding a reference
// while it does, and drops the lists of pools that are gone at its next sweep.

#include <atomic>
#include <cstdlib>

#include "libqm/containers/pool.h"
#include "libqm/containers/pool_internal.hpp"
#include "libqm/lib_hooks.h"
#include "libqm/platform/derror.h"
#include "libqm/platform/qm_attr.h"
#include "libqm/platform/sd_lock.hpp"
#include "libqm/platform/test_time_scale.h"
#include "zoxqm/event.h"

namespace zoxqm::pool {
namespace {

std::atomic<_zoxqmPoolCCRec_tag*> gRegistry{nullptr};
// Bumped whenever a registry is made, so that a thread's cache made for an
// earlier registry is never used with a later one.
std::atomic<zoxqm_u32> gGeneration{0};
_zoxqmThreadOnce gCreateOnce = ZOXQM_THREAD_ONCE_INIT;
___zoxqmMutex* gCreateLock = nullptr;  // serialises CreateCC and DestroyCC

// The calling thread's cache and the registry generation it was made for, in
// one thread-local record so that the hot path makes one TLS access.
struct ThreadSlot {
  _zoxqmPoolLCRec_tag* cache = nullptr;
  zoxqm_u32 generation = 0;
};
ZOXQM_TLS_HOT thread_local ThreadSlot tSlot;

void MakeCreateLock() {
  if (_zoxqmMutex_Create(&gCreateLock) != ZOXQM_OK) gCreateLock = nullptr;
}

zoxqm_u32 LoadDeleteCount(_zoxqmPoolCCRec_tag* r) {
  return std::atomic_ref<zoxqm_u32>(r->deleteCount).load(std::memory_order_acquire);
}

// The pool of `id` with a reference held, or nullptr when it is gone.
_zoxqmPoolRec_tag* LookupRef(_zoxqmPoolCCRec_tag* r, zoxqm_u32 id) {
  MutexLock lock(r->lock);
  void* p = nullptr;
  if (_zoxqmU32Hash_Get(r->pools, id, &p) != ZOXQM_OK) return nullptr;
  ++static_cast<_zoxqmPoolRec_tag*>(p)->refCount;
  return static_cast<_zoxqmPoolRec_tag*>(p);
}

// Gives every chunk of `list` back to pool p: the list whole to the depot,
// or each chunk to its block when the depot cannot take it.
void GiveBack(_zoxqmPoolRec_tag* p, _zoxqmDpa list) {
  MutexLock lock(p->lock);
  if (Deposit(p, list)) return;
  for (zoxqm_u32 i = 0; i < list->nU; ++i) PutBack(p, list->a[i], true);
}

void ClearList(_zoxqmDpa list) {
  std::memset(list->a, 0, list->nU * sizeof(void*));
  list->nU = 0;
}

// Returns the thread's released chunks to their pools; a full flush (thread
// end) also gives back the chunks it holds for handing out and drops every
// list. Lists of pools that no longer exist are dropped.
void Flush(_zoxqmPoolLCRec_tag* c, bool full) {
  _zoxqmPoolCCRec_tag* r = gRegistry.load(std::memory_order_acquire);
  if (r == nullptr) return;
  _zoxqmU32HashIterator it;
  zoxqm_u32 id;
  void* v;
  _zoxqmU32Hash_IteratorInit(c->releasedChunks, &it);
  while (_zoxqmU32Hash_Next(&it, &id, &v)) {
    auto list = static_cast<_zoxqmDpa>(v);
    _zoxqmPoolRec_tag* p = LookupRef(r, id);
    if (p != nullptr) {
      GiveBack(p, list);
      ReleasePool(p);
    }
    if (p == nullptr || full) {
      _zoxqmDpa_Destroy(list);
      _zoxqmU32Hash_RemoveCurrent(&it);
      if (id < ZOXQM_POOL_DIRECT_IDS) c->directReleased[id] = nullptr;
    } else {
      ClearList(list);
    }
  }
  const zoxqm_u32 deleted = LoadDeleteCount(r);
  if (full || deleted != c->deleteCount) {
    c->deleteCount = deleted;
    _zoxqmU32Hash_IteratorInit(c->chunksAvailable, &it);
    while (_zoxqmU32Hash_Next(&it, &id, &v)) {
      auto list = static_cast<_zoxqmDpa>(v);
      _zoxqmPoolRec_tag* p = LookupRef(r, id);
      if (p != nullptr) {
        if (full) GiveBack(p, list);
        ReleasePool(p);
      }
      if (p == nullptr || full) {
        _zoxqmDpa_Destroy(list);
        _zoxqmU32Hash_RemoveCurrent(&it);
        if (id < ZOXQM_POOL_DIRECT_IDS) c->directAvailable[id] = nullptr;
      }
    }
  }
  c->allReleasedCount = 0;
}

// Frees a cache and its lists without giving anything back.
void FreeCache(_zoxqmPoolLCRec_tag* c) {
  for (_zoxqmU32Hash h : {c->chunksAvailable, c->releasedChunks}) {
    if (h == nullptr) continue;
    _zoxqmU32HashIterator it;
    void* v;
    _zoxqmU32Hash_IteratorInit(h, &it);
    while (_zoxqmU32Hash_Next(&it, nullptr, &v)) {
      _zoxqmDpa_Destroy(static_cast<_zoxqmDpa>(v));
    }
    _zoxqmU32Hash_Destroy(h);
  }
  std::free(c);
}

// Thread end: the key's destructor with the thread's cache.
void ThreadExit(void* value) {
  auto* c = static_cast<_zoxqmPoolLCRec_tag*>(value);
  if (c == nullptr) return;
  if (c == tSlot.cache && tSlot.generation == gGeneration.load()) Flush(c, true);
  FreeCache(c);
  tSlot.cache = nullptr;
}

// The thread's list for pool p in `table` (and `direct`, its table by small
// id), made with room for refreshCount on first use; nullptr when it cannot
// be made. Out of line: the inline path below takes the lists of the
// library's own pools.
__attribute__((noinline)) _zoxqmDpa ListForSlow(_zoxqmU32Hash table, _zoxqmDpa* direct,
                                                _zoxqmPoolRec_tag* p) {
  const bool small = p->id < ZOXQM_POOL_DIRECT_IDS;
  void* v;
  if (_zoxqmU32Hash_Get(table, p->id, &v) == ZOXQM_OK) {
    if (small) direct[p->id] = static_cast<_zoxqmDpa>(v);
    return static_cast<_zoxqmDpa>(v);
  }
  _zoxqmDpa list = _zoxqmDpa_Create(p->refreshCount);
  if (list == nullptr) return nullptr;
  if (_zoxqmU32Hash_Set(table, p->id, list) != ZOXQM_OK) {
    _zoxqmDpa_Destroy(list);
    return nullptr;
  }
  if (small) direct[p->id] = list;
  return list;
}

// Every get and return of every message passes here: the list of a pool
// with a small id is read from its slot without a call.
inline _zoxqmDpa ListFor(_zoxqmU32Hash table, _zoxqmDpa* direct, _zoxqmPoolRec_tag* p) {
  if (p->id < ZOXQM_POOL_DIRECT_IDS && direct[p->id] != nullptr) return direct[p->id];
  return ListForSlow(table, direct, p);
}

// The thread's list of chunks it returned to pool p, or nullptr when it has
// none.
_zoxqmDpa ReleasedList(_zoxqmPoolLCRec_tag* c, _zoxqmPoolRec_tag* p) {
  if (p->id < ZOXQM_POOL_DIRECT_IDS) return c->directReleased[p->id];
  void* v;
  return _zoxqmU32Hash_Get(c->releasedChunks, p->id, &v) == ZOXQM_OK ? static_cast<_zoxqmDpa>(v)
                                                                     : nullptr;
}

}  // namespace

namespace {

// LocalCache() for the gets and returns of this file: the exported one is
// a call each time (a shared library's global function is not inlined
// within it), and a get or return is a few dozen instructions in all.
inline _zoxqmPoolLCRec_tag* ThisThreadCache() {
  const ThreadSlot& slot = tSlot;  // one look-up of the thread's record
  if (slot.cache == nullptr || slot.generation != gGeneration.load(std::memory_order_relaxed))
    return nullptr;
  return slot.cache;
}

}  // namespace

_zoxqmPoolLCRec_tag* LocalCache() { return ThisThreadCache(); }

namespace {

// A chunk handed out now is written at once, and its lines are often still
// in another thread's cache (a message made here, read and freed by a
// dispatcher): writing them waits for each line, and the first locked
// instruction after the writes waits for them all. The next chunk of the
// same list is asked for, for writing, as this one is handed out, so its
// lines are on their way while the caller works.
inline void PrefetchNext(_zoxqmDpa list, const _zoxqmPoolRec_tag* p) {
  if (list->nU == 0) return;
  constexpr zoxqm_u32 kLines = 8;
  const auto* next = static_cast<const char*>(list->a[list->nU - 1]);
  const zoxqm_u32 bytes =
      p->writeAhead != 0 && p->writeAhead < p->realChunkSize ? p->writeAhead : p->realChunkSize;
  const zoxqm_u32 lines = (bytes + 63) / 64 < kLines ? (bytes + 63) / 64 : kLines;
  // The compiler emits no write prefetch for the baseline x86-64 target;
  // processors without the instruction treat it as a no-op.
  for (zoxqm_u32 i = 0; i < lines; ++i) asm volatile("prefetchw %0" : : "m"(next[i * 64]));
}

}  // namespace

bool CacheGet(_zoxqmPoolRec_tag* p, void** chunk) {
  _zoxqmPoolLCRec_tag* c = ThisThreadCache();
  if (c == nullptr) return false;
  if (c->allReleasedCount > 0) {
    _zoxqmDpa released = ReleasedList(c, p);
    if (released != nullptr && released->nU > 0) {
      *chunk = released->a[--released->nU];
      released->a[released->nU] = nullptr;
      --c->allReleasedCount;
      PrefetchNext(released, p);
      return true;
    }
  }
  _zoxqmDpa list = ListFor(c->chunksAvailable, c->directAvailable, p);
  if (list == nullptr) return false;
  if (list->nU == 0) {
    MutexLock lock(p->lock);
    Refill(p, list);
  }
  *chunk = nullptr;
  if (list->nU > 0) {
    *chunk = list->a[--list->nU];
    list->a[list->nU] = nullptr;
    PrefetchNext(list, p);
  }
  return true;
}

bool CacheReturn(_zoxqmPoolRec_tag* p, void* chunk) {
  _zoxqmPoolLCRec_tag* c = ThisThreadCache();
  if (c == nullptr) return false;
  _zoxqmDpa list = ListFor(c->releasedChunks, c->directReleased, p);
  if (list == nullptr) return false;  // given back under the pool lock
  // A list with room takes the chunk in place; a full one grows (or, out
  // of memory, flushes) through the array's own add.
  if (list->nU < list->nA) {
    list->a[list->nU++] = chunk;
  } else if (!_zoxqmDpa_Add(list, chunk)) {
    Flush(c, false);
    list = ListFor(c->releasedChunks, c->directReleased, p);
    if (list == nullptr || !_zoxqmDpa_Add(list, chunk)) return false;
  }
  if (++c->allReleasedCount >= ZOXQM_POOL_FLUSH_RETURNS) Flush(c, false);
  return true;
}

bool RegisterPool(_zoxqmPoolRec_tag* p) {
  if (_zoxqmPool_CreateCC(ZOXQM_TRUE) != ZOXQM_OK) return false;
  _zoxqmPoolCCRec_tag* r = gRegistry.load(std::memory_order_acquire);
  zoxqm_u32 queue;
  {
    MutexLock lock(r->lock);
    p->id = r->poolCount++;
    if (_zoxqmU32Hash_Set(r->pools, p->id, p) != ZOXQM_OK) return false;
    queue = r->reclaimQueue;
  }
  if (queue == 0) return true;
  if (ArmReclaimTimer(r, p, queue) == ZOXQM_OK) return true;
  MutexLock lock(r->lock);
  _zoxqmU32Hash_Remove(r->pools, p->id, nullptr);
  return false;
}

namespace {

void ReclaimTick(zoxqmEvent, zoxqmMsg, void* pool) {
  _zoxqmPool_Reclaim(static_cast<_zoxqmPool>(pool));
}

// The timer's reference goes once no firing of it can run any more.
void ReclaimTimerGone(zoxqmEvent, void* pool) {
  ReleasePool(static_cast<_zoxqmPoolRec_tag*>(pool));
}

void DestroyReclaimTimer(_zoxqmPoolRec_tag* p, zoxqm_u32 timer) {
  if (timer != 0 && zoxqmEvent_DestroyEx(timer, ReclaimTimerGone) != ZOXQM_OK)
    ReleasePool(p);  // gone already (no completion will come)
}

}  // namespace

// The timer is made with no registry lock held (making it takes the event
// layer's locks); the pool keeps it only when timers are still running on
// the same queue, else it goes again at once.
zoxqm_status ArmReclaimTimer(_zoxqmPoolCCRec_tag* r, _zoxqmPoolRec_tag* p, zoxqm_u32 queue) {
  zoxqmEvent timer = 0;
  // On the test scale, so that a test of memory coming back after a burst
  // waits for the two passes in seconds rather than two minutes.
  const zoxqm_status s = zoxqmEvent_CreateTimer(&timer, queue, ReclaimTick,
                                                _zoxqm_TestScaled(ZOXQM_POOL_RECLAIM_INTERVAL), p);
  if (s != ZOXQM_OK) return s;
  {
    MutexLock lock(r->lock);
    ++p->refCount;
    if (r->reclaimQueue == queue && p->reclaimTimer == 0) {
      p->reclaimTimer = timer;
      return ZOXQM_OK;
    }
  }
  DestroyReclaimTimer(p, timer);
  return ZOXQM_OK;
}

zoxqm_u32 References(_zoxqmPoolRec_tag* p) {
  _zoxqmPoolCCRec_tag* r = gRegistry.load(std::memory_order_acquire);
  MutexLock lock(r != nullptr ? r->lock : nullptr);
  return p->refCount;
}

zoxqm_u32 ReclaimTimer(_zoxqmPoolRec_tag* p) {
  _zoxqmPoolCCRec_tag* r = gRegistry.load(std::memory_order_acquire);
  MutexLock lock(r != nullptr ? r->lock : nullptr);
  return p->reclaimTimer;
}

void DisarmReclaimTimer(_zoxqmPoolRec_tag* p) {
  _zoxqmPoolCCRec_tag* r = gRegistry.load(std::memory_order_acquire);
  if (r == nullptr) return;
  zoxqm_u32 timer;
  {
    MutexLock lock(r->lock);
    timer = p->reclaimTimer;
    p->reclaimTimer = 0;
  }
  DestroyReclaimTimer(p, timer);
}

void ReleasePool(_zoxqmPoolRec_tag* p) {
  _zoxqmPoolCCRec_tag* r = gRegistry.load(std::memory_order_acquire);
  bool last;
  {
    MutexLock lock(r != nullptr ? r->lock : nullptr);
    last = --p->refCount == 0;
    if (last && r != nullptr) _zoxqmU32Hash_Remove(r->pools, p->id, nullptr);
  }
  if (last) FreePool(p);
}

void CountDestroyed() {
  _zoxqmPoolCCRec_tag* r = gRegistry.load(std::memory_order_acquire);
  if (r != nullptr) {
    std::atomic_ref<zoxqm_u32>(r->deleteCount).fetch_add(1, std::memory_order_acq_rel);
  }
}

}  // namespace zoxqm::pool

using namespace zoxqm::pool;

extern "C" {

zoxqm_status _zoxqmPool_CreateCC(zoxqm_bool useLocalCaches) {
  if (gRegistry.load(std::memory_order_acquire) != nullptr) return ZOXQM_OK;
  if (_zoxqmThread_Once(&gCreateOnce, MakeCreateLock) != ZOXQM_OK || gCreateLock == nullptr) {
    return ZOXQM_NO_MEMORY;
  }
  zoxqm::MutexLock create(gCreateLock);
  if (gRegistry.load(std::memory_order_acquire) != nullptr) return ZOXQM_OK;
  auto* r = static_cast<_zoxqmPoolCCRec_tag*>(std::calloc(1, sizeof(_zoxqmPoolCCRec_tag)));
  if (r == nullptr) return ZOXQM_NO_MEMORY;
  r->useLocalCaches = useLocalCaches ? ZOXQM_TRUE : ZOXQM_FALSE;
  r->pools = _zoxqmU32Hash_Create(128);
  if (r->pools == nullptr || _zoxqmMutex_Create(&r->lock) != ZOXQM_OK) {
    _zoxqmU32Hash_Destroy(r->pools);
    std::free(r);
    return ZOXQM_NO_MEMORY;
  }
  if (_zoxqmThreadLocal_CreateEx(&r->key, ThreadExit) != ZOXQM_OK) {
    _zoxqmMutex_Destroy(r->lock);
    _zoxqmU32Hash_Destroy(r->pools);
    std::free(r);
    return ZOXQM_NO_MEMORY;
  }
  gGeneration.fetch_add(1);
  gRegistry.store(r, std::memory_order_release);
  return ZOXQM_OK;
}

void _zoxqmPool_DestroyCC(void) {
  if (gCreateLock == nullptr) return;
  zoxqm::MutexLock create(gCreateLock);
  _zoxqmPoolCCRec_tag* r = gRegistry.load(std::memory_order_acquire);
  if (r == nullptr) return;
  if (_zoxqmPoolLCRec_tag* c = LocalCache()) {
    // The pools go below: the cached chunks go with them. Clearing a key
    // this module made cannot fail.
    (void)_zoxqmThreadLocal_Set(r->key, nullptr);
    FreeCache(c);
    tSlot.cache = nullptr;
  }
  gRegistry.store(nullptr, std::memory_order_release);
  _zoxqmU32HashIterator it;
  void* v;
  _zoxqmU32Hash_IteratorInit(r->pools, &it);
  while (_zoxqmU32Hash_Next(&it, nullptr, &v)) {
    FreePool(static_cast<_zoxqmPoolRec_tag*>(v));
  }
  _zoxqmU32Hash_Destroy(r->pools);
  _zoxqmThreadLocal_Destroy(r->key);
  _zoxqmMutex_Destroy(r->lock);
  std::free(r);
}

zoxqm_status _zoxqmPool_RegisterThread(void) {
  const zoxqm_status s = _zoxqmPool_CreateCC(ZOXQM_TRUE);
  if (s != ZOXQM_OK) return s;
  _zoxqmPoolCCRec_tag* r = gRegistry.load(std::memory_order_acquire);
  if (!r->useLocalCaches || LocalCache() != nullptr) {
    return ZOXQM_OK;
  }
  auto* c = static_cast<_zoxqmPoolLCRec_tag*>(std::calloc(1, sizeof(_zoxqmPoolLCRec_tag)));
  if (c == nullptr) return ZOXQM_NO_MEMORY;
  c->chunksAvailable = _zoxqmU32Hash_Create(128);
  c->releasedChunks = _zoxqmU32Hash_Create(128);
  if (c->chunksAvailable == nullptr || c->releasedChunks == nullptr ||
      _zoxqmThreadLocal_Set(r->key, c) != ZOXQM_OK) {
    FreeCache(c);
    return ZOXQM_NO_MEMORY;
  }
  c->deleteCount = LoadDeleteCount(r);
  tSlot.cache = c;
  tSlot.generation = gGeneration.load();
  return ZOXQM_OK;
}

void _zoxqmPool_EnsureThreadCache(void) {
  // Called on every send: the inline look, not the exported call.
  if (ThisThreadCache() == nullptr)
    (void)_zoxqmPool_RegisterThread();  // without one the locks serve
}

void _zoxqmPool_UnregisterThread(void) {
  _zoxqmPoolLCRec_tag* c = LocalCache();
  if (c == nullptr) return;
  if (const QmLibraryHooks* hooks = qmlibHooks(); hooks != nullptr && hooks->threadLeaving)
    hooks->threadLeaving();
  Flush(c, true);
  if (_zoxqmPoolCCRec_tag* r = gRegistry.load(std::memory_order_acquire)) {
    (void)_zoxqmThreadLocal_Set(r->key, nullptr);  // clearing our own key cannot fail
  }
  FreeCache(c);
  tSlot.cache = nullptr;
}

void* _zoxqmPool_ThreadHook(_zoxqmThreadEntry func, void* arg) {
  _zoxqmPool_RegisterThread();  // without a cache the thread uses the locks
  void* result = func(arg);
  _zoxqmPool_UnregisterThread();
  return result;
}

zoxqm_status _zoxqmPool_StartReclaimTimers(zoxqm_u32 queue) {
  _zoxqmPoolCCRec_tag* r = gRegistry.load(std::memory_order_acquire);
  if (r == nullptr) return ZOXQM_NOT_INITIALIZED;
  if (queue == 0) return ZOXQM_INVALID_ARG;
  // The pools without a timer, each held by a reference while it is armed.
  _zoxqmDpa pools = nullptr;
  {
    zoxqm::MutexLock lock(r->lock);
    if (r->reclaimQueue != 0) return ZOXQM_NOT_PERMITTED;
    pools = _zoxqmDpa_Create(r->pools->nU > 0 ? r->pools->nU : 1);
    if (pools == nullptr) return ZOXQM_NO_MEMORY;
    r->reclaimQueue = queue;
    _zoxqmU32HashIterator it;
    void* v;
    _zoxqmU32Hash_IteratorInit(r->pools, &it);
    while (_zoxqmU32Hash_Next(&it, nullptr, &v)) {
      auto* p = static_cast<_zoxqmPoolRec_tag*>(v);
      if (p->reclaimTimer == 0 && _zoxqmDpa_Add(pools, p)) ++p->refCount;
    }
  }
  zoxqm_status s = ZOXQM_OK;
  for (zoxqm_u32 i = 0; i < pools->nU; ++i) {
    auto* p = static_cast<_zoxqmPoolRec_tag*>(pools->a[i]);
    if (s == ZOXQM_OK) s = ArmReclaimTimer(r, p, queue);
    ReleasePool(p);
  }
  _zoxqmDpa_Destroy(pools);
  return s;
}

void _zoxqmPool_StopReclaimTimers(void) {
  _zoxqmPoolCCRec_tag* r = gRegistry.load(std::memory_order_acquire);
  if (r == nullptr) return;
  // (pool, timer) pairs taken from the pools under the lock; each pool stays
  // alive through its timer's reference until the timer is destroyed.
  _zoxqmDpa work = nullptr;
  {
    zoxqm::MutexLock lock(r->lock);
    work = _zoxqmDpa_Create(r->pools->nU > 0 ? 2 * r->pools->nU : 2);
    if (work == nullptr) {
      _zoxqm_derror("Failed to allocate memory - stop reclaim timers");
      return;
    }
    r->reclaimQueue = 0;
    _zoxqmU32HashIterator it;
    void* v;
    _zoxqmU32Hash_IteratorInit(r->pools, &it);
    while (_zoxqmU32Hash_Next(&it, nullptr, &v)) {
      auto* p = static_cast<_zoxqmPoolRec_tag*>(v);
      if (p->reclaimTimer == 0) continue;
      // Room was made for every pool, so these adds cannot fail.
      _zoxqmDpa_Add(work, p);
      _zoxqmDpa_Add(work, reinterpret_cast<void*>(static_cast<uintptr_t>(p->reclaimTimer)));
      p->reclaimTimer = 0;
    }
  }
  for (zoxqm_u32 i = 0; i + 1 < work->nU; i += 2)
    DestroyReclaimTimer(static_cast<_zoxqmPoolRec_tag*>(work->a[i]),
                        static_cast<zoxqm_u32>(reinterpret_cast<uintptr_t>(work->a[i + 1])));
  _zoxqmDpa_Destroy(work);
}

void _zoxqmPool_DumpAll(void) {
  _zoxqmPoolCCRec_tag* r = gRegistry.load(std::memory_order_acquire);
  if (r == nullptr) return;
  zoxqm::MutexLock lock(r->lock);
  for (zoxqm_u32 id = 0; id < r->poolCount; ++id) {
    void* p;
    if (_zoxqmU32Hash_Get(r->pools, id, &p) == ZOXQM_OK) {
      DumpPool(static_cast<_zoxqmPoolRec_tag*>(p));
    }
  }
}

}  // extern "C"
