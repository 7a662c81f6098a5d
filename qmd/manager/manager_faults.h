// Failures a test can make the managed daemon meet where nothing real
// fails on demand, and the watchdog's period shortened, both read from the
// environment of a daemon that a test starts:
//   ZOXQM_QMDM_FAULTS    steps separated by commas: "apply" (applying an
//                        update to the connected clients), "commit" (the
//                        commit, once the clients left their old networks),
//                        "undo" (taking back what a failed apply added);
//                        each fails the first time it runs after start-up;
//   ZOXQM_QMDM_WATCHDOG  the watchdog's period in seconds, only shorter
//                        than its 180 s (the warnings keep their minutes).
// A daemon started without them never fails on purpose.
#pragma once

#include "zoxqm/types.h"

enum class ManagerStep { Apply, Commit, Undo };

// Reads the environment (control-channel creation, before any update).
void readManagerTestSeams();
// True once for a step the environment named: that run of it fails.
bool injectedFailure(ManagerStep step);
// The watchdog period the environment asked for, or `normal`.
zoxqm_f64 watchdogPeriodOr(zoxqm_f64 normal);
