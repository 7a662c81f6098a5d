// Library open and close: the counted zoxqm_Open / zoxqm_Close pair.
//
// The first open makes the process-wide pieces once (library lock, id
// space, the pool registry with per-thread caches), then the id tables and
// the buffer and message pools, and on every first open after a close the fixed objects:
// queue 1 "Default Queue". The id tables outlive a close and are reused, so ids
// keep counting. The last close destroys what the application left: queue
// groups, then queues, and the events only after every queue's destroy has
// completed, that is after callbacks still running on those queues have
// returned. Transports, the event manager and dispatchers join this
// sequence as their layers arrive.
#include <cstdint>

#include "libqm/buffer.h"
#include "libqm/dpa.h"
#include "libqm/events.h"
#include "libqm/msg.h"
#include "libqm/pool.h"
#include "libqm/qgroup.h"
#include "libqm/queue.h"
#include "libqm/rt_lock.hpp"
#include "libqm/sd_thread.h"
#include "libqm/zoxqm.h"
#include "libqm/zoxqm_open.h"
#include "libqm/zoxqmid.h"
#include "zoxqm/library.h"

using zoxqm::rt::MutexHold;

namespace {

_zoxqmThreadOnce g_once = PTHREAD_ONCE_INIT;

void InitOnce() {
  auto& g = __libzoxqmGlobal;
  if (g.lock == nullptr && _zoxqmMutex_Create(&g.lock) != ZOXQM_OK) return;
  if (g.finalClose == nullptr &&
      _zoxqmCondition_Create(&g.finalClose) != ZOXQM_OK)
    return;
  if (_zoxqmObjectId_InitOnce() != ZOXQM_OK) return;
  // Every library thread gets a pool cache through the thread hook.
  if (_zoxqmPool_CreateCC(ZOXQM_TRUE) != ZOXQM_OK) return;
  _zoxqmThread_SetGlobalHook(_zoxqmPool_ThreadHook);
  _zoxqmPool_RegisterThread();
  g.onceComplete = ZOXQM_TRUE;
}

void SetOpen(bool open) {
  __atomic_store_n(&__libzoxqmGlobal.open, open ? ZOXQM_TRUE : ZOXQM_FALSE,
                   __ATOMIC_RELEASE);
}

void* IdItem(zoxqmId id) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(id));
}
zoxqmId ItemId(void* p) {
  return static_cast<zoxqmId>(reinterpret_cast<uintptr_t>(p));
}

void CollectId(void* object, void* arg) {
  _zoxqmDpa_Add(static_cast<_zoxqmDpa>(arg), IdItem(_zoxqmObjectId_GetId(object)));
}

// Completion of each queue destroyed by the last close, and once more from
// the close itself: the call that brings the count to 0 destroys the events
// collected before.
void CloseQueueDone(zoxqmQueue, void*) {
  auto& g = __libzoxqmGlobal;
  MutexHold lib(g.lock);
  if (g.closeCompletionPending == 0 || --g.closeCompletionPending > 0) return;
  _zoxqmDpa events = g.eventsToDestroy;
  g.eventsToDestroy = nullptr;
  if (events == nullptr) return;
  for (zoxqm_u32 i = 0; i < events->nU; ++i)
    zoxqmEvent_DestroyEx(ItemId(events->a[i]), nullptr);
  _zoxqmDpa_Destroy(events);
}

}  // namespace

extern "C" {

zoxqm_bool _zoxqm_IsOpen(void) {
  return __atomic_load_n(&__libzoxqmGlobal.open, __ATOMIC_ACQUIRE) != ZOXQM_FALSE
             ? ZOXQM_TRUE
             : ZOXQM_FALSE;
}

zoxqm_status zoxqm_Open(void) {
  auto& g = __libzoxqmGlobal;
  if (_zoxqmThread_Once(&g_once, InitOnce) != ZOXQM_OK || !g.onceComplete)
    return ZOXQM_INIT_FAILURE;
  MutexHold lib(g.lock);
  if (_zoxqm_IsOpen()) {
    ++g.references;
    return ZOXQM_OK;
  }
  if (!g.initialized) {
    if (_zoxqmObjectId_CreateTables() != ZOXQM_OK) return ZOXQM_NO_MEMORY;
    if (_zoxqmBuffer_CreatePool() != ZOXQM_OK ||
        _zoxqmMsg_CreatePool() != ZOXQM_OK)
      return ZOXQM_NO_MEMORY;
    g.initialized = ZOXQM_TRUE;
    g.qmdmReadyCheck = ZOXQM_TRUE;
    g.xpOrBefore = ZOXQM_FALSE;
  }
  _zoxqmPool_RegisterThread();  // the last close gave the cache back
  const zoxqm_status s =
      _zoxqmQueue_CreateInternal(nullptr, ZOXQM_DEFAULT_QUEUE, "Default Queue");
  if (s != ZOXQM_OK) return s;
  g.closing = ZOXQM_FALSE;
  ++g.references;
  SetOpen(true);
  return ZOXQM_OK;
}

zoxqm_status zoxqm_Close(void) {
  auto& g = __libzoxqmGlobal;
  if (!_zoxqm_IsOpen()) return ZOXQM_NOT_INITIALIZED;
  MutexHold lib(g.lock);
  if (!_zoxqm_IsOpen()) return ZOXQM_NOT_INITIALIZED;
  if (--g.references > 0) return ZOXQM_OK;

  g.closing = ZOXQM_TRUE;
  SetOpen(false);
  if (g.eventsToDestroy == nullptr) g.eventsToDestroy = _zoxqmDpa_Create(32);
  _zoxqmDpa queues = _zoxqmDpa_Create(32);
  if (g.eventsToDestroy == nullptr || queues == nullptr) {
    _zoxqmDpa_Destroy(queues);
    lib.unlock();
    _zoxqmCondition_Broadcast(g.finalClose);
    return ZOXQM_OK;
  }
  _zoxqmObjectIdHash_ForEach(g.eventHash, CollectId, g.eventsToDestroy);
  _zoxqmQueueGroup_DestroyAll();
  _zoxqmObjectIdHash_ForEach(g.queueHash, CollectId, queues);
  g.closeCompletionPending += queues->nU + 1;
  for (zoxqm_u32 i = 0; i < queues->nU; ++i) {
    const zoxqmQueue q = ItemId(queues->a[i]);
    if (zoxqmQueue_DestroyEx(q, CloseQueueDone, nullptr) != ZOXQM_OK)
      CloseQueueDone(q, nullptr);  // destroyed meanwhile by someone else
  }
  _zoxqmDpa_Destroy(queues);
  CloseQueueDone(0, nullptr);
  _zoxqmPool_UnregisterThread();
  lib.unlock();
  _zoxqmCondition_Broadcast(g.finalClose);
  return ZOXQM_OK;
}

}  // extern "C"
