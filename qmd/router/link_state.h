// The link-state database of a router instance: a registry of the node
// names of the routed network (routers by name, local networks by the node
// name of their designated router), one entry per directed link with a
// sequence number, a stamp and a cost, and the potential sources (the
// local-network nodes that export subjects, with their exported subjects).
//
// Entries come from neighbours ("links" and "psrc", link_state_floods.h)
// and from this router's own links (neighbours coming up and going down,
// local networks). A received entry is compared with the stored one by
// sequence number and age; ages run to 3600 s, copies within 900 s of each
// other are the same, own entries are refreshed every 1800 s and stale
// ones age out. Shortest paths over the database are in shortest_paths.h.
//
// Everything here runs inside an entry of the router manager (the lock
// held, the instance current). Input from peers is bounded: node count,
// entry count, name length and exported subjects per node; what lies
// beyond is dropped with a line at most once a minute.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "qmd/router/router_manager.h"
#include "zoxqm/msg.h"
#include "zoxqm/types.h"

// A cost of this or more is down: not used by paths, and never summed.
constexpr zoxqm_u32 kCostDown = 1000;
// Ages in seconds: an entry of kMaxAge or more is aged; copies whose ages
// differ by at most kMaxAgeDifference are the same.
constexpr zoxqm_i64 kMaxAge = 3600;
constexpr zoxqm_i64 kMaxAgeDifference = 900;
constexpr zoxqm_f64 kRefreshSeconds = 1800;
// Bounds of what peers can make an instance hold.
constexpr size_t kMaxNodes = 16384;
constexpr size_t kMaxLinkEntries = 262144;
constexpr size_t kMaxNodeName = 255;
constexpr size_t kMaxExportsPerNode = 4096;

// updateLinkState kinds.
constexpr int kLinkReceived = 0;     // from another router
constexpr int kLinkLocalChange = 1;  // one of ours, seqno + 1
constexpr int kLinkLocalKeep = 2;    // one of ours, seqno and stamp kept
constexpr int kLinkAboutOwn = 3;     // from another router, about one of our nodes
// updateLinkState results.
constexpr int kLinkIgnore = 0;        // nothing to do
constexpr int kLinkOursBetter = 1;    // our copy is newer or was refreshed: flood it
constexpr int kLinkGraphChanged = 2;  // cost changed, came back from age, or new
constexpr int kLinkEntryChanged = 3;  // changed without changing the graph

// compareEntries / compareOwnEntries results.
constexpr int kCompareSame = 0;
constexpr int kCompareOursBetter = 1;
constexpr int kCompareTakeIncoming = 2;

// Send modes of a slot: an update, the whole table asking for the peer's,
// the whole table in reply; 3 and 4 are the continuations of 1 and 2.
constexpr zoxqm_u8 kSendUpdate = 0;
constexpr zoxqm_u8 kSendFullRequest = 1;
constexpr zoxqm_u8 kSendFullReply = 2;

// A set of slot indices.
class SlotBits {
 public:
  bool test(zoxqm_u32 i) const {
    return i / 64 < words_.size() && (words_[i / 64] >> (i % 64) & 1u) != 0;
  }
  // True when the bit was not set before.
  bool set(zoxqm_u32 i) {
    if (i / 64 >= words_.size()) words_.resize(i / 64 + 1, 0);
    const uint64_t bit = uint64_t{1} << (i % 64);
    const bool fresh = (words_[i / 64] & bit) == 0;
    words_[i / 64] |= bit;
    return fresh;
  }
  // True when the bit was set.
  bool clear(zoxqm_u32 i) {
    if (!test(i)) return false;
    words_[i / 64] &= ~(uint64_t{1} << (i % 64));
    return true;
  }
  void clearAll() { words_.clear(); }
  template <typename F>
  void forEach(F f) const {
    for (size_t w = 0; w < words_.size(); ++w)
      for (uint64_t v = words_[w]; v != 0; v &= v - 1)
        f(static_cast<zoxqm_u32>(w * 64 + static_cast<size_t>(__builtin_ctzll(v))));
  }

 private:
  std::vector<uint64_t> words_;
};

// What the two senders share of an entry: the slots that still have to
// be sent it, the cycle it was last sent in, and its queue marks. The
// database holds one reference and each send queue that lists it another.
struct Sendable {
  virtual ~Sendable() = default;
  SlotBits sendBits;
  zoxqm_u32 pending = 0;  // bits set in sendBits
  zoxqm_u64 cycle = 0;
  bool changed = false;  // flooded with the next update
  bool queued = false;
  int references = 1;
};

// One directed link, kept in its from-node's list ordered by cost.
struct LinkStateEntry : Sendable {
  int from = -1, to = -1;
  zoxqm_u32 seqno = 0;
  zoxqm_i64 stamp = 0;  // seconds clock when it was current
  zoxqm_u32 cost = kCostDown;
  int slot = -1;  // our own links: the slot it goes through
  bool removed = false;
};

// The potential source of a node (one per node index).
struct PotentialSource : Sendable {
  int node = -1;
  bool valid = false;
  zoxqm_u32 seqno = 0;
  zoxqm_i64 stamp = 0;
  bool exportsChanged = false;
};

struct RouteResult {
  int slot = -1;  // first hop; 0 this router itself, -1 none
  zoxqm_u32 cost = kCostDown;
  bool operator==(const RouteResult& o) const { return slot == o.slot && cost == o.cost; }
};

// The way to a local network by its name.
struct LanRoute {
  int slot = -1;
  zoxqm_u32 cost = kCostDown;
  zoxqm_ipaddr32 peer = 0xFFFFFFFFu;  // a local peer's daemon address; all ones: ourselves
};

// A router that this instance sees on one of its local networks, as the
// path computation and the routing-table log need it. The local networks
// fill in everything but the routes.
struct LanPeerRoutes {
  std::string routerName;
  std::string nodeName;  // its node name on the local network
  int routerNode = -1;
  zoxqm_ipaddr32 address = 0;  // its daemon's, network order
  bool live = true;
  zoxqm_u32 incarnation = 0;
  bool hasGreaterAddress = false, wantsDesignated = false, isBetter = false;
  std::vector<RouteResult> routes, previous;  // by node index
};

// One local network of this instance as the link state sees it.
struct LanRouting {
  std::vector<LanPeerRoutes> peers;  // other routers only
};

// A candidate of the search. Among equal costs the candidate list takes a
// new one before the others, except in this router's own computation when
// its first hop is a local network, where it goes after them: so the key
// is (cost, after, order) with `order` falling for the ones put before
// and rising for the ones put after.
struct PathCandidate {
  zoxqm_u32 cost;
  int after;
  long long order;
  int node;
  int firstHop;
  bool operator>(const PathCandidate& o) const {
    return std::tie(cost, after, order) > std::tie(o.cost, o.after, o.order);
  }
};

// The paced sender of one kind ("links" or "psrc").
struct SendMachine {
  std::deque<Sendable*> thisCycle, nextCycle;
  zoxqm_u64 cycle = 1;
  RouterTimer* timer = nullptr;
  std::vector<zoxqm_u8> mode;           // per slot
  std::vector<zoxqmMsg> outgoing;       // per slot, under construction
  std::vector<zoxqm_u32> outgoingSize;  // counted sub-message bytes
};

// Names looked up by a view of their text, without making a string of it
// (the data path asks for a message's source on every message).
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using NameIndex = std::unordered_map<std::string, int, NameHash, std::equal_to<>>;

struct LinkStateDb {
  // Node registry.
  NameIndex nodeIndex;
  std::vector<std::string> nodeNames;
  std::vector<int> lanOfNode;  // local-network name index, -1 for routers
  NameIndex lanIndex;
  std::vector<std::string> lanNames;
  // Links per from-node, ordered by cost (ascending).
  std::vector<std::vector<LinkStateEntry*>> links;
  size_t entryCount = 0;
  // Potential sources per node, and the export table: per pattern the
  // nodes that export it, and per node its patterns.
  std::vector<PotentialSource*> sources;
  std::map<std::string, std::set<int>> exportTable;
  std::vector<std::set<std::string>> nodeExports;
  // Routing results.
  std::vector<RouteResult> routes, previous;
  std::vector<LanRoute> lanRoutes;  // by local-network name index
  std::map<zoxqm_u32, LanRouting> lans;
  bool lanTableStale = false;
  // The tables logged on each change (debug bit 3): changes come from
  // peers, so a flood of them is kept to a few dumps a minute and the rest
  // counted; the tables as they stand are logged once the minute ends.
  zoxqm_f64 dumpWindowStart = 0;
  zoxqm_u32 dumpsInWindow = 0;
  zoxqm_u32 dumpsHeld = 0;
  // The path computation's scratch.
  std::vector<char> scratchVisited;
  std::vector<PathCandidate> scratchHeap;  // peers changed: rebuild even without new paths
  SendMachine linkSender, sourceSender;
  // Entries flagged changed since the last update flood (each holds a
  // reference while listed).
  std::vector<Sendable*> changedLinks, changedSources;
  // The node each neighbour slot's link went to when it came up.
  std::unordered_map<zoxqm_u32, int> slotNode;
  // The once-a-minute line of dropped input.
  zoxqm_f64 lastDropLog = -1e18;
  zoxqm_u32 droppedSinceLog = 0;

  LinkStateDb() = default;
  LinkStateDb(const LinkStateDb&) = delete;
  LinkStateDb& operator=(const LinkStateDb&) = delete;
  ~LinkStateDb();
};

// Flags an entry to be flooded with the next update.
void markLinkChanged(RouterInstance* instance, LinkStateEntry* entry);
void markSourceChanged(RouterInstance* instance, PotentialSource* source);
// Drops one reference of a listed entry (freed with the last one when it
// has left the database).
void releaseSendable(Sendable* item);

// The seconds clock of the engine (whole seconds of routerNow()).
zoxqm_i64 linkStateClock();

// The instance's database, made on first use.
LinkStateDb& linkState(RouterInstance* instance);

// The index of a node name, registered when new; -1 (with the bounds'
// line) when the name is empty, longer than 255 or the registry is full.
int nodeIndex(RouterInstance* instance, const std::string& name);
// The index of a known node name, or -1.
int findNode(const RouterInstance* instance, std::string_view name);
const std::string& nodeName(RouterInstance* instance, int node);
bool isOwnNode(const RouterInstance* instance, const std::string& name);

// The two comparison rules (ages in seconds).
int compareEntries(zoxqm_u32 storedSeqno, zoxqm_u32 incomingSeqno, zoxqm_i64 storedAge,
                   zoxqm_i64 incomingAge);
int compareOwnEntries(zoxqm_u32 storedSeqno, zoxqm_u32 incomingSeqno, bool same,
                      zoxqm_i64 storedAge, zoxqm_i64 incomingAge);

// One entry from -> to (kinds and results above). `slot` -1 keeps the
// stored slot.
int updateLinkState(RouterInstance* instance, int from, int to, int kind, zoxqm_u32 seqno,
                    zoxqm_u32 cost, zoxqm_i64 stamp, int slot);
// The stored entry from -> to, or NULL.
LinkStateEntry* findLink(RouterInstance* instance, int from, int to);

// One of this router's own links (from one of its own nodes) set to a
// cost: kind 1, stamp now, marked to be flooded. The result of
// updateLinkState.
int setOwnLink(RouterInstance* instance, int from, int to, zoxqm_u32 cost, int slot);

// A potential source of one of our local-network nodes advertised again
// with these exports (seqno + 1, stamp now, valid, changed). An empty list
// withdraws every export of the node. True when its exports changed.
bool readvertiseSource(RouterInstance* instance, int node, const std::vector<std::string>& exports);
// The exported patterns of a node replaced; true when they changed.
bool setNodeExports(RouterInstance* instance, int node, const std::vector<std::string>& exports);

// --- What the local networks call ----------------------------------------
// The record of a router seen on a local network slot, made on first
// use (its router node registered); NULL when its name is refused by the
// bounds. The caller fills in the fields; the paths are computed from its
// router node while it is live.
LanPeerRoutes* lanPeer(RouterInstance* instance, zoxqm_u32 slot, const std::string& routerName);
// The router is gone from the local network.
void removeLanPeer(RouterInstance* instance, zoxqm_u32 slot, const std::string& routerName);
// Every peer of a local network that is left.
void forgetLan(RouterInstance* instance, zoxqm_u32 slot);
// The paths of a peer (NULL when unknown): per node index.
const std::vector<RouteResult>* lanPeerRoutes(RouterInstance* instance, zoxqm_u32 slot,
                                              const std::string& routerName);
// The local networks changed (peers, designated router, own links): the
// paths again; when they changed a full subscription recomputation is
// scheduled. True when routes changed.
bool localNetworksChanged(RouterInstance* instance);

// --- Timers and life ---------------------------------------------------------
// The refresh timer's work (every 1800 s): own links of finite cost
// refreshed, the local networks' part (below), then stale links and
// potential sources flooded once more and aged out.
void refreshLinkState(RouterInstance* instance);
// The local networks' part of the refresh (installed by them): refresh the
// network node's source and links of every local network this router is
// designated router of; true when any was refreshed.
void setLanRefresh(bool (*refresh)(RouterInstance* instance));
// The instance's link state ends (its send timers stopped).
void stopLinkState(RouterInstance* instance);
// The slot is gone: out of every pending send and of the send machinery.
void forgetSlotSends(RouterInstance* instance, zoxqm_u32 slot);

// The dumps of routerDumpTables ("link:" and "psrc:").
void dumpLinkState(RouterInstance* instance);
void dumpPotentialSources(RouterInstance* instance);

// A drop of peer input beyond the bounds: the line at most once a minute.
void linkStateDropped(RouterInstance* instance, const char* what, const std::string& detail);
