// Session timers over the seams' timer primitive.
#include "qmd/ngdp/session_timer.h"

#include <new>

#include "qmd/ngdp/ngdp_seams.h"

struct NgdpSessionTimer {
  NgdpSessionCommon* session;
  NgdpSessionTimerFn fn;
  void* owner;
  zoxqm_f64 interval;
  bool stopped;  // under the session lock
  NgdpTimerHandle handle;
};

namespace {

void onFire(void* closure, zoxqm_f64 now) {
  auto* t = static_cast<NgdpSessionTimer*>(closure);
  NgdpSessionCommon* s = t->session;
  if (!ngdpAcquire(s)) return;
  if (!t->stopped) t->fn(s, t->owner, now);
  ngdpReleaseSession(s);
}

void onDone(void* closure) {
  auto* t = static_cast<NgdpSessionTimer*>(closure);
  NgdpSessionCommon* s = t->session;
  delete t;
  // May run inside the stop, under the lock of a caller that holds its own
  // reference: this is never the last one then.
  ngdpReleaseReference(s);
}

}  // namespace

NgdpSessionTimer* ngdpStartSessionTimer(NgdpSessionCommon* s, zoxqm_f64 interval,
                                        NgdpSessionTimerFn fn, void* owner, const char** error) {
  auto* t = new (std::nothrow) NgdpSessionTimer{s, fn, owner, interval, false, nullptr};
  if (t == nullptr) {
    if (error != nullptr) *error = "out of memory";
    return nullptr;
  }
  ngdpRetainSession(s);
  t->handle = ngdpSeams().startTimer(interval, onFire, onDone, t, error);
  if (t->handle == nullptr) {
    delete t;
    ngdpReleaseReference(s);
    return nullptr;
  }
  return t;
}

void ngdpStopSessionTimer(NgdpSessionTimer** timer) {
  NgdpSessionTimer* t = *timer;
  if (t == nullptr) return;
  *timer = nullptr;
  t->stopped = true;
  ngdpSeams().stopTimer(t->handle);
}

zoxqm_f64 ngdpSessionTimerInterval(const NgdpSessionTimer* timer) { return timer->interval; }
