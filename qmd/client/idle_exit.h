// Sessions attached to a service, and the idle exit of a daemon run with
// -no-permanent: 60 s after start-up or after the last attached session
// ends, the daemon stops, unless a session attaches in between.
//
// The count and the timer live under the daemon state lock.
#pragma once

#include "qmd/client/client_session.h"
#include "zoxqm/types.h"

// The session attached to its service (first init): counted once, and a
// running idle timer is destroyed. A session that has ended already is not
// counted.
void countAttachedSession(ClientSession* session);
// The session ends: taken out of the count if it was in it; the last one
// starts the idle timer when the daemon is not permanent and not stopping.
void uncountAttachedSession(ClientSession* session);
// The idle timer's interval in seconds (60; tests shorten it).
void setIdleExitInterval(zoxqm_f64 seconds);
zoxqm_f64 idleExitInterval();
// Whether the idle timer runs (tests).
bool idleExitPending();
