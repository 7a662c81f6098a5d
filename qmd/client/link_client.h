// Where a negotiated client link goes: the client sessions take the framed
// stream over.
#pragma once

#include "libqm/net/ipq.h"
#include "zoxqm/types.h"

struct ClientSession;

// Makes a client session for a stream whose link handshake has just ended,
// on the IO thread. Takes the stream over: when no session can be made it
// destroys the stream, which closes the connection. A session that has not
// sent its second init (the one that names it) `initTimeLeft` seconds later
// is ended, unless the daemon itself holds it back for admission.
void createLinkClient(_zoxqmIPQ stream, zoxqm_f64 initTimeLeft);

// The init limit of a session stops: it is named or ended. Session locked
// by the caller.
void stopClientInitLimit(ClientSession* session);
