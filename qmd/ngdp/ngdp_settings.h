// What NGDP knows of the daemon: the settings and calls the core gave at
// install (McastCore). No file of the module reads the core's globals.
#pragma once

#include "qmd/mcast/mcast_module.h"

// The options the module runs with.
inline const McastSettings& ngdpSettings() { return mcastCore().settings; }
// Whether -debug sets `bit`.
inline bool ngdpDebugBit(int bit) { return ((ngdpSettings().debugMask >> bit) & 1u) != 0; }
// True once the daemon shuts down.
inline bool ngdpShuttingDown() {
  const McastCore& core = mcastCore();
  return core.shuttingDown != nullptr && core.shuttingDown();
}
