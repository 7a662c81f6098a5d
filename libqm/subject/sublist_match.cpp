// Subscription tree lookups: the ordinary match, the covering match, the
// literal lookup and the whole-tree listing.
//
// A lookup walks the query's tokens from the root. For a literal token it
// touches the level's ">" child, one hash lookup for the literal child and
// the "*" child, so its cost depends on the query's length and the wildcard
// subscriptions on its path, not on how many unrelated subjects the tree
// holds. Results go into the tree's one result array, which keeps its
// capacity between calls: a warm lookup allocates nothing.

#include "libqm/subject/sublist.h"
#include "libqm/subject/sublist.hpp"

using zoxqm::subject::Count;
using zoxqm::subject::First;
using zoxqm::subject::Token;
using zoxqm::sublist::FindChild;
using zoxqm::sublist::Level;
using zoxqm::sublist::Node;

namespace {

// Where a lookup's items go: the tree's result array, or a caller's
// function (which reads the tree without writing to it).
struct ResultSink {
  _zoxqmSublist t;
  void Add(const Node* n) const { _zoxqmDpa_AddDpa(t->result, n->leaf_nodes); }
};

struct VisitSink {
  _zoxqmSublistVisitCallback fn;
  void* closure;
  bool stopped = false;
  void Add(const Node* n) {
    if (!stopped && !fn(n->leaf_nodes, closure)) stopped = true;
  }
};

template <class Sink>
void AddItems(Sink& sink, const Node* n) {
  if (n != nullptr && n->leaf_nodes != nullptr && n->leaf_nodes->nU > 0) sink.Add(n);
}

// Calls f(node) for every child of l, in the level's hash order.
template <class F>
void ForEachChild(const Level* l, F&& f) {
  _zoxqmHashIterator it;
  _zoxqmHash_IteratorInit(l->nodes, &it);
  void* value = nullptr;
  while (_zoxqmHash_Next(&it, nullptr, &value)) f(static_cast<Node*>(value));
}

// The items of n and then, depth-first, of everything below it.
template <class Sink>
void AddSubtree(Sink& sink, const Node* n) {
  AddItems(sink, n);
  if (n->next_level != nullptr) {
    ForEachChild(n->next_level, [&sink](const Node* c) { AddSubtree(sink, c); });
  }
}

// Ordinary match of tokens k..n (tok is token k) in level l.
template <class Sink>
void Match(Sink& sink, const Level* l, Token tok, zoxqm_u32 k, zoxqm_u32 n) {
  for (;;) {
    if (tok.IsGreater()) {
      ForEachChild(l, [&sink](const Node* c) { AddSubtree(sink, c); });
      return;
    }
    if (tok.IsStar()) {
      const Node* fwc = l->fwc_node;
      ForEachChild(l, [&](const Node* c) {
        if (k == n || c == fwc) {
          AddItems(sink, c);
        } else if (c->next_level != nullptr) {
          Match(sink, c->next_level, tok.Next(), k + 1, n);
        }
      });
      return;
    }
    const Node* lit = FindChild(l, tok);
    const Node* star = l->pwc_node;
    AddItems(sink, l->fwc_node);
    if (k == n) {
      AddItems(sink, lit);
      AddItems(sink, star);
      return;
    }
    const Level* starNext = star != nullptr ? star->next_level : nullptr;
    if (lit != nullptr && lit->next_level != nullptr) {
      if (starNext != nullptr) Match(sink, starNext, tok.Next(), k + 1, n);
      l = lit->next_level;
    } else if (starNext != nullptr) {
      l = starNext;
    } else {
      return;
    }
    tok = tok.Next();
    ++k;
  }
}

// Covering match of tokens k..n (tok is token k) in level l.
void Narrow(ResultSink& t, const Level* l, Token tok, zoxqm_u32 k, zoxqm_u32 n) {
  for (;;) {
    AddItems(t, l->fwc_node);
    if (tok.IsGreater()) return;
    if (const Node* star = l->pwc_node; star != nullptr) {
      if (k == n) {
        AddItems(t, star);
      } else if (star->next_level != nullptr) {
        Narrow(t, star->next_level, tok.Next(), k + 1, n);
      }
    }
    if (tok.IsStar()) return;  // only "*" and ">" cover a "*"
    const Node* lit = FindChild(l, tok);
    if (lit == nullptr) return;
    if (k == n) {
      AddItems(t, lit);
      return;
    }
    if (lit->next_level == nullptr) return;
    l = lit->next_level;
    tok = tok.Next();
    ++k;
  }
}

// Empties the result array; false when the query cannot be answered.
bool StartLookup(_zoxqmSublist t, const zoxqm_u8* subject) {
  if (t == nullptr) return false;
  t->result->nU = 0;
  return subject != nullptr && Count(subject) > 0;
}

_zoxqmDpa Result(_zoxqmSublist t) { return t->result->nU > 0 ? t->result : nullptr; }

}  // namespace

extern "C" {

_zoxqmDpa _zoxqmSublist_Get(_zoxqmSublist sublist, const zoxqm_u8* subject) {
  if (!StartLookup(sublist, subject)) return nullptr;
  ResultSink sink{sublist};
  Match(sink, sublist->root, First(subject), 1, Count(subject));
  return Result(sublist);
}

zoxqm_bool _zoxqmSublist_Visit(_zoxqmSublist sublist, const zoxqm_u8* subject,
                               _zoxqmSublistVisitCallback fn, void* closure) {
  if (sublist == nullptr || subject == nullptr || fn == nullptr || Count(subject) == 0)
    return ZOXQM_TRUE;
  VisitSink sink{fn, closure};
  Match(sink, sublist->root, First(subject), 1, Count(subject));
  return sink.stopped ? ZOXQM_FALSE : ZOXQM_TRUE;
}

_zoxqmDpa _zoxqmSublist_GetNarrow(_zoxqmSublist sublist, const zoxqm_u8* subject) {
  if (!StartLookup(sublist, subject)) return nullptr;
  ResultSink sink{sublist};
  Narrow(sink, sublist->root, First(subject), 1, Count(subject));
  return Result(sublist);
}

_zoxqmDpa _zoxqmSublist_GetLiteral(_zoxqmSublist sublist, const zoxqm_u8* subject) {
  if (sublist == nullptr || subject == nullptr) return nullptr;
  const zoxqm_u32 n = Count(subject);
  if (n == 0) return nullptr;
  const Level* l = sublist->root;
  const Node* node = nullptr;
  Token tok = First(subject);
  for (zoxqm_u32 k = 1; k <= n; ++k, tok = tok.Next()) {
    if (l == nullptr) return nullptr;
    node = static_cast<const Node*>(_zoxqmHash_Get(l->nodes, tok.Text(), tok.KeyLength(), 0));
    if (node == nullptr) return nullptr;
    l = node->next_level;
  }
  return node->leaf_nodes;
}

_zoxqmDpa _zoxqmSublist_All(_zoxqmSublist sublist) {
  if (sublist == nullptr) return nullptr;
  sublist->result->nU = 0;
  ResultSink sink{sublist};
  ForEachChild(sublist->root, [&sink](const Node* c) { AddSubtree(sink, c); });
  return Result(sublist);
}

}  // extern "C"
