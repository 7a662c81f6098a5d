/*
 * Version-counted map from i32 to i32.
 *
 * The message's field-id index: emptied at every message reuse, so Empty is
 * constant time. Every entry carries the map's version when it was written;
 * Empty raises the version, which makes all entries dead at once, and Set
 * reuses dead entries in place. In every chain the live entries precede the
 * dead ones. No lock inside; the owner serialises access.
 *
 * Pooled maps take the record (64-byte chunks), entries (32) and a one-slot
 * array (16) from pools made by _zoxqmI32Map_CreatePools.
 */
#ifndef ZOXQM_LIBQM_I32MAP_H
#define ZOXQM_LIBQM_I32MAP_H

#include "libqm/containers/dpa.h"
#include "libqm/containers/pool_fwd.h"
#include "libqm/platform/qm_attr.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct __zoxqmI32MapEntry {
  struct __zoxqmI32MapEntry* next;
  zoxqm_i32 value;
  zoxqm_i32 key;
  zoxqm_u32 version; /* the map's version when written; older = dead */
  struct _zoxqmPoolBlockRec_tag* block;
} __zoxqmI32MapEntry;

typedef struct __zoxqmI32Map {
  zoxqm_u32 nA; /* slots, a power of two */
  zoxqm_u32 nU; /* live entries */
  zoxqm_u32 mask;
  zoxqm_u32 version;
  __zoxqmI32MapEntry** slots;
  _zoxqmDpa entries; /* spare entries, after the version counter wrapped */
  _zoxqmPool mapPool;
  _zoxqmPool entryPool;
  _zoxqmPool slotPool;
  struct _zoxqmPoolBlockRec_tag* block;
} __zoxqmI32Map;
typedef __zoxqmI32Map* _zoxqmI32Map;

/* Caller-owned iteration state: slots 0..nA-1, live entries of each chain. */
typedef struct _zoxqmI32MapIterator {
  zoxqm_u32 index;
  __zoxqmI32MapEntry* entry;
  __zoxqmI32MapEntry** prev;
  __zoxqmI32Map* table;
  zoxqm_u8 noAdvance;
} _zoxqmI32MapIterator;

/* A map of numSlots slots rounded up to a power of two; NULL for 0 or when
 * out of memory. The pooled form takes its parts from the pools given (any
 * may be NULL: heap). */
_zoxqmI32Map _zoxqmI32Map_Create(zoxqm_u32 numSlots);
_zoxqmI32Map _zoxqmI32Map_CreatePooled(zoxqm_u32 numSlots, _zoxqmPool mapPool, _zoxqmPool entryPool,
                                       _zoxqmPool slotPool);

/* Makes, for each non-NULL out pointer, a pool of 100-chunk blocks (one block
 * at creation, refill 10): maps 64 bytes, entries 32, single slots 16.
 * ZOXQM_NO_MEMORY when one cannot be made (none are left behind). */
ZOXQM_NODISCARD zoxqm_status _zoxqmI32Map_CreatePools(_zoxqmPool* mapPool, _zoxqmPool* entryPool,
                                                      _zoxqmPool* slotPool);

/* Frees every entry, the spare array, the slots and the map. Accepts NULL;
 * returns NULL. */
_zoxqmI32Map _zoxqmI32Map_Destroy(_zoxqmI32Map map);

/* ZOXQM_OK with the value (value may be NULL), ZOXQM_NOT_FOUND, or
 * ZOXQM_INVALID_ARG for a NULL map. */
ZOXQM_NODISCARD zoxqm_status _zoxqmI32Map_Get(_zoxqmI32Map map, zoxqm_i32 key, zoxqm_i32* value);

/* Adds key or replaces its value: ZOXQM_OK, ZOXQM_NO_MEMORY (map unchanged),
 * ZOXQM_INVALID_ARG for a NULL map. */
ZOXQM_NODISCARD zoxqm_status _zoxqmI32Map_Set(_zoxqmI32Map map, zoxqm_i32 key, zoxqm_i32 value);

/* Removes key: ZOXQM_OK whether or not it was there; ZOXQM_INVALID_ARG for a
 * NULL map. */
ZOXQM_NODISCARD zoxqm_status _zoxqmI32Map_Remove(_zoxqmI32Map map, zoxqm_i32 key);

/* Forgets every entry in constant time (entries stay for reuse): ZOXQM_OK,
 * ZOXQM_INVALID_ARG for a NULL map. */
zoxqm_status _zoxqmI32Map_Empty(_zoxqmI32Map map);

void _zoxqmI32Map_IteratorInit(_zoxqmI32Map map, _zoxqmI32MapIterator* iter);

/* True with the next live key and value (out pointers may be NULL), false at
 * the end. Only RemoveCurrent may change the map during a walk. */
zoxqm_bool _zoxqmI32Map_Next(_zoxqmI32MapIterator* iter, zoxqm_i32* key, zoxqm_i32* value);

/* Removes the entry last returned by Next: ZOXQM_OK, ZOXQM_NOT_FOUND without
 * a current entry, ZOXQM_INVALID_ARG for NULL. */
ZOXQM_NODISCARD zoxqm_status _zoxqmI32Map_RemoveCurrent(_zoxqmI32MapIterator* iter);

#ifdef __cplusplus
}
#endif

#endif /* ZOXQM_LIBQM_I32MAP_H */
