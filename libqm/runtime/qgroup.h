/*
 * Queue groups: the record behind every zoxqmQueueGroup id. A group keeps
 * its member queue ids highest priority first (equal priorities in the order
 * they were added) and a condition that posts to members signal, so one
 * dispatcher can serve several queues.
 */
#ifndef LIBQM_QGROUP_H
#define LIBQM_QGROUP_H

#include "libqm/containers/dpa.h"
#include "libqm/runtime/zoxqmid.h"
#include "zoxqm/queue.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct __zoxqmQueueGroup {
  _zoxqmObjectIdRec obj;            /* type ZOXQM_OBJ_QGROUP */
  _zoxqmDpa queues;                 /* queue ids as pointers; under obj.lock */
  struct ___zoxqmCondition* signal; /* waits use the group's lock */
} __zoxqmQueueGroup;
typedef __zoxqmQueueGroup* _zoxqmQueueGroup;

/* True when no member queue holds an event; members that no longer exist
 * are dropped from the group on the way. Group locked by the caller. */
zoxqm_bool _zoxqmQueueGroup_IsEmpty(_zoxqmQueueGroup group);
/* Signals the group's condition once (a post arrived); gone groups are
 * skipped. */
void _zoxqmQueueGroup_Signal(zoxqmQueueGroup group);
/* Takes a destroyed queue out of the group (no open-library check: it also
 * runs during the last close). */
void _zoxqmQueueGroup_DropQueue(zoxqmQueueGroup group, zoxqmQueue queue);
/* Destroys every group (last close); returns how many. */
zoxqm_u32 _zoxqmQueueGroup_DestroyAll(void);

#ifdef __cplusplus
}
#endif

#endif /* LIBQM_QGROUP_H */
