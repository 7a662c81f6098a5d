// Client traffic of managed services.
#include "qmd/client/managed_routing.h"

#include <arpa/inet.h>
#include <string.h>

#include <mutex>
#include <string>
#include <utility>

#include "libqm/msg/msg.h"
#include "libqm/platform/derror.h"
#include "libqm/subject/subject.h"
#include "qmd/client/session_advisory.h"
#include "qmd/core/distribution.h"
#include "qmd/core/network.h"
#include "qmd/core/service.h"
#include "qmd/core/subject_words.hpp"
#include "qmd/process/daemon_state.h"
#include "qmd/process/options.h"
#include "zoxqm/msg.h"

namespace {

// Debug bit 13: distribution failures of managed services.
constexpr int kDebugManagedDistribution = 13;

using subjectwords::firstIs;

bool hasWildcard(const zoxqm_u8* subject) {
  for (int k = 1;; ++k) {
    const char* t = _zoxqmSubject_FindToken(subject, k);
    if (t == nullptr) return false;
    if (strcmp(t, "*") == 0 || strcmp(t, ">") == 0) return true;
  }
}

std::string wireKey(const zoxqm_u8* subject) {
  const size_t length = static_cast<size_t>(subject[0] << 8 | subject[1]);
  return std::string(reinterpret_cast<const char*>(subject), length);
}

// The session is told that the map has no place for its wildcard
// publication; nobody else hears of it.
void refuseWildcardPublish(ClientSession* session, const zoxqm_u8* subject) {
  char text[1024];
  const char* shown = _zoxqmSubject_ToString(text, sizeof text, subject);
  std::lock_guard<std::recursive_mutex> hold(session->mutex);
  if (!session->active) return;
  sendClientAdvisory(session, "ERROR", "CLIENT.ILLEGAL_PUBLISH", true, [&](zoxqmMsg a) {
    zoxqm_status st = zoxqmMsg_AddStringEx(a, "subject", shown != nullptr ? shown : "", 0);
    if (st == ZOXQM_OK) a->localOnly = 1;
    return st;
  });
}

// The network of the service, kind and group, made when missing (the
// network tables are the daemon mutex's, which comes before the service's
// lock). With a reference; NULL with the status in *status.
DaemonNetwork* groupNetwork(DaemonService* service, NetworkKind kind, zoxqm_ipaddr32 group,
                            zoxqm_status* status) {
  std::lock_guard<std::mutex> daemon(gDaemon.mutex);
  std::lock_guard<std::recursive_mutex> hold(service->mutex);
  if (!service->active) {
    *status = ZOXQM_DAEMON_NOT_CONNECTED;
    return nullptr;
  }
  DaemonNetwork* network = nullptr;
  *status = kind == NetworkKind::Send
                ? createNetwork(&network, service, true, kind, group, 0, nullptr)
                : createNetwork(&network, service, true, kind, 0, 1, &group);
  return *status == ZOXQM_OK ? network : nullptr;
}

// A network's pending messages of this batch.
struct Pending {
  DaemonNetwork* network;  // one reference
  _zoxqmDpa list;
};

bool append(std::vector<Pending>& all, DaemonNetwork* network, zoxqmMsg m) {
  Pending* p = nullptr;
  for (Pending& x : all)
    if (x.network == network) p = &x;
  if (p == nullptr) {
    _zoxqmDpa list = _zoxqmDpa_Create(16);
    if (list == nullptr) return false;
    retainNetwork(network);
    all.push_back({network, list});
    p = &all.back();
  }
  return _zoxqmDpa_Add(p->list, m) != 0;
}

// The send network of the entry's group on the service, found or made; the
// session becomes one of its senders and keeps it. No lock held.
DaemonNetwork* sendNetworkOf(DaemonService* service, ClientSession* session,
                             const ManagedEntry& entry, zoxqm_status* status) {
  const zoxqm_u64 key = static_cast<zoxqm_u64>(service->port) << 32 | entry.sendGroup;
  {
    std::lock_guard<std::recursive_mutex> hold(session->mutex);
    auto known = session->managedSendNetworks.find(key);
    if (known != session->managedSendNetworks.end()) {
      retainNetwork(known->second);
      return known->second;
    }
  }
  DaemonNetwork* network = nullptr;
  if (!findNetwork(&network, service->port, entry.sendGroup, NetworkKind::Send)) {
    network = groupNetwork(service, NetworkKind::Send, entry.sendGroup, status);
    if (network == nullptr) return nullptr;
  }
  addNetworkSender(network, session->clientId.load());
  std::lock_guard<std::recursive_mutex> hold(session->mutex);
  auto placed = session->managedSendNetworks.emplace(key, network);
  if (placed.second) retainNetwork(network);  // the session's
  return network;
}

void distributePending(DaemonService* service, std::vector<Pending>& all, bool toNetwork) {
  for (Pending& p : all) {
    std::lock_guard<std::recursive_mutex> hold(service->mutex);
    distributeMessages(p.network, MessageBatch{p.list},
                       toNetwork ? Route::HeldToNetwork : Route::HeldToClients);
    _zoxqmDpa_Destroy(p.list);
    releaseNetwork(p.network);
  }
  all.clear();
}

}  // namespace

void publishManaged(ClientSession* session, DaemonService* service,
                    std::vector<zoxqmMsg>& outbound) {
  const DaemonManagerLookups l = daemonManagerLookups();
  std::vector<Pending> sends, listens;
  // The map and the network tables are asked with no lock held: the
  // daemon mutex that guards the tables comes before the service's lock.
  const zoxqm_ipport16 port = service->port;
  const unsigned shownPort = ntohs(port);
  // The send and listen networks of the last group sent to, with a
  // reference each: a batch mostly goes to one group, which is then looked
  // up once.
  struct Cached {
    bool valid = false;
    zoxqm_ipaddr32 group = 0;
    DaemonNetwork* send = nullptr;
    DaemonNetwork* listen = nullptr;  // NULL: no local listeners
    void drop() {
      if (send != nullptr) releaseNetwork(send);
      if (listen != nullptr) releaseNetwork(listen);
      send = listen = nullptr;
      valid = false;
    }
  } last;
  // The map's entry of the last subject looked up (wire form).
  struct {
    bool valid = false;
    std::string subject;
    bool found = false;
    ManagedEntry entry;
  } sameSubject;
  for (zoxqmMsg m : outbound) {
    const zoxqm_u8* subject = _zoxqmMsg_GetSubjectLight(m);
    ManagedEntry entry;
    bool found = false;
    if (subject != nullptr && firstIs(subject, "_QM")) {
      found = l.systemEntry != nullptr && l.systemEntry(port, &entry);
      if (!found && debugBit(kDebugManagedDistribution))
        _zoxqm_derror("unable to distribute system message on service %u, system map not defined.",
                      shownPort);
    } else if (subject != nullptr && hasWildcard(subject)) {
      found = l.wildcardEntry != nullptr && l.wildcardEntry(port, &entry);
      if (!found) {
        if (l.reportIncident != nullptr) l.reportIncident(port, kIncidentIllegalPublish, 1);
        refuseWildcardPublish(session, subject);
      }
    } else if (subject != nullptr) {
      // A run of one subject (the usual batch) asks the map once.
      const size_t length = static_cast<size_t>(subject[0] << 8 | subject[1]);
      if (sameSubject.valid && sameSubject.subject.size() == length &&
          memcmp(sameSubject.subject.data(), subject, length) == 0) {
        found = sameSubject.found;
        entry = sameSubject.entry;
      } else {
        found = l.subjectEntry != nullptr && l.subjectEntry(port, subject, &entry);
        sameSubject.subject.assign(reinterpret_cast<const char*>(subject), length);
        sameSubject.found = found;
        sameSubject.entry = entry;
        sameSubject.valid = true;
      }
      if (!found && debugBit(kDebugManagedDistribution))
        _zoxqm_derror("unable to distribute message on service %u, no map defined.", shownPort);
    }
    if (found && !(last.valid && last.group == entry.sendGroup)) {
      last.drop();
      zoxqm_status st = ZOXQM_OK;
      last.send = sendNetworkOf(service, session, entry, &st);
      if (last.send == nullptr) {
        _zoxqm_derror("unable to batch client data: %s", zoxqmStatus_GetText(st));
      } else {
        // Local listeners of the group the message is sent to get it too.
        if (!findNetwork(&last.listen, port, entry.sendGroup, NetworkKind::Listen))
          last.listen = nullptr;
        last.group = entry.sendGroup;
        last.valid = true;
      }
    }
    if (!found || !last.valid) {
      _zoxqmMsg_Release(m);
      continue;
    }
    DaemonNetwork* send = last.send;
    m->port = send->port;
    m->source = send->interfaceAddress;
    m->destination = send->address[0];
    // The outbound list's reference goes with the send network's list; the
    // listen network's list takes one more.
    bool sent = append(sends, send, m);
    if (!sent) {
      _zoxqm_derror("out of memory distributing client data to network.");
      _zoxqmMsg_Release(m);
    }
    if (last.listen != nullptr) {
      _zoxqmMsg_Retain(m);
      if (!append(listens, last.listen, m)) {
        _zoxqm_derror("out of memory distributing client data to clients.");
        _zoxqmMsg_Release(m);
      }
    }
  }
  last.drop();
  outbound.clear();
  // Every touched send network sends its list; every touched listen
  // network delivers its list to the local clients.
  distributePending(service, sends, true);
  distributePending(service, listens, false);
}

zoxqm_status managedListenNetworks(DaemonService* service, const zoxqm_u8* subject, bool create,
                                   std::vector<DaemonNetwork*>* networks) {
  const DaemonManagerLookups l = daemonManagerLookups();
  std::vector<ManagedEntry> entries;
  if (l.entriesForSubject == nullptr) return ZOXQM_OK;
  const zoxqm_status st = l.entriesForSubject(service->port, subject, &entries);
  if (st != ZOXQM_OK) return st;
  return listenNetworksOfEntries(service, entries, create, networks);
}

zoxqm_status listenNetworksOfEntries(DaemonService* service,
                                     const std::vector<ManagedEntry>& entries, bool create,
                                     std::vector<DaemonNetwork*>* networks) {
  zoxqm_status st = ZOXQM_OK;
  for (const ManagedEntry& e : entries) {
    DaemonNetwork* n = nullptr;
    if (!findNetwork(&n, service->port, e.listenGroup, NetworkKind::Listen)) {
      if (!create) continue;
      n = groupNetwork(service, NetworkKind::Listen, e.listenGroup, &st);
      if (n == nullptr) return st;
    }
    bool twice = false;
    for (DaemonNetwork* x : *networks) twice = twice || x == n;
    if (twice)
      releaseNetwork(n);
    else
      networks->push_back(n);
  }
  return ZOXQM_OK;
}

zoxqm_status countSessionInterest(ClientSession* session, const zoxqm_u8* subject, bool listen) {
  const std::string key = wireKey(subject);
  auto found = session->interests.find(key);
  if (listen) {
    if (found != session->interests.end())
      ++found->second;
    else
      session->interests.emplace(key, 1);
    return ZOXQM_OK;
  }
  if (found != session->interests.end() && --found->second == 0) session->interests.erase(found);
  return ZOXQM_OK;
}

zoxqm_u32 sessionInterestCount(ClientSession* session, const zoxqm_u8* subject) {
  auto found = session->interests.find(wireKey(subject));
  return found != session->interests.end() ? found->second : 0;
}

void leaveManagedNetworks(ClientSession* session) {
  std::map<zoxqm_u64, DaemonNetwork*> touched;
  zoxqm_u32 clientId = 0;
  {
    std::lock_guard<std::recursive_mutex> hold(session->mutex);
    touched.swap(session->managedSendNetworks);
    clientId = session->clientId.load();
  }
  for (auto& [key, network] : touched) {
    removeNetworkSender(network, clientId);
    releaseNetwork(network);
  }
}
