// Hash table keyed by NUL-terminated strings, with the list of non-empty slots
// and the built-in iteration of hash_chain.hpp. Keys hash with the byte-string
// table's key hash over their strlen bytes and compare by length, then bytes.

#include "libqm/containers/strhash.h"

#include <cstdlib>
#include <cstring>

#include "libqm/containers/hash.h"
#include "libqm/containers/hash_chain.hpp"

namespace {

namespace h = zoxqm::hash;

// Frees the entry and its private copy of the key. The value is the caller's pointer and is never
// freed here, so callers that own their values must release them separately.
void FreeEntry(_zoxqmStringHashEntry* e) {
  std::free(e->key);
  std::free(e);
}

// Result of a lookup. The slot is always set, even on a miss, so that Set can insert there; it
// points into the current slot array and goes stale when Grow replaces it.
struct Found {
  _zoxqmStringHashSlot* slot;
  _zoxqmStringHashEntry* prev;
  _zoxqmStringHashEntry* entry;
};

// len must be strlen(key). On a hit, prev is the entry before the match, or null if the match
// heads its chain, which is what unlinking from a singly linked chain needs.
Found Find(_zoxqmStringHash* t, const char* key, size_t len) {
  const zoxqm_u32 hash = _zoxqmHash_KeyHash(key, static_cast<zoxqm_u32>(len));
  Found f{&t->slots[hash & t->mask], nullptr, nullptr};
  for (_zoxqmStringHashEntry* e = f.slot->entry; e != nullptr; e = e->next) {
    if (e->keyLength == len && std::strcmp(e->key, key) == 0) {
      f.entry = e;
      return f;
    }
    f.prev = e;
  }
  return f;
}

// Doubles the slot array and relinks the existing entries, so entry and key addresses survive and
// nU stays the same. On failure it returns before touching the table.
bool Grow(_zoxqmStringHash* t) {
  const zoxqm_u32 n = h::DoubledCount(t->nA);
  if (n == 0) return false;
  auto* slots = static_cast<_zoxqmStringHashSlot*>(std::calloc(n, sizeof(_zoxqmStringHashSlot)));
  if (slots == nullptr) return false;
  _zoxqmStringHashSlot* old = t->slots;
  const zoxqm_u32 oldCount = t->nA;
  t->slots = slots;
  t->nA = n;
  t->mask = n - 1;
  // The slot list still points into the old array; it is rebuilt by the pushes below.
  t->firstSlot = nullptr;
  for (zoxqm_u32 i = 0; i < oldCount; ++i) {
    for (_zoxqmStringHashEntry* e = old[i].entry; e != nullptr;) {
      // Read before the push, which relinks e into its new chain.
      _zoxqmStringHashEntry* next = e->next;
      // The wider mask can move an entry: hash 13 sits in slot 5 of 8 (13 & 7) but in slot 13 of
      // 16 (13 & 15).
      const zoxqm_u32 hash = _zoxqmHash_KeyHash(e->key, e->keyLength);
      h::SlotListPush(t, &t->slots[hash & t->mask], e);
      e = next;
    }
  }
  std::free(old);
  // A walk cannot continue over the new slots; it ends.
  t->currentSlot = nullptr;
  t->currentEntry = nullptr;
  t->previousEntry = nullptr;
  t->noAdvance = h::kAdvance;
  return true;
}

}  // namespace

extern "C" {

_zoxqmStringHash* _zoxqmStringHash_Create(zoxqm_u32 numSlots) {
  const zoxqm_u32 n = h::SlotCount(numSlots);
  if (n == 0) return nullptr;
  auto* t = static_cast<_zoxqmStringHash*>(std::calloc(1, sizeof(_zoxqmStringHash)));
  if (t == nullptr) return nullptr;
  t->slots = static_cast<_zoxqmStringHashSlot*>(std::calloc(n, sizeof(_zoxqmStringHashSlot)));
  if (t->slots == nullptr) {
    std::free(t);
    return nullptr;
  }
  t->nA = n;
  t->mask = n - 1;
  return t;
}

zoxqm_status _zoxqmStringHash_Empty(_zoxqmStringHash* hash) {
  if (hash == nullptr) return ZOXQM_INVALID_ARG;
  for (_zoxqmStringHashSlot* s = hash->firstSlot; s != nullptr;) {
    // Saved first, because clearing the slot below also wipes its link.
    _zoxqmStringHashSlot* nextSlot = s->next;
    for (_zoxqmStringHashEntry* e = s->entry; e != nullptr;) {
      _zoxqmStringHashEntry* next = e->next;
      FreeEntry(e);
      e = next;
    }
    *s = _zoxqmStringHashSlot{};
    s = nextSlot;
  }
  hash->firstSlot = nullptr;
  hash->nU = 0;
  h::SlotListReset(hash);
  return ZOXQM_OK;
}

// Returns null in every case, so a caller can clear its pointer by assigning the result.
_zoxqmStringHash* _zoxqmStringHash_Destroy(_zoxqmStringHash* hash) {
  if (hash == nullptr) return nullptr;
  _zoxqmStringHash_Empty(hash);
  std::free(hash->slots);
  std::free(hash);
  return nullptr;
}

zoxqm_status _zoxqmStringHash_Get(_zoxqmStringHash* hash, const char* key, void** value) {
  if (hash == nullptr || key == nullptr) return ZOXQM_INVALID_ARG;
  const Found f = Find(hash, key, std::strlen(key));
  if (f.entry == nullptr) return ZOXQM_NOT_FOUND;
  if (value != nullptr) *value = f.entry->value;
  return ZOXQM_OK;
}

zoxqm_status _zoxqmStringHash_Set(_zoxqmStringHash* hash, const char* key, void* value) {
  if (hash == nullptr || key == nullptr) return ZOXQM_INVALID_ARG;
  const size_t len = std::strlen(key);
  // Keeps the length within keyLength's 32 bits, so the stored value is never truncated.
  if (len > UINT32_MAX - 1) return ZOXQM_INVALID_ARG;
  Found f = Find(hash, key, len);
  if (f.entry != nullptr) {
    f.entry->value = value;
    return ZOXQM_OK;
  }
  auto* e = static_cast<_zoxqmStringHashEntry*>(std::calloc(1, sizeof(_zoxqmStringHashEntry)));
  if (e == nullptr) return ZOXQM_NO_MEMORY;
  e->key = static_cast<char*>(std::malloc(len + 1));
  if (e->key == nullptr) {
    std::free(e);
    return ZOXQM_NO_MEMORY;
  }
  std::memcpy(e->key, key, len + 1);
  e->keyLength = static_cast<zoxqm_u32>(len);
  e->value = value;
  // The entry is complete before this point, so any allocation failure leaves the stored keys and
  // values as they were. With 4 slots, the fifth new key triggers growth; replacing a value never
  // does.
  if (hash->nU >= hash->nA) {
    if (!Grow(hash)) {
      FreeEntry(e);
      return ZOXQM_NO_MEMORY;
    }
    // Growth freed the array f.slot pointed into, so the slot must be looked up again.
    f = Find(hash, key, len);
  }
  h::SlotListPush(hash, f.slot, e);
  ++hash->nU;
  return ZOXQM_OK;
}

zoxqm_status _zoxqmStringHash_Remove(_zoxqmStringHash* hash, const char* key) {
  if (hash == nullptr || key == nullptr) return ZOXQM_INVALID_ARG;
  const Found f = Find(hash, key, std::strlen(key));
  // Removing an absent key counts as success, unlike Get, which reports ZOXQM_NOT_FOUND.
  if (f.entry == nullptr) return ZOXQM_OK;
  h::SlotListRemoveEntry(hash, f.slot, f.prev, f.entry);
  FreeEntry(f.entry);
  --hash->nU;
  return ZOXQM_OK;
}

void _zoxqmStringHash_ResetIterator(_zoxqmStringHash* hash) {
  if (hash != nullptr) h::SlotListReset(hash);
}

// The key handed out is the table's own copy, valid only until its entry is removed. Adding a new
// key during a walk may grow the table, which ends the walk.
zoxqm_bool _zoxqmStringHash_Next(_zoxqmStringHash* hash, const char** key, void** value) {
  if (hash == nullptr) return ZOXQM_FALSE;
  const _zoxqmStringHashEntry* e = h::SlotListNext(hash);
  if (e == nullptr) return ZOXQM_FALSE;
  if (key != nullptr) *key = e->key;
  if (value != nullptr) *value = e->value;
  return ZOXQM_TRUE;
}

zoxqm_status _zoxqmStringHash_RemoveCurrent(_zoxqmStringHash* hash) {
  if (hash == nullptr) return ZOXQM_INVALID_ARG;
  _zoxqmStringHashEntry* e = h::SlotListUnlinkCurrent(hash);
  if (e == nullptr) return ZOXQM_NOT_FOUND;
  FreeEntry(e);
  --hash->nU;
  return ZOXQM_OK;
}

}  // extern "C"
