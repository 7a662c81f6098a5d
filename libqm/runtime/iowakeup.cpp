// IO wakeup: a socket pair read by an IO event on queue 2.
//
// Signal writes one byte; the IO thread's poll() returns, the read callback
// drains the pair and runs the signal callback. When the pair breaks (end of
// stream, an unexpected error) it is made again; if that fails the error
// callback runs and the IO thread restarts the wakeup on its next loop.
#include "libqm/runtime/iowakeup.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "libqm/platform/derror.h"
#include "libqm/platform/sd_thread.h"
#include "libqm/platform/sockpair.h"
#include "libqm/runtime/events.h"
#include "libqm/runtime/evm.h"
#include "libqm/runtime/rt_lock.hpp"

using zoxqm::rt::MutexHold;

namespace {

// Takes the write end away from signal handlers and waits for any handler
// that is writing to it, so that the descriptor number cannot be reused
// under a handler's write.
void RetireHandlerSocket(_zoxqmIoWakeup w) {
  __atomic_store_n(&w->handlerSocket, -1, __ATOMIC_SEQ_CST);
  while (__atomic_load_n(&w->handlersIn, __ATOMIC_SEQ_CST) != 0) sched_yield();
}

void CloseSocketsLocked(_zoxqmIoWakeup w) {
  if (w->ioEvent != 0) {
    zoxqmEvent_DestroyEx(w->ioEvent, nullptr);
    w->ioEvent = 0;
  }
  if (w->socketsValid) {
    RetireHandlerSocket(w);
    close(w->readSocket);
    close(w->writeSocket);
    w->socketsValid = ZOXQM_FALSE;
  }
  w->readSocket = w->writeSocket = -1;
}

void FreeRecord(_zoxqmIoWakeup w) {
  if (w->socketsValid) {
    RetireHandlerSocket(w);
    close(w->readSocket);
    close(w->writeSocket);
  }
  _zoxqmMutex_Destroy(w->lock);
  free(w);
}

// Completion of the read event's destroy: no read callback runs any more.
void ReadEventGone(zoxqmEvent, void* closure) { FreeRecord(static_cast<_zoxqmIoWakeup>(closure)); }

zoxqm_status RestartLocked(_zoxqmIoWakeup w) {
  if (!w->isValid) return ZOXQM_OK;
  if (!w->socketsValid) {
    int r = -1, wr = -1;
    const zoxqm_status s = _zoxqmSocketPair_Create(&r, &wr);
    if (s != ZOXQM_OK) return s;
    const int fl = fcntl(r, F_GETFL);
    if (fl < 0 || fcntl(r, F_SETFL, fl | O_NONBLOCK) != 0) {
      close(r);
      close(wr);
      return ZOXQM_SOCKET_LIMIT;
    }
    w->readSocket = r;
    w->writeSocket = wr;
    w->socketsValid = ZOXQM_TRUE;
    __atomic_store_n(&w->handlerSocket, wr, __ATOMIC_SEQ_CST);
  }
  if (w->ioEvent == 0) {
    zoxqmEvent ev = 0;
    const zoxqm_status s = _zoxqmEvent_CreateIOInternal(
        &ev, ZOXQM_EVM_IO_QUEUE, _zoxqmIoWakeup_ReadCB, w->readSocket, ZOXQM_IO_READ, w);
    if (s != ZOXQM_OK) return s;
    w->ioEvent = ev;
  }
  return ZOXQM_OK;
}

}  // namespace

extern "C" {

zoxqm_status _zoxqmIoWakeup_Create(_zoxqmIoWakeup* out, _zoxqmIoWakeupCB signalCB,
                                   _zoxqmIoWakeupCB errorCB, void* closure) {
  if (out == nullptr) return ZOXQM_INVALID_ARG;
  auto* w = static_cast<_zoxqmIoWakeup>(calloc(1, sizeof(__zoxqmIoWakeup)));
  if (w == nullptr) return ZOXQM_NO_MEMORY;
  if (_zoxqmMutex_Create(&w->lock) != ZOXQM_OK) {
    free(w);
    return ZOXQM_NO_MEMORY;
  }
  w->isValid = ZOXQM_TRUE;
  w->readSocket = w->writeSocket = -1;
  w->handlerSocket = -1;
  w->signalCB = signalCB;
  w->errorCB = errorCB;
  w->closure = closure;
  zoxqm_status s;
  {
    MutexHold hold(w->lock);
    s = RestartLocked(w);
    if (s != ZOXQM_OK) {
      w->isValid = ZOXQM_FALSE;
      CloseSocketsLocked(w);
    }
  }
  if (s != ZOXQM_OK) {
    FreeRecord(w);
    return s;
  }
  *out = w;
  return ZOXQM_OK;
}

void _zoxqmIoWakeup_Destroy(_zoxqmIoWakeup w) {
  if (w == nullptr) return;
  zoxqmEvent ev = 0;
  {
    MutexHold hold(w->lock);
    if (!w->isValid) return;
    w->isValid = ZOXQM_FALSE;
    ev = w->ioEvent;
    w->ioEvent = 0;
  }
  // The record goes once a read callback that may be running has returned.
  if (ev == 0 || zoxqmEvent_DestroyEx(ev, ReadEventGone) != ZOXQM_OK) FreeRecord(w);
}

void _zoxqmIoWakeup_Signal(_zoxqmIoWakeup w) {
  if (w == nullptr) return;
  MutexHold hold(w->lock);
  if (!w->isValid) return;
  __atomic_store_n(&w->signalPending, 1, __ATOMIC_SEQ_CST);
  if (!w->socketsValid) return;
  const char c = '*';
  while (send(w->writeSocket, &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno == EINTR) {
  }
}

void _zoxqmIoWakeup_SignalFromHandler(_zoxqmIoWakeup w) {
  if (w == nullptr) return;
  const int savedErrno = errno;
  __atomic_add_fetch(&w->handlersIn, 1, __ATOMIC_SEQ_CST);
  __atomic_store_n(&w->signalPending, 1, __ATOMIC_SEQ_CST);
  const int fd = __atomic_load_n(&w->handlerSocket, __ATOMIC_SEQ_CST);
  if (fd >= 0) {
    const char c = '*';
    while (send(fd, &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno == EINTR) {
    }
  }
  __atomic_sub_fetch(&w->handlersIn, 1, __ATOMIC_SEQ_CST);
  errno = savedErrno;
}

zoxqm_status _zoxqmIoWakeup_Restart(_zoxqmIoWakeup w) {
  if (w == nullptr) return ZOXQM_INVALID_ARG;
  MutexHold hold(w->lock);
  return RestartLocked(w);
}

void _zoxqmIoWakeup_CloseSockets(_zoxqmIoWakeup w) {
  if (w == nullptr) return;
  MutexHold hold(w->lock);
  if (!w->isValid) return;
  CloseSocketsLocked(w);
}

zoxqm_bool _zoxqmIoWakeup_HasReadEvent(_zoxqmIoWakeup w) {
  if (w == nullptr) return ZOXQM_FALSE;
  MutexHold hold(w->lock);
  return w->ioEvent != 0 ? ZOXQM_TRUE : ZOXQM_FALSE;
}

void _zoxqmIoWakeup_ReadCB(zoxqmEvent, zoxqmMsg, void* closure) {
  auto* w = static_cast<_zoxqmIoWakeup>(closure);
  bool recreateFailed = false;
  _zoxqmIoWakeupCB signalCB = nullptr;
  _zoxqmIoWakeupCB errorCB = nullptr;
  void* arg = nullptr;
  {
    MutexHold hold(w->lock);
    if (w->isValid && w->socketsValid) {
      char buf[32];
      ssize_t n;
      do {
        n = recv(w->readSocket, buf, sizeof buf, 0);
      } while (n < 0 && errno == EINTR);
      const int err = n < 0 ? errno : 0;
      const bool harmless = n > 0 || err == EAGAIN || err == ENOMEM || err == ENOSR ||
                            err == ENOBUFS || err == EINPROGRESS;
      if (!harmless) {
        if (n == 0) _zoxqm_derror("Socket pair unexpectedly closed, creating new pair\n");
        CloseSocketsLocked(w);
        recreateFailed = RestartLocked(w) != ZOXQM_OK;
      }
    }
    signalCB = __atomic_load_n(&w->signalPending, __ATOMIC_SEQ_CST) != 0 ? w->signalCB : nullptr;
    errorCB = recreateFailed && w->isValid ? w->errorCB : nullptr;
    arg = w->closure;
  }
  if (signalCB != nullptr) signalCB(arg);
  if (errorCB != nullptr) errorCB(arg);
}

}  // extern "C"
