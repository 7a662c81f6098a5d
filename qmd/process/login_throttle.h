// Slowing of failed log-ins, per client address: after a few failures from
// one address, that address's further attempts are checked only after a
// delay that doubles with each failure, up to a bound. Other addresses are
// never delayed by it.
//
// The caller asks `admit` when an attempt arrives and gets the time at
// which it may check the credentials. The caller waits for that time
// without holding a thread (a timer), so nobody else waits with it.
// Attempts that arrive together from one address are spaced out: each one
// admitted while the address is being slowed counts as a failure until the
// caller says it is done, so a burst cannot have its guesses checked at
// once. An attempt whose turn would come later than `maxWait` is refused
// unchecked: a client gives up before then anyway, and the address's queue
// stays short.
//
// Memory is bounded: at most `maxAddresses` addresses are kept; an address
// quiet for `forgetAfter` is forgotten, and past the bound the one seen
// least recently goes. A success forgets the address's failures.
//
// Every call may be made from any thread (one lock of its own, taken under
// no other and holding none).
#pragma once

#include <stddef.h>

#include <chrono>
#include <mutex>
#include <unordered_map>

#include "zoxqm/types.h"

struct LoginThrottleSettings {
  zoxqm_u32 freeFailures = 3;  // failures in a row before attempts wait
  std::chrono::steady_clock::duration firstDelay = std::chrono::milliseconds(500);
  std::chrono::steady_clock::duration maxDelay = std::chrono::seconds(8);
  std::chrono::steady_clock::duration maxWait = std::chrono::seconds(20);
  std::chrono::steady_clock::duration forgetAfter = std::chrono::minutes(15);
  size_t maxAddresses = 4096;
};

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  using Settings = LoginThrottleSettings;
  // The daemon's settings: the defaults, with the delays at the test scale
  // of protocol intervals (libqm/platform/test_time_scale.h).
  static Settings daemonSettings();

  struct Admission {
    bool refused = false;  // refuse the attempt unchecked
    bool counted = false;  // `done` is owed once the attempt is over
    Clock::time_point checkAt{};
  };

  explicit LoginThrottle(const Settings& settings = Settings());
  LoginThrottle(const LoginThrottle&) = delete;
  LoginThrottle& operator=(const LoginThrottle&) = delete;

  // An attempt from `address` (network order) arrives at `now`.
  Admission admit(zoxqm_ipaddr32 address, Clock::time_point now);
  // An attempt that `admit` counted is over (checked, or abandoned).
  void done(zoxqm_ipaddr32 address);
  // A check failed: the address's failures in a row, this one included;
  // `nextDelay` (may be NULL) gets the delay its next attempt waits.
  zoxqm_u32 failed(zoxqm_ipaddr32 address, Clock::time_point now, Clock::duration* nextDelay);
  // A check succeeded: the address's failures are forgotten.
  void succeeded(zoxqm_ipaddr32 address);

  // The wait that `failures` failures in a row impose on the next attempt.
  Clock::duration delayAfter(zoxqm_u32 failures) const;
  size_t addressCount() const;
  const Settings& settings() const { return settings_; }

 private:
  struct Entry {
    zoxqm_u32 failures = 0;
    zoxqm_u32 inFlight = 0;         // admitted while slowed, not done yet
    Clock::time_point lastCheck{};  // the turn of the last admitted attempt
    Clock::time_point lastSeen{};
  };
  Entry* find(zoxqm_ipaddr32 address, Clock::time_point now);
  Entry& claim(zoxqm_ipaddr32 address, Clock::time_point now);

  const Settings settings_;
  mutable std::mutex mutex_;
  std::unordered_map<zoxqm_ipaddr32, Entry> entries_;  // under mutex_
};
