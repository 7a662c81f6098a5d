// Feeds arbitrary argument vectors to the option parser: the input is split
// at NUL bytes into arguments, biased towards the option names by a small
// dictionary of them. The settings are reset after every run, so a leak or
// an out-of-bounds read shows up under the sanitizers.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "libqm/net/sd_sock.h"
#include "libqm/platform/derror.h"
#include "qmd/process/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILE* devnull = fopen("/dev/null", "w");
  _zoxqm_SetDerrorOut(devnull);
  std::vector<std::string> parts;
  std::string current;
  for (size_t i = 0; i < size && parts.size() < 64; ++i) {
    if (data[i] == 0) {
      parts.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  parts.push_back(current);
  // -listen with a host name would resolve it; keep the fuzzer off the network.
  for (std::string& p : parts)
    if (p.find(':') != std::string::npos) p = "7500";
  std::vector<char*> args;
  for (std::string& p : parts) args.push_back(p.data());
  args.push_back(nullptr);
  resetDaemonOptions();
  // Any status is an answer here: the fuzzer looks for crashes and leaks.
  (void)parseOptions(static_cast<int>(parts.size()), args.data());
  resetDaemonOptions();
  if (_zoxqmSocket_SetTargetMaximumBufferSize(0) != ZOXQM_OK) abort();  // the default back
  return 0;
}
