// The admission hold of a managed daemon: while its manager says so, new
// sessions wait at their first init and ends of held sessions are put off;
// resumeDelayedClients lets the waiting sessions in or refuses them.
//
// The state lives under the daemon state lock (gDaemon.mutex). Holding is on
// when the daemon starts; an unmanaged daemon never consults it.
#pragma once

#include <mutex>

#include "qmd/client/client_session.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

// With the session locked through `sessionLock` (dropped meanwhile, held
// again on return): true when the session may go on with its init; false
// when it now waits in the delayed table (with a reference) for
// resumeDelayedClients.
bool admitClient(ClientSession* session, std::unique_lock<std::recursive_mutex>& sessionLock);
// The link connect of an in-process transport, on a managed daemon: waits
// (looking every 0.1 s, never holding the daemon state lock while it
// waits) while new sessions are held, then counts the connection as
// admitted: true, and releaseAdmission is owed once its init is answered.
// Unmanaged daemons: false at once.
bool waitForClientAdmission();
// The daemon's own control channel to its manager is made while holding is
// on, and its connect must not wait for the manager it is about to reach:
// in-process connects made by this thread inside the scope are not held.
class AdmissionExemption {
 public:
  AdmissionExemption();
  ~AdmissionExemption();
  AdmissionExemption(const AdmissionExemption&) = delete;
  AdmissionExemption& operator=(const AdmissionExemption&) = delete;
};
// An admitted session has answered its init: the last one wakes
// holdClientAdmission.
void releaseAdmission();
// Waits until no admitted session is between admission and its answer
// (unless the daemon is shutting down), then turns holding and deferred
// ends on. Blocks: never called under a session or service lock.
void holdClientAdmission();
// Lets the sessions waiting for `port` (network order; 0: every port) in
// (reason ZOXQM_OK: their first init runs again) or refuses them with
// `reason`.
// The work runs on the IO thread, which is woken at once.
void resumeDelayedClients(zoxqm_ipport16 port, zoxqm_status reason);

// endClientSession's first step, under no lock: true when the end of a held
// session is put off (a 1 s timer ends it later); otherwise the session
// leaves the delayed table and the end goes on. `link` is the stream the
// end was called for (its reading is paused), or NULL.
bool deferClientEnd(_zoxqmIPQ link, ClientSession* session);

// Sessions waiting in the delayed table, deferred ends waiting for their
// timer, and whether holding is on (tests).
size_t delayedClientCount();
size_t deferredClientEnds();
bool admissionHolding();
