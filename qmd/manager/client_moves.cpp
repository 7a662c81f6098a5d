// Moving connected clients between the networks of the manager's maps.
#include "qmd/manager/client_moves.h"

#include <arpa/inet.h>

#include <map>
#include <mutex>

#include "libqm/msg/msg.h"
#include "libqm/platform/derror.h"
#include "qmd/client/client_end.h"
#include "qmd/client/client_service.h"
#include "qmd/client/client_session.h"
#include "qmd/client/client_subscriptions.h"
#include "qmd/client/client_table.h"
#include "qmd/client/managed_routing.h"
#include "qmd/client/session_advisory.h"
#include "qmd/core/network.h"
#include "qmd/core/service.h"
#include "qmd/core/service_text.h"
#include "qmd/core/subject_words.hpp"
#include "qmd/manager/go_phase.h"
#include "qmd/manager/manager_faults.h"
#include "qmd/process/daemon_state.h"
#include "zoxqm/msg.h"

namespace {

const zoxqm_u8* wire(const std::string& subject) {
  return reinterpret_cast<const zoxqm_u8*>(subject.data());
}

// One listen (or cancel) of the session on the network, as the session's
// own listen would count it, but without LISTEN advisories: the client's
// interest did not change, only where it is served. No lock held.
zoxqm_status changeInterest(ClientSession* s, DaemonNetwork* n, const std::string& subject,
                            bool listen) {
  zoxqm_status st = ZOXQM_OK;
  {
    std::lock_guard<std::recursive_mutex> hold(s->mutex);
    bool due = false;
    zoxqm_u32 count = 0;
    st = listen ? addClientSubscription(s, n, wire(subject), &due, &count)
                : removeClientSubscription(s, n, wire(subject), &due, &count);
    if (st != ZOXQM_OK) return st;
    if (listen)
      ++s->subscriptionCount;
    else if (s->subscriptionCount > 0)
      --s->subscriptionCount;
    for (zoxqm_u32 g = 0; g < n->groupCount; ++g) {
      if (listen) {
        ++s->groups[n->address[g]];
      } else {
        auto joined = s->groups.find(n->address[g]);
        if (joined != s->groups.end() && --joined->second == 0) s->groups.erase(joined);
      }
    }
  }
  if (listen) st = joinGroupsOnSubscription(n, wire(subject));
  return st;
}

// The networks the service has without a map: those of the groups and
// send address it was made with (a service the map made has the map's).
// They are its own networks until a commit switches it to the map's, and
// again after the map goes. Found, or with create made; with a reference
// (NULL when neither). No lock held.
DaemonNetwork* unmappedNetwork(DaemonService* service, NetworkKind kind, bool create) {
  DaemonNetwork* n = nullptr;
  if (!create) {
    // The key of the network, fixed at the service's creation.
    zoxqm_ipaddr32 key = 0;
    if (service->perAddress)
      key = kind == NetworkKind::Send ? service->sendAddress
                                      : (service->groupCount > 0 ? service->groups[0] : 0);
    return findNetwork(&n, service->port, key, kind) ? n : nullptr;
  }
  // The network tables are the daemon mutex's, which comes before the
  // service's lock.
  std::lock_guard<std::mutex> daemon(gDaemon.mutex);
  std::lock_guard<std::recursive_mutex> hold(service->mutex);
  if (!service->active) return nullptr;
  {
    const zoxqm_status st = kind == NetworkKind::Send
                                ? createNetwork(&n, service, service->perAddress, kind,
                                                service->sendAddress, 0, nullptr)
                                : createNetwork(&n, service, service->perAddress, kind, 0,
                                                service->groupCount, service->groups);
    if (st != ZOXQM_OK) {
      _zoxqm_derror("cannot transition to unmapped on service %hu: %s", ntohs(service->port),
                    zoxqmStatus_GetText(st));
      return nullptr;
    }
    return n;
  }
}

DaemonNetwork* ownListenNetwork(DaemonService* service, bool create = false) {
  return unmappedNetwork(service, NetworkKind::Listen, create);
}

// Whether the client's own service and network texts ask for what the
// service was made with (interface, send address, the same groups).
bool fitsUnmapped(DaemonService* service, const std::string& serviceText,
                  const std::string& networkText) {
  NetworkSpec spec;
  if (parseNetworkSpec(serviceText.c_str(), networkText.c_str(), &spec) != ZOXQM_OK) return false;
  std::lock_guard<std::recursive_mutex> hold(service->mutex);
  if (spec.interfaceAddress != service->interfaceAddress ||
      spec.sendAddress != service->sendAddress || spec.groupCount != service->groupCount)
    return false;
  for (zoxqm_u32 i = 0; i < spec.groupCount; ++i) {
    bool found = false;
    for (zoxqm_u32 j = 0; j < service->groupCount && !found; ++j)
      found = service->groups[j] == spec.groups[i];
    if (!found) return false;
  }
  return true;
}

// The listen networks a subject reaches: by the map's entries, else the
// service's own listen network. Each with a reference. No lock held.
// "_INBOX" subjects live on the point-to-point network of the client's port
// and move only with the port; "_QM.INFO" ones are there as well.
zoxqm_status networksOf(DaemonService* service, const SubjectMapRef& map,
                        const std::string& subject, bool create, bool portMove,
                        std::vector<DaemonNetwork*>* networks) {
  const bool inbox = subjectwords::firstIs(wire(subject), "_INBOX");
  if (portMove && (inbox || (subjectwords::firstIs(wire(subject), "_QM") &&
                             subjectwords::tokenIs(wire(subject), 2, "INFO")))) {
    std::lock_guard<std::recursive_mutex> hold(service->mutex);
    if (service->p2pNetwork != nullptr) {
      retainNetwork(service->p2pNetwork);
      networks->push_back(service->p2pNetwork);
    }
  }
  if (inbox) return ZOXQM_OK;
  if (map == nullptr || map->version == 0) {
    DaemonNetwork* n = ownListenNetwork(service, create);
    if (n != nullptr) networks->push_back(n);
    return ZOXQM_OK;
  }
  std::vector<ManagedEntry> entries;
  map->entriesForSubject(wire(subject), &entries);
  return listenNetworksOfEntries(service, entries, create, networks);
}

void releaseAll(std::vector<DaemonNetwork*>* networks) {
  for (DaemonNetwork* n : *networks) releaseNetwork(n);
  networks->clear();
}

using SubjectCounts = std::vector<std::pair<std::string, zoxqm_u32>>;

// The subjects go onto (or off) the networks of `map` for the record's
// client; what was added is remembered when `added` is given.
zoxqm_status moveSubjects(UpdateRecord& r, const SubjectCounts& subjects, DaemonService* service,
                          const SubjectMapRef& map, bool listen,
                          std::vector<AddedInterest>* added) {
  for (const auto& [subject, count] : subjects) {
    std::vector<DaemonNetwork*> networks;
    zoxqm_status st = networksOf(service, map, subject, listen, r.from != nullptr, &networks);
    for (DaemonNetwork* n : networks) {
      for (zoxqm_u32 i = 0; i < count && st == ZOXQM_OK; ++i) {
        st = changeInterest(r.client, n, subject, listen);
        if (st == ZOXQM_OK && added != nullptr) {
          retainNetwork(n);
          added->push_back({n, subject});
        }
      }
      // A cancel that finds nothing (a subscription the client dropped
      // meanwhile) is no failure.
      if (!listen && st == ZOXQM_NOT_FOUND) st = ZOXQM_OK;
    }
    releaseAll(&networks);
    if (st != ZOXQM_OK) return st;
  }
  return ZOXQM_OK;
}

// Every subject of the record's client, as the record has them.
zoxqm_status moveInterests(UpdateRecord& r, DaemonService* service, const SubjectMapRef& map,
                           bool listen, std::vector<AddedInterest>* added) {
  return moveSubjects(r, r.subjects, service, map, listen, added);
}

// Takes back what the apply added; emptied networks of the manager's groups
// linger. ZOXQM_OK, or the first failure (the others are still tried).
zoxqm_status takeBackAdded(UpdateRecord& r) {
  zoxqm_status first = ZOXQM_OK;
  // r.service is where the apply added them (the new port's service on a
  // port move).
  for (AddedInterest& a : r.added) {
    zoxqm_status st = changeInterest(r.client, a.network, a.subject, false);
    if (st == ZOXQM_NOT_FOUND) st = ZOXQM_OK;  // gone already: nothing to undo
    // A test's failure comes after the real work, so the daemon stays whole.
    if (st == ZOXQM_OK && injectedFailure(ManagerStep::Undo)) st = ZOXQM_OS_ERROR;
    if (first == ZOXQM_OK) first = st;
    lingerWhenEmpty(r.service, a.network);
    releaseNetwork(a.network);
  }
  r.added.clear();
  return first;
}

struct SubjectsOf {
  zoxqm_u32 clientId;
  bool inboxOnly;
  std::vector<std::pair<std::string, zoxqm_u32>>* subjects;
};

// The subjects an unmapped client listens to on its service's listen
// network (wire form).
void collectSubjects(DaemonNetwork* network, zoxqm_u32 clientId, bool inboxOnly,
                     std::vector<std::pair<std::string, zoxqm_u32>>* subjects) {
  SubjectsOf walk{clientId, inboxOnly, subjects};
  forEachSubscription(
      network,
      [](const zoxqm_u8* subject, const zoxqm_u32* ids, size_t count, void* closure) {
        auto* w = static_cast<SubjectsOf*>(closure);
        if (w->inboxOnly && !subjectwords::firstIs(subject, "_INBOX")) return;
        for (size_t i = 0; i < count; ++i) {
          if (ids[i] != w->clientId) continue;
          const size_t length = static_cast<size_t>(subject[0] << 8 | subject[1]);
          w->subjects->emplace_back(std::string(reinterpret_cast<const char*>(subject), length), 1);
          return;
        }
      },
      &walk);
}

void setState(ClientSession* s, zoxqm_u8 state) {
  std::lock_guard<std::recursive_mutex> hold(s->mutex);
  s->updateState = state;
}

zoxqm_u8 stateOf(ClientSession* s, bool* active) {
  std::lock_guard<std::recursive_mutex> hold(s->mutex);
  *active = s->active;
  return s->updateState;
}

// A port move that does not happen (cancelled, or the client ended
// meanwhile): what the apply added on the new service goes, and the client
// leaves that service unless it belongs to it now.
void leaveTarget(UpdateRecord& r) {
  (void)takeBackAdded(r);  // its callers took back what they report
  bool stayed = false;
  {
    std::lock_guard<std::recursive_mutex> hold(r.client->mutex);
    stayed = r.client->service != r.service;
  }
  if (stayed) removeServiceClient(r.service, r.client->clientId.load());
}

// The old service lets the client go: the last client stops it.
void qmdmDetachClient(DaemonService* from, ClientSession* s) {
  removeServiceClient(from, s->clientId.load());
  releaseService(from);  // the session's
  releaseClient(s);      // the old service's
}

// The client takes the record's service (which the apply added it to) in
// place of the one it leaves, with its port, addresses and groups. No lock
// held.
void qmdmMoveClient(UpdateRecord& r) {
  ClientSession* s = r.client;
  DaemonService* to = r.service;
  DaemonService* from = r.from;
  retainService(to);  // the session's
  zoxqm_ipaddr32 toSend = to->sendAddress;
  {
    std::lock_guard<std::recursive_mutex> hold(to->mutex);
    if (to->sendNetwork != nullptr) toSend = to->sendNetwork->address[0];
  }
  bool moved = false;
  {
    std::lock_guard<std::recursive_mutex> hold(s->mutex);
    if (s->active && s->service == from) {
      // What the session copies is fixed at the service's creation.
      for (zoxqm_u32 i = 0; i < from->groupCount && i < kMaxNetworkGroups; ++i) {
        auto joined = s->groups.find(from->groups[i]);
        if (joined != s->groups.end() && --joined->second == 0) s->groups.erase(joined);
      }
      s->service = to;
      s->servicePort = to->port;
      noteServiceClientsChange();
      s->hostAddress = to->interfaceAddress;
      s->sendAddress = toSend;
      for (zoxqm_u32 i = 0; i < to->groupCount && i < kMaxNetworkGroups; ++i)
        ++s->groups[to->groups[i]];
      retainClient(s);  // the new service's
      moved = true;
    }
  }
  if (!moved) {
    releaseService(to);
    leaveTarget(r);
    return;
  }
  qmdmDetachClient(from, s);
}

// The client's subjects as they are now on the networks it leaves (the
// apply's list is stale when it subscribed or cancelled since): a mapped
// client counts them itself; an unmapped one has them on the service's
// own listen network (and, for a port move, its inboxes on the
// point-to-point network).
SubjectCounts currentSubjects(const UpdateRecord& r, DaemonService* leaving) {
  SubjectCounts now;
  if (r.wasMapped) {
    std::lock_guard<std::recursive_mutex> hold(r.client->mutex);
    for (const auto& [subject, count] : r.client->interests) now.emplace_back(subject, count);
    return now;
  }
  const zoxqm_u32 id = r.client->clientId.load();
  DaemonNetwork* own = ownListenNetwork(leaving);
  if (own != nullptr) {
    collectSubjects(own, id, false, &now);
    releaseNetwork(own);
  }
  if (r.from != nullptr) {
    DaemonNetwork* p2p = nullptr;
    {
      std::lock_guard<std::recursive_mutex> hold(leaving->mutex);
      p2p = leaving->p2pNetwork;
      if (p2p != nullptr) retainNetwork(p2p);
    }
    if (p2p != nullptr) {
      collectSubjects(p2p, id, true, &now);
      releaseNetwork(p2p);
    }
  }
  return now;
}

// `count` of the subject's subscriptions that the apply added on each
// network go again (the client cancelled them since).
void takeBackSubject(UpdateRecord& r, const std::string& subject, zoxqm_u32 count) {
  std::map<DaemonNetwork*, zoxqm_u32> taken;
  for (auto a = r.added.begin(); a != r.added.end();) {
    if (a->subject != subject || taken[a->network] >= count) {
      ++a;
      continue;
    }
    ++taken[a->network];
    (void)changeInterest(r.client, a->network, subject, false);  // gone already: nothing to do
    lingerWhenEmpty(r.service, a->network);
    releaseNetwork(a->network);
    a = r.added.erase(a);
  }
}

// What the client subscribed to between the apply and the commit goes onto
// its new networks as well, and what it cancelled comes off them; the
// record then lists what it has now.
zoxqm_status catchUp(UpdateRecord& r, DaemonService* leaving) {
  SubjectCounts now = currentSubjects(r, leaving);
  std::map<std::string, long long> change;
  for (const auto& [subject, count] : now) change[subject] += count;
  for (const auto& [subject, count] : r.subjects) change[subject] -= count;
  SubjectCounts more;
  for (const auto& [subject, delta] : change) {
    if (delta > 0) more.emplace_back(subject, static_cast<zoxqm_u32>(delta));
    if (delta < 0) takeBackSubject(r, subject, static_cast<zoxqm_u32>(-delta));
  }
  r.subjects = std::move(now);
  return more.empty() ? ZOXQM_OK : moveSubjects(r, more, r.service, r.newMap, true, &r.added);
}

// The service's own send and listen networks become those of the map's
// system entry (or, without a map, those it was made with): its system
// messages then go where the map sends them, and its clients' senders
// move along. The networks it leaves linger once unused. No lock held.
void switchServiceNetworks(DaemonService* service, const SubjectMapRef& map) {
  const bool mapped = map != nullptr && map->version != 0 && map->hasSystem;
  DaemonNetwork* send = nullptr;
  DaemonNetwork* listen = nullptr;
  if (mapped) {
    std::lock_guard<std::mutex> daemon(gDaemon.mutex);
    std::lock_guard<std::recursive_mutex> hold(service->mutex);
    if (!service->active) return;
    const zoxqm_ipaddr32 group = map->system.listenGroup;
    zoxqm_status st =
        createNetwork(&send, service, true, NetworkKind::Send, map->system.sendGroup, 0, nullptr);
    if (st == ZOXQM_OK)
      st = createNetwork(&listen, service, true, NetworkKind::Listen, 0, 1, &group);
    if (st != ZOXQM_OK)
      _zoxqm_derror("cannot transition to mapped on service %hu: %s", ntohs(service->port),
                    zoxqmStatus_GetText(st));
  } else {
    send = unmappedNetwork(service, NetworkKind::Send, true);
    listen = unmappedNetwork(service, NetworkKind::Listen, true);
  }
  DaemonNetwork* oldSend = nullptr;
  DaemonNetwork* oldListen = nullptr;
  std::vector<zoxqm_u32> ids;
  {
    std::lock_guard<std::recursive_mutex> hold(service->mutex);
    if (send != nullptr && listen != nullptr && service->active) {
      oldSend = service->sendNetwork;
      oldListen = service->listenNetwork;
      service->sendNetwork = send;
      service->listenNetwork = listen;
      service->mapped = mapped;
      for (const auto& client : service->clients) ids.push_back(client.first);
      send = listen = nullptr;  // the service's now
    }
  }
  // Not switched: what was made is let go.
  if (send != nullptr) releaseNetwork(send);
  if (listen != nullptr) releaseNetwork(listen);
  if (oldSend != nullptr) {
    DaemonNetwork* now = nullptr;
    {
      std::lock_guard<std::recursive_mutex> hold(service->mutex);
      now = service->sendNetwork;
    }
    if (now != oldSend) {
      for (const zoxqm_u32 id : ids) addNetworkSender(now, id);
      for (const zoxqm_u32 id : ids) removeNetworkSender(oldSend, id);
      // What the daemon sends for its clients goes to the new network's
      // address (the network keyed by it).
      for (const zoxqm_u32 id : ids) {
        ClientSession* s = findClient(id);
        if (s == nullptr) continue;
        {
          std::lock_guard<std::recursive_mutex> hold(s->mutex);
          if (s->service == service) s->sendAddress = now->address[0];
        }
        releaseClient(s);
      }
    }
    releaseNetwork(oldSend);
  }
  if (oldListen != nullptr) {
    lingerWhenEmpty(service, oldListen);
    releaseNetwork(oldListen);
  }
}

void releaseRecord(UpdateRecord& r) {
  for (AddedInterest& a : r.added) releaseNetwork(a.network);
  r.added.clear();
  if (r.service != nullptr) releaseService(r.service);
  if (r.from != nullptr) releaseService(r.from);
  r.from = nullptr;
  if (r.client != nullptr) releaseClient(r.client);
  r.service = nullptr;
  r.client = nullptr;
}

}  // namespace

void lingerWhenEmpty(DaemonService* service, DaemonNetwork* network) {
  if (networkHasSubscriptions(network)) return;
  std::lock_guard<std::recursive_mutex> hold(service->mutex);
  if (network != service->listenNetwork && network != service->p2pNetwork)
    startNetworkLinger(network);
}

zoxqm_status qmdmApplySubjectMap(zoxqm_ipport16 port, const SubjectMapRef& newMap,
                                 const SubjectMapRef& oldMap, AffectedClients* affected) {
  DaemonService* service = nullptr;
  if (!acquireService(&service, port)) return ZOXQM_OK;  // nobody to move
  retainService(service);
  std::vector<zoxqm_u32> ids;
  for (const auto& client : service->clients) ids.push_back(client.first);
  unlockService(service);
  const bool toMapped = newMap != nullptr && newMap->version != 0;
  zoxqm_status st = ZOXQM_OK;
  zoxqm_u32 moved = 0;
  for (const zoxqm_u32 id : ids) {
    ClientSession* s = findClient(id);
    if (s == nullptr) continue;
    UpdateRecord r;
    bool idle = false;
    std::string serviceText, networkText;
    {
      std::lock_guard<std::recursive_mutex> hold(s->mutex);
      idle = s->active && !s->internal && s->updateState == kUpdateIdle && s->service == service;
      if (idle) {
        r.wasMapped = s->mapped;
        if (r.wasMapped)
          for (const auto& [subject, count] : s->interests) r.subjects.emplace_back(subject, count);
        serviceText = s->serviceText;
        networkText = s->networkText;
        s->updateState = toMapped ? kUpdateToMapped : kUpdateToUnmapped;
      }
    }
    if (!idle) {
      releaseClient(s);
      continue;
    }
    r.client = s;  // findClient's reference
    retainService(service);
    r.service = service;
    r.newMap = newMap;
    r.oldMap = oldMap;
    if (!r.wasMapped) {
      DaemonNetwork* own = ownListenNetwork(service);
      if (own != nullptr) {
        collectSubjects(own, id, false, &r.subjects);
        releaseNetwork(own);
      }
    }
    if (toMapped) {
      r.kind = 2;
      st = moveInterests(r, service, newMap, true, &r.added);
      if (st != ZOXQM_OK)
        _zoxqm_derror("cannot transition to mapped on service %hu: %s", ntohs(port),
                      zoxqmStatus_GetText(st));
    } else {
      // Without the map the client's own network text must fit the
      // networks the service has without it.
      if (!fitsUnmapped(service, serviceText, networkText)) {
        r.kind = 0;
        setState(s, kUpdateDefunct);
      } else {
        r.kind = 3;
        st = moveInterests(r, service, nullptr, true, &r.added);
      }
    }
    affected->push_back(std::move(r));
    ++moved;
    if (st != ZOXQM_OK) break;
  }
  releaseService(service);
  if (moved > 0)
    _zoxqm_derror("%u clients affected by the update to service %hu", moved, ntohs(port));
  if (st == ZOXQM_OK && moved > 0 && injectedFailure(ManagerStep::Apply)) st = ZOXQM_OS_ERROR;
  return st;
}

zoxqm_status qmdmApplyPortMap(const PortMap& ports, const SubjectMapSet& maps,
                              const SubjectMapSet& source, AffectedClients* affected) {
  zoxqm_status st = ZOXQM_OK;
  zoxqm_u32 moved = 0;
  std::vector<ClientSession*> sessions = clientsInTable();
  for (ClientSession* s : sessions) {
    if (st != ZOXQM_OK) {
      releaseClient(s);
      continue;
    }
    UpdateRecord r;
    DaemonService* from = nullptr;
    zoxqm_ipport16 target = 0;
    std::string networkText;
    zoxqm_f64 reliability = -1;
    {
      std::lock_guard<std::recursive_mutex> hold(s->mutex);
      if (s->active && !s->internal && s->updateState == kUpdateIdle && s->service != nullptr) {
        target = s->requestedPort;
        if (ports.version != 0) {
          auto found = ports.ports.find(s->requestedPort);
          if (found != ports.ports.end()) target = found->second;
        }
        if (target != 0 && target != s->servicePort) {
          from = s->service;
          retainService(from);
          r.wasMapped = s->mapped;
          if (r.wasMapped)
            for (const auto& [subject, count] : s->interests)
              r.subjects.emplace_back(subject, count);
          networkText = s->networkText;
          if (s->reliabilitySet) reliability = s->reliability;
        }
      }
    }
    if (from == nullptr) {
      releaseClient(s);
      continue;
    }
    const zoxqm_u32 id = s->clientId.load();
    r.client = s;  // clientsInTable's reference
    r.from = from;
    auto before = source.find(from->port);
    if (before != source.end()) r.oldMap = before->second;
    if (!r.wasMapped) {
      DaemonNetwork* own = ownListenNetwork(from);
      if (own != nullptr) {
        collectSubjects(own, id, false, &r.subjects);
        releaseNetwork(own);
      }
      DaemonNetwork* p2p = nullptr;
      {
        std::lock_guard<std::recursive_mutex> hold(from->mutex);
        p2p = from->p2pNetwork;
        if (p2p != nullptr) retainNetwork(p2p);
      }
      if (p2p != nullptr) {
        collectSubjects(p2p, id, true, &r.subjects);
        releaseNetwork(p2p);
      }
    }
    auto mapped = maps.find(target);
    const bool toMapped = mapped != maps.end() && mapped->second != nullptr &&
                          mapped->second->version != 0 && mapped->second->hasSystem;
    if (toMapped) r.newMap = mapped->second;
    // The target's last session may end while the client joins it: the
    // target is then opened again.
    DaemonService* service = nullptr;
    const zoxqm_status joined = openAndJoinService(
        s,
        [&](DaemonService** opened) {
          if (toMapped)
            return createServiceFromMap(opened, from->interfaceAddress, r.newMap->system,
                                        r.newMap->reliability);
          const std::string serviceText = std::to_string(ntohs(target));
          return openService(opened, serviceText.c_str(), networkText.c_str(), false);
        },
        [&](DaemonService* to) {
          setState(s, toMapped ? kUpdateToMapped : kUpdateToUnmapped);
          const zoxqm_status added = addServiceClient(to, id, reliability);
          if (added != ZOXQM_OK) setState(s, kUpdateIdle);
          return added;
        },
        &service);
    if (service == nullptr && joined == ZOXQM_ARG_CONFLICT && !toMapped) {
      r.kind = 0;
      setState(s, kUpdateDefunct);
    } else if (service == nullptr) {
      st = joined;
      _zoxqm_derror("cannot move client to service %hu: %s", ntohs(target),
                    zoxqmStatus_GetText(st));
    } else {
      r.service = service;  // the join's reference
      st = joined;
      if (st == ZOXQM_OK) {
        r.kind = toMapped ? 2 : 3;
        st = moveInterests(r, service, r.newMap, true, &r.added);
      }  // else not added: nothing to take back there
      if (st != ZOXQM_OK)
        _zoxqm_derror("cannot move client to service %hu: %s", ntohs(target),
                      zoxqmStatus_GetText(st));
    }
    affected->push_back(std::move(r));
    ++moved;
  }
  if (moved > 0) _zoxqm_derror("%u clients affected by update to port map.", moved);
  if (st == ZOXQM_OK && moved > 0 && injectedFailure(ManagerStep::Apply)) st = ZOXQM_OS_ERROR;
  return st;
}

zoxqm_status finalizeUpdate(AffectedClients* affected) {
  // Held messages go while their sessions still listen where they came.
  qmdmFlushAllSources();
  // Off the old networks first: a failure here leaves every record for the
  // rollback.
  bool left = false;
  for (UpdateRecord& r : *affected) {
    if (r.kind != 2 && r.kind != 3) continue;
    bool active = false;
    const zoxqm_u8 state = stateOf(r.client, &active);
    if (!active || (state != kUpdateToMapped && state != kUpdateToUnmapped)) continue;
    DaemonService* leaving = r.from != nullptr ? r.from : r.service;
    zoxqm_status st = catchUp(r, leaving);
    if (st != ZOXQM_OK) return st;
    if (r.wasMapped) leaveManagedNetworks(r.client);
    const SubjectMapRef old = r.wasMapped ? r.oldMap : nullptr;
    std::vector<AddedInterest> removed;
    st = moveInterests(r, leaving, old, false, &removed);
    for (AddedInterest& a : removed) releaseNetwork(a.network);
    if (st != ZOXQM_OK) return st;
    // The old networks nobody listens on any more linger.
    for (const auto& [subject, count] : r.subjects) {
      std::vector<DaemonNetwork*> networks;
      // Only existing ones.
      (void)networksOf(leaving, old, subject, false, r.from != nullptr, &networks);
      for (DaemonNetwork* n : networks) lingerWhenEmpty(leaving, n);
      releaseAll(&networks);
    }
    setState(r.client, state == kUpdateToMapped ? kUpdateLeftMapped : kUpdateLeftUnmapped);
    left = true;
  }
  if (left && injectedFailure(ManagerStep::Commit)) return ZOXQM_OS_ERROR;
  // The services whose own networks a subject map's move switches, with
  // the map (NULL: back to unmapped).
  std::vector<std::pair<DaemonService*, SubjectMapRef>> switched;
  for (UpdateRecord& r : *affected) {
    ClientSession* s = r.client;
    bool end = false;
    bool committed = false;
    if (r.from != nullptr && (r.kind == 2 || r.kind == 3)) {
      bool active = false;
      const zoxqm_u8 state = stateOf(s, &active);
      if (state == kUpdateLeftMapped || state == kUpdateLeftUnmapped)
        qmdmMoveClient(r);
      else
        leaveTarget(r);
    }
    {
      std::lock_guard<std::recursive_mutex> hold(s->mutex);
      if (s->updateState == kUpdateLeftMapped || s->updateState == kUpdateLeftUnmapped) {
        const bool mapped = s->updateState == kUpdateLeftMapped;
        s->updateState = mapped ? kUpdateMapped : kUpdateUnmapped;
        s->mapped = mapped;
        // A mapped session counts its subjects itself from now on; one that
        // was mapped has counted all along (also since the catch-up), and
        // one that was not may have counted what it subscribed to since
        // the new map came in force.
        if (!mapped)
          s->interests.clear();
        else if (!r.wasMapped)
          for (const auto& [subject, count] : r.subjects) s->interests[subject] += count;
        if (s->active) qmdmSendTransitionAdvisory(s);
        s->updateState = kUpdateIdle;
        committed = true;
      } else if (s->updateState == kUpdateDefunct) {
        if (s->active) qmdmSendTransitionAdvisory(s);
        end = s->active;
        s->updateState = kUpdateIdle;
      } else {
        s->updateState = kUpdateIdle;
      }
    }
    if (end) endClientSession(nullptr, s);
    if (committed && r.from == nullptr && r.service != nullptr) {
      bool seen = false;
      for (const auto& sw : switched) seen = seen || sw.first == r.service;
      if (!seen) switched.emplace_back(r.service, r.kind == 2 ? r.newMap : nullptr);
    }
  }
  for (const auto& [service, map] : switched) switchServiceNetworks(service, map);
  // The services touched may now take the reliability of the new map.
  std::vector<DaemonService*> touched;
  for (UpdateRecord& r : *affected) {
    bool seen = false;
    for (DaemonService* t : touched) seen = seen || t == r.service;
    if (!seen && r.service != nullptr) touched.push_back(r.service);
  }
  for (DaemonService* t : touched) raiseServiceReliability(t);
  releaseUpdateRecords(affected);
  return ZOXQM_OK;
}

void qmdmRollbackClients(AffectedClients* affected) {
  for (UpdateRecord& r : *affected) {
    bool active = false;
    const zoxqm_u8 state = stateOf(r.client, &active);
    if (state == kUpdateToMapped || state == kUpdateToUnmapped) {
      const zoxqm_status st = takeBackAdded(r);
      // The other clients are still taken back: each record stands alone,
      // and one left half moved would hear the new groups for ever.
      if (st != ZOXQM_OK)
        _zoxqm_derror("could not rollback port map update: %s.", zoxqmStatus_GetText(st));
    }
    if (r.from != nullptr && r.service != nullptr && (r.kind == 2 || r.kind == 3)) leaveTarget(r);
    setState(r.client, kUpdateIdle);
  }
  releaseUpdateRecords(affected);
}

void rollbackUpdate(AffectedClients* affected) {
  qmdmFlushAllSources();
  for (UpdateRecord& r : *affected) {
    bool active = false;
    const zoxqm_u8 state = stateOf(r.client, &active);
    if (state == kUpdateToMapped || state == kUpdateToUnmapped || state == kUpdateLeftMapped ||
        state == kUpdateLeftUnmapped) {
      const zoxqm_status st = takeBackAdded(r);
      if (st != ZOXQM_OK)
        _zoxqm_derror("could not rollback client update: %s.", zoxqmStatus_GetText(st));
    }
    if (active && (state == kUpdateLeftMapped || state == kUpdateLeftUnmapped)) {
      // The commit took it off its old networks: it goes back onto them.
      DaemonService* back = r.from != nullptr ? r.from : r.service;
      const zoxqm_status st =
          moveInterests(r, back, r.wasMapped ? r.oldMap : nullptr, true, nullptr);
      if (st != ZOXQM_OK)
        _zoxqm_derror("could not rollback client update: %s.", zoxqmStatus_GetText(st));
    }
    // A port move that did not happen: the client leaves the service the
    // apply added it to.
    if (r.from != nullptr && r.service != nullptr && (r.kind == 2 || r.kind == 3)) leaveTarget(r);
    setState(r.client, kUpdateIdle);
  }
  releaseUpdateRecords(affected);
}

void releaseUpdateRecords(AffectedClients* affected) {
  for (UpdateRecord& r : *affected) releaseRecord(r);
  affected->clear();
}

void qmdmSendTransitionAdvisory(ClientSession* s) {
  const char* advClass = "INFO";
  const char* name = nullptr;
  switch (s->updateState) {
    case kUpdateToMapped:
    case kUpdateLeftMapped:
    case kUpdateMapped:
      name = "CLIENT.MANAGED";
      break;
    case kUpdateToUnmapped:
    case kUpdateLeftUnmapped:
    case kUpdateUnmapped:
      name = "CLIENT.UNMANAGED";
      break;
    case kUpdateDefunct:
      advClass = "ERROR";
      name = "CLIENT.DEFUNCT";
      break;
    default:
      return;
  }
  sendClientAdvisory(s, advClass, name, true, [](zoxqmMsg a) {
    a->localOnly = 1;
    return ZOXQM_OK;
  });
}
