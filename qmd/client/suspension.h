// Suspending and resuming the daemon's reading from a session (the daemon
// manager does so while it moves senders between networks).
//
// An in-process session's distribution thread stops before its next
// message; a link session's stream stops reading, so the client's sends
// back up in its socket. Callbacks of link sessions run only on the IO
// thread: the request goes there as a message to a listener on the IO
// queue, the IO thread is woken, and the caller waits for the answer,
// looking again every 5 s whether the session still exists.
#pragma once

#include "libqm/platform/qm_attr.h"
#include "qmd/client/client_session.h"
#include "zoxqm/status.h"

// Called on any thread but the IO thread (and, for an in-process session,
// its own distribution thread). ZOXQM_OK once the session's reading has
// stopped (or restarted); ZOXQM_NO_MEMORY with "out of memory suspending
// external client." (or resuming); the failure of the request's send with
// "failed to suspend external client: %s."; ZOXQM_DAEMON_NOT_CONNECTED with
// "failed to process suspend request." when the session ended before the IO
// thread did it.
ZOXQM_NODISCARD zoxqm_status suspendClient(ClientSession* session);
ZOXQM_NODISCARD zoxqm_status resumeClient(ClientSession* session);

// The session's end (session locked): a pending request's listener is
// destroyed.
void dropPendingSuspension(ClientSession* session);
