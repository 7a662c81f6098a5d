// Networks: the three tables, creation, lookup, senders, linger and close.
#include "qmd/core/network.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <iterator>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "libqm/platform/derror.h"
#include "libqm/runtime/evm.h"
#include "libqm/subject/subject.h"
#include "qmd/core/holding.h"
#include "qmd/core/inbound_queue.h"
#include "qmd/core/service.h"
#include "qmd/mcast/mcast_module.h"
#include "qmd/process/daemon_state.h"
#include "qmd/process/options.h"
#include "qmd/udp/receive_ports.h"
#include "qmd/udp/send_sockets.h"
#include "zoxqm/event.h"

namespace {

// Creates, finds, shares and closes the daemon's networks. createNetwork picks a key, reuses the
// table's entry or builds a new record, links it to its service and lets startNetwork open the
// listener, inbound thread, module endpoints and sockets. Senders keep a network up: the last to
// leave starts a timer whose callback is closeNetwork, and a lookup or new sender in the meantime
// cancels it. Closing unlinks the record first and then undoes the start-up steps, while reference
// counts keep the memory valid for other holders. Where both mutexes are taken, the daemon's comes
// before the network's.
constexpr zoxqm_ipaddr32 kLoopback = 0x0100007F;

typedef std::unordered_map<zoxqm_u64, DaemonNetwork*> NetworkTable;
// Under the daemon mutex; each table holds one reference on its networks.
NetworkTable gSendNetworks, gListenNetworks, gP2pNetworks;

// The entries are positional and must follow the member order of WireLayer. Joining and leaving a
// group have the same signature, so swapping those two would still compile.
const WireLayer kUdpLayer = {startPortListener, releasePortListener, joinGroup,
                             dropMembership,    addSendDestination,  releaseSendDestination};
// Set before start-up, read by every network after.
const WireLayer* gWire = &kUdpLayer;

NetworkTable& tableOf(NetworkKind kind) {
  switch (kind) {
    case NetworkKind::Send:
      return gSendNetworks;
    case NetworkKind::Listen:
      return gListenNetworks;
    default:
      return gP2pNetworks;
  }
}

// Mirrors the flags createNetwork sets from the kind, so closeNetwork searches the same table the
// network was entered in.
NetworkTable& tableOf(const DaemonNetwork* n) {
  return tableOf(n->isSend           ? NetworkKind::Send
                 : n->isPointToPoint ? NetworkKind::PointToPoint
                                     : NetworkKind::Listen);
}

// The port fills the low 16 bits as stored, in network byte order, and bits 16 to 31 stay zero.
// Address 0x0A000001 with port value 0x1234 gives 0x0A00000100001234.
zoxqm_u64 networkKey(zoxqm_ipport16 port, zoxqm_ipaddr32 address) {
  return (static_cast<zoxqm_u64>(address) << 32) | port;
}

// Reached when the count drops to zero, so no lock is needed. The network owns its inbound queue;
// a send network has none, and deleting null does nothing.
void freeNetwork(DaemonNetwork* network) {
  releaseHeldMessages(network);
  delete network->inbound;
  delete network;
}

// Runs when a destroyed timer is finished with, and gives back the reference startNetworkLinger
// took for it. Until then the callback's closure pointer stays valid.
void releaseNetworkOnComplete(zoxqmEvent, void* closure) {
  releaseNetwork(static_cast<DaemonNetwork*>(closure));
}

// Called with the network locked.
void stopNetworkTimer(DaemonNetwork* network, zoxqmEvent* timer) {
  // The field is cleared before the destroy call, so a callback already under way finds a
  // different value in closeNetwork and gives up. A zero id means no timer is set and no reference
  // is owed.
  const zoxqmEvent id = *timer;
  if (id == 0) return;
  *timer = 0;
  if (zoxqmEvent_DestroyEx(id, releaseNetworkOnComplete) != ZOXQM_OK) {
    // Refused: the timer's reference goes now (the caller holds another).
    --network->references;
  }
}

// Under the daemon mutex: the active network of the key, its linger
// cancelled, with a reference.
DaemonNetwork* findLocked(NetworkKind kind, zoxqm_u64 key) {
  NetworkTable& table = tableOf(kind);
  auto it = table.find(key);
  if (it == table.end()) return nullptr;
  DaemonNetwork* n = it->second;
  std::lock_guard<std::recursive_mutex> hold(n->mutex);
  // The reference is taken while the network is locked and known to be active, so the caller can
  // use the pointer after both locks are gone.
  if (!n->active) return nullptr;
  stopNetworkTimer(n, &n->lingerTimer);
  ++n->references;
  return n;
}

// What a new network starts besides its record: listener, inbound thread,
// module endpoints and sockets. Under the daemon mutex, the service locked.
zoxqm_status startNetwork(DaemonNetwork* n, DaemonService* service) {
  // A service restricted to loopback, or a daemon with multicast off, gets no listener, send
  // socket or group membership. Point-to-point endpoints below depend on the loopback test alone.
  const bool wire = gDaemonOptions.multicastEnabled && !service->loopbackOnly;
  zoxqm_status s = ZOXQM_OK;
  if (!n->isSend && wire) {
    s = gWire->startListener(n->port, n->interfaceAddress);
    if (s != ZOXQM_OK) {
      _zoxqm_derror(
          "unable to start network listen: port %d already bound to a different "
          "interface.",
          ntohs(n->port));
      return s;
    }
  }
  if (n->inbound != nullptr && !startInboundThread(n)) {
    _zoxqm_derror("failure creating network.");
    return ZOXQM_NO_MEMORY;
  }
  if (n->isPointToPoint && !service->loopbackOnly) {
    s = mcastModule().ngdpOpenPointToPoint(n, n->port, n->interfaceAddress);
    if (s != ZOXQM_OK) return s;
  }
  if (n->isSend && wire && n->interfaceAddress != kLoopback) {
    s = gWire->addSendDestination(n->interfaceAddress, n->port);
    if (s != ZOXQM_OK) return s;
    // Recorded as soon as the share is taken, so closeNetwork gives it back even when one of the
    // next steps fails.
    n->holdsSendSocket = true;
    // Daemons sharing the port tell their packets apart by this port.
    if (gDaemonOptions.reusePort != 0) {
      service->sourcePort = sendSocketPort(n->interfaceAddress, n->port);
      if (service->sourcePort == 0) return ZOXQM_NOT_INITIALIZED;
    }
    s = mcastModule().openSendNetwork(n);
    if (s != ZOXQM_OK) return s;
  }
  if (!n->isSend && !n->isPointToPoint && wire) {
    for (zoxqm_u32 i = 0; i < n->groupCount; ++i) {
      s = mcastModule().ngdpOpenListenNetwork(n, n->address[i]);
      if (s == ZOXQM_OK && !gDaemonOptions.lazyJoin) {
        s = gWire->joinGroup(n->port, n->interfaceAddress, n->address[i]);
        // Counts an unbroken run from the first address. With three groups and a failure on the
        // second, it stays 1 and a close leaves only address[0]. Under lazyJoin the endpoints open
        // here but the count stays 0 until joinGroupsOnSubscription.
        if (s == ZOXQM_OK) n->groupsJoined = i + 1;
      }
      if (s != ZOXQM_OK) return s;
    }
  }
  return ZOXQM_OK;
}

// Listen networks that receive from the wire: the ones with groups to join.
bool joinsOnWire(const DaemonNetwork* n, const DaemonService* service) {
  return !n->isSend && !n->isPointToPoint && service != nullptr &&
         gDaemonOptions.multicastEnabled && !service->loopbackOnly;
}

bool firstElementIs(const zoxqm_u8* subject, const char* word) {
  const char* t = _zoxqmSubject_FindToken(subject, 1);
  return t != nullptr && strcmp(t, word) == 0;
}

}  // namespace

static_assert(kMcastMaxGroups == kMaxNetworkGroups, "a network's groups fit the module's copy");

void describeMcastNetwork(const DaemonNetwork* network, McastNetworkInfo* info) {
  info->perAddress = network->perAddress;
  info->port = network->port;
  info->interfaceAddress = network->interfaceAddress;
  info->groupCount = network->groupCount;
  // The whole array is copied, not just groupCount entries; unused slots hold the zeros they were
  // initialised with.
  std::copy(std::begin(network->address), std::end(network->address), info->groups);
}

void installWireLayer(const WireLayer* layer) { gWire = layer != nullptr ? layer : &kUdpLayer; }

void retainNetwork(DaemonNetwork* network) {
  // Relaxed order is enough for an increment, since the caller already relies on a reference that
  // keeps the network alive.
  network->references.fetch_add(1, std::memory_order_relaxed);
}

void releaseNetwork(DaemonNetwork* network) {
  // Acquire-release order makes the writes of every earlier releaser visible to the thread that
  // frees the network.
  if (network->references.fetch_sub(1, std::memory_order_acq_rel) == 1) freeNetwork(network);
}

bool acquireNetwork(DaemonNetwork* network) {
  network->mutex.lock();
  if (!network->active) {
    network->mutex.unlock();
    return false;
  }
  ++network->references;
  return true;
}

void unlockNetwork(DaemonNetwork* network) {
  // The result is kept in a local because the network may be freed by another thread once it is
  // unlocked. Freeing waits for the unlock, as a mutex must not be destroyed while held.
  const bool last = --network->references == 0;
  network->mutex.unlock();
  if (last) freeNetwork(network);
}

zoxqm_status createNetwork(DaemonNetwork** out, DaemonService* service, bool perAddress,
                           NetworkKind kind, zoxqm_ipaddr32 sendAddress, zoxqm_u32 groupCount,
                           const zoxqm_ipaddr32* groups) {
  *out = nullptr;
  // Without perAddress the key address stays 0, so the port has a single entry in that kind's
  // table. Point-to-point networks use 0 in either case. With perAddress, a send network is keyed
  // by its send address and a listen network by its first group.
  zoxqm_ipaddr32 keyAddress = 0;
  if (perAddress && kind == NetworkKind::Send) keyAddress = sendAddress;
  if (perAddress && kind == NetworkKind::Listen && groupCount > 0) keyAddress = groups[0];
  const zoxqm_u64 key = networkKey(service->port, keyAddress);
  NetworkTable& table = tableOf(kind);
  auto it = table.find(key);
  if (it != table.end()) {
    DaemonNetwork* found = findLocked(kind, key);
    if (found == nullptr) return ZOXQM_INVALID_ARG;
    if (found->service != service) {
      releaseNetwork(found);
      return ZOXQM_INVALID_ARG;
    }
    *out = found;
    return ZOXQM_OK;
  }
  DaemonNetwork* n = new (std::nothrow) DaemonNetwork;
  if (n == nullptr) {
    _zoxqm_derror("out of memory creating network (1).");
    return ZOXQM_NO_MEMORY;
  }
  n->perAddress = perAddress;
  n->isSend = kind == NetworkKind::Send;
  n->isPointToPoint = kind == NetworkKind::PointToPoint;
  n->port = service->port;
  n->interfaceAddress = service->interfaceAddress;
  n->key = key;
  if (kind == NetworkKind::Send) {
    n->groupCount = 1;
    n->address[0] = sendAddress;
  } else if (kind == NetworkKind::Listen) {
    // Groups beyond kMaxNetworkGroups are dropped, which keeps the copy below within the fixed
    // array.
    n->groupCount = groupCount < kMaxNetworkGroups ? groupCount : kMaxNetworkGroups;
    memcpy(n->address, groups, n->groupCount * sizeof(zoxqm_ipaddr32));
  }
  if (kind != NetworkKind::Send) {
    n->inbound = new (std::nothrow) InboundQueue;
    if (n->inbound == nullptr) {
      _zoxqm_derror("failure creating network.");
      delete n;
      return ZOXQM_NO_MEMORY;
    }
  }
  table[key] = n;
  noteSubscriptionsChange();  // a listing's lists are in the networks' order
  // The network's hold on its service.
  ++service->references;
  ++service->networkHolds;
  n->service = service;
  *out = n;
  // The record is already in the table and handed to the caller at this point. If starting fails,
  // the status comes back with *out still set and the caller still holding its reference.
  return startNetwork(n, service);
}

zoxqm_status joinGroupsOnSubscription(DaemonNetwork* n, const zoxqm_u8* subject) {
  // Point-to-point traffic, local subjects and the system's own subjects
  // need no group: a session that only keeps its inbox or watches
  // advisories leaves the groups alone.
  for (const char* word : {"_INBOX", "_DIRECT", "_LOCAL", "_QM"})
    if (firstElementIs(subject, word)) return ZOXQM_OK;
  std::lock_guard<std::recursive_mutex> hold(n->mutex);
  if (!n->active || !joinsOnWire(n, n->service)) return ZOXQM_OK;
  // groupsJoined is also the index of the next group to join, and moves only on success. With
  // three groups and one joined, a failure on the third leaves it at 2, so the next call begins at
  // address[2]. The mutex is held throughout, so two sessions cannot join the same group twice.
  while (n->groupsJoined < n->groupCount) {
    const zoxqm_status s =
        gWire->joinGroup(n->port, n->interfaceAddress, n->address[n->groupsJoined]);
    if (s != ZOXQM_OK) return s;
    ++n->groupsJoined;
  }
  return ZOXQM_OK;
}

std::vector<DaemonNetwork*> networksOfPort(zoxqm_ipport16 port, NetworkKind kind) {
  std::vector<DaemonNetwork*> found;
  std::lock_guard<std::mutex> daemon(gDaemon.mutex);
  // The whole table is scanned, as per-address networks of one port sit under different keys.
  for (auto& e : tableOf(kind)) {
    DaemonNetwork* n = e.second;
    std::lock_guard<std::recursive_mutex> hold(n->mutex);
    if (n->port != port || !n->active) continue;
    ++n->references;
    found.push_back(n);
  }
  return found;
}

bool findNetwork(DaemonNetwork** network, zoxqm_ipport16 port, zoxqm_ipaddr32 address,
                 NetworkKind kind) {
  // The address must be the one used in the key: 0 unless the network was created per address.
  std::lock_guard<std::mutex> daemon(gDaemon.mutex);
  *network = findLocked(kind, networkKey(port, address));
  return *network != nullptr;
}

void addNetworkSender(DaemonNetwork* network, zoxqm_u32 clientId) {
  std::lock_guard<std::recursive_mutex> hold(network->mutex);
  stopNetworkTimer(network, &network->lingerTimer);
  // Senders are a set, so adding a client twice counts once and a single removal takes it out.
  network->senders.insert(clientId);
}

void removeNetworkSender(DaemonNetwork* network, zoxqm_u32 clientId) {
  std::lock_guard<std::recursive_mutex> hold(network->mutex);
  // An id that was not present does not start the linger. startNetworkLinger locks the mutex
  // again, which works because it is recursive.
  if (network->senders.erase(clientId) != 0 && network->senders.empty())
    startNetworkLinger(network);
}

void startNetworkLinger(DaemonNetwork* network) {
  std::lock_guard<std::recursive_mutex> hold(network->mutex);
  if (!network->active || network->lingerTimer != 0 || network->service == nullptr) return;
  // With a reliability of 60 the timer runs for 65 seconds. The mutex stays held until the timer's
  // id is stored, so an early callback cannot compare against an unset field in closeNetwork.
  const zoxqm_f64 seconds = network->service->reliability.load(std::memory_order_relaxed) + 5;
  ++network->references;  // the timer's
  if (zoxqmEvent_CreateTimer(&network->lingerTimer, ZOXQM_EVM_TIMER_QUEUE, onLingerTimer, seconds,
                             network) != ZOXQM_OK) {
    network->lingerTimer = 0;
    --network->references;
    _zoxqm_derror("out of memory shutting down a network.");
  }
}

void onLingerTimer(zoxqmEvent event, zoxqmMsg, void* closure) {
  closeNetwork(static_cast<DaemonNetwork*>(closure), event);
}

void closeNetwork(DaemonNetwork* network, zoxqmEvent fired) {
  DaemonService* service;
  zoxqm_u32 joined = 0;
  bool dropTable = false;
  {
    std::lock_guard<std::mutex> daemon(gDaemon.mutex);
    std::lock_guard<std::recursive_mutex> hold(network->mutex);
    // The first close clears active, so a later one returns here. A timer that fired just as a
    // lookup cancelled it no longer matches lingerTimer and also stops here.
    if (!network->active || (fired != 0 && network->lingerTimer != fired)) return;
    stopNetworkTimer(network, &network->lingerTimer);
    network->active = false;
    noteSubscriptionsChange();
    NetworkTable& table = tableOf(network);
    auto it = table.find(network->key);
    if (it != table.end() && it->second == network) {
      table.erase(it);
      dropTable = true;
    }
    service = network->service;
    // Read after active was cleared: joinGroupsOnSubscription now returns early and cannot raise
    // the count behind this copy.
    joined = network->groupsJoined;
  }
  // Endpoints, memberships and threads go without any lock held: the module
  // and the threads being joined take the daemon mutex themselves.
  if (network->isPointToPoint)
    mcastModule().ngdpStopPointToPoint(network->port);
  else
    mcastModule().ngdpStopNetwork(network, network->isSend);
  const bool wire = gDaemonOptions.multicastEnabled && service != nullptr && !service->loopbackOnly;
  // Only what this network joined: a group it never joined may be another
  // network's membership on the same socket.
  if (joinsOnWire(network, service))
    for (zoxqm_u32 i = 0; i < joined; ++i)
      // A failed leave is logged where it happens, and the network goes
      // anyway: the socket's count is down and nothing is left to retry.
      (void)gWire->leaveGroup(network->port, network->interfaceAddress, network->address[i]);
  if (!network->isSend && wire) gWire->releaseListener(network->port);
  if (network->holdsSendSocket)
    gWire->releaseSendDestination(network->interfaceAddress, network->port);
  if (network->inbound != nullptr) stopInboundThread(network);
  {
    std::lock_guard<std::recursive_mutex> hold(network->mutex);
    network->service = nullptr;
  }
  if (service != nullptr) {
    releaseServiceHold(service);
    releaseService(service);
  }
  // Gives back the table's reference, and comes last because it may free the network.
  if (dropTable) releaseNetwork(network);
}

void closeEveryNetwork() {
  // The networks are collected with references first, since closeNetwork takes the non-recursive
  // daemon mutex itself and erases from the tables being walked.
  std::vector<DaemonNetwork*> all;
  {
    std::lock_guard<std::mutex> daemon(gDaemon.mutex);
    for (NetworkTable* t : {&gSendNetworks, &gListenNetworks, &gP2pNetworks})
      for (auto& e : *t) {
        retainNetwork(e.second);
        all.push_back(e.second);
      }
  }
  for (DaemonNetwork* n : all) {
    closeNetwork(n, 0);
    releaseNetwork(n);
  }
}

// Interface I, groups G and H and send address S give "I;G,H;S"; with no groups the middle part is
// empty, "I;;S".
char* formatNetworkSpec(const DaemonNetwork* listen, const DaemonNetwork* send) {
  std::string text = std::string(DottedAddress(listen->interfaceAddress).text) + ";";
  for (zoxqm_u32 i = 0; i < listen->groupCount; ++i) {
    if (i != 0) text += ",";
    text += DottedAddress(listen->address[i]).text;
  }
  text += ";";
  text += DottedAddress(send->address[0]).text;
  return strdup(text.c_str());
}

zoxqm_status compareNetworkSpec(const DaemonNetwork* send, const DaemonNetwork* listen,
                                const char* serviceText, const char* networkText) {
  NetworkSpec spec;
  const zoxqm_status s = parseNetworkSpec(serviceText, networkText, &spec);
  if (s != ZOXQM_OK) return s;
  if (spec.interfaceAddress != listen->interfaceAddress || spec.sendAddress != send->address[0] ||
      spec.groupCount != listen->groupCount)
    return ZOXQM_ARG_CONFLICT;
  // Order does not matter: a text listing G,H matches a network holding H,G. The counts were
  // already found equal above.
  for (zoxqm_u32 i = 0; i < spec.groupCount; ++i) {
    bool found = false;
    for (zoxqm_u32 j = 0; j < listen->groupCount && !found; ++j)
      found = listen->address[j] == spec.groups[i];
    if (!found) return ZOXQM_ARG_CONFLICT;
  }
  return ZOXQM_OK;
}
