// Border subscriptions: received and local interest, the subscription
// check that turns the name paths into what is wanted, and the bsub/bcan
// that go to peers within their tokens.
#include "qmd/router/border_subscriptions.h"

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "libqm/msg/msg.h"
#include "libqm/platform/derror.h"
#include "libqm/subject/subject.h"
#include "qmd/router/border_state.h"
#include "qmd/router/link_state.h"
#include "qmd/router/routed_inbox.h"
#include "qmd/router/router_config.h"
#include "qmd/router/router_seams.h"
#include "qmd/router/router_timers.h"
#include "qmd/router/subject_patterns.h"
#include "qmd/router/subscriptions.h"
#include "zoxqm/msg.h"

namespace {

// Dereferences the border state without a check, so a function that may run without one tests
// borderState() for null before it comes here.
BorderSubs& subs() { return borderState()->subs; }

bool isInbox(const std::string& subject) { return subject.rfind("_INBOX.", 0) == 0; }

// "_INBOX.<x>.BROUTED...": a border-routed inbox.
bool isBorderRoutedInbox(const std::string& subject) {
  // The search starts at 7, the length of "_INBOX.". In "_INBOX.1.BROUTED.2.east" the second dot
  // is at 8, the word fills 9 to 15, and position 16 must be a dot or the end, so an element such
  // as "BROUTEDX" does not count.
  if (!isInbox(subject)) return false;
  const size_t second = subject.find('.', 7);
  return second != std::string::npos && subject.compare(second + 1, 7, "BROUTED") == 0 &&
         (subject.size() == second + 8 || subject[second + 8] == '.');
}

// The destination zone of a border-routed inbox subject
// ("_INBOX.<x>.BROUTED.<n>.<zone of n elements>..."), or "".
std::string routedInboxZone(const std::string& subject) {
  // Splits the subject at its dots. For the last element dot is npos, so the length passed to
  // substr is huge and substr cuts it at the end of the string.
  std::vector<std::string> e;
  size_t start = 0;
  while (true) {
    const size_t dot = subject.find('.', start);
    e.push_back(subject.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // At least five elements are required first, which also keeps e.size() - 4 below from wrapping
  // around.
  if (e.size() < 5 || e[0] != "_INBOX" || e[2] != "BROUTED") return "";
  char* end = nullptr;
  const unsigned long n = strtoul(e[3].c_str(), &end, 10);
  // The count must be a plain number from 1 up to the elements that follow it.
  // "_INBOX.1.BROUTED.2.east.lab.>" has seven elements, so n may be at most 3, and with 2 the zone
  // is "east.lab". With 4 the result is "".
  if (end == e[3].c_str() || *end != '\0' || n == 0 || n > e.size() - 4) return "";
  std::string zone = e[4];
  for (size_t i = 5; i < 4 + n; ++i) zone += "." + e[i];
  // With a count of 1 the zone element may be a bare wildcard, which names no single zone.
  return zone == ">" || zone == "*" ? "" : zone;
}

// Which BR of each zone takes local unicasts to the inbox's zone: the
// first live BR of that zone that asked for the inbox for it.
void localUnicasts(BorderState* b, const BorderSubNode& n) {
  // Rebuilds the entry for this destination from the node's received interest instead of adjusting
  // it, so it can be called after every change. With an empty node, as from releaseNode, it only
  // removes.
  const std::string d = routedInboxZone(n.subject);
  if (d.empty()) return;
  // The old choice goes in all zones first, so a zone whose asking BRs have gone does not keep a
  // way through one of them.
  for (auto& zone : b->zones) zone->localUnicasts.erase(d);
  for (auto& [g, peers] : n.received) {
    auto known = b->zoneNames.find(g);
    if (known == b->zoneNames.end() || known->second->down) continue;
    BorderZone* zone = known->second;
    for (auto& [p, level] : peers) {
      // The interest is filed under the zone name g, but the peer may belong to another zone. Only
      // a live member of zone g itself can take that zone's unicasts.
      if (p->down || p->zone != zone) continue;
      zone->localUnicasts[d] = p;
      if (routerDebug(kBorderDebugTrace))
        routerLog("In zone %s local unicasts to zone %s go through %s.", zone->name.c_str(),
                  d.c_str(), p->name.c_str());
      break;
    }
  }
}

// Subjects with this prefix are left out of the local interest that brLocalListen records.
bool isBd(const std::string& subject) { return subject.rfind("_QMRD.BD.", 0) == 0; }

bool interestLogging() { return routerLogs(kLogInterest); }
bool checkTrace() { return routerDebug(kBorderDebugChecks); }

// Looks up without creating, so a cancel for an unknown subject leaves no empty node behind.
BorderSubNode* findNode(const std::string& subject) {
  auto it = subs().nodes.find(subject);
  return it == subs().nodes.end() ? nullptr : it->second.get();
}

// Creates the node on first use. A caller that may leave it empty follows up with releaseNode.
BorderSubNode* nodeFor(const std::string& subject) {
  auto& slot = subs().nodes[subject];
  if (slot == nullptr) {
    slot = std::make_unique<BorderSubNode>();
    slot->subject = subject;
  }
  return slot.get();
}

void localUnicasts(BorderState* b, const BorderSubNode& n);

// What was sent counts as content too. After the last bcan, received is empty but sent is not, so
// the node lives until its check has reconciled against an empty wanted set and queued the
// cancels.
bool emptyNode(const BorderSubNode& n) {
  return n.received.empty() && n.sent.empty() && n.importer.empty() && n.localInstances.empty() &&
         n.listeners.empty();
}

// Frees the node when nothing is left in it.
void releaseNode(const std::string& subject) {
  // Any pointer to the node is dead after this call if the node was empty, so callers mark the
  // node changed before they release it, not after. The subject passed in must not be the node's
  // own string.
  BorderSubNode* n = findNode(subject);
  if (n == nullptr || !emptyNode(*n)) return;
  // Nobody asks for the inbox any more: no way of local unicasts to its
  // zone is left.
  if (isBorderRoutedInbox(subject)) localUnicasts(borderState(), *n);
  subs().changed.erase(subject);
  subs().nodes.erase(subject);
}

// A changed-subscriptions check already scheduled takes the node on its
// walk with its timer running on: scheduling it again would restart the
// timer with its first delay, and interest that keeps coming would hold
// the check back until it stopped.
void markChanged(BorderSubNode* n, int caller) {
  n->changed = true;
  subs().changed.insert(n->subject);
  if (!borderState()->checks[1].scheduled) brScheduleCheck(1, caller);
}

// Removes one peer's entry for a zone, and the zone with its last peer. The empty() tests and the
// count(zone) tests on received elsewhere rely on no zone being left with an empty map.
void eraseLevel(BorderLevels& levels, const std::string& zone, BorderPeer* peer) {
  auto z = levels.find(zone);
  if (z == levels.end()) return;
  for (auto it = z->second.begin(); it != z->second.end(); ++it)
    if (it->first.get() == peer) {
      z->second.erase(it);
      break;
    }
  if (z->second.empty()) levels.erase(z);
}

// Builds a bsub or bcan for exactly one zone and one subject, so each message carries a token
// count (fctk) of 1 and sendSubscriptions can count one per message. The caller destroys the
// result, and gets null if a step failed.
zoxqmMsg subscriptionMessage(bool subscribe, const std::string& zone, const std::string& subject) {
  zoxqmMsg m = nullptr, zones = nullptr, subjects = nullptr;
  // Each step runs only while the status is still OK, so a failure falls through to the common
  // cleanup below, where the pointers that were never set are still null.
  zoxqm_status s = zoxqmMsg_Create(&m);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddStringEx(m, "rtype", subscribe ? "bsub" : "bcan", 0);
  if (s == ZOXQM_OK) s = zoxqmMsg_Create(&zones);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddStringEx(zones, nullptr, zone.c_str(), 0);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddMsgEx(m, "srcl", zones, 0);
  if (s == ZOXQM_OK) s = zoxqmMsg_Create(&subjects);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddStringAsSubjectEx(subjects, nullptr, subject.c_str(), 0);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddMsgEx(m, "subl", subjects, 0);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddU32Ex(m, "fctk", 1, 0);
  if (zones != nullptr) zoxqmMsg_Destroy(zones);
  if (subjects != nullptr) zoxqmMsg_Destroy(subjects);
  if (s == ZOXQM_OK) return m;
  routerLog("%s:%d: %s.", __FILE__, __LINE__, zoxqmStatus_GetText(s));
  if (m != nullptr) zoxqmMsg_Destroy(m);
  return nullptr;
}

// Sends what the peer's tokens allow: cancels first.
void sendSubscriptions(BorderPeer* peer) {
  BorderSubs& s = subs();
  while (peer->unackedSubscriptions < kSubscriptionSendLimit && !peer->down) {
    // The choice is made anew for every subject: the subscriptions in queue 1 are reached only
    // once queue 0 holds no cancels. With both empty, op is -1 and the loop ends.
    const int op = !peer->pendingSubs[0].empty() ? 0 : !peer->pendingSubs[1].empty() ? 1 : -1;
    if (op < 0) break;
    auto entry = peer->pendingSubs[op].begin();
    while (!entry->second.empty() && peer->unackedSubscriptions < kSubscriptionSendLimit) {
      const std::string zone = *entry->second.begin();
      // The zone leaves the queue before the message is built, so every pass shortens the queue
      // and the loop ends even when building fails.
      entry->second.erase(entry->second.begin());
      zoxqmMsg m = subscriptionMessage(op == 1, zone, entry->first);
      if (m == nullptr) continue;
      brSend(peer, m, false);
      ++peer->unackedSubscriptions;
      zoxqmMsg_Destroy(m);
    }
    // The inner loop may also have stopped for lack of tokens. Then the subject stays queued with
    // its remaining zones until brSubTokensBack resumes the sending.
    if (entry->second.empty()) peer->pendingSubs[op].erase(entry);
  }
  // pendingPeers lists just the peers with something queued. A peer that ran out of tokens stays
  // in it, while a peer that is down leaves it whatever its queues hold.
  if ((peer->pendingSubs[0].empty() && peer->pendingSubs[1].empty()) || peer->down)
    s.pendingPeers.erase(peer);
}

// Subscribing (or cancelling) the node's subject for origin zone O with
// peer Q at a level.
void subscribeOrCancel(const BorderSubNode& n, bool subscribe, const std::string& origin,
                       const std::shared_ptr<BorderPeer>& q, zoxqm_u32 level) {
  // A peer that is down, or whose zone is, gets nothing queued.
  if (q->down || q->zone == nullptr || q->zone->down) return;
  const char* what = subscribe ? "subscription" : "cancel";
  if (interestLogging() && !isInbox(n.subject)) {
    if (level <= 1)
      routerLog("Sending %s for [%s] to local zone %s.", what, n.subject.c_str(), origin.c_str());
    else
      routerLog("Sending %s for [%s] to border router %s for zone %s.", what, n.subject.c_str(),
                q->name.c_str(), origin.c_str());
  }
  // At level 0 or 1 no message is sent. For an adjacent origin zone the interest is set in the
  // zone's instances by reconcile, so only the trace is written here.
  if (level <= 1) {
    if (checkTrace())
      routerLog("sending %s for subject %s to local zone %s.",
                subscribe ? "subscription" : "cancellation", n.subject.c_str(), origin.c_str());
    return;
  }
  if (checkTrace())
    routerLog("sending %s for subject %s to remote zone %s through %s.",
              subscribe ? "subscription" : "cancellation", n.subject.c_str(), origin.c_str(),
              q->name.c_str());
  // Index 0 holds cancels and 1 subscriptions, so this is the queue that the new request would
  // undo. If a cancel for zone "east" still waits and a subscription for it arrives, the peer
  // still holds the old subscription and needs neither message.
  auto& opposite = q->pendingSubs[subscribe ? 0 : 1];
  auto pending = opposite.find(n.subject);
  if (pending != opposite.end() && pending->second.erase(origin) != 0) {
    // Queued the other way and not yet sent: both vanish.
    if (pending->second.empty()) opposite.erase(pending);
    return;
  }
  // The queue is a set of zones per subject, so a repeated request adds no second message. Sending
  // is tried at once and stops by itself when the tokens are used up.
  q->pendingSubs[subscribe ? 1 : 0][n.subject].insert(origin);
  subs().pendingPeers[q.get()] = q;
  sendSubscriptions(q.get());
}

// Local interest of slot 1 in one interface instance.
void instanceInterest(BorderSubNode* n, RouterInstance* instance, const std::string& name,
                      bool add) {
  if (checkTrace())
    routerLog("sending %s for subject %s to instance %p.", add ? "subscription" : "cancel",
              n->subject.c_str(), static_cast<void*>(instance));
  // The engine's current instance is switched for the call and put back afterwards, because this
  // may run while another instance is the current one.
  RouterManager* m = routerManager();
  RouterInstance* saved = m->current;
  m->current = instance;
  (void)setLocalInterest(instance, n->subject, add, 1, 1, 0);
  m->current = saved;
  if (add)
    n->localInstances.insert(name);
  else
    n->localInstances.erase(name);
}

// Brings what was sent into line with what is wanted by sending only the differences, the cancels
// before the subscriptions. An entry counts as unchanged only if origin, peer and level all agree.
void reconcile(BorderSubNode* n, const BorderLevels& wanted) {
  for (auto& [origin, peers] : n->sent)
    for (auto& [q, level] : peers) {
      auto w = wanted.find(origin);
      const zoxqm_u32* now = nullptr;
      if (w != wanted.end())
        if (auto p = w->second.find(q); p != w->second.end()) now = &p->second;
      // A changed level is a cancel here and a subscription below. Going from 2 to 3, the two
      // annul each other if the cancel is still queued, and otherwise go out as bcan and bsub.
      // Going from 1 to 2, the cancel sends nothing and only the bsub goes out.
      if (now == nullptr || *now != level) subscribeOrCancel(*n, false, origin, q, level);
    }
  for (auto& [origin, peers] : wanted)
    for (auto& [q, level] : peers) {
      auto s = n->sent.find(origin);
      const zoxqm_u32* was = nullptr;
      if (s != n->sent.end())
        if (auto p = s->second.find(q); p != s->second.end()) was = &p->second;
      if (was == nullptr || *was != level) subscribeOrCancel(*n, true, origin, q, level);
    }
  // Recorded at once, although some messages may still wait for tokens. The queues hold that
  // remainder, so the next check does not ask for it again.
  n->sent = wanted;
  // Level 1: the origin zone is adjacent, and its instances carry the
  // interest as local interest of the internal interface.
  std::set<BorderZone*> marked;
  if (!isInbox(n->subject))
    for (auto& [origin, peers] : wanted)
      for (auto& [q, level] : peers)
        if (level == 1 && q->zone != nullptr) marked.insert(q->zone);
  BorderState* b = borderState();
  std::set<std::string> live;
  for (auto& zone : b->zones) {
    // A zone that is down wants nothing, so interest still set in its instances is withdrawn in
    // this same pass.
    const bool want = !zone->down && marked.count(zone.get()) != 0;
    for (RouterInstance* instance : zone->instances) {
      BorderInterface* iface = borderInterfaceOf(instance);
      if (iface == nullptr) continue;
      // Instances are remembered by name rather than by pointer, so an entry can outlive its
      // instance without dangling. Names not met in this walk are dropped below, and a later
      // instance of the same name then gets the interest afresh.
      live.insert(iface->instanceName);
      const bool has = n->localInstances.count(iface->instanceName) != 0;
      if (want != has) instanceInterest(n, instance, iface->instanceName, want);
    }
  }
  // Instances that went with their zones.
  for (auto it = n->localInstances.begin(); it != n->localInstances.end();)
    it = live.count(*it) != 0 ? std::next(it) : n->localInstances.erase(it);
  if (!checkTrace()) return;
  if (wanted.empty() && n->localInstances.empty())
    routerLog("1: Subject [%s]: nothing sent.", n->subject.c_str());
  for (auto& [origin, peers] : wanted)
    for (auto& [q, level] : peers)
      routerLog("1: Subject [%s]: sent for zone %s through %s.", n->subject.c_str(), origin.c_str(),
                q->name.c_str());
  for (const std::string& name : n->localInstances)
    routerLog("1: Subject [%s]: sent to instance %s.", n->subject.c_str(), name.c_str());
}

// The best path that BR q announced for origin O and a subject that the
// path's subject covers, or NULL.
const PathNode* announcedBy(const BorderPeer* q, const std::string& origin,
                            const std::string& pathSubject) {
  // Looks at each subject the BR announced for the origin, takes the front node of each that
  // pathSubject covers, and keeps the one that comparePaths ranks first. Null means the BR does
  // not compete for this origin.
  auto o = q->namePaths.find(origin);
  if (o == q->namePaths.end()) return nullptr;
  const PathNode* best = nullptr;
  for (auto& [subject, nodes] : o->second) {
    if (nodes.empty() || !subjectPatternMatches(pathSubject, subject)) continue;
    const PathNode* candidate = nodes.front();
    if (best == nullptr ||
        comparePaths(*candidate->rec, candidate->peer.get(), *best->rec, best->peer.get()) < 0)
      best = candidate;
  }
  return best;
}

// Whether `node` of the zone's link state exports `subject` now.
bool exportsNow(BorderZone* zone, const std::string& node, const std::string& subject) {
  // Reads the link state of the zone's first instance only, which is why brNodeExportsChanged
  // reacts to that instance alone.
  if (zone->instances.empty()) return false;
  const LinkStateDb& db = linkState(zone->instances.front());
  auto it = db.nodeIndex.find(node);
  // The index may name a node for which no export set exists yet. That counts as exporting
  // nothing.
  if (it == db.nodeIndex.end() || static_cast<size_t>(it->second) >= db.nodeExports.size())
    return false;
  return db.nodeExports[static_cast<size_t>(it->second)].count(subject) != 0;
}

// Whether no BR of the zone imports the path's subject better than the
// own BR; the better ones are logged.
bool bestImporter(BorderZone* zone, const std::string& subject, const std::string& origin,
                  const ZonePath& path) {
  // Goes through all BRs of the zone even after one has won, so the trace names every competitor.
  // The answer depends on the present exports and announcements and must be asked again when they
  // change.
  const bool trace = routerDebug(kBorderDebugTrace) || checkTrace();
  const char* prefix = routerDebug(kBorderDebugTrace) ? "P" : "1";
  bool best = true;
  const PathRec& ours = *path.rec;
  // Another BR that brings the subject into the zone now gives it up
  // first (its export goes, which re-checks here): taking it before
  // would bring the data into the zone twice.
  const bool importing = zone->importing.count(ours.subject) != 0;
  for (auto& [name, q] : zone->peersByName) {
    if (q->down || !q->guidKnown) continue;
    if (!importing && exportsNow(zone, q->name, ours.subject)) {
      best = false;
      if (trace)
        routerLog("%s: Subject [%s]: %s imports into %s from %s.", prefix, subject.c_str(),
                  q->name.c_str(), zone->name.c_str(), origin.c_str());
      continue;
    }
    // Until the own path has been sent to Q, Q cannot know that this BR
    // may import it better, and may import it itself (its own path to
    // this BR can wait out the hold-off after a withdrawal): taking it
    // now could bring the data into the zone twice. The send re-checks.
    if (q->pathQueues[kNamePath].announced.count(ours.key) == 0) {
      best = false;
      continue;
    }
    const PathNode* theirs = announcedBy(q.get(), origin, path.rec->subject);
    if (theirs == nullptr) continue;
    const PathRec& t = *theirs->rec;
    // Both lists name the zones before this one: of equal length they
    // tie, and the preferred BR wins.
    const bool better =
        t.priority > ours.priority ||
        (t.priority == ours.priority &&
         (t.list.size() < ours.list.size() || (t.list.size() == ours.list.size() && q->preferred)));
    if (!better) continue;
    best = false;
    if (trace)
      routerLog("%s: Subject [%s]: %s is better importer in %s from %s.", prefix, subject.c_str(),
                q->name.c_str(), zone->name.c_str(), origin.c_str());
  }
  if (best && trace)
    routerLog("%s: Subject [%s]: best importer in %s from %s.", prefix, subject.c_str(),
              zone->name.c_str(), origin.c_str());
  return best;
}

// The export of `subject` on the internal interface of the zone's first
// instance: kept in memory only, as the zone's instances are.
void setInternalExport(BorderZone* zone, const std::string& subject, bool add) {
  if (zone->instances.empty()) return;
  // zone->importing mirrors what this function has exported, so a repeated call with the same
  // answer ends here and does not run applyLocalTopics again.
  if ((zone->importing.count(subject) != 0) == add) return;
  RouterInstance* first = zone->instances.front();
  if (first->slots.size() < 2) return;
  // Slot 1 is the internal interface. Its exports are a vector, with exportAt giving each
  // subject's position in it, and the two must change together.
  PeerSlot& slot = first->slots[1];
  auto at = slot.exportAt.find(subject);
  if (add && at == slot.exportAt.end()) {
    slot.exportAt[subject] = slot.exports.size();
    slot.exports.push_back(subject);
  } else if (!add && at != slot.exportAt.end()) {
    const size_t pos = at->second;
    slot.exportAt.erase(at);
    // The last subject fills the gap, so removal moves only one entry. Taking "a" from {a, b, c}
    // gives {c, b}, and the position of "c" becomes 0. If the removed subject is already last,
    // there is nothing to move.
    if (pos + 1 != slot.exports.size()) {
      std::swap(slot.exports[pos], slot.exports.back());
      slot.exportAt[slot.exports[pos]] = pos;
    }
    slot.exports.pop_back();
  }
  if (add)
    zone->importing.insert(subject);
  else
    zone->importing.erase(subject);
  RouterManager* m = routerManager();
  RouterInstance* saved = m->current;
  m->current = first;
  // While the router is idle only the tables change. Otherwise the topics are applied with the
  // first instance as the current one.
  if (!routerIdle()) applyLocalTopics(first, 1);
  m->current = saved;
}

// Calls f with the front path of every pattern that overlaps the subject, origin by origin. One
// origin can therefore come up several times, once for each overlapping pattern.
template <typename F>
void eachMatchingEntry(BorderZone* zone, const std::string& subject, F f) {
  for (auto& [origin, subjects] : zone->namePaths)
    for (auto& [pattern, entries] : subjects) {
      // Interest broader than a path ("east.>" where only "east.news.>"
      // crossed) wants what lies inside it; acceptance keeps the rest out.
      if (entries.empty() || !subjectPatternsIntersect(pattern, subject)) continue;
      const ZonePath& best = entries.front();
      if (best.node->peer->zone == zone) continue;  // the zone's own
      f(origin, best);
    }
}

}  // namespace

void brReceiveSubscriptions(BorderZone* zone, const std::shared_ptr<BorderPeer>& peer, zoxqmMsg m,
                            bool subscribe) {
  (void)zone;
  zoxqmMsg zoneList = borderMsgField(m, "srcl");
  zoxqmMsg subjectList = borderMsgField(m, "subl");
  if (zoneList == nullptr || subjectList == nullptr) return;
  std::vector<std::string> zones;
  bool tooMany = false;
  // The zones are collected before any subject is touched, so a list over the bound drops the
  // whole message and no part of it takes effect.
  eachUnnamedField(zoneList, [&](const zoxqmMsgField& f) {
    if (f.type != ZOXQMMSG_TYPE_STRING || f.data.str == nullptr || f.data.str[0] == '\0') return;
    if (zones.size() >= kSubscriptionZoneBound)
      tooMany = true;
    else
      zones.emplace_back(f.data.str);
  });
  if (tooMany) {
    routerInputLog(("subscriptions from " + peer->name).c_str(),
                   "A %s from %s lists more than %zu zones: dropped.", subscribe ? "bsub" : "bcan",
                   peer->name.c_str(), kSubscriptionZoneBound);
    return;
  }
  if (zones.empty()) return;
  eachUnnamedField(subjectList, [&](const zoxqmMsgField& f) {
    if (f.type != ZOXQMMSG_TYPE_SUBJECT || f.data.buf == nullptr) return;
    char text[512];
    // A subject that cannot be written as text into this buffer is skipped, and the rest of the
    // list is still handled.
    if (_zoxqmSubject_ToString(text, sizeof text, static_cast<const zoxqm_u8*>(f.data.buf)) ==
        nullptr)
      return;
    const std::string subject = text;
    BorderSubNode* n = subscribe ? nodeFor(subject) : findNode(subject);
    if (n == nullptr) return;
    // Every zone is combined with every subject: two zones and three subjects change up to six
    // entries. Interest from a peer is stored at level 1, that of local zones at level 0.
    for (const std::string& z : zones) {
      if (subscribe)
        n->received[z][peer] = 1;
      else
        eraseLevel(n->received, z, peer.get());
      if (interestLogging() && !isInbox(subject))
        routerLog("Received %s for [%s] from border router %s for zone %s.",
                  subscribe ? "subscription" : "cancel", text, peer->name.c_str(), z.c_str());
    }
    markChanged(n, 50);
    releaseNode(subject);
  });
}

void brLocalListen(RouterInstance* instance, bool add, const char* subject) {
  BorderState* b = borderState();
  BorderZone* zone = borderZoneOf(instance);
  if (b == nullptr || zone == nullptr || zone->down || subject == nullptr || subject[0] == '\0' ||
      isBd(subject))
    return;
  // The engine announces the first subscription of the internal
  // interface as a source and its last cancel: each instance of the zone
  // counts as one source.
  BorderSubNode* n = add ? nodeFor(subject) : findNode(subject);
  if (n == nullptr) return;
  // This creates the zone's set even for a cancel that matches nothing. The erase after the
  // comparison removes it again, so an empty set does not keep the node alive.
  auto& listeners = n->listeners[zone];
  const bool had = !listeners.empty();
  if (add)
    listeners.insert(instance);
  else
    listeners.erase(instance);
  const bool has = !listeners.empty();
  if (!has) n->listeners.erase(zone);
  // Only the first listener and the last cancel change the interest. With instances A and B
  // listening, a cancel from A leaves the zone interested and schedules no check. The cancel from
  // B removes the entry.
  if (had != has) {
    if (interestLogging() && !isInbox(subject))
      routerLog("Received %s for [%s] from local zone %s.", has ? "subscription" : "cancel",
                subject, zone->name.c_str());
    if (has)
      n->received[zone->localName][zone->self] = 0;
    else
      eraseLevel(n->received, zone->localName, zone->self.get());
    markChanged(n, 51);
  }
  releaseNode(subject);
}

// Recomputes from scratch which zones and peers the subject needs, then lets reconcile send the
// differences. The subject must be a string of the caller's own, since both the changed set and
// the node may lose theirs here.
void brSubCheck(const std::string& subject) {
  BorderState* b = borderState();
  BorderSubNode* n = findNode(subject);
  if (b == nullptr || n == nullptr) return;
  // Cleared before the work starts, so a mark set while the check runs is kept for another check.
  n->changed = false;
  subs().changed.erase(subject);
  const bool trace = checkTrace();
  if (trace) routerLog("1: Subject [%s]. Performing subscription check:", subject.c_str());
  // Entries of BRs that are down go.
  for (auto z = n->received.begin(); z != n->received.end();) {
    for (auto p = z->second.begin(); p != z->second.end();) {
      const bool dead = p->first->down;
      if (trace)
        routerLog(dead ? "1: Subject [%s]: removed subscription for %s from dead BR %s."
                       : "1: Subject [%s]: received subscription for %s from %s.",
                  subject.c_str(), z->first.c_str(), p->first->name.c_str());
      p = dead ? z->second.erase(p) : std::next(p);
    }
    z = z->second.empty() ? n->received.erase(z) : std::next(z);
  }
  BorderLevels wanted, importer;
  const bool routedInbox = isBorderRoutedInbox(subject);
  for (auto& zone : b->zones) {
    if (zone->down) continue;
    BorderZone* z = zone.get();
    // Two sources of interest count for each zone: local, when the zone's own name is in received,
    // and remote, when a live BR in this zone asked for the origin of a path.
    const bool local = n->received.count(z->localName) != 0;
    if (local && trace)
      routerLog("1: Subject [%s]: received subscription from zone %s.", subject.c_str(),
                z->name.c_str());
    eachMatchingEntry(z, subject, [&](const std::string& origin, const ZonePath& best) {
      bool remote = false;
      if (auto r = n->received.find(origin); r != n->received.end())
        for (auto& [p, level] : r->second)
          if (p->zone == z && !p->down) remote = true;
      if (local) {
        // Local interest is served by only one BR of the zone, to keep the data from coming in
        // twice. Inboxes skip that contest. If another BR is better, the path is still wanted when
        // a BR here asked for it explicitly.
        if (isInbox(subject) || bestImporter(z, subject, origin, best))
          importer[origin][z->self] = 0;
        else if (!remote)
          return;
      }
      if (!local && !remote) return;
      const std::shared_ptr<BorderPeer> q = best.node->peer;
      // The level is the number of zones in the path's list. At 2 or more a message goes to q. At
      // 1 the origin is adjacent, and the path counts only if q is its zone's dr.
      const zoxqm_u32 level = static_cast<zoxqm_u32>(best.rec->list.size());
      if (level >= 2 || (q->zone != nullptr && q->zone->dr == q)) wanted[origin][q] = level;
      // Once the inbox's destination zone is the one q is in, every live BR there with a known
      // guid is asked, not just q. Level 2 is forced because at level 1 reconcile sends no message
      // and does nothing in the instances for inboxes.
      if (routedInbox && q->zone != nullptr && origin == q->zone->name)
        for (auto& [name, other] : q->zone->peersByName)
          if (!other->down && other->guidKnown) wanted[origin][other] = 2;
    });
  }
  reconcile(n, wanted);
  n->importer = importer;
  // Runs after the dead BRs have been removed above, so the choice rests on what is left. It must
  // come before releaseNode, which may free the node.
  if (routedInbox) localUnicasts(b, *n);
  releaseNode(subject);
}

// Decides whether this BR exports the subject into the zone: yes if it is the best importer from
// at least one origin. The subject is looked up exactly as the paths name it, not as a pattern.
void brImporterCheck(BorderZone* zone, const std::string& subject) {
  if (zone == nullptr || zone->down || isInbox(subject)) return;
  bool offer = false, any = false;
  for (auto& [origin, subjects] : zone->namePaths) {
    auto it = subjects.find(subject);
    if (it == subjects.end() || it->second.empty()) continue;
    any = true;
    const ZonePath& best = it->second.front();
    if (best.node->peer->zone == zone) continue;
    if (bestImporter(zone, subject, origin, best)) offer = true;
  }
  if (!any && zone->importing.count(subject) != 0 &&
      (routerDebug(kBorderDebugTrace) || checkTrace()))
    routerLog("mismatch between export list and routing table.");
  // Also called when no path is left. Offer is then false and an export made earlier is withdrawn.
  setInternalExport(zone, subject, offer);
}

namespace {

void onImporterTimer(void* closure) {
  BorderZone* zone = static_cast<BorderZone*>(closure);
  stopTimer(&zone->importerTimer, __FILE__, __LINE__);
  if (zone->down) return;
  // Starts from a copy of the current exports, since brImporterCheck changes that set, and adds
  // the subjects of all paths. Without the first part, an export whose path has vanished would not
  // be looked at again.
  std::set<std::string> subjects = zone->importing;
  for (auto& [origin, table] : zone->namePaths)
    for (auto& [subject, entries] : table) subjects.insert(subject);
  for (const std::string& subject : subjects) brImporterCheck(zone, subject);
  // Collected first because brSubCheck can free nodes, which would break a walk over the map. Only
  // local interest depends on the best importer, so other subjects are left out.
  std::vector<std::string> local;
  for (auto& [subject, n] : subs().nodes)
    if (n->received.count(zone->localName) != 0) local.push_back(subject);
  // These follow the exports on purpose: bestImporter reads zone->importing, so the subscription
  // checks should see the exports as just settled.
  for (const std::string& subject : local) brSubCheck(subject);
}

}  // namespace

void brImporterRecheck(BorderZone* zone) {
  // A timer that is already running serves later requests too, so a burst of changes leads to one
  // recheck.
  if (borderState() == nullptr || zone == nullptr || zone->down || zone->importerTimer != nullptr)
    return;
  // Soon, not here: the caller may be inside the engine's own tables.
  startBorderTimer(&zone->importerTimer, onImporterTimer, zone, 0.1, __FILE__, __LINE__);
}

void brNodeExportsChanged(RouterInstance* instance, const std::string& node) {
  BorderZone* zone = borderZoneOf(instance);
  // Only the first instance counts, since exportsNow reads its link state, and only nodes that are
  // known BRs of the zone can compete for an import.
  if (zone == nullptr || zone->down || zone->instances.empty() ||
      zone->instances.front() != instance || zone->peersByName.count(node) == 0)
    return;
  brImporterRecheck(zone);
}

void brZoneExportsCheck() {
  BorderState* b = borderState();
  if (b == nullptr) return;
  for (auto& zone : b->zones) {
    if (zone->down) continue;
    // The same set of subjects as in onImporterTimer, but checked at once for every zone and
    // without the subscription checks.
    std::set<std::string> subjects = zone->importing;
    for (auto& [origin, table] : zone->namePaths)
      for (auto& [subject, entries] : table) subjects.insert(subject);
    for (const std::string& subject : subjects) brImporterCheck(zone.get(), subject);
  }
}

// Does one subject per call, so the caller can spread a check over time. False means that nothing
// is left: for kind 1 the changed set is empty, for the full walk the end is reached.
bool brSubCheckStep(int kind) {
  BorderSubs& s = subs();
  if (kind == 1) {
    if (s.changed.empty()) return false;
    // A copy: the check takes the subject out of the changed set.
    const std::string subject = *s.changed.begin();
    brSubCheck(subject);
    return true;
  }
  // The search is for the first subject after the cursor, so it works even if the cursor's node
  // has been freed. With "a", "b" and "c" and the cursor at "b", "c" is next whether or not "b"
  // still exists.
  auto it = s.cursor.empty() ? s.nodes.begin() : s.nodes.upper_bound(s.cursor);
  if (it == s.nodes.end()) return false;
  s.cursor = it->first;
  // The cursor is the subject, not the node: the check may free it.
  const std::string subject = it->first;
  brSubCheck(subject);
  return true;
}

void brRestartSubWalk(int kind) {
  // Only the full walk has a position to reset. Kind 1 takes whatever is in the changed set.
  if (kind == 0 && borderState() != nullptr) subs().cursor.clear();
}

// Resumes a send that stopped at the limit. The count of unacknowledged messages must be lowered
// before this call, or nothing goes out.
void brSubTokensBack(BorderPeer* peer) {
  if (!peer->down) sendSubscriptions(peer);
}

// Nodes that lost entries: freed when nothing is left in them, otherwise
// marked changed for the next check (reason for the trace).
static void settleTouched(const std::vector<std::string>& touched, int reason) {
  for (const std::string& subject : touched) {
    BorderSubNode* n = findNode(subject);
    if (n == nullptr) continue;
    if (emptyNode(*n))
      releaseNode(subject);
    else
      markChanged(n, reason);
  }
}

// Removes every trace of the peer without sending it anything. References to the peer are dropped
// along the way, so the caller must hold one of its own.
void brForgetPeerSubscriptions(BorderPeer* peer) {
  BorderState* b = borderState();
  if (b == nullptr) return;
  peer->pendingSubs[0].clear();
  peer->pendingSubs[1].clear();
  if (peer->zone != nullptr)
    for (auto it = peer->zone->localUnicasts.begin(); it != peer->zone->localUnicasts.end();)
      it = it->second.get() == peer ? peer->zone->localUnicasts.erase(it) : std::next(it);
  subs().pendingPeers.erase(peer);
  // Settling waits until the walk is over, because it may free nodes of the map being walked.
  std::vector<std::string> touched;
  for (auto& [subject, n] : subs().nodes) {
    bool had = false;
    for (BorderLevels* levels : {&n->received, &n->sent, &n->importer})
      for (auto z = levels->begin(); z != levels->end();) {
        for (auto p = z->second.begin(); p != z->second.end();)
          if (p->first.get() == peer) {
            p = z->second.erase(p);
            had = true;
          } else {
            ++p;
          }
        // A zone that lost its last peer goes too, as in eraseLevel, so emptyNode can recognise a
        // node with nothing left.
        z = z->second.empty() ? levels->erase(z) : std::next(z);
      }
    if (had) touched.push_back(subject);
  }
  settleTouched(touched, 52);
}

void brForgetZoneSubscriptions(BorderZone* zone) {
  BorderState* b = borderState();
  if (b == nullptr) return;
  std::set<std::string> names;
  for (RouterInstance* instance : zone->instances)
    if (BorderInterface* iface = borderInterfaceOf(instance); iface != nullptr)
      names.insert(iface->instanceName);
  brForgetPeerSubscriptions(zone->self.get());
  std::vector<std::string> touched;
  for (auto& [subject, n] : subs().nodes) {
    bool had = n->listeners.erase(zone) != 0;
    // The erase stands before "|| had" because the operator skips its right side once the left is
    // true. The other way round, an earlier hit would leave the entry in place.
    had = n->received.erase(zone->localName) != 0 || had;
    for (const std::string& name : names) had = n->localInstances.erase(name) != 0 || had;
    if (had) touched.push_back(subject);
  }
  settleTouched(touched, 53);
  // Only the record is cleared; the exports in the instance's slot are not touched here.
  zone->importing.clear();
}

void brZoneInboxInterest(BorderZone* zone, bool add) {
  if (borderState() == nullptr || zone == nullptr || zone->self == nullptr) return;
  // For zone "east.lab" this gives "_INBOX.1.BROUTED.2.east.lab.>", the form that routedInboxZone
  // takes apart again. The element count is needed there to tell where the zone name ends.
  const std::string subject =
      "_INBOX.1.BROUTED." + std::to_string(countElements(zone->name)) + "." + zone->name + ".>";
  BorderSubNode* n = add ? nodeFor(subject) : findNode(subject);
  if (n == nullptr) return;
  // Entered at level 0 under the zone's own BR, just as brLocalListen does for a real listener, so
  // the check treats it as local interest of the zone.
  if (add)
    n->received[zone->localName][zone->self] = 0;
  else
    eraseLevel(n->received, zone->localName, zone->self.get());
  markChanged(n, 54);
  releaseNode(subject);
}

void brDumpSubscriptions(const std::string& pattern) {
  BorderState* b = borderState();
  if (b == nullptr) return;
  _zoxqm_derror("Subscription State for %s:", pattern.c_str());
  for (auto& [subject, n] : subs().nodes) {
    // Only subjects that the pattern covers are printed. The lines show the stored state, so
    // importer and sent are as the last check left them.
    if (!subjectPatternMatches(pattern, subject)) continue;
    const char* s = subject.c_str();
    for (auto& [zone, peers] : n->received)
      for (auto& [p, level] : peers)
        _zoxqm_derror("1: Subject [%s]: received subscription for %s from %s.", s, zone.c_str(),
                      p->name.c_str());
    for (auto& [origin, peers] : n->importer)
      for (auto& [p, level] : peers)
        _zoxqm_derror("1: Subject [%s]: best importer in %s from %s.", s,
                      p->zone != nullptr ? p->zone->name.c_str() : "", origin.c_str());
    for (auto& [origin, peers] : n->sent)
      for (auto& [p, level] : peers)
        _zoxqm_derror("1: Subject [%s]: sent subscription for %s through %s.", s, origin.c_str(),
                      p->name.c_str());
    for (const std::string& name : n->localInstances)
      _zoxqm_derror("1: Subject [%s]: sent subscription to instance %s.", s, name.c_str());
  }
}
