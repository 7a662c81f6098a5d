// What the point-to-point sender and receiver share: their clock and timers,
// the 24-byte control packets (ack request, ack, retransmission request),
// and taking a session out of its endpoint's map.
//
// Timers go through NgdpPtpTimers so that the sessions run the same code in
// the daemon (the event manager's timer queue) and in tests, where a virtual
// clock fires them as the test moves time on.
#pragma once

#include "qmd/ngdp/endpoint.h"
#include "qmd/ngdp/session.h"
#include "zoxqm/types.h"

// A timer fires `fire(closure, id)` every interval until stopped. After stop
// (or when the timer could not be made) `done(closure)` runs exactly once,
// after any running fire has returned, so a timer may hold a reference on
// its session and drop it in `done`.
typedef void (*NgdpTimerFire)(void* closure, zoxqm_u64 id);
typedef void (*NgdpTimerDone)(void* closure);

struct NgdpPtpTimers {
  // Starts a timer; its id (never 0), or 0 when it cannot be made (done has
  // then already run).
  zoxqm_u64 (*start)(zoxqm_f64 interval, NgdpTimerFire fire, NgdpTimerDone done, void* closure);
  void (*stop)(zoxqm_u64 id);
};

// The timers in use: the installed ones, else the event manager's timer
// queue. NULL goes back to the event manager.
const NgdpPtpTimers& ngdpPtpTimers();
void ngdpInstallPtpTimers(const NgdpPtpTimers* timers);

// Starts a timer that holds a reference on `session` (dropped when the
// timer is done); 0 when it cannot be made. Call with the session locked.
zoxqm_u64 ngdpStartSessionTimer(NgdpSessionCommon* session, zoxqm_f64 interval, NgdpTimerFire fire);
// Stops the timer in *id, if any, and clears *id. Call with the session
// locked.
void ngdpStopSessionTimer(zoxqm_u64* id);

// Sends a 24-byte point-to-point control packet of `type` (7, 8 or 9) from
// the session: magic, its local id and instance id, destination slot
// `remoteId`, offset 18 the service port, `sequence`; to remoteId at
// `replyPort`. Counts one packet sent.
void ngdpSendPtpControl(NgdpSessionCommon* session, zoxqm_u16 type, zoxqm_ipaddr32 remoteId,
                        zoxqm_ipport16 replyPort, zoxqm_u32 sequence);

// Sends a kept type 6 packet (its header and payload) to remoteId at
// `replyPort`. Counts one packet sent.
struct NgdpPacket;
void ngdpSendPtpPacket(NgdpSessionCommon* session, const NgdpPacket* packet,
                       zoxqm_ipaddr32 remoteId, zoxqm_ipport16 replyPort);

// Takes `session` out of the point-to-point endpoint of `type` and `port`,
// under (localId, remoteId, portKey), when it is still the one registered
// there, and stops it. Locks the tables itself: call it with no session
// locked.
void ngdpRemovePtpSession(int type, zoxqm_ipport16 port, zoxqm_ipaddr32 localId,
                          zoxqm_ipaddr32 remoteId, zoxqm_ipport16 portKey,
                          NgdpSessionCommon* session);

// Why point-to-point packets were dropped before reaching a session.
enum NgdpPtpDrop : int {
  NGDP_PTP_DROP_NOT_FOR_US = 0,          // destination slot is not our source id
  NGDP_PTP_DROP_INSTANCE_ELSEWHERE = 1,  // instance change from another address
  NGDP_PTP_DROP_KINDS = 2,
};
// Counts one drop of `kind` and logs it with the sender and the count when
// the count is a power of two, so a flood of them cannot fill the log;
// returns the count.
zoxqm_u64 ngdpCountPtpDrop(NgdpPtpDrop kind, zoxqm_ipaddr32 sender);
zoxqm_u64 ngdpPtpDrops(NgdpPtpDrop kind);
