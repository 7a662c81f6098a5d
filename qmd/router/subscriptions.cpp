#include "qmd/router/subscriptions.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <unordered_map>

#include "libqm/subject/subject.h"
#include "qmd/router/border_state.h"
#include "qmd/router/data_paths.h"
#include "qmd/router/importer_choice.h"
#include "qmd/router/link_state_floods.h"
#include "qmd/router/local_networks.h"
#include "qmd/router/neighbor_links.h"
#include "qmd/router/router_config.h"
#include "qmd/router/router_manager.h"
#include "qmd/router/router_protocol.h"
#include "qmd/router/router_timers.h"
#include "qmd/router/subject_patterns.h"
#include "qmd/router/topic_lists.h"

zoxqm_u64 gSubscriptionBound = kSubscriptionBound;
zoxqm_u64 gSubscriptionShare = kSubscriptionShare;

void readSubscriptionBounds() {
  const char* text = getenv("ZOXQM_QMRD_SUBSCRIPTIONS");
  if (text == nullptr) return;
  char* end = nullptr;
  const unsigned long long bound = strtoull(text, &end, 10);
  if (end == text || *end != ',') return;
  const char* rest = end + 1;
  const unsigned long long share = strtoull(rest, &end, 10);
  if (end == rest || *end != '\0' || bound == 0 || share == 0) return;
  gSubscriptionBound = bound;
  gSubscriptionShare = share;
}

namespace {

// Zero-interval steps over all subjects; every so many steps a pause, so
// that the router lock is never held for long.
constexpr size_t kRecomputeSubjectsPerStep = 10;
constexpr size_t kRepeatSubjectsPerStep = 40;
constexpr zoxqm_u32 kStepsBetweenPauses = 50;

using Row = SubjectRow;

// A subject listed with a sender stays (its state is not empty) until the
// sender has taken it off the list.
struct SlotSender {
  std::deque<SubjectState*> subscribes, cancels;  // subjects with work for the slot
  zoxqm_i64 budget = kSubscriptionBudget;
  bool refill = false;  // the timer brings the budget back
  RouterTimer* timer = nullptr;
  zoxqm_u32 slot = 0;
};

enum WorkKind {
  kRecompute = 0,         // all subjects against routes and local networks
  kRepeatThroughLan = 1,  // a source request: the subscribes through a local network again
  kCancelLan = 2,         // a local network removed: its interest withdrawn
  kCleanUpPeers = 3,      // local peers lost or restarting: their "lsub" interest cleared
};

// A peer whose interest a kind-3 (or kind-2) item clears.
struct PeerCleanup {
  zoxqm_u32 id = 0;
  bool dead = false;  // its id is the item's to free; else it is restarting
};

// Work over all subjects in small steps: the cursor walks the list of
// subjects from the newest; a state freed under it moves it on.
struct WorkItem {
  WorkKind kind = kRecompute;
  zoxqm_u32 slot = 0;
  size_t perStep = 10;
  zoxqm_u32 steps = 0;
  SubjectState* cursor = nullptr;
  bool active = false;
  bool exportsOnly = false;
  std::vector<PeerCleanup> peers;  // kind 3; kind 2: the removed network's peers
  std::vector<zoxqm_u32> held;     // indices given back to the instance at the end
  RouterTimer* timer = nullptr;
};

// The subscriptions held per neighbour slot or local peer id (one index
// space): entries of `received` by a neighbour's slot and of `local` by a
// peer id other than 0. (A local network's entries in `received` are this
// router's imports for what its peers and clients asked: not counted
// twice. Its slot may have gone by the time they are cleared; clearing
// what was never counted changes nothing.)
struct Holdings {
  std::unordered_map<zoxqm_u32, zoxqm_u64> byHolder;
  zoxqm_u64 total = 0;
  zoxqm_u64 refused = 0;
  zoxqm_u64 of(zoxqm_u32 holder) const {
    auto it = byHolder.find(holder);
    return it == byHolder.end() ? 0 : it->second;
  }
  void change(zoxqm_u32 holder, bool on) {
    if (on) {
      ++byHolder[holder];
      ++total;
      return;
    }
    auto it = byHolder.find(holder);
    if (it == byHolder.end()) return;
    --total;
    if (--it->second == 0) byHolder.erase(it);
  }
};

struct SubscriptionTable {
  RouterInstance* instance = nullptr;
  // Node-based: a state and its key stay where they are.
  std::unordered_map<std::string, SubjectState> subjects;
  SubjectState* newest = nullptr;
  // The subscribed subjects with wildcards, which data subjects are
  // matched against (the others are found by name).
  std::set<std::string> patterns;
  std::map<zoxqm_u32, std::unique_ptr<SlotSender>> senders;
  WorkItem recompute;  // kind 0
  // Kinds 1 to 3, one of each per local-network slot.
  std::map<std::pair<zoxqm_u32, int>, std::unique_ptr<WorkItem>> slotWork;
  zoxqm_u64 fromNeighbors = 0, fromPeers = 0;
  zoxqm_u64 decisions = 0;  // (subject, source) pairs recomputed
  // The states a data subject matches, kept for a run of messages with
  // that subject: good while no state was made or freed (`generation`).
  zoxqm_u64 generation = 0;
  std::string matchedSubject;
  zoxqm_u64 matchedGeneration = ~zoxqm_u64{0};
  std::vector<SubjectState*> matched;
  // (slot, peer id) told once about "lsub" without src.
  std::set<std::pair<zoxqm_u32, zoxqm_u32>> sourcelessLogged;
  Holdings holdings;
};

std::map<RouterInstance*, std::unique_ptr<SubscriptionTable>>& tables() {
  static std::map<RouterInstance*, std::unique_ptr<SubscriptionTable>> t;
  return t;
}

SubscriptionTable& table(RouterInstance* instance) {
  auto& t = tables()[instance];
  if (!t) {
    t = std::make_unique<SubscriptionTable>();
    t->instance = instance;
  }
  return *t;
}

bool has(const SubjectState& state, Row row, zoxqm_u32 key, int source) {
  return state.bits.has(row, key, source);
}
// What a neighbour or local peer holds.
bool heldRow(const SubscriptionTable& t, Row row, zoxqm_u32 key) {
  if (row == Row::kLocal) return key != 0;
  const auto& local = t.instance->localBits;
  return row == Row::kReceived && !(key < local.size() && local[key]);
}
// Sets or clears; true when anything changed.
bool setBit(SubscriptionTable& t, SubjectState& state, Row row, zoxqm_u32 key, int source,
            bool on) {
  if (!state.bits.set(row, key, source, on)) return false;
  if (heldRow(t, row, key)) t.holdings.change(key, on);
  return true;
}
// Removes (row, key) whole; its sources in order.
std::vector<int> takeBits(SubscriptionTable& t, SubjectState& state, Row row, zoxqm_u32 key) {
  std::vector<int> sources = state.bits.take(row, key);
  if (heldRow(t, row, key))
    for (size_t n = 0; n < sources.size(); ++n) t.holdings.change(key, false);
  return sources;
}
// f(source) for every source entry of the state (with repeats): the rows
// of sources, without `local`'s entry 0 (local-network slots) and the
// sender listings.
template <typename F>
void forEachSource(const SubjectState& state, F f) {
  for (const Row row :
       {Row::kReceived, Row::kLocal, Row::kSent, Row::kSubscribes, Row::kCancels, Row::kHeld})
    state.bits.forEach(row, [&](zoxqm_u32 key, int source) {
      if (row != Row::kLocal || key != 0) f(source);
    });
}
// Whether `holder` (a neighbour slot or local peer id) may take one more
// subscription.
bool roomFor(const SubscriptionTable& t, zoxqm_u32 holder) {
  return t.holdings.of(holder) < gSubscriptionShare && t.holdings.total < gSubscriptionBound;
}
// A rate-limited line for `refused` subscriptions of `who` (its text for
// the line) held back at the bounds.
void logRefused(const SubscriptionTable& t, zoxqm_u32 holder, const std::string& who,
                size_t refused) {
  if (refused == 0) return;
  const zoxqm_u64 held = t.holdings.of(holder);
  if (held >= gSubscriptionShare)
    routerInputLog(("refused subscriptions from " + who).c_str(),
                   "Refused %zu subscriptions from %s, which holds %llu: the most one neighbor "
                   "or local-network peer may hold.",
                   refused, who.c_str(), static_cast<unsigned long long>(held));
  else
    routerInputLog(("refused subscriptions from " + who).c_str(),
                   "Refused %zu subscriptions from %s: the router holds %llu, the most it holds "
                   "for all neighbors and local-network peers.",
                   refused, who.c_str(), static_cast<unsigned long long>(t.holdings.total));
}

std::string slotName(RouterInstance* instance, zoxqm_u32 slot) {
  return slot < instance->slots.size() ? instance->slots[slot].name : std::string("?");
}
std::string sourceName(RouterInstance* instance, int node) {
  const LinkStateDb& db = linkState(instance);
  return node >= 0 && static_cast<size_t>(node) < db.nodeNames.size()
             ? db.nodeNames[static_cast<size_t>(node)]
             : std::string("?");
}

bool neighborConnected(RouterInstance* instance, zoxqm_u32 slot) {
  return slot < instance->slots.size() && !instance->localBits[slot] &&
         instance->slots[slot].inUse && instance->slots[slot].state == kSlotConnected;
}
bool isLocalNetwork(RouterInstance* instance, zoxqm_u32 slot) {
  return slot < instance->localBits.size() && instance->localBits[slot] &&
         localNetworkOf(instance, slot) != nullptr;
}
// Where subscriptions may go: a connected neighbour or a local network.
bool slotReachable(RouterInstance* instance, zoxqm_u32 slot) {
  return neighborConnected(instance, slot) || isLocalNetwork(instance, slot);
}

bool isPattern(const std::string& subject) {
  return subject.find_first_of("*>") != std::string::npos;
}

void freeState(RouterInstance* instance, SubjectState* state) {
  SubscriptionTable& t = table(instance);
  // A work item about to visit it visits the next one instead.
  if (t.recompute.cursor == state) t.recompute.cursor = state->older;
  for (auto& w : t.slotWork)
    if (w.second->cursor == state) w.second->cursor = state->older;
  if (state->newer != nullptr)
    state->newer->older = state->older;
  else
    t.newest = state->older;
  if (state->older != nullptr) state->older->newer = state->newer;
  if (isPattern(state->subject())) t.patterns.erase(state->subject());
  ++t.generation;
  t.subjects.erase(t.subjects.find(state->subject()));
  // The bucket array of a table that held many subjects goes with them.
  if (t.subjects.empty()) decltype(t.subjects)().swap(t.subjects);
}

void onSenderTimer(void* closure);

void scheduleSender(RouterInstance*, SlotSender& s, zoxqm_f64 interval) {
  if (s.timer != nullptr && s.timer->active) return;
  startTimer(&s.timer, onSenderTimer, &s, __FILE__, __LINE__, interval);
}

// Queues a subscribe (row true) or cancel for a source through a slot. An
// opposite request still queued is just withdrawn: nothing is sent.
void queueSubscription(RouterInstance* instance, bool subscribe, SubjectState* state, int source,
                       zoxqm_u32 slot) {
  if (slot < instance->slots.size() && instance->slots[slot].pendingRemoval) return;
  const Row row = subscribe ? Row::kSubscribes : Row::kCancels;
  const Row opposite = subscribe ? Row::kCancels : Row::kSubscribes;
  SubscriptionTable& t = table(instance);
  if (has(*state, row, slot, source)) return;
  if (setBit(t, *state, opposite, slot, source, false)) return;
  setBit(t, *state, row, slot, source, true);
  auto& owned = t.senders[slot];
  if (!owned) {
    owned = std::make_unique<SlotSender>();
    owned->slot = slot;
  }
  SlotSender& s = *owned;
  if (setBit(t, *state, subscribe ? Row::kListedSubscribe : Row::kListedCancel, slot, 0, true))
    (subscribe ? s.subscribes : s.cancels).push_back(state);
  scheduleSender(instance, s, 0);
}

// The held cancels of source g queued now: the subscription that replaces
// them is out (or there is none).
void releaseHeld(RouterInstance* instance, SubjectState* state, int g) {
  std::vector<zoxqm_u32> slots;
  state->bits.forEach(Row::kHeld, [&](zoxqm_u32 key, int source) {
    if (source == g) slots.push_back(key);
  });
  SubscriptionTable& t = table(instance);
  for (const zoxqm_u32 l : slots) {
    setBit(t, *state, Row::kHeld, l, g, false);
    if (slotReachable(instance, l)) queueSubscription(instance, false, state, g, l);
  }
}

// Source g's subscription moves from slot `from` to slot `to` (-1: none),
// make-before-break: the cancel to `from` is held until the subscribe to
// `to` has gone out. A slot whose cancel is still held keeps its
// subscription as it is when it becomes the target again, and a subscribe
// that meets a queued cancel just withdraws it: either way nothing needs
// to go there, so what is held is released at once.
void moveSubscription(RouterInstance* instance, SubjectState* state, int g, int from, int to) {
  SubscriptionTable& t = table(instance);
  if (from != to) {
    if (from >= 0) {
      const auto h = static_cast<zoxqm_u32>(from);
      setBit(t, *state, Row::kSent, h, g, false);
      // A subscribe still queued there was never made: it is withdrawn at
      // once, as is one with nothing to replace it.
      if (slotReachable(instance, h)) {
        if (to >= 0 && !has(*state, Row::kSubscribes, h, g))
          setBit(t, *state, Row::kHeld, h, g, true);
        else
          queueSubscription(instance, false, state, g, h);
      }
    }
    if (to >= 0) {
      const auto f = static_cast<zoxqm_u32>(to);
      if (!setBit(t, *state, Row::kHeld, f, g, false))
        queueSubscription(instance, true, state, g, f);
      setBit(t, *state, Row::kSent, f, g, true);
    }
  }
  if (to < 0 || !has(*state, Row::kSubscribes, static_cast<zoxqm_u32>(to), g))
    releaseHeld(instance, state, g);
}

// This router's weight and node for a subject on a local network, and
// each peer's, from the topic tables.
struct ImportWeights {
  std::map<std::string, zoxqm_u32> weights;  // node name -> largest weight
  bool noWeights = false;
  bool imports(const std::string& node) const { return weights.count(node) != 0; }
  zoxqm_u32 weight(const std::string& node) const {
    if (noWeights) return 0;
    auto it = weights.find(node);
    return it == weights.end() ? 0 : it->second;
  }
};

// Over the import patterns that share a subject with one of `parts`.
ImportWeights importsOf(const LocalNetwork& lan, const std::vector<std::string>& parts) {
  ImportWeights v;
  for (const auto& pattern : lan.importTable) {
    const bool shares = std::any_of(parts.begin(), parts.end(), [&](const std::string& part) {
      return subjectPatternsIntersect(pattern.first, part);
    });
    if (!shares) continue;
    if (lan.overlapped.count(pattern.first) != 0) v.noWeights = true;
    for (const auto& node : pattern.second) {
      auto& w = v.weights[node.first];
      if (node.second > w) w = node.second;
    }
  }
  return v;
}

zoxqm_u32 costFrom(const std::vector<RouteResult>* routes, int node) {
  if (routes == nullptr || node < 0 || static_cast<size_t>(node) >= routes->size())
    return kCostDown;
  return (*routes)[static_cast<size_t>(node)].cost;
}

// Whether this router is to import the subject from source G into the
// local network at `slot` on behalf of its clients and peers. `exported`:
// the part of the subject that G exports (the subject narrowed to each of
// G's export patterns it shares subjects with), NULL when G exports none
// of it. Routers import for what G can send: an import counts when it
// shares a subject with that part.
bool wantedOnLocalNetwork(RouterInstance* instance, zoxqm_u32 slot, const SubjectState& state,
                          int source, const std::vector<std::string>* exported) {
  LocalNetwork* lan = localNetworkOf(instance, slot);
  if (lan == nullptr || lan->peers.empty()) return false;
  if (!lan->networkNode.empty() && findNode(instance, lan->networkNode) == source) return false;
  const LinkStateDb& db = linkState(instance);
  const ImportWeights weights =
      importsOf(*lan, exported != nullptr ? *exported : std::vector<std::string>{state.subject()});
  const bool sourceExports = exported != nullptr;
  const LocalPeer* self = lan->peers[0].get();
  ImporterView view;
  view.ownCost = costFrom(&db.routes, source);
  view.ownWeight = weights.weight(self->nodeName);
  view.ownImports = weights.imports(self->nodeName);
  view.sourceExports = sourceExports;
  view.clientsWant = has(state, Row::kLocal, 0, static_cast<int>(slot));
  view.olderThan67 = lan->olderThan67 > 0;
  view.olderThan76 = lan->olderThan76 > 0;
  // A border router's internal interface does not serve what it exports
  // to the networks of the zone it came from.
  view.borderAgrees =
      brIsInternalInterfaceNode(instance, nodeName(instance, source), 1, state.subject().c_str());
  std::vector<const LocalPeer*> who;
  for (size_t i = 1; i < lan->peers.size(); ++i) {
    const LocalPeer& d = *lan->peers[i];
    if (d.dead) continue;
    ImporterPeer p;
    p.cost = costFrom(lanPeerRoutes(instance, slot, d.routerName), source);
    p.weight = weights.weight(d.nodeName);
    p.imports = weights.imports(d.nodeName);
    p.asked = has(state, Row::kLocal, d.peerId, source);
    p.greaterAddress = d.greaterAddress;
    p.better = d.better;
    view.peers.push_back(p);
    who.push_back(&d);
  }
  if (routerDebug(kRouterDebugSubscriptions))
    for (size_t i = 0; i < view.peers.size(); ++i)
      if (peerIsBetterImporter(view, view.peers[i]))
        routerLog("%s is better importer for source %s.", who[i]->routerName.c_str(),
                  sourceName(instance, source).c_str());
  return localNetworkWanted(view);
}

}  // namespace

SubjectState* subjectState(RouterInstance* instance, const std::string& subject, bool create) {
  SubscriptionTable& t = table(instance);
  auto it = t.subjects.find(subject);
  if (it != t.subjects.end()) return &it->second;
  if (!create) return nullptr;
  it = t.subjects.try_emplace(subject).first;
  SubjectState* raw = &it->second;
  raw->name = &it->first;
  raw->older = t.newest;
  if (t.newest != nullptr) t.newest->newer = raw;
  t.newest = raw;
  if (isPattern(subject)) t.patterns.insert(subject);
  ++t.generation;
  return raw;
}

namespace {

// The states whose subject is `subject` or a pattern matching it: one
// look-up for a run of messages with the same subject.
const std::vector<SubjectState*>& matchingStates(SubscriptionTable& t, std::string_view subject) {
  if (t.matchedGeneration == t.generation && t.matchedSubject == subject) return t.matched;
  t.matchedSubject.assign(subject);
  t.matchedGeneration = t.generation;
  t.matched.clear();
  auto exact = t.subjects.find(t.matchedSubject);
  if (exact != t.subjects.end()) t.matched.push_back(&exact->second);
  for (const std::string& pattern : t.patterns)
    if (pattern != t.matchedSubject && subjectPatternMatches(pattern, t.matchedSubject))
      t.matched.push_back(&t.subjects.at(pattern));
  return t.matched;
}

}  // namespace

void interestedSlots(RouterInstance* instance, const std::string& subject, int source,
                     zoxqm_u32 arrival, SlotBits* slots) {
  auto found = tables().find(instance);
  if (found == tables().end()) return;
  for (const SubjectState* state : matchingStates(*found->second, subject))
    state->bits.forEach(Row::kReceived, [&](zoxqm_u32 slot, int g) {
      if (slot != arrival && g == source && slotReachable(instance, slot)) slots->set(slot);
    });
}

void subscribedSlots(RouterInstance* instance, std::string_view subject, std::string_view source,
                     std::vector<zoxqm_u32>* out) {
  auto found = tables().find(instance);
  if (found == tables().end() || found->second->subjects.empty()) return;
  const int node = findNode(instance, source);
  if (node < 0) return;
  for (const SubjectState* state : matchingStates(*found->second, subject))
    state->bits.forEach(Row::kReceived, [&](zoxqm_u32 slot, int g) {
      if (g == node && slotReachable(instance, slot)) out->push_back(slot);
    });
}

bool lostInChange(RouterInstance* instance, std::string_view subject, std::string_view source,
                  std::string* pattern, zoxqm_u64* lost) {
  auto found = tables().find(instance);
  if (found == tables().end() || found->second->subjects.empty()) return false;
  const int node = findNode(instance, source);
  if (node < 0) return false;
  for (SubjectState* state : matchingStates(*found->second, subject)) {
    bool known = false;
    forEachSource(*state, [&](int g) { known = known || g == node; });
    if (!known) continue;
    *pattern = state->subject();
    *lost = ++state->lostInChange;
    return true;
  }
  return false;
}

bool recomputeSubject(RouterInstance* instance, SubjectState* state, bool exportsOnly) {
  const LinkStateDb& db = linkState(instance);
  SubscriptionTable& t = table(instance);
  // The sources that export some of the subject, each with what it
  // exports of it (only needed when local interest exists): a subject
  // broader than an export ("*.prices" against "east.>") is asked of that
  // source too, which lets only what it exports leave its network. Then
  // every source any vector names.
  std::map<int, std::vector<std::string>> exporters;
  if (state->bits.any(Row::kLocal))
    for (const auto& pattern : db.exportTable) {
      std::string part;
      if (!subjectPatternsIntersect(pattern.first, state->subject(), &part)) continue;
      for (const int node : pattern.second) exporters[node].push_back(part);
    }
  std::set<int> sources;
  for (const auto& e : exporters) sources.insert(e.first);
  forEachSource(*state, [&](int g) { sources.insert(g); });
  // Slots above the highest in use (freed meanwhile) still get their
  // entries cleared.
  zoxqm_u32 top = instance->highestSlot;
  for (const Row row : {Row::kReceived, Row::kSent, Row::kHeld}) {
    zoxqm_u32 highest = 0;
    if (state->bits.highestKey(row, &highest) && highest > top) top = highest;
  }
  if (top >= instance->slots.size()) top = static_cast<zoxqm_u32>(instance->slots.size()) - 1;
  for (const int g : sources) {
    if (g < 0) continue;
    const size_t gi = static_cast<size_t>(g);
    // An exports-only pass looks at the sources whose exports changed.
    if (exportsOnly &&
        (gi >= db.sources.size() || !db.sources[gi]->valid || !db.sources[gi]->exportsChanged))
      continue;
    ++t.decisions;
    int first = gi < db.routes.size() ? db.routes[gi].slot : -1;
    if (first <= 0 || (gi < db.routes.size() && db.routes[gi].cost >= kCostDown)) first = -1;
    bool interest = false;
    int previous = -1;
    for (zoxqm_u32 l = 1; l <= top; ++l) {
      if (instance->slots[l].pendingRemoval) {
        setBit(t, *state, Row::kSubscribes, l, g, false);
        setBit(t, *state, Row::kCancels, l, g, false);
        setBit(t, *state, Row::kHeld, l, g, false);
      }
      // A held cancel for a link that went has nothing left to withdraw.
      if (has(*state, Row::kHeld, l, g) && !slotReachable(instance, l))
        setBit(t, *state, Row::kHeld, l, g, false);
      if (isLocalNetwork(instance, l)) {
        const auto exported = exporters.find(g);
        const bool wanted = wantedOnLocalNetwork(
            instance, l, *state, g, exported != exporters.end() ? &exported->second : nullptr);
        setBit(t, *state, Row::kReceived, l, g, wanted);
        interest = interest || wanted;
      } else if (has(*state, Row::kReceived, l, g)) {
        if (neighborConnected(instance, l))
          interest = true;
        else
          setBit(t, *state, Row::kReceived, l, g, false);
      }
      if (has(*state, Row::kSent, l, g)) previous = static_cast<int>(l);
    }
    moveSubscription(instance, state, g, previous, interest && first > 0 ? first : -1);
  }
  if (state->empty()) {
    freeState(instance, state);
    return true;
  }
  return false;
}

size_t remoteSubscription(RouterInstance* instance, const std::string& subject, bool subscribe,
                          const std::vector<int>& sources, zoxqm_u32 slot) {
  if (routerLogs(kLogInterest) && !brIsBorderSubject(instance, subject.c_str(), 0, slot))
    for (const int source : sources)
      routerLog("Received %s for [%s] from %s for source %s.",
                subscribe ? "subscription" : "cancel", subject.c_str(),
                slotName(instance, slot).c_str(), sourceName(instance, source).c_str());
  SubscriptionTable& t = table(instance);
  if (subscribe && !roomFor(t, slot) && subjectState(instance, subject, false) == nullptr) {
    t.holdings.refused += sources.size();
    return sources.size();
  }
  SubjectState* state = subjectState(instance, subject, subscribe);
  if (state == nullptr) return 0;
  bool changed = false;
  size_t refused = 0;
  for (const int source : sources) {
    if (subscribe && !has(*state, Row::kReceived, slot, source) && !roomFor(t, slot)) {
      ++refused;
      continue;
    }
    changed = setBit(t, *state, Row::kReceived, slot, source, subscribe) || changed;
  }
  t.holdings.refused += refused;
  if (!changed) {
    if (state->empty()) freeState(instance, state);
    return refused;
  }
  (void)recomputeSubject(instance, state);
  return refused;
}

bool setLocalInterest(RouterInstance* instance, const std::string& subject, bool subscribe,
                      zoxqm_u32 slot, int source, zoxqm_u32 peerId) {
  if (routerLogs(kLogInterest) && !brIsBorderSubject(instance, subject.c_str(), 0, slot))
    routerLog("Received %s for [%s] from %s for source %s.", subscribe ? "subscription" : "cancel",
              subject.c_str(), slotName(instance, slot).c_str(),
              peerId == 0 ? slotName(instance, static_cast<zoxqm_u32>(source)).c_str()
                          : sourceName(instance, source).c_str());
  SubjectState* state = subjectState(instance, subject, subscribe);
  if (state == nullptr) return false;
  if (!setBit(table(instance), *state, Row::kLocal, peerId, source, subscribe)) {
    if (state->empty()) {
      freeState(instance, state);
      return true;
    }
    return false;
  }
  return recomputeSubject(instance, state);
}

// --- the metered sender -----------------------------------------------

namespace {

// What one more `src` string adds to a message (its name, type and
// length words besides the text).
zoxqm_u32 srcFieldBytes(const std::string& name) {
  static const zoxqm_u32 overhead = [] {
    zoxqmMsg m = nullptr;
    if (zoxqmMsg_Create(&m) != ZOXQM_OK) return 16u;
    zoxqm_u32 before = 0, after = 0;
    (void)zoxqmMsg_GetByteSize(m, &before);
    (void)zoxqmMsg_AddStringEx(m, "src", "", 0);
    (void)zoxqmMsg_GetByteSize(m, &after);
    zoxqmMsg_Destroy(m);
    return after - before;
  }();
  return overhead + static_cast<zoxqm_u32>(name.size());
}

void logSending(RouterInstance* instance, zoxqm_u32 slot, bool subscribe,
                const std::string& subject, const std::vector<std::string>& sources) {
  if (!routerLogs(kLogInterest) || sources.empty() ||
      brIsBorderSubject(instance, subject.c_str(), 0, slot))
    return;
  const char* what = subscribe ? "subscription" : "cancel";
  if (sources.size() == 1) {
    routerLog("Sending %s for [%s] to %s for source %s.", what, subject.c_str(),
              slotName(instance, slot).c_str(), sources[0].c_str());
    return;
  }
  routerLog("Sending %s for [%s] to %s for sources:", what, subject.c_str(),
            slotName(instance, slot).c_str());
  for (const std::string& s : sources) routerLog("\t\t%s", s.c_str());
}

// One message under construction for a slot.
struct Outgoing {
  zoxqmMsg msg = nullptr;
  zoxqm_u32 bytes = 0;
  std::vector<std::string> sources;
};

void flushOutgoing(RouterInstance* instance, zoxqm_u32 slot, bool subscribe,
                   const std::string& subject, Outgoing& out) {
  if (out.msg == nullptr) return;
  if (!out.sources.empty()) {
    logSending(instance, slot, subscribe, subject, out.sources);
    if (slotReachable(instance, slot)) sendThroughLinkState(instance, slot, out.msg);
  }
  zoxqmMsg_Destroy(out.msg);
  out = Outgoing{};
}

bool beginOutgoing(RouterInstance* instance, zoxqm_u32 slot, bool subscribe,
                   const std::string& subject, Outgoing& out) {
  const bool local = isLocalNetwork(instance, slot);
  const char* rtype = local ? (subscribe ? "lsub" : "lcan") : (subscribe ? "rsub" : "rcan");
  out.msg = newProtocolMessage(rtype);
  if (out.msg == nullptr) return false;
  zoxqm_status s = ZOXQM_OK;
  if (local) {
    LocalNetwork* lan = localNetworkOf(instance, slot);
    const LocalPeer* self = lan != nullptr ? ownPeer(lan) : nullptr;
    s = zoxqmMsg_AddStringEx(out.msg, "exptr", self != nullptr ? self->nodeName.c_str() : "", 0);
  } else {
    s = zoxqmMsg_AddU8Ex(out.msg, "hop", 0, 0);
  }
  if (s == ZOXQM_OK) s = zoxqmMsg_AddStringAsSubjectEx(out.msg, "sub", subject.c_str(), 0);
  if (s != ZOXQM_OK || zoxqmMsg_GetByteSize(out.msg, &out.bytes) != ZOXQM_OK) {
    routerLog("User subject %s could not be routed: %s", subject.c_str(), zoxqmStatus_GetText(s));
    zoxqmMsg_Destroy(out.msg);
    out = Outgoing{};
    return false;
  }
  return true;
}

// Writes the queued requests of one subject to the slot; the bytes of the
// messages come off the budget.
void sendSubject(RouterInstance* instance, SlotSender& sender, bool subscribe,
                 SubjectState* state) {
  const zoxqm_u32 slot = sender.slot;
  const std::vector<int> sources =
      takeBits(table(instance), *state, subscribe ? Row::kSubscribes : Row::kCancels, slot);
  if (sources.empty()) return;
  bool onePerMessage = instance->slots[slot].olderThan73;
  if (LocalNetwork* lan = localNetworkOf(instance, slot); lan != nullptr)
    onePerMessage = lan->olderThan73 > 0;
  // Data from any source through a local network arrives on its data
  // transport: each source sent holds the subject's listener there. The
  // network's own node is not a peer's to serve: the listen advisory
  // stands for that request, so no "lsub" goes out for it.
  int ownNetwork = -1;
  const bool local = isLocalNetwork(instance, slot);
  if (LocalNetwork* lan = localNetworkOf(instance, slot); lan != nullptr)
    ownNetwork = lan->networkNode.empty() ? -1 : findNode(instance, lan->networkNode);
  if (local)
    for (size_t n = 0; n < sources.size(); ++n)
      (void)changeDataListener(instance, slot, state->subject(), subscribe);
  Outgoing out;
  for (const int g : sources) {
    if (g == ownNetwork) {
      announceDataListen(instance, slot, state->subject(), subscribe);
      continue;
    }
    const std::string name = sourceName(instance, g);
    const zoxqm_u32 add = srcFieldBytes(name);
    if (out.msg != nullptr && !out.sources.empty() &&
        (onePerMessage || out.bytes + add > kSubscriptionMessageBytes))
      flushOutgoing(instance, slot, subscribe, state->subject(), out);
    if (out.msg == nullptr) {
      if (!beginOutgoing(instance, slot, subscribe, state->subject(), out)) return;
      // The whole message counts against the budget, not only its
      // sources: a message per subject with one source is mostly header.
      sender.budget -= out.bytes;
    }
    if (zoxqmMsg_AddStringEx(out.msg, "src", name.c_str(), 0) != ZOXQM_OK) continue;
    out.bytes += add;
    out.sources.push_back(name);
    sender.budget -= add;
  }
  flushOutgoing(instance, slot, subscribe, state->subject(), out);
  // The subscriptions that this one replaces may be cancelled now (in
  // their slots' next runs). Not when nothing went: a slot that is not
  // reachable gets its move from the recomputation its loss starts.
  if (subscribe && slotReachable(instance, slot))
    for (const int g : sources)
      if (has(*state, Row::kSent, slot, g)) releaseHeld(instance, state, g);
}

void runSender(RouterInstance* instance, SlotSender& sender) {
  stopTimer(&sender.timer, __FILE__, __LINE__);
  SubscriptionTable& t = table(instance);
  if (sender.refill) {
    sender.refill = false;
    sender.budget = std::min<zoxqm_i64>(sender.budget + kSubscriptionBudget, kSubscriptionBudget);
  }
  zoxqm_u32 subjects = 0;
  while (subjects < kSubscriptionSubjectsPerRun && sender.budget > 0) {
    const bool subscribe = !sender.subscribes.empty();
    auto& list = subscribe ? sender.subscribes : sender.cancels;
    if (list.empty()) break;
    SubjectState* state = list.front();
    list.pop_front();
    setBit(t, *state, subscribe ? Row::kListedSubscribe : Row::kListedCancel, sender.slot, 0,
           false);
    // A request withdrawn while it waited costs nothing.
    if (!state->bits.anyAt(subscribe ? Row::kSubscribes : Row::kCancels, sender.slot)) {
      if (state->empty()) freeState(instance, state);
      continue;
    }
    ++subjects;
    sendSubject(instance, sender, subscribe, state);
    if (state->empty()) freeState(instance, state);
  }
  const bool more = !sender.subscribes.empty() || !sender.cancels.empty();
  if (more && sender.budget > 0) {
    scheduleSender(instance, sender, 0);
    return;
  }
  if (sender.budget < static_cast<zoxqm_i64>(kSubscriptionBudget)) {
    // The budget comes back 0.02 s later (what the last subject overdrew
    // included), also when nothing waits: a burst queued meanwhile
    // starts from what is left.
    sender.refill = true;
    scheduleSender(instance, sender, kSubscriptionRefillSeconds);
    return;
  }
  if (!more) t.senders.erase(sender.slot);  // sender is gone
}

void onSenderTimer(void* closure) {
  RouterManager* m = routerManager();
  if (m == nullptr || m->current == nullptr) return;
  runSender(m->current, *static_cast<SlotSender*>(closure));
}

// --- work over all subjects -------------------------------------------

// Sets or clears one local entry and recomputes; true when the state went.
bool localInterestChanged(RouterInstance* instance, SubjectState* state, bool subscribe, int source,
                          zoxqm_u32 peerId) {
  if (!setBit(table(instance), *state, Row::kLocal, peerId, source, subscribe)) {
    if (!state->empty()) return false;
    freeState(instance, state);
    return true;
  }
  return recomputeSubject(instance, state);
}

// One subject of a work item (its state may be freed meanwhile).
void workOn(RouterInstance* instance, WorkItem& item, SubjectState* state) {
  switch (item.kind) {
    case kRecompute:
      (void)recomputeSubject(instance, state, item.exportsOnly);
      return;
    case kRepeatThroughLan: {
      const LinkStateDb& db = linkState(instance);
      std::set<int> sources;
      state->bits.forEach(Row::kReceived, [&](zoxqm_u32, int g) { sources.insert(g); });
      for (const int g : sources) {
        const size_t gi = static_cast<size_t>(g);
        if (g >= 0 && gi < db.routes.size() && db.routes[gi].cost < kCostDown &&
            db.routes[gi].slot == static_cast<int>(item.slot))
          queueSubscription(instance, true, state, g, item.slot);
      }
      return;
    }
    case kCancelLan: {
      if (has(*state, Row::kLocal, 0, static_cast<int>(item.slot)) &&
          localInterestChanged(instance, state, false, static_cast<int>(item.slot), 0))
        return;
      for (const PeerCleanup& p : item.peers) {
        const std::vector<int> gone = state->bits.sources(Row::kLocal, p.id);
        for (const int g : gone)
          if (localInterestChanged(instance, state, false, g, p.id)) return;
      }
      return;
    }
    case kCleanUpPeers: {
      bool changed = false;
      for (const PeerCleanup& p : item.peers)
        changed = !takeBits(table(instance), *state, Row::kLocal, p.id).empty() || changed;
      if (changed) (void)recomputeSubject(instance, state);
      return;
    }
  }
}

// One step: up to the item's number of subjects; true when some are left.
bool stepWork(RouterInstance* instance, WorkItem& item) {
  for (size_t n = 0; n < item.perStep && item.cursor != nullptr; ++n) {
    SubjectState* state = item.cursor;
    item.cursor = state->older;
    workOn(instance, item, state);
  }
  if (item.cursor == nullptr) return false;
  ++item.steps;
  return true;
}

// An index taken back from the instance's free stack (it was just freed
// there) until the item ends.
void holdIndex(RouterInstance* instance, WorkItem& item, zoxqm_u32 index) {
  auto& free = instance->freeSlots;
  auto it = std::find(free.begin(), free.end(), index);
  if (it != free.end()) free.erase(it);
  item.held.push_back(index);
}

// Neighbour slots left pending removal while a recomputation ran.
void freePendingSlots(RouterInstance* instance) {
  for (zoxqm_u32 l = 1; l < instance->slots.size(); ++l) {
    PeerSlot& s = instance->slots[l];
    if (!s.pendingRemoval) continue;
    s.pendingRemoval = false;
    if (s.inUse && !s.configured && !instance->localBits[l]) freeSlot(instance, l);
  }
}

void finishWork(RouterInstance* instance, WorkItem* item) {
  SubscriptionTable& t = table(instance);
  stopTimer(&item->timer, __FILE__, __LINE__);
  item->active = false;
  const zoxqm_u32 slot = item->slot;
  switch (item->kind) {
    case kRecompute: {
      // Neighbours that went while the pass ran are gone from every
      // subject now: their slots may be used again.
      freePendingSlots(instance);
      for (PotentialSource* p : linkState(instance).sources) p->exportsChanged = false;
      item->exportsOnly = false;
      return;
    }
    case kRepeatThroughLan:
      break;
    case kCancelLan:
      break;
    case kCleanUpPeers: {
      LocalNetwork* lan = localNetworkOf(instance, slot);
      for (const PeerCleanup& p : item->peers) {
        if (p.dead || lan == nullptr) continue;
        for (auto& peer : lan->peers) {
          if (peer->self || peer->dead || peer->peerId != p.id || !peer->restarting) continue;
          // Live again: it hears from this router and is asked for its
          // local subscriptions.
          peer->restarting = false;
          sendHello(instance, slot);
          sendSourceRequest(instance, slot, peer->nodeName);
        }
      }
      break;
    }
  }
  for (const zoxqm_u32 index : item->held) freeIndex(instance, index);
  t.slotWork.erase({slot, static_cast<int>(item->kind)});  // item is gone
}

void onWorkTimer(void* closure);

void armWork(WorkItem& item, zoxqm_f64 interval) {
  startTimer(&item.timer, onWorkTimer, &item, __FILE__, __LINE__, interval);
}

void onWorkTimer(void* closure) {
  RouterManager* m = routerManager();
  if (m == nullptr || m->current == nullptr) return;
  auto* item = static_cast<WorkItem*>(closure);
  stopTimer(&item->timer, __FILE__, __LINE__);
  if (stepWork(m->current, *item)) {
    armWork(*item, item->steps % kStepsBetweenPauses == 0 ? kSubscriptionRefillSeconds : 0);
    return;
  }
  finishWork(m->current, item);
}

// Starts the item, or restarts it at the newest subject.
void startWork(RouterInstance* instance, WorkItem* item) {
  SubscriptionTable& t = table(instance);
  item->active = true;
  item->cursor = t.newest;
  item->steps = 0;
  if (routerIdle()) {
    // No timers: the work is done at once.
    while (stepWork(instance, *item)) {
    }
    finishWork(instance, item);
    return;
  }
  if (item->timer == nullptr || !item->timer->active) armWork(*item, 0);
}

WorkItem& slotItem(RouterInstance* instance, zoxqm_u32 slot, WorkKind kind) {
  auto& owned = table(instance).slotWork[{slot, static_cast<int>(kind)}];
  if (!owned) {
    owned = std::make_unique<WorkItem>();
    owned->kind = kind;
    owned->slot = slot;
    owned->perStep = kind == kRepeatThroughLan ? kRepeatSubjectsPerStep : kRecomputeSubjectsPerStep;
  }
  return *owned;
}

WorkItem* findSlotItem(RouterInstance* instance, zoxqm_u32 slot, WorkKind kind) {
  auto& work = table(instance).slotWork;
  auto it = work.find({slot, static_cast<int>(kind)});
  return it == work.end() ? nullptr : it->second.get();
}

void dropSlotItem(RouterInstance* instance, zoxqm_u32 slot, WorkKind kind) {
  WorkItem* item = findSlotItem(instance, slot, kind);
  if (item == nullptr) return;
  stopTimer(&item->timer, __FILE__, __LINE__);
  table(instance).slotWork.erase({slot, static_cast<int>(kind)});
}

}  // namespace

void scheduleRecompute(RouterInstance* instance, bool exportsOnly) {
  WorkItem& item = table(instance).recompute;
  item.kind = kRecompute;
  item.perStep = kRecomputeSubjectsPerStep;
  // A full request makes a running exports-only pass full.
  item.exportsOnly = item.active ? item.exportsOnly && exportsOnly : exportsOnly;
  startWork(instance, &item);
}

bool recomputeRunning(RouterInstance* instance) {
  auto it = tables().find(instance);
  return it != tables().end() && it->second->recompute.active;
}

void repeatLocalSubscriptions(RouterInstance* instance, zoxqm_u32 slot) {
  startWork(instance, &slotItem(instance, slot, kRepeatThroughLan));
}

void cancelLocalNetworkInterest(RouterInstance* instance, zoxqm_u32 slot) {
  WorkItem& item = slotItem(instance, slot, kCancelLan);
  // The peers' ids stay taken until their interest is gone.
  if (LocalNetwork* lan = localNetworkOf(instance, slot); lan != nullptr)
    for (auto& peer : lan->peers) {
      if (peer->self || peer->peerId == 0) continue;
      item.peers.push_back({peer->peerId, true});
      item.held.push_back(peer->peerId);
      peer->peerId = 0;
    }
  // A cleanup of lost peers still running becomes part of this one; a
  // repeat through the network has nothing left to do.
  if (WorkItem* cleanup = findSlotItem(instance, slot, kCleanUpPeers); cleanup != nullptr) {
    for (const PeerCleanup& p : cleanup->peers)
      if (p.dead) item.peers.push_back(p);
    item.held.insert(item.held.end(), cleanup->held.begin(), cleanup->held.end());
    dropSlotItem(instance, slot, kCleanUpPeers);
  }
  dropSlotItem(instance, slot, kRepeatThroughLan);
  startWork(instance, &item);
}

void localSlotFreed(RouterInstance* instance, zoxqm_u32 slot) {
  WorkItem* item = findSlotItem(instance, slot, kCancelLan);
  if (item != nullptr) holdIndex(instance, *item, slot);
}

void cleanUpLocalPeer(RouterInstance* instance, zoxqm_u32 slot, LocalPeer* peer) {
  if (peer->self || peer->peerId == 0) return;
  WorkItem& item = slotItem(instance, slot, kCleanUpPeers);
  const zoxqm_u32 id = peer->peerId;
  auto known = std::find_if(item.peers.begin(), item.peers.end(),
                            [id](const PeerCleanup& p) { return p.id == id; });
  if (known == item.peers.end()) known = item.peers.insert(item.peers.end(), {id, false});
  if (peer->dead) {
    // The entry is about to go; the id is the item's until the end.
    known->dead = true;
    item.held.push_back(id);
    peer->peerId = 0;
  }
  startWork(instance, &item);
}

void subscriptionMessage(RouterInstance* instance, zoxqm_u32 slot, const char* rtype,
                         zoxqmMsg message) {
  const bool local = rtype[0] == 'l';
  const bool subscribe = strcmp(rtype + 1, "sub") == 0;
  if (local ? !isLocalNetwork(instance, slot) : !neighborConnected(instance, slot)) return;
  if (routerDebug(kRouterDebugSubscriptions) && !routerDebug(kRouterDebugMessages))
    logRouterMessage(true, instance, static_cast<int>(slot), message);
  std::vector<int> sources;
  std::vector<std::string> subjects;
  const char* exptr = nullptr;
  zoxqmMsgField f;
  for (zoxqm_u32 i = 0; zoxqmMsg_GetFieldByIndex(message, &f, i) == ZOXQM_OK; ++i) {
    if (f.name == nullptr) continue;
    if (strcmp(f.name, "src") == 0 && f.type == ZOXQMMSG_TYPE_STRING && f.data.str != nullptr) {
      const int node = nodeIndex(instance, f.data.str);
      if (node >= 0) sources.push_back(node);
    } else if (strcmp(f.name, "sub") == 0 && f.type == ZOXQMMSG_TYPE_SUBJECT &&
               f.data.buf != nullptr && f.size >= 3 && f.size <= ZOXQM_SUBJECT_MAX_LENGTH) {
      char text[ZOXQM_SUBJECT_MAX_LENGTH + 1];
      if (_zoxqmSubject_ToString(text, sizeof text, static_cast<const zoxqm_u8*>(f.data.buf)) !=
              nullptr &&
          text[0] != '\0')
        subjects.emplace_back(text);
    } else if (strcmp(f.name, "exptr") == 0 && f.type == ZOXQMMSG_TYPE_STRING) {
      exptr = f.data.str;
    }
  }
  SubscriptionTable& t = table(instance);
  if (!local) {
    t.fromNeighbors += subjects.size();
    size_t refused = 0;
    for (const std::string& s : subjects)
      refused += remoteSubscription(instance, s, subscribe, sources, slot);
    logRefused(t, slot, "neighbor " + slotName(instance, slot), refused);
    return;
  }
  LocalNetwork* lan = localNetworkOf(instance, slot);
  // Entry 0 of `local` holds local-network slots, not sources: a request
  // that names no sending peer cannot be recorded (one line per network).
  const LocalPeer* peer = nullptr;
  if (exptr != nullptr)
    for (const auto& p : lan->peers)
      if (!p->self && !p->dead && p->nodeName == exptr) peer = p.get();
  if (exptr == nullptr) {
    if (t.sourcelessLogged.insert({slot, 0}).second)
      routerLog("Dropped \"%s\" without exptr on local network %s.", rtype,
                slotName(instance, slot).c_str());
    return;
  }
  if (peer == nullptr || peer->peerId == 0) return;
  const zoxqm_u32 peerId = peer->peerId;
  // A slot index is no node index: without sources there is nothing to
  // record the interest under. One line per peer.
  if (sources.empty()) {
    if (t.sourcelessLogged.insert({slot, peerId}).second)
      routerLog("Dropped \"%s\" without a source from %s on local network %s.", rtype, exptr,
                slotName(instance, slot).c_str());
    return;
  }
  t.fromPeers += subjects.size();
  size_t refused = 0;
  for (const std::string& s : subjects) {
    if (routerLogs(kLogInterest) && !brIsBorderSubject(instance, s.c_str(), 0, slot))
      for (const int g : sources)
        routerLog("Received %s for [%s] from %s for source %s.",
                  subscribe ? "subscription" : "cancel", s.c_str(),
                  slotName(instance, slot).c_str(), sourceName(instance, g).c_str());
    // One look-up and one recomputation for all the sources.
    if (subscribe && !roomFor(t, peerId) && subjectState(instance, s, false) == nullptr) {
      refused += sources.size();
      continue;
    }
    SubjectState* state = subjectState(instance, s, subscribe);
    if (state == nullptr) continue;
    bool changed = false;
    for (const int g : sources) {
      if (subscribe && !has(*state, Row::kLocal, peerId, g) && !roomFor(t, peerId)) {
        ++refused;
        continue;
      }
      changed = setBit(t, *state, Row::kLocal, peerId, g, subscribe) || changed;
    }
    if (changed)
      (void)recomputeSubject(instance, state);
    else if (state->empty())
      freeState(instance, state);
  }
  t.holdings.refused += refused;
  logRefused(t, peerId,
             std::string("peer ") + exptr + " on local network " + instance->slots[slot].lanName,
             refused);
}

void stopSubscriptions(RouterInstance* instance) {
  auto it = tables().find(instance);
  if (it == tables().end()) return;
  SubscriptionTable& t = *it->second;
  // Neighbours that went while a recomputation ran (the router's own
  // removal takes every slot down first) are freed now.
  freePendingSlots(instance);
  stopTimer(&t.recompute.timer, __FILE__, __LINE__);
  for (auto& w : t.slotWork) stopTimer(&w.second->timer, __FILE__, __LINE__);
  for (auto& s : t.senders) stopTimer(&s.second->timer, __FILE__, __LINE__);
  tables().erase(it);
}

SubscriptionCounts subscriptionCounts(RouterInstance* instance) {
  SubscriptionCounts c;
  auto it = tables().find(instance);
  if (it == tables().end()) return c;
  const SubscriptionTable& t = *it->second;
  c.subjects = t.subjects.size();
  c.fromNeighbors = t.fromNeighbors;
  c.fromPeers = t.fromPeers;
  c.decisions = t.decisions;
  c.held = t.holdings.total;
  c.refused = t.holdings.refused;
  c.workItems = (t.recompute.active ? 1 : 0) + t.slotWork.size();
  for (const auto& w : t.slotWork) c.heldIndices += w.second->held.size();
  for (const auto& s : t.senders)
    c.queued += s.second->subscribes.size() + s.second->cancels.size();
  return c;
}

zoxqm_u64 subscriptionsHeldBy(RouterInstance* instance, zoxqm_u32 holder) {
  auto it = tables().find(instance);
  return it == tables().end() ? 0 : it->second->holdings.of(holder);
}
