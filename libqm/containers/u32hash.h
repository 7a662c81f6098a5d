/*
 * Hash table keyed by u32.
 *
 * Maps a u32 to a pointer value; bucket = key & mask. Unlike the other tables
 * it refuses to overwrite: Set of a present key gives ZOXQM_NOT_PERMITTED and
 * Remove of a missing key ZOXQM_INVALID_ARG (the object-id tables rely on
 * both). Never owns the values. No lock inside; the owner serialises access.
 */
#ifndef ZOXQM_LIBQM_U32HASH_H
#define ZOXQM_LIBQM_U32HASH_H

#include "libqm/platform/qm_attr.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct __zoxqmU32HashEntry {
  struct __zoxqmU32HashEntry* next;
  void* value;
  zoxqm_u32 key;
} __zoxqmU32HashEntry;

typedef struct __zoxqmU32Hash {
  zoxqm_u32 nA; /* slots, a power of two */
  zoxqm_u32 nU; /* entries */
  zoxqm_u32 mask;
  __zoxqmU32HashEntry** slots;
} __zoxqmU32Hash;
typedef __zoxqmU32Hash* _zoxqmU32Hash;

/* Caller-owned iteration state: slots 0..nA-1, each chain from its head. */
typedef struct _zoxqmU32HashIterator {
  zoxqm_u32 index;
  __zoxqmU32HashEntry* entry;
  __zoxqmU32HashEntry** prev;
  __zoxqmU32Hash* table;
  zoxqm_u8 noAdvance;
} _zoxqmU32HashIterator;

/* A table of numSlots slots rounded up to a power of two; NULL for 0 or when
 * out of memory. */
_zoxqmU32Hash _zoxqmU32Hash_Create(zoxqm_u32 numSlots);

/* Frees entries, slots and table, never values. Accepts NULL; returns NULL. */
_zoxqmU32Hash _zoxqmU32Hash_Destroy(_zoxqmU32Hash hash);

/* ZOXQM_OK with the value (value may be NULL), ZOXQM_NOT_FOUND, or
 * ZOXQM_INVALID_ARG for a NULL table. */
ZOXQM_NODISCARD zoxqm_status _zoxqmU32Hash_Get(_zoxqmU32Hash hash, zoxqm_u32 key, void** value);

/* Adds a new key: ZOXQM_OK; ZOXQM_NOT_PERMITTED when the key is present (the
 * table is unchanged); ZOXQM_NO_MEMORY; ZOXQM_INVALID_ARG for a NULL table. */
ZOXQM_NODISCARD zoxqm_status _zoxqmU32Hash_Set(_zoxqmU32Hash hash, zoxqm_u32 key, void* value);

/* Removes key: ZOXQM_OK with its value (value may be NULL); ZOXQM_INVALID_ARG
 * when absent or for a NULL table. */
zoxqm_status _zoxqmU32Hash_Remove(_zoxqmU32Hash hash, zoxqm_u32 key, void** value);

void _zoxqmU32Hash_IteratorInit(_zoxqmU32Hash hash, _zoxqmU32HashIterator* iter);

/* True with the next key and value (out pointers may be NULL), false at the
 * end. Only RemoveCurrent may change the table during a walk. */
zoxqm_bool _zoxqmU32Hash_Next(_zoxqmU32HashIterator* iter, zoxqm_u32* key, void** value);

/* Removes the entry last returned by Next; the next Next returns the one
 * after it. ZOXQM_OK, ZOXQM_NOT_FOUND without a current entry,
 * ZOXQM_INVALID_ARG for NULL. */
zoxqm_status _zoxqmU32Hash_RemoveCurrent(_zoxqmU32HashIterator* iter);

#ifdef __cplusplus
}
#endif

#endif /* ZOXQM_LIBQM_U32HASH_H */
