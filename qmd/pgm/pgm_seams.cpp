// The daemon's real seams for the PGM engine: clocks, timers on the event
// manager's timer queue, the library's random source and the raw send
// primitive the daemon installs.
#include "qmd/pgm/pgm_seams.h"

#include <atomic>
#include <new>

#include "libqm/platform/sd_rand.h"
#include "libqm/platform/sd_time.h"
#include "libqm/runtime/evm.h"
#include "zoxqm/event.h"

namespace {

using RawSend = void (*)(zoxqm_ipaddr32, zoxqm_ipaddr32, const zoxqm_u8*, zoxqm_u32, bool);
std::atomic<RawSend> gRawSend{nullptr};

zoxqm_f64 realNow() {
  zoxqm_f64 t = 0;
  (void)_zoxqm_GetMonotonicTime(&t);  // cannot fail with an out value
  return t;
}

zoxqm_f64 realWallClock() {
  zoxqm_f64 t = 0;
  (void)_zoxqm_GetCurrentTimeAsDouble(&t);  // cannot fail with an out value
  return t;
}

void realSend(zoxqm_ipaddr32 interfaceAddress, zoxqm_ipaddr32 destination, const zoxqm_u8* packet,
              zoxqm_u32 length, bool routerAlert) {
  const RawSend send = gRawSend.load();
  if (send != nullptr) send(interfaceAddress, destination, packet, length, routerAlert);
}

struct RealTimer {
  zoxqmEvent event;
  PgmTimerFire fire;
  PgmTimerDone done;
  void* closure;
};

void onRealTimer(zoxqmEvent, zoxqmMsg, void* closure) {
  auto* t = static_cast<RealTimer*>(closure);
  t->fire(t->closure);
}

void onRealTimerDone(zoxqmEvent, void* closure) {
  auto* t = static_cast<RealTimer*>(closure);
  if (t->done != nullptr) t->done(t->closure);
  delete t;
}

PgmTimerHandle realStartTimer(zoxqm_f64 interval, PgmTimerFire fire, PgmTimerDone done,
                              void* closure) {
  auto* t = new (std::nothrow) RealTimer{0, fire, done, closure};
  if (t == nullptr) return nullptr;
  if (zoxqmEvent_CreateTimer(&t->event, ZOXQM_EVM_TIMER_QUEUE, onRealTimer, interval, t) !=
      ZOXQM_OK) {
    delete t;
    return nullptr;
  }
  return t;
}

void realStopTimer(PgmTimerHandle handle) {
  auto* t = static_cast<RealTimer*>(handle);
  // Destroy fails only for an event already gone; every timer is stopped
  // once, so that means its done never comes: run it here.
  if (zoxqmEvent_DestroyEx(t->event, onRealTimerDone) != ZOXQM_OK) onRealTimerDone(0, t);
}

zoxqm_u32 realRandom() {
  const auto hi = static_cast<zoxqm_u32>(_zoxqm_Rand());
  const auto lo = static_cast<zoxqm_u32>(_zoxqm_Rand());
  return (hi << 16) ^ lo;
}

const PgmSeams kRealSeams = {realNow,        realWallClock, realSend,
                             realStartTimer, realStopTimer, realRandom};
PgmSeams gInstalled{};
bool gHasInstalled = false;

}  // namespace

const PgmSeams& pgmSeams() { return gHasInstalled ? gInstalled : kRealSeams; }

void pgmInstallSeams(const PgmSeams* seams) {
  gHasInstalled = seams != nullptr;
  gInstalled = seams != nullptr ? *seams : PgmSeams{};
}

void pgmInstallRawSend(RawSend send) { gRawSend.store(send); }
