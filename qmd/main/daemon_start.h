// The daemon's start-up, shutdown and release, run by the library's open
// and close (installDaemonLibraryHooks). This source reads the build's
// switches, so it is compiled once per program.
//
// daemonStart runs on the thread that opens the library, as the open's last
// step; daemonShutdown is the close's first step and daemonFree runs after
// the library's threads have ended. Each runs its steps in one fixed order;
// the steps of the daemon's other layers are named calls (daemon_steps.h).
#pragma once

#include "libqm/platform/qm_attr.h"
#include "zoxqm/id.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

// ZOXQM_OK, or the status of the first failing step.
ZOXQM_NODISCARD zoxqm_status daemonStart();
void daemonShutdown();
void daemonFree();
