/*
 * Dynamic pointer array.
 *
 * An unordered or sorted vector of non-NULL pointers. The array owns its slot
 * storage, never the items: destroying it leaves them alone. No lock inside;
 * the owner serialises access. Owners read nU and a[] directly (and pop by
 * taking a[nU - 1] and lowering nU).
 *
 * A pooled array takes its record from dpaPool (chunks of 40 bytes) and, while
 * it has one slot, its slot array from slotPool (chunks of 16 bytes: the slot
 * and the pool's block pointer). The last field, block, belongs to the pool.
 */
#ifndef ZOXQM_LIBQM_DPA_H
#define ZOXQM_LIBQM_DPA_H

#include "libqm/containers/pool_fwd.h"
#include "zoxqm/types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct __zoxqmDpa {
  zoxqm_u32 nU; /* slots in use: a[0 .. nU-1] */
  zoxqm_u32 nA; /* slots allocated, at least 1 */
  void** a;
  _zoxqmPool dpaPool;                   /* where the record came from, or NULL (heap) */
  _zoxqmPool slotPool;                  /* a one-slot array is a chunk of this pool */
  struct _zoxqmPoolBlockRec_tag* block; /* the pool's; never touched */
} __zoxqmDpa;
typedef __zoxqmDpa* _zoxqmDpa;

/* Ordering of items: negative, zero or positive like strcmp. A NULL
 * comparison compares the pointer values as unsigned numbers. */
typedef int (*_zoxqmDpaCompare)(const void* a, const void* b);

/* A heap array with room for initialSlots items (0 counts as 1); NULL when
 * out of memory. */
_zoxqmDpa _zoxqmDpa_Create(zoxqm_u32 initialSlots);

/* A record from dpaPool; its slots come from slotPool (when given) if
 * initialSlots is 0 or 1, else from the heap. NULL when out of memory. */
_zoxqmDpa _zoxqmDpa_CreatePooled(zoxqm_u32 initialSlots, _zoxqmPool dpaPool, _zoxqmPool slotPool);

/* Frees slots and record (back to their pools when pooled); items untouched.
 * Accepts NULL; returns NULL. */
_zoxqmDpa _zoxqmDpa_Destroy(_zoxqmDpa d);

/* Capacity becomes nA + growby; a pooled one-slot array moves to the heap.
 * False when out of memory (the array is unchanged). */
zoxqm_bool _zoxqmDpa_Grow(_zoxqmDpa d, zoxqm_u32 growby);

/* Appends item; a full array grows by 2 x nA. False for a NULL item or when
 * out of memory. */
zoxqm_bool _zoxqmDpa_Add(_zoxqmDpa d, void* item);

/* Appends every item of odpa in order, growing by odpa's count when short.
 * False when odpa is NULL or out of memory. */
zoxqm_bool _zoxqmDpa_AddDpa(_zoxqmDpa dpa, _zoxqmDpa odpa);

/* A new heap array of capacity nU (1 when empty) with the same items. */
_zoxqmDpa _zoxqmDpa_Copy(_zoxqmDpa dpa);

/* Index of the first slot holding exactly item, else ~nU (negative). */
zoxqm_i32 _zoxqmDpa_Find(_zoxqmDpa d, const void* item);

/* Removes item by moving the last item into its slot (order not kept; the
 * vacated last slot is cleared). Returns the index or the negative Find. */
zoxqm_i32 _zoxqmDpa_Remove(_zoxqmDpa d, const void* item);

/* Sets the slot holding item to NULL without changing nU. Returns the index
 * or a negative value. */
zoxqm_i32 _zoxqmDpa_Zero(_zoxqmDpa d, const void* item);

/* Binary search of a sorted array: the index of an equal item, else the
 * complement of the insertion index (-1 on an empty array). */
zoxqm_i32 _zoxqmDpa_FindOrdered(_zoxqmDpa d, const void* item, _zoxqmDpaCompare cmp);

/* Sorted insert. An item equal to existing ones lands inside their run.
 * False for a NULL item or when out of memory. */
zoxqm_bool _zoxqmDpa_AddOrdered(_zoxqmDpa d, void* item, _zoxqmDpaCompare cmp);

/* Removes slot i, shifting the later items down. False when i is not a slot
 * in use. */
zoxqm_bool _zoxqmDpa_RemoveIndexOrdered(_zoxqmDpa d, zoxqm_i32 i);

/* FindOrdered then RemoveIndexOrdered; the index, or the negative search
 * result when absent. */
zoxqm_i32 _zoxqmDpa_RemoveOrdered(_zoxqmDpa d, const void* item, _zoxqmDpaCompare cmp);

#ifdef __cplusplus
}
#endif

#endif /* ZOXQM_LIBQM_DPA_H */
