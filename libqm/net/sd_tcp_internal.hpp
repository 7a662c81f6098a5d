// Shared between the stream socket's source files (sd_tcp, sd_tcp_io,
// sd_tcp_local, sd_tcp_event): tracing, lock helpers, event arming and the
// buffered receive.
#pragma once

#include "libqm/net/sd_tcp.h"

namespace zoxqm::tcp {

// Writes one line to the diagnostics log when connection tracing (debug bit
// 0) is on.
void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Holds one level of the socket's lock for the guard's lifetime.
class SocketLock {
 public:
  explicit SocketLock(_zoxqmTcpSocket s) : s_(s) { __zoxqmTcpSocket_Lock(s_); }
  ~SocketLock() { __zoxqmTcpSocket_Unlock(s_); }
  SocketLock(const SocketLock&) = delete;
  SocketLock& operator=(const SocketLock&) = delete;

 private:
  _zoxqmTcpSocket s_;
};

// Releases every level of the socket's lock that the calling thread holds
// and takes them all again when the scope ends. Owner callbacks run inside
// one, so that no path (filters included) runs them under the socket lock.
class FullUnlock {
 public:
  explicit FullUnlock(_zoxqmTcpSocket s);
  ~FullUnlock();
  FullUnlock(const FullUnlock&) = delete;
  FullUnlock& operator=(const FullUnlock&) = delete;

 private:
  _zoxqmTcpSocket s_;
  zoxqm_u32 depth_;
};

// Event arming, with the lock held. arm* create the IO event when missing
// (status of the creation); remove* destroy it, holding a socket reference
// until the destruction completes.
zoxqm_status armRead(_zoxqmTcpSocket s);
zoxqm_status armWrite(_zoxqmTcpSocket s);
zoxqm_status armException(_zoxqmTcpSocket s);
void removeRead(_zoxqmTcpSocket s);
void removeWrite(_zoxqmTcpSocket s);
void removeException(_zoxqmTcpSocket s);
void removeEvent(_zoxqmTcpSocket s, zoxqmEvent* id);
// Destroys a timer that holds its own socket reference (dropped when the
// destruction completes).
void removeTimer(_zoxqmTcpSocket s, zoxqmEvent* id);
// Arms both directions from scratch by the preempts, callbacks and shunt.
zoxqm_status rearm(_zoxqmTcpSocket s);

// Ends a connect() call (lock held): rc 0 runs the filter's connect hook;
// EINPROGRESS installs the connect test and leaves the socket PENDING.
_zoxqmTcpSocketError afterConnect(_zoxqmTcpSocket s, int rc, int err);

// The connect test: the read and write preempt (and the exception event's
// handler) while a connect is pending.
void connectTest(_zoxqmTcpSocket s);

// Makes the read-ahead buffer hold at least `len` bytes (lock held).
_zoxqmTcpSocketError sizeReadAhead(_zoxqmTcpSocket s, zoxqm_u32 len);
// Tops the read-ahead buffer up to `len` bytes with one read (lock held).
// WOULDBLOCK counts as success with what is buffered.
_zoxqmTcpSocketError bufferedRecv(_zoxqmTcpSocket s, zoxqm_u32 len);

// Copies the registry row of `kind` into *out; false when the kind is out
// of range or was never registered (kind 0 always works).
bool registryRow(_zoxqmTcpSocketGuildingType kind, __zoxqmTcpSocketGuilding* out);

// Runs the owner's write callback as the write event would (lock held on
// entry and on return; fully released while the callback runs). For a
// filter's write preempt that has drained what it held back.
void runWriteCallback(_zoxqmTcpSocket s);

// Runs the socket's read event again without new socket data (a filter
// holds bytes it has not handed out yet): posts the read event to its
// queue, when one is armed. Lock held or not.
void readAgain(_zoxqmTcpSocket s);

// Whether the filter's receive hook, called now on this thread, may wait
// for bytes: the socket is in a blocking mode and the receive in progress
// is not one that must never wait (_zoxqmTcpSocket_RecvNoWait).
bool recvMayWait(_zoxqmTcpSocket s);

// Wakes every thread waiting for a pending connect (lock held).
void wakeConnectWaiters(_zoxqmTcpSocket s);

}  // namespace zoxqm::tcp
