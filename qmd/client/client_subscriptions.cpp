// Per-network subscription records and delivery to client sessions.
#include "qmd/client/client_subscriptions.h"

#include <string.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "libqm/msg/msg.h"
#include "libqm/platform/derror.h"
#include "libqm/subject/subject.h"
#include "libqm/subject/sublist.h"
#include "libqm/transport/transport.h"
#include "qmd/client/client_reports.h"
#include "qmd/client/client_service.h"
#include "qmd/client/client_steps.h"
#include "qmd/client/client_table.h"
#include "qmd/client/client_trace.h"
#include "qmd/client/publisher_pacing.h"
#include "qmd/core/distribution.h"
#include "qmd/core/holding.h"
#include "qmd/core/network.h"
#include "qmd/core/service.h"
#include "qmd/core/subject_words.hpp"
#include "qmd/process/options.h"

namespace {

struct SubscriptionRecord {
  std::unordered_map<zoxqm_u32, zoxqm_u32> clients;  // client id -> listens
  zoxqm_u32 hiddenCount = 0;
  zoxqm_u32 oldCount = 0;
};

// A network's records; the network is retained while it has any.
struct NetworkSubscriptions {
  _zoxqmSublist tree = nullptr;                        // subject -> one SubscriptionRecord
  std::unordered_map<zoxqm_u32, zoxqm_u32> perClient;  // client id -> subscriptions
};

std::mutex gLock;
std::unordered_map<DaemonNetwork*, NetworkSubscriptions*>& networks() {
  static auto* all = new std::unordered_map<DaemonNetwork*, NetworkSubscriptions*>;
  return *all;
}

SubscriptionRecord* recordOf(NetworkSubscriptions* n, const zoxqm_u8* subject) {
  _zoxqmDpa items = _zoxqmSublist_GetLiteral(n->tree, subject);
  if (items == nullptr || items->nU == 0) return nullptr;
  return static_cast<SubscriptionRecord*>(items->a[0]);
}

void freeNetwork(DaemonNetwork* network, NetworkSubscriptions* n) {
  _zoxqmDpa all = _zoxqmSublist_All(n->tree);
  std::vector<SubscriptionRecord*> records;
  if (all != nullptr)
    for (zoxqm_u32 i = 0; i < all->nU; ++i)
      records.push_back(static_cast<SubscriptionRecord*>(all->a[i]));
  for (SubscriptionRecord* r : records) delete r;
  _zoxqmSublist_Destroy(n->tree);
  delete n;
  networks().erase(network);
  releaseNetwork(network);
  noteSubscriptionsChange();
}

// Takes the session off one record of the network; gLock held.
zoxqm_status removeOne(NetworkSubscriptions* n, zoxqm_u32 clientId, bool hidden, bool old,
                       const zoxqm_u8* subject, bool all, bool* due, zoxqm_u32* count) {
  SubscriptionRecord* r = recordOf(n, subject);
  auto c = r != nullptr ? r->clients.find(clientId) : decltype(r->clients.end()){};
  if (r == nullptr || c == r->clients.end()) return ZOXQM_NOT_FOUND;
  const zoxqm_u32 taken = all ? c->second : 1;
  c->second -= taken;
  *count = c->second;
  noteSubscriptionsChange();
  auto pc = n->perClient.find(clientId);
  if (pc != n->perClient.end()) {
    pc->second -= std::min(pc->second, taken);
    if (pc->second == 0) n->perClient.erase(pc);
  }
  if (c->second == 0) {
    r->clients.erase(c);
    if (hidden && r->hiddenCount > 0) --r->hiddenCount;
    if (old && r->oldCount > 0) --r->oldCount;
    const size_t visibleNew = r->clients.size() - r->hiddenCount - r->oldCount;
    *due = old || (!hidden && visibleNew == 0);
    if (r->clients.empty()) {
      (void)_zoxqmSublist_Remove(n->tree, subject, r);  // the record was on it
      delete r;
    }
  } else {
    *due = old;
  }
  return ZOXQM_OK;
}

// What the records need of a session, read under its lock (taken before
// the module's).
struct SessionFlags {
  bool active, hidden, old;
  zoxqm_u32 clientId;
};

SessionFlags flagsOf(ClientSession* session) {
  std::lock_guard<std::recursive_mutex> hold(session->mutex);
  return {session->active, session->hidden, session->vmaj <= 5, session->clientId.load()};
}

// The first element of a wire subject is exactly `word`.
using subjectwords::firstIs;

// A delivery planned for one session: the message's index in the batch.
// The plan's place of a "_GO" on a holding network (no session).
constexpr zoxqm_u32 kGoMarker = 0xFFFFFFFFu;

struct Planned {
  zoxqm_u32 clientId;
  zoxqm_u32 index;
  bool matched = false;  // by a subscription (not an error advisory to all)
  bool operator<(const Planned& o) const {
    return clientId != o.clientId ? clientId < o.clientId : index < o.index;
  }
};

// Whether the session takes the message; session locked. `reserved`:
// mayBeReserved(subject).
bool accepts(ClientSession* s, DaemonNetwork* network, zoxqmMsg m, const zoxqm_u8* subject,
             bool reserved) {
  const bool system = reserved && firstIs(subject, "_QM");
  if (!(system && !gDaemonOptions.noAdvisoryLoopback)) {
    if (network->isPointToPoint) {
      if (m->destination != network->interfaceAddress) return false;
    } else if (!network->isSend && network->groupCount != 0) {
      if (s->groups.find(m->destination) == s->groups.end()) return false;
    }
  }
  if (s->skipMarked && m->marked) return false;
  if (!s->echo && m->clientId == s->clientId.load() && !(reserved && firstIs(subject, "_INBOX")))
    return false;
  return true;
}

// The working lists of one delivery, kept per thread so that a steady
// stream of batches allocates nothing. A delivery that runs inside another
// on the same thread (a session's end while its stream is written to)
// gets lists of its own.
struct DeliveryScratch {
  std::vector<Planned> plan;
  std::vector<zoxqm_u32> everyone;  // the service's clients, for error advisories
  std::vector<zoxqm_u32> seen;
  _zoxqmDpa list = nullptr;
  bool inUse = false;
  ~DeliveryScratch() {
    if (list != nullptr) _zoxqmDpa_Destroy(list);
  }
};

class ScratchHold {
 public:
  ScratchHold() {
    thread_local DeliveryScratch perThread;
    s_ = perThread.inUse ? &own_ : &perThread;
    s_->inUse = true;
    s_->plan.clear();
    s_->everyone.clear();
  }
  ~ScratchHold() { s_->inUse = false; }
  ScratchHold(const ScratchHold&) = delete;
  ScratchHold& operator=(const ScratchHold&) = delete;
  DeliveryScratch* operator->() { return s_; }
  DeliveryScratch* get() { return s_; }

 private:
  DeliveryScratch own_;
  DeliveryScratch* s_;
};

// Writes the planned deliveries, one batch per session under its lock.
void sendPlanned(DaemonNetwork* network, const DeliveryBatch& batch, std::vector<Planned>& plan,
                 DeliveryScratch* scratch) {
  const _zoxqmDpa messages = batch.messages;
  // (session, message) pairs are unique: a plain sort keeps each session's
  // messages in batch order. A plan of one session (the common case) is
  // in order already.
  if (!std::is_sorted(plan.begin(), plan.end())) std::sort(plan.begin(), plan.end());
  if (scratch->list == nullptr) scratch->list = _zoxqmDpa_Create(16);
  _zoxqmDpa list = scratch->list;
  if (list == nullptr) {
    _zoxqm_derror("out of memory distributing messages to clients.");
    return;
  }
  for (size_t at = 0; at < plan.size();) {
    const zoxqm_u32 clientId = plan[at].clientId;
    size_t end = at;
    while (end < plan.size() && plan[end].clientId == clientId) ++end;
    ClientSession* s = findClient(clientId);
    if (s != nullptr) {
      std::lock_guard<std::recursive_mutex> hold(s->mutex);
      list->nU = 0;
      if (s->active && (s->link != nullptr || s->internalLink != nullptr)) {
        for (size_t k = at; k < end; ++k) {
          const zoxqmMsg m = static_cast<zoxqmMsg>(messages->a[plan[k].index]);
          const zoxqm_u32 index = plan[k].index;
          if (!accepts(s, network, m, batch.subjects[index],
                       (batch.flags[index] & DELIVERY_RESERVED) != 0))
            continue;
          if (!_zoxqmDpa_Add(list, m)) {
            _zoxqm_derror("out of memory distributing message to clients.");
            break;
          }
          traceClientMessage(s, "to", m);
        }
        // A broken stream ends the session through its peer-gone call.
        if (list->nU != 0) {
          (void)sendBatchToSession(s, list);
          noteConsumerBacklog(s);
        }
      }
      list->nU = 0;
    }
    if (s != nullptr) releaseClient(s);
    at = end;
  }
  list->nU = 0;
}

}  // namespace

zoxqm_status addClientSubscription(ClientSession* session, DaemonNetwork* network,
                                   const zoxqm_u8* subject, bool* due, zoxqm_u32* count) {
  *due = false;
  *count = 0;
  const SessionFlags f = flagsOf(session);
  if (!f.active) {
    _zoxqm_derror("unable to listen for invalid client.");
    return ZOXQM_INVALID_ARG;
  }
  const zoxqm_u32 clientId = f.clientId;
  std::lock_guard<std::mutex> hold(gLock);
  auto& all = networks();
  auto found = all.find(network);
  NetworkSubscriptions* n = found != all.end() ? found->second : nullptr;
  if (n == nullptr) {
    n = new (std::nothrow) NetworkSubscriptions;
    if (n != nullptr) n->tree = _zoxqmSublist_Create();
    if (n == nullptr || n->tree == nullptr) {
      delete n;
      _zoxqm_derror("out of memory processing client subscription.");
      return ZOXQM_NO_MEMORY;
    }
    all[network] = n;
    retainNetwork(network);
  }
  SubscriptionRecord* r = recordOf(n, subject);
  if (r == nullptr) {
    r = new (std::nothrow) SubscriptionRecord;
    if (r == nullptr || !_zoxqmSublist_Insert(n->tree, subject, r)) {
      delete r;
      if (_zoxqmSublist_Count(n->tree) == 0) freeNetwork(network, n);
      _zoxqm_derror("out of memory processing client subscription.");
      return ZOXQM_NO_MEMORY;
    }
  }
  zoxqm_u32& listens = r->clients[clientId];
  if (listens == 0) {
    if (f.hidden) ++r->hiddenCount;
    if (f.old) ++r->oldCount;
    *due = !f.hidden && !f.old && r->clients.size() - r->hiddenCount - r->oldCount == 1;
  }
  // Clients of major version 5 or lower announce every listen.
  if (f.old) *due = true;
  ++listens;
  ++n->perClient[clientId];
  *count = listens;
  noteSubscriptionsChange();
  return ZOXQM_OK;
}

zoxqm_status removeClientSubscription(ClientSession* session, DaemonNetwork* network,
                                      const zoxqm_u8* subject, bool* due, zoxqm_u32* count) {
  *due = false;
  *count = 0;
  const SessionFlags f = flagsOf(session);
  if (!f.active) {
    _zoxqm_derror("cannot remove subscription from invalid client.");
    return ZOXQM_INVALID_ARG;
  }
  const zoxqm_u32 clientId = f.clientId;
  std::lock_guard<std::mutex> hold(gLock);
  auto found = networks().find(network);
  zoxqm_status st = ZOXQM_NOT_FOUND;
  if (found != networks().end()) {
    st = removeOne(found->second, clientId, f.hidden, f.old, subject, false, due, count);
    if (st == ZOXQM_OK && _zoxqmSublist_Count(found->second->tree) == 0)
      freeNetwork(network, found->second);
  }
  if (st != ZOXQM_OK)
    _zoxqm_derror("unable to remove listener on service %u, no subscription.",
                  ntohs(network->port));
  return st;
}

void removeClientFromNetworks(zoxqm_u32 clientId, bool hidden, bool old,
                              std::vector<std::pair<std::string, zoxqm_u32>>* stops,
                              std::vector<DaemonNetwork*>* emptied) {
  std::lock_guard<std::mutex> hold(gLock);
  std::vector<std::pair<DaemonNetwork*, NetworkSubscriptions*>> left;
  std::vector<std::string> held;
  for (auto& [network, n] : networks()) {
    if (n->perClient.count(clientId) == 0) continue;
    // The subjects first: taking a record off changes the tree.
    held.clear();
    std::pair<zoxqm_u32, std::vector<std::string>*> walk{clientId, &held};
    _zoxqmSublist_Enumerate(
        n->tree,
        [](const zoxqm_u8* subject, _zoxqmDpa items, void* closure) -> void* {
          auto* w = static_cast<std::pair<zoxqm_u32, std::vector<std::string>*>*>(closure);
          auto* r = static_cast<SubscriptionRecord*>(items->a[0]);
          if (r->clients.count(w->first) != 0)
            w->second->emplace_back(reinterpret_cast<const char*>(subject),
                                    static_cast<size_t>(subject[0] << 8 | subject[1]));
          return nullptr;
        },
        &walk);
    for (const std::string& subject : held) {
      bool due = false;
      zoxqm_u32 count = 0;
      const auto* wire = reinterpret_cast<const zoxqm_u8*>(subject.data());
      if (removeOne(n, clientId, hidden, old, wire, true, &due, &count) == ZOXQM_OK && due &&
          stops != nullptr)
        stops->emplace_back(subject, count);
    }
    n->perClient.erase(clientId);
    if (_zoxqmSublist_Count(n->tree) == 0) left.emplace_back(network, n);
  }
  for (auto& [network, n] : left) {
    if (emptied != nullptr) {
      retainNetwork(network);
      emptied->push_back(network);
    }
    freeNetwork(network, n);
  }
}

bool networkHasSubscriptions(DaemonNetwork* network) {
  std::lock_guard<std::mutex> hold(gLock);
  return networks().count(network) != 0;
}

void forEachSubscription(DaemonNetwork* network,
                         void (*visit)(const zoxqm_u8* subject, const zoxqm_u32* clientIds,
                                       size_t count, void* closure),
                         void* closure) {
  std::lock_guard<std::mutex> hold(gLock);
  auto found = networks().find(network);
  if (found == networks().end()) return;
  using Visit = void (*)(const zoxqm_u8*, const zoxqm_u32*, size_t, void*);
  struct Walk {
    Visit call;
    void* closure;
    std::vector<zoxqm_u32> ids;
  } walk{visit, closure, {}};
  _zoxqmSublist_Enumerate(
      found->second->tree,
      [](const zoxqm_u8* subject, _zoxqmDpa items, void* c) -> void* {
        auto* w = static_cast<Walk*>(c);
        auto* r = static_cast<SubscriptionRecord*>(items->a[0]);
        w->ids.clear();
        for (const auto& client : r->clients) w->ids.push_back(client.first);
        w->call(subject, w->ids.data(), w->ids.size(), w->closure);
        return nullptr;
      },
      &walk);
}

zoxqm_u32 clientSubscriptionCount(zoxqm_u32 clientId) {
  std::lock_guard<std::mutex> hold(gLock);
  zoxqm_u32 total = 0;
  for (auto& [network, n] : networks()) {
    auto c = n->perClient.find(clientId);
    if (c != n->perClient.end()) total += c->second;
  }
  return total;
}

void releaseClientSubscriptions() {
  std::lock_guard<std::mutex> hold(gLock);
  while (!networks().empty()) {
    auto first = networks().begin();
    freeNetwork(first->first, first->second);
  }
}

void deliverToClientSessions(DaemonNetwork* network, const DeliveryBatch& batch) {
  const _zoxqmDpa messages = batch.messages;
  if (messages == nullptr || messages->nU == 0) return;
  DaemonService* service = nullptr;
  bool holding = false;
  {
    // The network keeps its service (a reference) as long as it lives, and
    // the distribution holds the network through this call: no reference
    // of ours, whose taking would lock the service under the network.
    std::lock_guard<std::recursive_mutex> n(network->mutex);
    if (!network->active) return;
    service = network->service;
    holding = network->holding;
  }
  // Messages let go from holding are never held again.
  if (holding && (batch.flags[0] & DELIVERY_RELEASED) != 0) holding = false;
  ScratchHold scratch;
  bool anyErrorAdvisory = false;
  for (zoxqm_u32 i = 0; i < messages->nU && !anyErrorAdvisory; ++i)
    anyErrorAdvisory = (batch.flags[i] & DELIVERY_ERROR_ADVISORY) != 0;
  // Error advisories go to every session of the service: its clients are
  // read before this module's lock, which the service's lock precedes.
  std::vector<zoxqm_u32>& everyone = scratch->everyone;
  if (anyErrorAdvisory && service != nullptr) {
    std::lock_guard<std::recursive_mutex> sv(service->mutex);
    for (const auto& c : service->clients) everyone.push_back(c.first);
  }
  std::vector<Planned>& plan = scratch->plan;
  std::vector<zoxqm_u32>& seen = scratch->seen;
  // A run of messages on one subject (the common case: a publisher in a
  // loop) is matched once; the run's later messages take the first one's
  // sessions.
  const zoxqm_u8* runSubject = nullptr;
  size_t runFrom = 0, runTo = 0;
  {
    std::lock_guard<std::mutex> hold(gLock);
    auto found = networks().find(network);
    NetworkSubscriptions* subs = found != networks().end() ? found->second : nullptr;
    for (zoxqm_u32 i = 0; i < messages->nU; ++i) {
      const zoxqm_u8* subject = batch.subjects[i];
      const zoxqm_u8 flags = batch.flags[i];
      if (subject == nullptr) continue;
      if ((flags & DELIVERY_DAEMON_ONLY) != 0) {
        // A sender's "_GO" is held at its place among the sender's
        // messages, matched or not: a flush stops there.
        if (holding && (flags & DELIVERY_GO) != 0) plan.push_back({kGoMarker, i, true});
        continue;
      }
      if ((flags & DELIVERY_ERROR_ADVISORY) != 0) {
        for (zoxqm_u32 id : everyone) plan.push_back({id, i});
        continue;
      }
      if (subs == nullptr) continue;
      if (runSubject != nullptr && _zoxqmSubject_Compare(runSubject, subject) == 0) {
        for (size_t k = runFrom; k < runTo; ++k) plan.push_back({plan[k].clientId, i, true});
        continue;
      }
      runSubject = subject;
      runFrom = runTo = plan.size();
      _zoxqmDpa matched = _zoxqmSublist_Get(subs->tree, subject);
      if (matched == nullptr || matched->nU == 0) continue;
      // Each session once, however many of its subscriptions match.
      seen.clear();
      for (zoxqm_u32 k = 0; k < matched->nU; ++k)
        for (const auto& c : static_cast<SubscriptionRecord*>(matched->a[k])->clients)
          seen.push_back(c.first);
      std::sort(seen.begin(), seen.end());
      seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
      for (zoxqm_u32 id : seen) plan.push_back({id, i, true});
      runTo = plan.size();
    }
  }
  // A network that holds the messages of moved senders keeps those now;
  // they are not delivered.
  if (holding) {
    std::vector<zoxqm_i8> held(messages->nU, -1);
    size_t kept = 0;
    for (const Planned& p : plan) {
      if (p.matched && held[p.index] < 0)
        held[p.index] = holdMessageForSender(network, static_cast<zoxqmMsg>(messages->a[p.index]));
      if (p.clientId != kGoMarker && !(p.matched && held[p.index] == 1)) plan[kept++] = p;
    }
    plan.resize(kept);
  }
  if (!plan.empty()) sendPlanned(network, batch, plan, scratch.get());
  if (holding) flushWhenOverLimit(network);
}

void installClientDelivery() {
  installDeliverToClients(deliverToClientSessions);
  installClientReports();
  // A service destroyed under its sessions lets them go through here.
  installDetachServiceClients(detachServiceClients);
}

void releaseClientDelivery() {
  stopPublisherPacing();
  installDetachServiceClients(nullptr);
  releaseClientReports();
  installDeliverToClients(nullptr);
  releaseClientSubscriptions();
}
