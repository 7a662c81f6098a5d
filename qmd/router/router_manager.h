// The router manager: the process-wide owner of the routing daemon's router
// instances, and the one lock all routing work runs under.
//
// Every entry (a configuration call, a timer, a delivered batch, a socket
// callback) takes the lock through acquireInstance, works on the one
// current instance and leaves through releaseInstance, which first hands
// the messages queued for neighbours to their links. The routing engine
// works on the current instance and never takes a lock of its own. The
// lock is recursive: callbacks that an entry dispatches re-enter on the
// same thread, and each nested entry restores the outer current instance
// and error buffer when it leaves.
#pragma once

#include <stddef.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "libqm/net/ipq.h"
#include "libqm/net/sd_tcp.h"
#include "libqm/platform/qm_attr.h"
#include "libqm/store/dr.h"
#include "zoxqm/id.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

struct BorderState;
struct LinkStateDb;
struct LocalNetwork;
struct RouterInstance;
struct RouterTimer;

// The most flood ids a router instance remembers.
constexpr size_t kMaxFloodIds = 1000000;
// The most links accepted that have not said hello yet, and the most
// neighbours accept-any makes (an instance's bounds unless tests lower them).
constexpr size_t kMaxIncomingLinks = 256;
constexpr zoxqm_u32 kMaxUnconfiguredSlots = 1024;

// Slot states.
constexpr int kSlotDefined = 2;
constexpr int kSlotConnected = 3;
constexpr int kSlotDown = 4;

// Disconnect reasons (kept in a slot, shown by the pages).
constexpr zoxqm_u32 kReasonHeartbeat = 1;
constexpr zoxqm_u32 kReasonBacklog = 2;
constexpr zoxqm_u32 kReasonRemoved = 3;
constexpr zoxqm_u32 kReasonClosed = 4;
constexpr zoxqm_u32 kReasonReplaced = 5;
constexpr zoxqm_u32 kReasonSendFailure = 6;
constexpr zoxqm_u32 kReasonDuplicate = 7;
constexpr zoxqm_u32 kReasonRestarted = 8;

// Debug bits of the routing engine (numbers given to -debug).
constexpr int kRouterDebugMessages = 1;
constexpr int kRouterDebugSubscriptions = 2;
constexpr int kRouterDebugTables = 3;
constexpr int kRouterDebugSubjects = 4;
constexpr int kRouterDebugConnections = 6;
constexpr int kRouterDebugHellos = 9;
constexpr int kRouterDebugInstances = 12;

// One neighbour, one local network, or slot 0 (the instance itself).
struct PeerSlot {
  zoxqm_u32 index = 0;
  bool inUse = false;  // a neighbour slot; local networks are in localBits
  std::string name;
  int state = 0;
  std::string host;
  zoxqm_ipaddr32 hostAddress = 0;  // network order; 0xFFFFFFFF while unresolved
  zoxqm_u16 remotePort = 0;        // host order
  std::string localInterface;
  zoxqm_ipaddr32 localAddress = 0;  // 0 any, 0xFFFFFFFF a name not resolved
  zoxqm_u16 localPort = 0;          // host order
  zoxqm_u32 cost = 1;
  bool ssl = false;
  std::string peerCertificate;
  bool compression = false;
  bool anyName = false;
  bool configured = false;
  bool acceptedAny = false;  // made by accept-any (counted in unconfiguredSlots)
  bool pendingRemoval = false;
  // A border router's neighbour whose link an interface instance took
  // over: this slot neither sends nor connects meanwhile.
  bool borderMoved = false;
  zoxqm_u32 connectCount = 0;
  zoxqm_u32 disconnectReason = 0;
  zoxqm_f64 incarnation = 0;
  zoxqm_u64 recordId = 0;  // its record 1002 or 1001; 0 for none
  RouterTimer* heartbeatTimer = nullptr;
  // The link (neighbour_links.cpp, router_protocol.cpp).
  _zoxqmIPQ ipq = nullptr;                  // the bound link
  zoxqm_ipaddr32 peerAddress = 0;           // where the bound link comes from
  _zoxqmTcpSocket connectSocket = nullptr;  // a connect in progress
  void* connectClosure = nullptr;           // its completion's closure
  zoxqm_u32 unconnectedSends = 0;           // sends while not connected
  zoxqm_u32 idleChecks = 0;                 // heartbeat checks without input
  zoxqm_u32 peerMajor = 0, peerMinor = 0, peerUpdate = 0;
  zoxqm_u32 peerIncarnation = 0;
  bool olderThan73 = false, olderThan76 = false;
  bool compressionDecided = false;
  std::string displayName;  // a seek-any slot's own name while its peer's is in use
  std::string peerHttpHost, peerHttpsHost;
  zoxqm_ipport16 peerHttpPort = 0, peerHttpsPort = 0;
  // Local networks.
  std::string lanName;
  std::string service;
  std::string network;
  zoxqm_ipport16 servicePort = 0;  // network order; 0 when not known
  bool outsideDaemon = false;      // joined through the -ha-daemon-spec daemon
  std::vector<std::string> imports;
  std::vector<std::string> exports;
  std::unordered_map<std::string, zoxqm_u32> importWeights;
  // Where each subject sits in its list, so that a change costs the same
  // however many subjects there are.
  std::unordered_map<std::string, size_t> importAt;
  std::unordered_map<std::string, size_t> exportAt;
  zoxqmQueue privateQueue = 0;
  zoxqmTransport dataTransport = 0;
  zoxqmTransport protocolTransport = 0;
  std::shared_ptr<LocalNetwork> lan;  // peers, election, topic tables (local_networks.h)
};

// A listening socket of an instance: its filter kind (0 plain, 2 SSL, 4
// compressed) and the interface it is bound to. The socket itself comes
// with the neighbour links.
struct ListenSocket {
  int kind = 0;
  zoxqm_ipaddr32 address = 0;
  zoxqm_u32 users = 0;
};

struct AcceptAny {
  bool enabled = false;
  std::string localInterface;
  zoxqm_u16 port = 0;  // host order
  zoxqm_u32 cost = 0;
  bool compression = false;
  zoxqm_ipaddr32 address = 0;
};

// Data dropped on the way through (data_paths.cpp).
struct DataDrops {
  zoxqm_u64 reversePath = 0;  // off the reverse path of its sources
  zoxqm_u64 hopLimit = 0;     // no src or hop, or the hop limit reached
  zoxqm_u64 unstamped = 0;    // from a local network that cannot stamp it
  zoxqm_u64 noRoute = 0;      // a routed inbox toward an unknown network
  zoxqm_u64 badInbox = 0;     // a routed inbox whose count does not hold
  zoxqm_u64 notExported = 0;  // entering under a subject its network does not export
  zoxqm_u64 unwanted = 0;     // no slot wants it
  zoxqm_u64 inChange = 0;     // of those, while a subscription for it was known here
};

struct RouterInstance {
  bool valid = false;
  std::string name;
  AcceptAny acceptAny;
  zoxqm_u32 neighborBufferLimit = 0;  // KB; 0 none
  std::map<zoxqm_u16, ListenSocket> listenSockets;
  std::unordered_map<zoxqm_ipport16, zoxqm_u32> servicePorts;  // to slot index
  int retainCount = 0;
  zoxqm_u64 recordId = 0;
  zoxqm_u32 borderLevel = 0;
  // Slots by index; the vectors below have the same size (the capacity).
  std::vector<PeerSlot> slots;
  std::vector<zoxqm_u32> freeSlots;  // stack: the top is handed out next
  zoxqm_u32 highestSlot = 0;
  std::vector<bool> localBits;
  std::vector<zoxqm_u32> slotMasks;
  // Each entry holds one reference, given back when the flush has queued
  // it (a flood shares one message among the slots it goes to).
  std::vector<std::vector<zoxqmMsg>> pendingSends;
  std::set<zoxqm_u32> slotsWithSends;  // walked by the flush, not every slot
  std::set<zoxqm_u32> sendFailures;
  std::vector<std::string> ownNames;
  // In-use neighbour slots by name and local-network slots by local
  // network name (a slot renamed by its peer's hello is moved here too).
  std::unordered_map<std::string, zoxqm_u32> neighborsByName;
  std::unordered_map<std::string, zoxqm_u32> localsByName;
  RouterTimer* helloTimer = nullptr;
  bool helloIntervalSet = false;  // the first hello comes sooner
  // Runs while accepted links wait for their first hello: fires at the
  // oldest one's deadline.
  RouterTimer* helloDeadlineTimer = nullptr;
  RouterTimer* refreshTimer = nullptr;
  RouterTimer* floodTimer = nullptr;
  // Neighbour links (neighbor_links.cpp): the listening sockets by local
  // port, the bound links by stream, the accepted links that have not said
  // hello yet, and how many slots accept-any made.
  std::map<zoxqm_u16, _zoxqmTcpSocket> listenHandles;
  std::unordered_map<_zoxqmIPQ, zoxqm_u32> queueMap;
  struct Incoming {
    _zoxqmIPQ ipq;
    zoxqm_ipaddr32 address;  // the peer's
    zoxqm_f64 acceptedAt;    // routerNow()
    zoxqm_u16 port = 0;      // the local port it came in on (host order)
  };
  std::vector<Incoming> incoming;
  zoxqm_u32 unconfiguredSlots = 0;
  size_t maxIncomingLinks = kMaxIncomingLinks;
  zoxqm_u32 maxUnconfiguredSlots = kMaxUnconfiguredSlots;
  zoxqm_f64 lastRefusalLog = 0;  // the once-a-minute line of the bounds
  zoxqm_u32 refusedSinceLog = 0;
  // Floods (router_floods.cpp).
  zoxqm_f64 createdAt = 0;  // routerNow() at creation
  std::unordered_map<zoxqm_u32, zoxqm_f64> floodIds;
  std::deque<std::pair<zoxqm_u32, zoxqm_f64>> floodQueue;
  // The most flood ids remembered, the oldest going first beyond it
  // (kMaxFloodIds; tests of the bound in the sanitizer builds lower it).
  size_t maxFloodIds = kMaxFloodIds;
  zoxqm_u32 floodDiscards = 0;
  RouterTimer* identityTimer = nullptr;
  bool identityPending = false;
  std::map<std::string, zoxqm_f64> nameConflictLogged;
  // The link-state database (link_state.h), made on first use.
  std::shared_ptr<LinkStateDb> linkState;
  DataDrops dataDrops;
};

// How the router writes its records; a test replaces the calls to fail.
struct RouterStoreOps {
  zoxqm_status (*append)(_zoxqmDr, zoxqm_u64*, const void*, zoxqm_u32, zoxqm_u32);
  zoxqm_status (*update)(_zoxqmDr, zoxqm_u64, const void*, zoxqm_u32);
  zoxqm_status (*remove)(_zoxqmDr, zoxqm_u64);
};

struct RouterManager {
  std::recursive_mutex lock;
  // Timer entries waiting for the lock: entries from outside give way to
  // them (acquireInstance).
  std::atomic<zoxqm_u32> timersWaiting{0};
  std::unordered_map<zoxqm_ipport16, RouterInstance*> portTable;
  std::map<std::string, RouterInstance*> instances;
  zoxqm_u32 helloInterval = 15;
  RouterInstance* current = nullptr;
  char* errorBuffer = nullptr;
  size_t errorSize = 0;
  zoxqm_f64 startTime = 0;
  bool enabled = false;
  bool borderRouting = false;
  // The border router's state while border routing is on (border_state.h).
  BorderState* border = nullptr;
  bool replaying = false;  // the store's records are being replayed
  // The daemon's store; none while replaying, without -store and after
  // shutdown began, so that nothing is written then.
  _zoxqmDr store = nullptr;
  RouterStoreOps storeOps{};
  zoxqmEvent hostResponseListener = 0;
  // The outer entries' current instance and error buffer.
  struct Saved {
    RouterInstance* current;
    char* errorBuffer;
    size_t errorSize;
  };
  std::vector<Saved> entries;
};

// The port table's changes (under the lock): the manager also keeps a
// bit per port that the delivery path reads without the lock, so that a
// batch of a port no local network is bound to costs no lock.
void bindServicePort(zoxqm_ipport16 port, RouterInstance* instance);
void unbindServicePort(zoxqm_ipport16 port);
bool servicePortBound(zoxqm_ipport16 port);

// The manager; NULL before rmanInit and after rmanFree.
RouterManager* routerManager();

// Entry: the instance passed in, else the port table's for a non-zero
// port, else the instance table's for a non-empty name. True with the lock
// held and the instance current (and retained), written back to *instance;
// false with the lock released when the manager is missing or not enabled,
// no instance is found or it is not valid.
ZOXQM_NODISCARD bool acquireInstance(RouterInstance** instance, zoxqm_ipport16 port,
                                     const char* name, char* errBuf, size_t errSize,
                                     const char* file, int line);
ZOXQM_NODISCARD bool rmanAcquireInstance(RouterInstance** instance, zoxqm_ipport16 port,
                                         const char* name, const char* file, int line);
// A timer's entry, as rmanAcquireInstance. The lock is not fair: a thread
// that leaves it and enters again at once (a listener working through a
// burst of messages, one entry each) keeps it while another waits, and a
// timer due (the subscription sender's next run) could wait for the whole
// burst. While a timer entry waits, the other entries that are not nested
// in one of their own thread give way to it for up to 2 ms each.
ZOXQM_NODISCARD bool acquireInstanceForTimer(RouterInstance** instance, const char* file, int line);
// Tests: how long an entry gives way to a waiting timer (0: 2 ms).
void setTimerGiveWayLimit(zoxqm_f64 seconds);
// Exit: flushes the neighbour sends, releases the instance, unlocks.
void releaseInstance(const char* file, int line);
void retainInstance(const char* file, int line);
void releaseInstanceRef(const char* file, int line);
// A reference dropped from outside any entry (completions).
void releaseInstanceOf(RouterInstance* instance, const char* file, int line);

// The instance's routing state: slot 0, capacity 2, its own name.
RouterInstance* newRouterInstance(const char* name);
// Frees an instance no one holds any more (its queued sends released).
void freeRouterInstance(RouterInstance* instance);
// How many instances newRouterInstance made that are not freed yet: once
// shutdown removed them all, those the library's callbacks still hold.
size_t routerInstancesAlive();

// Slots. allocateSlot hands out the top of the free stack, doubling the
// capacity when it is empty; freeSlot pushes the index back and moves the
// highest-slot mark down past free slots. Local peers share the index space
// (allocateIndex / freeIndex without a slot's use).
zoxqm_u32 allocateSlot(RouterInstance* instance, bool local);
void freeSlot(RouterInstance* instance, zoxqm_u32 index);
zoxqm_u32 allocateIndex(RouterInstance* instance);
void freeIndex(RouterInstance* instance, zoxqm_u32 index);
// In-use neighbour slot of that name not pending removal, or local
// network slot of that name (lanName); 0 when none. nameNeighborSlot and
// nameLocalSlot give a slot its name and index it.
void nameNeighborSlot(RouterInstance* instance, zoxqm_u32 index, const std::string& name);
void nameLocalSlot(RouterInstance* instance, zoxqm_u32 index, const std::string& lanName);
zoxqm_u32 findNeighborSlot(RouterInstance* instance, const char* name);
zoxqm_u32 findLocalSlot(RouterInstance* instance, const char* lanName);

// A message queued for a neighbour slot; sent by the next releaseInstance.
// The queue takes over one reference to it (released, not destroyed, once
// sent or dropped).
void queueNeighborSend(RouterInstance* instance, zoxqm_u32 slot, zoxqmMsg message);

// The name rule for router, neighbour, host and local network names: 1 when
// acceptable, else 0 with the text in errBuf (or the log).
int checkRouterName(const char* name, char* errBuf, size_t size);

// Logs. routerLog: into the running configuration call's error buffer when
// there is one (and the log), else the log with the instance as component.
void routerLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A line caused by outside input (a peer's hellos, floods, link-state
// entries, subscriptions, malformed protocol messages, refused
// connections), through the daemon's line limiter: the first line of each
// `source` always, then one a minute with the count held back. `source`
// is short readable text naming the kind and where it came from, such as
// "hellos on east" or "floods from rb". True when the line was written.
bool routerInputLog(const char* source, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// Tests: forgets every source, so each test's first lines are written.
void routerForgetInputLines();
// A configuration change: the log and the configuration log, only while
// the configuration log is on.
void routerConfigLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void reportRouterError(char* errBuf, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// "failure at %s:%d: %s", then the default handling of SIGABRT again.
void routerFailure(const char* file, int line, const char* text);

bool routerDebug(int bit);
bool routerIdle();

// The daemon core's calls (installed through the core's router table).
ZOXQM_NODISCARD zoxqm_status rmanInit();
void rmanShutdown();
// Only once no library thread can call in any more (after the library's
// threads stopped): a router timer that fires after its router went still
// enters through the manager, and would lock the freed manager's mutex.
void rmanFree();
void rmanDrainPortQueue(zoxqm_ipport16 port);
void rmanForwardServiceMessage(zoxqmMsg message, zoxqm_ipport16 port);
void rmanNeighborBacklogTotals(zoxqm_u32* buffers, zoxqm_u64* messages, zoxqm_u64* bytes);
// Installs the table above into the daemon core.
void installRouterManager();

// The store writes of the router go through these (see RouterStoreOps);
// NULL restores the record store's own calls.
void setRouterStoreOps(const RouterStoreOps* ops);
