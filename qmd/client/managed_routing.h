// Client traffic of services that the daemon manager manages: publishing
// through the port's subject map, subscriptions on the networks of the
// map's groups, and the per-session subject counts the manager walks when
// it moves a session.
//
// The subject maps are the daemon manager's. This module reaches them only
// through the look-ups installed here; until a manager installs them no
// service is managed and none of this runs.
#pragma once

#include <vector>

#include "libqm/platform/qm_attr.h"
#include "qmd/client/client_session.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

struct DaemonService;
struct DaemonNetwork;

// One entry of a port's subject map: the groups a subject is received on
// and sent to.
struct ManagedEntry {
  zoxqm_ipport16 port = 0;  // network order
  zoxqm_ipaddr32 listenGroup = 0;
  zoxqm_ipaddr32 sendGroup = 0;
  zoxqm_i32 priority = 0;
  zoxqm_f64 reliability = -1;
};

// The incident a publication on a wildcard subject counts when the map has
// no wildcard entry.
constexpr zoxqm_u32 kIncidentIllegalPublish = 8;

// The daemon manager's look-ups. Every call may come from any thread that
// handles client traffic, with the service and the session locked.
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
};

// Installs the look-ups (a copy); NULL removes them (no service managed).
void installDaemonManagerLookups(const DaemonManagerLookups* lookups);
bool isManagedPort(zoxqm_ipport16 port);

// Publishes the batch's outbound list of a session of a managed service
// through the port's subject map, and takes the messages (the list is
// emptied). Called without the session lock.
void publishManaged(ClientSession* session, DaemonService* service,
                    std::vector<zoxqmMsg>& outbound);

// The listen networks of the groups a subscription to `subject` joins on a
// managed service, each with a reference for the caller. With create,
// missing networks are made; without, only existing ones come back.
// ZOXQM_OK, ZOXQM_NO_MEMORY, or the network layer's status. Called with no
// lock held.
ZOXQM_NODISCARD zoxqm_status managedListenNetworks(DaemonService* service, const zoxqm_u8* subject,
                                                   bool create,
                                                   std::vector<DaemonNetwork*>* networks);

// The session's own subject counts: listen adds 1, cancel takes 1 away and
// forgets the subject at 0. Session locked by the caller.
ZOXQM_NODISCARD zoxqm_status countSessionInterest(ClientSession* session, const zoxqm_u8* subject,
                                                  bool listen);
// The count of the subject (0 when none). Session locked by the caller.
zoxqm_u32 sessionInterestCount(ClientSession* session, const zoxqm_u8* subject);

// The session stops being a sender of the managed send networks it
// published on (its end).
void leaveManagedNetworks(ClientSession* session);
