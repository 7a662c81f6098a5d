// The orderly stop: SIGINT and SIGTERM, the idle timer and the
// administration all end here, and the main thread waits for it.
//
// State is process-wide. The signal handler only sets a flag and writes one
// byte to an IO wakeup; the stop itself is performed on the IO thread (or by
// the 1 s poll timer on the timer thread while the wakeup is broken), or at
// once by requestStop. The stop is one-way: inactive -> active
// (initStopHandling) -> stopped -> inactive (endStopHandling). The library
// must be open from initStopHandling to endStopHandling.
#pragma once

#include "libqm/platform/qm_attr.h"
#include "libqm/runtime/iowakeup.h"
#include "zoxqm/status.h"

// Runs once when the stop happens, outside the stop lock, on the thread that
// saw it (IO thread, timer thread, or the caller of requestStop), or inside
// initStopHandling when the stop was requested earlier.
typedef void (*StopCallback)(void);

// Makes the lock, the condition and the wakeup, ignores SIGHUP and sends
// SIGINT and SIGTERM to the stop handler. A stop requested earlier runs the
// callback at once. A failing step's status; nothing is left behind then.
ZOXQM_NODISCARD zoxqm_status initStopHandling(StopCallback callback);
// Returns once stopped, or once stop handling has ended.
void waitForStop();
// Stops (once): wakes waitForStop and runs the callback when active. Asked
// while inactive, the stop waits for the next initStopHandling; a stop of a
// run that has ended does not carry into the next run.
void requestStop();
// Marks stop handling inactive, destroys the wakeup and the poll timer, and
// wakes waitForStop. The signal handlers stay installed and do nothing.
void endStopHandling();
// True once a stop happened (until the next initStopHandling after an end).
bool stopRequested();

// The empty SIGUSR1 handler: installed without SA_RESTART, so that
// pthread_kill(thread, SIGUSR1) makes a blocking receive return EINTR
// without ending the process.
void onWakeSignal(int signal);
ZOXQM_NODISCARD zoxqm_status installWakeSignal();

// Tests: the wakeup in use, and the call that restarts it after it broke.
_zoxqmIoWakeup stopWakeupForTesting();
void setStopWakeupRestartForTesting(zoxqm_status (*restart)(_zoxqmIoWakeup));
