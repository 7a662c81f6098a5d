/*
 * Groups the border router's interface instances into zones and keeps that grouping true as
 * neighbours come and go. A neighbour that connects gets an interface instance of its own, which
 * starts in a zone of its own. A delayed zone check later splits zones whose instances lost each
 * other and merges zones that reach each other. The shared BorderState holds the zones and several
 * indexes to them by name, guid and instance, which have to change together. A zone that ends is
 * parked in retiredZones first, because callers up the stack may still hold its raw pointer.
 */
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "libqm/msg/msg.h"
#include "qmd/process/options.h"
#include "qmd/router/border_state.h"
#include "qmd/router/link_state.h"
#include "qmd/router/local_networks.h"
#include "qmd/router/neighbor_links.h"
#include "qmd/router/router_config.h"
#include "qmd/router/router_manager.h"
#include "qmd/router/router_protocol.h"
#include "qmd/router/router_seams.h"
#include "qmd/router/router_timers.h"
#include "zoxqm/msg.h"

namespace {

constexpr zoxqm_f64 kFirstZoneCheck = 16;
constexpr zoxqm_f64 kZoneCheckDelay = 1;
// While requests keep coming, the check waits again in steps of this length. With a request in
// every step, the 20th expiry runs it anyway: about 20 s after the first request.
constexpr zoxqm_u32 kMaxZoneCheckPostponements = 20;

BorderState* state() { return borderState(); }

// The router-manager's current instance swapped for the duration of a step.
class CurrentInstance {
 public:
  // Restores what was current before instead of clearing it, so that these scopes can nest, as
  // when brNeighborUp enters the border instance while the new interface instance is current.
  explicit CurrentInstance(RouterInstance* instance) : saved_(routerManager()->current) {
    routerManager()->current = instance;
  }
  ~CurrentInstance() { routerManager()->current = saved_; }
  CurrentInstance(const CurrentInstance&) = delete;
  CurrentInstance& operator=(const CurrentInstance&) = delete;

 private:
  RouterInstance* saved_;
};

// A change of the internal interface's subjects, written nowhere: the
// store is hidden meanwhile, and "already there" counts as done.
void internalSubject(RouterInstance* instance, const char* subject, bool import, bool remove) {
  // The store and the log flag are put back before the status is looked at, so a failure does not
  // leave either switched off.
  RouterManager* m = routerManager();
  _zoxqmDr store = m->store;
  m->store = nullptr;
  const bool logging = gDaemonOptions.configLogEnabled;
  gDaemonOptions.configLogEnabled = false;
  const zoxqm_status s = changeLocalSubject(instance, 1, subject, import, remove, import ? 10 : 0);
  gDaemonOptions.configLogEnabled = logging;
  m->store = store;
  if (s != ZOXQM_OK && s != ZOXQM_ALREADY_EXISTS) routerFailure(__FILE__, __LINE__, "");
}

// The internal interface of a new interface instance: a local network of
// its own that no daemon carries, as slot 1.
void addInternalInterface(RouterInstance* instance, const BorderInterface& iface) {
  // Needs a fresh instance: the internal interface is addressed as slot 1 by number elsewhere, so
  // another index cannot be accepted.
  const zoxqm_u32 index = allocateSlot(instance, true);
  if (index != 1) routerFailure(__FILE__, __LINE__, "internal interface not in slot 1");
  PeerSlot& slot = instance->slots[index];
  slot.service = "UNUSED";
  slot.network = "1";
  slot.cost = 1;
  slot.name = iface.brName;
  slot.state = kSlotConnected;
  // Whole seconds plus one, which is later than the present moment: at 100.7 this gives 101.
  slot.incarnation = static_cast<zoxqm_f64>(static_cast<zoxqm_i64>(routerNow())) + 1;
  slot.lan = std::make_shared<LocalNetwork>();  // no daemon: the node keeps the BR name
  nameLocalSlot(instance, index, iface.internalName);
  instance->ownNames.push_back(iface.brName);
  startLocalNetwork(instance, index);
}

void onZoneCheckTimer(void*);

// Expects `instance` to be the current one and to have its slot 1 already, since the subjects
// below are entered there.
BorderZone* newZone(RouterInstance* instance, BorderInterface* iface) {
  BorderState* b = state();
  auto owned = std::make_unique<BorderZone>();
  BorderZone* zone = owned.get();
  b->zones.push_back(std::move(owned));
  iface->zone = zone;
  zone->instances.push_back(instance);
  zone->internalName = iface->internalName;
  zone->internalElements = nameElements(iface->internalName);
  zone->neighborName = iface->iface;
  zone->text = zoneText(iface->iface, b->routerName);
  std::string name;
  // zoneNames holds one zone per name; a name taken twice would overwrite the other zone's entry.
  do {
    name = freshZoneName(zone->text, gDaemonOptions.descriptive);
  } while (b->zoneNames.count(name) != 0);
  zone->name = name;
  zone->localName = zoneLocalName(name);
  b->zoneNames[name] = zone;
  char guid[64];
  newGuid(guid, sizeof guid);
  // The own BR has a peer record like any other, so that choices among BRs, such as zone->dr, can
  // name it and be compared by pointer.
  auto self = std::make_shared<BorderPeer>();
  self->zone = zone;
  self->name = iface->brName;
  self->guidText = guid;
  self->guidKnown = guidFromText(guid, &self->guid);
  self->zoneName = name;
  self->startKnown = true;
  self->peerStart = b->startTime;
  zone->self = self;
  b->zonesByGuid[guid] = zone;
  b->ownGuids.insert(guid);
  if (borderConnectionLogging())
    routerLog("Zone up: %s, %s (%s).", zone->name.c_str(), iface->brName.c_str(),
              zone->text.c_str());
  zone->brCount = 1;
  zone->patternSize = 1;
  zone->sendSubject = "_QMRD.BD.1.0";
  zone->listenSubject = "_QMRD.BD.1.*";
  zone->drMultiplier = 1;
  internalSubject(instance, ">", true, false);
  // Exports the subjects of the zone's own BR, both sendSubject and listenSubject lying under it.
  // A merge takes this export away from the instances it moves, and a later split enters it again
  // here; the import of ">" stays throughout, and then counts as already there.
  internalSubject(instance, "_QMRD.BD.1.>", false, false);
  brZoneInboxInterest(zone, true);
  brStartZone(zone);
  if (routerDebug(kRouterDebugConnections))
    routerLog("neighbor %s, inst %p", iface->iface.c_str(), static_cast<void*>(instance));
  return zone;
}

// Forgets an interface instance everywhere and destroys it.
void destroyInterface(BorderInterface* iface) {
  // The lookups go before the instance does, so that borderInterfaceOf no longer finds it while it
  // is being destroyed.
  BorderState* b = state();
  RouterInstance* instance = iface->instance;
  brForgetInternalPeers(iface);
  b->byInstance.erase(instance);
  b->byBrName.erase(iface->brName);
  b->byInstanceName.erase(iface->instanceName);
  // A copy, because the final erase frees `iface` and the string inside it.
  const std::string key = iface->iface;
  RouterInstance* entered = instance;
  if (acquireInstance(&entered, 0, nullptr, nullptr, 0, __FILE__, __LINE__)) {
    destroyRouterInstance(instance, iface->instanceName);
    releaseInstance(__FILE__, __LINE__);
  }
  b->interfaces.erase(key);
}

// Takes the zone off the list without freeing it. brTearDownZone's callers may still read it, and
// the merge loop of brCheckZones tests `down` on zones that have just gone.
void dropZone(BorderZone* zone) {
  BorderState* b = state();
  for (auto it = b->zones.begin(); it != b->zones.end(); ++it)
    if (it->get() == zone) {
      b->retiredZones.push_back(std::move(*it));
      b->zones.erase(it);
      return;
    }
}

// Moves `instance` out of its zone into a zone of its own.
BorderZone* splitOff(BorderInterface* iface) {
  // The zone left behind must keep at least one instance, because the check and the merge read its
  // first one. Both callers see to that.
  BorderZone* from = iface->zone;
  auto& list = from->instances;
  list.erase(std::remove(list.begin(), list.end(), iface->instance), list.end());
  brForgetInternalPeers(iface);
  CurrentInstance current(iface->instance);
  return newZone(iface->instance, iface);
}

void onZoneCheckTimer(void*) {
  BorderState* b = state();
  if (b == nullptr) return;
  // zoneCheckAgain says that a request came since the timer was last set, so the wait begins anew.
  // Without such a request, or at the limit, the check runs now.
  if (b->zoneCheckAgain && b->zoneCheckPostponed < kMaxZoneCheckPostponements) {
    b->zoneCheckAgain = false;
    resetTimer(b->zoneCheckTimer, kZoneCheckDelay);
    return;
  }
  // Stopped first because the check may itself ask for another one, and brRequestZoneCheck starts
  // a timer only when this slot is null.
  stopTimer(&b->zoneCheckTimer, __FILE__, __LINE__);
  brCheckZones();
}

}  // namespace

// Null before brInit and after brFree, so entry points that can be called at those times test for
// it.
BorderState* borderState() {
  RouterManager* m = routerManager();
  return m != nullptr ? m->border : nullptr;
}

bool borderConnectionLogging() {
  return (routerLoggingFlags() & 1u) != 0 || routerDebug(kRouterDebugConnections);
}

void startBorderTimer(RouterTimer** slot, void (*callback)(void*), void* closure,
                      zoxqm_f64 interval, const char* file, int line) {
  // Starts the timer with the border instance as current, whatever instance the caller works on:
  // interface instances come and go, while the border instance stays until brShutdown.
  BorderState* b = state();
  CurrentInstance current(b->borderInstance);
  startTimer(slot, callback, closure, file, line, interval);
}

// Makes the state only. Zones come with the interfaces, and no zone check is scheduled until
// brStart sets `active`.
void brInit(RouterInstance* instance) {
  RouterManager* m = routerManager();
  m->borderRouting = true;
  BorderState* b = new BorderState;
  b->startTime = routerNow();
  b->borderInstance = instance;
  b->routerName = instance->name;
  for (int k = 0; k < 6; ++k) b->checks[k].kind = k;
  m->border = b;
}

void brStart() {
  BorderState* b = state();
  if (b == nullptr || b->active) return;
  b->active = true;
  startBorderTimer(&b->zoneCheckTimer, onZoneCheckTimer, nullptr, kFirstZoneCheck, __FILE__,
                   __LINE__);
  // Zones of neighbours that connected before the start get their check now.
  for (auto& zone : b->zones) brScheduleDrCheck(zone.get(), 1);
}

void brShutdown() {
  BorderState* b = state();
  if (b == nullptr || b->borderInstance == nullptr) return;
  RouterInstance* border = b->borderInstance;
  if (!rmanAcquireInstance(&border, 0, nullptr, __FILE__, __LINE__)) return;
  // The last bhellos, handed to the links when this entry leaves.
  for (auto& zone : b->zones) {
    // Raised only around the hello: brTearDownZone returns at once for a zone that is down, so the
    // flag must be lowered again for the loop below. farewellSent then keeps the teardown from
    // sending a second farewell.
    zone->down = true;
    brSendHello(zone.get(), nullptr, 0);
    zone->down = false;
    zone->farewellSent = true;
  }
  // Left and entered again on purpose: leaving hands the hellos to the links, which the teardown
  // then destroys.
  releaseInstance(__FILE__, __LINE__);
  if (!rmanAcquireInstance(&border, 0, nullptr, __FILE__, __LINE__)) return;
  // Cleared before the timer stops, so that a request made during the teardown cannot start it
  // again.
  b->active = false;
  stopTimer(&b->zoneCheckTimer, __FILE__, __LINE__);
  for (auto& check : b->checks) stopTimer(&check.timer, __FILE__, __LINE__);
  while (!b->zones.empty()) brTearDownZone(b->zones.front().get());
  b->retiredZones.clear();
  destroyRouterInstance(border, border->name);
  // Makes a second brShutdown return at its first test.
  b->borderInstance = nullptr;
  releaseInstance(__FILE__, __LINE__);
}

void brFree(RouterManager* m) {
  BorderState* b = m != nullptr ? m->border : nullptr;
  if (b == nullptr) return;
  // Each message still queued holds a reference that has to be given back here.
  while (!b->inbound.empty()) {
    _zoxqmMsg_Release(b->inbound.front());
    b->inbound.pop_front();
  }
  // The instances' last references go with the manager's table.
  for (RouterInstance* from : b->inboundFrom) --from->retainCount;
  b->inboundFrom.clear();
  b->retiredZones.clear();
  m->border = nullptr;
  delete b;
}

// Null for the border instance itself, which is never entered in byInstance, and for an interface
// instance already being destroyed.
BorderInterface* borderInterfaceOf(RouterInstance* instance) {
  BorderState* b = state();
  if (b == nullptr) return nullptr;
  auto it = b->byInstance.find(instance);
  return it != b->byInstance.end() ? it->second : nullptr;
}

BorderZone* borderZoneOf(RouterInstance* instance) {
  BorderInterface* iface = borderInterfaceOf(instance);
  return iface != nullptr ? iface->zone : nullptr;
}

// No interface may exist under `name` yet: the assignment into `interfaces` would free the old
// record while the other indexes still point to it. brNeighborUp removes the old one first.
RouterInstance* brCreateInterface(const char* name) {
  BorderState* b = state();
  RouterManager* m = routerManager();
  auto owned = std::make_unique<BorderInterface>();
  BorderInterface* iface = owned.get();
  iface->iface = name;
  iface->instanceName = interfaceInstanceName(name, b->routerName);
  iface->internalName = internalInterfaceName(name, b->routerName, gDaemonOptions.descriptive);
  iface->brName = borderRouterName(iface->internalName);
  // It presents itself to its neighbours under the router's name; the
  // manager's table knows it by its interface instance name.
  RouterInstance* instance = newRouterInstance(b->routerName.c_str());
  iface->instance = instance;
  instance->valid = true;
  m->instances[iface->instanceName] = instance;
  b->interfaces[name] = std::move(owned);
  b->byInstance[instance] = iface;
  b->byBrName[iface->brName] = iface;
  b->byInstanceName[iface->instanceName] = iface;
  CurrentInstance current(instance);
  // Order matters from here: the internal interface has to be in slot 1 before newZone enters
  // subjects on it.
  startRoutingState(instance);
  addInternalInterface(instance, *iface);
  newZone(instance, iface);
  brRefileLinks(iface);
  return instance;
}

// Returns false when there is no such interface, which callers may ignore.
bool brRemoveInterface(const char* name) {
  BorderState* b = state();
  if (b == nullptr || name == nullptr) return false;
  auto it = b->interfaces.find(name);
  if (it == b->interfaces.end()) {
    const char* slash = strchr(name, '/');
    // A name with a prefix is tried again without it: "a/rz" is looked up as "rz", and "a/b/c" as
    // "b/c".
    if (slash != nullptr) it = b->interfaces.find(slash + 1);
  }
  if (it == b->interfaces.end()) return false;
  BorderInterface* iface = it->second.get();
  BorderZone* zone = iface->zone;
  // Tearing a zone down destroys all its instances, so the one to be removed must first be alone
  // in its zone.
  if (zone->instances.size() > 1) {
    if (zone->instances.front() == iface->instance) {
      // The zone reaches its BRs through its first instance: the others
      // go their own ways first (the next zone check joins them again).
      std::vector<RouterInstance*> others(zone->instances.begin() + 1, zone->instances.end());
      for (RouterInstance* other : others) splitOff(borderInterfaceOf(other));
    } else {
      zone = splitOff(iface);
    }
  }
  brTearDownZone(zone);
  brScheduleCheck(4, 1);
  // The zone pointers used above are done with, so the parked zones can be freed.
  b->retiredZones.clear();
  return true;
}

void brTearDownZone(BorderZone* zone) {
  BorderState* b = state();
  if (zone->down) return;
  if (borderConnectionLogging())
    routerLog("Zone down: %s (%s).", zone->name.c_str(), zone->text.c_str());
  // Set before anything else happens, so that a nested call for the same zone returns at once.
  zone->down = true;
  if (!zone->farewellSent) brSendHello(zone, nullptr, 0);
  zone->self->down = true;
  b->zoneNames.erase(zone->name);
  brTakeAllPeersDown(zone, kBrDownOwnZone);
  brForgetZonePaths(zone);
  // Must come while the instances still exist: the subscription nodes keep raw pointers to the
  // zone and its instances.
  brForgetZoneSubscriptions(zone);
  b->zonesByGuid.erase(zone->self->guidText);
  b->ownGuids.erase(zone->self->guidText);
  // Works on a copy, with the zone's own list emptied. After a merge the list is already empty, so
  // the moved instances survive this.
  std::vector<RouterInstance*> instances = zone->instances;
  zone->instances.clear();
  for (RouterInstance* instance : instances) {
    BorderInterface* iface = borderInterfaceOf(instance);
    if (iface != nullptr) destroyInterface(iface);
  }
  brStopZoneTimers(zone);
  // drChecksPending counts the zones still waiting. A zone that goes gives its count back, and the
  // last one schedules the check that would otherwise wait for it: with only this zone pending, 1
  // becomes 0.
  if (zone->drPending) {
    zone->drPending = false;
    if (b->drChecksPending > 0 && --b->drChecksPending == 0) brScheduleCheck(4, 2);
  }
  dropZone(zone);
  brSendPendingPaths();
}

void brRenameZone(BorderZone* zone, const std::string& name) {
  BorderState* b = state();
  if (borderConnectionLogging())
    routerLog("Changing zone name: old = %s, new = %s.", zone->name.c_str(), name.c_str());
  // Paths and the inbox subscription carry the zone's name, so they are withdrawn under the old
  // name and entered under the new one. Only the zone's chosen BR announces paths, hence the test.
  // `name` must not belong to another zone here.
  const bool dr = zone->dr == zone->self;
  if (dr) brAnnouncePaths(zone, false);
  brZoneInboxInterest(zone, false);
  b->zoneNames.erase(zone->name);
  zone->name = name;
  zone->localName = zoneLocalName(name);
  zone->self->zoneName = name;
  b->zoneNames[name] = zone;
  if (dr) brAnnouncePaths(zone, true);
  brZoneInboxInterest(zone, true);
  brScheduleCheck(2, 3);
}

void brRequestZoneCheck(RouterInstance* instance) {
  BorderState* b = state();
  // Requests made during a check are dropped, since the check's own link changes would otherwise
  // trigger the next one without end.
  if (b == nullptr || b->checkingZones || borderInterfaceOf(instance) == nullptr) return;
  if (b->zoneCheckTimer != nullptr) {
    // Counts waiting periods, not requests: ten requests within one period add one.
    if (!b->zoneCheckAgain) ++b->zoneCheckPostponed;
    b->zoneCheckAgain = true;
    return;
  }
  // Before the start nothing is lost, as brStart schedules a first check itself.
  if (!b->active) return;
  startBorderTimer(&b->zoneCheckTimer, onZoneCheckTimer, nullptr, kZoneCheckDelay, __FILE__,
                   __LINE__);
}

void brCheckZones() {
  BorderState* b = state();
  if (routerDebug(kBorderDebugTrace)) routerLog("Checking Zone Consistency.");
  ++b->zoneChecksRun;
  std::vector<BorderZone*> zones;
  // A snapshot, because splitOff appends new zones to b->zones during the walk.
  for (auto& z : b->zones) zones.push_back(z.get());
  // Instances of a zone whose first instance no longer reaches them leave
  // it, last first.
  // What the check changes in the databases it has looked at already.
  b->checkingZones = true;
  for (BorderZone* zone : zones) {
    // Splitting is judged with the internal links off, so that they do not count as a connection.
    // They are then set again and the peers discovered anew, for the merge step below.
    brSetInternalLinks(zone, false);
    brDiscoverPeers(zone);
    // Runs downwards because splitOff erases from the list, and never reaches index 0: with three
    // instances it visits 2 and then 1. The first instance is the one the others are measured
    // against.
    for (size_t i = zone->instances.size(); i-- > 1;) {
      BorderInterface* iface = borderInterfaceOf(zone->instances[i]);
      if (iface != nullptr && zone->connected.count(iface->brName) == 0) splitOff(iface);
    }
    brSetInternalLinks(zone, true);
    brDiscoverPeers(zone);
  }
  b->checkingZones = false;
  // A local peer going away leaves the databases in change: look again.
  for (auto& e : b->interfaces) {
    LocalNetwork* lan = localNetworkOf(e.second->instance, 1);
    if (lan == nullptr) continue;
    for (auto& peer : lan->peers)
      if (!peer->self && peer->dead) {
        // Starts a fresh wait with the full number of postponements and leaves the merging to that
        // next check.
        b->zoneCheckAgain = false;
        b->zoneCheckPostponed = 0;
        brRequestZoneCheck(e.second->instance);
        return;
      }
  }
  // Zones that reach each other both ways become one.
  zones.clear();
  // Taken anew, since the splits above may have added zones.
  for (auto& z : b->zones) zones.push_back(z.get());
  for (BorderZone* zone : zones) {
    // A zone absorbed earlier in this pass is down but still allocated, so this test is valid.
    if (zone->down) continue;
    BorderInterface* first = borderInterfaceOf(zone->instances.front());
    // A copy, because a merge may change the set being walked.
    const std::set<std::string> connected = zone->connected;
    for (const std::string& brName : connected) {
      auto found = b->byBrName.find(brName);
      if (found == b->byBrName.end()) continue;
      BorderZone* other = found->second->zone;
      // The other zone must see this one's first BR too. When A and B see each other, A comes
      // first and absorbs B; B is then down when its turn comes.
      if (other == zone || other->down || other->connected.count(first->brName) == 0) continue;
      brMergeZone(zone, other);
    }
  }
  b->zoneCheckAgain = false;
  b->zoneCheckPostponed = 0;
  b->retiredZones.clear();
}

void brMergeZone(BorderZone* into, BorderZone* other) {
  std::vector<RouterInstance*> moved = other->instances;
  for (RouterInstance* instance : moved) {
    CurrentInstance current(instance);
    internalSubject(instance, "_QMRD.BD.1.>", false, true);
  }
  // Emptied before the teardown, which destroys whatever instances it finds in the zone.
  other->instances.clear();
  // The merged zone's own BR, peers and timers go; its instances stay.
  brTearDownZone(other);
  for (RouterInstance* instance : moved) {
    BorderInterface* iface = borderInterfaceOf(instance);
    if (iface == nullptr) continue;
    iface->zone = into;
    into->instances.push_back(instance);
  }
  brScheduleDrCheck(into, 4);
  BorderState* b = state();
  // Keeps the link changes from asking for a zone check. The old value is put back, so this works
  // inside a check and outside one.
  const bool checking = b->checkingZones;
  b->checkingZones = true;
  brSetInternalLinks(into, true);
  b->checkingZones = checking;
}

// Moves a neighbour that connected on the border instance to an interface instance of its own.
// False means nothing was touched: there is no border routing, or the slot belongs to another
// instance.
bool brNeighborUp(RouterInstance* border, zoxqm_u32 slot, zoxqm_u32 incarnation, zoxqm_u32 major,
                  zoxqm_u32 minor, zoxqm_u32 update) {
  BorderState* b = state();
  if (b == nullptr || border != b->borderInstance) return false;
  PeerSlot& from = border->slots[slot];
  const std::string name = from.name;
  (void)brRemoveInterface(name.c_str());
  RouterInstance* instance = brCreateInterface(name.c_str());
  CurrentInstance current(instance);
  // Slot 1 is the internal interface, so the neighbour gets 2, the number brNeighborDown tests
  // for.
  const zoxqm_u32 index = allocateSlot(instance, false);
  if (index != 2) routerFailure(__FILE__, __LINE__, "neighbor interface not in slot 2");
  PeerSlot& to = instance->slots[index];
  nameNeighborSlot(instance, index, name);
  to.state = kSlotDefined;
  to.host = from.host;
  to.hostAddress = from.hostAddress;
  to.remotePort = from.remotePort;
  to.cost = from.cost;
  to.ssl = from.ssl;
  to.compression = from.compression;
  to.compressionDecided = from.compressionDecided;
  to.incarnation = from.incarnation;
  to.peerHttpHost = from.peerHttpHost;
  to.peerHttpPort = from.peerHttpPort;
  to.peerHttpsHost = from.peerHttpsHost;
  to.peerHttpsPort = from.peerHttpsPort;
  // What was queued for the neighbour moves before the connection is reported and before the old
  // slot may be freed.
  moveNeighborQueue(border, slot, instance, index);
  neighborConnected(instance, index, incarnation, major, minor, update);
  // The border instance's slot waits: a configured neighbour neither sends
  // nor connects while its interface is up; any other goes.
  {
    CurrentInstance inBorder(border);
    abandonConnect(border, slot);
    if (border->slots[slot].configured)
      border->slots[slot].borderMoved = true;
    else
      freeSlot(border, slot);
  }
  return true;
}

// Only notes the name: removal destroys the very instance the caller is working on, so it waits
// for brRemovePendingInterfaces.
void brNeighborDown(RouterInstance* instance, zoxqm_u32 slot) {
  BorderInterface* iface = borderInterfaceOf(instance);
  if (iface == nullptr || slot != 2 || instance->localBits[2]) return;
  state()->pendingRemovals.push_back(iface->iface);
}

// The interfaces whose neighbour went down go, and the border instance's
// slot of a configured neighbour connects again.
void brRemovePendingInterfaces() {
  BorderState* b = state();
  std::vector<std::string> names;
  // Swapped out, so that a name added during the removals waits for the next call.
  names.swap(b->pendingRemovals);
  for (const std::string& name : names) {
    (void)brRemoveInterface(name.c_str());
    // Zero when the neighbour was not configured, as its slot was freed when it connected.
    const zoxqm_u32 slot = findNeighborSlot(b->borderInstance, name.c_str());
    if (slot != 0) b->borderInstance->slots[slot].borderMoved = false;
  }
}
