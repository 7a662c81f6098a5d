// Ring deque: a power-of-two ring of pointers with push and pop at both ends,
// removal from the middle and sorted insert, both moving whichever side of the
// ring is shorter.

#include "libqm/containers/dpq.h"

#include <cstdint>
#include <cstdlib>

namespace {

// Used by FindOrdered when cmp is NULL; the order is that of the addresses as unsigned integers.
int ComparePointers(const void* a, const void* b) {
  const auto x = reinterpret_cast<std::uintptr_t>(a);
  const auto y = reinterpret_cast<std::uintptr_t>(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

// Masking wraps the position without a division, which works only while nA is a power of two: in a
// ring of 8, the position after 7 is 0.
inline zoxqm_u32 Next(const __zoxqmDpq* q, zoxqm_u32 p) { return (p + 1) & q->wMask; }
// nA is added before subtracting so that position 0 steps back to nA - 1.
inline zoxqm_u32 Prev(const __zoxqmDpq* q, zoxqm_u32 p) { return (p + q->nA - 1) & q->wMask; }

// Keeps one slot free after the coming insert. A ring of size 1 therefore doubles on its first
// push.
bool GrowIfNeeded(__zoxqmDpq* q) { return q->nU + 1 < q->nA || _zoxqmDpq_Grow(q); }

}  // namespace

extern "C" {

_zoxqmDpq _zoxqmDpq_Create(zoxqm_u32 size) {
  // A power of two shares no bit with its predecessor: 8 & 7 is 0, while 6 & 5 is 4.
  if (size == 0 || (size & (size - 1)) != 0) return nullptr;
  auto* q = static_cast<__zoxqmDpq*>(std::calloc(1, sizeof(__zoxqmDpq)));
  if (q == nullptr) return nullptr;
  q->a = static_cast<void**>(std::calloc(size, sizeof(void*)));
  if (q->a == nullptr) {
    std::free(q);
    return nullptr;
  }
  q->nA = size;
  q->wMask = size - 1;
  q->initSize = size;
  return q;
}

void _zoxqmDpq_Destroy(_zoxqmDpq q) {
  if (q == nullptr) return;
  std::free(q->a);
  std::free(q);
}

zoxqm_bool _zoxqmDpq_Grow(_zoxqmDpq q) {
  // The limit keeps the doubled size within 32 bits and ring positions within the signed results
  // of Find and Remove.
  if (q == nullptr || q->nA > (1u << 30)) return ZOXQM_FALSE;
  const zoxqm_u32 oldSize = q->nA;
  auto* grown = static_cast<void**>(std::realloc(q->a, 2 * oldSize * sizeof(void*)));
  if (grown == nullptr) return ZOXQM_FALSE;
  q->a = grown;
  // A ring of 4 with head 3, tail 1 and 3 items has slots 0 and 1 copied to 4 and 5, and tail
  // becomes 5. The old copies stay behind, so a slot outside head..tail is not necessarily NULL.
  // Positions obtained before a Grow may no longer be valid.
  if (q->nU > 0 && q->tail < q->head) {
    // The items wrap: put slots 0..tail after the old end so that they
    // follow the head part again.
    for (zoxqm_u32 i = 0; i <= q->tail; ++i) grown[oldSize + i] = grown[i];
    q->tail = q->head + q->nU - 1;
  }
  q->nA = 2 * oldSize;
  q->wMask = q->nA - 1;
  return ZOXQM_TRUE;
}

zoxqm_bool _zoxqmDpq_Push(_zoxqmDpq q, void* item) {
  if (q == nullptr || !GrowIfNeeded(q)) return ZOXQM_FALSE;
  // In an empty deque, head and tail already name the slot to fill, so the first item must not
  // move either of them.
  if (q->nU != 0) q->tail = Next(q, q->tail);
  q->a[q->tail] = item;
  ++q->nU;
  return ZOXQM_TRUE;
}

zoxqm_bool _zoxqmDpq_PushFirst(_zoxqmDpq q, void* item) {
  if (q == nullptr || !GrowIfNeeded(q)) return ZOXQM_FALSE;
  if (q->nU != 0) q->head = Prev(q, q->head);
  q->a[q->head] = item;
  ++q->nU;
  return ZOXQM_TRUE;
}

void* _zoxqmDpq_Pop(_zoxqmDpq q) {
  if (q == nullptr || q->nU == 0) return nullptr;
  void* item = q->a[q->head];
  q->a[q->head] = nullptr;
  if (--q->nU == 0) {
    // Both ends must meet again when the deque empties, since the next push writes at its own end
    // without moving it.
    q->head = q->tail = 0;
  } else {
    q->head = Next(q, q->head);
  }
  return item;
}

void* _zoxqmDpq_PopLast(_zoxqmDpq q) {
  if (q == nullptr || q->nU == 0) return nullptr;
  void* item = q->a[q->tail];
  q->a[q->tail] = nullptr;
  if (--q->nU == 0) {
    q->head = q->tail = 0;
  } else {
    q->tail = Prev(q, q->tail);
  }
  return item;
}

zoxqm_i32 _zoxqmDpq_Remove(_zoxqmDpq q, zoxqm_i32 idx) {
  if (q == nullptr || q->nU == 0 || idx < 0) return -1;
  const auto pos = static_cast<zoxqm_u32>(idx);
  // Only a position that holds an item can be removed.
  if (pos >= q->nA || ((pos - q->head) & q->wMask) >= q->nU) return -1;
  if (pos == q->head) {
    _zoxqmDpq_Pop(q);
    // Pop has advanced head to the follower, which is the position to return.
    return q->nU == 0 ? -1 : static_cast<zoxqm_i32>(q->head);
  }
  if (pos == q->tail) {
    _zoxqmDpq_PopLast(q);
    return -1;
  }
  // The item is neither first nor last here, so both distances are at least 1 and the deque cannot
  // become empty below.
  const zoxqm_u32 before = (pos - q->head) & q->wMask;
  const zoxqm_u32 after = (q->tail - pos) & q->wMask;
  --q->nU;
  // Closing the gap from the tail side brings the follower into idx itself. In a ring of 8 with
  // items at 6, 7, 0, 1, 2, removing 0 moves 1 and 2 back, and 0 is returned.
  if (before >= after) {
    for (zoxqm_u32 p = pos; p != q->tail; p = Next(q, p)) {
      q->a[p] = q->a[Next(q, p)];
    }
    q->a[q->tail] = nullptr;
    q->tail = Prev(q, q->tail);
    return idx;
  }
  // Here the items before the gap move and the follower stays put. Removing 7 from the same ring
  // moves 6 into 7, head becomes 7, and 0 is returned.
  for (zoxqm_u32 p = pos; p != q->head; p = Prev(q, p)) {
    q->a[p] = q->a[Prev(q, p)];
  }
  q->a[q->head] = nullptr;
  q->head = Next(q, q->head);
  return static_cast<zoxqm_i32>(Next(q, pos));
}

zoxqm_i32 _zoxqmDpq_Find(_zoxqmDpq q, const void* item) {
  if (q == nullptr) return -1;
  zoxqm_u32 p = q->head;
  // Counts items instead of comparing positions, so an empty deque, whose head equals its tail, is
  // not scanned.
  for (zoxqm_u32 n = 0; n < q->nU; ++n, p = Next(q, p)) {
    if (q->a[p] == item) return static_cast<zoxqm_i32>(p);
  }
  return -1;
}

zoxqm_i32 _zoxqmDpq_FindOrdered(_zoxqmDpq q, const void* item, _zoxqmDpaCompare cmp) {
  if (q == nullptr) return -1;
  if (cmp == nullptr) cmp = ComparePointers;
  zoxqm_i64 left = 0;
  zoxqm_i64 right = static_cast<zoxqm_i64>(q->nU) - 1;
  while (left <= right) {
    const zoxqm_i64 mid = (left + right) / 2;
    // The search halves logical offsets from head, and only the access is mapped to a ring
    // position, so a wrapped deque needs no special case.
    const zoxqm_u32 p = (q->head + static_cast<zoxqm_u32>(mid)) & q->wMask;
    const int c = cmp(item, q->a[p]);
    if (c == 0) return static_cast<zoxqm_i32>(p);
    if (c > 0) {
      left = mid + 1;
    } else {
      right = mid - 1;
    }
  }
  // The complemented value is a ring position, not an offset. With 10, 20, 30, 40 at 6, 7, 0, 1 in
  // a ring of 8, searching 25 ends at offset 2, position 0, and returns -1.
  return ~static_cast<zoxqm_i32>((q->head + static_cast<zoxqm_u32>(left)) & q->wMask);
}

zoxqm_bool _zoxqmDpq_AddOrdered(_zoxqmDpq q, void* item, _zoxqmDpaCompare cmp) {
  if (q == nullptr || item == nullptr) return ZOXQM_FALSE;
  // Growing must precede the search, because it can change ring positions. The free slots it
  // ensures also keep the position after tail distinct from head, so the two end cases below
  // cannot be confused.
  if (!GrowIfNeeded(q)) return ZOXQM_FALSE;
  if (q->nU == 0) return _zoxqmDpq_PushFirst(q, item);
  const zoxqm_i32 r = _zoxqmDpq_FindOrdered(q, item, cmp);
  const auto p = static_cast<zoxqm_u32>(r >= 0 ? r : ~r);
  if (p == q->head) return _zoxqmDpq_PushFirst(q, item);
  if (p == Next(q, q->tail)) return _zoxqmDpq_Push(q, item);
  const zoxqm_u32 before = (p - q->head) & q->wMask;
  // The item at p moves too when the tail side shifts, hence the extra 1.
  const zoxqm_u32 after = ((q->tail - p) & q->wMask) + 1;
  if (before < after) {
    // Items head..p-1 step towards the head; the new item takes p - 1.
    for (zoxqm_u32 s = q->head; s != p; s = Next(q, s)) {
      q->a[Prev(q, s)] = q->a[s];
    }
    q->head = Prev(q, q->head);
    q->a[Prev(q, p)] = item;
  } else {
    // Items p..tail step towards the tail; the new item takes p.
    const zoxqm_u32 newTail = Next(q, q->tail);
    // Starts at the free slot after tail for the same reason. Inserting 25 into the ring above
    // moves 40 to 2 and 30 to 1, then 25 takes 0.
    for (zoxqm_u32 s = newTail; s != p; s = Prev(q, s)) {
      q->a[s] = q->a[Prev(q, s)];
    }
    q->tail = newTail;
    q->a[p] = item;
  }
  ++q->nU;
  return ZOXQM_TRUE;
}

}  // extern "C"
