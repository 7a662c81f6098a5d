/*
 * Hash table keyed by byte strings.
 *
 * A chained table from a byte string (pointer and length) to a non-NULL item
 * pointer. The caller chooses per key whether the table keeps its own copy of
 * the key (copyKey) or the caller's pointer, which must then stay valid while
 * the entry exists. The table never owns the items. No lock inside; the owner
 * serialises access.
 *
 * Slots are a power of two; new entries go to the head of their chain; the
 * table doubles when a new key arrives while nU >= nA and never shrinks.
 *
 * Pooled tables take the record (64-byte chunks), entries (40), copied keys
 * (keys up to the key chunk size less 8 bytes) and a one-slot array (16) from
 * pools made by _zoxqmHash_CreatePools. The `block` fields belong to the pool.
 */
#ifndef ZOXQM_LIBQM_HASH_H
#define ZOXQM_LIBQM_HASH_H

#include "libqm/containers/pool_fwd.h"
#include "libqm/platform/qm_attr.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* keyLen bit that marks a key copy owned by the table. */
#define ZOXQM_HASH_KEY_OWNED 0x80000000u

typedef struct __zoxqmHashEntry {
  struct __zoxqmHashEntry* next;
  void* item;
  const void* key;
  zoxqm_u32 keyLen;  /* low 31 bits: length; ZOXQM_HASH_KEY_OWNED: a copy */
  zoxqm_u32 keyHash; /* kept for re-chaining on growth */
  struct _zoxqmPoolBlockRec_tag* block;
} __zoxqmHashEntry;

typedef struct __zoxqmHash {
  zoxqm_u32 nA; /* slots, a power of two */
  zoxqm_u32 nU; /* entries */
  zoxqm_u32 mask;
  __zoxqmHashEntry** slots;
  _zoxqmPool hashPool;
  _zoxqmPool entryPool;
  _zoxqmPool keyPool;
  _zoxqmPool slotPool;
  struct _zoxqmPoolBlockRec_tag* block;
} __zoxqmHash;
typedef __zoxqmHash* _zoxqmHash;

/* Caller-owned iteration state; see _zoxqmHash_IteratorInit. */
typedef struct _zoxqmHashIterator {
  zoxqm_u32 index;         /* next slot to look at */
  __zoxqmHashEntry* entry; /* current entry */
  __zoxqmHashEntry** prev; /* the link that points at entry */
  __zoxqmHash* table;
  zoxqm_u8 noAdvance;
} _zoxqmHashIterator;

/* The table's hash of a byte string: pairs of bytes folded big-end-first as
 * h = h * 39 + pair, an odd last byte added alone. Never 0: a result of 0
 * (and the empty key) gives 0xFFFFFFFF, since 0 means "not given" below. */
zoxqm_u32 _zoxqmHash_KeyHash(const void* key, zoxqm_u32 keyLen);

/* A heap table of numSlots slots rounded up to a power of two; NULL for 0
 * slots or when out of memory. */
_zoxqmHash _zoxqmHash_Create(zoxqm_u32 numSlots);

/* The same with parts from pools (any may be NULL: heap). A table of one slot
 * takes it from slotPool. */
_zoxqmHash _zoxqmHash_CreatePooled(zoxqm_u32 numSlots, _zoxqmPool hashPool, _zoxqmPool entryPool,
                                   _zoxqmPool keyPool, _zoxqmPool slotPool);

/* Makes, for each non-NULL out pointer, a pool of 100-chunk blocks (one block
 * at creation, refill 10): tables 64 bytes, entries 40, keys maxKeySize,
 * single slots 16. ZOXQM_NO_MEMORY when one cannot be made (none are left
 * behind); ZOXQM_INVALID_ARG for a key pool with maxKeySize of 8 or less. */
ZOXQM_NODISCARD zoxqm_status _zoxqmHash_CreatePools(_zoxqmPool* hashPool, _zoxqmPool* entryPool,
                                                    zoxqm_u32 maxKeySize, _zoxqmPool* keyPool,
                                                    _zoxqmPool* slotPool);

/* Frees entries, owned keys, slots and the table, never items. Accepts NULL;
 * returns NULL. */
_zoxqmHash _zoxqmHash_Destroy(_zoxqmHash hash);

/* The item of key, or NULL. keyLen 0 means strlen(key); keyHash 0 means the
 * table computes _zoxqmHash_KeyHash (a caller passing its own hash must pass
 * the same one on every call for that key). Keys match by length and bytes.
 * NULL for a NULL table or key. */
void* _zoxqmHash_Get(_zoxqmHash hash, const void* key, zoxqm_u32 keyLen, zoxqm_u32 keyHash);

/* Like Get, but skips the entry whose key is this very pointer, so it finds
 * another entry with an equal key. */
void* _zoxqmHash_GetOther(_zoxqmHash hash, const void* key, zoxqm_u32 keyLen, zoxqm_u32 keyHash);

/* Sets or removes. With an item: replaces the item of an equal key (an entry
 * not owning its key takes the new key, copied when copyKey) or adds a new
 * entry; 1, or 0 when out of memory (the table is as it was). With item NULL:
 * removes the key; 1 when removed, 0 when absent. 0 for a NULL table/key. */
int _zoxqmHash_Set(_zoxqmHash hash, const void* key, zoxqm_u32 keyLen, zoxqm_u32 keyHash,
                   zoxqm_bool copyKey, void* item);

/* Starts a walk over slots 0..nA-1, each chain from its head. Only
 * RemoveCurrent and SetCurrent may change the table during a walk. */
void _zoxqmHash_IteratorInit(_zoxqmHash hash, _zoxqmHashIterator* iter);

/* The next entry: true with its key and item (any out pointer may be NULL),
 * false at the end. NextEx also gives the key length. */
zoxqm_bool _zoxqmHash_Next(_zoxqmHashIterator* iter, const void** key, void** value);
zoxqm_bool _zoxqmHash_NextEx(_zoxqmHashIterator* iter, const void** key, zoxqm_u32* length,
                             void** value);

/* Removes the entry last returned by Next; the following Next returns the
 * entry after it. 1 when removed, 0 when there was no current entry. */
int _zoxqmHash_RemoveCurrent(_zoxqmHashIterator* iter);

/* Replaces key and item of the current entry; an owned old key is freed. The
 * new key must hash like the old one (the entry is not re-chained). 1, or 0
 * when there is no current entry or the key copy fails (nothing changed). */
int _zoxqmHash_SetCurrent(_zoxqmHashIterator* iter, const void* key, zoxqm_u32 keyLen,
                          zoxqm_bool copyKey, void* item);

#ifdef __cplusplus
}
#endif

#endif /* ZOXQM_LIBQM_HASH_H */
