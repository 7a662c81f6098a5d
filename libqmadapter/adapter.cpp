// The adapter's state, start, service set-up, queueing and stop.
//
// Start: open the VTQ library, load the configuration, make the event
// queue, the pool and the queue of publish records, then the dispatcher and
// the publishing thread. Stop (daemon shutdown, after the client sessions
// ended): state 3, wait for the senders in flight, wake and join the
// publishing thread, destroy the event queue so that its dispatch fails,
// join the dispatcher, and only then close publishers, subscribers and the
// realm connection.
#include "libqmadapter/adapter.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "libqm/msg/msg.h"
#include "libqm/platform/derror.h"
#include "libqm/subject/subject.h"
#include "libqmadapter/vtq_receive.h"
#include "qmd/log/log_limit.h"
#include "qmd/process/daemon_thread.h"

namespace {

struct Adapter {
  AdapterConfig* config = nullptr;
  zoxEx ex = nullptr;  // start and stop (the opening and closing thread)
  zoxEventQueue events = nullptr;
  _zoxFastQueue queue = nullptr;
  _zoxPool pool = nullptr;
  std::mutex lock;  // with wake: the publishing thread's sleep
  std::condition_variable wake;
  std::thread publisher;
  std::thread dispatcher;
  // Each on a cache line of its own: every delivery writes `sending`, the
  // publishing thread reads `state` after every record, and a full queue
  // writes the drop counts at the delivery rate.
  alignas(64) std::atomic<int> state{-1};   // kStateNone until made
  alignas(64) std::atomic<int> sending{0};  // _zoxqmAdapter_Send calls in flight
  // True while the publishing thread waits (or is about to): only then does
  // a sender take the lock to wake it.
  alignas(64) std::atomic<bool> idle{false};
  // Records taken from the pool: a full queue is told from it without the
  // pool's lock, which the publishing thread takes for every record it
  // gives back.
  alignas(64) std::atomic<zoxqm_u32> held{0};
  alignas(64) std::atomic<zoxqm_u64> dropped{0};
  std::atomic<zoxqm_u32> droppedUnlogged{0};
  // When the next full-queue line may be tried (coarse monotonic clock,
  // ns): the rate limiter's lock is taken about once a second, not once
  // per dropped message.
  std::atomic<zoxqm_i64> nextDropLog{0};
};

// One per process, never freed: a delivering thread may still be on its
// way into _zoxqmAdapter_Send while the stop runs, and finds the state here.
Adapter gAdapter;
// One line a second at most about a full queue, carrying what it dropped.
LogLimiter gFullQueueLog(1, std::chrono::seconds(1));

constexpr int kStateNone = -1, kStateMade = 0, kStateRunning = 2, kStateStopping = 3;

void releaseRecord(Adapter* a, PublishRec* r, zoxEx ex) {
  _zoxqmMsg_Release(r->message);
  _zoxPool_Return(ex, a->pool, r);
  a->held.fetch_sub(1, std::memory_order_relaxed);
}

void* publishingThread(void* arg) {
  Adapter* a = static_cast<Adapter*>(arg);
  pthread_setname_np(pthread_self(), "_adapterThread");
  zoxEx ex = zoxEx_Create();
  int expected = kStateMade;
  a->state.compare_exchange_strong(expected, kStateRunning);
  while (a->state.load() == kStateRunning) {
    while (PublishRec* r = static_cast<PublishRec*>(_zoxFastQueue_Pop(ex, a->queue))) {
      zoxEx_Clear(ex);
      if (r->inbox != 0)
        _zoxqmVTQP_PublishToInbox(a->config, *r, ex);
      else
        _zoxqmVTQP_Publish(a->config, *r, ex);
      releaseRecord(a, r, ex);
      if (a->state.load() != kStateRunning) break;
    }
    std::unique_lock<std::mutex> hold(a->lock);
    // Idle is raised before the queue is looked at again: a sender that
    // pushed after that look sees it raised and wakes this thread.
    a->idle.store(true);
    a->wake.wait(hold, [&] {
      return a->state.load() != kStateRunning || !_zoxFastQueue_IsEmpty(ex, a->queue);
    });
    a->idle.store(false);
  }
  zoxEx_Destroy(ex);
  _zoxqm_derror("VTQ Thread Stopped.");
  return nullptr;
}

void* dispatchThread(void* arg) {
  Adapter* a = static_cast<Adapter*>(arg);
  pthread_setname_np(pthread_self(), "qmadapterDispat");
  zoxEx ex = zoxEx_Create();
  while (zoxEventQueue_Dispatch(ex, a->events, -1) && zoxEx_GetErrorCode(ex) == 0) {
  }
  zoxEx_Destroy(ex);
  _zoxqm_derror("Exiting VTQ dispatch thread.");
  return nullptr;
}

// Frees what exists of the adapter; its threads have ended and no sender
// is inside.
void destroyAdapter(Adapter* a) {
  if (a->events != nullptr) zoxEventQueue_Destroy(a->ex, a->events);
  if (a->queue != nullptr) {
    while (PublishRec* r = static_cast<PublishRec*>(_zoxFastQueue_Pop(a->ex, a->queue)))
      releaseRecord(a, r, a->ex);
    _zoxFastQueue_Destroy(a->ex, a->queue);
  }
  if (a->pool != nullptr) _zoxPool_Destroy(a->ex, a->pool);
  _zoxqmVTQR_DestroyCaches(a->ex);
  _zoxqmAC_Destroy(a->config);
  zoxEx_Destroy(a->ex);
  a->events = nullptr;
  a->queue = nullptr;
  a->pool = nullptr;
  a->config = nullptr;
  a->ex = nullptr;
}

bool failed(zoxEx ex) { return zoxEx_GetErrorCode(ex) != 0; }

bool isVtqReplySubject(const zoxqm_u8* subject) {
  const char* first = _zoxqmSubject_FindToken(subject, 1);
  const char* second = _zoxqmSubject_FindToken(subject, 2);
  return first != nullptr && second != nullptr && strcmp(first, "_INBOX") == 0 &&
         strcmp(second, "F") == 0;
}

// Slots of each request/reply cache. Tests make them few (the test-only
// ZOXQM_TEST_BRIDGE_INBOX_SLOTS, 1 to the default) so that evictions meet
// replies in flight; everyone else gets the default.
size_t inboxCacheSlots() {
  const char* text = getenv("ZOXQM_TEST_BRIDGE_INBOX_SLOTS");
  if (text == nullptr) return kInboxCacheSlots;
  char* end = nullptr;
  const unsigned long n = strtoul(text, &end, 10);
  return end != text && *end == '\0' && n >= 1 && n <= kInboxCacheSlots ? n : kInboxCacheSlots;
}

zoxqm_i64 coarseNowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
  return static_cast<zoxqm_i64>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// A message the full queue could not take: counted, and the count logged
// through the rate limiter when its second has come.
void countDropped(Adapter* a) {
  a->dropped.fetch_add(1, std::memory_order_relaxed);
  a->droppedUnlogged.fetch_add(1);
  const zoxqm_i64 now = coarseNowNs();
  zoxqm_i64 next = a->nextDropLog.load(std::memory_order_relaxed);
  if (now < next || !a->nextDropLog.compare_exchange_strong(next, now + 1000000000)) return;
  const zoxqm_u32 held = a->droppedUnlogged.load();
  if (gFullQueueLog.log("VTQ publish queue", "VTQ publish queue full: %u messages dropped.", held))
    a->droppedUnlogged.fetch_sub(held);
}

// Closes an endpoint's subscriber (off the event queue first) and
// publisher after a failed set-up.
void undoEndpoint(Adapter* a, EndpointRec* e, zoxEx ex) {
  if (e->subscriber != nullptr) {
    zoxEx_Clear(ex);
    (void)zoxEventQueue_RemoveSubscriber(ex, a->events, e->subscriber);
    zoxSubscriber_Close(ex, e->subscriber);
    e->subscriber = nullptr;
  }
  if (e->publisher != nullptr) zoxPublisher_Close(ex, e->publisher);
  e->publisher = nullptr;
}

struct FirstMatch {
  const SubjectRec* found = nullptr;
};

zoxqm_bool takeFirst(_zoxqmDpa items, void* closure) {
  FirstMatch* m = static_cast<FirstMatch*>(closure);
  if (items->nU > 0) m->found = static_cast<const SubjectRec*>(items->a[0]);
  return m->found == nullptr ? ZOXQM_TRUE : ZOXQM_FALSE;
}

}  // namespace

const SubjectRec* findSubjectRec(const serviceRec* service, const zoxqm_u8* subject) {
  _zoxqmDpa exact = _zoxqmSublist_GetLiteral(service->subjects, subject);
  if (exact != nullptr && exact->nU > 0) return static_cast<const SubjectRec*>(exact->a[0]);
  FirstMatch m;
  (void)_zoxqmSublist_Visit(service->subjects, subject, takeFirst, &m);
  return m.found;
}

zoxqm_status _zoxqmAdapter_Create(const char* path) {
  Adapter* a = &gAdapter;
  if (a->state.load() != kStateNone || a->config != nullptr) return ZOXQM_INVALID_ARG;
  if ((a->ex = zoxEx_Create()) == nullptr) return ZOXQM_NO_MEMORY;
  if (!zox_Open(a->ex) || failed(a->ex)) {
    char text[2048];
    (void)zoxEx_ToString(a->ex, text, sizeof text);
    _zoxqm_derror("Failed to open VTQ library: %s", text);
    destroyAdapter(a);
    return ZOXQM_NOT_INITIALIZED;
  }
  zoxqm_status s = _zoxqmAC_Load(path, &a->config);
  if (s != ZOXQM_OK) {
    destroyAdapter(a);
    return s;
  }
  zoxProperties props = zoxProperties_Create(a->ex);
  if (props != nullptr &&
      zoxProperties_SetBoolean(a->ex, props, "com.zoxco.vtq.client.inline", ZOX_TRUE))
    a->events = zoxEventQueue_Create(a->ex, a->config->realmConnection, props);
  if (props != nullptr) zoxProperties_Destroy(a->ex, props);
  if (!failed(a->ex) && !_zoxqmVTQR_CreateCaches(inboxCacheSlots()))
    _zoxEx_SetException(a->ex, ZOX_ERR_MEMORY, "out of memory");
  if (!failed(a->ex)) a->queue = _zoxFastQueue_Create(a->ex);
  if (!failed(a->ex)) a->pool = _zoxPool_Create(a->ex, sizeof(PublishRec), kPublishRecords);
  if (failed(a->ex) || a->events == nullptr || a->queue == nullptr || a->pool == nullptr) {
    _zoxqm_derror("Cannot create the VTQ event queue: %s", zoxEx_GetSummaryString(a->ex));
    destroyAdapter(a);
    return ZOXQM_NO_MEMORY;
  }
  if ((s = startDaemonThread(&a->dispatcher, dispatchThread, a)) != ZOXQM_OK) {
    destroyAdapter(a);
    return ZOXQM_NO_MEMORY;
  }
  a->state.store(kStateMade);
  if ((s = startDaemonThread(&a->publisher, publishingThread, a)) != ZOXQM_OK) {
    a->state.store(kStateNone);
    while (a->sending.load() != 0) std::this_thread::yield();
    zoxEventQueue_Destroy(a->ex, a->events);
    a->events = nullptr;
    a->dispatcher.join();
    destroyAdapter(a);
    return ZOXQM_NO_MEMORY;
  }
  _zoxqm_derror("Adapter started.");
  return ZOXQM_OK;
}

zoxqm_status _zoxqmAdapter_AddService(zoxqm_ipport16 port) {
  Adapter* a = &gAdapter;
  const int state = a->state.load();
  if (state != kStateMade && state != kStateRunning) return ZOXQM_NOT_FOUND;
  auto it = a->config->services.find(port);
  if (it == a->config->services.end()) return ZOXQM_NOT_FOUND;
  zoxEx ex = zoxEx_Create();
  if (ex == nullptr) return ZOXQM_NO_MEMORY;
  zoxqm_status s = ZOXQM_OK;
  const int shown = ntohs(port);
  for (EndpointRec* e : it->second->endpoints) {
    const char* name = e->endpointName.c_str();
    zoxEx_Clear(ex);
    if (e->publisher == nullptr)
      e->publisher = zoxPublisher_Create(ex, a->config->realmConnection, name);
    if (e->publisher == nullptr || failed(ex)) {
      _zoxqm_derror(
          "Failed to create VTQ publisher/subscriber on endpoint %s for service %d. Please verify "
          "that sending is enabled on endpoint.",
          name, shown);
      undoEndpoint(a, e, ex);
      s = ZOXQM_NO_MEMORY;
      break;
    }
    if (e->subscriber == nullptr) {
      e->subscriber = zoxSubscriber_Create(ex, a->config->realmConnection, name);
      if (e->subscriber != nullptr && !failed(ex))
        (void)zoxEventQueue_AddSubscriber(ex, a->events, e->subscriber, _onVtqMessage, e);
      if (e->subscriber == nullptr || failed(ex)) {
        _zoxqm_derror(
            "Failed to create VTQ publisher/subscriber on endpoint '%s' for service %d.Please "
            "verify that receiving is enabled on endpoint.",
            name, shown);
        undoEndpoint(a, e, ex);
        s = ZOXQM_NO_MEMORY;
        break;
      }
    }
  }
  zoxEx_Destroy(ex);
  return s;
}

zoxqm_status _zoxqmAdapter_Send(zoxqmMsg message, const zoxqm_u8* subject, zoxqm_ipport16 port,
                                zoxqm_u32 inbox) {
  Adapter* a = &gAdapter;
  if (subject == nullptr) return ZOXQM_OK;
  // Counted in before the state is read: the stop waits for every sender
  // that saw the adapter running before it frees anything.
  a->sending.fetch_add(1);
  struct Leave {
    Adapter* a;
    ~Leave() { a->sending.fetch_sub(1); }
  } leave{a};
  const int state = a->state.load();
  if (state != kStateMade && state != kStateRunning) return ZOXQM_OK;
  // Only configured subjects go further: every local delivery comes here,
  // and the look-up reads records that do not change after the load.
  if (inbox == 0) {
    auto it = a->config->services.find(port);
    if (it == a->config->services.end() || findSubjectRec(it->second, subject) == nullptr)
      return ZOXQM_OK;
  } else if (!isVtqReplySubject(subject)) {
    // The daemon's clients answering each other: nothing for VTQ, and no
    // log line per reply.
    return ZOXQM_OK;
  }
  // A publisher faster than the realm keeps the queue full: most messages
  // then end here, on one counter, without the pool's lock.
  if (a->held.fetch_add(1, std::memory_order_relaxed) >= kPublishRecords) {
    a->held.fetch_sub(1, std::memory_order_relaxed);
    countDropped(a);
    return ZOXQM_OK;
  }
  PublishRec* r = static_cast<PublishRec*>(_zoxPool_Get(nullptr, a->pool));
  if (r == nullptr) {
    a->held.fetch_sub(1, std::memory_order_relaxed);
    countDropped(a);
    return ZOXQM_OK;
  }
  // A view of its own: the message may be on its way to clients on other
  // threads meanwhile.
  zoxqmMsg view = nullptr;
  if (_zoxqmMsg_CopyShell(&view, message) != ZOXQM_OK || view == nullptr ||
      _zoxqmMsg_ConvertEnvelopeToData(view) != ZOXQM_OK) {
    if (view != nullptr) _zoxqmMsg_Release(view);
    _zoxPool_Return(nullptr, a->pool, r);
    a->held.fetch_sub(1, std::memory_order_relaxed);
    a->dropped.fetch_add(1, std::memory_order_relaxed);
    return ZOXQM_OK;
  }
  r->message = view;
  r->inbox = inbox;
  r->port = port;
  const size_t length = (static_cast<size_t>(subject[0]) << 8) | subject[1];
  memcpy(r->subject, subject, length <= sizeof r->subject ? length : sizeof r->subject);
  (void)_zoxFastQueue_Push(nullptr, a->queue, r);
  if (a->idle.load()) {
    std::lock_guard<std::mutex> hold(a->lock);
    a->wake.notify_one();
  }
  return ZOXQM_OK;
}

void _zoxqmAdapter_Stop() {
  Adapter* a = &gAdapter;
  int state = a->state.load();
  if (state != kStateMade && state != kStateRunning) return;
  // From "made" too: the publishing thread then sees the stop and ends.
  while (!a->state.compare_exchange_weak(state, kStateStopping)) {
  }
  while (a->sending.load() != 0) std::this_thread::yield();
  {
    std::lock_guard<std::mutex> hold(a->lock);
    a->wake.notify_all();
  }
  if (a->publisher.joinable()) a->publisher.join();
  zoxEventQueue_Destroy(a->ex, a->events);
  a->events = nullptr;
  if (a->dispatcher.joinable()) a->dispatcher.join();
  destroyAdapter(a);
}

zoxqm_u64 _zoxqmAdapter_DroppedCount() { return gAdapter.dropped.load(); }

AdapterConfig* _zoxqmAdapter_Config() { return gAdapter.config; }
zoxEventQueue _zoxqmAdapter_Events() { return gAdapter.events; }
