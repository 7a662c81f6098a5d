/*
 * What queues need of a message: every queued item is a message stamped with
 * the id and closure of the event that fired (a listener's received message,
 * or an empty message for a timer or IO firing). Kept to these few calls so
 * the queue code does not reach into the message record.
 */
#ifndef LIBQM_QUEUE_ITEM_H
#define LIBQM_QUEUE_ITEM_H

#include "libqm/platform/qm_attr.h"
#include "zoxqm/id.h"
#include "zoxqm/status.h"

#ifdef __cplusplus
extern "C" {
#endif

/* An empty message for a timer or IO firing; ZOXQM_NO_MEMORY without
 * memory. */
ZOXQM_NODISCARD zoxqm_status _zoxqmQueueItem_Create(zoxqmMsg* out);
/* Drops the library's reference to a queued message. */
void _zoxqmQueueItem_Release(zoxqmMsg msg);
/* Stamps the firing event's id and closure on the message. */
void _zoxqmQueueItem_Stamp(zoxqmMsg msg, zoxqmEvent event, void* closure);
/* The link a queue keeps posted messages in (a message is posted to one
 * queue at a time). */
zoxqmMsg _zoxqmQueueItem_Next(zoxqmMsg msg);
/* Turns a chain linked newest first into arrival order: the oldest, and in
 * *count the number of messages. */
zoxqmMsg _zoxqmQueueItem_Reverse(zoxqmMsg top, zoxqm_u32* count);
/* Appends the messages of a chain linked newest first to `out`'s tail as
 * they come (newest first), reading each message's link once and changing
 * no message; *count is the number appended. False when `out` could not
 * grow: the first *count messages are appended, the chain is unchanged. */
zoxqm_bool _zoxqmQueueItem_AppendChain(zoxqmMsg top, struct __zoxqmDpq* out, zoxqm_u32* count);
void _zoxqmQueueItem_SetNext(zoxqmMsg msg, zoxqmMsg next);
/* The stamped event id (0 when none). */
zoxqmEvent _zoxqmQueueItem_EventId(zoxqmMsg msg);
/* True for the QUEUE.LIMIT_EXCEEDED advisory, which queues never discard. */
zoxqm_bool _zoxqmQueueItem_IsLimitAdvisory(zoxqmMsg msg);
/* Marks a message as the limit advisory (the advisory sender does this). */
void _zoxqmQueueItem_SetLimitAdvisory(zoxqmMsg msg);
/* The application may no longer destroy the message (the library owns it:
 * a message a hook put in place of another). */
void _zoxqmQueueItem_DisableDestroy(zoxqmMsg msg);
/* Hands the message to the application, which must destroy it. */
ZOXQM_NODISCARD zoxqm_status _zoxqmQueueItem_Detach(zoxqmMsg msg);

#ifdef __cplusplus
}
#endif

#endif /* LIBQM_QUEUE_ITEM_H */
