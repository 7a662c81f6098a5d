// The session advisories that other clients of a service receive:
// SESSION.START/STOP for clients of major version 5 or lower,
// UNREACHABLE.TRANSPORT.<session> for newer ones. They go out on the
// service's send network, to the network and to the local clients.
#pragma once

#include <functional>

#include "qmd/client/client_session.h"
#include "zoxqm/status.h"

// An INFO SYSTEM advisory "_QM.INFO.SYSTEM.<name>" of message type "A" with
// the fields `fields` adds; NULL when a step fails (out of memory).
zoxqmMsg buildSystemAdvisory(const char* name, const std::function<zoxqm_status(zoxqmMsg)>& fields);

// "START" or "STOP"; direct: the caller holds the service already. Called
// without the session lock (the service's lock comes first).
void sendSessionAdvisory(ClientSession* session, const char* mode, bool direct);
void sendUnreachableAdvisory(ClientSession* session);
