/*
 * Keeps a table of failing addresses and computes from it when each log-in attempt may be checked.
 * Only a failure creates an entry, so an address without one is admitted at once and leaves no
 * trace. Admission reserves a turn by moving lastCheck forward and counting the attempt in flight;
 * the caller then reports the result and, for a counted attempt, calls done. The private helpers
 * expect mutex_ to be held already.
 */
#include "qmd/process/login_throttle.h"

#include <algorithm>

#include "libqm/platform/test_time_scale.h"

namespace {

LoginThrottle::Clock::duration scaled(LoginThrottle::Clock::duration d) {
  const zoxqm_f64 seconds = std::chrono::duration<zoxqm_f64>(d).count();
  return std::chrono::duration_cast<LoginThrottle::Clock::duration>(
      std::chrono::duration<zoxqm_f64>(_zoxqm_TestScaled(seconds)));
}

}  // namespace

LoginThrottle::Settings LoginThrottle::daemonSettings() {
  Settings s;
  s.firstDelay = scaled(s.firstDelay);
  s.maxDelay = scaled(s.maxDelay);
  s.maxWait = scaled(s.maxWait);
  return s;
}

LoginThrottle::LoginThrottle(const Settings& settings) : settings_(settings) {
  entries_.reserve(std::min<size_t>(settings_.maxAddresses, 256));
}

LoginThrottle::Clock::duration LoginThrottle::delayAfter(zoxqm_u32 failures) const {
  if (failures < settings_.freeFailures) return Clock::duration::zero();
  Clock::duration d = settings_.firstDelay;
  // With the defaults, 3 failures give 500 ms, 4 give 1 s and 7 give 8 s. Stopping at maxDelay
  // also keeps a huge count from overflowing the duration.
  for (zoxqm_u32 i = settings_.freeFailures; i < failures && d < settings_.maxDelay; ++i) d *= 2;
  return std::min(d, settings_.maxDelay);
}

LoginThrottle::Entry* LoginThrottle::find(zoxqm_ipaddr32 address, Clock::time_point now) {
  auto it = entries_.find(address);
  if (it == entries_.end()) return nullptr;
  Entry& e = it->second;
  if (now - e.lastSeen >= settings_.forgetAfter) {
    // Quiet long enough: its failures are forgotten, and so is any
    // attempt whose end was never reported.
    e.failures = 0;
    e.inFlight = 0;
  }
  return &e;
}

LoginThrottle::Entry& LoginThrottle::claim(zoxqm_ipaddr32 address, Clock::time_point now) {
  if (Entry* e = find(address, now)) return *e;
  // Quiet entries go first; only if the table is still full is the least recently seen one
  // evicted, even with attempts in flight.
  if (entries_.size() >= settings_.maxAddresses) {
    for (auto it = entries_.begin(); it != entries_.end();)
      it = now - it->second.lastSeen >= settings_.forgetAfter ? entries_.erase(it) : std::next(it);
  }
  if (entries_.size() >= settings_.maxAddresses) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(), [](auto& a, auto& b) {
      return a.second.lastSeen < b.second.lastSeen;
    });
    entries_.erase(oldest);
  }
  Entry& e = entries_[address];
  e.lastSeen = now;
  return e;
}

LoginThrottle::Admission LoginThrottle::admit(zoxqm_ipaddr32 address, Clock::time_point now) {
  std::lock_guard<std::mutex> hold(mutex_);
  Admission a;
  a.checkAt = now;
  Entry* e = find(address, now);
  if (e == nullptr) return a;
  // Attempts in flight count as failures: with 3 failures, a burst gets turns at 0.5, 1.5, 3.5,
  // 7.5 and 15.5 s.
  const Clock::duration delay = delayAfter(e->failures + e->inFlight);
  if (delay == Clock::duration::zero()) return a;
  const Clock::time_point at = std::max(now, e->lastCheck + delay);
  e->lastSeen = now;
  // A refusal leaves lastCheck and inFlight alone, so refused attempts don't push later turns
  // back.
  if (at - now > settings_.maxWait) {
    a.refused = true;
    return a;
  }
  e->lastCheck = at;
  ++e->inFlight;
  a.counted = true;
  a.checkAt = at;
  return a;
}

void LoginThrottle::done(zoxqm_ipaddr32 address) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = entries_.find(address);
  // The entry may have been evicted or reset since admission; the test keeps the unsigned count
  // from wrapping.
  if (it != entries_.end() && it->second.inFlight > 0) --it->second.inFlight;
}

zoxqm_u32 LoginThrottle::failed(zoxqm_ipaddr32 address, Clock::time_point now,
                                Clock::duration* nextDelay) {
  std::lock_guard<std::mutex> hold(mutex_);
  Entry& e = claim(address, now);
  if (e.failures < UINT32_MAX) ++e.failures;
  e.lastSeen = now;
  // The next attempt's wait runs from the latest failure.
  e.lastCheck = std::max(e.lastCheck, now);
  if (nextDelay != nullptr) *nextDelay = delayAfter(e.failures);
  return e.failures;
}

void LoginThrottle::succeeded(zoxqm_ipaddr32 address) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = entries_.find(address);
  if (it == entries_.end()) return;
  // With attempts still in flight the entry stays, so their done calls and reserved turns still
  // count.
  if (it->second.inFlight == 0)
    entries_.erase(it);
  else
    it->second.failures = 0;
}

size_t LoginThrottle::addressCount() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return entries_.size();
}
