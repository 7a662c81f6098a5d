// Map keyed by pointer values, with the list of non-empty slots and the
// built-in iteration of hash_chain.hpp. The bucket of a key is the low 32 bits
// of the pointer rotated right by 4 (allocations are 16-byte aligned, so the
// low bits carry no information).

#include "libqm/containers/voidmap.h"

#include <bit>
#include <cstdint>

#include "libqm/containers/chunk_alloc.hpp"
#include "libqm/containers/hash_chain.hpp"

namespace {

namespace h = zoxqm::hash;

// Maps pointer values to pointers or i32 values, using chained slots whose non-empty members are
// also linked together so that walking and emptying can skip unused slots. Lookups, inserts and
// removals go through one search that reports slot, predecessor and entry. An insert into a full
// map first doubles the slot array and relinks the existing entries, which ends a walk in
// progress. Entries come from the heap or a caller's pool, and the i32 calls are thin wrappers
// over the pointer ones.
static_assert(zoxqm::FitsChunk<_zoxqmVoidMapEntry>(32));

// For an address ending in 0x12345670 the rotation gives 0x01234567, so a mask of 15 selects slot
// 7. Without it, 16-byte aligned keys would all fall into slot 0 of a 16-slot map.
inline zoxqm_u32 KeyBits(const void* key) {
  return std::rotr(static_cast<zoxqm_u32>(reinterpret_cast<std::uintptr_t>(key)), 4);
}

// Widening through intptr_t keeps the sign, so -1 is stored as a pointer with all bits set and
// ToI32 gets -1 back from its low 32 bits.
inline void* FromI32(zoxqm_i32 v) { return reinterpret_cast<void*>(static_cast<std::intptr_t>(v)); }
inline zoxqm_i32 ToI32(const void* v) {
  return static_cast<zoxqm_i32>(reinterpret_cast<std::intptr_t>(v));
}

// Result of a search. The slot is set even on a miss, so an insert can use it directly; a null
// entry means not found, and a null prev beside a found entry means it heads its chain.
struct Found {
  _zoxqmVoidMapSlot* slot;
  _zoxqmVoidMapEntry* prev;
  _zoxqmVoidMapEntry* entry;
};

Found Find(_zoxqmVoidMap* m, const void* key) {
  Found f{&m->slots[KeyBits(key) & m->mask], nullptr, nullptr};
  for (_zoxqmVoidMapEntry* e = f.slot->entry; e != nullptr; e = e->next) {
    if (e->key == key) {
      f.entry = e;
      return f;
    }
    f.prev = e;
  }
  return f;
}

// Allocation comes before any change to the map, so a false return leaves slots, entries and the
// current walk as they were.
bool Grow(_zoxqmVoidMap* m) {
  const zoxqm_u32 n = h::DoubledCount(m->nA);
  if (n == 0) return false;
  auto* slots = static_cast<_zoxqmVoidMapSlot*>(std::calloc(n, sizeof(_zoxqmVoidMapSlot)));
  if (slots == nullptr) return false;
  _zoxqmVoidMapSlot* old = m->slots;
  const zoxqm_u32 oldCount = m->nA;
  m->slots = slots;
  m->nA = n;
  m->mask = n - 1;
  // The old list runs through the array about to be freed, so it is dropped here and rebuilt as
  // entries are pushed into the new slots.
  m->firstSlot = nullptr;
  for (zoxqm_u32 i = 0; i < oldCount; ++i) {
    for (_zoxqmVoidMapEntry* e = old[i].entry; e != nullptr;) {
      // The successor is read first because pushing the entry relinks it into another chain.
      _zoxqmVoidMapEntry* next = e->next;
      // Entries are relinked, not copied, and the new mask can split a chain: when 8 slots become
      // 16, key bits of 13 move from slot 5 to slot 13 while key bits of 5 stay in slot 5.
      h::SlotListPush(m, &m->slots[KeyBits(e->key) & m->mask], e);
      e = next;
    }
  }
  std::free(old);
  // A walk cannot continue over the new slots; it ends.
  m->currentSlot = nullptr;
  m->currentEntry = nullptr;
  m->previousEntry = nullptr;
  m->noAdvance = h::kAdvance;
  return true;
}

}  // namespace

extern "C" {

_zoxqmVoidMap* _zoxqmVoidMap_CreatePooled(zoxqm_u32 numSlots, _zoxqmPool entryPool) {
  const zoxqm_u32 n = h::SlotCount(numSlots);
  if (n == 0) return nullptr;
  // Zeroed memory gives an empty slot list, no entries and no current position, so just the sizes,
  // slots and pool need setting below.
  auto* m = static_cast<_zoxqmVoidMap*>(std::calloc(1, sizeof(_zoxqmVoidMap)));
  if (m == nullptr) return nullptr;
  m->slots = static_cast<_zoxqmVoidMapSlot*>(std::calloc(n, sizeof(_zoxqmVoidMapSlot)));
  if (m->slots == nullptr) {
    std::free(m);
    return nullptr;
  }
  m->nA = n;
  m->mask = n - 1;
  // A null pool selects heap entries. The pool is borrowed: Destroy returns entries to it but does
  // not release it, so it must outlive the map.
  m->entryPool = entryPool;
  return m;
}

zoxqm_status _zoxqmVoidMap_CreatePool(_zoxqmPool* entryPool) {
  if (entryPool == nullptr) return ZOXQM_INVALID_ARG;
  *entryPool = zoxqm::NewContainerPool(sizeof(_zoxqmVoidMapEntry));
  return *entryPool != nullptr ? ZOXQM_OK : ZOXQM_NO_MEMORY;
}

_zoxqmVoidMap* _zoxqmVoidMap_Create(zoxqm_u32 numSlots) {
  return _zoxqmVoidMap_CreatePooled(numSlots, nullptr);
}

zoxqm_status _zoxqmVoidMap_Empty(_zoxqmVoidMap* map) {
  if (map == nullptr) return ZOXQM_INVALID_ARG;
  for (_zoxqmVoidMapSlot* s = map->firstSlot; s != nullptr;) {
    // Saved before the slot is cleared below, since clearing also wipes the link to the next
    // non-empty slot.
    _zoxqmVoidMapSlot* nextSlot = s->next;
    for (_zoxqmVoidMapEntry* e = s->entry; e != nullptr;) {
      _zoxqmVoidMapEntry* next = e->next;
      zoxqm::FreeRecord(map->entryPool, e);
      e = next;
    }
    *s = _zoxqmVoidMapSlot{};
    s = nextSlot;
  }
  map->firstSlot = nullptr;
  map->nU = 0;
  // The walk position may still refer to entries just freed, so it is reset along with the list.
  h::SlotListReset(map);
  return ZOXQM_OK;
}

_zoxqmVoidMap* _zoxqmVoidMap_Destroy(_zoxqmVoidMap* map) {
  if (map == nullptr) return nullptr;
  // Must run before the slot array is freed, because the entries are reached through the slots.
  _zoxqmVoidMap_Empty(map);
  std::free(map->slots);
  std::free(map);
  return nullptr;
}

zoxqm_status _zoxqmVoidMap_GetVoid(_zoxqmVoidMap* map, const void* key, void** value) {
  if (map == nullptr) return ZOXQM_INVALID_ARG;
  const Found f = Find(map, key);
  if (f.entry == nullptr) return ZOXQM_NOT_FOUND;
  if (value != nullptr) *value = f.entry->value;
  return ZOXQM_OK;
}

zoxqm_status _zoxqmVoidMap_Get(_zoxqmVoidMap* map, const void* key, zoxqm_i32* value) {
  void* v = nullptr;
  const zoxqm_status s = _zoxqmVoidMap_GetVoid(map, key, &v);
  if (s == ZOXQM_OK && value != nullptr) *value = ToI32(v);
  return s;
}

zoxqm_status _zoxqmVoidMap_SetVoid(_zoxqmVoidMap* map, const void* key, void* value) {
  if (map == nullptr) return ZOXQM_INVALID_ARG;
  Found f = Find(map, key);
  if (f.entry != nullptr) {
    f.entry->value = value;
    return ZOXQM_OK;
  }
  // Growth keeps the average chain at one entry or fewer: with 8 slots, the ninth new key triggers
  // it. Replacing a value returns earlier, so it does not grow the map or disturb a walk.
  if (map->nU >= map->nA) {
    if (!Grow(map)) return ZOXQM_NO_MEMORY;
    // The slot found earlier points into the array Grow has freed, so the search is repeated
    // against the new one.
    f = Find(map, key);
  }
  auto* e = zoxqm::NewRecord<_zoxqmVoidMapEntry>(map->entryPool);
  if (e == nullptr) return ZOXQM_NO_MEMORY;
  e->key = key;
  e->value = value;
  h::SlotListPush(map, f.slot, e);
  ++map->nU;
  return ZOXQM_OK;
}

zoxqm_status _zoxqmVoidMap_Set(_zoxqmVoidMap* map, const void* key, zoxqm_i32 value) {
  return _zoxqmVoidMap_SetVoid(map, key, FromI32(value));
}

zoxqm_status _zoxqmVoidMap_Remove(_zoxqmVoidMap* map, const void* key) {
  if (map == nullptr) return ZOXQM_INVALID_ARG;
  const Found f = Find(map, key);
  if (f.entry == nullptr) return ZOXQM_OK;
  // Unlinking needs the predecessor from the search and the entry's own next pointer, so it has to
  // happen before the entry is released.
  h::SlotListRemoveEntry(map, f.slot, f.prev, f.entry);
  zoxqm::FreeRecord(map->entryPool, f.entry);
  --map->nU;
  return ZOXQM_OK;
}

void _zoxqmVoidMap_ResetIterator(_zoxqmVoidMap* map) {
  if (map != nullptr) h::SlotListReset(map);
}

zoxqm_bool _zoxqmVoidMap_NextVoid(_zoxqmVoidMap* map, const void** key, void** value) {
  if (map == nullptr) return ZOXQM_FALSE;
  const _zoxqmVoidMapEntry* e = h::SlotListNext(map);
  if (e == nullptr) return ZOXQM_FALSE;
  if (key != nullptr) *key = e->key;
  if (value != nullptr) *value = e->value;
  return ZOXQM_TRUE;
}

zoxqm_bool _zoxqmVoidMap_Next(_zoxqmVoidMap* map, const void** key, zoxqm_i32* value) {
  void* v = nullptr;
  // At the end of the walk the caller's value is left untouched, because the conversion is made
  // just for a returned entry.
  if (!_zoxqmVoidMap_NextVoid(map, key, &v)) return ZOXQM_FALSE;
  if (value != nullptr) *value = ToI32(v);
  return ZOXQM_TRUE;
}

zoxqm_status _zoxqmVoidMap_RemoveCurrent(_zoxqmVoidMap* map) {
  if (map == nullptr) return ZOXQM_INVALID_ARG;
  _zoxqmVoidMapEntry* e = h::SlotListUnlinkCurrent(map);
  if (e == nullptr) return ZOXQM_NOT_FOUND;
  zoxqm::FreeRecord(map->entryPool, e);
  --map->nU;
  return ZOXQM_OK;
}

zoxqm_status _zoxqmVoidMap_SetCurrentVoid(_zoxqmVoidMap* map, void* value) {
  if (map == nullptr) return ZOXQM_INVALID_ARG;
  // A current entry alone is not enough; the walk must also be in its normal advancing state.
  // After Grow the entry is null, so this reports not found until Next returns another.
  if (map->currentEntry == nullptr || map->noAdvance != h::kAdvance) {
    return ZOXQM_NOT_FOUND;
  }
  map->currentEntry->value = value;
  return ZOXQM_OK;
}

zoxqm_status _zoxqmVoidMap_SetCurrent(_zoxqmVoidMap* map, zoxqm_i32 value) {
  return _zoxqmVoidMap_SetCurrentVoid(map, FromI32(value));
}

}  // extern "C"
