/*
 * Hash table keyed by u64.
 *
 * Maps a u64 to a pointer value; bucket = low bits of the key (key & mask).
 * Set of a present key replaces its value; Remove of a missing key is not an
 * error. Never owns the values. No lock inside; the owner serialises access.
 * Owners may read nU (the entry count) directly.
 */
#ifndef ZOXQM_LIBQM_U64HASH_H
#define ZOXQM_LIBQM_U64HASH_H

#include "libqm/platform/qm_attr.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct __zoxqmU64HashEntry {
  struct __zoxqmU64HashEntry* next;
  void* value;
  zoxqm_u64 key;
} __zoxqmU64HashEntry;

typedef struct __zoxqmU64Hash {
  zoxqm_u32 nA; /* slots, a power of two */
  zoxqm_u32 nU; /* entries */
  zoxqm_u64 mask;
  __zoxqmU64HashEntry** slots;
  /* Entries of removed keys kept for the next keys (a list through next, at
   * most kSpareEntries of them): a table whose keys come and go, as the
   * record file's index of ids does, costs no allocation a key. */
  __zoxqmU64HashEntry* spare;
  zoxqm_u32 nSpare;
} __zoxqmU64Hash;
typedef __zoxqmU64Hash* _zoxqmU64Hash;

/* Caller-owned iteration state: slots 0..nA-1, each chain from its head. */
typedef struct _zoxqmU64HashIterator {
  zoxqm_u32 index;
  __zoxqmU64HashEntry* entry;
  __zoxqmU64HashEntry** prev;
  __zoxqmU64Hash* table;
  zoxqm_u8 noAdvance;
} _zoxqmU64HashIterator;

/* A table of numSlots slots rounded up to a power of two; NULL for 0 or when
 * out of memory. */
_zoxqmU64Hash _zoxqmU64Hash_Create(zoxqm_u32 numSlots);

/* Frees entries, slots and table, never values. Accepts NULL; returns NULL. */
_zoxqmU64Hash _zoxqmU64Hash_Destroy(_zoxqmU64Hash hash);

/* ZOXQM_OK with the value (value may be NULL), ZOXQM_NOT_FOUND, or
 * ZOXQM_INVALID_ARG for a NULL table. */
ZOXQM_NODISCARD zoxqm_status _zoxqmU64Hash_Get(_zoxqmU64Hash hash, zoxqm_u64 key, void** value);

/* Adds key or replaces its value: ZOXQM_OK; ZOXQM_NO_MEMORY (table
 * unchanged); ZOXQM_INVALID_ARG for a NULL table. */
ZOXQM_NODISCARD zoxqm_status _zoxqmU64Hash_Set(_zoxqmU64Hash hash, zoxqm_u64 key, void* value);

/* Removes key: ZOXQM_OK whether or not it was there; ZOXQM_INVALID_ARG for a
 * NULL table. */
zoxqm_status _zoxqmU64Hash_Remove(_zoxqmU64Hash hash, zoxqm_u64 key);

/* Removes every entry (slots are kept): ZOXQM_OK, ZOXQM_INVALID_ARG for
 * NULL. */
ZOXQM_NODISCARD zoxqm_status _zoxqmU64Hash_Empty(_zoxqmU64Hash hash);

void _zoxqmU64Hash_IteratorInit(_zoxqmU64Hash hash, _zoxqmU64HashIterator* iter);

/* True with the next key and value (out pointers may be NULL), false at the
 * end. Only RemoveCurrent may change the table during a walk. */
zoxqm_bool _zoxqmU64Hash_Next(_zoxqmU64HashIterator* iter, zoxqm_u64* key, void** value);

/* Removes the entry last returned by Next; the next Next returns the one
 * after it. ZOXQM_OK, ZOXQM_NOT_FOUND without a current entry,
 * ZOXQM_INVALID_ARG for NULL. */
ZOXQM_NODISCARD zoxqm_status _zoxqmU64Hash_RemoveCurrent(_zoxqmU64HashIterator* iter);

#ifdef __cplusplus
}
#endif

#endif /* ZOXQM_LIBQM_U64HASH_H */
