// Where a negotiated client link goes: the client sessions take the framed
// stream over.
#pragma once

#include "libqm/net/ipq.h"

// Makes a client session for a stream whose link handshake has just ended,
// on the IO thread. Takes the stream over: when no session can be made it
// destroys the stream, which closes the connection.
void createLinkClient(_zoxqmIPQ stream);
