/*
 * IO wakeup: a socket pair whose read end is watched by an IO event on the
 * event manager's IO queue (2), so that any thread can interrupt the IO
 * thread's poll() by writing one byte. Optional callbacks run on the IO
 * thread after a signal was seen, or after the pair failed and could not be
 * made again. The record is shared by the creating thread and the IO
 * thread; its own recursive lock guards it.
 */
#ifndef LIBQM_IOWAKEUP_H
#define LIBQM_IOWAKEUP_H

#include "libqm/platform/qm_attr.h"
#include "zoxqm/id.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ___zoxqmMutex;

typedef void (*_zoxqmIoWakeupCB)(void* closure);

typedef struct __zoxqmIoWakeup {
  struct ___zoxqmMutex* lock;
  zoxqm_bool isValid;
  zoxqmEvent ioEvent; /* reads the pair, on queue 2; 0 when none */
  zoxqm_bool socketsValid;
  int readSocket;
  int writeSocket;
  int signalPending; /* a signal was sent (never reset); atomic */
  /* What a signal handler may use without the lock (atomics): the write end
   * while the pair exists, else -1; and how many handlers are writing to it.
   * The pair is closed only after handlerSocket is -1 and no handler is in. */
  int handlerSocket;
  int handlersIn;
  _zoxqmIoWakeupCB signalCB; /* optional */
  _zoxqmIoWakeupCB errorCB;  /* optional */
  void* closure;
} __zoxqmIoWakeup;
typedef __zoxqmIoWakeup* _zoxqmIoWakeup;

/* Makes a wakeup with its pair and read event. ZOXQM_NO_MEMORY; ZOXQM_SOCKET_LIMIT no pair;
 * the read event's status. Nothing is left behind on failure. */
ZOXQM_NODISCARD zoxqm_status _zoxqmIoWakeup_Create(_zoxqmIoWakeup* out, _zoxqmIoWakeupCB signalCB,
                                                   _zoxqmIoWakeupCB errorCB, void* closure);
/* Ends a wakeup: marks it invalid and destroys its read event; the sockets
 * are closed and the record freed once a running read callback returned.
 * NULL and a second destroy do nothing. */
void _zoxqmIoWakeup_Destroy(_zoxqmIoWakeup w);
/* Wakes the reader: one byte "*" on the write end. Nothing when invalid. */
void _zoxqmIoWakeup_Signal(_zoxqmIoWakeup w);
/* Wakes the reader from a signal handler: async-signal-safe (no lock, no
 * allocation, errno kept); one byte on the write end when the pair exists.
 * The record must outlive the call. */
void _zoxqmIoWakeup_SignalFromHandler(_zoxqmIoWakeup w);
/* Makes the pair and the read event where missing. The failing step's
 * status. */
ZOXQM_NODISCARD zoxqm_status _zoxqmIoWakeup_Restart(_zoxqmIoWakeup w);
/* Destroys the read event and closes both sockets. */
void _zoxqmIoWakeup_CloseSockets(_zoxqmIoWakeup w);
/* True when the wakeup has its read event. */
zoxqm_bool _zoxqmIoWakeup_HasReadEvent(_zoxqmIoWakeup w);
/* The read event's callback (IO thread): drains the pair, re-creates it on
 * end of stream or error, then runs the callbacks. */
void _zoxqmIoWakeup_ReadCB(zoxqmEvent event, zoxqmMsg msg, void* closure);

#ifdef __cplusplus
}
#endif

#endif /* LIBQM_IOWAKEUP_H */
