// Writes a store file for a benchmark qmsd: the user <name> with the
// password held in <password file> (a clear value; qmsd hashes it at its
// first start), the default pair of network "127.0.0.1" and service "7600",
// and ">" publishable and subscribable.
//
//   qmsd_bench_store <store> <name> <password file>
#include <stdio.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "libqm/store/dr.h"
#include "zoxqm/library.h"
#include "zoxqm/msg.h"

namespace {

std::string bytesOf(zoxqmMsg m) {
  zoxqm_u32 size = 0;
  const void* bytes = nullptr;
  std::string out;
  if (zoxqmMsg_GetByteSize(m, &size) == ZOXQM_OK && zoxqmMsg_GetAsBytes(m, &bytes) == ZOXQM_OK)
    out.assign(static_cast<const char*>(bytes), size);
  zoxqmMsg_Destroy(m);
  return out;
}

std::string strings(const std::vector<std::pair<const char*, std::string>>& fields) {
  zoxqmMsg m = nullptr;
  if (zoxqmMsg_Create(&m) != ZOXQM_OK) return "";
  for (const auto& [name, value] : fields) (void)zoxqmMsg_AddStringEx(m, name, value.c_str(), 0);
  return bytesOf(m);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s <store> <name> <password file>\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[3], std::ios::binary);
  std::ostringstream password;
  password << in.rdbuf();
  if (zoxqm_Open() != ZOXQM_OK) return 1;
  zoxqmMsg user = nullptr;
  if (zoxqmMsg_Create(&user) != ZOXQM_OK) return 1;
  (void)zoxqmMsg_AddStringEx(user, "un", argv[2], 0);
  (void)zoxqmMsg_AddStringEx(user, "pw", password.str().c_str(), 0);
  (void)zoxqmMsg_AddU32Ex(user, "pwt", 0, 0);
  const std::vector<std::pair<zoxqm_u32, std::string>> records = {
      {2000, strings({{"network", "127.0.0.1"}, {"service", "7600"}})},
      {2001, bytesOf(user)},
      {2004, strings({{"pub_subject", ">"}, {"sub_subject", ">"}})},
  };
  _zoxqmDr dr = nullptr;
  zoxqm_status s = _zoxqmDr_Open(&dr, argv[1], ZOXQM_DR_CREATE);
  for (const auto& [type, bytes] : records) {
    zoxqm_u64 id = 0;
    if (s == ZOXQM_OK)
      s = _zoxqmDr_Append(dr, &id, bytes.data(), static_cast<zoxqm_u32>(bytes.size()), type);
  }
  if (dr != nullptr && _zoxqmDr_Close(dr) != ZOXQM_OK && s == ZOXQM_OK) s = ZOXQM_IO_FAILED;
  zoxqm_Close();
  if (s != ZOXQM_OK) fprintf(stderr, "qmsd_bench_store: %s\n", zoxqmStatus_GetText(s));
  return s == ZOXQM_OK ? 0 : 1;
}
