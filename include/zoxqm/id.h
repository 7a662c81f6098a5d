/*
 * Object handles.
 *
 * Conventions: the library never hands out pointers. Every object an
 * application can name (event, queue, queue group, transport, dispatcher ...)
 * is a 32-bit id. Ids 1..1000 are the library's own fixed objects (queue 1 is
 * the default queue); ids from 1001 up are handed out in order, one sequence
 * shared by every kind of object. A destroyed object's id is refused by every
 * call with the invalid status of its kind (ZOXQM_INVALID_EVENT,
 * ZOXQM_INVALID_QUEUE ...), never with a crash. Ids are reused only after the
 * sequence has passed 0xFFFFFFFF once.
 */
#ifndef ZOXQM_ID_H
#define ZOXQM_ID_H

#include "zoxqm/status.h"
#include "zoxqm/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The handle of every object. 0 names nothing. */
typedef zoxqm_u32 zoxqmId;

typedef zoxqmId zoxqmEvent;      /* a listener, timer or IO event */
typedef zoxqmId zoxqmQueue;      /* an event queue */
typedef zoxqmId zoxqmQueueGroup; /* a group of queues dispatched together */
typedef zoxqmId zoxqmTransport;  /* a transport */
typedef zoxqmId zoxqmDispatcher; /* a dispatcher thread */

/* The message handle (the message calls are declared with the messages). */
struct __zoxqmMsg;
typedef struct __zoxqmMsg* zoxqmMsg;

/* The queue every program may use without creating one. */
#define ZOXQM_DEFAULT_QUEUE ((zoxqmQueue)1)

#ifdef __cplusplus
}
#endif

#endif /* ZOXQM_ID_H */
