// Feeds arbitrary service and network texts (split at the first NUL) to
// parseServiceSpec and parseNetworkSpec with a fixed interface table:
// clients send these texts in their init. Parts of the network text that
// hold anything but digits and dots become "localhost", so that the name
// paths run without asking a name server (which would make runs slow and
// depend on the network); /etc/hosts answers for "localhost".
#include <arpa/inet.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "libqm/platform/derror.h"
#include "qmd/core/service_text.h"
#include "qmd/process/daemon_state.h"
#include "qmd/process/options.h"
#include "qmd/udp/interfaces.h"

namespace {

bool numeric(const std::string& part) {
  for (char c : part)
    if ((c < '0' || c > '9') && c != '.') return false;
  return true;
}

// Keeps the separators (';', ',', ' ') and turns every other part into
// itself when numeric, else "localhost".
std::string offline(const std::string& text) {
  std::string out, part;
  auto flush = [&] {
    out += numeric(part) ? part : "localhost";
    part.clear();
  };
  for (char c : text) {
    if (c == ';' || c == ',' || c == ' ') {
      if (!part.empty()) flush();
      out.push_back(c);
    } else {
      part.push_back(c);
    }
  }
  if (!part.empty()) flush();
  return out;
}

void setUp() {
  _zoxqm_SetDerrorOut(fopen("/dev/null", "w"));
  const InterfaceEntry table[] = {
      {"lo", inet_addr("127.0.0.0"), inet_addr("127.0.0.1"), inet_addr("127.255.255.255"),
       inet_addr("255.0.0.0")},
      {"eth0", inet_addr("10.1.2.0"), inet_addr("10.1.2.3"), inet_addr("10.1.2.255"),
       inet_addr("255.255.255.0")},
  };
  if (setInterfaceTable(table, 2) != ZOXQM_OK) abort();
  gDaemon.hostAddress = inet_addr("10.1.2.3");
  gDaemon.servicePort = htons(7500);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (setUp(), true);
  (void)ready;
  const std::string all(reinterpret_cast<const char*>(data), size);
  const size_t nul = all.find('\0');
  const std::string service = all.substr(0, nul);
  const std::string network = nul == std::string::npos ? "" : offline(all.substr(nul + 1));
  zoxqm_ipport16 port = 0;
  const zoxqm_status ss = parseServiceSpec(service.c_str(), &port);
  if (ss == ZOXQM_OK && port == 0) abort();  // a port 0 service would be no service
  NetworkSpec spec;
  const zoxqm_status ns = parseNetworkSpec(service.c_str(), network.c_str(), &spec);
  if (ns == ZOXQM_OK) {
    if (spec.groupCount == 0 || spec.groupCount > kMaxNetworkGroups) abort();
    if (spec.interfaceAddress == 0) abort();
  }
  return 0;
}
