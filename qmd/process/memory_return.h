// Giving freed heap memory back to the system after a burst.
//
// A backlog of tens of MiB for a slow subscriber is allocated in small
// pieces across the allocator's per-thread arenas; once it drains, the
// pieces go back to those arenas and stay there, so the daemon would keep
// its peak resident set for good. A periodic timer calls
// returnFreedMemory(): when the heap holds much free memory and the
// memory in use has stopped growing (the burst is over or draining), it
// trims every arena. Nothing of this runs on the message path.
#pragma once

#include <stddef.h>

// Free heap memory held below which nothing is trimmed: trimming a little
// costs system calls and page faults later for no gain.
constexpr size_t kMemoryReturnFloor = 8u << 20;

// Trims the allocator's arenas when they hold at least kMemoryReturnFloor
// bytes free and the bytes in use are no more than at the last call.
// Returns true when it trimmed. Called from one timer thread at a time.
bool returnFreedMemory();
