// The sending half of NGDP point-to-point: reliable unicast to one remote
// daemon.
//
// A send session numbers its packets per destination from 1001. Its first
// act is an ack request for 1000; data waits in the ring until the receiver
// answers it. After that at most 25 packets go out before an ack request,
// and each ack removes what it acknowledges and resends from the first
// unacknowledged packet (go-back-N over a window of 25). While a request is
// unanswered nothing new goes out, so it is asked again 0.4 s after the
// last send or ack and then every 1.3 s, without backing off further: a few
// lost requests or acks delay the waiting payloads by a second or two, not
// by half a minute. A receiver that stays silent is given up 60 s after the
// last send or ack: NGDP_ERR_PTP_NOT_ACKNOWLEDGED with the count of unacknowledged packets, and
// the session goes.
//
// Sessions live in the outbound point-to-point endpoint of the service
// port, in the map of their local id, under (remote source id, port key);
// the port key is the destination port when the message names one other
// than the service port, else 0.
#pragma once

#include "libqm/containers/buffer.h"
#include "qmd/mcast/mcast_module.h"
#include "qmd/ngdp/endpoint.h"
#include "qmd/ngdp/ngdp_seams.h"
#include "qmd/ngdp/ptp_common.h"
#include "qmd/ngdp/ring.h"
#include "qmd/ngdp/session.h"

struct NgdpUnicastSendSession {
  NgdpSessionCommon common;  // first: sessions are handled through it
  zoxqm_ipaddr32 remoteId;
  zoxqm_u32 remoteInstance;  // 0 until the first ack or request
  zoxqm_u32 lastAssigned;    // 1000 at start
  zoxqm_u32 lastSent;        // 1000 at start
  zoxqm_u32 packetsSent;
  zoxqm_u32 packetsAcknowledged;
  zoxqm_u32 inFlight;  // sent since the last ack request
  zoxqm_u32 window;
  int acksOutstanding;
  bool hold;  // the first packet waits for the ack of 1000
  NgdpPtpTimer ackmeTimer;
  zoxqm_u32 ackmeTicks;
  // Kept in milliseconds: the 60 s limit is then met exactly, with no
  // rounding left to schedule one more ack request.
  zoxqm_u32 ackmeElapsedMs;
  zoxqm_u32 ackmeIntervalMs;
  NgdpPacketRing* ring;
  zoxqm_ipport16 replyPort;  // network order
  zoxqm_ipport16 portKey;    // network order
};

// ngdpSendUnicast (ngdp_seams.h) sends one payload to the daemon
// `destination` (its source id) through the outbound point-to-point
// endpoint; `destinationPort` is the port the message names, or 0 for the
// service port. A payload to the local id itself is dropped (unless
// -reuse-port); one of more than 65535 fragments gives NGDP_ERR_MESSAGE_TOO_LARGE.

// The send session of (port, localId, remoteId, portKey), acquired. With
// `remoteInstance` 0 (sending) a missing session is made (not while the
// daemon shuts down). With a remote instance (an ack or a request): no
// session is made; a session that has not learned it learns it; one that
// knows another instance is removed and stopped (the remote daemon
// restarted) unless `sender`, the packet's address, is not the remote
// source id (then the packet is dropped and counted). NULL when none.
NgdpUnicastSendSession* ngdpGetUnicastSendSession(NgdpEndpoint* endpoint, zoxqm_ipport16 port,
                                                  zoxqm_ipaddr32 localId, zoxqm_ipaddr32 remoteId,
                                                  zoxqm_u32 remoteInstance, zoxqm_ipport16 portKey,
                                                  zoxqm_ipaddr32 sender);

// Input of the sending side, after the reception checks and the
// destination-slot check: type 8 (ack) and type 9 (retransmission request).
struct NgdpHeader;
void ngdpHandleAck(const McastDatagram& datagram, const NgdpHeader& header);
void ngdpHandleUnicastRequest(const McastDatagram& datagram, const NgdpHeader& header);

// The port key of a point-to-point peer: its UDP source port when its
// instance id says that several daemons share its address and the port is
// not the service port, else 0.
zoxqm_ipport16 ngdpPtpPortKey(zoxqm_u32 instanceId, zoxqm_ipport16 sourcePort,
                              zoxqm_ipport16 servicePort);
