#include "qmd/process/memory_return.h"

#include <malloc.h>

#include <algorithm>
#include <mutex>

namespace {

bool worthReturning(size_t bytes, size_t heap) {
  if (bytes >= kMemoryReturnFloor) return true;
  return bytes >= kMemoryReturnMinimum && bytes >= heap / 10;
}

// One timer calls this at a time; the lock keeps the record whole should a
// second ever run beside it.
std::mutex gSeenLock;
MemorySeen gSeen;

}  // namespace

size_t memoryReleased(size_t inUse, size_t free, const MemorySeen& seen) {
  if (inUse > seen.lastInUse) return 0;
  const size_t heap = inUse + free;
  const size_t fell = seen.peakInUse > inUse ? seen.peakInUse - inUse : 0;
  const size_t grew = heap > seen.heapAfterTrim ? heap - seen.heapAfterTrim : 0;
  // What was released can be given back only as far as it is still free
  // (the allocator gives a large block or the top of the heap back itself).
  return std::min(std::max(fell, grew), free);
}

bool shouldReturnMemory(size_t inUse, size_t free, const MemorySeen& seen) {
  return worthReturning(std::min(memoryReleased(inUse, free, seen), seen.lastReleased),
                        inUse + free);
}

bool memoryCheck(MemorySeen& seen, size_t inUse, size_t free) {
  const bool trim = shouldReturnMemory(inUse, free, seen);
  seen.lastReleased = memoryReleased(inUse, free, seen);
  seen.lastInUse = inUse;
  seen.peakInUse = std::max(seen.peakInUse, inUse);
  return trim;
}

void memoryTrimmed(MemorySeen& seen, size_t inUse, size_t free) {
  seen.peakInUse = inUse;
  seen.heapAfterTrim = inUse + free;
  seen.lastReleased = 0;
}

bool returnFreedMemory() {
  std::lock_guard<std::mutex> lock(gSeenLock);
  // Sums every arena under its lock: a walk of the free lists, far less
  // than a trim.
  struct mallinfo2 info = mallinfo2();
  if (!memoryCheck(gSeen, info.uordblks, info.fordblks)) return false;
  const bool trimmed = malloc_trim(0) != 0;
  // Taken again: the trim may have given the top of the heap back.
  info = mallinfo2();
  memoryTrimmed(gSeen, info.uordblks, info.fordblks);
  return trimmed;
}
