// The timer list and its rules: order, leap correction, expiry and the
// late-timer catch-up. The clock is the caller's, so the rules run the same
// against the monotonic clock of the timer thread and a test's own clock.
#include <cmath>
#include <cstdint>

#include "libqm/runtime/evm.h"

namespace {

// Latest deadline first; equal deadlines put the higher address first, so
// the lower address sits nearer the end and fires first.
int CompareTimers(const void* a, const void* b) {
  const auto* ea = static_cast<const __zoxqmEvent*>(a);
  const auto* eb = static_cast<const __zoxqmEvent*>(b);
  const double xa = ea->spec.timer.expire;
  const double xb = eb->spec.timer.expire;
  if (xa > xb) return -1;
  if (xa < xb) return 1;
  const auto pa = reinterpret_cast<uintptr_t>(a);
  const auto pb = reinterpret_cast<uintptr_t>(b);
  return pa > pb ? -1 : (pa < pb ? 1 : 0);
}

_zoxqmEvent At(const _zoxqmEvmTimers* t, zoxqm_u32 i) {
  return static_cast<_zoxqmEvent>(t->timers->a[i]);
}

}  // namespace

extern "C" {

zoxqm_f64 _zoxqmEvmTimers_LeapCheck(_zoxqmEvmTimers* t, zoxqm_f64 now) {
  if (t->last_now_set) {
    const double diff = now - t->last_now;
    if (std::fabs(diff) >= ZOXQM_EVM_CLOCK_LEAP && t->timers != nullptr) {
      // Moving every deadline by the same amount keeps the order.
      for (zoxqm_u32 i = 0; i < t->timers->nU; ++i) At(t, i)->spec.timer.expire += diff;
    }
  }
  t->last_now = now;
  t->last_now_set = ZOXQM_TRUE;
  return now;
}

zoxqm_status _zoxqmEvmTimers_Place(_zoxqmEvmTimers* t, _zoxqmEvent ev, zoxqm_bool* earliest) {
  if (t->timers == nullptr) {
    t->timers = _zoxqmDpa_Create(16);
    if (t->timers == nullptr) return ZOXQM_NO_MEMORY;
  }
  if (!_zoxqmDpa_AddOrdered(t->timers, ev, CompareTimers)) return ZOXQM_NO_MEMORY;
  _zoxqmObjectId_Retain(ev);
  if (earliest != nullptr) *earliest = At(t, t->timers->nU - 1) == ev ? ZOXQM_TRUE : ZOXQM_FALSE;
  return ZOXQM_OK;
}

zoxqm_status _zoxqmEvmTimers_Remove(_zoxqmEvmTimers* t, _zoxqmEvent ev) {
  if (t->timers == nullptr) return ZOXQM_INVALID_ARG;
  const zoxqm_i32 i = _zoxqmDpa_FindOrdered(t->timers, ev, CompareTimers);
  if (i < 0 || At(t, static_cast<zoxqm_u32>(i)) != ev) return ZOXQM_INVALID_ARG;
  _zoxqmDpa_RemoveIndexOrdered(t->timers, i);
  _zoxqmObjectId_ReleaseEx(ev, ZOXQM_FALSE);
  return ZOXQM_OK;
}

zoxqm_f64 _zoxqmEvmTimers_WaitTime(const _zoxqmEvmTimers* t, zoxqm_f64 now) {
  if (t->timers == nullptr || t->timers->nU == 0) return ZOXQM_EVM_MAX_TIMER_WAIT;
  const double wait = At(t, t->timers->nU - 1)->spec.timer.expire - now;
  return wait > ZOXQM_EVM_MAX_TIMER_WAIT ? ZOXQM_EVM_MAX_TIMER_WAIT : wait;
}

zoxqm_u32 _zoxqmEvmTimers_TakeDue(_zoxqmEvmTimers* t, zoxqm_f64 now, _zoxqmEvent* out,
                                  zoxqm_u32 max) {
  if (t->timers == nullptr) return 0;
  zoxqm_u32 n = 0;
  while (n < max && t->timers->nU > 0) {
    _zoxqmEvent ev = At(t, t->timers->nU - 1);
    auto& tm = ev->spec.timer;
    if (tm.expire > now) break;
    t->timers->nU -= 1;  // the last element: no shifting
    t->timers->a[t->timers->nU] = nullptr;
    // A timer far behind (its queue was not dispatched for a long time)
    // restarts from now instead of firing through every missed interval.
    if (tm.expire + ZOXQM_EVM_LATE_INTERVALS * tm.interval < now)
      tm.expire = now + tm.interval;
    else
      tm.expire += tm.interval;
    out[n++] = ev;
  }
  return n;
}

void _zoxqmEvmTimers_Clear(_zoxqmEvmTimers* t) {
  if (t->timers != nullptr) {
    for (zoxqm_u32 i = 0; i < t->timers->nU; ++i) _zoxqmObjectId_ReleaseEx(At(t, i), ZOXQM_FALSE);
    _zoxqmDpa_Destroy(t->timers);
  }
  t->timers = nullptr;
  t->last_now_set = ZOXQM_FALSE;
  t->last_now = 0;
}

}  // extern "C"
