// Interest that crosses zone borders. Inside a zone a subject's interest
// travels by the routing engine's own subscriptions; between zones it goes
// hop by hop from border router to border router, against the name paths:
// a BR with interest in a subject that a name path brings from a remote
// origin zone sends a border subscription ("bsub") for that origin to the
// BR the path came through, and withdraws it with a border cancel
// ("bcan"). Interest in a subject whose origin zone is adjacent is local
// interest of the internal interface (slot 1) in that zone's interface
// instances instead, so that the zone's own routers send the data here.
//
// Each subject with border interest has a BorderSubNode: what was
// received (per origin zone, per BR, at a level: the path's list length,
// 0 for the zone's own local interest), what was sent, and where this
// router is the zone's best importer. The subscription checks (kinds 0
// and 1) compute per node what is wanted from the name paths and send the
// difference. At most 1,024 bsub/bcan go unacknowledged to one peer; what
// waits is queued per peer by subject and origin zone, and a subscription
// and a cancel of the same entry queued together annihilate.
//
// Everything here runs under the router-manager lock.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>

#include "zoxqm/msg.h"
#include "zoxqm/types.h"

struct BorderPeer;
struct BorderZone;
struct RouterInstance;

// Unacknowledged bsub/bcan to one peer.
constexpr zoxqm_u32 kSubscriptionSendLimit = 1024;
// A longer zone list in one bsub/bcan is dropped with a line.
constexpr size_t kSubscriptionZoneBound = 255;

// Origin zone (or the zone local name) -> BR -> level.
using BorderLevels = std::map<std::string, std::map<std::shared_ptr<BorderPeer>, zoxqm_u32>>;

struct BorderSubNode {
  std::string subject;
  BorderLevels received, sent, importer;
  // The interface instances (by instance name) where the subject is local
  // interest of slot 1.
  std::set<std::string> localInstances;
  // The interface instances of each zone (by name) whose engine asked the
  // internal interface for the subject: the zone's local interest.
  std::map<BorderZone*, std::set<RouterInstance*>> listeners;
  bool changed = false;
};

struct BorderSubs {
  std::map<std::string, std::unique_ptr<BorderSubNode>> nodes;  // by subject
  std::set<std::string> changed;                                // subjects, in order
  std::string cursor;                                           // the "all" walk's last subject
  // Peers with bsub/bcan waiting.
  std::map<BorderPeer*, std::shared_ptr<BorderPeer>> pendingPeers;
};

// "bsub"/"bcan" from a peer whose stream rules passed.
void brReceiveSubscriptions(BorderZone* zone, const std::shared_ptr<BorderPeer>& peer, zoxqmMsg m,
                            bool subscribe);
// The engine of `instance` started or stopped wanting `subject` from the
// internal interface: the zone's local interest.
void brLocalListen(RouterInstance* instance, bool add, const char* subject);
// One node's subscription check.
void brSubCheck(const std::string& subject);
// Whether this router offers `subject` in zone Z (an export on its
// internal interface), as the zone's best importer of some path.
void brImporterCheck(BorderZone* zone, const std::string& subject);
// The zone's importer choice made again soon, for every subject of its
// path table and every node with local interest in it: the exports of a
// peer BR's internal interface changed, or which BR is preferred.
void brImporterRecheck(BorderZone* zone);
// `node` of `instance`'s link state changed its exports.
void brNodeExportsChanged(RouterInstance* instance, const std::string& node);
// After the name-path checks: the importer check for every subject of each
// zone's path table and every subject it still offers.
void brZoneExportsCheck();
// One item of a subscription check (kinds 0 and 1); false when over.
bool brSubCheckStep(int kind);
void brRestartSubWalk(int kind);
// An "fcack" returned bsub/bcan tokens.
void brSubTokensBack(BorderPeer* peer);
// The peer's record goes: what it asked for and what waits for it go.
void brForgetPeerSubscriptions(BorderPeer* peer);
// The zone goes: its local interest and its instances' entries go.
void brForgetZoneSubscriptions(BorderZone* zone);
// The zone's routed-inbox subscription ("_INBOX.1.BROUTED.<n>.<zone>.>")
// as local interest of the zone: entered at creation and renaming, taken
// away at renaming (the old name's) and teardown.
void brZoneInboxInterest(BorderZone* zone, bool add);
// The "sub:" dump of the border nodes matching `pattern`.
void brDumpSubscriptions(const std::string& pattern);
