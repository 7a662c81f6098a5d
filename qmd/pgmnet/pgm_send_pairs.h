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
//
// Once startSender() has run, the daemon's runs of packets leave from a
// sending thread of their own: a send copies its packets into a bounded
// ring and returns, and the thread puts them on the wire in the order they
// came, many to a system call. A short run that finds the ring empty still
// leaves from its caller. The distribution thread then reads its clients'
// next messages and builds their packets while the kernel carries a long
// run through the network, and the session's mutex is not held across
// that system call, which the receive and timer threads would wait behind.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "qmd/pgm/pgm_packet.h"
#include "qmd/pgm/pgm_seams.h"
#include "zoxqm/types.h"

constexpr int kPgmSendPairs = 5;
// The longest packet a send hands over: a data packet's header with its
// fragment option and a full payload.
constexpr zoxqm_u32 kPgmSlotBytes = kPgmFragmentHeader + kPgmBatchLimit;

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

  // Starts the sending thread and its ring; false (sends stay on the
  // caller's thread) when either cannot be had.
  bool startSender();
  // Sends what the ring holds, then ends the thread; later sends leave
  // from their caller's thread again. Does nothing without the thread.
  void stopSender();
  // Returns once every packet handed over before the call has been sent
  // (or its send failed).
  void drain();
  ~PgmSendPairs();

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

  // Takes mutex_ for one run of packets with the same interface,
  // destination and socket, and logs a failure (rate-limited).
  void sendNow(zoxqm_ipaddr32 interfaceAddress, zoxqm_ipaddr32 destination,
               const PgmOutPacket* packets, zoxqm_u32 count, bool routerAlert);
  // Copies the packets into the ring, waiting for room; false when no
  // sending thread runs (nothing was taken).
  bool enqueue(zoxqm_ipaddr32 interfaceAddress, zoxqm_ipaddr32 destination,
               const PgmOutPacket* packets, zoxqm_u32 count, bool routerAlert);
  static void* senderBody(void* self);
  void senderLoop();

  // One packet in the ring, made whole.
  struct Slot {
    zoxqm_ipaddr32 interfaceAddress;
    zoxqm_ipaddr32 destination;
    bool routerAlert;
    zoxqm_u32 length;
    zoxqm_u8 data[kPgmSlotBytes];
  };
  static constexpr zoxqm_u64 kRingSlots = 512;
  // Runs shorter than this leave from their caller when the ring is empty.
  static constexpr zoxqm_u32 kDirectBelow = 8;

  PgmPairCalls calls_;
  // The ring: producers, serialized by producer_, copy into the slots
  // from tail_ on and publish by moving tail_; the sending thread alone
  // moves head_ past what it sent. sleep_ and its two conditions carry
  // only the wake-ups of a thread that found the ring empty (sender) or
  // full (producer); the flag and count say who waits, so a run that finds the
  // other side busy wakes nobody.
  std::mutex producer_;
  bool queued_ = false;  // under producer_: a sending thread takes sends
  std::unique_ptr<Slot[]> ring_;
  std::atomic<zoxqm_u64> head_{0};
  std::atomic<zoxqm_u64> tail_{0};
  std::mutex sleep_;
  std::condition_variable work_;
  std::condition_variable room_;
  std::atomic<bool> senderWaits_{false};
  std::atomic<int> roomWaiters_{0};  // producers and drain() callers
  bool stop_ = false;                // under sleep_
  std::thread sender_;

  std::mutex mutex_;
  std::array<Pair, kPgmSendPairs> pairs_{};
  zoxqm_u64 clock_ = 0;
  zoxqm_u64 rebinds_ = 0;
};
