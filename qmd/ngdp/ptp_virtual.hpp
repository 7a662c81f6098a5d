// Tests and fuzzing: virtual time for the point-to-point sessions. Timers
// fire only when the test moves the clock on, in the order they are due.
#pragma once

#include <cstddef>
#include <vector>

#include "qmd/ngdp/ptp_common.h"

class PtpVirtualTimers {
 public:
  struct Started {
    double at;
    double interval;
  };

  PtpVirtualTimers() {
    current() = this;
    ops_.start = [](zoxqm_f64 interval, NgdpTimerFire fire, NgdpTimerDone done, void* closure) {
      return current()->start(interval, fire, done, closure);
    };
    ops_.stop = [](zoxqm_u64 id) { current()->stop(id); };
    ngdpInstallPtpTimers(&ops_);
  }
  ~PtpVirtualTimers() {
    ngdpInstallPtpTimers(nullptr);
    current() = nullptr;
  }
  PtpVirtualTimers(const PtpVirtualTimers&) = delete;
  PtpVirtualTimers& operator=(const PtpVirtualTimers&) = delete;

  double now() const { return now_; }
  std::size_t live() const { return timers_.size(); }
  const std::vector<Started>& started() const { return started_; }

  // Fires every timer due up to `t`, in order, moving the clock with them.
  void advanceTo(double t) {
    for (;;) {
      std::size_t best = timers_.size();
      for (std::size_t i = 0; i < timers_.size(); ++i) {
        if (timers_[i].due <= t + 1e-9 &&
            (best == timers_.size() || timers_[i].due < timers_[best].due))
          best = i;
      }
      if (best == timers_.size()) break;
      Timer t0 = timers_[best];
      now_ = t0.due;
      firing_ = t0.id;
      stoppedWhileFiring_ = false;
      t0.fire(t0.closure, t0.id);
      firing_ = 0;
      if (stoppedWhileFiring_) {
        t0.done(t0.closure);
        continue;
      }
      for (Timer& x : timers_) {
        if (x.id == t0.id) x.due += x.interval;
      }
    }
    if (t > now_) now_ = t;
  }
  void advanceBy(double seconds) { advanceTo(now_ + seconds); }

 private:
  struct Timer {
    zoxqm_u64 id;
    double due;
    double interval;
    NgdpTimerFire fire;
    NgdpTimerDone done;
    void* closure;
  };
  static PtpVirtualTimers*& current() {
    static PtpVirtualTimers* c = nullptr;
    return c;
  }
  zoxqm_u64 start(double interval, NgdpTimerFire fire, NgdpTimerDone done, void* closure) {
    started_.push_back({now_, interval});
    timers_.push_back({next_, now_ + interval, interval, fire, done, closure});
    return next_++;
  }
  void stop(zoxqm_u64 id) {
    for (std::size_t i = 0; i < timers_.size(); ++i) {
      if (timers_[i].id != id) continue;
      Timer t = timers_[i];
      timers_.erase(timers_.begin() + static_cast<std::ptrdiff_t>(i));
      // As on the event manager: a timer stopped from its own callback is
      // done once the callback has returned.
      if (id == firing_) {
        stoppedWhileFiring_ = true;
      } else {
        t.done(t.closure);
      }
      return;
    }
  }

  NgdpPtpTimers ops_{};
  std::vector<Timer> timers_;
  std::vector<Started> started_;
  double now_ = 0;
  zoxqm_u64 next_ = 1;
  zoxqm_u64 firing_ = 0;
  bool stoppedWhileFiring_ = false;
};
