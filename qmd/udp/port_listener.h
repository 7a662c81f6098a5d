// The receive socket of one service port and the thread that reads it.
//
// A PortListener owns a blocking UDP socket bound to the port on all
// addresses, the memberships of the port's listen networks, and one receive
// thread. The thread keeps up to 32 packet buffers at hand and blocks in
// recvmmsg until at least one datagram came (taking whatever else is
// queued in the same call); for each it applies the simulated loss and the
// start-up blackout, runs the module's pre-check, counts statistic 17 and
// hands the datagram to the module (ngdpDispatchPacket), then drops its
// buffer reference.
//
// The thread is told to stop by its stop flag and woken by SIGUSR1 (the
// handler that installWakeSignal sets, without SA_RESTART, makes recvmmsg
// return EINTR). stopReceiveThread must be called with no lock held: the
// thread takes the service's locks (the core's statistic call) for every
// packet, so a stopper that held the daemon mutex while waiting for it could
// wait forever.
//
// A network-down or bad-descriptor error makes the thread re-make its socket
// every 0.25 s until it succeeds or is told to stop, and join the groups of
// the memberships map again; the thread itself is kept.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "libqm/containers/u32hash.h"
#include "libqm/platform/qm_attr.h"
#include "qmd/mcast/mcast_module.h"
#include "qmd/udp/packet_loss.h"
#include "qmd/udp/udp_socket.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

// What every receive thread shares: options and the simulated loss.
struct ReceiveSettings {
  UdpSocketOptions socketOptions;
  PacketLoss* loss = nullptr;         // NULL: no simulated loss
  StartBlackout* blackout = nullptr;  // NULL: no blackout
  zoxqm_f64 startTime = 0;            // daemon start, on the clock below
  zoxqm_f64 reliability = 0;          // for the blackout's end
  zoxqm_f64 (*now)() = nullptr;       // seconds; NULL: monotonic clock
  bool traceUdp = false;              // debug bit 30: a line per packet
  // -reuse-port: the local port of this daemon's send socket for
  // (interface, service port), so its own looped-back packets are dropped;
  // NULL otherwise.
  zoxqm_ipport16 (*ownSendPort)(zoxqm_ipaddr32 interfaceAddress, zoxqm_ipport16 port) = nullptr;
  // Guards the memberships map while a re-made socket joins its groups
  // again (the port table's lock); NULL when nobody else touches the map.
  std::mutex* membershipLock = nullptr;
};

struct PortListener {
  zoxqm_ipport16 port = 0;           // bound port, network order
  zoxqm_ipport16 requestedPort = 0;  // the service port asked for
  zoxqm_ipaddr32 interfaceAddress = 0;
  int references = 1;  // under the daemon mutex
  int networkCount = 1;
  const ReceiveSettings* settings = nullptr;
  _zoxqmU32Hash memberships = nullptr;  // group -> users, under the daemon mutex
  std::atomic<int> stop{0};
  std::atomic<int> socket{-1};  // -1 while being re-made
  std::atomic<bool> exited{false};
  std::atomic<bool> running{false};
  std::thread thread;
};

// A listener with its receive socket bound to `port` (0: any; the bound
// port is kept); NULL when the socket cannot be made (logged) or out of
// memory.
PortListener* newPortListener(zoxqm_ipport16 port, zoxqm_ipaddr32 interfaceAddress,
                              const ReceiveSettings* settings);

// Starts the receive thread (the thread that calls it passes on its
// priority). ZOXQM_OK or the thread status; SIGUSR1's handler is installed
// first.
ZOXQM_NODISCARD zoxqm_status startReceiveThread(PortListener* listener);

// Sets stop, takes the socket away, sends SIGUSR1 to the thread every 0.1 s
// until it has exited, closes the socket and joins the thread. With no lock
// held. Nothing when no thread runs.
void stopReceiveThread(PortListener* listener);

// Closes the socket, frees the memberships and the record; the thread must
// have been stopped.
void freePortListener(PortListener* listener);

// What every reader of the daemon's UDP sockets does with a datagram that
// passed the pre-check: statistic 17 on the service of d.servicePort (keyed
// by d.destination; none without a service or with port 0), then the
// module's dispatch. The buffer reference stays the caller's.
void countAndDispatch(const McastDatagram& d);
// The debug-bit-30 line of a received packet: "udp [<kind> skt]: received
// packet from <address>:<port> to <destination>".
void traceReceived(const char* socketKind, const sockaddr_in& from, zoxqm_ipaddr32 destination);

// Tests: closes the socket behind the thread's back and wakes it, as a
// network failure would leave it.
void closeSocketForTesting(PortListener* listener);
