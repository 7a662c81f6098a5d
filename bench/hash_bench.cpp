// Hash table lookups against std::unordered_map for the same keys: u32 keys
// (object ids), i32 keys (field ids) and byte-string keys (subject tokens).
// Every lookup hits; the keys are visited in a shuffled order.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/bench_ok.hpp"
#include "libqm/containers/hash.h"
#include "libqm/containers/i32map.h"
#include "libqm/containers/u32hash.h"

namespace {

using zoxqm::bench::Ok;

// Builds each table from a fixed key sequence before timing starts, then times one lookup per
// iteration, with a library table and a std::unordered_map benchmark for each key type. The key
// generators shuffle with the same constant seed, so both sides of a pair see the same keys in the
// same order. Integer keys start at 1001 and step by 7, reaching 700994 for 100000 keys, so the
// casts to a signed key lose nothing. DoNotOptimize keeps the compiler from dropping lookups whose
// results go nowhere else.
std::vector<zoxqm_u32> IntKeys(size_t n) {
  std::vector<zoxqm_u32> keys(n);
  for (size_t i = 0; i < n; ++i) keys[i] = static_cast<zoxqm_u32>(1001 + i * 7);
  std::shuffle(keys.begin(), keys.end(), std::mt19937(42));
  return keys;
}

// Produces TOKEN0, TOKEN7919, TOKEN15838 and so on: distinct keys, 6 to 14 bytes long when n is
// 100000, so one table mixes several lengths.
std::vector<std::string> StringKeys(size_t n) {
  std::vector<std::string> keys;
  for (size_t i = 0; i < n; ++i) keys.push_back("TOKEN" + std::to_string(i * 7919));
  std::shuffle(keys.begin(), keys.end(), std::mt19937(42));
  return keys;
}

void BM_U32Hash(benchmark::State& state) {
  const auto keys = IntKeys(state.range(0));
  _zoxqmU32Hash h = _zoxqmU32Hash_Create(16);
  // The stored value is the address of the local handle, a non-null pointer that is not followed
  // here. A failed insert ends the fill early.
  for (zoxqm_u32 k : keys)
    if (!Ok(state, _zoxqmU32Hash_Set(h, k, &h), "set")) break;
  size_t i = 0;
  for (auto _ : state) {
    void* v;
    benchmark::DoNotOptimize(_zoxqmU32Hash_Get(h, keys[i], &v));
    benchmark::DoNotOptimize(v);
    // Wrapping by comparison keeps a division out of the timed loop; with 1000 keys, the 1000th
    // lookup takes i back to 0.
    if (++i == keys.size()) i = 0;
  }
  _zoxqmU32Hash_Destroy(h);
}

// The value under k, or a zero value when k is missing, as the library's
// lookups answer.
template <class Map, class Key>
typename Map::mapped_type FindIn(const Map& m, const Key& k) {
  const auto it = m.find(k);
  // A miss yields a null pointer for the pointer maps and 0 for the i32 map. Unlike operator[],
  // find does not insert, so the table keeps its size while it is timed.
  return it != m.end() ? it->second : typename Map::mapped_type{};
}

void BM_StdMapU32(benchmark::State& state) {
  const auto keys = IntKeys(state.range(0));
  std::unordered_map<zoxqm_u32, void*> m;
  for (zoxqm_u32 k : keys) m[k] = &m;
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(FindIn(m, keys[i]));
    if (++i == keys.size()) i = 0;
  }
}

void BM_I32Map(benchmark::State& state) {
  const auto keys = IntKeys(state.range(0));
  _zoxqmI32Map m = _zoxqmI32Map_Create(16);
  for (zoxqm_u32 k : keys)
    if (!Ok(state, _zoxqmI32Map_Set(m, static_cast<zoxqm_i32>(k), 1), "set")) break;
  size_t i = 0;
  for (auto _ : state) {
    zoxqm_i32 v;
    benchmark::DoNotOptimize(_zoxqmI32Map_Get(m, static_cast<zoxqm_i32>(keys[i]), &v));
    benchmark::DoNotOptimize(v);
    if (++i == keys.size()) i = 0;
  }
  _zoxqmI32Map_Destroy(m);
}

void BM_StdMapI32(benchmark::State& state) {
  const auto keys = IntKeys(state.range(0));
  std::unordered_map<zoxqm_i32, zoxqm_i32> m;
  for (zoxqm_u32 k : keys) m[static_cast<zoxqm_i32>(k)] = 1;
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(FindIn(m, static_cast<zoxqm_i32>(keys[i])));
    if (++i == keys.size()) i = 0;
  }
}

void BM_ByteHash(benchmark::State& state) {
  const auto keys = StringKeys(state.range(0));
  _zoxqmHash h = _zoxqmHash_Create(16);
  // The values point at the strings inside keys, so keys must not be resized while the table is in
  // use.
  for (const auto& k : keys) {
    _zoxqmHash_Set(h, k.data(), static_cast<zoxqm_u32>(k.size()), 0, ZOXQM_TRUE,
                   const_cast<std::string*>(&k));
  }
  size_t i = 0;
  for (auto _ : state) {
    // Binding by reference keeps a string copy out of the timed work.
    const std::string& k = keys[i];
    benchmark::DoNotOptimize(_zoxqmHash_Get(h, k.data(), static_cast<zoxqm_u32>(k.size()), 0));
    if (++i == keys.size()) i = 0;
  }
  _zoxqmHash_Destroy(h);
}

void BM_StdMapString(benchmark::State& state) {
  const auto keys = StringKeys(state.range(0));
  std::unordered_map<std::string, const void*> m;
  for (const auto& k : keys) m[k] = &k;
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(FindIn(m, keys[i]));
    if (++i == keys.size()) i = 0;
  }
}

BENCHMARK(BM_U32Hash)->Arg(1000)->Arg(100000);
BENCHMARK(BM_StdMapU32)->Arg(1000)->Arg(100000);
BENCHMARK(BM_I32Map)->Arg(1000)->Arg(100000);
BENCHMARK(BM_StdMapI32)->Arg(1000)->Arg(100000);
BENCHMARK(BM_ByteHash)->Arg(1000)->Arg(100000);
BENCHMARK(BM_StdMapString)->Arg(1000)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
