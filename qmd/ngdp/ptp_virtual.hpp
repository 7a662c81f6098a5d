// Tests and fuzzing: the NGDP seams in virtual time. Timers fire only when
// the test moves the clock on, in the order they are due; datagrams go to
// the core's send primitive (the test core records them); random draws
// come from a fixed sequence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "qmd/daemon/mcast_module.h"
#include "qmd/ngdp/ngdp_seams.h"

class PtpVirtualTimers {
 public:
  struct Started {
    double at;
    double interval;
  };

  PtpVirtualTimers() {
    current() = this;
    NgdpSeams seams{};
    seams.now = [] { return current()->now_; };
    seams.send = [](zoxqm_ipaddr32 interfaceAddress, zoxqm_ipport16 port, const void* header,
                    zoxqm_u32 headerLength, const void* payload, zoxqm_u32 payloadLength,
                    zoxqm_ipaddr32 destination, bool useSendSocket) {
      const McastCore& core = mcastCore();
      if (core.sendDatagram != nullptr)
        core.sendDatagram(interfaceAddress, port, header, headerLength, payload, payloadLength,
                          destination, useSendSocket);
    };
    seams.startTimer = [](zoxqm_f64 interval, NgdpTimerFire fire, NgdpTimerDone done, void* closure,
                          const char**) -> NgdpTimerHandle {
      return current()->start(interval, fire, done, closure);
    };
    seams.stopTimer = [](NgdpTimerHandle h) { current()->stop(h); };
    seams.random = [] { return current()->random_ = current()->random_ * 1103515245u + 12345u; };
    ngdpInstallSeams(&seams);
  }
  ~PtpVirtualTimers() {
    ngdpInstallSeams(nullptr);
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
      const Timer fired = timers_[best];
      now_ = fired.due;
      firing_ = fired.id;
      stoppedWhileFiring_ = false;
      fired.fire(fired.closure);
      firing_ = 0;
      if (stoppedWhileFiring_) {
        if (fired.done != nullptr) fired.done(fired.closure);
        continue;
      }
      for (Timer& x : timers_) {
        if (x.id == fired.id) x.due += x.interval;
      }
    }
    if (t > now_) now_ = t;
  }
  void advanceBy(double seconds) { advanceTo(now_ + seconds); }

 private:
  struct Timer {
    std::uintptr_t id;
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
  NgdpTimerHandle start(double interval, NgdpTimerFire fire, NgdpTimerDone done, void* closure) {
    started_.push_back({now_, interval});
    timers_.push_back({next_, now_ + interval, interval, fire, done, closure});
    return reinterpret_cast<NgdpTimerHandle>(next_++);
  }
  void stop(NgdpTimerHandle handle) {
    const auto id = reinterpret_cast<std::uintptr_t>(handle);
    for (std::size_t i = 0; i < timers_.size(); ++i) {
      if (timers_[i].id != id) continue;
      const Timer t = timers_[i];
      timers_.erase(timers_.begin() + static_cast<std::ptrdiff_t>(i));
      // As on the event manager: a timer stopped from its own callback is
      // done once the callback has returned.
      if (id == firing_) {
        stoppedWhileFiring_ = true;
      } else if (t.done != nullptr) {
        t.done(t.closure);
      }
      return;
    }
  }

  std::vector<Timer> timers_;
  std::vector<Started> started_;
  double now_ = 0;
  std::uintptr_t next_ = 1;
  std::uintptr_t firing_ = 0;
  bool stoppedWhileFiring_ = false;
  zoxqm_u32 random_ = 1;
};

#include "qmd/ngdp/endpoint.h"

// One payload through the outbound point-to-point endpoint of `port`, as the
// packing's flush hands it over (the tables locked around the call).
inline zoxqm_status ptpSendPayload(zoxqm_ipport16 port, _zoxqmBuffer buffer, zoxqm_u32 length,
                                   zoxqm_ipaddr32 localId, zoxqm_ipaddr32 destination) {
  ngdpLockEndpoints();
  NgdpEndpoint* e = nullptr;
  zoxqm_status s = ngdpFindEndpoint(port, 0, NGDP_OUTBOUND_POINT_TO_POINT, &e);
  if (s == ZOXQM_OK && e == nullptr) s = ZOXQM_INVALID_ARG;
  if (s == ZOXQM_OK) s = ngdpSendUnicast(e, buffer, 0, length, 0, localId, destination);
  ngdpUnlockEndpoints();
  return s;
}
