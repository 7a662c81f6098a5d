// The broadcast receiver: peers, sequence checks, requests, giving up,
// reassembly and delivery.
#include "qmd/ngdp/bcast_receiver.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "libqm/msg/msg.h"
#include "libqm/platform/derror.h"
#include "qmd/ngdp/endpoint.h"
#include "qmd/ngdp/input_drops.h"
#include "qmd/ngdp/ngdp_module.h"
#include "qmd/ngdp/ngdp_seams.h"
#include "qmd/ngdp/ngdp_settings.h"
#include "qmd/ngdp/ngdp_trace.h"
#include "qmd/ngdp/packet.h"
#include "qmd/ngdp/serial.h"
#include "zoxqm/msg.h"

zoxqm_u64 gNgdpHoldBound = kNgdpHoldForRoom;
zoxqm_u64 gNgdpHoldTotalBound = kNgdpHoldForRoomTotal;
zoxqm_u32 gNgdpPeerBound = kNgdpPeerBound;
zoxqm_u32 gNgdpAddressShare = kNgdpAddressShare;

namespace {

constexpr zoxqm_f64 kDelayDrawInterval = 60.0;
constexpr zoxqm_f64 kSamplesInterval = 0.5;
constexpr zoxqm_f64 kMonitorFirst = 0.1;
constexpr zoxqm_f64 kCapNoteInterval = 60.0;
constexpr int kMaxBackoff = 16;  // 2^16 s: beyond any reliability
constexpr zoxqm_u32 kShrinkAfterJoins = 31;

NgdpReceiveSession* asReceive(NgdpSessionCommon* s) { return static_cast<NgdpReceiveSession*>(s); }

char* dotted(zoxqm_ipaddr32 address, char* out) {
  inet_ntop(AF_INET, &address, out, INET_ADDRSTRLEN);
  return out;
}

void destroyReceiveSession(NgdpSessionCommon* common) { delete asReceive(common); }

void freePeer(NgdpPeer* p) {
  ngdpStopSessionTimer(&p->lostTimer);
  ngdpStopSessionTimer(&p->monitorTimer);
  ngdpStopSessionTimer(&p->requestTimer);
  ngdpStopSessionTimer(&p->resumeTimer);
  ngdpRingDestroy(p->ring);
  delete p;
}

void stopReceiveTimers(NgdpSessionCommon* common) {
  NgdpReceiveSession* s = asReceive(common);
  ngdpStopSessionTimer(&s->delayTimer);
  ngdpStopSessionTimer(&s->samplesTimer);
  for (auto& [key, peer] : s->peers) freePeer(peer);
  s->peers.clear();
  s->shares.clear();
}

zoxqm_u64 receiveBytesHeld(const NgdpSessionCommon* common) {
  return static_cast<const NgdpReceiveSession*>(common)->bytesHeldTotal;
}

void drawRequestDelay(NgdpReceiveSession* s) {
  const auto limit = static_cast<zoxqm_u32>(std::max(1, s->backoffLimitMs));
  s->requestDelay = static_cast<zoxqm_f64>(ngdpSeams().random() % limit) / 1000.0;
}

bool startPeerTimer(NgdpPeer* p, NgdpSessionTimer** slot, zoxqm_f64 interval, NgdpSessionTimerFn fn,
                    const char* name) {
  ngdpStopSessionTimer(slot);
  const char* error = nullptr;
  *slot = ngdpStartSessionTimer(p->session, interval, fn, p, &error);
  if (*slot == nullptr && !ngdpShuttingDown())
    _zoxqm_derror("unable to set %s: %s.", name, error != nullptr ? error : "?");
  return *slot != nullptr;
}

// The reliability that governs the peer's holes: the session's, or the
// lower one the peer announced.
zoxqm_f64 peerReliability(const NgdpPeer* p) {
  const zoxqm_f64 session = p->session->reliability;
  return p->announcedReliability > 0 && p->announcedReliability < session ? p->announcedReliability
                                                                          : session;
}

zoxqm_f64 lostInterval(const NgdpPeer* p) {
  // A receiver without reliability gives holes up on the next tick.
  const zoxqm_f64 reliability = peerReliability(p);
  return reliability > 0 ? reliability : 0.01;
}

bool startLostTimer(NgdpPeer* p) {
  return startPeerTimer(p, &p->lostTimer, lostInterval(p), ngdpGiveUpHoles,
                        "inbc_retransLostTimer");
}
bool startRequestTimer(NgdpPeer* p) {
  return startPeerTimer(p, &p->requestTimer, p->session->requestDelay, ngdpRequestRound,
                        "inbc_retransTimer");
}
bool startMonitorTimer(NgdpPeer* p, zoxqm_f64 interval) {
  return startPeerTimer(p, &p->monitorTimer, interval, ngdpMonitorTick, "inbc_retransMonitorTimer");
}

bool isOpenHole(const NgdpPacket* e) {
  return e != nullptr && e->header == nullptr && (e->flags & NGDP_PACKET_GIVEN_UP) == 0;
}

// The first and last open holes of the ring; false when none is left.
// No open hole lies past the range end (every new gap moves it), so the
// two scans stop at the first open hole from either side: a ring held at
// its bound behind holes is not walked whole each time one is given up.
bool openHoles(const NgdpPeer* p, zoxqm_u32* first, zoxqm_u32* last) {
  const NgdpPacket* front = ngdpRingFront(p->ring);
  if (front == nullptr || ngdpSeqBefore(p->rangeEnd, front->sequence)) return false;
  const zoxqm_u32 from = front->sequence;
  const zoxqm_u32 span = std::min(ngdpRingCount(p->ring), ngdpSeqSpan(from, p->rangeEnd));
  zoxqm_u32 i = 0;
  while (i < span && !isOpenHole(ngdpRingLookup(p->ring, from + i))) ++i;
  if (i == span) return false;
  *first = from + i;
  zoxqm_u32 j = span - 1;
  while (!isOpenHole(ngdpRingLookup(p->ring, from + j))) --j;  // stops at i at the latest
  *last = from + j;
  return true;
}

// Marks the open holes from the ring's front up to `bound` given up; how
// many there were.
zoxqm_u32 markGivenUp(NgdpPeer* p, zoxqm_u32 bound) {
  zoxqm_u32 count = 0;
  const NgdpPacket* front = ngdpRingFront(p->ring);
  if (front == nullptr) return 0;
  const zoxqm_u32 from = front->sequence;
  const zoxqm_u32 span = std::min(ngdpRingCount(p->ring), ngdpSeqSpan(from, bound));
  for (zoxqm_u32 i = 0; i < span; ++i) {
    NgdpPacket* e = ngdpRingLookup(p->ring, from + i);
    if (!isOpenHole(e)) continue;
    e->flags |= NGDP_PACKET_GIVEN_UP;
    ++count;
  }
  return count;
}

void giveUpNow(NgdpPeer* p, zoxqm_f64 now);

// After holes were given up from outside a cycle's own steps: the cycle
// goes on over the holes that are left, or ends.
void resumeCycle(NgdpPeer* p, zoxqm_f64 now) {
  zoxqm_u32 first = 0, last = 0;
  p->progress = p->monitorStarted = false;
  p->windowFull = false;
  ngdpStopSessionTimer(&p->monitorTimer);
  if (!openHoles(p, &first, &last)) {
    p->lowestOutstanding = p->requestedUpTo = p->rangeEnd + 1;
    ngdpStopSessionTimer(&p->lostTimer);
    ngdpStopSessionTimer(&p->requestTimer);
    return;
  }
  p->lowestOutstanding = p->requestedUpTo = first;
  p->rangeEnd = last;
  if (!startLostTimer(p) || !startRequestTimer(p)) giveUpNow(p, now);
}

// The same after the ring's bound gave holes up, which happens on every few
// packets while a sender does not answer: a cycle under way keeps its
// timers, its pass and its back-off, so requests for the holes left still
// go out on the cycle's own schedule (restarting the request delay each
// time would send none, and ending the monitor's back-off would ask a deaf
// sender again every few milliseconds). Only the bounds move past what went.
void keepCycleGoing(NgdpPeer* p, zoxqm_f64 now) {
  zoxqm_u32 first = 0, last = 0;
  if (!openHoles(p, &first, &last)) {
    resumeCycle(p, now);  // nothing left: the cycle ends
    return;
  }
  p->lowestOutstanding = first;
  p->requestedUpTo = ngdpSeqLater(p->requestedUpTo, first);
  p->rangeEnd = ngdpSeqLater(p->rangeEnd, last);
  const bool running =
      p->lostTimer != nullptr || p->requestTimer != nullptr || p->monitorTimer != nullptr;
  if (running) return;
  p->progress = p->monitorStarted = false;
  if (!startLostTimer(p) || !startRequestTimer(p)) giveUpNow(p, now);
}

void enqueue(NgdpReceiveSession* s, const NgdpPeer* p, _zoxqmBuffer buffer, zoxqm_u32 length,
             zoxqm_u32 offset, bool restarted) {
  const McastCore& core = mcastCore();
  if (core.enqueueInbound == nullptr) {
    _zoxqmBuffer_Release(buffer);
    return;
  }
  core.enqueueInbound(s->network, buffer, s->port, p->sourceId, s->group, length, offset, true,
                      restarted, p->replyPort);
}

void retain(_zoxqmBuffer b) { _zoxqm_AtomicIncrement(&b->refs, &b->lock); }

void removeFront(NgdpPeer* p) {
  (void)ngdpRingRemove(p->ring, ngdpRingFrontPosition(p->ring));  // the front: never refused
}

// Joins the fragments behind the assembling front entry. True when the
// message is complete; false when it waits for a hole or was dropped
// (`*dropped`).
bool joinFragments(NgdpPeer* p, zoxqm_u32* joins, bool* dropped) {
  *dropped = false;
  for (;;) {
    NgdpPacket* f = ngdpRingFront(p->ring);
    if (f->fragmentsGathered == f->fragmentCount) return true;
    NgdpPacket* n = ngdpRingLookup(p->ring, f->sequence + 1);
    if (n == nullptr || isOpenHole(n)) return false;
    const zoxqm_u32 length = n->header != nullptr ? ngdpGetFragmentLength(n->header) : 0;
    NgdpHeader h;
    if (n->header != nullptr) ngdpDecodeHeader(n->header, kNgdpLongHeader, &h);
    if (n->header == nullptr || h.fragmentIndex != f->fragmentsGathered + 1 ||
        h.totalLength != f->totalLength || f->bytesGathered + length > f->totalLength) {
      // A fragment given up or out of place: the whole message goes.
      p->lastDelivered = f->sequence;
      removeFront(p);
      *dropped = true;
      return false;
    }
    std::memcpy(f->buffer->data + f->payloadOffset + f->bytesGathered,
                n->buffer->data + n->payloadOffset, length);
    // The assembly moves on to the later entry, the front goes.
    _zoxqmBuffer_Release(n->buffer);
    n->buffer = f->buffer;
    n->payloadOffset = f->payloadOffset;
    n->bytesGathered = f->bytesGathered + length;
    n->fragmentsGathered = static_cast<zoxqm_u16>(f->fragmentsGathered + 1);
    n->totalLength = f->totalLength;
    n->fragmentCount = f->fragmentCount;
    f->buffer = nullptr;
    p->lastDelivered = f->sequence;
    removeFront(p);
    ++*joins;
  }
}

// Starts assembling at the front entry, a first fragment. False when no
// accumulator was to be had (the entry is dropped).
bool startAssembly(NgdpPeer* p, NgdpPacket* f, const NgdpHeader& h) {
  const McastCore& core = mcastCore();
  _zoxqmBuffer acc = nullptr;
  zoxqm_u32 offset = 0;
  if (core.reserveAccumulator == nullptr ||
      core.reserveAccumulator(h.totalLength, 1, &acc, &offset) != ZOXQM_OK || acc == nullptr) {
    _zoxqm_derror("out of memory gathering fragments of multi-packet message.");
    p->lastDelivered = f->sequence;
    removeFront(p);
    return false;
  }
  const zoxqm_u32 length = h.fragmentLength;
  std::memcpy(acc->data + offset, f->buffer->data + f->payloadOffset, length);
  _zoxqmBuffer_Release(f->buffer);
  f->buffer = acc;
  f->payloadOffset = offset;
  f->bytesGathered = length;
  f->fragmentsGathered = 1;
  f->totalLength = h.totalLength;
  f->fragmentCount =
      static_cast<zoxqm_u16>((h.totalLength + kNgdpMaxFragment - 1) / kNgdpMaxFragment);
  return true;
}

bool clientsWait(NgdpReceiveSession* s, NgdpPeer* p, zoxqm_f64 now);

// Whether the next in-order payload may go to the inbound queue now, after
// `handed` in this pass.
bool mayHandOver(NgdpReceiveSession* s, NgdpPeer* p, zoxqm_u32 handed, zoxqm_f64 now) {
  if (p->ring->bytesHeld >= gNgdpHoldBound) return true;  // bounded: the queue decides
  // So it does while the peers together drain past their total.
  if (s->drainingTotal) {
    const zoxqm_u64 total = gNgdpHoldTotalBound;
    if (s->bytesHeldTotal > total - total / kNgdpHoldTotalSlack) return true;
    s->drainingTotal = false;
  }
  if (handed >= kNgdpDeliverShare || p->paced) return false;
  // The clients are asked again after so many bytes, counted over passes:
  // repairs that arrive together (one receive batch, one clock reading)
  // each release the run behind them in a pass shorter than a share, and
  // the once-an-interval question would let all of them through.
  if (p->handedSinceAsked >= kNgdpClientsAskBytes && clientsWait(s, p, now)) {
    p->paced = true;
    return false;
  }
  const McastCore& core = mcastCore();
  return core.inboundHasRoom == nullptr || core.inboundHasRoom();
}

// Counts a payload handed over, for the next question to the clients and
// for the wait's progress.
void countHanded(NgdpPeer* p, zoxqm_u32 length) {
  p->handedSinceAsked += length;
  p->pacedHanded += length;
}

// Whether the peer's release should wait for local clients to drain, within
// the bounds that keep a slow client from holding it for long.
bool clientsWait(NgdpReceiveSession* s, NgdpPeer* p, zoxqm_f64 now) {
  const McastCore& core = mcastCore();
  p->handedSinceAsked = 0;
  if (core.clientsBehind == nullptr || p->paceGaveWay || p->ring->bytesHeld >= kNgdpPaceBound)
    return false;
  if (p->pacedSince != 0 && now - p->pacedSince >= kNgdpPaceInterval) {
    // Clients that read take shares while the run waits; waiting for ones
    // that took nothing only delays the others. A client reading slower
    // than a share an interval keeps its stream above the gate all that
    // time, and no share goes: what it took from its stream tells it from
    // one that stopped, which flooded would be dropped by its limits. What
    // the run holds says nothing here: a repair that fills its first hole
    // joins the run behind it, so the run grows however fast the clients
    // read.
    if (p->pacedHanded == 0 &&
        (core.clientsTaken == nullptr || core.clientsTaken() == p->pacedTaken)) {
      p->paceGaveWay = true;
      return false;
    }
    p->pacedSince = 0;
  }
  if (!core.clientsBehind(s->network)) return false;
  if (p->pacedSince == 0) {
    p->pacedSince = now;
    p->pacedHanded = 0;
    p->pacedTaken = core.clientsTaken != nullptr ? core.clientsTaken() : 0;
  }
  return true;
}

// Delivers from the front of the ring while it can. Unless `force` (the
// peer goes), a pass stops at the share or when the inbound queues are
// full, and the resume timer goes on with it.
void deliver(NgdpReceiveSession* s, NgdpPeer* p, zoxqm_f64 now, bool force = false) {
  zoxqm_u32 joins = 0, handed = 0;
  bool waiting = false;
  // Packets in order ask too, once an interval: a sender a little faster
  // than a reading client would otherwise fill its stream to the size
  // limit one packet at a time. A release under way asks on its own ticks.
  if (!force && !p->paced && p->resumeTimer == nullptr &&
      now - p->clientsAsked >= kNgdpClientsAskInterval) {
    p->clientsAsked = now;
    p->paced = clientsWait(s, p, now);
  }
  for (;;) {
    NgdpPacket* f = ngdpRingFront(p->ring);
    if (f == nullptr) break;
    if ((f->flags & NGDP_PACKET_GIVEN_UP) != 0) {
      p->lastDelivered = f->sequence;
      removeFront(p);
      continue;
    }
    if (f->header == nullptr) break;
    NgdpHeader h;
    ngdpDecodeHeader(f->header, kNgdpLongHeader, &h);
    if (h.fragmentIndex == 0) {
      // An empty payload holds no message: it only takes its number.
      if (h.fragmentLength != 0) {
        if (!force && !mayHandOver(s, p, handed++, now)) {
          waiting = true;
          break;
        }
        retain(f->buffer);
        enqueue(s, p, f->buffer, h.fragmentLength, f->payloadOffset, false);
        countHanded(p, h.fragmentLength);
      }
      p->lastDelivered = f->sequence;
      removeFront(p);
      continue;
    }
    if (f->fragmentsGathered == 0) {
      if (h.fragmentIndex > 1) {  // its first fragment is gone
        p->lastDelivered = f->sequence;
        removeFront(p);
        continue;
      }
      if (!startAssembly(p, f, h)) continue;
    }
    bool dropped = false;
    if (!joinFragments(p, &joins, &dropped)) {
      if (dropped) continue;
      break;
    }
    // Complete: it waits at the front, joined, when it may not go yet.
    if (!force && !mayHandOver(s, p, handed++, now)) {
      waiting = true;
      break;
    }
    f = ngdpRingFront(p->ring);
    retain(f->buffer);
    enqueue(s, p, f->buffer, f->totalLength, f->payloadOffset, false);
    countHanded(p, f->totalLength);
    p->lastDelivered = f->sequence;
    removeFront(p);
  }
  if (joins > kShrinkAfterJoins) ngdpRingShrink(p->ring);
  // A pass that used its share is a release under way: the next one waits
  // while local clients are behind.
  if (waiting && handed > kNgdpDeliverShare) p->paced = clientsWait(s, p, now);
  if (!waiting) {
    p->paced = p->paceGaveWay = false;
    p->pacedSince = 0;
    ngdpStopSessionTimer(&p->resumeTimer);
  } else if (p->resumeTimer == nullptr && !startPeerTimer(p, &p->resumeTimer, kNgdpResumeInterval,
                                                          ngdpResumeDelivery, "inbc_resumeTimer")) {
    // Without the timer only the next packet would go on: hand over now
    // and let a full queue report what it cannot take.
    deliver(s, p, now, true);
  }
}

void sendRequest(NgdpReceiveSession* s, NgdpPeer* p) {
  if (p->requestCount == 0) return;
  zoxqm_u8 bytes[kNgdpShortHeader + kNgdpMaxRequestBytes];
  const zoxqm_u32 length =
      ngdpEncodeRequest(s->localId, s->instanceId, s->perGroup ? s->group : p->sourceId, p->request,
                        p->requestCount, bytes);
  NGDP_TRACE_NUMBERS("rq", p->request, p->requestCount);
  p->requestCount = 0;
  if (length == 0) return;
  // Daemons sharing a port take their requests on the shared socket.
  const bool shared = ngdpSharedAddress(p->instanceId);
  ngdpSeams().send(s->localId, s->port, bytes, length, nullptr, 0, p->address,
                   shared ? p->replyPort : s->port, !shared);
}

// The pending request is the peer's own array (at most 200 numbers) and is
// encoded on the stack when it leaves: building one takes no memory, so
// there is no "out of memory allocating retrasmission request packet.".
void addToRequest(NgdpReceiveSession* s, NgdpPeer* p, zoxqm_u32 n) {
  p->request[p->requestCount++] = n;
  if (p->requestCount == kNgdpMaxRequestNumbers) sendRequest(s, p);
}

// Answers came in without a loss that says the receiver is overrun: the
// window grows, by half (doubling a window's worth) up to the threshold,
// then by a step.
void growWindow(NgdpPeer* p) {
  const zoxqm_u32 w = p->requestWindow;
  p->requestWindow = std::min(kNgdpRequestWindowMost,
                              w < p->windowThreshold ? w + w / 2 : w + kNgdpRequestWindowLeast);
}

// The open holes among `span` numbers from `from`, oldest first, added to
// the pending request until `limit` of them are (loss control's suppressed
// ones reported instead); the walk ends at the ring's back. `last` is the
// number the limit was reached at (`full`).
struct AskedHoles {
  zoxqm_u32 added = 0, last = 0;
  bool full = false;
};
AskedHoles askHoles(NgdpReceiveSession* s, NgdpPeer* p, zoxqm_u32 from, zoxqm_u32 span,
                    zoxqm_u32 limit) {
  AskedHoles r;
  for (zoxqm_u32 i = 0; i < span && !r.full; ++i) {
    const zoxqm_u32 n = from + i;
    NgdpPacket* e = ngdpRingLookup(p->ring, n);
    if (e == nullptr) {
      if (ngdpRingCount(p->ring) == 0 || ngdpSeqAfter(n, ngdpRingBack(p->ring)->sequence)) break;
      continue;
    }
    if (!isOpenHole(e)) continue;
    if (ngdpReceiveSuppressed(s, p, n)) {
      ngdpReportError(s, NGDP_ERR_REQUESTS_SUPPRESSED, p->sourceId, p->replyPort, 1);
      continue;
    }
    addToRequest(s, p, n);
    if (++r.added == limit) {
      r.last = n;
      r.full = true;
    }
  }
  return r;
}

// Half of the window's worth of answers came in while holes past what was
// asked for wait: up to the window's free room of them are asked for now,
// the oldest first, so a long run of holes is asked for as fast as it is
// answered and never more than a window of it is unanswered at once. The
// numbers asked for get the lost timer's full interval.
void askMore(NgdpReceiveSession* s, NgdpPeer* p, zoxqm_f64 now) {
  growWindow(p);
  const zoxqm_u32 room = p->requestWindow - std::min(p->requestWindow, p->inFlight);
  const zoxqm_u32 from = p->requestedUpTo + 1;
  const zoxqm_u32 span = ngdpSeqSpan(from, p->rangeEnd);
  const AskedHoles asked = askHoles(s, p, from, span, room);
  const zoxqm_u32 added = asked.added, last = asked.full ? asked.last : p->rangeEnd;
  const bool full = asked.full;
  NGDP_TRACE("ra", "%u %u %u", from, last, added);  // asked for more: from, to, numbers
  p->windowFull = full;
  p->requestedUpTo = last;
  p->inFlight += added;
  p->windowAsked += added;
  sendRequest(s, p);
  if (added != 0 && !startLostTimer(p)) giveUpNow(p, now);
}

// Gives every open hole up to `bound` up (NGDP_ERR_RETRANSMISSION_NOT_SATISFIED) and goes on with
// the cycle over the holes left, or ends it; the caller delivers. How many holes went.
zoxqm_u32 giveUpThrough(NgdpPeer* p, zoxqm_u32 bound, zoxqm_f64 now, bool keepCycle = false) {
  const zoxqm_u32 count = markGivenUp(p, bound);
  if (count != 0)
    ngdpReportError(p->session, NGDP_ERR_RETRANSMISSION_NOT_SATISFIED, p->sourceId, p->replyPort,
                    count);
  p->rangeEnd = ngdpSeqLater(p->rangeEnd, bound);
  if (keepCycle)
    keepCycleGoing(p, now);
  else
    resumeCycle(p, now);
  return count;
}

// Gives the holes of the current cycle up (NGDP_ERR_RETRANSMISSION_NOT_SATISFIED) and goes on with
// the rest.
void giveUpNow(NgdpPeer* p, zoxqm_f64 now) {
  const zoxqm_u32 bound =
      ngdpSeqBefore(p->lowestOutstanding, p->requestedUpTo) ? p->requestedUpTo : p->rangeEnd;
  const zoxqm_u32 count = giveUpThrough(p, bound, now);
  NGDP_TRACE("rl", "%u %u", bound, count);  // lost timer: bound, holes given up
  deliver(p->session, p, now);
}

// Gives up the oldest open holes of the peer, each releasing what lies up
// to the next one, until `need` bytes from the ring's front on go; what
// lies before the first open hole is released already and counts as going
// (the delivery that follows hands it over). The walk covers only what
// goes. How many holes went; `*last` is the last of them.
zoxqm_u32 giveUpOldest(NgdpPeer* p, zoxqm_u64 need, zoxqm_f64 now, zoxqm_u32* last) {
  zoxqm_u64 going = 0;
  const NgdpPacket* front = ngdpRingFront(p->ring);
  const zoxqm_u32 entries = ngdpRingCount(p->ring);
  bool any = false;
  for (zoxqm_u32 i = 0; i < entries && going < need; ++i) {
    const NgdpPacket* e = ngdpRingLookup(p->ring, front->sequence + i);
    if (isOpenHole(e)) {
      *last = e->sequence;
      any = true;
    }
    going += ngdpPacketBytes(e);
  }
  return any ? giveUpThrough(p, *last, now, true) : 0;
}

// A stored packet took the ring past the bound: the oldest open holes go
// until what is left from the first remaining one on fits under it; the
// delivery that follows hands the released run over (past the bound it
// waits for no room).
void capHeld(NgdpPeer* p, zoxqm_f64 now) {
  const zoxqm_u64 bound = gNgdpHoldBound;
  const zoxqm_u64 before = p->ring->bytesHeld;
  zoxqm_u32 last = 0;
  const zoxqm_u32 count = giveUpOldest(p, before - bound, now, &last);
  if (count == 0) return;
  NGDP_TRACE("rc", "%u %u", last, count);  // held past the bound: up to, holes given up
  p->cappedHoles += count;
  if (p->cappedLogged != 0 && now - p->cappedLogged < kCapNoteInterval) return;
  char a[INET_ADDRSTRLEN];
  _zoxqm_derror(
      "ngdp: sender %s: %llu bytes held behind unanswered holes, past the bound of %llu; gave "
      "up %u hole(s) since the last such line.",
      dotted(p->sourceId, a), static_cast<unsigned long long>(before),
      static_cast<unsigned long long>(bound), p->cappedHoles);
  p->cappedHoles = 0;
  p->cappedLogged = now;
}

// A stored packet took what the peers hold together past the total bound,
// each of them under its own. The peers holding the most give up their
// oldest holes, the largest first, as one past its own bound does, and
// hand over what that released, until the total is under the slack's mark.
// The largest, not the oldest hole across the peers: it frees the most for
// each hole given up, and a sender that holds little (a slow one, whose
// hole may well be the oldest) loses nothing to the traffic of another.
// The peers are looked over once per slack's worth of bytes arriving.
void capTotal(NgdpReceiveSession* s, zoxqm_f64 now) {
  const zoxqm_u64 bound = gNgdpHoldTotalBound;
  const zoxqm_u64 mark = bound - bound / kNgdpHoldTotalSlack;
  const zoxqm_u64 before = s->bytesHeldTotal;
  std::vector<NgdpPeer*> largest;
  largest.reserve(s->peers.size());
  for (const auto& [key, peer] : s->peers)
    if (peer->ring->bytesHeld != 0) largest.push_back(peer);
  std::sort(largest.begin(), largest.end(), [](const NgdpPeer* a, const NgdpPeer* b) {
    return a->ring->bytesHeld != b->ring->bytesHeld ? a->ring->bytesHeld > b->ring->bytesHeld
                                                    : a->key < b->key;
  });
  // Every peer hands over without waiting until the mark is reached,
  // those that only wait for room or for clients as well.
  s->drainingTotal = true;
  zoxqm_u32 count = 0;
  for (NgdpPeer* p : largest) {
    if (s->bytesHeldTotal <= mark) break;
    zoxqm_u32 last = 0;
    const zoxqm_u32 n = giveUpOldest(p, s->bytesHeldTotal - mark, now, &last);
    // Senders past the total: up to, holes given up.
    if (n != 0) NGDP_TRACE("rs", "%u %u", last, n);
    count += n;
    deliver(s, p, now);
  }
  s->cappedHoles += count;
  if (s->cappedHoles == 0 || (s->cappedLogged != 0 && now - s->cappedLogged < kCapNoteInterval))
    return;
  _zoxqm_derror(
      "ngdp: listen session on port %u: %llu bytes held by %zu sender(s) together, past the "
      "total bound of %llu; gave up %u hole(s) of those holding the most since the last such "
      "line.",
      static_cast<unsigned>(ntohs(s->port)), static_cast<unsigned long long>(before),
      s->peers.size(), static_cast<unsigned long long>(bound), s->cappedHoles);
  s->cappedHoles = 0;
  s->cappedLogged = now;
}

// Removes ring entries from the front up to `upTo` and reports them as no
// longer held by the sender (NGDP_ERR_REMOTE_TIMED_OUT).
void giveUpRetired(NgdpReceiveSession* s, NgdpPeer* p, zoxqm_u32 upTo) {
  for (NgdpPacket* f = ngdpRingFront(p->ring); f != nullptr && ngdpSeqAtMost(f->sequence, upTo);
       f = ngdpRingFront(p->ring)) {
    removeFront(p);
  }
  ngdpReportError(s, NGDP_ERR_REMOTE_TIMED_OUT, p->sourceId, p->replyPort, upTo - p->lastDelivered);
  NGDP_TRACE("rr", "%u %u", upTo, upTo - p->lastDelivered);  // no longer kept: up to, count
  p->lastDelivered = upTo;
  p->progress = p->monitorStarted = false;
  p->lowestOutstanding = p->lastDelivered + 1;
  ngdpStopSessionTimer(&p->lostTimer);
  ngdpStopSessionTimer(&p->monitorTimer);
  ngdpStopSessionTimer(&p->requestTimer);
}

// The open holes of a peer that goes (restart, rollover) are reported, not
// lost silently.
void reportLeftHoles(NgdpReceiveSession* s, NgdpPeer* p) {
  zoxqm_u32 count = 0;
  const zoxqm_u32 entries = ngdpRingCount(p->ring);
  const NgdpPacket* front = ngdpRingFront(p->ring);
  for (zoxqm_u32 i = 0; i < entries; ++i) {
    if (isOpenHole(ngdpRingLookup(p->ring, front->sequence + i))) ++count;
  }
  if (count != 0) ngdpReportError(s, NGDP_ERR_REMOTE_TIMED_OUT, p->sourceId, p->replyPort, count);
}

void restartNotice(NgdpReceiveSession* s, const NgdpPeer* p) {
  zoxqmMsg m = nullptr;
  zoxqm_status st = zoxqmMsg_Create(&m);
  if (st == ZOXQM_OK) st = zoxqmMsg_AddIPAddr32Ex(m, "hostaddr", p->sourceId, 0);
  _zoxqmBuffer buffer = st == ZOXQM_OK ? _zoxqmMsg_Buffer(m) : nullptr;
  if (buffer == nullptr) {
    _zoxqm_derror("out of memory generating restarted advisory");
  } else {
    retain(buffer);
    enqueue(s, p, buffer, m->mem_used, m->wire_off, true);
  }
  if (m != nullptr) zoxqmMsg_Destroy(m);
}

// Senders that share an address are told apart by the port in their
// instance id's low 16 bits.
zoxqm_ipport16 portKeyOf(zoxqm_u32 instanceId) {
  return ngdpSharedAddress(instanceId) ? htons(static_cast<zoxqm_u16>(instanceId)) : 0;
}

zoxqm_u64 peerKeyOf(zoxqm_ipaddr32 sourceId, zoxqm_u32 instanceId) {
  return (zoxqm_u64{sourceId} << 32) | portKeyOf(instanceId);
}

// A packet for `p` from another address than the one it is bound to.
void dropElsewhere(const NgdpPeer* p, const NgdpHeader& h, const McastDatagram& d) {
  char a[INET_ADDRSTRLEN], b[INET_ADDRSTRLEN], c[INET_ADDRSTRLEN];
  if (h.instanceId != p->instanceId) {
    (void)ngdpCountDrop(NGDP_DROP_ELSEWHERE, d.sender,
                        "ngdp: packet from %s claims a new instance of sender %s, first heard "
                        "from %s: dropped.",
                        dotted(d.sender, a), dotted(p->sourceId, b), dotted(p->address, c));
  } else {
    (void)ngdpCountDrop(NGDP_DROP_ELSEWHERE, d.sender,
                        "ngdp: packet from %s for sender %s, first heard from %s: dropped.",
                        dotted(d.sender, a), dotted(p->sourceId, b), dotted(p->address, c));
  }
}

NgdpPeer* newPeer(NgdpReceiveSession* s, zoxqm_u64 key, const NgdpHeader& h, const McastDatagram& d,
                  zoxqm_ipport16 portKey, zoxqm_f64 now) {
  auto* p = new (std::nothrow) NgdpPeer();
  if (p == nullptr) {
    _zoxqm_derror("out of memory allocating host.");
    return nullptr;
  }
  p->ring = ngdpRingCreate(4, h.sourceId);
  if (p->ring == nullptr) {
    delete p;
    _zoxqm_derror("out of memory allocating for host.");
    return nullptr;
  }
  p->session = s;
  p->key = key;
  p->sourceId = h.sourceId;
  p->instanceId = h.instanceId;
  p->address = d.sender;
  p->lastHeard = now;
  p->clientsAsked = now;
  p->portKey = portKey;
  p->replyPort = ngdpSharedAddress(h.instanceId) ? d.sourcePort : s->port;
  p->ring->sharedBytes = &s->bytesHeldTotal;
  s->peers[key] = p;
  s->shares.add(p);
  return p;
}

// Takes the peer out of the session's tables and frees it.
void forgetPeer(NgdpReceiveSession* s, NgdpPeer* p) {
  s->peers.erase(p->key);
  s->shares.remove(p);
  freePeer(p);
}

// A peer that goes while the session goes on: what waited for inbound room
// is handed over first and its open holes are reported.
void releasePeer(NgdpReceiveSession* s, NgdpPeer* p, zoxqm_f64 now) {
  deliver(s, p, now, true);
  reportLeftHoles(s, p);
  forgetPeer(s, p);
}

// Makes room for a new sender from `d.sender` as the shares say; false when
// there is none to be had (a bound or share of 0).
bool roomForNewSender(NgdpReceiveSession* s, const NgdpHeader& h, const McastDatagram& d,
                      zoxqm_f64 now) {
  const zoxqm_u32 bound = gNgdpPeerBound, share = gNgdpAddressShare;
  NgdpPeer* victim = s->shares.victimFor(d.sender, s->peers.size(), bound, share);
  char a[INET_ADDRSTRLEN], b[INET_ADDRSTRLEN], c[INET_ADDRSTRLEN], e[INET_ADDRSTRLEN];
  if (victim == nullptr) {
    if (s->peers.size() < bound && s->shares.heldBy(d.sender) < share) return true;
    (void)ngdpCountDrop(NGDP_DROP_PEER_LIMIT, d.sender,
                        "ngdp: new sender %s from %s on port %u dropped: the listen session "
                        "keeps at most %u senders, %u from one address.",
                        dotted(h.sourceId, a), dotted(d.sender, b),
                        static_cast<unsigned>(ntohs(s->port)), bound, share);
    return false;
  }
  (void)ngdpCountDrop(NGDP_DROP_PEER_LIMIT, victim->address,
                      "ngdp: sender %s from %s on port %u dropped for new sender %s from %s: the "
                      "listen session keeps at most %u senders, %u from one address.",
                      dotted(victim->sourceId, a), dotted(victim->address, b),
                      static_cast<unsigned>(ntohs(s->port)), dotted(h.sourceId, c),
                      dotted(d.sender, e), bound, share);
  // One count per sender dropped, under the address it came from: the
  // core advises the first at once and sums the rest each second.
  ngdpReportError(s, NGDP_ERR_UNINTERPRETABLE, victim->address, 0, 1);
  releasePeer(s, victim, now);
  return true;
}

// The peer of the packet (algorithm of restarts and new senders).
NgdpPeer* findPeer(NgdpReceiveSession* s, const NgdpHeader& h, const McastDatagram& d,
                   zoxqm_f64 now) {
  const zoxqm_ipport16 portKey = portKeyOf(h.instanceId);
  const zoxqm_u64 key = peerKeyOf(h.sourceId, h.instanceId);
  auto it = s->peers.find(key);
  if (it != s->peers.end()) {
    NgdpPeer* p = it->second;
    if (d.sender != p->address) {
      dropElsewhere(p, h, d);
      return nullptr;
    }
    if (p->instanceId == h.instanceId) {
      p->lastHeard = now;
      return p;
    }
    deliver(s, p, now, true);  // what waited for inbound room is not lost
    reportLeftHoles(s, p);
    s->restartHost = p->sourceId;
    s->restartPort = portKey;
    restartNotice(s, p);
    forgetPeer(s, p);
  }
  if (h.type != NGDP_DATA || !roomForNewSender(s, h, d, now)) return nullptr;
  return newPeer(s, key, h, d, portKey, now);
}

// Whether the packet numbered `seq`, whose numbers end at `end` (its own
// number less one for data), jumps past the gap limit without following on
// from an earlier such jump; then it is counted and dropped, and changes
// nothing but the drop counter and the jump remembered. Only a later packet
// (a higher number, within the gap limit of it) confirms the jump, as from
// a sender that really moved on during a long outage: a copy of the same
// packet confirms nothing, nor does the real stream's next packet, which
// forgets the jump. One forged datagram, even when it arrives twice,
// cannot make the receiver give up what the sender still sends.
// A sender idle after a long outage announces one number only, in null
// broadcasts at least this far apart; copies sent at once confirm nothing.
constexpr zoxqm_f64 kJumpRepeatSeconds = 0.1;

bool unconfirmedJump(NgdpPeer* p, zoxqm_u32 seq, zoxqm_u32 end, zoxqm_f64 now, bool announcement) {
  const bool far = p->lastDelivered != 0 && ngdpSeqAfter(end, p->highestSeen) &&
                   end - p->highestSeen > kNgdpGapLimit;
  if (!far) {
    // Only the stream going on from the highest seen (its next packet, or a
    // null broadcast at it) forgets a jump: the repairs of older numbers
    // that a lossy network interleaves with a sender's new packets neither
    // confirm nor forget it (forgetting on them kept a sender that really
    // moved on from ever being confirmed).
    if (!ngdpSeqBefore(end, p->highestSeen)) p->pendingJump = 0;
    return false;
  }
  const bool followsOn = ngdpSeqAfter(seq, p->pendingJump) && seq - p->pendingJump <= kNgdpGapLimit;
  const bool repeatedWhileIdle =
      announcement && seq == p->pendingJump && now - p->pendingJumpAt >= kJumpRepeatSeconds;
  const bool confirmed = p->pendingJump != 0 && (followsOn || repeatedWhileIdle);
  if (confirmed) {
    p->pendingJump = 0;
    return false;
  }
  char a[INET_ADDRSTRLEN], b[INET_ADDRSTRLEN];
  (void)ngdpCountDrop(NGDP_DROP_FAR_JUMP, p->address,
                      "ngdp: packet from %s for sender %s jumps %u past the highest seen (%u), "
                      "beyond the gap limit of %u: dropped until one follows on from it.",
                      dotted(p->address, a), dotted(p->sourceId, b), end - p->highestSeen,
                      p->highestSeen, kNgdpGapLimit);
  if (p->pendingJump != seq) {
    p->pendingJump = seq;
    p->pendingJumpAt = now;
  }
  return true;
}

// The sequence check for a data packet (end = sequence - 1) or a null
// broadcast (end = sequence). False when the packet in hand must not be
// stored (a hole could not be made before it).
bool checkSequence(NgdpReceiveSession* s, NgdpPeer* p, const NgdpHeader& h, zoxqm_u32 end,
                   zoxqm_f64 now) {
  zoxqm_u32 kept = 0;
  const bool known = ngdpDecodeKept(h.field18, &kept);
  const zoxqm_u32 low = known ? ngdpLowestRetained(h.sequence, kept) : 0;
  if (p->lastDelivered == 0) {  // first contact: nothing before it is asked for
    p->lastDelivered = p->highestSeen = end;
    p->lowestOutstanding = end + 1;
    return true;
  }
  if (ngdpSeqBefore(end, p->highestSeen)) end = p->highestSeen;
  if (ngdpSeqAtMost(end, p->lastDelivered)) {
    p->highestSeen = p->lastDelivered;
    return true;
  }
  // From here on end lies after last delivered (and at or after the
  // highest seen), so end - lastDelivered is how far it lies ahead; a jump
  // past the gap limit was confirmed (unconfirmedJump).
  if (ngdpSeqBefore(p->highestSeen, end))
    ngdpReportError(s, NGDP_ERR_GAP_DETECTED, p->sourceId, p->replyPort, end - p->highestSeen);
  bool retire = false;
  zoxqm_u32 retired = p->lastDelivered;
  if (known && ngdpSeqAfter(low, p->lastDelivered + 1)) {
    retire = true;
    retired = low - 1;
  }
  if (!known && ngdpSeqAhead(p->highestSeen, end) > kNgdpGapLimit) {
    retire = true;
    retired = end;
  }
  // No packet opens more than the cap of holes: older numbers are given up
  // as if the sender no longer held them.
  if (end - p->lastDelivered > kNgdpHoleCap) {
    retired = retire ? ngdpSeqLater(retired, end - kNgdpHoleCap) : end - kNgdpHoleCap;
    retire = true;
  }
  if (retire) {
    if (ngdpSeqAfter(retired, end)) retired = end;
    giveUpRetired(s, p, retired);
    if (retired == end) {
      p->highestSeen = ngdpSeqLater(p->highestSeen, end);
      p->rangeEnd = end;
      return true;
    }
    p->highestSeen = ngdpSeqLater(p->highestSeen, retired);
    resumeCycle(p, now);
  }
  if (!ngdpSeqBefore(p->highestSeen, end)) return true;
  const NgdpPacket* back = ngdpRingBack(p->ring);
  const zoxqm_u32 first =
      back != nullptr ? back->sequence + 1 : ngdpSeqLater(p->lastDelivered + 1, p->highestSeen);
  // At most kNgdpHoleCap: first lies after last delivered, end within the
  // cap of it.
  const zoxqm_u32 count = ngdpSeqSpan(first, end);
  p->highestSeen = end;
  p->rangeEnd = end;
  // New holes first..end; 1 when they open a request cycle.
  NGDP_TRACE("rg", "%u %u %d", first, end,
             p->lostTimer == nullptr && p->monitorTimer == nullptr && p->requestTimer == nullptr);
  if (p->lostTimer == nullptr && p->monitorTimer == nullptr && p->requestTimer == nullptr) {
    p->lowestOutstanding = p->requestedUpTo = first;
    if (!startLostTimer(p) || !startRequestTimer(p)) {
      // Without timers nobody would ever ask: the holes go at once.
      for (zoxqm_u32 i = 0; i < count; ++i) {
        NgdpPacket* hole = ngdpRingStore(p->ring, nullptr, first + i);
        if (hole == nullptr) break;
        hole->flags |= NGDP_PACKET_GIVEN_UP;
      }
      ngdpReportError(s, NGDP_ERR_RETRANSMISSION_NOT_SATISFIED, p->sourceId, p->replyPort, count);
      return true;
    }
  }
  for (zoxqm_u32 i = 0; i < count; ++i) {
    if (ngdpRingStore(p->ring, nullptr, first + i) == nullptr) {
      p->rangeEnd = p->highestSeen = first + i - 1;
      return false;
    }
  }
  return true;
}

// Under the tables' lock: the acquired receive session for a packet, or
// NULL (a data packet without a session reports the mismatch).
NgdpReceiveSession* acquireFor(const McastDatagram& d, bool isData) {
  if (ngdpShuttingDown()) return nullptr;
  ngdpLockEndpoints();
  NgdpEndpoint* e = nullptr;
  NgdpSessionCommon* common = nullptr;
  if (ngdpFindEndpoint(d.servicePort, d.group, NGDP_INBOUND_BROADCAST, &e) == ZOXQM_OK &&
      e != nullptr) {
    common = e->session;
  }
  if (common != nullptr && ngdpSettings().reusePort != 0 && e->network != nullptr) {
    bool member = false;
    for (zoxqm_u32 i = 0; i < e->groupCount; ++i) member = member || e->groups[i] == d.destination;
    if (!member) common = nullptr;
  }
  if (e == nullptr) {
    ngdpUnlockEndpoints();
    if (isData) (void)ngdpReportDestinationMismatch(d.servicePort, d.group, d.sender, false);
    return nullptr;
  }
  const bool acquired = common != nullptr && ngdpAcquire(common);
  ngdpUnlockEndpoints();
  return acquired ? asReceive(common) : nullptr;
}

// The peer of a packet from an acquired session, with the address checks.
NgdpPeer* peerFor(NgdpReceiveSession* s, const NgdpHeader& h, const McastDatagram& d,
                  zoxqm_f64 now) {
  if (h.sourceId != d.sender) {
    char a[INET_ADDRSTRLEN], b[INET_ADDRSTRLEN];
    (void)ngdpCountDrop(NGDP_NOTE_SOURCE_ID, d.sender,
                        "ngdp: packet with source id %s from address %s.", dotted(h.sourceId, a),
                        dotted(d.sender, b));
  }
  return findPeer(s, h, d, now);
}

// A reliability the peer announced: a lower one than what governs it now
// governs its holes from now on; nonsense is ignored and counted.
void adoptReliability(NgdpPeer* p, zoxqm_f64 announced) {
  if (!std::isfinite(announced) || announced <= 0) {
    char a[INET_ADDRSTRLEN], b[INET_ADDRSTRLEN];
    (void)ngdpCountDrop(NGDP_DROP_BAD_RELIABILITY, p->address,
                        "ngdp: null broadcast from %s for sender %s announces reliability %g: "
                        "ignored.",
                        dotted(p->address, a), dotted(p->sourceId, b), announced);
    return;
  }
  if (announced < peerReliability(p)) p->announcedReliability = announced;
}

// Releases the peers silent for longer than the larger of their
// reliability and kNgdpPeerExpiry; what waited for inbound room goes first
// and open holes are reported, as when a sender restarts.
void expireSilentPeers(NgdpReceiveSession* s, zoxqm_f64 now) {
  for (auto it = s->peers.begin(); it != s->peers.end();) {
    NgdpPeer* p = it->second;
    ++it;  // the peer's own entry may go
    if (now - p->lastHeard > std::max(peerReliability(p), kNgdpPeerExpiry)) releasePeer(s, p, now);
  }
}

// Sequence numbers outside what a sender sends are dropped before they
// reach a peer: with them, first contact or a gap would count from a
// number no later packet can follow.
bool sequenceUsable(const NgdpHeader& h, const McastDatagram& d) {
  if (ngdpBroadcastSequence(h.sequence)) return true;
  char a[INET_ADDRSTRLEN];
  (void)ngdpCountDrop(NGDP_DROP_BAD_SEQUENCE, d.sender,
                      "ngdp: packet of type %u from %s with sequence number %u, which no sender "
                      "uses: dropped.",
                      static_cast<unsigned>(h.type), dotted(d.sender, a), h.sequence);
  return false;
}

// Daemons sharing an address answer on the port they send from.
void rememberSender(NgdpPeer* p, const McastDatagram& d) {
  if (ngdpSharedAddress(p->instanceId)) p->replyPort = d.sourcePort;
}

}  // namespace

zoxqm_status ngdpCreateReceiveSession(NgdpEndpoint* e, zoxqm_ipaddr32 group, zoxqm_f64 reliability,
                                      zoxqm_f64 now) {
  auto* s = new (std::nothrow) NgdpReceiveSession();
  if (s == nullptr) return ZOXQM_NO_MEMORY;
  if (ngdpInitSession(s, e->network, e->port, e->localAddress, group, e->port, e->instanceId,
                      destroyReceiveSession, NGDP_KIND_BROADCAST, reliability) != ZOXQM_OK) {
    delete s;
    return ZOXQM_NO_MEMORY;
  }
  s->stopTimers = stopReceiveTimers;
  s->bytesHeld = receiveBytesHeld;
  // Deliveries name the group: the core hands them to the sessions that
  // listen on it.
  s->group = group;
  s->perGroup = e->perGroup;
  s->backoffLimitMs =
      s->settings.maxNakBackoff > 0 ? static_cast<int>(s->settings.maxNakBackoff * 1000) : 50;
  drawRequestDelay(s);
  const char* error = nullptr;
  s->delayTimer = ngdpStartSessionTimer(s, kDelayDrawInterval, ngdpRequestDelayTick, s, &error);
  bool ok = s->delayTimer != nullptr;
  if (ok && s->settings.rxcMaxLoss > 0 && reliability != 0) {
    ngdpResizeSamples(s->samples, reliability, now);
    s->samplesTimer = ngdpStartSessionTimer(s, kSamplesInterval, ngdpReceiveSamplesTick, s, &error);
    if (s->samplesTimer == nullptr) _zoxqm_derror("unable to set rxc_sample_timer: %s.", error);
  }
  if (!ok) {
    ngdpStopSession(s);
    return ZOXQM_NO_MEMORY;
  }
  e->session = s;
  _zoxqm_derror("ngdp: listen session on port %u keeps at most %u senders, %u from one address.",
                static_cast<unsigned>(ntohs(s->port)), gNgdpPeerBound, gNgdpAddressShare);
  return ZOXQM_OK;
}

void ngdpHandleData(const McastDatagram& d, zoxqm_f64 now) {
  NgdpReceiveSession* s = acquireFor(d, true);
  if (s == nullptr) return;
  NgdpHeader h;
  ngdpDecodeHeader(d.buffer->data, d.length, &h);
  if (!sequenceUsable(h, d)) {
    ngdpReleaseSession(s);
    return;
  }
  NgdpPeer* p = peerFor(s, h, d, now);
  if (p == nullptr || unconfirmedJump(p, h.sequence, h.sequence - 1, now, false) ||
      !checkSequence(s, p, h, h.sequence - 1, now)) {
    ngdpReleaseSession(s);
    return;
  }
  rememberSender(p, d);
  const zoxqm_u32 seq = h.sequence;
  if (ngdpSeqAtMost(seq, p->lastDelivered)) {
    ngdpReleaseSession(s);
    return;
  }
  ++s->packetsReceived;
  s->bytesReceived += h.fragmentLength;
  // What the peer holds, every 4096 packets: bytes, entries, last delivered,
  // highest seen.
  if ((s->packetsReceived & 4095) == 0)
    NGDP_TRACE("rh", "%llu %u %u %u", static_cast<unsigned long long>(p->ring->bytesHeld),
               ngdpRingCount(p->ring), p->lastDelivered, p->highestSeen);
  const bool fillsHole = isOpenHole(ngdpRingLookup(p->ring, seq));
  NgdpPacket* shell = ngdpMakeReceivedShell(d.buffer);
  if (shell == nullptr || ngdpRingStore(p->ring, shell, seq) == nullptr) {
    ngdpReleaseSession(s);
    return;
  }
  if (ngdpSeqAfter(seq, p->highestSeen)) {
    p->highestSeen = seq;
  } else {
    NGDP_TRACE("rf", "%u", seq);  // a hole filled
    if (p->monitorTimer != nullptr || p->requestTimer != nullptr) {
      const zoxqm_u32 r =
          ngdpSeqBefore(p->lowestOutstanding, p->requestedUpTo) ? p->requestedUpTo : p->rangeEnd;
      if (ngdpSeqAtMost(seq, r)) {
        if (!p->monitorStarted) {
          p->monitorStarted = true;
          ngdpStopSessionTimer(&p->requestTimer);
          (void)startMonitorTimer(p, kMonitorFirst);
        }
        p->progress = true;
        p->backoff = 0;
        if (fillsHole && p->inFlight != 0) --p->inFlight;
      }
    }
    if (seq == p->lowestOutstanding) {
      zoxqm_u32 next = p->rangeEnd + 1;
      const zoxqm_u32 span = std::min(ngdpRingCount(p->ring), ngdpSeqSpan(seq + 1, p->rangeEnd));
      for (zoxqm_u32 i = 0; i < span; ++i) {
        if (isOpenHole(ngdpRingLookup(p->ring, seq + 1 + i))) {
          next = seq + 1 + i;
          break;
        }
      }
      p->lowestOutstanding = next;
      if (ngdpSeqAfter(next, p->requestedUpTo)) {
        // Everything asked for is in: next hole, requested-up-to, range end.
        NGDP_TRACE("re", "%u %u %u", next, p->requestedUpTo, p->rangeEnd);
        growWindow(p);
        ngdpStopSessionTimer(&p->monitorTimer);
        ngdpStopSessionTimer(&p->lostTimer);
        p->progress = p->monitorStarted = false;
        if (ngdpSeqAfter(next, p->rangeEnd)) {
          ngdpStopSessionTimer(&p->requestTimer);
        } else {
          p->requestedUpTo = next;
          // Holes a full window left out waited already: they are asked
          // for now. New ones wait for the request delay, as a new gap does.
          if (!startLostTimer(p)) {
            giveUpNow(p, now);
          } else if (p->windowFull) {
            ngdpRequestRound(s, p, now);
          } else if (!startRequestTimer(p)) {
            giveUpNow(p, now);
          }
        }
      }
    }
    if (fillsHole && p->windowFull && p->monitorStarted && p->inFlight <= p->requestWindow / 2 &&
        ngdpSeqBefore(p->lowestOutstanding, p->requestedUpTo))
      askMore(s, p, now);
  }
  // The two tests the bounds cost a packet: past one, open holes may go.
  // The total is looked at after the peer's own delivery, which brings it
  // back under its own bound: a single sender never meets the total.
  if (p->ring->bytesHeld > gNgdpHoldBound) capHeld(p, now);
  deliver(s, p, now);
  if (s->bytesHeldTotal > gNgdpHoldTotalBound) capTotal(s, now);
  ngdpReleaseSession(s);
}

void ngdpHandleNullBroadcast(const McastDatagram& d, bool hasReliability, zoxqm_f64 now) {
  NgdpReceiveSession* s = acquireFor(d, false);
  if (s == nullptr) return;
  NgdpHeader h;
  ngdpDecodeHeader(d.buffer->data, d.length, &h);
  if (!sequenceUsable(h, d)) {
    ngdpReleaseSession(s);
    return;
  }
  NgdpPeer* p = peerFor(s, h, d, now);
  // A far jump that is dropped announces nothing either.
  if (p != nullptr && !unconfirmedJump(p, h.sequence, h.sequence, now, true)) {
    if (hasReliability) adoptReliability(p, h.reliability);
    (void)checkSequence(s, p, h, h.sequence, now);
    rememberSender(p, d);
    deliver(s, p, now);
  }
  ngdpReleaseSession(s);
}

void ngdpHandleTimedOut(const McastDatagram& d, zoxqm_f64 now) {
  NgdpReceiveSession* s = acquireFor(d, false);
  if (s == nullptr) return;
  NgdpHeader h;
  ngdpDecodeHeader(d.buffer->data, d.length, &h);
  if (!sequenceUsable(h, d)) {
    ngdpReleaseSession(s);
    return;
  }
  auto it = s->peers.find(peerKeyOf(h.sourceId, h.instanceId));
  if (it != s->peers.end() && it->second->address != d.sender) {
    dropElsewhere(it->second, h, d);
  } else if (it != s->peers.end() && it->second->instanceId == h.instanceId) {
    NgdpPeer* p = it->second;
    p->lastHeard = now;
    rememberSender(p, d);
    const zoxqm_u32 count = markGivenUp(p, h.sequence);
    if (count != 0) {
      ngdpReportError(s, NGDP_ERR_RETRANSMISSION_NOT_SATISFIED, p->sourceId, p->replyPort, count);
      NGDP_TRACE("rt", "%u %u", h.sequence, count);  // timed-out notice: up to, count
      resumeCycle(p, now);
      deliver(s, p, now);
    }
  }
  ngdpReleaseSession(s);
}

bool ngdpReceiveSuppressed(NgdpReceiveSession* s, NgdpPeer* p, zoxqm_u32 n) {
  const zoxqm_f64 loss = s->settings.lossFraction;
  if (loss <= 0 || s->reliability == 0) return false;
  if (s->packetsReceived < p->requests) {
    p->requests = 1;
    p->repeated = p->highestRequested == 0 || ngdpSeqAfter(n, p->highestRequested) ? 0 : 1;
  } else {
    ++p->requests;
    if (p->highestRequested == 0 || ngdpSeqAfter(n, p->highestRequested)) {
      p->highestRequested = n;
    } else {
      ++p->repeated;
    }
  }
  if (p->repeated == 0) return false;
  if (static_cast<zoxqm_f64>(p->repeated) / p->requests < s->settings.lossRatio) return false;
  if (s->samples.size() < 2) return false;
  const NgdpRateSample& so = s->samples.front();
  const NgdpRateSample& sn = s->samples.back();
  const zoxqm_f64 dTime = sn.time - so.time;
  if (dTime == 0) return false;
  if (static_cast<zoxqm_f64>(sn.bytes - so.bytes) * 8 / dTime < s->settings.rxcRecvThreshold)
    return false;
  return s->packetsReceived != 0 &&
         static_cast<zoxqm_f64>(p->requests) / s->packetsReceived >= loss;
}

void ngdpRequestRound(NgdpSessionCommon* common, void* owner, zoxqm_f64) {
  NgdpReceiveSession* s = asReceive(common);
  auto* p = static_cast<NgdpPeer*>(owner);
  ngdpStopSessionTimer(&p->requestTimer);  // one pass per start
  zoxqm_u32 end;
  const bool repeated = ngdpSeqBefore(p->lowestOutstanding, p->requestedUpTo);
  if (repeated) {
    p->backoff = std::min(p->backoff + 1, kMaxBackoff);
    end = p->requestedUpTo;
  } else {
    end = p->rangeEnd;
    p->backoff = 1;
  }
  // A repeat asks again what its window still misses, never more; the
  // first pass over new holes asks one window of them, oldest first.
  const zoxqm_u32 window = repeated ? ~zoxqm_u32{0} : p->requestWindow;
  if (!repeated) p->windowFull = false;
  const AskedHoles asked =
      askHoles(s, p, p->lowestOutstanding, ngdpSeqSpan(p->lowestOutstanding, end), window);
  const zoxqm_u32 added = asked.added;
  if (asked.full) {
    end = asked.last;
    p->windowFull = true;
  }
  // A window that found more than a share of its numbers still missing
  // met a receiver (or a path) that could not take it: the next is half as
  // large. A few missing is plain loss, which a smaller window only slows.
  // Only the first repeat after new numbers judges them: a repair lost
  // twice says nothing more.
  if (repeated && p->windowAsked != 0 && added > p->windowAsked / kNgdpRequestWindowLossShare) {
    p->requestWindow = std::max(kNgdpRequestWindowLeast, p->requestWindow / 2);
    p->windowThreshold = p->requestWindow;
  }
  p->windowAsked = repeated ? 0 : added;
  p->inFlight = added;
  // Repeated, exponent, from, to, numbers asked for.
  NGDP_TRACE("rp", "%d %d %u %u %u", ngdpSeqBefore(p->lowestOutstanding, p->requestedUpTo),
             p->backoff, p->lowestOutstanding, end, added);
  if (added == 0) return;
  p->requestedUpTo = end;
  p->progress = false;
  (void)startMonitorTimer(p, static_cast<zoxqm_f64>(1u << p->backoff));
  sendRequest(s, p);
}

void ngdpMonitorTick(NgdpSessionCommon*, void* owner, zoxqm_f64 now) {
  auto* p = static_cast<NgdpPeer*>(owner);
  NGDP_TRACE("rm", "%d", p->progress ? 1 : 0);
  if (p->progress) {
    p->progress = false;
    return;
  }
  ngdpStopSessionTimer(&p->monitorTimer);
  p->monitorStarted = false;
  if (!startRequestTimer(p)) giveUpNow(p, now);
}

void ngdpGiveUpHoles(NgdpSessionCommon*, void* owner, zoxqm_f64 now) {
  giveUpNow(static_cast<NgdpPeer*>(owner), now);
}

void ngdpResumeDelivery(NgdpSessionCommon* common, void* owner, zoxqm_f64 now) {
  // The timer goes on ticking while packets wait; deliver stops it after
  // the last.
  NgdpReceiveSession* s = asReceive(common);
  auto* p = static_cast<NgdpPeer*>(owner);
  p->paced = clientsWait(s, p, now);
  deliver(s, p, now);
}

void ngdpRequestDelayTick(NgdpSessionCommon* common, void*, zoxqm_f64 now) {
  NgdpReceiveSession* s = asReceive(common);
  drawRequestDelay(s);
  expireSilentPeers(s, now);
}

void ngdpReceiveSamplesTick(NgdpSessionCommon* common, void*, zoxqm_f64 now) {
  NgdpReceiveSession* s = asReceive(common);
  ngdpResizeSamples(s->samples, s->reliability, now);
  if (s->samples.empty()) return;
  s->samples.pop_front();
  s->samples.push_back({s->packetsReceived, s->bytesReceived, now});
}

bool ngdpSessionHasPeer(zoxqm_ipport16 port, zoxqm_ipaddr32 keyGroup, zoxqm_ipaddr32 group,
                        zoxqm_u32 sourceId, zoxqm_u32 portKey) {
  ngdpLockEndpoints();
  NgdpEndpoint* e = nullptr;
  NgdpSessionCommon* common = nullptr;
  if (ngdpFindEndpoint(port, keyGroup, NGDP_INBOUND_BROADCAST, &e) == ZOXQM_OK && e != nullptr)
    common = e->session;
  bool found = false;
  if (common != nullptr && ngdpAcquire(common)) {
    NgdpReceiveSession* s = asReceive(common);
    const zoxqm_ipaddr32 served = s->destination.sin_addr.s_addr;
    found = served == group && s->peers.count((zoxqm_u64{sourceId} << 32) | portKey) != 0;
    // A look-up takes nothing from the session: a plain unlock and drop.
    --s->references;
    s->lock->unlock();
  }
  ngdpUnlockEndpoints();
  return found;
}
