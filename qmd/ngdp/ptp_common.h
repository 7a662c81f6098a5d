// What the point-to-point sender and receiver share: their timers, the
// 24-byte control packets (ack request, ack, retransmission request), and
// taking a session out of its endpoint's map.
//
// Timers, the clock and the send primitive come through the NGDP seams
// (ngdp_seams.h), so the sessions run the same code in the daemon and in
// virtual time in tests.
#pragma once

#include <cstdlib>

#include "qmd/ngdp/endpoint.h"
#include "qmd/ngdp/ngdp_seams.h"
#include "qmd/ngdp/ring.h"
#include "qmd/ngdp/session.h"
#include "zoxqm/types.h"

// The destructor and the held bytes of a point-to-point session record
// (sender or receiver): made with calloc and placement new, with a `ring`.
template <typename Session>
void ngdpDestroyPtpSession(NgdpSessionCommon* s) {
  auto* session = reinterpret_cast<Session*>(s);
  ngdpRingDestroy(session->ring);
  session->~Session();
  std::free(session);
}
template <typename Session>
zoxqm_u64 ngdpPtpBytesHeld(const NgdpSessionCommon* s) {
  const auto* session = reinterpret_cast<const Session*>(s);
  return session->ring != nullptr ? session->ring->bytesHeld : 0;
}

// Packets a sender sends before it asks for an acknowledgement, and the
// most a receiver looks ahead of what it holds.
constexpr zoxqm_u32 kNgdpPtpWindow = 25;

// A point-to-point session's timer. A firing is handed the session
// acquired, and only while the timer is still the one in the session's
// slot: a firing that was already running when its timer was replaced or
// stopped is dropped. The tick releases the session itself (unlike the
// broadcast roles' session timers): the ackme give-up must let the session
// go before it takes the tables' lock to remove it.
typedef void (*NgdpPtpTick)(NgdpSessionCommon* session);

struct NgdpPtpTimer {
  NgdpTimerHandle handle;
  zoxqm_u32 generation;  // of the running timer; 0 when none
};

// With the session locked: starts `timer` (stopped first when running) at
// `interval`, holding a reference on the session until the timer is done.
// When it cannot be made, `logFormat` is logged with the reason (one %s)
// and the result is false.
bool ngdpStartPtpTimer(NgdpSessionCommon* session, NgdpPtpTimer* timer, zoxqm_f64 interval,
                       NgdpPtpTick tick, const char* logFormat);
// With the session locked: stops the timer, if running.
void ngdpStopPtpTimer(NgdpPtpTimer* timer);
inline bool ngdpPtpTimerRunning(const NgdpPtpTimer& timer) { return timer.generation != 0; }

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
