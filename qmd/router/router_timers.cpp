/*
 * Wraps the library's timers so that a router callback runs inside its instance and never after
 * the timer was stopped. A start allocates a record, creates the library timer with the record as
 * closure and takes a reference on the instance. A firing enters the manager through that record,
 * and the completion of a destroy frees the record and gives the reference back. Creation,
 * destruction, interval changes and the clock go through atomic pointers, which tests replace.
 */
#include "qmd/router/router_timers.h"

#include <atomic>

#include "libqm/platform/derror.h"
#include "libqm/platform/sd_time.h"
#include "libqm/platform/test_time_scale.h"
#include "libqm/runtime/evm.h"
#include "qmd/process/daemon_state.h"
#include "zoxqm/event.h"

namespace {

std::atomic<zoxqm_u64> gCreated{0};

void onLibraryTimer(zoxqmEvent, zoxqmMsg, void* closure) {
  fireRouterTimer(static_cast<RouterTimer*>(closure));
}

// The completion has the record as the event's closure: the library
// passes the closure given at creation.
void onLibraryTimerDone(zoxqmEvent, void* closure) {
  completeRouterTimer(static_cast<RouterTimer*>(closure));
}

// Library timers run at the test scale (ZOXQM_TEST_TIME_SCALE; 1 outside
// tests), so every protocol interval of the engine shrinks alike: hellos,
// heartbeats and the silence after which a peer is lost keep their ratios.
zoxqm_status libraryCreate(zoxqmEvent* event, zoxqm_f64 interval, RouterTimer* timer) {
  return zoxqmEvent_CreateTimer(event, ZOXQM_EVM_TIMER_QUEUE, onLibraryTimer,
                                _zoxqm_TestScaled(interval), timer);
}
zoxqm_status libraryDestroy(zoxqmEvent event, RouterTimer*) {
  return zoxqmEvent_DestroyEx(event, onLibraryTimerDone);
}
zoxqm_status libraryReset(zoxqmEvent event, zoxqm_f64 interval) {
  return zoxqmEvent_ResetTimerInterval(event, _zoxqm_TestScaled(interval));
}

const RouterTimerOps kLibraryOps = {libraryCreate, libraryDestroy, libraryReset};
std::atomic<const RouterTimerOps*> gOps{&kLibraryOps};

zoxqm_f64 libraryClock() {
  zoxqm_f64 now = 0;
  (void)_zoxqm_GetCurrentTimeAsDouble(&now);
  return now;
}
std::atomic<zoxqm_f64 (*)()> gClock{libraryClock};

}  // namespace

zoxqm_f64 routerNow() { return gClock.load()(); }
void setRouterClock(zoxqm_f64 (*clock)()) { gClock.store(clock != nullptr ? clock : libraryClock); }

void setRouterTimerOps(const RouterTimerOps* ops) {
  gOps.store(ops != nullptr ? ops : &kLibraryOps);
}
zoxqm_u64 routerTimersCreated() { return gCreated.load(); }

void startTimer(RouterTimer** slot, RouterTimerCallback callback, void* closure, const char* file,
                int line, zoxqm_f64 interval) {
  // Returning early leaves *slot untouched, so a later stopTimer finds it empty and does nothing.
  if (routerIdle()) return;
  RouterManager* m = routerManager();
  if (m == nullptr || m->current == nullptr) return;
  RouterTimer* t = new RouterTimer;
  t->callback = callback;
  t->closure = closure;
  t->instance = m->current;
  t->active = true;
  t->file = file;
  t->line = line;
  const zoxqm_status s = gOps.load()->create(&t->event, interval, t);
  if (s != ZOXQM_OK) {
    if (!gDaemon.shuttingDown)
      _zoxqm_derror("failure setting router timer: %s.", zoxqmStatus_GetText(s));
    delete t;
    return;
  }
  // Counting and retaining wait until creation succeeded, so the failure path has only the record
  // to free. The caller's lock keeps a quick firing out until the reference is taken.
  ++gCreated;
  retainInstance(file, line);
  *slot = t;
}

void stopTimer(RouterTimer** slot, const char* file, int line) {
  RouterTimer* t = *slot;
  if (t == nullptr) return;
  *slot = nullptr;
  // Cleared before destroy, so a firing already queued sees an inactive record and skips the
  // callback. The record must not be touched after destroy, which may complete it at once.
  t->active = false;
  t->file = file;
  t->line = line;
  // When destroy fails no completion will come, so it is run here to free the record and drop the
  // reference.
  if (gOps.load()->destroy(t->event, t) != ZOXQM_OK) completeRouterTimer(t);
}

void resetTimer(RouterTimer* timer, zoxqm_f64 interval) {
  if (timer == nullptr) return;
  (void)gOps.load()->reset(timer->event, interval);
}

void fireRouterTimer(RouterTimer* t) {
  RouterInstance* instance = t->instance;
  if (!acquireInstanceForTimer(&instance, __FILE__, __LINE__)) return;
  if (routerDebug(kRouterDebugInstances))
    _zoxqm_derror("About to %s timer for instance %p: %d, (%s, %d).",
                  t->active ? "dispatch" : "ignore", static_cast<void*>(instance),
                  instance->retainCount, t->file != nullptr ? t->file : "", t->line);
  // The callback may stop its own timer, and with virtual time that deletes t at once. Nothing
  // after this call may read t.
  if (t->active && t->callback != nullptr) t->callback(t->closure);
  releaseInstance(__FILE__, __LINE__);
}

void completeRouterTimer(RouterTimer* t) {
  // The fields are copied out because the release needs them after the record is gone.
  RouterInstance* instance = t->instance;
  const char* file = t->file;
  const int line = t->line;
  delete t;
  releaseInstanceOf(instance, file, line);
}
