#include "qmd/router/router_manager.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "libqm/msg/msg.h"
#include "libqm/platform/derror.h"
#include "libqm/platform/sd_sig.h"
#include "libqm/platform/sd_time.h"
#include "libqm/runtime/evm.h"
#include "qmd/core/router_hooks.h"
#include "qmd/log/daemon_log.h"
#include "qmd/log/log_limit.h"
#include "qmd/process/daemon_state.h"
#include "qmd/process/options.h"
#include "qmd/router/border_state.h"
#include "qmd/router/neighbor_links.h"
#include "qmd/router/router_config.h"
#include "qmd/router/router_records.h"
#include "qmd/router/router_seams.h"
#include "qmd/router/router_timers.h"
#include "qmd/router/subscriptions.h"
#include "qmd/secure/cert_holder.h"
#include "qmd/secure/ssl_roles.h"
#include "zoxqm/dispatcher.h"
#include "zoxqm/event.h"
#include "zoxqm/msg.h"
#include "zoxqm/queue.h"
#include "zoxqm/transport.h"

namespace {

// Made by rmanInit on the opening thread while the distributing threads
// may already call in (the drain): published with release, read with
// acquire.
std::atomic<RouterManager*> gManager{nullptr};

// The certificate holder's use code of the neighbour links.
constexpr zoxqm_u32 kRoutersCertificateUse = 2;

const RouterStoreOps kRecordStore = {_zoxqmDr_Append, _zoxqmDr_Update, _zoxqmDr_Delete};

const char* componentName() {
  RouterManager* m = gManager.load(std::memory_order_acquire);
  return m != nullptr && m->current != nullptr ? m->current->name.c_str() : nullptr;
}

void logWithComponent(const char* component, const char* format, va_list ap) {
  _zoxqm_vderror(component, format, ap);
}

void logLine(const char* component, const char* format, ...) __attribute__((format(printf, 2, 3)));
void logLine(const char* component, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  logWithComponent(component, format, ap);
  va_end(ap);
}

// Instances made and not freed yet.
std::atomic<size_t> gInstancesAlive{0};

// Grows every array indexed by slot to twice the capacity; the new indices
// go onto the free stack so that the lowest is handed out first.
void growSlots(RouterInstance* instance) {
  const zoxqm_u32 old = static_cast<zoxqm_u32>(instance->slots.size());
  const zoxqm_u32 capacity = old * 2;
  instance->slots.resize(capacity);
  instance->localBits.resize(capacity, false);
  instance->slotMasks.resize(capacity);
  instance->pendingSends.resize(capacity);
  for (zoxqm_u32 i = old; i < capacity; ++i) {
    instance->slots[i].index = i;
    instance->slotMasks[i] = 1u << (i % 32);
  }
  for (zoxqm_u32 i = capacity; i > old; --i) instance->freeSlots.push_back(i - 1);
}

// The neighbour sends of the current instance handed to their links: the
// slots with sends only, then the failures taken down, until none is left.
void flushNeighborSends(RouterInstance* instance) {
  for (;;) {
    if (!instance->sendFailures.empty()) {
      std::set<zoxqm_u32> failed;
      failed.swap(instance->sendFailures);
      for (zoxqm_u32 slot : failed) {
        if (slot < instance->slots.size() && instance->slots[slot].inUse) {
          instance->slots[slot].disconnectReason = kReasonSendFailure;
          takeNeighborDown(instance, slot);
        }
      }
    }
    std::set<zoxqm_u32> pending;
    pending.swap(instance->slotsWithSends);
    for (zoxqm_u32 slot : pending) {
      std::vector<zoxqmMsg> batch;
      batch.swap(instance->pendingSends[slot]);
      if (instance->slots[slot].inUse && !batch.empty() &&
          !enqueueNeighborBatch(instance, slot, batch))
        instance->sendFailures.insert(slot);
      for (zoxqmMsg m : batch) _zoxqmMsg_Release(m);
    }
    if (instance->sendFailures.empty()) return;
  }
}

// With border routing on, the border router moves messages between its
// interface instances: every valid instance is flushed, each current in
// turn, with the border router's inbound queue, until a pass sends nothing.
void flushAllInstances(RouterManager* m) {
  RouterInstance* entered = m->current;
  for (bool again = true; again;) {
    again = false;
    std::vector<RouterInstance*> all;
    for (auto& e : m->instances)
      if (e.second->valid) all.push_back(e.second);
    for (RouterInstance* instance : all) {
      const bool sent = !instance->slotsWithSends.empty() || !instance->sendFailures.empty();
      m->current = instance;
      flushNeighborSends(instance);
      if (sent) again = true;
    }
    m->current = entered;
    if (brFlush()) again = true;
  }
  m->current = entered;
}

// The router's records of the store, in file order: found under the
// daemon mutex (the store's other writers hold it) and replayed without it.
struct StoredRecordRef {
  zoxqm_u64 id;
  zoxqm_u32 size;
  zoxqm_u32 type;
};

void* collectRouterRecord(_zoxqmDr, zoxqm_u64 id, zoxqm_u32 size, zoxqm_u32 type, void* c) {
  if (type == kRouterRecordType || type == kLocalNetworkRecordType || type == kNeighborRecordType ||
      type == kBorderPolicyRecordType)
    static_cast<std::vector<StoredRecordRef>*>(c)->push_back(StoredRecordRef{id, size, type});
  return nullptr;
}

// The routers-to-routers certificate, whenever the holder has a new one
// for this use.
void onRoutersCertificate(const void* pem, zoxqm_u32 length, const char* passPhrase, void*) {
  const int s = registerSslRoleRouters(pem, length, passPhrase, 0);
  if (s != 0) _zoxqm_derror("Unable to register certificate [%d].", s);
}

void onHostResponseEvent(zoxqmEvent, zoxqmMsg message, void*) { onHostResponse(message); }

const RouterHooks kHooks = {rmanInit,
                            rmanShutdown,
                            rmanFree,
                            rmanDrainPortQueue,
                            rmanForwardServiceMessage,
                            rmanNeighborBacklogTotals};

}  // namespace

namespace {
std::atomic<zoxqm_u32> gBoundPorts[65536 / 32];
}  // namespace

void bindServicePort(zoxqm_ipport16 port, RouterInstance* instance) {
  routerManager()->portTable[port] = instance;
  gBoundPorts[port / 32].fetch_or(1u << (port % 32), std::memory_order_release);
}

void unbindServicePort(zoxqm_ipport16 port) {
  routerManager()->portTable.erase(port);
  gBoundPorts[port / 32].fetch_and(~(1u << (port % 32)), std::memory_order_release);
}

bool servicePortBound(zoxqm_ipport16 port) {
  return (gBoundPorts[port / 32].load(std::memory_order_acquire) >> (port % 32)) & 1u;
}

RouterManager* routerManager() { return gManager.load(std::memory_order_acquire); }

bool routerDebug(int bit) { return debugBit(bit); }
bool routerIdle() { return gDaemonOptions.idle; }

void setRouterStoreOps(const RouterStoreOps* ops) {
  RouterManager* m = gManager.load(std::memory_order_acquire);
  if (m != nullptr) m->storeOps = ops != nullptr ? *ops : kRecordStore;
}

namespace {

// The entries this thread holds (nested ones included).
thread_local int tEntries = 0;

constexpr std::chrono::nanoseconds kGiveWayLimit = std::chrono::milliseconds(2);
std::atomic<std::chrono::nanoseconds::rep> gGiveWayLimit{kGiveWayLimit.count()};

// An entry from outside (not nested in one of this thread) waits while a
// timer entry waits for the lock, up to kGiveWayLimit: the timer takes the
// lock when it is next free. Bounded, so that a timer held up elsewhere
// (another thread in a long entry) costs the others at most that.
void giveWayToTimers(RouterManager* m) {
  if (tEntries != 0 || m->timersWaiting.load(std::memory_order_acquire) == 0) return;
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::nanoseconds(gGiveWayLimit.load(std::memory_order_relaxed));
  while (m->timersWaiting.load(std::memory_order_acquire) != 0 &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
}

// With the lock held: the instance looked up and made current, or the
// lock released again.
bool enterInstance(RouterManager* m, RouterInstance** instance, zoxqm_ipport16 port,
                   const char* name, char* errBuf, size_t errSize, const char* file, int line) {
  RouterInstance* found = instance != nullptr ? *instance : nullptr;
  if (found == nullptr && port != 0) {
    auto it = m->portTable.find(port);
    if (it != m->portTable.end()) found = it->second;
  }
  if (found == nullptr && name != nullptr && name[0] != '\0') {
    auto it = m->instances.find(name);
    if (it != m->instances.end()) found = it->second;
  }
  if (!m->enabled || found == nullptr || !found->valid) {
    m->lock.unlock();
    return false;
  }
  m->entries.push_back(RouterManager::Saved{m->current, m->errorBuffer, m->errorSize});
  m->current = found;
  m->errorBuffer = errBuf;
  m->errorSize = errSize;
  retainInstance(file, line);
  if (instance != nullptr) *instance = found;
  ++tEntries;
  return true;
}

}  // namespace

bool acquireInstance(RouterInstance** instance, zoxqm_ipport16 port, const char* name, char* errBuf,
                     size_t errSize, const char* file, int line) {
  RouterManager* m = gManager.load(std::memory_order_acquire);
  if (m == nullptr) return false;
  giveWayToTimers(m);
  m->lock.lock();
  return enterInstance(m, instance, port, name, errBuf, errSize, file, line);
}

bool acquireInstanceForTimer(RouterInstance** instance, const char* file, int line) {
  RouterManager* m = gManager.load(std::memory_order_acquire);
  if (m == nullptr) return false;
  m->timersWaiting.fetch_add(1, std::memory_order_acq_rel);
  m->lock.lock();
  m->timersWaiting.fetch_sub(1, std::memory_order_acq_rel);
  return enterInstance(m, instance, 0, nullptr, nullptr, 0, file, line);
}

void setTimerGiveWayLimit(zoxqm_f64 seconds) {
  gGiveWayLimit.store(seconds > 0 ? static_cast<std::chrono::nanoseconds::rep>(seconds * 1e9)
                                  : kGiveWayLimit.count(),
                      std::memory_order_relaxed);
}

bool rmanAcquireInstance(RouterInstance** instance, zoxqm_ipport16 port, const char* name,
                         const char* file, int line) {
  return acquireInstance(instance, port, name, nullptr, 0, file, line);
}

void releaseInstance(const char* file, int line) {
  RouterManager* m = gManager.load(std::memory_order_acquire);
  m->errorBuffer = nullptr;
  m->errorSize = 0;
  if (m->border != nullptr) {
    flushAllInstances(m);
  } else if (m->current != nullptr) {
    flushNeighborSends(m->current);
  }
  releaseInstanceRef(file, line);
  const RouterManager::Saved saved = m->entries.back();
  m->entries.pop_back();
  m->current = saved.current;
  m->errorBuffer = saved.errorBuffer;
  m->errorSize = saved.errorSize;
  --tEntries;
  m->lock.unlock();
}

void retainInstance(const char* file, int line) {
  RouterInstance* instance = routerManager()->current;
  ++instance->retainCount;
  if (routerDebug(kRouterDebugInstances))
    _zoxqm_derror("Retain for instance %p: %d, (%s, %d).", static_cast<void*>(instance),
                  instance->retainCount, file, line);
}

void releaseInstanceRef(const char* file, int line) {
  RouterInstance* instance = routerManager()->current;
  const int count = --instance->retainCount;
  if (routerDebug(kRouterDebugInstances))
    _zoxqm_derror("Release for instance %p: %d, (%s, %d).", static_cast<void*>(instance), count,
                  file, line);
  if (count == 0) {
    // The entry that dropped the last reference leaves with no current
    // instance to flush.
    routerManager()->current = nullptr;
    freeRouterInstance(instance);
  }
}

void releaseInstanceOf(RouterInstance* instance, const char* file, int line) {
  RouterManager* m = gManager.load(std::memory_order_acquire);
  if (m == nullptr) {
    // The manager went first (release after shutdown): nothing else holds it.
    if (--instance->retainCount == 0) freeRouterInstance(instance);
    return;
  }
  std::lock_guard<std::recursive_mutex> hold(m->lock);
  RouterInstance* saved = m->current;
  m->current = instance;
  releaseInstanceRef(file, line);
  m->current = saved == instance && instance->retainCount <= 0 ? nullptr : saved;
}

RouterInstance* newRouterInstance(const char* name) {
  RouterInstance* instance = new RouterInstance;
  gInstancesAlive.fetch_add(1, std::memory_order_relaxed);
  instance->name = name;
  instance->retainCount = 1;
  instance->slots.resize(1);
  instance->localBits.resize(1, false);
  instance->slotMasks.resize(1, 1u);
  instance->pendingSends.resize(1);
  growSlots(instance);  // capacity 2: slot 1 is the first handed out
  instance->slots[0].name = name;
  instance->ownNames.push_back(name);
  return instance;
}

void freeRouterInstance(RouterInstance* instance) {
  for (auto& list : instance->pendingSends)
    for (zoxqmMsg m : list) _zoxqmMsg_Release(m);
  delete instance;
  gInstancesAlive.fetch_sub(1, std::memory_order_relaxed);
}

size_t routerInstancesAlive() { return gInstancesAlive.load(std::memory_order_relaxed); }

zoxqm_u32 allocateIndex(RouterInstance* instance) {
  if (instance->freeSlots.empty()) growSlots(instance);
  const zoxqm_u32 index = instance->freeSlots.back();
  instance->freeSlots.pop_back();
  return index;
}

void freeIndex(RouterInstance* instance, zoxqm_u32 index) {
  instance->freeSlots.push_back(index);
  if (index == instance->highestSlot) {
    while (instance->highestSlot > 0 && !instance->slots[instance->highestSlot].inUse &&
           !instance->localBits[instance->highestSlot])
      --instance->highestSlot;
  }
}

zoxqm_u32 allocateSlot(RouterInstance* instance, bool local) {
  const zoxqm_u32 index = allocateIndex(instance);
  PeerSlot& s = instance->slots[index];
  s = PeerSlot();
  s.index = index;
  if (local)
    instance->localBits[index] = true;
  else
    s.inUse = true;
  if (index > instance->highestSlot) instance->highestSlot = index;
  return index;
}

void freeSlot(RouterInstance* instance, zoxqm_u32 index) {
  PeerSlot& s = instance->slots[index];
  RouterManager* m = gManager.load(std::memory_order_acquire);
  if (s.recordId != 0 && m != nullptr && m->store != nullptr) deleteRouterRecord(s.recordId);
  stopTimer(&s.heartbeatTimer, __FILE__, __LINE__);
  releaseSlotLinks(instance, index);
  if (s.acceptedAny && instance->unconfiguredSlots > 0) --instance->unconfiguredSlots;
  if (instance->localBits[index]) leaveLocalNetwork(&s);
  for (zoxqmMsg msg : instance->pendingSends[index]) _zoxqmMsg_Release(msg);
  instance->pendingSends[index].clear();
  instance->slotsWithSends.erase(index);
  instance->sendFailures.erase(index);
  auto named = instance->neighborsByName.find(s.name);
  if (named != instance->neighborsByName.end() && named->second == index)
    instance->neighborsByName.erase(named);
  auto local = instance->localsByName.find(s.lanName);
  if (local != instance->localsByName.end() && local->second == index)
    instance->localsByName.erase(local);
  instance->localBits[index] = false;
  s = PeerSlot();
  s.index = index;
  freeIndex(instance, index);
}

void nameNeighborSlot(RouterInstance* instance, zoxqm_u32 index, const std::string& name) {
  PeerSlot& s = instance->slots[index];
  auto it = instance->neighborsByName.find(s.name);
  if (it != instance->neighborsByName.end() && it->second == index)
    instance->neighborsByName.erase(it);
  s.name = name;
  instance->neighborsByName[name] = index;
}

void nameLocalSlot(RouterInstance* instance, zoxqm_u32 index, const std::string& lanName) {
  instance->slots[index].lanName = lanName;
  instance->localsByName[lanName] = index;
}

zoxqm_u32 findNeighborSlot(RouterInstance* instance, const char* name) {
  auto it = instance->neighborsByName.find(name);
  if (it == instance->neighborsByName.end()) return 0;
  const PeerSlot& s = instance->slots[it->second];
  return s.inUse && !s.pendingRemoval && s.name == name ? it->second : 0;
}

zoxqm_u32 findLocalSlot(RouterInstance* instance, const char* lanName) {
  auto it = instance->localsByName.find(lanName);
  if (it == instance->localsByName.end()) return 0;
  return instance->localBits[it->second] && instance->slots[it->second].lanName == lanName
             ? it->second
             : 0;
}

void queueNeighborSend(RouterInstance* instance, zoxqm_u32 slot, zoxqmMsg message) {
  instance->pendingSends[slot].push_back(message);
  instance->slotsWithSends.insert(slot);
}

int checkRouterName(const char* name, char* errBuf, size_t size) {
  const char* text = nullptr;
  if (name == nullptr) {
    text = "Must supply a name for operation.";
  } else if (strlen(name) >= 64) {
    text = "Invalid name supplied. Name must not exceed 63 characters.";
  } else {
    bool ok = name[0] != '\0';
    for (const char* p = name; ok && *p != '\0'; ++p) {
      const char c = *p;
      ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.';
    }
    if (ok) return 1;
    reportRouterError(errBuf, size,
                      "Invalid name '%s' supplied. Name must be non-empty and contain only "
                      "alphanumeric characters, dashes, or dots.",
                      name);
    return 0;
  }
  reportRouterError(errBuf, size, "%s", text);
  return 0;
}

void routerLog(const char* format, ...) {
  RouterManager* m = gManager.load(std::memory_order_acquire);
  va_list ap;
  va_start(ap, format);
  if (m != nullptr && m->errorBuffer != nullptr && m->errorSize != 0) {
    vsnprintf(m->errorBuffer, m->errorSize, format, ap);
    if (m->current != nullptr)
      _zoxqm_derror("[%s]: %s", m->current->name.c_str(), m->errorBuffer);
    else
      _zoxqm_derror("%s", m->errorBuffer);
  } else {
    logWithComponent(componentName(), format, ap);
  }
  va_end(ap);
}

std::unique_ptr<LogLimiter> newInputLimiter() {
  return std::make_unique<LogLimiter>(
      LogLimiter::kDefaultKeys, LogLimiter::kDefaultInterval,
      [](const char* line, void*) { logLine(componentName(), "%s", line); });
}

std::unique_ptr<LogLimiter>& inputLimiter() {
  static std::unique_ptr<LogLimiter> limiter = newInputLimiter();
  return limiter;
}

void routerForgetInputLines() { inputLimiter() = newInputLimiter(); }

bool routerInputLog(const char* source, const char* format, ...) {
  // Sources are per peer and per local network, so a few hundred keys
  // cover a large router; past them the least recent is summarised.
  // Lines go out as routerLog's do, with the instance entered (none for
  // the summaries the daemon's clock writes).
  LogLimiter& limiter = *inputLimiter();
  const char* component = componentName();
  char key[LogLimiter::kKeyTextSize];
  snprintf(key, sizeof key, "%s%s%s", component != nullptr ? component : "",
           component != nullptr ? ": " : "", source);
  va_list ap;
  va_start(ap, format);
  const bool written = limiter.vlogAt(LogLimiter::Clock::now(), key, format, ap);
  va_end(ap);
  return written;
}

void routerConfigLog(const char* format, ...) {
  if (!gDaemonOptions.configLogEnabled) return;
  const char* component = componentName();
  va_list ap;
  va_start(ap, format);
  va_list copy;
  va_copy(copy, ap);
  logWithComponent(component, format, ap);
  writeConfigLog(component, format, copy);
  va_end(copy);
  va_end(ap);
}

void reportRouterError(char* errBuf, size_t size, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  if (errBuf != nullptr && size != 0) {
    vsnprintf(errBuf, size, format, ap);
    logConfigChange("%s", errBuf);
  } else {
    const char* component = componentName();
    va_list copy;
    va_copy(copy, ap);
    logWithComponent(component != nullptr ? component : "Router Undefined", format, ap);
    writeConfigLog(component != nullptr ? component : "Router Undefined", format, copy);
    va_end(copy);
  }
  va_end(ap);
}

void routerFailure(const char* file, int line, const char* text) {
  _zoxqm_derror("failure at %s:%d: %s", file, line, text != nullptr ? text : "");
  _zoxqm_SignalAbort();
}

zoxqm_status rmanInit() {
  // Without a certificate holder (a daemon without SSL) neighbour links
  // cannot use SSL; everything else works.
  const zoxqm_status cert = certHolderRegisterUse(
      kRoutersCertificateUse,
      "Routers to Routers (between the routers defined in this daemon and their neighbors)",
      onRoutersCertificate, nullptr);
  if (cert != ZOXQM_OK)
    _zoxqm_derror("Unable to register certificate [%d].", static_cast<int>(cert));
  RouterManager* m = new RouterManager;
  m->storeOps = kRecordStore;
  m->startTime = routerNow();
  m->helloInterval = 15;
  m->enabled = true;
  readSubscriptionBounds();
  gManager.store(m, std::memory_order_release);

  // Replay writes no records: the store is hidden meanwhile. Instances
  // first, so that their neighbours and local networks find them.
  _zoxqmDr store = gDaemon.store;
  m->store = nullptr;
  m->replaying = true;
  zoxqm_status s = ZOXQM_OK;
  if (store != nullptr) {
    std::vector<StoredRecordRef> found;
    {
      std::lock_guard<std::mutex> daemon(gDaemon.mutex);
      s = _zoxqmDr_Scan(store, collectRouterRecord, &found);
    }
    for (const StoredRecordRef& r : found)
      if (s == ZOXQM_OK && r.type == kRouterRecordType)
        replayStoredRecord(store, r.id, r.size, r.type);
    for (const StoredRecordRef& r : found)
      if (s == ZOXQM_OK && r.type != kRouterRecordType)
        replayStoredRecord(store, r.id, r.size, r.type);
  }
  {
    std::lock_guard<std::recursive_mutex> hold(m->lock);
    m->store = store;
    m->replaying = false;
    if (m->border != nullptr) brStart();
  }
  // A neighbour's backlog is bounded even where no limit is configured.
  if (!routerIdle())
    for (auto& e : m->instances)
      if (e.second->neighborBufferLimit == 0)
        _zoxqm_derror("[%s]: No per-neighbor backlog limit configured: %u Kbytes applies.",
                      e.first.c_str(), kDefaultBacklogKb);
  // What one neighbour or peer may subscribe (subscriptions.h).
  if (!routerIdle())
    for (auto& e : m->instances)
      _zoxqm_derror(
          "[%s]: Subscriptions held for neighbors and local-network peers: at most %llu from "
          "one, %llu in all.",
          e.first.c_str(), static_cast<unsigned long long>(gSubscriptionShare),
          static_cast<unsigned long long>(gSubscriptionBound));
  if (s == ZOXQM_OK)
    s = zoxqmEvent_CreateListener(&m->hostResponseListener, ZOXQM_EVM_IO_QUEUE, onHostResponseEvent,
                                  ZOXQM_PROCESS_TRANSPORT, "QMD.HOST.RESPONSE", nullptr);
  return s;
}

void rmanShutdown() {
  RouterManager* m = gManager.load(std::memory_order_acquire);
  if (m == nullptr) return;
  std::vector<std::string> names;
  _zoxqmDr store = nullptr;
  {
    std::lock_guard<std::recursive_mutex> hold(m->lock);
    // What follows deletes no records: the next start finds them all.
    store = m->store;
    m->store = nullptr;
    if (m->hostResponseListener != 0) (void)zoxqmEvent_DestroyEx(m->hostResponseListener, nullptr);
    m->hostResponseListener = 0;
    if (!m->borderRouting)
      for (auto& e : m->instances) names.push_back(e.first.substr(0, 256));
  }
  // The daemon's other users of the store write under the daemon mutex.
  if (store != nullptr) {
    std::lock_guard<std::mutex> daemon(gDaemon.mutex);
    (void)_zoxqmDr_Close(store);  // at shutdown there is no one left to tell
    if (gDaemon.store == store) gDaemon.store = nullptr;
  }
  for (const std::string& name : names) (void)removeRouter(name.c_str());
  // The border router says goodbye in every zone and closes its links;
  // its records stay (the store is closed).
  if (m->borderRouting) brShutdown();
}

void rmanFree() {
  RouterManager* m = gManager.load(std::memory_order_acquire);
  if (m == nullptr) return;
  gManager.store(nullptr, std::memory_order_release);
  for (auto& bits : gBoundPorts) bits.store(0, std::memory_order_release);
  brFree(m);
  // Instances still referenced (a timer whose completion never ran) go
  // with the manager.
  for (auto& e : m->instances) freeRouterInstance(e.second);
  delete m;
}

void rmanDrainPortQueue(zoxqm_ipport16 port) {
  if (!servicePortBound(port)) return;
  // A batch can hold thousands of messages (a client's listen advisories):
  // when a timer waits for the lock meanwhile, this entry leaves after the
  // message at hand and enters again behind the timer (the messages keep
  // their order: one queue, taken under the lock). Not from inside another
  // entry of this thread, which keeps the lock anyway.
  for (bool more = true; more;) {
    more = false;
    RouterInstance* instance = nullptr;
    if (!rmanAcquireInstance(&instance, port, nullptr, __FILE__, __LINE__)) return;
    const bool outermost = tEntries == 1;
    auto it = instance->servicePorts.find(port);
    if (it != instance->servicePorts.end()) {
      const zoxqmQueue queue = instance->slots[it->second].privateQueue;
      zoxqm_u32 count = 0;
      while (queue != 0 && zoxqmQueue_GetCount(queue, &count) == ZOXQM_OK && count != 0) {
        if (zoxqmQueue_TimedDispatch(queue, 0.0) != ZOXQM_OK) break;
        if (outermost && routerManager()->timersWaiting.load(std::memory_order_acquire) != 0) {
          more = true;
          break;
        }
      }
    }
    releaseInstance(__FILE__, __LINE__);
  }
}

void rmanForwardServiceMessage(zoxqmMsg message, zoxqm_ipport16 port) {
  if (!servicePortBound(port)) return;
  RouterInstance* instance = nullptr;
  if (!rmanAcquireInstance(&instance, port, nullptr, __FILE__, __LINE__)) return;
  auto it = instance->servicePorts.find(port);
  if (it != instance->servicePorts.end()) {
    if (routerDebug(kRouterDebugMessages) || routerDebug(kRouterDebugHellos)) {
      const char* text = nullptr;
      if (zoxqmMsg_ConvertToString(message, &text) == ZOXQM_OK)
        routerLog("Received from %s: %s", instance->slots[it->second].name.c_str(), text);
    }
    receiveLocalData(instance, it->second, message);
  }
  releaseInstance(__FILE__, __LINE__);
}

void rmanNeighborBacklogTotals(zoxqm_u32* buffers, zoxqm_u64* messages, zoxqm_u64* bytes) {
  RouterManager* m = gManager.load(std::memory_order_acquire);
  if (m == nullptr) return;
  std::lock_guard<std::recursive_mutex> hold(m->lock);
  for (auto& e : m->instances) {
    RouterInstance* instance = e.second;
    for (zoxqm_u32 i = 1; i <= instance->highestSlot; ++i)
      if (instance->slots[i].inUse && instance->slots[i].state == kSlotConnected)
        neighborLinkBacklog(instance, i, buffers, messages, bytes);
  }
}

void installRouterManager() { installRouterHooks(&kHooks); }
