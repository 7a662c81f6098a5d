// Queue groups: membership ordered by priority, and the group condition
// that posts to member queues signal.
//
// Lock order: a group's lock comes before its member queues' locks. The
// queue side keeps the group ids it belongs to (queue.cpp) so that a post
// can signal the groups after the queue's lock is given up.
#include "libqm/runtime/qgroup.h"

#include <cstdint>
#include <cstdlib>

#include "libqm/platform/sd_thread.h"
#include "libqm/runtime/obj_ref.hpp"
#include "libqm/runtime/open_state.h"
#include "libqm/runtime/queue.h"
#include "libqm/runtime/rt_lock.hpp"
#include "libqm/trace.h"

namespace {

void* IdItem(zoxqmId id) { return reinterpret_cast<void*>(static_cast<uintptr_t>(id)); }
zoxqmId ItemId(void* p) { return static_cast<zoxqmId>(reinterpret_cast<uintptr_t>(p)); }

bool LibraryOpen() { return _zoxqm_IsOpen() != ZOXQM_FALSE; }

void GroupFree(void* object) {
  auto* g = static_cast<_zoxqmQueueGroup>(object);
  _zoxqmDpa_Destroy(g->queues);
  if (g->signal != nullptr) _zoxqmCondition_Destroy(g->signal);
  free(g);
}

using GroupRef = zoxqm::rt::ObjectRef<_zoxqmQueueGroup, ZOXQM_OBJ_QGROUP>;
using QueueRef = zoxqm::rt::ObjectRef<_zoxqmQueue, ZOXQM_OBJ_QUEUE>;

// The queue's priority, or false when it no longer exists.
bool QueuePriority(zoxqmQueue queue, zoxqm_u32* priority) {
  const QueueRef q(queue, true);
  if (!q) return false;
  *priority = q->priority;
  return true;
}

// Group locked: inserts before the first member of lower priority, after
// all members of equal or higher priority. A gone member counts as lowest.
bool InsertByPriority(_zoxqmQueueGroup g, zoxqmQueue queue, zoxqm_u32 priority) {
  _zoxqmDpa d = g->queues;
  zoxqm_u32 pos = 0;
  for (; pos < d->nU; ++pos) {
    zoxqm_u32 other = 0;
    if (!QueuePriority(ItemId(d->a[pos]), &other) || other < priority) break;
  }
  if (!_zoxqmDpa_Add(d, IdItem(queue))) return false;
  for (zoxqm_u32 i = d->nU - 1; i > pos; --i) d->a[i] = d->a[i - 1];
  d->a[pos] = IdItem(queue);
  return true;
}

// Group locked: takes the queue out keeping the order. True when it was in.
bool RemoveMember(_zoxqmQueueGroup g, zoxqmQueue queue) {
  const zoxqm_i32 i = _zoxqmDpa_Find(g->queues, IdItem(queue));
  if (i < 0) return false;
  _zoxqmDpa_RemoveIndexOrdered(g->queues, i);
  return true;
}

}  // namespace

extern "C" {

zoxqm_status zoxqmQueueGroup_Create(zoxqmQueueGroup* group) {
  if (!LibraryOpen()) return ZOXQM_NOT_INITIALIZED;
  if (group == nullptr) return ZOXQM_INVALID_ARG;
  auto* g = static_cast<_zoxqmQueueGroup>(malloc(sizeof(__zoxqmQueueGroup)));
  if (g == nullptr) return ZOXQM_NO_MEMORY;
  if (_zoxqmObjectId_CreateInBuffer(g, sizeof(*g), ZOXQM_OBJ_QGROUP, GroupFree) != ZOXQM_OK) {
    free(g);
    return ZOXQM_NO_MEMORY;
  }
  g->queues = _zoxqmDpa_Create(4);
  zoxqmId id = 0;
  if (g->queues == nullptr || _zoxqmCondition_Create(&g->signal) != ZOXQM_OK ||
      _zoxqmObjectId_Set(g, &id) != ZOXQM_OK) {
    _zoxqmObjectId_ReleaseEx(g, ZOXQM_FALSE);
    return ZOXQM_NO_MEMORY;
  }
  *group = id;
  ZOXQM_TRACE(ZOXQM_TRACE_QGROUP, "zoxqmQueueGroup_Create(%u)", id);
  return ZOXQM_OK;
}

zoxqm_status zoxqmQueueGroup_Destroy(zoxqmQueueGroup group) {
  ZOXQM_TRACE(ZOXQM_TRACE_QGROUP, "zoxqmQueueGroup_Destroy(%u)", group);
  const GroupRef g(group, true, ZOXQM_OBJID_REMOVE);
  if (!g) return ZOXQM_INVALID_QUEUE_GROUP;
  // Member queues keep naming the group and skip it when they signal.
  g->queues->nU = 0;
  _zoxqmCondition_Broadcast(g->signal);
  return ZOXQM_OK;
}

zoxqm_status zoxqmQueueGroup_Add(zoxqmQueueGroup group, zoxqmQueue queue) {
  ZOXQM_TRACE(ZOXQM_TRACE_QGROUP, "zoxqmQueueGroup_Add(%u, %u)", group, queue);
  if (!LibraryOpen()) return ZOXQM_NOT_INITIALIZED;
  zoxqm_u32 priority = 0;
  if (!QueuePriority(queue, &priority)) return ZOXQM_INVALID_QUEUE;
  GroupRef g(group, true);
  if (!g) return ZOXQM_INVALID_QUEUE_GROUP;
  if (_zoxqmDpa_Find(g->queues, IdItem(queue)) >= 0) return ZOXQM_OK;
  if (!InsertByPriority(g.get(), queue, priority)) return ZOXQM_NO_MEMORY;
  if (zoxqmQueue_AddGroup(queue, group) != ZOXQM_OK) {
    RemoveMember(g.get(), queue);
    return ZOXQM_NO_MEMORY;
  }
  _zoxqmCondition_Signal(g->signal);
  return ZOXQM_OK;
}

zoxqm_status zoxqmQueueGroup_Remove(zoxqmQueueGroup group, zoxqmQueue queue) {
  ZOXQM_TRACE(ZOXQM_TRACE_QGROUP, "zoxqmQueueGroup_Remove(%u, %u)", group, queue);
  if (!LibraryOpen()) return ZOXQM_NOT_INITIALIZED;
  {
    GroupRef g(group, true);
    if (!g) return ZOXQM_INVALID_QUEUE_GROUP;
    if (!RemoveMember(g.get(), queue)) return ZOXQM_INVALID_QUEUE;
  }
  zoxqmQueue_RemoveGroup(queue, group);  // a destroyed queue forgot already
  return ZOXQM_OK;
}

zoxqm_status zoxqmQueueGroup_ChangeQueuePriority(zoxqmQueueGroup group, zoxqmQueue queue) {
  ZOXQM_TRACE(ZOXQM_TRACE_QGROUP, "zoxqmQueueGroup_ChangeQueuePriority(%u, %u)", group, queue);
  if (!LibraryOpen()) return ZOXQM_NOT_INITIALIZED;
  GroupRef g(group, true);
  if (!g) return ZOXQM_INVALID_QUEUE_GROUP;
  zoxqm_u32 priority = 0;
  if (_zoxqmDpa_Find(g->queues, IdItem(queue)) < 0 || !QueuePriority(queue, &priority))
    return ZOXQM_INVALID_QUEUE;
  RemoveMember(g.get(), queue);
  // Re-adding cannot need memory: the slot just freed is reused.
  InsertByPriority(g.get(), queue, priority);
  return ZOXQM_OK;
}

void _zoxqmQueueGroup_DropQueue(zoxqmQueueGroup group, zoxqmQueue queue) {
  GroupRef g(group, true);
  if (g) RemoveMember(g.get(), queue);
}

zoxqm_bool _zoxqmQueueGroup_IsEmpty(_zoxqmQueueGroup group) {
  _zoxqmDpa d = group->queues;
  for (zoxqm_u32 i = 0; i < d->nU;) {
    zoxqm_u32 n;
    {
      const QueueRef q(ItemId(d->a[i]), true);
      if (!q) {
        _zoxqmDpa_RemoveIndexOrdered(d, static_cast<zoxqm_i32>(i));
        continue;
      }
      n = _zoxqmQueue_Count(q.get());
    }
    if (n > 0) return ZOXQM_FALSE;
    ++i;
  }
  return ZOXQM_TRUE;
}

void _zoxqmQueueGroup_Signal(zoxqmQueueGroup group) {
  // Signalled under the group's lock: a dispatcher checks the members and
  // starts its wait under that lock, so a post in between is not lost.
  const GroupRef g(group, true);
  if (g) _zoxqmCondition_Signal(g->signal);
}

static void CollectGroup(void* object, void* arg) {
  _zoxqmDpa_Add(static_cast<_zoxqmDpa>(arg), IdItem(_zoxqmObjectId_GetId(object)));
}

zoxqm_u32 _zoxqmQueueGroup_DestroyAll(void) {
  _zoxqmDpa list = _zoxqmDpa_Create(32);
  if (list == nullptr) return 0;
  _zoxqmObjectIdHash_ForEach(_zoxqmObjectIdHash_ForType(ZOXQM_OBJ_QGROUP), CollectGroup, list);
  zoxqm_u32 n = 0;
  for (zoxqm_u32 i = 0; i < list->nU; ++i)
    if (zoxqmQueueGroup_Destroy(ItemId(list->a[i])) == ZOXQM_OK) ++n;
  _zoxqmDpa_Destroy(list);
  return n;
}

}  // extern "C"
