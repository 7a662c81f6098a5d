/*
 * Queues and queue groups.
 *
 * Conventions: a queue holds the firings of its events in arrival order
 * until a thread dispatches it. Queue 1 (ZOXQM_DEFAULT_QUEUE) exists while
 * the library is open and cannot be destroyed or limited. A limit policy
 * decides what a full queue throws away; reaching the limit raises the
 * advisory QUEUE.LIMIT_EXCEEDED (class WARN, source SYSTEM) carrying the
 * queue's name. A full queue never fails a producer. A queue group lets one
 * thread dispatch several queues, highest priority first. Hooks and
 * completions run without library locks held. Strings returned stay owned
 * by the queue. Bad queue ids give ZOXQM_INVALID_QUEUE (62), bad group ids
 * ZOXQM_INVALID_QUEUE_GROUP (63).
 */
#ifndef ZOXQM_QUEUE_H
#define ZOXQM_QUEUE_H

#include <stddef.h>

#include "zoxqm/id.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum ZOXQM_ENUM_BASE {
  ZOXQMQUEUE_DISCARD_NONE = 0,  /* no limit */
  ZOXQMQUEUE_DISCARD_NEW = 1,   /* drop the new listener message */
  ZOXQMQUEUE_DISCARD_FIRST = 2, /* drop the oldest listener messages */
  ZOXQMQUEUE_DISCARD_LAST = 3   /* drop the newest queued listener messages */
} zoxqmQueueLimitPolicy;

typedef enum ZOXQM_ENUM_BASE {
  ZOXQM_EVENTQUEUE = 0,
  ZOXQM_POLLQUEUE = 1
} zoxqmQueueType;

/* Runs once after a destroy, when no callback of the queue is running. */
typedef void (*zoxqmQueueOnComplete)(zoxqmQueue queue, void* closure);
/* Runs on the posting thread after every post, with no lock held. */
typedef void (*zoxqmQueueHook)(zoxqmQueue queue, void* closure);

/* 4 not open; 3 out NULL; 19. */
zoxqm_status zoxqmQueue_Create(zoxqmQueue* queue);
/* 27 for queue 1 while open; 62. See zoxqmEvent_DestroyEx for when the
 * completion (may be NULL) runs. Messages still queued are released. */
zoxqm_status zoxqmQueue_DestroyEx(zoxqmQueue queue,
                                  zoxqmQueueOnComplete completion,
                                  const void* closure);
#define zoxqmQueue_Destroy(queue) zoxqmQueue_DestroyEx((queue), NULL, NULL)
/* Posted plus taken-but-not-dispatched firings. 3; 62. */
zoxqm_status zoxqmQueue_GetCount(zoxqmQueue queue, zoxqm_u32* count);
/* 5 when: a policy other than NONE with maxEvents 0 or maxEvents below
 * discardAmount; DISCARD_NEW with discardAmount other than 1; NONE with a
 * non-zero amount. Then 27 for queue 1, 62, 27 for a poll queue. A queue
 * already over the new limit runs one discard at once. */
zoxqm_status zoxqmQueue_SetLimitPolicy(zoxqmQueue queue,
                                       zoxqmQueueLimitPolicy policy,
                                       zoxqm_u32 maxEvents,
                                       zoxqm_u32 discardAmount);
zoxqm_status zoxqmQueue_GetLimitPolicy(zoxqmQueue queue,
                                       zoxqmQueueLimitPolicy* policy,
                                       zoxqm_u32* maxEvents,
                                       zoxqm_u32* discardAmount);
/* Higher is served first in groups; 1 at creation. */
zoxqm_status zoxqmQueue_SetPriority(zoxqmQueue queue, zoxqm_u32 priority);
zoxqm_status zoxqmQueue_GetPriority(zoxqmQueue queue, zoxqm_u32* priority);
/* Set copies the name (3 for NULL, 19 keeps the old one). */
zoxqm_status zoxqmQueue_SetName(zoxqmQueue queue, const char* name);
zoxqm_status zoxqmQueue_GetName(zoxqmQueue queue, const char** name);
/* 27 for a poll queue. A NULL hook removes it. */
zoxqm_status zoxqmQueue_SetHook(zoxqmQueue queue, zoxqmQueueHook hook,
                                const void* closure);
zoxqm_status zoxqmQueue_GetHook(zoxqmQueue queue, zoxqmQueueHook* hook);
/* The queue's side of group membership (zoxqmQueueGroup_Add calls it).
 * Add: 27 poll queue, 19; Remove: 63 when not a member. */
zoxqm_status zoxqmQueue_AddGroup(zoxqmQueue queue, zoxqmQueueGroup group);
zoxqm_status zoxqmQueue_RemoveGroup(zoxqmQueue queue, zoxqmQueueGroup group);

/* 4 not open; 3 out NULL; 19. */
zoxqm_status zoxqmQueueGroup_Create(zoxqmQueueGroup* group);
/* 63. Member queues are not destroyed. */
zoxqm_status zoxqmQueueGroup_Destroy(zoxqmQueueGroup group);
/* 4; 62 bad queue; 63 bad group; 0 when already a member; 19 when the queue
 * refuses (a poll queue, or no memory), the group unchanged. */
zoxqm_status zoxqmQueueGroup_Add(zoxqmQueueGroup group, zoxqmQueue queue);
/* 4; 63; 62 when the queue is not a member. */
zoxqm_status zoxqmQueueGroup_Remove(zoxqmQueueGroup group, zoxqmQueue queue);
/* Re-sorts the queue after a priority change. 4; 63; 62. */
zoxqm_status zoxqmQueueGroup_ChangeQueuePriority(zoxqmQueueGroup group,
                                                 zoxqmQueue queue);

#ifdef __cplusplus
}
#endif

#endif /* ZOXQM_QUEUE_H */
