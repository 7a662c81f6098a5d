// Dispatch: where callbacks run.
//
// Design: a dispatching thread takes everything posted to the queue at once
// into the consumer list (one atomic exchange, no queue lock), forms a
// batch from its front under the consumer lock (one message, or up to 128 consecutive messages for
// a vector listener), counts the batch as running and lets the lock go. The callbacks then run with
// no library lock held, so several threads may run callbacks of one queue at once. Afterwards,
// under the consumer lock, the running counts go down and completions left by destroys become due;
// they run after the lock is released. Timers are placed again before their callback runs; IO
// events on queues other than 2 are watched again after it. Queue groups pick the highest-priority
// member holding a firing, round robin among equal priorities.
#include "libqm/runtime/disp.h"

#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <utility>

#include "libqm/lib_hooks.h"
#include "libqm/platform/derror.h"
#include "libqm/platform/mono_wait.hpp"
#include "libqm/platform/qm_attr.h"
#include "libqm/runtime/evm.h"
#include "libqm/runtime/obj_ref.hpp"
#include "libqm/runtime/open_state.h"
#include "libqm/runtime/qgroup.h"
#include "libqm/runtime/queue_item.h"
#include "libqm/runtime/rt_lock.hpp"
#include "libqm/trace.h"
#include "libqm/zoxqm.h"

using zoxqm::rt::MutexHold;
using QueueRef = zoxqm::rt::ObjectRef<_zoxqmQueue, ZOXQM_OBJ_QUEUE>;
using GroupRef = zoxqm::rt::ObjectRef<_zoxqmQueueGroup, ZOXQM_OBJ_QGROUP>;

namespace {

thread_local zoxqm_u32* tl_stopSlot = nullptr;

bool LibraryOpen() { return _zoxqm_IsOpen() != ZOXQM_FALSE; }

double DeadlineFor(zoxqm_f64 wait) { return wait > 0 ? zoxqm::mono::Now() + wait : -1.0; }

// Waits on `c` with the record's lock (held once): without limit for a
// negative deadline, else until it.
zoxqm_status WaitOn(void* record, ___zoxqmCondition* c, double deadline) {
  if (deadline < 0) return _zoxqmObjectId_Wait(record, c);
  return zoxqm::mono::WaitUntil(c, static_cast<_zoxqmObjectIdRec*>(record)->lock, deadline);
}

_zoxqmEvent LookupEvent(zoxqmEvent id) {
  void* p = nullptr;
  if (id == 0 || _zoxqmObjectId_GetEx(id, ZOXQM_OBJ_EVENT, &p, ZOXQM_FALSE, 0) != ZOXQM_OK)
    return nullptr;
  return static_cast<_zoxqmEvent>(p);
}

void ClearCache(_zoxqmDispatchCache* cache) {
  if (cache == nullptr || cache->event == nullptr) return;
  _zoxqmObjectId_ReleaseEx(cache->event, ZOXQM_FALSE);
  cache->event = nullptr;
}

zoxqmMsg Front(_zoxqmDpq d) { return static_cast<zoxqmMsg>(d->a[d->head & d->wMask]); }

// Dispatch reads an event's `destroyed` mark rather than its invalid flag,
// which shares a cache line with the reference count posting threads
// change on every delivery; ids come from the queued messages.
bool Destroyed(_zoxqmEvent ev) { return __atomic_load_n(&ev->destroyed, __ATOMIC_ACQUIRE) != 0; }

// The event whose batch this thread runs (0 outside a listener's or
// timer's callback), and the action a callback left for the end of that
// event's run (_zoxqmDispatch_AtRunEnd).
ZOXQM_TLS_HOT thread_local zoxqmEvent tl_runningEvent = 0;
struct RunEndAction {
  _zoxqmDispatchRunEnd fn = nullptr;
  void* arg = nullptr;
  zoxqmEvent event = 0;
};
ZOXQM_TLS_HOT thread_local RunEndAction tl_runEnd;

// Runs the pending run-end action unless the thread goes on with `next`,
// a batch of the event that left it (0: the run ends here).
void EndRun(zoxqmEvent next) {
  if (tl_runEnd.fn == nullptr || (next != 0 && next == tl_runEnd.event)) return;
  const RunEndAction a = tl_runEnd;
  tl_runEnd = {};
  a.fn(a.arg);
}

// One dispatch call's batch; lives on the dispatching thread's stack.
struct Batch {
  zoxqmMsg msgs[ZOXQM_DISPATCH_MAX_BATCH];
  zoxqm_u32 nMsgs = 0;
  _zoxqmEvent events[ZOXQM_DISPATCH_MAX_BATCH];  // distinct, each referenced
  zoxqmEvent ids[ZOXQM_DISPATCH_MAX_BATCH];      // their ids
  zoxqm_u32 nEvents = 0;
  // The dispatcher's cache holds events[0]'s reference instead of the batch
  // (it is not released with the batch).
  bool firstBorrowed = false;
  _zoxqmDispatchCache* cache = nullptr;

  void Reset(_zoxqmDispatchCache* c) {
    nMsgs = nEvents = 0;
    firstBorrowed = false;
    cache = c;
  }

  bool HasEvent(_zoxqmEvent ev) const {
    for (zoxqm_u32 i = 0; i < nEvents; ++i)
      if (events[i] == ev) return true;
    return false;
  }

  // The first event of a batch. A dispatcher thread keeps the last one
  // referenced, so a run of messages for one listener costs no id lookup
  // and leaves the event's count alone (publishers change it too).
  _zoxqmEvent LookupFirst(zoxqmEvent id) {
    if (cache != nullptr && cache->event != nullptr) {
      _zoxqmEvent cached = cache->event;
      if (cache->id == id && !Destroyed(cached)) {
        firstBorrowed = true;
        return cached;
      }
    }
    return LookupEvent(id);
  }

  // Afterwards: the batch's references go, and a looked-up first event
  // becomes the cached one.
  void ReleaseEvents() {
    zoxqm_u32 i = 0;
    if (nEvents > 0 && cache != nullptr && !firstBorrowed) {
      ClearCache(cache);
      cache->event = events[0];  // takes over the batch's reference
      cache->id = ids[0];
      i = 1;
    } else if (firstBorrowed) {
      i = 1;
    }
    for (; i < nEvents; ++i) _zoxqmObjectId_ReleaseEx(events[i], ZOXQM_FALSE);
  }
};

bool JoinsVector(_zoxqmEvent first, _zoxqmEvent other) {
  return _zoxqmEvent_IsVector(other) && other->msgGroupId == first->msgGroupId &&
         other->vectorCallbackFun == first->vectorCallbackFun &&
         _zoxqmListener_Transport(&other->spec.listener) ==
             _zoxqmListener_Transport(&first->spec.listener);
}

// Consumer lock held: forms the batch from the front of the consumer list,
// examining at most `n` messages.
void FormBatch(_zoxqmQueue q, zoxqm_u32 n, bool ignoreListenerLimit, Batch& b) {
  _zoxqmDpq d = q->consEvents;
  zoxqm_u32 examined = 0;
  _zoxqmEvent first = nullptr;
  while (first == nullptr && examined < n && d->nU > 0) {
    auto m = static_cast<zoxqmMsg>(_zoxqmDpq_Pop(d));
    ++examined;
    if (m == nullptr) continue;
    first = b.LookupFirst(_zoxqmQueueItem_EventId(m));
    if (first == nullptr) {
      _zoxqmQueueItem_Release(m);  // its event is gone
      continue;
    }
    _zoxqmQueueItem_DisableDestroy(m);
    b.msgs[b.nMsgs++] = m;
    b.ids[b.nEvents] = _zoxqmQueueItem_EventId(m);
    b.events[b.nEvents++] = first;
  }
  if (first == nullptr || !_zoxqmEvent_IsVector(first)) return;
  const zoxqmEvent firstId = b.ids[0];
  while (b.nMsgs < ZOXQM_DISPATCH_MAX_BATCH && examined < n && d->nU > 0) {
    zoxqmMsg m = Front(d);
    const zoxqmEvent id = m != nullptr ? _zoxqmQueueItem_EventId(m) : 0;
    if (m != nullptr && id != firstId) {
      _zoxqmEvent ev = LookupEvent(id);
      if (ev == nullptr) {
        _zoxqmDpq_Pop(d);
        ++examined;
        _zoxqmQueueItem_Release(m);
        continue;
      }
      if (!ignoreListenerLimit || !JoinsVector(first, ev)) {
        _zoxqmObjectId_ReleaseEx(ev, ZOXQM_FALSE);
        break;  // stays queued for the next call
      }
      if (b.HasEvent(ev)) {
        _zoxqmObjectId_ReleaseEx(ev, ZOXQM_FALSE);
      } else {
        b.ids[b.nEvents] = id;
        b.events[b.nEvents++] = ev;
      }
    }
    _zoxqmDpq_Pop(d);
    ++examined;
    if (m == nullptr) continue;
    _zoxqmQueueItem_DisableDestroy(m);
    b.msgs[b.nMsgs++] = m;
  }
}

// Runs a listener batch through the transport's delivery hooks when the
// listener asks for them, then its callback.
void RunListener(_zoxqmEvent ev, Batch& b) {
  const zoxqmTransport tid = _zoxqmListener_Transport(&ev->spec.listener);
  if (tid == 0) return;  // the transport is gone
  const bool vector = _zoxqmEvent_IsVector(ev);
  // Senders set the flag while they match, without the transport's lock.
  if (std::atomic_ref<zoxqm_u8>(ev->spec.listener.doHooks).load(std::memory_order_relaxed) == 0) {
    if (vector)
      ev->vectorCallbackFun(b.msgs, b.nMsgs);
    else
      ev->callback(b.ids[0], b.msgs[0], ev->arg);
    return;
  }
  // The hooks belong to the transport layer, which installed the way there.
  const _zoxqmListenerOps* ops = _zoxqmEvent_GetListenerOps();
  if (ops == nullptr || ops->runDeliveryHooks == nullptr) return;
  zoxqmMsg accepted[ZOXQM_DISPATCH_MAX_BATCH];
  const zoxqm_u32 nAccepted = ops->runDeliveryHooks(tid, b.msgs, b.nMsgs, accepted);
  if (nAccepted == 0) return;
  if (vector)
    ev->vectorCallbackFun(accepted, nAccepted);
  else
    ev->callback(b.ids[0], accepted[0], ev->arg);
}

void RunBatch(Batch& b) {
  _zoxqmEvent ev = b.events[0];
  switch (ev->subtype) {
    case ZOXQM_LISTEN_EVENT:
      RunListener(ev, b);
      break;
    case ZOXQM_TIMER_EVENT:
      // Placed again first: the next firing is counted from the deadline
      // this one was due at, not from when its callback ends.
      if (_zoxqmEvm_PlaceTimer(ev) == ZOXQM_NO_MEMORY)
        _zoxqm_derror("timer %u stops: no memory to arm it again", b.ids[0]);
      if (ev->callback != nullptr) ev->callback(b.ids[0], b.msgs[0], ev->arg);
      break;
    default:
      if (ev->subtype == ZOXQM_IO_EVENT && __atomic_load_n(&ev->spec.io.direct, __ATOMIC_RELAXED)) {
        // A stream's read: what it posts tells which queue waits for it.
        _zoxqmQueue_SetRunningRead(ev);
        if (ev->callback != nullptr) ev->callback(b.ids[0], b.msgs[0], ev->arg);
        _zoxqmQueue_SetRunningRead(nullptr);
        break;
      }
      if (ev->callback != nullptr) ev->callback(b.ids[0], b.msgs[0], ev->arg);
      break;
  }
}

// RunBatch, told to the daemon's callback profile when it has one.
void RunProfiled(Batch& b) {
  const QmLibraryHooks* hooks = qmlibHooks();
  if (hooks == nullptr || hooks->profileCallback == nullptr) {
    RunBatch(b);
    return;
  }
  _zoxqmEvent ev = b.events[0];
  const void* fn = _zoxqmEvent_IsVector(ev) ? reinterpret_cast<const void*>(ev->vectorCallbackFun)
                                            : reinterpret_cast<const void*>(ev->callback);
  const bool measured = hooks->profileCallback(fn, ev->arg) != ZOXQM_FALSE;
  RunBatch(b);
  if (measured) hooks->profileCallback(nullptr, ev->arg);
}

// Consumer lock held: forms the next batch into `next` when nothing else is
// due and the thread may go on: the dispatcher thread's loop takes it in
// the same hold as the count-down of the batch before. The cache is lent
// only when the batch before leaves it as it is.
bool ChainNext(_zoxqmQueue q, const Batch& done, Batch* next, bool ignoreListenerLimit) {
  if (next == nullptr || _zoxqmObjectId_IsInvalid(q) ||
      _zoxqmDispatchable_StopRequested(q->obj.id) || !LibraryOpen())
    return false;
  if (q->consEvents->nU == 0) _zoxqmQueue_TakePosted(q);
  const zoxqm_u32 n = q->consEvents->nU;
  if (n == 0) return false;
  if (done.cache != nullptr && !done.firstBorrowed && done.nEvents > 0) next->cache = nullptr;
  FormBatch(q, n, ignoreListenerLimit, *next);
  if (next->nMsgs == 0) return false;
  q->callback_count = q->callback_count + 1;
  for (zoxqm_u32 i = 0; i < next->nEvents; ++i)
    next->events[i]->callback_count = next->events[i]->callback_count + 1;
  return true;
}

// After the callbacks: counts down, then re-arms IO events and runs the
// completions that became due. With `next`, true when the next batch was
// formed in the same hold of the consumer lock (see ChainNext).
bool Complete(_zoxqmQueue q, Batch& b, Batch* next = nullptr, bool ignoreListenerLimit = true) {
  struct Due {
    zoxqmEvent id;
    zoxqmEventOnComplete fn;
    void* arg;
  } due[ZOXQM_DISPATCH_MAX_BATCH];
  zoxqm_u32 nDue = 0;
  _zoxqmEvent rearm[ZOXQM_DISPATCH_MAX_BATCH];
  zoxqm_u32 nRearm = 0;
  zoxqmQueueOnComplete qDone = nullptr;
  void* qArg = nullptr;
  {
    MutexHold cons(q->consLock);
    q->callback_count = q->callback_count - 1;
    if (q->callback_count == 0 && q->completeCB != nullptr) {
      qDone = q->completeCB;
      qArg = q->arg;
      q->completeCB = nullptr;
    }
    for (zoxqm_u32 i = 0; i < b.nEvents; ++i) {
      _zoxqmEvent ev = b.events[i];
      ev->callback_count = ev->callback_count - 1;
      if (ev->callback_count == 0 && ev->complete_callback != nullptr && Destroyed(ev)) {
        due[nDue++] = {b.ids[i], ev->complete_callback, ev->arg};
        ev->complete_callback = nullptr;
      }
      if (ev->subtype == ZOXQM_IO_EVENT && ev->queue != ZOXQM_EVM_IO_QUEUE) rearm[nRearm++] = ev;
    }
    if (nDue == 0 && nRearm == 0 && qDone == nullptr)
      return ChainNext(q, b, next, ignoreListenerLimit);
  }
  // The run ends here: its action goes before any completion, which may
  // free what the action was left for (a listener's state kept locked from
  // one message of the run to the next).
  EndRun(0);
  // A descriptor closed by the callback is refused here and remembered by
  // the event manager; a destroyed event is not registered again.
  for (zoxqm_u32 i = 0; i < nRearm; ++i) (void)_zoxqmEvm_AddIO(rearm[i]);
  for (zoxqm_u32 i = 0; i < nDue; ++i) due[i].fn(due[i].id, due[i].arg);
  if (qDone != nullptr) qDone(q->obj.id, qArg);
  return false;
}

// How long an idle dispatcher watches for a post before it sleeps. Waking
// a sleeping thread costs the poster a system call and the dispatcher a
// trip through the scheduler, several times what a message costs; a
// steady stream keeps arriving within this.
constexpr double kSpinSeconds = 30e-6;
constexpr double kSpinAloneSeconds = 3e-6;
constexpr zoxqm_u32 kWatchGapMax = 32;  // pauses between looks

bool MayWatch() {
  static const bool multi = sysconf(_SC_NPROCESSORS_ONLN) > 1;
  return multi;
}

// Queue locked (once) on entry and return; lets it go while it watches
// for a post for up to kSpinSeconds or until a stop request. True when
// something was posted.
bool WatchForPost(_zoxqmQueue q) {
  _zoxqmObjectId_Unlock(q);
  bool moved = false;
  const double start = zoxqm::mono::Now();
  // Looks come further apart, up to about a microsecond: each look pulls
  // the posted stack's line over, and the poster's next push must take it
  // back, so a watch that looks less often lets posts gather into one take.
  zoxqm_u32 gap = 1;
  for (zoxqm_u32 i = 1; !moved; ++i) {
    moved = __atomic_load_n(&q->postTop, __ATOMIC_RELAXED) != nullptr;
    if (moved || _zoxqmDispatchable_StopRequested(q->obj.id)) break;
    for (zoxqm_u32 k = 0; k < gap; ++k) __builtin_ia32_pause();
    if (gap < kWatchGapMax) gap *= 2;
    if ((i & 7) == 0) {
      const double spent = zoxqm::mono::Now() - start;
      if (spent >= kSpinSeconds) break;
      // Past the first microseconds the watch gives its processor away
      // between looks: the poster may be waiting for it.
      if (spent >= kSpinAloneSeconds) sched_yield();
    }
  }
  _zoxqmObjectId_Lock(q);
  return moved;
}

// A thread running a direct read's callback never serves reads again
// beneath it (a callback that dispatches would otherwise nest).
thread_local bool tl_serving = false;

// Whether q's waiting dispatcher watches q's own IO events too
// (_zoxqmQueue_WatchOwnIO).
bool OwnIo(_zoxqmQueue q) { return __atomic_load_n(&q->ownIoWatch, __ATOMIC_ACQUIRE) != 0; }

// Queue locked (once). Whether this thread, about to sleep on q, may watch
// the direct reads, and q's own IO events when q asks for it, instead (see
// _zoxqmEvm_WaitDirect): not on the event manager's queues or threads, and
// one such thread per queue at a time, which then owns q->pollWaiter until
// it calls WaitServing. Makes the queue's wake descriptor on first use.
bool MayServeReads(_zoxqmQueue q) {
  if (tl_serving || (_zoxqmEvm_HasDirectReads() == ZOXQM_FALSE && !OwnIo(q)) ||
      !_zoxqmEvm_IsRunning())
    return false;
  const zoxqmQueue id = q->obj.id;
  if (id == ZOXQM_EVM_IO_QUEUE || id == ZOXQM_EVM_TIMER_QUEUE || q->pollWaiter != 0) return false;
  if (_zoxqmEvm_IsManagerThread() != ZOXQM_FALSE) return false;
  if (q->pollWake < 0) {
    const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return false;
    __atomic_store_n(&q->pollWake, fd, __ATOMIC_RELAXED);  // posters read it unlocked
  }
  __atomic_store_n(&q->pollWaiter, 1u, __ATOMIC_SEQ_CST);
  return true;
}

// Whether MayServeReads would say yes, without claiming anything.
bool WillServeReads(_zoxqmQueue q) {
  const zoxqmQueue id = q->obj.id;
  return !tl_serving && (_zoxqmEvm_HasDirectReads() != ZOXQM_FALSE || OwnIo(q)) &&
         id != ZOXQM_EVM_IO_QUEUE && id != ZOXQM_EVM_TIMER_QUEUE && q->pollWaiter == 0;
}

// Queue locked (once), counted in `waiting`, q->pollWaiter ours: waits in
// the event manager's direct wait, woken through the queue's descriptor by
// posts, destroys and stop requests (_zoxqmQueue_WakeN). *busy: the IO
// thread was reading the stream that fired, and is about to post.
zoxqm_status WaitServing(_zoxqmQueue q, double deadline, bool* busy) {
  const int fd = q->pollWake;
  _zoxqmObjectId_Unlock(q);
  tl_serving = true;
  _zoxqmQueue_SetPollWaiting(q);
  zoxqm_bool woken = ZOXQM_FALSE;
  zoxqm_bool otherReads = ZOXQM_FALSE;
  const zoxqm_status s = _zoxqmEvm_WaitDirect(fd, q->obj.id, OwnIo(q) ? ZOXQM_TRUE : ZOXQM_FALSE,
                                              deadline, &woken, &otherReads);
  *busy = otherReads != ZOXQM_FALSE;
  _zoxqmQueue_SetPollWaiting(nullptr);
  tl_serving = false;
  uint64_t drained;
  if (woken) {
    (void)!read(fd, &drained, sizeof drained);  // a read empties an eventfd
    // After the read: a post that finds the mark still set leaves the
    // descriptor alone, and this thread looks at the stack after this.
    __atomic_store_n(&q->kicked, 0u, __ATOMIC_SEQ_CST);
  }
  _zoxqmObjectId_Lock(q);
  __atomic_store_n(&q->pollWaiter, 0u, __ATOMIC_SEQ_CST);
  // The event manager stopped: the caller looks again (a stop request may
  // have come through the descriptor) and then sleeps on the condition.
  return s == ZOXQM_NOT_INITIALIZED ? ZOXQM_OK : s;
}

// Queue locked (once). Waits until the consumer list or the posted stack
// holds something, then returns with the consumer lock held and what was
// posted taken in. *consHeld tells. Posters that skip the queue's lock read
// `waiting` after their push and wake only a sleeper that counted itself
// there before it looked at the stack a last time.
zoxqm_status TakeWork(_zoxqmQueue q, zoxqm_f64 wait, double deadline, _zoxqmDispatchCache* cache,
                      bool* consHeld) {
  bool watched = false;
  for (;;) {
    _zoxqmMutex_Lock(q->consLock);
    if (q->consEvents->nU == 0) _zoxqmQueue_TakePosted(q);
    if (q->consEvents->nU > 0) break;
    _zoxqmMutex_Unlock(q->consLock);
    if (_zoxqmDispatchable_StopRequested(q->obj.id)) return ZOXQM_OK;
    if (wait == 0) return ZOXQM_TIMEOUT;
    // A thread that will read the streams itself has nobody to watch for
    // before it does.
    if (!watched && MayWatch() && !WillServeReads(q)) {
      watched = true;
      WatchForPost(q);
      if (_zoxqmObjectId_IsInvalid(q)) return ZOXQM_INVALID_QUEUE;
      // Checked again under the lock: the lists, and a stop request, whose
      // broadcast nobody waited for while this thread watched.
      continue;
    }
    // An idle dispatcher keeps nothing referenced: a destroyed listener is
    // freed while its queue sleeps.
    ClearCache(cache);
    // A thread that will watch the direct reads says so before it counts
    // itself waiting: a poster that sees the count also sees this.
    const bool serving = MayServeReads(q);
    __atomic_store_n(&q->waiting, q->waiting + 1, __ATOMIC_SEQ_CST);
    if (_zoxqmQueue_HasPosted(q)) {
      __atomic_store_n(&q->waiting, q->waiting - 1, __ATOMIC_SEQ_CST);
      if (serving) __atomic_store_n(&q->pollWaiter, 0u, __ATOMIC_SEQ_CST);
      continue;
    }
    bool busy = false;
    zoxqm_status s = serving ? WaitServing(q, deadline, &busy) : WaitOn(q, q->signal, deadline);
    // The IO thread got to the stream first: its post is moments away, worth
    // a watch rather than a sleep.
    if (busy) {
      watched = false;
      if (!MayWatch()) sched_yield();
    }
    __atomic_store_n(&q->waiting, q->waiting - 1, __ATOMIC_SEQ_CST);
    if (!LibraryOpen()) return ZOXQM_NOT_INITIALIZED;
    if (_zoxqmObjectId_IsInvalid(q)) return ZOXQM_INVALID_QUEUE;
    if (s != ZOXQM_OK && s != ZOXQM_INTR) return s;
  }
  *consHeld = true;
  return ZOXQM_OK;
}

}  // namespace

extern "C" {

void _zoxqmDispatchable_SetThreadKey(zoxqm_u32* address) { tl_stopSlot = address; }

zoxqm_bool _zoxqmDispatchable_StopRequested(zoxqmDispatchable id) {
  return tl_stopSlot != nullptr && __atomic_load_n(tl_stopSlot, __ATOMIC_ACQUIRE) == id
             ? ZOXQM_TRUE
             : ZOXQM_FALSE;
}

zoxqm_status _zoxqmDispatchable_Signal(zoxqmDispatchable dispatchable) {
  // Broadcast under the object's lock, so a dispatcher between its stop
  // check and its wait cannot miss it.
  if (const QueueRef q(dispatchable, true); q) {
    _zoxqmQueue_WakeAll(q.get());
    return ZOXQM_OK;
  }
  if (const GroupRef g(dispatchable, true); g) {
    _zoxqmCondition_Broadcast(g->signal);
    return ZOXQM_OK;
  }
  return ZOXQM_INVALID_ARG;
}

void _zoxqmDispatchCache_Clear(_zoxqmDispatchCache* cache) { ClearCache(cache); }

zoxqm_bool _zoxqmDispatch_AtRunEnd(_zoxqmDispatchRunEnd fn, void* arg) {
  if (fn == nullptr || tl_runningEvent == 0) return ZOXQM_FALSE;
  if (tl_runEnd.fn != nullptr)
    return tl_runEnd.fn == fn && tl_runEnd.arg == arg && tl_runEnd.event == tl_runningEvent
               ? ZOXQM_TRUE
               : ZOXQM_FALSE;
  tl_runEnd = {fn, arg, tl_runningEvent};
  return ZOXQM_TRUE;
}

zoxqm_status _zoxqmQueue_DispatchEx(_zoxqmQueue q, zoxqm_f64 wait, zoxqm_bool ignoreListenerLimit) {
  return _zoxqmQueue_DispatchCached(q, wait, ignoreListenerLimit, nullptr);
}

zoxqm_status _zoxqmQueue_DispatchCached(_zoxqmQueue q, zoxqm_f64 wait,
                                        zoxqm_bool ignoreListenerLimit,
                                        _zoxqmDispatchCache* cache) {
  if (q == nullptr) return ZOXQM_INVALID_QUEUE;
  const double deadline = DeadlineFor(wait);
  bool consHeld = false;
  _zoxqmMutex_Lock(q->consLock);
  if (_zoxqmObjectId_IsInvalid(q)) {
    _zoxqmMutex_Unlock(q->consLock);
    return ZOXQM_INVALID_QUEUE;
  }
  if (q->consEvents->nU == 0) _zoxqmQueue_TakePosted(q);
  if (q->consEvents->nU > 0) {
    consHeld = true;
  } else {
    _zoxqmMutex_Unlock(q->consLock);
    _zoxqmObjectId_Lock(q);
    zoxqm_status s = _zoxqmObjectId_IsInvalid(q) ? ZOXQM_INVALID_QUEUE
                                                 : TakeWork(q, wait, deadline, cache, &consHeld);
    _zoxqmObjectId_Unlock(q);
    if (s != ZOXQM_OK) {
      if (consHeld) _zoxqmMutex_Unlock(q->consLock);
      return s;
    }
    if (!consHeld) {
      _zoxqmMutex_Lock(q->consLock);
      consHeld = true;
      if (_zoxqmObjectId_IsInvalid(q)) {
        _zoxqmMutex_Unlock(q->consLock);
        return ZOXQM_INVALID_QUEUE;
      }
    }
  }
  const zoxqm_u32 n = q->consEvents->nU;
  Batch batches[2];
  Batch* b = &batches[0];
  b->cache = cache;
  if (n > 0) FormBatch(q, n, ignoreListenerLimit != 0, *b);
  if (b->nMsgs == 0) {
    _zoxqmMutex_Unlock(q->consLock);
    return ZOXQM_OK;
  }
  q->callback_count = q->callback_count + 1;
  for (zoxqm_u32 i = 0; i < b->nEvents; ++i)
    b->events[i]->callback_count = b->events[i]->callback_count + 1;
  _zoxqmMutex_Unlock(q->consLock);

  // A dispatcher thread (the one caller with a cache) goes on with what is
  // queued, up to kChained batches, taking the consumer lock once per batch
  // instead of twice; stop requests, destroys and completions end the run.
  constexpr zoxqm_u32 kChained = 64;
  for (zoxqm_u32 round = 0;; ++round) {
    const zoxqmEvent outer = tl_runningEvent;  // a dispatch inside a callback
    tl_runningEvent = b->ids[0];
    RunProfiled(*b);
    tl_runningEvent = outer;
    Batch* next = &batches[(round + 1) % 2];
    const bool chained = cache != nullptr && round + 1 < kChained;
    if (chained) next->Reset(cache);
    const bool more = Complete(q, *b, chained ? next : nullptr, ignoreListenerLimit != 0);
    b->ReleaseEvents();
    for (zoxqm_u32 i = 0; i < b->nMsgs; ++i)
      if (b->msgs[i] != nullptr) _zoxqmQueueItem_Release(b->msgs[i]);
    EndRun(more ? next->ids[0] : 0);
    if (!more) return ZOXQM_OK;
    b = next;
  }
}

zoxqm_status _zoxqmQueue_Dispatch(_zoxqmQueue q, zoxqm_f64 wait) {
  return _zoxqmQueue_DispatchEx(q, wait, ZOXQM_TRUE);
}

zoxqm_status _zoxqmQueue_DispatchOneEvent(_zoxqmQueue q, zoxqm_f64 wait) {
  return _zoxqmQueue_DispatchEx(q, wait, ZOXQM_FALSE);
}

void _zoxqmQueue_RunFiredIO(_zoxqmEvent ev) {
  if (ev == nullptr) return;
  const QueueRef q(ev->queue, false);
  if (!q) return;
  {
    MutexHold cons(q->consLock);
    if (_zoxqmObjectId_IsInvalid(q.get()) || Destroyed(ev)) return;
    q->callback_count = q->callback_count + 1;
    ev->callback_count = ev->callback_count + 1;
  }
  _zoxqmObjectId_Retain(ev);  // the batch's own, dropped with it
  Batch b;
  b.Reset(nullptr);
  b.msgs[b.nMsgs++] = nullptr;  // an IO firing's callback has no use for one
  b.ids[0] = ev->obj.id;
  b.events[b.nEvents++] = ev;
  RunProfiled(b);
  (void)Complete(q.get(), b);
  b.ReleaseEvents();
}

static zoxqm_status DispatchById(zoxqmQueue queue, zoxqm_f64 wait, bool ignore) {
  if (!LibraryOpen()) return ZOXQM_NOT_INITIALIZED;
  const QueueRef q(queue, false);
  if (!q) return ZOXQM_INVALID_QUEUE;
  return q->qType == ZOXQM_POLLQUEUE
             ? ZOXQM_INVALID_QUEUE  // fetched, never dispatched
             : _zoxqmQueue_DispatchEx(q.get(), wait, ignore ? ZOXQM_TRUE : ZOXQM_FALSE);
}

zoxqm_status zoxqmQueue_TimedDispatch(zoxqmQueue queue, zoxqm_f64 wait) {
  ZOXQM_TRACE(ZOXQM_TRACE_DISP, "zoxqmQueue_TimedDispatch(%u, %f)", queue, wait);
  return DispatchById(queue, wait, true);
}

zoxqm_status zoxqmQueue_TimedDispatchOneEvent(zoxqmQueue queue, zoxqm_f64 wait) {
  ZOXQM_TRACE(ZOXQM_TRACE_DISP, "zoxqmQueue_TimedDispatch(%u, %f)", queue, wait);
  return DispatchById(queue, wait, false);
}

zoxqm_status zoxqmQueueGroup_TimedDispatch(zoxqmQueueGroup group, zoxqm_f64 wait) {
  ZOXQM_TRACE(ZOXQM_TRACE_DISP, "zoxqmQueueGroup_TimedDispatch(%u, %f)", group, wait);
  if (!LibraryOpen()) return ZOXQM_NOT_INITIALIZED;
  GroupRef g(group, true);
  if (!g || _zoxqmObjectId_IsInvalid(g.get())) return ZOXQM_INVALID_QUEUE_GROUP;
  const double deadline = DeadlineFor(wait);
  while (_zoxqmQueueGroup_IsEmpty(g.get())) {
    if (_zoxqmDispatchable_StopRequested(group)) break;
    zoxqm_status s = wait == 0 ? ZOXQM_TIMEOUT : WaitOn(g.get(), g->signal, deadline);
    if (!LibraryOpen())
      s = ZOXQM_NOT_INITIALIZED;
    else if (_zoxqmObjectId_IsInvalid(g.get()))
      s = ZOXQM_INVALID_QUEUE_GROUP;
    if (s != ZOXQM_OK && s != ZOXQM_INTR) return s;
  }
  // The first member, by priority, that holds a firing.
  _zoxqmDpa d = g->queues;
  QueueRef chosen;
  zoxqm_u32 at = 0;
  for (zoxqm_u32 i = 0; i < d->nU && !chosen; ++i) {
    QueueRef q(static_cast<zoxqmQueue>(reinterpret_cast<uintptr_t>(d->a[i])), true);
    if (!q) continue;
    zoxqm_u32 count;
    count = _zoxqmQueue_Count(q.get());
    q.unlock();
    if (count > 0) {
      chosen = std::move(q);
      at = i;
    }
  }
  if (!chosen) return ZOXQM_OK;
  // Round robin: the chosen queue moves behind the other members of its
  // priority, so the next call at this level serves the next one.
  zoxqm_u32 end = at;
  for (zoxqm_u32 j = at + 1; j < d->nU; ++j) {
    zoxqm_u32 prio;
    {
      const QueueRef other(static_cast<zoxqmQueue>(reinterpret_cast<uintptr_t>(d->a[j])), true);
      if (!other) break;
      prio = other->priority;
    }
    _zoxqmObjectId_Lock(chosen.get());
    const bool same = prio == chosen->priority;
    _zoxqmObjectId_Unlock(chosen.get());
    if (!same) break;
    end = j;
  }
  if (end > at) {
    void* item = d->a[at];
    for (zoxqm_u32 j = at; j < end; ++j) d->a[j] = d->a[j + 1];
    d->a[end] = item;
  }
  g.unlock();
  // The group had an event; one taken meanwhile by another dispatcher of the
  // group is no failure of this call.
  (void)_zoxqmQueue_DispatchEx(chosen.get(), 0, ZOXQM_TRUE);
  return ZOXQM_OK;
}

}  // extern "C"
