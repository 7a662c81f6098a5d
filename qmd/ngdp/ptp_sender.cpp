// NGDP point-to-point sending: sessions, the window, acks and the ackme
// schedule.
#include "qmd/ngdp/ptp_sender.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <new>

#include "libqm/platform/derror.h"
#include "qmd/ngdp/input_drops.h"
#include "qmd/ngdp/ngdp_settings.h"
#include "qmd/ngdp/ngdp_trace.h"
#include "qmd/ngdp/packet.h"
#include "qmd/ngdp/ptp_common.h"
#include "qmd/ngdp/serial.h"

namespace {

constexpr zoxqm_u32 kRingCapacity = 4;
constexpr zoxqm_u32 kAckmeFirstMs = 100;
constexpr zoxqm_u32 kAckmeLimitMs = 60000;
// The interval after the fourth tick. It does not grow after further
// unanswered requests: while a request is unanswered the window is shut,
// so every payload for the receiver waits for the next one. Backing off to
// 7, 16 and 25 s turned three lost requests or acks in a row (about one
// cycle in a thousand at 5% loss each way) into a stall of 25 s, long past
// the time-outs of the requests waiting on it, with nothing lost and so
// nothing reported. A silent receiver costs a 24-byte request every 1.3 s
// until it is given up.
constexpr zoxqm_u32 kAckmeRepeatMs = 1300;
constexpr zoxqm_u32 kQuietTicks = 3;

NgdpUnicastSendSession* asSend(NgdpSessionCommon* s) {
  return reinterpret_cast<NgdpUnicastSendSession*>(s);
}

void stopSendTimers(NgdpSessionCommon* s) { ngdpStopPtpTimer(&asSend(s)->ackmeTimer); }

void onAckmeTick(NgdpSessionCommon* s);
bool onPeerRestarted(NgdpSessionCommon* s);

void sendAckRequest(NgdpUnicastSendSession* u) {
  ngdpSendPtpControl(&u->common, NGDP_ACK_REQUEST, u->remoteId, u->replyPort, u->lastSent);
  ++u->acksOutstanding;
}

void startAckme(NgdpUnicastSendSession* u, zoxqm_u32 intervalMs) {
  u->ackmeIntervalMs = intervalMs;
  (void)ngdpStartPtpTimer(&u->common, &u->ackmeTimer, intervalMs / 1000.0, onAckmeTick,
                          "unable to set otpt_ackme_timer: %s.");
}

// Back to the start of the schedule. A timer still in its first 0.1 s
// phase keeps running; a later one is made again at 0.1 s.
void restartAckme(NgdpUnicastSendSession* u) {
  const bool keep = ngdpPtpTimerRunning(u->ackmeTimer) && u->ackmeTicks <= kQuietTicks &&
                    u->ackmeIntervalMs == kAckmeFirstMs;
  u->ackmeTicks = 0;
  u->ackmeElapsedMs = 0;
  if (!keep) startAckme(u, kAckmeFirstMs);
}

void sendPacket(NgdpUnicastSendSession* u, NgdpPacket* p) {
  p->flags &= static_cast<zoxqm_u16>(~NGDP_PACKET_QUEUED);
  ngdpSendPtpPacket(&u->common, p, u->remoteId, u->replyPort);
}

// Resends the ring from its front: up to a window of packets, an ack
// request after a full window.
void resendFromFront(NgdpUnicastSendSession* u) {
  const _zoxqmDpq q = u->ring->queue;
  zoxqm_u32 sent = 0;
  for (zoxqm_u32 i = 0; i < q->nU && sent < u->window; ++i) {
    auto* p = static_cast<NgdpPacket*>(q->a[(q->head + i) & q->wMask]);
    sendPacket(u, p);
    u->lastSent = p->sequence;
    ++sent;
  }
  u->inFlight = sent;
  if (sent == u->window) sendAckRequest(u);
  if (sent != 0) restartAckme(u);
}

// The session, out of its map and stopped; call with no session locked.
void removeSend(NgdpUnicastSendSession* u) {
  ngdpRemovePtpSession(NGDP_OUTBOUND_POINT_TO_POINT, u->common.port, u->common.localId, u->remoteId,
                       u->portKey, &u->common);
}

// With the session acquired; releases it.
void onAckmeTick(NgdpSessionCommon* s) {
  NgdpUnicastSendSession* u = asSend(s);
  ++u->ackmeTicks;
  u->ackmeElapsedMs += u->ackmeIntervalMs;
  if (u->ackmeTicks <= kQuietTicks) {
    ngdpReleaseSession(&u->common);
    return;
  }
  zoxqm_u32 next = kAckmeRepeatMs;
  const zoxqm_u32 left = u->ackmeElapsedMs >= kAckmeLimitMs ? 0 : kAckmeLimitMs - u->ackmeElapsedMs;
  if (next > left) next = left;
  if (next == 0) {
    // Given up: the limit is reached, and a cut interval of 0 would fire
    // without pause. Traced: addressee, port key.
    NGDP_TRACE("pg", "%08x %u", ntohl(u->remoteId), ntohs(u->portKey));
    ngdpReportError(&u->common, NGDP_ERR_PTP_NOT_ACKNOWLEDGED, u->remoteId, u->common.port,
                    u->packetsSent - u->packetsAcknowledged);
    ngdpStopPtpTimer(&u->ackmeTimer);
    ++u->common.references;  // kept across the release for the removal
    ngdpReleaseSession(&u->common);
    removeSend(u);
    ngdpReleaseReference(&u->common);
    return;
  }
  if (next != u->ackmeIntervalMs) startAckme(u, next);
  sendAckRequest(u);
  ngdpReleaseSession(&u->common);
}

NgdpUnicastSendSession* makeSend(NgdpEndpoint* e, zoxqm_ipaddr32 localId, zoxqm_ipaddr32 remoteId,
                                 zoxqm_ipport16 portKey) {
  auto* u = static_cast<NgdpUnicastSendSession*>(std::calloc(1, sizeof(NgdpUnicastSendSession)));
  if (u == nullptr) return nullptr;
  new (u) NgdpUnicastSendSession{};
  u->ring = ngdpRingCreate(kRingCapacity, localId);
  const zoxqm_ipport16 replyPort = portKey != 0 ? portKey : e->port;
  const bool reuse = ngdpSettings().reusePort != 0;
  const zoxqm_u32 instance = ngdpPointToPointInstanceId(e->instanceId, reuse);
  if (u->ring == nullptr ||
      ngdpInitSession(&u->common, e->network, e->port, localId, remoteId, replyPort, instance,
                      ngdpDestroyPtpSession<NgdpUnicastSendSession>, NGDP_KIND_POINT_TO_POINT,
                      0) != ZOXQM_OK) {
    ngdpRingDestroy(u->ring);
    std::free(u);
    return nullptr;
  }
  u->common.stopTimers = stopSendTimers;
  u->common.bytesHeld = ngdpPtpBytesHeld<NgdpUnicastSendSession>;
  u->common.peerRestarted = onPeerRestarted;
  u->remoteId = remoteId;
  u->lastAssigned = u->lastSent = kNgdpNothingSent;
  u->window = kNgdpPtpWindow;
  u->replyPort = replyPort;
  u->portKey = portKey;
  // Send session made: addressee, port key, reply port, own instance.
  NGDP_TRACE("ps", "%08x %u %u %08x", ntohl(remoteId), ntohs(portKey), ntohs(replyPort), instance);
  if (ngdpAddPeerSession(e, localId, remoteId, portKey, &u->common) != ZOXQM_OK) {
    ngdpReleaseReference(&u->common);
    return nullptr;
  }
  return u;
}

// Builds the type 6 packet of one fragment; NULL when out of shells.
NgdpPacket* makeFragment(NgdpUnicastSendSession* u, _zoxqmBuffer buffer, zoxqm_u32 offset,
                         zoxqm_u32 length, zoxqm_u32 index) {
  const zoxqm_u32 fragmentLength = index == 0 ? length : ngdpFragmentLength(length, index);
  const zoxqm_u32 at = index == 0 ? offset : offset + ngdpFragmentOffset(index);
  NgdpPacket* p = ngdpMakeOutgoingShell(u->common.localId, u->common.instanceId, u->remoteId,
                                        length, static_cast<zoxqm_u16>(fragmentLength),
                                        static_cast<zoxqm_u16>(index), buffer, at);
  if (p == nullptr) return nullptr;
  NgdpHeader h;
  ngdpDecodeHeader(p->embedded, kNgdpLongHeader, &h);
  h.type = NGDP_UNICAST_DATA;
  h.field18 = ntohs(u->common.port);
  h.sequence = u->lastAssigned + 1;
  ngdpEncodeHeader(h, p->embedded);
  p->sequence = h.sequence;
  return p;
}

// Numbers the payload's fragments into the ring and sends what the window
// allows; with the session acquired.
zoxqm_status sendPayload(NgdpUnicastSendSession* u, _zoxqmBuffer buffer, zoxqm_u32 offset,
                         zoxqm_u32 length) {
  const zoxqm_u32 fragments = ngdpFragmentCount(length);
  if (fragments > kNgdpMaxFragments) {
    ngdpReportError(&u->common, NGDP_ERR_MESSAGE_TOO_LARGE, u->common.localId, 0, fragments);
    return ZOXQM_OK;
  }
  for (zoxqm_u32 index = fragments == 0 ? 0 : 1; index <= fragments; ++index) {
    NgdpPacket* p = makeFragment(u, buffer, offset, length, index);
    if (p == nullptr || !ngdpRingAppend(u->ring, p)) {
      ngdpFreeShell(p);
      return ZOXQM_NO_MEMORY;
    }
    const bool first = u->lastAssigned == kNgdpNothingSent;
    u->lastAssigned = p->sequence;
    // Numbered: addressee, port key, sequence, first contact, ack requests
    // outstanding, hold, in flight (queued unless all three are 0).
    NGDP_TRACE("pq", "%08x %u %u %d %d %d %u", ntohl(u->remoteId), ntohs(u->portKey), p->sequence,
               first ? 1 : 0, u->acksOutstanding, u->hold ? 1 : 0, u->inFlight);
    ++u->packetsSent;
    if (first) {
      // A new destination: the receiver must answer the ack for 1000
      // before any data goes out.
      p->flags |= NGDP_PACKET_QUEUED;
      sendAckRequest(u);
      restartAckme(u);
      u->hold = true;
    } else if (u->acksOutstanding != 0 || u->hold) {
      p->flags |= NGDP_PACKET_QUEUED;
    } else {
      sendPacket(u, p);
      u->lastSent = p->sequence;
      if (++u->inFlight == u->window) sendAckRequest(u);
      restartAckme(u);
    }
  }
  return ZOXQM_OK;
}

// The remote daemon restarted: what it had not acknowledged would never
// come to its new incarnation, so the session starts over with it. The
// packets still held are numbered again from 1001 and wait behind a first
// contact, as in a new session; nothing held is dropped. With the session
// acquired.
void startOver(NgdpUnicastSendSession* u, zoxqm_u32 remoteInstance) {
  // The addressee restarted: addressee, port key, old and new instance,
  // packets numbered again.
  NGDP_TRACE("pz", "%08x %u %08x %08x %u", ntohl(u->remoteId), ntohs(u->portKey), u->remoteInstance,
             remoteInstance, ngdpRingCount(u->ring));
  u->remoteInstance = remoteInstance;
  zoxqm_u32 sequence = kNgdpNothingSent;
  const _zoxqmDpq q = u->ring->queue;
  for (zoxqm_u32 i = 0; i < q->nU; ++i) {
    auto* p = static_cast<NgdpPacket*>(q->a[(q->head + i) & q->wMask]);
    p->sequence = ++sequence;
    ngdpSetSequence(p->header, sequence);
    p->flags |= NGDP_PACKET_QUEUED;
  }
  u->lastAssigned = sequence;
  u->lastSent = kNgdpNothingSent;
  u->inFlight = 0;
  u->acksOutstanding = 0;
  u->hold = false;
  ngdpStopPtpTimer(&u->ackmeTimer);
  u->ackmeTicks = 0;
  if (q->nU == 0) return;  // the next payload makes first contact
  sendAckRequest(u);
  restartAckme(u);
  u->hold = true;
}

// The broadcast receiver saw the remote daemon restart. What was sent to
// the old incarnation went with it (delivered or not, its clients are
// gone); what never left is for the daemon, whichever incarnation: it is
// numbered anew behind a first contact with the new one. Before, the
// session was dropped whole, and a reply queued behind an unanswered ack
// request vanished without a word. With the session acquired.
bool onPeerRestarted(NgdpSessionCommon* s) {
  NgdpUnicastSendSession* u = asSend(s);
  for (const NgdpPacket* p = ngdpRingFront(u->ring);
       p != nullptr && ngdpSeqAtMost(p->sequence, u->lastSent); p = ngdpRingFront(u->ring)) {
    ngdpRingRemove(u->ring, ngdpRingFrontPosition(u->ring));
    ++u->packetsAcknowledged;  // settled with the old incarnation
  }
  ngdpRingShrink(u->ring);
  startOver(u, 0);
  return true;
}

}  // namespace

zoxqm_ipport16 ngdpPtpPortKey(zoxqm_u32 instanceId, zoxqm_ipport16 sourcePort,
                              zoxqm_ipport16 servicePort) {
  return ngdpSharedAddress(instanceId) && sourcePort != servicePort ? sourcePort : 0;
}

NgdpUnicastSendSession* ngdpGetUnicastSendSession(NgdpEndpoint* endpoint, zoxqm_ipport16 port,
                                                  zoxqm_ipaddr32 localId, zoxqm_ipaddr32 remoteId,
                                                  zoxqm_u32 remoteInstance, zoxqm_ipport16 portKey,
                                                  zoxqm_ipaddr32 sender) {
  ngdpLockEndpoints();
  NgdpEndpoint* e = nullptr;
  if (ngdpFindEndpoint(port, 0, NGDP_OUTBOUND_POINT_TO_POINT, &e) != ZOXQM_OK || e == nullptr ||
      (endpoint != nullptr && endpoint != e)) {
    ngdpUnlockEndpoints();
    return nullptr;
  }
  auto* u = asSend(ngdpFindPeerSession(e, localId, remoteId, portKey));
  if (remoteInstance == 0) {
    if (u == nullptr && !ngdpShuttingDown()) u = makeSend(e, localId, remoteId, portKey);
    if (u != nullptr && !ngdpAcquire(&u->common)) u = nullptr;
    ngdpUnlockEndpoints();
    return u;
  }
  if (u == nullptr || !ngdpAcquire(&u->common)) {
    ngdpUnlockEndpoints();
    // An ack or request for no session: from, port key, instance.
    NGDP_TRACE("p0", "%08x %u %08x", ntohl(remoteId), ntohs(portKey), remoteInstance);
    return nullptr;
  }
  if (sender != remoteId) {
    // Acks and requests come from the daemon the session sends to; from
    // anywhere else they would move its window or end it.
    ngdpUnlockEndpoints();
    char from[INET_ADDRSTRLEN], bound[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &sender, from, sizeof from);
    inet_ntop(AF_INET, &remoteId, bound, sizeof bound);
    if (u->remoteInstance != 0 && u->remoteInstance != remoteInstance) {
      (void)ngdpCountDrop(NGDP_DROP_INSTANCE_ELSEWHERE, sender,
                          "ngdp: instance change of a point-to-point peer claimed from %s "
                          "ignored: the peer is %s.",
                          from, bound);
    } else {
      (void)ngdpCountDrop(NGDP_DROP_ELSEWHERE, sender,
                          "ngdp: point-to-point packet from %s for peer %s dropped.", from, bound);
    }
    ngdpReleaseSession(&u->common);
    return nullptr;
  }
  if (u->remoteInstance == 0) u->remoteInstance = remoteInstance;
  if (u->remoteInstance == remoteInstance) {
    ngdpUnlockEndpoints();
    return u;
  }
  // Another instance: the remote daemon restarted, when the word comes from
  // its own address. Anybody else's claim would end a working session.
  ngdpUnlockEndpoints();
  startOver(u, remoteInstance);
  ngdpReleaseSession(&u->common);
  return nullptr;
}

zoxqm_status ngdpSendUnicast(NgdpEndpoint* endpoint, _zoxqmBuffer buffer, zoxqm_u32 offset,
                             zoxqm_u32 length, zoxqm_ipport16 destinationPort,
                             zoxqm_ipaddr32 localId, zoxqm_ipaddr32 destination, zoxqm_f64) {
  // Called with the tables locked; the session is worked on without them.
  const bool reuse = ngdpSettings().reusePort != 0;
  if (!reuse && destination == localId) return ZOXQM_OK;
  const zoxqm_ipport16 port = endpoint->port;
  const zoxqm_ipport16 portKey =
      destinationPort != 0 && destinationPort != port ? destinationPort : 0;
  NgdpUnicastSendSession* u =
      ngdpGetUnicastSendSession(endpoint, port, localId, destination, 0, portKey, 0);
  // While the daemon shuts down no session is made and the payload is
  // dropped.
  if (u == nullptr) return ngdpShuttingDown() ? ZOXQM_OK : ZOXQM_NO_MEMORY;
  ngdpUnlockEndpoints();
  const zoxqm_status status = sendPayload(u, buffer, offset, length);
  ngdpReleaseSession(&u->common);
  ngdpLockEndpoints();
  return status;
}

void ngdpHandleAck(const McastDatagram& d, const NgdpHeader& h) {
  NgdpUnicastSendSession* u = ngdpGetUnicastSendSession(
      nullptr, d.servicePort, h.group, h.sourceId, h.instanceId,
      ngdpPtpPortKey(h.instanceId, d.sourcePort, d.servicePort), d.sender);
  if (u == nullptr) return;
  const zoxqm_u32 f = h.sequence;
  const NgdpPacket* front = ngdpRingFront(u->ring);
  bool take = u->acksOutstanding != 0;
  if (take && front != nullptr) {
    // The ack for 1000 answers first contact: nothing is in flight then.
    // Within the window in flight from the front, counted modulo 2^32.
    take = (f == kNgdpNothingSent && ngdpSeqBefore(f, front->sequence)) ||
           f - front->sequence < u->inFlight;
  }
  // Ack: addressee, port key, number, taken, front, in flight,
  // requests outstanding, hold.
  NGDP_TRACE("pa", "%08x %u %u %d %u %u %d %d", ntohl(u->remoteId), ntohs(u->portKey), f,
             take ? 1 : 0, front != nullptr ? front->sequence : 0, u->inFlight, u->acksOutstanding,
             u->hold ? 1 : 0);
  if (!take) {
    ngdpReleaseSession(&u->common);
    return;
  }
  u->acksOutstanding = 0;
  u->hold = false;
  u->ackmeTicks = 0;
  ngdpStopPtpTimer(&u->ackmeTimer);
  for (const NgdpPacket* p = ngdpRingFront(u->ring); p != nullptr && ngdpSeqAtMost(p->sequence, f);
       p = ngdpRingFront(u->ring)) {
    ngdpRingRemove(u->ring, ngdpRingFrontPosition(u->ring));
    ++u->packetsAcknowledged;
  }
  ngdpRingShrink(u->ring);
  resendFromFront(u);
  ngdpReleaseSession(&u->common);
}

void ngdpHandleUnicastRequest(const McastDatagram& d, const NgdpHeader& h) {
  NgdpUnicastSendSession* u = ngdpGetUnicastSendSession(
      nullptr, d.servicePort, h.group, h.sourceId, h.instanceId,
      ngdpPtpPortKey(h.instanceId, d.sourcePort, d.servicePort), d.sender);
  if (u == nullptr) return;
  NgdpPacket* p = ngdpRingLookup(u->ring, h.sequence);
  // Request: addressee, port key, sequence, still held.
  NGDP_TRACE("pn", "%08x %u %u %d", ntohl(u->remoteId), ntohs(u->portKey), h.sequence,
             p != nullptr && p->header != nullptr ? 1 : 0);
  if (p != nullptr && p->header != nullptr) {
    sendPacket(u, p);
    ngdpReportError(&u->common, NGDP_ERR_RETRANSMISSION_SENT, u->remoteId, u->common.port, 1);
  }
  ngdpReleaseSession(&u->common);
}
