// Subscriptions of client sessions on the service's networks, and local
// delivery: the messages a network delivers go to the sessions whose
// subscriptions match, each session at most once per message.
//
// Every network with subscriptions has a subject tree of records (one per
// subscribed subject: client id -> count, hidden and old-client counters)
// and a per-client count. The records are kept under one lock of this
// module, a leaf below the session lock; delivery collects the sessions
// under it and writes to their streams after letting it go.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "libqm/containers/dpa.h"
#include "libqm/platform/qm_attr.h"
#include "qmd/client/client_session.h"
#include "qmd/core/distribution.h"
#include "zoxqm/status.h"

struct DaemonNetwork;

// The session listens to `subject` (wire form) on `network`. ZOXQM_OK,
// ZOXQM_INVALID_ARG when the session is no longer active, ZOXQM_NO_MEMORY.
// *due tells whether a LISTEN.START advisory is due; *count gets the
// session's count.
ZOXQM_NODISCARD zoxqm_status addClientSubscription(ClientSession* session, DaemonNetwork* network,
                                                   const zoxqm_u8* subject, bool* due,
                                                   zoxqm_u32* count);
// One listen less. ZOXQM_OK, ZOXQM_INVALID_ARG when the session is no longer
// active, ZOXQM_NOT_FOUND when it did not listen to the subject there. *due
// and *count as above ("STOP").
ZOXQM_NODISCARD zoxqm_status removeClientSubscription(ClientSession* session,
                                                      DaemonNetwork* network,
                                                      const zoxqm_u8* subject, bool* due,
                                                      zoxqm_u32* count);
// Every subscription of the client goes (the session ended; hidden and old
// as the session was). The subjects (wire form) whose LISTEN.STOP became
// due, with the counts left, go to *stops; networks left without any
// subscription go to *emptied with a reference each (either may be NULL).
void removeClientFromNetworks(zoxqm_u32 clientId, bool hidden, bool old,
                              std::vector<std::pair<std::string, zoxqm_u32>>* stops,
                              std::vector<DaemonNetwork*>* emptied);
// Whether any session subscribes on the network.
bool networkHasSubscriptions(DaemonNetwork* network);
// Visits every subscribed subject of the network (wire form) with the ids
// of the clients on it, under this module's lock: the visit takes no lock.
void forEachSubscription(DaemonNetwork* network,
                         void (*visit)(const zoxqm_u8* subject, const zoxqm_u32* clientIds,
                                       size_t count, void* closure),
                         void* closure);
// Subscriptions of the client over all networks (tests, reports).
zoxqm_u32 clientSubscriptionCount(zoxqm_u32 clientId);

// The delivery of the daemon's distribution; installed at start-up. Only
// matches and sends: the daemon's own messages were sorted out by the
// distribution (DELIVERY_DAEMON_ONLY) and go to no session.
void deliverToClientSessions(DaemonNetwork* network, const DeliveryBatch& batch);

// Every network's records are freed (shutdown, after the sessions ended).
void releaseClientSubscriptions();
