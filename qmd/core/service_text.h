// The texts a client gives for its service and network: a UDP port and an
// interface with its groups and send address.
//
// The texts come from clients: every part is bounded, looked up without
// running anything, and refused with a status and one log line. Ports and
// addresses come back in network byte order.
#pragma once

#include <arpa/inet.h>

#include "libqm/platform/qm_attr.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

// The most listen groups a network keeps; further groups are ignored.
constexpr zoxqm_u32 kMaxNetworkGroups = 63;

// Empty or NULL: the daemon's UDP service port; a decimal 1..65535; else a
// service name of "udp". ZOXQM_OK, or ZOXQM_SERVICE_NOT_FOUND.
ZOXQM_NODISCARD zoxqm_status parseServiceSpec(const char* text, zoxqm_ipport16* port);

struct NetworkSpec {
  zoxqm_ipport16 port;
  zoxqm_ipaddr32 interfaceAddress;
  zoxqm_ipaddr32 broadcast;  // the interface's
  zoxqm_u32 groupCount;
  zoxqm_ipaddr32 groups[kMaxNetworkGroups];
  zoxqm_ipaddr32 sendAddress;
  bool defaultInterface;  // no interface named: the daemon's own
};

// "interface;groups;send address", the later parts optional. The service's
// status as it is; ZOXQM_NETWORK_NOT_FOUND for an interface, group or
// send address that does not resolve or is not allowed, with a log line.
ZOXQM_NODISCARD zoxqm_status parseNetworkSpec(const char* service, const char* network,
                                              NetworkSpec* out);

// The dotted text of an address (network order), held by the value itself,
// so one log line can show several.
struct DottedAddress {
  char text[INET_ADDRSTRLEN];
  explicit DottedAddress(zoxqm_ipaddr32 address) {
    in_addr a;
    a.s_addr = address;
    inet_ntop(AF_INET, &a, text, sizeof text);
  }
};
