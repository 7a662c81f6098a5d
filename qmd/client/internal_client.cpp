// In-process clients: the daemon's side of the library's in-process link,
// the distribution queue and its thread, and the transport sync.
//
// The queue is a list the producers append to under the queue mutex; the
// thread takes the whole list at once (swapping it for its own emptied
// one, so neither side allocates once both have grown) and hands its
// messages over in batches. A suspension is honoured before the next
// message: what was taken before it is handed over first, nothing after it
// until the resume.
#include "qmd/client/internal_client.h"

#include <stdint.h>
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "libqm/msg/msg.h"
#include "libqm/platform/derror.h"
#include "libqm/platform/sd_thread.h"  // the library link's own lock
#include "libqm/runtime/evm.h"
#include "libqm/transport/tnet.h"
#include "libqm/transport/transport.h"
#include "qmd/client/admission.h"
#include "qmd/client/client_end.h"
#include "qmd/client/client_messages.h"
#include "qmd/client/client_table.h"
#include "qmd/process/daemon_state.h"
#include "qmd/process/daemon_thread.h"
#include "zoxqm/dispatcher.h"
#include "zoxqm/event.h"
#include "zoxqm/msg.h"
#include "zoxqm/queue.h"
#include "zoxqm/transport.h"

// Room of the thread's batch list.
constexpr zoxqm_u32 kBatchRoom = 4096;

struct QueuedMessage {
  zoxqmMsg message;  // a private copy
  zoxqm_u32 size;    // its wire length
};

struct InternalQueue {
  std::mutex mutex;                     // guards every field below
  std::condition_variable wake;         // a list handed over, a resume, the end
  std::condition_variable acknowledge;  // the thread stopped for a suspension
  std::vector<QueuedMessage> pending;
  // Changed under the mutex (with the signal); atomic so that the thread
  // can look at them between messages without taking it.
  std::atomic<bool> suspendRequested{false};
  std::atomic<bool> stop{false};
  bool suspended = false;
  // Made before the session is published and fixed afterwards; taken away
  // (none left) by the end that joins or detaches it.
  std::thread thread;
};

namespace {

// A message over the wire form of m as a stream reader would make it (the
// envelope view). `copyBytes`: over a private copy of the bytes (the sender
// may change its message at once); otherwise sharing them. NULL without
// memory or wire form.
zoxqmMsg envelopeCopy(zoxqmMsg m, bool copyBytes, zoxqm_u32* size) {
  if (!ZOXQMMSG_VALID(m)) return nullptr;
  _zoxqmBuffer buf = _zoxqmMsg_Buffer(m);
  if (buf == nullptr) return nullptr;
  const zoxqm_u32 off = m->wire_off;
  if (off > buf->size || buf->size - off < 8) return nullptr;
  const zoxqm_u8* p = buf->data + off;
  const zoxqm_u32 len = (static_cast<zoxqm_u32>(p[0]) << 24) |
                        (static_cast<zoxqm_u32>(p[1]) << 16) | (static_cast<zoxqm_u32>(p[2]) << 8) |
                        p[3];
  if (len < 8 || len > buf->size - off) return nullptr;
  zoxqmMsg copy = nullptr;
  if (copyBytes) {
    _zoxqmBuffer own = _zoxqmBuffer_Copy(buf, off, len, len);
    if (own == nullptr) return nullptr;
    const zoxqm_status st = _zoxqmMsg_CreateFromBuffer(&copy, own, 0);
    _zoxqmBuffer_Release(own);  // the message holds it now
    if (st != ZOXQM_OK) return nullptr;
  } else if (_zoxqmMsg_CreateFromBuffer(&copy, buf, off) != ZOXQM_OK) {
    return nullptr;
  }
  // The routing daemon marks what it publishes into a local network; the
  // mark is not part of the wire form and travels with the record.
  copy->marked = m->marked;
  if (_zoxqmMsg_DaemonMade(m)) _zoxqmMsg_SetDaemonMade(copy);
  if (size != nullptr) *size = len;
  return copy;
}

void releaseAll(std::vector<QueuedMessage>& list, size_t from = 0) {
  for (size_t i = from; i < list.size(); ++i) _zoxqmMsg_Release(list[i].message);
  list.clear();
}

// Waits while a suspension is asked for (queue mutex held).
void honourSuspension(InternalQueue& q, std::unique_lock<std::mutex>& lock) {
  while (q.suspendRequested && !q.stop) {
    q.suspended = true;
    q.acknowledge.notify_all();
    q.wake.wait(lock);
  }
  q.suspended = false;
}

void handOver(ClientSession* session, _zoxqmDpa batch, zoxqm_u32* bytes) {
  if (batch->nU != 0) handleClientMessages(session, batch);
  batch->nU = 0;
  *bytes = 0;
}

struct ThreadStart {
  ClientSession* session;  // one reference, the thread's
  std::shared_ptr<InternalQueue> queue;
};

// The distribution thread; holds a reference on the session and one on the
// queue until it ends.
void* internalClientThread(void* arg) {
  ThreadStart* start = static_cast<ThreadStart*>(arg);
  ClientSession* session = start->session;
  std::shared_ptr<InternalQueue> q = std::move(start->queue);
  delete start;
  _zoxqmDpa batch = _zoxqmDpa_Create(kBatchRoom);
  if (batch == nullptr) {
    _zoxqm_derror("out of memory creating internal client batch.");
    releaseClient(session);
    return nullptr;
  }
  const zoxqm_u32 limit = session->batchLimit;  // fixed at creation
  std::vector<QueuedMessage> work;
  zoxqm_u32 bytes = 0;
  std::unique_lock<std::mutex> lock(q->mutex);
  for (;;) {
    honourSuspension(*q, lock);
    if (q->stop) break;
    if (q->pending.empty()) {
      q->wake.wait(lock);
      continue;
    }
    work.swap(q->pending);
    lock.unlock();
    size_t i = 0;
    bool stopped = false;
    for (; i < work.size(); ++i) {
      const bool pause = q->suspendRequested.load(std::memory_order_acquire);
      stopped = q->stop.load(std::memory_order_acquire);
      if (pause && !stopped) {
        handOver(session, batch, &bytes);
        lock.lock();
        honourSuspension(*q, lock);
        stopped = q->stop;
        lock.unlock();
      }
      if (stopped) break;
      if (batch->nU != 0 && (bytes + work[i].size > limit || batch->nU == kBatchRoom))
        handOver(session, batch, &bytes);
      // Room for kBatchRoom was made at creation: the add does not grow.
      (void)_zoxqmDpa_Add(batch, work[i].message);
      bytes += work[i].size;
    }
    if (!stopped) handOver(session, batch, &bytes);
    for (zoxqm_u32 k = 0; k < batch->nU; ++k) _zoxqmMsg_Release(static_cast<zoxqmMsg>(batch->a[k]));
    batch->nU = 0;
    bytes = 0;
    releaseAll(work, i);
    lock.lock();
  }
  lock.unlock();
  _zoxqmDpa_Destroy(batch);
  releaseClient(session);
  return nullptr;
}

// A destroyed link's session ends (unless the daemon is shutting down,
// whose own end of every session comes) and the caller's reference goes.
void endLinkSession(ClientSession* session) {
  bool shuttingDown = false;
  {
    std::lock_guard<std::mutex> hold(gDaemon.mutex);
    shuttingDown = gDaemon.shuttingDown;
  }
  if (!shuttingDown) endClientSession(nullptr, session);
  releaseClient(session);
}

// The zero-interval timer after a link's destroy.
void onLinkGone(zoxqmEvent event, zoxqmMsg, void* closure) {
  (void)zoxqmEvent_DestroyEx(event, nullptr);  // its own timer: cannot be stale
  endLinkSession(static_cast<ClientSession*>(closure));
}

void giveBackAdmission(ClientSession* session) {
  if (session->admissionCounted.exchange(false)) releaseAdmission();
}

// ---- The hook table's operations ------------------------------------------

zoxqm_status linkConnect(__zoxqmNetwork* link) {
  const bool counted = waitForClientAdmission();
  ClientSession* session = createInternalClient(link);
  if (session == nullptr) {
    if (counted) releaseAdmission();
    return ZOXQM_NO_MEMORY;
  }
  session->admissionCounted.store(counted);
  releaseClient(session);  // the creator's; the link keeps one
  return ZOXQM_OK;
}

zoxqm_status linkInit(__zoxqmNetwork* link, zoxqmMsg init) {
  ClientSession* session = retainLinkSession(link);
  if (session == nullptr) return ZOXQM_DAEMON_NOT_CONNECTED;
  const zoxqm_status st = submitInternalMessages(session, &init, 1);
  giveBackAdmission(session);
  releaseClient(session);
  return st;
}

zoxqm_status linkSend(__zoxqmNetwork* link, zoxqmMsg* msgs, zoxqm_u32 count) {
  ClientSession* session = retainLinkSession(link);
  if (session == nullptr) return ZOXQM_DAEMON_NOT_CONNECTED;
  const zoxqm_status st = submitInternalMessages(session, msgs, count);
  releaseClient(session);
  return st;
}

const QmInternalLinkOps kOps = {linkConnect, linkInit, linkSend, onInternalLinkDestroy};

}  // namespace

const QmInternalLinkOps* inProcessLinkOps() { return &kOps; }

ClientSession* retainLinkSession(__zoxqmNetwork* link) {
  _zoxqmMutex_Lock(link->lock);
  auto* session = static_cast<ClientSession*>(link->internalSession);
  if (session != nullptr) retainClient(session);
  _zoxqmMutex_Unlock(link->lock);
  return session;
}

ClientSession* createInternalClient(__zoxqmNetwork* link) {
  ClientSession* session = createClient(true);
  if (session == nullptr) return nullptr;
  std::shared_ptr<InternalQueue> q(new (std::nothrow) InternalQueue);
  if (q == nullptr) {
    _zoxqm_derror("out of memory creating client queue.");
    releaseClient(session);
    return nullptr;
  }
  retainClient(session);  // the thread's
  auto* start = new (std::nothrow) ThreadStart{session, q};
  if (start == nullptr || startDaemonThread(&q->thread, internalClientThread, start) != ZOXQM_OK) {
    _zoxqm_derror("out of memory creating client queue.");
    delete start;
    releaseClient(session);  // the thread's
    releaseClient(session);  // the creator's
    return nullptr;
  }
  session->descr = "internal";
  session->internalLink = link;
  session->queue = q;
  _zoxqmObjectId_Retain(link->transport);  // given back at the session's end
  enterLiveSession(session);
  retainClient(session);  // the link's
  _zoxqmMutex_Lock(link->lock);
  link->internalSession = session;
  _zoxqmMutex_Unlock(link->lock);
  return session;
}

zoxqm_status submitInternalMessages(ClientSession* session, const zoxqmMsg* msgs, zoxqm_u32 count) {
  if (session == nullptr) return ZOXQM_INVALID_ARG;
  bool named = false;
  {
    std::lock_guard<std::recursive_mutex> hold(session->mutex);
    if (!session->active || session->queue == nullptr) return ZOXQM_DAEMON_NOT_CONNECTED;
    named = !session->session.empty();
  }
  if (!named) {
    // The init exchange runs on the publishing thread: the library waits
    // for its answer, and the thread would only add a hand-over.
    _zoxqmDpa batch = _zoxqmDpa_Create(count != 0 ? count : 1);
    if (batch == nullptr) {
      _zoxqm_derror("out of memory processing internal messages.");
      return ZOXQM_NO_MEMORY;
    }
    zoxqm_status st = ZOXQM_OK;
    for (zoxqm_u32 i = 0; i < count && st == ZOXQM_OK; ++i) {
      zoxqmMsg copy = envelopeCopy(msgs[i], true, nullptr);
      if (copy == nullptr || !_zoxqmDpa_Add(batch, copy)) {
        if (copy != nullptr) _zoxqmMsg_Release(copy);
        _zoxqm_derror("out of memory processing internal messages.");
        st = ZOXQM_NO_MEMORY;
      }
    }
    handleClientMessages(session, batch);  // takes what was copied, in order
    _zoxqmDpa_Destroy(batch);
    return st;
  }
  for (zoxqm_u32 i = 0; i < count; ++i) {
    QueuedMessage entry{};
    entry.message = envelopeCopy(msgs[i], true, &entry.size);
    if (entry.message == nullptr) {
      _zoxqm_derror("out of memory processing internal messages.");
      return ZOXQM_NO_MEMORY;
    }
    // Under the session lock the queue is still the session's: its end
    // takes it away under that lock before stopping it.
    std::lock_guard<std::recursive_mutex> hold(session->mutex);
    InternalQueue* q = session->queue.get();
    if (q == nullptr) {
      _zoxqmMsg_Release(entry.message);
      return ZOXQM_DAEMON_NOT_CONNECTED;
    }
    std::lock_guard<std::mutex> lock(q->mutex);
    const bool first = q->pending.empty();
    q->pending.push_back(entry);
    if (first) q->wake.notify_one();
  }
  return ZOXQM_OK;
}

void endInternalClient(ClientSession* session, std::shared_ptr<InternalQueue> q,
                       __zoxqmNetwork* link) {
  if (q != nullptr) {
    std::thread thread;
    {
      // The stop and the signal under the mutex; the join after letting go,
      // since the thread needs the mutex to come back from its wait.
      std::lock_guard<std::mutex> hold(q->mutex);
      q->stop = true;
      q->wake.notify_all();
      q->acknowledge.notify_all();
      thread = std::move(q->thread);
    }
    if (thread.joinable()) {
      if (thread.get_id() == std::this_thread::get_id())
        thread.detach();  // ended from its own batch: it leaves after it
      else
        thread.join();  // a thread of this session: it does return
    }
    std::vector<QueuedMessage> left;
    {
      std::lock_guard<std::mutex> hold(q->mutex);
      left.swap(q->pending);
    }
    releaseAll(left);
  }
  giveBackAdmission(session);
  if (link == nullptr) return;
  bool linkHeld = false;
  _zoxqmMutex_Lock(link->lock);
  if (link->internalSession == session) {
    link->internalSession = nullptr;
    linkHeld = true;
  }
  _zoxqmMutex_Unlock(link->lock);
  _zoxqmTransport transport = link->transport;
  if (linkHeld) releaseClient(session);              // the link's
  _zoxqmObjectId_ReleaseEx(transport, ZOXQM_FALSE);  // may free the link
}

void onInternalLinkDestroy(__zoxqmNetwork* link) {
  ClientSession* session = retainLinkSession(link);
  if (session == nullptr) return;
  bool shuttingDown = false;
  {
    std::lock_guard<std::mutex> hold(gDaemon.mutex);
    shuttingDown = gDaemon.shuttingDown;
  }
  // While the daemon stops, the timer might never fire (the library closes
  // after the daemon's own end of every session) and its reference would
  // keep the session for ever; there is nothing to end then anyway.
  zoxqmEvent timer = 0;
  if (!shuttingDown &&
      zoxqmEvent_CreateTimer(&timer, ZOXQM_EVM_TIMER_QUEUE, onLinkGone, 0.0, session) == ZOXQM_OK)
    return;  // the timer has the reference
  // No timer (the library is closing): the session ends now.
  endLinkSession(session);
}

zoxqm_status sendToInternalSession(ClientSession* session, zoxqmMsg message) {
  __zoxqmNetwork* link = session->internalLink;
  if (link == nullptr) return ZOXQM_DAEMON_NOT_CONNECTED;
  // The envelope view, as the library reads what comes from a daemon.
  zoxqmMsg copy = envelopeCopy(message, false, nullptr);
  if (copy == nullptr) return ZOXQM_NO_MEMORY;
  const char* type = nullptr;
  const bool reply = zoxqmMsg_GetStringEx(copy, "mtype", &type, 0) == ZOXQM_OK && type != nullptr &&
                     type[0] == 'R';
  if (reply) {
    _zoxqmLink_SetInitReply(link, copy);
    return ZOXQM_OK;
  }
  _zoxqmDpa one = _zoxqmDpa_Create(1);
  if (one == nullptr || !_zoxqmDpa_Add(one, copy)) {
    _zoxqmMsg_Release(copy);
    if (one != nullptr) _zoxqmDpa_Destroy(one);
    return ZOXQM_NO_MEMORY;
  }
  _zoxqmLink_DeliverInternal(link, one);
  _zoxqmDpa_Destroy(one);
  return ZOXQM_OK;
}

zoxqm_status deliverToInternalSession(ClientSession* session, _zoxqmDpa batch) {
  __zoxqmNetwork* link = session->internalLink;
  if (link == nullptr) return ZOXQM_DAEMON_NOT_CONNECTED;
  _zoxqmDpa mine = _zoxqmDpa_Create(batch->nU);
  if (mine == nullptr) return ZOXQM_NO_MEMORY;
  zoxqm_status st = ZOXQM_OK;
  for (zoxqm_u32 i = 0; i < batch->nU; ++i) {
    // Sharing the bytes: nobody changes a distributed message.
    zoxqmMsg copy = envelopeCopy(static_cast<zoxqmMsg>(batch->a[i]), false, nullptr);
    if (copy == nullptr || !_zoxqmDpa_Add(mine, copy)) {
      if (copy != nullptr) _zoxqmMsg_Release(copy);
      st = ZOXQM_NO_MEMORY;
      break;
    }
  }
  _zoxqmLink_DeliverInternal(link, mine);  // consumes the copies
  _zoxqmDpa_Destroy(mine);
  if (st != ZOXQM_OK) _zoxqm_derror("out of memory distributing message to clients.");
  return st;
}

void suspendInternalClient(ClientSession* session) {
  std::shared_ptr<InternalQueue> q;
  {
    std::lock_guard<std::recursive_mutex> hold(session->mutex);
    q = session->queue;
  }
  if (q == nullptr) return;
  std::unique_lock<std::mutex> lock(q->mutex);
  q->suspendRequested = true;
  q->wake.notify_all();
  // On the thread itself the request is honoured before its next message.
  if (!q->thread.joinable() || q->thread.get_id() == std::this_thread::get_id()) return;
  q->acknowledge.wait(lock, [&] { return q->suspended || q->stop || !q->suspendRequested; });
}

void resumeInternalClient(ClientSession* session) {
  std::lock_guard<std::recursive_mutex> hold(session->mutex);
  InternalQueue* q = session->queue.get();
  if (q == nullptr) return;
  std::lock_guard<std::mutex> lock(q->mutex);
  q->suspendRequested = false;
  q->wake.notify_all();
}

size_t internalQueueLength(ClientSession* session) {
  std::lock_guard<std::recursive_mutex> hold(session->mutex);
  if (session->queue == nullptr) return 0;
  std::lock_guard<std::mutex> lock(session->queue->mutex);
  return session->queue->pending.size();
}

// ---- Transport sync -----------------------------------------------------------

namespace {

void ignoreSyncMessage(zoxqmEvent, zoxqmMsg, void*) {}

}  // namespace

zoxqm_status syncTransport(zoxqmTransport transport) {
  zoxqmQueue queue = 0;
  zoxqmEvent listener = 0;
  zoxqmMsg message = nullptr;
  char inbox[255];
  zoxqm_status st = zoxqmQueue_Create(&queue);
  if (st == ZOXQM_OK) st = zoxqmTransport_CreateInbox(transport, inbox, sizeof inbox);
  if (st == ZOXQM_OK)
    st = zoxqmEvent_CreateListener(&listener, queue, ignoreSyncMessage, transport, inbox, nullptr);
  if (st == ZOXQM_OK) st = zoxqmMsg_Create(&message);
  if (st == ZOXQM_OK) st = zoxqmMsg_SetSendSubject(message, inbox);
  if (st == ZOXQM_OK) st = zoxqmTransport_Send(transport, message);
  if (st == ZOXQM_OK) st = zoxqmQueue_TimedDispatch(queue, 60.0);
  if (message != nullptr) zoxqmMsg_Destroy(message);
  if (listener != 0) (void)zoxqmEvent_Destroy(listener);  // the queue goes next anyway
  if (queue != 0) (void)zoxqmQueue_Destroy(queue);        // nothing else uses it
  if (st != ZOXQM_OK)
    _zoxqm_derror("transport initialization sync failed - %s", zoxqmStatus_GetText(st));
  return st;
}
