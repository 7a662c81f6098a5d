// The five pairs of raw send sockets that every PGM session of the daemon
// shares: a plain socket for ODATA and one carrying the IP Router Alert
// option for SPM, RDATA, NAK and NCF. A pair is bound (IP_MULTICAST_IF) to
// one interface at a time; a send for an interface no pair serves re-binds
// the least recently used one.
//
// Sessions send from the distribution, timer and receive threads, each
// under its own session mutex. One mutex, held across the choice of a pair,
// its re-binding and the sendto, keeps the recently-used order whole and
// never re-binds a socket under another thread's send. It is the innermost
// lock of the daemon: nothing else is taken while it is held.
#pragma once

#include <array>
#include <mutex>

#include "qmd/pgm/pgm_seams.h"
#include "zoxqm/types.h"

constexpr int kPgmSendPairs = 5;

// The system calls of the pairs, replaceable by tests.
struct PgmPairCalls {
  // IP_MULTICAST_IF to `interfaceAddress` on the socket: 0, or an errno.
  int (*bindInterface)(int socket, zoxqm_ipaddr32 interfaceAddress);
  // One sendto of the packet to `destination` (port 0): 0, or an errno.
  int (*sendTo)(int socket, const zoxqm_u8* packet, zoxqm_u32 length, zoxqm_ipaddr32 destination);
  // Sleeps between retries of a refused send.
  void (*pause)();
  // As many of the packets as the socket takes in one call (sendmmsg), in
  // order: 0 with `*sent` >= 1, or the errno of the first. NULL: each
  // goes through sendTo, made whole first.
  int (*sendBatch)(int socket, const PgmOutPacket* packets, zoxqm_u32 count,
                   zoxqm_ipaddr32 destination, zoxqm_u32* sent);
};

class PgmSendPairs {
 public:
  static constexpr zoxqm_ipaddr32 kUnbound = 0xFFFFFFFFu;

  struct Pair {
    zoxqm_ipaddr32 interfaceAddress = kUnbound;
    int plain = -1;
    int routerAlert = -1;
    zoxqm_u64 lastUse = 0;  // the recently-used order: the smallest goes first
  };

  explicit PgmSendPairs(const PgmPairCalls& calls);

  // Takes the sockets (-1 where one is missing); every pair unbound.
  void install(const std::array<Pair, kPgmSendPairs>& pairs);
  // Hands the sockets back for closing, leaving none.
  std::array<Pair, kPgmSendPairs> takeAll();

  // Sends one packet from the interface's pair. A refused send is tried
  // again up to 100 times, unless the host or network is unreachable; the
  // last failure is logged. A pair whose re-binding fails stays unbound and
  // the packet is not sent.
  void send(zoxqm_ipaddr32 interfaceAddress, zoxqm_ipaddr32 destination, const zoxqm_u8* packet,
            zoxqm_u32 length, bool routerAlert);
  // The same for packets in two parts, in order, as few calls as the
  // socket takes; each refused one gets the retries of one send, and the
  // rest follow it.
  void sendMany(zoxqm_ipaddr32 interfaceAddress, zoxqm_ipaddr32 destination,
                const PgmOutPacket* packets, zoxqm_u32 count, bool routerAlert);

  // What the pairs are bound to, by pair, and the re-bindings so far.
  std::array<zoxqm_ipaddr32, kPgmSendPairs> bindings();
  zoxqm_u64 rebinds();

 private:
  // Under mutex_: the pair serving the interface, bound on demand; NULL
  // when the binding failed.
  Pair* pairFor(zoxqm_ipaddr32 interfaceAddress);
  // Under mutex_: one send call of up to `count` packets (one when there is
  // no sendBatch): 0 with `*sent`, or an errno.
  int sendSome(int socket, const PgmOutPacket* packets, zoxqm_u32 count, zoxqm_ipaddr32 destination,
               zoxqm_u32* sent);
  // Under mutex_: the packets on the socket; the last errno of a packet
  // that could not be sent, else 0.
  int sendLocked(int socket, const PgmOutPacket* packets, zoxqm_u32 count,
                 zoxqm_ipaddr32 destination);

  PgmPairCalls calls_;
  std::mutex mutex_;
  std::array<Pair, kPgmSendPairs> pairs_{};
  zoxqm_u64 clock_ = 0;
  zoxqm_u64 rebinds_ = 0;
};
