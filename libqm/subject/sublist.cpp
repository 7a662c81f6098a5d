// Subscription tree: building, pruning, enumeration and the tree's memory.
//
// Design: one level per token position below each parent; a level is a hash
// from token text to child node, with direct pointers to its "*" and ">"
// children so that matching reaches the wildcard branches without a lookup.
// A node holds the items subscribed to exactly its subject and, when longer
// subjects pass through it, the next level. Nodes and levels exist only while
// they hold items or lead to some (removal prunes upwards along the path it
// walked), so a lookup only ever meets live branches. The lookups themselves
// live in sublist_match.cpp. Parts come from the heap or, for pooled trees,
// from eight fixed-size pools shared by all trees of a daemon.

#include "libqm/subject/sublist.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "libqm/containers/chunk_alloc.hpp"
#include "libqm/containers/pool.h"
#include "libqm/subject/sublist.hpp"

using zoxqm::FreeRecord;
using zoxqm::NewRecord;
using zoxqm::subject::Count;
using zoxqm::subject::First;
using zoxqm::subject::Token;
using zoxqm::sublist::FindChild;
using zoxqm::sublist::Level;
using zoxqm::sublist::Node;

namespace {

// Chunk sizes of the pool set, in _zoxqmSublist_CreatePools order.
constexpr zoxqm_u32 kLevelChunk = 32;
constexpr zoxqm_u32 kNodeChunk = 40;
constexpr zoxqm_u32 kTokenChunk = 32;
constexpr zoxqm_u32 kDpaChunk = 40;
constexpr zoxqm_u32 kDpaSlotChunk = 16;
// The pool keeps its block pointer in a chunk's last 8 bytes.
constexpr zoxqm_u32 kTokenPooledMax = kTokenChunk - 8;

// --- Memory: records and tokens from the tree's pools, or the heap. ---
// Records go through NewRecord/FreeRecord (libqm/chunk_alloc.hpp), which keep
// the pool's block pointer intact; a token chunk keeps it after byte 24.

static_assert(zoxqm::FitsChunk<__zoxqmSublistLevel>(kLevelChunk), "level chunk");
static_assert(zoxqm::FitsChunk<__zoxqmSublistNode>(kNodeChunk), "node chunk");
static_assert(zoxqm::FitsChunk<__zoxqmDpa>(kDpaChunk), "array chunk");
static_assert(kDpaSlotChunk == zoxqm::kSingleSlotChunk, "array slot chunk");

void* GetChunk(_zoxqmPool pool) { return _zoxqmPool_Get(pool); }

void ReturnChunk(_zoxqmPool pool, void* chunk) { _zoxqmPool_Return(pool, chunk); }

_zoxqmPool NewPool(zoxqm_u32 chunkSize) { return zoxqm::NewContainerPool(chunkSize); }

void DestroyPool(_zoxqmPool pool) {
  if (pool != nullptr) _zoxqmPool_Destroy(pool);
}

_zoxqmDpa NewItemList(_zoxqmSublist t) {
  // A single subscriber, the common case, takes a one-slot pooled array.
  return t->dpaPool != nullptr ? _zoxqmDpa_CreatePooled(1, t->dpaPool, t->dpaSlotPool)
                               : _zoxqmDpa_Create(1);
}

// Table, entry and single-slot pools for the levels' hashes: list[0..2].
bool NewHashPools(_zoxqmPool* list) {
  return _zoxqmHash_CreatePools(&list[0], &list[1], 0, nullptr, &list[2]) == ZOXQM_OK;
}

void FreeNode(_zoxqmSublist t, Node* n, zoxqm_u32 keyLen);

Level* NewLevel(_zoxqmSublist t) {
  auto* l = NewRecord<__zoxqmSublistLevel>(t->levelPool);
  if (l == nullptr) return nullptr;
  l->nodes = t->hashPool != nullptr ? _zoxqmHash_CreatePooled(1, t->hashPool, t->hashEntryPool,
                                                              nullptr, t->hashSlotPool)
                                    : _zoxqmHash_Create(1);
  if (l->nodes == nullptr) {
    FreeRecord(t->levelPool, l);
    return nullptr;
  }
  return l;
}

void FreeLevel(_zoxqmSublist t, Level* l) {
  _zoxqmHash_Destroy(l->nodes);
  FreeRecord(t->levelPool, l);
}

// A node for token tok (keyed by its characters and NUL), entered in level l.
Node* NewNode(_zoxqmSublist t, Level* l, Token tok, Node* parent) {
  auto* n = NewRecord<__zoxqmSublistNode>(t->nodePool);
  if (n == nullptr) return nullptr;
  const zoxqm_u32 keyLen = tok.KeyLength();
  n->token = static_cast<char*>(keyLen <= kTokenPooledMax && t->tokenPool != nullptr
                                    ? GetChunk(t->tokenPool)
                                    : std::malloc(keyLen));
  if (n->token == nullptr) {
    FreeRecord(t->nodePool, n);
    return nullptr;
  }
  std::memcpy(n->token, tok.Text(), keyLen);  // the NUL comes along
  if (_zoxqmHash_Set(l->nodes, n->token, keyLen, 0, ZOXQM_FALSE, n) == 0) {
    FreeNode(t, n, keyLen);
    return nullptr;
  }
  if (tok.IsStar()) l->pwc_node = n;
  if (tok.IsGreater()) l->fwc_node = n;
  n->parent = parent;
  return n;
}

void FreeNode(_zoxqmSublist t, Node* n, zoxqm_u32 keyLen) {
  _zoxqmDpa_Destroy(n->leaf_nodes);
  if (keyLen <= kTokenPooledMax && t->tokenPool != nullptr) {
    ReturnChunk(t->tokenPool, n->token);
  } else {
    std::free(n->token);
  }
  FreeRecord(t->nodePool, n);
}

// Takes node n (token key of keyLen bytes) out of level l and frees it.
void UnlinkNode(_zoxqmSublist t, Level* l, Node* n, zoxqm_u32 keyLen) {
  _zoxqmHash_Set(l->nodes, n->token, keyLen, 0, ZOXQM_FALSE, nullptr);
  if (l->pwc_node == n) l->pwc_node = nullptr;
  if (l->fwc_node == n) l->fwc_node = nullptr;
  FreeNode(t, n, keyLen);
}

// Frees level l and everything below it.
void FreeSubtree(_zoxqmSublist t, Level* l) {
  _zoxqmHashIterator it;
  _zoxqmHash_IteratorInit(l->nodes, &it);
  const void* key = nullptr;
  zoxqm_u32 keyLen = 0;
  void* value = nullptr;
  while (_zoxqmHash_NextEx(&it, &key, &keyLen, &value)) {
    auto* n = static_cast<Node*>(value);
    if (n->next_level != nullptr) FreeSubtree(t, n->next_level);
    FreeNode(t, n, keyLen);
  }
  FreeLevel(t, l);
}

// Prunes from the node at stack position top upwards: a node with neither
// items nor a next level leaves its level; an emptied level other than the
// root goes too, and its parent is looked at next.
void Prune(_zoxqmSublist t, const zoxqm_u8* subject, zoxqm_i32 top) {
  for (zoxqm_i32 i = top; i >= 0; --i) {
    Node* n = t->nodeStack[i];
    Level* l = t->levelStack[i];
    if (n->leaf_nodes != nullptr || n->next_level != nullptr) return;
    UnlinkNode(t, l, n, Token{subject + t->tokenStack[i]}.KeyLength());
    if (l == t->root || l->nodes->nU > 0) return;
    FreeLevel(t, l);
    t->nodeStack[i - 1]->next_level = nullptr;
  }
}

}  // namespace

namespace {

// Creates the tree record around the given pools (all NULL for a heap tree).
_zoxqmSublist NewTree(_zoxqmPool* pools, bool ownPools) {
  auto* t = static_cast<_zoxqmSublist>(std::calloc(1, sizeof(__zoxqmSublist)));
  if (t == nullptr) return nullptr;
  if (pools != nullptr) {
    _zoxqmPool* slots[] = {&t->levelPool,     &t->nodePool,     &t->tokenPool, &t->hashPool,
                           &t->hashEntryPool, &t->hashSlotPool, &t->dpaPool,   &t->dpaSlotPool};
    for (int i = 0; i < ZOXQM_SUBLIST_POOL_COUNT; ++i) *slots[i] = pools[i];
    t->ownPools = ownPools ? 1 : 0;
  }
  t->result = _zoxqmDpa_Create(4);
  t->root = t->result != nullptr ? NewLevel(t) : nullptr;
  if (t->root == nullptr) {
    _zoxqmDpa_Destroy(t->result);
    std::free(t);
    return nullptr;
  }
  return t;
}

}  // namespace

extern "C" {

_zoxqmSublist _zoxqmSublist_Create(void) { return NewTree(nullptr, false); }

_zoxqmSublist _zoxqmSublist_CreatePooled(void) { return _zoxqmSublist_CreatePooledEx(nullptr); }

_zoxqmSublist _zoxqmSublist_CreatePooledEx(_zoxqmPool* poolList) {
  if (poolList != nullptr) return NewTree(poolList, false);
  _zoxqmPool* own = _zoxqmSublist_CreatePools();
  if (own == nullptr) return nullptr;
  _zoxqmSublist t = NewTree(own, true);
  // The tree keeps the pools themselves; the list was only the carrier.
  if (t == nullptr) {
    _zoxqmSublist_DestroyPools(own);
  } else {
    std::free(own);
  }
  return t;
}

_zoxqmPool* _zoxqmSublist_CreatePools(void) {
  auto* list = static_cast<_zoxqmPool*>(std::calloc(ZOXQM_SUBLIST_POOL_COUNT, sizeof(_zoxqmPool)));
  if (list == nullptr) return nullptr;
  list[0] = NewPool(kLevelChunk);
  list[1] = NewPool(kNodeChunk);
  list[2] = NewPool(kTokenChunk);
  bool ok =
      list[0] != nullptr && list[1] != nullptr && list[2] != nullptr && NewHashPools(&list[3]);
  if (ok) {
    list[6] = NewPool(kDpaChunk);
    list[7] = NewPool(kDpaSlotChunk);
    ok = list[6] != nullptr && list[7] != nullptr;
  }
  if (!ok) {
    _zoxqmSublist_DestroyPools(list);
    return nullptr;
  }
  return list;
}

void _zoxqmSublist_DestroyPools(_zoxqmPool* poolList) {
  if (poolList == nullptr) return;
  for (int i = 0; i < ZOXQM_SUBLIST_POOL_COUNT; ++i) DestroyPool(poolList[i]);
  std::free(poolList);
}

_zoxqmSublist _zoxqmSublist_Destroy(_zoxqmSublist sublist) {
  if (sublist == nullptr) return nullptr;
  FreeSubtree(sublist, sublist->root);
  _zoxqmDpa_Destroy(sublist->result);
  if (sublist->ownPools) {
    _zoxqmPool pools[] = {sublist->levelPool, sublist->nodePool,      sublist->tokenPool,
                          sublist->hashPool,  sublist->hashEntryPool, sublist->hashSlotPool,
                          sublist->dpaPool,   sublist->dpaSlotPool};
    for (_zoxqmPool p : pools) DestroyPool(p);
  }
  std::free(sublist);
  return nullptr;
}

zoxqm_bool _zoxqmSublist_InsertEx(_zoxqmSublist sublist, const zoxqm_u8* subject, void* item,
                                  __zoxqmSublistNode** entry) {
  // A NULL item could never be stored; refusing it up front keeps the tree
  // free of item-less nodes.
  if (sublist == nullptr || subject == nullptr || item == nullptr) return ZOXQM_FALSE;
  const zoxqm_u32 n = Count(subject);
  if (n == 0 || n > ZOXQM_SUBLIST_MAX_DEPTH) return ZOXQM_FALSE;
  _zoxqmSublist t = sublist;
  Level* l = t->root;
  Node* node = nullptr;
  Token tok = First(subject);
  for (zoxqm_u32 k = 1;; ++k, tok = tok.Next()) {
    Node* child = FindChild(l, tok);
    if (child == nullptr) child = NewNode(t, l, tok, node);
    const zoxqm_i32 depth = static_cast<zoxqm_i32>(k) - 1;
    if (child != nullptr) {
      t->nodeStack[depth] = child;
      t->levelStack[depth] = l;
      t->tokenStack[depth] = static_cast<zoxqm_u32>(tok.entry - subject);
    }
    bool ok = child != nullptr;
    if (ok && k < n && child->next_level == nullptr) {
      child->next_level = NewLevel(t);
      ok = child->next_level != nullptr;
    }
    if (ok && k == n) {
      if (child->leaf_nodes == nullptr) child->leaf_nodes = NewItemList(t);
      ok = child->leaf_nodes != nullptr && _zoxqmDpa_Add(child->leaf_nodes, item);
      if (!ok && child->leaf_nodes != nullptr && child->leaf_nodes->nU == 0) {
        child->leaf_nodes = _zoxqmDpa_Destroy(child->leaf_nodes);
      }
    }
    if (!ok) {
      // Out of memory: take back whatever this insert made on the way.
      zoxqm_i32 top = depth;
      if (child == nullptr) {
        top = depth - 1;
        if (l != t->root && l->nodes->nU == 0) {  // made for this insert
          FreeLevel(t, l);
          node->next_level = nullptr;
        }
      }
      Prune(t, subject, top);
      return ZOXQM_FALSE;
    }
    if (k == n) {
      ++t->entries;
      if (entry != nullptr) *entry = child;
      return ZOXQM_TRUE;
    }
    node = child;
    l = child->next_level;
  }
}

zoxqm_bool _zoxqmSublist_Insert(_zoxqmSublist sublist, const zoxqm_u8* subject, void* item) {
  return _zoxqmSublist_InsertEx(sublist, subject, item, nullptr);
}

zoxqm_i32 _zoxqmSublist_RemoveEx(_zoxqmSublist sublist, const zoxqm_u8* subject, void* item,
                                 zoxqm_u32* sameRemaining) {
  if (sameRemaining != nullptr) *sameRemaining = 0;
  if (sublist == nullptr || subject == nullptr) return 0;
  const zoxqm_u32 n = Count(subject);
  if (n == 0 || n > ZOXQM_SUBLIST_MAX_DEPTH) return 0;
  _zoxqmSublist t = sublist;
  Level* l = t->root;
  Node* node = nullptr;
  Token tok = First(subject);
  for (zoxqm_u32 k = 1; k <= n; ++k, tok = tok.Next()) {
    if (l == nullptr) return 0;
    // Wildcards are looked up as text: removal is by exact subject.
    node = static_cast<Node*>(_zoxqmHash_Get(l->nodes, tok.Text(), tok.KeyLength(), 0));
    if (node == nullptr) return 0;
    t->nodeStack[k - 1] = node;
    t->levelStack[k - 1] = l;
    t->tokenStack[k - 1] = static_cast<zoxqm_u32>(tok.entry - subject);
    l = node->next_level;
  }
  _zoxqmDpa items = node->leaf_nodes;
  if (items == nullptr) return 0;
  zoxqm_i32 removed = 0;
  if (item != nullptr) {
    if (_zoxqmDpa_Remove(items, item) < 0) {
      if (sameRemaining != nullptr) *sameRemaining = items->nU;
      return 0;
    }
    removed = 1;
  } else {
    removed = static_cast<zoxqm_i32>(items->nU);
    items->nU = 0;
  }
  t->entries -= static_cast<zoxqm_u32>(removed);
  if (sameRemaining != nullptr) *sameRemaining = items->nU;
  if (items->nU == 0) {
    node->leaf_nodes = _zoxqmDpa_Destroy(items);
    Prune(t, subject, static_cast<zoxqm_i32>(n) - 1);
  }
  return removed;
}

zoxqm_i32 _zoxqmSublist_Remove(_zoxqmSublist sublist, const zoxqm_u8* subject, void* item) {
  return _zoxqmSublist_RemoveEx(sublist, subject, item, nullptr);
}

zoxqm_u32 _zoxqmSublist_Count(_zoxqmSublist sublist) {
  return sublist == nullptr ? 0 : sublist->entries;
}

zoxqm_u32 _zoxqmSublist_SameSubjectCount(const __zoxqmSublistNode* node) {
  return node == nullptr || node->leaf_nodes == nullptr ? 0 : node->leaf_nodes->nU;
}

zoxqm_u32 _zoxqmSublist_Subject(const __zoxqmSublistNode* entry, zoxqm_u8* subject,
                                zoxqm_i32 size) {
  if (entry == nullptr || subject == nullptr) return 0;
  const __zoxqmSublistNode* path[ZOXQM_SUBLIST_MAX_DEPTH];
  zoxqm_i32 depth = 0;
  for (const __zoxqmSublistNode* n = entry; n != nullptr; n = n->parent) {
    if (depth == ZOXQM_SUBLIST_MAX_DEPTH) return 0;
    path[depth++] = n;
  }
  if (_zoxqmSubject_Create(subject, size) < 0) return 0;
  while (depth > 0) {
    if (_zoxqmSubject_AddToken(subject, size, path[--depth]->token) < 0) return 0;
  }
  return 1;
}

}  // extern "C"

namespace {

struct Enumeration {
  _zoxqmSublist tree;
  _zoxqmSublistEnumerateCallback callback;
  void* closure;
  zoxqm_u8 subject[ZOXQM_SUBJECT_MAX_LENGTH + 1];
};

void EnumerateLevel(Enumeration& e, Level* l) {
  _zoxqmSublist t = e.tree;
  constexpr zoxqm_i32 kSize = sizeof e.subject;
  _zoxqmHashIterator it;
  _zoxqmHash_IteratorInit(l->nodes, &it);
  const void* key = nullptr;
  zoxqm_u32 keyLen = 0;
  void* value = nullptr;
  while (_zoxqmHash_NextEx(&it, &key, &keyLen, &value)) {
    auto* n = static_cast<Node*>(value);
    if (_zoxqmSubject_AppendToken(e.subject, kSize, n->token, static_cast<zoxqm_i32>(keyLen) - 1) <
        0) {
      continue;  // cannot be named; only a malformed insert gets here
    }
    if (n->leaf_nodes != nullptr && n->leaf_nodes->nU > 0) {
      void* drop = e.callback(e.subject, n->leaf_nodes, e.closure);
      if (drop != nullptr && _zoxqmDpa_Remove(n->leaf_nodes, drop) >= 0) {
        --t->entries;
        if (n->leaf_nodes->nU == 0) n->leaf_nodes = _zoxqmDpa_Destroy(n->leaf_nodes);
      }
    }
    if (n->next_level != nullptr) {
      EnumerateLevel(e, n->next_level);
      if (n->next_level->nodes->nU == 0) {
        FreeLevel(t, n->next_level);
        n->next_level = nullptr;
      }
    }
    if (n->leaf_nodes == nullptr && n->next_level == nullptr) {
      _zoxqmHash_RemoveCurrent(&it);
      if (l->pwc_node == n) l->pwc_node = nullptr;
      if (l->fwc_node == n) l->fwc_node = nullptr;
      FreeNode(t, n, keyLen);
    }
    _zoxqmSubject_RemoveLastToken(e.subject);
  }
}

}  // namespace

extern "C" void _zoxqmSublist_Enumerate(_zoxqmSublist sublist,
                                        _zoxqmSublistEnumerateCallback callback, void* closure) {
  if (sublist == nullptr || callback == nullptr) return;
  Enumeration e{sublist, callback, closure, {}};
  _zoxqmSubject_Create(e.subject, sizeof e.subject);
  EnumerateLevel(e, sublist->root);
}
