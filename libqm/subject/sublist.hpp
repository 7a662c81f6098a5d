// Internal helpers shared by the subscription tree's building code
// (sublist.cpp) and its lookups (sublist_match.cpp).
#pragma once

#include "libqm/subject/subject.hpp"
#include "libqm/subject/sublist.h"

namespace zoxqm::sublist {

using Level = __zoxqmSublistLevel;
using Node = __zoxqmSublistNode;

// The child of level l for token tok: the wildcard children through their
// direct pointers, any other token by a hash lookup of its characters + NUL.
inline Node* FindChild(const Level* l, subject::Token tok) {
  if (tok.IsStar()) return l->pwc_node;
  if (tok.IsGreater()) return l->fwc_node;
  return static_cast<Node*>(_zoxqmHash_Get(l->nodes, tok.Text(), tok.KeyLength(), 0));
}

}  // namespace zoxqm::sublist
