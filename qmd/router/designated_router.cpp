/*
 * Chooses which peer speaks for a local network and rebuilds the network's links in the link-state
 * graph around the winner's node name. The first election comes from a timer, which sets
 * electionStarted; until then electDesignatedRouter returns false and changes nothing. Later calls
 * pick the best live peer again and go on only if it differs from lan->designated. A change
 * withdraws links on the old node name, adds those on the new one, recomputes routes and only then
 * floods.
 */
#include "qmd/router/designated_router.h"

#include <stdint.h>

#include "qmd/router/lan_link_state.h"
#include "qmd/router/router_protocol.h"
#include "qmd/router/router_seams.h"
#include "qmd/router/router_timers.h"
#include "qmd/router/topic_lists.h"

namespace {

// Whether a beats b for the role: a claim first, then the priority, then
// the greater node name (byte order).
bool beats(const LocalPeer& a, const LocalPeer& b) {
  if (a.wantsDesignated != b.wantsDesignated) return a.wantsDesignated;
  if (a.priority != b.priority) return a.priority > b.priority;
  return a.nodeName.compare(b.nodeName) > 0;
}

// Returns null when every peer is dead or has priority 0. The pointer is borrowed from lan->peers.
LocalPeer* bestCandidate(LocalNetwork* lan) {
  LocalPeer* best = nullptr;
  for (auto& p : lan->peers) {
    if (p->dead || p->priority == 0) continue;
    if (best == nullptr || beats(*p, *best)) best = p.get();
  }
  return best;
}

bool hasOtherPeers(const LocalNetwork* lan) {
  for (const auto& p : lan->peers)
    if (!p->self && !p->dead) return true;
  return false;
}

void onFirstElection(void* closure) {
  RouterManager* m = routerManager();
  if (m == nullptr || m->current == nullptr) return;
  RouterInstance* instance = m->current;
  // The closure carries the slot number, not a pointer, so the network is looked up afresh when
  // the timer fires.
  const zoxqm_u32 slot = static_cast<zoxqm_u32>(reinterpret_cast<uintptr_t>(closure));
  LocalNetwork* lan = localNetworkOf(instance, slot);
  if (lan == nullptr) return;
  stopTimer(&lan->electionTimer, __FILE__, __LINE__);
  // Must be set before the election below, which refuses to run while it is false.
  lan->electionStarted = true;
  // The links to and from this router's own node that others held from
  // before a restart go down first; the election sets up again those
  // that still hold, newer.
  lanDownOwnNodeLinks(instance, ownPeer(lan)->nodeName);
  (void)electDesignatedRouter(instance, slot);
  // Not designated: what this router said for the network as its
  // designated router before a restart is withdrawn.
  if (!isDesignatedRouter(lan)) lanWithdrawOwnNode(instance, ownPeer(lan)->nodeName);
}

}  // namespace

// True while one of this router's networks bears this node name and has not yet had its first
// election; slots count from 1.
bool ownNodeAwaitsElection(RouterInstance* instance, const std::string& node) {
  for (zoxqm_u32 i = 1; i <= instance->highestSlot && i < instance->slots.size(); ++i) {
    LocalNetwork* lan = localNetworkOf(instance, i);
    if (lan != nullptr && !lan->electionStarted && ownPeer(lan)->nodeName == node) return true;
  }
  return false;
}

bool isDesignatedRouter(const LocalNetwork* lan) {
  return lan != nullptr && lan->designated != nullptr && lan->designated->self;
}

void scheduleFirstElection(RouterInstance* instance, zoxqm_u32 slot) {
  LocalNetwork* lan = localNetworkOf(instance, slot);
  if (lan == nullptr) return;
  // A repeated call restarts the wait instead of adding a second timer.
  stopTimer(&lan->electionTimer, __FILE__, __LINE__);
  startTimer(&lan->electionTimer, onFirstElection,
             reinterpret_cast<void*>(static_cast<uintptr_t>(slot)), __FILE__, __LINE__,
             kFirstElectionSeconds);
}

void setNetworkLink(RouterInstance* instance, LocalNetwork* lan, const std::string& router,
                    zoxqm_u32 cost) {
  if (lan->networkNode.empty()) return;
  // Cost 999 stores the link, 1000 or more erases it; lanSetLink is given the cost either way.
  if (cost >= 1000)
    lan->networkLinks.erase(router);
  else
    lan->networkLinks[router] = cost;
  lanSetLink(instance, lan->networkNode, router, cost, lan->slot);
}

bool electDesignatedRouter(RouterInstance* instance, zoxqm_u32 slot) {
  LocalNetwork* lan = localNetworkOf(instance, slot);
  if (lan == nullptr || !lan->electionStarted) return false;
  LocalPeer* best = bestCandidate(lan);
  if (best == lan->designated) return false;
  // Taken before designated is overwritten, because the withdrawals below depend on having held
  // the role.
  const bool was = isDesignatedRouter(lan);
  LocalPeer* self = ownPeer(lan);
  lan->designated = best;
  const bool is = isDesignatedRouter(lan);
  // This router claims the role in its hellos exactly while it holds it.
  self->wantsDesignated = is;
  const std::string oldNode = lan->networkNode;
  lan->networkNode.clear();
  sendHello(instance, slot);
  if (best != nullptr) {
    lan->networkNode = best->nodeName;
    lanRegisterNode(instance, lan->networkNode);
    sendTopicList(instance, slot, kTopicRequest);
    lan->needsFullSourceList = !best->self && best->major <= 6 && best->minor <= 6;
  }
  const PeerSlot& s = instance->slots[slot];
  if (!oldNode.empty()) {
    lanSetLink(instance, instance->name, oldNode, 1000, slot);
    lan->ownLinkCost = 0;
  }
  if (was && !oldNode.empty()) {
    // Calls lanSetLink directly: setNetworkLink would act on the new networkNode and erase from
    // the map being walked.
    for (const auto& entry : lan->networkLinks)
      lanSetLink(instance, oldNode, entry.first, 1000, slot);
    lan->networkLinks.clear();
  }
  if (is) {
    lan->networkLinks.clear();
    for (const auto& p : lan->peers)
      if (!p->dead) setNetworkLink(instance, lan, p->routerName, 0);
  }
  // The designated router links itself to the node too. With s.cost 5, a live peer's router is
  // reached through the node at 5 + 0 = 5.
  if (!lan->networkNode.empty() && !self->dead) {
    lan->ownLinkCost = s.cost;
    lanSetLink(instance, instance->name, lan->networkNode, s.cost, slot);
  }
  (void)lanRecomputeRoutes(instance);
  // A new holder with live peers sends them the whole table; otherwise flooding the changes is
  // enough.
  if (is && hasOtherPeers(lan))
    lanSendWholeLinkTable(instance, slot);
  else
    lanFloodLinkChanges(instance);
  if (was || is) {
    // The empty list leaves the old node with no exports once this router stops speaking for it.
    if (was && !oldNode.empty()) lanAdvertiseNode(instance, oldNode, {});
    if (is) {
      lanAdvertiseNode(instance, lan->networkNode, localNetworkExports(lan));
      if (hasOtherPeers(lan))
        lanSendAllSources(instance, slot);
      else
        lanFloodSourceChanges(instance);
    } else {
      lanFloodSourceChanges(instance);
    }
  }
  scheduleSubscriptionRecompute(instance);
  if (routerDebug(kRouterDebugTables))
    routerLog("Designated router for %s: %s.", s.lanName.c_str(),
              best != nullptr ? best->nodeName.c_str() : "none");
  return true;
}
