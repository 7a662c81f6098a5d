// NGDP's per-packet work in ns per operation: header encode and decode, the
// kept-packets field both ways, and the packet ring's append, store and
// remove in the steady state of a sliding window (no allocation: shells come
// from the pool and go back to it, the ring keeps its capacity).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include "bench/bench_ok.hpp"
#include "qmd/ngdp/packet.h"
#include "qmd/ngdp/ring.h"

namespace {

NgdpHeader dataHeader() {
  NgdpHeader h;
  h.sourceId = inet_addr("10.0.0.1");
  h.instanceId = 0x12345678;
  h.group = inet_addr("239.1.1.1");
  h.type = NGDP_DATA;
  h.field18 = ngdpEncodeKept(5000, 1001);
  h.sequence = 5000;
  h.totalLength = 1432;
  h.fragmentLength = 1432;
  return h;
}

void BM_HeaderEncode(benchmark::State& state) {
  NgdpHeader h = dataHeader();
  zoxqm_u8 out[kNgdpLongHeader];
  for (auto _ : state) {
    ++h.sequence;
    benchmark::DoNotOptimize(ngdpEncodeHeader(h, out));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_HeaderEncode);

void BM_HeaderDecode(benchmark::State& state) {
  zoxqm_u8 bytes[kNgdpBufferSize] = {};
  ngdpEncodeHeader(dataHeader(), bytes);
  NgdpHeader h;
  bool hasReliability = false;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ngdpCheckReception(bytes, sizeof bytes, &h, &hasReliability));
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_HeaderDecode);

void BM_KeptEncodeDecode(benchmark::State& state) {
  zoxqm_u32 seq = 1001, count = 0;
  for (auto _ : state) {
    seq += 977;
    const zoxqm_u16 field = ngdpEncodeKept(seq, 1001);
    benchmark::DoNotOptimize(ngdpDecodeKept(field, &count));
    benchmark::DoNotOptimize(ngdpLowestRetained(seq, count));
  }
}
BENCHMARK(BM_KeptEncodeDecode);

// A window of `window` packets slides: one appended at the back, one removed
// from the front per iteration.
void BM_RingAppendRemove(benchmark::State& state) {
  if (!zoxqm::bench::Ok(state, ngdpCreatePools(), "ngdpCreatePools")) return;
  NgdpPacketRing* ring = ngdpRingCreate(64, 0);
  const zoxqm_u32 window = static_cast<zoxqm_u32>(state.range(0));
  zoxqm_u32 seq = 1001;
  for (; seq < 1001 + window; ++seq) ngdpRingStore(ring, nullptr, seq);
  for (auto _ : state) {
    NgdpPacket* p = ngdpNewShell();
    p->sequence = seq++;
    if (!ngdpRingAppend(ring, p)) {
      state.SkipWithError("append refused");
      break;
    }
    ngdpRingRemove(ring, ngdpRingFrontPosition(ring));
  }
  ngdpRingDestroy(ring);
  ngdpDestroyPools();
}
BENCHMARK(BM_RingAppendRemove)->Arg(16)->Arg(1024);

// A receiver's gap: a hole stored ahead, then filled by its packet, then
// both leave from the front.
void BM_RingStoreFillRemove(benchmark::State& state) {
  if (!zoxqm::bench::Ok(state, ngdpCreatePools(), "ngdpCreatePools")) return;
  NgdpPacketRing* ring = ngdpRingCreate(64, 0);
  zoxqm_u32 seq = 1001;
  for (auto _ : state) {
    ngdpRingStore(ring, nullptr, seq);  // a hole
    NgdpPacket* p = ngdpNewShell();
    p->sequence = seq;
    p->header = p->embedded;
    benchmark::DoNotOptimize(ngdpRingStore(ring, p, seq));  // fills it
    ngdpRingRemove(ring, ngdpRingFrontPosition(ring));
    ++seq;
  }
  ngdpRingDestroy(ring);
  ngdpDestroyPools();
}
BENCHMARK(BM_RingStoreFillRemove);

}  // namespace

BENCHMARK_MAIN();
