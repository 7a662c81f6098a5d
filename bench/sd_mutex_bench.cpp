// The recursive mutex wrapper against std::mutex, uncontended and shared by
// several threads, and the two ways of starting a thread.

#include <benchmark/benchmark.h>

#include <mutex>

#include "bench/bench_ok.hpp"
#include "libqm/platform/sd_thread.h"

namespace {

using zoxqm::bench::Ok;

___zoxqmMutex* sharedMutex() {
  static ___zoxqmMutex* m = [] {
    ___zoxqmMutex* created = nullptr;
    // NULL on failure: the lock calls then refuse it and the figures show it.
    (void)_zoxqmMutex_Create(&created);
    return created;
  }();
  return m;
}

void BM_ZoxqmMutexLockUnlock(benchmark::State& state) {
  ___zoxqmMutex* m = sharedMutex();
  for (auto _ : state) {
    _zoxqmMutex_Lock(m);
    _zoxqmMutex_Unlock(m);
  }
}
BENCHMARK(BM_ZoxqmMutexLockUnlock)->Threads(1)->Threads(4);

void BM_StdMutexLockUnlock(benchmark::State& state) {
  static std::mutex m;
  for (auto _ : state) {
    m.lock();
    m.unlock();
  }
}
BENCHMARK(BM_StdMutexLockUnlock)->Threads(1)->Threads(4);

void BM_ZoxqmMutexRecursiveRelock(benchmark::State& state) {
  ___zoxqmMutex* m = sharedMutex();
  _zoxqmMutex_Lock(m);
  for (auto _ : state) {
    _zoxqmMutex_Lock(m);
    _zoxqmMutex_Unlock(m);
  }
  _zoxqmMutex_Unlock(m);
}
BENCHMARK(BM_ZoxqmMutexRecursiveRelock);

void BM_ThreadCreateJoin(benchmark::State& state) {
  for (auto _ : state) {
    ___zoxqmThread* t = nullptr;
    if (!Ok(state,
            _zoxqmThread_Create(
                &t, [](void*) -> void* { return nullptr; }, nullptr),
            "thread create"))
      break;
    _zoxqmThread_Join(t);
    _zoxqmThread_Destroy(t);
  }
}
BENCHMARK(BM_ThreadCreateJoin);

}  // namespace
BENCHMARK_MAIN();
