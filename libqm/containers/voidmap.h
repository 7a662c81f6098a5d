/*
 * Map keyed by pointer values.
 *
 * Maps a pointer (compared by value, never dereferenced) to a pointer or an
 * i32 value; the ...Void calls carry pointers, the others i32 values stored in
 * the same field. Non-empty slots form a list (firstSlot) and the map has one
 * built-in iteration, as the string table. Never owns keys or values. No lock
 * inside; the owner serialises access. Entries may come from a pool of 32-byte
 * chunks (_zoxqmVoidMap_CreatePool).
 */
#ifndef ZOXQM_LIBQM_VOIDMAP_H
#define ZOXQM_LIBQM_VOIDMAP_H

#include "libqm/containers/pool_fwd.h"
#include "libqm/platform/qm_attr.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _zoxqmVoidMapEntry {
  struct _zoxqmVoidMapEntry* next;
  void* value;
  const void* key;
  struct _zoxqmPoolBlockRec_tag* block;
} _zoxqmVoidMapEntry;

typedef struct _zoxqmVoidMapSlot {
  struct _zoxqmVoidMapSlot* previous; /* list of non-empty slots */
  struct _zoxqmVoidMapSlot* next;
  _zoxqmVoidMapEntry* entry; /* chain head */
} _zoxqmVoidMapSlot;

typedef struct _zoxqmVoidMap {
  zoxqm_u32 nA; /* slots, a power of two */
  zoxqm_u32 nU; /* entries */
  zoxqm_u32 mask;
  _zoxqmVoidMapSlot* slots;
  _zoxqmVoidMapSlot* firstSlot; /* most recently filled slot */
  _zoxqmVoidMapSlot* currentSlot;
  _zoxqmVoidMapEntry* currentEntry;
  _zoxqmVoidMapEntry* previousEntry;
  _zoxqmPool entryPool;
  zoxqm_u8 noAdvance;
} _zoxqmVoidMap;

/* A map of numSlots slots rounded up to a power of two, entries from the heap
 * or from entryPool; NULL for 0 slots or when out of memory. */
_zoxqmVoidMap* _zoxqmVoidMap_Create(zoxqm_u32 numSlots);
_zoxqmVoidMap* _zoxqmVoidMap_CreatePooled(zoxqm_u32 numSlots, _zoxqmPool entryPool);

/* Makes an entry pool (32-byte chunks, 100 a block, one block at creation,
 * refill 10): ZOXQM_OK, ZOXQM_NO_MEMORY, ZOXQM_INVALID_ARG for NULL. */
ZOXQM_NODISCARD zoxqm_status _zoxqmVoidMap_CreatePool(_zoxqmPool* entryPool);

/* Frees entries, slots and map. Accepts NULL; returns NULL. */
_zoxqmVoidMap* _zoxqmVoidMap_Destroy(_zoxqmVoidMap* map);

/* ZOXQM_OK with the value (value may be NULL), ZOXQM_NOT_FOUND, or
 * ZOXQM_INVALID_ARG for a NULL map. */
ZOXQM_NODISCARD zoxqm_status _zoxqmVoidMap_GetVoid(_zoxqmVoidMap* map, const void* key,
                                                   void** value);
ZOXQM_NODISCARD zoxqm_status _zoxqmVoidMap_Get(_zoxqmVoidMap* map, const void* key,
                                               zoxqm_i32* value);

/* Adds key or replaces its value: ZOXQM_OK, ZOXQM_NO_MEMORY (map unchanged),
 * ZOXQM_INVALID_ARG for a NULL map. */
ZOXQM_NODISCARD zoxqm_status _zoxqmVoidMap_SetVoid(_zoxqmVoidMap* map, const void* key,
                                                   void* value);
ZOXQM_NODISCARD zoxqm_status _zoxqmVoidMap_Set(_zoxqmVoidMap* map, const void* key,
                                               zoxqm_i32 value);

/* Removes key: ZOXQM_OK whether or not it was there; ZOXQM_INVALID_ARG for a
 * NULL map. */
ZOXQM_NODISCARD zoxqm_status _zoxqmVoidMap_Remove(_zoxqmVoidMap* map, const void* key);

/* Removes every entry: ZOXQM_OK, ZOXQM_INVALID_ARG for NULL. */
zoxqm_status _zoxqmVoidMap_Empty(_zoxqmVoidMap* map);

/* Restarts the built-in iteration. */
void _zoxqmVoidMap_ResetIterator(_zoxqmVoidMap* map);

/* True with the next key and value (out pointers may be NULL), false at the
 * end. Only RemoveCurrent and SetCurrent may change the map during a walk. */
zoxqm_bool _zoxqmVoidMap_NextVoid(_zoxqmVoidMap* map, const void** key, void** value);
zoxqm_bool _zoxqmVoidMap_Next(_zoxqmVoidMap* map, const void** key, zoxqm_i32* value);

/* Removes the entry last returned by Next: ZOXQM_OK, ZOXQM_NOT_FOUND without
 * a current entry, ZOXQM_INVALID_ARG for NULL. */
ZOXQM_NODISCARD zoxqm_status _zoxqmVoidMap_RemoveCurrent(_zoxqmVoidMap* map);

/* Replaces the value of the entry last returned by Next: ZOXQM_OK,
 * ZOXQM_NOT_FOUND without a current entry, ZOXQM_INVALID_ARG for NULL. */
ZOXQM_NODISCARD zoxqm_status _zoxqmVoidMap_SetCurrentVoid(_zoxqmVoidMap* map, void* value);
ZOXQM_NODISCARD zoxqm_status _zoxqmVoidMap_SetCurrent(_zoxqmVoidMap* map, zoxqm_i32 value);

#ifdef __cplusplus
}
#endif

#endif /* ZOXQM_LIBQM_VOIDMAP_H */
