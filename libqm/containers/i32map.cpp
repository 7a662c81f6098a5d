// Version-counted i32 map. Empty raises the version instead of freeing; Get,
// Remove and iteration stop at the first dead entry of a chain, and Set takes
// over the first dead entry it meets. When the version counter wraps, every
// entry is moved to the spare array so that no entry of an old cycle can look
// live again.

#include "libqm/containers/i32map.h"

#include "libqm/containers/chunk_alloc.hpp"
#include "libqm/containers/hash_chain.hpp"

namespace {

namespace h = zoxqm::hash;

static_assert(zoxqm::FitsChunk<__zoxqmI32Map>(64));
static_assert(zoxqm::FitsChunk<__zoxqmI32MapEntry>(32));

// Set stamps an entry with the map's version, so raising that version makes all stamped entries
// dead at once without touching them.
inline bool Live(const __zoxqmI32Map* m, const __zoxqmI32MapEntry* e) {
  return e->version == m->version;
}

// The cast makes masking a negative key well defined: -8 is 0xFFFFFFF8, which gives slot 0 with
// mask 7. mask is nA - 1, so nA has to be a power of two.
inline zoxqm_u32 Bucket(const __zoxqmI32Map* m, zoxqm_i32 key) {
  return static_cast<zoxqm_u32>(key) & m->mask;
}

void FreeEntry(__zoxqmI32Map* m, __zoxqmI32MapEntry* e) { zoxqm::FreeRecord(m->entryPool, e); }

// The link that points at the live entry of key, or nullptr.
__zoxqmI32MapEntry** FindLink(__zoxqmI32Map* m, zoxqm_i32 key) {
  // Walks by link instead of by entry, so that Remove can unlink the head and a later entry in the
  // same way. Stopping at the first dead entry is correct because live entries come before dead
  // ones in each chain.
  __zoxqmI32MapEntry** link = &m->slots[Bucket(m, key)];
  for (; *link != nullptr && Live(m, *link); link = &(*link)->next) {
    if ((*link)->key == key) return link;
  }
  return nullptr;
}

// Doubles the slots; live entries are re-chained, dead ones freed.
bool Grow(__zoxqmI32Map* m) {
  const zoxqm_u32 n = h::DoubledCount(m->nA);
  if (n == 0) return false;
  auto** slots = zoxqm::NewSlotArray<__zoxqmI32MapEntry*>(m->slotPool, n);
  // Up to here the map is unchanged, so a failed growth leaves it fully usable.
  if (slots == nullptr) return false;
  const zoxqm_u32 mask = n - 1;
  for (zoxqm_u32 i = 0; i < m->nA; ++i) {
    for (__zoxqmI32MapEntry* e = m->slots[i]; e != nullptr;) {
      // Saved first, because e is either relinked, which overwrites its next, or freed.
      __zoxqmI32MapEntry* next = e->next;
      if (Live(m, e)) {
        // Uses the new mask directly, since Bucket would still apply the old one. Going from 4 to
        // 8 slots, key 5 moves from slot 1 to slot 5.
        const zoxqm_u32 b = static_cast<zoxqm_u32>(e->key) & mask;
        e->next = slots[b];
        slots[b] = e;
      } else {
        FreeEntry(m, e);
      }
      e = next;
    }
  }
  // Has to come before nA is updated, because the old array is released with its old length.
  zoxqm::FreeSlotArray(m->slotPool, m->slots, m->nA);
  m->slots = slots;
  m->nA = n;
  m->mask = mask;
  return true;
}

// Prefers the entries set aside by a version wrap. Such an entry still holds its old fields, so
// the caller must fill in key, value, version and next. Returns null when a new one cannot be
// allocated.
__zoxqmI32MapEntry* NewEntry(__zoxqmI32Map* m) {
  if (m->entries != nullptr && m->entries->nU > 0) {
    auto* e = static_cast<__zoxqmI32MapEntry*>(m->entries->a[--m->entries->nU]);
    m->entries->a[m->entries->nU] = nullptr;
    return e;
  }
  return zoxqm::NewRecord<__zoxqmI32MapEntry>(m->entryPool);
}

}  // namespace

extern "C" {

_zoxqmI32Map _zoxqmI32Map_CreatePooled(zoxqm_u32 numSlots, _zoxqmPool mapPool, _zoxqmPool entryPool,
                                       _zoxqmPool slotPool) {
  const zoxqm_u32 n = h::SlotCount(numSlots);
  if (n == 0) return nullptr;
  // Fields not assigned below, such as nU and entries, have to come zeroed from NewRecord.
  auto* m = zoxqm::NewRecord<__zoxqmI32Map>(mapPool);
  if (m == nullptr) return nullptr;
  m->mapPool = mapPool;
  m->entryPool = entryPool;
  m->slotPool = slotPool;
  m->slots = zoxqm::NewSlotArray<__zoxqmI32MapEntry*>(slotPool, n);
  if (m->slots == nullptr) {
    zoxqm::FreeRecord(mapPool, m);
    return nullptr;
  }
  m->nA = n;
  m->mask = n - 1;
  return m;
}

zoxqm_status _zoxqmI32Map_CreatePools(_zoxqmPool* mapPool, _zoxqmPool* entryPool,
                                      _zoxqmPool* slotPool) {
  struct Want {
    _zoxqmPool* out;
    zoxqm_u32 size;
  };
  const Want wants[] = {{mapPool, sizeof(__zoxqmI32Map)},
                        {entryPool, sizeof(__zoxqmI32MapEntry)},
                        {slotPool, zoxqm::kSingleSlotChunk}};
  // Pools are collected here first, and handed out only once all the wanted ones exist. A failure
  // therefore leaves the caller's pointers untouched.
  _zoxqmPool made[3] = {};
  for (int i = 0; i < 3; ++i) {
    // A null output means that the caller does not want that pool.
    if (wants[i].out == nullptr) continue;
    made[i] = zoxqm::NewContainerPool(wants[i].size);
    if (made[i] == nullptr) {
      for (_zoxqmPool p : made) _zoxqmPool_Destroy(p);
      return ZOXQM_NO_MEMORY;
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (wants[i].out != nullptr) *wants[i].out = made[i];
  }
  return ZOXQM_OK;
}

_zoxqmI32Map _zoxqmI32Map_Create(zoxqm_u32 numSlots) {
  return _zoxqmI32Map_CreatePooled(numSlots, nullptr, nullptr, nullptr);
}

// Frees live and dead entries alike, then the spares. An entry is either in a chain or in the
// spare array, so none is freed twice.
_zoxqmI32Map _zoxqmI32Map_Destroy(_zoxqmI32Map map) {
  if (map == nullptr) return nullptr;
  for (zoxqm_u32 i = 0; i < map->nA; ++i) {
    for (__zoxqmI32MapEntry* e = map->slots[i]; e != nullptr;) {
      __zoxqmI32MapEntry* next = e->next;
      FreeEntry(map, e);
      e = next;
    }
  }
  if (map->entries != nullptr) {
    for (zoxqm_u32 i = 0; i < map->entries->nU; ++i) {
      FreeEntry(map, static_cast<__zoxqmI32MapEntry*>(map->entries->a[i]));
    }
    _zoxqmDpa_Destroy(map->entries);
  }
  zoxqm::FreeSlotArray(map->slotPool, map->slots, map->nA);
  // Goes last, because the steps above still read the pools, the slots and nA from the map.
  zoxqm::FreeRecord(map->mapPool, map);
  return nullptr;
}

zoxqm_status _zoxqmI32Map_Get(_zoxqmI32Map map, zoxqm_i32 key, zoxqm_i32* value) {
  if (map == nullptr) return ZOXQM_INVALID_ARG;
  __zoxqmI32MapEntry** link = FindLink(map, key);
  if (link == nullptr) return ZOXQM_NOT_FOUND;
  // A null value pointer turns the call into a plain test for presence.
  if (value != nullptr) *value = (*link)->value;
  return ZOXQM_OK;
}

zoxqm_status _zoxqmI32Map_Set(_zoxqmI32Map map, zoxqm_i32 key, zoxqm_i32 value) {
  if (map == nullptr) return ZOXQM_INVALID_ARG;
  // Searches the live entries first. Meeting a dead one proves that the key is absent, and
  // reviving it in place keeps live entries ahead of dead ones.
  for (__zoxqmI32MapEntry* e = map->slots[Bucket(map, key)]; e != nullptr; e = e->next) {
    if (!Live(map, e)) {
      // Past the live entries: the key is absent, reuse this dead entry.
      e->key = key;
      e->value = value;
      e->version = map->version;
      ++map->nU;
      return ZOXQM_OK;
    }
    if (e->key == key) {
      e->value = value;
      return ZOXQM_OK;
    }
  }
  if (map->nU == map->nA && !Grow(map)) return ZOXQM_NO_MEMORY;
  __zoxqmI32MapEntry* e = NewEntry(map);
  if (e == nullptr) return ZOXQM_NO_MEMORY;
  e->key = key;
  e->value = value;
  e->version = map->version;
  // The bucket is worked out after Grow, which may have changed the mask.
  __zoxqmI32MapEntry** head = &map->slots[Bucket(map, key)];
  e->next = *head;
  *head = e;
  ++map->nU;
  return ZOXQM_OK;
}

zoxqm_status _zoxqmI32Map_Remove(_zoxqmI32Map map, zoxqm_i32 key) {
  if (map == nullptr) return ZOXQM_INVALID_ARG;
  __zoxqmI32MapEntry** link = FindLink(map, key);
  // Removing a missing key counts as success.
  if (link == nullptr) return ZOXQM_OK;
  __zoxqmI32MapEntry* e = *link;
  *link = e->next;
  // The entry is freed rather than marked dead, since a dead entry in the middle of a chain would
  // hide the live ones behind it.
  FreeEntry(map, e);
  --map->nU;
  return ZOXQM_OK;
}

zoxqm_status _zoxqmI32Map_Empty(_zoxqmI32Map map) {
  if (map == nullptr) return ZOXQM_INVALID_ARG;
  // Unsigned arithmetic wraps 0xFFFFFFFF to 0. Except in that case, the cost does not depend on
  // the number of entries.
  const zoxqm_u32 old = map->version++;
  map->nU = 0;
  if (old != 0xFFFFFFFFu) return ZOXQM_OK;
  // The counter wrapped: entries written in the old cycle could carry the
  // new version number, so take every entry out of the chains.
  if (map->entries == nullptr) map->entries = _zoxqmDpa_Create(4);
  for (zoxqm_u32 i = 0; i < map->nA; ++i) {
    for (__zoxqmI32MapEntry* e = map->slots[i]; e != nullptr;) {
      __zoxqmI32MapEntry* next = e->next;
      // An entry that cannot be stored as a spare is freed, so it is not lost once its slot is
      // cleared.
      if (!_zoxqmDpa_Add(map->entries, e)) FreeEntry(map, e);
      e = next;
    }
    map->slots[i] = nullptr;
  }
  return ZOXQM_OK;
}

void _zoxqmI32Map_IteratorInit(_zoxqmI32Map map, _zoxqmI32MapIterator* iter) {
  if (iter == nullptr) return;
  *iter = _zoxqmI32MapIterator{};
  iter->table = map;
}

zoxqm_bool _zoxqmI32Map_Next(_zoxqmI32MapIterator* iter, zoxqm_i32* key, zoxqm_i32* value) {
  if (iter == nullptr) return ZOXQM_FALSE;
  const __zoxqmI32Map* m = iter->table;
  // The predicate lets the walk treat entries from before the last Empty as absent.
  const __zoxqmI32MapEntry* e =
      h::IterNext(iter, [m](const __zoxqmI32MapEntry* x) { return Live(m, x); });
  if (e == nullptr) return ZOXQM_FALSE;
  if (key != nullptr) *key = e->key;
  if (value != nullptr) *value = e->value;
  return ZOXQM_TRUE;
}

zoxqm_status _zoxqmI32Map_RemoveCurrent(_zoxqmI32MapIterator* iter) {
  if (iter == nullptr) return ZOXQM_INVALID_ARG;
  __zoxqmI32MapEntry* e = h::IterUnlinkCurrent(iter);
  if (e == nullptr) return ZOXQM_NOT_FOUND;
  // If the map was emptied after the last Next, the entry is dead and nU no longer counts it, so
  // subtracting would wrap below zero. The version must be read before the entry is freed.
  if (Live(iter->table, e)) --iter->table->nU;
  FreeEntry(iter->table, e);
  return ZOXQM_OK;
}

}  // extern "C"
