// Stop handling. A stop signal must never take a lock or allocate: the
// handler records it in an atomic flag and writes one byte to the IO wakeup;
// the IO thread does the rest. Should the wakeup's socket pair break and not
// come back, a 1 s poll timer looks at the flag instead and keeps trying to
// restart the wakeup.
#include "qmd/process/stop.h"

#include <sched.h>
#include <signal.h>

#include <atomic>

#include "libqm/platform/derror.h"
#include "libqm/platform/sd_lock.hpp"
#include "libqm/platform/sd_sig.h"
#include "libqm/platform/sd_thread.h"
#include "libqm/runtime/evm.h"
#include "zoxqm/event.h"

using zoxqm::MutexLock;

namespace {

// What the signal handler reads: atomics only.
std::atomic<bool> gActive{false};
std::atomic<bool> gStopped{false};
std::atomic<bool> gSignalReceived{false};
std::atomic<_zoxqmIoWakeup> gHandlerWakeup{nullptr};
std::atomic<int> gHandlersIn{0};

// Under gLock (made once, never freed: a late signal or timer may still
// look at the state after endStopHandling).
___zoxqmMutex* gLock = nullptr;
___zoxqmCondition* gCond = nullptr;
_zoxqmIoWakeup gWakeup = nullptr;
zoxqmEvent gPollTimer = 0;
StopCallback gCallback = nullptr;
// gStopped belongs to a run that endStopHandling ended: it still answers
// stopRequested, but the next initStopHandling starts without it.
bool gStopOfEndedRun = false;
zoxqm_status (*gRestart)(_zoxqmIoWakeup) = _zoxqmIoWakeup_Restart;

_zoxqmThreadOnce gOnce = ZOXQM_THREAD_ONCE_INIT;
zoxqm_status gOnceStatus = ZOXQM_OK;

void makeLock() {
  if (_zoxqmMutex_Create(&gLock) != ZOXQM_OK || _zoxqmCondition_Create(&gCond) != ZOXQM_OK)
    gOnceStatus = ZOXQM_NO_MEMORY;
}

void onStopSignal(int) {
  gHandlersIn.fetch_add(1);
  if (gActive.load() && !gStopped.load()) {
    gSignalReceived.store(true);
    _zoxqmIoWakeup_SignalFromHandler(gHandlerWakeup.load());
  }
  gHandlersIn.fetch_sub(1);
}

// Under gLock: when active, not yet stopped and a signal came, stop and hand
// back the callback to run outside the lock.
StopCallback stopOnSignalLocked() {
  if (!gActive.load() || gStopped.load() || !gSignalReceived.load()) return nullptr;
  gStopped.store(true);
  _zoxqmCondition_Broadcast(gCond);
  return gCallback;
}

void runCallback(StopCallback cb) {
  if (cb != nullptr) cb();
}

void onStopWakeup(void*) {
  StopCallback cb;
  {
    MutexLock hold(gLock);
    cb = stopOnSignalLocked();
  }
  runCallback(cb);
}

void onStopPollTimer(zoxqmEvent event, zoxqmMsg, void*) {
  StopCallback cb = nullptr;
  {
    MutexLock hold(gLock);
    if (!gActive.load() || gStopped.load() || event != gPollTimer) return;
    if (gSignalReceived.load()) {
      cb = stopOnSignalLocked();
    } else if (gRestart(gWakeup) == ZOXQM_OK) {
      zoxqmEvent_Destroy(gPollTimer);
      gPollTimer = 0;
    }
  }
  runCallback(cb);
}

void onWakeupBroken(void*) {
  zoxqm_status s;
  {
    MutexLock hold(gLock);
    if (!gActive.load() || gPollTimer != 0) return;
    s = zoxqmEvent_CreateTimer(&gPollTimer, ZOXQM_EVM_TIMER_QUEUE, onStopPollTimer, 1.0, nullptr);
    if (s == ZOXQM_OK) return;
    gPollTimer = 0;
  }
  _zoxqm_derror("unable to create sigterm restart timer: %s.", zoxqmStatus_GetText(s));
  endStopHandling();
}

// Takes the wakeup away from the signal handler and waits until no handler
// uses it any more.
void retireHandlerWakeup() {
  gHandlerWakeup.store(nullptr);
  while (gHandlersIn.load() != 0) sched_yield();
}

}  // namespace

zoxqm_status initStopHandling(StopCallback callback) {
  _zoxqmThread_Once(&gOnce, makeLock);
  if (gOnceStatus != ZOXQM_OK) return gOnceStatus;
  StopCallback runNow = nullptr;
  {
    MutexLock hold(gLock);
    if (gActive.load()) return ZOXQM_INVALID_ARG;
    _zoxqmIoWakeup w = nullptr;
    const zoxqm_status s = _zoxqmIoWakeup_Create(&w, onStopWakeup, onWakeupBroken, nullptr);
    if (s != ZOXQM_OK) return s;
    gWakeup = w;
    gHandlerWakeup.store(w);
    gCallback = callback;
    if (gStopOfEndedRun) gStopped.store(false);
    gStopOfEndedRun = false;
    gSignalReceived.store(false);
    gActive.store(true);
    if (gStopped.load()) runNow = callback;
  }
  signal(SIGHUP, SIG_IGN);
  zoxqm_status s = _zoxqm_SetSigHandler(SIGINT, onStopSignal, nullptr);
  if (s == ZOXQM_OK) s = _zoxqm_SetSigHandler(SIGTERM, onStopSignal, nullptr);
  if (s != ZOXQM_OK) {
    endStopHandling();
    return s;
  }
  runCallback(runNow);
  return ZOXQM_OK;
}

void waitForStop() {
  _zoxqmThread_Once(&gOnce, makeLock);
  if (gOnceStatus != ZOXQM_OK) return;
  MutexLock hold(gLock);
  while (gActive.load() && !gStopped.load())
    (void)_zoxqmCondition_Wait(gCond, gLock);  // tested again
}

void requestStop() {
  _zoxqmThread_Once(&gOnce, makeLock);
  if (gOnceStatus != ZOXQM_OK) return;
  StopCallback cb = nullptr;
  {
    MutexLock hold(gLock);
    if (gStopOfEndedRun) {
      // Asked again between runs: the stop now waits for the next one.
      gStopOfEndedRun = false;
      return;
    }
    if (gStopped.load()) return;
    gStopped.store(true);
    if (gActive.load()) {
      _zoxqmCondition_Broadcast(gCond);
      cb = gCallback;
    }
  }
  runCallback(cb);
}

void endStopHandling() {
  _zoxqmThread_Once(&gOnce, makeLock);
  if (gOnceStatus != ZOXQM_OK) return;
  _zoxqmIoWakeup w;
  {
    MutexLock hold(gLock);
    if (!gActive.load()) return;
    gActive.store(false);
    gStopOfEndedRun = gStopped.load();
    retireHandlerWakeup();
    w = gWakeup;
    gWakeup = nullptr;
    if (gPollTimer != 0) zoxqmEvent_Destroy(gPollTimer);
    gPollTimer = 0;
    gCallback = nullptr;
    _zoxqmCondition_Broadcast(gCond);
  }
  _zoxqmIoWakeup_Destroy(w);
}

bool stopRequested() { return gStopped.load(); }

void onWakeSignal(int) {}

zoxqm_status installWakeSignal() { return _zoxqm_SetSigHandler(SIGUSR1, onWakeSignal, nullptr); }

_zoxqmIoWakeup stopWakeupForTesting() {
  MutexLock hold(gLock);
  return gWakeup;
}

void setStopWakeupRestartForTesting(zoxqm_status (*restart)(_zoxqmIoWakeup)) {
  MutexLock hold(gLock);
  gRestart = restart != nullptr ? restart : _zoxqmIoWakeup_Restart;
}
