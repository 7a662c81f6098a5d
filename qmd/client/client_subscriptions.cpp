// Per-network subscription records and delivery to client sessions.
#include "qmd/client/client_subscriptions.h"

#include <string.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#include "libqm/msg/msg.h"
#include "libqm/platform/derror.h"
#include "libqm/subject/sublist.h"
#include "libqm/subject/subject.h"
#include "qmd/client/client_table.h"
#include "qmd/client/client_trace.h"
#include "qmd/daemon/daemon_steps.h"
#include "qmd/daemon/distribution.h"
#include "qmd/daemon/network.h"
#include "qmd/daemon/options.h"
#include "qmd/daemon/service.h"

namespace {

struct SubscriptionRecord {
  std::unordered_map<zoxqm_u32, zoxqm_u32> clients;  // client id -> listens
  zoxqm_u32 hiddenCount = 0;
  zoxqm_u32 oldCount = 0;
};

// A network's records; the network is retained while it has any.
struct NetworkSubscriptions {
  _zoxqmSublist tree = nullptr;  // subject -> one SubscriptionRecord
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
bool firstIs(const zoxqm_u8* subject, const char* word) {
  const char* t = _zoxqmSubject_FindToken(subject, 1);
  return t != nullptr && strcmp(t, word) == 0;
}

bool tokenIs(const zoxqm_u8* subject, int n, const char* word) {
  const char* t = _zoxqmSubject_FindToken(subject, n);
  return t != nullptr && strcmp(t, word) == 0;
}

bool isErrorAdvisory(const zoxqm_u8* subject) {
  return firstIs(subject, "_QM") && _zoxqmSubject_FindToken(subject, 4) != nullptr &&
         (tokenIs(subject, 2, "WARN") || tokenIs(subject, 2, "ERROR"));
}

// A delivery planned for one session: the message's index in the batch.
struct Planned {
  zoxqm_u32 clientId;
  zoxqm_u32 index;
  bool operator<(const Planned& o) const {
    return clientId != o.clientId ? clientId < o.clientId : index < o.index;
  }
};

// Whether the session takes the message; session locked.
bool accepts(ClientSession* s, DaemonNetwork* network, zoxqmMsg m, const zoxqm_u8* subject) {
  const bool system = firstIs(subject, "_QM");
  if (!(system && !gDaemonOptions.noAdvisoryLoopback)) {
    if (network->isPointToPoint) {
      if (m->destination != network->interfaceAddress) return false;
    } else if (!network->isSend && network->groupCount != 0) {
      if (s->groups.find(m->destination) == s->groups.end()) return false;
    }
  }
  if (s->skipMarked && m->marked) return false;
  if (!s->echo && m->clientId == s->clientId.load() && !firstIs(subject, "_INBOX")) return false;
  return true;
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
    _zoxqm_derror("unable to remove listener on service %u, no subscription.", ntohs(network->port));
  return st;
}

void removeClientFromNetworks(zoxqm_u32 clientId) {
  std::lock_guard<std::mutex> hold(gLock);
  struct Sweep {
    zoxqm_u32 clientId;
    std::vector<SubscriptionRecord*> emptied;
  };
  std::vector<std::pair<DaemonNetwork*, NetworkSubscriptions*>> left;
  for (auto& [network, n] : networks()) {
    if (n->perClient.erase(clientId) == 0) continue;
    Sweep sweep{clientId, {}};
    _zoxqmSublist_Enumerate(
        n->tree,
        [](const zoxqm_u8*, _zoxqmDpa items, void* closure) -> void* {
          auto* w = static_cast<Sweep*>(closure);
          auto* r = static_cast<SubscriptionRecord*>(items->a[0]);
          auto c = r->clients.find(w->clientId);
          if (c == r->clients.end()) return nullptr;
          r->clients.erase(c);
          // The counters hold the session's kinds only in sum; a record
          // without clients has none of either.
          if (r->clients.empty()) {
            w->emptied.push_back(r);
            return r;
          }
          r->hiddenCount = std::min<zoxqm_u32>(r->hiddenCount, static_cast<zoxqm_u32>(r->clients.size()));
          r->oldCount = std::min<zoxqm_u32>(r->oldCount, static_cast<zoxqm_u32>(r->clients.size()));
          return nullptr;
        },
        &sweep);
    for (SubscriptionRecord* r : sweep.emptied) delete r;
    if (_zoxqmSublist_Count(n->tree) == 0) left.emplace_back(network, n);
  }
  for (auto& [network, n] : left) freeNetwork(network, n);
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

void deliverToClientSessions(DaemonNetwork* network, _zoxqmDpa messages) {
  if (messages == nullptr || messages->nU == 0) return;
  std::vector<Planned> plan;
  std::vector<zoxqm_u32> everyone;  // the service's clients, for error advisories
  bool everyoneRead = false;
  {
    std::lock_guard<std::recursive_mutex> n(network->mutex);
    if (!network->active) return;
  }
  std::vector<zoxqm_u32> seen;
  {
    std::lock_guard<std::mutex> hold(gLock);
    auto found = networks().find(network);
    NetworkSubscriptions* subs = found != networks().end() ? found->second : nullptr;
    for (zoxqm_u32 i = 0; i < messages->nU; ++i) {
      const zoxqmMsg m = static_cast<zoxqmMsg>(messages->a[i]);
      const zoxqm_u8* subject = _zoxqmMsg_GetSubjectLight(m);
      if (subject == nullptr) continue;
      // GO messages and daemon queries are not for sessions; their
      // handlers come with the daemon manager and the host table.
      if (firstIs(subject, "_GO")) continue;
      if (firstIs(subject, "_INBOX") && tokenIs(subject, 3, "DAEMON") &&
          _zoxqmSubject_FindToken(subject, 4) == nullptr)
        continue;
      if (isErrorAdvisory(subject)) {
        if (!everyoneRead) {
          everyoneRead = true;
          DaemonService* service = nullptr;
          {
            std::lock_guard<std::recursive_mutex> n(network->mutex);
            service = network->service;
            if (service != nullptr) retainService(service);
          }
          if (service != nullptr) {
            {
              std::lock_guard<std::recursive_mutex> sv(service->mutex);
              for (const auto& c : service->clients) everyone.push_back(c.first);
            }
            releaseService(service);
          }
        }
        for (zoxqm_u32 id : everyone) plan.push_back({id, i});
        continue;
      }
      if (subs == nullptr) continue;
      _zoxqmDpa matched = _zoxqmSublist_Get(subs->tree, subject);
      if (matched == nullptr) continue;
      // Each session once, however many of its subscriptions match.
      seen.clear();
      for (zoxqm_u32 k = 0; k < matched->nU; ++k)
        for (const auto& c : static_cast<SubscriptionRecord*>(matched->a[k])->clients)
          seen.push_back(c.first);
      std::sort(seen.begin(), seen.end());
      seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
      for (zoxqm_u32 id : seen) plan.push_back({id, i});
    }
  }
  if (plan.empty()) return;
  std::stable_sort(plan.begin(), plan.end());
  _zoxqmDpa list = _zoxqmDpa_Create(16);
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
          if (!accepts(s, network, m, _zoxqmMsg_GetSubjectLight(m))) continue;
          if (!_zoxqmDpa_Add(list, m)) {
            _zoxqm_derror("out of memory distributing message to clients.");
            break;
          }
          traceClientMessage(s, "to", m);
        }
        // A broken stream ends the session through its peer-gone call.
        if (list->nU != 0) (void)sendBatchToSession(s, list);
      }
      list->nU = 0;
    }
    if (s != nullptr) releaseClient(s);
    at = end;
  }
  _zoxqmDpa_Destroy(list);
}

void installClientDelivery() { installDeliverToClients(deliverToClientSessions); }

void releaseClientDelivery() {
  installDeliverToClients(nullptr);
  releaseClientSubscriptions();
}
