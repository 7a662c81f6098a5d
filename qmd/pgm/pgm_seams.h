// What the PGM engine takes from the outside world: the clocks, the one
// place where a finished packet leaves (pgmSendPacket), timers and random
// draws.
//
// The engine never reads a clock, arms a timer or touches a socket
// directly. The daemon installs the raw sockets' send primitive; until it
// does, packets are counted and dropped. Tests and the fuzz target install
// their own seams to run the same code in virtual time: a clock they move,
// a send that records, timers they fire themselves. Install before the
// first session is made and keep them until the last one is gone.
#pragma once

#include "zoxqm/types.h"

// A timer's callbacks: `fire` on every expiry; `done` exactly once after
// the timer was stopped, when no `fire` of it runs any more. Neither runs
// under a lock of the caller's.
typedef void (*PgmTimerFire)(void* closure);
typedef void (*PgmTimerDone)(void* closure);
typedef void* PgmTimerHandle;

// A packet in two parts, its headers and its payload (NULL/0: none), sent
// as one datagram: ODATA leave with the payload where the window keeps it,
// never copied behind a header.
struct PgmOutPacket {
  const zoxqm_u8* header;
  zoxqm_u32 headerLength;
  const zoxqm_u8* payload;
  zoxqm_u32 payloadLength;
};

struct PgmSeams {
  // Monotonic seconds: every duration the engine measures.
  zoxqm_f64 (*now)();
  // Seconds since the epoch: only the start second of a source's TSI.
  zoxqm_f64 (*wallClock)();
  // Puts one finished PGM packet (header to payload, checksum sealed) on
  // the wire from `interfaceAddress` to `destination` (network order), on
  // the socket with the IP Router Alert option when `routerAlert` (SPM,
  // RDATA, NAK, NCF), else on the plain one (ODATA). No result: a packet
  // that cannot leave is lost, and repairs are PGM's business.
  void (*sendPacket)(zoxqm_ipaddr32 interfaceAddress, zoxqm_ipaddr32 destination,
                     const zoxqm_u8* packet, zoxqm_u32 length, bool routerAlert);
  // The same for `count` packets in order, as few system calls as the
  // socket takes. NULL: each goes through sendPacket, made whole first.
  void (*sendPackets)(zoxqm_ipaddr32 interfaceAddress, zoxqm_ipaddr32 destination,
                      const PgmOutPacket* packets, zoxqm_u32 count, bool routerAlert);
  // A timer every `interval` seconds until stopped; NULL when it cannot be
  // made.
  PgmTimerHandle (*startTimer)(zoxqm_f64 interval, PgmTimerFire fire, PgmTimerDone done,
                               void* closure);
  // Stops it; `done` follows, perhaps before this returns. Never waits for
  // a running `fire`.
  void (*stopTimer)(PgmTimerHandle timer);
  // A uniformly drawn 32-bit number.
  zoxqm_u32 (*random)();
};

// The seams in use: the installed ones, else the daemon's real ones (the
// event manager's timer queue, the monotonic and wall clocks, the send
// primitive of pgmInstallRawSend).
const PgmSeams& pgmSeams();
// Installs a set (copied); NULL goes back to the real ones.
void pgmInstallSeams(const PgmSeams* seams);
// The daemon's raw-socket sends, used by the real seams; NULL drops.
typedef void (*PgmRawSend)(zoxqm_ipaddr32 interfaceAddress, zoxqm_ipaddr32 destination,
                           const zoxqm_u8* packet, zoxqm_u32 length, bool routerAlert);
typedef void (*PgmRawSendMany)(zoxqm_ipaddr32 interfaceAddress, zoxqm_ipaddr32 destination,
                               const PgmOutPacket* packets, zoxqm_u32 count, bool routerAlert);
void pgmInstallRawSend(PgmRawSend send, PgmRawSendMany sendMany);
// Hands `count` packets to the seams' sendPackets, or one by one to their
// sendPacket, each made whole in a buffer of the longest packet.
void pgmSeamsSendPackets(const PgmSeams& seams, zoxqm_ipaddr32 interfaceAddress,
                         zoxqm_ipaddr32 destination, const PgmOutPacket* packets, zoxqm_u32 count,
                         bool routerAlert);
