// The border router: a router instance configured with border level 1 that
// stands between routing domains (zones) without merging their link-state
// databases.
//
// Every interface of the border router (a neighbour that connects, a local
// network) gets a router instance of its own, an interface instance named
// "f:<interface>:<router>", in which the ordinary routing engine runs.
// Slot 1 of an interface instance is the internal interface, a pseudo
// local network through which the engine hands the border router what is
// addressed to it; slot 2 is the real neighbour or local network. Each
// interface instance belongs to one zone (BorderZone); a zone check joins
// zones whose databases turn out to be connected and splits them again.
//
// The border routers (BRs) of a zone find each other in the zone's
// database, talk over routed inboxes on a sequenced stream per pair
// (border_peers.cpp), elect a designated router and number themselves with
// slots on the zone's BD subjects (border_dr.cpp).
//
// Everything here runs under the router-manager lock, with no thread and
// no lock of its own. Border timers run with the border instance current;
// a timer of a zone or peer that was torn down is stopped first, so its
// firing calls nothing.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "qmd/router/border_names.h"
#include "qmd/router/border_paths.h"
#include "qmd/router/border_subscriptions.h"
#include "qmd/router/router_manager.h"
#include "zoxqm/msg.h"
#include "zoxqm/types.h"

struct BorderZone;
struct RouterTimer;

// No slot.
constexpr zoxqm_u32 kNoBorderSlot = 255;
// The most BRs a zone numbers: both BD subjects ("_QMRD.BD.1" and one
// element per slot) must fit a subject's 255-byte wire form.
constexpr zoxqm_u32 kMaxBorderRouters = 79;
// BR down reasons.
constexpr int kBrDownSilent = 1;
constexpr int kBrDownZoneDown = 2;
constexpr int kBrDownRestarted = 3;
constexpr int kBrDownStreamRestart = 4;
constexpr int kBrDownStreamError = 5;
constexpr int kBrDownUnreachable = 6;
constexpr int kBrDownOwnZone = 7;
// Debug bits the border router reads.
constexpr int kBorderDebugChecks = 7;
constexpr int kBorderDebugTrace = 8;

// One BR of a zone, the own BR included.
struct BorderPeer {
  BorderZone* zone = nullptr;
  std::string name;  // BR name, "i:/br:..."
  bool guidKnown = false;
  BorderGuid guid;
  std::string guidText;
  std::string zoneName;  // from its last bhello
  zoxqm_u32 priority = 10;
  bool claimsDr = false;
  bool compareByName = false;
  bool preferred = false;  // it wins an equal choice against the own BR
  bool startKnown = false;
  zoxqm_f64 peerStart = 0;
  zoxqm_u32 slot = kNoBorderSlot;
  zoxqm_u32 assignedSlot = kNoBorderSlot;
  bool down = false;
  bool sentData = false, receivedData = false;
  zoxqm_u64 myCid = 0, mySeq = 0;
  zoxqm_u64 peerCid = 0, peerSeq = 0;
  std::string destination;  // its BPROTO routed inbox
  RouterTimer* downTimer = nullptr;
  // Messages sent to it and not yet acknowledged by an "fcack": bsub and
  // bcan together, name paths, guid paths.
  zoxqm_u32 unackedSubscriptions = 0, unackedNamePaths = 0, unackedGuidPaths = 0;
  // The paths it sent (by kind), its name paths by origin and subject,
  // and what waits to be sent to it (border_paths.cpp).
  std::set<PathNode*> pathNodes[2];
  PeerPathTable namePaths;
  PathQueue pathQueues[2];
  // The bsub/bcan waiting to be sent to it: cancels [0] and subscriptions
  // [1], by subject, each with its origin zones.
  std::map<std::string, std::set<std::string>> pendingSubs[2];
};

// One zone: one or more interface instances whose databases are connected.
struct BorderZone {
  std::string name;
  std::string localName;
  std::string text;                        // "<interface>:<router>" of the creating interface
  std::vector<RouterInstance*> instances;  // the first reaches the zone's BRs
  std::map<std::string, std::shared_ptr<BorderPeer>> peersByName;
  std::map<std::string, std::shared_ptr<BorderPeer>> peersByGuid;
  std::shared_ptr<BorderPeer> self;
  std::shared_ptr<BorderPeer> dr;
  zoxqm_u32 brCount = 1;
  zoxqm_u32 patternSize = 1;
  std::string sendSubject;
  std::string listenSubject;
  bool listening = false;
  std::string internalName;  // of the creating interface
  zoxqm_u32 internalElements = 0;
  std::string neighborName;  // the creating interface's name
  // BR names of this router's other interface instances that the first
  // instance's database reaches.
  std::set<std::string> connected;
  RouterTimer* helloTimer = nullptr;
  RouterTimer* drTimer = nullptr;
  RouterTimer* drRepeatTimer = nullptr;
  zoxqm_u32 drMultiplier = 1;
  bool drPending = false;
  bool down = false;
  bool farewellSent = false;  // the last bhello went out already
  zoxqm_u64 drChecksRun = 0;
  // The name paths that reach the zone: its DR's own, and those that
  // crossed into it by policy.
  ZonePathTable namePaths;
  RouterTimer* announceTimer = nullptr;  // the DR's name paths again
  RouterTimer* importerTimer = nullptr;  // the importer choice again
  // The subjects this router offers in the zone as its best importer (an
  // export on the creating interface's internal interface).
  std::set<std::string> importing;
  // Zone name -> the BR of this zone through which local unicasts to that
  // zone leave (the BR that asked for its border-routed inboxes).
  std::map<std::string, std::shared_ptr<BorderPeer>> localUnicasts;
  // Border data (border_data.cpp): the data counter for which the zone's
  // acceptance was last worked out and its result; the slots of the BRs
  // that take the message at hand on the BD subject (cleared after it);
  // data from this zone dropped (an unknown or unidentified sending BR,
  // the border hop limit, or no living DR to send in the name of: from a
  // DR's loss until the next DR check elects another).
  zoxqm_u64 acceptedFor = 0;
  bool accepts = false;
  std::vector<zoxqm_u32> targetSlots;
  zoxqm_u64 dataFromUnknownBr = 0, dataAtBorderHopLimit = 0, dataWithoutDr = 0;
};

// Where an interface instance stands.
struct BorderInterface {
  RouterInstance* instance = nullptr;
  BorderZone* zone = nullptr;
  std::string iface;         // the neighbour's or local network's name
  std::string instanceName;  // "f:<interface>:<router>"
  std::string internalName;  // "br:..."
  std::string brName;        // "i:/br:..."
};

// The six checks of paths and subscriptions (border_checks.cpp).
struct BorderCheck {
  int kind = 0;
  bool scheduled = false;
  RouterTimer* timer = nullptr;
  // The "all" walks' place: the (length, age) key of the last node.
  std::pair<size_t, zoxqm_u64> cursor{0, 0};
  zoxqm_u64 runs = 0;  // for the tests
};

// The targets that one subject may cross to from one interface.
struct BorderPolicy {
  std::vector<std::string> targets;
  std::set<size_t> beforeBorder;  // target positions allowed only before a border
  zoxqm_u64 recordId = 0;         // its record 1004
};

struct BorderState {
  zoxqm_f64 startTime = 0;
  RouterInstance* borderInstance = nullptr;
  std::string routerName;
  zoxqm_u64 connectionCounter = 1;
  bool active = false;
  // Interfaces by interface name; the other tables point into them.
  std::map<std::string, std::unique_ptr<BorderInterface>> interfaces;
  std::map<RouterInstance*, BorderInterface*> byInstance;
  std::map<std::string, BorderInterface*> byBrName;
  std::map<std::string, BorderInterface*> byInstanceName;
  // Zones: owned here, found by own BR guid text and by name.
  std::vector<std::unique_ptr<BorderZone>> zones;
  // Zones torn down inside a walk over the zones: freed when it is over
  // (their timers are stopped).
  std::vector<std::unique_ptr<BorderZone>> retiredZones;
  std::map<std::string, BorderZone*> zonesByGuid;
  std::map<std::string, BorderZone*> zoneNames;
  std::set<std::string> ownGuids;
  // Messages the engine handed to internal interfaces, with the instance
  // each came from (retained), drained by brFlush.
  std::deque<zoxqmMsg> inbound;
  std::deque<RouterInstance*> inboundFrom;
  // Interfaces whose neighbour went down, removed by the next brFlush.
  std::vector<std::string> pendingRemovals;
  bool flushing = false;
  RouterTimer* zoneCheckTimer = nullptr;
  bool zoneCheckAgain = true;
  zoxqm_u32 zoneCheckPostponed = 20;
  zoxqm_u32 drChecksPending = 0;
  // The zone check is changing internal links: its own route computations
  // ask for no further check.
  bool checkingZones = false;
  zoxqm_u64 zoneChecksRun = 0;  // for the pages and tests
  // Flood ids relayed across zones, with the second each was relayed, in
  // relay order; floods dropped at the hop limit.
  std::map<zoxqm_u32, zoxqm_f64> relayedFloods;
  std::deque<zoxqm_u32> relayedFloodOrder;
  zoxqm_u64 floodsDroppedAtHopLimit = 0;
  // Policies: from-interface name to subject to its targets.
  std::map<std::string, std::map<std::string, BorderPolicy>> policies;
  BorderPaths paths;
  BorderSubs subs;
  // Data messages that entered brData's crossing step (acceptance is
  // worked out once per zone and value).
  zoxqm_u64 dataCounter = 0;
  BorderCheck checks[6];
};

// The process's border state; NULL while border routing is off.
BorderState* borderState();

// addRouter with border level 1, right after the instance is made (the
// instance current): border routing is on from now on.
void brInit(RouterInstance* instance);
// Active: the zone check 16 s later and a DR check for every zone.
void brStart();
// Shutdown (the store closed, so no record goes): every zone sends its
// last bhello ("flgs" 1) and is torn down, and the border instance closes
// its links and timers. Border routing stays on; brFree frees the state
// at daemon free.
void brShutdown();
void brFree(RouterManager* m);

// addLocalNetwork on the border instance: the interface instance, its zone
// and the local network as its slot 2. ZOXQM_ALREADY_EXISTS when the
// interface exists.
zoxqm_status brAddLocalNetwork(const char* lan, const char* service, const char* network,
                               bool outside, zoxqm_u32 cost, char* buf, size_t size);
// A neighbour of the border instance said hello: its interface instance
// takes the link over and brings it up. False when `instance` is not the
// border instance (the engine brings the neighbour up itself).
bool brNeighborUp(RouterInstance* instance, zoxqm_u32 slot, zoxqm_u32 incarnation, zoxqm_u32 major,
                  zoxqm_u32 minor, zoxqm_u32 update);
// A neighbour went down: in an interface instance its interface goes at
// the end of the entry.
void brNeighborDown(RouterInstance* instance, zoxqm_u32 slot);
// The interface goes (neighbour down or removed, local network removed):
// its zone is torn down, or it is split off first. False for an unknown
// name (which may carry a prefix up to "/").
bool brRemoveInterface(const char* iface);
void brRemovePendingInterfaces();

// The engine's seams (no-ops while border routing is off).
// A send to slot 1 of an interface instance: queued for brFlush.
bool brEnqueue(RouterInstance* instance, zoxqm_u32 slot, zoxqmMsg message);
// Drains the inbound queue; true when anything was handled.
bool brFlush();
// Route computation changed the shortest paths of `instance`.
void brRequestZoneCheck(RouterInstance* instance);
// What the engine keeps out of its interest and propagation.
bool brIsBorderSubject(RouterInstance* instance, const char* subject, int flag, zoxqm_u32 slot);
bool brIsOwnBproto(RouterInstance* instance, std::string_view destination);
bool brIsInternalInterfaceNode(RouterInstance* instance, const std::string& node, int kind,
                               const char* subject);
zoxqm_status brAddGuid(RouterInstance* instance, zoxqmMsg message);
bool brIsOwnGuid(zoxqmMsg message);

// Interfaces and zones (border_zones.cpp).
// A new interface instance of that interface name, its internal interface
// in slot 1 and its zone; entered in the manager's table.
RouterInstance* brCreateInterface(const char* iface);
bool brHasInterface(const char* iface);
// The interface exists and is a local network.
bool brIsLocalInterface(const char* iface);
// The local networks configured on the border instance: each is slot 2 of
// its interface instance (none for any other instance), in name order.
std::vector<std::pair<RouterInstance*, zoxqm_u32>> brLocalNetworkSlots(RouterInstance* instance);
// The interface instance that holds the border instance's local network
// `lan` (as its slot 2), or NULL.
RouterInstance* brLocalNetworkInstance(RouterInstance* instance, const char* lan);
// Whether `instance` is an interface instance (the manager's table holds
// it, but it is no configured router).
bool brIsInterfaceInstance(RouterInstance* instance);
BorderInterface* borderInterfaceOf(RouterInstance* instance);
BorderZone* borderZoneOf(RouterInstance* instance);
// Tears the zone down: its peers with reason 7, its instances destroyed.
void brTearDownZone(BorderZone* zone);
// The zone takes another name.
void brRenameZone(BorderZone* zone, const std::string& name);
// Runs the zone check now (the timer's work).
void brCheckZones();

// Link state (border_links.cpp).
// A link received in an interface instance: false when it is not taken
// there; an end that stands for this router may be renamed.
bool brLinkFilter(RouterInstance* instance, std::string* start, std::string* end);
// A link of the current interface instance about to be sent: the node
// indices of its ends, either of which may be replaced.
void brMapLinkEnds(RouterInstance* instance, int* start, int* end);
// Links of the other instances read before `added` existed, moved to its
// node.
void brRefileLinks(const BorderInterface* added);
// The internal links between the zone's instances: cost 1 joined, 1000
// separated.
void brSetInternalLinks(BorderZone* zone, bool joined);
// An interface instance leaves its zone or goes: the local peers that
// stood for its internal interface in the other instances go.
void brForgetInternalPeers(const BorderInterface* gone);
// The local peer of `in`'s internal interface that stands for `other`'s
// internal interface while the two are joined, or NULL.
struct LocalPeer;
LocalPeer* brInternalPeer(RouterInstance* in, const BorderInterface* other);
// Router protocol that an interface instance handed to its internal
// interface, dispatched in the zone's other instances.
void brRelayRouterProtocol(RouterInstance* from, zoxqmMsg message);

// Merges `other` into `into` (the zone check).
void brMergeZone(BorderZone* into, BorderZone* other);

// Peers and streams (border_peers.cpp).
// A peer found by name (no guid yet), entered in the zone's table.
std::shared_ptr<BorderPeer> brNewPeer(BorderZone* zone, const std::string& name);
// The reliable send: stream fields added, handed to the routed-inbox send
// through the zone's first instance. The message stays the caller's.
void brSend(BorderPeer* peer, zoxqmMsg message, bool hello);
// One bhello to `to` (answering its stream `rcid` when not 0), or to every
// peer that is not down.
void brSendHello(BorderZone* zone, BorderPeer* to, zoxqm_u64 rcid);
// The peer goes down with its reason; returns the fresh record that
// replaces it.
std::shared_ptr<BorderPeer> brPeerDown(std::shared_ptr<BorderPeer> peer, int reason);
void brTakeAllPeersDown(BorderZone* zone, int reason);
// BR discovery from the zone's first instance's database: new peers by
// name, unreachable ones down (reason 6), this router's other interfaces
// that it reaches into `connected`.
void brDiscoverPeers(BorderZone* zone);
// A border message arrived on an internal interface of `instance`.
void brDispatch(RouterInstance* instance, const char* subject, zoxqmMsg message);
// A routed inbox for another internal interface, through the zone's
// instance with the cheapest route to it.
void brPassOn(BorderZone* zone, std::string_view destination, zoxqmMsg message);
// A new zone's hello timer, DR check and discovery; its timers' end.
void brStartZone(BorderZone* zone);
void brStopZoneTimers(BorderZone* zone);
// Tests: where brSend hands its messages (NULL: the routed-inbox send).
typedef void (*BorderSendFn)(BorderZone* zone, BorderPeer* peer, zoxqmMsg message);
void setBorderSend(BorderSendFn send);

// The designated router (border_dr.cpp).
void brScheduleDrCheck(BorderZone* zone, int caller);
void checkDesignatedRouter(BorderZone* zone);
// The zone's BD subjects for `count` slots, "1" in the listen subject's
// element of `ownSlot` (none for kNoBorderSlot).
std::string borderSendSubject(zoxqm_u32 count);
std::string borderListenSubject(zoxqm_u32 count, zoxqm_u32 ownSlot);

// Border timers: started with the border instance current.
void startBorderTimer(RouterTimer** slot, void (*callback)(void*), void* closure,
                      zoxqm_f64 interval, const char* file, int line);

// Connection logging: the daemon's connections flag or debug bit 6.
bool borderConnectionLogging();

// Policies (border_policies.cpp), with the texts and statuses of the
// configuration: unknown interface 3 (checked while the store is open),
// invalid subject 20, already allowed 91, unknown 35; a failed store write
// returns its status with the text.
ZOXQM_NODISCARD zoxqm_status brAllowForwarding(const char* from, const char* to,
                                               const char* subject, bool beforeBorder,
                                               zoxqm_u64 storeId, char* buf, size_t size);
ZOXQM_NODISCARD zoxqm_status brDisallowForwarding(const char* from, const char* to,
                                                  const char* subject, char* buf, size_t size);
// Every policy naming the interface, on either side, disallowed both ways.
ZOXQM_NODISCARD zoxqm_status brRemovePolicies(const char* iface);

// Floods across zones (border_floods.cpp): a flood ("rtype" f_...) from a
// peer of `from` goes, its hop counted, to every peer of every other zone,
// once per flood id while the router's own flood ids are remembered.
// Floods at 64 hops are dropped and counted.
constexpr size_t kMaxRelayedFloods = 65536;
void brRelayFlood(BorderZone* from, zoxqmMsg message);
// Tests: a smaller bound on the relayed ids kept (0: the default).
void setRelayedFloodBound(size_t bound);

// Checks of paths and subscriptions (border_checks.cpp).
void brScheduleCheck(int kind, int caller);
void brUnscheduleAllChecks();
// The six checks that walk the border router's paths and subscriptions in
// stages: guid paths (kinds 4, 5), name paths (2, 3), subscriptions (0, 1).
// Scheduling a check unschedules the later stages and is refused while an
// earlier stage is scheduled or any DR check is pending; an "all" check
// also unschedules the "changed" check of its stage and puts its walk back
// at the start. Each run handles a few items (one path, ten subscriptions)
// and pauses; a walk that is over starts the next stage.
