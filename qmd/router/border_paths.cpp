// Guid paths and name paths: receiving them, the path checks' step for
// one node, and the DR's own announcements.
#include "qmd/router/border_paths.h"

#include <string.h>

#include <algorithm>

#include "libqm/subject/subject.h"
#include "qmd/process/options.h"
#include "qmd/router/border_state.h"
#include "qmd/router/link_state.h"
#include "qmd/router/router_timers.h"
#include "qmd/router/subject_patterns.h"

namespace {

const char* kindText(int kind) { return kind == kNamePath ? "name" : "guid"; }

// With a start position of 0, rfind can match only at the very beginning, so this is a prefix test
// that does not search the rest of the text.
bool isInboxSubject(const std::string& subject) { return subject.rfind("_INBOX.", 0) == 0; }

bool isBdPattern(const std::string& subject) { return subject.rfind("_QMRD.BD.1.", 0) == 0; }

// "[%llu %llu]" halves of a guid text.
std::string guidHalves(const std::string& text) {
  // A text that does not parse is shown as "[0 0]", so a trace line is still written for it.
  BorderGuid g;
  if (!guidFromText(text.c_str(), &g)) return "[0 0]";
  char buf[64];
  snprintf(buf, sizeof buf, "[%llu %llu]", static_cast<unsigned long long>(g.high),
           static_cast<unsigned long long>(g.low));
  return buf;
}

// The origin shown in traces: the first list element, with "(context)".
std::string originText(const PathRec& rec) {
  std::string out = rec.list.empty() ? "" : rec.list.front();
  if (!rec.context.empty()) out += "(" + rec.context + ")";
  return out;
}

std::string guidTrace(const PathRec& rec) {
  std::string name = rec.name;
  if (!rec.context.empty()) name += "(" + rec.context + ")";
  return name;
}

BorderPaths& paths() { return borderState()->paths; }

// Lengths are capped at 256, so a list of 300 elements sorts in the same place as one of 256.
// deleteNode computes this key again to find the node in byLength, which works because a record
// never changes after it is made.
size_t lengthKey(const PathRec& rec) { return std::min(rec.list.size(), kPathListBound + 1); }

// The changed check of the node's stage, with the refusals of the checks.
void markChanged(PathNode* node) {
  // A node refused here is not lost: it still stands in byLength, which the full walks (checks 2
  // and 4) go through. Guid nodes use check 5 and name nodes check 3.
  BorderState* b = borderState();
  const int changedKind = node->kind == kGuidPath ? 5 : 3;
  if (b->drChecksPending != 0) return;
  if (node->kind == kNamePath && (b->checks[4].scheduled || b->checks[5].scheduled)) return;
  // A node that is already listed keeps its old place. nextChange starts at 1, which leaves 0 free
  // to mean "not listed".
  if (node->changedSeq == 0) {
    node->changedSeq = paths().nextChange++;
    paths().changed[node->kind][node->changedSeq] = node;
  }
  if (!b->checks[changedKind].scheduled) brScheduleCheck(changedKind, 30 + node->kind);
}

// changedSeq is also the key in the changed map, so the entry is erased before the number is
// reset. Calling this for an unlisted node does nothing.
void unmarkChanged(PathNode* node) {
  if (node->changedSeq == 0) return;
  paths().changed[node->kind].erase(node->changedSeq);
  node->changedSeq = 0;
}

// Best entries of a zone's table changed: the old one withdrawn, the new
// one announced to the zone's BRs.
void bestChanged(BorderZone* zone, int kind, const PathRecPtr& old, const PathRecPtr& now) {
  // Either side may be null: the first entry of a list replaces nothing, and removing the last one
  // leaves no successor. The withdrawal is queued before the announcement.
  if (old != nullptr) brQueuePathToZone(zone, kind, old, true);
  if (now != nullptr) brQueuePathToZone(zone, kind, now, false);
}

// Inserts an entry into a zone's table in best-first order; false when an
// equal entry is listed. *best tells whether it became the best.
bool insertZonePath(BorderZone* zone, const PathRecPtr& rec, PathNode* node, bool* best) {
  // The brackets create missing levels of the table. The early return below cannot leave an empty
  // list behind, because it needs an equal entry that is already in the list.
  auto& entries = zone->namePaths[rec->list.front()][rec->subject];
  size_t at = 0;
  for (; at < entries.size(); ++at) {
    const int c =
        comparePaths(*rec, node->peer.get(), *entries[at].rec, entries[at].node->peer.get());
    if (c == 0) return false;
    if (c < 0) break;
  }
  // The previous best is taken before the insert shifts it. It is a shared pointer, so the record
  // stays valid for the withdrawal.
  PathRecPtr old = entries.empty() ? nullptr : entries.front().rec;
  entries.insert(entries.begin() + static_cast<long>(at), ZonePath{rec, node});
  // The place is noted only for an entry really inserted. removeZonePlaces relies on these notes
  // to find the node's entries without searching every zone.
  node->places.push_back(PathPlace{zone, rec->list.front(), rec->subject});
  *best = at == 0;
  if (at == 0) bestChanged(zone, kNamePath, old, rec);
  return true;
}

// Takes the node out of every zone table it stands in.
bool removeZonePlaces(PathNode* node) {
  bool anyBest = false;
  for (const PathPlace& place : node->places) {
    auto origin = place.zone->namePaths.find(place.origin);
    if (origin == place.zone->namePaths.end()) continue;
    auto subject = origin->second.find(place.subject);
    if (subject == origin->second.end()) continue;
    auto& entries = subject->second;
    for (size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].node != node) continue;
      // This copy keeps the record alive, since the erase destroys the entry that refers to it.
      PathRecPtr gone = entries[i].rec;
      entries.erase(entries.begin() + static_cast<long>(i));
      if (i == 0) {
        anyBest = true;
        bestChanged(place.zone, kNamePath, gone, entries.empty() ? nullptr : entries.front().rec);
      }
      break;
    }
    // Empty levels are removed from the inside out, so a list found in the table has at least one
    // entry. `entries` must not be used after this line.
    if (entries.empty()) origin->second.erase(subject);
    if (origin->second.empty()) place.zone->namePaths.erase(origin);
  }
  node->places.clear();
  return anyBest;
}

// Finds the node's list through the origin and subject of its own record and does nothing unless
// `ordered` is set, so nameStep can call it for a node that was never inserted.
void removePeerTable(PathNode* node) {
  if (!node->ordered) return;
  node->ordered = false;
  PeerPathTable& table = node->peer->namePaths;
  auto origin = table.find(node->rec->list.front());
  if (origin == table.end()) return;
  auto subject = origin->second.find(node->rec->subject);
  if (subject == origin->second.end()) return;
  auto& list = subject->second;
  list.erase(std::remove(list.begin(), list.end(), node), list.end());
  if (list.empty()) origin->second.erase(subject);
  if (origin->second.empty()) table.erase(origin);
}

// Does not look whether the node is already listed: nameStep calls removePeerTable first, and
// without that the node would stand in the list twice.
void insertPeerTable(PathNode* node) {
  auto& list = node->peer->namePaths[node->rec->list.front()][node->rec->subject];
  size_t at = 0;
  while (at < list.size() &&
         comparePaths(*node->rec, node->peer.get(), *list[at]->rec, list[at]->peer.get()) > 0)
    ++at;
  list.insert(list.begin() + static_cast<long>(at), node);
  node->ordered = true;
}

// The zones a guid node is passed on into: every zone but its own, and its
// own too when it is the own BR's.
std::vector<BorderZone*> guidTargets(const PathNode* node) {
  std::vector<BorderZone*> out;
  BorderZone* from = node->peer->zone;
  const bool own = from != nullptr && from->self == node->peer;
  // With zones A and B up, a path heard from another BR of A goes to B only, while the path of
  // this router's own BR in A goes to both.
  for (auto& z : borderState()->zones)
    if (!z->down && (z.get() != from || own)) out.push_back(z.get());
  return out;
}

// Frees the node, so the caller must not touch it afterwards. The guid order, the zone tables and
// the peer table hold plain pointers to it and must have been cleared first; a node still in state
// new stands in none of them.
void deleteNode(PathNode* node) {
  BorderPaths& p = paths();
  unmarkChanged(node);
  p.byLength[node->kind].erase({lengthKey(*node->rec), node->seq});
  node->peer->pathNodes[node->kind].erase(node);
  // This map owns the node, so its entry goes last: the lines above still read the node's record,
  // peer and sequence number.
  p.nodes[node->kind].erase({node->rec->key, node->peer.get()});
}

bool removeGuidOrder(PathNode* node) {
  if (!node->ordered) return false;
  node->ordered = false;
  auto it = paths().guidOrder.find(node->rec->list.front());
  if (it == paths().guidOrder.end()) return false;
  auto& order = it->second;
  // Read before the erase, after which the front may be another node.
  const bool wasBest = !order.empty() && order.front() == node;
  order.erase(std::remove(order.begin(), order.end(), node), order.end());
  if (order.empty()) paths().guidOrder.erase(it);
  return wasBest;
}

// A new guid node takes the best place only when it is better by priority
// and length; one that is merely as good goes right behind the best.
void insertGuidOrder(PathNode* node) {
  auto& order = paths().guidOrder[node->rec->list.front()];
  size_t at = 0;
  while (at < order.size() &&
         comparePaths(*node->rec, node->peer.get(), *order[at]->rec, order[at]->peer.get()) > 0)
    ++at;
  if (at == 0 && !order.empty()) {
    const PathRec& best = *order.front()->rec;
    const bool better =
        node->rec->priority > best.priority ||
        (node->rec->priority == best.priority && node->rec->list.size() < best.list.size());
    // Example: the best has priority 10 and two elements, and the new node has the same but a
    // greater peer name. comparePaths would put it first; here it goes to index 1, so the best
    // does not change on a mere tie-break.
    if (!better) at = 1;
  }
  order.insert(order.begin() + static_cast<long>(at), node);
  node->ordered = true;
}

PathRecPtr guidBest(const std::string& origin) {
  auto it = paths().guidOrder.find(origin);
  return it == paths().guidOrder.end() || it->second.empty() ? nullptr : it->second.front()->rec;
}

bool ownNode(const PathNode* node) {
  BorderZone* zone = node->peer->zone;
  return zone != nullptr && zone->self == node->peer;
}

// Takes the node into or out of its origin's order, compares the best before and after, and queues
// the difference to the target zones. The node is either deleted here or ends up accepted.
void guidStep(PathNode* node) {
  BorderZone* zone = node->peer->zone;
  bool withdrawn = node->state == kPathWithdrawn || node->peer->down || zone->down;
  // The router's own guid path holds only while its BR is the zone's DR; once another BR has that
  // role, the next step on the node removes it.
  if (ownNode(node) && zone->dr != zone->self) withdrawn = true;
  // A copy, because the node may be deleted below while the origin is needed for both lookups of
  // the best.
  const std::string origin = node->rec->list.front();
  const PathRecPtr oldBest = guidBest(origin);
  // A node already in the order keeps its place when it is checked again; only a new one is
  // inserted.
  if (withdrawn)
    removeGuidOrder(node);
  else if (!node->ordered)
    insertGuidOrder(node);
  const PathRecPtr newBest = guidBest(origin);
  const std::vector<BorderZone*> targets = guidTargets(node);
  // Records are compared by pointer. Each node has a record of its own, so a move to another
  // peer's node counts as a change even if the content is the same.
  if (oldBest != newBest)
    for (BorderZone* z : targets) bestChanged(z, kGuidPath, oldBest, newBest);
  if (withdrawn) {
    // What was passed on of it goes too, best or not.
    for (BorderZone* z : targets) brQueuePathToZone(z, kGuidPath, node->rec, true);
    deleteNode(node);
    return;
  }
  node->state = kPathAccepted;
  for (BorderZone* z : targets) {
    // By the queuing rules, the pair leaves nothing to send where the record was already
    // announced, since the announcement cancels the pending withdrawal. Where it was not
    // announced, the withdrawal is ignored and only the announcement stays.
    brQueuePathToZone(z, kGuidPath, node->rec, true);
    brQueuePathToZone(z, kGuidPath, node->rec, false);
  }
}

// Whether a non-border node of the zone's first instance exports the
// pattern.
bool exportedInZone(BorderZone* zone, const std::string& subject) {
  if (zone->instances.empty()) return false;
  LinkStateDb& db = linkState(zone->instances.front());
  // The subject is looked up as an exact key, so an export of a wider pattern does not count. A
  // node whose name contains "/br:" is a BR's internal interface and is passed over, as are
  // indexes outside nodeNames.
  auto it = db.exportTable.find(subject);
  if (it == db.exportTable.end()) return false;
  for (int node : it->second)
    if (node >= 0 && static_cast<size_t>(node) < db.nodeNames.size() &&
        db.nodeNames[static_cast<size_t>(node)].find("/br:") == std::string::npos)
      return true;
  return false;
}

// `rec` is the record being inserted and `node` the path it came from. Their subjects differ when
// a policy lets only part of the path's subject through.
void nameTrace(const char* what, const PathRec& rec, const PathNode* node, const char* into,
               const std::string& policy, int tag) {
  if (!routerDebug(kBorderDebugTrace)) return;
  const std::string halves = guidHalves(rec.guid);
  if (into == nullptr) {
    routerLog("%s name path: source %s: [%s]: {%s, %u}: from %s (%d):", what,
              originText(rec).c_str(), rec.subject.c_str(), halves.c_str(), rec.priority,
              node->peer->name.c_str(), tag);
  } else if (policy.empty()) {
    routerLog("%s name path: source %s: [%s]: {%s, %u}: from %s into %s due to [%s] (%d):", what,
              originText(rec).c_str(), rec.subject.c_str(), halves.c_str(), rec.priority,
              node->peer->name.c_str(), into, node->rec->subject.c_str(), tag);
  } else {
    routerLog(
        "%s name path: source %s: [%s]: {%s, %u}: from %s into %s due to [%s] and to [%s] (%d):",
        what, originText(rec).c_str(), rec.subject.c_str(), halves.c_str(), rec.priority,
        node->peer->name.c_str(), into, node->rec->subject.c_str(), policy.c_str(), tag);
  }
  // Starts at 1 because originText has already shown the first element as the source.
  for (size_t i = 1; i < rec.list.size(); ++i) routerLog("\t%s.", rec.list[i].c_str());
}

// The path crosses from the node's zone into the zones its policies allow.
bool crossZones(PathNode* node, const std::vector<std::string>& passList) {
  BorderState* b = borderState();
  BorderZone* from = node->peer->zone;
  bool anyBest = false;
  // Two policies with the same common subject, or two target interfaces in one zone, would produce
  // the same entry twice. This set lets each pair of zone and subject through once per node.
  std::set<std::pair<BorderZone*, std::string>> taken;
  for (auto& policyOf : b->policies) {
    auto iface = b->interfaces.find(policyOf.first);
    if (iface == b->interfaces.end() || iface->second->zone != from) continue;
    for (auto& e : policyOf.second) {
      std::string common;
      // Only the part that policy and path have in common crosses, and it becomes the subject of
      // the new record.
      if (!subjectPatternsIntersect(e.first, node->rec->subject, &common)) continue;
      const BorderPolicy& policy = e.second;
      for (size_t i = 0; i < policy.targets.size(); ++i) {
        auto target = b->interfaces.find(policy.targets[i]);
        if (target == b->interfaces.end()) continue;
        BorderZone* into = target->second->zone;
        if (into == nullptr || into == from || into->down) continue;
        // passList ends with the node's own zone, so a size of 1 means the path starts there. In
        // zone A, a path {A} may cross to such a target, but {B} has become {B, A} and is skipped.
        if (policy.beforeBorder.count(i) != 0 && passList.size() > 1) continue;
        if (!taken.insert({into, common}).second) continue;
        PathRec crossed;
        crossed.list = passList;
        crossed.subject = common;
        crossed.guid = node->rec->guid;
        crossed.name = node->rec->name;
        crossed.priority = node->rec->priority;
        crossed.flags = node->rec->flags;
        crossed.context = node->rec->context;
        // The crossed record needs a key of its own, because its list and subject may differ from
        // those of the record that was received.
        PathRecPtr rec = makePathRec(std::move(crossed));
        bool best = false;
        if (insertZonePath(into, rec, node, &best)) {
          anyBest = anyBest || best;
          nameTrace("Inserting", *rec, node, into->name.c_str(), e.first, 40);
        }
      }
    }
  }
  return anyBest;
}

// Clears the node from every table and then, if it still holds, builds its entries again from the
// current policies and zone names. A second check of the same node is therefore harmless and picks
// up changes made since the first.
void nameStep(PathNode* node) {
  BorderZone* zone = node->peer->zone;
  const PathRec& rec = *node->rec;
  bool withdrawn = node->state == kPathWithdrawn || node->peer->down || zone->down;
  // The router's own path holds only while its BR is up and the DR, and while the subject is an
  // inbox one or still exported. This is how a path goes when its export has ended: no explicit
  // withdrawal is needed.
  if (ownNode(node) && !withdrawn)
    withdrawn = zone->dr != zone->self || zone->self->down ||
                (!isInboxSubject(rec.subject) && !exportedInZone(zone, rec.subject));
  const std::string& own = zone->name;
  bool loop = false;
  // The last element may be the zone's own name, since a BR of this zone that passed the path on
  // has appended it. In zone A, {B, A} is accepted, while {A, B} and {A, B, A} are loops.
  for (size_t i = 0; i + 1 < rec.list.size(); ++i)
    if (rec.list[i] == own) loop = true;
  if (loop && !withdrawn) {
    // A looping node that was never accepted has nothing in the tables and is simply deleted. One
    // accepted earlier, which can become a loop only when the zone's name changes, goes through
    // the normal withdrawal below.
    if (node->state == kPathNew) {
      removeZonePlaces(node);
      removePeerTable(node);
      deleteNode(node);
      return;
    }
    withdrawn = true;
  }
  bool anyBest = removeZonePlaces(node);
  removePeerTable(node);
  if (withdrawn) {
    deleteNode(node);
    if (anyBest) brScheduleCheck(0, 41);
    return;
  }
  std::vector<std::string> passList = rec.list;
  node->passedZone.clear();
  // In zone A, a list {B} is passed on as {B, A}, while {B, A} stays as it is. The node's own
  // record keeps the list as received, so a later withdrawal still matches its key.
  if (passList.back() != own) {
    passList.push_back(own);
    node->passedZone = own;
  }
  insertPeerTable(node);
  // Only the router's own paths enter the table of the node's own zone. Paths from other BRs of
  // that zone reach just the tables of other zones, through crossZones.
  if (ownNode(node)) {
    bool best = false;
    if (insertZonePath(zone, node->rec, node, &best)) anyBest = anyBest || best;
  }
  if (crossZones(node, passList)) anyBest = true;
  node->state = kPathAccepted;
  // Check 0 is asked for only when a best entry was removed or inserted somewhere; changes further
  // down a list do not need it.
  if (anyBest) brScheduleCheck(0, 42);
}

void onAnnounceTimer(void* closure) {
  BorderZone* zone = static_cast<BorderZone*>(closure);
  // Stopped before anything else, the early return included, because brScheduleNameAnnounce will
  // not start a timer while the zone's pointer is set.
  stopTimer(&zone->announceTimer, __FILE__, __LINE__);
  // The zone may have gone down or changed its DR during the delay.
  if (zone->down || zone->dr != zone->self) return;
  brAnnounceNamePaths(zone, true);
  // Announcing only adds paths. The full walk of check 2 brings each own name node to nameStep,
  // which drops those whose subject is no longer exported.
  brScheduleCheck(2, 43);
}

// The fields of a path message that both kinds carry.
struct PathFields {
  zoxqm_u32 flags = 0, priority = 0;
  std::string context;
};

// A field that is missing or has the wrong type keeps its default, 0 or an empty context, and does
// not make the message fail.
PathFields commonFields(zoxqmMsg m) {
  PathFields out;
  zoxqmMsgField f;
  if (zoxqmMsg_GetFieldEx(m, "flgs", &f, 0) == ZOXQM_OK && f.type == ZOXQMMSG_TYPE_U32)
    out.flags = f.data.u32;
  if (zoxqmMsg_GetFieldEx(m, "prio", &f, 0) == ZOXQM_OK && f.type == ZOXQMMSG_TYPE_U32)
    out.priority = f.data.u32;
  if (zoxqmMsg_GetFieldEx(m, "ctxt", &f, 0) == ZOXQM_OK && f.type == ZOXQMMSG_TYPE_STRING &&
      f.data.str != nullptr)
    out.context = f.data.str;
  return out;
}

// Calls f for each field named `name`.
template <typename F>
void eachNamed(zoxqmMsg m, const char* name, F f) {
  zoxqm_u32 count = 0;
  if (m == nullptr || zoxqmMsg_GetNumFields(m, &count) != ZOXQM_OK) return;
  for (zoxqm_u32 i = 0; i < count; ++i) {
    zoxqmMsgField field;
    if (zoxqmMsg_GetFieldByIndex(m, &field, i) == ZOXQM_OK && field.name != nullptr &&
        strcmp(field.name, name) == 0)
      f(field);
  }
}

void tooLong(const BorderPeer* peer, const char* kind, size_t length) {
  routerInputLog(("paths from " + peer->name).c_str(),
                 "Zone %s: BR %s sent a %s path of %zu elements: dropped.",
                 peer->zone->name.c_str(), peer->name.c_str(), kind, length);
}

}  // namespace

// The key covers every content field, so two records have equal keys exactly when their content is
// equal. A withdrawal must therefore repeat the announcement in full to find its node.
PathRecPtr makePathRec(PathRec rec) {
  std::string key;
  key.reserve(64);
  // The length in front keeps neighbouring texts apart: "ab" and "c" give "2:ab1:c", while "a" and
  // "bc" give "1:a2:bc".
  auto add = [&key](const std::string& s) {
    key += std::to_string(s.size());
    key += ':';
    key += s;
  };
  add(rec.subject);
  add(rec.guid);
  add(rec.name);
  add(rec.context);
  // An own path with priority 10, no flags and one element adds "10/0/1;" here.
  key += std::to_string(rec.priority) + '/' + std::to_string(rec.flags) + '/' +
         std::to_string(rec.list.size()) + ';';
  for (const std::string& e : rec.list) add(e);
  rec.key = std::move(key);
  return std::make_shared<const PathRec>(std::move(rec));
}

// Higher priority wins, then the shorter list, then the greater guid text. Priority 10 with three
// elements beats priority 5 with one. Guid paths leave `guid` empty, so for them that step decides
// nothing.
int comparePaths(const PathRec& a, const BorderPeer* ap, const PathRec& b, const BorderPeer* bp) {
  if (a.priority != b.priority) return a.priority > b.priority ? -1 : 1;
  if (a.list.size() != b.list.size()) return a.list.size() < b.list.size() ? -1 : 1;
  if (const int g = a.guid.compare(b.guid); g != 0) return g > 0 ? -1 : 1;
  if (ap == bp) {
    if (a.flags != b.flags) return a.flags > b.flags ? -1 : 1;
    if (const int s = a.subject.compare(b.subject); s != 0) return s > 0 ? -1 : 1;
    // The same in every step: only equal content is one entry.
    return a.key == b.key ? 0 : (a.key > b.key ? -1 : 1);
  }
  // Between different peers the greater name goes first, and the result is never 0: equal content
  // from two peers makes two entries.
  const std::string an = ap != nullptr ? ap->name : "";
  const std::string bn = bp != nullptr ? bp->name : "";
  return an >= bn ? -1 : 1;
}

void brReceivePath(bool add, int kind, const std::shared_ptr<BorderPeer>& peer, PathRec in,
                   int tag) {
  BorderState* b = borderState();
  // An empty list is refused here because later steps take its first and last element without
  // asking. They also rely on the peer having a zone.
  if (b == nullptr || peer == nullptr || peer->zone == nullptr || in.list.empty()) return;
  PathRecPtr rec = makePathRec(std::move(in));
  if (routerDebug(kBorderDebugTrace)) {
    const char* what = add ? "Inserting" : "Removing";
    if (kind == kNamePath) {
      routerLog("%s name path: source %s: [%s]: {%s, %u}: from %s (%d):", what,
                originText(*rec).c_str(), rec->subject.c_str(), guidHalves(rec->guid).c_str(),
                rec->priority, peer->name.c_str(), tag);
      for (size_t i = 1; i < rec->list.size(); ++i) routerLog("\t%s.", rec->list[i].c_str());
    } else {
      routerLog("%s guid path: source %s: [%s, %u]: from %s (%d):", what,
                guidHalves(rec->list.front()).c_str(), guidTrace(*rec).c_str(), rec->priority,
                peer->name.c_str(), tag);
      for (size_t i = 1; i < rec->list.size(); ++i)
        routerLog("\t%s.", guidHalves(rec->list[i]).c_str());
    }
  }
  BorderPaths& p = b->paths;
  // Nodes are found by content and peer together, so the same path from two peers is two nodes,
  // each withdrawn separately.
  auto found = p.nodes[kind].find({rec->key, peer.get()});
  if (found != p.nodes[kind].end()) {
    PathNode* node = found->second.get();
    if (!add) {
      if (node->state == kPathWithdrawn) {
        routerInputLog(("paths from " + peer->name).c_str(), "duplicate down %s path",
                       kindText(kind));
      } else if (node->state == kPathAccepted) {
        // Only the state changes here. The tables keep the node until a check step sees the state,
        // queues the withdrawals and deletes it.
        node->state = kPathWithdrawn;
        markChanged(node);
      } else {
        // Still new, so no step has put it into a table or passed it on, and it can go at once.
        deleteNode(node);
      }
    } else if (node->state == kPathWithdrawn) {
      // The withdrawal had not been carried out yet, so the tables still hold the node and
      // accepting it again is enough. A repeated announcement of a new or accepted node changes
      // nothing.
      node->state = kPathAccepted;
      unmarkChanged(node);
    }
    return;
  }
  if (!add) {
    routerInputLog(("paths from " + peer->name).c_str(), "unknown down %s path", kindText(kind));
    return;
  }
  auto owned = std::make_unique<PathNode>();
  PathNode* node = owned.get();
  node->kind = kind;
  node->rec = rec;
  node->peer = peer;
  // The number is unique, so nodes with lists of equal length do not collide in byLength.
  node->seq = p.nextSeq++;
  p.nodes[kind][{rec->key, peer.get()}] = std::move(owned);
  p.byLength[kind][{lengthKey(*rec), node->seq}] = node;
  peer->pathNodes[kind].insert(node);
  markChanged(node);
}

void brReceiveGuidPaths(BorderZone* zone, const std::shared_ptr<BorderPeer>& peer, zoxqmMsg m) {
  BorderState* b = borderState();
  zoxqmMsgField f;
  if (zoxqmMsg_GetFieldEx(m, "name", &f, 0) != ZOXQM_OK || f.type != ZOXQMMSG_TYPE_STRING ||
      f.data.str == nullptr) {
    routerInputLog(("paths from " + peer->name).c_str(), "%s:%d: %s.", __FILE__, __LINE__,
                   "gpth without name");
    return;
  }
  PathRec rec;
  rec.name = f.data.str;
  const PathFields common = commonFields(m);
  rec.priority = common.priority;
  // Bit 0 only tells a withdrawal from an announcement. Left in, it would give the two different
  // keys, and the withdrawal would not find its node.
  rec.flags = common.flags & ~1u;
  rec.context = common.context;
  bool loop = false;
  {
    zoxqmMsg list = borderMsgField(m, "glst");
    zoxqm_u32 count = 0;
    if (list != nullptr && zoxqmMsg_GetNumFields(list, &count) == ZOXQM_OK) {
      // Reading stops at 256 elements, enough to see that the list is too long. Elements of the
      // wrong form are skipped.
      for (zoxqm_u32 i = 0; i < count && rec.list.size() <= kPathListBound; ++i) {
        zoxqmMsgField g;
        if (zoxqmMsg_GetFieldByIndex(list, &g, i) != ZOXQM_OK || g.type != ZOXQMMSG_TYPE_U64ARRAY ||
            g.count != 2 || g.data.array == nullptr)
          continue;
        const zoxqm_u64* halves = static_cast<const zoxqm_u64*>(g.data.array);
        BorderGuid guid;
        guid.high = halves[0];
        guid.low = halves[1];
        rec.list.push_back(guidText(guid));
        // One of this router's own guids in the list means the path has already been through it,
        // so the whole path is ignored.
        if (b->ownGuids.count(rec.list.back()) != 0) loop = true;
      }
    }
  }
  if (loop || rec.list.empty()) return;
  // One element is still to be appended, so a list of 254 is stored as 255, and one of 255 is
  // refused.
  if (rec.list.size() >= kPathListBound) {
    tooLong(peer.get(), "guid", rec.list.size());
    return;
  }
  rec.list.push_back(zone->self->guidText);
  const bool add = (common.flags & 1u) == 0;
  // Origin and name are copied because the record is moved away before the comparison of zone
  // names needs them.
  const std::string origin = rec.list.front();
  const std::string name = rec.name;
  brReceivePath(add, kGuidPath, peer, std::move(rec), 1);
  if (!add) return;
  // Two zones of one name: the one whose DR has the lower guid gives way.
  std::vector<BorderZone*> renamed;
  // The zones are collected first and renamed afterwards, so no rename runs while the zone list is
  // being walked.
  for (auto& z : b->zones)
    if (!z->down && z->name == name && z->dr == z->self && z->self->guidText < origin)
      renamed.push_back(z.get());
  for (BorderZone* z : renamed) brRenameZone(z, brMakeZoneName(z->text));
}

int guidFieldCount(zoxqmMsg m) {
  int n = 0;
  eachNamed(m, "guid", [&n](const zoxqmMsgField&) { ++n; });
  return n;
}

// Each match overwrites the previous one, so the last remains. Without any match, `out` is left
// untouched.
bool lastGuidField(zoxqmMsg m, zoxqmMsgField* out) {
  bool found = false;
  eachNamed(m, "guid", [&](const zoxqmMsgField& f) {
    *out = f;
    found = true;
  });
  return found;
}

void brReceiveNamePaths(BorderZone* zone, const std::shared_ptr<BorderPeer>& peer, zoxqmMsg m) {
  (void)zone;
  zoxqmMsgField f;
  if (guidFieldCount(m) < 2 || zoxqmMsg_GetFieldEx(m, "guid", &f, 0) != ZOXQM_OK ||
      f.type != ZOXQMMSG_TYPE_U64ARRAY || f.count != 2 || f.data.array == nullptr) {
    // Peer input: the line is limited, and the path needs both halves.
    const char* text = nullptr;
    if (zoxqmMsg_ConvertToString(m, &text) != ZOXQM_OK || text == nullptr) text = "";
    routerInputLog(("paths from " + peer->name).c_str(), "failure at %s:%d: %s", __FILE__, __LINE__,
                   text);
    return;
  }
  const zoxqm_u64* halves = static_cast<const zoxqm_u64*>(f.data.array);
  BorderGuid guid;
  guid.high = halves[0];
  guid.low = halves[1];
  zoxqmMsg subjects = borderMsgField(m, "subl");
  zoxqmMsg names = borderMsgField(m, "nlst");
  if (subjects == nullptr || names == nullptr) return;
  PathRec base;
  base.guid = guidText(guid);
  const PathFields common = commonFields(m);
  base.priority = common.priority;
  base.flags = common.flags & ~1u;
  base.context = common.context;
  // Empty names are skipped, and collecting stops at 256, so the log line gives 256 for any longer
  // list. Nothing is appended to this record later, so 255 names are still allowed.
  eachUnnamedField(names, [&](const zoxqmMsgField& e) {
    if (e.type == ZOXQMMSG_TYPE_STRING && e.data.str != nullptr && e.data.str[0] != '\0' &&
        base.list.size() <= kPathListBound)
      base.list.emplace_back(e.data.str);
  });
  if (base.list.empty()) return;
  if (base.list.size() > kPathListBound) {
    tooLong(peer.get(), "name", base.list.size());
    return;
  }
  const bool add = (common.flags & 1u) == 0;
  // One message can carry several subjects. Each becomes a record and a node of its own, and one
  // that cannot be turned into text is skipped without affecting the others.
  eachUnnamedField(subjects, [&](const zoxqmMsgField& e) {
    if (e.type != ZOXQMMSG_TYPE_SUBJECT || e.data.buf == nullptr) return;
    char text[512];
    if (_zoxqmSubject_ToString(text, sizeof text, static_cast<const zoxqm_u8*>(e.data.buf)) ==
        nullptr)
      return;
    PathRec rec = base;
    rec.subject = text;
    brReceivePath(add, kNamePath, peer, std::move(rec), 2);
  });
}

// The own path is handed in as if zone->self had sent it, so it goes through the same nodes and
// checks as a peer's. A withdrawal is built from the zone's present name and text, so it must be
// made before either changes.
void brAnnouncePaths(BorderZone* zone, bool add) {
  PathRec rec;
  rec.list = {zone->self->guidText};
  rec.name = zone->name;
  rec.priority = kOwnPathPriority;
  rec.context = zone->text;
  brReceivePath(add, kGuidPath, zone->self, std::move(rec), 3);
  brAnnounceNamePaths(zone, add);
}

void brAnnounceNamePaths(BorderZone* zone, bool add) {
  if (!add) {
    // Withdraws the records actually held instead of building them again, so they match even if
    // the exports or the zone's name have changed. They are copied first because brReceivePath can
    // delete nodes from the set being walked.
    std::vector<PathRecPtr> own;
    for (PathNode* node : zone->self->pathNodes[kNamePath]) own.push_back(node->rec);
    for (const PathRecPtr& rec : own) brReceivePath(false, kNamePath, zone->self, *rec, 4);
    return;
  }
  std::set<std::string> subjects{"_INBOX.>"};
  if (!zone->instances.empty()) {
    LinkStateDb& db = linkState(zone->instances.front());
    for (auto& e : db.exportTable)
      if (!isBdPattern(e.first) && exportedInZone(zone, e.first)) subjects.insert(e.first);
  }
  // Subjects announced before reach an existing node and change nothing, except that a withdrawal
  // still waiting is taken back.
  for (const std::string& subject : subjects) {
    PathRec rec;
    rec.list = {zone->name};
    rec.subject = subject;
    rec.guid = zone->self->guidText;
    rec.priority = kOwnPathPriority;
    brReceivePath(true, kNamePath, zone->self, std::move(rec), 5);
  }
}

void brScheduleNameAnnounce(RouterInstance* instance, const std::string& node) {
  BorderZone* zone = borderZoneOf(instance);
  // A timer already running covers later changes too: with changes at 0 s and 7 s, one
  // announcement at 10 s carries both.
  if (zone == nullptr || zone->down || zone->dr != zone->self || zone->announceTimer != nullptr)
    return;
  // A BR's internal interface exports what that BR imports: never a
  // subject of the zone's own paths (exportedInZone). Announcing again
  // would change no path, but would restart the walk over every name path
  // each time an importer of the zone changes its choice.
  if (node.find("/br:") != std::string::npos) return;
  startBorderTimer(&zone->announceTimer, onAnnounceTimer, zone, kNameAnnounceDelay, __FILE__,
                   __LINE__);
}

void brRestartPathWalk(int kind) {
  BorderState* b = borderState();
  // Every stored list has at least one element, so {0, 0} sorts before all nodes and the walk
  // starts with the first.
  if (b != nullptr && kind >= 0 && kind < 6) b->checks[kind].cursor = {0, 0};
}

bool brPathCheckStep(int kind) {
  BorderState* b = borderState();
  if (b == nullptr || kind < 2 || kind > 5) return false;
  // Checks 2 and 3 handle name paths, 4 and 5 guid paths. The even ones walk over all nodes, the
  // odd ones take only those marked changed.
  const int pathKind = kind >= 4 ? kGuidPath : kNamePath;
  BorderPaths& p = b->paths;
  PathNode* node = nullptr;
  if (kind % 2 == 0) {
    auto& cursor = b->checks[kind].cursor;
    // The cursor is a key, not an iterator, so the walk goes on correctly even when nodes were
    // deleted between two steps.
    auto it = p.byLength[pathKind].upper_bound(cursor);
    if (it == p.byLength[pathKind].end()) return false;
    // Saved before the step, which may delete the node.
    cursor = it->first;
    node = it->second;
    // This visit also settles any change noted for the node, so the check of changed nodes need
    // not take it again.
    unmarkChanged(node);
  } else {
    auto& changed = p.changed[pathKind];
    if (changed.empty()) return false;
    // The latest change is taken first. The node is unmarked before its step, since one that stays
    // accepted would otherwise be picked again on each call.
    node = std::prev(changed.end())->second;
    unmarkChanged(node);
  }
  if (pathKind == kGuidPath)
    guidStep(node);
  else
    nameStep(node);
  return true;
}

std::string brMakeZoneName(const std::string& zoneText) {
  BorderState* b = borderState();
  // The names in use are gathered once, from guid nodes that have a place in an order. The loop
  // then relies on freshZoneName giving a different name when called again with the same text.
  std::set<std::string> taken;
  for (auto& e : b->paths.guidOrder)
    for (PathNode* node : e.second) taken.insert(node->rec->name);
  std::string name;
  do {
    name = freshZoneName(zoneText, gDaemonOptions.descriptive);
  } while (b->zoneNames.count(name) != 0 || taken.count(name) != 0);
  return name;
}

void brForgetPeerPaths(BorderPeer* peer) {
  BorderState* b = borderState();
  if (b == nullptr) return;
  for (int kind : {kNamePath, kGuidPath}) {
    // A copy, because each step deletes its node from the peer's set.
    const std::vector<PathNode*> nodes(peer->pathNodes[kind].begin(), peer->pathNodes[kind].end());
    for (PathNode* node : nodes) {
      // The steps run here directly instead of through a scheduled check, so when the loop ends
      // the peer's nodes are out of all tables.
      node->state = kPathWithdrawn;
      if (kind == kGuidPath)
        guidStep(node);
      else
        nameStep(node);
    }
    PathQueue& q = peer->pathQueues[kind];
    {
      RouterManager* m = routerManager();
      RouterInstance* saved = m->current;
      // The border instance is made current just for stopping the timer, and the caller's is put
      // back afterwards.
      m->current = b->borderInstance;
      stopTimer(&q.timer, __FILE__, __LINE__);
      m->current = saved;
    }
    q.withdrawals.clear();
    q.announcements.clear();
    // `pending` holds iterators into the two lists cleared above, so it must be emptied along with
    // them.
    q.pending.clear();
    q.announced.clear();
  }
  // This entry holds a shared reference to the peer, possibly the last one, so `peer` is not used
  // after it.
  b->paths.pendingPeers.erase(peer);
}

void brForgetZonePaths(BorderZone* zone) {
  BorderState* b = borderState();
  if (b == nullptr) return;
  {
    RouterManager* m = routerManager();
    RouterInstance* saved = m->current;
    m->current = b->borderInstance;
    stopTimer(&zone->announceTimer, __FILE__, __LINE__);
    stopTimer(&zone->importerTimer, __FILE__, __LINE__);
    m->current = saved;
  }
  // The own BR's paths go first, through the normal steps, while the zone and its table still
  // exist.
  brForgetPeerPaths(zone->self.get());
  for (auto& origin : zone->namePaths)
    for (auto& subject : origin.second)
      for (ZonePath& entry : subject.second) {
        // Nodes of other zones may have crossed into this table and live on without it. Their
        // notes of this zone must go, because removeZonePlaces would otherwise follow a pointer to
        // a zone that is gone.
        auto& places = entry.node->places;
        places.erase(std::remove_if(places.begin(), places.end(),
                                    [zone](const PathPlace& p) { return p.zone == zone; }),
                     places.end());
      }
  zone->namePaths.clear();
}

zoxqmMsg borderMsgField(zoxqmMsg m, const char* name) {
  zoxqmMsgField f;
  if (zoxqmMsg_GetFieldEx(m, name, &f, 0) != ZOXQM_OK || f.type != ZOXQMMSG_TYPE_MSG)
    return nullptr;
  return f.data.msg;
}
