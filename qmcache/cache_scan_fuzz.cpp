// libFuzzer target for the cache's start-up scan: the input is a list of
// records (u16 type code, u16 length, the bytes) written to a new store
// file, which the cache then reads as at start. The scan must succeed or
// fail with its text (the program exits 6 then), never crash or leak; every
// value it accepted must read back or be skipped.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "qmcache/cache.h"
#include "zoxqm/library.h"
#include "zoxqm/msg.h"

namespace {

const std::string& Path() {
  static const std::string path = "/tmp/zoxqm-cache-fuzz-" + std::to_string(getpid()) + ".dr";
  return path;
}

// Type codes of the input map onto the cache's types and one foreign type.
constexpr zoxqm_u32 kTypes[] = {kSubjectRecordType, kParamsRecordType, kUserRecordType, 4001};

void Reset(bool memoryOnly) {
  gCache.params = gCache.defaults = CacheParams::Defaults();
  gCache.paramsRecordId = 0;
  gCache.memoryOnly = memoryOnly;
  gCache.syncInterval = 1;  // no device flush per write: the file is scratch
  gCache.hasUser = false;
  gCache.userRecordId = 0;
  gCache.userNeedsRewrite = false;
  gCache.buffer.assign(kRecordBufferStart, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool opened = zoxqm_Open() == ZOXQM_OK;
  if (!opened || size > 256 * 1024) return 0;
  unlink(Path().c_str());
  _zoxqmDr dr = nullptr;
  if (_zoxqmDr_Open(&dr, Path().c_str(), ZOXQM_DR_CREATE | ZOXQM_DR_NO_LOCK) != ZOXQM_OK) return 0;
  size_t at = 0;
  bool memoryOnly = size > 0 && (data[0] & 0x80) != 0;
  while (at + 4 <= size) {
    const zoxqm_u32 type = kTypes[data[at] % 4];
    const size_t length = static_cast<size_t>(data[at + 2]) << 8 | data[at + 3];
    at += 4;
    const size_t take = length < size - at ? length : size - at;
    zoxqm_u64 id = 0;
    if (take > 0)
      (void)_zoxqmDr_Append(dr, &id, data + at, static_cast<zoxqm_u32>(take), type);  // may refuse
    at += take;
  }
  if (_zoxqmDr_Close(dr) != ZOXQM_OK) return 0;

  Reset(memoryOnly);
  const zoxqm_status s = cacheOpenStore(Path().c_str());
  if (s == ZOXQM_OK && cacheScanStore() == ZOXQM_OK) {
    std::lock_guard<std::recursive_mutex> hold(gCache.mu);
    for (auto& [name, entry] : gCache.entries) {
      zoxqmMsg m = nullptr;
      zoxqm_u32 bytes = 0;
      if (cacheReadEntry(entry.get(), &m, &bytes)) {
        const char* text = nullptr;
        (void)zoxqmMsg_ConvertToString(m, &text);  // a corrupt message is refused here
        zoxqmMsg_Destroy(m);
      }
    }
  } else if (s == ZOXQM_OK && gCache.scanError.empty()) {
    std::abort();  // a failed scan always says why
  }
  cacheCloseStore();
  cacheClearEntries();
  unlink(Path().c_str());
  return 0;
}
