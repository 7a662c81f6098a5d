// libFuzzer target for record files: any bytes given as a store file must
// either be refused by open or give a store whose calls all work, and a
// record appended to it must be there after a reopen.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "libqm/store/dr.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

const std::string& Path() {
  static const std::string path = "/tmp/zoxqm-dr-fuzz-" + std::to_string(getpid()) + ".dr";
  return path;
}

void* CollectIds(_zoxqmDr, zoxqm_u64 id, zoxqm_u32, zoxqm_u32, void* out) {
  static_cast<std::vector<zoxqm_u64>*>(out)->push_back(id);
  return nullptr;
}

int OneInput(const uint8_t* data, size_t size) {
  // Keep the claimed sizes of records within reason for a test file.
  if (size > 64 * 1024) return 0;
  FILE* f = std::fopen(Path().c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);

  _zoxqmDr dr = nullptr;
  if (_zoxqmDr_Open(&dr, Path().c_str(), ZOXQM_DR_NO_LOCK) != ZOXQM_OK) return 0;
  std::vector<zoxqm_u64> ids;
  Check(_zoxqmDr_Scan(dr, CollectIds, &ids) == ZOXQM_OK);
  std::vector<char> buf;
  for (zoxqm_u64 id : ids) {
    zoxqm_u32 len = 0;
    Check(_zoxqmDr_DescribeId(dr, id, &len, nullptr) == ZOXQM_OK);
    if (len > (1u << 20)) continue;
    buf.resize(len + 1);
    const zoxqm_status s = _zoxqmDr_Get(dr, id, buf.data(), len + 1);
    Check(s == ZOXQM_OK || s == ZOXQM_IO_FAILED);
  }
  zoxqm_u64 added = 0;
  const zoxqm_status s = _zoxqmDr_Append(dr, &added, "fuzz", 4, 1);
  if (!ids.empty()) {
    // A damaged file may refuse these; what matters is that nothing breaks.
    (void)_zoxqmDr_Update(dr, ids.front(), "updated", 7);
    (void)_zoxqmDr_Delete(dr, ids.back());
  }
  (void)_zoxqmDr_Close(dr);
  if (s != ZOXQM_OK) return 0;
  dr = nullptr;
  Check(_zoxqmDr_Open(&dr, Path().c_str(), ZOXQM_DR_NO_LOCK) == ZOXQM_OK);
  char got[8];
  Check(_zoxqmDr_Get(dr, added, got, sizeof got) == ZOXQM_OK);
  Check(_zoxqmDr_Close(dr) == ZOXQM_OK);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int r = OneInput(data, size);
  unlink(Path().c_str());  // no file left behind by the run
  return r;
}
