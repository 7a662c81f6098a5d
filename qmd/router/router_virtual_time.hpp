// Router time run by hand, for tests and fuzz targets: the routing engine's
// clock and timers are replaced, and advance() moves the clock and fires
// every timer that comes due on the way, earliest first, on the calling
// thread (outside any entry). A destroyed timer's completion runs after
// the entry that destroyed it, as the library's does. Sockets and streams
// stay real.
#pragma once

#include <algorithm>
#include <vector>

#include "qmd/router/router_timers.h"
#include "zoxqm/types.h"

class RouterVirtualTime {
 public:
  static constexpr zoxqm_f64 kStart = 1.8e9;

  // Installs the clock and the timers (one at a time per process).
  static void install() {
    state() = State{};
    setRouterTimerOps(&kOps);
    setRouterClock(clock);
  }
  static void uninstall() {
    completeStopped();
    setRouterTimerOps(nullptr);
    setRouterClock(nullptr);
  }

  static zoxqm_f64 now() { return state().now; }

  // Fires every timer due by now + seconds. With skipLate, a timer more
  // than 100 of its intervals behind the end jumps to it, as the library's
  // do after a clock leap (fewer firings for long leaps).
  static void advance(zoxqm_f64 seconds, bool skipLate = false) {
    State& s = state();
    const zoxqm_f64 to = s.now + seconds;
    for (;;) {
      size_t next = s.timers.size();
      for (size_t i = 0; i < s.timers.size(); ++i)
        if (s.timers[i].live && s.timers[i].due <= to &&
            (next == s.timers.size() || s.timers[i].due < s.timers[next].due))
          next = i;
      if (next == s.timers.size()) break;
      Timer& t = s.timers[next];
      s.now = std::max(s.now, t.due);
      t.due += t.interval;
      if (skipLate && to - t.due > 100 * t.interval) t.due = to;
      fireRouterTimer(t.timer);
      completeStopped();
    }
    s.now = to;
  }

  // The completions of the timers destroyed so far (outside any entry).
  static void completeStopped() {
    std::vector<RouterTimer*> done;
    done.swap(state().stopped);
    for (RouterTimer* t : done) completeRouterTimer(t);
  }

  // Timers running now.
  static size_t liveTimers() {
    size_t n = 0;
    for (const Timer& t : state().timers) n += t.live ? 1 : 0;
    return n;
  }

 private:
  struct Timer {
    RouterTimer* timer;
    zoxqm_f64 interval;
    zoxqm_f64 due;
    bool live;
  };
  struct State {
    zoxqm_f64 now = kStart;
    std::vector<Timer> timers;  // by event id - 1
    std::vector<RouterTimer*> stopped;
  };
  static State& state() {
    static State s;
    return s;
  }
  static zoxqm_f64 clock() { return state().now; }
  static zoxqm_status create(zoxqmEvent* event, zoxqm_f64 interval, RouterTimer* timer) {
    State& s = state();
    s.timers.push_back(Timer{timer, interval, s.now + interval, true});
    *event = static_cast<zoxqmEvent>(s.timers.size());
    return ZOXQM_OK;
  }
  static zoxqm_status destroy(zoxqmEvent event, RouterTimer* timer) {
    State& s = state();
    s.timers[static_cast<size_t>(event) - 1].live = false;
    s.stopped.push_back(timer);
    return ZOXQM_OK;
  }
  static zoxqm_status reset(zoxqmEvent event, zoxqm_f64 interval) {
    Timer& t = state().timers[static_cast<size_t>(event) - 1];
    t.interval = interval;
    t.due = state().now + interval;
    return ZOXQM_OK;
  }
  static constexpr RouterTimerOps kOps = {create, destroy, reset};
};
