// Queues: creation, properties, destroy and poll queues.
//
// Design: a queue is a registered record (zoxqmid) with a posted stack that
// producers push onto (linked through the messages, one compare-and-swap)
// and a consumer list (`consEvents`, a ring deque) that consumers fill by
// taking the whole stack at once under the consumer lock and then work on
// under that lock alone, so a producer never waits for a callback or a
// consumer. Posting and the limit policies are in queue_post.cpp; group
// membership bookkeeping of the queue side is here, the group side in
// qgroup.cpp.
#include "libqm/runtime/queue.h"

#include <errno.h>
#include <sched.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "libqm/platform/mono_wait.hpp"
#include "libqm/platform/sd_thread.h"
#include "libqm/runtime/evm.h"
#include "libqm/runtime/obj_ref.hpp"
#include "libqm/runtime/open_state.h"
#include "libqm/runtime/qgroup.h"
#include "libqm/runtime/queue_item.h"
#include "libqm/runtime/rt_lock.hpp"
#include "libqm/trace.h"

using zoxqm::rt::MutexHold;
using zoxqm::rt::ObjectRef;

namespace {

const char kDefaultName[] = "zoxqmQueue";

void* IdItem(zoxqmId id) { return reinterpret_cast<void*>(static_cast<uintptr_t>(id)); }

void ReleaseChain(zoxqmMsg m) {
  while (m != nullptr) {
    const zoxqmMsg next = _zoxqmQueueItem_Next(m);
    _zoxqmQueueItem_Release(m);
    m = next;
  }
}

// Turns the last n items of the ring round, in place.
void ReverseLast(_zoxqmDpq q, zoxqm_u32 n) {
  zoxqm_u32 lo = (q->tail - n + 1) & q->wMask;
  zoxqm_u32 hi = q->tail;
  for (zoxqm_u32 i = 0; i < n / 2; ++i) {
    void* t = q->a[lo];
    q->a[lo] = q->a[hi];
    q->a[hi] = t;
    lo = (lo + 1) & q->wMask;
    hi = (hi - 1) & q->wMask;
  }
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
  ReleaseAll(q->consEvents);
  ReleaseChain(q->consChain);
  ReleaseChain(q->postTop);
  if (q->consEvents != nullptr) _zoxqmDpq_Destroy(q->consEvents);
  _zoxqmDpa_Destroy(q->groups);
  if (q->signal != nullptr) _zoxqmCondition_Destroy(q->signal);
  if (q->consLock != nullptr) _zoxqmMutex_Destroy(q->consLock);
  if (q->pollWake >= 0) close(q->pollWake);
  free(q);
}

// Makes and registers a queue; key 0 gives a new id. ZOXQM_NO_MEMORY on any
// failure.
zoxqm_status QueueMake(zoxqmQueue* out, zoxqmId key, const char* name, zoxqmQueueType type) {
  // Line-aligned, so that the posting and dispatching sides' fields fall
  // on the lines laid out for them.
  static_assert(offsetof(__zoxqmQueue, postTop) % 64 == 0);
  static_assert(offsetof(__zoxqmQueue, inflight) % 64 == 0);
  static_assert(offsetof(__zoxqmQueue, waiting) % 64 == 0);
  constexpr size_t kSize = (sizeof(__zoxqmQueue) + 63) / 64 * 64;
  auto* q = static_cast<_zoxqmQueue>(aligned_alloc(64, kSize));
  if (q == nullptr) return ZOXQM_NO_MEMORY;
  if (_zoxqmObjectId_CreateInBuffer(q, sizeof(*q), ZOXQM_OBJ_QUEUE, QueueFree) != ZOXQM_OK) {
    free(q);
    return ZOXQM_NO_MEMORY;
  }
  q->name = name != nullptr ? name : kDefaultName;
  q->pollWake = -1;
  q->priority = 1;
  q->qType = type;
  q->fastPost = type == ZOXQM_EVENTQUEUE && key != 2 && key != 3 ? 1u : 0u;
  q->consEvents = _zoxqmDpq_Create(16);
  bool ok = q->consEvents != nullptr && _zoxqmCondition_Create(&q->signal) == ZOXQM_OK &&
            _zoxqmMutex_Create(&q->consLock) == ZOXQM_OK;
  zoxqmId id = key;
  if (ok) {
    ok = (key == 0 ? _zoxqmObjectId_Set(q, &id) : _zoxqmObjectId_SetPrivileged(q, key)) == ZOXQM_OK;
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

zoxqm_u32 CountLocked(_zoxqmQueue q) { return _zoxqmQueue_Count(q); }

zoxqm_status DestroyImpl(zoxqmQueue queue, zoxqmQueueOnComplete completion, void* closure) {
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
    _zoxqmQueue_WakeAll(q.get());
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
          static_cast<zoxqmQueueGroup>(reinterpret_cast<uintptr_t>(groups->a[i])), queue);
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
    __atomic_store_n(&q->waiting, q->waiting + 1, __ATOMIC_SEQ_CST);
    zoxqm_status s;
    if (wait < 0) {
      s = _zoxqmObjectId_Wait(q, q->signal);
    } else {
      // The remaining time counts from the first wake that found nothing.
      const double left = deadline < 0 ? wait : deadline - zoxqm::mono::Now();
      s = left <= 0 ? ZOXQM_TIMEOUT : zoxqm::mono::TimedWait(q->signal, q->obj.lock, left);
    }
    __atomic_store_n(&q->waiting, q->waiting - 1, __ATOMIC_SEQ_CST);
    if (!LibraryOpen()) return ZOXQM_NOT_INITIALIZED;
    if (_zoxqmObjectId_IsInvalid(q)) return ZOXQM_INVALID_QUEUE;
    if (s == ZOXQM_TIMEOUT && CountLocked(q) == 0) return ZOXQM_TIMEOUT;
    if (wait > 0 && deadline < 0) deadline = zoxqm::mono::Now() + wait;
  }
  return ZOXQM_OK;
}

// A message whose event still exists and is valid.
bool EventAlive(zoxqmMsg m) {
  const zoxqmEvent id = _zoxqmQueueItem_EventId(m);
  if (id == 0) return false;
  return static_cast<bool>(ObjectRef<_zoxqmEvent, ZOXQM_OBJ_EVENT>(id, false));
}

zoxqm_status PollTake(zoxqmQueue queue, zoxqmMsg* msgs, zoxqm_u32 size, zoxqm_u32* count,
                      zoxqm_f64 wait) {
  *count = 0;
  QueueRef q(queue, true);
  if (!q) return q.status();
  if (q->qType != ZOXQM_POLLQUEUE) return ZOXQM_NOT_PERMITTED;
  const zoxqm_status s = WaitForMessages(q.get(), wait);
  if (s != ZOXQM_OK) return s;
  MutexHold cons(q->consLock);
  _zoxqmQueue_TakePosted(q.get());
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

void _zoxqmQueue_TakePosted(_zoxqmQueue q) {
  // A chain left over when the list could not grow goes first.
  if (q->consChain == nullptr) {
    // Looked at first: an exchange on an empty stack would take its line
    // from the poster for nothing.
    if (__atomic_load_n(&q->postTop, __ATOMIC_RELAXED) == nullptr) return;
    zoxqmMsg top = __atomic_exchange_n(&q->postTop, nullptr, __ATOMIC_ACQUIRE);
    // The stack holds the newest first. Its pointers go to the consumer
    // list as they come and are turned round there: each message is read
    // once and written never, where reversing the links wrote every one
    // and the move to the list read it again, a miss each for a long
    // backlog.
    zoxqm_u32 n = 0;
    if (_zoxqmQueueItem_AppendChain(top, q->consEvents, &n)) {
      ReverseLast(q->consEvents, n);
      return;
    }
    // The list could not grow: it is left as it was, and the chain,
    // turned round into arrival order, waits for the next call.
    for (zoxqm_u32 i = 0; i < n; ++i) _zoxqmDpq_PopLast(q->consEvents);
    q->consChain = _zoxqmQueueItem_Reverse(top, &n);
    q->consChainN = n;
  }
  zoxqmMsg m = q->consChain;
  while (m != nullptr) {
    const zoxqmMsg next = _zoxqmQueueItem_Next(m);
    if (!_zoxqmDpq_Push(q->consEvents, m)) break;  // kept for the next call
    m = next;
    --q->consChainN;
  }
  q->consChain = m;
}

zoxqm_u32 _zoxqmQueue_Count(_zoxqmQueue q) {
  MutexHold cons(q->consLock);
  _zoxqmQueue_TakePosted(q);
  return q->consEvents->nU + q->consChainN;
}

zoxqm_bool _zoxqmQueue_HasPosted(_zoxqmQueue q) {
  return __atomic_load_n(&q->postTop, __ATOMIC_SEQ_CST) != nullptr ? ZOXQM_TRUE : ZOXQM_FALSE;
}

namespace {
// The queue whose direct wait the calling thread is in: what it posts
// there itself needs no wake.
thread_local _zoxqmQueue tl_pollWaitingOn = nullptr;

}  // namespace

// The thread in the direct wait (or the IO or timer thread in its wait),
// if any: its descriptor stays open as long as the queue record.
void _zoxqmQueue_KickPollWaiter(_zoxqmQueue q) {
  if (__atomic_load_n(&q->pollWaiter, __ATOMIC_SEQ_CST) == 0 || tl_pollWaitingOn == q) return;
  const int fd = __atomic_load_n(&q->pollWake, __ATOMIC_RELAXED);
  if (fd < 0) return;
  // Written already and not yet read: the waiter wakes, clears the mark
  // and then looks at the posted stack, which holds this post.
  if (__atomic_exchange_n(&q->kicked, 1u, __ATOMIC_SEQ_CST) != 0) return;
  const uint64_t one = 1;
  while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void _zoxqmQueue_SetPollWaiting(_zoxqmQueue q) { tl_pollWaitingOn = q; }

void _zoxqmQueue_WakeN(_zoxqmQueue q, zoxqm_u32 n) {
  if (n == 0) return;
  for (zoxqm_u32 i = 0; i < n; ++i) _zoxqmCondition_Signal(q->signal);
  _zoxqmQueue_KickPollWaiter(q);
}

void _zoxqmQueue_WakeAll(_zoxqmQueue q) {
  _zoxqmCondition_Broadcast(q->signal);
  _zoxqmQueue_KickPollWaiter(q);
}

void _zoxqmQueue_UpdateFastPost(_zoxqmQueue q) {
  const zoxqmId id = q->obj.id;
  const bool fast = q->qType == ZOXQM_EVENTQUEUE && id != 2 && id != 3 &&
                    q->policy == ZOXQMQUEUE_DISCARD_NONE && q->hook == nullptr &&
                    (q->groups == nullptr || q->groups->nU == 0);
  __atomic_store_n(&q->fastPost, fast ? 1u : 0u, __ATOMIC_SEQ_CST);
  if (fast) return;
  // Posters that saw the old value finish their push before the caller
  // counts or discards; they hold no lock of the queue meanwhile.
  for (zoxqm_u32 i = 0; __atomic_load_n(&q->inflight, __ATOMIC_SEQ_CST) != 0; ++i) {
    if (i < 64)
      __builtin_ia32_pause();
    else
      sched_yield();
  }
}

zoxqm_status _zoxqmQueue_CreateInternal(zoxqmQueue* queue, zoxqmId key, const char* name) {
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

zoxqm_status zoxqmQueue_DestroyEx(zoxqmQueue queue, zoxqmQueueOnComplete completion,
                                  const void* closure) {
  ZOXQM_TRACE(ZOXQM_TRACE_QUEUE, "zoxqmQueue_DestroyEx(%u, %p, %p)", queue,
              reinterpret_cast<void*>(completion), closure);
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

zoxqm_status _zoxqmQueue_WatchOwnIO(zoxqmQueue queue) {
  if (queue == ZOXQM_EVM_IO_QUEUE || queue == ZOXQM_EVM_TIMER_QUEUE) return ZOXQM_INVALID_QUEUE;
  QueueRef q(queue, true);
  if (!q || q->qType != ZOXQM_EVENTQUEUE) return ZOXQM_INVALID_QUEUE;
  __atomic_store_n(&q->ownIoWatch, 1u, __ATOMIC_RELEASE);
  // A dispatcher asleep on the condition takes the direct wait at its next
  // wait; waking it now makes that at once.
  _zoxqmQueue_WakeAll(q.get());
  return ZOXQM_OK;
}

zoxqm_status zoxqmQueue_SetLimitPolicy(zoxqmQueue queue, zoxqmQueueLimitPolicy policy,
                                       zoxqm_u32 maxEvents, zoxqm_u32 discardAmount) {
  ZOXQM_TRACE(ZOXQM_TRACE_QUEUE, "zoxqmQueue_SetLimitPolicy(%u, %u, %u, %u)", queue,
              static_cast<unsigned>(policy), maxEvents, discardAmount);
  if (policy != ZOXQMQUEUE_DISCARD_NONE && (maxEvents == 0 || maxEvents < discardAmount))
    return ZOXQM_ARG_CONFLICT;
  if (policy == ZOXQMQUEUE_DISCARD_NEW && discardAmount != 1) return ZOXQM_ARG_CONFLICT;
  if (policy == ZOXQMQUEUE_DISCARD_NONE && (maxEvents != 0 || discardAmount != 0))
    return ZOXQM_ARG_CONFLICT;
  if (queue == ZOXQM_DEFAULT_QUEUE) return ZOXQM_NOT_PERMITTED;
  QueueRef q(queue, true);
  if (!q) return ZOXQM_INVALID_QUEUE;
  if (q->qType == ZOXQM_POLLQUEUE) return ZOXQM_NOT_PERMITTED;
  q->policy = policy;
  q->maxEvents = maxEvents;
  q->discardAmount = discardAmount;
  _zoxqmQueue_UpdateFastPost(q.get());
  if (policy != ZOXQMQUEUE_DISCARD_NONE && CountLocked(q.get()) > maxEvents)
    _zoxqmQueue_DiscardEvents(q.get());
  return ZOXQM_OK;
}

zoxqm_status zoxqmQueue_GetLimitPolicy(zoxqmQueue queue, zoxqmQueueLimitPolicy* policy,
                                       zoxqm_u32* maxEvents, zoxqm_u32* discardAmount) {
  ZOXQM_TRACE(ZOXQM_TRACE_QUEUE, "zoxqmQueue_GetLimitPolicy(%u, %p, %p, %p)", queue,
              static_cast<void*>(policy), static_cast<void*>(maxEvents),
              static_cast<void*>(discardAmount));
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
          static_cast<zoxqmQueueGroup>(reinterpret_cast<uintptr_t>(groups->a[i])), queue);
    _zoxqmDpa_Destroy(groups);
  }
  return ZOXQM_OK;
}

zoxqm_status zoxqmQueue_GetPriority(zoxqmQueue queue, zoxqm_u32* priority) {
  ZOXQM_TRACE(ZOXQM_TRACE_QUEUE, "zoxqmQueue_GetPriority(%u, %p)", queue,
              static_cast<void*>(priority));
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

zoxqm_status zoxqmQueue_SetHook(zoxqmQueue queue, zoxqmQueueHook hook, const void* closure) {
  ZOXQM_TRACE(ZOXQM_TRACE_QUEUE, "zoxqmQueue_SetHook(%u, %p, %p)", queue,
              reinterpret_cast<void*>(hook), closure);
  QueueRef q(queue, true);
  if (!q) return ZOXQM_INVALID_QUEUE;
  if (q->qType == ZOXQM_POLLQUEUE) return ZOXQM_NOT_PERMITTED;
  q->hook = hook;
  q->hook_arg = const_cast<void*>(closure);
  _zoxqmQueue_UpdateFastPost(q.get());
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
  if (!_zoxqmDpa_Add(q->groups, IdItem(group))) return ZOXQM_NO_MEMORY;
  _zoxqmQueue_UpdateFastPost(q.get());
  return ZOXQM_OK;
}

zoxqm_status zoxqmQueue_RemoveGroup(zoxqmQueue queue, zoxqmQueueGroup group) {
  ZOXQM_TRACE(ZOXQM_TRACE_QUEUE, "zoxqmQueue_RemoveGroup(%u, %u)", queue, group);
  QueueRef q(queue, true);
  if (!q) return ZOXQM_INVALID_QUEUE;
  if (q->groups == nullptr || _zoxqmDpa_Remove(q->groups, IdItem(group)) < 0)
    return ZOXQM_INVALID_QUEUE_GROUP;
  _zoxqmQueue_UpdateFastPost(q.get());
  return ZOXQM_OK;
}

zoxqm_status _zoxqmPollQueue_GetNMessages(zoxqmQueue queue, zoxqmMsg* msgs, zoxqm_u32 size,
                                          zoxqm_u32* count, zoxqm_f64 wait) {
  if (msgs == nullptr || count == nullptr) return ZOXQM_INVALID_ARG;
  return PollTake(queue, msgs, size, count, wait);
}

zoxqm_status _zoxqmPollQueue_GetOneMessage(zoxqmQueue queue, zoxqmMsg* msg, zoxqm_f64 wait) {
  if (msg == nullptr) return ZOXQM_INVALID_ARG;
  *msg = nullptr;
  zoxqm_u32 n = 0;
  return PollTake(queue, msg, 1, &n, wait);
}

}  // extern "C"
