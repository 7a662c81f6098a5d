// The inbound queues, their entry pool and the inbound threads' unpacking.
#include "qmd/core/inbound_queue.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <new>

#include "libqm/msg/msg.h"
#include "libqm/platform/derror.h"
#include "qmd/core/distribution.h"
#include "qmd/core/error_advisories.h"
#include "qmd/core/network.h"
#include "qmd/core/service.h"
#include "qmd/core/service_text.h"
#include "qmd/log/daemon_log.h"
#include "qmd/log/log_limit.h"
#include "qmd/mcast/mcast_module.h"
#include "qmd/process/daemon_thread.h"
#include "qmd/process/privileges.h"
#include "zoxqm/msg.h"

namespace {

// The entry pool: a free list shared by every queue, bounded in all.
std::mutex gPoolMutex;
InboundBuffer* gFree = nullptr;         // under gPoolMutex
zoxqm_u32 gInUse = 0;                   // under gPoolMutex
zoxqm_u32 gLimit = kMaxInboundEntries;  // under gPoolMutex
// Copies of the two for inboundHasRoom, written under gPoolMutex and read
// without it.
std::atomic<zoxqm_u32> gInUseSeen{0};
std::atomic<zoxqm_u32> gLimitSeen{kMaxInboundEntries};
// The receiver to wake when room returns (inboundAwaitRoom), or NULL.
std::atomic<void (*)()> gRoomWaiter{nullptr};
// This thread's batch of deferred wake-ups, or NULL.
thread_local InboundWakeBatch* tWakeBatch = nullptr;

InboundBuffer* takeEntry() {
  std::lock_guard<std::mutex> hold(gPoolMutex);
  if (gInUse >= gLimit) return nullptr;
  InboundBuffer* e = gFree;
  if (e != nullptr) {
    gFree = e->next;
  } else {
    e = new (std::nothrow) InboundBuffer;
    if (e == nullptr) return nullptr;
  }
  gInUseSeen.store(++gInUse, std::memory_order_relaxed);
  return e;
}

// Returns a batch of entries whose buffers are already released, under one
// hold of the pool's lock: the receive thread takes that lock per datagram,
// so the inbound thread should not take it per entry as well.
void returnEntries(InboundBuffer** entries, zoxqm_u32 count) {
  if (count == 0) return;
  for (zoxqm_u32 i = 0; i + 1 < count; ++i) entries[i]->next = entries[i + 1];
  std::lock_guard<std::mutex> hold(gPoolMutex);
  entries[count - 1]->next = gFree;
  gFree = entries[0];
  gInUse -= count;
  gInUseSeen.store(gInUse);  // sequentially consistent: see wakeRoomWaiter
}

// Returns the entry and its buffer reference.
void returnEntry(InboundBuffer* e) {
  if (e->buffer != nullptr) _zoxqmBuffer_Release(e->buffer);
  e->buffer = nullptr;
  returnEntries(&e, 1);
}

// Room while under three quarters of the limit, read with `order`:
// relaxed for the readers' quick check, sequentially consistent (the one
// order returnEntries writes the figures in) for the wake-up's handshake.
bool roomByFigures(std::memory_order order) {
  const zoxqm_u32 limit = gLimitSeen.load(order);
  return gInUseSeen.load(order) < limit - limit / 4;
}

// After the inbound thread returned entries: the waiting receiver, when
// there is one and room again. Entries returned (gInUseSeen), then the
// waiter read, against inboundAwaitRoom's waiter written, then room read,
// all sequentially consistent: of a waiter arming while room returns, at
// least one side sees the other, so no wake-up is missed.
void wakeRoomWaiter() {
  if (gRoomWaiter.load() == nullptr || !roomByFigures(std::memory_order_seq_cst)) return;
  void (*wake)() = gRoomWaiter.exchange(nullptr);
  if (wake != nullptr) wake();
}

zoxqm_u32 readWord(const zoxqm_u8* p) {
  zoxqm_u32 w;
  memcpy(&w, p, 4);
  return ntohl(w);
}

// Loss that never reached a message: counted as backlog loss on the
// network's service.
void countLoss(DaemonNetwork* network, zoxqm_u64 amount) {
  std::lock_guard<std::recursive_mutex> hold(network->mutex);
  if (network->service != nullptr)
    countStatistic(network->service, network->address[0], NGDP_ERR_BACKLOG_TOO_OLD, amount);
}

// Whole messages in the payload from `pos` on, by their length words.
zoxqm_u32 countMessages(const zoxqm_u8* data, zoxqm_u32 pos, zoxqm_u32 end) {
  zoxqm_u32 n = 0;
  while (end - pos >= ZOXQMMSG_HEADER_SIZE) {
    const zoxqm_u32 length = readWord(data + pos);
    if (readWord(data + pos + 4) != ZOXQMMSG_MAGIC || length < ZOXQMMSG_HEADER_SIZE ||
        length > end - pos)
      break;
    ++n;
    pos += length;
  }
  return n;
}

void distributeBatch(DaemonNetwork* network, _zoxqmDpa messages, bool multicast) {
  if (messages->nU == 0) return;
  DaemonService* service = network->service;  // stable while the thread runs
  if (service != nullptr && acquireService(&service, service->port)) {
    MessageBatch batch;
    batch.messages = messages;
    batch.cast = multicast ? Cast::Broadcast : Cast::PointToPoint;
    distributeMessages(network, batch, Route::Received);
    unlockService(service);
  } else {
    releaseMessages(messages, true);
  }
}

void addMessage(_zoxqmDpa messages, zoxqmMsg m) {
  if (_zoxqmDpa_Add(messages, m)) return;
  _zoxqm_derror("out of memory queuing inbound message.");
  _zoxqmMsg_Release(m);
}

// One payload into `messages`.
// Lines about a peer's corrupt data, at a bounded rate per peer: a source
// of multicast data proves nothing of who it is, so one host could
// otherwise fill the log.
LogLimiter& corruptDataLog() {
  static LogLimiter* limiter = new LogLimiter();  // lives to the end of the process
  return *limiter;
}

void unpackEntry(DaemonNetwork* network, const InboundBuffer* e, _zoxqmDpa messages) {
  DaemonService* service = network->service;
  const zoxqm_u8* data = e->buffer->data;
  const zoxqm_u32 size = e->buffer->size;
  if (e->offset > size) return;
  const zoxqm_u32 end = e->offset + std::min(e->length, size - e->offset);
  zoxqm_u32 pos = e->offset;
  if (e->late) {
    // Too old to deliver: the whole payload is lost, and said so once.
    const zoxqm_u32 lost = countMessages(data, pos, end);
    if (service != nullptr && lost != 0) {
      countStatistic(service, network->address[0], NGDP_ERR_BACKLOG_TOO_OLD, lost);
      // Out of memory is logged by the advisory itself; the statistic above
      // still counts the loss.
      (void)buildNgdpErrorAdvisory(service, NGDP_ERR_BACKLOG_TOO_OLD, e->source, e->sourcePort,
                                   lost, messages);
    }
    return;
  }
  while (end - pos >= ZOXQMMSG_HEADER_SIZE) {
    const zoxqm_u32 length = readWord(data + pos);
    const zoxqm_u32 magic = readWord(data + pos + 4);
    if (magic != ZOXQMMSG_MAGIC || length < ZOXQMMSG_HEADER_SIZE || length > end - pos) {
      const DottedAddress from(e->source);
      char key[40];
      snprintf(key, sizeof key, "inbound data from %s", from.text);
      if (magic != ZOXQMMSG_MAGIC)
        corruptDataLog().log(key, "incoming QM message with bad magic %x from %s.", magic,
                             from.text);
      else
        corruptDataLog().log(key, "incoming QM message with bad length %u from %s.", length,
                             from.text);
      return;
    }
    zoxqmMsg m = nullptr;
    const zoxqm_status s = _zoxqmMsg_CreateFromBufferUnlocked(&m, e->buffer, pos);
    if (s != ZOXQM_OK) {
      _zoxqm_derror("failure recreating inbound message: %s.", zoxqmStatus_GetText(s));
      return;
    }
    m->port = e->port;
    m->source = e->source;
    m->destination = e->destination;
    m->localOnly = 0;
    m->srcPort = e->sourcePort;
    pos += length;
    if (e->restarted) {
      zoxqm_ipaddr32 host = 0;
      const bool known = zoxqmMsg_GetIPAddr32Ex(m, "hostaddr", &host, 0) == ZOXQM_OK;
      _zoxqmMsg_Release(m);
      if (!known || service == nullptr) return;
      countStatistic(service, network->address[0], NGDP_ERR_DAEMON_RESTARTED, 1);
      // As above: a failed advisory is logged, the restart still counted.
      (void)buildNgdpErrorAdvisory(service, NGDP_ERR_DAEMON_RESTARTED, host, e->sourcePort, 0,
                                   messages);
      continue;
    }
    addMessage(messages, m);
  }
}

// A dropped payload for the thread to report (queue mutex held).
void noteDrop(InboundQueue* q, zoxqm_ipaddr32 source, zoxqm_ipport16 sourcePort, bool multicast,
              zoxqm_u32 messages) {
  zoxqm_u32 i = 0;
  while (i < q->dropCount &&
         !(q->drops[i].source == source && q->drops[i].sourcePort == sourcePort &&
           q->drops[i].multicast == multicast))
    ++i;
  if (i == q->dropCount) {
    if (q->dropCount == kInboundDropSenders) {
      i = kInboundDropSenders - 1;
    } else {
      q->drops[q->dropCount++] = InboundDrop{source, sourcePort, multicast, 0};
    }
  }
  q->drops[i].messages += messages;
}

// One DATALOSS advisory per sender whose payloads were dropped.
void reportDrops(DaemonNetwork* network, const InboundDrop* drops, zoxqm_u32 count,
                 _zoxqmDpa messages) {
  DaemonService* service = network->service;
  for (zoxqm_u32 i = 0; i < count && service != nullptr; ++i) {
    (void)buildNgdpErrorAdvisory(service, NGDP_ERR_BACKLOG_TOO_OLD, drops[i].source,
                                 drops[i].sourcePort, drops[i].messages, messages);
    distributeBatch(network, messages, drops[i].multicast);
  }
}

void logDrops(zoxqm_u64 payloads) {
  if (payloads != 0)
    _zoxqm_derror("out of memory queuing buffer. Payloads dropped since the last such line: %llu.",
                  static_cast<unsigned long long>(payloads));
}

// The unlogged drops when their line is due (queue mutex held): the first
// of an overflow at once, later ones at most once a second.
zoxqm_u64 takeDueDrops(InboundQueue* q, std::chrono::steady_clock::time_point now) {
  if (q->dropsUnlogged == 0 || now < q->nextDropLine) return 0;
  const zoxqm_u64 due = q->dropsUnlogged;
  q->dropsUnlogged = 0;
  q->nextDropLine = now + std::chrono::seconds(1);
  return due;
}

void* inboundThread(void* arg) {
  auto* network = static_cast<DaemonNetwork*>(arg);
  setNormalPriority();
  InboundQueue* q = network->inbound;
  InboundBuffer** entries = new (std::nothrow) InboundBuffer*[kInboundBatchEntries];
  _zoxqmDpa messages = _zoxqmDpa_Create(kInboundBatchEntries);
  if (entries == nullptr || messages == nullptr) {
    _zoxqm_derror("out of memory processing incoming messages");
  } else {
    for (;;) {
      std::unique_lock<std::mutex> lock(q->mutex);
      zoxqm_u64 dueDrops = 0;
      for (;;) {
        if (q->stop) break;
        const auto now = std::chrono::steady_clock::now();
        dueDrops = takeDueDrops(q, now);
        if (dueDrops != 0 || q->head != nullptr || q->dropCount != 0) break;
        // Drops whose line is not yet due wake the thread when it is.
        if (q->dropsUnlogged != 0)
          q->wakeup.wait_until(lock, q->nextDropLine);
        else
          q->wakeup.wait(lock);
      }
      if (q->stop) {
        const zoxqm_u64 rest = q->dropsUnlogged;
        q->dropsUnlogged = 0;
        lock.unlock();
        logDrops(dueDrops + rest);
        break;
      }
      InboundBuffer* chain = q->head;
      q->head = q->tail = nullptr;
      InboundDrop drops[kInboundDropSenders];
      const zoxqm_u32 dropCount = q->dropCount;
      std::copy(q->drops, q->drops + dropCount, drops);
      q->dropCount = 0;
      lock.unlock();
      logDrops(dueDrops);
      if (chain != nullptr) processInboundChain(network, chain, secondsClock(), entries, messages);
      // After what was queued before them, the drops' advisories.
      reportDrops(network, drops, dropCount, messages);
    }
  }
  delete[] entries;
  if (messages != nullptr) _zoxqmDpa_Destroy(messages);
  releaseNetwork(network);
  return nullptr;
}

}  // namespace

bool startInboundThread(DaemonNetwork* network) {
  retainNetwork(network);  // the thread's
  if (startDaemonThread(&network->inbound->thread, inboundThread, network) != ZOXQM_OK) {
    releaseNetwork(network);
    return false;
  }
  return true;
}

void stopInboundThread(DaemonNetwork* network) {
  InboundQueue* q = network->inbound;
  {
    std::lock_guard<std::mutex> hold(q->mutex);
    q->stop = true;
  }
  q->wakeup.notify_all();
  if (q->thread.joinable()) {
    if (q->thread.get_id() == std::this_thread::get_id())
      q->thread.detach();
    else
      q->thread.join();
  }
  InboundBuffer* chain;
  {
    std::lock_guard<std::mutex> hold(q->mutex);
    chain = q->head;
    q->head = q->tail = nullptr;
  }
  while (chain != nullptr) {
    InboundBuffer* next = chain->next;
    returnEntry(chain);
    chain = next;
  }
}

void enqueueInbound(DaemonNetwork* network, _zoxqmBuffer buffer, zoxqm_ipport16 port,
                    zoxqm_ipaddr32 source, zoxqm_ipaddr32 destination, zoxqm_u32 length,
                    zoxqm_u32 offset, bool multicast, bool restarted, zoxqm_ipport16 sourcePort) {
  enqueueInboundAt(network, buffer, port, source, destination, length, offset, multicast, restarted,
                   sourcePort, secondsClock());
}

void enqueueInboundAt(DaemonNetwork* network, _zoxqmBuffer buffer, zoxqm_ipport16 port,
                      zoxqm_ipaddr32 source, zoxqm_ipaddr32 destination, zoxqm_u32 length,
                      zoxqm_u32 offset, bool multicast, bool restarted, zoxqm_ipport16 sourcePort,
                      time_t arrival) {
  InboundQueue* q = network != nullptr ? network->inbound : nullptr;
  if (q == nullptr || buffer == nullptr) {
    if (buffer != nullptr) _zoxqmBuffer_Release(buffer);
    return;
  }
  InboundBuffer* e = newInboundEntry(buffer, port, source, destination, length, offset, multicast,
                                     restarted, sourcePort, arrival);
  if (e == nullptr) {
    const zoxqm_u32 end = offset + std::min(length, buffer->size - std::min(offset, buffer->size));
    const zoxqm_u32 lost = std::max<zoxqm_u32>(1, countMessages(buffer->data, offset, end));
    _zoxqmBuffer_Release(buffer);
    countLoss(network, lost);
    {
      std::lock_guard<std::mutex> hold(q->mutex);
      if (!q->stop) {
        // The log line is the inbound thread's; restart notices are not
        // data, so no advisory tells of them.
        ++q->dropsUnlogged;
        if (!restarted) noteDrop(q, source, sourcePort, multicast, lost);
        q->wakeup.notify_one();
        return;
      }
    }
    logDrops(1);  // the inbound thread is gone or going: nobody else logs it
    return;
  }
  bool wake = false;
  {
    std::lock_guard<std::mutex> hold(q->mutex);
    if (q->stop) {
      wake = false;
    } else {
      q->bytesQueued += length;
      ++q->buffersQueued;
      if (q->tail != nullptr) {
        q->tail->next = e;
      } else {
        q->head = e;
        wake = true;
      }
      q->tail = e;
      e = nullptr;
    }
  }
  if (e != nullptr) {
    returnEntry(e);  // the network is closing
    return;
  }
  if (wake && (tWakeBatch == nullptr || !tWakeBatch->defer(network))) q->wakeup.notify_one();
}

InboundWakeBatch::InboundWakeBatch() : outer_(tWakeBatch) { tWakeBatch = this; }

InboundWakeBatch::~InboundWakeBatch() {
  tWakeBatch = outer_;
  for (zoxqm_u32 i = 0; i < count_; ++i) {
    networks_[i]->inbound->wakeup.notify_one();
    releaseNetwork(networks_[i]);
  }
}

bool InboundWakeBatch::defer(DaemonNetwork* network) {
  for (zoxqm_u32 i = 0; i < count_; ++i)
    if (networks_[i] == network) return true;
  if (count_ == kNetworks) return false;
  retainNetwork(network);
  networks_[count_++] = network;
  return true;
}

InboundBuffer* newInboundEntry(_zoxqmBuffer buffer, zoxqm_ipport16 port, zoxqm_ipaddr32 source,
                               zoxqm_ipaddr32 destination, zoxqm_u32 length, zoxqm_u32 offset,
                               bool multicast, bool restarted, zoxqm_ipport16 sourcePort,
                               time_t arrival) {
  InboundBuffer* e = takeEntry();
  if (e == nullptr) return nullptr;
  *e = InboundBuffer{buffer, port,    sourcePort, source,    destination, length,
                     offset, arrival, nullptr,    multicast, restarted,   false};
  return e;
}

void processInboundChain(DaemonNetwork* network, InboundBuffer* chain, time_t now,
                         InboundBuffer** entries, _zoxqmDpa messages) {
  InboundQueue* q = network->inbound;
  // A managed service may keep data longer than the setting: its own
  // reliability counts when larger.
  zoxqm_f64 reliability = defaultReliability();
  DaemonService* service = network->service;
  if (service != nullptr)
    reliability = std::max(reliability, service->reliability.load(std::memory_order_relaxed));
  zoxqm_u32 count = 0;
  zoxqm_u32 bytes = 0;
  zoxqm_u64 takenBytes = 0, taken = 0;
  while (chain != nullptr) {
    InboundBuffer* e = chain;
    chain = e->next;
    e->next = nullptr;
    ++taken;
    takenBytes += e->length;
    e->late = static_cast<zoxqm_f64>(now - e->arrival) >= reliability + 15;
    if (count == kInboundBatchEntries) {
      unpackInbound(network, entries, count, messages);
      count = 0;
      bytes = 0;
    }
    entries[count++] = e;
    bytes += e->length;
    if (bytes > kInboundBatchBytes) {
      unpackInbound(network, entries, count, messages);
      count = 0;
      bytes = 0;
    }
  }
  if (count != 0) unpackInbound(network, entries, count, messages);
  std::lock_guard<std::mutex> hold(q->mutex);
  q->buffersTaken += taken;
  q->bytesTaken += takenBytes;
}

void unpackInbound(DaemonNetwork* network, InboundBuffer** entries, zoxqm_u32 count,
                   _zoxqmDpa messages) {
  bool multicast = count != 0 && entries[0]->multicast;
  for (zoxqm_u32 i = 0; i < count; ++i) {
    InboundBuffer* e = entries[i];
    if (messages->nU != 0 && e->multicast != multicast)
      distributeBatch(network, messages, multicast);
    multicast = e->multicast;
    unpackEntry(network, e, messages);
    if (e->buffer != nullptr) _zoxqmBuffer_Release(e->buffer);  // messages hold their own
    e->buffer = nullptr;
  }
  returnEntries(entries, count);
  wakeRoomWaiter();
  distributeBatch(network, messages, multicast);
}

zoxqm_u64 inboundBytesWaiting(DaemonNetwork* network) {
  InboundQueue* q = network->inbound;
  if (q == nullptr) return 0;
  std::lock_guard<std::mutex> hold(q->mutex);
  return q->bytesQueued - q->bytesTaken;
}

void setInboundEntryLimit(zoxqm_u32 limit) {
  std::lock_guard<std::mutex> hold(gPoolMutex);
  gLimit = limit;
  gLimitSeen.store(limit, std::memory_order_relaxed);
}

bool inboundHasRoom() { return roomByFigures(std::memory_order_relaxed); }

bool inboundAwaitRoom(void (*wake)()) {
  gRoomWaiter.store(wake);
  return roomByFigures(std::memory_order_seq_cst);
}

zoxqm_u32 inboundPoolFigures(zoxqm_u32* available) {
  std::lock_guard<std::mutex> hold(gPoolMutex);
  zoxqm_u32 free = 0;
  for (const InboundBuffer* e = gFree; e != nullptr; e = e->next) ++free;
  *available = free;
  return gInUse + free;
}

zoxqm_u32 inboundEntriesInUse() {
  std::lock_guard<std::mutex> hold(gPoolMutex);
  return gInUse;
}
