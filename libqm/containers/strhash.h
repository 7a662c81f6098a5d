/*
 * Hash table keyed by NUL-terminated strings.
 *
 * Maps a string to a pointer value. The table always keeps its own copy of a
 * key; it never owns the values. No lock inside; the owner serialises access.
 * Non-empty slots form a list (firstSlot), and the table has one built-in
 * iteration: ResetIterator, then Next until it returns false, visiting the
 * most recently filled slot first and the newest entry of a chain first.
 */
#ifndef ZOXQM_LIBQM_STRHASH_H
#define ZOXQM_LIBQM_STRHASH_H

#include "libqm/platform/qm_attr.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _zoxqmStringHashEntry {
  struct _zoxqmStringHashEntry* next;
  void* value;
  char* key; /* the table's heap copy */
  zoxqm_u32 keyLength;
} _zoxqmStringHashEntry;

typedef struct _zoxqmStringHashSlot {
  struct _zoxqmStringHashSlot* previous; /* list of non-empty slots */
  struct _zoxqmStringHashSlot* next;
  _zoxqmStringHashEntry* entry; /* chain head */
} _zoxqmStringHashSlot;

typedef struct _zoxqmStringHash {
  zoxqm_u32 nA; /* slots, a power of two */
  zoxqm_u32 nU; /* entries */
  zoxqm_u32 mask;
  _zoxqmStringHashSlot* slots;
  _zoxqmStringHashSlot* firstSlot; /* most recently filled slot */
  _zoxqmStringHashSlot* currentSlot;
  _zoxqmStringHashEntry* currentEntry;
  _zoxqmStringHashEntry* previousEntry;
  zoxqm_u8 noAdvance;
} _zoxqmStringHash;

/* A table of numSlots slots rounded up to a power of two; NULL for 0 slots
 * or when out of memory. */
_zoxqmStringHash* _zoxqmStringHash_Create(zoxqm_u32 numSlots);

/* Frees entries, key copies and the table, never values. Accepts NULL;
 * returns NULL. */
_zoxqmStringHash* _zoxqmStringHash_Destroy(_zoxqmStringHash* hash);

/* ZOXQM_OK with the value (value may be NULL), ZOXQM_NOT_FOUND, or
 * ZOXQM_INVALID_ARG for a NULL table or key. */
ZOXQM_NODISCARD zoxqm_status _zoxqmStringHash_Get(_zoxqmStringHash* hash, const char* key,
                                                  void** value);

/* Adds key (copied) or replaces its value: ZOXQM_OK, ZOXQM_NO_MEMORY (table
 * unchanged), ZOXQM_INVALID_ARG for a NULL table or key. */
ZOXQM_NODISCARD zoxqm_status _zoxqmStringHash_Set(_zoxqmStringHash* hash, const char* key,
                                                  void* value);

/* Removes key: ZOXQM_OK whether or not it was there; ZOXQM_INVALID_ARG for
 * a NULL table or key. */
ZOXQM_NODISCARD zoxqm_status _zoxqmStringHash_Remove(_zoxqmStringHash* hash, const char* key);

/* Removes every entry: ZOXQM_OK, ZOXQM_INVALID_ARG for NULL. */
zoxqm_status _zoxqmStringHash_Empty(_zoxqmStringHash* hash);

/* Restarts the built-in iteration. */
void _zoxqmStringHash_ResetIterator(_zoxqmStringHash* hash);

/* The next entry: true with its key (the table's copy) and value (either out
 * pointer may be NULL), false at the end. Only RemoveCurrent may change the
 * table during an iteration. */
zoxqm_bool _zoxqmStringHash_Next(_zoxqmStringHash* hash, const char** key, void** value);

/* Removes the entry last returned by Next; the following Next returns the one
 * after it. ZOXQM_OK, ZOXQM_NOT_FOUND without a current entry,
 * ZOXQM_INVALID_ARG for NULL. */
ZOXQM_NODISCARD zoxqm_status _zoxqmStringHash_RemoveCurrent(_zoxqmStringHash* hash);

#ifdef __cplusplus
}
#endif

#endif /* ZOXQM_LIBQM_STRHASH_H */
