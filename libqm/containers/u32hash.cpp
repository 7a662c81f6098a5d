// Hash table keyed by u32 (object-id tables, pool registry). The mechanics are
// in int_hash.hpp; this table's own rules are that Set never overwrites and
// Remove of a missing key is an error.

#include "libqm/containers/u32hash.h"

#include "libqm/containers/int_hash.hpp"

namespace h = zoxqm::hash;

extern "C" {

// Maps u32 keys to caller-owned pointers through chained buckets, with the table memory and the
// insert mechanics supplied by the shared integer-hash templates. Lookups, inserts and removals
// pick a chain by masking the key, while a walk keeps its position in the caller's iterator. The
// functions here turn null pointers from those helpers into status codes and keep nU in step when
// entries are removed.
_zoxqmU32Hash _zoxqmU32Hash_Create(zoxqm_u32 numSlots) {
  return h::IntCreate<__zoxqmU32Hash>(numSlots);
}

_zoxqmU32Hash _zoxqmU32Hash_Destroy(_zoxqmU32Hash hash) {
  h::IntDestroy(hash);
  return nullptr;
}

zoxqm_status _zoxqmU32Hash_Get(_zoxqmU32Hash hash, zoxqm_u32 key, void** value) {
  if (hash == nullptr) return ZOXQM_INVALID_ARG;
  // Masking works as a modulo because the slot count is a power of two: with 8 slots the mask is
  // 7, so keys 5, 13 and 21 all share slot 5 and the full key must still be compared.
  for (const __zoxqmU32HashEntry* e = hash->slots[key & hash->mask]; e != nullptr; e = e->next) {
    if (e->key == key) {
      if (value != nullptr) *value = e->value;
      return ZOXQM_OK;
    }
  }
  return ZOXQM_NOT_FOUND;
}

zoxqm_status _zoxqmU32Hash_Set(_zoxqmU32Hash hash, zoxqm_u32 key, void* value) {
  if (hash == nullptr) return ZOXQM_INVALID_ARG;
  // Refusing a present key here keeps keys unique, which Get and Remove rely on when they stop at
  // the first match.
  if (h::IntFindLink(hash, key) != nullptr) return ZOXQM_NOT_PERMITTED;
  return h::IntInsert(hash, key, value) ? ZOXQM_OK : ZOXQM_NO_MEMORY;
}

zoxqm_status _zoxqmU32Hash_Remove(_zoxqmU32Hash hash, zoxqm_u32 key, void** value) {
  if (hash == nullptr) return ZOXQM_INVALID_ARG;
  __zoxqmU32HashEntry** link = h::IntFindLink(hash, key);
  if (link == nullptr) return ZOXQM_INVALID_ARG;
  // The link is the pointer that leads to the entry, so one store unlinks it wherever it sits in
  // the chain; the entry is held in e because that store overwrites the way to it.
  __zoxqmU32HashEntry* e = *link;
  *link = e->next;
  if (value != nullptr) *value = e->value;
  std::free(e);
  --hash->nU;
  return ZOXQM_OK;
}

void _zoxqmU32Hash_IteratorInit(_zoxqmU32Hash hash, _zoxqmU32HashIterator* iter) {
  if (iter == nullptr) return;
  *iter = _zoxqmU32HashIterator{};
  iter->table = hash;
}

zoxqm_bool _zoxqmU32Hash_Next(_zoxqmU32HashIterator* iter, zoxqm_u32* key, void** value) {
  if (iter == nullptr) return ZOXQM_FALSE;
  const __zoxqmU32HashEntry* e = h::IterNext(iter, [](const __zoxqmU32HashEntry*) { return true; });
  if (e == nullptr) return ZOXQM_FALSE;
  if (key != nullptr) *key = e->key;
  if (value != nullptr) *value = e->value;
  return ZOXQM_TRUE;
}

zoxqm_status _zoxqmU32Hash_RemoveCurrent(_zoxqmU32HashIterator* iter) {
  if (iter == nullptr) return ZOXQM_INVALID_ARG;
  __zoxqmU32HashEntry* e = h::IterUnlinkCurrent(iter);
  if (e == nullptr) return ZOXQM_NOT_FOUND;
  std::free(e);
  --iter->table->nU;
  return ZOXQM_OK;
}

}  // extern "C"
