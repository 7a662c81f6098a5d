// The pool's depot: lists of free chunks that threads' caches give back
// whole and take whole.
//
// A cache that gives back its returned chunks would otherwise put each one
// on its block's free list under the pool lock, and a cache that refills
// would take them off again one block at a time: with several threads
// making and freeing chunks, the lock is then held for hundreds of cache
// misses at a time and the threads queue for it. The depot keeps a list as
// it came, in a record of its own: a give-back and a refill exchange slot
// arrays with a depot record under the lock, whatever the list's length.
// The chunks go back to their blocks only for the passes that look at
// blocks (reclaim, dump) and for a get without a cache that found the
// blocks empty. The depot's chunks count as available.
#include <utility>

#include "libqm/containers/pool.h"
#include "libqm/containers/pool_internal.hpp"

namespace zoxqm::pool {
namespace {

// Spare depot records kept for the next give-back; more are freed.
constexpr zoxqm_u32 kSpareLists = 32;

// Exchanges the chunks (slot arrays) of two heap lists.
void SwapSlots(_zoxqmDpa a, _zoxqmDpa b) {
  std::swap(a->a, b->a);
  std::swap(a->nU, b->nU);
  std::swap(a->nA, b->nA);
}

bool HeapList(const __zoxqmDpa* d) { return d->dpaPool == nullptr && d->slotPool == nullptr; }

// An empty depot record: a spare, else a new one with room for `slots`
// (the array it hands back in exchange serves the same thread list again);
// nullptr without memory.
_zoxqmDpa TakeSpare(_zoxqmPoolRec_tag* p, zoxqm_u32 slots) {
  _zoxqmDpa spares = p->depotSpare;
  if (spares->nU > 0) {
    auto d = static_cast<_zoxqmDpa>(spares->a[--spares->nU]);
    spares->a[spares->nU] = nullptr;
    return d;
  }
  return _zoxqmDpa_Create(slots);
}

void KeepSpare(_zoxqmPoolRec_tag* p, _zoxqmDpa d) {
  d->nU = 0;
  if (p->depotSpare->nU >= kSpareLists || !_zoxqmDpa_Add(p->depotSpare, d)) _zoxqmDpa_Destroy(d);
}

}  // namespace

bool MakeDepot(_zoxqmPoolRec_tag* p) {
  p->depotFull = _zoxqmDpa_Create(8);
  p->depotSpare = _zoxqmDpa_Create(kSpareLists);  // never grows
  return p->depotFull != nullptr && p->depotSpare != nullptr;
}

bool Deposit(_zoxqmPoolRec_tag* p, _zoxqmDpa list) {
  const zoxqm_u32 n = list->nU;
  if (n == 0) return true;
  if (!HeapList(list)) return false;
  _zoxqmDpa d = TakeSpare(p, list->nA);
  if (d == nullptr) return false;
  // Room first, so that nothing can fail once the chunks moved.
  if (p->depotFull->nU == p->depotFull->nA && !_zoxqmDpa_Grow(p->depotFull, p->depotFull->nA)) {
    KeepSpare(p, d);
    return false;
  }
  SwapSlots(list, d);  // d has the chunks, list an empty array
  _zoxqmDpa_Add(p->depotFull, d);
  p->depotChunks += n;
  p->chunksAvailable += n;
  p->chunksReturned += n;
  return true;
}

bool Withdraw(_zoxqmPoolRec_tag* p, _zoxqmDpa out) {
  _zoxqmDpa full = p->depotFull;
  if (full->nU == 0 || out->nU != 0 || !HeapList(out)) return false;
  auto d = static_cast<_zoxqmDpa>(full->a[--full->nU]);
  full->a[full->nU] = nullptr;
  SwapSlots(out, d);  // out has the chunks, d its empty array
  KeepSpare(p, d);
  p->depotChunks -= out->nU;
  p->chunksAvailable -= out->nU;
  p->chunksIssued += out->nU;
  return true;
}

void* WithdrawOne(_zoxqmPoolRec_tag* p) {
  _zoxqmDpa full = p->depotFull;
  if (full->nU == 0) return nullptr;
  auto d = static_cast<_zoxqmDpa>(full->a[full->nU - 1]);
  void* chunk = d->a[--d->nU];
  d->a[d->nU] = nullptr;
  if (d->nU == 0) {
    full->a[--full->nU] = nullptr;
    KeepSpare(p, d);
  }
  --p->depotChunks;
  --p->chunksAvailable;
  ++p->chunksIssued;
  return chunk;
}

void DrainDepot(_zoxqmPoolRec_tag* p) {
  _zoxqmDpa full = p->depotFull;
  while (full->nU > 0) {
    auto d = static_cast<_zoxqmDpa>(full->a[--full->nU]);
    full->a[full->nU] = nullptr;
    for (zoxqm_u32 i = 0; i < d->nU; ++i) Relink(p, d->a[i], true);
    p->depotChunks -= d->nU;
    KeepSpare(p, d);
  }
}

void FreeDepot(_zoxqmPoolRec_tag* p) {
  for (_zoxqmDpa list : {p->depotFull, p->depotSpare}) {
    if (list == nullptr) continue;
    for (zoxqm_u32 i = 0; i < list->nU; ++i) _zoxqmDpa_Destroy(static_cast<_zoxqmDpa>(list->a[i]));
    _zoxqmDpa_Destroy(list);
  }
  p->depotFull = p->depotSpare = nullptr;
}

}  // namespace zoxqm::pool
