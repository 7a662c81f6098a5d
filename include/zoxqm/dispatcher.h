/*
 * Dispatch and dispatcher threads.
 *
 * Conventions: dispatching a queue runs the callbacks of its oldest firings
 * on the calling thread: one message per call, or for a vector listener a
 * run of up to 128 consecutive messages in one callback. Any number of
 * threads may dispatch the same queue; callbacks of one queue may then run
 * in parallel. Waits are in seconds: negative waits without limit, 0 does
 * not wait. A dispatcher is a library thread that dispatches one queue or
 * queue group until it is destroyed or a wait of its time-out passes idle;
 * when its thread ends it sends the advisory
 * _QM.INFO.SYSTEM.DISPATCHER.THREAD_EXITED.<name> (fields "status" and
 * "description") inside the process. Names returned stay owned by the
 * dispatcher. Calls need an open library (ZOXQM_NOT_INITIALIZED, 4).
 */
#ifndef ZOXQM_DISPATCHER_H
#define ZOXQM_DISPATCHER_H

#include "zoxqm/id.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The id of a queue or of a queue group. */
typedef zoxqmId zoxqmDispatchable;

/* Dispatches one batch, waiting up to `wait` seconds for a firing. ZOXQM_OK
 * after a dispatch (also when the batch's events were gone), ZOXQM_TIMEOUT
 * when none came, ZOXQM_INVALID_QUEUE for a bad or destroyed queue,
 * ZOXQM_NOT_INITIALIZED when the library closed. A vector
 * batch joins consecutive messages of listeners that share group key,
 * callback and transport. */
zoxqm_status zoxqmQueue_TimedDispatch(zoxqmQueue queue, zoxqm_f64 wait);
/* The same, but a vector batch holds messages of one listener only. */
zoxqm_status zoxqmQueue_TimedDispatchOneEvent(zoxqmQueue queue, zoxqm_f64 wait);
#define zoxqmQueue_Dispatch(queue) zoxqmQueue_TimedDispatch((queue), -1.0)
#define zoxqmQueue_Poll(queue) zoxqmQueue_TimedDispatch((queue), 0.0)

/* Dispatches one batch of the group's best queue: the highest priority
 * that holds a firing, round robin among equal priorities. ZOXQM_OK;
 * ZOXQM_TIMEOUT; ZOXQM_INVALID_QUEUE_GROUP for a bad or destroyed group;
 * ZOXQM_NOT_INITIALIZED. */
zoxqm_status zoxqmQueueGroup_TimedDispatch(zoxqmQueueGroup group, zoxqm_f64 wait);
#define zoxqmQueueGroup_Dispatch(group) zoxqmQueueGroup_TimedDispatch((group), -1.0)

/* Starts a thread dispatching `dispatchable` with waits of `timeout`
 * seconds (negative: no limit; otherwise the thread ends after its first
 * idle wait of that length). ZOXQM_INVALID_ARG when out is NULL or the id
 * is neither a queue nor a queue group; ZOXQM_NO_MEMORY;
 * ZOXQM_NOT_INITIALIZED. */
zoxqm_status zoxqmDispatcher_CreateEx(zoxqmDispatcher* dispatcher, zoxqmDispatchable dispatchable,
                                      zoxqm_f64 timeout);
#define zoxqmDispatcher_Create(dispatcher, dispatchable) \
  zoxqmDispatcher_CreateEx((dispatcher), (dispatchable), -1.0)
/* Stops the dispatcher: the callback it runs finishes, its wait ends at
 * once, and the call waits for its thread; from the dispatcher's own
 * callback it returns at once. ZOXQM_INVALID_DISPATCHER for a bad id. */
zoxqm_status zoxqmDispatcher_Destroy(zoxqmDispatcher dispatcher);
/* Waits until the dispatcher's thread has ended. ZOXQM_INVALID_DISPATCHER
 * for a bad id; ZOXQM_NOT_PERMITTED when called on the dispatcher's own
 * thread (it would wait for itself). */
zoxqm_status zoxqmDispatcher_Join(zoxqmDispatcher dispatcher);
/* Copies the name (used in the exit advisory). ZOXQM_INVALID_ARG for a NULL
 * name; ZOXQM_INVALID_DISPATCHER; ZOXQM_NO_MEMORY keeps the old name. */
zoxqm_status zoxqmDispatcher_SetName(zoxqmDispatcher dispatcher, const char* name);
/* The name, or "dispatcher" when none was set. ZOXQM_INVALID_ARG for a
 * NULL out; ZOXQM_INVALID_DISPATCHER. */
zoxqm_status zoxqmDispatcher_GetName(zoxqmDispatcher dispatcher, const char** name);

#ifdef __cplusplus
}
#endif

#endif /* ZOXQM_DISPATCHER_H */
