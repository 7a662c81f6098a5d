// Which vCPU pairs share a cache: two threads pinned to a pair bounce one
// cache line between them (each waits for the other's write, then writes),
// and the figure is nanoseconds per one-way move. Pairs that share a cache
// move a line in tens of nanoseconds, the others in hundreds; which pairs
// are close can change within minutes on a virtual machine, so measure just
// before the benchmark that needs a close or a distant pair, and pin it with
// taskset. `--benchmark_filter=BM_LinePingPong/0/` times the pairs of vCPU 0.
// On a loaded machine either thread may lose its vCPU mid-run, which adds
// milliseconds: the figure to read is `ns_one_way_min`, the fastest of
// many short runs of 100 round trips, which a preemption does not touch.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace {

bool Pin(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

void BM_LinePingPong(benchmark::State& state) {
  const int a = static_cast<int>(state.range(0));
  const int b = static_cast<int>(state.range(1));
  alignas(64) std::atomic<long> line{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> pinned{true};
  // The partner answers every odd value with the next even one.
  std::thread partner([&] {
    if (!Pin(b)) pinned = false;
    for (long seen = 0;;) {
      long v = line.load(std::memory_order_acquire);
      if (v == seen || (v & 1) == 0) {
        if (stop.load(std::memory_order_relaxed)) return;
        continue;
      }
      seen = v + 1;
      line.store(seen, std::memory_order_release);
    }
  });
  cpu_set_t before;
  pthread_getaffinity_np(pthread_self(), sizeof before, &before);
  if (!Pin(a)) pinned = false;
  long v = 0;
  constexpr long kRounds = 100;
  double best = 1e9;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (long r = 0; r < kRounds; ++r) {
      line.store(v + 1, std::memory_order_release);
      while (line.load(std::memory_order_acquire) != v + 2) {
      }
      v += 2;
    }
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count() / (kRounds * 2));
  }
  stop = true;
  line.store(v + 1, std::memory_order_release);  // lets the partner see stop
  partner.join();
  pthread_setaffinity_np(pthread_self(), sizeof before, &before);
  if (!pinned) state.SkipWithError("vCPU not available");
  state.counters["ns_one_way_min"] = best;
}

void Pairs(benchmark::internal::Benchmark* b) {
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  for (long i = 0; i < n; ++i)
    for (long j = i + 1; j < n; ++j) b->Args({i, j});
}
BENCHMARK(BM_LinePingPong)->Apply(Pairs)->UseRealTime()->MinTime(0.05);

}  // namespace

BENCHMARK_MAIN();
