// The session advisories that other clients of a service receive:
// SESSION.START/STOP for clients of major version 5 or lower,
// UNREACHABLE.TRANSPORT.<session> for newer ones. Distribution to the
// service's clients comes with client publishing; until then these are the
// named places where the session layer raises them, and they send nothing.
#pragma once

#include "qmd/client/client_session.h"

// "START" or "STOP"; direct: the caller holds the service already.
void sendSessionAdvisory(ClientSession* session, const char* mode, bool direct);
void sendUnreachableAdvisory(ClientSession* session);
