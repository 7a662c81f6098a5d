// ctest-labels: unit concurrency
// ctest-timeout: 60
// The LRU cache: eviction order, replacement, key cuts, destroy, and
// adds and look-ups from two threads.
#include "libqmadapter/lru_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

LruValue num(int v) { return std::make_shared<int>(v); }
// An empty value reads as -1, so a miss can be compared like a number; the tests therefore store
// no -1.
int valueOf(const LruValue& v) { return v ? *static_cast<int*>(v.get()) : -1; }

TEST(LruCacheTest, OperationSequencesEvictTheLeastRecentlyUsed) {
  struct Step {
    char op;  // 'a' add, 'g' get
    std::string key;
    int value;  // add: the value; get: the value expected (-1: none)
  };
  // Each case runs on a new cache of three slots. In the key-cut case the keys ending in A and B
  // share their first 255 bytes and so are one entry, while 254 bytes make a different key. In the
  // last case seven adds into three slots push out the first four values.
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<int> evicted;  // values to the callback, in order
  } cases[] = {
      {"get refreshes k1, k4 evicts k2",
       {{'a', "k1", 1},
        {'a', "k2", 2},
        {'a', "k3", 3},
        {'g', "k1", 1},
        {'a', "k4", 4},
        {'g', "k2", -1},
        {'g', "k1", 1},
        {'g', "k4", 4}},
       {2}},
      {"re-adding a present key replaces without eviction",
       {{'a', "k1", 1},
        {'a', "k2", 2},
        {'a', "k3", 3},
        {'a', "k1", 10},
        {'g', "k1", 10},
        {'a', "k4", 4},
        {'g', "k2", -1}},
       {2}},
      {"keys are cut at 255 bytes",
       {{'a', std::string(255, 'x') + "A", 1},
        {'g', std::string(255, 'x') + "B", 1},
        {'g', std::string(254, 'x'), -1}},
       {}},
      {"evictions go round",
       {{'a', "a", 1},
        {'a', "b", 2},
        {'a', "c", 3},
        {'a', "d", 4},
        {'a', "e", 5},
        {'a', "f", 6},
        {'a', "g", 7}},
       {1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> evicted;
    // The callback writes to the local vector by reference, so the cache must be destroyed before
    // that vector goes out of scope.
    _zoxLRUCache cache =
        _zoxLRUCache_CreateEx(3, [&](LruValue v) { evicted.push_back(valueOf(v)); });
    ASSERT_NE(cache, nullptr);
    for (const Step& s : c.steps) {
      if (s.op == 'a')
        ASSERT_TRUE(_zoxLRUCache_AddEntry(cache, s.key, num(s.value)));
      else
        EXPECT_EQ(valueOf(_zoxLRUCache_GetEntry(cache, s.key)), s.value) << s.key.size();
    }
    EXPECT_EQ(evicted, c.evicted);
    EXPECT_EQ(_zoxLRUCache_Evictions(cache), c.evicted.size());
    _zoxLRUCache_Destroy(cache, false);
  }
}

// Three entries in four slots cause no eviction, so whatever the callback receives comes from
// destroy. Getting "1" makes it the newest, which leaves 2, 3, 1 from oldest to newest.
TEST(LruCacheTest, DestroyHandsEveryValueToTheCallbackOnlyWithTheFlag) {
  for (bool flag : {false, true}) {
    std::vector<int> evicted;
    _zoxLRUCache cache =
        _zoxLRUCache_CreateEx(4, [&](LruValue v) { evicted.push_back(valueOf(v)); });
    for (int i = 1; i <= 3; ++i)
      ASSERT_TRUE(_zoxLRUCache_AddEntry(cache, std::to_string(i), num(i)));
    (void)_zoxLRUCache_GetEntry(cache, "1");
    _zoxLRUCache_Destroy(cache, flag);
    EXPECT_EQ(evicted, flag ? (std::vector<int>{2, 3, 1}) : std::vector<int>{});
  }
}

TEST(LruCacheTest, ValuesOutliveTheirEvictionWhileHeld) {
  // A null callback becomes an empty std::function, so an evicted value is simply released. With
  // one slot, adding "b" must push out "a".
  _zoxLRUCache cache = _zoxLRUCache_CreateEx(1, nullptr);
  ASSERT_TRUE(_zoxLRUCache_AddEntry(cache, "a", num(7)));
  LruValue held = _zoxLRUCache_GetEntry(cache, "a");
  ASSERT_TRUE(_zoxLRUCache_AddEntry(cache, "b", num(8)));
  EXPECT_EQ(valueOf(_zoxLRUCache_GetEntry(cache, "a")), -1);
  EXPECT_EQ(valueOf(held), 7);
  _zoxLRUCache_Destroy(cache, false);
}

TEST(LruCacheTest, TwoThreadsAddAndGetTogether) {
  // Atomic because the callback runs outside the cache's lock, so both threads can be in it at
  // once.
  std::atomic<int> evictions{0};
  _zoxLRUCache cache = _zoxLRUCache_CreateEx(64, [&](LruValue) { evictions.fetch_add(1); });
  auto work = [&](int base) {
    for (int i = 0; i < 20000; ++i) {
      // One thread uses keys 0 to 199 and the other 100 to 299, so they compete for the keys from
      // 100 to 199. Every third step adds, and as 3 and 200 share no factor, each key gets added
      // within 600 steps.
      const std::string key = std::to_string(base + i % 200);
      if (i % 3 == 0)
        (void)_zoxLRUCache_AddEntry(cache, key, num(i));
      else
        (void)_zoxLRUCache_GetEntry(cache, key);
    }
  };
  std::thread a(work, 0), b(work, 100);
  a.join();
  b.join();
  // Far more than 64 different keys were added and entries leave only by eviction, so the cache
  // must be full.
  EXPECT_EQ(_zoxLRUCache_Size(cache), 64u);
  // The two counts can differ while an add is between releasing the lock and calling back, so they
  // are compared only after both joins. They match because every stored value is non-null.
  EXPECT_EQ(static_cast<size_t>(evictions.load()), _zoxLRUCache_Evictions(cache));
  _zoxLRUCache_Destroy(cache, false);
}

}  // namespace
