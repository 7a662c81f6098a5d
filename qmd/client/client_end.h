// The end of a session: peer gone, refusal, in-process link destroyed,
// daemon shutdown.
#pragma once

#include "libqm/net/ipq.h"
#include "qmd/client/client_session.h"

// Ends the session (once; later calls do nothing): it leaves the tables, its
// stream is destroyed, and it leaves its service. `link` is the stream the
// end was called for, or NULL. Called with no daemon, service or session
// lock held; a held session of a managed daemon may be ended later instead
// (see admission.h).
void endClientSession(_zoxqmIPQ link, ClientSession* session);
// The stream callback form: the peer closed or the stream broke.
void onClientPeerGone(_zoxqmIPQ link, void* session);
// Shutdown: every session that has not ended ends, initialized or not.
void endEveryClientSession();
