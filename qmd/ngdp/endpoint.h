// NGDP endpoints: where the module meets the daemon's networks.
//
// Four tables, each keyed by u64, hold one endpoint per key:
//   type 0, outbound broadcast:      (group << 32) | port
//   type 1, inbound broadcast:       (group << 32) | port
//   type 2, outbound point-to-point: port
//   type 3, inbound point-to-point:  port
// The group part is the network's group only when the network keeps
// sessions per group, else 0; ports and groups are in network order.
//
// A broadcast endpoint has one session; a point-to-point endpoint maps each
// local id to a map of ((remote source id << 32) | remote port) -> session.
// Each endpoint holds one reference on its network.
//
// The tables and the endpoint records are guarded by the tables' lock
// (ngdpLockEndpoints). It is NGDP's own: the module never calls into the
// core while holding it, so a core caller that holds the daemon mutex may
// enter. Lock order: the tables' lock before a session lock.
#pragma once

#include "libqm/containers/buffer.h"
#include "libqm/containers/u32hash.h"
#include "libqm/containers/u64hash.h"
#include "qmd/mcast/mcast_module.h"
#include "qmd/ngdp/session.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

struct DaemonNetwork;

enum NgdpEndpointType : int {
  NGDP_OUTBOUND_BROADCAST = 0,
  NGDP_INBOUND_BROADCAST = 1,
  NGDP_OUTBOUND_POINT_TO_POINT = 2,
  NGDP_INBOUND_POINT_TO_POINT = 3,
  NGDP_ENDPOINT_TYPES = 4,
};

struct NgdpEndpoint {
  zoxqm_ipport16 port;
  zoxqm_ipaddr32 localAddress;  // the source id of its sessions
  zoxqm_u32 instanceId;         // creation time; a send session leaves its own here
  NgdpSessionCommon* session;   // types 0 and 1
  _zoxqmU32Hash peers;          // types 2 and 3: local id -> _zoxqmU64Hash of sessions
  // The pending batch.
  _zoxqmBuffer pendingBuffer;  // retained
  zoxqm_u32 pendingLength;
  zoxqm_u32 pendingOffset;
  zoxqm_ipaddr32 pendingDestination;
  zoxqm_ipport16 pendingDestinationPort;
  bool pendingCopied;  // copied into a buffer of its own
  int pendingKind;     // NGDP_KIND_*
  int type;
  zoxqm_u64 key;
  bool perGroup;
  DaemonNetwork* network;  // one reference
  // The network's groups as made (none without a network): a -reuse-port
  // receiver takes only what was sent to one of them.
  zoxqm_u32 groupCount;
  zoxqm_ipaddr32 groups[kMcastMaxGroups];
};

// Makes / removes the four tables (8 slots each). Create: ZOXQM_OK (also
// when they exist) or ZOXQM_NO_MEMORY. Destroy removes every endpoint.
zoxqm_status ngdpCreateEndpointTables();
void ngdpDestroyEndpointTables();

void ngdpLockEndpoints();
void ngdpUnlockEndpoints();

// The key of (port, group) in a table of `type`.
zoxqm_u64 ngdpEndpointKey(zoxqm_ipport16 port, zoxqm_ipaddr32 group, int type);

// With the tables locked: the endpoint of the key, or NULL. An unknown type
// logs "unknown ngdp type." and gives ZOXQM_INVALID_ARG.
zoxqm_status ngdpFindEndpoint(zoxqm_ipport16 port, zoxqm_ipaddr32 group, int type,
                              NgdpEndpoint** endpoint);

// With the tables locked: the endpoint of the key, made when missing with
// local address `address`, instance id `now` (seconds), the network retained
// and (types 2 and 3) its map. ZOXQM_NO_MEMORY, or ZOXQM_INVALID_ARG for an
// unknown type.
zoxqm_status ngdpGetEndpoint(DaemonNetwork* network, zoxqm_ipport16 port, zoxqm_ipaddr32 group,
                             zoxqm_ipaddr32 address, int type, bool perGroup, zoxqm_u32 now,
                             NgdpEndpoint** endpoint);

// Takes the endpoint out of its table (locking the tables itself; call it
// unlocked), then, unlocked, stops its sessions, frees its maps, releases
// the pending buffer and the network and frees the record. Nothing when the
// key has no endpoint.
void ngdpRemoveEndpoint(zoxqm_ipport16 port, zoxqm_ipaddr32 group, int type);

// With the tables locked: adds a session to a point-to-point endpoint under
// (local id, remote id, remote port); the endpoint takes over the caller's
// (table's) reference. ZOXQM_NO_MEMORY.
zoxqm_status ngdpAddPeerSession(NgdpEndpoint* endpoint, zoxqm_u32 localId, zoxqm_ipaddr32 remoteId,
                                zoxqm_ipport16 remotePort, NgdpSessionCommon* session);
// With the tables locked: the session under those keys, or NULL.
NgdpSessionCommon* ngdpFindPeerSession(const NgdpEndpoint* endpoint, zoxqm_u32 localId,
                                       zoxqm_ipaddr32 remoteId, zoxqm_ipport16 remotePort);

// With the tables locked: takes the session under those keys out of its
// map when it is `expected` (any session when NULL); true when one was
// taken. The caller then owns the table's reference (stop the session).
bool ngdpTakePeerSession(NgdpEndpoint* endpoint, zoxqm_u32 localId, zoxqm_ipaddr32 remoteId,
                         zoxqm_ipport16 remotePort, const NgdpSessionCommon* expected);

// The remote daemon (host, hostPort) restarted: in the point-to-point
// endpoints (inbound, then outbound) of `port`, every session keyed by it
// in every local-id map is removed and stopped, unless its peerRestarted
// says it goes on with the new incarnation. Locks the tables itself; call
// it with no session locked.
void ngdpDropPeerSessions(zoxqm_ipport16 port, zoxqm_ipaddr32 host, zoxqm_ipport16 hostPort);

// With the tables locked (the call takes the lock itself): `visit` for every
// endpoint of `type`, and for every session it holds (its broadcast session,
// or each peer session of a point-to-point endpoint). `visit` must not take
// the tables' lock; it may take a session lock.
void ngdpForEachEndpointSession(int type,
                                void (*visit)(NgdpEndpoint* endpoint, NgdpSessionCommon* session,
                                              void* closure),
                                void* closure);
