// The contract between the daemon core and its reliable multicast module.
//
// The core hands every batch that leaves the host, and every datagram that
// arrives from other daemons, to one module, and reaches it only through
// McastModule, chosen by the build (installMcastModule). NGDP implements it,
// PGM implements the same. The module calls back into the core only
// through McastCore, which the core installs at start-up.
//
// Every operation may be called from any daemon thread. Callers must not
// hold a lock of the module's; the send operations are called with the
// network referenced but unlocked. Ports are u16 and addresses u32, both in
// network byte order.
//
// What the core relies on beyond the signatures:
// - Sends return ZOXQM_OK, ZOXQM_NO_MEMORY, or ZOXQM_NOT_INITIALIZED when
//   the session was stopped meanwhile; the core then logs and drops the
//   batch. Messages marked local-only, or addressed to the sending host
//   itself, never leave. The messages' buffers are only borrowed for the
//   call (retained while queued).
// - Input problems never come back as results: they become error reports
//   (reportNgdpError with an index of the error table), log lines or silent
//   drops.
// - ngdpCheckPacket: datagrams shorter than 24 bytes pass unchecked; the
//   group slot of the header is handed back; with -reuse-port every datagram
//   passes; otherwise one whose source id is the receiving socket's own
//   address is dropped silently, and a source id or sender address of 0 or
//   all ones is logged ("bad packet from host %s with source id %x.") and
//   dropped.
// - Destination mismatch (data packets, and retransmission requests without
//   a session): a managed service (isManagedService) expects a class-D group
//   slot, an unmanaged one none. Managed without one: 11 (data) or 13
//   (request); unmanaged with one: 12 or 14. Reported to the service's
//   listen network with count 1 and the service port, and counted as
//   daemon-manager incident (index - 10) for the port.
// - Memory report figures: "Multicast send:" bytes retained by all outbound
//   broadcast sessions; "Multicast receive:" bytes in the rings of all peers
//   of all inbound broadcast sessions; "Unicast send:" bytes held by every
//   outbound point-to-point session, managed daemon or not; "Net pool:" the
//   packet-shell pool's five figures with the first two 0. All taken under
//   the daemon mutex.
#pragma once

#include <string>

#include "libqm/containers/buffer.h"
#include "libqm/containers/dpa.h"
#include "libqm/platform/qm_attr.h"
#include "qmd/mcast/mcast_errors.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

struct DaemonNetwork;  // the daemon core's network record
struct DaemonService;  // the daemon core's service record

// --- What the core hands over ------------------------------------------------

// A batch is a pointer array of daemon messages (zoxqmMsg): the wire form
// and the routing values port, source, destination, localOnly, dstPort.
typedef _zoxqmDpa McastBatch;

// A datagram as a receive thread hands it over; the caller releases its
// buffer reference after ngdpDispatchPacket returns.
struct McastDatagram {
  _zoxqmBuffer buffer;         // 1464 bytes
  zoxqm_ipport16 sourcePort;   // the sender's UDP port
  zoxqm_ipport16 servicePort;  // the receiving service port
  zoxqm_ipaddr32 sender;       // the sender's IP address
  zoxqm_ipaddr32 destination;  // where it was sent to (0 on send sockets)
  zoxqm_u32 group;             // the header's group slot (0 unless class D)
  zoxqm_u32 length;
  // Monotonic seconds when the receive thread read it (one clock reading
  // per batch of datagrams); 0 when unknown: the module reads its own
  // clock then.
  zoxqm_f64 now = 0;
};

// "Net pool:" figures of the memory report.
struct McastPoolStats {
  zoxqm_u64 figures[5];
};

class McastModule {
 public:
  virtual ~McastModule() = default;

  // Once in start-up, before the service tables: ZOXQM_OK means the packet
  // pools exist; anything else aborts the start-up.
  ZOXQM_NODISCARD virtual zoxqm_status ngdpInit() = 0;
  // At close, after every network stopped: the pools go.
  virtual void ngdpRelease() = 0;

  ZOXQM_NODISCARD virtual zoxqm_status ngdpSendBroadcast(DaemonNetwork* network,
                                                         McastBatch batch) = 0;
  ZOXQM_NODISCARD virtual zoxqm_status ngdpSendPointToPoint(DaemonNetwork* network,
                                                            McastBatch batch) = 0;

  // Packets of the group and the network's port are accepted from now on;
  // ZOXQM_NO_MEMORY when out of memory (the network creation fails).
  ZOXQM_NODISCARD virtual zoxqm_status ngdpOpenListenNetwork(DaemonNetwork* network,
                                                             zoxqm_ipaddr32 group) = 0;
  // A send network was made and sends on the wire (multicast on, not a
  // loopback service): a module whose sender announces itself before the
  // first batch starts it here (PGM: the source, its first SPM and its
  // timers). A status other than ZOXQM_OK fails the network creation.
  ZOXQM_NODISCARD virtual zoxqm_status openSendNetwork(DaemonNetwork* network) = 0;
  // Unicast packets for the port are accepted; ZOXQM_DAEMON_NOT_FOUND while
  // shutting down.
  ZOXQM_NODISCARD virtual zoxqm_status ngdpOpenPointToPoint(DaemonNetwork* network,
                                                            zoxqm_ipport16 port,
                                                            zoxqm_ipaddr32 address) = 0;
  // The outbound (send) or inbound (listen) endpoint of the network's port
  // and group goes, with its session and timers.
  virtual void ngdpStopNetwork(DaemonNetwork* network, bool isSend) = 0;
  // Both point-to-point endpoints of the port and their sessions go.
  virtual void ngdpStopPointToPoint(zoxqm_ipport16 port) = 0;

  // Every outbound / inbound broadcast session of the port uses the new
  // reliability from now on.
  virtual void ngdpSetSendReliability(zoxqm_ipport16 port, zoxqm_f64 seconds) = 0;
  virtual void ngdpSetReceiveReliability(zoxqm_ipport16 port, zoxqm_f64 seconds) = 0;

  // True when there is no outbound session for (group, port) or it retains
  // no packet.
  virtual bool ngdpSendWindowEmpty(zoxqm_ipport16 port, zoxqm_ipaddr32 group) = 0;
  // True when the inbound broadcast session of (multicast ? group : 0, port),
  // whose group is `group`, knows a peer with that source id and port key.
  virtual bool ngdpHasSource(zoxqm_ipport16 port, zoxqm_ipaddr32 group, zoxqm_u32 sourceId,
                             zoxqm_u32 portKey, bool multicast) = 0;

  // Consumes one datagram (receive, retransmission-request and unicast
  // threads).
  virtual void ngdpDispatchPacket(const McastDatagram& datagram) = 0;
  // The pre-check before dispatch; true to accept. *sender may be rewritten,
  // *group receives the group slot.
  virtual bool ngdpCheckPacket(const zoxqm_u8* bytes, zoxqm_ipport16 port, zoxqm_ipaddr32* sender,
                               zoxqm_u32* group, zoxqm_u32 length, zoxqm_ipaddr32 localAddress) = 0;

  // Memory report figures.
  virtual zoxqm_u64 ngdpCountSendPackets() = 0;
  virtual zoxqm_u64 ngdpCountReceiveBytes() = 0;
  virtual zoxqm_u64 ngdpCountUnicastBytes() = 0;
  virtual McastPoolStats ngdpPoolStats() = 0;
};

// The module in use: the one installed, else the in-memory stand-in with
// recording off (every operation succeeds and nothing leaves the host).
McastModule& mcastModule();
// Installs the build's module before start-up; NULL goes back to the
// stand-in.
void installMcastModule(McastModule* module);

// --- What the module calls in the core ---------------------------------------

// One datagram of a batched send: header and payload (payload may be NULL)
// to destination, on the service port.
struct McastOutDatagram {
  const void* header;
  zoxqm_u32 headerLength;
  const void* payload;
  zoxqm_u32 payloadLength;
  zoxqm_ipaddr32 destination;
};

// What the module takes from the daemon's options: given at install, read
// by the sessions when they are made and by the packet paths; the module
// reads no option of the core's itself.
struct McastSettings {
  zoxqm_ipport16 reusePort = 0;    // -reuse-port, network order; 0 = off
  zoxqm_f64 reliability = 0;       // the daemon's default, seconds
  zoxqm_f64 maxNakBackoff = 0;     // -max-nak-backoff, seconds
  zoxqm_u32 rxcMaxLoss = 0;        // -rxc-max-loss, percent
  zoxqm_f64 lossFraction = 0;      // rxcMaxLoss / 100
  zoxqm_f64 lossRatio = 0;         // 1 / (1 - lossFraction) - 1
  zoxqm_u32 rxcSendThreshold = 0;  // bits per second
  zoxqm_u32 rxcRecvThreshold = 0;  // bits per second
  zoxqm_u64 debugMask = 0;         // -debug
};

// The most groups a network listens to.
constexpr zoxqm_u32 kMcastMaxGroups = 63;

// What the module reads of a network: the values fixed when the core made
// it, so a copy stays true for the network's life and needs no lock.
struct McastNetworkInfo {
  bool perAddress = false;  // a session per group, else one per port
  zoxqm_ipport16 port = 0;
  zoxqm_ipaddr32 interfaceAddress = 0;
  // Send: the send address; listen: the groups (the first is the key);
  // point-to-point: none.
  zoxqm_u32 groupCount = 0;
  zoxqm_ipaddr32 groups[kMcastMaxGroups] = {};
};

// Supplied by the core's parts as they are built; a call the core has not
// supplied is NULL.
struct McastCore {
  McastSettings settings;
  // One datagram of header and payload (payload may be NULL) to
  // destination:destinationPort, from the service's send socket for
  // (interfaceAddress, service port), or the -reuse-port socket when
  // !useSendSocket; retried on failure. The socket is the service's, the
  // port the peer's: a peer that shares its port takes its answers on a
  // port of its own. No result.
  void (*sendDatagram)(zoxqm_ipaddr32 interfaceAddress, zoxqm_ipport16 port, const void* header,
                       zoxqm_u32 headerLength, const void* payload, zoxqm_u32 payloadLength,
                       zoxqm_ipaddr32 destination, zoxqm_ipport16 destinationPort,
                       bool useSendSocket);
  // A delivered payload or restart notice; hands over one buffer reference.
  void (*enqueueInbound)(DaemonNetwork* network, _zoxqmBuffer buffer, zoxqm_ipport16 port,
                         zoxqm_ipaddr32 source, zoxqm_ipaddr32 destination, zoxqm_u32 length,
                         zoxqm_u32 offset, bool multicast, bool restarted,
                         zoxqm_ipport16 sourcePort);
  // Room for a reassembled message of `length` bytes in accumulator `slot`
  // (1 for the module); the buffer comes with one reference.
  zoxqm_status (*reserveAccumulator)(zoxqm_u32 length, int slot, _zoxqmBuffer* buffer,
                                     zoxqm_u32* offset);
  // An error of the table on a network: counted, advised on first sight of
  // each (host, port).
  void (*reportNgdpError)(DaemonNetwork* network, zoxqm_u32 index, zoxqm_ipaddr32 host,
                          zoxqm_ipport16 port, zoxqm_u32 count);
  // Adds `amount` to a counter (statistics.h: packets sent or received) of the
  // port's active service, on its network of `networkAddress`; nothing when
  // the port has none. The core finds and locks the service itself: the
  // module never holds one of the core's locks.
  void (*countServiceStatistic)(zoxqm_ipport16 port, zoxqm_ipaddr32 networkAddress, int index,
                                zoxqm_u64 amount);
  // True when the port has a daemon manager's subject map.
  bool (*isManagedService)(zoxqm_ipport16 port);
  // The daemon-manager incident counter.
  void (*qmdmReportIncident)(zoxqm_ipport16 port, int type, zoxqm_u32 count);
  // A reference on a network, for the module's endpoints and sessions that
  // keep one; the last release frees the network.
  void (*retainNetwork)(DaemonNetwork* network);
  void (*releaseNetwork)(DaemonNetwork* network);
  // Several datagrams from the send socket of (interfaceAddress, port), in
  // order, in as few system calls as the socket takes them; each one that
  // fails is retried and logged as sendDatagram does. NULL: the module sends
  // them one by one.
  void (*sendDatagrams)(zoxqm_ipaddr32 interfaceAddress, zoxqm_ipport16 port,
                        const McastOutDatagram* datagrams, zoxqm_u32 count);
  // False while the inbound queues are too full for a receiver's burst: a
  // broadcast receiver then keeps its in-order packets and hands them over
  // later instead of having them dropped. NULL: always room.
  bool (*inboundHasRoom)();
  // Arms a one-time wake-up for when the inbound queues have room again:
  // `wake` runs on the inbound thread that made it, with none of the core's
  // locks held, so it may lock the module's sessions. Returns whether there
  // is room already (then the caller goes on itself). NULL: no wake-up
  // comes, and a receiver hands over rather than wait.
  bool (*awaitInboundRoom)(void (*wake)());
  // True while a local client that is reading is near its stream's size
  // limit (see release_pacing.h): a broadcast receiver releasing a held
  // run then waits a little rather than drive it over. Takes locks: asked
  // once per share of a release and per resume tick, never per packet.
  // NULL: never.
  bool (*clientsBehind)(DaemonNetwork* network);
  // A count of the bytes the watched clients have taken from their
  // streams: it moves while any of them reads, however slowly, and stands
  // still while none does. A receiver whose wait handed nothing over for
  // a while gives way only when this stood still too. Takes locks, asked
  // at the start and end of a wait's interval. NULL: the wait judges by
  // what it handed over alone.
  zoxqm_u64 (*clientsTaken)();
  // True once the daemon shuts down: the module makes no new session and
  // logs no timer failure then. NULL: never.
  bool (*shuttingDown)();
  // The reliability of the network's service (the daemon's default when it
  // has none), for the sessions the network starts; takes the network's
  // own lock, so the module locks nothing of the core's. NULL: the
  // settings' default.
  zoxqm_f64 (*networkReliability)(DaemonNetwork* network);
  // The network's fixed values (see McastNetworkInfo); takes no lock.
  // NULL: all zero.
  void (*describeNetwork)(const DaemonNetwork* network, McastNetworkInfo* info);
  // The listen network of the port's active service, referenced (end with
  // releaseNetwork), or NULL when there is none. NULL: never one.
  DaemonNetwork* (*retainListenNetwork)(zoxqm_ipport16 port);
  // The service and network texts of the port's active service, as the
  // client gave them; false when the port has none. NULL: never one.
  bool (*serviceTexts)(zoxqm_ipport16 port, std::string* service, std::string* network);
};

// The core's calls (all NULL until installed).
const McastCore& mcastCore();
// The installed core's describeNetwork for the network, or all zero
// (no network, or no such call).
McastNetworkInfo mcastNetworkInfo(const DaemonNetwork* network);
// Installs the core's calls (a copy); NULL clears them.
void installMcastCore(const McastCore* core);
