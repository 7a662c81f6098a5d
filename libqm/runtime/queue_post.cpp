// Posting to queues and the limit policies.
//
// A post pushes messages onto the queue's posted stack. A plain event queue
// (no limit policy, hook or group) takes no lock of the queue for it: a batch
// goes on with one compare-and-swap, and a sleeping dispatcher is woken only
// when it said so (`waiting`, read after the push; it reads the stack after
// saying so). Any other queue is posted to under its lock. When a queue with a policy holds
// maxEvents messages, the policy decides: DISCARD_NEW drops the new listener message, DISCARD_FIRST
// and DISCARD_LAST drop discardAmount queued listener messages (oldest or newest first) and then
// queue the new one. Timer and IO firings are never dropped, and neither is the
// QUEUE.LIMIT_EXCEEDED advisory itself. Every time a listener message meets the limit the advisory
// is sent, with no queue or event lock held.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "libqm/platform/sd_thread.h"
#include "libqm/runtime/obj_ref.hpp"
#include "libqm/runtime/qgroup.h"
#include "libqm/runtime/queue.h"
#include "libqm/runtime/queue_item.h"
#include "libqm/runtime/rt_lock.hpp"
#include "libqm/trace.h"

using zoxqm::rt::MutexHold;

namespace {

// The direct read event whose callback this thread runs, if any (see
// _zoxqmQueue_SetRunningRead).
thread_local _zoxqmEvent tl_runningRead = nullptr;

// A post from inside a direct read's callback: the read's event learns
// which queue its stream feeds.
inline void NoteFeed(zoxqmQueue queue) {
  if (tl_runningRead != nullptr &&
      __atomic_load_n(&tl_runningRead->spec.io.directQueue, __ATOMIC_RELAXED) != queue)
    __atomic_store_n(&tl_runningRead->spec.io.directQueue, queue, __ATOMIC_RELAXED);
}

_zoxqmQueueLimitAdvisorySender g_limitSender = nullptr;

bool IsEventManagerQueue(_zoxqmQueue q) {
  const zoxqmId id = q->obj.id;
  return id == 2 || id == 3;  // dispatched by the event manager's own loops
}

// Sends the limit advisory for a queue whose lock the caller has just given
// up. The name is copied while the queue was still locked.
void SendLimitAdvisory(const char* name) {
  _zoxqmQueueLimitAdvisorySender fn = __atomic_load_n(&g_limitSender, __ATOMIC_ACQUIRE);
  if (fn != nullptr) fn(name);
}

// Queue and consumer lock held: whether the message is a timer or IO firing
// (those are never discarded). A message of a gone event counts as a
// listener's.
bool IsFiring(zoxqmMsg m) {
  const zoxqmEvent id = _zoxqmQueueItem_EventId(m);
  if (id == 0) return false;
  const zoxqm::rt::ObjectRef<_zoxqmEvent, ZOXQM_OBJ_EVENT> ev(id, false);
  return ev && (ev->subtype == ZOXQM_TIMER_EVENT || ev->subtype == ZOXQM_IO_EVENT);
}

void Discard(_zoxqmQueue q, zoxqmQueueLimitPolicy policy, zoxqm_u32 amount) {
  if (policy != ZOXQMQUEUE_DISCARD_FIRST && policy != ZOXQMQUEUE_DISCARD_LAST) return;
  MutexHold cons(q->consLock);
  // One list in arrival order: the posted messages behind the consumer's.
  _zoxqmQueue_TakePosted(q);
  _zoxqmDpq d = q->consEvents;
  const bool fromFront = policy == ZOXQMQUEUE_DISCARD_FIRST;
  zoxqm_u32 removed = 0;
  // Walk by logical index so that skipped firings stay where they are.
  zoxqm_u32 skipped = 0;
  while (removed < amount && skipped < d->nU) {
    const zoxqm_u32 logical = fromFront ? skipped : d->nU - 1 - skipped;
    const zoxqm_i32 pos = static_cast<zoxqm_i32>((d->head + logical) & d->wMask);
    auto m = static_cast<zoxqmMsg>(d->a[pos]);
    if (m != nullptr && IsFiring(m)) {
      ++skipped;
      continue;
    }
    _zoxqmDpq_Remove(d, pos);
    if (m != nullptr) _zoxqmQueueItem_Release(m);
    ++removed;
  }
}

// Group ids of a queue, copied while it is locked.
_zoxqmDpa CopyGroups(_zoxqmQueue q) {
  return q->groups != nullptr && q->groups->nU > 0 ? _zoxqmDpa_Copy(q->groups) : nullptr;
}

void SignalGroups(_zoxqmDpa groups, zoxqm_u32 times) {
  if (groups == nullptr) return;
  for (zoxqm_u32 t = 0; t < times; ++t)
    for (zoxqm_u32 i = 0; i < groups->nU; ++i)
      _zoxqmQueueGroup_Signal(
          static_cast<zoxqmQueueGroup>(reinterpret_cast<uintptr_t>(groups->a[i])));
}

bool AtLimit(_zoxqmQueue q) {
  return q->policy != ZOXQMQUEUE_DISCARD_NONE && _zoxqmQueue_Count(q) + q->reserved >= q->maxEvents;
}

// Pushes the chain first..last (linked oldest to newest through their
// links, last's link unset) onto the posted stack, where the newest is on
// top.
void PushChain(_zoxqmQueue q, zoxqmMsg first, zoxqmMsg last) {
  // The stack runs newest to oldest: turn the chain round.
  zoxqmMsg prev = nullptr;
  for (zoxqmMsg m = first; m != last;) {
    const zoxqmMsg next = _zoxqmQueueItem_Next(m);
    _zoxqmQueueItem_SetNext(m, prev);
    prev = m;
    m = next;
  }
  _zoxqmQueueItem_SetNext(last, prev);
  zoxqmMsg top = __atomic_load_n(&q->postTop, __ATOMIC_RELAXED);
  do {
    _zoxqmQueueItem_SetNext(first, top);
  } while (!__atomic_compare_exchange_n(&q->postTop, &top, last, true, __ATOMIC_SEQ_CST,
                                        __ATOMIC_RELAXED));
}

void PushOne(_zoxqmQueue q, zoxqmMsg m) { PushChain(q, m, m); }

// Applies the limit for one firing of `ev` (queue and event locked on
// entry and on return). The event's lock is given up before the consumer
// lock is taken: a destroy takes the consumer lock first and then the
// event's. True when the post must end without queuing anything.
bool HandleLimitPolicy(_zoxqmQueue q, _zoxqmEvent ev) {
  const bool listener = ev->subtype == ZOXQM_LISTEN_EVENT;
  _zoxqmDpq pending = listener ? ev->spec.listener.msgQ : nullptr;
  auto held = pending != nullptr && pending->nU > 0
                  ? static_cast<zoxqmMsg>(_zoxqmDpq_PopLast(pending))
                  : nullptr;
  auto putBack = [&] {  // event locked
    if (held != nullptr && !_zoxqmDpq_Push(pending, held)) {
      _zoxqmQueueItem_Release(held);
      held = nullptr;
    }
  };
  _zoxqmObjectId_Unlock(ev);

  if (held != nullptr && _zoxqmQueueItem_IsLimitAdvisory(held)) {
    // The advisory always gets in: room is made for it, and under FIRST and
    // LAST a discard of 1 takes 2 this once, so the message that raised it
    // still finds a place too.
    if (q->policy == ZOXQMQUEUE_DISCARD_NEW) {
      Discard(q, ZOXQMQUEUE_DISCARD_LAST, q->discardAmount);
    } else {
      const zoxqm_u32 amount = q->discardAmount == 1 ? 2 : q->discardAmount;
      Discard(q, q->policy, amount);
    }
    _zoxqmObjectId_Lock(ev);
    putBack();
    return false;
  }

  Discard(q, q->policy, q->discardAmount);
  const zoxqmQueueLimitPolicy policy = q->policy;
  // The place made is held while the advisory goes out with the queue let
  // go: another post could take it and leave the queue over its limit.
  const zoxqm_u32 hold = policy == ZOXQMQUEUE_DISCARD_NEW && listener ? 0u : 1u;
  q->reserved += hold;
  char* name = strdup(q->name != nullptr ? q->name : "");
  _zoxqmObjectId_Unlock(q);
  if (name != nullptr) SendLimitAdvisory(name);
  free(name);
  _zoxqmObjectId_Lock(q);
  q->reserved -= hold;
  _zoxqmObjectId_Lock(ev);

  if (policy == ZOXQMQUEUE_DISCARD_NEW && listener) {
    if (held != nullptr) _zoxqmQueueItem_Release(held);
    return true;
  }
  putBack();
  return false;
}

// The queue to post to, referenced (not locked); NULL when there is none.
_zoxqmQueue LookupForPost(zoxqmQueue queue) {
  void* qp = nullptr;
  if (_zoxqmObjectId_GetEx(queue, ZOXQM_OBJ_QUEUE, &qp, ZOXQM_FALSE, 0) != ZOXQM_OK) return nullptr;
  return static_cast<_zoxqmQueue>(qp);
}

// Whether a stamped delivery of `ev` may be queued: only a listener with a
// pending list takes deliveries. Releases m when not.
bool Admit(_zoxqmEvent ev, zoxqmMsg m) {
  if (ev->subtype != ZOXQM_LISTEN_EVENT || ev->spec.listener.msgQ == nullptr) {
    _zoxqmQueueItem_Release(m);
    return false;
  }
  if (ZOXQM_TRACING())
    _zoxqmTrace_PrintMsg(ZOXQM_TRACE_RECV, m, "Message %p added to listener queue",
                         static_cast<void*>(m));
  return true;
}

// Messages gathered oldest to newest through their links, pushed at once.
struct Chain {
  zoxqmMsg first = nullptr, last = nullptr;
  zoxqm_u32 n = 0;
  void Add(zoxqmMsg m) {
    if (last != nullptr)
      _zoxqmQueueItem_SetNext(last, m);
    else
      first = m;
    last = m;
    ++n;
  }
  void PushTo(_zoxqmQueue q) {
    if (first != nullptr) PushChain(q, first, last);
    first = last = nullptr;
  }
};

// Queue locked: applies the limit policy to one listener delivery of `ev`
// (which the caller keeps referenced). True when m is to be queued (the
// caller pushes it); else m is consumed.
bool PostOne(_zoxqmQueue q, _zoxqmEvent ev, zoxqmMsg m) {
  _zoxqmQueueItem_Stamp(m, ev->obj.id, ev->arg);
  if (AtLimit(q)) {
    Discard(q, q->policy, q->discardAmount);
    const zoxqmQueueLimitPolicy policy = q->policy;
    // As in HandleLimitPolicy: the place made is held across the advisory.
    const zoxqm_u32 hold = policy == ZOXQMQUEUE_DISCARD_NEW ? 0u : 1u;
    q->reserved += hold;
    char* name = strdup(q->name != nullptr ? q->name : "");
    _zoxqmObjectId_Unlock(q);
    if (name != nullptr) SendLimitAdvisory(name);
    free(name);
    _zoxqmObjectId_Lock(q);
    q->reserved -= hold;
    if (policy == ZOXQMQUEUE_DISCARD_NEW) {
      _zoxqmQueueItem_Release(m);
      return false;
    }
  }
  return Admit(ev, m);
}

// Queue locked on entry, released on return (with the caller's reference
// when `referenced`): wakes waiting dispatchers, groups and the hook once
// per posted message.
void FinishPost(_zoxqmQueue q, zoxqmQueue queue, zoxqm_u32 posted, bool referenced) {
  _zoxqmDpa groups = CopyGroups(q);
  const zoxqmQueueHook hook = q->hook;
  void* hookArg = q->hook_arg;
  const bool managerQueue = IsEventManagerQueue(q);
  const zoxqm_u32 wake = managerQueue ? 0 : q->waiting < posted ? q->waiting : posted;
  auto wakeUp = [&] {
    if (!managerQueue)
      _zoxqmQueue_WakeN(q, wake);
    else if (posted > 0)
      _zoxqmQueue_KickPollWaiter(q);  // its loop never counts itself waiting
  };
  // Signalled after the unlock where the caller keeps q alive (see
  // WakeFor); the reference given back here may be the last one.
  if (referenced) {
    wakeUp();
    _zoxqmObjectId_ReleaseEx(q, ZOXQM_TRUE);
  } else {
    _zoxqmObjectId_Unlock(q);
    wakeUp();
  }
  SignalGroups(groups, posted);
  _zoxqmDpa_Destroy(groups);
  if (hook != nullptr)
    for (zoxqm_u32 i = 0; i < posted; ++i) hook(queue, hookArg);
}

}  // namespace

extern "C" {

void _zoxqmQueue_SetLimitAdvisorySender(_zoxqmQueueLimitAdvisorySender fn) {
  __atomic_store_n(&g_limitSender, fn, __ATOMIC_RELEASE);
}

void _zoxqmQueue_DiscardEvents(_zoxqmQueue q) {
  if (q == nullptr || q->qType == ZOXQM_POLLQUEUE) return;
  Discard(q, q->policy, q->discardAmount);
}

void _zoxqmQueue_DiscardEventsEx(_zoxqmQueue q, zoxqmQueueLimitPolicy policy) {
  if (q == nullptr) return;
  Discard(q, policy, q->discardAmount);
}

zoxqm_status _zoxqmEvent_Post(_zoxqmEvent ev) {
  if (ev != nullptr) NoteFeed(ev->queue);
  if (ev == nullptr) return ZOXQM_INVALID_EVENT;
  zoxqm::rt::ObjectRef<_zoxqmQueue, ZOXQM_OBJ_QUEUE> held(ev->queue, true);
  if (!held) return ZOXQM_INVALID_QUEUE;
  const _zoxqmQueue q = held.get();
  // The count needs the consumer lock, which comes before an event's lock.
  const bool atLimit = AtLimit(q);
  _zoxqmObjectId_Lock(ev);
  // Every early return below gives back the event lock; the queue goes
  // after it, with `held`.
  auto finish = [&](zoxqm_status s) {
    _zoxqmObjectId_Unlock(ev);
    return s;
  };
  if (_zoxqmObjectId_IsInvalid(ev) || _zoxqmObjectId_IsInvalid(q))
    return finish(_zoxqmObjectId_IsInvalid(ev) ? ZOXQM_INVALID_EVENT : ZOXQM_INVALID_QUEUE);
  if (atLimit) {
    if (HandleLimitPolicy(q, ev)) return finish(ZOXQM_OK);
    // Both were unlocked around the advisory: either may be gone now.
    if (_zoxqmObjectId_IsInvalid(ev) || _zoxqmObjectId_IsInvalid(q)) return finish(ZOXQM_OK);
  }

  zoxqmMsg m = nullptr;
  if (ev->subtype == ZOXQM_LISTEN_EVENT) {
    _zoxqmDpq pending = ev->spec.listener.msgQ;
    if (pending == nullptr || pending->nU == 0) return finish(ZOXQM_OK);
    m = static_cast<zoxqmMsg>(_zoxqmDpq_Pop(pending));
    if (m == nullptr) return finish(ZOXQM_OK);
    if (ZOXQM_TRACING())
      _zoxqmTrace_PrintMsg(ZOXQM_TRACE_RECV, m,
                           "Message %p posted to listener queue for subject %s",
                           static_cast<void*>(m), ZOXQM_TRACE_STR(ev->spec.listener.subject));
  } else {
    const zoxqm_status s = _zoxqmQueueItem_Create(&m);
    if (s != ZOXQM_OK) return finish(s);
  }
  _zoxqmQueueItem_Stamp(m, ev->obj.id, ev->arg);
  PushOne(q, m);
  _zoxqmDpa groups = CopyGroups(q);
  const zoxqmQueueHook hook = q->hook;
  void* hookArg = q->hook_arg;
  const zoxqmQueue qid = q->obj.id;
  _zoxqmObjectId_Unlock(ev);
  // The event manager's loops look at their queue between waits and never
  // count themselves waiting: the IO or timer thread, asleep in its wait,
  // is kicked.
  if (IsEventManagerQueue(q))
    _zoxqmQueue_KickPollWaiter(q);
  else if (q->waiting > 0)
    _zoxqmQueue_WakeN(q, 1);
  held.reset();
  SignalGroups(groups, 1);
  _zoxqmDpa_Destroy(groups);
  if (hook != nullptr) hook(qid, hookArg);
  return ZOXQM_OK;
}

}  // extern "C"

namespace {

// The body both batch posts share: `resolve(i)` gives the record of post i's
// event (with a reference when it took one, released by `done`), or NULL
// when the event is gone and the message is dropped.
// `record`: the caller keeps q alive (locked here, no reference taken);
// else the queue is looked up by id.
// Post i's event, or NULL when its message is dropped (and released here):
// there is none, the queue is gone or the event is.
template <typename Post, typename Resolve>
_zoxqmEvent Resolved(const Post* posts, zoxqm_u32 i, bool queueGone, Resolve& resolve) {
  zoxqmMsg m = posts[i].msg;
  if (m == nullptr) return nullptr;
  _zoxqmEvent ev = resolve(i);
  if (queueGone || ev == nullptr) {
    _zoxqmQueueItem_Release(m);
    return nullptr;
  }
  return ev;
}

// Posts the batch without the queue's lock when the queue allows that
// (fastPost): the accepted messages go on in one push, and a dispatcher
// that said it sleeps is woken afterwards. False, with nothing done, when
// the queue must be posted to under its lock.
// The push of FastPostBatch, no lock taken: false, with nothing done, when
// the queue must be posted to under its lock. *toWake: the messages queued
// while a dispatcher said it sleeps (0 when none did).
template <typename Post, typename Resolve>
bool UnlockedPush(_zoxqmQueue q, const Post* posts, zoxqm_u32 n, Resolve& resolve, bool* queueGone,
                  zoxqm_u32* toWake) {
  __atomic_add_fetch(&q->inflight, 1u, __ATOMIC_SEQ_CST);
  if (__atomic_load_n(&q->fastPost, __ATOMIC_SEQ_CST) == 0) {
    __atomic_sub_fetch(&q->inflight, 1u, __ATOMIC_SEQ_CST);
    return false;
  }
  *queueGone = _zoxqmObjectId_IsInvalid(q) != 0;
  Chain chain;
  for (zoxqm_u32 i = 0; i < n; ++i) {
    _zoxqmEvent ev = Resolved(posts, i, *queueGone, resolve);
    if (ev == nullptr) continue;
    zoxqmMsg m = posts[i].msg;
    _zoxqmQueueItem_Stamp(m, ev->obj.id, ev->arg);
    if (Admit(ev, m)) chain.Add(m);
  }
  const zoxqm_u32 posted = chain.n;
  chain.PushTo(q);
  // Left before a wake, which takes the queue's lock: a change of fastPost
  // waits for inflight under that lock.
  __atomic_sub_fetch(&q->inflight, 1u, __ATOMIC_SEQ_CST);
  *toWake = posted > 0 && __atomic_load_n(&q->waiting, __ATOMIC_SEQ_CST) > 0 ? posted : 0;
  return true;
}

// The lock only orders this look after a sleeper's step into its wait (it
// counts itself and waits under the lock); the signal goes after the
// unlock. Signalled under the lock, a woken dispatcher that runs at once
// finds the lock still held and sleeps again until this thread, perhaps
// preempted meanwhile on a busy machine, is scheduled to release it: the
// slow tail of a round trip. The caller keeps q alive for the call.
void WakeFor(_zoxqmQueue q, zoxqm_u32 posted) {
  _zoxqmObjectId_Lock(q);
  const zoxqm_u32 wake = q->waiting < posted ? q->waiting : posted;
  _zoxqmObjectId_Unlock(q);
  _zoxqmQueue_WakeN(q, wake);
}

template <typename Post, typename Resolve, typename Done>
bool FastPostBatch(_zoxqmQueue q, const Post* posts, zoxqm_u32 n, Resolve& resolve, Done& done,
                   zoxqm_status* status) {
  bool queueGone = false;
  zoxqm_u32 toWake = 0;
  if (!UnlockedPush(q, posts, n, resolve, &queueGone, &toWake)) return false;
  done();
  if (toWake > 0) WakeFor(q, toWake);
  *status = queueGone ? ZOXQM_INVALID_QUEUE : ZOXQM_OK;
  return true;
}

// A destroyed event is one an id lookup would no longer find.
_zoxqmEvent LiveEvent(const _zoxqmQueueEventPostRec& post) {
  _zoxqmEvent ev = post.event;
  return ev != nullptr && !_zoxqmObjectId_IsInvalid(ev) ? ev : nullptr;
}

template <typename Post, typename Resolve, typename Done>
zoxqm_status PostBatch(zoxqmQueue queue, _zoxqmQueue record, const Post* posts, zoxqm_u32 n,
                       Resolve resolve, Done done) {
  if (posts == nullptr && n > 0) return ZOXQM_INVALID_ARG;
  _zoxqmQueue q = record;
  if (q != nullptr) {
    queue = q->obj.id;
  } else {
    q = LookupForPost(queue);
  }
  if (q == nullptr) {
    for (zoxqm_u32 i = 0; i < n; ++i)
      if (posts[i].msg != nullptr) _zoxqmQueueItem_Release(posts[i].msg);
    return ZOXQM_INVALID_QUEUE;
  }
  zoxqm_status fastStatus = ZOXQM_OK;
  if (FastPostBatch(q, posts, n, resolve, done, &fastStatus)) {
    if (record == nullptr) _zoxqmObjectId_ReleaseEx(q, ZOXQM_FALSE);
    return fastStatus;
  }
  _zoxqmObjectId_Lock(q);
  const bool queueGone = _zoxqmObjectId_IsInvalid(q) != 0;
  zoxqm_u32 posted = 0;
  // Without a policy nothing counts the queue meanwhile: the batch goes on
  // in one push. Under a policy each message is counted as it goes on.
  Chain chain;
  for (zoxqm_u32 i = 0; i < n; ++i) {
    _zoxqmEvent ev = Resolved(posts, i, queueGone, resolve);
    if (ev == nullptr) continue;
    zoxqmMsg m = posts[i].msg;
    if (!PostOne(q, ev, m)) continue;
    ++posted;
    chain.Add(m);
    if (q->policy != ZOXQMQUEUE_DISCARD_NONE) chain.PushTo(q);
  }
  chain.PushTo(q);
  done();
  FinishPost(q, queue, posted, record == nullptr);
  return queueGone ? ZOXQM_INVALID_QUEUE : ZOXQM_OK;
}

}  // namespace

extern "C" {

zoxqm_status _zoxqmQueue_PostMultiple(zoxqmQueue queue, const _zoxqmQueuePostRec* posts,
                                      zoxqm_u32 n) {
  NoteFeed(queue);
  _zoxqmEvent ev = nullptr;  // one lookup serves a run of the same event
  zoxqmEvent evId = 0;
  bool looked = false;
  return PostBatch(
      queue, nullptr, posts, n,
      [&](zoxqm_u32 i) {
        if (!looked || evId != posts[i].event) {
          if (ev != nullptr) _zoxqmObjectId_ReleaseEx(ev, ZOXQM_FALSE);
          ev = nullptr;
          evId = posts[i].event;
          looked = true;
          void* ep = nullptr;
          if (_zoxqmObjectId_GetEx(evId, ZOXQM_OBJ_EVENT, &ep, ZOXQM_FALSE, 0) == ZOXQM_OK)
            ev = static_cast<_zoxqmEvent>(ep);
        }
        return ev;
      },
      [&] {
        if (ev != nullptr) _zoxqmObjectId_ReleaseEx(ev, ZOXQM_FALSE);
      });
}

zoxqm_status _zoxqmQueue_PostEvents(_zoxqmQueue q, const _zoxqmQueueEventPostRec* posts,
                                    zoxqm_u32 n) {
  if (q != nullptr) NoteFeed(q->obj.id);
  if (q == nullptr) {
    for (zoxqm_u32 i = 0; i < n && posts != nullptr; ++i)
      if (posts[i].msg != nullptr) _zoxqmQueueItem_Release(posts[i].msg);
    return ZOXQM_INVALID_QUEUE;
  }
  return PostBatch(
      zoxqmQueue{0}, q, posts, n, [&](zoxqm_u32 i) { return LiveEvent(posts[i]); }, [] {});
}

zoxqm_bool _zoxqmQueue_TryPostEventsUnlocked(_zoxqmQueue q, const _zoxqmQueueEventPostRec* posts,
                                             zoxqm_u32 n, zoxqm_u32* wake) {
  if (q != nullptr) NoteFeed(q->obj.id);
  *wake = 0;
  bool queueGone = false;
  auto resolve = [&](zoxqm_u32 i) { return LiveEvent(posts[i]); };
  return UnlockedPush(q, posts, n, resolve, &queueGone, wake) ? ZOXQM_TRUE : ZOXQM_FALSE;
}

void _zoxqmQueue_Wake(_zoxqmQueue q, zoxqm_u32 posted) {
  if (posted > 0) WakeFor(q, posted);
}

void _zoxqmQueue_SetRunningRead(_zoxqmEvent ev) { tl_runningRead = ev; }

}  // extern "C"
