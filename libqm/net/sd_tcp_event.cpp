// The event side of the stream socket: the owner's read and write callbacks
// become library IO events on the socket's queue; a socket filter may step
// in before them (preempt callbacks, during a connect or handshake) or route
// one direction's readiness to the other's callback (shunts, when an SSL
// write must first read or the reverse). Also the filter registry.
//
// Owner callbacks and completions always run with the socket's lock fully
// released (FullUnlock), whatever depth the path that reached them held, so
// an owner may take its own locks first and the socket's last.

#include <errno.h>
#include <sys/socket.h>

#include "libqm/net/sd_tcp.h"
#include "libqm/net/sd_tcp_internal.hpp"
#include "libqm/runtime/events.h"
#include "libqm/runtime/evm.h"
#include "libqm/runtime/obj_ref.hpp"
#include "libqm/runtime/queue.h"
#include "zoxqm/event.h"

using namespace zoxqm::tcp;

namespace {

// Rows 1-4 are empty until their filter registers; row 0 (no filter) is
// all zero and always valid. Written only during set-up.
__zoxqmTcpSocketGuilding g_registry[ZOXQMTCPSOCKET_GUILDLIMIT];

bool pending(_zoxqmTcpSocket s) { return s->status == ZOXQMTCPSOCKET_PENDING; }

// Marks a registered read event direct (lock held).
void markDirect(zoxqmEvent id) {
  const zoxqm::rt::ObjectRef<_zoxqmEvent, ZOXQM_OBJ_EVENT> ev(id, false);
  if (ev) (void)_zoxqmEvm_SetDirectRead(ev.get());  // a refusal leaves it to the IO thread
}

zoxqm_status makeEvent(_zoxqmTcpSocket s, zoxqmEvent* id, zoxqmIOType cond,
                       zoxqmEventCallback handler) {
  if (*id != 0) return ZOXQM_OK;
  zoxqmEvent ev = 0;
  const zoxqm_status st =
      _zoxqmEvent_CreateIOInternal(&ev, s->eventQueue, handler, s->socket, cond, s);
  if (st == ZOXQM_OK) *id = ev;
  if (st == ZOXQM_OK && s->directRead && cond == ZOXQM_IO_READ) markDirect(ev);
  return st;
}

void releaseOnComplete(zoxqmEvent, void* closure) {
  __zoxqmTcpSocket_Release(static_cast<_zoxqmTcpSocket>(closure));
}

// Runs the owner's read callback (lock held on entry and on return).
void dispatchRead(_zoxqmTcpSocket s) {
  if (s->readCallback == nullptr) return;
  if (s->readThreshold > 0 && s->readAheadBufferBytes < s->readThreshold) {
    // An error does not stop here: the callback meets it on its next
    // receive.
    if (bufferedRecv(s, s->readThreshold) == ZOXQMTCPSOCKET_OK &&
        s->readAheadBufferBytes < s->readThreshold)
      return;
  }
  _zoxqmTcpSocketEventCB cb = s->readCallback;
  void* arg = s->readCallbackArg;
  s->readCallbackCount++;
  {
    FullUnlock unlocked(s);
    cb(s, arg);
  }
  s->readCallbackCount--;
  if (s->readCallbackCount == 0 && s->readComplete != nullptr) {
    _zoxqmTcpSocketEventCB done = s->readComplete;
    const zoxqm_u32 times = s->readCompleteCount;
    void* doneArg = s->readCallbackArg;
    s->readComplete = nullptr;
    s->readCompleteCount = 0;
    FullUnlock unlocked(s);
    for (zoxqm_u32 i = 0; i < times; i++) done(s, doneArg);
  }
}

// Runs the owner's write callback (lock held on entry and on return). The
// socket is retained for the duration: the callback may destroy it.
void dispatchWrite(_zoxqmTcpSocket s) {
  if (s->writeCallback == nullptr) return;
  _zoxqmTcpSocketEventCB cb = s->writeCallback;
  void* arg = s->writeCallbackArg;
  s->refCount++;
  s->writeCallbackCount++;
  {
    FullUnlock unlocked(s);
    cb(s, arg);
  }
  s->writeCallbackCount--;
  _zoxqmTcpSocketEventCB done = nullptr;
  void* doneArg = nullptr;
  zoxqm_u32 times = 0;
  if (s->writeCallbackCount == 0 && s->writeComplete != nullptr) {
    done = s->writeComplete;
    doneArg = s->writeCallbackArg;
    times = s->writeCompleteCount;
    s->writeComplete = nullptr;
    s->writeCompleteCount = 0;
  }
  s->refCount--;  // the caller still holds a reference of its own
  if (done != nullptr) {
    FullUnlock unlocked(s);
    for (zoxqm_u32 i = 0; i < times; i++) done(s, doneArg);
  }
}

}  // namespace

namespace zoxqm::tcp {

bool registryRow(_zoxqmTcpSocketGuildingType kind, __zoxqmTcpSocketGuilding* out) {
  if (kind >= ZOXQMTCPSOCKET_GUILDLIMIT) return false;
  if (kind != ZOXQMTCPSOCKET_GUILD_NONE && g_registry[kind].type != kind) return false;
  *out = g_registry[kind];
  return true;
}

zoxqm_status armRead(_zoxqmTcpSocket s) {
  return makeEvent(s, &s->readEvent, ZOXQM_IO_READ, __zoxqmTcpSocket_ReadEventHandler);
}

zoxqm_status armWrite(_zoxqmTcpSocket s) {
  return makeEvent(s, &s->writeEvent, ZOXQM_IO_WRITE, __zoxqmTcpSocket_WriteEventHandler);
}

zoxqm_status armException(_zoxqmTcpSocket s) {
  return makeEvent(s, &s->exceptionEvent, ZOXQM_IO_EXCEPTION, __zoxqmTcpSocket_ReadEventHandler);
}

void removeEvent(_zoxqmTcpSocket s, zoxqmEvent* id) {
  if (*id == 0) return;
  const zoxqmEvent ev = *id;
  *id = 0;
  // The event's handler may still be running or about to run: the socket
  // stays alive until the destruction has completed.
  s->refCount++;
  if (zoxqmEvent_DestroyEx(ev, releaseOnComplete) != ZOXQM_OK) s->refCount--;
}

void removeTimer(_zoxqmTcpSocket s, zoxqmEvent* id) {
  if (*id == 0) return;
  const zoxqmEvent ev = *id;
  *id = 0;
  // The timer's own reference goes with its completion.
  if (zoxqmEvent_DestroyEx(ev, releaseOnComplete) != ZOXQM_OK) s->refCount--;
}

void removeRead(_zoxqmTcpSocket s) { removeEvent(s, &s->readEvent); }
void removeWrite(_zoxqmTcpSocket s) { removeEvent(s, &s->writeEvent); }
void removeException(_zoxqmTcpSocket s) { removeEvent(s, &s->exceptionEvent); }

zoxqm_status rearm(_zoxqmTcpSocket s) {
  const bool live = !pending(s);
  const bool wantRead =
      s->readPreemptCallback != nullptr ||
      (live && ((s->readCallback != nullptr && s->shunt == ZOXQMTCPSOCKET_SHUNT_NONE) ||
                (s->writeCallback != nullptr && s->shunt == ZOXQMTCPSOCKET_SHUNT_RW)));
  const bool wantWrite =
      s->writePreemptCallback != nullptr ||
      (live && ((s->writeCallback != nullptr && s->shunt == ZOXQMTCPSOCKET_SHUNT_NONE) ||
                (s->readCallback != nullptr && s->shunt == ZOXQMTCPSOCKET_SHUNT_WR)));
  zoxqm_status st = ZOXQM_OK;
  if (wantRead)
    st = armRead(s);
  else
    removeRead(s);
  if (wantWrite) {
    const zoxqm_status w = armWrite(s);
    if (st == ZOXQM_OK) st = w;
  } else {
    removeWrite(s);
  }
  return st;
}

void runWriteCallback(_zoxqmTcpSocket s) { dispatchWrite(s); }

void readAgain(_zoxqmTcpSocket s) {
  zoxqmEvent ev = 0;
  {
    SocketLock lock(s);
    ev = s->readEvent;
  }
  if (ev == 0) return;
  const zoxqm::rt::ObjectRef<_zoxqmEvent, ZOXQM_OBJ_EVENT> held(ev, false);
  (void)_zoxqmEvent_Post(held.get());
}

void connectTest(_zoxqmTcpSocket s) {
  __zoxqmTcpSocket_ClearReadEventPreempt(s);
  __zoxqmTcpSocket_ClearWriteEventPreempt(s);
  removeException(s);
  char probe;
  ssize_t r;
  do {
    // Never waits, also when the socket was made blocking meanwhile: this
    // runs on the IO thread.
    r = recv(s->socket, &probe, 0, MSG_DONTWAIT);
  } while (r < 0 && errno == EINTR);
  if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
    s->lastOsError = errno;
    __zoxqmTcpSocket_ConnectionComplete(s, ZOXQM_FALSE);
    return;
  }
  // A zero-length recv() does not see a refused connect on every system;
  // the pending error does.
  int soErr = 0;
  socklen_t len = sizeof soErr;
  if (getsockopt(s->socket, SOL_SOCKET, SO_ERROR, &soErr, &len) == 0 && soErr != 0) {
    s->lastOsError = soErr;
    __zoxqmTcpSocket_ConnectionComplete(s, ZOXQM_FALSE);
    return;
  }
  if (s->guilding.connectHook != nullptr) {
    const _zoxqmTcpSocketError e = s->guilding.connectHook(s);
    if (e == ZOXQMTCPSOCKET_WOULDBLOCK) return;  // the filter completes it
    __zoxqmTcpSocket_ConnectionComplete(s, e == ZOXQMTCPSOCKET_OK ? ZOXQM_TRUE : ZOXQM_FALSE);
    return;
  }
  __zoxqmTcpSocket_ConnectionComplete(s, ZOXQM_TRUE);
}

}  // namespace zoxqm::tcp

void __zoxqmTcpSocket_ReadEventHandler(zoxqmEvent event, zoxqmMsg, void* closure) {
  auto* s = static_cast<_zoxqmTcpSocket>(closure);
  __zoxqmTcpSocket_Lock(s);
  if (event == 0 || (event != s->readEvent && event != s->exceptionEvent)) {
    __zoxqmTcpSocket_Unlock(s);
    return;
  }
  s->refCount++;
  if (s->readPreemptCallback != nullptr)
    s->readPreemptCallback(s);
  else if (s->shunt == ZOXQMTCPSOCKET_SHUNT_RW && s->writeCallback != nullptr)
    dispatchWrite(s);
  else
    dispatchRead(s);
  __zoxqmTcpSocket_Unlock(s);
  __zoxqmTcpSocket_Release(s);
}

void __zoxqmTcpSocket_WriteEventHandler(zoxqmEvent event, zoxqmMsg, void* closure) {
  auto* s = static_cast<_zoxqmTcpSocket>(closure);
  __zoxqmTcpSocket_Lock(s);
  if (event == 0 || event != s->writeEvent) {
    __zoxqmTcpSocket_Unlock(s);
    return;
  }
  s->refCount++;
  if (s->writePreemptCallback != nullptr)
    s->writePreemptCallback(s);
  else if (s->shunt == ZOXQMTCPSOCKET_SHUNT_WR && s->readCallback != nullptr)
    dispatchRead(s);
  else
    dispatchWrite(s);
  __zoxqmTcpSocket_Unlock(s);
  __zoxqmTcpSocket_Release(s);
}

zoxqm_status _zoxqmTcpSocket_SetReadAvailable(_zoxqmTcpSocket s, _zoxqmTcpSocketEventCB cb,
                                              void* closure) {
  if (s == nullptr || cb == nullptr) return ZOXQM_INVALID_ARG;
  SocketLock lock(s);
  if (s->status < ZOXQMTCPSOCKET_LISTENING) return ZOXQM_INVALID_IO_SOURCE;
  const _zoxqmTcpSocketEventCB oldCb = s->readCallback;
  void* const oldArg = s->readCallbackArg;
  s->readCallback = cb;
  s->readCallbackArg = closure;
  if (pending(s)) return ZOXQM_OK;
  zoxqm_status st = ZOXQM_OK;
  switch (s->shunt) {
    case ZOXQMTCPSOCKET_SHUNT_RW:
      if (s->writeCallback == nullptr) st = armRead(s);
      break;
    case ZOXQMTCPSOCKET_SHUNT_WR:
      st = armWrite(s);
      if (st == ZOXQM_OK && s->readPreemptCallback == nullptr) removeRead(s);
      break;
    default:
      st = armRead(s);
      break;
  }
  // A callback that could not be armed is not registered: the owner, told
  // so, keeps no reference for it and must never be called through it.
  if (st != ZOXQM_OK) {
    s->readCallback = oldCb;
    s->readCallbackArg = oldArg;
  }
  return st;
}

zoxqm_status _zoxqmTcpSocket_SetDirectRead(_zoxqmTcpSocket s) {
  if (s == nullptr) return ZOXQM_INVALID_ARG;
  SocketLock lock(s);
  if (s->guilding.type != ZOXQMTCPSOCKET_GUILD_NONE || s->eventQueue != ZOXQM_EVM_IO_QUEUE)
    return ZOXQM_INVALID_ARG;
  s->directRead = ZOXQM_TRUE;
  if (s->readEvent != 0) markDirect(s->readEvent);
  return ZOXQM_OK;
}

zoxqm_status _zoxqmTcpSocket_SetWriteAvailable(_zoxqmTcpSocket s, _zoxqmTcpSocketEventCB cb,
                                               void* closure) {
  if (s == nullptr || cb == nullptr) return ZOXQM_INVALID_ARG;
  SocketLock lock(s);
  if (s->status < ZOXQMTCPSOCKET_PENDING) return ZOXQM_INVALID_IO_SOURCE;
  const _zoxqmTcpSocketEventCB oldCb = s->writeCallback;
  void* const oldArg = s->writeCallbackArg;
  s->writeCallback = cb;
  s->writeCallbackArg = closure;
  if (pending(s)) return ZOXQM_OK;
  zoxqm_status st = ZOXQM_OK;
  switch (s->shunt) {
    case ZOXQMTCPSOCKET_SHUNT_RW:
      st = armRead(s);
      if (st == ZOXQM_OK && s->writePreemptCallback == nullptr) removeWrite(s);
      break;
    case ZOXQMTCPSOCKET_SHUNT_WR:
      if (s->readCallback == nullptr) st = armWrite(s);
      break;
    default:
      st = armWrite(s);
      break;
  }
  // As for reads: a callback that could not be armed is not registered.
  if (st != ZOXQM_OK) {
    s->writeCallback = oldCb;
    s->writeCallbackArg = oldArg;
  }
  return st;
}

zoxqm_status _zoxqmTcpSocket_ClearReadAvailableEx(_zoxqmTcpSocket s,
                                                  _zoxqmTcpSocketEventCB complete) {
  if (s == nullptr) return ZOXQM_INVALID_ARG;
  SocketLock lock(s);
  if (s->readCallback == nullptr) return ZOXQM_INVALID_EVENT;
  s->readCallback = nullptr;
  if (!pending(s)) {
    switch (s->shunt) {
      case ZOXQMTCPSOCKET_SHUNT_RW:
        if (s->writeCallback == nullptr && s->readPreemptCallback == nullptr) removeRead(s);
        break;
      case ZOXQMTCPSOCKET_SHUNT_WR:
        if (s->writeCallback == nullptr && s->writePreemptCallback == nullptr) removeWrite(s);
        break;
      default:
        if (s->readPreemptCallback == nullptr) removeRead(s);
        break;
    }
  }
  if (complete == nullptr) return ZOXQM_OK;
  if (s->readCallbackCount > 0) {
    s->readComplete = complete;
    s->readCompleteCount++;
    return ZOXQM_OK;
  }
  void* arg = s->readCallbackArg;
  FullUnlock unlocked(s);
  complete(s, arg);
  return ZOXQM_OK;
}

zoxqm_status _zoxqmTcpSocket_ClearWriteAvailableEx(_zoxqmTcpSocket s,
                                                   _zoxqmTcpSocketEventCB complete) {
  if (s == nullptr) return ZOXQM_INVALID_ARG;
  SocketLock lock(s);
  if (s->writeCallback == nullptr) return ZOXQM_INVALID_EVENT;
  s->writeCallback = nullptr;
  if (!pending(s)) {
    switch (s->shunt) {
      case ZOXQMTCPSOCKET_SHUNT_RW:
        if (s->readCallback == nullptr && s->readPreemptCallback == nullptr) removeRead(s);
        break;
      case ZOXQMTCPSOCKET_SHUNT_WR:
        if (s->readCallback == nullptr && s->writePreemptCallback == nullptr) removeWrite(s);
        break;
      default:
        if (s->writePreemptCallback == nullptr) removeWrite(s);
        break;
    }
  }
  if (complete == nullptr) return ZOXQM_OK;
  // Each clear gets its completion: an owner that set the callback again
  // and cleared it a second time during one long invocation holds a
  // reference for each clear.
  if (s->writeCallbackCount > 0) {
    s->writeComplete = complete;
    s->writeCompleteCount++;
    return ZOXQM_OK;
  }
  void* arg = s->writeCallbackArg;
  FullUnlock unlocked(s);
  complete(s, arg);
  return ZOXQM_OK;
}

zoxqm_status _zoxqmTcpSocket_SetEventQueue(_zoxqmTcpSocket s, zoxqmQueue queue) {
  if (s == nullptr) return ZOXQM_INVALID_ARG;
  SocketLock lock(s);
  removeRead(s);
  removeWrite(s);
  s->eventQueue = queue;
  const zoxqm_status st = rearm(s);
  if (st != ZOXQM_OK) {
    s->readCallback = nullptr;
    s->writeCallback = nullptr;
    if (s->readPreemptCallback == nullptr) removeRead(s);
    if (s->writePreemptCallback == nullptr) removeWrite(s);
  }
  return st;
}

zoxqm_bool __zoxqmTcpSocket_RegisterGuilding(const __zoxqmTcpSocketGuilding* g) {
  if (g == nullptr || g->type == ZOXQMTCPSOCKET_GUILD_NONE || g->type >= ZOXQMTCPSOCKET_GUILDLIMIT)
    return ZOXQM_FALSE;
  g_registry[g->type] = *g;
  return ZOXQM_TRUE;
}

_zoxqmTcpSocketGuildingType __zoxqmTcpSocket_GetGuildingType(_zoxqmTcpSocket s) {
  return s != nullptr ? s->guilding.type : ZOXQMTCPSOCKET_GUILD_NONE;
}

void __zoxqmTcpSocket_SetGuildingPrivate(_zoxqmTcpSocket s, void* p) {
  if (s != nullptr) s->guildingPrivate = p;
}

void* __zoxqmTcpSocket_GetGuildingPrivate(_zoxqmTcpSocket s) {
  return s != nullptr ? s->guildingPrivate : nullptr;
}

zoxqm_status __zoxqmTcpSocket_SetReadEventPreempt(_zoxqmTcpSocket s,
                                                  _zoxqmTcpSocketGuildEventCB cb) {
  if (s == nullptr) return ZOXQM_INVALID_ARG;
  SocketLock lock(s);
  s->readPreemptCallback = cb;
  return armRead(s);
}

zoxqm_status __zoxqmTcpSocket_SetWriteEventPreempt(_zoxqmTcpSocket s,
                                                   _zoxqmTcpSocketGuildEventCB cb) {
  if (s == nullptr) return ZOXQM_INVALID_ARG;
  SocketLock lock(s);
  s->writePreemptCallback = cb;
  return armWrite(s);
}

void __zoxqmTcpSocket_ClearReadEventPreempt(_zoxqmTcpSocket s) {
  if (s == nullptr) return;
  SocketLock lock(s);
  s->readPreemptCallback = nullptr;
  if (s->readCallback == nullptr || pending(s)) removeRead(s);
}

void __zoxqmTcpSocket_ClearWriteEventPreempt(_zoxqmTcpSocket s) {
  if (s == nullptr) return;
  SocketLock lock(s);
  s->writePreemptCallback = nullptr;
  if (s->writeCallback == nullptr || pending(s)) removeWrite(s);
}

void __zoxqmTcpSocket_ShuntReadToWrite(_zoxqmTcpSocket s) {
  if (s == nullptr) return;
  SocketLock lock(s);
  s->shunt = ZOXQMTCPSOCKET_SHUNT_RW;
  if (s->writeCallback != nullptr && !pending(s) && armRead(s) == ZOXQM_OK) removeWrite(s);
}

void __zoxqmTcpSocket_ShuntWriteToRead(_zoxqmTcpSocket s) {
  if (s == nullptr) return;
  SocketLock lock(s);
  s->shunt = ZOXQMTCPSOCKET_SHUNT_WR;
  if (s->readCallback != nullptr && !pending(s) && armWrite(s) == ZOXQM_OK) removeRead(s);
}

void __zoxqmTcpSocket_RemoveShunt(_zoxqmTcpSocket s) {
  if (s == nullptr) return;
  SocketLock lock(s);
  s->shunt = ZOXQMTCPSOCKET_SHUNT_NONE;
  if (pending(s)) return;
  if (s->readCallback != nullptr) armRead(s);
  if (s->writeCallback != nullptr) armWrite(s);
}

void __zoxqmTcpSocket_ConnectionComplete(_zoxqmTcpSocket s, zoxqm_bool success) {
  if (s == nullptr) return;
  SocketLock lock(s);
  s->status = success ? ZOXQMTCPSOCKET_CONNECTED : ZOXQMTCPSOCKET_DISCONNECTED;
  wakeConnectWaiters(s);
  s->refCount++;
  if (success || s->readCallback == nullptr)
    dispatchWrite(s);
  else
    dispatchRead(s);
  if (s->status != ZOXQMTCPSOCKET_CLOSED) rearm(s);
  s->refCount--;  // the caller holds its own reference
}
