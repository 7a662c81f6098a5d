// The PGM engine's costs: the checksum over a full packet against a plain
// 16-bit ones-complement loop; a batch of one 100-byte message through the
// source (numbering, the kept entry, building and sealing the ODATA) into
// a send primitive that only counts, in virtual time (compare
// ngdp_send_bench); and one NAK of 62 numbers against a window of 100,000
// entries (lookups by subtraction, one NCF, the repairs).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <vector>

#define PGM_KIT_EXPECT(condition) (void)(condition)
#include "qmd/pgm/pgm_test_kit.hpp"

namespace {

std::vector<zoxqm_u8> packetBytes(size_t n) {
  std::vector<zoxqm_u8> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<zoxqm_u8>(i * 131 + 7);
  return b;
}

void BM_PgmChecksum(benchmark::State& state) {
  const auto bytes = packetBytes(static_cast<size_t>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(pgmChecksum(bytes.data(), static_cast<zoxqm_u32>(bytes.size())));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PgmChecksum)->Arg(1468)->Arg(1467);

// The plain loop: one 16-bit word at a time, carries folded at the end.
zoxqm_u16 plainChecksum(const zoxqm_u8* p, size_t n) {
  zoxqm_u32 sum = 0;
  size_t i = 0;
  for (; i + 1 < n; i += 2) sum += static_cast<zoxqm_u32>(p[i] | (p[i + 1] << 8));
  if (i < n) sum += p[i];
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<zoxqm_u16>(~sum);
}

void BM_PlainChecksumLoop(benchmark::State& state) {
  const auto bytes = packetBytes(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(plainChecksum(bytes.data(), bytes.size()));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PlainChecksumLoop)->Arg(1468)->Arg(1467);

zoxqm_u64 gPackets = 0;

void countOnly(zoxqm_ipaddr32, zoxqm_ipaddr32, const zoxqm_u8*, zoxqm_u32, bool) { ++gPackets; }

void installCountingSend() {
  PgmSeams seams = pgmSeams();
  seams.sendPacket = countOnly;
  pgmInstallSeams(&seams);
}

void BM_PgmSendOneMessageBatch(benchmark::State& state) {
  PgmSourceFixture f(static_cast<zoxqm_f64>(state.range(0)));
  f.start();
  installCountingSend();
  zoxqmMsg m = f.message(100, 7);
  _zoxqmDpa batch = _zoxqmDpa_Create(2);
  (void)_zoxqmDpa_Add(batch, m);
  gPackets = 0;
  for (auto _ : state) {
    if (pgmModule().ngdpSendBroadcast(f.network, batch) != ZOXQM_OK) {
      state.SkipWithError("send failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["packets"] = static_cast<double>(gPackets);
  _zoxqmDpa_Destroy(batch);
}
BENCHMARK(BM_PgmSendOneMessageBatch)->Arg(0)->Arg(60);

void BM_PgmNakAgainstLargeWindow(benchmark::State& state) {
  constexpr zoxqm_u32 kEntries = 100000;
  PgmSourceFixture f(60);
  f.start();
  installCountingSend();
  zoxqmMsg m = f.message(1444, 1);
  _zoxqmDpa batch = _zoxqmDpa_Create(2);
  (void)_zoxqmDpa_Add(batch, m);
  for (zoxqm_u32 i = 0; i < kEntries; ++i) (void)pgmModule().ngdpSendBroadcast(f.network, batch);
  _zoxqmDpa_Destroy(batch);
  if (f.windowSize() != kEntries) {
    state.SkipWithError("window not filled");
    return;
  }
  // NAKs of 62 numbers spread over the window, a different set each time.
  std::vector<std::string> naks;
  for (zoxqm_u32 k = 0; k < 64; ++k) {
    std::vector<zoxqm_u32> numbers;
    for (zoxqm_u32 i = 0; i < 62; ++i) numbers.push_back(1 + (k * 997 + i * 1601) % kEntries);
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    naks.push_back(PgmSourceFixture::ipv4(f.nak(numbers), inet_addr("192.0.2.2"),
                                          PgmSourceFixture::kGroup, true));
  }
  gPackets = 0;
  size_t next = 0;
  for (auto _ : state) {
    const std::string& d = naks[next++ % naks.size()];
    PgmPacket p;
    p.datagram = reinterpret_cast<const zoxqm_u8*>(d.data());
    p.length = static_cast<zoxqm_u32>(d.size());
    if (pgmAcceptDatagram(p.datagram, p.length, inet_addr("192.0.2.99"), &p.received))
      pgmDispatchPacket(p);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["packets_a_nak"] =
      benchmark::Counter(static_cast<double>(gPackets) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_PgmNakAgainstLargeWindow);

}  // namespace

BENCHMARK_MAIN();
