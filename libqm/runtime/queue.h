/*
 * Queues: the record behind every zoxqmQueue id, posting of firings and
 * listener deliveries, the limit policies and poll queues.
 *
 * Posting pushes messages onto the queue's posted stack (postTop, linked
 * through the messages themselves, one compare-and-swap per post or batch);
 * a consumer takes the whole stack at once under the consumer lock and
 * appends it, in arrival order, to the consumer list (consEvents). A plain
 * event queue (no limit policy, hook or group) is posted to without its
 * lock; any other post holds the queue's lock, so that the limit policies
 * count exactly. Lock order: event manager -> queue -> event; queue ->
 * consumer lock. Limit advisories, hooks and group signals run with no
 * queue or event lock held.
 */
#ifndef LIBQM_QUEUE_H
#define LIBQM_QUEUE_H

#include "libqm/containers/dpa.h"
#include "libqm/containers/dpq.h"
#include "libqm/platform/qm_attr.h"
#include "libqm/runtime/events.h"
#include "libqm/runtime/zoxqmid.h"
#include "zoxqm/queue.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct __zoxqmQueue {
  _zoxqmObjectIdRec obj; /* type ZOXQM_OBJ_QUEUE */
  const char* name;
  zoxqm_bool heapName;             /* name is the queue's own copy */
  zoxqmQueueOnComplete completeCB; /* under consLock */
  void* arg;
  /* The record is aligned to a cache line (QueueMake). The three lines
   * below each hold what one side writes often: a poster's locked add on a
   * line that a watching dispatcher keeps reading waits for that line to
   * come back first, and with the posted stack, the poster count and the
   * sleep count on one line a post could wait for it up to three times. */
  /* Listener deliveries and firings posted and not yet taken: a stack,
   * newest first, linked through the messages (compare-and-swap). Posters
   * and the dispatcher's take and watch. */
  zoxqmMsg volatile postTop;
  char postTopLine[64 - sizeof(void*)];
  /* Posters without the queue's lock that are between their check of
   * fastPost and the end of their push (atomic). Posting threads only. */
  volatile zoxqm_u32 inflight;
  /* 1 while posts may skip the queue's lock: no limit policy, hook or group,
   * not a poll queue nor one of the event manager's. Changed under the
   * queue's lock; a change to 0 waits for inflight to reach 0. */
  volatile zoxqm_u32 fastPost;
  char posterLine[64 - 2 * sizeof(zoxqm_u32)];
  /* Written by a dispatcher only when it goes to sleep and wakes; posters
   * read it after each push. */
  volatile zoxqm_u32 waiting; /* changed under the queue lock, atomically */
  /* 1 while one of the waiting threads sleeps in the event manager's direct
   * wait instead of on `signal` (set under the queue lock before it counts
   * itself in `waiting`), or, on the IO queue (2) and the timer queue (3),
   * while the event manager's thread of that queue is in its wait; pollWake
   * is the descriptor that wakes it (an eventfd made on first use, -1
   * before; on queues 2 and 3 their threads' own). */
  volatile zoxqm_u32 pollWaiter;
  /* 1 from the first post that wrote pollWake until the direct waiter read
   * it: later posts find the descriptor written already and leave it
   * alone (a burst of posts to a sleeping dispatcher costs one write, not
   * one each). Cleared only right after that read, so a 1 always stands
   * for a write the waiter has still to read. */
  volatile zoxqm_u32 kicked;
  int pollWake;
  /* 1 once the queue's waiting dispatcher watches the descriptors of the
   * queue's own IO events as well (_zoxqmQueue_WatchOwnIO); never reset. */
  volatile zoxqm_u32 ownIoWatch;
  /* Places held, under the queue lock, for messages whose post made room
   * and is sending the limit advisory with the lock let go: they count
   * toward the limit, so concurrent posts cannot take them. */
  zoxqm_u32 reserved;
  zoxqmQueueLimitPolicy policy;
  zoxqm_u32 priority;
  zoxqm_u32 maxEvents;
  zoxqm_u32 discardAmount;
  struct ___zoxqmCondition* signal; /* waits use the queue's lock */
  volatile _zoxqmDpa groups;        /* group ids (as pointers); made on first use */
  zoxqmQueueHook hook;
  void* hook_arg;
  zoxqmQueueType qType;
  /* What dispatching threads write on every message lives on cache lines of
   * its own, apart from the reference count and the fields posting threads
   * read: sharing a line made every post and every dispatch miss. */
  char consumerSide[64];
  volatile zoxqm_u32 callback_count; /* under consLock */
  volatile _zoxqmDpq consEvents;     /* consumer list; under consLock */
  /* Taken from postTop in arrival order but not yet in consEvents (it could
   * not grow); under consLock, moved before anything newer. */
  zoxqmMsg consChain;
  zoxqm_u32 consChainN;
  struct ___zoxqmMutex* consLock;
} __zoxqmQueue;
typedef __zoxqmQueue* _zoxqmQueue;

/* A batch post entry. */
typedef struct _zoxqmQueuePostRec {
  zoxqmEvent event;
  zoxqmMsg msg;
} _zoxqmQueuePostRec;

/* A batch post entry naming the event by its record (the poster holds a
 * reference to it for the length of the call). */
typedef struct _zoxqmQueueEventPostRec {
  _zoxqmEvent event;
  zoxqmMsg msg;
} _zoxqmQueueEventPostRec;

/* The library's own queues: key 0 gives a new id, else the fixed id `key`.
 * The name is used as given (not copied). Any failure gives ZOXQM_NO_MEMORY. */
ZOXQM_NODISCARD zoxqm_status _zoxqmQueue_CreateInternal(zoxqmQueue* queue, zoxqmId key,
                                                        const char* name);

/* Poll queues: fetched by the application, never dispatched. */
ZOXQM_NODISCARD zoxqm_status _zoxqmPollQueue_Create(zoxqmQueue* queue);
zoxqm_status _zoxqmPollQueue_Destroy(zoxqmQueue queue);
ZOXQM_NODISCARD zoxqm_status _zoxqmPollQueue_GetCount(zoxqmQueue queue, zoxqm_u32* count);
/* Waits while empty (wait < 0 without limit, 0 not at all: ZOXQM_TIMEOUT),
 * then takes
 * up to `size` messages of live events in order; the caller owns them.
 * ZOXQM_INVALID_ARG for NULL msgs/count; ZOXQM_NOT_PERMITTED for a queue
 * that is not a poll queue; ZOXQM_NOT_INITIALIZED when the library closed;
 * ZOXQM_INVALID_QUEUE when the queue is destroyed. */
ZOXQM_NODISCARD zoxqm_status _zoxqmPollQueue_GetNMessages(zoxqmQueue queue, zoxqmMsg* msgs,
                                                          zoxqm_u32 size, zoxqm_u32* count,
                                                          zoxqm_f64 wait);
/* The same for the first message of a live event; *msg NULL when none. */
ZOXQM_NODISCARD zoxqm_status _zoxqmPollQueue_GetOneMessage(zoxqmQueue queue, zoxqmMsg* msg,
                                                           zoxqm_f64 wait);

/* Consumer lock held: moves what was posted into the consumer list, in
 * arrival order. */
void _zoxqmQueue_TakePosted(_zoxqmQueue q);
/* The messages the queue holds (takes the consumer lock). */
zoxqm_u32 _zoxqmQueue_Count(_zoxqmQueue q);
/* True when something is posted or queued, read without a lock. */
zoxqm_bool _zoxqmQueue_HasPosted(_zoxqmQueue q);
/* Wakes n threads waiting on the queue (its condition), and the thread in
 * the direct wait when there is one (n > 0). WakeAll wakes them all. The
 * caller keeps q alive. */
void _zoxqmQueue_WakeN(_zoxqmQueue q, zoxqm_u32 n);
/* Wakes the thread in the direct wait, or the IO or timer thread in its
 * wait when q is its queue, if one is in it: one write per wait however
 * many posts come meanwhile. The caller keeps q alive. */
void _zoxqmQueue_KickPollWaiter(_zoxqmQueue q);
/* The calling thread runs the callback of `ev`, a direct read event (NULL:
 * no longer): posts made meanwhile note their queue in the event. */
void _zoxqmQueue_SetRunningRead(struct __zoxqmEvent* ev);
/* The calling thread is in q's direct wait (NULL: no longer): its own posts
 * to q leave the descriptor alone. */
void _zoxqmQueue_SetPollWaiting(_zoxqmQueue q);
/* From now on, a dispatcher about to sleep on the queue waits in the event
 * manager's direct wait and watches there too the descriptors of the IO
 * events made on the queue after this call: a firing is posted at once by that thread instead of
 * waiting for the IO thread to come back to its wait, which may be busy
 * for milliseconds with the streams it reads itself (a router's links).
 * The IO thread keeps watching them as well, so a dispatcher busy with a
 * callback delays nothing. For a queue with one dispatcher and a few
 * sockets of its own (the administration's web server).
 * ZOXQM_INVALID_QUEUE for an unknown queue, the event manager's own or a
 * poll queue. */
ZOXQM_NODISCARD zoxqm_status _zoxqmQueue_WatchOwnIO(zoxqmQueue queue);
void _zoxqmQueue_WakeAll(_zoxqmQueue q);
/* Queue locked: works out fastPost again after a change of the queue's
 * policy, hook or groups, and waits out posters still using the old value. */
void _zoxqmQueue_UpdateFastPost(_zoxqmQueue q);

/* Posts one firing of an event: a timer or IO firing (a new empty message)
 * or a listener's oldest pending message. ZOXQM_INVALID_EVENT bad event, ZOXQM_INVALID_QUEUE queue
 * gone, ZOXQM_NO_MEMORY; 0 also when the limit policy dropped the message. */
ZOXQM_NODISCARD zoxqm_status _zoxqmEvent_Post(_zoxqmEvent event);
/* Posts a batch of listener deliveries in order; consumes every message. */
ZOXQM_NODISCARD zoxqm_status _zoxqmQueue_PostMultiple(zoxqmQueue queue,
                                                      const _zoxqmQueuePostRec* posts, zoxqm_u32 n);
/* The same for listener events the caller already holds references to
 * (taken under the transport's lock), all of queue record q, which those
 * events keep alive: no id lookup and no reference count changes per
 * delivery. The caller keeps its references; every message is consumed.
 * 62 queue gone. */
ZOXQM_NODISCARD zoxqm_status _zoxqmQueue_PostEvents(_zoxqmQueue q,
                                                    const _zoxqmQueueEventPostRec* posts,
                                                    zoxqm_u32 n);
/* The same without any lock, for posters that may take none (a transport's
 * read section, whose events the transport's tree keeps alive): ZOXQM_FALSE,
 * with nothing done and every message still the caller's, when the queue
 * must be posted to under its lock. Else every message is consumed, and
 * *wake is the number of messages queued while a dispatcher slept: the
 * caller passes it to _zoxqmQueue_Wake once it may take the queue's lock,
 * keeping q alive until then. */
zoxqm_bool _zoxqmQueue_TryPostEventsUnlocked(_zoxqmQueue q, const _zoxqmQueueEventPostRec* posts,
                                             zoxqm_u32 n, zoxqm_u32* wake);
/* Wakes as many sleeping dispatchers of q as `posted` messages need. */
void _zoxqmQueue_Wake(_zoxqmQueue q, zoxqm_u32 posted);

/* One discard by the queue's policy (FIRST and LAST only, never for poll
 * queues) / by the given policy. Queue locked by the caller. */
void _zoxqmQueue_DiscardEvents(_zoxqmQueue q);
void _zoxqmQueue_DiscardEventsEx(_zoxqmQueue q, zoxqmQueueLimitPolicy policy);

/* Sends the QUEUE.LIMIT_EXCEEDED advisory with the queue's name as its
 * description. Installed by the advisory layer; until then nothing is sent.
 * Called with no queue or event lock held; its status is ignored. */
typedef zoxqm_status (*_zoxqmQueueLimitAdvisorySender)(const char* queueName);
void _zoxqmQueue_SetLimitAdvisorySender(_zoxqmQueueLimitAdvisorySender fn);

#ifdef __cplusplus
}
#endif

#endif /* LIBQM_QUEUE_H */
