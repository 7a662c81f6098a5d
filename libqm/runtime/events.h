/*
 * Events: the record behind every zoxqmEvent id (listener, timer, IO), the
 * internal constructors, and the seams through which the event manager and
 * the transports arm, watch and detach events.
 *
 * Locks: queue -> event; an event's own lock is released before the event
 * manager's lock is taken. callback_count and complete_callback change only
 * under the owning queue's consumer lock.
 */
#ifndef LIBQM_EVENTS_H
#define LIBQM_EVENTS_H

#include "libqm/containers/dpq.h"
#include "libqm/platform/qm_attr.h"
#include "libqm/runtime/zoxqmid.h"
#include "zoxqm/event.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum ZOXQM_ENUM_BASE {
  ZOXQMEVENT_REGULAR = 0,
  ZOXQMEVENT_VECTORED = 1,
  ZOXQMEVENT_NOCALLBACK = 2 /* poll queues */
} zoxqmEventCallbackType;

typedef struct _zoxqmListenerRec {
  char* subject; /* owned by the event */
  /* 0 once found gone. Read by dispatching threads while any thread asking
   * for it may clear it: accessed through the two calls below. */
  zoxqmTransport transport;
  _zoxqmDpq msgQ; /* received, not yet posted; owned (messages too) */
  zoxqm_u8 isInbox;
  zoxqm_u8 doHooks; /* run the transport's delivery hooks first */
  zoxqmEventCallbackType cbType;
  /* The record of the event's queue, referenced for the event's life, so
   * delivery posts without looking the queue up. */
  struct __zoxqmQueue* queueRec;
} _zoxqmListenerRec;

static inline zoxqmTransport _zoxqmListener_Transport(const _zoxqmListenerRec* l) {
  return __atomic_load_n(&l->transport, __ATOMIC_RELAXED);
}
static inline void _zoxqmListener_SetTransport(_zoxqmListenerRec* l, zoxqmTransport t) {
  __atomic_store_n(&l->transport, t, __ATOMIC_RELAXED);
}

typedef struct _zoxqmIORec {
  zoxqmIOType condition;
  zoxqm_i32 source;
  zoxqm_bool isValid;
  zoxqm_bool validityChecked;
  /* A dispatcher about to sleep may watch this read event of queue 2 and
   * run its callback itself, instead of waking after the IO thread ran it
   * (_zoxqmEvm_SetDirectRead). Under the event manager's lock. */
  zoxqm_u8 direct;
  /* 1 while a waiting dispatcher watches it (directWake is that
   * dispatcher's wake descriptor), 2 while that dispatcher runs the firing
   * it saw. Under the event manager's lock. */
  zoxqm_u8 directClaim;
  /* The queue its callback last delivered to (atomic): a dispatcher waits
   * for its own queue's streams only. */
  zoxqmQueue directQueue;
  zoxqm_i32 directWake;
  /* Made on a queue whose waiting dispatcher watches its own IO events
   * (_zoxqmQueue_WatchOwnIO): kept in the event manager's short list of
   * such events while registered. Set once at creation. */
  zoxqm_u8 ownWatch;
} _zoxqmIORec;

typedef struct _zoxqmTimerRec {
  zoxqm_f64 interval; /* seconds */
  zoxqm_f64 expire;   /* absolute wall-clock seconds of the next firing */
} _zoxqmTimerRec;

typedef union _zoxqmEventDetail {
  _zoxqmListenerRec listener;
  _zoxqmIORec io;
  _zoxqmTimerRec timer;
} _zoxqmEventDetail;

typedef struct __zoxqmEvent {
  _zoxqmObjectIdRec obj; /* type ZOXQM_OBJ_EVENT */
  /* Posting threads change obj.refs on every delivery; dispatching threads
   * read none of obj (see `destroyed`) and find the rest on other lines. */
  char refsApart[64];
  zoxqmEventType subtype;
  zoxqmQueue queue;
  zoxqmEventCallback callback; /* NULL for vector and poll listeners */
  void* arg;
  _zoxqmEventDetail spec;
  zoxqmEventVectorCallback vectorCallbackFun;
  const void* msgGroupId; /* vector dispatch joins messages by this key */
  /* Written by dispatching threads on every message: kept off the line of
   * the reference count, which posting threads change on every message. */
  char dispatchSide[64];
  volatile zoxqm_u32 callback_count;      /* under the consumer lock */
  zoxqmEventOnComplete complete_callback; /* under the consumer lock */
  /* Set (atomically) together with the invalid flag when the event is
   * destroyed; dispatch reads this instead of the flag. */
  volatile zoxqm_u32 destroyed;
} __zoxqmEvent;
typedef __zoxqmEvent* _zoxqmEvent;

/* Makes and types a record (refs 1, not registered). Listener cbType 0:
 * callback is the callback and the key; 1: callback is the vector callback
 * and msgGroupId (or callback when NULL) the key; 2: callback and closure
 * must be NULL. Other types need cbType 0. NULL on a broken rule or no
 * memory. */
_zoxqmEvent _zoxqmEvent_CreateImpl(zoxqmEventType type, zoxqmQueue queue, void* callback,
                                   void* closure, zoxqmEventCallbackType cbType,
                                   const void* msgGroupId);
_zoxqmEvent _zoxqmEvent_Create(zoxqmEventType type, zoxqmQueue queue, zoxqmEventCallback callback,
                               void* closure);
_zoxqmEvent _zoxqmEvent_VectorCreate(zoxqmEventType type, zoxqmQueue queue,
                                     zoxqmEventVectorCallback callback, void* closure,
                                     const void* msgGroupId);
_zoxqmEvent _zoxqmEvent_PollCreate(zoxqmQueue queue);
zoxqm_bool _zoxqmEvent_IsVector(_zoxqmEvent event);

/* IO creation without argument checks (the library's own IO events). */
ZOXQM_NODISCARD zoxqm_status _zoxqmEvent_CreateIOInternal(zoxqmEvent* event, zoxqmQueue queue,
                                                          zoxqmEventCallback callback,
                                                          zoxqm_i32 source, zoxqmIOType condition,
                                                          const void* closure);

/* Poll listeners (no callback; on poll queues). */
ZOXQM_NODISCARD zoxqm_status _zoxqmPollEvent_CreateListener(zoxqmEvent* event, zoxqmQueue queue,
                                                            zoxqmTransport transport,
                                                            const char* subject);
ZOXQM_NODISCARD zoxqm_status _zoxqmPollEvent_Destroy(zoxqmEvent event);
ZOXQM_NODISCARD zoxqm_status _zoxqmPollEvent_GetQueue(zoxqmEvent event, zoxqmQueue* queue);
ZOXQM_NODISCARD zoxqm_status _zoxqmPollEvent_GetListenerSubject(zoxqmEvent event,
                                                                const char** subject);
ZOXQM_NODISCARD zoxqm_status _zoxqmPollEvent_GetListenerTransport(zoxqmEvent event,
                                                                  zoxqmTransport* transport);

/* What the event manager does for timers and IO events. Installed by the
 * event manager when it starts; until then timers and IO events are made
 * but not armed or watched. Each call gets the event record (unlocked, with
 * a reference held by the caller) and may keep its own reference. */
typedef struct _zoxqmEventSourceOps {
  zoxqm_status (*addTimer)(_zoxqmEvent event); /* arm at now + interval */
  void (*removeTimer)(_zoxqmEvent event);      /* disarm if armed */
  /* sets the interval and re-arms from now */
  zoxqm_status (*resetTimer)(_zoxqmEvent event, zoxqm_f64 interval);
  zoxqm_status (*addIO)(_zoxqmEvent event); /* 65, 66, 67 */
  void (*removeIO)(_zoxqmEvent event);
} _zoxqmEventSourceOps;
/* ops NULL uninstalls. Not thread-safe against running calls: install at
 * library open. */
void _zoxqmEvent_SetSourceOps(const _zoxqmEventSourceOps* ops);

/* What a transport does for listeners. Installed by the transport layer;
 * until then no transport exists and listener creation gives ZOXQM_INVALID_TRANSPORT. add* make
 * the record, register it, fill the listener fields and subscribe. */
typedef struct _zoxqmListenerOps {
  zoxqm_status (*addListener)(zoxqmEvent* event, zoxqmQueue queue, zoxqmEventCallback callback,
                              zoxqmTransport transport, const char* subject, const void* closure);
  zoxqm_status (*addVectorListener)(zoxqmEvent* event, zoxqmQueue queue,
                                    zoxqmEventVectorCallback callback, zoxqmTransport transport,
                                    const char* subject, const void* closure,
                                    const void* msgGroupId);
  zoxqm_status (*addPollListener)(zoxqmEvent* event, zoxqmQueue queue, zoxqmTransport transport,
                                  const char* subject);
  void (*removeListener)(_zoxqmEvent event);
  /* Dispatch's way to the transport's delivery hooks: runs the n messages
   * of a listener batch through them (a hook may replace a message in
   * place) and puts the accepted ones into `accepted` (room for n).
   * Returns how many; 0 when the transport is gone. */
  zoxqm_u32 (*runDeliveryHooks)(zoxqmTransport transport, zoxqmMsg* msgs, zoxqm_u32 n,
                                zoxqmMsg* accepted);
} _zoxqmListenerOps;
void _zoxqmEvent_SetListenerOps(const _zoxqmListenerOps* ops);
/* The installed listener operations, or NULL. */
const _zoxqmListenerOps* _zoxqmEvent_GetListenerOps(void);

#ifdef __cplusplus
}
#endif

#endif /* LIBQM_EVENTS_H */
