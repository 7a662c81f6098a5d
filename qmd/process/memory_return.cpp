#include "qmd/process/memory_return.h"

#include <malloc.h>

#include <atomic>

namespace {

// Bytes in use at the last call: growth since then means a backlog is
// still building, and what is trimmed now would be faulted in again.
std::atomic<size_t> gLastInUse{0};

}  // namespace

bool shouldReturnMemory(size_t inUse, size_t free, size_t lastInUse) {
  if (inUse > lastInUse) return false;
  if (free >= kMemoryReturnFloor) return true;
  return free >= kMemoryReturnMinimum && free >= (inUse + free) / 10;
}

bool returnFreedMemory() {
  // Sums every arena under its lock; a few microseconds per timer tick.
  const struct mallinfo2 info = mallinfo2();
  const size_t inUse = info.uordblks;
  const size_t last = gLastInUse.exchange(inUse, std::memory_order_relaxed);
  if (!shouldReturnMemory(inUse, info.fordblks, last)) return false;
  return malloc_trim(0) != 0;
}
