// A cache of at most `capacity` entries that, when full, gives up its least
// recently used one. Keys are text (cut to 255 bytes), values shared
// records: a value handed out by a look-up stays alive with its holder
// after the cache let go of it.
//
// Every call may come from any thread: one mutex guards the cache, and the
// eviction callback runs after it was let go, so the callback may call
// into other libraries (closing what the value holds) without blocking
// the cache's other users.
#pragma once

#include <stddef.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

using LruValue = std::shared_ptr<void>;
using LruEvict = std::function<void(LruValue)>;

struct _zoxLRUCacheRec;
typedef _zoxLRUCacheRec* _zoxLRUCache;

// Longest key kept, in bytes.
constexpr size_t kLruKeyMax = 255;

// All slots made at once; NULL for capacity 0 or out of memory.
_zoxLRUCache _zoxLRUCache_CreateEx(size_t capacity, LruEvict evict);
// A present key gets the new value and becomes most recently used; a new
// key takes the next free slot, or the least recently used one, whose
// value goes to the eviction callback. False out of memory.
bool _zoxLRUCache_AddEntry(_zoxLRUCache cache, std::string_view key, LruValue value);
// The value (a hit becomes most recently used), or empty.
LruValue _zoxLRUCache_GetEntry(_zoxLRUCache cache, std::string_view key);
// Entries held, and evictions since creation.
size_t _zoxLRUCache_Size(_zoxLRUCache cache);
size_t _zoxLRUCache_Evictions(_zoxLRUCache cache);
// Frees the cache; with callEvict every value goes to the eviction
// callback first (least recently used first).
void _zoxLRUCache_Destroy(_zoxLRUCache cache, bool callEvict);
