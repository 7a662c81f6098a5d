// Feeds arbitrary bytes as the bridge's configuration file to _zoxqmAC_Load,
// against a stand-in realm that this process serves on a local socket of
// its own. "@REALM@" in an input stands for that realm's URL, so inputs can
// reach past the connection into the services and formats.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "libqm/platform/derror.h"
#include "libqmadapter/adapter_config.h"
#include "realm_server.hpp"

namespace {

constexpr char kRealm[] = R"({"formats": [
  {"name": "Quote", "fields": [{"name": "px", "kind": 3}, {"name": "sym", "kind": 5}]},
  {"name": "Req", "fields": [{"name": "sym", "kind": 5}, {"name": "r", "kind": 9}]}],
  "endpoints": [{"name": "q1", "send": true, "receive": true},
                {"name": "noRecv", "send": true, "receive": false}]})";

std::string gDir, gUrl, gFile;

void removeDir() {
  std::error_code ec;
  std::filesystem::remove_all(gDir, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/adapter_config_fuzz_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) abort();
  gDir = tmpl;
  atexit(removeDir);
  std::ofstream(gDir + "/realm.json") << kRealm;
  if (!vtqrealm::loadRealm((gDir + "/realm.json").c_str())) abort();
  const int listener = vtqrealm::listenOn(gDir + "/realm.sock");
  if (listener < 0) abort();
  std::thread(vtqrealm::acceptLoop, listener).detach();
  gUrl = "vtq+unix://" + gDir + "/realm.sock";
  gFile = gDir + "/bridge.json";
  // The loader's lines would drown the fuzzer's own.
  if (FILE* null = fopen("/dev/null", "w")) _zoxqm_SetDerrorOut(null);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  for (size_t at = text.find("@REALM@"); at != std::string::npos; at = text.find("@REALM@", at))
    text.replace(at, 7, gUrl);
  {
    std::ofstream out(gFile, std::ios::binary | std::ios::trunc);
    out << text;
  }
  AdapterConfig* config = nullptr;
  if (_zoxqmAC_Load(gFile.c_str(), &config) == ZOXQM_OK) {
    if (config == nullptr) abort();
    _zoxqmAC_Destroy(config);
  } else if (config != nullptr) {
    abort();  // a failed load leaves nothing behind
  }
  return 0;
}
