// The event-driven stream socket: creation, binding, listening, accepting,
// connecting, closing, settings and statistics.
//
// Moving parts: a reference-counted record under one recursive lock; a
// descriptor that is always close-on-exec and non-blocking unless the owner
// asks otherwise; IO events on the owner's queue (sd_tcp_event) that run the
// owner's read and write callbacks; and an optional socket filter copied
// from a process-wide registry when the socket is made, through which
// connect, accept, disconnect, send and receive pass (sd_tcp_io).
// A non-blocking connect leaves the socket PENDING with a "connect test"
// installed as both preempt callbacks; the first readiness ends it.

#include "libqm/net/sd_tcp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <linux/unix_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libqm/net/sd_sock.h"
#include "libqm/net/sd_tcp_internal.hpp"
#include "libqm/platform/derror.h"
#include "libqm/platform/mono_wait.hpp"
#include "libqm/platform/sd_time.h"
#include "zoxqm/event.h"

namespace zoxqm::tcp {

// Drives a socket record through its states and keeps descriptor, status and events in step under
// the record's lock. Both create functions make a CLOSED record, copy the filter row into it and
// open it; from OPEN it goes to LISTENING after a bind and a listen, or to CONNECTED or PENDING
// through a connect. Accept builds a second record from a listening one and runs the filter's
// accept hook on it. Close brings a record back to CLOSED, and the memory goes only with the last
// reference. System errors are kept in lastOsError and translated by MapError, whose WOULDBLOCK
// result is what turns a connect into a pending one.
void trace(const char* format, ...) {
  if ((_zoxqm_DebugBits() & ZOXQM_DEBUG_CONNECTIONS) == 0) return;
  va_list ap;
  va_start(ap, format);
  _zoxqm_vderror(nullptr, format, ap);
  va_end(ap);
}

// Gives up the lock completely, however many times the holder has taken it. The depth is copied
// first because each unlock lowers lockDepth; the destructor takes the lock the same number of
// times. Other threads may change the socket in between, so state read before must be read again
// afterwards.
FullUnlock::FullUnlock(_zoxqmTcpSocket s) : s_(s), depth_(s->lockDepth) {
  for (zoxqm_u32 i = 0; i < depth_; i++) __zoxqmTcpSocket_Unlock(s_);
}

FullUnlock::~FullUnlock() {
  for (zoxqm_u32 i = 0; i < depth_; i++) __zoxqmTcpSocket_Lock(s_);
}

// Waits on the socket's `wakeup` condition; the holder's depth is put aside
// meanwhile, since another thread takes the lock during the wait.
static void waitWakeup(_zoxqmTcpSocket s, zoxqm_f64 seconds) {
  // The depth is cleared while the lock is still held, so a thread that locks during the wait
  // counts up from 0 and not from this holder's depth. It is put back only once the wait has
  // returned with the lock.
  const zoxqm_u32 depth = s->lockDepth;
  s->lockDepth = 0;
  // Callers look at the socket's state after the wait, time-out or not.
  if (seconds < 0)
    (void)_zoxqmCondition_Wait(&s->wakeup, &s->lock);
  else
    zoxqm::mono::TimedWait(&s->wakeup, &s->lock, seconds);
  s->lockDepth = depth;
}

void wakeConnectWaiters(_zoxqmTcpSocket s) {
  // The condition exists only while wakeupRefs is above 0: WaitForConnectionComplete creates it
  // for the first waiter and destroys it after the last. Without this test the broadcast could
  // touch a condition that was never made.
  if (s->wakeupRefs > 0) _zoxqmCondition_Broadcast(&s->wakeup);
}

}  // namespace zoxqm::tcp

using namespace zoxqm::tcp;

namespace {

constexpr int kLargeBufferBytes = 0x20000;

// Accepts four decimal parts of at most 255 separated by '.', nothing else.
bool parseDottedQuad(const char* text, zoxqm_ipaddr32* out) {
  zoxqm_u32 parts[4];
  const char* p = text;
  for (int i = 0; i < 4; i++) {
    if (*p < '0' || *p > '9') return false;
    // Digits are read as decimal even after a leading zero, so "010" gives 10. The check inside
    // the loop stops "256" at its third digit and "0001" at its fourth, long before v could
    // overflow.
    zoxqm_u32 v = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9') {
      v = v * 10 + static_cast<zoxqm_u32>(*p - '0');
      if (++digits > 3 || v > 255) return false;
      p++;
    }
    parts[i] = v;
    // A text that ends early, such as "1.2.3", fails here because the terminator is not a dot. The
    // result is stored only after all four parts and the end of the text have been checked, so a
    // failed parse leaves the output alone.
    if (i < 3 && *p++ != '.') return false;
  }
  if (*p != '\0') return false;
  *out = htonl((parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3]);
  return true;
}

// Makes a CLOSED record with one reference, which belongs to the caller. It opens no descriptor,
// so create follows it with Open while Accept fills in the descriptor it already has.
_zoxqmTcpSocket newRecord(_zoxqmTcpSocketType type, zoxqmQueue queue, zoxqm_bool isLocal) {
  auto* s = static_cast<_zoxqmTcpSocket>(calloc(1, sizeof(__zoxqmTcpSocket)));
  if (s == nullptr) return nullptr;
  if (_zoxqmMutex_CreateInBuffer(&s->lock, sizeof s->lock) != ZOXQM_OK) {
    free(s);
    return nullptr;
  }
  s->refCount = 1;
  s->type = type;
  s->status = ZOXQMTCPSOCKET_CLOSED;
  // The zeroed memory would otherwise name descriptor 0, which is a real one; -1 marks that there
  // is none.
  s->socket = -1;
  s->eventQueue = queue;
  s->isLocal = isLocal;
  return s;
}

_zoxqmTcpSocketError create(_zoxqmTcpSocket* out, _zoxqmTcpSocketType type,
                            _zoxqmTcpSocketGuildingType guilding, zoxqmQueue queue,
                            zoxqm_bool isLocal) {
  if (out == nullptr) return ZOXQMTCPSOCKET_INVALID;
  __zoxqmTcpSocketGuilding row;
  // The row is looked up before anything is allocated, so an unknown filter type needs no cleanup.
  if (!registryRow(guilding, &row)) return ZOXQMTCPSOCKET_INVALID;
  _zoxqmTcpSocket s = newRecord(type, queue, isLocal);
  if (s == nullptr) return ZOXQMTCPSOCKET_NOMEMORY;
  s->guilding = row;
  const _zoxqmTcpSocketError e = _zoxqmTcpSocket_Open(s);
  if (e != ZOXQMTCPSOCKET_OK) {
    // After a failed Open the status is still CLOSED, so the Close inside Destroy returns at once
    // and the release frees the record. The caller's out pointer is not written.
    _zoxqmTcpSocket_Destroy(s);
    return e;
  }
  *out = s;
  return ZOXQMTCPSOCKET_OK;
}

// The port comes back in network byte order, and 0 stands for a failed query. Callers convert it
// with ntohs before printing.
zoxqm_ipport16 localPort(int fd) {
  struct sockaddr_in sa;
  socklen_t len = sizeof sa;
  if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&sa), &len) != 0) return 0;
  return sa.sin_port;
}

// Runs the filter's connect hook (lock held) and sets the status by its
// result.
_zoxqmTcpSocketError finishImmediateConnect(_zoxqmTcpSocket s) {
  // Without a hook the connection counts as complete as soon as the system reports it. With one,
  // WOULDBLOCK leaves the socket PENDING, so WaitForConnectionComplete goes on waiting, and other
  // failures mark it DISCONNECTED.
  if (s->guilding.connectHook == nullptr) {
    s->status = ZOXQMTCPSOCKET_CONNECTED;
    return ZOXQMTCPSOCKET_OK;
  }
  const _zoxqmTcpSocketError e = s->guilding.connectHook(s);
  if (e == ZOXQMTCPSOCKET_OK)
    s->status = ZOXQMTCPSOCKET_CONNECTED;
  else if (e == ZOXQMTCPSOCKET_WOULDBLOCK)
    s->status = ZOXQMTCPSOCKET_PENDING;
  else
    s->status = ZOXQMTCPSOCKET_DISCONNECTED;
  return e;
}

// Turns the byte counters into rates by comparing them with the snapshot of the previous tick. The
// divisor 10 matches the 10.0 interval that GetStats gives the timer, so the two must change
// together. If INBYTES rose from 5000 to 25000 since the last tick, INRATE becomes 2000.
void onStatsTick(zoxqmEvent, zoxqmMsg, void* closure) {
  auto* s = static_cast<_zoxqmTcpSocket>(closure);
  SocketLock lock(s);
  zoxqm_u64* st = s->socketStats;
  zoxqm_u64* snap = s->snapStats;
  st[ZOXQMTCPSOCKET_INRATE] = (st[ZOXQMTCPSOCKET_INBYTES] - snap[ZOXQMTCPSOCKET_INBYTES]) / 10;
  st[ZOXQMTCPSOCKET_OUTRATE] = (st[ZOXQMTCPSOCKET_OUTBYTES] - snap[ZOXQMTCPSOCKET_OUTBYTES]) / 10;
  snap[ZOXQMTCPSOCKET_INRATE] = st[ZOXQMTCPSOCKET_INRATE];
  snap[ZOXQMTCPSOCKET_OUTRATE] = st[ZOXQMTCPSOCKET_OUTRATE];
  // The snapshot is renewed last, after both rates have used the old values; renewing it earlier
  // would make each difference 0.
  for (int i = 0; i <= static_cast<int>(ZOXQMTCPSOCKET_COMPROUT); i++) snap[i] = st[i];
}

}  // namespace

_zoxqmTcpSocketError _zoxqmTcpSocket_CreateConnect(_zoxqmTcpSocket* s,
                                                   _zoxqmTcpSocketGuildingType guilding,
                                                   zoxqmQueue queue, zoxqm_bool isLocal) {
  return create(s, ZOXQMTCPSOCKET_CONNECT, guilding, queue, isLocal);
}

_zoxqmTcpSocketError _zoxqmTcpSocket_CreateListen(_zoxqmTcpSocket* s,
                                                  _zoxqmTcpSocketGuildingType guilding,
                                                  zoxqmQueue queue, zoxqm_bool isLocal) {
  return create(s, ZOXQMTCPSOCKET_LISTEN, guilding, queue, isLocal);
}

// Gives a CLOSED record a fresh descriptor. As Close returns a record to CLOSED and keeps its type
// and filter, the same record can be opened again. The blocking mode starts over as NONBLOCKING
// each time, whatever was set before.
_zoxqmTcpSocketError _zoxqmTcpSocket_Open(_zoxqmTcpSocket s) {
  if (s == nullptr) return ZOXQMTCPSOCKET_INVALID;
  SocketLock lock(s);
  if (s->status != ZOXQMTCPSOCKET_CLOSED) return ZOXQMTCPSOCKET_INVALID;
  const int fd = socket(s->isLocal ? AF_UNIX : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    // errno is saved before the trace call, which may change it; the returned error is mapped from
    // the saved value.
    s->lastOsError = errno;
    trace("failed to open %s socket %x: %d.", s->isLocal ? "local" : "tcp",
          static_cast<unsigned>(reinterpret_cast<uintptr_t>(s)), errno);
    return _zoxqmTcpSocket_MapError(s->lastOsError);
  }
  if (!s->isLocal) {
    const int on = 1;
    // SO_REUSEADDR lets a listener bind its port again while old connections linger in TIME_WAIT,
    // and TCP_NODELAY sends small writes without waiting to merge them. Both results are ignored,
    // so a refused option does not fail the open.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  s->socket = fd;
  s->status = ZOXQMTCPSOCKET_OPEN;
  s->blockingMode = ZOXQMTCPSOCKET_NONBLOCKING;
  _zoxqmSocket_SetBlockingMode(fd, ZOXQM_FALSE);
  _zoxqmTcpSocket_SetLargeBuffers(s);
  return ZOXQMTCPSOCKET_OK;
}

_zoxqmTcpSocketError _zoxqmTcpSocket_BindInet(_zoxqmTcpSocket s, zoxqm_ipaddr32 address,
                                              zoxqm_ipport16 port, zoxqm_bool ephemeralOk) {
  if (s == nullptr) return ZOXQMTCPSOCKET_INVALID;
  SocketLock lock(s);
  if (s->status != ZOXQMTCPSOCKET_OPEN || s->isLocal) return ZOXQMTCPSOCKET_INVALID;
  zoxqm_ipport16 bound = port;
  // The real port is asked for only when it can differ from the requested one. Otherwise a null
  // pointer is passed and bound keeps the value of port.
  const bool readBack = ephemeralOk || port == 0;
  if (!_zoxqm_Bind(s->socket, address, port, readBack ? &bound : nullptr)) {
    s->lastOsError = errno;
    return _zoxqmTcpSocket_MapError(s->lastOsError);
  }
  s->bindAddress = address;
  // bindPort keeps the request and boundPort the outcome: a bind to port 0 that receives 40000
  // stores 0 in the first and 40000, in network byte order, in the second.
  s->bindPort = port;
  s->bindEphemeralOk = ephemeralOk;
  s->boundPort = bound;
  s->bound = ZOXQM_TRUE;
  trace("bound tcp socket %p:%d to port %d (address %08x, asked for port %d).",
        static_cast<void*>(s), s->socket, ntohs(bound), ntohl(address), ntohs(port));
  return ZOXQMTCPSOCKET_OK;
}

_zoxqmTcpSocketError _zoxqmTcpSocket_Listen(_zoxqmTcpSocket s) {
  if (s == nullptr) return ZOXQMTCPSOCKET_INVALID;
  SocketLock lock(s);
  // A bind must come first, and a second call fails because the status is LISTENING by then.
  if (s->type != ZOXQMTCPSOCKET_LISTEN || !s->bound || s->status != ZOXQMTCPSOCKET_OPEN)
    return ZOXQMTCPSOCKET_INVALID;
  // Linux cuts this backlog down to the system's somaxconn limit when that is lower.
  if (listen(s->socket, 511) != 0) {
    s->lastOsError = errno;
    return _zoxqmTcpSocket_MapError(s->lastOsError);
  }
  s->status = ZOXQMTCPSOCKET_LISTENING;
  return ZOXQMTCPSOCKET_OK;
}

// Works in two locked steps. The first, under the listener's lock, takes the connection and fills
// a new record; the second, under the new record's lock, runs the accept hook, so the hook does
// not hold up users of the listener. A hook that returns WOULDBLOCK still gives ZOXQMTCPSOCKET_OK
// and a socket in PENDING state, so callers must look at the status before treating it as
// connected.
_zoxqmTcpSocketError _zoxqmTcpSocket_Accept(_zoxqmTcpSocket listener, _zoxqmTcpSocket* out,
                                            zoxqmQueue queue) {
  if (listener == nullptr || out == nullptr) return ZOXQMTCPSOCKET_INVALID;
  _zoxqmTcpSocket s = nullptr;
  {
    SocketLock lock(listener);
    if (listener->status != ZOXQMTCPSOCKET_LISTENING) return ZOXQMTCPSOCKET_INVALID;
    int fd = -1;
    struct sockaddr_in peer;
    memset(&peer, 0, sizeof peer);
    if (!_zoxqm_Accept(listener->socket, &fd, listener->isLocal ? nullptr : &peer)) {
      listener->lastOsError = errno;
      return _zoxqmTcpSocket_MapError(listener->lastOsError);
    }
    s = newRecord(ZOXQMTCPSOCKET_ACCEPT, queue, listener->isLocal);
    if (s == nullptr || (listener->isLocal && listener->pathname != nullptr &&
                         (s->pathname = strdup(listener->pathname)) == nullptr)) {
      // The descriptor has not been stored in the record yet, so it is closed by hand, and Release
      // is enough because the record is still CLOSED. Release also frees a copied pathname.
      close(fd);
      if (s != nullptr) __zoxqmTcpSocket_Release(s);
      return ZOXQMTCPSOCKET_NOMEMORY;
    }
    s->socket = fd;
    s->status = ZOXQMTCPSOCKET_OPEN;
    s->blockingMode = listener->blockingMode;
    s->guilding = listener->guilding;
    // The descriptor's flag is set to agree with the mode just copied from the listener. Every
    // mode except NONBLOCKING means a blocking descriptor.
    _zoxqmSocket_SetBlockingMode(
        fd, s->blockingMode == ZOXQMTCPSOCKET_NONBLOCKING ? ZOXQM_FALSE : ZOXQM_TRUE);
    if (listener->isLocal) {
      trace("local socket %p:%d accepted connection on %s and created local socket %p:%d.",
            static_cast<void*>(listener), listener->socket,
            listener->pathname != nullptr ? listener->pathname : "", static_cast<void*>(s), fd);
    } else {
      s->connectAddress = peer.sin_addr.s_addr;
      s->connectPort = peer.sin_port;
      const zoxqm_u32 a = ntohl(peer.sin_addr.s_addr);
      trace(
          "tcp socket %p:%d accepted connection from %d.%d.%d.%d:%d and created tcp socket %p:%d.",
          static_cast<void*>(listener), listener->socket, static_cast<int>(a >> 24),
          static_cast<int>((a >> 16) & 255), static_cast<int>((a >> 8) & 255),
          static_cast<int>(a & 255), ntohs(peer.sin_port), static_cast<void*>(s), fd);
    }
  }
  _zoxqmTcpSocketError e = ZOXQMTCPSOCKET_OK;
  {
    SocketLock lock(s);
    if (s->guilding.acceptHook == nullptr) {
      s->status = ZOXQMTCPSOCKET_CONNECTED;
    } else {
      e = s->guilding.acceptHook(s);
      if (e == ZOXQMTCPSOCKET_OK)
        s->status = ZOXQMTCPSOCKET_CONNECTED;
      else if (e == ZOXQMTCPSOCKET_WOULDBLOCK)
        s->status = ZOXQMTCPSOCKET_PENDING;
    }
  }
  // This runs after the block above has let go of the new record's lock, since Destroy may free
  // the record together with that lock.
  if (e != ZOXQMTCPSOCKET_OK && e != ZOXQMTCPSOCKET_WOULDBLOCK) {
    _zoxqmTcpSocket_Destroy(s);
    return e;
  }
  *out = s;
  return ZOXQMTCPSOCKET_OK;
}

// Sorts the outcome of a connect call; the caller must hold the lock and pass the errno saved
// right after the call. EINPROGRESS and EAGAIN map to WOULDBLOCK and start the pending phase.
// Other errors return with the status still OPEN, so the state check in ConnectInet would let a
// new attempt through.
_zoxqmTcpSocketError zoxqm::tcp::afterConnect(_zoxqmTcpSocket s, int rc, int err) {
  if (rc == 0) return finishImmediateConnect(s);
  const _zoxqmTcpSocketError e = _zoxqmTcpSocket_MapError(err);
  if (e != ZOXQMTCPSOCKET_WOULDBLOCK) return e;
  // The connect test and the PENDING status are in place before the events are armed, so the first
  // event finds them set.
  s->readPreemptCallback = connectTest;
  s->writePreemptCallback = connectTest;
  s->status = ZOXQMTCPSOCKET_PENDING;
  armRead(s);
  armWrite(s);
  armException(s);
  return ZOXQMTCPSOCKET_WOULDBLOCK;
}

_zoxqmTcpSocketError _zoxqmTcpSocket_ConnectInet(_zoxqmTcpSocket s, zoxqm_ipaddr32 address,
                                                 zoxqm_ipport16 port) {
  if (s == nullptr) return ZOXQMTCPSOCKET_INVALID;
  SocketLock lock(s);
  if (s->type != ZOXQMTCPSOCKET_CONNECT || s->status != ZOXQMTCPSOCKET_OPEN || s->isLocal)
    return ZOXQMTCPSOCKET_INVALID;
  const char* bindAddr = getenv("ZOXQM_BINDADDR");
  zoxqm_ipaddr32 local = 0;
  if (bindAddr != nullptr && parseDottedQuad(bindAddr, &local)) {
    zoxqm_ipport16 any = 0;
    // Port 0 leaves the choice of local port to the system; only the address is fixed. A failed
    // bind is reported and the connect goes ahead without it.
    if (!_zoxqm_Bind(s->socket, local, 0, &any)) {
      _zoxqm_derror("Failed bind - %d, ZOXQM_BINDADDR = %s.\n", errno, bindAddr);
    }
  }
  const int rc = _zoxqm_Connect(s->socket, address, port) ? 0 : -1;
  // errno is taken at once, because the port query and the trace below can overwrite it.
  const int err = rc == 0 ? 0 : errno;
  s->lastOsError = err;
  const zoxqm_u32 a = ntohl(address);
  trace("invoked connect for tcp socket %p:%d (local port %d) to %d.%d.%d.%d:%d.",
        static_cast<void*>(s), s->socket, ntohs(localPort(s->socket)), static_cast<int>(a >> 24),
        static_cast<int>((a >> 16) & 255), static_cast<int>((a >> 8) & 255),
        static_cast<int>(a & 255), ntohs(port));
  const _zoxqmTcpSocketError e = afterConnect(s, rc, err);
  // The peer is recorded when the system call succeeded or is under way, even if the filter's hook
  // then failed. After a plain connect error the old values stay.
  if (rc == 0 || e == ZOXQMTCPSOCKET_WOULDBLOCK) {
    s->connectAddress = address;
    s->connectPort = port;
  }
  return e;
}

// Blocks until the socket leaves PENDING or the time is up; a negative timeout waits without limit
// and 0 only looks at the state. A socket that is not PENDING gets its answer at once: ZOXQM_OK if
// CONNECTED, ZOXQM_EOF otherwise, including one that never started to connect. The caller must
// hold a reference throughout, as the wait takes none.
zoxqm_status _zoxqmTcpSocket_WaitForConnectionComplete(_zoxqmTcpSocket s, zoxqm_f64 timeout) {
  if (s == nullptr) return ZOXQM_INVALID_ARG;
  SocketLock lock(s);
  if (s->status == ZOXQMTCPSOCKET_PENDING) {
    if (s->wakeupRefs == 0) {
      const zoxqm_status st = _zoxqmCondition_CreateInBuffer(&s->wakeup, sizeof s->wakeup);
      if (st != ZOXQM_OK) return st;
    }
    s->wakeupRefs++;
    if (timeout >= 0) {
      // Measured on the monotonic clock: a step of the wall clock must not
      // cut or stretch the wait.
      const zoxqm_f64 deadline = zoxqm::mono::Now() + timeout;
      // A wake-up alone proves nothing, so the status is tested again and the remaining time
      // worked out anew. With a timeout of 5 and a wake-up after 2 seconds, the next wait lasts at
      // most 3.
      while (s->status == ZOXQMTCPSOCKET_PENDING) {
        const zoxqm_f64 now = zoxqm::mono::Now();
        if (now >= deadline) break;
        waitWakeup(s, deadline - now);
      }
    } else {
      while (s->status == ZOXQMTCPSOCKET_PENDING) waitWakeup(s, -1);
    }
    // The last waiter destroys the condition. This happens under the lock, so no new waiter can
    // join it halfway.
    if (--s->wakeupRefs == 0) _zoxqmCondition_Destroy(&s->wakeup);
  }
  if (s->status == ZOXQMTCPSOCKET_CONNECTED) return ZOXQM_OK;
  if (s->status == ZOXQMTCPSOCKET_PENDING) return ZOXQM_TIMEOUT;
  return ZOXQM_EOF;
}

// Takes the socket out of use but leaves the record alive for whoever still holds a reference. A
// second call finds CLOSED and returns OK without running the disconnect hook again.
_zoxqmTcpSocketError _zoxqmTcpSocket_Close(_zoxqmTcpSocket s) {
  if (s == nullptr) return ZOXQMTCPSOCKET_INVALID;
  SocketLock lock(s);
  if (s->status == ZOXQMTCPSOCKET_CLOSED) return ZOXQMTCPSOCKET_OK;
  // Waiters wake once the lock is free, find the socket CLOSED and leave
  // with ZOXQM_EOF.
  wakeConnectWaiters(s);
  // The hook runs while the descriptor is still open and the callbacks are still set; everything
  // after this line takes those away.
  if (s->guilding.disconnectHook != nullptr) s->guilding.disconnectHook(s);
  s->readPreemptCallback = nullptr;
  s->writePreemptCallback = nullptr;
  s->readCallback = nullptr;
  s->writeCallback = nullptr;
  // Completions of clears made while a callback runs stay: they run when
  // it returns, and their owners free what the callback was given then.
  removeRead(s);
  removeWrite(s);
  removeException(s);
  removeTimer(s, &s->snapTimer);
  trace("closing %s socket %p:%d.", s->isLocal ? "local" : "tcp", static_cast<void*>(s), s->socket);
  // The events are removed before this point because the system may give the same descriptor
  // number to another file as soon as it is closed. An event left behind could then act on that
  // file.
  close(s->socket);
  s->socket = -1;
  s->status = ZOXQMTCPSOCKET_CLOSED;
  s->bound = ZOXQM_FALSE;
  // Bytes read ahead belong to the connection that has ended. Dropping them keeps a later Open on
  // this record from starting with old data.
  free(s->readAheadBuffer);
  s->readAheadBuffer = nullptr;
  s->readAheadBufferSize = 0;
  s->readAheadBufferBytes = 0;
  return ZOXQMTCPSOCKET_OK;
}

// Close takes and frees the lock by itself before the reference is dropped. The memory may outlive
// this call, for example while the statistics timer still holds its own reference.
_zoxqmTcpSocketError _zoxqmTcpSocket_Destroy(_zoxqmTcpSocket s) {
  if (s == nullptr) return ZOXQMTCPSOCKET_INVALID;
  _zoxqmTcpSocket_Close(s);
  __zoxqmTcpSocket_Release(s);
  return ZOXQMTCPSOCKET_OK;
}

void __zoxqmTcpSocket_Retain(_zoxqmTcpSocket s) {
  if (s == nullptr) return;
  SocketLock lock(s);
  s->refCount++;
}

// Uses the mutex directly and not a scoped lock, because an unlock at the end of the scope would
// touch freed memory. For the same reason a caller must not hold the lock when it drops what may
// be the last reference.
void __zoxqmTcpSocket_Release(_zoxqmTcpSocket s) {
  if (s == nullptr) return;
  _zoxqmMutex_Lock(&s->lock);
  const zoxqm_u32 left = --s->refCount;
  _zoxqmMutex_Unlock(&s->lock);
  if (left != 0) return;
  _zoxqmMutex_Destroy(&s->lock);
  free(s->readAheadBuffer);
  free(s->pathname);
  free(s);
}

void __zoxqmTcpSocket_Lock(_zoxqmTcpSocket s) {
  if (s == nullptr) return;
  _zoxqmMutex_Lock(&s->lock);
  // lockDepth is changed only while the mutex is held: raised after locking here, lowered before
  // unlocking in __zoxqmTcpSocket_Unlock. FullUnlock and waitWakeup depend on this count being
  // exact.
  s->lockDepth++;
}

void __zoxqmTcpSocket_Unlock(_zoxqmTcpSocket s) {
  if (s == nullptr) return;
  s->lockDepth--;
  _zoxqmMutex_Unlock(&s->lock);
}

_zoxqmTcpSocketError _zoxqmTcpSocket_SetBlockingMode(_zoxqmTcpSocket s,
                                                     _zoxqmTcpSocketBlockingMode mode) {
  if (s == nullptr || mode > ZOXQMTCPSOCKET_SYNCHRONOUS) return ZOXQMTCPSOCKET_INVALID;
  SocketLock lock(s);
  s->blockingMode = mode;
  // On a record without a descriptor only the field changes, and a later Open sets it back to
  // NONBLOCKING.
  if (s->socket >= 0 &&
      _zoxqmSocket_SetBlockingMode(
          s->socket, mode == ZOXQMTCPSOCKET_NONBLOCKING ? ZOXQM_FALSE : ZOXQM_TRUE) != 0) {
    s->lastOsError = errno;
    return _zoxqmTcpSocket_MapError(s->lastOsError);
  }
  return ZOXQMTCPSOCKET_OK;
}

_zoxqmTcpSocketBlockingMode _zoxqmTcpSocket_GetBlockingMode(_zoxqmTcpSocket s) {
  if (s == nullptr) return ZOXQMTCPSOCKET_NONBLOCKING;
  SocketLock lock(s);
  return s->blockingMode;
}

// Raises the send and receive buffers towards kLargeBufferBytes and never shrinks them. It is best
// effort: the result is OK even when the system refuses each size. Open calls it with the lock
// already held, which works because the lock is recursive.
_zoxqmTcpSocketError _zoxqmTcpSocket_SetLargeBuffers(_zoxqmTcpSocket s) {
  if (s == nullptr) return ZOXQMTCPSOCKET_INVALID;
  SocketLock lock(s);
  static const int kOptions[] = {SO_SNDBUF, SO_RCVBUF};
  for (int opt : kOptions) {
    int current = 0;
    socklen_t len = sizeof current;
    if (getsockopt(s->socket, SOL_SOCKET, opt, &current, &len) != 0) {
      const int v = kLargeBufferBytes;
      setsockopt(s->socket, SOL_SOCKET, opt, &v, sizeof v);
      continue;
    }
    if (current >= kLargeBufferBytes) continue;
    // Tries smaller sizes until one is accepted or would bring no gain. With a current size of
    // 50000 it tries 131072, then 65536, and stops before 32768.
    for (int v = kLargeBufferBytes; v > current; v /= 2) {
      if (setsockopt(s->socket, SOL_SOCKET, opt, &v, sizeof v) == 0) break;
    }
  }
  return ZOXQMTCPSOCKET_OK;
}

_zoxqmTcpSocketError _zoxqmTcpSocket_SetKeepaliveMode(_zoxqmTcpSocket s, zoxqm_bool enable) {
  if (s == nullptr) return ZOXQMTCPSOCKET_INVALID;
  SocketLock lock(s);
  if (_zoxqmSocket_SetKeepaliveMode(s->socket, enable) != 0) {
    s->lastOsError = errno;
    // This failure is reported as FAIL without going through MapError; the exact cause is in
    // lastOsError.
    return ZOXQMTCPSOCKET_FAIL;
  }
  return ZOXQMTCPSOCKET_OK;
}

zoxqm_u32 _zoxqmTcpSocket_SetFlag(_zoxqmTcpSocket s, zoxqm_u32 bits) {
  if (s == nullptr) return 0;
  // The bits are set atomically without the socket's lock, and the previous value is returned so
  // that a caller can tell whether it was the first to set them. With flag 1 and bits 3 the result
  // is 1 and the flag becomes 3.
  return __atomic_fetch_or(&s->flag, bits, __ATOMIC_ACQ_REL);
}

zoxqm_bool _zoxqmTcpSocket_IsLocal(_zoxqmTcpSocket s) {
  return s != nullptr ? s->isLocal : ZOXQM_FALSE;
}

int __zoxqmTcpSocket_GetSocket(_zoxqmTcpSocket s) { return s != nullptr ? s->socket : -1; }

// For TCP, SIOCOUTQ counts the bytes in the send queue that the peer has not acknowledged,
// including those already sent. On failure the output is left unwritten.
zoxqm_status _zoxqmTcpSocket_GetKernelQueued(_zoxqmTcpSocket s, zoxqm_u64* bytes) {
  if (s == nullptr || bytes == nullptr) return ZOXQM_INVALID_ARG;
  int queued = 0;
  if (s->socket < 0 || ioctl(s->socket, SIOCOUTQ, &queued) != 0 || queued < 0)
    return ZOXQM_OS_ERROR;
  *bytes = static_cast<zoxqm_u64>(queued);
  return ZOXQM_OK;
}

namespace {

// Asks the kernel's socket diagnostics about the local socket with inode
// `ino` for the `show` attribute `want`; copies its payload (at most
// `size` bytes) to `out`. False when the system cannot say (no such
// socket in this network namespace, diagnostics not built in).
bool askLocalDiag(int diag, zoxqm_u32 ino, zoxqm_u32 show, unsigned short want, void* out,
                  size_t size) {
  struct {
    nlmsghdr head;
    unix_diag_req req;
  } ask{};
  ask.head.nlmsg_len = sizeof ask;
  ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.head.nlmsg_flags = NLM_F_REQUEST;
  ask.req.sdiag_family = AF_UNIX;
  // All state bits are set so that the lookup does not depend on the state the socket is in.
  ask.req.udiag_states = ~0u;
  ask.req.udiag_ino = ino;
  ask.req.udiag_show = show;
  ask.req.udiag_cookie[0] = ask.req.udiag_cookie[1] = ~0u;  // any socket of that inode
  if (send(diag, &ask, sizeof ask, 0) != static_cast<ssize_t>(sizeof ask)) return false;
  alignas(nlmsghdr) char reply[1024];
  // The kernel answers within the send: never wait for more.
  const ssize_t got = recv(diag, reply, sizeof reply, MSG_DONTWAIT);
  if (got < static_cast<ssize_t>(sizeof(nlmsghdr))) return false;
  const auto* h = reinterpret_cast<const nlmsghdr*>(reply);
  // An error answer from the kernel carries another message type and is rejected here, as is one
  // too short for the fixed part that is read next.
  if (!NLMSG_OK(h, static_cast<size_t>(got)) || h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      h->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg)))
    return false;
  const auto* msg = static_cast<const unix_diag_msg*>(NLMSG_DATA(h));
  if (msg->udiag_ino != ino) return false;
  size_t off = NLMSG_LENGTH(sizeof(unix_diag_msg));
  while (off + sizeof(nlattr) <= h->nlmsg_len) {
    const auto* a = reinterpret_cast<const nlattr*>(reply + off);
    // A length below the header size would keep the loop from moving forward, and one beyond the
    // message would read past the answer. Both end the search.
    if (a->nla_len < sizeof(nlattr) || off + a->nla_len > h->nlmsg_len) return false;
    if (a->nla_type == want) {
      // Exactly size bytes are copied or none: a shorter payload is refused, and the rest of a
      // longer one is ignored.
      if (a->nla_len - sizeof(nlattr) < size) return false;
      memcpy(out, reinterpret_cast<const char*>(a) + NLA_HDRLEN, size);
      return true;
    }
    // Attributes start on 4-byte boundaries, so the padding has to be skipped too: a length of 7
    // moves the offset by 8.
    off += NLA_ALIGN(a->nla_len);
  }
  return false;
}

}  // namespace

// Estimates what the other end has yet to take in. For TCP this is the socket's own send queue.
// For a local socket it takes two queries, as the kernel looks sockets up by inode: fstat gives
// this end's inode, the first query turns it into the peer's, and the second reads the peer's
// queue lengths.
zoxqm_status _zoxqmTcpSocket_GetPeerUnread(_zoxqmTcpSocket s, zoxqm_u64* bytes) {
  if (s == nullptr || bytes == nullptr) return ZOXQM_INVALID_ARG;
  if (!s->isLocal) return _zoxqmTcpSocket_GetKernelQueued(s, bytes);
  // A local socket's own queue counts buffer memory, not bytes, and only
  // whole buffers leave it; the peer's receive queue counts the bytes it
  // has not read, partly read buffers included.
  struct stat st {};
  if (s->socket < 0 || fstat(s->socket, &st) != 0) return ZOXQM_OS_ERROR;
  const int diag = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (diag < 0) return ZOXQM_OS_ERROR;
  zoxqm_u32 peer = 0;
  unix_diag_rqlen queues{};
  const bool ok =
      askLocalDiag(diag, static_cast<zoxqm_u32>(st.st_ino), UDIAG_SHOW_PEER, UNIX_DIAG_PEER, &peer,
                   sizeof peer) &&
      peer != 0 &&
      askLocalDiag(diag, peer, UDIAG_SHOW_RQLEN, UNIX_DIAG_RQLEN, &queues, sizeof queues);
  close(diag);
  if (!ok) return ZOXQM_OS_ERROR;
  *bytes = queues.udiag_rqueue;
  return ZOXQM_OK;
}

zoxqm_u64 _zoxqmTcpSocket_GetStats(_zoxqmTcpSocket s, _zoxqmTcpSocketStats stat) {
  if (s == nullptr || stat >= ZOXQMTCPSOCKET_NUM_STATS) return 0;
  SocketLock lock(s);
  // The timer starts with the first query, so sockets nobody asks about pay nothing for it, and
  // the rates are not worked out before its first tick. A CLOSED socket gets no timer, since Close
  // has already done its removal.
  if (s->snapTimer == 0 && s->status != ZOXQMTCPSOCKET_CLOSED) {
    // The timer's reference keeps the socket alive until its destroy
    // completes (see removeEvent).
    s->refCount++;
    if (zoxqmEvent_CreateTimer(&s->snapTimer, 3, onStatsTick, 10.0, s) != ZOXQM_OK) {
      s->snapTimer = 0;
      // A plain decrement is enough to undo the reference: the caller still has its own, so the
      // count cannot reach 0 here.
      s->refCount--;
    }
  }
  return s->socketStats[stat];
}

void _zoxqmTcpSocket_ResetStats(_zoxqmTcpSocket s) {
  if (s == nullptr) return;
  SocketLock lock(s);
  memset(s->socketStats, 0, sizeof s->socketStats);
  // The snapshot must be cleared with the counters. If it kept the old totals, the next tick would
  // subtract a larger number from a smaller one, and the unsigned result would wrap to a huge
  // rate.
  memset(s->snapStats, 0, sizeof s->snapStats);
}

_zoxqmTcpSocketError _zoxqmTcpSocket_MapError(int osError) {
  switch (osError) {
    case EBADF:
    case ENETDOWN:
      return ZOXQMTCPSOCKET_BADFD;
    case EAGAIN:
    // A non-blocking connect reports EINPROGRESS, and afterConnect relies on its sharing a result
    // with EAGAIN to begin the pending phase.
    case EINPROGRESS:
      return ZOXQMTCPSOCKET_WOULDBLOCK;
    case ENOMEM:
    case ENOSR:
    case ENOBUFS:
      return ZOXQMTCPSOCKET_NOMEMORY;
    case EMFILE:
      return ZOXQMTCPSOCKET_FDLIMIT;
    case ECONNREFUSED:
      return ZOXQMTCPSOCKET_CONNREFUSED;
    default:
      return ZOXQMTCPSOCKET_FAIL;
  }
}

// Folds socket results into general status codes, and detail is lost on the way: four different
// results become ZOXQM_IO_FAILED. CONNREFUSED has no case of its own and comes out as
// ZOXQM_OS_ERROR, so code that must tell a refusal apart has to look at the socket result first.
zoxqm_status _zoxqmTcpSocket_MapStatus(_zoxqmTcpSocketError result) {
  switch (result) {
    case ZOXQMTCPSOCKET_OK:
      return ZOXQM_OK;
    case ZOXQMTCPSOCKET_INVALID:
      return ZOXQM_INVALID_ARG;
    case ZOXQMTCPSOCKET_WOULDBLOCK:
    case ZOXQMTCPSOCKET_NOTCONNECTED:
    case ZOXQMTCPSOCKET_FAIL:
    case ZOXQMTCPSOCKET_BADFD:
      return ZOXQM_IO_FAILED;
    case ZOXQMTCPSOCKET_NOMEMORY:
      return ZOXQM_NO_MEMORY;
    case ZOXQMTCPSOCKET_FDLIMIT:
      return ZOXQM_SOCKET_LIMIT;
    default:
      return ZOXQM_OS_ERROR;
  }
}
