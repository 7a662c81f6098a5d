/*
 * Events: listeners, timers and IO events.
 *
 * Conventions: an event belongs to one queue; when it fires a message is
 * posted to that queue and the thread that dispatches the queue runs the
 * callback. The message given to a callback belongs to the library for the
 * duration of the callback (zoxqmMsg_Detach keeps it). Every call needs an
 * open library (ZOXQM_NOT_INITIALIZED otherwise). A destroyed event's id
 * gives ZOXQM_INVALID_EVENT. No call blocks except on short internal locks.
 * Times are seconds.
 */
#ifndef ZOXQM_EVENT_H
#define ZOXQM_EVENT_H

#include <stddef.h>

#include "zoxqm/id.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum ZOXQM_ENUM_BASE {
  ZOXQM_TIMER_EVENT = 1,
  ZOXQM_IO_EVENT = 2,
  ZOXQM_LISTEN_EVENT = 3
} zoxqmEventType;

/* A socket condition; an IO event watches exactly one. */
typedef enum ZOXQM_ENUM_BASE {
  ZOXQM_IO_READ = 1,
  ZOXQM_IO_WRITE = 2,
  ZOXQM_IO_EXCEPTION = 4
} zoxqmIOType;

/* Runs on the dispatching thread for every firing. */
typedef void (*zoxqmEventCallback)(zoxqmEvent event, zoxqmMsg message, void* closure);
/* Runs once after a destroy, when no callback of the event is running. */
typedef void (*zoxqmEventOnComplete)(zoxqmEvent event, void* closure);
/* A vector listener's callback: consecutive messages in one call. */
typedef void (*zoxqmEventVectorCallback)(zoxqmMsg messages[], zoxqm_u32 count);

/* Listeners. ZOXQM_NOT_INITIALIZED when not open; ZOXQM_INVALID_EVENT for
 * a NULL event; ZOXQM_INVALID_CALLBACK for a NULL callback; then the
 * transport's checks (ZOXQM_INVALID_TRANSPORT for no such transport,
 * ZOXQM_INVALID_SUBJECT for a bad subject, ZOXQM_INVALID_QUEUE for a bad
 * queue). */
zoxqm_status zoxqmEvent_CreateListener(zoxqmEvent* event, zoxqmQueue queue,
                                       zoxqmEventCallback callback, zoxqmTransport transport,
                                       const char* subject, const void* closure);
zoxqm_status zoxqmEvent_CreateVectorListener(zoxqmEvent* event, zoxqmQueue queue,
                                             zoxqmEventVectorCallback callback,
                                             zoxqmTransport transport, const char* subject,
                                             const void* closure);
zoxqm_status zoxqmEvent_CreateGroupVectorListener(zoxqmEvent* event, zoxqmQueue queue,
                                                  zoxqmEventVectorCallback callback,
                                                  zoxqmTransport transport, const char* subject,
                                                  const void* closure, const void* msgGroupId);

/* A timer firing every `interval` seconds (0 allowed).
 * ZOXQM_NOT_INITIALIZED when not open; ZOXQM_INVALID_CALLBACK for a NULL
 * callback; ZOXQM_INVALID_EVENT for a NULL event;
 * ZOXQM_INVALID_TIME_INTERVAL for interval < 0; ZOXQM_INVALID_QUEUE for a
 * bad queue; ZOXQM_NO_MEMORY. */
zoxqm_status zoxqmEvent_CreateTimer(zoxqmEvent* event, zoxqmQueue queue,
                                    zoxqmEventCallback callback, zoxqm_f64 interval,
                                    const void* closure);
/* Watches one condition of a descriptor. ZOXQM_NOT_INITIALIZED;
 * ZOXQM_INVALID_CALLBACK; ZOXQM_INVALID_EVENT; ZOXQM_INVALID_QUEUE;
 * ZOXQM_INVALID_IO_SOURCE for a bad descriptor; ZOXQM_INVALID_IO_CONDITION
 * for a condition not exactly one of 1, 2, 4; ZOXQM_SOCKET_LIMIT for too
 * many descriptors. */
zoxqm_status zoxqmEvent_CreateIO(zoxqmEvent* event, zoxqmQueue queue, zoxqmEventCallback callback,
                                 zoxqm_i32 source, zoxqmIOType condition, const void* closure);

/* Destroys the event: its id is refused at once, waiting firings are
 * dropped. The completion (may be NULL) runs once, after the event left
 * what it watched (a descriptor is then free to close there): before this
 * call returns when no callback of the event runs by then, else on the
 * dispatching thread right after the running callback returns.
 * ZOXQM_INVALID_EVENT for a bad id. */
zoxqm_status zoxqmEvent_DestroyEx(zoxqmEvent event, zoxqmEventOnComplete completion);
#define zoxqmEvent_Destroy(event) zoxqmEvent_DestroyEx((event), NULL)

/* Getters: ZOXQM_INVALID_ARG for a NULL out; ZOXQM_INVALID_EVENT for a bad
 * id or an event of another kind. */
zoxqm_status zoxqmEvent_GetType(zoxqmEvent event, zoxqmEventType* type);
zoxqm_status zoxqmEvent_GetQueue(zoxqmEvent event, zoxqmQueue* queue);
/* The text stays owned by the event. */
zoxqm_status zoxqmEvent_GetListenerSubject(zoxqmEvent event, const char** subject);
/* ZOXQM_INVALID_TRANSPORT (with the old id) when the transport is gone;
 * later calls give ZOXQM_OK. */
zoxqm_status zoxqmEvent_GetListenerTransport(zoxqmEvent event, zoxqmTransport* transport);
zoxqm_status zoxqmEvent_GetTimerInterval(zoxqmEvent event, zoxqm_f64* interval);
/* The next firing comes `interval` seconds from now.
 * ZOXQM_INVALID_TIME_INTERVAL; ZOXQM_INVALID_EVENT. */
zoxqm_status zoxqmEvent_ResetTimerInterval(zoxqmEvent event, zoxqm_f64 interval);
zoxqm_status zoxqmEvent_GetIOSource(zoxqmEvent event, zoxqm_i32* source);
zoxqm_status zoxqmEvent_GetIOType(zoxqmEvent event, zoxqmIOType* type);

#ifdef __cplusplus
}
#endif

#endif /* ZOXQM_EVENT_H */
