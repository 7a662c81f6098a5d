// The certificate holder's records 4000-4002 from arbitrary bytes: the
// first byte picks the record type, the rest is the record as the store
// would hand it over. Whatever the bytes, loading must neither crash nor
// leak; a later close frees what was loaded.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "libqm/platform/derror.h"
#include "qmd/secure/cert_holder.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The loader's lines about ignored records would drown the fuzzer's.
  static FILE* quiet = fopen("/dev/null", "w");
  if (quiet != nullptr) _zoxqm_SetDerrorOut(quiet);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  const zoxqm_u32 type = kPoolRecordType + data[0] % 3;
  // The store hands out a buffer of exactly the record's size.
  std::vector<uint8_t> record(data + 1, data + size);
  certHolderLoadRecordForTest(type, record.data(), static_cast<zoxqm_u32>(record.size()));
  certHolderClose();
  return 0;
}
