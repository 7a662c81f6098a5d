// Router time for tests and fuzz targets: the routing engine's timers and
// clock replaced by a table of due times that the caller runs forward. A
// stopped timer's completion runs at once (the instance it holds goes
// with it when it was the last reference).
#pragma once

#include <algorithm>
#include <map>
#include <mutex>

#include "qmd/router/router_timers.h"

// Timers and the clock of the routing engine, driven by fireOne().
struct VirtualTime {
  struct Timer {
    RouterTimer* timer;
    double due;
    double interval;
  };
  static double now;
  static zoxqmEvent next;
  static std::map<zoxqmEvent, Timer> timers;

  static zoxqm_status create(zoxqmEvent* event, zoxqm_f64 interval, RouterTimer* t) {
    *event = ++next;
    timers[*event] = Timer{t, now + interval, interval};
    return ZOXQM_OK;
  }
  static zoxqm_status destroy(zoxqmEvent event, RouterTimer* t) {
    timers.erase(event);
    completeRouterTimer(t);
    return ZOXQM_OK;
  }
  static zoxqm_status reset(zoxqmEvent event, zoxqm_f64 interval) {
    auto it = timers.find(event);
    if (it != timers.end()) {
      it->second.interval = interval;
      it->second.due = now + interval;
    }
    return ZOXQM_OK;
  }
  static zoxqm_f64 clock() { return now; }
  // The earliest due time, or a large number.
  static double nextDue() {
    double best = 1e300;
    for (auto& t : timers) best = std::min(best, t.second.due);
    return best;
  }
  // Fires the first timer due at or before `until`; false when none is.
  static bool fireOne(double until) {
    auto first = timers.end();
    for (auto it = timers.begin(); it != timers.end(); ++it)
      if (it->second.due <= until && (first == timers.end() || it->second.due < first->second.due))
        first = it;
    if (first == timers.end()) return false;
    now = first->second.due;
    first->second.due += first->second.interval;
    fireRouterTimer(first->second.timer);
    return true;
  }
};
inline double VirtualTime::now = 0;
inline zoxqmEvent VirtualTime::next = 0;
inline std::map<zoxqmEvent, VirtualTime::Timer> VirtualTime::timers;

// The same as a whole: the timers above installed with the clock at
// `start`, and moved forward by advanceVirtualTime(), which fires every timer that comes
// due on the way, earliest first. With skipLate, a timer more than 100 of
// its intervals behind the end jumps to it, as the library's do after a
// clock leap (fewer firings for long leaps).
inline void installVirtualTime(double start) {
  VirtualTime::now = start;
  VirtualTime::timers.clear();
  static const RouterTimerOps ops = {VirtualTime::create, VirtualTime::destroy, VirtualTime::reset};
  setRouterTimerOps(&ops);
  setRouterClock(VirtualTime::clock);
}
inline void uninstallVirtualTime() {
  VirtualTime::timers.clear();
  setRouterClock(nullptr);
  setRouterTimerOps(nullptr);
}
inline void advanceVirtualTime(double seconds, bool skipLate = false) {
  // Under the manager's lock: the library's threads start and stop timers
  // too (a stream's data, its end), inside entries of their own.
  RouterManager* m = routerManager();
  std::unique_lock<std::recursive_mutex> hold;
  if (m != nullptr) hold = std::unique_lock<std::recursive_mutex>(m->lock);
  const double to = VirtualTime::now + seconds;
  do {
    if (skipLate)
      for (auto& e : VirtualTime::timers)
        if (to - e.second.due > 100 * e.second.interval) e.second.due = to;
  } while (VirtualTime::fireOne(to));
  VirtualTime::now = to;
}
