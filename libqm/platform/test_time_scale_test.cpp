// The test scale's text: only a factor that shortens is taken; anything
// else leaves every period as given.

#include "libqm/platform/test_time_scale.h"

#include <gtest/gtest.h>

namespace {

TEST(TestTimeScale, TakesOnlyAFactorThatShortens) {
  const struct {
    const char* text;
    double factor;
  } cases[] = {
      {nullptr, 1}, {"", 1},     {"0.1", 0.1}, {"1", 1},         {"1e-2", 0.01},
      {"0", 1},     {"-0.5", 1}, {"2", 1},     {"nan", 1},       {"inf", 1},
      {"0.1s", 1},  {" ", 1},    {"abc", 1},   {"1.0000001", 1},
  };
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(_zoxqm_ParseTestTimeScale(c.text), c.factor)
        << (c.text != nullptr ? c.text : "(null)");
}

}  // namespace
