// UDP sockets of the daemon and the multicast memberships of a receive
// socket.
//
// A receive socket is bound to its service port on all addresses and, by
// default, receives only the groups it joined (IP_MULTICAST_ALL off). A send
// socket is bound to an ephemeral port, non-blocking, with the multicast TTL
// set. Option failures are logged and tolerated; socket and bind failures
// give -1.
//
// A receive socket's memberships count the networks that use each group:
// the first use of a multicast group joins it, the last use leaves it; other
// addresses (broadcast, unicast) are only counted. The map is guarded by the
// caller (the daemon mutex).
#pragma once

#include "libqm/containers/u32hash.h"
#include "libqm/platform/qm_attr.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

struct UdpSocketOptions {
  bool reusePort = false;      // -reuse-port
  bool ipMulticastAll = true;  // off with -no-ip-multicast-all
  int ttl = 1;                 // -udp-ttl, send sockets
  bool traceOptionFailures = false;
};

// A UDP socket bound to *port on all addresses (*port 0 or port NULL: any;
// the bound port, network order, is written back when port is given). -1
// on failure, logged.
int createUdpSocket(zoxqm_ipport16* port, bool receive, const UdpSocketOptions& options);

// Joins or counts `group` on `socket` for one more user: ZOXQM_OK joined or
// counted; ZOXQM_NO_MEMORY when the count cannot be kept, ZOXQM_OS_ERROR
// when the system refuses the join (both logged, nothing counted).
ZOXQM_NODISCARD zoxqm_status addMembership(_zoxqmU32Hash memberships, int socket,
                                           zoxqm_ipaddr32 interfaceAddress, zoxqm_ipaddr32 group);

// One user less of `group`; the last one (or a group not in the map) leaves
// a multicast group. ZOXQM_OK, or ZOXQM_OS_ERROR when leaving fails (logged,
// as for a group never joined) or the map fails.
ZOXQM_NODISCARD zoxqm_status leaveMembership(_zoxqmU32Hash memberships, int socket,
                                             zoxqm_ipaddr32 interfaceAddress, zoxqm_ipaddr32 group);

// Joins every group of the map again on a re-made socket.
void rejoinMemberships(_zoxqmU32Hash memberships, int socket, zoxqm_ipaddr32 interfaceAddress);

// Frees the map with its counts (closing the socket is the caller's).
void freeMemberships(_zoxqmU32Hash memberships);

// True for a class-D address (224 to 239 in its first octet), network order.
bool isMulticastAddress(zoxqm_ipaddr32 address);

// The users of `group` in the map (0 when absent).
zoxqm_u32 membershipCount(_zoxqmU32Hash memberships, zoxqm_ipaddr32 group);
