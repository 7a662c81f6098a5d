/*
 * Keeps each local network's import and export tables, which map subject patterns to the nodes
 * that use them. This router's own slot settings and the "tlst" lists of its peers both pass
 * through applyTopics, which makes a node's entries match the given list and reports which table
 * changed. For these two feeds, topicsChanged then advertises the exports if this router is the
 * designated one and schedules a subscription recomputation. buildTopicList and topicListReceived
 * must agree on field order, because a weight belongs to the import before it.
 */
#include "qmd/router/topic_lists.h"

#include <string.h>

#include <map>
#include <set>
#include <utility>
#include <vector>

#include "libqm/subject/subject.h"
#include "qmd/router/designated_router.h"
#include "qmd/router/lan_link_state.h"
#include "qmd/router/router_config.h"
#include "qmd/router/router_protocol.h"
#include "qmd/router/router_seams.h"
#include "qmd/router/subject_patterns.h"
#include "qmd/router/subscriptions.h"

namespace {

struct Topics {
  std::set<std::string> exports;
  std::map<std::string, zoxqm_u32> imports;
};

// Rebuilds the set from scratch by comparing every import pattern with every other, so the cost
// grows with the square of the table. The candidate is also compared with itself, hence the
// threshold: only a count above one means that another pattern covers it.
void markOverlapped(LocalNetwork* lan) {
  lan->overlapped.clear();
  for (const auto& candidate : lan->importTable) {
    int matching = 0;
    for (const auto& pattern : lan->importTable)
      if (subjectPatternMatches(pattern.first, candidate.first)) ++matching;
    if (matching > 1) lan->overlapped.insert(candidate.first);
  }
}

void dumpTopics(const LocalNetwork* lan) {
  routerLog("Local imports:");
  for (const auto& pattern : lan->importTable)
    for (const auto& node : pattern.second) {
      // An overlapped pattern is logged without its weight.
      if (lan->overlapped.count(pattern.first) != 0)
        routerLog("\t[%s] by %s.", pattern.first.c_str(), node.first.c_str());
      else
        routerLog("\t[%s] by %s with weight %u.", pattern.first.c_str(), node.first.c_str(),
                  node.second);
    }
  routerLog("Local exports:");
  for (const auto& pattern : lan->exportTable)
    for (const std::string& node : pattern.second)
      routerLog("\t[%s] by %s.", pattern.first.c_str(), node.c_str());
}

// What a topic list changed.
struct TopicChange {
  bool exports = false, imports = false;
  explicit operator bool() const { return exports || imports; }
};

// The node's patterns become exactly `topics`.
TopicChange applyTopics(LocalNetwork* lan, const std::string& node, const Topics& topics) {
  TopicChange changed;
  // With old exports {A, B} and a new list {B, C}, this loop takes the node out of A and the next
  // one adds it to C. B stays as it is and does not count as a change.
  for (auto it = lan->exportTable.begin(); it != lan->exportTable.end();) {
    if (topics.exports.count(it->first) == 0 && it->second.erase(node) != 0) changed.exports = true;
    // A pattern that no node uses any more is dropped, so a remaining key has at least one node.
    // erase returns the next iterator, which keeps the loop valid.
    it = it->second.empty() ? lan->exportTable.erase(it) : std::next(it);
  }
  for (const std::string& pattern : topics.exports)
    if (lan->exportTable[pattern].insert(node).second) changed.exports = true;
  for (auto it = lan->importTable.begin(); it != lan->importTable.end();) {
    if (topics.imports.count(it->first) == 0 && it->second.erase(node) != 0) changed.imports = true;
    it = it->second.empty() ? lan->importTable.erase(it) : std::next(it);
  }
  for (const auto& entry : topics.imports) {
    auto& nodes = lan->importTable[entry.first];
    auto found = nodes.find(node);
    // A new weight alone counts as a change: a node that had weight 1 for a pattern and now sends
    // 5 sets changed.imports.
    if (found == nodes.end() || found->second != entry.second) changed.imports = true;
    nodes[node] = entry.second;
  }
  // The overlapped set depends only on the import patterns, so a change of exports leaves it
  // valid.
  if (changed.imports) markOverlapped(lan);
  return changed;
}

void topicsChanged(RouterInstance* instance, LocalNetwork* lan, TopicChange change) {
  if (isDesignatedRouter(lan)) {
    // The designated router advertises the network node here even when only imports changed. The
    // advertisement comes before the flood, and both come before the recomputation is scheduled
    // below.
    lanAdvertiseNode(instance, lan->networkNode, localNetworkExports(lan));
    lanFloodSourceChanges(instance);
  }
  if (routerDebug(kRouterDebugSubscriptions)) dumpTopics(lan);
  // Imports decide who subscribes for the network: everything again. The
  // network's exports only change its node's potential source, which the
  // designated router has just marked (the others hear it in "psrc"):
  // only that source is looked at again.
  if (change.imports)
    scheduleSubscriptionRecompute(instance);
  else if (isDesignatedRouter(lan))
    scheduleSubscriptionRecompute(instance, true);
}

// A subject field's dotted text; false when it is not a subject.
bool subjectText(const zoxqmMsgField& f, std::string* out) {
  if (f.type != ZOXQMMSG_TYPE_SUBJECT || f.data.buf == nullptr) return false;
  char text[ZOXQM_SUBJECT_MAX_LENGTH + 1];
  // The size is checked before the conversion, which is given the size of the output buffer but
  // not that of the field.
  if (f.size < 3 || f.size > ZOXQM_SUBJECT_MAX_LENGTH) return false;
  if (_zoxqmSubject_ToString(text, sizeof text, static_cast<const zoxqm_u8*>(f.data.buf)) ==
      nullptr)
    return false;
  *out = text;
  return !out->empty();
}

}  // namespace

zoxqmMsg buildTopicList(RouterInstance* instance, zoxqm_u32 slot, zoxqm_u8 stype) {
  const PeerSlot& s = instance->slots[slot];
  zoxqmMsg m = newProtocolMessage("tlst");
  if (m == nullptr) return nullptr;
  // st keeps the first failure, and every later add is skipped once it is set.
  zoxqm_status st = zoxqmMsg_AddStringEx(m, "lname", s.name.c_str(), 0);
  if (st == ZOXQM_OK) st = zoxqmMsg_AddU8Ex(m, "stype", stype, 0);
  for (size_t i = 0; st == ZOXQM_OK && i < s.exports.size(); ++i)
    st = zoxqmMsg_AddStringAsSubjectEx(m, "esubj", s.exports[i].c_str(), 0);
  // Each "iw8" directly follows its "isubj", since the receiver pairs them by position. An import
  // without a configured weight is sent with the default one.
  for (size_t i = 0; st == ZOXQM_OK && i < s.imports.size(); ++i) {
    auto w = s.importWeights.find(s.imports[i]);
    st = zoxqmMsg_AddStringAsSubjectEx(m, "isubj", s.imports[i].c_str(), 0);
    if (st == ZOXQM_OK)
      st = zoxqmMsg_AddU32Ex(m, "iw8",
                             w != s.importWeights.end() ? w->second : kDefaultImportWeight, 0);
  }
  protocolFieldFailed(st, __FILE__, __LINE__);
  return m;
}

void sendTopicList(RouterInstance* instance, zoxqm_u32 slot, zoxqm_u8 stype) {
  zoxqmMsg m = buildTopicList(instance, slot, stype);
  if (m == nullptr) return;
  sendOnLocalNetwork(instance, slot, m);
  // The message belongs to this function, which destroys it once it has been handed to the
  // network.
  zoxqmMsg_Destroy(m);
}

void applyLocalTopics(RouterInstance* instance, zoxqm_u32 slot) {
  LocalNetwork* lan = localNetworkOf(instance, slot);
  if (lan == nullptr) return;
  const PeerSlot& s = instance->slots[slot];
  // This router's own settings go into the same tables as a peer's list, under the slot's name.
  // Repeated subjects collapse into one entry.
  Topics own;
  own.exports.insert(s.exports.begin(), s.exports.end());
  for (const std::string& subject : s.imports) {
    auto w = s.importWeights.find(subject);
    own.imports[subject] = w != s.importWeights.end() ? w->second : kDefaultImportWeight;
  }
  if (const TopicChange c = applyTopics(lan, s.name, own)) topicsChanged(instance, lan, c);
  // The list goes out even when the tables did not change, but only once the network has a node
  // name.
  if (!lan->networkNode.empty()) sendTopicList(instance, slot, kTopicUpdate);
}

void topicListReceived(RouterInstance* instance, zoxqm_u32 slot, zoxqmMsg message) {
  LocalNetwork* lan = localNetworkOf(instance, slot);
  if (lan == nullptr) return;
  const char* lname = nullptr;
  if (zoxqmMsg_GetStringEx(message, "lname", &lname, 0) != ZOXQM_OK || lname == nullptr) {
    complainOncePerMinute(lan, "tlst", "%s:%d: %s.", __FILE__, __LINE__,
                          zoxqmStatus_GetText(ZOXQM_NOT_FOUND));
    return;
  }
  const LocalPeer* sender = nullptr;
  for (const auto& p : lan->peers)
    if (!p->self && !p->dead && p->nodeName == lname) sender = p.get();
  if (sender == nullptr) return;  // lists come from peers that said hello
  zoxqm_u8 stype = kTopicUpdate;
  (void)zoxqmMsg_GetU8Ex(message, "stype", &stype, 0);
  // The whole list is collected before any table is touched, so a list dropped halfway leaves the
  // sender's earlier topics in place.
  Topics topics;
  // The import still waiting for its weight; empty when there is none.
  std::string lastImport;
  size_t count = 0;
  zoxqmMsgField f;
  for (zoxqm_u32 i = 0; zoxqmMsg_GetFieldByIndex(message, &f, i) == ZOXQM_OK; ++i) {
    if (f.name == nullptr) continue;
    const bool esubj = strcmp(f.name, "esubj") == 0;
    const bool isubj = strcmp(f.name, "isubj") == 0;
    const bool weight = strcmp(f.name, "iw8") == 0;
    // Fields with other names are skipped before the type check, so they cannot cause the list to
    // be dropped.
    if (!esubj && !isubj && !weight) continue;
    std::string text;
    const bool ok = weight ? f.type == ZOXQMMSG_TYPE_U32 : subjectText(f, &text);
    if (!ok) {
      complainOncePerMinute(lan, "tlst-type", "%s:%d: %s.", __FILE__, __LINE__,
                            "topic list field of a wrong type; list dropped");
      return;
    }
    // Exports and imports share one limit, and repeated subjects count each time. Exactly
    // kMaxTopicPatterns subjects are still accepted.
    if (!weight && ++count > kMaxTopicPatterns) {
      complainOncePerMinute(lan, "tlst-size", "Topic list from %s dropped: more than %zu subjects.",
                            sender->routerName.c_str(), kMaxTopicPatterns);
      return;
    }
    if (esubj) {
      topics.exports.insert(text);
    } else if (isubj) {
      // The default stands unless a weight follows. For isubj A, isubj B, iw8 7, A keeps the
      // default and B gets 7.
      topics.imports[text] = kDefaultImportWeight;
      lastImport = text;
    } else if (!lastImport.empty()) {
      topics.imports[lastImport] = f.data.u32;
      // Clearing the name makes a second weight in a row have no effect.
      lastImport.clear();
    }
  }
  if (const TopicChange c = applyTopics(lan, sender->nodeName, topics))
    topicsChanged(instance, lan, c);
  // Only a request is answered. Updates and replies are not, so an exchange ends after one reply.
  if (stype == kTopicRequest) sendTopicList(instance, slot, kTopicReply);
}

bool forgetTopicsOf(RouterInstance* instance, LocalNetwork* lan, const std::string& node) {
  (void)instance;
  // An empty list removes the node from every pattern. Nothing is advertised or scheduled here;
  // the result tells the caller whether the tables changed.
  if (!applyTopics(lan, node, Topics())) return false;
  if (routerDebug(kRouterDebugSubscriptions)) dumpTopics(lan);
  return true;
}

std::vector<std::string> localNetworkExports(const LocalNetwork* lan) {
  std::vector<std::string> out;
  // The keys alone are enough, because applyTopics removes a pattern together with its last node.
  for (const auto& pattern : lan->exportTable) out.push_back(pattern.first);
  return out;
}

void sendSourceRequest(RouterInstance* instance, zoxqm_u32 slot, const std::string& node) {
  zoxqmMsg m = newProtocolMessage("sreq");
  if (m == nullptr) return;
  // The name is that of the router being asked; sourceRequestReceived compares it with its own
  // slot name.
  protocolFieldFailed(zoxqmMsg_AddStringEx(m, "name", node.c_str(), 0), __FILE__, __LINE__);
  sendOnLocalNetwork(instance, slot, m);
  zoxqmMsg_Destroy(m);
}

void sourceRequestReceived(RouterInstance* instance, zoxqm_u32 slot, zoxqmMsg message) {
  const char* name = nullptr;
  if (zoxqmMsg_GetStringEx(message, "name", &name, 0) != ZOXQM_OK || name == nullptr) return;
  // The request goes out on the local network, and only the router it names responds.
  if (instance->slots[slot].name != name) return;
  // A new router on the local network asks for this router's local
  // subscriptions again: they are repeated with subscription propagation.
  if (routerDebug(kRouterDebugSubscriptions))
    routerLog("Source request for %s in %s.", name, instance->slots[slot].lanName.c_str());
  repeatLocalSubscriptions(instance, slot);
}
