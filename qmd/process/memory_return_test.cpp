// ctest-labels: unit
// When the daemon gives its freed heap memory back to the system.
#include "qmd/process/memory_return.h"

#include <gtest/gtest.h>

namespace {

constexpr size_t kMiB = 1u << 20;

TEST(MemoryReturn, TrimsATenthOfTheHeapOrTheFloorOnceUseStopsGrowing) {
  struct Case {
    const char* name;
    size_t inUse, free, lastInUse;
    bool want;
  };
  const Case cases[] = {
      {"large daemon, the floor free", 200 * kMiB, 8 * kMiB, 200 * kMiB, true},
      {"large daemon, below the floor and a tenth", 200 * kMiB, 7 * kMiB, 200 * kMiB, false},
      // A 25 MB daemon after a flood kept 3.8 MiB free: more than a tenth.
      {"small daemon, a burst's leftover", 20 * kMiB, 4 * kMiB, 21 * kMiB, true},
      {"small daemon, exactly a tenth", 18 * kMiB, 2 * kMiB, 18 * kMiB, true},
      {"small daemon, under a tenth", 20 * kMiB, 2 * kMiB, 20 * kMiB, false},
      {"tiny heap: under the minimum though most is free", 2 * kMiB, kMiB - 1, 2 * kMiB, false},
      {"in use still growing: nothing, however much is free", 20 * kMiB, 50 * kMiB, 19 * kMiB,
       false},
      {"first check (nothing seen before) while in use", 20 * kMiB, 10 * kMiB, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shouldReturnMemory(c.inUse, c.free, c.lastInUse), c.want);
  }
}

}  // namespace
