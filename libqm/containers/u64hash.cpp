// Hash table keyed by u64 (record-file id index). The mechanics are in
// int_hash.hpp; Set replaces the value of a present key and Remove of a
// missing key succeeds.

#include "libqm/containers/u64hash.h"

#include "libqm/containers/int_hash.hpp"

namespace h = zoxqm::hash;

extern "C" {

// Maps u64 keys to caller-owned pointers, sharing its chaining and walking templates with the
// other integer-keyed table but overwriting on Set and tolerating absent keys on Remove. Removed
// entries are handed to a drop helper along with the table, which can keep them on its spare list
// for later inserts. Walk state lives in the caller's iterator, and removal through it lowers the
// same entry count.
_zoxqmU64Hash _zoxqmU64Hash_Create(zoxqm_u32 numSlots) {
  return h::IntCreate<__zoxqmU64Hash>(numSlots);
}

_zoxqmU64Hash _zoxqmU64Hash_Destroy(_zoxqmU64Hash hash) {
  h::IntDestroy(hash);
  return nullptr;
}

zoxqm_status _zoxqmU64Hash_Get(_zoxqmU64Hash hash, zoxqm_u64 key, void** value) {
  if (hash == nullptr) return ZOXQM_INVALID_ARG;
  // The mask discards the upper key bits, so the comparison below uses all 64: with mask 7, keys 5
  // and 0x100000005 both land in slot 5.
  for (const __zoxqmU64HashEntry* e = hash->slots[key & hash->mask]; e != nullptr; e = e->next) {
    if (e->key == key) {
      if (value != nullptr) *value = e->value;
      return ZOXQM_OK;
    }
  }
  return ZOXQM_NOT_FOUND;
}

zoxqm_status _zoxqmU64Hash_Set(_zoxqmU64Hash hash, zoxqm_u64 key, void* value) {
  if (hash == nullptr) return ZOXQM_INVALID_ARG;
  // A present key is updated in place, so this path allocates nothing and cannot run out of
  // memory. The old pointer is dropped without being freed, since the caller owns it.
  if (__zoxqmU64HashEntry** link = h::IntFindLink(hash, key)) {
    (*link)->value = value;
    return ZOXQM_OK;
  }
  return h::IntInsert(hash, key, value) ? ZOXQM_OK : ZOXQM_NO_MEMORY;
}

zoxqm_status _zoxqmU64Hash_Remove(_zoxqmU64Hash hash, zoxqm_u64 key) {
  if (hash == nullptr) return ZOXQM_INVALID_ARG;
  __zoxqmU64HashEntry** link = h::IntFindLink(hash, key);
  if (link == nullptr) return ZOXQM_OK;
  __zoxqmU64HashEntry* e = *link;
  *link = e->next;
  // The entry must be off its chain before this call, because the spare list is threaded through
  // the same next field.
  h::IntDropEntry(hash, e);
  --hash->nU;
  return ZOXQM_OK;
}

zoxqm_status _zoxqmU64Hash_Empty(_zoxqmU64Hash hash) {
  if (hash == nullptr) return ZOXQM_INVALID_ARG;
  h::IntEmpty(hash);
  return ZOXQM_OK;
}

void _zoxqmU64Hash_IteratorInit(_zoxqmU64Hash hash, _zoxqmU64HashIterator* iter) {
  if (iter == nullptr) return;
  *iter = _zoxqmU64HashIterator{};
  iter->table = hash;
}

zoxqm_bool _zoxqmU64Hash_Next(_zoxqmU64HashIterator* iter, zoxqm_u64* key, void** value) {
  if (iter == nullptr) return ZOXQM_FALSE;
  const __zoxqmU64HashEntry* e = h::IterNext(iter, [](const __zoxqmU64HashEntry*) { return true; });
  if (e == nullptr) return ZOXQM_FALSE;
  if (key != nullptr) *key = e->key;
  if (value != nullptr) *value = e->value;
  return ZOXQM_TRUE;
}

zoxqm_status _zoxqmU64Hash_RemoveCurrent(_zoxqmU64HashIterator* iter) {
  if (iter == nullptr) return ZOXQM_INVALID_ARG;
  __zoxqmU64HashEntry* e = h::IterUnlinkCurrent(iter);
  if (e == nullptr) return ZOXQM_NOT_FOUND;
  // As in Remove, the entry goes back through the table rather than straight to the heap, so
  // removals during a walk can also feed the spare list.
  h::IntDropEntry(iter->table, e);
  --iter->table->nU;
  return ZOXQM_OK;
}

}  // extern "C"
