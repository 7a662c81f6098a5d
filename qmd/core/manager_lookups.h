// What the daemon core asks the daemon manager while a daemon is managed:
// which ports have a subject map, the entries of those maps, the port map,
// the map's reliability, and where incidents and host status go.
//
// The manager installs its look-ups at start-up and takes them away at its
// close; without them no port is managed and every look-up says no. The
// core, the client sessions and the multicast module reach the manager only
// through here, so none of them depends on it.
#pragma once

#include <vector>

#include "zoxqm/msg.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

// One entry of a port's subject map: the groups a subject is received on
// and sent to.
struct ManagedEntry {
  zoxqm_ipport16 port = 0;  // network order
  zoxqm_ipaddr32 listenGroup = 0;
  zoxqm_ipaddr32 sendGroup = 0;
  zoxqm_i32 priority = 0;
  zoxqm_f64 reliability = -1;
};

// The incidents the daemon core counts itself.
constexpr zoxqm_u32 kIncidentCreateService = 7;
// A publication on a wildcard subject when the map has no wildcard entry.
constexpr zoxqm_u32 kIncidentIllegalPublish = 8;

// The daemon manager's look-ups. Every call may come from any thread, also
// under the daemon mutex or with a service or session locked: the
// manager's state lock comes after all of them, and the manager never
// calls into the daemon while it holds it.
struct DaemonManagerLookups {
  // The port has a current subject map.
  bool (*isManagedService)(zoxqm_ipport16 port);
  // The entry used by the port's system subjects ("_QM").
  bool (*systemEntry)(zoxqm_ipport16 port, ManagedEntry* entry);
  // The entry a publication to `subject` (wire form) uses.
  bool (*subjectEntry)(zoxqm_ipport16 port, const zoxqm_u8* subject, ManagedEntry* entry);
  // The entry publications on wildcard subjects use; false when the map
  // allows none.
  bool (*wildcardEntry)(zoxqm_ipport16 port, ManagedEntry* entry);
  // The entries a subscription to `subject` must join: ZOXQM_OK or
  // ZOXQM_NO_MEMORY.
  zoxqm_status (*entriesForSubject)(zoxqm_ipport16 port, const zoxqm_u8* subject,
                                    std::vector<ManagedEntry>* entries);
  // Counts `count` incidents of `type` on the port.
  void (*reportIncident)(zoxqm_ipport16 port, zoxqm_u32 type, zoxqm_u32 count);
  // The reliability the port's map gives (seconds): false when none.
  bool (*mapReliability)(zoxqm_ipport16 port, zoxqm_f64* seconds);
  // The port a client that asked for `port` is moved to: false (and *mapped
  // unchanged) when the port map has nothing for it.
  bool (*lookupPortMap)(zoxqm_ipport16 port, zoxqm_ipport16* mapped);
  // A copy of a host status message the daemon publishes (the message
  // stays the caller's).
  void (*hostStatus)(zoxqmMsg message);
};

// Installs the look-ups (a copy); NULL removes them (no service managed).
void installDaemonManagerLookups(const DaemonManagerLookups* lookups);
// The installed look-ups (a copy; members NULL when none are installed).
DaemonManagerLookups daemonManagerLookups();

// Shorthands that say no while nothing is installed.
bool isManagedPort(zoxqm_ipport16 port);
bool managedSystemEntry(zoxqm_ipport16 port, ManagedEntry* entry);
bool managedMapReliability(zoxqm_ipport16 port, zoxqm_f64* seconds);
bool managedPortMap(zoxqm_ipport16 port, zoxqm_ipport16* mapped);
void reportManagerIncident(zoxqm_ipport16 port, zoxqm_u32 type, zoxqm_u32 count);
void copyHostStatusToManager(zoxqmMsg message);
