// Writes a store file for a benchmark qmsd: the user <name> with the
// password held in <password file> (a clear value; qmsd hashes it at its
// first start), the default pair of network "127.0.0.1" and service "7600",
// and ">" publishable and subscribable. With the three counts, the store
// also holds that many more users ("user0001", ... with the same password),
// authorized pairs ("10.<a>.<b>.1/<7000 + n>") and subjects
// ("bench.subject.<n>", publishable and subscribable): a store at scale
// for the pages.
//
//   qmsd_bench_store <store> <name> <password file> [<users> <pairs> <subjects>]
#include <stdio.h>
#include <stdlib.h>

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
  if (argc != 4 && argc != 7) {
    fprintf(stderr, "usage: %s <store> <name> <password file> [<users> <pairs> <subjects>]\n",
            argv[0]);
    return 2;
  }
  std::ifstream in(argv[3], std::ios::binary);
  std::ostringstream password;
  password << in.rdbuf();
  if (zoxqm_Open() != ZOXQM_OK) return 1;
  const int users = argc == 7 ? atoi(argv[4]) : 0;
  const int pairs = argc == 7 ? atoi(argv[5]) : 0;
  const int subjects = argc == 7 ? atoi(argv[6]) : 0;
  const auto user = [&](const std::string& name) {
    zoxqmMsg m = nullptr;
    if (zoxqmMsg_Create(&m) != ZOXQM_OK) return std::string();
    (void)zoxqmMsg_AddStringEx(m, "un", name.c_str(), 0);
    (void)zoxqmMsg_AddStringEx(m, "pw", password.str().c_str(), 0);
    (void)zoxqmMsg_AddU32Ex(m, "pwt", 0, 0);
    return bytesOf(m);
  };
  std::vector<std::pair<const char*, std::string>> subjectFields = {{"pub_subject", ">"}};
  for (int i = 1; i <= subjects; ++i)
    subjectFields.emplace_back("pub_subject", "bench.subject." + std::to_string(i));
  subjectFields.emplace_back("sub_subject", ">");
  for (int i = 1; i <= subjects; ++i)
    subjectFields.emplace_back("sub_subject", "bench.subject." + std::to_string(i));
  std::vector<std::pair<zoxqm_u32, std::string>> records = {
      {2000, strings({{"network", "127.0.0.1"}, {"service", "7600"}})},
      {2001, user(argv[2])},
      {2004, strings(subjectFields)},
  };
  for (int i = 1; i <= users; ++i) {
    char name[32];
    snprintf(name, sizeof name, "user%04d", i);
    records.emplace_back(2001, user(name));
  }
  if (pairs > 0) {
    std::vector<std::pair<const char*, std::string>> pairFields;
    for (int i = 1; i <= pairs; ++i)
      pairFields.emplace_back("network_service", "10." + std::to_string(i / 250) + "." +
                                                     std::to_string(i % 250) + ".1/" +
                                                     std::to_string(7000 + i));
    records.emplace_back(2003, strings(pairFields));
  }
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
