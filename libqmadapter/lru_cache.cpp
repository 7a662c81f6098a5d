// The LRU cache: slots in one array, linked by index from most to least
// recently used, and a hash from key to slot.
#include "libqmadapter/lru_cache.h"

#include <new>

namespace {

struct Slot {
  std::string key;
  LruValue value;
  // Neighbours are array indexes, and -1 means there is none: the newest slot has newer -1, the
  // oldest has older -1.
  int newer = -1, older = -1;
};

// The is_transparent mark, with std::equal_to<> in the map, lets find take a string_view without
// building a std::string.
struct KeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view k) const { return std::hash<std::string_view>{}(k); }
};

}  // namespace

struct _zoxLRUCacheRec {
  std::mutex lock;
  std::vector<Slot> slots;
  std::unordered_map<std::string, int, KeyHash, std::equal_to<>> index;
  int newest = -1, oldest = -1;
  size_t used = 0;
  size_t evictions = 0;
  LruEvict evict;

  // Joins the slot's two neighbours to each other, or moves newest or oldest when it sat at an
  // end. The slot must be in the list: an unlinked one has -1 on both sides and would empty both
  // ends.
  void unlink(int i) {
    Slot& s = slots[static_cast<size_t>(i)];
    if (s.newer >= 0)
      slots[static_cast<size_t>(s.newer)].older = s.older;
    else
      newest = s.older;
    if (s.older >= 0)
      slots[static_cast<size_t>(s.older)].newer = s.newer;
    else
      oldest = s.newer;
    s.newer = s.older = -1;
  }
  void pushNewest(int i) {
    Slot& s = slots[static_cast<size_t>(i)];
    s.older = newest;
    s.newer = -1;
    if (newest >= 0) slots[static_cast<size_t>(newest)].newer = i;
    newest = i;
    // oldest is negative only when the list was empty, so a sole slot is both ends.
    if (oldest < 0) oldest = i;
  }
};

_zoxLRUCache _zoxLRUCache_CreateEx(size_t capacity, LruEvict evict) {
  if (capacity == 0) return nullptr;
  _zoxLRUCache c = new (std::nothrow) _zoxLRUCacheRec;
  if (c == nullptr) return nullptr;
  // The array keeps this size for good, so the slot numbers in the map and in the links stay
  // valid.
  c->slots.resize(capacity);
  c->index.reserve(capacity);
  c->evict = std::move(evict);
  return c;
}

bool _zoxLRUCache_AddEntry(_zoxLRUCache c, std::string_view key, LruValue value) {
  if (c == nullptr) return false;
  // Add and look-up cut the key alike; otherwise a long key could be stored but never found.
  key = key.substr(0, kLruKeyMax);
  LruValue evicted;  // let go after the lock
  LruEvict call;
  {
    std::lock_guard<std::mutex> hold(c->lock);
    auto it = c->index.find(key);
    if (it != c->index.end()) {
      Slot& s = c->slots[static_cast<size_t>(it->second)];
      evicted = std::move(s.value);  // the old value of the key, let go below
      s.value = std::move(value);
      c->unlink(it->second);
      c->pushNewest(it->second);
    } else {
      int i = 0;
      if (c->used < c->slots.size()) {
        i = static_cast<int>(c->used++);
      } else {
        // With capacity 3, after adding k1, k2, k3 and getting k1, the order is k1, k3, k2, so
        // adding k4 reuses the slot of k2.
        i = c->oldest;
        Slot& s = c->slots[static_cast<size_t>(i)];
        // This must come before the slot's key is overwritten below, since the map entry is found
        // by the old key.
        c->index.erase(s.key);
        evicted = std::move(s.value);
        c->unlink(i);
        ++c->evictions;
      }
      Slot& s = c->slots[static_cast<size_t>(i)];
      s.key.assign(key);
      s.value = std::move(value);
      c->index.emplace(s.key, i);
      c->pushNewest(i);
      // Still empty when a free slot was taken, so no callback is set then. A replaced value does
      // not reach this branch and is just released.
      if (evicted != nullptr) call = c->evict;
    }
  }
  // Outside the lock: the callback closes what the value holds.
  if (call) call(std::move(evicted));
  return true;
}

LruValue _zoxLRUCache_GetEntry(_zoxLRUCache c, std::string_view key) {
  if (c == nullptr) return nullptr;
  key = key.substr(0, kLruKeyMax);
  std::lock_guard<std::mutex> hold(c->lock);
  auto it = c->index.find(key);
  if (it == c->index.end()) return nullptr;
  c->unlink(it->second);
  c->pushNewest(it->second);
  // The shared pointer is copied while the lock is held, so an eviction on another thread cannot
  // release the value first.
  return c->slots[static_cast<size_t>(it->second)].value;
}

size_t _zoxLRUCache_Size(_zoxLRUCache c) {
  if (c == nullptr) return 0;
  std::lock_guard<std::mutex> hold(c->lock);
  return c->used;
}

size_t _zoxLRUCache_Evictions(_zoxLRUCache c) {
  if (c == nullptr) return 0;
  std::lock_guard<std::mutex> hold(c->lock);
  return c->evictions;
}

// Takes no lock, so no other call on this cache may be running or follow.
void _zoxLRUCache_Destroy(_zoxLRUCache c, bool callEvict) {
  if (c == nullptr) return;
  if (callEvict && c->evict)
    for (int i = c->oldest; i >= 0; i = c->slots[static_cast<size_t>(i)].newer)
      c->evict(c->slots[static_cast<size_t>(i)].value);
  delete c;
}
