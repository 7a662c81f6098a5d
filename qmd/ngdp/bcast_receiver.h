// The broadcast receiver: a peer per remote sender, delivered in sequence
// order, gaps asked for and given up when the sender cannot fill them.
//
// One receive session per inbound broadcast endpoint (listen network and
// group). Each remote sender (source id and, for daemons sharing a port,
// its port) is a peer with a ring of packets and holes by sequence number.
// A gap opens a request cycle: after a random delay (below the back-off
// limit, 50 ms by default) the holes are asked for by unicast, one request
// window of them at a time (kNgdpRequestWindowFirst), then again after 2, 4,
// 8 ... s while no asked-for packet arrives; after one
// reliability interval the remaining holes are given up (NGDP_ERR_RETRANSMISSION_NOT_SATISFIED).
// What the sender says it no longer keeps is given up at once (NGDP_ERR_REMOTE_TIMED_OUT); one
// packet opens at most 2^20 new holes, older numbers are given up the same way. Whole payloads go
// to the inbound queue from the receive buffer; a large message is joined once into an accumulator.
//
// A filled hole can release a long run of held packets at once. One
// hand-over passes at most kNgdpDeliverShare of them, and none while the
// inbound queues are three quarters full: the rest stay in the ring, in
// order, and go on the next packet or the resume timer's tick (1 ms). So a
// burst neither holds the session (and with it the receive thread) for long
// nor overflows the inbound queues, which would lose it. Past
// kNgdpHoldForRoom bytes held by a peer, packets go on regardless and a full
// queue drops and reports them as before.
//
// The same bound caps what a peer's ring holds behind open holes. A sender
// that never hears this receiver's requests (a one-way link, a firewall on
// the way back) would otherwise have a whole reliability interval of its
// traffic held here, gigabytes at full rate. When a stored packet takes
// the ring past the bound, the oldest open holes are given up as the lost
// timer would (NGDP_ERR_RETRANSMISSION_NOT_SATISFIED, with their count), one by one until what
// follows them fits under the bound, and what became in order is delivered; the request cycle goes
// on over the holes left, as after the lost timer. This is logged at most once a minute per peer.
//
// The peers' rings of a session together stay within kNgdpHoldForRoomTotal
// (the same figure): a receiver that loses packets from many senders at
// once (its host congested) would otherwise hold the bound once per
// sender. When a stored packet takes the total past it, the peers holding
// the most give up their oldest holes, the largest first, in the same way
// and with the same reports, until the total is a slack's share below it;
// meanwhile every peer hands over what it holds in order without waiting
// for inbound room or clients. Logged at most once a minute per session.
//
// A release can also outrun the local clients: a client that reads faster
// than the link still gets the whole held run at once. So each time a pass
// stops at its share, and on each resume tick, the receiver asks the core
// whether a client that is reading is near its stream's size limit
// (McastCore::clientsBehind); while one is, the run waits in the ring as it
// does for inbound room. Packets that arrive in order ask too, at most once
// every kNgdpClientsAskInterval, so a sender a little faster than a client
// for a while holds its surplus here instead of driving the client over
// its limit; and whatever the clock says, a peer asks again once it handed
// kNgdpClientsAskBytes since its last question, counted over passes, so a
// burst of repairs (each releasing the run behind its hole in a pass of
// its own, all within one interval) cannot pass a client's limit either.
// The wait gives way once the peer holds kNgdpPaceBound bytes, or when
// the clients took nothing over kNgdpPaceInterval of waiting (no share
// handed over, and no client read from its stream: a client slower than
// a share an interval keeps its stream above the gate throughout), until
// its ring next catches up: such a client is dropped by its limits as before
// instead of holding the others back, and the ring stays under
// kNgdpHoldForRoom. A client that reads, however slowly, is waited for up
// to the byte bound: under loss the run grows by whole runs as repairs
// join them to it, so its length says nothing about the clients' pace.
//
// Sequence numbers come from the wire: a type 1, 4 or 5 packet whose number
// no sender uses (below 1000, past the rollover) is dropped and counted, and
// every comparison and walk over numbers is modulo 2^32 (serial.h), so no
// number makes a walk wrap and run on.
//
// A peer is bound to the address of its first packet. A packet for it from
// any other address is counted and dropped (input_drops.h), whatever it
// says: it moves neither the binding nor the instance nor the sequence
// state. A changed instance id from the peer's own address is a restarted
// sender: its open holes are reported (NGDP_ERR_REMOTE_TIMED_OUT), the peer goes, the
// point-to-point sessions with that daemon go on the session's release,
// and the core gets a restart notice. A source id that differs from the IP
// source is accepted but noted.
//
// A packet whose number lies more than the gap limit past the highest seen
// changes nothing but the drop counter: not the accepted range, not the
// holes, not the reliability or the reply port it may announce; only its
// number is remembered. Only a later packet that follows on from it (a
// higher number, within the gap limit) confirms the jump, as after a long
// outage of a real sender; then the range moves as the kept field says. A
// copy of the same datagram confirms nothing, and the real stream's next
// packet forgets the jump. So one forged datagram, however often it is
// repeated, cannot make the receiver give up what the sender still sends.
//
// A peer lives until its sender restarts or its session stops, or until it
// has been silent for longer than the larger of its reliability and the
// host-status expiry (kNgdpPeerExpiry): the 60-second tick releases it
// (within a tick of its time; a packet stores the time it came in).
// A session keeps at most gNgdpPeerBound peers, and one sending address at
// most gNgdpAddressShare of them (sender_shares.h): a new sender past its
// address's share, or past the bound, takes the place of the longest-silent
// peer of its own address, or of the address that holds the most. So
// distinct source ids cannot grow memory without end, and those one host
// makes up cannot lock out a daemon on another address. A peer dropped so is
// counted, logged (rate-limited) and reported as NGDP_ERR_UNINTERPRETABLE
// for its address, one count per sender, with its open holes reported as on
// expiry. The reliability a peer announces in its null broadcasts
// governs only that peer's own holes; a value not finite or not positive
// is ignored and counted.
//
// Timers: per peer the lost timer (one reliability), the monitor (0.1 s
// after a requested packet arrives, else 2^n s after a request), the
// request timer (the request delay) and the resume timer; per session the request-delay draw
// (60 s) and, with -rxc-max-loss, the loss-control samples (0.5 s).
#pragma once

#include <deque>
#include <unordered_map>

#include "qmd/mcast/mcast_module.h"
#include "qmd/ngdp/rate_samples.h"
#include "qmd/ngdp/ring.h"
#include "qmd/ngdp/sender_shares.h"
#include "qmd/ngdp/session.h"
#include "qmd/ngdp/session_timer.h"

// The most new holes one packet may open.
constexpr zoxqm_u32 kNgdpHoleCap = 1u << 20;
// The largest gap still asked for when the sender's kept count is unknown.
constexpr zoxqm_u32 kNgdpGapLimit = 2000;
// The request window: how many holes of a peer may be asked for and not
// yet answered, the oldest first; the rest are asked for as the answers
// come (each time half a window's worth came in). A receiver that fell
// behind (its socket dropped what it could not take) has as many holes as
// it dropped; asked for all at once, the sender resends them all at once,
// the same full socket drops most of the resends again, and so round after
// round, each drop costing the sender's hold (1 s) and displacing new
// packets. The window starts at First, grows by half each time half of it
// is answered (or all it asked for came), up to the threshold, then by
// Least; when the first repeat after new numbers finds more than one in
// LossShare of them still missing, the window halves (down to Least) and
// that is the new threshold. Fewer missing is plain loss, which a smaller
// window would only slow.
constexpr zoxqm_u32 kNgdpRequestWindowFirst = 4096;
constexpr zoxqm_u32 kNgdpRequestWindowLeast = 64;
constexpr zoxqm_u32 kNgdpRequestWindowMost = 1u << 16;
constexpr zoxqm_u32 kNgdpRequestWindowLossShare = 8;
// Payloads one hand-over passes to the inbound queue at most.
constexpr zoxqm_u32 kNgdpDeliverShare = 1024;
// Bytes a peer's ring may hold, both while its packets wait for inbound
// room and behind open holes. Under loss the recovery schedule holds in-order delivery back for two
// request cycles (seconds) behind the oldest hole, so at a sender's full
// rate a peer's ring holds over a gigabyte before anything is released;
// a smaller bound turned every long lossy run into an inbound overflow.
constexpr zoxqm_u64 kNgdpHoldForRoom = zoxqm_u64{1536} << 20;
// The bound in force: kNgdpHoldForRoom; tests lower it to reach it with a
// few packets. Set it only while no receive session exists.
extern zoxqm_u64 gNgdpHoldBound;
// Bytes the rings of all a session's peers may hold together. Each peer's
// bound alone lets a receiver hold it once per sender: a congested host
// that loses packets from every sender would hold gigabytes per sender.
// The same figure as one peer's: a single sender under loss still has the
// whole of it, several share it.
constexpr zoxqm_u64 kNgdpHoldForRoomTotal = kNgdpHoldForRoom;
// The total in force: kNgdpHoldForRoomTotal; tests lower it, as the bound.
extern zoxqm_u64 gNgdpHoldTotalBound;
// Once past the total, the peers give up and hand over until the total is
// this share of it below: a sixty-fourth, so that the peers are looked
// over once per that many bytes arriving, not on every packet.
constexpr zoxqm_u64 kNgdpHoldTotalSlack = 64;
// The resume timer's interval, seconds.
constexpr zoxqm_f64 kNgdpResumeInterval = 0.001;
// Bytes a peer's ring may hold while its release waits for local clients.
constexpr zoxqm_u64 kNgdpPaceBound = kNgdpHoldForRoom - kNgdpHoldForRoom / 4;
// Seconds of waiting for local clients over which a share must go to them,
// or a client take bytes from its stream, for the wait to go on: a few of
// the clients' drain window, so that waiting out a client that just
// stopped reading does not end the wait for one that reads.
constexpr zoxqm_f64 kNgdpPaceInterval = 3.0;
// Seconds between two questions to the clients while packets arrive in
// order: the question takes locks, a packet must not.
constexpr zoxqm_f64 kNgdpClientsAskInterval = 0.01;
// Payload bytes a peer hands over between two questions at most: a small
// part of a client's size limit (the clients wait from half of it on), and
// a question every couple of hundred full packets costs little.
constexpr zoxqm_u64 kNgdpClientsAskBytes = zoxqm_u64{256} << 10;

// Seconds of silence after which a peer is released, unless its
// reliability is longer: the host-status expiry.
constexpr zoxqm_f64 kNgdpPeerExpiry = 300.0;
// The most peers a receive session keeps.
constexpr zoxqm_u32 kNgdpPeerBound = 65536;
// The bound in force: kNgdpPeerBound; tests lower it. Set it only while no
// receive session exists.
extern zoxqm_u32 gNgdpPeerBound;
// The most of them one sending address holds: room for every daemon a host
// runs on one port and for every source id it may send with, a small share
// of the bound.
constexpr zoxqm_u32 kNgdpAddressShare = 256;
// The share in force: kNgdpAddressShare; tests lower it, as the bound.
extern zoxqm_u32 gNgdpAddressShare;

struct NgdpEndpoint;
struct NgdpReceiveSession;

struct NgdpPeer {
  NgdpReceiveSession* session = nullptr;
  zoxqm_u64 key = 0;
  // Where the peer's first packet came from: the peer is bound to it.
  // Packets for the peer from anywhere else are counted and dropped.
  zoxqm_ipaddr32 address = 0;
  zoxqm_ipaddr32 sourceId = 0;
  zoxqm_u32 instanceId = 0;
  zoxqm_u32 lastDelivered = 0;  // 0: nothing yet
  zoxqm_u32 highestSeen = 0;
  zoxqm_u32 lowestOutstanding = 0;
  zoxqm_u32 requestedUpTo = 0;
  zoxqm_u32 rangeEnd = 0;
  // The number of a packet that jumped past the gap limit and was dropped;
  // a later packet that follows on from it confirms the jump (0: none).
  zoxqm_u32 pendingJump = 0;
  // When that number was first seen: an idle sender's null broadcasts
  // repeat it a null interval or more apart, which confirms it too.
  zoxqm_f64 pendingJumpAt = 0;
  // The lowest reliability the peer announced below the session's (0:
  // none). `lastHeard`: when the peer's last packet came in.
  zoxqm_f64 announcedReliability = 0;
  zoxqm_f64 lastHeard = 0;
  // The peer's place among those of its address (sender_shares.h).
  zoxqm_u32 shareSlot = 0;
  bool progress = false;
  bool monitorStarted = false;
  int backoff = 0;
  NgdpPacketRing* ring = nullptr;
  NgdpSessionTimer* lostTimer = nullptr;
  NgdpSessionTimer* monitorTimer = nullptr;
  NgdpSessionTimer* requestTimer = nullptr;
  // Runs while in-order packets wait in the ring for room in the inbound
  // queues (or past one hand-over's share).
  NgdpSessionTimer* resumeTimer = nullptr;
  // The release waits for local clients (asked at a share's end, on each
  // resume tick and after kNgdpClientsAskBytes handed); the current
  // interval of waiting began at pacedSince (0: none since the ring last
  // caught up) and pacedHanded bytes went to the clients since, when they
  // had taken pacedTaken bytes from their streams (McastCore::clientsTaken);
  // the wait gave way for good until the ring catches up.
  bool paced = false;
  bool paceGaveWay = false;
  zoxqm_f64 pacedSince = 0;
  zoxqm_u64 pacedHanded = 0;
  zoxqm_u64 pacedTaken = 0;
  // When packets in order last asked whether clients are behind, and the
  // payload bytes handed over since the last question, by any path.
  zoxqm_f64 clientsAsked = 0;
  zoxqm_u64 handedSinceAsked = 0;
  // Holes given up to keep the ring under the bound since the last line
  // that said so, and when that line was written (0: never).
  zoxqm_u32 cappedHoles = 0;
  zoxqm_f64 cappedLogged = 0;
  // The request window and where its fast growth stops; whether the last
  // numbers asked for stopped at the window's room with holes left after
  // them (asked for as the answers come).
  zoxqm_u32 requestWindow = kNgdpRequestWindowFirst;
  zoxqm_u32 windowThreshold = kNgdpRequestWindowMost;
  bool windowFull = false;
  zoxqm_u32 windowAsked = 0;    // numbers first asked for since the last repeat
  zoxqm_u32 inFlight = 0;       // asked for and not yet come
  zoxqm_u32 request[200] = {};  // the pending request's numbers
  zoxqm_u32 requestCount = 0;
  // Loss control.
  zoxqm_u32 highestRequested = 0;
  zoxqm_u32 repeated = 0;
  zoxqm_u32 requests = 0;
  zoxqm_ipport16 replyPort = 0;
  zoxqm_ipport16 portKey = 0;
};

struct NgdpReceiveSession : NgdpSessionCommon {
  std::unordered_map<zoxqm_u64, NgdpPeer*> peers;
  NgdpSenderShares shares;   // the same peers by address
  zoxqm_ipaddr32 group = 0;  // the network's group it serves (deliveries carry it)
  bool perGroup = false;     // the network keeps sessions per group
  int backoffLimitMs = 50;
  zoxqm_f64 requestDelay = 0;
  zoxqm_u32 packetsReceived = 0;
  zoxqm_u64 bytesReceived = 0;
  NgdpSessionTimer* delayTimer = nullptr;
  NgdpSessionTimer* samplesTimer = nullptr;
  std::deque<NgdpRateSample> samples;
  // Payload bytes the peers' rings hold together (their rings add to it).
  zoxqm_u64 bytesHeldTotal = 0;
  // Past gNgdpHoldTotalBound: every peer hands over without waiting until
  // the total is back under the slack's mark.
  bool drainingTotal = false;
  // Holes given up to keep the total under its bound since the last line
  // that said so, and when that line was written (0: never).
  zoxqm_u32 cappedHoles = 0;
  zoxqm_f64 cappedLogged = 0;
};

// Makes the endpoint's receive session (tables locked) at monotonic time
// `now`; 19.
zoxqm_status ngdpCreateReceiveSession(NgdpEndpoint* endpoint, zoxqm_ipaddr32 group,
                                      zoxqm_f64 reliability, zoxqm_f64 now);

// Type 1, 4 and 5 input; `bytes` passed the reception checks, `hasReliability`
// as they found it. `now`: the monotonic time the datagram came in; every
// duration the receiver measures (release pacing, silences, rate samples)
// is taken on it and on the timers' `now`, never on a clock of its own.
void ngdpHandleData(const McastDatagram& datagram, zoxqm_f64 now);
void ngdpHandleNullBroadcast(const McastDatagram& datagram, bool hasReliability, zoxqm_f64 now);
void ngdpHandleTimedOut(const McastDatagram& datagram, zoxqm_f64 now);

// True when the inbound session of (port, key group) serving `group` knows
// the peer.
bool ngdpSessionHasPeer(zoxqm_ipport16 port, zoxqm_ipaddr32 keyGroup, zoxqm_ipaddr32 group,
                        zoxqm_u32 sourceId, zoxqm_u32 portKey);

// Loss control's verdict for hole `n` of `peer` (receiving side); updates
// the peer's counters. Session acquired.
bool ngdpReceiveSuppressed(NgdpReceiveSession* session, NgdpPeer* peer, zoxqm_u32 n);

// Timer handlers, exposed for the tests that drive them by hand; `now` is
// the monotonic time of the firing.
void ngdpRequestRound(NgdpSessionCommon* session, void* peer, zoxqm_f64 now);
void ngdpMonitorTick(NgdpSessionCommon* session, void* peer, zoxqm_f64 now);
void ngdpGiveUpHoles(NgdpSessionCommon* session, void* peer, zoxqm_f64 now);
void ngdpResumeDelivery(NgdpSessionCommon* session, void* peer, zoxqm_f64 now);
void ngdpRequestDelayTick(NgdpSessionCommon* session, void* owner, zoxqm_f64 now);
void ngdpReceiveSamplesTick(NgdpSessionCommon* session, void* owner, zoxqm_f64 now);
