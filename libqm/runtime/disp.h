/*
 * Dispatch, internal side: dispatching a looked-up queue record (the event
 * manager's threads), dispatcher records, the thread-local stop slot and the
 * exit advisory's seam.
 */
#ifndef LIBQM_DISP_H
#define LIBQM_DISP_H

#include "libqm/platform/qm_attr.h"
#include "libqm/platform/sd_thread.h"
#include "libqm/runtime/queue.h"
#include "libqm/runtime/zoxqmid.h"
#include "zoxqm/dispatcher.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Most messages handed to one vector callback. */
#define ZOXQM_DISPATCH_MAX_BATCH 128u

typedef struct __zoxqmDispatcher {
  _zoxqmObjectIdRec obj; /* type ZOXQM_OBJ_DISPATCHER; obj.lock guards all */
  char* name;            /* owned; NULL until set */
  ___zoxqmThread* thr;
  zoxqmDispatchable dispatchable;
  zoxqm_f64 timeout;   /* negative: no limit */
  zoxqm_bool is_queue; /* else a queue group */
  /* 0 while running; the dispatchable's id once destroyed (read by the
   * dispatcher's thread through its thread-local slot, atomically). */
  volatile zoxqm_u32 dispatchableToWakeup;
  zoxqm_bool joinClaimed; /* someone joins or detached the thread */
  zoxqm_bool ended;       /* the thread has finished its work */
  ___zoxqmCondition* endedCond;
} __zoxqmDispatcher;
typedef __zoxqmDispatcher* _zoxqmDispatcher;

/* Dispatch of a queue record the caller holds a reference to; as
 * zoxqmQueue_TimedDispatch / ..OneEvent (ignoreListenerLimit 1 / 0). */
ZOXQM_NODISCARD zoxqm_status _zoxqmQueue_DispatchEx(_zoxqmQueue q, zoxqm_f64 wait,
                                                    zoxqm_bool ignoreListenerLimit);
/* What a dispatcher thread keeps between its dispatch calls: the event of
 * its last batch, referenced (NULL when none). Zero it before first use;
 * clear it before the thread lets go of the queue. */
typedef struct _zoxqmDispatchCache {
  struct __zoxqmEvent* event;
  zoxqmEvent id; /* the event's id */
} _zoxqmDispatchCache;
/* As _zoxqmQueue_DispatchEx, reusing and updating `cache` (NULL: none). The
 * cache is cleared before the call waits for work. */
ZOXQM_NODISCARD zoxqm_status _zoxqmQueue_DispatchCached(_zoxqmQueue q, zoxqm_f64 wait,
                                                        zoxqm_bool ignoreListenerLimit,
                                                        _zoxqmDispatchCache* cache);
void _zoxqmDispatchCache_Clear(_zoxqmDispatchCache* cache);
ZOXQM_NODISCARD zoxqm_status _zoxqmQueue_Dispatch(_zoxqmQueue q, zoxqm_f64 wait);
/* Runs one firing of an IO event of queue 2 on the calling thread as a
 * dispatch of that queue would: counted as running, so that a destroy
 * leaves its completion to the end of the callback; nothing when the event
 * or its queue is gone. The caller holds a reference to the event. */
void _zoxqmQueue_RunFiredIO(struct __zoxqmEvent* event);
ZOXQM_NODISCARD zoxqm_status _zoxqmQueue_DispatchOneEvent(_zoxqmQueue q, zoxqm_f64 wait);

/* Makes the calling thread a dispatcher thread: a dispatch about to wait on
 * queue or group X ends instead when *address equals X. NULL clears it. */
void _zoxqmDispatchable_SetThreadKey(zoxqm_u32* address);
/* True when the calling thread is a dispatcher told to stop serving `id`. */
zoxqm_bool _zoxqmDispatchable_StopRequested(zoxqmDispatchable id);
/* Wakes every thread waiting on the queue or group. ZOXQM_INVALID_ARG when
 * the id is neither. */
ZOXQM_NODISCARD zoxqm_status _zoxqmDispatchable_Signal(zoxqmDispatchable dispatchable);

/* Sends the exit advisory of a dispatcher thread: class "INFO", source
 * "SYSTEM", `name` ("DISPATCHER.THREAD_EXITED.<dispatcher name>", at most
 * 254 characters), field "status" (u32) and "description" (the status
 * text). Installed by the advisory layer; until then nothing is sent. Runs
 * on the ending thread with no lock held; its status is ignored. */
typedef zoxqm_status (*_zoxqmDispatcherExitAdvisorySender)(const char* name, zoxqm_u32 status,
                                                           const char* description);
void _zoxqmDispatcher_SetExitAdvisorySender(_zoxqmDispatcherExitAdvisorySender fn);

/* The library's work queue (id 4) and its dispatcher, made by library open
 * and ended by the last close. */
#define ZOXQM_WORK_QUEUE ((zoxqmQueue)4)
ZOXQM_NODISCARD zoxqm_status _zoxqmDispatcher_StartWorker(zoxqmDispatcher* worker);

/* Run-end actions. A callback running on a dispatching thread may leave one
 * action, fn(arg), that the thread runs once it moves past the current
 * event's run of messages: before it goes on with a batch of another event,
 * and before the dispatch call returns (a dispatcher thread goes on with
 * what is queued, so a burst for one listener is one run). It runs with no
 * library lock held, once. ZOXQM_TRUE when the action is due so (left now,
 * or the same pair was left already); ZOXQM_FALSE outside a callback of a
 * dispatch, or when another action is pending: the caller acts at once.
 * A run that ends with completions due (an event destroyed meanwhile, the
 * queue's own) runs its action before them. */
typedef void (*_zoxqmDispatchRunEnd)(void* arg);
zoxqm_bool _zoxqmDispatch_AtRunEnd(_zoxqmDispatchRunEnd fn, void* arg);

/* The ids of every dispatcher (last close); the caller frees the array. */
ZOXQM_NODISCARD zoxqm_status _zoxqmDispatcher_CollectAll(zoxqmDispatcher** ids, zoxqm_u32* n);

#ifdef __cplusplus
}
#endif

#endif /* LIBQM_DISP_H */
