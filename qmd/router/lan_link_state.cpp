/*
 * Translates what the local networks ask for, in node names and slots, into calls on the
 * link-state database, which works with node indexes. A name that gives no index ends the request
 * quietly. Setting a link or advertising a node marks the entry as changed; the schedule calls
 * then send what is marked, so a change is followed by a flood. In the other direction, two
 * callbacks installed by lanRegisterNode let the database ask about the local networks.
 */
#include "qmd/router/lan_link_state.h"

#include "qmd/router/designated_router.h"
#include "qmd/router/link_state.h"
#include "qmd/router/link_state_floods.h"
#include "qmd/router/local_networks.h"
#include "qmd/router/topic_lists.h"

namespace {

// The refresh of what this router says for the local networks it is
// designated router of: the network node's potential source and links.
bool refreshNetworkNodes(RouterInstance* instance) {
  // The result tells refreshLinkState whether potential sources need a flood too; it turns true
  // once at least one network node was renewed.
  bool refreshed = false;
  for (zoxqm_u32 i = 1; i <= instance->highestSlot && i < instance->slots.size(); ++i) {
    LocalNetwork* lan = localNetworkOf(instance, i);
    if (!isDesignatedRouter(lan) || lan->networkNode.empty()) continue;
    const int node = nodeIndex(instance, lan->networkNode);
    if (node < 0) continue;
    (void)readvertiseSource(instance, node, localNetworkExports(lan));
    for (const auto& link : lan->networkLinks) {
      const int to = nodeIndex(instance, link.first);
      // Setting a link again at its old cost still raises its seqno and renews its stamp, which
      // keeps it from ageing out.
      if (to >= 0) (void)setOwnLink(instance, node, to, link.second, static_cast<int>(i));
    }
    refreshed = true;
  }
  return refreshed;
}

// A designated router older than 7.0 is sent the whole list of potential
// sources with the answer to its next "psrc".
bool takeFullSourcesNeed(RouterInstance* instance, zoxqm_u32 slot) {
  LocalNetwork* lan = localNetworkOf(instance, slot);
  if (lan == nullptr || !lan->needsFullSourceList) return false;
  // Cleared on being read, so one request for the full list is served once.
  lan->needsFullSourceList = false;
  return true;
}

}  // namespace

// The callbacks are installed again at each call, which changes nothing after the first. The node
// is made if its name is new.
void lanRegisterNode(RouterInstance* instance, const std::string& node) {
  setLanRefresh(refreshNetworkNodes);
  setFullSourcesNeed(takeFullSourcesNeed);
  (void)nodeIndex(instance, node);
}

void lanSetLink(RouterInstance* instance, const std::string& from, const std::string& to,
                zoxqm_u32 cost, zoxqm_u32 slot) {
  const int f = nodeIndex(instance, from);
  const int t = nodeIndex(instance, to);
  if (f >= 0 && t >= 0) (void)setOwnLink(instance, f, t, cost, static_cast<int>(slot));
}

// When this returns true, the recomputation of the subscriptions is already scheduled; callers
// need to ask for it only on false.
bool lanRecomputeRoutes(RouterInstance* instance) { return localNetworksChanged(instance); }

void lanSendWholeLinkTable(RouterInstance* instance, zoxqm_u32 slot) {
  // The first slot argument is the receiver and the second the one left out, with -1 for all and
  // for none.
  scheduleLinks(instance, static_cast<int>(slot), -1, kSendFullRequest);
  scheduleLinks(instance, -1, static_cast<int>(slot), kSendUpdate);
}

void lanFloodLinkChanges(RouterInstance* instance) { scheduleLinks(instance, -1, -1, kSendUpdate); }

void lanAdvertiseNode(RouterInstance* instance, const std::string& node,
                      const std::vector<std::string>& exports) {
  const int n = nodeIndex(instance, node);
  if (n >= 0) (void)readvertiseSource(instance, n, exports);
}

// findNode is used so that an unknown node is not made. The seqno counts on from the copy heard:
// one held at 41 goes out as 42 without exports, and so wins over the others' copies.
void lanWithdrawOwnNode(RouterInstance* instance, const std::string& node) {
  const int n = findNode(instance, node);
  if (n < 0) return;
  const PotentialSource* source = linkState(instance).sources[static_cast<size_t>(n)];
  // Only a copy heard from others (its seqno kept) needs it.
  if (source->valid || source->seqno == 0) return;
  (void)readvertiseSource(instance, n, {});
  lanFloodSourceChanges(instance);
}

void lanDownOwnNodeLinks(RouterInstance* instance, const std::string& node) {
  const int n = findNode(instance, node);
  if (n < 0) return;
  LinkStateDb& db = linkState(instance);
  // Collected first, because setOwnLink moves entries within the lists being walked. Node 0 is
  // this router.
  std::vector<std::pair<int, int>> up;
  for (const auto& list : db.links)
    for (const LinkStateEntry* e : list)
      if (e->cost < kCostDown && ((e->from == 0 && e->to == n) || e->from == n))
        up.emplace_back(e->from, e->to);
  for (const auto& [from, to] : up) (void)setOwnLink(instance, from, to, kCostDown, -1);
}

void lanSendAllSources(RouterInstance* instance, zoxqm_u32 slot) {
  schedulePotentialSources(instance, static_cast<int>(slot), -1, kSendFullRequest);
  schedulePotentialSources(instance, -1, static_cast<int>(slot), kSendUpdate);
}

void lanFloodSourceChanges(RouterInstance* instance) {
  schedulePotentialSources(instance, -1, -1, kSendUpdate);
}

void lanPeerChanged(RouterInstance* instance, zoxqm_u32 slot, const LocalPeer& peer) {
  if (peer.self) return;
  if (peer.dead) {
    removeLanPeer(instance, slot, peer.routerName);
    return;
  }
  // The entry is found by router name and made when missing; null means its node could not be
  // made. Nothing is recomputed here, so the caller asks for the routes.
  LanPeerRoutes* r = lanPeer(instance, slot, peer.routerName);
  if (r == nullptr) return;
  r->nodeName = peer.nodeName;
  r->address = peer.address;
  r->live = true;
  r->incarnation = peer.incarnation;
  r->hasGreaterAddress = peer.greaterAddress;
  r->wantsDesignated = peer.wantsDesignated;
  r->isBetter = peer.better;
}

void lanForget(RouterInstance* instance, zoxqm_u32 slot) { forgetLan(instance, slot); }
