// Timers that belong to a session.
//
// A session timer runs its handler with the session acquired (locked,
// referenced) and releases the session afterwards, so every tick hands the
// session's pending error reports and sent counts to the core. Start and
// stop it only with the session acquired. A stopped timer's handler never
// runs again, even when its expiry was already on its way: the handler
// checks under the session lock. Each live timer holds a reference on its
// session, dropped when the backend is done with it, so a late expiry never
// sees a freed session. The `owner` (a peer, or the session itself) must
// outlive the timer's running: stop the timer before freeing the owner.
#pragma once

#include "qmd/ngdp/session.h"
#include "zoxqm/types.h"

struct NgdpSessionTimer;
// `now`: the monotonic time of the firing (the seams' clock).
typedef void (*NgdpSessionTimerFn)(NgdpSessionCommon* session, void* owner, zoxqm_f64 now);

// A timer every `interval` seconds, or NULL when it cannot be made
// (`*error`, when not NULL, says why).
NgdpSessionTimer* ngdpStartSessionTimer(NgdpSessionCommon* session, zoxqm_f64 interval,
                                        NgdpSessionTimerFn fn, void* owner, const char** error);
// Stops *timer (NULL allowed) and sets it to NULL.
void ngdpStopSessionTimer(NgdpSessionTimer** timer);
// The interval it was started with.
zoxqm_f64 ngdpSessionTimerInterval(const NgdpSessionTimer* timer);
