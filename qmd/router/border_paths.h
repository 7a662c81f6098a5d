// Paths that cross zone borders: guid paths (a zone's name and the BR
// guids it is reachable through, starting with its DR's) and name paths (a
// subject, the zone names from the zone that offers it, and the guid of
// the BR that announced it first).
//
// A path arrives from a peer (or is the DR's own) as a PathNode in state
// new. The path checks (border_checks.cpp) take each node in turn: a guid
// node joins the best-first order of its origin guid and is passed on into
// the router's other zones; a name node joins its peer's table and, where
// a border policy lets its subject from an interface of the node's zone to
// an interface of another zone, that zone's table. What changes a zone's
// best entry is queued to the zone's BRs, which are sent what the flow
// control and the hold-off after a withdrawal allow.
//
// Everything here runs under the router-manager lock.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "zoxqm/msg.h"
#include "zoxqm/types.h"

struct BorderPeer;
struct BorderZone;
struct RouterInstance;
struct RouterTimer;

constexpr int kNamePath = 0;
constexpr int kGuidPath = 1;
// A longer list is a loop or forged: dropped with a line.
constexpr size_t kPathListBound = 255;
// Unacknowledged path messages of one kind to one peer.
constexpr zoxqm_u32 kPathSendLimit = 64;
// Announcements wait this long after the last withdrawal sent to any peer.
constexpr zoxqm_f64 kPathAnnounceHoldOff = 30;
constexpr zoxqm_u32 kOwnPathPriority = 10;
constexpr zoxqm_f64 kNameAnnounceDelay = 10;

// The description of one announced path, shared by the nodes, queues and
// announced sets that refer to it. Records are equal when their keys are.
struct PathRec {
  std::vector<std::string> list;  // zone names, or guid texts; origin first
  std::string subject;            // name paths
  std::string guid;               // name paths: the origin BR's guid text
  std::string name;               // guid paths: the origin zone's name
  zoxqm_u32 priority = 0;
  zoxqm_u32 flags = 0;  // bit 0 (withdrawal) never set here
  std::string context;
  std::string key;  // the content in one text
};
using PathRecPtr = std::shared_ptr<const PathRec>;
// The record with its key made.
PathRecPtr makePathRec(PathRec rec);

constexpr int kPathNew = 0;
constexpr int kPathAccepted = 1;
constexpr int kPathWithdrawn = 2;

// Where a name node's record (or the intersection made from it) stands in
// a zone's table.
struct PathPlace {
  BorderZone* zone;
  std::string origin, subject;
};

// One received path from one peer.
struct PathNode {
  int kind = kNamePath;
  PathRecPtr rec;
  std::shared_ptr<BorderPeer> peer;
  int state = kPathNew;
  zoxqm_u64 seq = 0;         // creation order
  zoxqm_u64 changedSeq = 0;  // its place in the changed list (0 none)
  bool ordered = false;      // in its origin's order (guid) / its peer's table (name)
  std::string passedZone;    // the zone name appended when it was passed on
  std::vector<PathPlace> places;
};

// The order of paths, best first: -1 when the candidate (a, peer ap) goes
// before the listed one (b, bp), 1 after it, 0 when they are equal.
int comparePaths(const PathRec& a, const BorderPeer* ap, const PathRec& b, const BorderPeer* bp);

// One entry of a zone's name-path table.
struct ZonePath {
  PathRecPtr rec;
  PathNode* node;
};
// Origin zone -> subject -> entries, best first.
using ZonePathTable = std::map<std::string, std::map<std::string, std::vector<ZonePath>>>;
// A peer's own name paths: origin zone -> subject -> nodes, best first.
using PeerPathTable = std::map<std::string, std::map<std::string, std::vector<PathNode*>>>;

// What waits to be sent to one peer, of one kind.
struct PathQueue {
  struct Item {
    PathRecPtr rec;
    bool withdraw;
  };
  std::list<Item> withdrawals, announcements;
  std::map<std::string, std::list<Item>::iterator> pending;  // by record key
  std::map<std::string, PathRecPtr> announced;
  RouterTimer* timer = nullptr;
};

// The path tables of BorderState.
struct BorderPaths {
  // Nodes by (record key, peer).
  std::map<std::pair<std::string, const BorderPeer*>, std::unique_ptr<PathNode>> nodes[2];
  // Every node, shortest list first (lists above the bound share one
  // place), then oldest first.
  std::map<std::pair<size_t, zoxqm_u64>, PathNode*> byLength[2];
  std::map<zoxqm_u64, PathNode*> changed[2];
  // Guid paths: origin guid -> nodes, best first.
  std::map<std::string, std::vector<PathNode*>> guidOrder;
  zoxqm_u64 nextSeq = 1, nextChange = 1;
  zoxqm_f64 lastWithdrawal = -1e18;
  std::map<BorderPeer*, std::shared_ptr<BorderPeer>> pendingPeers;
};

// The MSG field of that name, or NULL.
zoxqmMsg borderMsgField(zoxqmMsg m, const char* name);
// Calls f for each unnamed field of `m`.
template <typename F>
void eachUnnamedField(zoxqmMsg m, F f) {
  zoxqm_u32 count = 0;
  if (m == nullptr || zoxqmMsg_GetNumFields(m, &count) != ZOXQM_OK) return;
  for (zoxqm_u32 i = 0; i < count; ++i) {
    zoxqmMsgField field;
    if (zoxqmMsg_GetFieldByIndex(m, &field, i) != ZOXQM_OK) continue;
    if (field.name != nullptr && field.name[0] != '\0') continue;
    f(field);
  }
}

// The "guid" fields of a border message: the stream adds the sender's
// after the body, so a name path's own (its origin's) is the first of two.
int guidFieldCount(zoxqmMsg m);
bool lastGuidField(zoxqmMsg m, zoxqmMsgField* out);

// A received path (or the DR's own): the node of (record, peer) made,
// withdrawn or accepted again, and marked changed. `tag` tells the caller
// in the trace.
void brReceivePath(bool add, int kind, const std::shared_ptr<BorderPeer>& peer, PathRec rec,
                   int tag);
// "gpth" and "npth" from a peer whose stream rules passed.
void brReceiveGuidPaths(BorderZone* zone, const std::shared_ptr<BorderPeer>& peer, zoxqmMsg m);
void brReceiveNamePaths(BorderZone* zone, const std::shared_ptr<BorderPeer>& peer, zoxqmMsg m);
// The DR's own guid path and name paths (the subjects that non-border
// nodes of the zone export, and "_INBOX.>"), announced or withdrawn.
void brAnnouncePaths(BorderZone* zone, bool add);
void brAnnounceNamePaths(BorderZone* zone, bool add);
// The exports of `node` in `instance`'s zone changed: the DR announces
// its name paths again 10 s later (not for a BR's internal interface,
// whose exports are what that BR imports, never the zone's own subjects).
void brScheduleNameAnnounce(RouterInstance* instance, const std::string& node);
// One item of a path check (kinds 2 to 5); false when its walk is over.
// `restart` puts the walk back at its start.
bool brPathCheckStep(int kind);
void brRestartPathWalk(int kind);
// Queues a withdrawal or an announcement of `rec` to every identified peer
// of the zone that is up (by the queuing rules: a withdrawal only of what
// was announced, an announcement only of what was not, and the opposite
// of a pending item cancels both).
void brQueuePathToZone(BorderZone* zone, int kind, const PathRecPtr& rec, bool withdraw);
// Sends what the queues and tokens allow to every peer with paths pending.
void brSendPendingPaths();
// An "fcack" returned tokens of that kind.
void brPathTokensBack(BorderPeer* peer, int kind);
// The peer's record goes: its paths leave every table now, and its queues
// and timers go.
void brForgetPeerPaths(BorderPeer* peer);
// The zone goes: what its table held leaves the nodes' places.
void brForgetZonePaths(BorderZone* zone);
// A fresh zone name: no known zone, and no zone of a guid path, has it.
std::string brMakeZoneName(const std::string& zoneText);
// The dumps: "npth:", "gpth:" and the border half of "rt:".
void brDumpNamePaths();
void brDumpGuidPaths();
void brDumpBorderRoutes();
