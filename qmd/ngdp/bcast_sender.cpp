// The broadcast sender: sessions, sending, retention, requests, null
// broadcasts, loss control and rollover.
#include "qmd/ngdp/bcast_sender.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <new>
#include <string>

#include "libqm/platform/derror.h"
#include "qmd/ngdp/endpoint.h"
#include "qmd/ngdp/ngdp_module.h"
#include "qmd/ngdp/ngdp_seams.h"
#include "qmd/ngdp/ngdp_settings.h"
#include "qmd/ngdp/ngdp_trace.h"
#include "qmd/ngdp/packet.h"

namespace {

constexpr zoxqm_f64 kUnbufferInterval = 1.0;
constexpr zoxqm_f64 kRetransInterval = 0.05;
constexpr zoxqm_f64 kFirstNullInterval = 0.1;
constexpr zoxqm_f64 kSamplesInterval = 0.5;
constexpr zoxqm_i8 kHoldTicks = 20;
constexpr zoxqm_i8 kAskedAgainBelow = 18;  // repeats in the first 0.1 s are absorbed
constexpr int kDebugRollover = 15;
constexpr zoxqm_u32 kRateStep = 1000;  // packets between clock reads

// After the first null broadcast: 1.3, 7, 16 and 25 s, then 30 s.
zoxqm_f64 nullIntervalAfter(int index) {
  static const zoxqm_f64 kIntervals[] = {1.3, 7, 16, 25};
  return index < 4 ? kIntervals[index] : 30.0;
}

// The wire's time: a new session's instance id is its start in seconds.
zoxqm_f64 wallClock() {
  const NgdpSeams& seams = ngdpSeams();
  return seams.wallClock != nullptr ? seams.wallClock() : seams.now();
}

NgdpSendSession* asSend(NgdpSessionCommon* s) { return static_cast<NgdpSendSession*>(s); }

bool lossControlOn(const NgdpSendSession* s) {
  return s->settings.rxcMaxLoss > 0 && s->reliability != 0;
}

void destroySendSession(NgdpSessionCommon* common) { delete asSend(common); }

void stopSendTimers(NgdpSessionCommon* common) {
  NgdpSendSession* s = asSend(common);
  ngdpStopSessionTimer(&s->nullTimer);
  ngdpStopSessionTimer(&s->unbufferTimer);
  ngdpStopSessionTimer(&s->retransTimer);
  ngdpStopSessionTimer(&s->samplesTimer);
}

zoxqm_u64 sendBytesHeld(const NgdpSessionCommon* common) {
  return static_cast<const NgdpSendSession*>(common)->store.bytesHeld();
}

void reportOn(NgdpSendSession* s, zoxqm_u32 kind, zoxqm_ipaddr32 host, zoxqm_ipport16 port,
              zoxqm_u32 count) {
  ngdpReportError(s, kind, host, port, count);
}

void sendTo(NgdpSendSession* s, const zoxqm_u8* header, zoxqm_u32 headerLength, const void* payload,
            zoxqm_u32 payloadLength) {
  ngdpSeams().send(s->localId, s->port, header, headerLength, payload, payloadLength,
                   s->destination.sin_addr.s_addr, s->port, true);
  ++s->packetsSent;
}

void countForLossControl(NgdpSendSession* s, zoxqm_u32 length) {
  if (!s->lossControl) return;
  ++s->lcPackets;
  s->lcBytes += length;
}

// Puts a new data packet on the wire from the buffer its payload came in:
// into the thread's send batch when one is open, else at once.
void sendFirst(NgdpSendSession* s, const zoxqm_u8* header, _zoxqmBuffer buffer, zoxqm_u32 offset,
               zoxqm_u32 length) {
  countForLossControl(s, length);
  if (ngdpBatchSend(s->localId, s->port, header, kNgdpLongHeader, buffer, offset, length,
                    s->destination.sin_addr.s_addr)) {
    ++s->packetsSent;
    return;
  }
  sendTo(s, header, kNgdpLongHeader, buffer->data + offset, length);
}

// Reads kept packet `sequence` back into `datagram` as it first went, with
// the kept field of now, and counts it for loss control. False when it
// cannot be read.
bool readForResend(NgdpSendSession* s, zoxqm_u32 sequence, zoxqm_u8* datagram, zoxqm_u16* length) {
  if (!s->store.read(sequence, datagram)) return false;
  *length = ngdpGetFragmentLength(datagram);
  countForLossControl(s, *length);
  ngdpSetField18(datagram, ngdpEncodeKept(sequence, s->lowRetained));
  return true;
}

// Sends kept packet `sequence` again now.
void resend(NgdpSendSession* s, zoxqm_u32 sequence) {
  zoxqm_u8 datagram[kNgdpBufferSize];
  zoxqm_u16 length = 0;
  if (readForResend(s, sequence, datagram, &length))
    sendTo(s, datagram, kNgdpLongHeader, datagram + kNgdpLongHeader, length);
}

// The resends of one request or one retransmission tick, gathered and sent
// kResendBatch at a time with one system call, in the order they were
// added. Sent one by one, a resend cost three to four times what a first
// send costs, and the answers to a pass of thousands of holes went out over
// up to a second. Session acquired: its byte area serves one thread at a
// time. Whatever else the handler sends must wait for flush() first, so
// that the wire keeps the order of the steps.
constexpr zoxqm_u32 kResendBatch = 32;

class Resends {
 public:
  explicit Resends(NgdpSendSession* s) : s_(s) {}
  ~Resends() { flush(); }
  Resends(const Resends&) = delete;
  Resends& operator=(const Resends&) = delete;

  void add(zoxqm_u32 sequence) {
    if (s_->resendBytes == nullptr) {
      s_->resendBytes.reset(new (std::nothrow) zoxqm_u8[kResendBatch * kNgdpBufferSize]);
      if (s_->resendBytes == nullptr) {  // without memory: one by one
        resend(s_, sequence);
        return;
      }
    }
    zoxqm_u8* datagram = s_->resendBytes.get() + count_ * kNgdpBufferSize;
    zoxqm_u16 length = 0;
    if (!readForResend(s_, sequence, datagram, &length)) return;
    out_[count_++] = {datagram, kNgdpLongHeader, datagram + kNgdpLongHeader, length,
                      s_->destination.sin_addr.s_addr};
    if (count_ == kResendBatch) flush();
  }

  void flush() {
    if (count_ == 0) return;
    const NgdpSeams& seams = ngdpSeams();
    if (seams.sendMany != nullptr) {
      seams.sendMany(s_->localId, s_->port, out_, count_);
    } else {
      for (zoxqm_u32 i = 0; i < count_; ++i)
        seams.send(s_->localId, s_->port, out_[i].header, out_[i].headerLength, out_[i].payload,
                   out_[i].payloadLength, out_[i].destination, s_->port, true);
    }
    s_->packetsSent += count_;
    count_ = 0;
  }

 private:
  NgdpSendSession* s_;
  zoxqm_u32 count_ = 0;
  McastOutDatagram out_[kResendBatch];
};

void sendTimedOut(NgdpSendSession* s, zoxqm_u32 sequence) {
  NgdpHeader h;
  h.sourceId = s->localId;
  h.instanceId = s->instanceId;
  h.group = s->group;
  h.type = NGDP_TIMED_OUT;
  h.field18 = ngdpEncodeKept(sequence, s->lowRetained);
  h.sequence = sequence;
  zoxqm_u8 bytes[kNgdpLongHeader];
  sendTo(s, bytes, ngdpEncodeHeader(h, bytes), nullptr, 0);
}

void logTimerFailure(const char* name, const char* error) {
  if (!ngdpShuttingDown()) _zoxqm_derror("unable to set %s: %s.", name, error ? error : "?");
}

bool startTimer(NgdpSendSession* s, NgdpSessionTimer** slot, zoxqm_f64 interval,
                NgdpSessionTimerFn fn, const char* name) {
  const char* error = nullptr;
  *slot = ngdpStartSessionTimer(s, interval, fn, s, &error);
  if (*slot == nullptr) logTimerFailure(name, error);
  return *slot != nullptr;
}

// Makes the endpoint's send session (tables locked). ZOXQM_NO_MEMORY on failure.
zoxqm_status createSendSession(NgdpEndpoint* e, zoxqm_ipaddr32 destination, zoxqm_f64 reliability,
                               zoxqm_f64 now) {
  auto* s = new (std::nothrow) NgdpSendSession();
  if (s == nullptr) return ZOXQM_NO_MEMORY;
  const bool reuse = ngdpSettings().reusePort != 0;
  const zoxqm_u32 value =
      reuse ? ngdpSeams().random() : static_cast<zoxqm_u32>(std::floor(wallClock()));
  const zoxqm_u32 instance =
      ngdpBroadcastInstanceId(value, e->instanceId, reuse, ntohs(ngdpSettings().reusePort));
  if (ngdpInitSession(s, e->network, e->port, e->localAddress, destination, e->port, instance,
                      destroySendSession, NGDP_KIND_BROADCAST, reliability) != ZOXQM_OK) {
    delete s;
    return ZOXQM_NO_MEMORY;
  }
  s->stopTimers = stopSendTimers;
  s->bytesHeld = sendBytesHeld;
  s->group = e->perGroup ? destination : 0;
  s->last = s->highSent = ngdpInitialSequence();
  s->lowRetained = s->last + 1;
  s->clock = s->stamp = now;
  s->rateTime[0] = s->rateTime[1] = s->clock;
  s->rateSeq[0] = s->last - 1;
  s->rateSeq[1] = s->last;
  s->lossControl = lossControlOn(s);
  bool ok = true;
  if (!startTimer(s, &s->unbufferTimer, kUnbufferInterval, ngdpUnbufferTick,
                  "otbc_unbuffer_timer") &&
      !ngdpShuttingDown()) {
    ok = false;
  }
  if (ok && s->lossControl) {
    ngdpResizeSamples(s->samples, reliability, s->clock);
    ok = startTimer(s, &s->samplesTimer, kSamplesInterval, ngdpSendSamplesTick, "rxc_sample_timer");
  }
  if (!ok) {
    ngdpStopSession(s);
    return ZOXQM_NO_MEMORY;
  }
  if (reliability > 0 && reliability < 1.0)
    _zoxqm_derror("broadcast reliability interval below %g secs is meaningless.", 1.0);
  e->instanceId = instance;
  e->session = s;
  return ZOXQM_OK;
}

// The null-broadcast schedule starts again after a data packet.
void restartNullSchedule(NgdpSendSession* s) {
  s->nullIndex = 0;
  if (s->nullTimer != nullptr && ngdpSessionTimerInterval(s->nullTimer) == kFirstNullInterval)
    return;
  ngdpStopSessionTimer(&s->nullTimer);
  (void)startTimer(s, &s->nullTimer, kFirstNullInterval, ngdpNullBroadcastTick, "null_bc_timer");
}

// Numbers, keeps and sends the fragments of one payload. Session acquired.
zoxqm_status sendFragments(NgdpSendSession* s, _zoxqmBuffer buffer, zoxqm_u32 offset,
                           zoxqm_u32 length, zoxqm_f64 now) {
  const zoxqm_u32 count = ngdpFragmentCount(length);
  if (count > kNgdpMaxFragments) {
    reportOn(s, NGDP_ERR_MESSAGE_TOO_LARGE, s->localId, 0, count);
    return ZOXQM_OK;
  }
  const zoxqm_u32 packets = count == 0 ? 1 : count;
  NgdpHeader h;
  h.sourceId = s->localId;
  h.instanceId = s->instanceId;
  h.group = s->group;
  h.type = NGDP_DATA;
  h.totalLength = length;
  zoxqm_u8 header[kNgdpLongHeader];
  for (zoxqm_u32 i = 1; i <= packets; ++i) {
    const zoxqm_u32 fragment = count == 0 ? length : ngdpFragmentLength(length, i);
    const zoxqm_u32 at = offset + (count == 0 ? 0 : ngdpFragmentOffset(i));
    const zoxqm_u32 sequence = s->last + 1;
    h.sequence = sequence;
    h.fragmentLength = static_cast<zoxqm_u16>(fragment);
    h.fragmentIndex = static_cast<zoxqm_u16>(count == 0 ? 0 : i);
    h.field18 = ngdpEncodeKept(sequence, s->lowRetained);
    ngdpEncodeHeader(h, header);
    NgdpKeptPacket* kept = nullptr;
    if (s->reliability != 0) {
      kept = s->store.keep(sequence, header, buffer, at, fragment);
      if (kept == nullptr) return ZOXQM_NO_MEMORY;
    }
    const zoxqm_u32 previous = s->last;
    s->last = sequence;
    s->nullTicks = 0;
    s->nullInterval = kFirstNullInterval;
    if (sequence > kNgdpRolloverSequence) s->rollover = true;
    // A rate sample once per kRateStep packets, and the first-send stamp of
    // the packets that follow.
    if (previous % kRateStep == 0) {
      s->rateTime[0] = s->rateTime[1];
      s->rateSeq[0] = s->rateSeq[1];
      s->rateTime[1] = now;
      s->rateSeq[1] = sequence;
      s->stamp = s->rateTime[1];
      NGDP_TRACE("sd", "%u", sequence);  // sending: every 1000th packet
    }
    if (s->reliability != 0) restartNullSchedule(s);
    zoxqm_f64 firstSend = s->stamp;
    if (s->clock > s->stamp + 1.0) {
      firstSend = s->clock;
      s->stamp = s->clock;
    }
    s->highSent = sequence;
    if (kept != nullptr) kept->firstSend = firstSend;
    sendFirst(s, header, buffer, at, fragment);
    if (s->reliability == 0) s->lowRetained = sequence + 1;
  }
  return ZOXQM_OK;
}

void logRollover(zoxqm_ipport16 port) {
  const McastCore& core = mcastCore();
  std::string service = "?", network = "?";
  if (core.serviceTexts == nullptr || !core.serviceTexts(port, &service, &network)) {
    service = "?";
    network = "?";
  }
  _zoxqm_derror("Service: %s, Network: %s resetting due to sequence number rollover.",
                service.c_str(), network.c_str());
}

// The send session's reliability for a new session of the port.
thread_local zoxqm_f64 tPackReliability = 0;

}  // namespace

void ngdpSetPackReliability(zoxqm_f64 seconds) { tPackReliability = seconds; }

zoxqm_u32 ngdpInitialSequence() {
  return ngdpDebugBit(kDebugRollover) ? 0xFEFFFF00u : kNgdpNothingSent;
}

zoxqm_status ngdpSendMessage(NgdpEndpoint* e, _zoxqmBuffer buffer, zoxqm_u32 offset,
                             zoxqm_u32 length, zoxqm_ipport16, zoxqm_ipaddr32,
                             zoxqm_ipaddr32 destination, zoxqm_f64 now) {
  if (e->session == nullptr) {
    // No new sessions while the daemon shuts down; an existing one still
    // carries what the shutdown sends (the HOST.STOP of the last client).
    if (ngdpShuttingDown()) return ZOXQM_OK;
    const zoxqm_status made = createSendSession(e, destination, tPackReliability, now);
    if (made != ZOXQM_OK) return made;
  }
  NgdpSessionCommon* common = e->session;
  if (!ngdpAcquire(common)) return ZOXQM_NOT_INITIALIZED;
  const zoxqm_u64 key = e->key;
  const int type = e->type;
  const zoxqm_ipport16 port = e->port;
  ngdpUnlockEndpoints();
  NgdpSendSession* s = asSend(common);
  const zoxqm_status status = sendFragments(s, buffer, offset, length, now);
  if (s->reliability != 0) ngdpTrimSendSession(s);
  const bool rollover = s->rollover;
  ngdpRetainSession(s);  // past the release, to compare and stop
  ngdpReleaseSession(s);
  if (rollover) logRollover(port);
  ngdpLockEndpoints();
  if (rollover) {
    NgdpEndpoint* current = nullptr;
    const zoxqm_ipaddr32 group = static_cast<zoxqm_ipaddr32>(key >> 32);
    if (ngdpFindEndpoint(port, group, type, &current) == ZOXQM_OK && current == e &&
        e->session == common) {
      e->session = nullptr;
      ngdpStopSession(common);
    }
  }
  ngdpReleaseReference(common);
  return status;
}

void ngdpTrimSendSession(NgdpSendSession* s) {
  if (s->reliability == 0) return;
  const zoxqm_f64 t0 = s->rateTime[0], t1 = s->rateTime[1];
  const zoxqm_f64 ds = static_cast<zoxqm_f64>(s->rateSeq[1] - s->rateSeq[0]);
  zoxqm_f64 estimate = t1;
  if (ds != 0) estimate = t1 + (t1 - t0) * static_cast<zoxqm_f64>(s->last - s->rateSeq[1]) / ds;
  if (estimate > s->clock + 1.0 || estimate < s->clock - 1.0) estimate = s->clock;
  bool removed = false;
  for (;;) {
    const NgdpKeptPacket* front = s->store.front();
    if (front == nullptr || front->firstSend == 0) break;
    const zoxqm_u32 sequence = s->store.frontSequence();
    const zoxqm_f64 t = front->firstSend;
    zoxqm_f64 sent = t;
    const NgdpKeptPacket* later = s->store.lookup(sequence + kRateStep);
    if (later != nullptr && later->firstSend != 0) {
      const zoxqm_f64 fraction = static_cast<zoxqm_f64>((sequence - 1) % kRateStep) / kRateStep;
      sent = std::min(t + 1.0, t + (later->firstSend - t) * fraction);
    }
    if (s->reliability > estimate - sent) break;
    s->lowRetained = sequence + 1;
    s->store.popFront();
    removed = true;
  }
  if (removed) s->store.giveBack();
}

void ngdpSendNullBroadcast(NgdpSendSession* s) {
  NgdpHeader h;
  h.sourceId = s->localId;
  h.instanceId = s->instanceId;
  h.group = s->group;
  h.type = NGDP_NULL_BROADCAST;
  h.field18 = ngdpEncodeKept(s->highSent, s->lowRetained);
  h.sequence = s->highSent;
  h.reliability = s->reliability;
  zoxqm_u8 bytes[kNgdpLongHeader];
  sendTo(s, bytes, ngdpEncodeHeader(h, bytes), nullptr, 0);
}

bool ngdpSendSuppressed(NgdpSendSession* s, NgdpLossRecord* r, zoxqm_u32 n) {
  if (s->reliability == 0) return false;
  ++r->requests;
  if (n > r->highest) {
    r->highest = n;
  } else {
    ++r->repeated;
  }
  if (r->requests < r->repeated) r->requests = r->repeated = 0;
  if (r->samples.size() < 2 || s->samples.size() < 2) return false;
  const auto& ro = r->samples.front();
  const auto& rn = r->samples.back();
  const zoxqm_f64 dRepeated = static_cast<zoxqm_f64>(rn.repeated - ro.repeated);
  const zoxqm_f64 dRequests = static_cast<zoxqm_f64>(rn.requests - ro.requests);
  if (dRepeated == 0 || dRequests == 0 || dRepeated / dRequests < s->settings.lossRatio)
    return false;
  const NgdpRateSample& so = s->samples.front();
  const NgdpRateSample& sn = s->samples.back();
  const zoxqm_f64 dTime = sn.time - so.time;
  if (dTime == 0) return false;
  const zoxqm_f64 bits = static_cast<zoxqm_f64>(sn.bytes - so.bytes) * 8;
  if (bits / dTime < s->settings.rxcSendThreshold) return false;
  const zoxqm_u32 dPackets = sn.packets - so.packets;
  if (dPackets == 0) {
    if (dRequests == 0) return false;
  } else if (dRequests / dPackets < s->settings.lossFraction) {
    return false;
  }
  r->countdown = 2 * s->reliability;
  return true;
}

namespace {

// The requester's loss record, made or reset as needed; NULL without loss
// control.
NgdpLossRecord* lossRecordOf(NgdpSendSession* s, zoxqm_ipaddr32 sourceId, zoxqm_u32 instance) {
  if (s->settings.rxcMaxLoss == 0) return nullptr;
  // The record and its samples (2 x reliability of them) live in standard
  // containers: the daemon is built without exceptions, so a growth that
  // finds no memory ends the process instead of coming back here, and there
  // is no "out of memory allocating host." to log.
  auto [it, made] = s->lossRecords.try_emplace(sourceId);
  NgdpLossRecord& r = it->second;
  if (made || r.instanceId != instance) {
    r.sourceId = sourceId;
    r.instanceId = instance;
    r.highest = r.repeated = r.requests = 0;
    r.countdown = 2 * s->reliability;
    r.reliability = s->reliability;
    r.samples.assign(static_cast<size_t>(std::max(0.0, std::ceil(2 * s->reliability))), {});
  }
  return &r;
}

void startRetransTimer(NgdpSendSession* s) {
  if (s->retransTimer == nullptr)
    (void)startTimer(s, &s->retransTimer, kRetransInterval, ngdpRetransTick, "otbc_retrans_timer");
}

}  // namespace

void ngdpHandleRetransRequest(const McastDatagram& d, const zoxqm_u8* bytes) {
  NgdpHeader h;
  ngdpDecodeHeader(bytes, d.length, &h);
  ngdpLockEndpoints();
  NgdpEndpoint* e = nullptr;
  NgdpSessionCommon* common = nullptr;
  if (ngdpFindEndpoint(d.servicePort, d.group, NGDP_OUTBOUND_BROADCAST, &e) == ZOXQM_OK &&
      e != nullptr) {
    common = e->session;
  }
  if (common == nullptr || !ngdpAcquire(common)) {
    // A session that is stopping answers no more than a missing one.
    ngdpUnlockEndpoints();
    (void)ngdpReportDestinationMismatch(d.servicePort, d.group, d.sender, true);
    return;
  }
  ngdpUnlockEndpoints();
  NgdpSendSession* s = asSend(common);
  const zoxqm_u32 count = h.sequence / 4;
  NGDP_TRACE("sq", "%u %u", count, count != 0 ? ngdpRequestSequence(bytes, 0) : 0);
  NgdpLossRecord* record = count != 0 ? lossRecordOf(s, h.sourceId, h.instanceId) : nullptr;
  if (count != 0 && s->retransTimer == nullptr) {
    s->windowLow = s->windowHigh = ngdpRequestSequence(bytes, 0);
  }
  bool nullSent = false;
  bool anyGone = false;
  zoxqm_u32 highestGone = 0;
  Resends resends(s);
  for (zoxqm_u32 i = 0; i < count; ++i) {
    const zoxqm_u32 n = ngdpRequestSequence(bytes, i);
    NgdpKeptPacket* p = s->store.lookup(n);
    if (p != nullptr) {
      startRetransTimer(s);
      if (static_cast<zoxqm_i32>(n - s->windowLow) < 0) s->windowLow = n;
      if (static_cast<zoxqm_i32>(n - s->windowHigh) > 0) s->windowHigh = n;
      if (record != nullptr && ngdpSendSuppressed(s, record, n)) {
        reportOn(s, NGDP_ERR_RETRANSMISSION_IGNORED, h.sourceId, d.sourcePort, 1);
      } else if ((p->flags & NGDP_PACKET_HELD) == 0) {
        reportOn(s, NGDP_ERR_RETRANSMISSION_SENT, h.sourceId, d.sourcePort, 1);
        resends.add(n);
        NGDP_TRACE("sr", "%u", n);  // resent on request
        p->holdTicks = kHoldTicks;
        p->flags = NGDP_PACKET_HELD;
      } else if (p->holdTicks <= kAskedAgainBelow) {
        NGDP_TRACE("sf", "%u %d", n, p->holdTicks);  // marked for the hold's end
        p->flags |= NGDP_PACKET_ASKED_AGAIN;
      } else {
        NGDP_TRACE("sa", "%u %d", n, p->holdTicks);  // absorbed by a fresh hold
      }
      continue;
    }
    resends.flush();  // what was resent before goes first
    if (h.field18 == kNgdpRequestFlag) {
      if (!nullSent) ngdpSendNullBroadcast(s);
      nullSent = true;
    } else {
      sendTimedOut(s, n);
    }
    NGDP_TRACE("sg", "%u", n);  // no longer kept
    if (!anyGone || static_cast<zoxqm_i32>(n - highestGone) > 0) highestGone = n;
    anyGone = true;
    reportOn(s, NGDP_ERR_RETRANSMISSION_AFTER_TIMEOUT, h.sourceId, d.sourcePort, 1);
  }
  resends.flush();
  // A null broadcast alone tells the requester only what is still kept; the
  // notice lets it give up everything up to the highest lost number at once.
  if (nullSent) sendTimedOut(s, highestGone);
  ngdpReleaseSession(s);
}

void ngdpUnbufferTick(NgdpSessionCommon* common, void*, zoxqm_f64 now) {
  NgdpSendSession* s = asSend(common);
  s->clock = now;
  s->store.flush();  // a slow stream's buffers are let go within a second
}

void ngdpRetransTick(NgdpSessionCommon* common, void*, zoxqm_f64) {
  NgdpSendSession* s = asSend(common);
  if (s->store.count() == 0) return;
  const zoxqm_u32 front = s->store.frontSequence();
  if (static_cast<zoxqm_i32>(s->windowLow - front) < 0) s->windowLow = front;
  const zoxqm_u32 oldHigh = s->windowHigh;
  bool any = false;
  zoxqm_u32 low = 0, high = 0;
  Resends resends(s);
  for (zoxqm_u32 n = s->windowLow; static_cast<zoxqm_i32>(n - oldHigh) <= 0; ++n) {
    NgdpKeptPacket* p = s->store.lookup(n);
    if (p == nullptr) break;
    if (p->holdTicks > 0 && --p->holdTicks == 0) {
      if ((p->flags & NGDP_PACKET_ASKED_AGAIN) != 0) {
        reportOn(s, NGDP_ERR_RETRANSMISSION_SENT, s->destination.sin_addr.s_addr, 0, 1);
        resends.add(n);
        NGDP_TRACE("sh", "%u", n);  // resent at the end of its hold
        p->holdTicks = kHoldTicks;
        p->flags = NGDP_PACKET_HELD;
      } else {
        p->flags = 0;
      }
    }
    if ((p->flags & NGDP_PACKET_HELD) != 0) {
      if (!any) low = n;
      high = n;
      any = true;
    }
  }
  s->windowLow = any ? low : oldHigh + 1;
  s->windowHigh = any ? high : oldHigh;
}

void ngdpNullBroadcastTick(NgdpSessionCommon* common, void*, zoxqm_f64) {
  NgdpSendSession* s = asSend(common);
  if (s->store.count() == 0) {
    ngdpStopSessionTimer(&s->nullTimer);
    return;
  }
  if (++s->nullTicks <= 3) return;
  ngdpSendNullBroadcast(s);
  NGDP_TRACE("sb", "%u %d", s->highSent, s->nullIndex);
  s->nullInterval = nullIntervalAfter(s->nullIndex++);
  if (s->nullTimer != nullptr && ngdpSessionTimerInterval(s->nullTimer) == s->nullInterval) return;
  ngdpStopSessionTimer(&s->nullTimer);
  (void)startTimer(s, &s->nullTimer, s->nullInterval, ngdpNullBroadcastTick, "null_bc_timer");
}

void ngdpSendSamplesTick(NgdpSessionCommon* common, void*, zoxqm_f64 now) {
  NgdpSendSession* s = asSend(common);
  ngdpResizeSamples(s->samples, s->reliability, now);
  if (!s->samples.empty()) {
    s->samples.pop_front();
    s->samples.push_back({s->lcPackets, s->lcBytes, now});
  }
  for (auto it = s->lossRecords.begin(); it != s->lossRecords.end();) {
    NgdpLossRecord& r = it->second;
    if (r.reliability != s->reliability || --r.countdown <= 0) {
      it = s->lossRecords.erase(it);
      continue;
    }
    if (!r.samples.empty()) {
      r.samples.pop_front();
      r.samples.push_back({r.requests, r.repeated});
    }
    ++it;
  }
}
