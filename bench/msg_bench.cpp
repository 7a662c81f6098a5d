// Building a 10-field message with the add-field calls and taking its
// bytes; rebuilding a message from those bytes and reading every field by
// name, as a receiving program does. Each case also reports the heap
// allocations it makes per message (malloc, calloc and realloc counted
// while the loop runs): at steady state records and byte areas come from
// the pools and the count is 0.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "bench/alloc_count.hpp"
#include "libqm/containers/buffer.h"
#include "libqm/containers/pool.h"
#include "libqm/msg/msg.h"

namespace {

// Reports the allocations made since `start` per iteration of the loop.
void ReportAllocations(benchmark::State& state, std::uint64_t start) {
  const std::uint64_t n = zoxqm::bench::gAllocations.load(std::memory_order_relaxed) - start;
  state.counters["allocs_per_msg"] =
      ZOXQM_BENCH_COUNTS_ALLOCATIONS
          ? static_cast<double>(n) / static_cast<double>(state.iterations())
          : -1;
}

zoxqmMsg build(zoxqmMsg nested) {
  zoxqmMsg m;
  zoxqmMsg_CreateEx(&m, 512);
  zoxqmMsg_AddStringEx(m, "kind", "ORDER.NEW", 0);
  zoxqmMsg_AddStringEx(m, "customer", "ACME Corporation", 0);
  zoxqmMsg_AddStringEx(m, "item", "XJ-9000", 0);
  zoxqmMsg_AddI32Ex(m, "qty", 42, 0);
  zoxqmMsg_AddI32Ex(m, "delta", -7, 0);
  zoxqmMsg_AddU64Ex(m, "order_id", 1234567890123ull, 0);
  zoxqmMsg_AddI16Ex(m, "prio", 3, 0);
  zoxqmMsg_AddF64Ex(m, "price", 19.95, 0);
  zoxqmMsg_AddBoolEx(m, "urgent", ZOXQM_TRUE, 0);
  zoxqmMsg_AddMsgEx(m, "addr", nested, 0);
  return m;
}

zoxqmMsg make_nested() {
  zoxqmMsg n;
  zoxqmMsg_Create(&n);
  zoxqmMsg_AddStringEx(n, "street", "1 Main St", 0);
  zoxqmMsg_AddU32Ex(n, "zip", 12345, 0);
  return n;
}

void BM_BuildAndTakeBytes(benchmark::State& state) {
  zoxqmMsg nested = make_nested();
  const std::uint64_t start = zoxqm::bench::gAllocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    zoxqmMsg m = build(nested);
    const void* bytes;
    zoxqmMsg_GetAsBytes(m, &bytes);
    benchmark::DoNotOptimize(bytes);
    zoxqmMsg_Destroy(m);
  }
  ReportAllocations(state, start);
  zoxqmMsg_Destroy(nested);
}
BENCHMARK(BM_BuildAndTakeBytes);

void BM_RebuildAndReadByName(benchmark::State& state) {
  zoxqmMsg nested = make_nested();
  zoxqmMsg src = build(nested);
  const void* bytes;
  zoxqmMsg_GetAsBytes(src, &bytes);
  const std::uint64_t start = zoxqm::bench::gAllocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    zoxqmMsg m;
    zoxqmMsg_CreateFromBytes(&m, bytes);
    const char *kind, *customer, *item;
    zoxqm_i32 qty, delta;
    zoxqm_u64 id;
    zoxqm_i16 prio;
    zoxqm_f64 price;
    zoxqm_bool urgent;
    zoxqmMsg addr;
    zoxqmMsg_GetStringEx(m, "kind", &kind, 0);
    zoxqmMsg_GetStringEx(m, "customer", &customer, 0);
    zoxqmMsg_GetStringEx(m, "item", &item, 0);
    zoxqmMsg_GetI32Ex(m, "qty", &qty, 0);
    zoxqmMsg_GetI32Ex(m, "delta", &delta, 0);
    zoxqmMsg_GetU64Ex(m, "order_id", &id, 0);
    zoxqmMsg_GetI16Ex(m, "prio", &prio, 0);
    zoxqmMsg_GetF64Ex(m, "price", &price, 0);
    zoxqmMsg_GetBoolEx(m, "urgent", &urgent, 0);
    zoxqmMsg_GetMsgEx(m, "addr", &addr, 0);
    benchmark::DoNotOptimize(kind);
    benchmark::DoNotOptimize(customer);
    benchmark::DoNotOptimize(item);
    benchmark::DoNotOptimize(qty + delta + prio);
    benchmark::DoNotOptimize(id);
    benchmark::DoNotOptimize(price);
    benchmark::DoNotOptimize(urgent);
    benchmark::DoNotOptimize(addr);
    zoxqmMsg_Destroy(m);
  }
  ReportAllocations(state, start);
  zoxqmMsg_Destroy(src);
  zoxqmMsg_Destroy(nested);
}
BENCHMARK(BM_RebuildAndReadByName);

}  // namespace

// Records and buffers come from their pools, as after library open.
int main(int argc, char** argv) {
  if (_zoxqmPool_CreateCC(ZOXQM_TRUE) != ZOXQM_OK || _zoxqmBuffer_CreatePool() != ZOXQM_OK ||
      _zoxqmMsg_CreatePool() != ZOXQM_OK)
    return 1;
  _zoxqmPool_RegisterThread();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
