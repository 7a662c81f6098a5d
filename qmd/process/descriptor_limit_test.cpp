// ctest-labels: unit
// The soft descriptor limit the daemon asks for.
#include "qmd/process/descriptor_limit.h"

#include <gtest/gtest.h>

namespace {

// Works on made-up limits, so the process's own are neither read nor changed. The ceiling decides
// only in rows whose hard limit is unlimited.
TEST(DescriptorLimit, TheHardLimitOrTheKernelCeilingWhenUnlimited) {
  struct Case {
    const char* name;
    rlim_t soft, hard, ceiling, want;
  };
  const Case cases[] = {
      {"hard above soft", 1024, 524288, 1048576, 524288},
      {"already at the hard limit", 4096, 4096, 1048576, 4096},
      {"unlimited hard: the kernel's ceiling", 1024, RLIM_INFINITY, 1048576, 1048576},
      {"unlimited hard, ceiling unknown: kept", 1024, RLIM_INFINITY, 0, 1024},
      {"unlimited hard, ceiling below soft: kept", 4096, RLIM_INFINITY, 1024, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled in member order: rlim_cur (soft) first, then rlim_max (hard).
    const struct rlimit current = {c.soft, c.hard};
    EXPECT_EQ(descriptorLimitFor(current, c.ceiling), c.want);
  }
}

}  // namespace
