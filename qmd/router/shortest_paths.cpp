/*
 * Runs Dijkstra's algorithm over the link-state database and turns the results into routing
 * tables. computeRoutes() does it first from this router and then from each live peer on its local
 * networks, and after that rebuilds the local-network table, which reads both kinds of result and
 * so has to come last. Routes, their previous values, the scratch buffers and the counters that
 * limit logging all live in the LinkStateDb. A change of routes also requests a zone check and,
 * with the debug bit set, a dump of the tables.
 */
#include "qmd/router/shortest_paths.h"

#include <arpa/inet.h>
#include <stdio.h>

#include <algorithm>
#include <queue>
#include <tuple>

#include "qmd/router/border_state.h"
#include "qmd/router/router_timers.h"

namespace {

// Accepts null, so a missing reverse link is refused just like one that is down or aged. Both
// limits are exclusive: a cost of exactly kCostDown is already down.
bool usable(const LinkStateEntry* e, zoxqm_i64 now) {
  return e != nullptr && e->cost < kCostDown && now - e->stamp < kMaxAge;
}

// Negative slots do reach this: -1 for no route and -2 in the peers' tables. The sign is tested
// before the cast, which would turn them into huge indices.
const char* slotName(RouterInstance* instance, int slot) {
  if (slot < 0 || static_cast<size_t>(slot) >= instance->slots.size()) return "unknown";
  return instance->slots[static_cast<size_t>(slot)].name.c_str();
}

void rebuildLanTable(RouterInstance* instance) {
  LinkStateDb& db = linkState(instance);
  std::vector<int> best(db.lanNames.size(), -1);
  for (size_t n = 0; n < db.nodeNames.size(); ++n) {
    const int lan = db.lanOfNode[n];
    if (lan < 0 || db.routes[n].slot == -1) continue;
    // Keeps the cheapest reachable node of each local network; the strict comparison lets the
    // lowest node index win a tie.
    int& b = best[static_cast<size_t>(lan)];
    if (b < 0 || db.routes[n].cost < db.routes[static_cast<size_t>(b)].cost)
      b = static_cast<int>(n);
  }
  db.lanRoutes.assign(db.lanNames.size(), LanRoute());
  for (size_t l = 0; l < best.size(); ++l) {
    if (best[l] < 0) continue;
    const size_t node = static_cast<size_t>(best[l]);
    LanRoute& route = db.lanRoutes[l];
    route.slot = db.routes[node].slot;
    route.cost = db.routes[node].cost;
    // Slot 0 is this router itself, and only a slot on a local network can have a peer there as
    // the way.
    if (route.slot <= 0 || !instance->localBits[static_cast<size_t>(route.slot)]) continue;
    // The local network of the slot itself is reached by ourselves.
    if (instance->slots[static_cast<size_t>(route.slot)].lanName == db.lanNames[l]) continue;
    // Through one of our local networks: a peer there that is as near
    // to the node is the way (the last such peer wins ties).
    auto lan = db.lans.find(static_cast<zoxqm_u32>(route.slot));
    if (lan == db.lans.end()) continue;
    // The way through a peer costs the peer's own cost to the node plus this router's cost onto
    // the shared network. With a route of 20 and a slot cost of 10, a peer at 10 gives 20 and is
    // taken, while one at 15 gives 25 and isn't. The cost taken becomes the bar for the peers
    // after it.
    const zoxqm_u32 lanCost = instance->slots[static_cast<size_t>(route.slot)].cost;
    for (const LanPeerRoutes& p : lan->second.peers) {
      if (!p.live || node >= p.routes.size() || p.routes[node].slot == -1) continue;
      const zoxqm_u32 via = p.routes[node].cost + lanCost;
      if (via <= route.cost) {
        route.cost = via;
        route.peer = p.address;
      }
    }
  }
}

void logTable(RouterInstance* instance, const std::vector<RouteResult>& routes) {
  LinkStateDb& db = linkState(instance);
  // Sorts indices rather than names, since an index finds both the name and the route.
  std::vector<size_t> order(std::min(routes.size(), db.nodeNames.size()));
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return db.nodeNames[a] < db.nodeNames[b]; });
  for (size_t n : order)
    routerLog("%30s: through %-30s:\tcost = %u.", db.nodeNames[n].c_str(),
              slotName(instance, routes[n].slot), routes[n].cost);
}

}  // namespace

bool computeRoutesFrom(RouterInstance* instance, int root, std::vector<RouteResult>* result,
                       std::vector<RouteResult>* previous) {
  LinkStateDb& db = linkState(instance);
  const size_t n = db.nodeNames.size();
  const zoxqm_i64 now = linkStateClock();
  const bool own = root == 0;
  // The old result becomes `previous` without a copy. Resizing it to n gives new nodes a default
  // route, so a node that is added but not reached doesn't count as a change.
  previous->swap(*result);
  previous->resize(n);
  result->assign(n, RouteResult());
  // A root outside the graph reaches nothing; the answer is then whether it had reached anything
  // before.
  if (root < 0 || static_cast<size_t>(root) >= n) return *result != *previous;
  // Scratch kept with the database: a computation allocates nothing once
  // the network has stopped growing.
  std::vector<char>& visited = db.scratchVisited;
  visited.assign(n, 0);
  std::vector<PathCandidate>& heap = db.scratchHeap;
  heap.clear();
  // The standard heap functions put the largest element in front; with std::greater it is the
  // smallest, so the cheapest candidate comes out first.
  const std::greater<PathCandidate> later;
  auto push = [&](const PathCandidate& c) {
    heap.push_back(c);
    std::push_heap(heap.begin(), heap.end(), later);
  };
  long long counter = 0;
  push(PathCandidate{0, 0, 0, root, own ? 0 : -2});
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), later);
    const PathCandidate c = heap.back();
    heap.pop_back();
    const size_t node = static_cast<size_t>(c.node);
    // A node is pushed once for each usable way to it and settled by the first one popped. Later
    // ones matter only at equal cost: if a node was settled at 20 through slot 3 but used slot 5
    // before, a candidate at 20 through slot 5 puts 5 back, so routes don't flip between equal
    // ways.
    if (visited[node] != 0) {
      // Among equal-cost ways the one in use before stays.
      RouteResult& r = (*result)[node];
      if (r.cost == c.cost && c.firstHop == (*previous)[node].slot) r.slot = c.firstHop;
      continue;
    }
    for (const LinkStateEntry* l : db.links[node]) {
      const size_t to = static_cast<size_t>(l->to);
      if (!usable(l, now) || visited[to] != 0) continue;
      const LinkStateEntry* reverse = nullptr;
      for (const LinkStateEntry* r : db.links[to])
        if (r->to == c.node) {
          reverse = r;
          break;
        }
      if (!usable(reverse, now)) continue;
      // The first hop is fixed on leaving this router and inherited from there on. In a peer's
      // computation it stays -2 throughout, so only costs tell its routes apart.
      const int hop = own && c.node == 0 ? l->slot : c.firstHop;
      const bool after = own && hop > 0 && static_cast<size_t>(hop) < instance->localBits.size() &&
                         instance->localBits[static_cast<size_t>(hop)];
      // Later pushes get a larger number for first hops on a local network and a smaller one for
      // the others.
      ++counter;
      push(PathCandidate{c.cost + l->cost, after ? 1 : 0, after ? counter : -counter, l->to, hop});
    }
    (*result)[node] = RouteResult{c.firstHop, c.cost};
    visited[node] = 1;
  }
  return *result != *previous;
}

bool computeRoutes(RouterInstance* instance) {
  LinkStateDb& db = linkState(instance);
  bool changed = computeRoutesFrom(instance, 0, &db.routes, &db.previous);
  // The call stands left of the ||, so a peer's table is computed even when a change was already
  // found; the other way round it would be skipped.
  for (auto& lan : db.lans)
    for (LanPeerRoutes& p : lan.second.peers)
      if (p.live)
        changed = computeRoutesFrom(instance, p.routerNode, &p.routes, &p.previous) || changed;
  // A stale local-network table is rebuilt even with unchanged routes, but that alone returns
  // false, with no zone check and no dump.
  if (!changed && !db.lanTableStale) return false;
  db.lanTableStale = false;
  rebuildLanTable(instance);
  if (!changed) return false;
  brRequestZoneCheck(instance);
  if (routerDebug(kRouterDebugTables)) {
    const zoxqm_f64 now = routerNow();
    // The first change at least 60 seconds after the window began opens a new one. Within a window
    // ten dumps are written and the eleventh onwards only raises dumpsHeld.
    if (now - db.dumpWindowStart >= 60) {
      db.dumpWindowStart = now;
      db.dumpsInWindow = 0;
    }
    if (db.dumpsInWindow < kTableDumpsPerMinute) {
      ++db.dumpsInWindow;
      logRoutingTables(instance);
    } else {
      ++db.dumpsHeld;
    }
  }
  return true;
}

void logHeldRoutingTables(RouterInstance* instance) {
  LinkStateDb& db = linkState(instance);
  if (db.dumpsHeld == 0 || routerNow() - db.dumpWindowStart < 60) return;
  routerLog("%u routing table changes not logged in the last minute; the tables now:",
            db.dumpsHeld);
  db.dumpsHeld = 0;
  db.dumpWindowStart = routerNow();
  // This dump counts as the first of the new window, which leaves nine.
  db.dumpsInWindow = 1;
  logRoutingTables(instance);
}

void logRoutingTables(RouterInstance* instance) {
  LinkStateDb& db = linkState(instance);
  routerLog("0: Routing Table for %s:", instance->name.c_str());
  logTable(instance, db.routes);
  for (auto& lan : db.lans) {
    for (const LanPeerRoutes& p : lan.second.peers) {
      if (!p.live) continue;
      char address[INET_ADDRSTRLEN] = "";
      inet_ntop(AF_INET, &p.address, address, sizeof address);
      routerLog(
          "0: Local Neighbor %s (%s): instance = %d, sourceId = %s, hasGreaterAddress = %d, "
          "wantsToBeDesignated = %d, isBetter = %d.",
          p.routerName.c_str(), p.nodeName.c_str(), static_cast<int>(p.incarnation), address,
          p.hasGreaterAddress ? 1 : 0, p.wantsDesignated ? 1 : 0, p.isBetter ? 1 : 0);
      routerLog("0: Routing Table for %s by %s:", instance->name.c_str(), p.routerName.c_str());
      logTable(instance, p.routes);
    }
  }
  routerLog("%s", "");
  // A local network this router is attached to shows through its slot
  // until its node is in the graph (before the first election).
  for (zoxqm_u32 i = 1; i <= instance->highestSlot && i < instance->slots.size(); ++i) {
    if (!instance->localBits[i]) continue;
    const std::string& lanName = instance->slots[i].lanName;
    // A network that already has a route is printed by the loop below, so it is passed over here
    // and not listed twice.
    auto known = db.lanIndex.find(lanName);
    if (known != db.lanIndex.end() && db.lanRoutes[static_cast<size_t>(known->second)].slot != -1)
      continue;
    routerLog("%30s: through %-30s:\tcost = %u.", lanName.c_str(),
              slotName(instance, static_cast<int>(i)), instance->slots[i].cost);
  }
  for (size_t l = 0; l < db.lanNames.size(); ++l) {
    const LanRoute& r = db.lanRoutes[l];
    // The counterpart of the check above: an attached network without a route was already printed
    // through its slot.
    if (r.slot == -1 && findLocalSlot(instance, db.lanNames[l].c_str()) != 0) continue;
    char via[INET_ADDRSTRLEN] = "";
    const char* through = slotName(instance, r.slot);
    // Peer 0xFFFFFFFF means no peer; otherwise the peer's address is shown in place of the slot
    // name.
    if (r.slot >= 0 && r.peer != 0xFFFFFFFFu) {
      inet_ntop(AF_INET, &r.peer, via, sizeof via);
      through = via;
    }
    routerLog("%30s: through %-30s:\tcost = %u.", db.lanNames[l].c_str(), through, r.cost);
  }
}
