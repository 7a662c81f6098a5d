/*
 * Keeps a router instance's link-state database: numbered nodes, the links between them with
 * seqno, stamp and cost, and a potential source with exported subjects for each node. Link
 * changes, whether local or heard from peers, pass through updateLinkState, which decides whose
 * copy wins and marks what has to go out. Marked entries wait in the change lists until a flood is
 * scheduled. refreshLinkState renews our own entries and ages out the rest. Change lists and send
 * queues hold counted references, so a removed link lives until the last of them lets go.
 */
#include "qmd/router/link_state.h"

#include <math.h>
#include <stdio.h>

#include <algorithm>
#include <memory>

#include "libqm/platform/derror.h"
#include "qmd/router/border_state.h"
#include "qmd/router/border_subscriptions.h"
#include "qmd/router/link_state_floods.h"
#include "qmd/router/router_floods.h"
#include "qmd/router/router_seams.h"
#include "qmd/router/router_timers.h"
#include "qmd/router/shortest_paths.h"

namespace {

constexpr zoxqm_f64 kDropLogSeconds = 60;
constexpr size_t kDetailShown = 64;  // characters of a dropped name shown

bool (*gLanRefresh)(RouterInstance*) = nullptr;

// An age of exactly kMaxAge counts as aged already.
bool aged(zoxqm_i64 age) { return age >= kMaxAge; }

zoxqm_i64 distance(zoxqm_i64 a, zoxqm_i64 b) { return a > b ? a - b : b - a; }

void unlinkEntry(std::vector<LinkStateEntry*>& list, LinkStateEntry* e) {
  auto it = std::find(list.begin(), list.end(), e);
  if (it != list.end()) list.erase(it);
}

// Before the first entry of equal or higher cost.
void insertByCost(std::vector<LinkStateEntry*>& list, LinkStateEntry* e) {
  // Keeps the list in rising order of cost, with the newest first among equals: a 5 put into 1, 5,
  // 9 lands between the 1 and the old 5.
  auto at = std::find_if(list.begin(), list.end(),
                         [&](const LinkStateEntry* o) { return o->cost >= e->cost; });
  list.insert(at, e);
}

// After every entry of finite cost (a new entry about one of our nodes).
void insertAfterFinite(std::vector<LinkStateEntry*>& list, LinkStateEntry* e) {
  // With costs 1, 5 and 1000 in the list, the new entry goes between the 5 and the 1000.
  auto at = std::find_if(list.begin(), list.end(),
                         [](const LinkStateEntry* o) { return o->cost >= kCostDown; });
  list.insert(at, e);
}

// Gives up the reference held by the list. The entry may live on in a change list or a send queue,
// where the removed flag tells that it has left the graph.
void removeEntry(LinkStateDb& db, LinkStateEntry* e) {
  unlinkEntry(db.links[static_cast<size_t>(e->from)], e);
  e->removed = true;
  --db.entryCount;
  releaseSendable(e);
}

}  // namespace

// Each list and queue gives back its own reference. The potential sources are deleted outright,
// which has to come after the queues and the change list that may point to them. The send timers
// are stopped by stopLinkState, not here.
LinkStateDb::~LinkStateDb() {
  for (auto& list : links)
    for (LinkStateEntry* e : list) {
      e->removed = true;
      releaseSendable(e);
    }
  for (SendMachine* sm : {&linkSender, &sourceSender}) {
    for (auto* q : {&sm->thisCycle, &sm->nextCycle})
      for (Sendable* item : *q) releaseSendable(item);
    for (zoxqmMsg m : sm->outgoing)
      if (m != nullptr) zoxqmMsg_Destroy(m);
  }
  for (auto* list : {&changedLinks, &changedSources})
    for (Sendable* item : *list) releaseSendable(item);
  for (PotentialSource* p : sources) delete p;
}

void releaseSendable(Sendable* item) {
  if (--item->references > 0) return;
  delete item;
}

// However often a link changes before the next flood, it stands in the change list once. The extra
// reference keeps it alive there even if removeEntry takes it out of the graph meanwhile.
void markLinkChanged(RouterInstance* instance, LinkStateEntry* entry) {
  if (entry->changed) return;
  entry->changed = true;
  ++entry->references;
  linkState(instance).changedLinks.push_back(entry);
}

void markSourceChanged(RouterInstance* instance, PotentialSource* source) {
  if (source->changed) return;
  source->changed = true;
  ++source->references;
  linkState(instance).changedSources.push_back(source);
}

zoxqm_i64 linkStateClock() { return static_cast<zoxqm_i64>(floor(routerNow())); }

LinkStateDb& linkState(RouterInstance* instance) {
  if (!instance->linkState) {
    // The database must be in place before nodeIndex is called, because nodeIndex calls linkState
    // again and would otherwise recurse without end. Being the first name entered, our own gets
    // index 0, which refreshLinkState relies on.
    instance->linkState = std::make_shared<LinkStateDb>();
    (void)nodeIndex(instance, instance->name);  // node 0
  }
  return *instance->linkState;
}

// Logs at most one line in kDropLogSeconds and counts the drops between. After five silent drops,
// the next one logged reports 6, itself included.
void linkStateDropped(RouterInstance* instance, const char* what, const std::string& detail) {
  LinkStateDb& db = linkState(instance);
  const zoxqm_f64 now = routerNow();
  ++db.droppedSinceLog;
  if (now - db.lastDropLog < kDropLogSeconds) return;
  std::string shown = detail.substr(0, kDetailShown);
  if (detail.size() > kDetailShown) shown += "...";
  routerLog("Dropped %s from a peer: '%s' (%u dropped since the last such line).", what,
            shown.c_str(), db.droppedSinceLog);
  db.lastDropLog = now;
  db.droppedSinceLog = 0;
}

// Looks without making anything, neither the node nor the database; -1 means unknown.
int findNode(const RouterInstance* instance, std::string_view name) {
  if (!instance->linkState) return -1;
  auto it = instance->linkState->nodeIndex.find(name);
  return it == instance->linkState->nodeIndex.end() ? -1 : it->second;
}

// Returns the index of a name, making the node when it is new. A name that is empty, too long or
// beyond the node limit gives -1, which callers must test before using it as an index.
int nodeIndex(RouterInstance* instance, const std::string& name) {
  LinkStateDb& db = linkState(instance);
  auto it = db.nodeIndex.find(name);
  if (it != db.nodeIndex.end()) return it->second;
  if (name.empty() || name.size() > kMaxNodeName) {
    linkStateDropped(instance, "a node name of a length not allowed", name);
    return -1;
  }
  if (db.nodeNames.size() >= kMaxNodes) {
    linkStateDropped(instance, "a node beyond the node limit", name);
    return -1;
  }
  const int node = static_cast<int>(db.nodeNames.size());
  db.nodeIndex.emplace(name, node);
  db.nodeNames.push_back(name);
  int lan = -1;
  // The part after the slash names a local network, and nodes with the same part share one network
  // number. A name without a slash keeps -1.
  const size_t slash = name.find('/');
  if (slash != std::string::npos) {
    const std::string lanName = name.substr(slash + 1);
    auto l = db.lanIndex.find(lanName);
    if (l != db.lanIndex.end()) {
      lan = l->second;
    } else {
      lan = static_cast<int>(db.lanNames.size());
      db.lanIndex.emplace(lanName, lan);
      db.lanNames.push_back(lanName);
      db.lanRoutes.resize(db.lanNames.size());
    }
  }
  // These containers run in parallel, indexed by node number, so each must gain exactly one
  // element per new node. An early return between the additions would shift the later nodes.
  db.lanOfNode.push_back(lan);
  db.links.emplace_back();
  PotentialSource* source = new PotentialSource;
  source->node = node;
  db.sources.push_back(source);
  db.nodeExports.emplace_back();
  db.routes.emplace_back();
  db.previous.emplace_back();
  return node;
}

const std::string& nodeName(RouterInstance* instance, int node) {
  return linkState(instance).nodeNames[static_cast<size_t>(node)];
}

bool isOwnNode(const RouterInstance* instance, const std::string& name) {
  return std::find(instance->ownNames.begin(), instance->ownNames.end(), name) !=
         instance->ownNames.end();
}

// Decides between a stored and an incoming copy of an entry. The higher seqno wins while it is
// fresh: stored 9 beats incoming 8, but if the 9 has aged, a fresh 8 is taken. An aged copy with a
// higher seqno does not displace ours.
int compareEntries(zoxqm_u32 storedSeqno, zoxqm_u32 incomingSeqno, zoxqm_i64 storedAge,
                   zoxqm_i64 incomingAge) {
  const bool storedFresh = !aged(storedAge), incomingFresh = !aged(incomingAge);
  if (storedSeqno > incomingSeqno) {
    if (storedFresh) return kCompareOursBetter;
    return incomingFresh ? kCompareTakeIncoming : kCompareSame;
  }
  if (incomingSeqno > storedSeqno) return incomingFresh ? kCompareTakeIncoming : kCompareOursBetter;
  if (!storedFresh) return incomingFresh ? kCompareOursBetter : kCompareSame;
  // With equal seqnos an aged copy replaces a fresh one, which is how ageing out spreads. Between
  // two fresh copies the younger wins, but only if the ages differ by more than kMaxAgeDifference.
  if (!incomingFresh) return kCompareTakeIncoming;
  if (distance(storedAge, incomingAge) <= kMaxAgeDifference) return kCompareSame;
  return storedAge < incomingAge ? kCompareOursBetter : kCompareTakeIncoming;
}

// Compares a heard copy of one of our own links with ours. "Take incoming" here means that the
// heard copy contradicts ours, and updateLinkState then issues ours anew instead of storing
// theirs. A lower incoming seqno is dealt with before this call.
int compareOwnEntries(zoxqm_u32 storedSeqno, zoxqm_u32 incomingSeqno, bool same,
                      zoxqm_i64 storedAge, zoxqm_i64 incomingAge) {
  if (storedSeqno < incomingSeqno || !same || aged(storedAge) != aged(incomingAge))
    return kCompareTakeIncoming;
  return distance(storedAge, incomingAge) <= kMaxAgeDifference ? kCompareSame
                                                               : kCompareTakeIncoming;
}

LinkStateEntry* findLink(RouterInstance* instance, int from, int to) {
  LinkStateDb& db = linkState(instance);
  if (from < 0 || static_cast<size_t>(from) >= db.links.size()) return nullptr;
  for (LinkStateEntry* e : db.links[static_cast<size_t>(from)])
    if (e->to == to) return e;
  return nullptr;
}

// Enters one link, new or changed, and tells what came of it: ignored, our copy sent back, only
// the entry renewed, or the graph changed so that routes need computing. Both indexes must be
// valid, as they are used unchecked. The stamp is a time on our clock: at 1000, a stamp of 970
// means an age of 30.
int updateLinkState(RouterInstance* instance, int from, int to, int kind, zoxqm_u32 seqno,
                    zoxqm_u32 cost, zoxqm_i64 stamp, int slot) {
  LinkStateDb& db = linkState(instance);
  const zoxqm_i64 now = linkStateClock();
  const zoxqm_i64 age = now - stamp;
  if (cost > kCostDown) cost = kCostDown;  // every down cost is the same
  auto& list = db.links[static_cast<size_t>(from)];
  LinkStateEntry* e = findLink(instance, from, to);
  bool storedAged = false;
  zoxqm_u32 storedCost = kCostDown;
  if (e == nullptr) {
    // An aged link we don't hold has nothing to replace, so it is not stored.
    if (aged(age)) return kLinkIgnore;
    if (db.entryCount >= kMaxLinkEntries) {
      linkStateDropped(
          instance, "a link beyond the entry limit",
          db.nodeNames[static_cast<size_t>(from)] + " -> " + db.nodeNames[static_cast<size_t>(to)]);
      return kLinkIgnore;
    }
    e = new LinkStateEntry;
    e->from = from;
    e->to = to;
    e->slot = slot;
    ++db.entryCount;
    if (kind == kLinkAboutOwn) {
      // Another router holds a link from one of our nodes that we do not
      // have: someone may be using our name. Ours goes out down and newer.
      requestIdentityFlood(instance);
      e->seqno = seqno + 1;
      e->stamp = now;
      insertAfterFinite(list, e);
      markLinkChanged(instance, e);
      return kLinkOursBetter;
    }
    list.push_back(e);  // placed by cost below
    if (kind == kLinkLocalChange) {
      // A new local link starts at 1. If others still hold a higher number, their copy meets the
      // kLinkAboutOwn case, which raises ours above it.
      e->seqno = 1;
    } else {
      e->seqno = seqno;
    }
  } else {
    // Taken before the stamp is renewed, since the result depends on whether the stored copy had
    // aged.
    storedAged = aged(now - e->stamp);
    storedCost = e->cost;
    switch (kind) {
      case kLinkLocalChange:
        e->seqno = e->seqno + 1;
        break;
      case kLinkAboutOwn: {
        // The sender has an outdated copy, so ours is marked to go out as it stands.
        if (seqno < e->seqno) {
          markLinkChanged(instance, e);
          return kLinkOursBetter;
        }
        if (seqno == e->seqno && cost == e->cost && aged(age) && !aged(now - e->stamp)) {
          // A neighbour aged our copy out before we did (received copies
          // are a second older than ours). Nobody else made it: no
          // identity flood. A link that is down ages out with it; a live
          // one goes out again, newer.
          if (cost >= kCostDown) {
            // This stamp makes the age exactly kMaxAge, so the next refreshLinkState finds the
            // link stale and removes it.
            e->stamp = now - kMaxAge;
            return kLinkIgnore;
          }
          e->seqno = seqno + 1;
          e->stamp = now;
          markLinkChanged(instance, e);
          return kLinkOursBetter;
        }
        const int c = compareOwnEntries(e->seqno, seqno, cost == e->cost, now - e->stamp, age);
        if (c == kCompareSame) return kLinkIgnore;
        markLinkChanged(instance, e);
        if (c == kCompareTakeIncoming) {
          requestIdentityFlood(instance);
          // One above the number heard, so that the others take our copy: heard 12, sent 13.
          e->seqno = seqno + 1;
          e->stamp = now;
        }
        return kLinkOursBetter;
      }
      case kLinkReceived: {
        const int c = compareEntries(e->seqno, seqno, now - e->stamp, age);
        if (c == kCompareSame) return kLinkIgnore;
        if (c == kCompareOursBetter) {
          markLinkChanged(instance, e);
          return kLinkOursBetter;
        }
        // Only the seqno is taken here; the stamp, cost and slot follow in the steps shared with
        // the other kinds.
        e->seqno = seqno;
        break;
      }
      default:  // kLinkLocalKeep: seqno and stamp stay
        break;
    }
  }
  if (kind != kLinkLocalKeep || e->stamp == 0) e->stamp = stamp;
  // The entry is taken out and put back under its new cost. Changing the cost in place would break
  // the rising order that the insert functions rely on.
  unlinkEntry(list, e);
  e->cost = cost;
  insertByCost(list, e);
  // A slot of -1 keeps the one known before.
  if (slot != -1) e->slot = slot;
  markLinkChanged(instance, e);
  // A new link starts from the down cost, so adding one that is down leaves the graph as it was,
  // while one at cost 5 changes it. A link that had aged counts as a change even at the same cost.
  return cost != storedCost || storedAged ? kLinkGraphChanged : kLinkEntryChanged;
}

// The seqno passed is 0 because kLinkLocalChange counts on from the stored one. Each call
// therefore makes the link newer, even at an unchanged cost.
int setOwnLink(RouterInstance* instance, int from, int to, zoxqm_u32 cost, int slot) {
  if (from < 0 || to < 0) return kLinkIgnore;
  return updateLinkState(instance, from, to, kLinkLocalChange, 0, cost, linkStateClock(), slot);
}

// Replaces the whole set of a node's exports and keeps exportTable, from subject to nodes, in step
// with it. Going from {a, b} to {b, c} takes the node off a and adds it to c. Returns false when
// the set is the same.
bool setNodeExports(RouterInstance* instance, int node, const std::vector<std::string>& exports) {
  LinkStateDb& db = linkState(instance);
  std::set<std::string> wanted;
  for (const std::string& e : exports) {
    // The size of the set is tested, so duplicates don't use up the limit; the rest of the list is
    // dropped with one report.
    if (wanted.size() >= kMaxExportsPerNode) {
      linkStateDropped(instance, "exported subjects beyond the limit of a node",
                       db.nodeNames[static_cast<size_t>(node)]);
      break;
    }
    wanted.insert(e);
  }
  std::set<std::string>& have = db.nodeExports[static_cast<size_t>(node)];
  if (have == wanted) return false;
  for (const std::string& p : have)
    if (wanted.count(p) == 0) {
      auto it = db.exportTable.find(p);
      if (it != db.exportTable.end()) {
        it->second.erase(node);
        if (it->second.empty()) db.exportTable.erase(it);
      }
    }
  for (const std::string& p : wanted) db.exportTable[p].insert(node);
  // Swapped only now, because the loops above need the old set to find the subjects that went
  // away.
  have.swap(wanted);
  db.sources[static_cast<size_t>(node)]->exportsChanged = true;
  // A border router's zone offers other subjects now.
  if (borderState() != nullptr) {
    brScheduleNameAnnounce(instance, db.nodeNames[static_cast<size_t>(node)]);
    // Another BR of the zone started or stopped importing something.
    brNodeExportsChanged(instance, db.nodeNames[static_cast<size_t>(node)]);
  }
  return true;
}

bool readvertiseSource(RouterInstance* instance, int node,
                       const std::vector<std::string>& exports) {
  if (node < 0) return false;
  LinkStateDb& db = linkState(instance);
  PotentialSource* source = db.sources[static_cast<size_t>(node)];
  // Raised even if the exports are the same: the newer seqno and stamp are what renew the source
  // at the other routers. The return value tells only whether the exports changed.
  ++source->seqno;
  source->stamp = linkStateClock();
  source->valid = true;
  markSourceChanged(instance, source);
  return setNodeExports(instance, node, exports);
}

// Finds a peer's routing entry or makes one, along with the network's entry for the slot. The
// pointer leads into the peer container, so it should not be kept past a later addition or
// removal.
LanPeerRoutes* lanPeer(RouterInstance* instance, zoxqm_u32 slot, const std::string& routerName) {
  LinkStateDb& db = linkState(instance);
  LanRouting& lan = db.lans[slot];
  for (LanPeerRoutes& p : lan.peers)
    if (p.routerName == routerName) return &p;
  // Done before the entry is added, so a refused name leaves no half-filled peer behind.
  const int node = nodeIndex(instance, routerName);
  if (node < 0) return nullptr;
  lan.peers.emplace_back();
  LanPeerRoutes& p = lan.peers.back();
  p.routerName = routerName;
  p.routerNode = node;
  return &p;
}

void removeLanPeer(RouterInstance* instance, zoxqm_u32 slot, const std::string& routerName) {
  LinkStateDb& db = linkState(instance);
  auto it = db.lans.find(slot);
  if (it == db.lans.end()) return;
  auto& peers = it->second.peers;
  peers.erase(std::remove_if(peers.begin(), peers.end(),
                             [&](const LanPeerRoutes& p) { return p.routerName == routerName; }),
              peers.end());
}

void forgetLan(RouterInstance* instance, zoxqm_u32 slot) { linkState(instance).lans.erase(slot); }

const std::vector<RouteResult>* lanPeerRoutes(RouterInstance* instance, zoxqm_u32 slot,
                                              const std::string& routerName) {
  LinkStateDb& db = linkState(instance);
  auto it = db.lans.find(slot);
  if (it == db.lans.end()) return nullptr;
  for (const LanPeerRoutes& p : it->second.peers)
    if (p.routerName == routerName) return &p.routes;
  return nullptr;
}

// Schedules the recomputation of the subscriptions itself when the routes changed, so callers add
// their own only for other reasons.
bool localNetworksChanged(RouterInstance* instance) {
  linkState(instance).lanTableStale = true;
  const bool changed = computeRoutes(instance);
  if (changed) scheduleSubscriptionRecompute(instance);
  return changed;
}

void setLanRefresh(bool (*refresh)(RouterInstance* instance)) { gLanRefresh = refresh; }

// Renews our own entries first, then floods and removes those that reached kMaxAge. The other
// order could age out links that are still ours. Links of ours that are down are not renewed and
// so disappear in time.
void refreshLinkState(RouterInstance* instance) {
  LinkStateDb& db = linkState(instance);
  const zoxqm_i64 now = linkStateClock();
  // Our own links of finite cost, refreshed before anyone ages them.
  std::vector<LinkStateEntry*> own(db.links[0].begin(), db.links[0].end());
  // Walks a copy, because setOwnLink takes entries out of the original list and puts them back.
  for (LinkStateEntry* e : own)
    if (e->cost < kCostDown) (void)setOwnLink(instance, 0, e->to, e->cost, -1);
  // No refresh is installed until the first lanRegisterNode.
  const bool lanRefreshed = gLanRefresh != nullptr && gLanRefresh(instance);
  scheduleLinks(instance, -1, -1, kSendUpdate);
  if (lanRefreshed) schedulePotentialSources(instance, -1, -1, kSendUpdate);

  // Links: the stale ones flooded once more, so that the neighbours age
  // them too, then gone.
  std::vector<LinkStateEntry*> stale;
  for (auto& list : db.links)
    for (LinkStateEntry* e : list)
      if (now - e->stamp > kMaxAge - 1) stale.push_back(e);
  bool routesChanged = false;
  if (!stale.empty()) {
    // Marking comes before removal: it takes the reference that keeps the entry alive for the last
    // flood. The routes are computed after the removal, so that they no longer use the stale
    // links.
    for (LinkStateEntry* e : stale) markLinkChanged(instance, e);
    scheduleLinks(instance, -1, -1, kSendUpdate);
    for (LinkStateEntry* e : stale) removeEntry(db, e);
    routesChanged = computeRoutes(instance);
  }

  // Potential sources: the stale ones flooded, then without exports.
  std::vector<PotentialSource*> staleSources;
  for (PotentialSource* p : db.sources)
    if (p->valid && now - p->stamp > kMaxAge - 1) staleSources.push_back(p);
  if (!staleSources.empty()) {
    for (PotentialSource* p : staleSources) markSourceChanged(instance, p);
    schedulePotentialSources(instance, -1, -1, kSendUpdate);
    for (PotentialSource* p : staleSources) {
      (void)setNodeExports(instance, p->node, {});
      // The source itself stays, with its seqno, so that a later readvertisement counts on from
      // it.
      p->valid = false;
    }
  }
  if (routesChanged || !staleSources.empty()) scheduleSubscriptionRecompute(instance);
}

void stopLinkState(RouterInstance* instance) {
  if (!instance->linkState) return;
  stopTimer(&instance->linkState->linkSender.timer, __FILE__, __LINE__);
  stopTimer(&instance->linkState->sourceSender.timer, __FILE__, __LINE__);
}

// Strikes one slot from everything still waiting to be sent, so that nothing meant for its old
// peer reaches the next. It returns early without a database, as linkState would make one.
void forgetSlotSends(RouterInstance* instance, zoxqm_u32 slot) {
  if (!instance->linkState) return;
  LinkStateDb& db = *instance->linkState;
  auto forget = [&](Sendable* item) {
    // The count goes down only if the bit was set, so an item met both in its list and in a queue
    // is counted once.
    if (item->sendBits.clear(slot)) --item->pending;
  };
  for (auto& list : db.links)
    for (LinkStateEntry* e : list) forget(e);
  for (SendMachine* sm : {&db.linkSender, &db.sourceSender}) {
    for (auto* q : {&sm->thisCycle, &sm->nextCycle})
      for (Sendable* item : *q) forget(item);  // removed entries still queued
    if (slot < sm->mode.size()) sm->mode[slot] = kSendUpdate;
    if (slot < sm->outgoing.size() && sm->outgoing[slot] != nullptr) {
      zoxqmMsg_Destroy(sm->outgoing[slot]);
      // Cleared so that the destructor does not destroy the same message again.
      sm->outgoing[slot] = nullptr;
    }
  }
  for (PotentialSource* p : db.sources) forget(p);
  db.slotNode.erase(slot);
}

void dumpLinkState(RouterInstance* instance) {
  LinkStateDb& db = linkState(instance);
  const zoxqm_i64 now = linkStateClock();
  _zoxqm_derror("Link state:");
  for (auto& list : db.links)
    for (LinkStateEntry* e : list)
      _zoxqm_derror("[%s, %s]: seqno = %d, age = %d, cost = %d.",
                    db.nodeNames[static_cast<size_t>(e->from)].c_str(),
                    db.nodeNames[static_cast<size_t>(e->to)].c_str(), static_cast<int>(e->seqno),
                    static_cast<int>(now - e->stamp), static_cast<int>(e->cost));
}

void dumpPotentialSources(RouterInstance* instance) {
  LinkStateDb& db = linkState(instance);
  const zoxqm_i64 now = linkStateClock();
  _zoxqm_derror("Potential Sources:");
  for (PotentialSource* p : db.sources) {
    // Each node has a source from the start, so those not advertised or aged out are passed over.
    if (!p->valid) continue;
    _zoxqm_derror("%s: seqno = %d, age = %d.", db.nodeNames[static_cast<size_t>(p->node)].c_str(),
                  static_cast<int>(p->seqno), static_cast<int>(now - p->stamp));
    for (const std::string& pattern : db.nodeExports[static_cast<size_t>(p->node)])
      _zoxqm_derror("\t\t%s", pattern.c_str());
  }
}
