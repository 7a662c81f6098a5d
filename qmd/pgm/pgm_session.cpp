// The PGM session table, session lifetime, timers and counters.
#include "qmd/pgm/pgm_session.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>
#include <set>
#include <unordered_map>

#include "qmd/log/log_limit.h"
#include "qmd/mcast/statistics.h"
#include "qmd/pgm/pgm_advisory.h"

namespace {

struct KeyHash {
  size_t operator()(const PgmSessionKey& k) const {
    zoxqm_u64 h = k.value * 0x9E3779B97F4A7C15ull;
    h ^= (static_cast<zoxqm_u64>(k.port) << 1 | (k.source ? 1 : 0)) * 0xC2B2AE3D27D4EB4Full;
    return static_cast<size_t>(h ^ (h >> 29));
  }
};

// Under the table lock.
struct Tables {
  std::mutex lock;
  std::unordered_map<PgmSessionKey, PgmSession*, KeyHash> sessions;
  std::set<zoxqm_u32> startSeconds;
  zoxqm_u32 receivers = 0;  // receiving sessions in `sessions`
};

// The sessions waiting for inbound room, under their own lock: the receive
// thread lists them with a session locked, and the inbound thread takes
// them with none.
struct RoomWaiters {
  std::mutex lock;
  std::vector<PgmSession*> sessions;
};

RoomWaiters& roomWaiters() {
  static RoomWaiters* w = new RoomWaiters;  // lives to the end of the process
  return *w;
}

Tables& tables() {
  static Tables* t = new Tables;  // lives to the end of the process
  return *t;
}

constexpr zoxqm_u64 kDebugHighSequence = 0x8000;
constexpr zoxqm_u32 kHighFirstSequence = 0xFEFFFF00u;

void freeSession(PgmSession* s) {
  DaemonNetwork* network = s->network;
  if (s->outbox != nullptr) {
    for (zoxqm_u32 i = 0; i < s->outbox->count; ++i) _zoxqmBuffer_Release(s->outbox->buffers[i]);
    delete s->outbox;
  }
  s->window.clear();
  if (s->batch != nullptr) _zoxqmBuffer_Release(s->batch);
  delete s;
  const McastCore& core = mcastCore();
  if (network != nullptr && core.releaseNetwork != nullptr) core.releaseNetwork(network);
}

// The counters of a session, taken out under its mutex and reported to
// the core after it is let go: the core calls into sessions (reliability,
// stop) with its own service or network locked, so the engine never calls
// the core with a session locked.
struct Counters {
  DaemonNetwork* network;
  zoxqm_ipport16 port;
  zoxqm_ipaddr32 host;
  zoxqm_ipaddr32 group;
  zoxqm_u32 lost, repairs, gaps, sent;
};

// The hosts whose receiving sessions may raise loss and gap advisories.
// The core sums one host's reports once a second, but PGM carries no proof
// of origin: packets with forged IP sources, each with made-up edges,
// would raise an advisory for every forged host, dozens a second. A host
// reported within the last minute goes on being reported; a new one takes
// one of a budget that holds kBurst and gains one every kRefill seconds.
// A session whose host is not admitted keeps its counts for a later
// report (a real source's packets keep unlocking it, and it gets the next
// admission); one that ends meanwhile has them counted in its service's
// statistics and logged at a bounded rate, so nothing goes unrecorded.
class ReportBudget {
 public:
  static constexpr zoxqm_f64 kBurst = 16;
  static constexpr zoxqm_f64 kRefill = 0.5;
  static constexpr zoxqm_f64 kKeep = 60;
  static constexpr size_t kMaxHosts = 1024;

  bool admit(zoxqm_ipaddr32 host, zoxqm_f64 now) {
    std::lock_guard<std::mutex> hold(lock_);
    if (!started_) {
      started_ = true;
      tokens_ = kBurst;
      refilledAt_ = now;
    }
    auto it = hosts_.find(host);
    if (it != hosts_.end() && now - it->second < kKeep) {
      it->second = now;
      return true;
    }
    tokens_ = std::min(kBurst, tokens_ + (now - refilledAt_) / kRefill);
    refilledAt_ = now;
    if (tokens_ < 1) return false;
    if (it == hosts_.end() && hosts_.size() >= kMaxHosts) {
      for (auto h = hosts_.begin(); h != hosts_.end();)
        h = now - h->second >= kKeep ? hosts_.erase(h) : std::next(h);
      if (hosts_.size() >= kMaxHosts) return false;
    }
    tokens_ -= 1;
    hosts_[host] = now;
    return true;
  }
  void reset() {
    std::lock_guard<std::mutex> hold(lock_);
    started_ = false;
    hosts_.clear();
  }

 private:
  std::mutex lock_;
  bool started_ = false;
  zoxqm_f64 tokens_ = 0;
  zoxqm_f64 refilledAt_ = 0;
  std::unordered_map<zoxqm_ipaddr32, zoxqm_f64> hosts_;
};

ReportBudget& reportBudget() {
  static ReportBudget* b = new ReportBudget;  // lives to the end of the process
  return *b;
}

// An ended receiving session's counts that no advisory carries: counted in
// the service's statistics, and logged once a minute at most.
void recordUnadvised(const PgmSession* s, zoxqm_ipaddr32 host) {
  const McastCore& core = mcastCore();
  if (core.countServiceStatistic != nullptr) {
    if (s->lostCount != 0)
      core.countServiceStatistic(s->port, s->groupAddress,
                                 static_cast<int>(pgmAdvisoryIndex(PGM_DATALOSS_INBOUND_BCAST)),
                                 s->lostCount);
    if (s->gapsExpected != 0)
      core.countServiceStatistic(
          s->port, s->groupAddress,
          static_cast<int>(pgmAdvisoryIndex(PGM_RETRANSMISSION_INBOUND_EXPECTED)), s->gapsExpected);
  }
  static LogLimiter* limit = new LogLimiter();  // lives to the end of the process
  char from[INET_ADDRSTRLEN] = "?";
  (void)inet_ntop(AF_INET, &host, from, sizeof from);
  limit->log("PGM loss without advisory",
             "too many PGM sources reporting loss: %u lost and %u awaited numbers from %s on "
             "port %d counted without an advisory.",
             s->lostCount, s->gapsExpected, from, ntohs(s->port));
}

// Session locked. A session without a network, or a core without the
// error call, keeps its error counts for a later unlock.
Counters takeCounters(PgmSession* s) {
  const McastCore& core = mcastCore();
  // A receiving session reports under its source's IP address: the path
  // address comes from the source's SPMs, and a host that forges SPMs with
  // a new one each time would otherwise raise an advisory of its own for
  // every packet, where one host's reports are summed once a second.
  const zoxqm_ipaddr32 host = s->isSource ? s->pathAddress : s->sourceAddress;
  Counters c{s->network, s->port, host, s->groupAddress, 0, 0, 0, 0};
  if (s->network != nullptr && core.reportNgdpError != nullptr) {
    const bool inbound = !s->isSource && (s->lostCount != 0 || s->gapsExpected != 0);
    if (!inbound || reportBudget().admit(host, pgmSeams().now())) {
      c.lost = s->lostCount;
      c.gaps = s->gapsExpected;
      s->lostCount = s->gapsExpected = 0;
    } else if (!s->running.load()) {
      recordUnadvised(s, host);
      s->lostCount = s->gapsExpected = 0;
    }
    c.repairs = s->repairsSent;
    s->repairsSent = 0;
  }
  if (core.countServiceStatistic != nullptr) {
    c.sent = s->sentPackets;
    s->sentPackets = 0;
  }
  return c;
}

// No engine lock held; the caller's reference keeps the network.
void reportCounters(const Counters& c) {
  const McastCore& core = mcastCore();
  const struct {
    zoxqm_u32 count;
    zoxqm_u32 kind;
  } kinds[] = {{c.lost, PGM_DATALOSS_INBOUND_BCAST},
               {c.repairs, PGM_RETRANSMISSION_OUTBOUND_SENT},
               {c.gaps, PGM_RETRANSMISSION_INBOUND_EXPECTED}};
  for (const auto& k : kinds)
    if (k.count != 0) core.reportNgdpError(c.network, pgmAdvisoryIndex(k.kind), c.host, 0, k.count);
  if (c.sent != 0) core.countServiceStatistic(c.port, c.group, STAT_PACKETS_SENT, c.sent);
}

}  // namespace

struct PgmTimerSlot {
  PgmSession* session;
  PgmTimerKind kind;
  PgmSessionTimerFn fn;
  PgmTimerHandle handle;
};

namespace {

void onTimerFire(void* closure) {
  auto* slot = static_cast<PgmTimerSlot*>(closure);
  PgmSession* s = slot->session;
  s->mutex.lock();
  if (!s->running.load() || s->timers[slot->kind] != slot) {
    s->mutex.unlock();
    return;
  }
  slot->fn(s);
  pgmFlushOutbox(s);
  // The slot's reference keeps the session (and its network) while the
  // counters are reported, even when fn stopped this very timer.
  const Counters c = takeCounters(s);
  s->mutex.unlock();
  reportCounters(c);
}

void onTimerDone(void* closure) {
  auto* slot = static_cast<PgmTimerSlot*>(closure);
  PgmSession* s = slot->session;
  delete slot;
  pgmSessionRelease(s);
}

}  // namespace

PgmSessionKey pgmSourceKey(zoxqm_ipaddr32 group, zoxqm_ipport16 port) {
  PgmSessionKey k;
  k.value = (static_cast<zoxqm_u64>(group) << 32) | port;
  k.port = port;
  k.source = true;
  return k;
}

PgmSessionKey pgmReceiverKey(const PgmTsi& tsi, zoxqm_ipport16 port) {
  PgmSessionKey k;
  k.value = pgmTsiValue(tsi);
  k.port = port;
  k.source = false;
  return k;
}

std::mutex& pgmTableLock() { return tables().lock; }

PgmSession* pgmSessionCreate(const PgmSessionParams& p) {
  Tables& t = tables();
  if (t.sessions.count(p.key) != 0) return nullptr;
  if (!p.isSource && t.receivers >= kPgmMaxReceivingSessions) return nullptr;
  auto* s = new (std::nothrow) PgmSession;
  if (s == nullptr) return nullptr;
  // A receiving session starts small: one is kept for every TSI heard, and
  // most never see a gap. A source keeps what it sent in its store alone.
  if (s->window.init(p.isSource ? 1 : 64) != ZOXQM_OK) {
    delete s;
    return nullptr;
  }
  if (p.isSource) {
    s->kept.reset(new (std::nothrow) McastKeptStore("pgm", 0, kPgmBatchLimit));
    if (s->kept == nullptr) {
      delete s;
      return nullptr;
    }
  }
  s->key = p.key;
  s->port = p.port;
  s->isSource = p.isSource;
  s->startSecond = p.startSecond;
  s->reliability = p.reliability;
  const McastCore& core = mcastCore();
  // At least 1 ms: the backoff is drawn modulo this.
  if (core.settings.maxNakBackoff > 0)
    s->maxNakBackoff =
        std::max<zoxqm_u32>(1, static_cast<zoxqm_u32>(core.settings.maxNakBackoff * 1000));
  if ((core.settings.debugMask & kDebugHighSequence) != 0)
    s->nextSequence = s->nextToSend = kHighFirstSequence;
  const zoxqm_f64 now = pgmSeams().now();
  s->clock = now;
  if (p.isSource) t.startSeconds.insert(p.startSecond);
  if (!t.sessions.emplace(p.key, s).second) {
    delete s;
    return nullptr;
  }
  if (!p.isSource) ++t.receivers;
  if (p.network != nullptr && core.retainNetwork != nullptr) {
    core.retainNetwork(p.network);
    s->network = p.network;
  }
  s->mutex.lock();
  return s;
}

PgmSession* pgmSessionLockHeld(const PgmSessionKey& key) {
  Tables& t = tables();
  auto it = t.sessions.find(key);
  if (it == t.sessions.end() || !it->second->running.load()) return nullptr;
  PgmSession* s = it->second;
  s->mutex.lock();
  if (!s->running.load()) {
    s->mutex.unlock();
    return nullptr;
  }
  ++s->references;
  return s;
}

PgmSession* pgmSessionLock(const PgmSessionKey& key) {
  std::lock_guard<std::mutex> hold(tables().lock);
  return pgmSessionLockHeld(key);
}

void pgmSessionUnlock(PgmSession* s) {
  pgmFlushOutbox(s);
  const Counters c = takeCounters(s);
  s->mutex.unlock();
  reportCounters(c);
  pgmSessionRelease(s);
}

void pgmSessionStop(PgmSession* s) {
  pgmFlushOutbox(s);
  s->running.store(false);
  for (int k = 0; k < PGM_TIMER_COUNT; ++k) pgmStopTimer(s, static_cast<PgmTimerKind>(k));
  s->window.clear();
  s->released.clear();
  s->pieces.clear();
  s->repairing.count = 0;
  s->windowBytes = 0;
  s->missingEntries = 0;
  if (s->batch != nullptr) _zoxqmBuffer_Release(s->batch);
  s->batch = nullptr;
  s->batchLength = 0;
}

void pgmSessionRemove(PgmSession* s) {
  Tables& t = tables();
  auto it = t.sessions.find(s->key);
  if (it == t.sessions.end() || it->second != s) return;
  if (!s->isSource) --t.receivers;
  t.sessions.erase(it);
  pgmSessionRelease(s);
}

zoxqm_u32 pgmReceivingSessionCount() {
  std::lock_guard<std::mutex> hold(pgmTableLock());
  return tables().receivers;
}

bool pgmReceivingSessionsFullHeld() { return tables().receivers >= kPgmMaxReceivingSessions; }

void pgmSessionRetain(PgmSession* s) { ++s->references; }

void pgmSessionRelease(PgmSession* s) {
  if (--s->references == 0) freeSession(s);
}

void pgmForEachSessionRaw(void (*fn)(PgmSession*, void*), void* closure) {
  for (auto& [key, s] : tables().sessions) fn(s, closure);
}

void pgmListRoomWaiter(PgmSession* s) {
  if (s->listedForRoom) return;
  RoomWaiters& w = roomWaiters();
  std::lock_guard<std::mutex> hold(w.lock);
  w.sessions.push_back(s);
  pgmSessionRetain(s);
  s->listedForRoom = true;
}

void pgmTakeRoomWaiters(std::vector<PgmSession*>* out) {
  out->clear();
  RoomWaiters& w = roomWaiters();
  std::lock_guard<std::mutex> hold(w.lock);
  out->swap(w.sessions);
}

bool pgmClaimStartSecond(zoxqm_u32 second) { return tables().startSeconds.insert(second).second; }

bool pgmStartSecondUsed(zoxqm_u32 second) { return tables().startSeconds.count(second) != 0; }

void pgmResetSessions() {
  Tables& t = tables();
  std::unique_lock<std::mutex> hold(t.lock);
  auto sessions = std::move(t.sessions);
  t.sessions.clear();
  t.startSeconds.clear();
  t.receivers = 0;
  hold.unlock();
  reportBudget().reset();
  for (auto& [key, s] : sessions) {
    s->mutex.lock();
    pgmSessionStop(s);
    s->mutex.unlock();
    pgmSessionRelease(s);
  }
  std::vector<PgmSession*> waiting;
  pgmTakeRoomWaiters(&waiting);
  for (PgmSession* s : waiting) pgmSessionRelease(s);
}

size_t pgmSessionCount() {
  std::lock_guard<std::mutex> hold(tables().lock);
  return tables().sessions.size();
}

bool pgmStartTimer(PgmSession* s, PgmTimerKind kind, zoxqm_f64 interval, PgmSessionTimerFn fn) {
  pgmStopTimer(s, kind);
  auto* slot = new (std::nothrow) PgmTimerSlot{s, kind, fn, nullptr};
  if (slot == nullptr) return false;
  pgmSessionRetain(s);
  // The slot is the session's current timer before the backend may fire it.
  s->timers[kind] = slot;
  slot->handle = pgmSeams().startTimer(interval, onTimerFire, onTimerDone, slot);
  if (slot->handle == nullptr) {
    s->timers[kind] = nullptr;
    delete slot;
    --s->references;  // never the last: the caller holds one
    return false;
  }
  return true;
}

void pgmStopTimer(PgmSession* s, PgmTimerKind kind) {
  PgmTimerSlot* slot = s->timers[kind];
  if (slot == nullptr) return;
  s->timers[kind] = nullptr;
  pgmSeams().stopTimer(slot->handle);
}

bool pgmTimerRunning(const PgmSession* s, PgmTimerKind kind) { return s->timers[kind] != nullptr; }

void pgmSendPacket(PgmSession* s, zoxqm_u8* packet, zoxqm_u32 length) {
  pgmFlushOutbox(s);
  ++s->sentPackets;
  const bool routerAlert = packet[4] != PGM_ODATA;
  pgmSeams().sendPacket(s->interfaceAddress, s->destination, packet, length, routerAlert);
}

void pgmSendPacketParts(PgmSession* s, const zoxqm_u8* header, zoxqm_u32 headerLength,
                        const zoxqm_u8* payload, zoxqm_u32 payloadLength) {
  pgmFlushOutbox(s);
  ++s->sentPackets;
  const PgmOutPacket p{header, headerLength, payload, payloadLength};
  pgmSeamsSendPackets(pgmSeams(), s->interfaceAddress, s->destination, &p, 1,
                      header[4] != PGM_ODATA);
}

void pgmQueueData(PgmSession* s, const zoxqm_u8* header, zoxqm_u32 headerLength,
                  _zoxqmBuffer buffer, const zoxqm_u8* payload, zoxqm_u32 payloadLength) {
  if (s->outbox == nullptr) s->outbox = new (std::nothrow) PgmOutbox;
  PgmOutbox* o = s->outbox;
  if (o == nullptr || headerLength > kPgmFragmentHeader) {
    pgmSendPacketParts(s, header, headerLength, payload, payloadLength);
    return;
  }
  ++s->sentPackets;
  const zoxqm_u32 i = o->count++;
  std::memcpy(o->headers[i], header, headerLength);
  o->packets[i] = PgmOutPacket{o->headers[i], headerLength, payload, payloadLength};
  _zoxqm_AtomicIncrement(&buffer->refs, &buffer->lock);
  o->buffers[i] = buffer;
  if (o->count == kPgmOutboxPackets) pgmFlushOutbox(s);
}

void pgmFlushOutbox(PgmSession* s) {
  PgmOutbox* o = s->outbox;
  if (o == nullptr || o->count == 0) return;
  pgmSeamsSendPackets(pgmSeams(), s->interfaceAddress, s->destination, o->packets, o->count, false);
  for (zoxqm_u32 i = 0; i < o->count; ++i) {
    _zoxqmBuffer_Release(o->buffers[i]);
    o->buffers[i] = nullptr;
  }
  o->count = 0;
}
