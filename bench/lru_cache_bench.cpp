// The bridge's request/reply cache at its working size: adds (each one
// evicting the least recently used entry) and look-ups of 100,000 keys
// shaped like daemon reply subjects, against the same look-ups in a plain
// std::unordered_map.
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "libqmadapter/lru_cache.h"

namespace {

constexpr size_t kEntries = 100000;

std::vector<std::string> keys(size_t count, size_t from = 0) {
  std::vector<std::string> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    char text[64];
    snprintf(text, sizeof text, "_INBOX.7F000001.U1DB0.%zu", from + i);
    out.emplace_back(text);
  }
  return out;
}

// A full cache, every add evicting the oldest entry.
void BM_LruAddEvicting(benchmark::State& state) {
  _zoxLRUCache cache = _zoxLRUCache_CreateEx(kEntries, [](LruValue) {});
  const std::vector<std::string> first = keys(kEntries), more = keys(kEntries, kEntries);
  auto value = std::make_shared<int>(1);
  for (const std::string& k : first) _zoxLRUCache_AddEntry(cache, k, value);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(_zoxLRUCache_AddEntry(cache, more[i], value));
    if (++i == more.size()) i = 0;
  }
  _zoxLRUCache_Destroy(cache, false);
}
BENCHMARK(BM_LruAddEvicting);

void BM_LruGet(benchmark::State& state) {
  _zoxLRUCache cache = _zoxLRUCache_CreateEx(kEntries, [](LruValue) {});
  const std::vector<std::string> all = keys(kEntries);
  auto value = std::make_shared<int>(1);
  for (const std::string& k : all) _zoxLRUCache_AddEntry(cache, k, value);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(_zoxLRUCache_GetEntry(cache, all[i]));
    i = (i + 7919) % all.size();  // strided: not the cache's recency order
  }
  _zoxLRUCache_Destroy(cache, false);
}
BENCHMARK(BM_LruGet);

// The reference: a look-up in a map of the same keys and shared values.
void BM_UnorderedMapFind(benchmark::State& state) {
  std::unordered_map<std::string, std::shared_ptr<void>> map;
  const std::vector<std::string> all = keys(kEntries);
  auto value = std::make_shared<int>(1);
  for (const std::string& k : all) map.emplace(k, value);
  size_t i = 0;
  for (auto _ : state) {
    auto it = map.find(all[i]);
    benchmark::DoNotOptimize(it->second);
    i = (i + 7919) % all.size();
  }
}
BENCHMARK(BM_UnorderedMapFind);

}  // namespace

BENCHMARK_MAIN();
