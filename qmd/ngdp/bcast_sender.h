// The broadcast sender: numbered packets to a multicast group, kept for the
// service's reliability and resent on request.
//
// One send session per outbound broadcast endpoint, made by the first send.
// It numbers every fragment it sends (from 1001), keeps the packets in its
// store while the reliability asks for it, trims them by an age interpolated
// from two rate samples (the clock is read once per 1000 packets and by a
// 1 s timer), answers retransmission requests with holds and repeats, and
// announces the end of its stream with null broadcasts. Requests for
// packets it no longer has get a null broadcast (the request carries
// 0x8000) or a timed-out notice per number; after a null broadcast one
// timed-out notice for the highest of them follows, so a receiver that fell
// behind gives those holes up at once instead of asking for a reliability
// interval.
//
// Kept packets live in the session's store (send_store.h): a compact record
// each, their datagrams out of the process's fresh memory; new packets leave
// from the buffers their payloads came in.
//
// Timers, all on the session: unbuffer (1 s: the clock, and the store's
// waiting datagrams written), retransmission (0.05 s: holds, from the first
// honoured request), null broadcast (0.1 s restarted by every data packet;
// then 1.3, 7, 16, 25 and 30 s) and, with
// -rxc-max-loss, the loss-control samples (0.5 s).
#pragma once

#include <deque>
#include <memory>
#include <unordered_map>

#include "qmd/mcast/mcast_module.h"
#include "qmd/ngdp/rate_samples.h"
#include "qmd/ngdp/ring.h"
#include "qmd/ngdp/send_store.h"
#include "qmd/ngdp/session.h"
#include "qmd/ngdp/session_timer.h"

struct NgdpEndpoint;

// Loss control of one requesting host.
struct NgdpLossRecord {
  struct Sample {
    zoxqm_u32 requests = 0;
    zoxqm_u32 repeated = 0;
  };
  zoxqm_ipaddr32 sourceId = 0;
  zoxqm_u32 instanceId = 0;
  zoxqm_u32 highest = 0;  // highest sequence requested
  zoxqm_u32 repeated = 0;
  zoxqm_u32 requests = 0;
  zoxqm_f64 countdown = 0;  // sample ticks left
  zoxqm_f64 reliability = 0;
  std::deque<Sample> samples;
};

struct NgdpSendSession : NgdpSessionCommon {
  NgdpSendStore store;       // the kept packets
  zoxqm_ipaddr32 group = 0;  // the header's group slot
  zoxqm_u32 last = 0;        // last sequence assigned
  zoxqm_u32 lowRetained = 0;
  zoxqm_u32 highSent = 0;
  zoxqm_u32 windowLow = 0, windowHigh = 0;  // held packets
  zoxqm_f64 clock = 0;                      // refreshed every second
  zoxqm_f64 stamp = 0;                      // first-send time of new packets
  zoxqm_f64 rateTime[2] = {};               // older, newer
  zoxqm_u32 rateSeq[2] = {};
  NgdpSessionTimer* unbufferTimer = nullptr;
  NgdpSessionTimer* retransTimer = nullptr;
  NgdpSessionTimer* nullTimer = nullptr;
  NgdpSessionTimer* samplesTimer = nullptr;
  int nullTicks = 0;
  int nullIndex = 0;
  zoxqm_f64 nullInterval = 0.1;  // the next one
  // Loss control (-rxc-max-loss).
  bool lossControl = false;
  zoxqm_u32 lcPackets = 0;
  zoxqm_u64 lcBytes = 0;
  std::unordered_map<zoxqm_u32, NgdpLossRecord> lossRecords;
  std::deque<NgdpRateSample> samples;
  // Resends read back from the store wait here to leave together; made on
  // the first request answered.
  std::unique_ptr<zoxqm_u8[]> resendBytes;
};

// The first sequence numbers of a new session: 1000 (nothing sent), or
// 256 packets before the rollover with debug bit 15.
zoxqm_u32 ngdpInitialSequence();

// Type-3 input: answers a request for the outbound session of
// (servicePort, group slot). `bytes` passed the reception checks.
void ngdpHandleRetransRequest(const McastDatagram& datagram, const zoxqm_u8* bytes);

// Loss control's verdict for request number `n` from `record` (sender
// side); updates the record's counters. Session acquired.
bool ngdpSendSuppressed(NgdpSendSession* session, NgdpLossRecord* record, zoxqm_u32 n);

// Sends a null broadcast now. Session acquired.
void ngdpSendNullBroadcast(NgdpSendSession* session);

// Ages out retained packets older than the reliability. Session acquired.
void ngdpTrimSendSession(NgdpSendSession* session);

// Timer handlers, exposed for the tests that drive them by hand; `now` is
// the monotonic time of the firing.
void ngdpUnbufferTick(NgdpSessionCommon* session, void* owner, zoxqm_f64 now);
void ngdpRetransTick(NgdpSessionCommon* session, void* owner, zoxqm_f64 now);
void ngdpNullBroadcastTick(NgdpSessionCommon* session, void* owner, zoxqm_f64 now);
void ngdpSendSamplesTick(NgdpSessionCommon* session, void* owner, zoxqm_f64 now);

// The reliability that a send session made by this thread's next packing
// starts with (the service's, read before the tables are locked).
void ngdpSetPackReliability(zoxqm_f64 seconds);
