// The receiving half of NGDP point-to-point.
//
// A receive session delivers a sender's packets in order. Each missing
// packet is requested at once (one type 9 request each, NGDP_ERR_GAP_DETECTED counted)
// and again every 4 s by the NAK timer; a packet still missing after 16
// requests is given up (NGDP_ERR_PTP_RETRANSMISSION_NOT_SATISFIED) and delivery moves past it. The
// session acknowledges when asked (type 7) and its window is complete, or, when it was asked while
// holes were open, on delivery of the asked-for packet. Packets or ack requests more than 25 beyond
// what it holds are malformed: logged and ignored.
//
// Sessions live in the inbound point-to-point endpoint of the service port,
// in the map of the service's source id, under (sender source id, port
// key). Unknown senders create sessions (types 6 and 7): the wire carries
// no authentication. A new instance id replaces a session only when it
// comes from the address the session last heard from.
#pragma once

#include "qmd/mcast/mcast_module.h"
#include "qmd/ngdp/packet.h"
#include "qmd/ngdp/ptp_common.h"
#include "qmd/ngdp/ring.h"
#include "qmd/ngdp/session.h"

constexpr zoxqm_u32 kNgdpPtpRequestTries = 16;
constexpr zoxqm_u32 kNgdpNakRequestsPerTick = 26;
constexpr zoxqm_f64 kNgdpNakInterval = 4.0;
// The most a session holds: the fragments of the largest message and two
// windows. A sender keeps at most a window unacknowledged, so only a peer
// that never lets holes fill gets here; its packets beyond are malformed.
constexpr zoxqm_u32 kNgdpPtpMaxHeld = kNgdpMaxFragments + 2 * kNgdpPtpWindow;

struct NgdpUnicastReceiveSession {
  NgdpSessionCommon common;  // first
  zoxqm_ipaddr32 remoteId;
  zoxqm_u32 remoteInstance;
  NgdpPacketRing* ring;
  zoxqm_u32 lastDelivered;  // 0: nothing yet
  zoxqm_u32 window;
  NgdpPtpTimer nakTimer;
  zoxqm_ipport16 replyPort;  // network order
  zoxqm_ipport16 portKey;
  // Where its first packet came from: the session is bound to it, and
  // packets for it from anywhere else are dropped.
  zoxqm_ipaddr32 address;
};

struct NgdpHeader;

// The receive session for a type 6 or 7 packet, acquired, made when
// missing (not while shutting down); NULL when there is none.
NgdpUnicastReceiveSession* ngdpGetUnicastReceiveSession(const McastDatagram& datagram,
                                                        const NgdpHeader& header);

// Type 6 and type 7 input, after the reception checks and the
// destination-slot check.
void ngdpHandleUnicast(const McastDatagram& datagram, const NgdpHeader& header);
void ngdpHandleAckRequest(const McastDatagram& datagram, const NgdpHeader& header);

// Point-to-point input (types 6 to 9) after the reception checks. A packet
// whose destination slot is not the service's source id is not for this
// daemon: it is dropped and counted (so forged slots make no new maps).
void ngdpDispatchPointToPoint(const McastDatagram& datagram, const NgdpHeader& header);
