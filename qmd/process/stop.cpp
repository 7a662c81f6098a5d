// Stop handling. A stop signal must never take a lock or allocate: the
// handler records it in an atomic flag and writes one byte to the IO wakeup;
// the IO thread does the rest. Should the wakeup's socket pair break and not
// come back, a 1 s poll timer looks at the flag instead and keeps trying to
// restart the wakeup.
#include "qmd/process/stop.h"

#include <sched.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "libqm/platform/derror.h"
#include "libqm/platform/sd_sig.h"
#include "libqm/runtime/evm.h"
#include "zoxqm/event.h"

namespace {

// What the signal handler reads: atomics only.
std::atomic<bool> gActive{false};
std::atomic<bool> gStopped{false};
std::atomic<bool> gSignalReceived{false};
std::atomic<_zoxqmIoWakeup> gHandlerWakeup{nullptr};
std::atomic<int> gHandlersIn{0};

// The stop lock and its condition, made on first use and never freed: a
// late signal or timer may still look at the state after endStopHandling,
// even while the process exits.
struct StopLock {
  std::recursive_mutex mutex;
  std::condition_variable_any stopped;  // gStopped or !gActive
};
StopLock& stopLock() {
  static StopLock* lock = new StopLock;
  return *lock;
}
using Hold = std::lock_guard<std::recursive_mutex>;

// Under the stop lock:
_zoxqmIoWakeup gWakeup = nullptr;
zoxqmEvent gPollTimer = 0;
StopCallback gCallback = nullptr;
// gStopped belongs to a run that endStopHandling ended: it still answers
// stopRequested, but the next initStopHandling starts without it.
bool gStopOfEndedRun = false;
zoxqm_status (*gRestart)(_zoxqmIoWakeup) = _zoxqmIoWakeup_Restart;

void onStopSignal(int) {
  gHandlersIn.fetch_add(1);
  if (gActive.load() && !gStopped.load()) {
    gSignalReceived.store(true);
    _zoxqmIoWakeup_SignalFromHandler(gHandlerWakeup.load());
  }
  gHandlersIn.fetch_sub(1);
}

// Under the stop lock: when active, not yet stopped and a signal came, stop and hand
// back the callback to run outside the lock.
StopCallback stopOnSignalLocked() {
  if (!gActive.load() || gStopped.load() || !gSignalReceived.load()) return nullptr;
  gStopped.store(true);
  stopLock().stopped.notify_all();
  return gCallback;
}

void runCallback(StopCallback cb) {
  if (cb != nullptr) cb();
}

void onStopWakeup(void*) {
  StopCallback cb;
  {
    Hold hold(stopLock().mutex);
    cb = stopOnSignalLocked();
  }
  runCallback(cb);
}

void onStopPollTimer(zoxqmEvent event, zoxqmMsg, void*) {
  StopCallback cb = nullptr;
  {
    Hold hold(stopLock().mutex);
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
    Hold hold(stopLock().mutex);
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
  StopCallback runNow = nullptr;
  {
    Hold hold(stopLock().mutex);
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
  StopLock& l = stopLock();
  std::unique_lock<std::recursive_mutex> hold(l.mutex);
  l.stopped.wait(hold, [] { return !gActive.load() || gStopped.load(); });
}

void requestStop() {
  StopCallback cb = nullptr;
  {
    Hold hold(stopLock().mutex);
    if (gStopOfEndedRun) {
      // Asked again between runs: the stop now waits for the next one.
      gStopOfEndedRun = false;
      return;
    }
    if (gStopped.load()) return;
    gStopped.store(true);
    if (gActive.load()) {
      stopLock().stopped.notify_all();
      cb = gCallback;
    }
  }
  runCallback(cb);
}

void endStopHandling() {
  _zoxqmIoWakeup w;
  {
    Hold hold(stopLock().mutex);
    if (!gActive.load()) return;
    gActive.store(false);
    gStopOfEndedRun = gStopped.load();
    retireHandlerWakeup();
    w = gWakeup;
    gWakeup = nullptr;
    if (gPollTimer != 0) zoxqmEvent_Destroy(gPollTimer);
    gPollTimer = 0;
    gCallback = nullptr;
    stopLock().stopped.notify_all();
  }
  _zoxqmIoWakeup_Destroy(w);
}

bool stopRequested() { return gStopped.load(); }

void onWakeSignal(int) {}

zoxqm_status installWakeSignal() { return _zoxqm_SetSigHandler(SIGUSR1, onWakeSignal, nullptr); }

_zoxqmIoWakeup stopWakeupForTesting() {
  Hold hold(stopLock().mutex);
  return gWakeup;
}

void setStopWakeupRestartForTesting(zoxqm_status (*restart)(_zoxqmIoWakeup)) {
  Hold hold(stopLock().mutex);
  gRestart = restart != nullptr ? restart : _zoxqmIoWakeup_Restart;
}
