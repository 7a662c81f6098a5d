// Publishers paused while the consumers they feed drain.
#include "qmd/client/publisher_pacing.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "libqm/runtime/evm.h"
#include "qmd/process/options.h"
#include "zoxqm/event.h"

namespace {

using Clock = std::chrono::steady_clock;

// A consumer stream that holds publishers, or that stalled (holds none and
// paces nobody until it writes again).
struct PacingConsumer {
  std::vector<ClientSession*> publishers;  // one reference each
  Clock::time_point since;                 // when the first publisher paused
  bool stalled = false;
};

// Guards the table, the timer and every session's pacedBy changes. Taken
// with no session or stream lock held; session and stream locks are taken
// under it.
std::mutex gLock;
// Stream (one reference held) -> its record.
std::unordered_map<_zoxqmIPQ, PacingConsumer>& consumers() {
  static auto* table = new std::unordered_map<_zoxqmIPQ, PacingConsumer>;  // used at exit
  return *table;
}
zoxqmEvent gTimer = 0;

// What a thread handling a publisher's batch collects: the publisher
// (NULL: none) and the consumer streams it left behind, one reference each.
struct Collecting {
  ClientSession* publisher = nullptr;
  std::vector<_zoxqmIPQ> behind;
};
thread_local Collecting tCollecting;

void resumePublisher(ClientSession* p) {
  std::lock_guard<std::recursive_mutex> hold(p->mutex);
  // A suspension asked for by the client's program stays.
  if (p->active && p->link != nullptr && p->suspension == 0 &&
      p->pacedBy.load(std::memory_order_relaxed) == 0)
    (void)_zoxqmIPQ_ResumeRead(p->link);  // an ended stream reads nothing anyway
}

// Under gLock: the record's publishers leave it; those no other consumer
// holds are returned, to be resumed and released without the lock.
void letGo(PacingConsumer& c, std::vector<ClientSession*>& out) {
  for (ClientSession* p : c.publishers) out.push_back(p);
  c.publishers.clear();
}

void finish(std::vector<ClientSession*>& publishers, std::vector<_zoxqmIPQ>& streams) {
  for (ClientSession* p : publishers) {
    if (p->pacedBy.fetch_sub(1, std::memory_order_acq_rel) == 1) resumePublisher(p);
    releaseClient(p);
  }
  for (_zoxqmIPQ s : streams) _zoxqmIPQ_Release(s);
}

void onDrained(_zoxqmIPQ stream, void*) {
  std::vector<ClientSession*> publishers;
  std::vector<_zoxqmIPQ> streams;
  {
    std::lock_guard<std::mutex> hold(gLock);
    auto found = consumers().find(stream);
    if (found == consumers().end()) return;
    letGo(found->second, publishers);
    streams.push_back(stream);
    consumers().erase(found);
  }
  finish(publishers, streams);
}

// Looks at every consumer: one that ended, drained without telling (drops
// of its limits, writes made outside the IO thread) or stalled lets its
// publishers go; a stalled one that writes again is forgotten.
void onCheck(zoxqmEvent, zoxqmMsg, void*) {
  const zoxqm_u64 bound = clientPaceBound();
  const Clock::time_point now = Clock::now();
  std::vector<ClientSession*> publishers;
  std::vector<_zoxqmIPQ> streams;
  {
    std::lock_guard<std::mutex> hold(gLock);
    for (auto it = consumers().begin(); it != consumers().end();) {
      PacingConsumer& c = it->second;
      zoxqm_u64 pending = 0;
      zoxqm_u32 limit = 0;
      zoxqm_f64 sinceProgress = -1;
      const bool live =
          _zoxqmIPQ_GetBacklog(it->first, &pending, &limit, &sinceProgress) == ZOXQM_OK;
      const bool writing = sinceProgress >= 0 && sinceProgress <= kPaceStallWindow;
      bool drop = !live || pending <= bound / 2;
      if (!drop && c.stalled && writing) drop = true;
      if (!drop && !c.stalled && !writing &&
          std::chrono::duration<double>(now - c.since).count() > kPaceStallWindow) {
        c.stalled = true;
        letGo(c, publishers);
      }
      if (drop) {
        letGo(c, publishers);
        streams.push_back(it->first);
        it = consumers().erase(it);
      } else {
        ++it;
      }
    }
  }
  finish(publishers, streams);
}

// Under gLock.
bool ensureTimer() {
  if (gTimer != 0) return true;
  return zoxqmEvent_CreateTimer(&gTimer, ZOXQM_EVM_IO_QUEUE, onCheck, kPaceCheckInterval,
                                nullptr) == ZOXQM_OK;
}

// The publisher waits for the consumer's stream.
void pace(ClientSession* publisher, _zoxqmIPQ stream, zoxqm_u64 bound) {
  bool pause = false;
  {
    std::lock_guard<std::mutex> hold(gLock);
    auto found = consumers().find(stream);
    if (found != consumers().end()) {
      PacingConsumer& c = found->second;
      if (c.stalled) return;  // the check forgets it once it writes again
      if (std::find(c.publishers.begin(), c.publishers.end(), publisher) != c.publishers.end())
        return;
    } else {
      if (!ensureTimer()) return;
      // Nothing is asked when the backlog is short already or no write of
      // the IO thread is to come: then nothing waits either.
      if (!_zoxqmIPQ_TellWhenDrained(stream, bound / 2, onDrained, nullptr)) return;
      _zoxqmIPQ_Retain(stream);
      found = consumers().emplace(stream, PacingConsumer{}).first;
      found->second.since = Clock::now();
    }
    retainClient(publisher);
    found->second.publishers.push_back(publisher);
    pause = publisher->pacedBy.fetch_add(1, std::memory_order_acq_rel) == 0;
    if (pause) {
      std::lock_guard<std::recursive_mutex> s(publisher->mutex);
      if (publisher->active && publisher->link != nullptr)
        (void)_zoxqmIPQ_PauseRead(publisher->link);  // an ended stream reads nothing anyway
    }
  }
}

}  // namespace

zoxqm_u64 clientPaceBound() {
  const zoxqm_u64 pace = gDaemonOptions.paceConsumerBuffer;
  const zoxqm_u64 size = gDaemonOptions.maxConsumerBuffer;
  return size != 0 ? std::min(pace, size / 2) : pace;
}

PublisherPacingScope::PublisherPacingScope(ClientSession* publisher) {
  // A nested scope leaves the collecting to the outer one.
  active_ = tCollecting.publisher == nullptr && publisher != nullptr && !publisher->internal &&
            clientPaceBound() != 0;
  if (active_) tCollecting.publisher = publisher;
}

PublisherPacingScope::~PublisherPacingScope() {
  if (!active_) return;
  Collecting& c = tCollecting;
  ClientSession* publisher = c.publisher;
  c.publisher = nullptr;
  if (c.behind.empty()) return;
  const zoxqm_u64 bound = clientPaceBound();
  for (_zoxqmIPQ stream : c.behind) {
    pace(publisher, stream, bound);
    _zoxqmIPQ_Release(stream);
  }
  c.behind.clear();
}

void noteConsumerBacklog(ClientSession* consumer) {
  Collecting& c = tCollecting;
  if (c.publisher == nullptr || consumer == c.publisher || consumer->link == nullptr) return;
  if (_zoxqmIPQ_CalcPending(consumer->link) <= clientPaceBound()) return;
  if (std::find(c.behind.begin(), c.behind.end(), consumer->link) != c.behind.end()) return;
  _zoxqmIPQ_Retain(consumer->link);
  c.behind.push_back(consumer->link);
}

void forgetPacingConsumer(_zoxqmIPQ stream) {
  std::vector<ClientSession*> publishers;
  std::vector<_zoxqmIPQ> streams;
  {
    std::lock_guard<std::mutex> hold(gLock);
    auto found = consumers().find(stream);
    if (found == consumers().end()) return;
    letGo(found->second, publishers);
    streams.push_back(stream);
    consumers().erase(found);
  }
  finish(publishers, streams);
}

void stopPublisherPacing() {
  std::vector<ClientSession*> publishers;
  std::vector<_zoxqmIPQ> streams;
  zoxqmEvent timer = 0;
  {
    std::lock_guard<std::mutex> hold(gLock);
    for (auto& entry : consumers()) {
      letGo(entry.second, publishers);
      streams.push_back(entry.first);
    }
    consumers().clear();
    timer = gTimer;
    gTimer = 0;
  }
  if (timer != 0) (void)zoxqmEvent_Destroy(timer);  // ours: always there
  finish(publishers, streams);
}

zoxqm_u32 pacedPublisherCount() {
  std::lock_guard<std::mutex> hold(gLock);
  std::vector<ClientSession*> all;
  for (const auto& entry : consumers())
    all.insert(all.end(), entry.second.publishers.begin(), entry.second.publishers.end());
  std::sort(all.begin(), all.end());
  return static_cast<zoxqm_u32>(std::unique(all.begin(), all.end()) - all.begin());
}

zoxqm_u32 pacingConsumerCount() {
  std::lock_guard<std::mutex> hold(gLock);
  zoxqm_u32 n = 0;
  for (const auto& entry : consumers())
    if (!entry.second.publishers.empty()) ++n;
  return n;
}
