// The daemon's parts of the client library it links: the hook table that
// makes the library run the daemon's start-up, shutdown and release, its
// pool blocks, log lines and thread priorities, the stricter STRING decoder,
// and the two transport calls that only a daemon answers.
#pragma once

#include "libqm/lib_hooks.h"
#include "libqm/platform/qm_attr.h"
#include "zoxqm/id.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

struct DaemonLifecycle {
  zoxqm_status (*start)(void);  // the open's last step
  void (*shutdown)(void);       // the close's first step
  void (*release)(void);        // after the library's threads ended
  // The open's earlier steps: after the library's pools (the daemon's packet
  // pools), after the process transport (threads that must start before
  // the library's own), and their undoing when the open fails after them.
  zoxqm_status (*openPools)(void) = nullptr;
  zoxqm_status (*openThreads)(void) = nullptr;
  void (*openFailed)(void) = nullptr;
  // After release: what openPools made.
  void (*releasePools)(void) = nullptr;
  // The daemon's side of in-process links (the client sessions'), and the
  // daemon id of an in-process transport (its service's): without them
  // _zoxqmTransport_CreateInternal cannot connect.
  const QmInternalLinkOps* internalLink = nullptr;
  zoxqm_status (*internalDaemonId)(zoxqmTransport transport, const char** id) = nullptr;
};

// Installs the hooks (with the given lifecycle; members may be NULL) and the
// STRING decoder. On the main thread, before the first zoxqm_Open.
void installDaemonLibraryHooks(const DaemonLifecycle& lifecycle);
// Back to the application library's behaviour (tests).
void removeDaemonLibraryHooks();

// The daemon's answer behind zoxqmTransport_GetDaemonId (installed as the
// library's hook). An unknown transport ZOXQM_INVALID_TRANSPORT; a transport without a
// daemon connection ZOXQM_NOT_PERMITTED; a connection to a daemon older than
// 8.2: ZOXQM_OK and no id; an in-process transport: its service's daemon id
// (ZOXQM_NOT_FOUND when it has none). Otherwise ZOXQM_OK and a new text "<local address, 8 hex
// digits>.DAEMON.<pid in hex><time in hex>" that the caller frees; ZOXQM_NO_MEMORY when it cannot
// be made.
ZOXQM_NODISCARD zoxqm_status daemonIdOfConnection(zoxqmTransport transport, const char** id);
// The commId the daemon gave the transport's connection in its init reply,
// network order: ZOXQM_OK, ZOXQM_NOT_PERMITTED for a transport without one,
// ZOXQM_INVALID_TRANSPORT for an unknown one.
// In a daemon _zoxqmTransport_GetCommId gives the same answer.
extern "C" zoxqm_status _zoxqmTransport_GetSrcPort(zoxqmTransport transport, zoxqm_u16* port);

// What the daemon link reports about a network transport's connection.
struct DaemonConnectionFacts {
  zoxqm_u32 versionMajor;
  zoxqm_u32 versionMinor;
  zoxqm_ipaddr32 localAddress;  // "ipaddr" of the init reply, network order
  zoxqm_u16 commId;             // network order
};
// The facts of a network transport's connection; false when it has none
// (yet). By default read from the daemon link's connection record; tests may
// replace it (NULL puts the default back).
using ConnectionFactsReader = bool (*)(zoxqmTransport transport, DaemonConnectionFacts* out);
void setConnectionFactsReader(ConnectionFactsReader reader);
