// Profiling of callbacks and the diagnostics dump.
//
// Each thread that runs profiled callbacks keeps its own ProfileTable; all
// tables are listed for the dump. Only the outermost callback of a thread
// is measured: a callback that another profiled callback calls runs inside
// the outer one's time and is not measured on its own. A thread's table
// goes when the thread ends.
//
// The dump writes to the diagnostic log: bit 0 the profile tables, bit 1
// the memory report (formats in docs/architecture.md). The statistics timer
// writes it every 5 s with the profiling flags word.
#pragma once

#include "zoxqm/id.h"
#include "zoxqm/types.h"

// The profiling flags word (set by the administration pages).
constexpr zoxqm_u32 kProfileCallbacks = 1;  // bit 0: profiling on
constexpr zoxqm_u32 kProfileMemory = 2;     // bit 1: memory report every 5 s
void setProfilingFlags(zoxqm_u32 flags);
zoxqm_u32 profilingFlags();

// Called around a callback: with the function before it, with NULL after
// it. The closure is the callback's.
void profileCallback(const void* function, void* closure);
// The library's form of profileCallback (its hook around dispatched
// callbacks): before a callback, measures it and answers true only while
// profiling is on, so that the call after it comes only for a measured one.
zoxqm_bool profileDispatchedCallback(const void* function, void* closure);
// The calling thread's table goes (a thread leaving the library).
void freeThreadProfile();
// Every table's entries back to zero (each thread clears its own at its
// next call).
void resetProfiles();

void writeDiagnosticsDump(zoxqm_u32 flags);
// The memory report alone (the library asks for it when reading a client
// link runs out of memory).
void logMemoryPools();
