// Chunk pool get/return against malloc/free, on one and on several threads:
// through the thread cache (registered threads), through the pool lock
// (unregistered threads), one chunk at a time and in batches.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "libqm/containers/pool.h"

namespace {

constexpr zoxqm_u32 kChunk = 64;

_zoxqmPool SharedPool() {
  static _zoxqmPool pool = _zoxqmPool_Create(1000, kChunk, kChunk - 8, nullptr, nullptr, 1, 100);
  return pool;
}

void BM_PoolCached(benchmark::State& state) {
  _zoxqmPool pool = SharedPool();
  _zoxqmPool_RegisterThread();
  const auto batch = static_cast<size_t>(state.range(0));
  std::vector<void*> held(batch);
  for (auto _ : state) {
    for (size_t i = 0; i < batch; ++i) held[i] = _zoxqmPool_Get(pool);
    benchmark::DoNotOptimize(held.data());
    for (size_t i = 0; i < batch; ++i) _zoxqmPool_Return(pool, held[i]);
  }
  state.SetItemsProcessed(state.iterations() * batch);
  _zoxqmPool_UnregisterThread();
}

void BM_PoolLocked(benchmark::State& state) {
  _zoxqmPool pool = SharedPool();
  const auto batch = static_cast<size_t>(state.range(0));
  std::vector<void*> held(batch);
  for (auto _ : state) {
    for (size_t i = 0; i < batch; ++i) held[i] = _zoxqmPool_Get(pool);
    benchmark::DoNotOptimize(held.data());
    for (size_t i = 0; i < batch; ++i) _zoxqmPool_Return(pool, held[i]);
  }
  state.SetItemsProcessed(state.iterations() * batch);
}

void BM_MallocFree(benchmark::State& state) {
  const auto batch = static_cast<size_t>(state.range(0));
  std::vector<void*> held(batch);
  for (auto _ : state) {
    for (size_t i = 0; i < batch; ++i) held[i] = std::malloc(kChunk);
    benchmark::DoNotOptimize(held.data());
    for (size_t i = 0; i < batch; ++i) std::free(held[i]);
  }
  state.SetItemsProcessed(state.iterations() * batch);
}

// Batch 1: the common get-use-return; batch 100: refills and flushes too.
BENCHMARK(BM_PoolCached)->Arg(1)->Arg(100)->Threads(1)->Threads(4);
BENCHMARK(BM_PoolLocked)->Arg(1)->Arg(100)->Threads(1)->Threads(4);
BENCHMARK(BM_MallocFree)->Arg(1)->Arg(100)->Threads(1)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
