// Timers, control packets and session removal of the point-to-point roles.
#include "qmd/ngdp/ptp_common.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstdlib>

#include "libqm/platform/derror.h"
#include "libqm/runtime/evm.h"
#include "qmd/daemon/mcast_module.h"
#include "qmd/ngdp/packet.h"
#include "qmd/ngdp/ring.h"
#include "zoxqm/event.h"

namespace {

// --- The event manager's timers ----------------------------------------------

struct EvmTimer {
  NgdpTimerFire fire;
  NgdpTimerDone done;
  void* closure;
};

void onEvmTimer(zoxqmEvent event, zoxqmMsg, void* closure) {
  auto* t = static_cast<EvmTimer*>(closure);
  t->fire(t->closure, event);
}

void onEvmTimerGone(zoxqmEvent, void* closure) {
  auto* t = static_cast<EvmTimer*>(closure);
  t->done(t->closure);
  delete t;
}

zoxqm_u64 evmStart(zoxqm_f64 interval, NgdpTimerFire fire, NgdpTimerDone done, void* closure) {
  auto* t = new (std::nothrow) EvmTimer{fire, done, closure};
  if (t == nullptr) {
    done(closure);
    return 0;
  }
  zoxqmEvent id = 0;
  const zoxqm_status s =
      zoxqmEvent_CreateTimer(&id, ZOXQM_EVM_TIMER_QUEUE, onEvmTimer, interval, t);
  if (s != ZOXQM_OK || id == 0) {
    _zoxqm_derror("failed to set ngdp timer: %s.", zoxqmStatus_GetText(s));
    done(closure);
    delete t;
    return 0;
  }
  return id;
}

void evmStop(zoxqm_u64 id) {
  // The completion runs once the timer's last callback has returned; a
  // refusal means the event is already gone with its completion.
  (void)zoxqmEvent_DestroyEx(static_cast<zoxqmEvent>(id), onEvmTimerGone);
}

const NgdpPtpTimers kEvmTimers = {evmStart, evmStop};
std::atomic<const NgdpPtpTimers*> gTimers{&kEvmTimers};

void onSessionTimerDone(void* closure) {
  ngdpReleaseReference(static_cast<NgdpSessionCommon*>(closure));
}

std::atomic<zoxqm_u64> gDrops[NGDP_PTP_DROP_KINDS];

}  // namespace

const NgdpPtpTimers& ngdpPtpTimers() { return *gTimers.load(std::memory_order_acquire); }

void ngdpInstallPtpTimers(const NgdpPtpTimers* timers) {
  gTimers.store(timers != nullptr ? timers : &kEvmTimers, std::memory_order_release);
}

zoxqm_u64 ngdpStartSessionTimer(NgdpSessionCommon* session, zoxqm_f64 interval,
                                NgdpTimerFire fire) {
  ++session->references;  // the timer's, under the session lock
  return ngdpPtpTimers().start(interval, fire, onSessionTimerDone, session);
}

void ngdpStopSessionTimer(zoxqm_u64* id) {
  const zoxqm_u64 timer = *id;
  *id = 0;
  if (timer != 0) ngdpPtpTimers().stop(timer);
}

void ngdpSendPtpControl(NgdpSessionCommon* session, zoxqm_u16 type, zoxqm_ipaddr32 remoteId,
                        zoxqm_ipport16 replyPort, zoxqm_u32 sequence) {
  NgdpHeader h;
  h.sourceId = session->localId;
  h.instanceId = session->instanceId;
  h.group = remoteId;
  h.type = type;
  h.field18 = ntohs(session->port);
  h.sequence = sequence;
  zoxqm_u8 bytes[kNgdpLongHeader];
  const zoxqm_u32 length = ngdpEncodeHeader(h, bytes);
  const McastCore& core = mcastCore();
  if (core.sendDatagram != nullptr)
    core.sendDatagram(session->localId, replyPort, bytes, length, nullptr, 0, remoteId, false);
  ++session->packetsSent;
}

void ngdpSendPtpPacket(NgdpSessionCommon* session, const NgdpPacket* packet,
                       zoxqm_ipaddr32 remoteId, zoxqm_ipport16 replyPort) {
  const McastCore& core = mcastCore();
  const zoxqm_u32 length = ngdpPacketBytes(packet);
  const zoxqm_u8* payload =
      packet->buffer != nullptr ? packet->buffer->data + packet->payloadOffset : nullptr;
  if (core.sendDatagram != nullptr) {
    core.sendDatagram(session->localId, replyPort, packet->header, kNgdpLongHeader, payload, length,
                      remoteId, false);
  }
  ++session->packetsSent;
}

void ngdpRemovePtpSession(int type, zoxqm_ipport16 port, zoxqm_ipaddr32 localId,
                          zoxqm_ipaddr32 remoteId, zoxqm_ipport16 portKey,
                          NgdpSessionCommon* session) {
  ngdpLockEndpoints();
  NgdpEndpoint* e = nullptr;
  bool taken = false;
  if (ngdpFindEndpoint(port, 0, type, &e) == ZOXQM_OK && e != nullptr)
    taken = ngdpTakePeerSession(e, localId, remoteId, portKey, session);
  ngdpUnlockEndpoints();
  if (taken) ngdpStopSession(session);
}

zoxqm_u64 ngdpCountPtpDrop(NgdpPtpDrop kind, zoxqm_ipaddr32 sender) {
  const zoxqm_u64 n = gDrops[kind].fetch_add(1, std::memory_order_relaxed) + 1;
  if ((n & (n - 1)) == 0) {
    char from[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &sender, from, sizeof from);
    if (kind == NGDP_PTP_DROP_NOT_FOR_US) {
      _zoxqm_derror(
          "ngdp: point-to-point packet from %s addressed to another host dropped (%llu so far).",
          from, static_cast<unsigned long long>(n));
    } else {
      _zoxqm_derror(
          "ngdp: instance change of a point-to-point peer claimed from %s ignored (%llu so far).",
          from, static_cast<unsigned long long>(n));
    }
  }
  return n;
}

zoxqm_u64 ngdpPtpDrops(NgdpPtpDrop kind) { return gDrops[kind].load(std::memory_order_relaxed); }
