// Feeds arbitrary bytes as the secure-daemon store's records (types
// 2000-2004) through its loader over records in memory: what a damaged or
// hostile store file holds must never crash start-up. The input is a list
// of records, each a type byte (taken modulo 5, added to 2000), a length
// byte pair (big-endian) and that many bytes. After loading, the repairs
// the loader wrote are loaded a second time.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>

#include "libqm/platform/derror.h"
#include "qmd/secure/sd_memory_records.hpp"
#include "qmd/secure/sd_store.h"
#include "zoxqm/library.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool opened = [] {
    // The loader's warnings are expected by the thousand.
    _zoxqm_SetDerrorOut(fopen("/dev/null", "w"));
    return zoxqm_Open() == ZOXQM_OK;
  }();
  if (!opened) return 0;
  SdMemoryRecords records;
  size_t at = 0;
  while (at + 3 <= size) {
    const zoxqm_u32 type = 2000 + data[at] % 5;
    const size_t length =
        std::min<size_t>((size_t{data[at + 1]} << 8) | data[at + 2], size - at - 3);
    records.put(type, std::string(reinterpret_cast<const char*>(data + at + 3), length));
    at += 3 + length;
  }
  for (int round = 0; round < 2; ++round) {
    if (sdStoreOpenOn(records) != ZOXQM_OK) break;
    sdStoreClose();
  }
  return 0;
}
