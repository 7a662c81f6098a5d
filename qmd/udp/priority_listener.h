// The priority listener: a thread started while the process still runs at
// the priority it was raised to (-20), which makes the receive threads, the
// readers of send sockets' answers and the unicast reader, so that they run
// raised too; the opening thread itself then drops to normal priority.
#pragma once

#include "libqm/platform/qm_attr.h"
#include "zoxqm/status.h"

// --- Priority listener ----------------------------------------------------------

// Library open: starts the priority-listener thread (with multicast) and
// waits until it runs, then puts the calling thread to normal priority. 0
// or the thread's status.
ZOXQM_NODISCARD zoxqm_status startPriorityListener();
// True while it runs.
bool priorityListenerRunning();
// Stops and joins it (shutdown, open failure); requests still pending are
// dropped. With no lock held.
void stopPriorityListener();
