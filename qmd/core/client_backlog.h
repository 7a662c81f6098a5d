// The client sessions' backlog as the daemon's reports see it. The client
// sessions sit above the core and install their totals here at start-up;
// the diagnostics read them without knowing the sessions.
#pragma once

#include "zoxqm/types.h"

// Adds the queued buffers, queued memory and queued data bytes over every
// client that is not in-process to the three counters.
typedef void (*ClientBacklogTotals)(zoxqm_u32* buffers, zoxqm_u64* memory, zoxqm_u64* bytes);

// Installs the sessions' totals; NULL removes them.
void installClientBacklogTotals(ClientBacklogTotals totals);

// The totals of "To clients:": the three counters are left as they are
// (zero for a fresh report) while no totals are installed.
void clientBacklogTotals(zoxqm_u32* buffers, zoxqm_u64* memory, zoxqm_u64* bytes);
