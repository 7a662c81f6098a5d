// Dispatcher threads: a library thread dispatching one queue or queue group
// until it is destroyed or one of its waits passes idle.
//
// Stopping never waits for a time-out: destroy stores the dispatchable's id
// in the dispatcher's dispatchableToWakeup, which the thread's dispatch
// calls see through a thread-local slot, and broadcasts the queue's or
// group's condition under its lock. A destroy from the dispatcher's own
// callback detaches the thread instead of joining it. The ending thread
// sends the exit advisory with its status.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libqm/lib_hooks.h"
#include "libqm/runtime/disp.h"
#include "libqm/runtime/obj_ref.hpp"
#include "libqm/runtime/open_state.h"
#include "libqm/runtime/qgroup.h"
#include "libqm/runtime/queue.h"
#include "libqm/runtime/rt_lock.hpp"
#include "libqm/trace.h"
#include "libqm/zoxqm.h"

using zoxqm::rt::MutexHold;

namespace {

const char kDefaultName[] = "dispatcher";
const char kExitPrefix[] = "DISPATCHER.THREAD_EXITED.";
// Longest advisory name the subject form allows.
constexpr size_t kMaxAdvisoryName = 254;

_zoxqmDispatcherExitAdvisorySender g_exitSender = nullptr;

bool LibraryOpen() { return _zoxqm_IsOpen() != ZOXQM_FALSE; }

void DispatcherFree(void* object) {
  auto* d = static_cast<_zoxqmDispatcher>(object);
  if (d->thr != nullptr) {
    // Nobody joined it: the thread has finished its work (it held a
    // reference until then), so let the system reap it.
    if (!d->joinClaimed) _zoxqmThread_Detach(d->thr);
    _zoxqmThread_Destroy(d->thr);
  }
  if (d->endedCond != nullptr) _zoxqmCondition_Destroy(d->endedCond);
  free(d->name);
  free(d);
}

void SendExitAdvisory(_zoxqmDispatcher d, zoxqm_status status) {
  _zoxqmDispatcherExitAdvisorySender fn = __atomic_load_n(&g_exitSender, __ATOMIC_ACQUIRE);
  if (fn == nullptr) return;
  char name[kMaxAdvisoryName + 1];
  {
    MutexHold lock(d->obj.lock);
    snprintf(name, sizeof name, "%s%s", kExitPrefix, d->name != nullptr ? d->name : kDefaultName);
  }
  fn(name, static_cast<zoxqm_u32>(status), zoxqmStatus_GetText(status));
}

// Checked once per dispatch loop: the record's invalid flag is atomic, so
// the loop reads it without taking the record's lock, which destroy and the
// queries also take.
bool Destroyed(_zoxqmDispatcher d) { return _zoxqmObjectId_IsInvalid(d) != 0; }

// The thread holds a reference of its own from creation.
void* Run(void* arg) {
  if (const QmLibraryHooks* hooks = qmlibHooks(); hooks != nullptr && hooks->threadStart)
    hooks->threadStart();
  auto* d = static_cast<_zoxqmDispatcher>(arg);
  _zoxqmDispatchable_SetThreadKey(const_cast<zoxqm_u32*>(&d->dispatchableToWakeup));
  zoxqm_status status = ZOXQM_OK;
  // A queue is looked up once and referenced for the thread's life instead
  // of per dispatch call: the id table's lock and the record's count are
  // what the publishing threads take too. A destroyed queue still ends the
  // loop with ZOXQM_INVALID_QUEUE, from the dispatch's own check of the
  // record.
  zoxqm::rt::ObjectRef<_zoxqmQueue, ZOXQM_OBJ_QUEUE> q;
  _zoxqmDispatchCache cache = {nullptr, 0};
  if (d->is_queue) {
    q = decltype(q)(d->dispatchable, false);
    if (q && q->qType == ZOXQM_POLLQUEUE) q.reset();  // fetched, never dispatched
  }
  for (;;) {
    if (Destroyed(d)) break;
    if (!d->is_queue)
      status = zoxqmQueueGroup_TimedDispatch(d->dispatchable, d->timeout);
    else if (_zoxqm_IsOpen() == ZOXQM_FALSE)
      status = ZOXQM_NOT_INITIALIZED;
    else
      status = q ? _zoxqmQueue_DispatchCached(q.get(), d->timeout, ZOXQM_TRUE, &cache)
                 : ZOXQM_INVALID_QUEUE;
    if (status != ZOXQM_OK) break;
  }
  _zoxqmDispatchCache_Clear(&cache);
  q.reset();
  if (Destroyed(d)) status = ZOXQM_INVALID_DISPATCHER;
  SendExitAdvisory(d, status);
  _zoxqmDispatchable_SetThreadKey(nullptr);
  {
    MutexHold lock(d->obj.lock);
    d->ended = ZOXQM_TRUE;
    _zoxqmCondition_Broadcast(d->endedCond);
  }
  _zoxqmObjectId_ReleaseEx(d, ZOXQM_FALSE);
  return nullptr;
}

// Waits (record unlocked on entry) until the thread has ended: joins it
// when nobody else has claimed that, else waits for its end mark.
void WaitForEnd(_zoxqmDispatcher d) {
  bool join = false;
  {
    MutexHold lock(d->obj.lock);
    if (!d->joinClaimed) {
      d->joinClaimed = ZOXQM_TRUE;
      join = true;
    }
  }
  if (join) {
    _zoxqmThread_Join(d->thr);
    return;
  }
  MutexHold lock(d->obj.lock);
  while (!d->ended) (void)_zoxqmObjectId_Wait(d, d->endedCond);  // the loop tests again
}

zoxqm_status Lookup(zoxqmDispatcher id, _zoxqmDispatcher* out, int remove) {
  void* p = nullptr;
  if (_zoxqmObjectId_GetEx(id, ZOXQM_OBJ_DISPATCHER, &p, remove ? ZOXQM_TRUE : ZOXQM_FALSE,
                           remove) != ZOXQM_OK)
    return ZOXQM_INVALID_DISPATCHER;
  *out = static_cast<_zoxqmDispatcher>(p);
  return ZOXQM_OK;
}

void CollectId(void* object, void* arg) {
  _zoxqmDpa_Add(static_cast<_zoxqmDpa>(arg),
                reinterpret_cast<void*>(static_cast<uintptr_t>(_zoxqmObjectId_GetId(object))));
}

}  // namespace

extern "C" {

void _zoxqmDispatcher_SetExitAdvisorySender(_zoxqmDispatcherExitAdvisorySender fn) {
  __atomic_store_n(&g_exitSender, fn, __ATOMIC_RELEASE);
}

// Creation without the open-library check (library open makes the work
// queue's dispatcher before it counts as open).
static zoxqm_status CreateImpl(zoxqmDispatcher* dispatcher, zoxqmDispatchable dispatchable,
                               zoxqm_f64 timeout) {
  if (dispatcher == nullptr) return ZOXQM_INVALID_ARG;
  bool isQueue = _zoxqmObjectId_Verify(dispatchable, ZOXQM_OBJ_QUEUE) == ZOXQM_OK;
  if (!isQueue && _zoxqmObjectId_Verify(dispatchable, ZOXQM_OBJ_QGROUP) != ZOXQM_OK)
    return ZOXQM_INVALID_ARG;
  auto* d = static_cast<_zoxqmDispatcher>(malloc(sizeof(__zoxqmDispatcher)));
  if (d == nullptr) return ZOXQM_NO_MEMORY;
  if (_zoxqmObjectId_CreateInBuffer(d, sizeof(*d), ZOXQM_OBJ_DISPATCHER, DispatcherFree) !=
      ZOXQM_OK) {
    free(d);
    return ZOXQM_NO_MEMORY;
  }
  d->dispatchable = dispatchable;
  d->timeout = timeout;
  d->is_queue = isQueue ? ZOXQM_TRUE : ZOXQM_FALSE;
  zoxqmId id = 0;
  if (_zoxqmCondition_Create(&d->endedCond) != ZOXQM_OK || _zoxqmObjectId_Set(d, &id) != ZOXQM_OK) {
    _zoxqmObjectId_ReleaseEx(d, ZOXQM_FALSE);
    return ZOXQM_NO_MEMORY;
  }
  _zoxqmObjectId_Retain(d);  // the thread's
  // The record is locked so that the thread sees `thr` set.
  zoxqm_status s;
  {
    MutexHold lock(d->obj.lock);
    s = _zoxqmThread_Create(&d->thr, Run, d);
  }
  if (s != ZOXQM_OK) {
    d->thr = nullptr;
    (void)_zoxqmObjectId_RemoveObject(d);  // a racing destroy may have taken it out
    _zoxqmObjectId_ReleaseEx(d, ZOXQM_FALSE);
    _zoxqmObjectId_ReleaseEx(d, ZOXQM_FALSE);
    return ZOXQM_NO_MEMORY;
  }
  *dispatcher = id;
  return ZOXQM_OK;
}

zoxqm_status zoxqmDispatcher_CreateEx(zoxqmDispatcher* dispatcher, zoxqmDispatchable dispatchable,
                                      zoxqm_f64 timeout) {
  if (!LibraryOpen()) return ZOXQM_NOT_INITIALIZED;
  const zoxqm_status s = CreateImpl(dispatcher, dispatchable, timeout);
  if (s == ZOXQM_OK)
    ZOXQM_TRACE(ZOXQM_TRACE_DISP, "zoxqmDispatcher_CreateEx(%u, %u, %f)", *dispatcher, dispatchable,
                timeout);
  return s;
}

zoxqm_status zoxqmDispatcher_Destroy(zoxqmDispatcher dispatcher) {
  ZOXQM_TRACE(ZOXQM_TRACE_DISP, "zoxqmDispatcher_Destroy(%u)", dispatcher);
  _zoxqmDispatcher d = nullptr;
  if (Lookup(dispatcher, &d, ZOXQM_OBJID_REMOVE) != ZOXQM_OK) return ZOXQM_INVALID_DISPATCHER;
  __atomic_store_n(&d->dispatchableToWakeup, d->dispatchable, __ATOMIC_RELEASE);
  const bool own = _zoxqmThread_IsCurrentThread(d->thr) != 0;
  if (own) d->joinClaimed = ZOXQM_TRUE;
  const zoxqmDispatchable target = d->dispatchable;
  _zoxqmObjectId_Unlock(d);
  (void)_zoxqmDispatchable_Signal(target);  // a queue already gone wakes nobody
  if (own)
    _zoxqmThread_Detach(d->thr);  // the callback returns, then the thread ends
  else
    WaitForEnd(d);
  _zoxqmObjectId_ReleaseEx(d, ZOXQM_FALSE);
  return ZOXQM_OK;
}

zoxqm_status zoxqmDispatcher_Join(zoxqmDispatcher dispatcher) {
  ZOXQM_TRACE(ZOXQM_TRACE_DISP, "zoxqmDispatcher_Join(%u)", dispatcher);
  _zoxqmDispatcher d = nullptr;
  if (Lookup(dispatcher, &d, 0) != ZOXQM_OK) return ZOXQM_INVALID_DISPATCHER;
  if (_zoxqmThread_IsCurrentThread(d->thr)) {
    _zoxqmObjectId_ReleaseEx(d, ZOXQM_FALSE);
    return ZOXQM_NOT_PERMITTED;
  }
  WaitForEnd(d);
  _zoxqmObjectId_ReleaseEx(d, ZOXQM_FALSE);
  return ZOXQM_OK;
}

zoxqm_status zoxqmDispatcher_SetName(zoxqmDispatcher dispatcher, const char* name) {
  ZOXQM_TRACE(ZOXQM_TRACE_DISP, "zoxqmDispatcher_SetName(%u, \"%s\")", dispatcher,
              ZOXQM_TRACE_STR(name));
  if (name == nullptr) return ZOXQM_INVALID_ARG;
  _zoxqmDispatcher d = nullptr;
  if (Lookup(dispatcher, &d, 0) != ZOXQM_OK) return ZOXQM_INVALID_DISPATCHER;
  char* copy = strdup(name);
  zoxqm_status s = ZOXQM_NO_MEMORY;
  if (copy != nullptr) {
    MutexHold lock(d->obj.lock);
    free(d->name);
    d->name = copy;
    s = ZOXQM_OK;
  }
  _zoxqmObjectId_ReleaseEx(d, ZOXQM_FALSE);
  return s;
}

zoxqm_status zoxqmDispatcher_GetName(zoxqmDispatcher dispatcher, const char** name) {
  ZOXQM_TRACE(ZOXQM_TRACE_DISP, "zoxqmDispatcher_GetName(%u, %p)", dispatcher,
              static_cast<void*>(name));
  if (name == nullptr) return ZOXQM_INVALID_ARG;
  _zoxqmDispatcher d = nullptr;
  if (Lookup(dispatcher, &d, 0) != ZOXQM_OK) return ZOXQM_INVALID_DISPATCHER;
  {
    MutexHold lock(d->obj.lock);
    *name = d->name != nullptr ? d->name : kDefaultName;
  }
  _zoxqmObjectId_ReleaseEx(d, ZOXQM_FALSE);
  return ZOXQM_OK;
}

zoxqm_status _zoxqmDispatcher_StartWorker(zoxqmDispatcher* worker) {
  zoxqm_status s = _zoxqmQueue_CreateInternal(nullptr, ZOXQM_WORK_QUEUE, "Work Queue");
  if (s != ZOXQM_OK) return s;
  s = CreateImpl(worker, ZOXQM_WORK_QUEUE, -1.0);
  if (s != ZOXQM_OK) zoxqmQueue_DestroyEx(ZOXQM_WORK_QUEUE, nullptr, nullptr);
  return s;
}

zoxqm_status _zoxqmDispatcher_CollectAll(zoxqmDispatcher** ids, zoxqm_u32* n) {
  if (ids == nullptr || n == nullptr) return ZOXQM_INVALID_ARG;
  *ids = nullptr;
  *n = 0;
  _zoxqmDpa list = _zoxqmDpa_Create(8);
  if (list == nullptr) return ZOXQM_NO_MEMORY;
  _zoxqmObjectIdHash_ForEach(_zoxqmObjectIdHash_ForType(ZOXQM_OBJ_DISPATCHER), CollectId, list);
  if (list->nU > 0) {
    *ids = static_cast<zoxqmDispatcher*>(malloc(list->nU * sizeof(zoxqmDispatcher)));
    if (*ids == nullptr) {
      _zoxqmDpa_Destroy(list);
      return ZOXQM_NO_MEMORY;
    }
    for (zoxqm_u32 i = 0; i < list->nU; ++i)
      (*ids)[i] = static_cast<zoxqmDispatcher>(reinterpret_cast<uintptr_t>(list->a[i]));
    *n = list->nU;
  }
  _zoxqmDpa_Destroy(list);
  return ZOXQM_OK;
}

}  // extern "C"
