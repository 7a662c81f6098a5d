// ctest-labels: unit
// When the daemon gives its freed heap memory back to the system.
#include "qmd/process/memory_return.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr size_t kMiB = 1u << 20;
// The check before found as much released: only this check decides.
constexpr size_t kHeld = ~size_t{0};

TEST(MemoryReturn, TrimsWhatWasReleasedOnceUseStopsGrowing) {
  struct Case {
    const char* name;
    size_t inUse, free;
    MemorySeen seen;
    bool want;
  };
  const Case cases[] = {
      {"large daemon, the floor released",
       200 * kMiB,
       8 * kMiB,
       {200 * kMiB, 208 * kMiB, 208 * kMiB, kHeld},
       true},
      {"large daemon, below the floor and a tenth",
       200 * kMiB,
       7 * kMiB,
       {200 * kMiB, 207 * kMiB, 207 * kMiB, kHeld},
       false},
      // A 25 MB daemon after a flood kept 3.8 MiB free: more than a tenth.
      {"small daemon, a burst's leftover",
       20 * kMiB,
       4 * kMiB,
       {21 * kMiB, 24 * kMiB, 20 * kMiB, kHeld},
       true},
      {"small daemon, exactly a tenth",
       18 * kMiB,
       2 * kMiB,
       {18 * kMiB, 20 * kMiB, 20 * kMiB, kHeld},
       true},
      {"small daemon, under a tenth",
       20 * kMiB,
       2 * kMiB,
       {20 * kMiB, 22 * kMiB, 22 * kMiB, kHeld},
       false},
      {"tiny heap: under the minimum though most is free",
       2 * kMiB,
       kMiB - 1,
       {2 * kMiB, 4 * kMiB, 0, kHeld},
       false},
      {"in use still growing: nothing, however much was released",
       20 * kMiB,
       50 * kMiB,
       {19 * kMiB, 70 * kMiB, 0, kHeld},
       false},
      {"first check (nothing seen before) while in use", 20 * kMiB, 10 * kMiB, {}, false},
      {"after start-up, the whole free part counts as released",
       20 * kMiB,
       10 * kMiB,
       {20 * kMiB, 20 * kMiB, 0, kHeld},
       true},
      // Steady traffic: fragments between live messages keep much free,
      // and a trim leaves them counted as free. Nothing was released since.
      {"much free, nothing released since the last trim",
       60 * kMiB,
       40 * kMiB,
       {61 * kMiB, 62 * kMiB, 100 * kMiB, kHeld},
       false},
      {"a burst shorter than a tick: the heap grew past its size after the trim",
       60 * kMiB,
       52 * kMiB,
       {60 * kMiB, 60 * kMiB, 100 * kMiB, kHeld},
       true},
      {"released, but the allocator gave most of it back itself",
       60 * kMiB,
       3 * kMiB,
       {60 * kMiB, 160 * kMiB, 63 * kMiB, kHeld},
       false},
      {"released now, not yet at the check before",
       100 * kMiB,
       60 * kMiB,
       {100 * kMiB, 160 * kMiB, 160 * kMiB, 0},
       false},
      {"the check before saw less released: that much counts",
       100 * kMiB,
       60 * kMiB,
       {100 * kMiB, 160 * kMiB, 160 * kMiB, 7 * kMiB},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shouldReturnMemory(c.inUse, c.free, c.seen), c.want);
  }
}

// The checks of a daemon's timer as a series of (in use, free) readings,
// MiB, with the trims that follow. After a trim the free fragments of a
// heap that carries traffic stay counted as free: only memory released
// again (a drop from a new peak, or a heap grown further), and still
// released at the next check, trims again.
TEST(MemoryReturn, ATrimWaitsForMemoryReleasedSinceTheLastAndHeld) {
  struct Tick {
    size_t inUse, free;
    bool trims;
  };
  struct Case {
    const char* name;
    std::vector<Tick> ticks;
  };
  const Case cases[] = {
      {"steady traffic after one trim",
       {{50, 0, false},
        {50, 40, false},
        {50, 40, true},
        {52, 38, false},
        {49, 41, false},
        {51, 39, false},
        {48, 42, false},
        {48, 42, false}}},
      {"a backlog builds and drains, twice",
       {{50, 10, false},
        {50, 10, false},
        {50, 10, true},
        {80, 5, false},
        {120, 5, false},
        {60, 65, false},
        {58, 67, true},
        {58, 67, false},
        {110, 15, false},
        {55, 70, false},
        {55, 70, true},
        {55, 70, false}}},
      {"bursts a tick apart take the memory back before it would be trimmed",
       {{50, 10, false},
        {50, 10, false},
        {50, 10, true},
        {120, 5, false},
        {50, 75, false},
        {120, 5, false},
        {50, 75, false},
        {119, 6, false},
        {50, 75, false},
        {50, 75, true}}},
      {"draining over several ticks trims as it goes, not at every tick",
       {{200, 10, false},
        {180, 30, false},
        {170, 40, true},
        {168, 42, false},
        {140, 70, false},
        {138, 72, true},
        {137, 73, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySeen seen;
    for (size_t i = 0; i < c.ticks.size(); ++i) {
      const Tick& t = c.ticks[i];
      const bool trims = memoryCheck(seen, t.inUse * kMiB, t.free * kMiB);
      EXPECT_EQ(trims, t.trims) << "tick " << i;
      if (trims) memoryTrimmed(seen, t.inUse * kMiB, t.free * kMiB);
    }
  }
}

}  // namespace
