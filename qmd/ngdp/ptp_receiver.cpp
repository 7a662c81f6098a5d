// NGDP point-to-point receiving: in-order delivery, requests for missing
// packets, acknowledgements and the NAK timer.
#include "qmd/ngdp/ptp_receiver.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "libqm/platform/derror.h"
#include "qmd/ngdp/endpoint.h"
#include "qmd/ngdp/input_drops.h"
#include "qmd/ngdp/ngdp_settings.h"
#include "qmd/ngdp/ngdp_trace.h"
#include "qmd/ngdp/packet.h"
#include "qmd/ngdp/ptp_common.h"
#include "qmd/ngdp/ptp_sender.h"
#include "qmd/ngdp/serial.h"

namespace {

constexpr zoxqm_u32 kRingCapacity = 4;
constexpr int kAccumulatorSlot = 1;

NgdpUnicastReceiveSession* asReceive(NgdpSessionCommon* s) {
  return reinterpret_cast<NgdpUnicastReceiveSession*>(s);
}

void stopReceiveTimers(NgdpSessionCommon* s) { ngdpStopPtpTimer(&asReceive(s)->nakTimer); }

bool isHole(const NgdpPacket* p) {
  return p->header == nullptr && (p->flags & NGDP_PACKET_GIVEN_UP) == 0;
}

NgdpPacket* at(const NgdpPacketRing* ring, zoxqm_u32 i) {
  const _zoxqmDpq q = ring->queue;
  return static_cast<NgdpPacket*>(q->a[(q->head + i) & q->wMask]);
}

void logSender(const char* format, zoxqm_ipaddr32 sender, zoxqm_u32 a, zoxqm_u32 b) {
  char from[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &sender, from, sizeof from);
  (void)ngdpCountDrop(NGDP_DROP_MALFORMED, sender, format, from, static_cast<int>(a),
                      static_cast<int>(b));
}

void sendAck(NgdpUnicastReceiveSession* r, zoxqm_u32 sequence) {
  ngdpSendPtpControl(&r->common, NGDP_ACK, r->remoteId, r->replyPort, sequence);
}

void onNakTick(NgdpSessionCommon* s);

void ensureNakTimer(NgdpUnicastReceiveSession* r) {
  if (ngdpPtpTimerRunning(r->nakTimer)) return;
  (void)ngdpStartPtpTimer(&r->common, &r->nakTimer, kNgdpNakInterval, onNakTick,
                          "failed to set inpt_nak_timer: %s.");
}

enum Asked { ASKED_NOTHING, ASKED_SENT, ASKED_GAVE_UP };

// One request for a hole; after 16 of them the next try gives it up.
Asked requestOne(NgdpUnicastReceiveSession* r, NgdpPacket* hole) {
  if (!isHole(hole)) return ASKED_NOTHING;
  if (hole->tries >= kNgdpPtpRequestTries) {
    hole->flags |= NGDP_PACKET_GIVEN_UP;
    // A hole given up after its last request: sender, sequence.
    NGDP_TRACE("pl", "%08x %u", ntohl(r->remoteId), hole->sequence);
    ngdpReportError(&r->common, NGDP_ERR_PTP_RETRANSMISSION_NOT_SATISFIED, r->remoteId,
                    r->common.port, 1);
    return ASKED_GAVE_UP;
  }
  ++hole->tries;
  ngdpSendPtpControl(&r->common, NGDP_PTP_RETRANSMISSION_REQUEST, r->remoteId, r->replyPort,
                     hole->sequence);
  return ASKED_SENT;
}

void enqueue(NgdpUnicastReceiveSession* r, _zoxqmBuffer buffer, zoxqm_u32 offset,
             zoxqm_u32 length) {
  const McastCore& core = mcastCore();
  // Delivered: sender, last delivered before it, payload bytes.
  NGDP_TRACE("pd", "%08x %u %u", ntohl(r->remoteId), r->lastDelivered, length);
  if (core.enqueueInbound == nullptr) {
    _zoxqmBuffer_Release(buffer);
    return;
  }
  core.enqueueInbound(r->common.network, buffer, r->common.port, r->remoteId, r->common.localId,
                      length, offset, false, false, r->replyPort);
}

void removeFront(NgdpUnicastReceiveSession* r, zoxqm_u32 count) {
  for (zoxqm_u32 i = 0; i < count; ++i) {
    r->lastDelivered = ngdpRingFront(r->ring)->sequence;
    ngdpRingRemove(r->ring, ngdpRingFrontPosition(r->ring));
  }
}

// Joins the `count` fragments at the front into one message in the core's
// reassembly accumulator and hands it over.
void deliverJoined(NgdpUnicastReceiveSession* r, zoxqm_u32 count, zoxqm_u32 total) {
  const McastCore& core = mcastCore();
  _zoxqmBuffer joined = nullptr;
  zoxqm_u32 offset = 0;
  if (core.reserveAccumulator == nullptr ||
      core.reserveAccumulator(total, kAccumulatorSlot, &joined, &offset) != ZOXQM_OK ||
      joined == nullptr) {
    _zoxqm_derror("out of memory gathering fragments of multi-packet message.");
    return;
  }
  zoxqm_u32 at0 = 0;
  for (zoxqm_u32 i = 0; i < count; ++i) {
    const NgdpPacket* p = at(r->ring, i);
    const zoxqm_u32 n = ngdpPacketBytes(p);
    std::memcpy(joined->data + offset + at0, p->buffer->data + p->payloadOffset, n);
    at0 += n;
  }
  enqueue(r, joined, offset, total);
}

// Acknowledges the entries marked for it among the first `count`, which
// are all stored: everything up to each of them is in hand.
void ackStored(NgdpUnicastReceiveSession* r, zoxqm_u32 from, zoxqm_u32 to) {
  for (zoxqm_u32 i = from; i < to; ++i) {
    NgdpPacket* p = at(r->ring, i);
    if ((p->flags & NGDP_PACKET_ACK_ON_DELIVERY) == 0) continue;
    p->flags &= static_cast<zoxqm_u16>(~NGDP_PACKET_ACK_ON_DELIVERY);
    sendAck(r, p->sequence);
  }
}

// Delivers from the front of the ring in order: given-up entries are
// passed, whole packets and complete multi-packet messages go to the core,
// a hole or an incomplete message waits.
void deliver(NgdpUnicastReceiveSession* r) {
  bool removed = false;
  for (;;) {
    NgdpPacket* p = ngdpRingFront(r->ring);
    if (p == nullptr) break;
    if ((p->flags & NGDP_PACKET_GIVEN_UP) != 0) {
      removeFront(r, 1);
      removed = true;
      continue;
    }
    if (p->header == nullptr) break;
    NgdpHeader h;
    ngdpDecodeHeader(p->header, kNgdpLongHeader, &h);
    if (h.fragmentIndex == 0) {
      ackStored(r, 0, 1);
      enqueue(r, p->buffer, p->payloadOffset, h.fragmentLength);
      p->buffer = nullptr;  // handed over with its reference
      removeFront(r, 1);
      removed = true;
      continue;
    }
    if (h.fragmentIndex > 1) {  // its first fragment is gone
      removeFront(r, 1);
      removed = true;
      continue;
    }
    // A first fragment: the message goes when all of its fragments are in.
    // The first fragment remembers how far its fragments were found in
    // order, so each pass looks only at what arrived since.
    const zoxqm_u32 fragments = ngdpFragmentCount(h.totalLength);
    const zoxqm_u32 count = fragments == 0 ? 1 : fragments;
    const zoxqm_u32 from = p->fragmentsGathered;
    zoxqm_u32 gathered = from, bytes = p->bytesGathered;
    bool broken = false;
    for (; gathered < count && gathered < ngdpRingCount(r->ring); ++gathered) {
      const NgdpPacket* f = at(r->ring, gathered);
      if (isHole(f)) break;
      NgdpHeader fh;
      if (f->header != nullptr) ngdpDecodeHeader(f->header, kNgdpLongHeader, &fh);
      if (f->header == nullptr || fh.fragmentIndex != gathered + 1 ||
          fh.totalLength != h.totalLength || bytes + fh.fragmentLength > h.totalLength) {
        broken = true;  // given up, or not the fragment the message needs
        break;
      }
      bytes += fh.fragmentLength;
    }
    ackStored(r, from, gathered);
    if (broken) {
      removeFront(r, gathered + 1);
      removed = true;
      continue;
    }
    if (gathered < count) {  // waits for the rest
      p->fragmentsGathered = static_cast<zoxqm_u16>(gathered);
      p->bytesGathered = bytes;
      break;
    }
    if (bytes == h.totalLength) deliverJoined(r, count, h.totalLength);
    removeFront(r, count);
    removed = true;
  }
  if (removed) ngdpRingShrink(r->ring);
}

// Requests the numbers a to c for an ack request; the last one is marked
// to be acknowledged when it is delivered.
void requestRange(NgdpUnicastReceiveSession* r, zoxqm_u32 a, zoxqm_u32 c, zoxqm_ipaddr32 sender) {
  if (ngdpSeqBefore(c, a)) return;
  const NgdpPacket* back = ngdpRingBack(r->ring);
  if (back != nullptr && ngdpSeqAfter(a, back->sequence + 1)) a = back->sequence + 1;
  const zoxqm_u32 span = ngdpSeqSpan(a, c);
  if (span == 0 || span > kNgdpPtpWindow || ngdpRingCount(r->ring) + span > kNgdpPtpMaxHeld) {
    logSender("malformed ack request from %s (%d, %d).", sender, a, c);
    return;
  }
  if (back == nullptr && ngdpSeqAfter(a, r->lastDelivered + 1)) {
    // The sender asks only about its last window: what lies before it will
    // not come any more, and is reported rather than waited for.
    ngdpReportError(&r->common, NGDP_ERR_PTP_RETRANSMISSION_NOT_SATISFIED, r->remoteId,
                    r->common.port, a - 1 - r->lastDelivered);
    r->lastDelivered = a - 1;
  }
  bool sent = false, gaveUp = false;
  NgdpPacket* last = nullptr;
  for (zoxqm_u32 i = 0; i < span; ++i) {
    NgdpPacket* e = ngdpRingStore(r->ring, nullptr, a + i);
    if (e == nullptr) break;
    const Asked asked = requestOne(r, e);
    sent |= asked == ASKED_SENT;
    gaveUp |= asked == ASKED_GAVE_UP;
    last = e;
  }
  if (last != nullptr) last->flags |= NGDP_PACKET_ACK_ON_DELIVERY;
  if (sent) ensureNakTimer(r);
  if (gaveUp) deliver(r);
}

// With the session acquired; releases it.
void onNakTick(NgdpSessionCommon* s) {
  NgdpUnicastReceiveSession* r = asReceive(s);
  zoxqm_u32 sent = 0;
  bool gaveUp = false;
  for (zoxqm_u32 i = 0; i < ngdpRingCount(r->ring) && sent < kNgdpNakRequestsPerTick; ++i) {
    const Asked asked = requestOne(r, at(r->ring, i));
    if (asked == ASKED_SENT) ++sent;
    gaveUp |= asked == ASKED_GAVE_UP;
  }
  if (sent == 0) ngdpStopPtpTimer(&r->nakTimer);
  if (gaveUp) deliver(r);
  ngdpReleaseSession(&r->common);
}

NgdpUnicastReceiveSession* makeReceive(NgdpEndpoint* e, const McastDatagram& d, const NgdpHeader& h,
                                       zoxqm_ipport16 portKey) {
  auto* r =
      static_cast<NgdpUnicastReceiveSession*>(std::calloc(1, sizeof(NgdpUnicastReceiveSession)));
  if (r == nullptr) return nullptr;
  new (r) NgdpUnicastReceiveSession{};
  r->ring = ngdpRingCreate(kRingCapacity, h.sourceId);
  const bool reuse = ngdpSettings().reusePort != 0;
  // Answers go to the port the sender takes them on: a sender that shares
  // its port (top bit of its instance id) reads its own source port, any
  // other its service port (a plain daemon reads nothing on the socket it
  // sends from).
  const zoxqm_ipport16 replyPort = ngdpSharedAddress(h.instanceId) ? d.sourcePort : e->port;
  const zoxqm_u32 instance = ngdpPointToPointInstanceId(e->instanceId, reuse);
  if (r->ring == nullptr ||
      ngdpInitSession(&r->common, e->network, e->port, e->localAddress, h.sourceId, replyPort,
                      instance, ngdpDestroyPtpSession<NgdpUnicastReceiveSession>,
                      NGDP_KIND_POINT_TO_POINT, 0) != ZOXQM_OK) {
    ngdpRingDestroy(r->ring);
    std::free(r);
    return nullptr;
  }
  r->common.stopTimers = stopReceiveTimers;
  r->common.bytesHeld = ngdpPtpBytesHeld<NgdpUnicastReceiveSession>;
  r->remoteId = h.sourceId;
  r->remoteInstance = h.instanceId;
  r->window = kNgdpPtpWindow;
  r->replyPort = replyPort;
  r->portKey = portKey;
  r->address = d.sender;
  // Receive session made: sender, port key, reply port, its instance.
  NGDP_TRACE("pr", "%08x %u %u %08x", ntohl(h.sourceId), ntohs(portKey), ntohs(replyPort),
             h.instanceId);
  if (ngdpAddPeerSession(e, e->localAddress, h.sourceId, portKey, &r->common) != ZOXQM_OK) {
    ngdpReleaseReference(&r->common);
    return nullptr;
  }
  return r;
}

// A packet for `r` from another address than the one it is bound to.
void dropElsewhere(const NgdpUnicastReceiveSession* r, const McastDatagram& d,
                   const NgdpHeader& h) {
  char from[INET_ADDRSTRLEN], bound[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &d.sender, from, sizeof from);
  inet_ntop(AF_INET, &r->address, bound, sizeof bound);
  if (r->remoteInstance != h.instanceId) {
    (void)ngdpCountDrop(NGDP_DROP_INSTANCE_ELSEWHERE, d.sender,
                        "ngdp: instance change of a point-to-point peer claimed from %s ignored: "
                        "the peer was first heard from %s.",
                        from, bound);
  } else {
    (void)ngdpCountDrop(NGDP_DROP_ELSEWHERE, d.sender,
                        "ngdp: point-to-point packet from %s for a peer first heard from %s "
                        "dropped.",
                        from, bound);
  }
}

}  // namespace

NgdpUnicastReceiveSession* ngdpGetUnicastReceiveSession(const McastDatagram& d,
                                                        const NgdpHeader& h) {
  const zoxqm_ipport16 portKey = ngdpPtpPortKey(h.instanceId, d.sourcePort, d.servicePort);
  ngdpLockEndpoints();
  NgdpEndpoint* e = nullptr;
  if (ngdpFindEndpoint(d.servicePort, 0, NGDP_INBOUND_POINT_TO_POINT, &e) != ZOXQM_OK ||
      e == nullptr) {
    ngdpUnlockEndpoints();
    return nullptr;
  }
  NgdpUnicastReceiveSession* old =
      asReceive(ngdpFindPeerSession(e, e->localAddress, h.sourceId, portKey));
  if (old != nullptr && !ngdpAcquire(&old->common)) old = nullptr;
  if (old != nullptr && old->remoteInstance == h.instanceId && d.sender == old->address) {
    ngdpUnlockEndpoints();
    return old;
  }
  NgdpUnicastReceiveSession* r = nullptr;
  bool replace = false;
  if (old != nullptr && d.sender != old->address) {
    // A session is bound to where its sender was first heard: nothing from
    // elsewhere moves it, and a new instance is believed only from there.
  } else if (!ngdpShuttingDown()) {
    replace = old != nullptr &&
              ngdpTakePeerSession(e, e->localAddress, h.sourceId, portKey, &old->common);
    if (old == nullptr || replace) r = makeReceive(e, d, h, portKey);
    if (r != nullptr && !ngdpAcquire(&r->common)) r = nullptr;
  }
  ngdpUnlockEndpoints();
  if (old != nullptr) {
    if (!replace && !ngdpShuttingDown()) dropElsewhere(old, d, h);
    ngdpReleaseSession(&old->common);
    if (replace) ngdpStopSession(&old->common);
  }
  return r;
}

void ngdpHandleUnicast(const McastDatagram& d, const NgdpHeader& h) {
  NgdpUnicastReceiveSession* r = ngdpGetUnicastReceiveSession(d, h);
  if (r == nullptr) return;
  const zoxqm_u32 n = h.sequence;
  // Data: sender, port key, sequence, last delivered, entries held.
  NGDP_TRACE("pu", "%08x %u %u %u %u", ntohl(r->remoteId), ntohs(r->portKey), n, r->lastDelivered,
             ngdpRingCount(r->ring));
  if (r->lastDelivered == 0) r->lastDelivered = n - 1;
  bool gaveUp = false;
  if (n != r->lastDelivered + 1) {
    const NgdpPacket* back = ngdpRingBack(r->ring);
    const zoxqm_u32 b = back != nullptr ? back->sequence : r->lastDelivered;
    const zoxqm_u32 ahead = ngdpSeqAhead(b, n);  // 0 unless n lies after b
    if (ahead > kNgdpPtpWindow || ngdpRingCount(r->ring) + ahead > kNgdpPtpMaxHeld) {
      logSender("malformed unicast packet from %s (%d, %d).", d.sender, b, n);
      ngdpReleaseSession(&r->common);
      return;
    }
    bool sent = false;
    for (zoxqm_u32 i = 1; i < ahead; ++i) {
      NgdpPacket* hole = ngdpRingStore(r->ring, nullptr, b + i);
      if (hole == nullptr) break;
      ngdpReportError(&r->common, NGDP_ERR_GAP_DETECTED, r->remoteId, r->common.port, 1);
      const Asked asked = requestOne(r, hole);
      sent |= asked == ASKED_SENT;
      gaveUp |= asked == ASKED_GAVE_UP;
    }
    if (sent) ensureNakTimer(r);
    if (ngdpSeqAtMost(n, r->lastDelivered)) {  // a duplicate
      if (gaveUp) deliver(r);
      ngdpReleaseSession(&r->common);
      return;
    }
  }
  NgdpPacket* shell = ngdpMakeReceivedShell(d.buffer);
  if (shell != nullptr) {
    shell->totalLength = h.totalLength;
    shell->fragmentCount = static_cast<zoxqm_u16>(ngdpFragmentCount(h.totalLength));
    (void)ngdpRingStore(r->ring, shell, n);
  }
  deliver(r);
  ngdpReleaseSession(&r->common);
}

void ngdpHandleAckRequest(const McastDatagram& d, const NgdpHeader& h) {
  NgdpUnicastReceiveSession* r = ngdpGetUnicastReceiveSession(d, h);
  if (r == nullptr) return;
  const zoxqm_u32 b = h.sequence;
  // Ack request: sender, port key, sequence, last delivered, entries held.
  NGDP_TRACE("pk", "%08x %u %u %u %u", ntohl(r->remoteId), ntohs(r->portKey), b, r->lastDelivered,
             ngdpRingCount(r->ring));
  if (r->lastDelivered == 0)
    r->lastDelivered =
        b > kNgdpNothingSent + kNgdpPtpWindow ? b - kNgdpPtpWindow : kNgdpNothingSent;
  if (b == kNgdpNothingSent) {  // a new sender starts
    ngdpStopPtpTimer(&r->nakTimer);
    ngdpRingClear(r->ring);
    r->lastDelivered = kNgdpNothingSent;
  }
  const NgdpPacket* hole = nullptr;
  for (zoxqm_u32 i = 0; i < ngdpRingCount(r->ring) && hole == nullptr; ++i) {
    if (isHole(at(r->ring, i))) hole = at(r->ring, i);
  }
  if (hole != nullptr) {
    const NgdpPacket* back = ngdpRingBack(r->ring);
    if (ngdpSeqBefore(back->sequence, b)) {
      requestRange(r, back->sequence + 1, b, d.sender);
    } else if (ngdpSeqAfter(b, r->lastDelivered) && ngdpSeqBefore(b, hole->sequence)) {
      // An ack request below the first hole is answered at once, not when
      // the hole fills: everything up to it is in hand, and the sender's
      // window would stay shut meanwhile for packets it need not keep.
      sendAck(r, b);
    } else if (NgdpPacket* e = ngdpRingLookup(r->ring, b)) {
      e->flags |= NGDP_PACKET_ACK_ON_DELIVERY;
    }
    ngdpReleaseSession(&r->common);
    return;
  }
  const NgdpPacket* back = ngdpRingBack(r->ring);
  const zoxqm_u32 last = back != nullptr ? back->sequence : r->lastDelivered;
  if (b == last || b == kNgdpNothingSent) {
    sendAck(r, b);
  } else if (ngdpSeqAfter(b, last)) {
    const zoxqm_u32 from = b - last > kNgdpPtpWindow ? b - (kNgdpPtpWindow - 1) : last + 1;
    requestRange(r, from, b, d.sender);
  }
  ngdpReleaseSession(&r->common);
}

void ngdpDispatchPointToPoint(const McastDatagram& d, const NgdpHeader& h) {
  ngdpLockEndpoints();
  NgdpEndpoint* e = nullptr;
  const bool open =
      ngdpFindEndpoint(d.servicePort, 0, NGDP_INBOUND_POINT_TO_POINT, &e) == ZOXQM_OK &&
      e != nullptr;
  const bool ours = open && e->localAddress == h.group;
  ngdpUnlockEndpoints();
  if (!open) return;
  if (!ours) {
    char from[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &d.sender, from, sizeof from);
    const auto soFar = static_cast<unsigned long long>(ngdpDrops(NGDP_DROP_NOT_FOR_US) + 1);
    (void)ngdpCountDrop(NGDP_DROP_NOT_FOR_US, d.sender,
                        "ngdp: point-to-point packet from %s addressed to another host dropped "
                        "(%llu so far).",
                        from, soFar);
    return;
  }
  // Received for this host: type, sender:port, instance, sequence.
  NGDP_TRACE("pi", "%u %08x:%u %08x %u", h.type, ntohl(d.sender), ntohs(d.sourcePort), h.instanceId,
             h.sequence);
  switch (h.type) {
    case NGDP_UNICAST_DATA:
      ngdpHandleUnicast(d, h);
      return;
    case NGDP_ACK_REQUEST:
      ngdpHandleAckRequest(d, h);
      return;
    case NGDP_ACK:
      ngdpHandleAck(d, h);
      return;
    case NGDP_PTP_RETRANSMISSION_REQUEST:
      ngdpHandleUnicastRequest(d, h);
      return;
    default:
      return;
  }
}
