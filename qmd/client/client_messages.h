// A batch of messages from one client. The entry steps are the session
// layer's: only an init is taken until the session has its name; the other
// message types come with client publishing and subscriptions.
#pragma once

#include "libqm/containers/dpa.h"
#include "libqm/net/ipq.h"
#include "qmd/client/client_session.h"

// The secure builds' subject checks of link sessions: publishing on, and
// listening to, a subject (wire form; a listen may hold wildcards). Every
// build compiles the branches that call them; only a secure build
// installs them. In-process sessions are not checked, nor inbox subjects
// but those inboxReachesRouterOrDaemon names.
struct SecureSubjectChecks {
  bool (*mayPublish)(const zoxqm_u8* subject);
  bool (*maySubscribe)(const zoxqm_u8* subject);
};
// NULL puts the plain behaviour back. Installed before clients connect.
void installSecureSubjectChecks(const SecureSubjectChecks* checks);

// Whether an inbox subject is one that routers or daemons answer to (the
// border stream's "...BPROTO", a session monitor's
// "_INBOX.<address>.DAEMON.<more>", also inside a routed form) rather
// than a session's: publishing there needs the right on a secure daemon.
bool inboxReachesRouterOrDaemon(const zoxqm_u8* subject);

// Handles the batch's messages in order and destroys them (the array stays
// the caller's, emptied). Called with no lock held: on the IO thread for
// link sessions. An inactive session drops the batch; a refused init ends
// the session and drops the rest.
void handleClientMessages(ClientSession* session, _zoxqmDpa batch);
// The stream's data callback (arg: the session).
void onClientData(_zoxqmIPQ stream, _zoxqmDpa batch, void* session);
