// Events: the record, creation of timers and IO events, the front of the
// listener calls, getters, interval reset and destroy with its completion.
//
// Design: an event is a registered record (zoxqmid) of one of three kinds.
// Timers and IO events are armed and watched by the event manager, which
// installs _zoxqmEventSourceOps; listeners are made and subscribed by the
// transport layer through _zoxqmListenerOps. When an event fires, its
// message is posted to its queue (queue_post.cpp) and the dispatching
// thread runs the callback. Destroy takes the id out at once; a completion
// callback runs exactly once, either in the destroy call or, when a
// callback of the event is running, on the dispatching thread after it.
#include "libqm/runtime/events.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "libqm/platform/sd_thread.h"
#include "libqm/runtime/obj_ref.hpp"
#include "libqm/runtime/open_state.h"
#include "libqm/runtime/queue.h"
#include "libqm/runtime/queue_item.h"
#include "libqm/runtime/rt_lock.hpp"
#include "libqm/trace.h"

using zoxqm::rt::MutexHold;
using zoxqm::rt::ObjectRef;

namespace {

const _zoxqmEventSourceOps* g_sourceOps = nullptr;
const _zoxqmListenerOps* g_listenerOps = nullptr;

const _zoxqmEventSourceOps* SourceOps() { return __atomic_load_n(&g_sourceOps, __ATOMIC_ACQUIRE); }
const _zoxqmListenerOps* ListenerOps() { return __atomic_load_n(&g_listenerOps, __ATOMIC_ACQUIRE); }

bool LibraryOpen() { return _zoxqm_IsOpen() != ZOXQM_FALSE; }

void EventFree(void* object) {
  auto* ev = static_cast<_zoxqmEvent>(object);
  if (ev->subtype == ZOXQM_LISTEN_EVENT) {
    free(ev->spec.listener.subject);
    _zoxqmDpq q = ev->spec.listener.msgQ;
    if (q != nullptr) {
      while (q->nU > 0) {
        auto m = static_cast<zoxqmMsg>(_zoxqmDpq_Pop(q));
        if (m != nullptr) _zoxqmQueueItem_Release(m);
      }
      _zoxqmDpq_Destroy(q);
    }
    if (ev->spec.listener.queueRec != nullptr)
      _zoxqmObjectId_ReleaseEx(ev->spec.listener.queueRec, ZOXQM_FALSE);
  }
  free(ev);
}

// Any failed lookup is ZOXQM_INVALID_EVENT to the caller.
using EventRef = ObjectRef<_zoxqmEvent, ZOXQM_OBJ_EVENT>;

// Registers a freshly made timer or IO record, arms it through `arm` and
// hands out its id. Undoes everything on failure.
zoxqm_status RegisterAndArm(_zoxqmEvent ev, zoxqm_status (*arm)(_zoxqmEvent), zoxqmEvent* out) {
  _zoxqmObjectId_Retain(ev);  // ours, while the registry's may go
  zoxqmId id = 0;
  if (_zoxqmObjectId_Set(ev, &id) != ZOXQM_OK) {
    _zoxqmObjectId_ReleaseEx(ev, ZOXQM_FALSE);
    _zoxqmObjectId_ReleaseEx(ev, ZOXQM_FALSE);
    return ZOXQM_NO_MEMORY;
  }
  const zoxqm_status s = arm != nullptr ? arm(ev) : ZOXQM_OK;
  if (s != ZOXQM_OK) {
    // The registry's reference goes with its entry; when a racing destroy
    // (the last close, say) took the entry out first, it dropped that
    // reference already.
    if (_zoxqmObjectId_RemoveObject(ev) == ZOXQM_OK) _zoxqmObjectId_ReleaseEx(ev, ZOXQM_FALSE);
    _zoxqmObjectId_ReleaseEx(ev, ZOXQM_FALSE);
    return s;
  }
  _zoxqmObjectId_ReleaseEx(ev, ZOXQM_FALSE);
  *out = id;
  return ZOXQM_OK;
}

bool IsQueue(zoxqmQueue q) { return _zoxqmObjectId_Verify(q, ZOXQM_OBJ_QUEUE) == ZOXQM_OK; }

zoxqm_status ListenerFront(zoxqmEvent* event, const void* callback, zoxqmEventCallbackType cbType) {
  if (!LibraryOpen()) return ZOXQM_NOT_INITIALIZED;
  if (event == nullptr) return ZOXQM_INVALID_EVENT;
  if (callback == nullptr && cbType != ZOXQMEVENT_NOCALLBACK) return ZOXQM_INVALID_CALLBACK;
  // Without a transport layer no transport exists to listen on.
  if (ListenerOps() == nullptr) return ZOXQM_INVALID_TRANSPORT;
  return ZOXQM_OK;
}

}  // namespace

extern "C" {

void _zoxqmEvent_SetSourceOps(const _zoxqmEventSourceOps* ops) {
  __atomic_store_n(&g_sourceOps, ops, __ATOMIC_RELEASE);
}

void _zoxqmEvent_SetListenerOps(const _zoxqmListenerOps* ops) {
  __atomic_store_n(&g_listenerOps, ops, __ATOMIC_RELEASE);
}

const _zoxqmListenerOps* _zoxqmEvent_GetListenerOps(void) { return ListenerOps(); }

_zoxqmEvent _zoxqmEvent_CreateImpl(zoxqmEventType type, zoxqmQueue queue, void* callback,
                                   void* closure, zoxqmEventCallbackType cbType,
                                   const void* msgGroupId) {
  if (type != ZOXQM_LISTEN_EVENT && cbType != ZOXQMEVENT_REGULAR) return nullptr;
  if (type < ZOXQM_TIMER_EVENT || type > ZOXQM_LISTEN_EVENT) return nullptr;
  if (cbType == ZOXQMEVENT_NOCALLBACK && (callback != nullptr || closure != nullptr))
    return nullptr;
  if (cbType > ZOXQMEVENT_NOCALLBACK) return nullptr;
  auto* ev = static_cast<_zoxqmEvent>(malloc(sizeof(__zoxqmEvent)));
  if (ev == nullptr) return nullptr;
  if (_zoxqmObjectId_CreateInBuffer(ev, sizeof(*ev), ZOXQM_OBJ_EVENT, EventFree) != ZOXQM_OK) {
    free(ev);
    return nullptr;
  }
  ev->subtype = type;
  ev->queue = queue;
  ev->arg = closure;
  if (cbType == ZOXQMEVENT_VECTORED) {
    ev->vectorCallbackFun = reinterpret_cast<zoxqmEventVectorCallback>(callback);
    ev->msgGroupId = msgGroupId != nullptr ? msgGroupId : callback;
  } else {
    ev->callback = reinterpret_cast<zoxqmEventCallback>(callback);
    ev->msgGroupId = callback;
  }
  if (type == ZOXQM_LISTEN_EVENT) {
    ev->spec.listener.cbType = cbType;
    ev->spec.listener.msgQ = _zoxqmDpq_Create(4);
    if (ev->spec.listener.msgQ == nullptr) {
      _zoxqmObjectId_ReleaseEx(ev, ZOXQM_FALSE);
      return nullptr;
    }
  }
  return ev;
}

_zoxqmEvent _zoxqmEvent_Create(zoxqmEventType type, zoxqmQueue queue, zoxqmEventCallback callback,
                               void* closure) {
  return _zoxqmEvent_CreateImpl(type, queue, reinterpret_cast<void*>(callback), closure,
                                ZOXQMEVENT_REGULAR, nullptr);
}

_zoxqmEvent _zoxqmEvent_VectorCreate(zoxqmEventType type, zoxqmQueue queue,
                                     zoxqmEventVectorCallback callback, void* closure,
                                     const void* msgGroupId) {
  return _zoxqmEvent_CreateImpl(type, queue, reinterpret_cast<void*>(callback), closure,
                                ZOXQMEVENT_VECTORED, msgGroupId);
}

_zoxqmEvent _zoxqmEvent_PollCreate(zoxqmQueue queue) {
  return _zoxqmEvent_CreateImpl(ZOXQM_LISTEN_EVENT, queue, nullptr, nullptr, ZOXQMEVENT_NOCALLBACK,
                                nullptr);
}

zoxqm_bool _zoxqmEvent_IsVector(_zoxqmEvent event) {
  return event != nullptr && event->subtype == ZOXQM_LISTEN_EVENT &&
                 event->spec.listener.cbType == ZOXQMEVENT_VECTORED
             ? ZOXQM_TRUE
             : ZOXQM_FALSE;
}

zoxqm_status zoxqmEvent_CreateListener(zoxqmEvent* event, zoxqmQueue queue,
                                       zoxqmEventCallback callback, zoxqmTransport transport,
                                       const char* subject, const void* closure) {
  const zoxqm_status s =
      ListenerFront(event, reinterpret_cast<const void*>(callback), ZOXQMEVENT_REGULAR);
  if (s != ZOXQM_OK) return s;
  const zoxqm_status st =
      ListenerOps()->addListener(event, queue, callback, transport, subject, closure);
  if (st == ZOXQM_OK)
    ZOXQM_TRACE(ZOXQM_TRACE_EVENTS, "zoxqmEvent_CreateListener(%u, %u, %p, %u, \"%s\", %p)", *event,
                queue, reinterpret_cast<void*>(callback), transport, ZOXQM_TRACE_STR(subject),
                closure);
  return st;
}

zoxqm_status zoxqmEvent_CreateVectorListener(zoxqmEvent* event, zoxqmQueue queue,
                                             zoxqmEventVectorCallback callback,
                                             zoxqmTransport transport, const char* subject,
                                             const void* closure) {
  return zoxqmEvent_CreateGroupVectorListener(event, queue, callback, transport, subject, closure,
                                              nullptr);
}

zoxqm_status zoxqmEvent_CreateGroupVectorListener(zoxqmEvent* event, zoxqmQueue queue,
                                                  zoxqmEventVectorCallback callback,
                                                  zoxqmTransport transport, const char* subject,
                                                  const void* closure, const void* msgGroupId) {
  const zoxqm_status s =
      ListenerFront(event, reinterpret_cast<const void*>(callback), ZOXQMEVENT_VECTORED);
  if (s != ZOXQM_OK) return s;
  const zoxqm_status st = ListenerOps()->addVectorListener(event, queue, callback, transport,
                                                           subject, closure, msgGroupId);
  if (st == ZOXQM_OK)
    ZOXQM_TRACE(ZOXQM_TRACE_EVENTS,
                "zoxqmEvent_CreateGroupVectorListener(%u, %u, %p, %u, \"%s\", %p, %p)", *event,
                queue, reinterpret_cast<void*>(callback), transport, ZOXQM_TRACE_STR(subject),
                closure, msgGroupId);
  return st;
}

zoxqm_status _zoxqmPollEvent_CreateListener(zoxqmEvent* event, zoxqmQueue queue,
                                            zoxqmTransport transport, const char* subject) {
  const zoxqm_status s = ListenerFront(event, nullptr, ZOXQMEVENT_NOCALLBACK);
  if (s != ZOXQM_OK) return s;
  return ListenerOps()->addPollListener(event, queue, transport, subject);
}

zoxqm_status zoxqmEvent_CreateTimer(zoxqmEvent* event, zoxqmQueue queue,
                                    zoxqmEventCallback callback, zoxqm_f64 interval,
                                    const void* closure) {
  if (!LibraryOpen()) return ZOXQM_NOT_INITIALIZED;
  if (callback == nullptr) return ZOXQM_INVALID_CALLBACK;
  if (event == nullptr) return ZOXQM_INVALID_EVENT;
  if (!(interval >= 0)) return ZOXQM_INVALID_TIME_INTERVAL;  // NaN too
  if (!IsQueue(queue)) return ZOXQM_INVALID_QUEUE;
  _zoxqmEvent ev =
      _zoxqmEvent_Create(ZOXQM_TIMER_EVENT, queue, callback, const_cast<void*>(closure));
  if (ev == nullptr) return ZOXQM_NO_MEMORY;
  ev->spec.timer.interval = interval;
  const _zoxqmEventSourceOps* ops = SourceOps();
  const zoxqm_status st = RegisterAndArm(ev, ops != nullptr ? ops->addTimer : nullptr, event);
  if (st == ZOXQM_OK)
    ZOXQM_TRACE(ZOXQM_TRACE_EVENTS, "zoxqmEvent_CreateTimer(%u, %u, %p, %f, %p)", *event, queue,
                reinterpret_cast<void*>(callback), interval, closure);
  return st;
}

zoxqm_status zoxqmEvent_CreateIO(zoxqmEvent* event, zoxqmQueue queue, zoxqmEventCallback callback,
                                 zoxqm_i32 source, zoxqmIOType condition, const void* closure) {
  if (!LibraryOpen()) return ZOXQM_NOT_INITIALIZED;
  if (callback == nullptr) return ZOXQM_INVALID_CALLBACK;
  if (event == nullptr) return ZOXQM_INVALID_EVENT;
  if (!IsQueue(queue)) return ZOXQM_INVALID_QUEUE;
  const zoxqm_status st =
      _zoxqmEvent_CreateIOInternal(event, queue, callback, source, condition, closure);
  if (st == ZOXQM_OK)
    ZOXQM_TRACE(ZOXQM_TRACE_EVENTS, "zoxqmEvent_CreateIO(%u, %u, %p, %d, %u, %p)", *event, queue,
                reinterpret_cast<void*>(callback), source, static_cast<unsigned>(condition),
                closure);
  return st;
}

zoxqm_status _zoxqmEvent_CreateIOInternal(zoxqmEvent* event, zoxqmQueue queue,
                                          zoxqmEventCallback callback, zoxqm_i32 source,
                                          zoxqmIOType condition, const void* closure) {
  // Refused before registering, so a bad request consumes no id.
  if (source < 0) return ZOXQM_INVALID_IO_SOURCE;
  if (condition != ZOXQM_IO_READ && condition != ZOXQM_IO_WRITE && condition != ZOXQM_IO_EXCEPTION)
    return ZOXQM_INVALID_IO_CONDITION;
  _zoxqmEvent ev = _zoxqmEvent_Create(ZOXQM_IO_EVENT, queue, callback, const_cast<void*>(closure));
  if (ev == nullptr) return ZOXQM_NO_MEMORY;
  ev->spec.io.source = source;
  ev->spec.io.condition = condition;
  ev->spec.io.validityChecked = ZOXQM_FALSE;
  {
    const ObjectRef<_zoxqmQueue, ZOXQM_OBJ_QUEUE> q(queue, false);
    if (q && __atomic_load_n(&q->ownIoWatch, __ATOMIC_ACQUIRE) != 0) ev->spec.io.ownWatch = 1;
  }
  const _zoxqmEventSourceOps* ops = SourceOps();
  return RegisterAndArm(ev, ops != nullptr ? ops->addIO : nullptr, event);
}

zoxqm_status zoxqmEvent_DestroyEx(zoxqmEvent event, zoxqmEventOnComplete completion) {
  ZOXQM_TRACE(ZOXQM_TRACE_EVENTS, "zoxqmEvent_DestroyEx(%u, %p)", event,
              reinterpret_cast<void*>(completion));
  // The completion means the event is gone for good: no callback runs any
  // more and no event source still holds it. Its owner commonly closes the
  // descriptor or frees the closure there, so it is decided only after the
  // event left its source; were it stored first, a dispatcher finishing a
  // callback could run it (and close the descriptor) while the event
  // manager still takes that descriptor out of its interest list. The
  // queue's consumer lock is held around each decision so that no
  // dispatcher finishes a callback in between: either the destroy sees the
  // callback running and leaves the completion to the dispatcher, or it
  // sees none and runs it itself.
  zoxqmQueue queueId = 0;
  {
    EventRef peek(event, false);
    if (!peek) return ZOXQM_INVALID_EVENT;
    queueId = peek->queue;
  }
  ObjectRef<_zoxqmQueue, ZOXQM_OBJ_QUEUE> q(queueId, false);
  MutexHold cons(q ? q->consLock : nullptr);
  EventRef ev(event, true, ZOXQM_OBJID_REMOVE);
  if (!ev) {
    cons.unlock();
    return ZOXQM_INVALID_EVENT;
  }
  __atomic_store_n(&ev->destroyed, 1, __ATOMIC_RELEASE);
  ev.unlock();
  cons.unlock();

  const _zoxqmEventSourceOps* ops = SourceOps();
  switch (ev->subtype) {
    case ZOXQM_IO_EVENT:
      if (ops != nullptr && ops->removeIO != nullptr) ops->removeIO(ev.get());
      break;
    case ZOXQM_TIMER_EVENT:
      // A fired timer waiting in its queue is dropped at dispatch.
      if (ops != nullptr && ops->removeTimer != nullptr) ops->removeTimer(ev.get());
      break;
    case ZOXQM_LISTEN_EVENT: {
      const _zoxqmListenerOps* lops = ListenerOps();
      if (lops != nullptr && lops->removeListener != nullptr) lops->removeListener(ev.get());
      break;
    }
    default:
      return ZOXQM_INVALID_EVENT;
  }
  if (completion == nullptr) return ZOXQM_OK;
  bool runNow = false;
  {
    // The queue's reference was kept for this: a queue destroyed meanwhile
    // still has its record, and a dispatcher in a callback still counts.
    MutexHold again(q ? q->consLock : nullptr);
    if (ev->callback_count > 0)
      ev->complete_callback = completion;
    else
      runNow = true;
  }
  q.reset();
  if (runNow) completion(event, ev->arg);
  return ZOXQM_OK;
}

zoxqm_status _zoxqmPollEvent_Destroy(zoxqmEvent event) {
  return zoxqmEvent_DestroyEx(event, nullptr);
}

zoxqm_status zoxqmEvent_GetType(zoxqmEvent event, zoxqmEventType* type) {
  ZOXQM_TRACE(ZOXQM_TRACE_EVENTS, "zoxqmEvent_GetType(%u, %p)", event, static_cast<void*>(type));
  if (type == nullptr) return ZOXQM_INVALID_ARG;
  EventRef ev(event, true);
  if (!ev) return ZOXQM_INVALID_EVENT;
  *type = ev->subtype;
  return ZOXQM_OK;
}

zoxqm_status zoxqmEvent_GetQueue(zoxqmEvent event, zoxqmQueue* queue) {
  ZOXQM_TRACE(ZOXQM_TRACE_EVENTS, "zoxqmEvent_GetQueue(%u, %p)", event, static_cast<void*>(queue));
  if (queue == nullptr) return ZOXQM_INVALID_ARG;
  EventRef ev(event, true);
  if (!ev) return ZOXQM_INVALID_EVENT;
  *queue = ev->queue;
  return ZOXQM_OK;
}

zoxqm_status zoxqmEvent_GetListenerSubject(zoxqmEvent event, const char** subject) {
  ZOXQM_TRACE(ZOXQM_TRACE_EVENTS, "zoxqmEvent_GetListenerSubject(%u, %p)", event,
              static_cast<void*>(subject));
  if (subject == nullptr) return ZOXQM_INVALID_ARG;
  EventRef ev(event, true);
  if (!ev || ev->subtype != ZOXQM_LISTEN_EVENT) return ZOXQM_INVALID_EVENT;
  *subject = ev->spec.listener.subject;
  return ZOXQM_OK;
}

zoxqm_status zoxqmEvent_GetListenerTransport(zoxqmEvent event, zoxqmTransport* transport) {
  ZOXQM_TRACE(ZOXQM_TRACE_EVENTS, "zoxqmEvent_GetListenerTransport(%u, %p)", event,
              static_cast<void*>(transport));
  if (transport == nullptr) return ZOXQM_INVALID_ARG;
  EventRef ev(event, true);
  if (!ev || ev->subtype != ZOXQM_LISTEN_EVENT) return ZOXQM_INVALID_EVENT;
  const zoxqmTransport t = _zoxqmListener_Transport(&ev->spec.listener);
  *transport = t;
  if (t == 0 || _zoxqmObjectId_Verify(t, ZOXQM_OBJ_TRANSPORT) != ZOXQM_OK) {
    _zoxqmListener_SetTransport(&ev->spec.listener, 0);  // the transport is gone: forget it
    return ZOXQM_INVALID_TRANSPORT;
  }
  return ZOXQM_OK;
}

zoxqm_status zoxqmEvent_GetTimerInterval(zoxqmEvent event, zoxqm_f64* interval) {
  ZOXQM_TRACE(ZOXQM_TRACE_EVENTS, "zoxqmEvent_GetTimerInterval(%u, %p)", event,
              static_cast<void*>(interval));
  if (interval == nullptr) return ZOXQM_INVALID_ARG;
  EventRef ev(event, true);
  if (!ev || ev->subtype != ZOXQM_TIMER_EVENT) return ZOXQM_INVALID_EVENT;
  *interval = ev->spec.timer.interval;
  return ZOXQM_OK;
}

zoxqm_status zoxqmEvent_ResetTimerInterval(zoxqmEvent event, zoxqm_f64 interval) {
  ZOXQM_TRACE(ZOXQM_TRACE_EVENTS, "zoxqmEvent_ResetTimerInterval(%u, %f)", event, interval);
  if (!(interval >= 0)) return ZOXQM_INVALID_TIME_INTERVAL;
  EventRef ev(event, false);
  if (!ev || ev->subtype != ZOXQM_TIMER_EVENT) return ZOXQM_INVALID_EVENT;
  // Where the event manager runs, it sets the interval under its own lock as
  // well, which its timer thread reads under; its lock comes before the
  // event's, so the event's is not held here.
  const _zoxqmEventSourceOps* ops = SourceOps();
  if (ops != nullptr && ops->resetTimer != nullptr) return ops->resetTimer(ev.get(), interval);
  MutexHold lock(ev->obj.lock);
  ev->spec.timer.interval = interval;
  return ZOXQM_OK;
}

zoxqm_status zoxqmEvent_GetIOSource(zoxqmEvent event, zoxqm_i32* source) {
  ZOXQM_TRACE(ZOXQM_TRACE_EVENTS, "zoxqmEvent_GetIOSource(%u, %p)", event,
              static_cast<void*>(source));
  if (source == nullptr) return ZOXQM_INVALID_ARG;
  EventRef ev(event, true);
  if (!ev || ev->subtype != ZOXQM_IO_EVENT) return ZOXQM_INVALID_EVENT;
  *source = ev->spec.io.source;
  return ZOXQM_OK;
}

zoxqm_status zoxqmEvent_GetIOType(zoxqmEvent event, zoxqmIOType* type) {
  ZOXQM_TRACE(ZOXQM_TRACE_EVENTS, "zoxqmEvent_GetIOType(%u, %p)", event, static_cast<void*>(type));
  if (type == nullptr) return ZOXQM_INVALID_ARG;
  EventRef ev(event, true);
  if (!ev || ev->subtype != ZOXQM_IO_EVENT) return ZOXQM_INVALID_EVENT;
  *type = ev->spec.io.condition;
  return ZOXQM_OK;
}

zoxqm_status _zoxqmPollEvent_GetQueue(zoxqmEvent event, zoxqmQueue* queue) {
  return zoxqmEvent_GetQueue(event, queue);
}
zoxqm_status _zoxqmPollEvent_GetListenerSubject(zoxqmEvent event, const char** subject) {
  return zoxqmEvent_GetListenerSubject(event, subject);
}
zoxqm_status _zoxqmPollEvent_GetListenerTransport(zoxqmEvent event, zoxqmTransport* transport) {
  return zoxqmEvent_GetListenerTransport(event, transport);
}

}  // extern "C"
