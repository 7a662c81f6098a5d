// Host identity: the name, the address the daemon uses for itself, and the
// service port.
#include "qmd/udp/host_identity.h"

#include <arpa/inet.h>
#include <netdb.h>

#include "libqm/platform/derror.h"
#include "libqm/platform/sd_ndb.h"
#include "qmd/log/daemon_log.h"
#include "qmd/process/daemon_state.h"
#include "qmd/udp/interfaces.h"

namespace {
constexpr zoxqm_ipaddr32 kLoopback = 0x0100007F;  // 127.0.0.1 in network order
}

zoxqm_ipport16 lookUpServicePort(const char* protocol, zoxqm_u16 fallback) {
  servent result;
  servent* found = nullptr;
  char buf[1024];
  if (getservbyname_r("velmoranza", protocol, &result, buf, sizeof buf, &found) == 0 &&
      found != nullptr)
    return static_cast<zoxqm_ipport16>(found->s_port);
  // s_port is already in network order, while the fallback comes in host order and needs
  // converting.
  return htons(fallback);
}

void determineHostIdentity() {
  const InterfaceEntry* table = nullptr;
  size_t count = 0;
  if (getInterfaceTable(&table, &count) != ZOXQM_OK) count = 0;  // none loaded: none listed
  zoxqm_ipaddr32 fallback = 0;
  for (size_t i = 0; i < count; ++i) {
    _zoxqm_derror("Detected IP interface: %s (%s)", formatAddress(table[i].address), table[i].name);
    if (fallback == 0 && table[i].address != kLoopback) fallback = table[i].address;
  }
  bool found = false;
  if (!_zoxqm_GetHostName(gDaemon.hostName, sizeof gDaemon.hostName)) {
    gDaemon.hostName[0] = '\0';
    _zoxqm_derror("Unable to determine my own hostname!");
  } else {
    _zoxqm_derror("Hostname: %s", gDaemon.hostName);
    zoxqm_ipaddr32 address = 0;
    if (!_zoxqm_GetHostByName(gDaemon.hostName, &address)) {
      _zoxqm_derror("Unable to resolve my own hostname!");
    } else {
      _zoxqm_derror("Hostname IP address: %s", formatAddress(address));
      // Only the status matters here, so all the output pointers are left NULL.
      if (findInterfaceExact(address, InterfaceFound{}) == ZOXQM_OK) {
        gDaemon.hostAddress = address;
        found = true;
      } else {
        _zoxqm_derror(
            "IP configuration error: The hostname IP address does not match any interface in "
            "the system.");
      }
    }
  }
  if (!found) {
    // Reached when the name is unavailable, does not resolve, or resolves to an address outside
    // the table.
    gDaemon.hostAddress = fallback != 0 ? fallback : kLoopback;
    _zoxqm_derror("Using address %s as the default interface", formatAddress(gDaemon.hostAddress));
  }
}
