// How the interface instances of one zone appear in its link-state
// databases, and the internal links that tie them together.
//
// Every interface instance speaks under the border router's name. Inside
// the zone's databases the other interface instances stand under their
// interface instance names ("f:<interface>:<router>") and the BRs under
// their BR names, so that a link of one instance read in another is moved
// to the node it belongs to (brLinkFilter), and a link about to leave is
// given back the router's name where its end is the instance itself
// (brMapLinkEnds).
#include <string.h>

#include "qmd/router/border_state.h"
#include "qmd/router/designated_router.h"
#include "qmd/router/lan_link_state.h"
#include "qmd/router/link_state.h"
#include "qmd/router/link_state_floods.h"
#include "qmd/router/local_networks.h"
#include "qmd/router/router_manager.h"
#include "qmd/router/router_seams.h"
#include "qmd/router/shortest_paths.h"
#include "qmd/router/subscriptions.h"

namespace {

std::string_view afterSlash(std::string_view name) {
  const size_t slash = name.find('/');
  return slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
}

// The interface instance that a node name belongs to: its BR name, or its
// interface name (also after a prefix up to "/").
BorderInterface* interfaceOfNode(BorderState* b, const std::string& name) {
  auto br = b->byBrName.find(name);
  if (br != b->byBrName.end()) return br->second;
  auto iface = b->interfaces.find(name);
  if (iface != b->interfaces.end()) return iface->second.get();
  const std::string_view rest = afterSlash(name);
  if (rest.empty()) return nullptr;
  iface = b->interfaces.find(std::string(rest));
  return iface != b->interfaces.end() ? iface->second.get() : nullptr;
}

bool namesInterface(const BorderInterface* x, const std::string& name) {
  return name == x->brName || name == x->iface || afterSlash(name) == x->iface;
}

int nodeOf(RouterInstance* first, RouterInstance* instance, const std::string& name) {
  return instance == first ? 0 : nodeIndex(first, name);
}

// The live local peer of `in`'s internal interface that stands for the
// internal interface of `other`, or NULL.
LocalPeer* internalPeer(RouterInstance* in, const std::string& otherInstanceName) {
  LocalNetwork* lan = localNetworkOf(in, 1);
  if (lan == nullptr) return nullptr;
  for (auto& p : lan->peers)
    if (!p->self && !p->dead && p->routerName == otherInstanceName) return p.get();
  return nullptr;
}

// A joined instance's internal interface is a router on the internal
// interface of `in` (current): the network node (this instance's BR) links
// to it while the two are joined, what `in`'s routes reach through it is
// asked of it there ("lsub", relayed), and the routes from its node count
// in the importer decision. It says no hellos: the entry lives until the
// instance leaves the zone or goes, and a zone check that separates and
// joins again only takes the link away meanwhile, so that what it asked
// for stays. True when the network node's links changed.
bool setInternalPeer(RouterInstance* in, const BorderInterface* other, bool joined) {
  LocalNetwork* lan = localNetworkOf(in, 1);
  if (lan == nullptr) return false;
  LocalPeer* peer = internalPeer(in, other->instanceName);
  if (peer == nullptr && joined) {
    if (lan->peers.size() > kMaxLocalPeers) {
      routerFailure(__FILE__, __LINE__, "");
      return false;
    }
    auto made = std::make_unique<LocalPeer>();
    made->nodeName = other->brName;
    made->routerName = other->instanceName;
    made->lan = lan;
    made->incarnation = 1;
    made->peerId = allocateIndex(in);
    const LocalPeer* self = ownPeer(lan);
    made->greaterAddress = self != nullptr && made->nodeName.compare(self->nodeName) > 0;
    peer = made.get();
    lan->peers.push_back(std::move(made));
    // As for a router new on a local network: it hears the whole database
    // and every source, which reach it by the relay of the internal
    // interface.
    lanSendWholeLinkTable(in, 1);
    lanSendAllSources(in, 1);
    scheduleSubscriptionRecompute(in);
  }
  if (peer == nullptr) return false;
  const zoxqm_u32 cost = joined ? 1 : kCostDown;
  auto link = lan->networkLinks.find(other->instanceName);
  if ((link != lan->networkLinks.end() ? link->second : kCostDown) == cost) return false;
  setNetworkLink(in, lan, other->instanceName, cost);
  lanPeerChanged(in, 1, *peer);
  return true;
}

// The instance left the zone or went: what its peer asked for goes (its
// id is held until then) and so does the entry.
bool removeInternalPeer(RouterInstance* in, const std::string& otherInstanceName) {
  LocalPeer* peer = internalPeer(in, otherInstanceName);
  if (peer == nullptr) return false;
  LocalNetwork* lan = peer->lan;
  setNetworkLink(in, lan, otherInstanceName, kCostDown);
  peer->dead = true;
  lanPeerChanged(in, 1, *peer);
  cleanUpLocalPeer(in, 1, peer);
  if (peer->peerId != 0) freeIndex(in, peer->peerId);
  peer->peerId = 0;
  lan->peers.erase(
      std::remove_if(lan->peers.begin(), lan->peers.end(),
                     [peer](const std::unique_ptr<LocalPeer>& p) { return p.get() == peer; }),
      lan->peers.end());
  scheduleSubscriptionRecompute(in);
  return true;
}

// The network node's changed links go out and the routes follow.
void internalLinksChanged(RouterInstance* in) {
  lanFloodLinkChanges(in);
  (void)lanRecomputeRoutes(in);
}

}  // namespace

LocalPeer* brInternalPeer(RouterInstance* in, const BorderInterface* other) {
  return other != nullptr ? internalPeer(in, other->instanceName) : nullptr;
}

void brForgetInternalPeers(const BorderInterface* gone) {
  BorderState* b = borderState();
  if (b == nullptr) return;
  RouterManager* m = routerManager();
  RouterInstance* saved = m->current;
  for (auto& e : b->interfaces) {
    RouterInstance* in = e.second->instance;
    if (e.second.get() == gone || in == nullptr || !in->valid) continue;
    m->current = in;
    if (removeInternalPeer(in, gone->instanceName)) internalLinksChanged(in);
  }
  m->current = saved;
}

bool brLinkFilter(RouterInstance* instance, std::string* start, std::string* end) {
  BorderState* b = borderState();
  BorderInterface* self = borderInterfaceOf(instance);
  if (b == nullptr || self == nullptr) return true;
  const std::string& router = b->routerName;
  const bool startIsRouter = *start == router;
  if (!startIsRouter && *end != router) {
    if (*start == self->instanceName && b->byBrName.count(*end) != 0)
      *start = router;
    else if (*end == self->instanceName && b->byBrName.count(*start) != 0)
      *end = router;
    return true;
  }
  std::string& own = startIsRouter ? *start : *end;
  const std::string& other = startIsRouter ? *end : *start;
  BorderInterface* owner = interfaceOfNode(b, other);
  if (owner == nullptr) {
    // A link of the router to somewhere else: the zone's first instance
    // speaks for it.
    BorderZone* zone = self->zone;
    return zone != nullptr && !zone->instances.empty() && zone->instances.front() == instance;
  }
  if (owner != self) own = owner->instanceName;
  return true;
}

void brRefileLinks(const BorderInterface* added) {
  BorderState* b = borderState();
  if (b == nullptr || added == nullptr) return;
  RouterManager* m = routerManager();
  RouterInstance* saved = m->current;
  for (auto& e : b->interfaces) {
    RouterInstance* in = e.second->instance;
    if (e.second.get() == added || in == nullptr || !in->valid) continue;
    m->current = in;
    LinkStateDb& db = linkState(in);
    // A link into the router read before this interface was there: the
    // filter took it for the router itself, where it reaches nothing. It
    // belongs to the new instance's node, as the filter reads it now.
    struct Moved {
      int from;
      zoxqm_u32 seqno, cost;
      zoxqm_i64 stamp;
    };
    std::vector<Moved> moved;
    for (size_t from = 1; from < db.links.size(); ++from)
      for (const LinkStateEntry* l : db.links[from])
        if (l->to == 0 && !l->removed &&
            interfaceOfNode(b, nodeName(in, static_cast<int>(from))) == added)
          moved.push_back(Moved{static_cast<int>(from), l->seqno, l->cost, l->stamp});
    if (moved.empty()) continue;
    const int node = nodeIndex(in, added->instanceName);
    if (node <= 0) continue;
    bool changed = false;
    for (const Moved& l : moved)
      if (updateLinkState(in, l.from, node, kLinkReceived, l.seqno, l.cost, l.stamp, -1) ==
          kLinkGraphChanged)
        changed = true;
    if (changed && computeRoutes(in)) scheduleSubscriptionRecompute(in);
  }
  m->current = saved;
}

void brMapLinkEnds(RouterInstance* instance, int* start, int* end) {
  BorderState* b = borderState();
  if (b == nullptr || borderInterfaceOf(instance) == nullptr) return;
  if (*start != 0 && *end != 0) {
    int* ends[2][2] = {{start, end}, {end, start}};
    for (auto& pair : ends) {
      auto x = b->byInstanceName.find(nodeName(instance, *pair[0]));
      if (x != b->byInstanceName.end() && namesInterface(x->second, nodeName(instance, *pair[1]))) {
        *pair[0] = 0;
        return;
      }
    }
    return;
  }
  int* zero = *start == 0 ? start : end;
  int* other = *start == 0 ? end : start;
  if (*other == 0) return;
  auto y = b->byBrName.find(nodeName(instance, *other));
  if (y == b->byBrName.end() || y->second->instance == instance) return;
  const int node = nodeIndex(instance, y->second->instanceName);
  if (node >= 0) *zero = node;
}

void brSetInternalLinks(BorderZone* zone, bool joined) {
  if (zone->down || zone->instances.empty()) return;
  RouterManager* m = routerManager();
  RouterInstance* saved = m->current;
  RouterInstance* first = zone->instances.front();
  const zoxqm_u32 cost = joined ? 1 : kCostDown;
  m->current = first;
  bool changed = false;
  for (RouterInstance* i : zone->instances) {
    BorderInterface* to = borderInterfaceOf(i);
    if (to == nullptr) continue;
    for (RouterInstance* j : zone->instances) {
      BorderInterface* from = borderInterfaceOf(j);
      if (j == i || from == nullptr) continue;
      const int a = nodeOf(first, j, from->instanceName);
      const int z = nodeIndex(first, to->brName);
      if (a < 0 || z < 0) continue;
      LinkStateEntry* old = findLink(first, a, z);
      if (old != nullptr && old->cost == cost) continue;
      if (updateLinkState(first, a, z, kLinkLocalKeep, old != nullptr ? old->seqno : 1, cost,
                          linkStateClock(), -1) == kLinkGraphChanged)
        changed = true;
    }
  }
  if (changed) (void)computeRoutes(first);
  // Each instance's own link to the others' BRs, sent to its neighbours,
  // and the others' internal interfaces as its local peers.
  for (RouterInstance* i : zone->instances) {
    m->current = i;
    bool mine = false, peers = false;
    for (RouterInstance* j : zone->instances) {
      BorderInterface* other = borderInterfaceOf(j);
      if (j == i || other == nullptr) continue;
      if (setInternalPeer(i, other, joined)) peers = true;
      const int z = nodeIndex(i, other->brName);
      LinkStateEntry* old = findLink(i, 0, z);
      if (z < 0 || (old != nullptr && old->cost == cost) || (old == nullptr && !joined)) continue;
      if (setOwnLink(i, 0, z, cost, 1) == kLinkGraphChanged) mine = true;
    }
    if (peers) internalLinksChanged(i);
    if (mine) {
      (void)computeRoutes(i);
      scheduleLinks(i, -1, -1, kSendUpdate);
    }
  }
  m->current = saved;
}
