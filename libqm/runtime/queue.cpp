// Queues: creation, properties, destroy and poll queues.
//
// Design: a queue is a registered record (zoxqmid) with two ring deques of
// messages. Producers append to `events` under the queue's own lock;
// dispatchers swap that list into `consEvents` under the queue lock and the
// consumer lock and then run callbacks holding only the consumer lock, so a
// producer never waits for a callback. Posting and the limit policies are in
// queue_post.cpp; group membership bookkeeping of the queue side is here,
// the group side in qgroup.cpp.
#include "libqm/runtime/queue.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "libqm/platform/mono_wait.hpp"
#include "libqm/runtime/qgroup.h"
#include "libqm/runtime/queue_item.h"
#include "libqm/runtime/rt_lock.hpp"
#include "libqm/platform/sd_thread.h"
#include "libqm/zoxqm_open.h"
#include "libqm/runtime/obj_ref.hpp"
#include "libqm/trace.h"

using zoxqm::rt::MutexHold;
using zoxqm::rt::ObjectRef;

namespace {

const char kDefaultName[] = "zoxqmQueue";

void* IdItem(zoxqmId id) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(id));
}

void ReleaseAll(_zoxqmDpq q) {
  if (q == nullptr) return;
  while (q->nU > 0) {
    auto m = static_cast<zoxqmMsg>(_zoxqmDpq_Pop(q));
    if (m != nullptr) _zoxqmQueueItem_Release(m);
  }
}

void QueueFree(void* object) {
  auto* q = static_cast<_zoxqmQueue>(object);
  if (q->heapName) free(const_cast<char*>(q->name));
  ReleaseAll(q->events);
  ReleaseAll(q->consEvents);
  if (q->events != nullptr) _zoxqmDpq_Destroy(q->events);
  if (q->consEvents != nullptr) _zoxqmDpq_Destroy(q->consEvents);
  _zoxqmDpa_Destroy(q->groups);
  if (q->signal != nullptr) _zoxqmCondition_Destroy(q->signal);
  if (q->consLock != nullptr) _zoxqmMutex_Destroy(q->consLock);
  free(q);
}

// Makes and registers a queue; key 0 gives a new id. ZOXQM_NO_MEMORY on any
// failure.
zoxqm_status QueueMake(zoxqmQueue* out, zoxqmId key, const char* name,
                       zoxqmQueueType type) {
  auto* q = static_cast<_zoxqmQueue>(malloc(sizeof(__zoxqmQueue)));
  if (q == nullptr) return ZOXQM_NO_MEMORY;
  if (_zoxqmObjectId_CreateInBuffer(q, sizeof(*q), ZOXQM_OBJ_QUEUE,
                                    QueueFree) != ZOXQM_OK) {
    free(q);
    return ZOXQM_NO_MEMORY;
  }
  q->name = name != nullptr ? name : kDefaultName;
  q->priority = 1;
  q->qType = type;
  q->events = _zoxqmDpq_Create(16);
  q->consEvents = _zoxqmDpq_Create(16);
  bool ok = q->events != nullptr && q->consEvents != nullptr &&
            _zoxqmCondition_Create(&q->signal) == ZOXQM_OK &&
            _zoxqmMutex_Create(&q->consLock) == ZOXQM_OK;
  zoxqmId id = key;
  if (ok) {
    ok = (key == 0 ? _zoxqmObjectId_Set(q, &id)
                   : _zoxqmObjectId_SetPrivileged(q, key)) == ZOXQM_OK;
  }
  if (!ok) {
    _zoxqmObjectId_ReleaseEx(q, ZOXQM_FALSE);
    return ZOXQM_NO_MEMORY;
  }
  if (out != nullptr) *out = id;
  return ZOXQM_OK;
}

bool LibraryOpen() { return _zoxqm_IsOpen() != ZOXQM_FALSE; }

using QueueRef = ObjectRef<_zoxqmQueue, ZOXQM_OBJ_QUEUE>;

zoxqm_u32 CountLocked(_zoxqmQueue q) {
  MutexHold cons(q->consLock);
  return q->events->nU + q->consEvents->nU;
}

zoxqm_status DestroyImpl(zoxqmQueue queue, zoxqmQueueOnComplete completion,
                         void* closure) {
  if (queue == ZOXQM_DEFAULT_QUEUE && LibraryOpen()) return ZOXQM_NOT_PERMITTED;
  QueueRef q(queue, true, ZOXQM_OBJID_REMOVE_DEFER_INVALID);
  if (!q) return ZOXQM_INVALID_QUEUE;
  _zoxqmDpa groups = nullptr;
  bool runNow = false;
  {
    // Dispatchers test the invalid flag under the consumer lock, so they
    // see the queue gone and the completion stored together.
    MutexHold cons(q->consLock);
    _zoxqmObjectId_SetInvalid(q.get());
    groups = q->groups;
    q->groups = nullptr;
    _zoxqmCondition_Broadcast(q->signal);
    if (completion != nullptr) {
      if (q->callback_count == 0) {
        runNow = true;
      } else {
        q->completeCB = completion;
        q->arg = closure;
      }
    }
  }
  q.reset();
  if (groups != nullptr) {
    for (zoxqm_u32 i = 0; i < groups->nU; ++i)
      _zoxqmQueueGroup_DropQueue(
          static_cast<zoxqmQueueGroup>(reinterpret_cast<uintptr_t>(groups->a[i])),
          queue);
    _zoxqmDpa_Destroy(groups);
  }
  if (runNow) completion(queue, closure);
  return ZOXQM_OK;
}

// Queue locked. Waits while the queue is empty. ZOXQM_OK when something is
// queued; ZOXQM_TIMEOUT when the wait ended empty; ZOXQM_NOT_INITIALIZED /
// ZOXQM_INVALID_QUEUE when the library closed or the queue went meanwhile.
zoxqm_status WaitForMessages(_zoxqmQueue q, zoxqm_f64 wait) {
  double deadline = -1;
  while (CountLocked(q) == 0) {
    if (wait == 0) return ZOXQM_TIMEOUT;
    q->waiting = q->waiting + 1;
    zoxqm_status s;
    if (wait < 0) {
      s = _zoxqmObjectId_Wait(q, q->signal);
    } else {
      // The remaining time counts from the first wake that found nothing.
      const double left = deadline < 0 ? wait : deadline - zoxqm::mono::Now();
      s = left <= 0 ? ZOXQM_TIMEOUT : zoxqm::mono::TimedWait(q->signal, q->obj.lock, left);
    }
    q->waiting = q->waiting - 1;
    if (!LibraryOpen()) return ZOXQM_NOT_INITIALIZED;
    if (_zoxqmObjectId_IsInvalid(q)) return ZOXQM_INVALID_QUEUE;
    if (s == ZOXQM_TIMEOUT && CountLocked(q) == 0) return ZOXQM_TIMEOUT;
    if (wait > 0 && deadline < 0) deadline = zoxqm::mono::Now() + wait;
  }
  return ZOXQM_OK;
}

// Queue and consumer lock held: moves the posted list behind the consumer
// list so that one list holds the queue in arrival order.
void JoinLists(_zoxqmQueue q) {
  while (q->events->nU > 0) {
    void* m = _zoxqmDpq_Pop(q->events);
    if (!_zoxqmDpq_Push(q->consEvents, m)) {
      _zoxqmDpq_PushFirst(q->events, m);  // keep it; no memory to move
      break;
    }
  }
}

// A message whose event still exists and is valid.
bool EventAlive(zoxqmMsg m) {
  const zoxqmEvent id = _zoxqmQueueItem_EventId(m);
  if (id == 0) return false;
  return static_cast<bool>(ObjectRef<_zoxqmEvent, ZOXQM_OBJ_EVENT>(id, false));
}

zoxqm_status PollTake(zoxqmQueue queue, zoxqmMsg* msgs, zoxqm_u32 size,
                      zoxqm_u32* count, zoxqm_f64 wait) {
  *count = 0;
  QueueRef q(queue, true);
  if (!q) return q.status();
  if (q->qType != ZOXQM_POLLQUEUE) return ZOXQM_NOT_PERMITTED;
  const zoxqm_status s = WaitForMessages(q.get(), wait);
  if (s != ZOXQM_OK) return s;
  MutexHold cons(q->consLock);
  JoinLists(q.get());
  zoxqm_u32 n = 0;
  while (n < size && q->consEvents->nU > 0) {
    auto m = static_cast<zoxqmMsg>(_zoxqmDpq_Pop(q->consEvents));
    if (m == nullptr) continue;
    if (!EventAlive(m)) {
      _zoxqmQueueItem_Release(m);
      continue;
    }
    // Detach gives the caller a reference of its own and the queue's goes;
    // a message that is already the application's takes the queue's.
    const zoxqm_status d = _zoxqmQueueItem_Detach(m);
    if (d == ZOXQM_OK) {
      _zoxqmQueueItem_Release(m);
    } else if (d != ZOXQM_NOT_PERMITTED) {
      _zoxqmQueueItem_Release(m);
      continue;
    }
    msgs[n++] = m;
  }
  *count = n;
  return ZOXQM_OK;
}

}  // namespace

extern "C" {

zoxqm_status _zoxqmQueue_CreateInternal(zoxqmQueue* queue, zoxqmId key,
                                        const char* name) {
  return QueueMake(queue, key, name, ZOXQM_EVENTQUEUE);
}

zoxqm_status zoxqmQueue_Create(zoxqmQueue* queue) {
  if (!LibraryOpen()) return ZOXQM_NOT_INITIALIZED;
  if (queue == nullptr) return ZOXQM_INVALID_ARG;
  const zoxqm_status s = QueueMake(queue, 0, nullptr, ZOXQM_EVENTQUEUE);
  if (s == ZOXQM_OK) ZOXQM_TRACE(ZOXQM_TRACE_QUEUE, "zoxqmQueue_Create(%u)", *queue);
  return s;
}

zoxqm_status _zoxqmPollQueue_Create(zoxqmQueue* queue) {
  if (!LibraryOpen()) return ZOXQM_NOT_INITIALIZED;
  if (queue == nullptr) return ZOXQM_INVALID_ARG;
  const zoxqm_status s = QueueMake(queue, 0, nullptr, ZOXQM_POLLQUEUE);
  if (s == ZOXQM_OK) ZOXQM_TRACE(ZOXQM_TRACE_QUEUE, "zoxqmQueue_CreateSynchronous(%u)", *queue);
  return s;
}

zoxqm_status zoxqmQueue_DestroyEx(zoxqmQueue queue,
                                  zoxqmQueueOnComplete completion,
                                  const void* closure) {
  ZOXQM_TRACE(ZOXQM_TRACE_QUEUE, "zoxqmQueue_DestroyEx(%u, %p, %p)", queue, reinterpret_cast<void*>(completion), closure);
  return DestroyImpl(queue, completion, const_cast<void*>(closure));
}

zoxqm_status _zoxqmPollQueue_Destroy(zoxqmQueue queue) {
  return DestroyImpl(queue, nullptr, nullptr);
}

zoxqm_status zoxqmQueue_GetCount(zoxqmQueue queue, zoxqm_u32* count) {
  ZOXQM_TRACE(ZOXQM_TRACE_QUEUE, "zoxqmQueue_GetCount(%u, %p)", queue, static_cast<void*>(count));
  if (count == nullptr) return ZOXQM_INVALID_ARG;
  QueueRef q(queue, true);
  if (!q) return ZOXQM_INVALID_QUEUE;
  *count = CountLocked(q.get());
  return ZOXQM_OK;
}

zoxqm_status _zoxqmPollQueue_GetCount(zoxqmQueue queue, zoxqm_u32* count) {
  return zoxqmQueue_GetCount(queue, count);
}

zoxqm_status zoxqmQueue_SetLimitPolicy(zoxqmQueue queue,
                                       zoxqmQueueLimitPolicy policy,
                                       zoxqm_u32 maxEvents,
                                       zoxqm_u32 discardAmount) {
  ZOXQM_TRACE(ZOXQM_TRACE_QUEUE, "zoxqmQueue_SetLimitPolicy(%u, %u, %u, %u)", queue, static_cast<unsigned>(policy), maxEvents, discardAmount);
  if (policy != ZOXQMQUEUE_DISCARD_NONE &&
      (maxEvents == 0 || maxEvents < discardAmount))
    return ZOXQM_ARG_CONFLICT;
  if (policy == ZOXQMQUEUE_DISCARD_NEW && discardAmount != 1)
    return ZOXQM_ARG_CONFLICT;
  if (policy == ZOXQMQUEUE_DISCARD_NONE && (maxEvents != 0 || discardAmount != 0))
    return ZOXQM_ARG_CONFLICT;
  if (queue == ZOXQM_DEFAULT_QUEUE) return ZOXQM_NOT_PERMITTED;
  QueueRef q(queue, true);
  if (!q) return ZOXQM_INVALID_QUEUE;
  if (q->qType == ZOXQM_POLLQUEUE) return ZOXQM_NOT_PERMITTED;
  q->policy = policy;
  q->maxEvents = maxEvents;
  q->discardAmount = discardAmount;
  if (policy != ZOXQMQUEUE_DISCARD_NONE && CountLocked(q.get()) > maxEvents)
    _zoxqmQueue_DiscardEvents(q.get());
  return ZOXQM_OK;
}

zoxqm_status zoxqmQueue_GetLimitPolicy(zoxqmQueue queue,
                                       zoxqmQueueLimitPolicy* policy,
                                       zoxqm_u32* maxEvents,
                                       zoxqm_u32* discardAmount) {
  ZOXQM_TRACE(ZOXQM_TRACE_QUEUE, "zoxqmQueue_GetLimitPolicy(%u, %p, %p, %p)", queue, static_cast<void*>(policy), static_cast<void*>(maxEvents), static_cast<void*>(discardAmount));
  if (policy == nullptr || maxEvents == nullptr || discardAmount == nullptr)
    return ZOXQM_INVALID_ARG;
  QueueRef q(queue, true);
  if (!q) return ZOXQM_INVALID_QUEUE;
  *policy = q->policy;
  *maxEvents = q->maxEvents;
  *discardAmount = q->discardAmount;
  return ZOXQM_OK;
}

zoxqm_status zoxqmQueue_SetPriority(zoxqmQueue queue, zoxqm_u32 priority) {
  ZOXQM_TRACE(ZOXQM_TRACE_QUEUE, "zoxqmQueue_SetPriority(%u, %u)", queue, priority);
  _zoxqmDpa groups = nullptr;
  {
    QueueRef q(queue, true);
    if (!q) return ZOXQM_INVALID_QUEUE;
    if (q->priority == priority) return ZOXQM_OK;
    q->priority = priority;
    if (q->groups != nullptr) groups = _zoxqmDpa_Copy(q->groups);
  }
  // Re-sorting takes each group's lock, which comes before a queue's lock.
  if (groups != nullptr) {
    for (zoxqm_u32 i = 0; i < groups->nU; ++i)
      zoxqmQueueGroup_ChangeQueuePriority(
          static_cast<zoxqmQueueGroup>(reinterpret_cast<uintptr_t>(groups->a[i])),
          queue);
    _zoxqmDpa_Destroy(groups);
  }
  return ZOXQM_OK;
}

zoxqm_status zoxqmQueue_GetPriority(zoxqmQueue queue, zoxqm_u32* priority) {
  ZOXQM_TRACE(ZOXQM_TRACE_QUEUE, "zoxqmQueue_GetPriority(%u, %p)", queue, static_cast<void*>(priority));
  if (priority == nullptr) return ZOXQM_INVALID_ARG;
  QueueRef q(queue, true);
  if (!q) return ZOXQM_INVALID_QUEUE;
  *priority = q->priority;
  return ZOXQM_OK;
}

zoxqm_status zoxqmQueue_SetName(zoxqmQueue queue, const char* name) {
  ZOXQM_TRACE(ZOXQM_TRACE_QUEUE, "zoxqmQueue_SetName(%u, \"%s\")", queue, ZOXQM_TRACE_STR(name));
  if (name == nullptr) return ZOXQM_INVALID_ARG;
  QueueRef q(queue, true);
  if (!q) return ZOXQM_INVALID_QUEUE;
  char* copy = strdup(name);
  if (copy == nullptr) return ZOXQM_NO_MEMORY;
  if (q->heapName) free(const_cast<char*>(q->name));
  q->name = copy;
  q->heapName = ZOXQM_TRUE;
  return ZOXQM_OK;
}

zoxqm_status zoxqmQueue_GetName(zoxqmQueue queue, const char** name) {
  ZOXQM_TRACE(ZOXQM_TRACE_QUEUE, "zoxqmQueue_GetName(%u, %p)", queue, static_cast<void*>(name));
  if (name == nullptr) return ZOXQM_INVALID_ARG;
  QueueRef q(queue, true);
  if (!q) return ZOXQM_INVALID_QUEUE;
  *name = q->name;
  return ZOXQM_OK;
}

zoxqm_status zoxqmQueue_SetHook(zoxqmQueue queue, zoxqmQueueHook hook,
                                const void* closure) {
  ZOXQM_TRACE(ZOXQM_TRACE_QUEUE, "zoxqmQueue_SetHook(%u, %p, %p)", queue, reinterpret_cast<void*>(hook), closure);
  QueueRef q(queue, true);
  if (!q) return ZOXQM_INVALID_QUEUE;
  if (q->qType == ZOXQM_POLLQUEUE) return ZOXQM_NOT_PERMITTED;
  q->hook = hook;
  q->hook_arg = const_cast<void*>(closure);
  return ZOXQM_OK;
}

zoxqm_status zoxqmQueue_GetHook(zoxqmQueue queue, zoxqmQueueHook* hook) {
  ZOXQM_TRACE(ZOXQM_TRACE_QUEUE, "zoxqmQueue_GetHook(%u, %p)", queue, static_cast<void*>(hook));
  if (hook == nullptr) return ZOXQM_INVALID_ARG;
  QueueRef q(queue, true);
  if (!q) return ZOXQM_INVALID_QUEUE;
  if (q->qType == ZOXQM_POLLQUEUE) return ZOXQM_NOT_PERMITTED;
  *hook = q->hook;
  return ZOXQM_OK;
}

zoxqm_status zoxqmQueue_AddGroup(zoxqmQueue queue, zoxqmQueueGroup group) {
  ZOXQM_TRACE(ZOXQM_TRACE_QUEUE, "zoxqmQueue_AddGroup(%u, %u)", queue, group);
  QueueRef q(queue, true);
  if (!q) return ZOXQM_INVALID_QUEUE;
  if (q->qType == ZOXQM_POLLQUEUE) return ZOXQM_NOT_PERMITTED;
  if (q->groups == nullptr) {
    q->groups = _zoxqmDpa_Create(2);
    if (q->groups == nullptr) return ZOXQM_NO_MEMORY;
  }
  if (_zoxqmDpa_Find(q->groups, IdItem(group)) >= 0) return ZOXQM_OK;
  return _zoxqmDpa_Add(q->groups, IdItem(group)) ? ZOXQM_OK : ZOXQM_NO_MEMORY;
}

zoxqm_status zoxqmQueue_RemoveGroup(zoxqmQueue queue, zoxqmQueueGroup group) {
  ZOXQM_TRACE(ZOXQM_TRACE_QUEUE, "zoxqmQueue_RemoveGroup(%u, %u)", queue, group);
  QueueRef q(queue, true);
  if (!q) return ZOXQM_INVALID_QUEUE;
  if (q->groups == nullptr || _zoxqmDpa_Remove(q->groups, IdItem(group)) < 0)
    return ZOXQM_INVALID_QUEUE_GROUP;
  return ZOXQM_OK;
}

zoxqm_status _zoxqmPollQueue_GetNMessages(zoxqmQueue queue, zoxqmMsg* msgs,
                                          zoxqm_u32 size, zoxqm_u32* count,
                                          zoxqm_f64 wait) {
  if (msgs == nullptr || count == nullptr) return ZOXQM_INVALID_ARG;
  return PollTake(queue, msgs, size, count, wait);
}

zoxqm_status _zoxqmPollQueue_GetOneMessage(zoxqmQueue queue, zoxqmMsg* msg,
                                           zoxqm_f64 wait) {
  if (msg == nullptr) return ZOXQM_INVALID_ARG;
  *msg = nullptr;
  zoxqm_u32 n = 0;
  return PollTake(queue, msg, 1, &n, wait);
}

}  // extern "C"
