// Building a 10-field message and taking its bytes; rebuilding a message
// from those bytes and reading every field. Field access by name belongs to
// the field operations; here fields are appended through the codec tables
// the way they do it and read back by position.

#include <benchmark/benchmark.h>

#include <cstring>

#include "libqm/buffer.h"
#include "libqm/handler.h"
#include "libqm/msg.h"
#include "libqm/msg_internal.hpp"
#include "libqm/pool.h"

namespace {

// Appends one field at mem_used (the caller made room).
void append(zoxqmMsg m, const char* name, const zoxqmMsgField& f) {
  zoxqm_u8* p = zoxqm::msg::msg_bytes(m) + m->mem_used;
  const size_t nl = std::strlen(name) + 1;
  *p++ = static_cast<zoxqm_u8>(nl);
  std::memcpy(p, name, nl);
  p += nl;
  *p++ = f.type;
  _encoders[f.type](&p, m->mem_alloc - static_cast<zoxqm_u32>(p - zoxqm::msg::msg_bytes(m)), &f);
  m->mem_used = static_cast<zoxqm_u32>(p - zoxqm::msg::msg_bytes(m));
  m->fields_valid = 0;
}

zoxqmMsgField field(zoxqm_u8 type, zoxqm_u32 size) {
  zoxqmMsgField f{};
  f.type = type;
  f.size = size;
  f.count = 1;
  return f;
}

zoxqmMsg build(zoxqmMsg nested) {
  zoxqmMsg m;
  zoxqmMsg_CreateEx(&m, 512);
  zoxqmMsgField f = field(ZOXQMMSG_TYPE_STRING, 0);
  f.data.str = "ORDER.NEW";
  append(m, "kind", f);
  f.data.str = "ACME Corporation";
  append(m, "customer", f);
  f.data.str = "XJ-9000";
  append(m, "item", f);
  f = field(ZOXQMMSG_TYPE_I32, 4);
  f.data.i32 = 42;
  append(m, "qty", f);
  f.data.i32 = -7;
  append(m, "delta", f);
  f = field(ZOXQMMSG_TYPE_U64, 8);
  f.data.u64 = 1234567890123ull;
  append(m, "order_id", f);
  f = field(ZOXQMMSG_TYPE_I16, 2);
  f.data.i16 = 3;
  append(m, "prio", f);
  f = field(ZOXQMMSG_TYPE_F64, 8);
  f.data.f64 = 19.95;
  append(m, "price", f);
  f = field(ZOXQMMSG_TYPE_BOOL, 1);
  f.data.boolean = ZOXQM_TRUE;
  append(m, "urgent", f);
  zoxqm_u32 nsize;
  zoxqmMsg_GetByteSize(nested, &nsize);
  f = field(ZOXQMMSG_TYPE_MSG, nsize);
  f.data.msg = nested;
  append(m, "addr", f);
  return m;
}

zoxqmMsg make_nested() {
  zoxqmMsg n;
  zoxqmMsg_Create(&n);
  zoxqmMsgField f = field(ZOXQMMSG_TYPE_STRING, 0);
  f.data.str = "1 Main St";
  append(n, "street", f);
  f = field(ZOXQMMSG_TYPE_U32, 4);
  f.data.u32 = 12345;
  append(n, "zip", f);
  return n;
}

void BM_BuildAndTakeBytes(benchmark::State& state) {
  zoxqmMsg nested = make_nested();
  for (auto _ : state) {
    zoxqmMsg m = build(nested);
    const void* bytes;
    zoxqmMsg_GetAsBytes(m, &bytes);
    benchmark::DoNotOptimize(bytes);
    zoxqmMsg_Destroy(m);
  }
  zoxqmMsg_Destroy(nested);
}
BENCHMARK(BM_BuildAndTakeBytes);

void BM_RebuildAndReadAll(benchmark::State& state) {
  zoxqmMsg nested = make_nested();
  zoxqmMsg src = build(nested);
  const void* bytes;
  zoxqmMsg_GetAsBytes(src, &bytes);
  for (auto _ : state) {
    zoxqmMsg m;
    zoxqmMsg_CreateFromBytes(&m, bytes);
    zoxqm_u32 n = 0;
    zoxqmMsg_GetNumFields(m, &n);
    for (zoxqm_u32 i = 0; i < n; ++i) {
      zoxqmMsgField f;
      _zoxqmMsg_DecodeField(m, i, &f, ZOXQM_TRUE);
      benchmark::DoNotOptimize(f);
    }
    zoxqmMsg_Destroy(m);
  }
  zoxqmMsg_Destroy(src);
  zoxqmMsg_Destroy(nested);
}
BENCHMARK(BM_RebuildAndReadAll);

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
