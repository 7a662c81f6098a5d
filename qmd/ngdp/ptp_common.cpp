// Timers, control packets and session removal of the point-to-point roles.
#include "qmd/ngdp/ptp_common.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "libqm/platform/derror.h"
#include "qmd/mcast/mcast_module.h"
#include "qmd/ngdp/ngdp_trace.h"
#include "qmd/ngdp/packet.h"
#include "qmd/ngdp/ring.h"
#include "zoxqm/status.h"

namespace {

// What a running timer knows: its session (one reference held), the slot
// it runs in and its generation there.
struct TimerRef {
  NgdpSessionCommon* session;
  NgdpPtpTimer* slot;
  zoxqm_u32 generation;
  NgdpPtpTick tick;
};

std::atomic<zoxqm_u32> gGenerations{0};

// The point-to-point ticks keep no time of their own: their schedule is
// counted in intervals.
void onTimerFire(void* closure, zoxqm_f64) {
  const auto* ref = static_cast<const TimerRef*>(closure);
  NgdpSessionCommon* s = ref->session;
  if (!ngdpAcquire(s)) return;
  // A firing already under way when its timer was stopped or replaced.
  if (ref->slot->generation != ref->generation) {
    ngdpReleaseSession(s);
    return;
  }
  ref->tick(s);
}

void onTimerDone(void* closure) {
  auto* ref = static_cast<TimerRef*>(closure);
  ngdpReleaseReference(ref->session);
  delete ref;
}

}  // namespace

bool ngdpStartPtpTimer(NgdpSessionCommon* session, NgdpPtpTimer* timer, zoxqm_f64 interval,
                       NgdpPtpTick tick, const char* logFormat) {
  ngdpStopPtpTimer(timer);
  zoxqm_u32 generation = 0;
  while (generation == 0) generation = ++gGenerations;
  auto* ref = new (std::nothrow) TimerRef{session, timer, generation, tick};
  const char* error = zoxqmStatus_GetText(ZOXQM_NO_MEMORY);
  NgdpTimerHandle handle = nullptr;
  if (ref != nullptr) {
    ++session->references;  // the timer's, under the session lock
    handle = ngdpSeams().startTimer(interval, onTimerFire, onTimerDone, ref, &error);
    if (handle == nullptr) {
      --session->references;  // the caller holds another
      delete ref;
    }
  }
  if (handle == nullptr) {
    _zoxqm_derror(logFormat, error != nullptr ? error : "");
    return false;
  }
  *timer = NgdpPtpTimer{handle, generation};
  return true;
}

void ngdpStopPtpTimer(NgdpPtpTimer* timer) {
  if (timer->generation == 0) return;
  NgdpTimerHandle handle = timer->handle;
  *timer = NgdpPtpTimer{nullptr, 0};
  ngdpSeams().stopTimer(handle);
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
  // From the service's socket to the peer's port (its own under -reuse-port).
  // Sent: type, addressee:port, sequence.
  NGDP_TRACE("pt", "%u %08x:%u %u", type, ntohl(remoteId), ntohs(replyPort), sequence);
  ngdpSeams().send(session->localId, session->port, bytes, length, nullptr, 0, remoteId, replyPort,
                   false);
  ++session->packetsSent;
}

void ngdpSendPtpPacket(NgdpSessionCommon* session, const NgdpPacket* packet,
                       zoxqm_ipaddr32 remoteId, zoxqm_ipport16 replyPort) {
  const zoxqm_u32 length = ngdpPacketBytes(packet);
  const zoxqm_u8* payload =
      packet->buffer != nullptr ? packet->buffer->data + packet->payloadOffset : nullptr;
  // Sent: a data packet (type 6), addressee:port, sequence.
  NGDP_TRACE("pt", "6 %08x:%u %u", ntohl(remoteId), ntohs(replyPort), packet->sequence);
  ngdpSeams().send(session->localId, session->port, packet->header, kNgdpLongHeader, payload,
                   length, remoteId, replyPort, false);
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
