// Services: the table, creation and the checks of a client's service texts, references,
// client attachment and the reliability rules.
#include "qmd/core/service.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <new>
#include <vector>

#include "libqm/platform/derror.h"
#include "libqm/runtime/evm.h"
#include "qmd/core/bridge_hooks.h"
#include "qmd/core/error_advisories.h"
#include "qmd/core/host_status.h"
#include "qmd/core/manager_lookups.h"
#include "qmd/core/network.h"
#include "qmd/mcast/mcast_module.h"
#include "qmd/process/daemon_state.h"
#include "qmd/process/options.h"
#include "zoxqm/event.h"

namespace {

// Under the daemon mutex: port -> service (the table holds one reference).
std::unordered_map<zoxqm_u64, DaemonService*> gServices;

// The daemon names by port.
std::mutex gNameMutex;
std::unordered_map<zoxqm_u16, DaemonName*> gNames;  // under gNameMutex

// In memory the bytes run 7F 00 00 01, which a little-endian host reads as this value, so it
// compares directly with interfaceAddress.
constexpr zoxqm_ipaddr32 kLoopback = 0x0100007F;  // 127.0.0.1, network order

void hexAddress(zoxqm_ipaddr32 address, char out[9]) { snprintf(out, 9, "%08X", ntohl(address)); }

// Runs once, for whoever took the reference count to zero. The service mutex must already be
// unlocked, because delete destroys it along with the record.
void freeService(DaemonService* service) {
  {
    std::lock_guard<std::mutex> hold(gNameMutex);
    DaemonName* name = service->name;
    if (name != nullptr && --name->references == 0) {
      gNames.erase(name->port);
      delete name;
    }
  }
  delete service;
}

// The first service of a port builds the name and later ones share it, so hex matters only when
// the port has no name yet. The reference taken here is the one freeService drops. NULL when out
// of memory.
DaemonName* takeName(DaemonService* service, char hex[9]) {
  std::lock_guard<std::mutex> hold(gNameMutex);
  auto it = gNames.find(service->port);
  if (it != gNames.end()) {
    ++it->second->references;
    return it->second;
  }
  DaemonName* name = new (std::nothrow) DaemonName;
  if (name == nullptr) {
    _zoxqm_derror("out of memory allocating name struct");
    return nullptr;
  }
  char record[32];
  // What %p prints is up to the C library; with glibc an address 0x5581a0 ends up as 0X5581A0
  // after the upper-casing.
  snprintf(record, sizeof record, "%p", static_cast<void*>(name));
  for (char* c = record; *c != '\0'; ++c) *c = static_cast<char>(toupper(*c));
  char text[128];
  // Process id, time and record follow each other without separators: hex 0A000001, process id
  // 0x1234 and time 0x65000000 give "0A000001.DAEMON.123465000000" and then the record.
  snprintf(text, sizeof text, "%s.DAEMON.%X%lX%s", hex, gDaemon.processId,
           static_cast<unsigned long>(time(nullptr)), record);
  name->name = text;
  name->references = 1;
  name->port = service->port;
  gNames[service->port] = name;
  return name;
}

bool hasGroup(const DaemonService* service, zoxqm_ipaddr32 group) {
  for (zoxqm_u32 i = 0; i < service->groupCount; ++i)
    if (service->groups[i] == group) return true;
  return false;
}

// A later creation of the port must name what the first one did. 0 or 5.
zoxqm_status checkSpecification(const DaemonService* service, const ServiceParameters& p) {
  const int port = ntohs(p.port);
  // This check comes before the exemption for mapped services: even there the interface is the
  // client's choice, and one service is bound to one interface.
  if (p.interfaceAddress != service->interfaceAddress) {
    _zoxqm_derror(
        "Unable to create transport on UDP port %d. The transport creation call which failed "
        "specified '%s' for the service parameter and '%s' for the network parameter, which "
        "requests the port to be bound to interface with IP address %s. Meanwhile, a previously "
        "created transport specified '%s' for the service parameter and '%s' for the network "
        "parameter which caused  UDP port %d to be bound to the interface with IP address %s. "
        "You cannot associate the same service parameter with two different network "
        "parameters.",
        port, p.serviceText, p.networkText, DottedAddress(p.interfaceAddress).text,
        service->serviceText.c_str(), service->networkText.c_str(), port,
        DottedAddress(service->interfaceAddress).text);
    return ZOXQM_ARG_CONFLICT;
  }
  // Groups and send address are the daemon manager's once its map serves
  // the port: a service it made, one a move switched to the map, or an
  // opening by the map (a client of a port the map came to after the
  // service was made).
  if (service->perAddress || service->mapped || p.perAddress) return ZOXQM_OK;
  if (p.sendAddress != service->sendAddress) {
    _zoxqm_derror(
        "Unable to create transport on UDP port %d. Previously created transport specified "
        "network as '%s' which caused the send address for the port to be bound to %s, while "
        "current transport specifies network as '%s' which requests the send address to be "
        "bound to %s. You cannot associate the same service parameter with two different "
        "network parameters.",
        port, service->networkText.c_str(), DottedAddress(service->sendAddress).text, p.networkText,
        DottedAddress(p.sendAddress).text);
    return ZOXQM_ARG_CONFLICT;
  }
  if (p.groupCount != service->groupCount) {
    _zoxqm_derror(
        "Unable to create transport on UDP port %d. Previously created transport specified "
        "network as '%s', meaning that it wishes to listen to %d multicast groups, while current "
        "transport specifies network as '%s', which requests daemon to join %d multicast "
        "group(s). You cannot associate the same service parameter with two different network "
        "parameters.",
        port, service->networkText.c_str(), static_cast<int>(service->groupCount), p.networkText,
        static_cast<int>(p.groupCount));
    return ZOXQM_ARG_CONFLICT;
  }
  // The counts are equal by now, so only membership is left to check and the order is free: a
  // service with groups A, B accepts B, A, but A, C fails at C.
  for (zoxqm_u32 i = 0; i < p.groupCount; ++i) {
    if (hasGroup(service, p.groups[i])) continue;
    _zoxqm_derror(
        "Unable to create transport on UDP port %d. Current transport by specifying network as "
        "'%s' requests daemon to join multicast group %s, while transport previously created on "
        "this port by specifying network as '%s' did not express an interest in receiving data "
        "from that multicast group. You cannot associate the same service parameter with two "
        "different network parameters.",
        port, p.networkText, DottedAddress(p.groups[i]).text, service->networkText.c_str());
    return ZOXQM_ARG_CONFLICT;
  }
  return ZOXQM_OK;
}

// Builds the record only: it is neither in the table nor active, and its network pointers are
// NULL. createService does the rest under the daemon mutex.
DaemonService* newService(const ServiceParameters& p) {
  DaemonService* service = new (std::nothrow) DaemonService;
  if (service == nullptr) {
    _zoxqm_derror("out memory allocating new service.");
    return nullptr;
  }
  service->port = p.port;
  service->loopbackOnly = p.interfaceAddress == kLoopback;
  service->interfaceAddress = p.interfaceAddress;
  service->sendAddress = p.sendAddress;
  service->reliability.store(p.reliability, std::memory_order_relaxed);
  // The clamp keeps the copy below inside the groups array of the record.
  service->groupCount = p.groupCount < kMaxNetworkGroups ? p.groupCount : kMaxNetworkGroups;
  // With no groups p.groups is not read, so it may be NULL.
  if (service->groupCount != 0)
    memcpy(service->groups, p.groups, service->groupCount * sizeof(zoxqm_ipaddr32));
  service->perAddress = p.perAddress;
  service->mapped = p.perAddress;  // only the manager's services are per address
  service->startTime = static_cast<zoxqm_i32>(time(nullptr));
  char hex[9];
  hexAddress(p.interfaceAddress, hex);
  service->inbox = std::string("_INBOX.") + hex + ".DAEMON";
  service->name = takeName(service, hex);
  // No other thread has seen the record yet and it holds no name, so a plain delete is enough.
  if (service->name == nullptr) {
    delete service;
    return nullptr;
  }
  service->serviceText = p.serviceText != nullptr ? p.serviceText : "";
  service->networkText = p.networkText != nullptr ? p.networkText : "";
  service->references = 1;  // the table's
  return service;
}

// Gives back the reference startServiceTimer took. Waiting for the completion keeps the closure
// valid for a callback that is still running when the timer is stopped.
void releaseServiceOnComplete(zoxqmEvent, void* closure) {
  releaseService(static_cast<DaemonService*>(closure));
}

// The value the reliability should have now: the daemon manager's for a
// port its map gives one (*fromManager), else the clients'.
zoxqm_f64 wantedReliability(DaemonService* service, bool* fromManager) {
  zoxqm_f64 mapped = -1;
  *fromManager = managedMapReliability(service->port, &mapped);
  // maxClientReliability locks the service mutex again although both callers already hold it; this
  // works because the mutex is recursive.
  return *fromManager ? mapped : maxClientReliability(service);
}

}  // namespace

bool startServiceTimer(DaemonService* service, zoxqmEvent* slot, zoxqmEventCallback callback,
                       zoxqm_f64 interval) {
  // Counted before the timer exists, since it may fire on the queue's thread before the create
  // call has returned here.
  ++service->references;  // the timer's
  if (zoxqmEvent_CreateTimer(slot, ZOXQM_EVM_TIMER_QUEUE, callback, interval, service) !=
      ZOXQM_OK) {
    *slot = 0;
    // Only takes back the increment above, so the count returns to the caller's value and cannot
    // reach zero here.
    --service->references;
    return false;
  }
  return true;
}

// The slot is cleared before the destroy, so a second stop does nothing, and a callback already
// waiting for the service mutex can see that its timer is no longer the current one.
void stopServiceTimer(DaemonService* service, zoxqmEvent* slot) {
  const zoxqmEvent id = *slot;
  if (id == 0) return;
  *slot = 0;
  // When the destroy is refused the reference is dropped here instead of in the completion. The
  // caller holds the service mutex, so it needs a reference of its own to keep the record from
  // being freed under it.
  if (zoxqmEvent_DestroyEx(id, releaseServiceOnComplete) != ZOXQM_OK) releaseService(service);
}

zoxqm_f64 defaultReliability() { return static_cast<zoxqm_f64>(gDaemonOptions.reliability); }

// The service must be known to be alive before the call: through a reference already held, or
// through the table while the daemon mutex is held, as in destroyEveryService.
void retainService(DaemonService* service) {
  std::lock_guard<std::recursive_mutex> hold(service->mutex);
  ++service->references;
}

// The count is decided under the mutex and the record freed after it. A caller that holds the
// mutex itself must therefore not be giving up the last reference.
void releaseService(DaemonService* service) {
  bool last;
  {
    std::lock_guard<std::recursive_mutex> hold(service->mutex);
    last = --service->references == 0;
    if (last) service->active = false;
  }
  if (last) freeService(service);
}

// With a non-NULL *service the port is not looked at and the caller's own reference must keep the
// record alive. *service stays set when an inactive service makes the result false.
bool acquireService(DaemonService** service, zoxqm_ipport16 port) {
  if (*service == nullptr) {
    // Held until the service is locked: otherwise releaseServiceHold could take the service out of
    // the table and free it between the lookup and the lock.
    std::lock_guard<std::mutex> daemon(gDaemon.mutex);
    auto it = gServices.find(port);
    if (it == gServices.end()) return false;
    *service = it->second;
    (*service)->mutex.lock();
  } else {
    (*service)->mutex.lock();
  }
  // An inactive service can still be in the table: destroyService clears active, but the entry
  // stays until the last network hold is gone.
  if (!(*service)->active) {
    (*service)->mutex.unlock();
    return false;
  }
  ++(*service)->references;
  return true;
}

void unlockService(DaemonService* service) {
  // Kept in a local because after the unlock another thread may drop the remaining references and
  // free the record; only the thread that saw zero may touch it again.
  const bool last = --service->references == 0;
  if (last) service->active = false;
  service->mutex.unlock();
  if (last) freeService(service);
}

// The table's own reference keeps the service alive up to this point, and it is given up when the
// last hold goes.
void releaseServiceHold(DaemonService* service) {
  bool dropTable = false;
  {
    std::lock_guard<std::mutex> daemon(gDaemon.mutex);
    std::lock_guard<std::recursive_mutex> hold(service->mutex);
    if (--service->networkHolds == 0) {
      auto it = gServices.find(service->port);
      // The entry is erased only if it is still this service; the port's entry could belong to
      // another record.
      if (it != gServices.end() && it->second == service) {
        gServices.erase(it);
        dropTable = true;
      }
    }
  }
  // Done after both mutexes are released, because this may be the last reference and would free
  // the mutex with the record.
  if (dropTable) releaseService(service);
}

zoxqm_status createService(DaemonService** out, const ServiceParameters& p) {
  *out = nullptr;
  // Stays locked up to the return on success, so two openings of one port cannot both miss the
  // table and make a service each.
  std::unique_lock<std::mutex> daemon(gDaemon.mutex);
  if (gDaemon.shuttingDown) return ZOXQM_DAEMON_NOT_FOUND;
  DaemonService* service;
  auto it = gServices.find(p.port);
  if (it != gServices.end()) {
    service = it->second;
    service->mutex.lock();
    // Checked for inactive services too: while its networks linger, a port can be opened again
    // only with the specification it had.
    const zoxqm_status s = checkSpecification(service, p);
    if (s != ZOXQM_OK) {
      service->mutex.unlock();
      return s;
    }
    // The common case for a second client: the networks are in place, so a reference and the lock
    // are all the caller needs.
    if (service->active) {
      ++service->references;
      *out = service;
      return ZOXQM_OK;
    }
  } else {
    service = newService(p);
    if (service == nullptr) return ZOXQM_NO_MEMORY;
    // The entry takes over the reference newService set, so none is added for the table.
    gServices[p.port] = service;
    service->mutex.lock();
  }
  // A new service, or one whose networks still linger: (re)made active with
  // its three networks; lingering networks are found again by key.
  ++service->references;
  service->active = true;
  // Entries stay NULL for networks that were not reached, which tells the failure path what to
  // close.
  DaemonNetwork* made[3] = {};
  zoxqm_status s = createNetwork(&made[0], service, service->perAddress, NetworkKind::Send,
                                 service->sendAddress, 0, nullptr);
  if (s == ZOXQM_OK)
    s = createNetwork(&made[1], service, service->perAddress, NetworkKind::Listen, 0,
                      service->groupCount, service->groups);
  if (s == ZOXQM_OK)
    s = createNetwork(&made[2], service, false, NetworkKind::PointToPoint, 0, 0, nullptr);
  if (s == ZOXQM_OK) {
    // The service keeps the creator's references of its networks; a
    // reactivated service already held the ones that were found again.
    DaemonNetwork** slots[3] = {&service->sendNetwork, &service->listenNetwork,
                                &service->p2pNetwork};
    for (int i = 0; i < 3; ++i) {
      if (*slots[i] == made[i]) {
        // createNetwork counted another reference on a network the slot already holds; keeping
        // both would leave its count one too high for good.
        releaseNetwork(made[i]);
      } else {
        if (*slots[i] != nullptr) releaseNetwork(*slots[i]);
        *slots[i] = made[i];
      }
    }
    startSnapshotTimer(service);
    // The bridge's endpoints of the port come with the service.
    if (const BridgeHooks* bridge = bridgeHooks();
        bridge != nullptr && bridge->addService != nullptr)
      bridge->addService(p.port);
    *out = service;
    // Only the daemon mutex is released on return; the service stays locked until the caller's
    // unlockService.
    return ZOXQM_OK;
  }
  // Failure: the networks made so far close once no lock is held.
  service->active = false;
  // A closing network gives back its hold, and releaseServiceHold locks the daemon mutex, which is
  // not recursive: closing while it is held here would deadlock.
  daemon.unlock();
  service->mutex.unlock();
  for (DaemonNetwork* n : made) {
    if (n == nullptr) continue;
    closeNetwork(n, 0);
    releaseNetwork(n);
  }
  // Drops the reference meant for the caller. If the service is still in the table it stays there
  // inactive, and the next createService for the port tries the networks again.
  releaseService(service);
  return s;
}

zoxqm_status openService(DaemonService** service, const char* serviceText, const char* networkText,
                         bool managed) {
  NetworkSpec spec;
  const zoxqm_status s = parseNetworkSpec(serviceText, networkText, &spec);
  if (s != ZOXQM_OK) return s;
  if (managed) {
    // The manager's map gives the groups; the client gives the interface.
    ManagedEntry entry;
    if (!managedSystemEntry(spec.port, &entry)) {
      _zoxqm_derror("map not found for mapped service.");
      return ZOXQM_DAEMON_NOT_FOUND;
    }
    // The default is set first because a map entry need not give the port a reliability.
    zoxqm_f64 reliability = defaultReliability();
    (void)managedMapReliability(spec.port, &reliability);  // else the default stays
    return createServiceFromMap(service, spec.interfaceAddress, entry, reliability);
  }
  // The parameters only borrow the texts and spec.groups, so spec has to live until createService
  // returns; newService makes the service's own copies.
  const ServiceParameters p = {spec.port,
                               spec.interfaceAddress,
                               spec.sendAddress,
                               serviceText != nullptr ? serviceText : "",
                               networkText != nullptr ? networkText : "",
                               defaultReliability(),
                               spec.groupCount,
                               spec.groups,
                               false};
  return createService(service, p);
}

zoxqm_status createServiceFromMap(DaemonService** service, zoxqm_ipaddr32 interfaceAddress,
                                  const ManagedEntry& entry, zoxqm_f64 reliability) {
  // A port has at most five digits, so "65535" and its terminator fit.
  char serviceText[8];
  snprintf(serviceText, sizeof serviceText, "%hu", ntohs(entry.port));
  const DottedAddress interface(interfaceAddress), group(entry.listenGroup), send(entry.sendGroup);
  char networkText[64];
  snprintf(networkText, sizeof networkText, "%s;%s;%s", interface.text, group.text, send.text);
  const zoxqm_ipaddr32 groups[1] = {entry.listenGroup};
  const ServiceParameters p = {entry.port,  interfaceAddress, entry.sendGroup,
                               serviceText, networkText,      reliability,
                               1,           groups,           true};
  return createService(service, p);
}

namespace {
std::atomic<DetachServiceClientsFn> gDetachClients{nullptr};
// Readers only compare a generation with the one they remembered, so the starting value has no
// meaning.
std::atomic<zoxqm_u64> gServiceClientsGeneration{0};
std::atomic<zoxqm_u64> gSubscriptionsGeneration{0};
}  // namespace

zoxqm_u64 serviceClientsGeneration() { return gServiceClientsGeneration.load(); }
void noteServiceClientsChange() { gServiceClientsGeneration.fetch_add(1); }
zoxqm_u64 subscriptionsGeneration() { return gSubscriptionsGeneration.load(); }
void noteSubscriptionsChange() { gSubscriptionsGeneration.fetch_add(1); }

void installDetachServiceClients(DetachServiceClientsFn detach) { gDetachClients.store(detach); }

// Works in three stages: under the service mutex it deactivates and empties the service, with no
// lock it detaches the sessions, then under both mutexes it hands the networks to their linger.
// The reference from acquireService spans all three. A service that is already inactive returns at
// once, so a repeated call is harmless.
void destroyService(DaemonService* service, bool onlyWhenIdle) {
  if (!acquireService(&service, service->port)) return;
  // Checked again under the lock: a new client may have joined after removeServiceClient unlocked
  // the service and before this call locked it.
  if (onlyWhenIdle && !service->clients.empty()) {
    unlockService(service);
    return;
  }
  // From here on acquireService and addServiceClient refuse the service, and
  // raiseServiceReliability starts no new timer on it, so what is cleared below stays cleared.
  service->active = false;
  // The ids are copied out because the map is emptied under the lock while the detach function
  // needs them after it.
  std::vector<zoxqm_u32> clientIds;
  clientIds.reserve(service->clients.size());
  for (const auto& c : service->clients) clientIds.push_back(c.first);
  service->clients.clear();
  noteServiceClientsChange();
  service->internalClients = 0;
  stopServiceTimer(service, &service->reliabilityTimer);
  stopServiceTimer(service, &service->hostStatusTimer);
  stopServiceTimer(service, &service->errorTimer);
  stopServiceTimer(service, &service->snapshotTimer);
  dropEveryHostEntry(service);
  service->alerts.clear();
  service->mutex.unlock();
  // The sessions' locks come after the service's: they let go of it
  // unlocked (acquireService's reference keeps it).
  const DetachServiceClientsFn detach = gDetachClients.load();
  if (!clientIds.empty() && detach != nullptr) detach(service, clientIds);
  // The networks linger; the service forgets them (each keeps its own hold
  // on the service until it closes). A service opened again meanwhile (its
  // lock was let go above) kept them in use: they neither linger nor go.
  DaemonNetwork* networks[3] = {};
  {
    // The lock was given up above, so both mutexes are taken anew in the fixed order, daemon
    // before service. createService holds the daemon mutex throughout, so it cannot reactivate the
    // service halfway through this block.
    std::lock_guard<std::mutex> daemon(gDaemon.mutex);
    std::lock_guard<std::recursive_mutex> hold(service->mutex);
    if (!service->active) {
      networks[0] = service->sendNetwork;
      networks[1] = service->listenNetwork;
      networks[2] = service->p2pNetwork;
      for (DaemonNetwork* n : networks)
        if (n != nullptr) startNetworkLinger(n);
      service->sendNetwork = service->listenNetwork = service->p2pNetwork = nullptr;
    }
  }
  // The service's references to its networks are dropped with neither mutex held. If the service
  // was reopened the array is still all NULL and nothing is released.
  for (DaemonNetwork* n : networks)
    if (n != nullptr) releaseNetwork(n);
  // unlockService expects a locked service; this pairs with the acquireService at the top and may
  // free the record.
  service->mutex.lock();
  unlockService(service);
}

zoxqm_status addServiceClient(DaemonService* service, zoxqm_u32 clientId, zoxqm_f64 reliability) {
  std::lock_guard<std::recursive_mutex> hold(service->mutex);
  if (!service->active || service->sendNetwork == nullptr) return ZOXQM_DAEMON_NOT_FOUND;
  // Read before the insertion, after which the map is never empty.
  const bool first = service->clients.empty();
  // A client id that is already attached just gets its reliability replaced.
  service->clients[clientId] = reliability;
  noteServiceClientsChange();
  addNetworkSender(service->sendNetwork, clientId);
  // -1 means the client asked for none, and then the running lower-bound timer is left alone.
  if (reliability > -1) raiseServiceReliability(service);
  if (first) startHostStatus(service, true);
  return ZOXQM_OK;
}

bool removeServiceClient(DaemonService* service, zoxqm_u32 clientId, bool publish) {
  std::unique_lock<std::recursive_mutex> hold(service->mutex);
  // The client is not attached, for instance because destroyService has already emptied the map.
  // Nothing is published or destroyed a second time.
  if (service->clients.erase(clientId) == 0) return false;
  noteServiceClientsChange();
  if (service->sendNetwork != nullptr) removeNetworkSender(service->sendNetwork, clientId);
  // The departed client may have asked for the largest value. A lower result does not apply now;
  // the call restarts the timer that will apply it.
  raiseServiceReliability(service);
  if (!service->clients.empty()) return false;
  endServiceHostStatus(service, service->interfaceAddress, 0, false, publish);
  // destroyService locks the daemon mutex, which comes before the service mutex in the lock order.
  // As the mutex is recursive, its own unlock would also not let go of the service while this hold
  // remained.
  hold.unlock();
  destroyService(service, true);
  return true;
}

zoxqm_f64 maxClientReliability(DaemonService* service) {
  std::lock_guard<std::recursive_mutex> hold(service->mutex);
  zoxqm_f64 best = -1;
  for (const auto& c : service->clients)
    if (c.second > best) best = c.second;
  // The default counts only when no client asked for a value: -1, 20 and 40 give 40, while -1
  // alone gives the default. A request for 0 is a real value and is kept.
  return best > -1 ? best : defaultReliability();
}

// Sets the multicast module only, with one value for both directions; the callers store the same
// value in the service first.
void applyReliability(zoxqm_ipport16 port, zoxqm_f64 reliability) {
  if (debugBit(kDebugReliability))
    _zoxqm_derror("Updating reliability for service %hu to %.2f", ntohs(port), reliability);
  mcastModule().ngdpSetSendReliability(port, reliability);
  mcastModule().ngdpSetReceiveReliability(port, reliability);
}

// Raises at once and lowers late. With a default of 60 and a first client asking 20, the value
// stays 60 and onReliabilityTimer brings it to 20 after that interval. A second client asking 40
// then raises it to 40 immediately.
void raiseServiceReliability(DaemonService* service) {
  std::lock_guard<std::recursive_mutex> hold(service->mutex);
  bool fromManager = false;
  const zoxqm_f64 value = wantedReliability(service, &fromManager);
  const zoxqm_f64 current = service->reliability.load(std::memory_order_relaxed);
  // Clients can never push the value above the default, only the daemon manager can: with a
  // default of 60 a client's 90 is not applied, while 90 from the map is.
  if (value > -1 && value > current && (fromManager || value <= defaultReliability())) {
    service->reliability.store(value, std::memory_order_relaxed);
    applyReliability(service->port, value);
  }
  // Each call restarts the wait, so a lower value applies only after a full interval without
  // another change.
  stopServiceTimer(service, &service->reliabilityTimer);
  if (!service->active) return;
  if (!startServiceTimer(service, &service->reliabilityTimer, onReliabilityTimer,
                         service->reliability.load(std::memory_order_relaxed)))
    _zoxqm_derror("out of memory creating lower reliability bound timer.");
}

void onReliabilityTimer(zoxqmEvent event, zoxqmMsg, void* closure) {
  DaemonService* service = static_cast<DaemonService*>(closure);
  std::lock_guard<std::recursive_mutex> hold(service->mutex);
  // A firing that waited for the mutex while the timer was stopped or replaced finds another id in
  // the slot and must not act for the newer timer.
  if (service->reliabilityTimer != event) return;
  // The timer repeats by itself; stopping it here makes it fire once per raiseServiceReliability.
  stopServiceTimer(service, &service->reliabilityTimer);
  bool fromManager = false;
  const zoxqm_f64 value = wantedReliability(service, &fromManager);
  const zoxqm_f64 current = service->reliability.load(std::memory_order_relaxed);
  // Unlike the raise, any difference counts, so this is where the value goes down.
  if (value > -1 && value != current && (fromManager || value <= defaultReliability())) {
    if (debugBit(kDebugReliability))
      _zoxqm_derror("Updating reliability (delayed) update new=%.2f, old=%.2f on %hu", value,
                    current, ntohs(service->port));
    service->reliability.store(value, std::memory_order_relaxed);
    applyReliability(service->port, value);
  }
}

void countStatistic(DaemonService* service, zoxqm_ipaddr32 networkAddress, int index,
                    zoxqm_u64 amount) {
  if (service == nullptr || index < 0 || index >= STAT_COUNT) return;
  service->statistics[index].fetch_add(amount, std::memory_order_relaxed);
  // Plain services are done after the atomic add and never take a lock here. Per-address services
  // count twice: once in the service's total and once under the address.
  if (!service->perAddress) return;
  std::lock_guard<std::mutex> hold(service->statisticsMutex);
  auto it = service->addressStatistics.find(networkAddress);
  if (it == service->addressStatistics.end()) {
    // Bounded by the networks of the port; a node is a few hundred bytes.
    it = service->addressStatistics.emplace(networkAddress, std::array<zoxqm_u64, STAT_COUNT>{})
             .first;
  }
  // A plain addition is enough because statisticsMutex is held.
  it->second[static_cast<size_t>(index)] += amount;
}

// The services are collected first, each with a reference, because destroyService locks the daemon
// mutex itself and closing networks may erase table entries, which would upset a loop over the
// table.
void destroyEveryService() {
  std::vector<DaemonService*> all;
  {
    std::lock_guard<std::mutex> daemon(gDaemon.mutex);
    for (auto& e : gServices) {
      retainService(e.second);
      all.push_back(e.second);
    }
  }
  for (DaemonService* s : all) {
    // Services with clients are destroyed as well. An entry leaves the table only when its last
    // network hold is released, so the table need not be empty on return.
    destroyService(s, false);
    releaseService(s);
  }
}

size_t serviceCount() {
  std::lock_guard<std::mutex> daemon(gDaemon.mutex);
  return gServices.size();
}

std::vector<zoxqm_ipport16> servicePorts() {
  std::vector<zoxqm_ipport16> ports;
  {
    std::lock_guard<std::mutex> daemon(gDaemon.mutex);
    ports.reserve(gServices.size());
    for (const auto& e : gServices) ports.push_back(static_cast<zoxqm_ipport16>(e.first));
  }
  // The ports are in network order, so comparing them raw would sort wrongly on a little-endian
  // host: port 256 reads as 1 there, and port 1 as 256.
  std::sort(ports.begin(), ports.end(),
            [](zoxqm_ipport16 a, zoxqm_ipport16 b) { return ntohs(a) < ntohs(b); });
  return ports;
}
