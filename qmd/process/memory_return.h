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

// Free heap memory held at or above which it is trimmed whatever the heap's
// size.
constexpr size_t kMemoryReturnFloor = 8u << 20;
// Below that floor, free memory is trimmed once it is a tenth of the heap
// (in use + free) and at least this much: a small daemon (tens of MB) that
// took a burst would otherwise keep several MiB of it, more than a tenth of
// its size, for good. Less is not worth the system calls and the page
// faults that follow.
constexpr size_t kMemoryReturnMinimum = 1u << 20;

// Whether a heap with inUse bytes in use and free bytes free is trimmed,
// given lastInUse at the previous check: not while the memory in use grows
// (a backlog still building would fault the pages in again), else when the
// free bytes reach either floor above.
bool shouldReturnMemory(size_t inUse, size_t free, size_t lastInUse);

// Trims the allocator's arenas when shouldReturnMemory says so. Returns
// true when it trimmed. Called from one timer thread at a time.
bool returnFreedMemory();
