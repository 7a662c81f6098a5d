// Record store: append, rewrite, read and open of small records in a file
// under /tmp (page cache; no synchronous writes), and the latency of a
// record's checksums.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench/bench_ok.hpp"
#include "libqm/store/dr.h"
#include "libqm/store/dr_format.hpp"
namespace {

using zoxqm::bench::Ok;

std::string TempPath() {
  char tmpl[] = "/tmp/zoxqm-dr-bench-XXXXXX";
  const int fd = mkstemp(tmpl);
  if (fd >= 0) close(fd);
  unlink(tmpl);
  return tmpl;
}

void BM_Append(benchmark::State& state) {
  const std::string path = TempPath();
  _zoxqmDr dr = nullptr;
  if (!Ok(state, _zoxqmDr_Open(&dr, path.c_str(), ZOXQM_DR_CREATE), "open")) return;
  const std::string data(static_cast<size_t>(state.range(0)), 'a');
  zoxqm_u64 id;
  for (auto _ : state) {
    if (!Ok(state, _zoxqmDr_Append(dr, &id, data.data(), static_cast<zoxqm_u32>(data.size()), 1),
            "append"))
      break;
  }
  Ok(state, _zoxqmDr_Close(dr), "close");
  unlink(path.c_str());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Append)->Arg(100)->Arg(2000);

void BM_UpdateAndGet(benchmark::State& state) {
  const std::string path = TempPath();
  _zoxqmDr dr = nullptr;
  if (!Ok(state, _zoxqmDr_Open(&dr, path.c_str(), ZOXQM_DR_CREATE), "open")) return;
  std::string data(200, 'u');
  std::vector<zoxqm_u64> ids(1000);
  bool ok = true;
  for (auto& id : ids)
    ok = ok && Ok(state, _zoxqmDr_Append(dr, &id, data.data(), 200, 1), "append");
  char buf[256];
  size_t i = 0;
  for (auto _ : state) {
    if (!ok) break;
    const zoxqm_u64 id = ids[i++ % ids.size()];
    ok = Ok(state, _zoxqmDr_Update(dr, id, data.data(), 200), "update") &&
         Ok(state, _zoxqmDr_Get(dr, id, buf, sizeof buf), "get");
  }
  Ok(state, _zoxqmDr_Close(dr), "close");
  unlink(path.c_str());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UpdateAndGet);

void BM_Open(benchmark::State& state) {
  const std::string path = TempPath();
  _zoxqmDr dr = nullptr;
  if (!Ok(state, _zoxqmDr_Open(&dr, path.c_str(), ZOXQM_DR_CREATE), "create")) return;
  const std::string data(300, 'o');
  zoxqm_u64 id;
  bool ok = true;
  for (int64_t n = 0; ok && n < state.range(0); ++n)
    ok = Ok(state, _zoxqmDr_Append(dr, &id, data.data(), 300, 1), "append");
  ok = Ok(state, _zoxqmDr_Close(dr), "close") && ok;
  for (auto _ : state) {
    if (!ok || !Ok(state, _zoxqmDr_Open(&dr, path.c_str(), 0), "open") ||
        !Ok(state, _zoxqmDr_Close(dr), "close"))
      break;
  }
  unlink(path.c_str());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Open)->Arg(100000);

// A record's data checksum and then its header, each record waiting for the
// one before (the address of its data depends on the header checksum before
// it): the length of the chain a stored message's send waits on before its
// header's store, which its record's blocks are stored after. A 1 KiB
// message's record is about 1,100 bytes, a 128 B one's about 200.
void BM_RecordChecksumChain(benchmark::State& state) {
  const auto size = static_cast<zoxqm_u32>(state.range(0));
  std::vector<unsigned char> data(size);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 131 + 7);
  size_t zero = 0;
  benchmark::DoNotOptimize(zero);  // unknown to the compiler
  unsigned char header[zoxqm::dr::kHeaderSize];
  zoxqm_u32 previous = 0;
  zoxqm_u64 id = zoxqm::dr::kFirstId;
  for (auto _ : state) {
    zoxqm::dr::EncodeRecordHeader(id++, zoxqm::dr::kNewUpdate, 1, data.data() + (previous & zero),
                                  size, header);
    previous = zoxqm::dr::GetU32(header);
  }
  benchmark::DoNotOptimize(previous);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordChecksumChain)->Arg(200)->Arg(1100);

}  // namespace

BENCHMARK_MAIN();
