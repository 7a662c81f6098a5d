// Raw sockets, memberships and the receive thread of the PGM builds.
#include "qmd/pgmnet/pgm_network.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "libqm/containers/buffer.h"
#include "libqm/containers/pool.h"
#include "libqm/platform/derror.h"
#include "libqm/platform/sd_time.h"
#include "qmd/core/inbound_queue.h"
#include "qmd/core/network.h"
#include "qmd/log/daemon_log.h"
#include "qmd/mcast/mcast_module.h"
#include "qmd/mcast/statistics.h"
#include "qmd/pgm/pgm_dispatch.h"
#include "qmd/pgm/pgm_seams.h"
#include "qmd/process/daemon_state.h"
#include "qmd/process/daemon_thread.h"
#include "qmd/process/options.h"
#include "qmd/process/stop.h"
#include "qmd/udp/packet_loss.h"

namespace {

constexpr int kProtocolPgm = 113;
constexpr int kDebugReceiveTrace = 30;  // bit 0x40000000 of -debug
constexpr zoxqm_u32 kReceiveBuffersPerBlock = 3000;

int systemBindInterface(int socket, zoxqm_ipaddr32 interfaceAddress) {
  in_addr a{};
  a.s_addr = interfaceAddress;
  return setsockopt(socket, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a) == 0 ? 0 : errno;
}

int systemSendTo(int socket, const zoxqm_u8* packet, zoxqm_u32 length, zoxqm_ipaddr32 destination) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = destination;
  return sendto(socket, packet, length, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) >= 0
             ? 0
             : errno;
}

// One sendmmsg of up to kSendBatch packets, each a header and a payload.
constexpr zoxqm_u32 kSendBatch = 64;

int systemSendBatch(int socket, const PgmOutPacket* packets, zoxqm_u32 count,
                    zoxqm_ipaddr32 destination, zoxqm_u32* sent) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = destination;
  iovec parts[kSendBatch][2];
  mmsghdr headers[kSendBatch];
  const zoxqm_u32 n = count < kSendBatch ? count : kSendBatch;
  for (zoxqm_u32 i = 0; i < n; ++i) {
    const PgmOutPacket& p = packets[i];
    parts[i][0] = {const_cast<zoxqm_u8*>(p.header), p.headerLength};
    parts[i][1] = {const_cast<zoxqm_u8*>(p.payload), p.payloadLength};
    msghdr& m = headers[i].msg_hdr;
    std::memset(&m, 0, sizeof m);
    m.msg_name = &to;
    m.msg_namelen = sizeof to;
    m.msg_iov = parts[i];
    m.msg_iovlen = p.payloadLength != 0 ? 2 : 1;
    headers[i].msg_len = 0;
  }
  const int r = sendmmsg(socket, headers, n, 0);
  if (r > 0) {
    *sent = static_cast<zoxqm_u32>(r);
    return 0;
  }
  return r == 0 ? EAGAIN : errno;
}

void systemPause() { _zoxqm_Sleep(0.0001); }

const PgmPairCalls kSystemPairCalls = {systemBindInterface, systemSendTo, systemPause,
                                       systemSendBatch};

struct ReceiveState {
  std::atomic<int> socket{-1};
  std::thread thread;
  std::atomic<bool> running{false};
  std::atomic<bool> stop{false};
  std::atomic<bool> exited{false};
  std::atomic<bool> ready{false};
  std::atomic<zoxqm_u64> renewals{0};
  _zoxqmPool pool = nullptr;
  PacketLoss loss;
  StartBlackout blackout;
  zoxqm_f64 startedAt = 0;
};

ReceiveState gReceive;
// The pairs' sockets as opened before the privilege drop, handed to the
// pairs when the receive side is set up.
std::array<PgmSendPairs::Pair, kPgmSendPairs> gOpenedPairs{};

// interface -> group -> users, and the receive socket's changes, under
// gMemberLock: a socket made again joins every group before it is used.
std::mutex gMemberLock;
std::unordered_map<zoxqm_ipaddr32, std::unordered_map<zoxqm_ipaddr32, zoxqm_u32>> gMembers;

bool isMulticast(zoxqm_ipaddr32 group) {
  const zoxqm_u32 first = ntohl(group) >> 24;
  return first >= 224 && first <= 239;
}

int membership(int socket, int option, zoxqm_ipaddr32 group, zoxqm_ipaddr32 interfaceAddress) {
  ip_mreq m{};
  m.imr_multiaddr.s_addr = group;
  m.imr_interface.s_addr = interfaceAddress;
  return setsockopt(socket, IPPROTO_IP, option, &m, sizeof m) == 0 ? 0 : errno;
}

zoxqm_f64 monotonicNow() {
  zoxqm_f64 t = 0;
  (void)_zoxqm_GetMonotonicTime(&t);
  return t;
}

void setMaximumBuffer(int socket, int option, const char* name) {
  // The largest the kernel grants: asking for more is capped by it, the
  // forced variant passes the cap when the process may.
  int size = 0x7FFFFFFF;
  const int forced = option == SO_RCVBUF ? SO_RCVBUFFORCE : SO_SNDBUFFORCE;
  if (setsockopt(socket, SOL_SOCKET, forced, &size, sizeof size) == 0) return;
  size = 8 * 1024 * 1024;
  if (setsockopt(socket, SOL_SOCKET, option, &size, sizeof size) != 0)
    _zoxqm_derror("failed: set maximum buffer size (%s): %d (%s)", name, errno, strerror(errno));
}

// The receive socket made again after the network went down or the
// descriptor went bad: every 0.25 s until it works, then every group of
// the membership table joined on it. False when told to stop meanwhile.
bool renewReceiveSocket() {
  const int old = gReceive.socket.exchange(-1);
  if (old >= 0) close(old);
  for (;;) {
    if (gReceive.stop.load()) return false;
    const int fresh = pgmSocketConfigure(-1, true);
    if (fresh >= 0) {
      std::lock_guard<std::mutex> hold(gMemberLock);
      for (const auto& [interfaceAddress, groups] : gMembers)
        for (const auto& entry : groups)
          if (isMulticast(entry.first) &&
              membership(fresh, IP_ADD_MEMBERSHIP, entry.first, interfaceAddress) != 0)
            _zoxqm_derror("failed: setsockopt(IP_ADD_MEMBERSHIP): %d (%s)", errno, strerror(errno));
      gReceive.socket.store(fresh);
      gReceive.renewals.fetch_add(1);
      return true;
    }
    _zoxqm_Sleep(0.25);
  }
}

// The packet-loss simulation and the start blackout: true to drop.
bool simulatedDrop(zoxqm_f64 now) {
  if (gReceive.loss.percent > 0 && simulatePacketLoss(&gReceive.loss, now)) return true;
  if (gDaemonOptions.startBlackout > 0 &&
      inStartBlackout(&gReceive.blackout, now - gReceive.startedAt, gDaemonOptions.reliability))
    return true;
  return false;
}

// Packets received for one (port, destination), counted into the service's
// statistics once for a run of them instead of once a packet: each count
// takes the service table's lock and the service's own.
struct ReceivedRun {
  zoxqm_ipport16 port = 0;
  zoxqm_ipaddr32 destination = 0;
  zoxqm_u64 count = 0;

  void add(zoxqm_ipport16 p, zoxqm_ipaddr32 d) {
    if (count != 0 && (p != port || d != destination)) flush();
    port = p;
    destination = d;
    ++count;
  }
  void flush() {
    const McastCore& core = mcastCore();
    if (count != 0 && core.countServiceStatistic != nullptr)
      core.countServiceStatistic(port, destination, STAT_PACKETS_RECEIVED, count);
    count = 0;
  }
};

void handleDatagram(_zoxqmBuffer buffer, zoxqm_u32 length, zoxqm_f64 now, ReceivedRun* run) {
  PgmPacket p;
  p.buffer = buffer;
  p.datagram = buffer->data;
  p.length = length;
  p.now = now;
  if (!pgmAcceptDatagram(p.datagram, length, gDaemon.hostAddress, &p.received)) return;
  if (debugBit(kDebugReceiveTrace)) {
    char from[INET_ADDRSTRLEN], to[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &p.received.source, from, sizeof from);
    inet_ntop(AF_INET, &p.received.destination, to, sizeof to);
    _zoxqm_derror("udp [recv skt]: received packet from %s:%hu to %s", from,
                  static_cast<unsigned short>(0), to);
  }
  run->add(p.received.port, p.received.destination);
  pgmDispatchPacket(p);
}

// The receive thread's buffers and headers for one recvmmsg. A buffer that
// nobody kept after its datagram was handled is used again.
constexpr unsigned kReceiveBatch = 32;

struct ReceiveBatch {
  _zoxqmBuffer buffers[kReceiveBatch] = {};
  iovec parts[kReceiveBatch];
  mmsghdr headers[kReceiveBatch];

  ~ReceiveBatch() {
    for (_zoxqmBuffer& b : buffers)
      if (b != nullptr) _zoxqmBuffer_Release(b);
  }
  // Every slot with a buffer; false when none could be had.
  bool fill() {
    for (unsigned i = 0; i < kReceiveBatch; ++i) {
      if (buffers[i] == nullptr)
        buffers[i] = _zoxqmBuffer_CreateWithData(gReceive.pool, kPgmReceiveBufferSize);
      if (buffers[i] == nullptr) return false;
      parts[i] = {buffers[i]->data, kPgmReceiveBufferSize};
      std::memset(&headers[i], 0, sizeof headers[i]);
      headers[i].msg_hdr.msg_iov = &parts[i];
      headers[i].msg_hdr.msg_iovlen = 1;
    }
    return true;
  }
  // After slot i was handled: kept by someone, it is let go for a new one.
  void settle(unsigned i) {
    if (__atomic_load_n(&buffers[i]->refs, __ATOMIC_ACQUIRE) == 1) return;
    _zoxqmBuffer_Release(buffers[i]);
    buffers[i] = nullptr;
  }
};

void* receiveThread(void*) {
  pthread_setname_np(pthread_self(), "qmd-pgm-receive");
  sigset_t wake;
  sigemptyset(&wake);
  sigaddset(&wake, SIGUSR1);
  pthread_sigmask(SIG_UNBLOCK, &wake, nullptr);
  ReceiveBatch batch;
  while (!gReceive.stop.load()) {
    if (!batch.fill()) {
      _zoxqm_derror("out of memory allocating for incoming message.");
      _zoxqm_Sleep(0.1);
      continue;
    }
    // Blocks for the first datagram and takes whatever else is queued.
    const int n =
        recvmmsg(gReceive.socket.load(), batch.headers, kReceiveBatch, MSG_WAITFORONE, nullptr);
    const int err = errno;
    if (gReceive.stop.load()) break;
    if (n < 0) {
      if (err == EINTR) continue;
      _zoxqm_derror("_zoxqmSocket_RecvMsg() %d (%s)", err, strerror(err));
      if (err == ENETDOWN || err == EBADF) {
        if (!renewReceiveSocket()) break;
      } else {
        _zoxqm_Sleep(0.1);
      }
      continue;
    }
    const zoxqm_f64 now = monotonicNow();
    ReceivedRun run;
    // The inbound threads this batch feeds are woken once, after it.
    InboundWakeBatch wakes;
    for (int i = 0; i < n; ++i) {
      const auto slot = static_cast<unsigned>(i);
      if (gReceive.ready.load() && !simulatedDrop(now))
        handleDatagram(batch.buffers[slot], batch.headers[slot].msg_len, now, &run);
      batch.settle(slot);
    }
    run.flush();
  }
  gReceive.exited.store(true);
  return nullptr;
}

// The core's networks on the shared raw socket: the socket exists from
// start-up, so a port's listener and send destination only need counting
// by the core itself.
zoxqm_status noListener(zoxqm_ipport16, zoxqm_ipaddr32) { return ZOXQM_OK; }
void noRelease(zoxqm_ipport16) {}
zoxqm_status joinOnWire(zoxqm_ipport16, zoxqm_ipaddr32 interfaceAddress, zoxqm_ipaddr32 group) {
  return pgmJoinGroup(group, interfaceAddress);
}
zoxqm_status noSendDestination(zoxqm_ipaddr32, zoxqm_ipport16) { return ZOXQM_OK; }
void noSendRelease(zoxqm_ipaddr32, zoxqm_ipport16) {}

const WireLayer kPgmWire = {noListener,    noRelease,         joinOnWire,
                            pgmLeaveGroup, noSendDestination, noSendRelease};

void rawSend(zoxqm_ipaddr32 interfaceAddress, zoxqm_ipaddr32 destination, const zoxqm_u8* packet,
             zoxqm_u32 length, bool routerAlert) {
  pgmSendPairs().send(interfaceAddress, destination, packet, length, routerAlert);
}

void rawSendMany(zoxqm_ipaddr32 interfaceAddress, zoxqm_ipaddr32 destination,
                 const PgmOutPacket* packets, zoxqm_u32 count, bool routerAlert) {
  pgmSendPairs().sendMany(interfaceAddress, destination, packets, count, routerAlert);
}

int rawSocket() { return socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, kProtocolPgm); }

void closeIfOpen(int* socket) {
  if (*socket >= 0) close(*socket);
  *socket = -1;
}

}  // namespace

PgmSendPairs& pgmSendPairs() {
  static PgmSendPairs pairs(kSystemPairCalls);
  return pairs;
}

zoxqm_status pgmRawSocketsCreate() {
  if (gDaemonOptions.noMulticast) return ZOXQM_OK;
  int receive = rawSocket();
  bool failed = receive < 0;
  for (PgmSendPairs::Pair& p : gOpenedPairs) {
    if (failed) break;
    p.plain = rawSocket();
    p.routerAlert = p.plain >= 0 ? rawSocket() : -1;
    failed = p.routerAlert < 0;
  }
  if (failed) {
    const int err = errno;
    _zoxqm_derror(
        "failure setting up raw sockets: socket(): %d (%s). daemon must be started with "
        "administrative privileges.",
        err, strerror(err));
    closeIfOpen(&receive);
    for (PgmSendPairs::Pair& p : gOpenedPairs) {
      closeIfOpen(&p.plain);
      closeIfOpen(&p.routerAlert);
    }
    return ZOXQM_NOT_PERMITTED;
  }
  gReceive.socket.store(receive);
  return ZOXQM_OK;
}

void pgmRawSocketsClose() {
  const int receive = gReceive.socket.exchange(-1);
  if (receive >= 0) close(receive);
  for (PgmSendPairs::Pair& p : pgmSendPairs().takeAll()) {
    closeIfOpen(&p.plain);
    closeIfOpen(&p.routerAlert);
  }
  for (PgmSendPairs::Pair& p : gOpenedPairs) {
    closeIfOpen(&p.plain);
    closeIfOpen(&p.routerAlert);
  }
}

int pgmSocketConfigure(int socket, bool receive) {
  if (socket < 0) {
    socket = rawSocket();
    if (socket < 0) {
      _zoxqm_derror("%s: socket(): %d (%s).", "failure setting up PGM socket", errno,
                    strerror(errno));
      return -1;
    }
  }
  setMaximumBuffer(socket, receive ? SO_RCVBUF : SO_SNDBUF, receive ? "SO_RECVBUF" : "SO_SENDBUF");
  const int off = 0;
  if (setsockopt(socket, IPPROTO_IP, IP_MULTICAST_LOOP, &off, sizeof off) != 0)
    _zoxqm_derror("failed: setsockopt(IP_MULTICAST_LOOP): %d (%s).", errno, strerror(errno));
  // Only the groups this socket joined, not every group some socket of the
  // host joined. Every raw protocol-113 socket gets a copy of each packet
  // it accepts: without this, each of the ten send sockets, which join
  // nothing and are never read, took a copy of every received packet, ten
  // copies made and thrown away for each one the receive thread reads.
  if (setsockopt(socket, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off) != 0)
    _zoxqm_derror("failed: setsockopt(IP_MULTICAST_ALL): %d (%s).", errno, strerror(errno));
  if (receive) return socket;
  const int ttl = static_cast<int>(gDaemonOptions.udpTtl);
  if (setsockopt(socket, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0)
    _zoxqm_derror("failed: setsockopt(IP_MULTICAST_TTL): %d (%s)", errno, strerror(errno));
  const int flags = fcntl(socket, F_GETFL);
  if (flags < 0 || fcntl(socket, F_SETFL, flags | O_NONBLOCK) != 0)
    _zoxqm_derror("failed: fcntl(O_NONBLOCK): %d (%s)", errno, strerror(errno));
  return socket;
}

void pgmInstallNetworkLayer() {
  installWireLayer(&kPgmWire);
  pgmInstallRawSend(rawSend, rawSendMany);
}

zoxqm_status pgmReceiveStart() {
  if (!gDaemonOptions.multicastEnabled || gReceive.running.load()) return ZOXQM_OK;
  if (gReceive.socket.load() < 0) return ZOXQM_NOT_INITIALIZED;
  if (gReceive.pool == nullptr &&
      _zoxqmBuffer_CreatePoolWithData(&gReceive.pool, kReceiveBuffersPerBlock,
                                      kPgmReceiveBufferSize) != ZOXQM_OK)
    return ZOXQM_NO_MEMORY;
  if (pgmSocketConfigure(gReceive.socket.load(), true) < 0) return ZOXQM_NOT_INITIALIZED;
  // The Router Alert option: 94 04 00 00 in every IP header.
  const zoxqm_u8 routerAlert[4] = {0x94, 0x04, 0x00, 0x00};
  for (PgmSendPairs::Pair& p : gOpenedPairs) {
    if (pgmSocketConfigure(p.plain, false) < 0 || pgmSocketConfigure(p.routerAlert, false) < 0)
      return ZOXQM_NOT_INITIALIZED;
    if (setsockopt(p.routerAlert, IPPROTO_IP, IP_OPTIONS, routerAlert, sizeof routerAlert) != 0) {
      _zoxqm_derror("failed: setsockopt(IP_OPTIONS): %d (%s)", errno, strerror(errno));
      return ZOXQM_NOT_INITIALIZED;
    }
  }
  pgmSendPairs().install(gOpenedPairs);
  gOpenedPairs = {};
  gReceive.loss.percent = gDaemonOptions.simulatedLoss;
  gReceive.loss.lostSeconds = gDaemonOptions.lostSeconds;
  gReceive.blackout.start = gDaemonOptions.startBlackout;
  gReceive.startedAt = monotonicNow();
  if (gReceive.loss.percent > 0 || gReceive.blackout.start > 0)
    _zoxqm_derror(
        "WARNING: simulating loss on PGM receive: -loss %.3f, -lost-seconds %.3f, "
        "-start-blackout %.3f.",
        gReceive.loss.percent, gReceive.loss.lostSeconds, gReceive.blackout.start);
  if (installWakeSignal() != ZOXQM_OK) return ZOXQM_NOT_INITIALIZED;
  gReceive.stop.store(false);
  gReceive.exited.store(false);
  gReceive.running.store(true);
  if (startDaemonThread(&gReceive.thread, receiveThread, nullptr) != ZOXQM_OK) {
    gReceive.running.store(false);
    return ZOXQM_NOT_INITIALIZED;
  }
  return ZOXQM_OK;
}

void pgmReceiveReady() { gReceive.ready.store(true); }

void pgmReceiveStop() {
  gReceive.ready.store(false);
  if (!gReceive.running.load()) return;
  gReceive.stop.store(true);
  // A signal that comes just before the thread blocks is lost: hence again
  // every 0.1 s until the thread says it has ended.
  while (!gReceive.exited.load()) {
    pthread_kill(gReceive.thread.native_handle(), SIGUSR1);
    _zoxqm_Sleep(0.1);
  }
  gReceive.thread.join();
  gReceive.running.store(false);
  const int old = gReceive.socket.exchange(-1);
  if (old >= 0) close(old);
}

void pgmReceivePoolDestroy() {
  if (gReceive.pool != nullptr) _zoxqmPool_Destroy(gReceive.pool);
  gReceive.pool = nullptr;
}

zoxqm_status pgmJoinGroup(zoxqm_ipaddr32 group, zoxqm_ipaddr32 interfaceAddress) {
  std::lock_guard<std::mutex> hold(gMemberLock);
  zoxqm_u32& users = gMembers[interfaceAddress][group];
  if (users++ > 0 || !isMulticast(group)) return ZOXQM_OK;
  const int socket = gReceive.socket.load();
  const int error = socket >= 0 ? membership(socket, IP_ADD_MEMBERSHIP, group, interfaceAddress)
                                : 0;  // joined when the socket is made again
  if (error == 0) return ZOXQM_OK;
  _zoxqm_derror("failed: setsockopt(IP_ADD_MEMBERSHIP): %d (%s)", error, strerror(error));
  gMembers[interfaceAddress].erase(group);
  return ZOXQM_OS_ERROR;
}

zoxqm_status pgmLeaveGroup(zoxqm_ipport16, zoxqm_ipaddr32 interfaceAddress, zoxqm_ipaddr32 group) {
  std::lock_guard<std::mutex> hold(gMemberLock);
  auto groups = gMembers.find(interfaceAddress);
  if (groups == gMembers.end()) return ZOXQM_OK;
  auto entry = groups->second.find(group);
  if (entry == groups->second.end()) return ZOXQM_OK;
  if (--entry->second > 0) return ZOXQM_OK;
  groups->second.erase(entry);
  if (groups->second.empty()) gMembers.erase(groups);
  const int socket = gReceive.socket.load();
  if (!isMulticast(group) || socket < 0) return ZOXQM_OK;
  const int error = membership(socket, IP_DROP_MEMBERSHIP, group, interfaceAddress);
  if (error == 0) return ZOXQM_OK;
  _zoxqm_derror("failed: setsockopt(IP_DROP_MEMBERSHIP): %d (%s)", error, strerror(error));
  return ZOXQM_OS_ERROR;
}

zoxqm_u32 pgmMembershipCount(zoxqm_ipaddr32 interfaceAddress, zoxqm_ipaddr32 group) {
  std::lock_guard<std::mutex> hold(gMemberLock);
  auto groups = gMembers.find(interfaceAddress);
  if (groups == gMembers.end()) return 0;
  auto entry = groups->second.find(group);
  return entry == groups->second.end() ? 0 : entry->second;
}

zoxqm_u64 pgmReceiveSocketRenewals() { return gReceive.renewals.load(); }

bool pgmBreakReceiveSocketForTesting() {
  if (!gReceive.running.load()) return false;
  // The number is taken over by a descriptor that no socket call accepts:
  // the thread's next receive fails with EBADF, and never reaches a file
  // that took the number meanwhile.
  const int placeholder = open("/", O_PATH | O_CLOEXEC);
  if (placeholder < 0) return false;
  dup2(placeholder, gReceive.socket.load());
  close(placeholder);
  pthread_kill(gReceive.thread.native_handle(), SIGUSR1);
  return true;
}
