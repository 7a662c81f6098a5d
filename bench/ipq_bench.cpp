// Framed messages between two processes (fork) over loopback TCP and a
// local socket, beside the raw socket's bulk bandwidth in the same run.
// BM_Framed reuses one message (the stream's own cost), BM_FramedBuild
// builds one per send. The raw rows are the socket's own bandwidth: one
// cache-resident block rewritten (ceiling), and a 32 MiB working set walked
// in order like the framed ring's. Counters: messages per second and
// payload MB/s.

#include <benchmark/benchmark.h>

#include <vector>

#include "libqm/net/ipq_twoproc.hpp"

namespace {

using zoxqm::ipq::twoproc::Mode;
using zoxqm::ipq::twoproc::Run;

// range(0): payload bytes; range(1): 1 local socket, 0 TCP.
void run(benchmark::State& state, Mode mode) {
  const auto payload = static_cast<zoxqm_u32>(state.range(0));
  const bool local = state.range(1) != 0;
  // Every row moves the same volume (message counts capped): a short run
  // would mostly measure the first pass, while the sender's pages and the
  // socket's buffers are still cold.
  const zoxqm_u64 volume = 2048ull << 20;
  const zoxqm_u64 count = std::min<zoxqm_u64>(2000000, std::max<zoxqm_u64>(2000, volume / payload));
  double seconds = 0, messages = 0, bytes = 0;
  for (auto _ : state) {
    const auto r = Run(local, mode, count, payload, 120);
    if (!r.ok) {
      state.SkipWithError(r.error.c_str());
      return;
    }
    state.SetIterationTime(r.seconds);
    seconds += r.seconds;
    messages += static_cast<double>(count);
    bytes += static_cast<double>(count) * payload;
  }
  state.counters["msgs/s"] = messages / seconds;
  state.counters["MB/s"] = bytes / seconds / 1e6;
}

void BM_Framed(benchmark::State& state) { run(state, Mode::kFramed); }
void BM_FramedBuild(benchmark::State& state) { run(state, Mode::kFramedBuild); }
void BM_RawSocket(benchmark::State& state) { run(state, Mode::kRaw); }
void BM_RawSocketRing(benchmark::State& state) { run(state, Mode::kRawRing); }

// Each run moves payloads of the given sizes over TCP (local 0) and a local
// socket (local 1) once, timed by the two processes themselves.
void Sizes(benchmark::internal::Benchmark* b, std::vector<int64_t> payloads) {
  b->ArgsProduct({payloads, {0, 1}})
      ->ArgNames({"payload", "local"})
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Framed)->Apply([](auto* b) { Sizes(b, {16, 128, 1024, 65536}); });
BENCHMARK(BM_FramedBuild)->Apply([](auto* b) { Sizes(b, {128, 65536}); });
BENCHMARK(BM_RawSocket)->Apply([](auto* b) { Sizes(b, {65536}); });
BENCHMARK(BM_RawSocketRing)->Apply([](auto* b) { Sizes(b, {65536}); });

}  // namespace

BENCHMARK_MAIN();
