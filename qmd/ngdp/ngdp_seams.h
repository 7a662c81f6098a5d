// What the NGDP roles take from the outside world, and the message packing
// that the broadcast and point-to-point senders share.
//
// The roles never read the clock, put a datagram on the wire, arm a timer
// or draw a random number directly: they go through NgdpSeams. The daemon
// uses the real ones (monotonic clock, the core's sendDatagram, timers on the
// event manager's timer queue, the library's random source). Tests and the
// fuzz target install their own to run the same code in virtual time: a
// clock they move by hand, a send that records, timers they fire
// themselves. Install before the first session is made and keep them until
// the last one is gone.
#pragma once

#include "libqm/containers/buffer.h"
#include "qmd/mcast/mcast_module.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

struct NgdpEndpoint;

// A timer's callbacks. `fire` runs on every expiry, with `now` read from
// the seams' monotonic clock at the firing; `done` runs exactly once after
// the timer was stopped, when no `fire` of it runs any more (the owner
// frees what `closure` points to there). Neither runs under a lock of the
// caller's.
typedef void (*NgdpTimerFire)(void* closure, zoxqm_f64 now);
typedef void (*NgdpTimerDone)(void* closure);
// An armed timer, as the backend knows it.
typedef void* NgdpTimerHandle;

struct NgdpSeams {
  // Monotonic seconds (any origin, with a fraction): every duration the
  // roles measure (pacing, rate samples, ages of kept packets, silences)
  // is taken on it, so a step of the wall clock changes none of them.
  zoxqm_f64 (*now)();
  // One datagram of header and payload (payload may be NULL) from the send
  // socket of (interfaceAddress, service port) to
  // destination:destinationPort; with useSendSocket false, from the
  // shared-port socket (point-to-point and requests under -reuse-port). The
  // primitive retries itself; no result.
  void (*send)(zoxqm_ipaddr32 interfaceAddress, zoxqm_ipport16 port, const void* header,
               zoxqm_u32 headerLength, const void* payload, zoxqm_u32 payloadLength,
               zoxqm_ipaddr32 destination, zoxqm_ipport16 destinationPort, bool useSendSocket);
  // A timer firing every `interval` seconds until stopped; NULL when it
  // cannot be made (nothing will run then). `error` (may be NULL) receives
  // a text for the caller's log line.
  NgdpTimerHandle (*startTimer)(zoxqm_f64 interval, NgdpTimerFire fire, NgdpTimerDone done,
                                void* closure, const char** error);
  // Stops the timer; its `done` follows (perhaps on another thread, perhaps
  // before this returns). Never waits for a running `fire`.
  void (*stopTimer)(NgdpTimerHandle timer);
  // A uniformly drawn 32-bit number.
  zoxqm_u32 (*random)();
  // Several datagrams from the send socket of (interfaceAddress, port), in
  // order, each as `send` with useSendSocket true would put it; NULL: they
  // go through `send` one by one.
  void (*sendMany)(zoxqm_ipaddr32 interfaceAddress, zoxqm_ipport16 port,
                   const McastOutDatagram* datagrams, zoxqm_u32 count);
  // Wall-clock seconds since the epoch: only for what the wire carries as
  // a time (a broadcast session's instance id). NULL: `now`.
  zoxqm_f64 (*wallClock)();
};

// The seams in use: the installed ones, else the daemon's real ones.
const NgdpSeams& ngdpSeams();
// Installs a set (copied); NULL goes back to the real ones.
void ngdpInstallSeams(const NgdpSeams* seams);

// --- Packing, shared by the broadcast and point-to-point senders ------------

// Packs the messages of `batch` (daemon messages with their routing values,
// all for the network's port) into payloads of at most 1432 bytes and sends
// each one through its endpoint: `kind` NGDP_KIND_BROADCAST (outbound
// broadcast endpoint, ngdpSendMessage) or NGDP_KIND_POINT_TO_POINT
// (outbound point-to-point endpoint, ngdpSendUnicast). Local-only messages
// and messages for the sending host itself are skipped. A message alone in
// its payload, or lying right behind the previous one in the same buffer,
// is sent from its own buffer; otherwise the payload is copied once into a
// pooled 1464-byte buffer. `info` holds the network's fixed values; its
// interface address is the local address for point-to-point, for broadcast
// the first message's source address is used.
// Takes the endpoint tables' lock itself and sends without it. `now` is the
// monotonic time of the send (the seams' clock, read once by the caller).
// 0 (also when nothing was to be sent), 19 out of memory, 4 when a session
// was stopped meanwhile; messages already sent stay sent.
ZOXQM_NODISCARD zoxqm_status ngdpPackMessages(DaemonNetwork* network, const McastNetworkInfo& info,
                                              int kind, McastBatch batch, zoxqm_f64 now);

// With the endpoint tables locked: sends the endpoint's pending payload
// with the lock released, then takes it again. True when packing may go on:
// the send succeeded, the daemon is not shutting down, and the endpoint is
// still the one in the table. `*status` (may be NULL) receives the send's
// status.
bool ngdpFlushEndpoint(NgdpEndpoint* endpoint, zoxqm_status* status, zoxqm_f64 now);

// While ngdpPackMessages packs a broadcast batch, the first sends of its
// data packets wait in the packing thread's send batch (the header copied,
// the payload's buffer retained) and leave together when the packing ends,
// or when 64 are waiting: one system call for many datagrams. True when the
// datagram was taken; false when no batch is open on this thread (the
// caller sends it itself).
bool ngdpBatchSend(zoxqm_ipaddr32 interfaceAddress, zoxqm_ipport16 port, const zoxqm_u8* header,
                   zoxqm_u32 headerLength, _zoxqmBuffer payloadBuffer, zoxqm_u32 payloadOffset,
                   zoxqm_u32 payloadLength, zoxqm_ipaddr32 destination);

// The two payload senders behind the flush. Both take the endpoint with the
// tables locked and return with them locked; they release the lock while
// they send. 0, 4 (the session was stopped) or 19 (no memory).
// `destinationPort` is the remote daemon's port for point-to-point; `now`
// the monotonic time of the send.
ZOXQM_NODISCARD zoxqm_status ngdpSendMessage(NgdpEndpoint* endpoint, _zoxqmBuffer buffer,
                                             zoxqm_u32 offset, zoxqm_u32 length,
                                             zoxqm_ipport16 destinationPort,
                                             zoxqm_ipaddr32 localAddress,
                                             zoxqm_ipaddr32 destination, zoxqm_f64 now);
ZOXQM_NODISCARD zoxqm_status ngdpSendUnicast(NgdpEndpoint* endpoint, _zoxqmBuffer buffer,
                                             zoxqm_u32 offset, zoxqm_u32 length,
                                             zoxqm_ipport16 destinationPort,
                                             zoxqm_ipaddr32 localAddress,
                                             zoxqm_ipaddr32 destination, zoxqm_f64 now);
