// Daemons started while a ScaledProtocolTime lives run their protocol
// timers at the test scale (libqm/platform/test_time_scale.h): a test that
// waits on a heartbeat, a hello or a peer's silence waits seconds, not
// minutes. The daemons inherit the variable from the test program (`ip
// netns exec` passes it on). A test of a real interval does without.
#pragma once

#include <stdlib.h>

#include <string>

namespace qmtest {

// A fifth: a minute's silence takes 12 s, and a loaded machine's stalls
// still stay well inside a heartbeat's 14 checks.
constexpr double kTestTimeScale = 0.2;

class ScaledProtocolTime {
 public:
  explicit ScaledProtocolTime(double factor = kTestTimeScale) {
    setenv("ZOXQM_TEST_TIME_SCALE", std::to_string(factor).c_str(), 1);
  }
  ~ScaledProtocolTime() { unsetenv("ZOXQM_TEST_TIME_SCALE"); }
  ScaledProtocolTime(const ScaledProtocolTime&) = delete;
  ScaledProtocolTime& operator=(const ScaledProtocolTime&) = delete;
};

}  // namespace qmtest
