// Intrusive circular lists and the ordered index (a skip list with u64 keys)
// used by the record store's free-space manager and live-copy snapshot.
//
// Lists own nothing: a DrLink is embedded in the record it links (pstruct
// points back at that record). A skip-list node holds a list of such links,
// newest first, so several values can share one key (areas of equal size).
// No locks: the store's caller serialises every call.
#pragma once

#include <cstddef>

#include "zoxqm/types.h"

struct DrLink {
  DrLink* next;
  DrLink* prev;
  void* pstruct;  // the record this link is embedded in
};

// A circular list with a sentinel head; empty when head.next == &head.
struct DrList {
  DrLink head;
  zoxqm_u32 length;
};

inline void DrList_Init(DrList* l) {
  l->head.next = l->head.prev = &l->head;
  l->head.pstruct = nullptr;
  l->length = 0;
}
inline bool DrList_Empty(const DrList* l) { return l->length == 0; }
inline DrLink* DrList_First(DrList* l) { return l->length ? l->head.next : nullptr; }
inline DrLink* DrList_Last(DrList* l) { return l->length ? l->head.prev : nullptr; }
// The link after x, or NULL at the end.
inline DrLink* DrList_Next(DrList* l, DrLink* x) { return x->next == &l->head ? nullptr : x->next; }
inline DrLink* DrList_Prev(DrList* l, DrLink* x) { return x->prev == &l->head ? nullptr : x->prev; }
// Inserts x before pos (pos == NULL appends).
inline void DrList_InsertBefore(DrList* l, DrLink* pos, DrLink* x) {
  DrLink* at = pos ? pos : &l->head;
  x->next = at;
  x->prev = at->prev;
  at->prev->next = x;
  at->prev = x;
  ++l->length;
}
inline void DrList_PushFront(DrList* l, DrLink* x) { DrList_InsertBefore(l, DrList_First(l), x); }
inline void DrList_PushBack(DrList* l, DrLink* x) { DrList_InsertBefore(l, nullptr, x); }
inline void DrList_Remove(DrList* l, DrLink* x) {
  x->prev->next = x->next;
  x->next->prev = x->prev;
  x->next = x->prev = nullptr;
  --l->length;
}
// Moves every link of src to the end of dst, keeping order; src ends empty.
inline void DrList_Append(DrList* dst, DrList* src) {
  if (src->length == 0) return;
  DrLink* first = src->head.next;
  DrLink* last = src->head.prev;
  first->prev = dst->head.prev;
  dst->head.prev->next = first;
  last->next = &dst->head;
  dst->head.prev = last;
  dst->length += src->length;
  DrList_Init(src);
}

struct _zoxqmDrSkipNode {
  zoxqm_u64 key;
  DrList values;                 // newest first
  zoxqm_u32 level;               // number of forward pointers
  _zoxqmDrSkipNode* backward;    // the node before this one, NULL for the first
  _zoxqmDrSkipNode* forward[1];  // really `level` entries
};

struct __zoxqmDrSkip;
typedef __zoxqmDrSkip* _zoxqmDrSkip;

// An index sized for about maxElements keys (sets the height limit); NULL
// when out of memory.
_zoxqmDrSkip _zoxqmDrSkip_Create(zoxqm_u32 maxElements);
// Frees the nodes and the index, never the values; accepts NULL.
_zoxqmDrSkip _zoxqmDrSkip_Destroy(_zoxqmDrSkip s);
// Adds value under key (at the front of the key's list when the key exists).
// Returns the key's node, or NULL when out of memory (nothing changed).
_zoxqmDrSkipNode* _zoxqmDrSkip_Insert(_zoxqmDrSkip s, zoxqm_u64 key, DrLink* value);
// Removes value from node; the node goes when its list empties.
void _zoxqmDrSkip_RemoveNode(_zoxqmDrSkip s, _zoxqmDrSkipNode* node, DrLink* value);
// Moves value from node to key, as a removal and an insertion would (at the
// front of the key's list), and returns its node; the node itself when it
// holds only value and no other key lies between the two. NULL when out of
// memory (value then is in no node).
_zoxqmDrSkipNode* _zoxqmDrSkip_Rekey(_zoxqmDrSkip s, _zoxqmDrSkipNode* node, DrLink* value,
                                     zoxqm_u64 key);
// Node lookups; NULL when there is none.
_zoxqmDrSkipNode* _zoxqmDrSkip_Find(_zoxqmDrSkip s, zoxqm_u64 key);
_zoxqmDrSkipNode* _zoxqmDrSkip_FindLower(_zoxqmDrSkip s, zoxqm_u64 key);
_zoxqmDrSkipNode* _zoxqmDrSkip_FindLowerOrExact(_zoxqmDrSkip s, zoxqm_u64 key);
_zoxqmDrSkipNode* _zoxqmDrSkip_FindHigher(_zoxqmDrSkip s, zoxqm_u64 key);
_zoxqmDrSkipNode* _zoxqmDrSkip_FindHigherOrExact(_zoxqmDrSkip s, zoxqm_u64 key);
_zoxqmDrSkipNode* _zoxqmDrSkip_First(_zoxqmDrSkip s);
_zoxqmDrSkipNode* _zoxqmDrSkip_Last(_zoxqmDrSkip s);
_zoxqmDrSkipNode* _zoxqmDrSkip_NextNode(_zoxqmDrSkipNode* node);
// The node before node, NULL for the first.
inline _zoxqmDrSkipNode* _zoxqmDrSkip_PrevNode(_zoxqmDrSkipNode* node) { return node->backward; }
// Number of keys.
zoxqm_u32 _zoxqmDrSkip_Count(_zoxqmDrSkip s);

// The record behind a node's first value.
template <typename T>
inline T* DrSkip_FirstValue(_zoxqmDrSkipNode* n) {
  return n ? static_cast<T*>(n->values.head.next->pstruct) : nullptr;
}
