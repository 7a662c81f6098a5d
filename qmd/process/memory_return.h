// Giving freed heap memory back to the system after a burst.
//
// A backlog of tens of MiB for a slow subscriber is allocated in small
// pieces across the allocator's per-thread arenas; once it drains, the
// pieces go back to those arenas and stay there, so the daemon would keep
// its peak resident set for good. A periodic timer calls
// returnFreedMemory(): when memory has been freed since the last trim (the
// burst is over or draining) and the heap holds much of it free, it trims
// every arena. Nothing of this runs on the message path.
//
// A trim is not cheap beside traffic: it advises away every free page of
// every arena under that arena's lock (tens of ms on a fragmented heap,
// with a TLB shoot-down to every processor), and the pages that traffic
// then reuses fault in again zeroed. The free part of a heap that carries
// steady traffic stays large (fragments between live messages), and a
// trim leaves it counted as free, so the free part alone would trim again
// at every tick for nothing. A trim therefore waits for memory to have
// been released since the last one: the memory in use fell from its peak
// since then, or the heap grew past its size after it (a burst shorter
// than a tick, seen only by the room it took). And the release must have
// held at two checks in a row: traffic that comes in bursts a few seconds
// apart would take the pages back at once.
#pragma once

#include <stddef.h>

// Bytes released (and free) at or above which they are trimmed whatever
// the heap's size.
constexpr size_t kMemoryReturnFloor = 8u << 20;
// Below that floor, they are trimmed once they are a tenth of the heap
// (in use + free) and at least this much: a small daemon (tens of MB) that
// took a burst would otherwise keep several MiB of it, more than a tenth of
// its size, for good. Less is not worth the system calls and the page
// faults that follow.
constexpr size_t kMemoryReturnMinimum = 1u << 20;

// What the checks before this one saw of the heap.
struct MemorySeen {
  // In use at the previous check; 0 before the first.
  size_t lastInUse = 0;
  // The most in use at any check since the last trim (or the start).
  size_t peakInUse = 0;
  // The heap (in use + free) just after the last trim; 0 before the first,
  // so that all the start-up left free counts as released.
  size_t heapAfterTrim = 0;
  // What the previous check found released and still free.
  size_t lastReleased = 0;
};

// Whether a heap with inUse bytes in use and free bytes free is trimmed,
// given what the checks before saw: not while the memory in use grows (a
// backlog still building would fault the pages in again); else when the
// bytes released since the last trim, as far as they are still free, reach
// either floor above, now and at the check before.
bool shouldReturnMemory(size_t inUse, size_t free, const MemorySeen& seen);
// The bytes released since the last trim and still free: 0 while the memory
// in use grows.
size_t memoryReleased(size_t inUse, size_t free, const MemorySeen& seen);

// One check of the heap: notes inUse in seen and says whether to trim now
// (shouldReturnMemory). After a trim the caller reports the heap that is
// left with memoryTrimmed.
bool memoryCheck(MemorySeen& seen, size_t inUse, size_t free);
void memoryTrimmed(MemorySeen& seen, size_t inUse, size_t free);

// Trims the allocator's arenas when memoryCheck says so. Returns true when
// it trimmed. Called from one timer thread at a time.
bool returnFreedMemory();
