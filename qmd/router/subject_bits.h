// The sources one subscribed subject holds, row by row, in one sorted
// array: per slot the sources a neighbour asked for, per local peer those
// it asked for, per slot those this router sent, queued or holds to
// cancel, and the slots whose sender lists the subject. An entry is 12
// bytes; a subject one neighbour wants from one source and this router
// sent on through one hop holds two. (A map of sets per row cost about
// 150 bytes an entry and six empty maps a subject.)
#pragma once

#include <stddef.h>

#include <algorithm>
#include <vector>

#include "zoxqm/types.h"

enum class SubjectRow : zoxqm_u8 {
  kReceived,         // by slot: asked for by that neighbour, or imported into that local network
  kLocal,            // by peer id: asked for by that local peer; key 0: local-network slots whose
                     // clients want it (slot indices, not sources)
  kSent,             // by slot: subscribed to through that slot
  kSubscribes,       // by slot: queued
  kCancels,          // by slot: queued
  kHeld,             // by slot: cancels held until the subscription that replaces them went out
  kListedSubscribe,  // by slot (source 0): the slot's sender lists the subject
  kListedCancel,
};

struct SubjectBit {
  zoxqm_u32 key;
  zoxqm_i32 source;
  SubjectRow row;
};

class SubjectBits {
 public:
  bool empty() const { return bits_.empty(); }
  size_t size() const { return bits_.size(); }

  bool has(SubjectRow row, zoxqm_u32 key, int source) const {
    const SubjectBit b{key, source, row};
    auto it = std::lower_bound(bits_.begin(), bits_.end(), b, less);
    return it != bits_.end() && !less(b, *it);
  }
  // Sets or clears one entry; true when anything changed.
  bool set(SubjectRow row, zoxqm_u32 key, int source, bool on) {
    const SubjectBit b{key, source, row};
    auto it = std::lower_bound(bits_.begin(), bits_.end(), b, less);
    const bool present = it != bits_.end() && !less(b, *it);
    if (on == present) return false;
    if (on) {
      bits_.insert(it, b);
    } else {
      bits_.erase(it);
      shrink();
    }
    return true;
  }
  bool any(SubjectRow row) const {
    auto r = rowRange(row);
    return r.first != r.second;
  }
  bool anyAt(SubjectRow row, zoxqm_u32 key) const {
    auto r = keyRange(row, key);
    return r.first != r.second;
  }
  // The highest key of the row; false when the row is empty.
  bool highestKey(SubjectRow row, zoxqm_u32* key) const {
    auto r = rowRange(row);
    if (r.first == r.second) return false;
    *key = (r.second - 1)->key;
    return true;
  }
  // f(key, source) for each entry of the row, in order of key and source.
  template <typename F>
  void forEach(SubjectRow row, F f) const {
    auto r = rowRange(row);
    for (auto it = r.first; it != r.second; ++it) f(it->key, static_cast<int>(it->source));
  }
  // The sources of (row, key), in order.
  std::vector<int> sources(SubjectRow row, zoxqm_u32 key) const {
    auto r = keyRange(row, key);
    std::vector<int> out;
    out.reserve(static_cast<size_t>(r.second - r.first));
    for (auto it = r.first; it != r.second; ++it) out.push_back(static_cast<int>(it->source));
    return out;
  }
  // Removes the entries of (row, key); their sources in order.
  std::vector<int> take(SubjectRow row, zoxqm_u32 key) {
    std::vector<int> out = sources(row, key);
    auto r = keyRange(row, key);
    bits_.erase(bits_.begin() + (r.first - bits_.cbegin()),
                bits_.begin() + (r.second - bits_.cbegin()));
    shrink();
    return out;
  }

 private:
  using Iter = std::vector<SubjectBit>::const_iterator;
  static bool less(const SubjectBit& a, const SubjectBit& b) {
    if (a.row != b.row) return a.row < b.row;
    if (a.key != b.key) return a.key < b.key;
    return a.source < b.source;
  }
  std::pair<Iter, Iter> rowRange(SubjectRow row) const {
    auto lo = std::partition_point(bits_.begin(), bits_.end(),
                                   [row](const SubjectBit& b) { return b.row < row; });
    auto hi =
        std::partition_point(lo, bits_.cend(), [row](const SubjectBit& b) { return b.row == row; });
    return {lo, hi};
  }
  std::pair<Iter, Iter> keyRange(SubjectRow row, zoxqm_u32 key) const {
    auto lo = std::partition_point(bits_.begin(), bits_.end(), [&](const SubjectBit& b) {
      return b.row < row || (b.row == row && b.key < key);
    });
    auto hi = std::partition_point(
        lo, bits_.cend(), [&](const SubjectBit& b) { return b.row == row && b.key == key; });
    return {lo, hi};
  }
  // A subject whose entries came and went keeps at most four times what
  // it holds.
  void shrink() {
    if (bits_.empty())
      std::vector<SubjectBit>().swap(bits_);
    else if (bits_.capacity() > 8 && bits_.size() * 4 <= bits_.capacity())
      bits_.shrink_to_fit();
  }

  std::vector<SubjectBit> bits_;
};
