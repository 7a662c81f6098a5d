// The daemon's real seams for the PGM engine: clocks, timers on the event
// manager's timer queue, the library's random source and the raw send
// primitive the daemon installs.
#include "qmd/pgm/pgm_seams.h"

#include <atomic>
#include <cstring>
#include <new>

#include "libqm/platform/sd_rand.h"
#include "libqm/platform/sd_time.h"
#include "libqm/runtime/evm.h"
#include "qmd/pgm/pgm_packet.h"
#include "zoxqm/event.h"

namespace {

// Sends, timers, clocks and random draws reach the engine through a table of function pointers,
// either the built-in one or an installed copy. The built-in sends go on to these two pointers,
// and while a pointer is null its packets are dropped silently.
std::atomic<PgmRawSend> gRawSend{nullptr};
std::atomic<PgmRawSendMany> gRawSendMany{nullptr};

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
  // Loaded once into a local, so the pointer tested is the one called even if another thread
  // stores a new one in between.
  const PgmRawSend send = gRawSend.load();
  if (send != nullptr) send(interfaceAddress, destination, packet, length, routerAlert);
}

void realSendMany(zoxqm_ipaddr32 interfaceAddress, zoxqm_ipaddr32 destination,
                  const PgmOutPacket* packets, zoxqm_u32 count, bool routerAlert) {
  const PgmRawSendMany send = gRawSendMany.load();
  if (send != nullptr) send(interfaceAddress, destination, packets, count, routerAlert);
}

// Owned by the event from creation until onRealTimerDone deletes it; its address doubles as the
// handle given to the caller.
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

// On failure neither callback runs, so the closure stays the caller's to free; pgmStartTimer
// relies on this when it deletes its slot after a null handle.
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

// The shift keeps only the low 16 bits of the first draw, and the XOR folds in the whole second
// one: 0x12345 and 0x1ABCD give 0x23450000 ^ 0x0001ABCD = 0x2344ABCD.
zoxqm_u32 realRandom() {
  const auto hi = static_cast<zoxqm_u32>(_zoxqm_Rand());
  const auto lo = static_cast<zoxqm_u32>(_zoxqm_Rand());
  return (hi << 16) ^ lo;
}

// Filled by position, so the order must follow PgmSeams; the two clocks share a signature and
// would swap without a compile error.
const PgmSeams kRealSeams = {realNow,        realWallClock, realSend,  realSendMany,
                             realStartTimer, realStopTimer, realRandom};
PgmSeams gInstalled{};
bool gHasInstalled = false;

}  // namespace

const PgmSeams& pgmSeams() { return gHasInstalled ? gInstalled : kRealSeams; }

void pgmInstallSeams(const PgmSeams* seams) {
  gHasInstalled = seams != nullptr;
  gInstalled = seams != nullptr ? *seams : PgmSeams{};
}

void pgmInstallRawSend(PgmRawSend send, PgmRawSendMany sendMany) {
  gRawSend.store(send);
  gRawSendMany.store(sendMany);
}

// With the real seams the batch branch is the one taken, so a null sendMany drops these packets
// even when a single send is installed.
void pgmSeamsSendPackets(const PgmSeams& seams, zoxqm_ipaddr32 interfaceAddress,
                         zoxqm_ipaddr32 destination, const PgmOutPacket* packets, zoxqm_u32 count,
                         bool routerAlert) {
  if (count == 0) return;
  if (seams.sendPackets != nullptr) {
    seams.sendPackets(interfaceAddress, destination, packets, count, routerAlert);
    return;
  }
  for (zoxqm_u32 i = 0; i < count; ++i) {
    const PgmOutPacket& p = packets[i];
    // A packet without payload already lies whole in its header bytes and needs no copy.
    if (p.payloadLength == 0) {
      seams.sendPacket(interfaceAddress, destination, p.header, p.headerLength, routerAlert);
      continue;
    }
    // Rebuilt for each packet, so sendPacket must not keep the pointer after it returns. A 40-byte
    // header with 1000 bytes of payload puts the payload at offset 40 and sends 1040 bytes.
    zoxqm_u8 whole[kPgmFragmentHeader + kPgmBatchLimit];
    if (p.headerLength + p.payloadLength > sizeof whole) continue;  // never built that long
    std::memcpy(whole, p.header, p.headerLength);
    std::memcpy(whole + p.headerLength, p.payload, p.payloadLength);
    seams.sendPacket(interfaceAddress, destination, whole, p.headerLength + p.payloadLength,
                     routerAlert);
  }
}
