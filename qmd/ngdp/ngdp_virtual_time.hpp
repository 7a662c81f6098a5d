// Tests and fuzzing: NGDP in virtual time. Installs seams whose clock moves
// only when advance() says so, whose timers fire inside advance() in due
// order, whose sends are recorded, and whose random draws come from a
// seeded generator. The wall clock follows the monotonic one, unless
// stepWallClock() moved it (as an administrator or a time daemon would).
// One instance at a time.
#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "qmd/ngdp/ngdp_seams.h"

class NgdpVirtualTime {
 public:
  struct Datagram {
    zoxqm_ipaddr32 interfaceAddress;
    zoxqm_ipport16 port;  // the service port: whose socket sends it
    zoxqm_ipaddr32 destination;
    zoxqm_ipport16 destinationPort;
    bool useSendSocket;
    zoxqm_f64 time;
    std::string bytes;
  };

  explicit NgdpVirtualTime(zoxqm_u32 seed = 1) : random_(seed) {
    current() = this;
    NgdpSeams seams{};
    seams.now = [] { return current()->now(); };
    seams.wallClock = [] {
      NgdpVirtualTime* vt = current();
      std::lock_guard<std::mutex> hold(vt->lock_);
      return vt->clock_ + vt->wallOffset_;
    };
    seams.send = record;
    seams.sendMany = [](zoxqm_ipaddr32 iface, zoxqm_ipport16 port,
                        const McastOutDatagram* datagrams, zoxqm_u32 count) {
      {
        NgdpVirtualTime* vt = current();
        std::lock_guard<std::mutex> hold(vt->lock_);
        vt->batches.push_back(count);
      }
      for (zoxqm_u32 i = 0; i < count; ++i) {
        const McastOutDatagram& d = datagrams[i];
        record(iface, port, d.header, d.headerLength, d.payload, d.payloadLength, d.destination,
               port, true);
      }
    };
    seams.startTimer = [](zoxqm_f64 interval, NgdpTimerFire fire, NgdpTimerDone done, void* closure,
                          const char** error) -> NgdpTimerHandle {
      NgdpVirtualTime* vt = current();
      if (vt->failTimers) {
        if (error != nullptr) *error = "refused by the test";
        return nullptr;
      }
      std::lock_guard<std::mutex> hold(vt->lock_);
      auto* t = new Timer{vt->clock_ + std::max(interval, 1e-6),
                          std::max(interval, 1e-6),
                          fire,
                          done,
                          closure,
                          vt->nextId_++};
      vt->timers_[t->id] = t;
      return t;
    };
    seams.stopTimer = [](NgdpTimerHandle handle) {
      NgdpVirtualTime* vt = current();
      auto* t = static_cast<Timer*>(handle);
      {
        std::lock_guard<std::mutex> hold(vt->lock_);
        t->stopped = true;
        vt->timers_.erase(t->id);
        if (t->firing) return;  // done follows the running fire
      }
      if (t->done != nullptr) t->done(t->closure);
      delete t;
    };
    seams.random = [] {
      NgdpVirtualTime* vt = current();
      std::lock_guard<std::mutex> hold(vt->lock_);
      return static_cast<zoxqm_u32>(vt->random_());
    };
    ngdpInstallSeams(&seams);
  }
  ~NgdpVirtualTime() {
    ngdpInstallSeams(nullptr);
    // Timers still armed belong to sessions already gone or leaked: free
    // the records only.
    for (auto& [id, t] : timers_) delete t;
    current() = nullptr;
  }
  NgdpVirtualTime(const NgdpVirtualTime&) = delete;
  NgdpVirtualTime& operator=(const NgdpVirtualTime&) = delete;

  static NgdpVirtualTime*& current() {
    static NgdpVirtualTime* c = nullptr;
    return c;
  }

  zoxqm_f64 now() {
    std::lock_guard<std::mutex> hold(lock_);
    return clock_;
  }

  // Moves the clock by `seconds`, firing every timer that falls due on the
  // way, in order of its due time.
  void advance(zoxqm_f64 seconds) {
    std::unique_lock<std::mutex> hold(lock_);
    const zoxqm_f64 target = clock_ + seconds;
    for (;;) {
      Timer* next = nullptr;
      for (auto& [id, t] : timers_) {
        if (t->due <= target && (next == nullptr || t->due < next->due)) next = t;
      }
      if (next == nullptr) break;
      clock_ = std::max(clock_, next->due);
      next->due += next->interval;
      next->firing = true;
      const zoxqm_f64 firedAt = clock_;
      hold.unlock();
      next->fire(next->closure, firedAt);
      hold.lock();
      next->firing = false;
      if (next->stopped) {
        hold.unlock();
        if (next->done != nullptr) next->done(next->closure);
        delete next;
        hold.lock();
      }
    }
    clock_ = target;
  }

  // Steps the wall clock by `seconds` (back when negative); the monotonic
  // clock and the timers go on as before.
  void stepWallClock(zoxqm_f64 seconds) {
    std::lock_guard<std::mutex> hold(lock_);
    wallOffset_ += seconds;
  }

  // The armed timers.
  size_t timerCount() {
    std::lock_guard<std::mutex> hold(lock_);
    return timers_.size();
  }

  std::vector<Datagram> takeSent() {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<Datagram> out;
    out.swap(sent);
    return out;
  }

  // The sizes of the batches sent through sendMany, in order.
  std::vector<zoxqm_u32> takeBatches() {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<zoxqm_u32> out;
    out.swap(batches);
    return out;
  }

  std::vector<Datagram> sent;
  std::vector<zoxqm_u32> batches;
  bool failTimers = false;

 private:
  static void record(zoxqm_ipaddr32 iface, zoxqm_ipport16 port, const void* header,
                     zoxqm_u32 headerLength, const void* payload, zoxqm_u32 payloadLength,
                     zoxqm_ipaddr32 destination, zoxqm_ipport16 destinationPort,
                     bool useSendSocket) {
    std::string d(static_cast<const char*>(header), headerLength);
    if (payload != nullptr) d.append(static_cast<const char*>(payload), payloadLength);
    NgdpVirtualTime* vt = current();
    std::lock_guard<std::mutex> hold(vt->lock_);
    vt->sent.push_back(
        {iface, port, destination, destinationPort, useSendSocket, vt->clock_, std::move(d)});
  }

  struct Timer {
    zoxqm_f64 due;
    zoxqm_f64 interval;
    NgdpTimerFire fire;
    NgdpTimerDone done;
    void* closure;
    zoxqm_u64 id;
    bool stopped = false;
    bool firing = false;
  };
  std::mutex lock_;
  zoxqm_f64 clock_ = 1.0e9;
  zoxqm_f64 wallOffset_ = 0;
  zoxqm_u64 nextId_ = 1;
  std::map<zoxqm_u64, Timer*> timers_;
  std::mt19937 random_;
};
