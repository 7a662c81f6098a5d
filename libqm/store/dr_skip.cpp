// The ordered index of the record store: a skip list with u64 keys whose
// nodes carry intrusive lists of values. Node heights come from fair coin
// flips; freed nodes are kept on one spare list per height (1024 of height 1,
// half as many for each level above) so that the constant churn of areas
// growing and shrinking does not go to the allocator each time.

#include "libqm/store/dr_skip.hpp"

#include <cstdlib>
#include <new>

#include "libqm/platform/qm_attr.h"

namespace {
constexpr zoxqm_u32 kMaxLevelCap = 32;
}

struct __zoxqmDrSkip {
  zoxqm_u32 maxLevel;
  zoxqm_u32 level;  // highest level in use
  zoxqm_u32 count;
  zoxqm_u64 rng;
  _zoxqmDrSkipNode* header;
  _zoxqmDrSkipNode* spare[kMaxLevelCap];  // chained through forward[0]
  zoxqm_u32 spareCount[kMaxLevelCap];
};

namespace {

_zoxqmDrSkipNode* AllocNode(_zoxqmDrSkip s, zoxqm_u32 level) {
  _zoxqmDrSkipNode* n = s->spare[level - 1];
  if (n) {
    s->spare[level - 1] = n->forward[0];
    --s->spareCount[level - 1];
  } else {
    n = static_cast<_zoxqmDrSkipNode*>(
        std::malloc(sizeof(_zoxqmDrSkipNode) + (level - 1) * sizeof(_zoxqmDrSkipNode*)));
    if (!n) return nullptr;
  }
  n->level = level;
  n->backward = nullptr;
  DrList_Init(&n->values);
  for (zoxqm_u32 i = 0; i < level; ++i) n->forward[i] = nullptr;
  return n;
}

void FreeNode(_zoxqmDrSkip s, _zoxqmDrSkipNode* n) {
  const zoxqm_u32 h = n->level - 1;
  const zoxqm_u32 bound = h >= 10 ? 1 : (1024u >> h);
  if (s->spareCount[h] < bound) {
    n->forward[0] = s->spare[h];
    s->spare[h] = n;
    ++s->spareCount[h];
  } else {
    std::free(n);
  }
}

zoxqm_u32 RandomLevel(_zoxqmDrSkip s) {
  zoxqm_u32 lvl = 1;
  while (lvl < s->maxLevel) {
    // xorshift64: a cheap fair coin per level.
    s->rng ^= s->rng << 13;
    s->rng ^= s->rng >> 7;
    s->rng ^= s->rng << 17;
    if ((s->rng & 1) == 0) break;
    ++lvl;
  }
  return lvl;
}

// Fills update[i] with the last node at level i whose key is below key, for
// the levels in use (no node reaches above s->level).
void Predecessors(_zoxqmDrSkip s, zoxqm_u64 key, _zoxqmDrSkipNode** update) {
  _zoxqmDrSkipNode* x = s->header;
  for (zoxqm_u32 i = s->level; i-- > 0;) {
    while (x->forward[i] && x->forward[i]->key < key) x = x->forward[i];
    update[i] = x;
  }
}

// The last node whose key is below key (the header when none).
_zoxqmDrSkipNode* Below(_zoxqmDrSkip s, zoxqm_u64 key) {
  _zoxqmDrSkipNode* x = s->header;
  for (zoxqm_u32 i = s->level; i-- > 0;) {
    while (x->forward[i] && x->forward[i]->key < key) x = x->forward[i];
  }
  return x;
}

}  // namespace

_zoxqmDrSkip _zoxqmDrSkip_Create(zoxqm_u32 maxElements) {
  zoxqm_u32 lg = 0;
  for (zoxqm_u32 v = maxElements / 2; v > 1; v >>= 1) ++lg;
  zoxqm_u32 maxLevel = 2 + lg;
  if (maxLevel > kMaxLevelCap) maxLevel = kMaxLevelCap;
  auto* s = static_cast<_zoxqmDrSkip>(std::calloc(1, sizeof(__zoxqmDrSkip)));
  if (!s) return nullptr;
  s->maxLevel = maxLevel;
  s->level = 1;
  s->rng = 0x9E3779B97F4A7C15ull ^ reinterpret_cast<zoxqm_u64>(s);
  s->header = AllocNode(s, maxLevel);
  if (!s->header) {
    std::free(s);
    return nullptr;
  }
  return s;
}

_zoxqmDrSkip _zoxqmDrSkip_Destroy(_zoxqmDrSkip s) {
  if (!s) return nullptr;
  for (_zoxqmDrSkipNode* n = s->header; n;) {
    _zoxqmDrSkipNode* next = n->forward[0];
    std::free(n);
    n = next;
  }
  for (auto* n : s->spare) {
    while (n) {
      _zoxqmDrSkipNode* next = n->forward[0];
      std::free(n);
      n = next;
    }
  }
  std::free(s);
  return nullptr;
}

_zoxqmDrSkipNode* _zoxqmDrSkip_Insert(_zoxqmDrSkip s, zoxqm_u64 key, DrLink* value) {
  _zoxqmDrSkipNode* update[kMaxLevelCap];
  Predecessors(s, key, update);
  _zoxqmDrSkipNode* x = update[0]->forward[0];
  if (x && x->key == key) {
    DrList_PushFront(&x->values, value);
    return x;
  }
  const zoxqm_u32 lvl = RandomLevel(s);
  x = AllocNode(s, lvl);
  if (!x) return nullptr;
  x->key = key;
  for (zoxqm_u32 i = s->level; i < lvl; ++i) update[i] = s->header;
  for (zoxqm_u32 i = 0; i < lvl; ++i) {
    x->forward[i] = update[i]->forward[i];
    update[i]->forward[i] = x;
  }
  x->backward = update[0] == s->header ? nullptr : update[0];
  if (x->forward[0]) x->forward[0]->backward = x;
  if (lvl > s->level) s->level = lvl;
  ++s->count;
  DrList_PushFront(&x->values, value);
  return x;
}

void _zoxqmDrSkip_RemoveNode(_zoxqmDrSkip s, _zoxqmDrSkipNode* node, DrLink* value) {
  DrList_Remove(&node->values, value);
  if (!DrList_Empty(&node->values)) return;
  if (node->forward[0]) node->forward[0]->backward = node->backward;
  if (node->level == 1) {
    // Only the node before it points at it: no search.
    (node->backward ? node->backward : s->header)->forward[0] = node->forward[0];
  } else {
    _zoxqmDrSkipNode* update[kMaxLevelCap];
    Predecessors(s, node->key, update);
    for (zoxqm_u32 i = 0; i < node->level; ++i) {
      if (update[i]->forward[i] == node) update[i]->forward[i] = node->forward[i];
    }
  }
  --s->count;
  FreeNode(s, node);
}

ZOXQM_SEND_PATH _zoxqmDrSkipNode* _zoxqmDrSkip_Rekey(_zoxqmDrSkip s, _zoxqmDrSkipNode* node,
                                                     DrLink* value, zoxqm_u64 key) {
  if (node->key == key) return node;
  // A node holding only this value keeps its place when no key lies
  // between the old and the new one: the key changes in place, without
  // unlinking and linking the node again. Both neighbours are at hand, so
  // this costs no search either way (an area shrinking as records land at
  // its front is the usual case).
  if (node->values.length == 1) {
    _zoxqmDrSkipNode* next = key > node->key ? node->forward[0] : node->backward;
    if (next == nullptr || (key > node->key ? next->key > key : next->key < key)) {
      node->key = key;
      return node;
    }
  }
  _zoxqmDrSkip_RemoveNode(s, node, value);
  return _zoxqmDrSkip_Insert(s, key, value);
}

_zoxqmDrSkipNode* _zoxqmDrSkip_FindHigherOrExact(_zoxqmDrSkip s, zoxqm_u64 key) {
  return Below(s, key)->forward[0];
}

_zoxqmDrSkipNode* _zoxqmDrSkip_Find(_zoxqmDrSkip s, zoxqm_u64 key) {
  _zoxqmDrSkipNode* x = _zoxqmDrSkip_FindHigherOrExact(s, key);
  return x && x->key == key ? x : nullptr;
}

_zoxqmDrSkipNode* _zoxqmDrSkip_FindHigher(_zoxqmDrSkip s, zoxqm_u64 key) {
  _zoxqmDrSkipNode* x = _zoxqmDrSkip_FindHigherOrExact(s, key);
  return x && x->key == key ? x->forward[0] : x;
}

_zoxqmDrSkipNode* _zoxqmDrSkip_FindLower(_zoxqmDrSkip s, zoxqm_u64 key) {
  _zoxqmDrSkipNode* below = Below(s, key);
  return below == s->header ? nullptr : below;
}

_zoxqmDrSkipNode* _zoxqmDrSkip_FindLowerOrExact(_zoxqmDrSkip s, zoxqm_u64 key) {
  _zoxqmDrSkipNode* below = Below(s, key);
  _zoxqmDrSkipNode* x = below->forward[0];
  if (x && x->key == key) return x;
  return below == s->header ? nullptr : below;
}

_zoxqmDrSkipNode* _zoxqmDrSkip_First(_zoxqmDrSkip s) { return s->header->forward[0]; }

_zoxqmDrSkipNode* _zoxqmDrSkip_Last(_zoxqmDrSkip s) {
  _zoxqmDrSkipNode* x = s->header;
  for (zoxqm_u32 i = s->level; i-- > 0;) {
    while (x->forward[i]) x = x->forward[i];
  }
  return x == s->header ? nullptr : x;
}

_zoxqmDrSkipNode* _zoxqmDrSkip_NextNode(_zoxqmDrSkipNode* node) { return node->forward[0]; }

zoxqm_u32 _zoxqmDrSkip_Count(_zoxqmDrSkip s) { return s->count; }
