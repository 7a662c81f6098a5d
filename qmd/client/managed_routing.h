// Client traffic of services that the daemon manager manages: publishing
// through the port's subject map, subscriptions on the networks of the
// map's groups, and the per-session subject counts the manager walks when
// it moves a session.
//
// The subject maps are the daemon manager's. This module reaches them only
// through the look-ups of qmd/core/manager_lookups.h; until a manager
// installs them no service is managed and none of this runs.
#pragma once

#include <vector>

#include "libqm/platform/qm_attr.h"
#include "qmd/client/client_session.h"
#include "qmd/core/manager_lookups.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

struct DaemonService;
struct DaemonNetwork;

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

// The same for the entries of a map the caller holds (an update that is
// not current yet, or the map it replaces).
ZOXQM_NODISCARD zoxqm_status listenNetworksOfEntries(DaemonService* service,
                                                     const std::vector<ManagedEntry>& entries,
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
