// Shared mechanics of the chained hash tables (hash, strhash, u32hash,
// u64hash, i32map, voidmap). Each table is a plain C record with the fields
// nA, nU, mask and slots; these templates work on those fields by name so the
// six tables keep one behaviour: power-of-two slot counts, new entries at the
// chain head, doubling when a new key arrives while nU equals nA, and walks
// that survive removal of the current entry.
#pragma once

#include <cstdlib>

#include "zoxqm/types.h"

namespace zoxqm::hash {

// Slot count for a requested size: 0 stays 0 (the caller refuses it), any
// other value rounds up to a power of two. Sizes above 2^31 are refused (0).
inline zoxqm_u32 SlotCount(zoxqm_u32 n) {
  if (n == 0 || n > (1u << 31)) return 0;
  zoxqm_u32 s = 1;
  while (s < n) s <<= 1;
  return s;
}

// The slot count after doubling, or 0 when the table cannot grow further.
inline zoxqm_u32 DoubledCount(zoxqm_u32 nA) { return nA >= (1u << 31) ? 0 : 2 * nA; }

// Walks a table with a caller-owned iterator {index, entry, prev, table,
// noAdvance}: slots 0..nA-1, each chain from its head. `live(entry)` ends a
// chain early (the I32 map's dead entries). Returns the entry to report or
// nullptr at the end.
template <class Iter, class Live>
auto IterNext(Iter* it, Live live) -> decltype(it->entry) {
  using EntryPtr = decltype(it->entry);
  auto* t = it->table;
  if (t == nullptr) return nullptr;
  if (it->noAdvance) {
    // RemoveCurrent already moved to the entry after the removed one.
    it->noAdvance = 0;
  } else if (it->entry != nullptr) {
    it->prev = &it->entry->next;
    it->entry = it->entry->next;
  }
  if (it->entry != nullptr && !live(it->entry)) it->entry = nullptr;
  while (it->entry == nullptr && it->index < t->nA) {
    it->prev = &t->slots[it->index];
    it->entry = t->slots[it->index];
    ++it->index;
    if (it->entry != nullptr && !live(it->entry)) it->entry = nullptr;
  }
  return static_cast<EntryPtr>(it->entry);
}

// Unlinks the iterator's current entry and leaves the iterator on the one
// after it; returns the unlinked entry (the caller frees it) or nullptr.
template <class Iter>
auto IterUnlinkCurrent(Iter* it) -> decltype(it->entry) {
  if (it->table == nullptr || it->entry == nullptr || it->noAdvance || it->prev == nullptr) {
    return nullptr;
  }
  auto* e = it->entry;
  *it->prev = e->next;
  it->entry = e->next;
  it->noAdvance = 1;
  return e;
}

// Tables whose non-empty slots form a list (firstSlot, each slot's previous
// and next) with one built-in iteration state: the string table and the
// pointer map.
template <class Table, class Slot>
void SlotListAdd(Table* t, Slot* s) {
  s->previous = nullptr;
  s->next = t->firstSlot;
  if (t->firstSlot != nullptr) t->firstSlot->previous = s;
  t->firstSlot = s;
}

template <class Table, class Slot>
void SlotListRemove(Table* t, Slot* s) {
  if (s->previous != nullptr) {
    s->previous->next = s->next;
  } else {
    t->firstSlot = s->next;
  }
  if (s->next != nullptr) s->next->previous = s->previous;
  s->previous = s->next = nullptr;
}

// Puts an entry at the head of slot s's chain, entering the slot in the list
// when it was empty.
template <class Table, class Slot, class Entry>
void SlotListPush(Table* t, Slot* s, Entry* e) {
  e->next = s->entry;
  if (s->entry == nullptr) SlotListAdd(t, s);
  s->entry = e;
}

// Unlinks entry e (whose predecessor in the chain is prev, or none) from slot
// s, taking the slot out of the list when it empties.
template <class Table, class Slot, class Entry>
void SlotListUnlink(Table* t, Slot* s, Entry* prev, Entry* e) {
  if (prev != nullptr) {
    prev->next = e->next;
  } else {
    s->entry = e->next;
  }
  if (s->entry == nullptr) SlotListRemove(t, s);
}

// noAdvance values of the built-in iteration.
constexpr zoxqm_u8 kAdvance = 0;    // move past the current entry
constexpr zoxqm_u8 kStayHere = 1;   // report the current position as it is
constexpr zoxqm_u8 kFromStart = 2;  // start at firstSlot (after a reset)

template <class Table>
void SlotListReset(Table* t) {
  t->currentSlot = nullptr;
  t->currentEntry = nullptr;
  t->previousEntry = nullptr;
  t->noAdvance = kFromStart;
}

// The next entry of the built-in iteration (most recently filled slot first,
// newest entry of a chain first), or nullptr at the end.
template <class Table>
auto SlotListNext(Table* t) -> decltype(t->currentEntry) {
  if (t->noAdvance == kFromStart) {
    t->currentSlot = t->firstSlot;
    t->currentEntry = t->currentSlot ? t->currentSlot->entry : nullptr;
    t->previousEntry = nullptr;
  } else if (t->noAdvance == kAdvance && t->currentEntry != nullptr) {
    t->previousEntry = t->currentEntry;
    t->currentEntry = t->currentEntry->next;
  }
  t->noAdvance = kAdvance;
  while (t->currentEntry == nullptr && t->currentSlot != nullptr) {
    t->currentSlot = t->currentSlot->next;
    t->currentEntry = t->currentSlot ? t->currentSlot->entry : nullptr;
    t->previousEntry = nullptr;
  }
  return t->currentEntry;
}

// Unlinks entry e (predecessor prev, or none) from slot s and keeps the
// built-in iteration valid: when e is the iteration's current entry, or its
// slot empties under the iteration, the iteration moves on to what follows.
template <class Table, class Slot, class Entry>
void SlotListRemoveEntry(Table* t, Slot* s, Entry* prev, Entry* e) {
  Slot* following = s->next;  // read before the slot may leave the list
  SlotListUnlink(t, s, prev, e);
  if (t->currentEntry == e) {
    t->currentEntry = e->next;
    t->noAdvance = kStayHere;
  } else if (t->previousEntry == e) {
    t->previousEntry = prev;
  }
  if (t->currentSlot == s && s->entry == nullptr) {
    t->currentSlot = following;
    t->currentEntry = following ? following->entry : nullptr;
    t->previousEntry = nullptr;
    t->noAdvance = kStayHere;
  }
}

// Unlinks the entry last returned by the iteration and leaves the iteration
// on the one after it; returns the entry (the caller frees it) or nullptr
// when there is no current entry.
template <class Table>
auto SlotListUnlinkCurrent(Table* t) -> decltype(t->currentEntry) {
  auto* e = t->currentEntry;
  if (e == nullptr || t->currentSlot == nullptr || t->noAdvance != kAdvance) {
    return nullptr;
  }
  SlotListRemoveEntry(t, t->currentSlot, t->previousEntry, e);
  return e;
}

}  // namespace zoxqm::hash
