// Receive sockets per service port and their receive threads.
#include "qmd/udp/port_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "libqm/net/sd_sock.h"
#include "libqm/platform/derror.h"
#include "libqm/platform/sd_time.h"
#include "qmd/mcast/mcast_module.h"
#include "qmd/mcast/statistics.h"
#include "qmd/process/daemon_thread.h"
#include "qmd/process/stop.h"
#include "qmd/udp/accumulator.h"

namespace {

zoxqm_f64 monotonicNow() {
  zoxqm_f64 now = 0;
  (void)_zoxqm_GetMonotonicTime(&now);
  return now;
}

// Re-makes the socket after a network failure, every 0.25 s until it works
// or the thread is told to stop, and joins the groups again. After EBADF the
// old descriptor is gone already and its number may belong to someone else.
void remakeSocket(PortListener* l, int err) {
  const int old = l->socket.exchange(-1);
  if (old >= 0 && err != EBADF) close(old);
  while (l->stop.load() == 0) {
    zoxqm_ipport16 port = l->port;
    const int fd = createUdpSocket(&port, true, l->settings->socketOptions);
    if (fd >= 0) {
      std::unique_lock<std::mutex> hold;
      if (l->settings->membershipLock != nullptr)
        hold = std::unique_lock<std::mutex>(*l->settings->membershipLock);
      rejoinMemberships(l->memberships, fd, l->interfaceAddress);
      l->socket.store(fd);
      return;
    }
    _zoxqm_Sleep(0.25);
  }
}

// True when the packet is lost to the simulated loss or the blackout.
bool simulatedDrop(const ReceiveSettings* s) {
  if (s->loss == nullptr && s->blackout == nullptr) return false;
  const zoxqm_f64 now = s->now != nullptr ? s->now() : monotonicNow();
  if (s->loss != nullptr && simulatePacketLoss(s->loss, now)) return true;
  return s->blackout != nullptr && inStartBlackout(s->blackout, now - s->startTime, s->reliability);
}

void deliver(PortListener* l, _zoxqmBuffer buffer, zoxqm_u32 length, const sockaddr_in& from,
             zoxqm_ipaddr32 destination, zoxqm_f64 arrived) {
  McastDatagram d{};
  d.now = arrived;
  d.buffer = buffer;
  d.sourcePort = from.sin_port;
  d.servicePort = l->port;
  d.sender = from.sin_addr.s_addr;
  d.length = length;
  if (!mcastModule().ngdpCheckPacket(buffer->data, l->port, &d.sender, &d.group, length,
                                     l->interfaceAddress)) {
    return;
  }
  if (l->settings->traceUdp) traceReceived("recv", from, destination);
  d.destination = isMulticastAddress(destination) ? destination : 0;
  // Under -reuse-port several daemons share the port and multicast loops
  // back: a packet from this daemon's own send socket is not news.
  if (l->settings->ownSendPort != nullptr && from.sin_addr.s_addr == l->interfaceAddress &&
      from.sin_port == l->settings->ownSendPort(l->interfaceAddress, l->requestedPort)) {
    return;
  }
  countAndDispatch(d);
}

// Datagrams taken from the socket per call: a burst that queued up while
// the thread was busy costs one system call instead of one each, and a
// thread that keeps up still wakes for the first datagram alone.
constexpr unsigned kReceiveBatch = 32;

// The receive thread's buffers and message headers for one recvmmsg. The
// buffers not handed on (dropped by the simulated loss) serve the next
// call; `ready` of them, at the front, are at hand.
struct ReceiveBatch {
  _zoxqmBuffer buffers[kReceiveBatch] = {};
  unsigned ready = 0;
  mmsghdr headers[kReceiveBatch];
  iovec parts[kReceiveBatch];
  sockaddr_in from[kReceiveBatch];
  alignas(cmsghdr) char control[kReceiveBatch][64];

  // Tops the buffers up from the pool; false when not even one is left.
  bool fill() {
    while (ready < kReceiveBatch) {
      _zoxqmBuffer b = newPacketBuffer();
      if (b == nullptr) break;
      buffers[ready++] = b;
    }
    return ready != 0;
  }

  void prepare() {
    for (unsigned i = 0; i < ready; ++i) {
      parts[i] = {buffers[i]->data, buffers[i]->size};
      std::memset(&from[i], 0, sizeof from[i]);
      msghdr& h = headers[i].msg_hdr;
      std::memset(&h, 0, sizeof h);
      h.msg_name = &from[i];
      h.msg_namelen = sizeof from[i];
      h.msg_iov = &parts[i];
      h.msg_iovlen = 1;
      h.msg_control = control[i];
      h.msg_controllen = sizeof control[i];
      headers[i].msg_len = 0;
    }
  }

  // The group or address datagram i was sent to (IP_PKTINFO), 0 if unknown.
  zoxqm_ipaddr32 destination(unsigned i) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&headers[i].msg_hdr); c != nullptr;
         c = CMSG_NXTHDR(&headers[i].msg_hdr, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO &&
          c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        return info.ipi_addr.s_addr;
      }
    }
    return 0;
  }

  // Moves the buffers still held to the front.
  void compact() {
    unsigned kept = 0;
    for (unsigned i = 0; i < ready; ++i) {
      if (buffers[i] != nullptr) buffers[kept++] = buffers[i];
    }
    for (unsigned i = kept; i < ready; ++i) buffers[i] = nullptr;
    ready = kept;
  }

  void releaseAll() {
    for (unsigned i = 0; i < ready; ++i) _zoxqmBuffer_Release(buffers[i]);
    ready = 0;
  }
};

void* portReceiveThread(void* arg) {
  auto* l = static_cast<PortListener*>(arg);
  // Named, so that an operator (and the tests) can tell it among the
  // daemon's threads.
  pthread_setname_np(pthread_self(), "qmd-receive");
  sigset_t wake;
  sigemptyset(&wake);
  sigaddset(&wake, SIGUSR1);
  pthread_sigmask(SIG_UNBLOCK, &wake, nullptr);
  auto* batch = new (std::nothrow) ReceiveBatch;
  while (batch == nullptr && l->stop.load() == 0) {
    _zoxqm_derror("out of memory allocating for incoming message.");
    _zoxqm_Sleep(0.1);
    batch = new (std::nothrow) ReceiveBatch;
  }
  while (batch != nullptr && l->stop.load() == 0) {
    if (!batch->fill()) {
      // The socket stays: the packets wait in its buffer meanwhile.
      _zoxqm_derror("out of memory allocating for incoming message.");
      _zoxqm_Sleep(0.1);
      continue;
    }
    batch->prepare();
    const int n = recvmmsg(l->socket.load(), batch->headers, batch->ready, MSG_WAITFORONE, nullptr);
    if (l->stop.load() != 0) break;
    // A socket shut down behind the daemon (by another holder of it)
    // "receives" at once, for ever, nothing from nobody: no datagram has
    // no sender. It is made again as after a failure.
    const bool shutDown = n > 0 && batch->headers[0].msg_hdr.msg_namelen == 0;
    if (n < 0 || shutDown) {
      const int err = shutDown ? ESHUTDOWN : errno;
      _zoxqm_derror("_zoxqmSocket_RecvMsg() %d (%s)", err, strerror(err));
      if (err == ENETDOWN || err == EBADF || err == ESHUTDOWN) {
        remakeSocket(l, err);
      } else {
        _zoxqm_Sleep(0.1);
      }
      continue;
    }
    // One clock reading for the batch: the module measures its durations
    // from the datagrams' arrival.
    const zoxqm_f64 arrived = monotonicNow();
    for (int i = 0; i < n && l->stop.load() == 0; ++i) {
      if (simulatedDrop(l->settings)) continue;
      deliver(l, batch->buffers[i], batch->headers[i].msg_len, batch->from[i],
              batch->destination(static_cast<unsigned>(i)), arrived);
      _zoxqmBuffer_Release(batch->buffers[i]);
      batch->buffers[i] = nullptr;
    }
    batch->compact();
  }
  if (batch != nullptr) {
    batch->releaseAll();
    delete batch;
  }
  l->exited.store(true);
  return nullptr;
}

}  // namespace

void traceReceived(const char* socketKind, const sockaddr_in& from, zoxqm_ipaddr32 destination) {
  char fromText[INET_ADDRSTRLEN], toText[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &from.sin_addr, fromText, sizeof fromText);
  inet_ntop(AF_INET, &destination, toText, sizeof toText);
  _zoxqm_derror("udp [%s skt]: received packet from %s:%hu to %s", socketKind, fromText,
                ntohs(from.sin_port), toText);
}

void countAndDispatch(const McastDatagram& d) {
  const McastCore& core = mcastCore();
  if (d.servicePort != 0 && core.countServiceStatistic != nullptr)
    core.countServiceStatistic(d.servicePort, d.destination, STAT_PACKETS_RECEIVED, 1);
  mcastModule().ngdpDispatchPacket(d);
}

PortListener* newPortListener(zoxqm_ipport16 port, zoxqm_ipaddr32 interfaceAddress,
                              const ReceiveSettings* settings) {
  auto* l = new (std::nothrow) PortListener;
  if (l == nullptr) return nullptr;
  l->requestedPort = port;
  l->interfaceAddress = interfaceAddress;
  l->settings = settings;
  l->memberships = _zoxqmU32Hash_Create(8);
  zoxqm_ipport16 bound = port;
  const int fd =
      l->memberships != nullptr ? createUdpSocket(&bound, true, settings->socketOptions) : -1;
  if (fd < 0) {
    if (l->memberships != nullptr) freeMemberships(l->memberships);
    delete l;
    return nullptr;
  }
  l->port = bound;
  l->socket.store(fd);
  return l;
}

zoxqm_status startReceiveThread(PortListener* l) {
  zoxqm_status s = installWakeSignal();
  if (s != ZOXQM_OK) return s;
  l->running.store(true);
  s = startDaemonThread(&l->thread, portReceiveThread, l);
  if (s != ZOXQM_OK) l->running.store(false);
  return s;
}

void stopReceiveThread(PortListener* l) {
  if (!l->running.load()) return;
  l->stop.store(1);
  const int old = l->socket.exchange(-1);
  // A signal that arrives just before the thread blocks is lost: hence
  // again every 0.1 s until the thread says it has ended.
  while (!l->exited.load()) {
    pthread_kill(l->thread.native_handle(), SIGUSR1);
    _zoxqm_Sleep(0.1);
  }
  if (old >= 0) close(old);
  l->thread.join();
  l->running.store(false);
}

void freePortListener(PortListener* l) {
  const int fd = l->socket.exchange(-1);
  if (fd >= 0) close(fd);
  freeMemberships(l->memberships);
  delete l;
}

void closeSocketForTesting(PortListener* l) {
  // The number is taken over by a descriptor that no socket call accepts,
  // so the thread's next receive fails with EBADF as on a socket gone bad,
  // and never reaches a file that took the number meanwhile.
  const int placeholder = open("/", O_PATH | O_CLOEXEC);
  if (placeholder >= 0) {
    dup2(placeholder, l->socket.load());
    close(placeholder);
  }
  if (l->running.load()) pthread_kill(l->thread.native_handle(), SIGUSR1);
}
