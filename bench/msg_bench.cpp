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
#include <cstring>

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

// The cycle that bench/java_msg_bench.sh times through the Java binding,
// done with the C calls: build ten fields, copy the wire bytes out, then
// look each field up by name and read it by index, as the binding's
// two-step read does.
void BM_TenFieldCycle(benchmark::State& state) {
  static const char* const kNames[] = {"i32", "f64",  "str", "arr", "i64",
                                       "u16", "bool", "f32", "u8",  "dt"};
  const char text[] = "0123456789abcdef0123456789abcdef";  // 32 bytes
  zoxqm_i32 ints[16] = {};
  for (int i = 0; i < 16; ++i) ints[i] = i * 7;
  const zoxqmMsgDateTime when{1700000000, 5000};
  unsigned char out[1024];
  zoxqm_i64 sum = 0;
  for (auto _ : state) {
    zoxqmMsg m;
    zoxqmMsg_Create(&m);
    zoxqmMsg_AddI32Ex(m, "i32", 42, 0);
    zoxqmMsg_AddF64Ex(m, "f64", 2.5, 0);
    zoxqmMsg_AddStringEx(m, "str", text, 0);
    zoxqmMsg_AddI32ArrayEx(m, "arr", ints, 16, 0);
    zoxqmMsg_AddI64Ex(m, "i64", -5, 0);
    zoxqmMsg_AddU16Ex(m, "u16", 60000, 0);
    zoxqmMsg_AddBoolEx(m, "bool", ZOXQM_TRUE, 0);
    zoxqmMsg_AddF32Ex(m, "f32", 0.25f, 0);
    zoxqmMsg_AddU8Ex(m, "u8", 200, 0);
    zoxqmMsg_AddDateTimeEx(m, "dt", &when, 0);
    zoxqm_u32 size = 0;
    zoxqmMsg_GetByteSize(m, &size);
    zoxqmMsg_GetAsBytesCopy(m, out, sizeof out);
    for (const char* name : kNames) {
      zoxqm_u64 it = 0;
      (void)_zoxqmMsg_GetFieldIndexAndType(m, name, &it, 0);
      zoxqmMsgField f;
      zoxqmMsg_GetFieldByIndex(m, &f, static_cast<zoxqm_u32>(it & 0xFFFFFFFFu));
      sum += f.data.i32;
      if (f.type == ZOXQMMSG_TYPE_I32ARRAY)
        std::memcpy(ints, f.data.array, sizeof ints);
      else if (f.type == ZOXQMMSG_TYPE_STRING)
        std::memcpy(out, f.data.str, f.size - 1);
    }
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(out);
    zoxqmMsg_Destroy(m);
  }
}
BENCHMARK(BM_TenFieldCycle);

// GetI32 by index and by name, one field among ten, for the calls-per-
// second comparison with the binding.
void BM_GetI32ByIndexAndByName(benchmark::State& state) {
  zoxqmMsg m;
  zoxqmMsg_Create(&m);
  for (int i = 0; i < 9; ++i) zoxqmMsg_AddI32Ex(m, i == 0 ? "a" : "b", i, 0);
  zoxqmMsg_AddI32Ex(m, "target", 7, 0);
  const bool byName = state.range(0) != 0;
  zoxqm_i32 v = 0;
  for (auto _ : state) {
    if (byName) {
      zoxqmMsg_GetI32Ex(m, "target", &v, 0);
    } else {
      zoxqmMsgField f;
      zoxqmMsg_GetFieldByIndex(m, &f, 9);
      v = f.data.i32;
    }
    benchmark::DoNotOptimize(v);
  }
  zoxqmMsg_Destroy(m);
}
BENCHMARK(BM_GetI32ByIndexAndByName)->Arg(0)->Arg(1);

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
