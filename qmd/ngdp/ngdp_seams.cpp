// The daemon's real seams: monotonic and wall clocks, the core's send primitive, timers
// on the event manager's timer queue and the shared random source.
#include "qmd/ngdp/ngdp_seams.h"

#include <new>

#include "libqm/platform/sd_rand.h"
#include "libqm/platform/sd_time.h"
#include "libqm/runtime/evm.h"
#include "zoxqm/event.h"

namespace {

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

void realSend(zoxqm_ipaddr32 interfaceAddress, zoxqm_ipport16 port, const void* header,
              zoxqm_u32 headerLength, const void* payload, zoxqm_u32 payloadLength,
              zoxqm_ipaddr32 destination, zoxqm_ipport16 destinationPort, bool useSendSocket) {
  const McastCore& core = mcastCore();
  if (core.sendDatagram == nullptr) return;
  core.sendDatagram(interfaceAddress, port, header, headerLength, payload, payloadLength,
                    destination, destinationPort, useSendSocket);
}

void realSendMany(zoxqm_ipaddr32 interfaceAddress, zoxqm_ipport16 port,
                  const McastOutDatagram* datagrams, zoxqm_u32 count) {
  const McastCore& core = mcastCore();
  if (core.sendDatagrams != nullptr) {
    core.sendDatagrams(interfaceAddress, port, datagrams, count);
    return;
  }
  for (zoxqm_u32 i = 0; i < count; ++i) {
    const McastOutDatagram& d = datagrams[i];
    realSend(interfaceAddress, port, d.header, d.headerLength, d.payload, d.payloadLength,
             d.destination, port, true);
  }
}

// An event-manager timer and the callbacks it runs.
struct RealTimer {
  zoxqmEvent event;
  NgdpTimerFire fire;
  NgdpTimerDone done;
  void* closure;
};

void onRealTimer(zoxqmEvent, zoxqmMsg, void* closure) {
  auto* t = static_cast<RealTimer*>(closure);
  t->fire(t->closure, realNow());
}

void onRealTimerDone(zoxqmEvent, void* closure) {
  auto* t = static_cast<RealTimer*>(closure);
  if (t->done != nullptr) t->done(t->closure);
  delete t;
}

NgdpTimerHandle realStartTimer(zoxqm_f64 interval, NgdpTimerFire fire, NgdpTimerDone done,
                               void* closure, const char** error) {
  auto* t = new (std::nothrow) RealTimer{0, fire, done, closure};
  if (t == nullptr) {
    if (error != nullptr) *error = zoxqmStatus_GetText(ZOXQM_NO_MEMORY);
    return nullptr;
  }
  const zoxqm_status s =
      zoxqmEvent_CreateTimer(&t->event, ZOXQM_EVM_TIMER_QUEUE, onRealTimer, interval, t);
  if (s != ZOXQM_OK) {
    if (error != nullptr) *error = zoxqmStatus_GetText(s);
    delete t;
    return nullptr;
  }
  return t;
}

void realStopTimer(NgdpTimerHandle handle) {
  auto* t = static_cast<RealTimer*>(handle);
  // Destroy can only fail for an event already gone, which never happens
  // here: every timer is stopped once.
  if (zoxqmEvent_DestroyEx(t->event, onRealTimerDone) != ZOXQM_OK) onRealTimerDone(0, t);
}

zoxqm_u32 realRandom() {
  // Two draws of the shared generator (31 bits each) make 32.
  const auto hi = static_cast<zoxqm_u32>(_zoxqm_Rand());
  const auto lo = static_cast<zoxqm_u32>(_zoxqm_Rand());
  return (hi << 16) ^ lo;
}

const NgdpSeams kRealSeams = {realNow,    realSend,     realStartTimer, realStopTimer,
                              realRandom, realSendMany, realWallClock};
NgdpSeams gInstalled{};
bool gHasInstalled = false;

}  // namespace

const NgdpSeams& ngdpSeams() { return gHasInstalled ? gInstalled : kRealSeams; }

void ngdpInstallSeams(const NgdpSeams* seams) {
  gHasInstalled = seams != nullptr;
  gInstalled = seams != nullptr ? *seams : NgdpSeams{};
}
