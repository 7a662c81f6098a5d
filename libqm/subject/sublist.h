/*
 * Subscription tree.
 *
 * Maps wire-form subjects (libqm/subject.h), wildcards included, to lists of
 * opaque items, and answers which items are interested in a subject by
 * walking the subject's tokens and the "*" and ">" branches met on the way,
 * never by testing every subscription. Transports keep their listeners in
 * one, hooks their subject filters, the daemons client interest and
 * permissions.
 *
 * Conventions:
 * - The tree stores items; it never calls, copies or frees them. Items are
 *   non-NULL pointers.
 * - No lock inside: the owner serialises every call, lookups included, since
 *   lookups refill the tree's one result array. _zoxqmSublist_Visit and
 *   _zoxqmSublist_GetLiteral only read, so any number of them may run at
 *   once while nothing changes the tree.
 * - Get, GetNarrow and All return the tree's own result array. The next of
 *   these calls on the same tree empties and refills that very array, so a
 *   caller that needs the items after its next lookup copies them
 *   (_zoxqmDpa_Copy) first; nobody frees or edits it.
 * - Destroy functions accept NULL and return NULL.
 */
#ifndef ZOXQM_LIBQM_SUBLIST_H
#define ZOXQM_LIBQM_SUBLIST_H

#include "libqm/containers/dpa.h"
#include "libqm/containers/hash.h"
#include "libqm/containers/pool_fwd.h"
#include "libqm/subject/subject.h"
#include "zoxqm/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Most tokens of a stored subject: the depth of the removal path stacks. */
#define ZOXQM_SUBLIST_MAX_DEPTH 127

struct __zoxqmSublistNode;

/* The nodes of one token position below one parent (32 bytes). */
typedef struct __zoxqmSublistLevel {
  struct __zoxqmSublistNode* pwc_node; /* child of token "*", or NULL */
  struct __zoxqmSublistNode* fwc_node; /* child of token ">", or NULL */
  /* Every child, "*" and ">" included, keyed by the token's characters plus
   * their NUL; the key is the child's own token buffer. */
  _zoxqmHash nodes;
  struct _zoxqmPoolBlockRec_tag* block; /* the pool's */
} __zoxqmSublistLevel;

/* One token of one or more stored subjects (40 bytes). */
typedef struct __zoxqmSublistNode {
  __zoxqmSublistLevel* next_level;      /* the following tokens, or NULL */
  _zoxqmDpa leaf_nodes;                 /* items of exactly this subject, or NULL */
  struct __zoxqmSublistNode* parent;    /* the previous token; NULL at the root */
  char* token;                          /* characters and NUL */
  struct _zoxqmPoolBlockRec_tag* block; /* the pool's */
} __zoxqmSublistNode;

typedef struct __zoxqmSublist {
  __zoxqmSublistLevel* root; /* the level of first tokens */
  _zoxqmDpa result;          /* the lookups' shared result array */
  zoxqm_u32 entries;         /* items over all subjects, duplicates included */
  /* The path that a removal walked, for pruning. */
  __zoxqmSublistNode* nodeStack[ZOXQM_SUBLIST_MAX_DEPTH];
  __zoxqmSublistLevel* levelStack[ZOXQM_SUBLIST_MAX_DEPTH];
  zoxqm_u32 tokenStack[ZOXQM_SUBLIST_MAX_DEPTH]; /* entry offsets in subject */
  /* The pools of a pooled tree, in _zoxqmSublist_CreatePools order; all NULL
   * for a tree on the heap. */
  _zoxqmPool levelPool, nodePool, tokenPool, hashPool, hashEntryPool, hashSlotPool, dpaPool,
      dpaSlotPool;
  zoxqm_u8 ownPools; /* the tree made its pools and destroys them */
} __zoxqmSublist;
typedef __zoxqmSublist* _zoxqmSublist;

/* Number of pools in a pool list. */
#define ZOXQM_SUBLIST_POOL_COUNT 8

/*
 * Enumeration callback: a subject that holds items, its item list (the
 * tree's; read only) and the closure. Returning an item removes that item
 * from the subject once; NULL keeps everything. It must not call the tree.
 */
typedef void* (*_zoxqmSublistEnumerateCallback)(const zoxqm_u8* subject, _zoxqmDpa items,
                                                void* closure);

/* A tree with heap levels, nodes and tokens. NULL when out of memory. */
_zoxqmSublist _zoxqmSublist_Create(void);

/* A tree with its own eight pools. NULL when out of memory. */
_zoxqmSublist _zoxqmSublist_CreatePooled(void);

/*
 * A tree that takes its parts from a shared list of eight pools (from
 * _zoxqmSublist_CreatePools, which must outlive the tree); with a NULL list
 * it makes its own pools. NULL when out of memory.
 */
_zoxqmSublist _zoxqmSublist_CreatePooledEx(_zoxqmPool* poolList);

/* A list of eight pools to share among trees; NULL when out of memory. */
_zoxqmPool* _zoxqmSublist_CreatePools(void);

/* Destroys the eight pools and frees the list; NULL accepted. */
void _zoxqmSublist_DestroyPools(_zoxqmPool* poolList);

/* Frees levels, nodes, tokens, item lists, the result array and the tree's
 * own pools; items untouched. Returns NULL. */
_zoxqmSublist _zoxqmSublist_Destroy(_zoxqmSublist sublist);

/*
 * Adds item under subject (at least one token). The same item may be added
 * twice and is then held twice. entry (may be NULL) receives the node. False
 * for a NULL argument, a subject without tokens or too many tokens, or when
 * out of memory (the tree is then as it was).
 */
zoxqm_bool _zoxqmSublist_InsertEx(_zoxqmSublist sublist, const zoxqm_u8* subject, void* item,
                                  __zoxqmSublistNode** entry);
zoxqm_bool _zoxqmSublist_Insert(_zoxqmSublist sublist, const zoxqm_u8* subject, void* item);

/*
 * Removes one occurrence of item, or with item NULL every item, registered
 * under exactly this subject (wildcards compared as text). Returns the number
 * removed. sameRemaining (may be NULL) receives the items left on that
 * subject (0 when the subject holds none). Emptied nodes and levels go.
 */
zoxqm_i32 _zoxqmSublist_RemoveEx(_zoxqmSublist sublist, const zoxqm_u8* subject, void* item,
                                 zoxqm_u32* sameRemaining);
zoxqm_i32 _zoxqmSublist_Remove(_zoxqmSublist sublist, const zoxqm_u8* subject, void* item);

/*
 * Ordinary match: every item whose subject matches subject, wildcards of
 * either side matching. Order: at each level the ">" subscriptions first,
 * then what is reached through "*", then the literal path; at the last level
 * ">", the literal node, "*". Not de-duplicated. Returns the shared result
 * array (see the conventions above), or NULL when nothing matches.
 */
_zoxqmDpa _zoxqmSublist_Get(_zoxqmSublist sublist, const zoxqm_u8* subject);

/*
 * The ordinary match without the result array: calls fn(items, closure) for
 * each matching subject's item list (the tree's own; read only), in the
 * order Get lists them, until fn returns false. Reads the tree only. False
 * when fn stopped it.
 */
typedef zoxqm_bool (*_zoxqmSublistVisitCallback)(_zoxqmDpa items, void* closure);
zoxqm_bool _zoxqmSublist_Visit(_zoxqmSublist sublist, const zoxqm_u8* subject,
                               _zoxqmSublistVisitCallback fn, void* closure);

/*
 * Covering match: the items whose subject matches every subject that the
 * query matches ("*" is covered only by "*" and ">", ">" only by ">"). Used
 * for authorisation. Shared result array, or NULL.
 */
_zoxqmDpa _zoxqmSublist_GetNarrow(_zoxqmSublist sublist, const zoxqm_u8* subject);

/*
 * The item list of the node whose subject is exactly this one, wildcards
 * compared as text; NULL when there is none. The list is the node's own and
 * stays valid until that subject changes.
 */
_zoxqmDpa _zoxqmSublist_GetLiteral(_zoxqmSublist sublist, const zoxqm_u8* subject);

/* Every item in the tree. Shared result array, or NULL when empty. */
_zoxqmDpa _zoxqmSublist_All(_zoxqmSublist sublist);

/* Number of items over all subjects (0 for NULL). */
zoxqm_u32 _zoxqmSublist_Count(_zoxqmSublist sublist);

/* Items held on a node from InsertEx; 0 for a node without items or NULL. */
zoxqm_u32 _zoxqmSublist_SameSubjectCount(const __zoxqmSublistNode* node);

/*
 * Rebuilds the wire-form subject of a node into subject (size bytes). 1, or
 * 0 when the buffer is too small.
 */
zoxqm_u32 _zoxqmSublist_Subject(const __zoxqmSublistNode* entry, zoxqm_u8* subject, zoxqm_i32 size);

/*
 * Calls callback for every subject with items, depth-first in each level's
 * hash order. An item the callback returns is removed from that subject
 * once; emptied nodes and levels are pruned on the way.
 */
void _zoxqmSublist_Enumerate(_zoxqmSublist sublist, _zoxqmSublistEnumerateCallback callback,
                             void* closure);

#ifdef __cplusplus
}
#endif

#endif /* ZOXQM_LIBQM_SUBLIST_H */
