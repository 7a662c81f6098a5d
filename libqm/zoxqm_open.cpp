// Library open and close: the counted zoxqm_Open / zoxqm_Close pair.
//
// The first open makes the process-wide pieces once (library lock, id
// space, the pool registry with per-thread caches), then the id tables and
// the buffer and message pools, and on every first open after a close the
// fixed objects: queue 1 "Default Queue", the process transport 10, the
// event manager (queues 2 and 3), queue 4 "Work Queue" and its dispatcher,
// then tracing from the environment and the pools' reclaim timers. The id
// tables outlive a close and are reused, so ids keep counting. The last
// close stops the event manager, then destroys what the application left:
// queue groups, then queues (the events only after every queue's destroy
// has completed, that is after callbacks still running on those queues
// have returned), then transports, and joins the dispatchers last, with
// the library lock released.
#include "libqm/zoxqm_open.h"

#include <signal.h>

#include <cstdint>
#include <cstdlib>

#include "libqm/containers/buffer.h"
#include "libqm/containers/dpa.h"
#include "libqm/containers/pool.h"
#include "libqm/lib_hooks.h"
#include "libqm/msg/msg.h"
#include "libqm/platform/derror.h"
#include "libqm/platform/sd_sig.h"
#include "libqm/platform/sd_thread.h"
#include "libqm/runtime/disp.h"
#include "libqm/runtime/events.h"
#include "libqm/runtime/evm.h"
#include "libqm/runtime/open_state.h"
#include "libqm/runtime/qgroup.h"
#include "libqm/runtime/queue.h"
#include "libqm/runtime/rt_lock.hpp"
#include "libqm/runtime/zoxqmid.h"
#include "libqm/trace.h"
#include "libqm/transport/tnet.h"
#include "libqm/transport/transport.h"
#include "libqm/zoxqm.h"
#include "zoxqm/library.h"

using zoxqm::rt::MutexHold;

namespace {

_zoxqmThreadOnce g_once = PTHREAD_ONCE_INIT;

void InitOnce() {
  auto& g = __libzoxqmGlobal;
  if (g.lock == nullptr && _zoxqmMutex_Create(&g.lock) != ZOXQM_OK) return;
  if (g.finalClose == nullptr && _zoxqmCondition_Create(&g.finalClose) != ZOXQM_OK) return;
  if (_zoxqmObjectId_InitOnce() != ZOXQM_OK) return;
  // Every library thread gets a pool cache through the thread hook.
  if (_zoxqmPool_CreateCC(ZOXQM_TRUE) != ZOXQM_OK) return;
  _zoxqmThread_SetGlobalHook(_zoxqmPool_ThreadHook);
  _zoxqmPool_RegisterThread();
  g.onceComplete = ZOXQM_TRUE;
}

void SetOpen(bool open) { _zoxqmOpenState_SetOpen(open ? ZOXQM_TRUE : ZOXQM_FALSE); }

// The library's own threads start during the first open and check that the
// library is open; they must not take that moment for a close.
void SetOpening(bool opening) { _zoxqmOpenState_SetOpening(opening ? ZOXQM_TRUE : ZOXQM_FALSE); }

void* IdItem(zoxqmId id) { return reinterpret_cast<void*>(static_cast<uintptr_t>(id)); }
zoxqmId ItemId(void* p) { return static_cast<zoxqmId>(reinterpret_cast<uintptr_t>(p)); }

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
  for (zoxqm_u32 i = 0; i < events->nU; ++i) zoxqmEvent_DestroyEx(ItemId(events->a[i]), nullptr);
  _zoxqmDpa_Destroy(events);
}

// Ids gathered in fixed room, for a close that could not allocate its lists.
struct IdBatch {
  zoxqmId ids[64];
  zoxqm_u32 n = 0;
};

void CollectIntoBatch(void* object, void* arg) {
  auto* b = static_cast<IdBatch*>(arg);
  if (b->n < 64) b->ids[b->n++] = _zoxqmObjectId_GetId(object);
}

// Destroys every object of a table in passes of up to 64 ids, with no
// allocation; stops when a pass destroys nothing.
template <typename Destroy>
void DestroyAllWithoutLists(_zoxqmObjectIdHash table, Destroy destroy) {
  for (;;) {
    IdBatch batch;
    _zoxqmObjectIdHash_ForEach(table, CollectIntoBatch, &batch);
    bool progress = false;
    for (zoxqm_u32 i = 0; i < batch.n; ++i)
      progress = destroy(batch.ids[i]) == ZOXQM_OK || progress;
    if (!progress) return;
  }
}

// A peer that goes away must not kill the process through a write on its
// socket. An application that chose its own SIGPIPE action keeps it; the
// library's own sends do not raise the signal anyway. The action is looked
// at before it is changed: setting it and giving the program's own back
// left it ignored for a moment, and a program that checks its handlers
// (a JVM with -Xcheck:jni) saw it changed under it.
void IgnoreSigPipe() {
  struct sigaction now {};
  if (sigaction(SIGPIPE, nullptr, &now) == 0 &&
      ((now.sa_flags & SA_SIGINFO) != 0 || now.sa_handler != SIG_DFL))
    return;
  _zoxqmSigHandlerRec previous;
  if (_zoxqm_SetSigHandler(SIGPIPE, SIG_IGN, &previous) != ZOXQM_OK) return;
  if ((previous.sa_flags & SA_SIGINFO) != 0 || previous.sa_handler != SIG_DFL)
    // Failing to give back the program's own handler leaves SIGPIPE ignored,
    // which is what the library needs anyway.
    (void)_zoxqm_RestoreSigHandler(SIGPIPE, &previous);
}

}  // namespace

extern "C" {

void _zoxqm_DebugConnections(void) { _zoxqm_ChangeDebugBits(ZOXQM_DEBUG_CONNECTIONS, 0); }

void _zoxqm_WaitForFinalClose(void) {
  auto& g = __libzoxqmGlobal;
  if (g.lock == nullptr) return;
  MutexHold lib(g.lock);
  while (_zoxqm_IsOpen() || g.closing)
    (void)_zoxqmCondition_Wait(g.finalClose, g.lock);  // tested again
}

zoxqm_status zoxqm_Open(void) {
  auto& g = __libzoxqmGlobal;
  if (_zoxqmThread_Once(&g_once, InitOnce) != ZOXQM_OK || !g.onceComplete)
    return ZOXQM_INIT_FAILURE;
  MutexHold lib(g.lock);
  if (_zoxqm_IsOpen()) {
    ++g.references;
    _zoxqmTrace_Print(ZOXQM_TRACE_ZOXQM, "zoxqm_Open()");
    return ZOXQM_OK;
  }
  if (!g.initialized) {
    if (_zoxqmObjectId_CreateTables() != ZOXQM_OK) return ZOXQM_NO_MEMORY;
    if (_zoxqmBuffer_CreatePool() != ZOXQM_OK || _zoxqmMsg_CreatePool() != ZOXQM_OK)
      return ZOXQM_NO_MEMORY;
    IgnoreSigPipe();
    g.initialized = ZOXQM_TRUE;
    g.qmdmReadyCheck = ZOXQM_TRUE;
    g.xpOrBefore = ZOXQM_FALSE;
  }
  _zoxqmPool_RegisterThread();  // the last close gave the cache back
  const QmLibraryHooks* hooks = qmlibHooks();
  if (hooks != nullptr && hooks->afterPools != nullptr) {
    const zoxqm_status hs = hooks->afterPools();
    if (hs != ZOXQM_OK) return hs;
  }
  SetOpening(true);
  // Undoes the program's open steps when the open fails after them.
  auto failed = [hooks]() {
    if (hooks != nullptr && hooks->openFailed != nullptr) hooks->openFailed();
  };
  // Listener creation and the library's advisories go through the
  // transport layer from now on.
  _zoxqmTransport_InstallListenerOps();
  _zoxqmTransport_InstallAdvisorySenders();
  _zoxqmNetwork_Install();  // network transports over the daemon link
  zoxqm_status s = _zoxqmQueue_CreateInternal(nullptr, ZOXQM_DEFAULT_QUEUE, "Default Queue");
  if (s != ZOXQM_OK) {
    SetOpening(false);
    failed();
    return s;
  }
  s = _zoxqmTransport_CreateProcess();
  const bool transportMade = s == ZOXQM_OK;
  if (s == ZOXQM_OK && hooks != nullptr && hooks->afterProcessTransport != nullptr)
    s = hooks->afterProcessTransport();
  // The event manager's threads (queues 2 and 3), then the work queue (4)
  // and its dispatcher.
  if (s == ZOXQM_OK) s = _zoxqmEvm_Init();
  zoxqmDispatcher worker = 0;
  if (s == ZOXQM_OK) s = _zoxqmDispatcher_StartWorker(&worker);
  if (s != ZOXQM_OK) {
    _zoxqmEvm_Destroy();
    if (transportMade) _zoxqmTransport_DestroyAll();
    zoxqmQueue_DestroyEx(ZOXQM_DEFAULT_QUEUE, nullptr, nullptr);
    SetOpening(false);
    failed();
    return s;
  }
  // Tracing problems never fail the open; they leave tracing off.
  (void)_zoxqmTrace_Init(getenv("_QM_TRACING_MODULES"), getenv("_QM_TRACING_FILE"),
                         libzoxqm_banner);
  _zoxqmTrace_Print(ZOXQM_TRACE_ZOXQM, "zoxqm_Open()");
  g.closing = ZOXQM_FALSE;
  ++g.references;
  SetOpen(true);
  SetOpening(false);
  lib.unlock();
  s = _zoxqmPool_StartReclaimTimers(3);  // run by the timer thread
  if (s == ZOXQM_NOT_PERMITTED) s = ZOXQM_OK;
  // The program's own start-up is the open's last step; when it fails, the
  // close (with the program's shutdown and release) undoes everything.
  if (s == ZOXQM_OK && hooks != nullptr && hooks->openLastStep != nullptr)
    s = hooks->openLastStep();
  if (s != ZOXQM_OK) {
    zoxqm_Close();
    return s;
  }
  return ZOXQM_OK;
}

zoxqm_status zoxqm_Close(void) {
  auto& g = __libzoxqmGlobal;
  if (!_zoxqm_IsOpen()) return ZOXQM_NOT_INITIALIZED;
  const QmLibraryHooks* hooks = qmlibHooks();
  if (hooks != nullptr && hooks->closeFirstStep != nullptr) {
    // The program's shutdown runs before the last close takes the library
    // lock, since it joins threads that call into the library. A program
    // with hooks opens and closes from one thread.
    bool last;
    {
      MutexHold check(g.lock);
      last = _zoxqm_IsOpen() && g.references == 1;
    }
    if (last) hooks->closeFirstStep();
  }
  MutexHold lib(g.lock);
  if (!_zoxqm_IsOpen()) return ZOXQM_NOT_INITIALIZED;
  _zoxqmTrace_Print(ZOXQM_TRACE_ZOXQM, "zoxqm_Close()");
  if (--g.references > 0) return ZOXQM_OK;

  g.closing = ZOXQM_TRUE;
  _zoxqmPool_StopReclaimTimers();
  SetOpen(false);
  _zoxqmEvm_Destroy();  // its threads end; queues 2 and 3 go
  if (g.eventsToDestroy == nullptr) g.eventsToDestroy = _zoxqmDpa_Create(32);
  _zoxqmDpa queues = _zoxqmDpa_Create(32);
  if (g.eventsToDestroy != nullptr && queues != nullptr) {
    _zoxqmObjectIdHash_ForEach(g.eventHash, CollectId, g.eventsToDestroy);
    _zoxqmQueueGroup_DestroyAll();
    _zoxqmObjectIdHash_ForEach(g.queueHash, CollectId, queues);
    g.closeCompletionPending += queues->nU + 1;
    for (zoxqm_u32 i = 0; i < queues->nU; ++i) {
      const zoxqmQueue q = ItemId(queues->a[i]);
      if (zoxqmQueue_DestroyEx(q, CloseQueueDone, nullptr) != ZOXQM_OK)
        CloseQueueDone(q, nullptr);  // destroyed meanwhile by someone else
    }
    CloseQueueDone(0, nullptr);
  } else {
    // Without the bookkeeping lists the events cannot wait for their
    // queues' completions; everything else still goes, so nothing keeps
    // running behind a closed library.
    _zoxqmQueueGroup_DestroyAll();
    DestroyAllWithoutLists(g.queueHash,
                           [](zoxqmId q) { return zoxqmQueue_DestroyEx(q, nullptr, nullptr); });
    DestroyAllWithoutLists(g.eventHash, [](zoxqmId e) { return zoxqmEvent_DestroyEx(e, nullptr); });
  }
  _zoxqmDpa_Destroy(queues);
  _zoxqmTransport_DestroyAll();
  // Dispatchers (the work queue's too) are joined after the library lock is
  // released, so that their callbacks can still call in and finish.
  zoxqmDispatcher* disps = nullptr;
  zoxqm_u32 nDisps = 0;
  // Without memory for the list the dispatchers are not joined; they end
  // by themselves on seeing the library closed.
  (void)_zoxqmDispatcher_CollectAll(&disps, &nDisps);
  // Tracing ends with the library: the next open switches on what its
  // environment names, nothing left from this one.
  _zoxqmTrace_Stop();
  _zoxqmTrace_DisableModules();
  lib.unlock();
  for (zoxqm_u32 i = 0; i < nDisps; ++i) zoxqmDispatcher_Destroy(disps[i]);
  free(disps);
  if (hooks != nullptr && hooks->afterThreadsStopped != nullptr) hooks->afterThreadsStopped();
  _zoxqmPool_UnregisterThread();
  lib.lock();
  g.closing = ZOXQM_FALSE;
  _zoxqmCondition_Broadcast(g.finalClose);
  return ZOXQM_OK;
}

}  // extern "C"
