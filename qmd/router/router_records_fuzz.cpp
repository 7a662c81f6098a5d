// Arbitrary bytes as router records replayed into a router manager under
// -idle: the input is a sequence of records, each a type byte (1000 to
// 1004 by its value modulo 5), a 16-bit length and that many bytes, as the
// store would hand them over. Whatever the bytes, replay must neither
// crash nor leak, and what it made goes with the instances afterwards.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <vector>

#include "libqm/platform/derror.h"
#include "qmd/process/options.h"
#include "qmd/router/router_manager.h"
#include "qmd/router/router_records.h"
#include "zoxqm/library.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The replay's lines about refused records would drown the fuzzer's.
  static FILE* quiet = fopen("/dev/null", "w");
  if (quiet != nullptr) _zoxqm_SetDerrorOut(quiet);
  if (zoxqm_Open() != ZOXQM_OK) return 1;
  gDaemonOptions.idle = true;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  if (rmanInit() != ZOXQM_OK) return 0;
  zoxqm_u64 id = 256;
  size_t at = 0;
  while (at + 3 <= size) {
    const zoxqm_u32 type = 1000 + data[at] % 5;
    const size_t length = static_cast<size_t>(data[at + 1]) << 8 | data[at + 2];
    at += 3;
    if (length > size - at) break;
    // The store hands out a buffer of exactly the record's size.
    std::vector<uint8_t> record(data + at, data + at + length);
    replayRouterRecordBytes(type, record.data(), static_cast<zoxqm_u32>(record.size()), id++);
    at += length;
  }
  rmanShutdown();
  rmanFree();
  return 0;
}
