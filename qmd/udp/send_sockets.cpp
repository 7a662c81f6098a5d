// The send side of the UDP port layer: one send socket per (interface,
// service port), the datagram sends with their retries, and under
// -reuse-port the readers of what comes back to the send sockets and the
// unicast socket of the shared port.
#include "qmd/udp/send_sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "libqm/net/sd_sock.h"
#include "libqm/platform/derror.h"
#include "libqm/platform/sd_time.h"
#include "libqm/runtime/evm.h"
#include "qmd/mcast/mcast_module.h"
#include "qmd/process/daemon_thread.h"
#include "qmd/process/options.h"
#include "qmd/process/privileges.h"
#include "qmd/udp/accumulator.h"
#include "qmd/udp/udp_port_tables.h"
#include "zoxqm/event.h"
#include "zoxqm/status.h"

SendSockets& sendSockets() {
  static SendSockets s;
  return s;
}

namespace {
void* unicastReceiveThread(void*);
void* retransmissionRequestThread(void*);
}  // namespace

// With the port table locked.
void startWorkerLocked(WorkerControl* w) {
  const zoxqm_status st = startDaemonThread(&w->thread, retransmissionRequestThread, w);
  if (st != ZOXQM_OK) {
    _zoxqm_derror("error creating new ret req thread: %s.", zoxqmStatus_GetText(st));
  }
}

void startUnicastThreadLocked() {
  SendSockets& s = sendSockets();
  const zoxqm_status st = startDaemonThread(&s.unicastThread, unicastReceiveThread, nullptr);
  if (st != ZOXQM_OK) {
    _zoxqm_derror("error creating new unicast receive thread: %s.", zoxqmStatus_GetText(st));
  }
}

namespace {

constexpr int kSendTries = 100;
constexpr zoxqm_f64 kSendRetryPause = 0.0001;
constexpr unsigned kSendBatch = 64;  // datagrams per sendmmsg

std::atomic<zoxqm_u64> gSendRetries{0};
std::atomic<zoxqm_u64> gSendsWithoutSocket{0};
constexpr zoxqm_f64 kSendSocketRemakeDelay = 0.25;

zoxqm_u64 sendKey(zoxqm_ipaddr32 interfaceAddress, zoxqm_ipport16 port) {
  return (static_cast<zoxqm_u64>(interfaceAddress) << 32) | port;
}

bool setOption(int fd, int level, int name, const void* value, socklen_t size, const char* text) {
  if (setsockopt(fd, level, name, value, size) == 0) return true;
  const int err = errno;
  _zoxqm_derror("failed: setsockopt(%s): %d (%s)", text, err, strerror(err));
  return false;
}

// A send socket for the record's interface: bound to an ephemeral port,
// multicast out of the interface, broadcast allowed. -1 on failure (logged).
int makeSendSocket(SendSocket* ss) {
  zoxqm_ipport16 local = 0;
  const int fd = createUdpSocket(&local, false, ports().settings.socketOptions);
  if (fd < 0) return -1;
  in_addr iface;
  iface.s_addr = ss->interfaceAddress;
  (void)setOption(fd, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof iface, "IP_MULTICAST_IF");
  const int on = 1;
  (void)setOption(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on, "SO_BROADCAST");
  ss->localPort = local;
  return fd;
}

// A byte for the reader: a full pipe already holds one, which is enough.
void wakeWorker(const WorkerControl* w) {
  const char wake = '*';
  while (write(w->wake[1], &wake, 1) < 0 && errno == EINTR) {
  }
}

// With the send lock held alone: the reader of the record looks again at
// its socket, which just changed.
void socketChanged(const SendSocket* ss) {
  if (ss->worker != nullptr) wakeWorker(ss->worker);
}

void onRemakeSendSocket(zoxqmEvent event, zoxqmMsg, void* closure) {
  auto* ss = static_cast<SendSocket*>(closure);
  SendSockets& s = sendSockets();
  std::unique_lock<std::shared_mutex> hold(s.lock);
  if (ss->remakeTimer != event) return;  // closed meanwhile
  ss->remakeTimer = 0;
  (void)zoxqmEvent_DestroyEx(event, nullptr);  // a one-shot: it is done
  const int fd = makeSendSocket(ss);
  if (fd >= 0) {
    ss->socket = fd;
    socketChanged(ss);
  } else if (zoxqmEvent_CreateTimer(&ss->remakeTimer, ZOXQM_EVM_TIMER_QUEUE, onRemakeSendSocket,
                                    kSendSocketRemakeDelay, ss) != ZOXQM_OK) {
    ss->remakeTimer = 0;
    _zoxqm_derror("unable to schedule re-creating a UDP send socket.");
  }
}

// The socket of the record went bad: closed now (after EBADF it is gone
// already, and its number may be someone else's), made again 0.25 s later.
void retireSendSocket(zoxqm_u64 key, int fd, int err) {
  SendSockets& s = sendSockets();
  std::unique_lock<std::shared_mutex> hold(s.lock);
  auto it = s.table.find(key);
  if (it == s.table.end() || it->second->socket != fd) return;  // replaced already
  SendSocket* ss = it->second;
  if (err != EBADF) close(fd);
  ss->socket = -1;
  socketChanged(ss);
  if (ss->remakeTimer == 0 &&
      zoxqmEvent_CreateTimer(&ss->remakeTimer, ZOXQM_EVM_TIMER_QUEUE, onRemakeSendSocket,
                             kSendSocketRemakeDelay, ss) != ZOXQM_OK) {
    ss->remakeTimer = 0;
    _zoxqm_derror("unable to schedule re-creating a UDP send socket.");
  }
}

// The -reuse-port socket: bound to the shared port without SO_REUSEADDR,
// both buffers at their largest, non-blocking. -1 on failure (logged).
int openUnicastSocket(zoxqm_ipport16 port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    const int err = errno;
    _zoxqm_derror("failure setting up UDP socket: socket(): %d (%s).", err, strerror(err));
    return -1;
  }
  for (const bool receive : {true, false}) {
    if (!_zoxqmSocket_SetMaximumBufferSize(fd, receive ? ZOXQM_TRUE : ZOXQM_FALSE)) {
      const int err = errno;
      _zoxqm_derror("failed: set maximum buffer size (%s): %d (%s)",
                    receive ? "SO_RECVBUF" : "SO_SENDBUF", err, strerror(err));
    }
  }
  sockaddr_in address;
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = port;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const int err = errno;
    _zoxqm_derror("failure setting up UDP socket: bind: %d (%s).", err, strerror(err));
    close(fd);
    return -1;
  }
  return fd;
}

// With the send lock held alone: the unicast socket closed (unless it is
// gone already) and opened again at once.
void reopenUnicastLocked(int err) {
  SendSockets& s = sendSockets();
  if (s.unicast >= 0 && err != EBADF) close(s.unicast);
  s.unicast = openUnicastSocket(gDaemonOptions.reusePort);
}

// One datagram from the socket of the send table that `slot` still holds as
// `fd`, into *buffer (taken from the pool when empty). The read runs under
// the table's shared lock, so the descriptor is not closed and its number
// given to another file meanwhile. The length; 0 or less when there is
// nothing to hand on: no buffer for now (logged, after 0.1 s), the socket
// replaced, nothing waiting, an empty datagram, or a failure: on a network
// gone down or a bad descriptor `remake`(errno) replaces the socket, other
// failures are logged and followed by 0.1 s.
template <typename Remake>
ssize_t readTableSocket(const int& slot, int fd, _zoxqmBuffer* buffer, sockaddr_in* from,
                        Remake remake) {
  if (*buffer == nullptr && (*buffer = newPacketBuffer()) == nullptr) {
    _zoxqm_derror("out of memory allocating for incoming message.");
    _zoxqm_Sleep(0.1);
    return 0;
  }
  std::memset(from, 0, sizeof *from);
  socklen_t fromLength = sizeof *from;
  ssize_t n;
  int err;
  {
    std::shared_lock<std::shared_mutex> hold(sendSockets().lock);
    if (slot != fd) return 0;
    n = recvfrom(fd, (*buffer)->data, (*buffer)->size, 0, reinterpret_cast<sockaddr*>(from),
                 &fromLength);
    err = errno;
  }
  if (n >= 0 || err == EAGAIN || err == EINTR) return n;
  if (err == ENETDOWN || err == EBADF) {
    remake(err);
  } else {
    _zoxqm_derror("recvfrom() %d (%s)", err, strerror(err));
    _zoxqm_Sleep(0.1);
  }
  return -1;
}

// The monotonic time a datagram was read, handed on with it.
zoxqm_f64 arrivalTime() {
  zoxqm_f64 now = 0;
  (void)_zoxqm_GetMonotonicTime(&now);
  return now;
}

void traceUnicast(const sockaddr_in& from, zoxqm_ipport16 servicePort) {
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
  _zoxqm_derror("udp [unicast skt]: received packet from %s:%hu to %s:%hu", text,
                ntohs(from.sin_port), "0.0.0.0", ntohs(servicePort));
}

// One datagram read from the unicast socket, handed on: the service port
// is the sender's, at offset 18 (a datagram too short to carry one goes on
// with port 0 and meets the reception checks; a port of 0 is refused).
void deliverUnicast(_zoxqmBuffer buffer, zoxqm_u32 length, const sockaddr_in& from) {
  const bool trace = ports().settings.traceUdp;
  zoxqm_ipport16 servicePort = 0;
  if (length > 23) {
    std::memcpy(&servicePort, buffer->data + 18, sizeof servicePort);
    if (servicePort == 0) {
      if (trace) _zoxqm_derror("rejecting unicast packet");
      return;
    }
  }
  if (trace) traceUnicast(from, servicePort);
  countAndDispatch(McastDatagram{buffer, from.sin_port, servicePort, from.sin_addr.s_addr, 0, 0,
                                 length, arrivalTime()});
}

void* unicastReceiveThread(void*) {
  pthread_setname_np(pthread_self(), "qmd-unicast");
  SendSockets& s = sendSockets();
  _zoxqmBuffer buffer = nullptr;
  while (!s.unicastStop.load()) {
    int fd;
    {
      std::shared_lock<std::shared_mutex> hold(s.lock);
      fd = s.unicast;
    }
    // The time-out picks up a socket made again by a sender.
    pollfd wait[2] = {{fd, POLLIN, 0}, {s.unicastWake[0], POLLIN, 0}};
    if (poll(wait, 2, 250) <= 0 || (wait[0].revents & (POLLIN | POLLERR)) == 0) continue;
    sockaddr_in from;
    const ssize_t n = readTableSocket(s.unicast, fd, &buffer, &from, [&](int err) {
      std::unique_lock<std::shared_mutex> hold(s.lock);
      if (s.unicast == fd) reopenUnicastLocked(err);
    });
    if (n <= 0) continue;
    deliverUnicast(buffer, static_cast<zoxqm_u32>(n), from);
    _zoxqmBuffer_Release(buffer);
    buffer = nullptr;
  }
  if (buffer != nullptr) _zoxqmBuffer_Release(buffer);
  return nullptr;
}

// A datagram that came back to a send socket's own port: it is for the
// service of the socket's port.
void deliverAnswer(const SendSocket* ss, _zoxqmBuffer buffer, zoxqm_u32 length,
                   const sockaddr_in& from) {
  McastDatagram d{buffer, from.sin_port, ss->port,     from.sin_addr.s_addr, 0,
                  0,      length,        arrivalTime()};
  if (!mcastModule().ngdpCheckPacket(buffer->data, ss->port, &d.sender, &d.group, length,
                                     ss->interfaceAddress)) {
    return;
  }
  if (ports().settings.traceUdp) traceReceived("send", from, 0);
  countAndDispatch(d);
}

void drainWake(int fd) {
  char bytes[64];
  while (read(fd, bytes, sizeof bytes) > 0) {
  }
}

void* retransmissionRequestThread(void* arg) {
  auto* w = static_cast<WorkerControl*>(arg);
  pthread_setname_np(pthread_self(), "qmd-retreq");
  SendSockets& s = sendSockets();
  SendSocket* ss = w->sendSocket;
  const zoxqm_u64 key = sendKey(ss->interfaceAddress, ss->port);
  _zoxqmBuffer buffer = nullptr;
  while (!w->stop.load()) {
    int fd;
    {
      std::shared_lock<std::shared_mutex> hold(s.lock);
      fd = ss->socket;
    }
    // No time-out: a replaced socket and the stop both come with a byte on
    // the wake pipe.
    pollfd wait[2] = {{w->wake[0], POLLIN, 0}, {fd, POLLIN, 0}};
    if (poll(wait, fd >= 0 ? 2 : 1, -1) <= 0) continue;
    if (wait[0].revents != 0) {
      drainWake(w->wake[0]);
      continue;
    }
    if (wait[1].revents == 0) continue;
    sockaddr_in from;
    // Made again on the timer queue, as after a failed send; the new socket
    // comes with a wake.
    const ssize_t n = readTableSocket(ss->socket, fd, &buffer, &from,
                                      [&](int err) { retireSendSocket(key, fd, err); });
    if (n <= 0) continue;
    deliverAnswer(ss, buffer, static_cast<zoxqm_u32>(n), from);
    _zoxqmBuffer_Release(buffer);
    buffer = nullptr;
  }
  if (buffer != nullptr) _zoxqmBuffer_Release(buffer);
  return nullptr;
}

// A reader for the record, started through the priority listener (so it
// runs raised) or here when there is none. With the send lock held alone;
// NULL when its pipe cannot be made (logged).
WorkerControl* requestWorkerThread(SendSocket* ss) {
  auto* w = new (std::nothrow) WorkerControl;
  if (w == nullptr || pipe2(w->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    _zoxqm_derror("error creating new ret req thread: %s.", zoxqmStatus_GetText(ZOXQM_OS_ERROR));
    delete w;
    return nullptr;
  }
  w->sendSocket = ss;
  std::lock_guard<std::mutex> hold(ports().lock);
  startRaisedLocked(ports().workerRequests, w, startWorkerLocked);
  return w;
}

// Stops and frees a reader that no record refers to any more. With no lock
// held: the reader takes the send lock.
void stopWorkerThread(WorkerControl* w) {
  std::thread thread;
  {
    Ports& p = ports();
    std::lock_guard<std::mutex> hold(p.lock);
    forgetRequestLocked(p.workerRequests, w);
    thread = std::move(w->thread);
  }
  w->stop.store(true);
  wakeWorker(w);
  if (thread.joinable()) thread.join();
  close(w->wake[0]);
  close(w->wake[1]);
  delete w;
}

}  // namespace

zoxqm_status addSendDestination(zoxqm_ipaddr32 interfaceAddress, zoxqm_ipport16 port) {
  if (!gSocketsEnabled.load()) return ZOXQM_OK;
  SendSockets& s = sendSockets();
  const zoxqm_u64 key = sendKey(interfaceAddress, port);
  std::unique_lock<std::shared_mutex> hold(s.lock);
  SendSocket* ss;
  auto it = s.table.find(key);
  if (it != s.table.end()) {
    ss = it->second;
  } else {
    ss = new (std::nothrow) SendSocket;
    if (ss == nullptr) {
      _zoxqm_derror("out of memory adding multicast destination.");
      return ZOXQM_NO_MEMORY;
    }
    ss->interfaceAddress = interfaceAddress;
    ss->port = port;
    ss->socket = makeSendSocket(ss);
    if (ss->socket < 0) {
      delete ss;
      return ZOXQM_OS_ERROR;
    }
    s.table[key] = ss;
  }
  if (gDaemonOptions.reusePort == 0) return ZOXQM_OK;
  // Daemons sharing the port are told apart by their send sockets' ports:
  // the answers to what this one sends come back to its send socket.
  if (ss->worker != nullptr) {
    ++ss->worker->references;
    return ZOXQM_OK;
  }
  ss->worker = requestWorkerThread(ss);
  return ss->worker != nullptr ? ZOXQM_OK : ZOXQM_OS_ERROR;
}

void releaseSendDestination(zoxqm_ipaddr32 interfaceAddress, zoxqm_ipport16 port) {
  if (!gSocketsEnabled.load()) return;
  SendSockets& s = sendSockets();
  WorkerControl* w;
  {
    std::unique_lock<std::shared_mutex> hold(s.lock);
    auto it = s.table.find(sendKey(interfaceAddress, port));
    if (it == s.table.end() || it->second->worker == nullptr) return;
    w = it->second->worker;
    if (--w->references > 0) return;
    it->second->worker = nullptr;
  }
  stopWorkerThread(w);
}

namespace {

// A datagram with no socket to leave by: counted, and said the first time
// (a missing socket stays missing, and every packet would say it again).
void noSocket(zoxqm_ipaddr32 interfaceAddress, zoxqm_ipport16 port, zoxqm_ipaddr32 destination,
              zoxqm_ipport16 destinationPort, bool unicast, zoxqm_u32 count) {
  if (gSendsWithoutSocket.fetch_add(count, std::memory_order_relaxed) != 0) return;
  char from[INET_ADDRSTRLEN], to[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &interfaceAddress, from, sizeof from);
  inet_ntop(AF_INET, &destination, to, sizeof to);
  _zoxqm_derror(
      "no %s socket for %s port %hu: UDP packet to %s port %hu dropped (later ones are only "
      "counted).",
      unicast ? "-reuse-port" : "send", from, ntohs(port), to, ntohs(destinationPort));
}

}  // namespace

void sendDatagram(zoxqm_ipaddr32 interfaceAddress, zoxqm_ipport16 port, const void* header,
                  zoxqm_u32 headerLength, const void* payload, zoxqm_u32 payloadLength,
                  zoxqm_ipaddr32 destination, zoxqm_ipport16 destinationPort, bool useSendSocket) {
  SendSockets& s = sendSockets();
  const zoxqm_u64 key = sendKey(interfaceAddress, port);
  // Point-to-point packets of daemons sharing a port leave from the shared
  // port, so the answers come back to it.
  const bool unicast = !useSendSocket && gDaemonOptions.reusePort != 0;
  int fd = -1;
  int err = 0;
  {
    std::shared_lock<std::shared_mutex> hold(s.lock);
    if (unicast) {
      fd = s.unicast;
    } else {
      auto it = s.table.find(key);
      if (it != s.table.end()) fd = it->second->socket;
    }
    if (fd < 0) {
      hold.unlock();
      noSocket(interfaceAddress, port, destination, destinationPort, unicast, 1);
      return;
    }
    sockaddr_in to;
    std::memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = destination;
    to.sin_port = destinationPort;
    // One datagram from two pieces without copying them together.
    iovec parts[2] = {{const_cast<void*>(header), headerLength},
                      {const_cast<void*>(payload), payloadLength}};
    msghdr message;
    std::memset(&message, 0, sizeof message);
    message.msg_name = &to;
    message.msg_namelen = sizeof to;
    message.msg_iov = parts;
    message.msg_iovlen = payload != nullptr && payloadLength != 0 ? 2 : 1;
    for (int tries = 0; tries < kSendTries; ++tries) {
      if (sendmsg(fd, &message, MSG_NOSIGNAL) >= 0) return;
      err = errno;
      if (err == EHOSTUNREACH || err == ENETUNREACH) break;
      gSendRetries.fetch_add(1, std::memory_order_relaxed);
      _zoxqm_Sleep(kSendRetryPause);
    }
  }
  char to[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &destination, to, sizeof to);
  if (err == EAGAIN || err == EINPROGRESS) {
    _zoxqm_derror(
        "System call sendto() failed: Kernel resources exceeded while attempting to "
        "send UDP packet to %s.",
        to);
  } else {
    _zoxqm_derror(
        "System call sendto() failed: %d (%s) while attempting to send UDP packet to "
        "%s.",
        err, strerror(err), to);
  }
  if (err != ENETDOWN && err != EBADF) return;
  if (!unicast) {
    retireSendSocket(key, fd, err);
    return;
  }
  std::unique_lock<std::shared_mutex> hold(s.lock);
  if (s.unicast == fd) reopenUnicastLocked(err);
}

void sendDatagrams(zoxqm_ipaddr32 interfaceAddress, zoxqm_ipport16 port,
                   const McastOutDatagram* datagrams, zoxqm_u32 count) {
  SendSockets& s = sendSockets();
  const zoxqm_u64 key = sendKey(interfaceAddress, port);
  sockaddr_in to[kSendBatch];
  iovec parts[kSendBatch][2];
  mmsghdr headers[kSendBatch];
  zoxqm_u32 done = 0;
  while (done < count) {
    const zoxqm_u32 n = std::min<zoxqm_u32>(count - done, kSendBatch);
    for (zoxqm_u32 i = 0; i < n; ++i) {
      const McastOutDatagram& d = datagrams[done + i];
      std::memset(&to[i], 0, sizeof to[i]);
      to[i].sin_family = AF_INET;
      to[i].sin_addr.s_addr = d.destination;
      to[i].sin_port = port;
      parts[i][0] = {const_cast<void*>(d.header), d.headerLength};
      parts[i][1] = {const_cast<void*>(d.payload), d.payloadLength};
      msghdr& m = headers[i].msg_hdr;
      std::memset(&m, 0, sizeof m);
      m.msg_name = &to[i];
      m.msg_namelen = sizeof to[i];
      m.msg_iov = parts[i];
      m.msg_iovlen = d.payload != nullptr && d.payloadLength != 0 ? 2 : 1;
      headers[i].msg_len = 0;
    }
    int sent = -1;
    bool found = false;
    {
      std::shared_lock<std::shared_mutex> hold(s.lock);
      auto it = s.table.find(key);
      found = it != s.table.end() && it->second->socket >= 0;
      if (found) sent = sendmmsg(it->second->socket, headers, n, MSG_NOSIGNAL);
    }
    if (!found) {
      noSocket(interfaceAddress, port, datagrams[done].destination, port, false, count - done);
      return;
    }
    if (sent > 0) {
      done += static_cast<zoxqm_u32>(sent);
      continue;
    }
    // The first one was refused: it gets sendDatagram's retries, log line
    // and socket renewal, and the batch goes on behind it.
    const McastOutDatagram& d = datagrams[done];
    sendDatagram(interfaceAddress, port, d.header, d.headerLength, d.payload, d.payloadLength,
                 d.destination, port, true);
    ++done;
  }
}

zoxqm_u64 sendDatagramRetries() { return gSendRetries.load(std::memory_order_relaxed); }

zoxqm_u64 sendsWithoutSocket() { return gSendsWithoutSocket.load(std::memory_order_relaxed); }

zoxqm_ipport16 sendSocketPort(zoxqm_ipaddr32 interfaceAddress, zoxqm_ipport16 port) {
  SendSockets& s = sendSockets();
  std::shared_lock<std::shared_mutex> hold(s.lock);
  auto it = s.table.find(sendKey(interfaceAddress, port));
  return it != s.table.end() ? it->second->localPort : 0;
}

zoxqm_status openUnicastListener() {
  SendSockets& s = sendSockets();
  {
    std::unique_lock<std::shared_mutex> hold(s.lock);
    if (s.unicast >= 0) return ZOXQM_OK;
    s.unicast = openUnicastSocket(gDaemonOptions.reusePort);
    if (s.unicast < 0) return ZOXQM_OS_ERROR;
    if (pipe2(s.unicastWake, O_CLOEXEC | O_NONBLOCK) != 0) {
      close(s.unicast);
      s.unicast = -1;
      return ZOXQM_OS_ERROR;
    }
    s.unicastStop.store(false);
  }
  Ports& p = ports();
  std::lock_guard<std::mutex> hold(p.lock);
  if (p.running) {
    p.unicastRequested = true;
    p.changed.notify_all();
  } else {
    startUnicastThreadLocked();
  }
  return ZOXQM_OK;
}

void stopUnicastListener() {
  SendSockets& s = sendSockets();
  {
    std::lock_guard<std::mutex> hold(ports().lock);
    ports().unicastRequested = false;  // a reader not started yet never will be
  }
  s.unicastStop.store(true);
  if (s.unicastWake[1] >= 0) {
    const char wake = '*';
    while (write(s.unicastWake[1], &wake, 1) < 0 && errno == EINTR) {
    }
  }
  if (s.unicastThread.joinable()) s.unicastThread.join();
  std::unique_lock<std::shared_mutex> hold(s.lock);
  for (int& fd : {std::ref(s.unicast), std::ref(s.unicastWake[0]), std::ref(s.unicastWake[1])}) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

void closeAllSendSockets() {
  SendSockets& s = sendSockets();
  std::vector<WorkerControl*> workers;
  {
    std::unique_lock<std::shared_mutex> hold(s.lock);
    for (auto& e : s.table) {
      if (e.second->worker != nullptr) workers.push_back(e.second->worker);
      e.second->worker = nullptr;
    }
  }
  // The readers go first, with no lock held: they read the records.
  for (WorkerControl* w : workers) stopWorkerThread(w);
  std::unique_lock<std::shared_mutex> hold(s.lock);
  for (auto& e : s.table) {
    SendSocket* ss = e.second;
    if (ss->remakeTimer != 0) (void)zoxqmEvent_DestroyEx(ss->remakeTimer, nullptr);
    if (ss->socket >= 0) close(ss->socket);
    delete ss;
  }
  s.table.clear();
  // A sender that outran its socket buffer paused; how often tells whether
  // -udp-buffer-size is too small for the traffic.
  const zoxqm_u64 retries = sendDatagramRetries();
  if (retries != 0)
    _zoxqm_derror("UDP sends retried %llu time(s).", static_cast<unsigned long long>(retries));
}

bool closeSendSocketForTesting(zoxqm_ipaddr32 interfaceAddress, zoxqm_ipport16 port) {
  SendSockets& s = sendSockets();
  std::unique_lock<std::shared_mutex> hold(s.lock);
  auto it = s.table.find(sendKey(interfaceAddress, port));
  if (it == s.table.end() || it->second->socket < 0) return false;
  // The number is taken over by a descriptor that no socket call accepts:
  // the sender's next use fails with EBADF, as on a descriptor gone bad.
  const int placeholder = open("/", O_PATH | O_CLOEXEC);
  if (placeholder < 0) return false;
  dup2(placeholder, it->second->socket);
  close(placeholder);
  // A reader blocked on the old socket looks again and meets the same.
  socketChanged(it->second);
  return true;
}

bool hasSendSocketReader(zoxqm_ipaddr32 interfaceAddress, zoxqm_ipport16 port) {
  SendSockets& s = sendSockets();
  std::shared_lock<std::shared_mutex> hold(s.lock);
  auto it = s.table.find(sendKey(interfaceAddress, port));
  return it != s.table.end() && it->second->worker != nullptr;
}
