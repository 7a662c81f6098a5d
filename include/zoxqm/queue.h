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

typedef enum ZOXQM_ENUM_BASE { ZOXQM_EVENTQUEUE = 0, ZOXQM_POLLQUEUE = 1 } zoxqmQueueType;

/* Runs once after a destroy, when no callback of the queue is running. */
typedef void (*zoxqmQueueOnComplete)(zoxqmQueue queue, void* closure);
/* Runs on the posting thread after every post, with no lock held. */
typedef void (*zoxqmQueueHook)(zoxqmQueue queue, void* closure);

/* ZOXQM_NOT_INITIALIZED when not open; ZOXQM_INVALID_ARG for a NULL out;
 * ZOXQM_NO_MEMORY. */
zoxqm_status zoxqmQueue_Create(zoxqmQueue* queue);
/* ZOXQM_NOT_PERMITTED for queue 1 while open; ZOXQM_INVALID_QUEUE. See
 * zoxqmEvent_DestroyEx for when the completion (may be NULL) runs.
 * Messages still queued are released. */
zoxqm_status zoxqmQueue_DestroyEx(zoxqmQueue queue, zoxqmQueueOnComplete completion,
                                  const void* closure);
#define zoxqmQueue_Destroy(queue) zoxqmQueue_DestroyEx((queue), NULL, NULL)
/* Posted plus taken-but-not-dispatched firings. ZOXQM_INVALID_ARG;
 * ZOXQM_INVALID_QUEUE. */
zoxqm_status zoxqmQueue_GetCount(zoxqmQueue queue, zoxqm_u32* count);
/* ZOXQM_ARG_CONFLICT when: a policy other than NONE with maxEvents 0 or
 * maxEvents below discardAmount; DISCARD_NEW with discardAmount other than
 * 1; NONE with a non-zero amount. Then ZOXQM_NOT_PERMITTED for queue 1,
 * ZOXQM_INVALID_QUEUE, ZOXQM_NOT_PERMITTED for a poll queue. A queue
 * already over the new limit runs one discard at once. */
zoxqm_status zoxqmQueue_SetLimitPolicy(zoxqmQueue queue, zoxqmQueueLimitPolicy policy,
                                       zoxqm_u32 maxEvents, zoxqm_u32 discardAmount);
zoxqm_status zoxqmQueue_GetLimitPolicy(zoxqmQueue queue, zoxqmQueueLimitPolicy* policy,
                                       zoxqm_u32* maxEvents, zoxqm_u32* discardAmount);
/* Higher is served first in groups; 1 at creation. */
zoxqm_status zoxqmQueue_SetPriority(zoxqmQueue queue, zoxqm_u32 priority);
zoxqm_status zoxqmQueue_GetPriority(zoxqmQueue queue, zoxqm_u32* priority);
/* Set copies the name (ZOXQM_INVALID_ARG for NULL; ZOXQM_NO_MEMORY keeps
 * the old one). */
zoxqm_status zoxqmQueue_SetName(zoxqmQueue queue, const char* name);
zoxqm_status zoxqmQueue_GetName(zoxqmQueue queue, const char** name);
/* ZOXQM_NOT_PERMITTED for a poll queue. A NULL hook removes it. */
zoxqm_status zoxqmQueue_SetHook(zoxqmQueue queue, zoxqmQueueHook hook, const void* closure);
zoxqm_status zoxqmQueue_GetHook(zoxqmQueue queue, zoxqmQueueHook* hook);
/* The queue's side of group membership (zoxqmQueueGroup_Add calls it).
 * Add: ZOXQM_NOT_PERMITTED for a poll queue, ZOXQM_NO_MEMORY; Remove:
 * ZOXQM_INVALID_QUEUE_GROUP when not a member. */
zoxqm_status zoxqmQueue_AddGroup(zoxqmQueue queue, zoxqmQueueGroup group);
zoxqm_status zoxqmQueue_RemoveGroup(zoxqmQueue queue, zoxqmQueueGroup group);

/* ZOXQM_NOT_INITIALIZED when not open; ZOXQM_INVALID_ARG for a NULL out;
 * ZOXQM_NO_MEMORY. */
zoxqm_status zoxqmQueueGroup_Create(zoxqmQueueGroup* group);
/* ZOXQM_INVALID_QUEUE_GROUP. Member queues are not destroyed. */
zoxqm_status zoxqmQueueGroup_Destroy(zoxqmQueueGroup group);
/* ZOXQM_NOT_INITIALIZED; ZOXQM_INVALID_QUEUE for a bad queue;
 * ZOXQM_INVALID_QUEUE_GROUP for a bad group; ZOXQM_OK when already a
 * member; ZOXQM_NO_MEMORY when the queue refuses (a poll queue, or no
 * memory), the group unchanged. */
zoxqm_status zoxqmQueueGroup_Add(zoxqmQueueGroup group, zoxqmQueue queue);
/* ZOXQM_NOT_INITIALIZED; ZOXQM_INVALID_QUEUE_GROUP; ZOXQM_INVALID_QUEUE
 * when the queue is not a member. */
zoxqm_status zoxqmQueueGroup_Remove(zoxqmQueueGroup group, zoxqmQueue queue);
/* Re-sorts the queue after a priority change. ZOXQM_NOT_INITIALIZED;
 * ZOXQM_INVALID_QUEUE_GROUP; ZOXQM_INVALID_QUEUE. */
zoxqm_status zoxqmQueueGroup_ChangeQueuePriority(zoxqmQueueGroup group, zoxqmQueue queue);

#ifdef __cplusplus
}
#endif

#endif /* ZOXQM_QUEUE_H */
