// Router timers: every timer of the routing engine goes through this
// wrapper, which ties it to its instance. The record holds a reference on
// the instance until the library timer's completion has run, the firing
// enters the router manager with that instance, and a timer stopped while
// its firing was already queued calls nothing.
//
// startTimer and stopTimer run inside an entry (the lock held). Under -idle
// no timer is made.
#pragma once

#include "qmd/router/router_manager.h"
#include "zoxqm/types.h"

typedef void (*RouterTimerCallback)(void* closure);

struct RouterTimer {
  zoxqmEvent event = 0;  // the library timer
  RouterTimerCallback callback = nullptr;
  void* closure = nullptr;
  RouterInstance* instance = nullptr;
  bool active = false;
  const char* file = nullptr;  // last start or stop
  int line = 0;
};

// Starts a timer of the current instance into *slot (which must be empty).
void startTimer(RouterTimer** slot, RouterTimerCallback callback, void* closure, const char* file,
                int line, zoxqm_f64 interval);
// Stops the timer in *slot (nothing when empty) and empties the slot.
void stopTimer(RouterTimer** slot, const char* file, int line);
// A running timer's new interval.
void resetTimer(RouterTimer* timer, zoxqm_f64 interval);

// How timers are made: the library by default; a test installs its own to
// drive router time. create returns ZOXQM_OK with the event; destroy runs
// the completion (at once or after a running firing).
struct RouterTimerOps {
  zoxqm_status (*create)(zoxqmEvent* event, zoxqm_f64 interval, RouterTimer* timer);
  zoxqm_status (*destroy)(zoxqmEvent event, RouterTimer* timer);
  zoxqm_status (*reset)(zoxqmEvent event, zoxqm_f64 interval);
};
void setRouterTimerOps(const RouterTimerOps* ops);  // NULL: the library's
// The wrapper a timer's firing runs, and the completion of its destroy.
void fireRouterTimer(RouterTimer* timer);
void completeRouterTimer(RouterTimer* timer);
// The time of day in seconds as the routing engine reads it (incarnation
// stamps, the manager's start); a test installs its own clock (NULL: the
// library's).
zoxqm_f64 routerNow();
void setRouterClock(zoxqm_f64 (*clock)());
// Timers made since start (tests: none under -idle).
zoxqm_u64 routerTimersCreated();
