// Dynamic pointer array: a growable vector of untyped, non-NULL pointers,
// unordered (constant-time remove by moving the last item) or kept sorted by a
// caller's comparison (binary search, ordered insert and remove).

#include "libqm/containers/dpa.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "libqm/containers/chunk_alloc.hpp"

namespace {

// Pointer order used when the caller gives no comparison.
int ComparePointers(const void* a, const void* b) {
  // Unrelated pointers have no guaranteed order under <, so the addresses are compared as
  // integers. The result comes from comparisons because a 64-bit difference may not fit in an int.
  const auto x = reinterpret_cast<std::uintptr_t>(a);
  const auto y = reinterpret_cast<std::uintptr_t>(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

// True when the slot array is one chunk of the slot pool.
bool SlotsArePooled(const __zoxqmDpa* d) { return d->slotPool != nullptr && d->nA == 1; }

// Picks pool or heap from slotPool and nA, so nA must still hold the count the array was allocated
// with when this runs.
void FreeSlots(__zoxqmDpa* d) {
  if (d->a != nullptr) zoxqm::FreeSlotArray(d->slotPool, d->a, d->nA);
  d->a = nullptr;
}

// Pool chunk sizes that pooled arrays are made for.
static_assert(zoxqm::FitsChunk<__zoxqmDpa>(40));

}  // namespace

extern "C" {

_zoxqmDpa _zoxqmDpa_CreatePooled(zoxqm_u32 initialSlots, _zoxqmPool dpaPool, _zoxqmPool slotPool) {
  // An array never starts with zero slots: Add grows by a multiple of nA, and twice zero would add
  // no room.
  if (initialSlots == 0) initialSlots = 1;
  auto* d = zoxqm::NewRecord<__zoxqmDpa>(dpaPool);
  if (d == nullptr) return nullptr;
  // Both pools are remembered because Destroy and Grow later decide from them where the memory
  // goes back to.
  d->dpaPool = dpaPool;
  d->slotPool = slotPool;
  d->a = zoxqm::NewSlotArray<void*>(slotPool, initialSlots);
  if (d->a == nullptr) {
    // The record is released by hand, since it has no slot array yet for Destroy to free.
    zoxqm::FreeRecord(dpaPool, d);
    return nullptr;
  }
  d->nA = initialSlots;
  return d;
}

_zoxqmDpa _zoxqmDpa_Create(zoxqm_u32 initialSlots) {
  return _zoxqmDpa_CreatePooled(initialSlots, nullptr, nullptr);
}

_zoxqmDpa _zoxqmDpa_Destroy(_zoxqmDpa d) {
  if (d == nullptr) return nullptr;
  // Slots go first, because finding their origin reads fields of the record.
  FreeSlots(d);
  zoxqm::FreeRecord(d->dpaPool, d);
  return nullptr;
}

zoxqm_bool _zoxqmDpa_Grow(_zoxqmDpa d, zoxqm_u32 growby) {
  if (d == nullptr || d->a == nullptr) return ZOXQM_FALSE;
  // The sum is taken in 64 bits so that it cannot wrap before the limit check, which keeps the
  // byte size of the array within 32 bits.
  const zoxqm_u64 want = static_cast<zoxqm_u64>(d->nA) + growby;
  if (want > UINT32_MAX / sizeof(void*)) return ZOXQM_FALSE;
  const auto newCount = static_cast<zoxqm_u32>(want);
  void** grown;
  if (SlotsArePooled(d)) {
    // A pool chunk cannot be passed to realloc, so its slot is copied to a heap block. The chunk
    // is returned only after the allocation succeeded, and before nA changes.
    grown = static_cast<void**>(std::malloc(newCount * sizeof(void*)));
    if (grown == nullptr) return ZOXQM_FALSE;
    std::memcpy(grown, d->a, d->nA * sizeof(void*));
    FreeSlots(d);
  } else {
    // A failed realloc leaves the old block valid, and d->a is not yet overwritten, so the array
    // stays usable.
    grown = static_cast<void**>(std::realloc(d->a, newCount * sizeof(void*)));
    if (grown == nullptr) return ZOXQM_FALSE;
  }
  // Only the added slots are cleared; with nA 4 and growby 8, these are slots 4 to 11.
  std::memset(grown + d->nA, 0, (newCount - d->nA) * sizeof(void*));
  d->a = grown;
  d->nA = newCount;
  return ZOXQM_TRUE;
}

zoxqm_bool _zoxqmDpa_Add(_zoxqmDpa d, void* item) {
  if (d == nullptr || item == nullptr) return ZOXQM_FALSE;
  // Growth comes before the store, so a failure changes nothing. The capacity triples each time:
  // 1, 3, 9.
  if (d->nU == d->nA && !_zoxqmDpa_Grow(d, 2 * d->nA)) return ZOXQM_FALSE;
  d->a[d->nU++] = item;
  return ZOXQM_TRUE;
}

zoxqm_bool _zoxqmDpa_AddDpa(_zoxqmDpa dpa, _zoxqmDpa odpa) {
  if (dpa == nullptr || odpa == nullptr) return ZOXQM_FALSE;
  const zoxqm_u32 n = odpa->nU;  // read first: odpa may be dpa itself
  if (dpa->nA - dpa->nU < n && !_zoxqmDpa_Grow(dpa, n)) return ZOXQM_FALSE;
  // odpa->a is read after Grow, so appending an array to itself uses the moved storage. With 5
  // items in 5 slots, it grows to 10 and slots 0 to 4 are copied to 5 to 9.
  std::memmove(dpa->a + dpa->nU, odpa->a, n * sizeof(void*));
  dpa->nU += n;
  return ZOXQM_TRUE;
}

_zoxqmDpa _zoxqmDpa_Copy(_zoxqmDpa dpa) {
  if (dpa == nullptr) return nullptr;
  // The copy lives on the heap even when the source is pooled.
  _zoxqmDpa copy = _zoxqmDpa_Create(dpa->nU);
  if (copy == nullptr) return nullptr;
  std::memcpy(copy->a, dpa->a, dpa->nU * sizeof(void*));
  copy->nU = dpa->nU;
  return copy;
}

zoxqm_i32 _zoxqmDpa_Find(_zoxqmDpa d, const void* item) {
  if (d == nullptr) return -1;
  for (zoxqm_u32 i = 0; i < d->nU; ++i) {
    if (d->a[i] == item) return static_cast<zoxqm_i32>(i);
  }
  // The complement keeps a miss negative for every count: 5 items give -6, and an empty array
  // gives -1, the same as a NULL array.
  return ~static_cast<zoxqm_i32>(d->nU);
}

zoxqm_i32 _zoxqmDpa_Remove(_zoxqmDpa d, const void* item) {
  const zoxqm_i32 i = _zoxqmDpa_Find(d, item);
  // This also covers a NULL array, for which Find returned -1, before d is dereferenced.
  if (i < 0) return i;
  // Once lowered, nU is the index of the last item. If that is the removed item, it is copied onto
  // itself and then cleared.
  --d->nU;
  d->a[i] = d->a[d->nU];
  d->a[d->nU] = nullptr;
  return i;
}

zoxqm_i32 _zoxqmDpa_Zero(_zoxqmDpa d, const void* item) {
  const zoxqm_i32 i = _zoxqmDpa_Find(d, item);
  // The hole still counts in nU, so readers of a[] must expect NULL there, and comparisons in the
  // ordered calls will receive it.
  if (i >= 0) d->a[i] = nullptr;
  return i;
}

zoxqm_i32 _zoxqmDpa_FindOrdered(_zoxqmDpa d, const void* item, _zoxqmDpaCompare cmp) {
  if (d == nullptr) return -1;
  if (cmp == nullptr) cmp = ComparePointers;
  zoxqm_i64 left = 0;
  // Signed 64-bit bounds let right reach -1, which happens for an empty array or an item smaller
  // than all others.
  zoxqm_i64 right = static_cast<zoxqm_i64>(d->nU) - 1;
  while (left <= right) {
    const zoxqm_i64 mid = (left + right) / 2;
    const int c = cmp(item, d->a[mid]);
    // With several equal items, this is whichever one the halving meets, not necessarily the
    // first.
    if (c == 0) return static_cast<zoxqm_i32>(mid);
    if (c > 0) {
      left = mid + 1;
    } else {
      right = mid - 1;
    }
  }
  // left ends at the first greater item. Searching 25 in 10, 20, 30 ends with left at 2 and
  // returns -3, whose complement is 2.
  return ~static_cast<zoxqm_i32>(left);
}

zoxqm_bool _zoxqmDpa_AddOrdered(_zoxqmDpa d, void* item, _zoxqmDpaCompare cmp) {
  if (d == nullptr || item == nullptr) return ZOXQM_FALSE;
  if (cmp == nullptr) cmp = ComparePointers;
  const zoxqm_i32 t = _zoxqmDpa_FindOrdered(d, item, cmp);
  zoxqm_u32 pos;
  if (t < 0) {
    pos = static_cast<zoxqm_u32>(~t);
  } else {
    // An equal item exists: place the new one inside the run of equals.
    pos = static_cast<zoxqm_u32>(t);
    // Looks for the first greater item and inserts just before the run's last member. By tens,
    // adding 59 to 10, 51, 52, 90 finds 51 at 1 and 90 at 3, so pos is 2. If no greater item
    // follows, pos stays where the search hit.
    for (zoxqm_u32 j = pos + 1; j < d->nU; ++j) {
      if (cmp(d->a[j], item) > 0) {
        pos = j - 1;
        break;
      }
    }
  }
  // pos is an index, not a pointer, so it stays valid when Grow moves the storage.
  if (d->nU == d->nA && !_zoxqmDpa_Grow(d, 2 * d->nA)) return ZOXQM_FALSE;
  // Source and target overlap, hence memmove; at the end of the array it moves nothing.
  std::memmove(d->a + pos + 1, d->a + pos, (d->nU - pos) * sizeof(void*));
  d->a[pos] = item;
  ++d->nU;
  return ZOXQM_TRUE;
}

zoxqm_bool _zoxqmDpa_RemoveIndexOrdered(_zoxqmDpa d, zoxqm_i32 i) {
  if (d == nullptr || i < 0 || static_cast<zoxqm_u32>(i) >= d->nU) {
    return ZOXQM_FALSE;
  }
  // The bounds check above keeps this unsigned count from wrapping; for the last item it is zero.
  std::memmove(d->a + i, d->a + i + 1, (d->nU - i - 1) * sizeof(void*));
  --d->nU;
  d->a[d->nU] = nullptr;
  return ZOXQM_TRUE;
}

zoxqm_i32 _zoxqmDpa_RemoveOrdered(_zoxqmDpa d, const void* item, _zoxqmDpaCompare cmp) {
  const zoxqm_i32 i = _zoxqmDpa_FindOrdered(d, item, cmp);
  // The removed item is one that compares equal, which need not be the same pointer as item.
  if (i >= 0) _zoxqmDpa_RemoveIndexOrdered(d, i);
  return i;
}

}  // extern "C"
