/*
 * Ring deque of untyped pointers.
 *
 * A power-of-two ring used for event queues, message and packet queues and
 * stream buffers. It owns the ring, never the items. No lock inside; the owner
 * serialises access. Owners may read nU, head and a[] directly to peek at the
 * head item (a[head]).
 *
 * The ring is never full: it holds at most nA - 1 items and doubles before a
 * push would reach nA. Positions are ring indexes (0 .. nA-1); head and tail
 * are the positions of the first and the last item, both 0 when empty.
 */
#ifndef ZOXQM_LIBQM_DPQ_H
#define ZOXQM_LIBQM_DPQ_H

#include "libqm/containers/dpa.h"
#include "zoxqm/types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct __zoxqmDpq {
  zoxqm_u32 nU;       /* items held */
  zoxqm_u32 nA;       /* ring size, a power of two */
  zoxqm_u32 wMask;    /* nA - 1 */
  zoxqm_u32 initSize; /* size given at creation */
  zoxqm_u32 head;     /* position of the first item */
  zoxqm_u32 tail;     /* position of the last item */
  void** a;           /* nA slots */
} __zoxqmDpq;
typedef __zoxqmDpq* _zoxqmDpq;

/* A deque with a ring of size slots; size must be a power of two (1, 2, 4,
 * ...), anything else (0 included) gives NULL, as does lack of memory. */
_zoxqmDpq _zoxqmDpq_Create(zoxqm_u32 size);

/* Frees the ring and the record, never the items. Accepts NULL. */
void _zoxqmDpq_Destroy(_zoxqmDpq q);

/* Doubles the ring, keeping the order head to tail. False when out of memory
 * (the deque is unchanged). */
zoxqm_bool _zoxqmDpq_Grow(_zoxqmDpq q);

/* Appends at the tail / inserts before the head, growing first when
 * nU + 1 >= nA. A NULL item is stored like any other. False only when out of
 * memory. */
zoxqm_bool _zoxqmDpq_Push(_zoxqmDpq q, void* item);
zoxqm_bool _zoxqmDpq_PushFirst(_zoxqmDpq q, void* item);

/* Removes and returns the head / tail item; NULL for a NULL or empty deque
 * (and for a stored NULL). */
void* _zoxqmDpq_Pop(_zoxqmDpq q);
void* _zoxqmDpq_PopLast(_zoxqmDpq q);

/* Removes the item at ring position idx, moving the shorter side. Returns
 * the position of the item that now follows it, or -1 when none follows (or
 * idx holds no item). */
zoxqm_i32 _zoxqmDpq_Remove(_zoxqmDpq q, zoxqm_i32 idx);

/* Ring position of the first item equal to the pointer, scanning head to
 * tail; -1 when absent. */
zoxqm_i32 _zoxqmDpq_Find(_zoxqmDpq q, const void* item);

/* Binary search over the order head..tail of a sorted deque: the ring
 * position of an equal item, else the complement of the ring position where
 * it belongs. cmp as for the dynamic array (NULL compares pointers). */
zoxqm_i32 _zoxqmDpq_FindOrdered(_zoxqmDpq q, const void* item, _zoxqmDpaCompare cmp);

/* Sorted insert moving the shorter side; an item equal to an existing one
 * goes before the item the search found. False for a NULL item or when out
 * of memory. */
zoxqm_bool _zoxqmDpq_AddOrdered(_zoxqmDpq q, void* item, _zoxqmDpaCompare cmp);

#ifdef __cplusplus
}
#endif

#endif /* ZOXQM_LIBQM_DPQ_H */
