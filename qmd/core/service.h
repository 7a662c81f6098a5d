// Services: one per UDP service port in use, with its send, listen and
// point-to-point networks.
//
// Services live in the service table under the daemon mutex and are
// reference counted; every holder of a pointer holds a reference. Lock
// order: daemon mutex -> service mutex -> network mutex -> the name table's
// mutex (a leaf). acquireService lets go of the daemon mutex once the service
// is locked. Records are freed after their mutex is released, never under it.
#pragma once

#include <array>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "libqm/platform/qm_attr.h"
#include "qmd/core/service_text.h"
#include "qmd/mcast/statistics.h"
#include "zoxqm/event.h"
#include "zoxqm/id.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

struct DaemonNetwork;
struct HostEntry;

// An error kind seen on the service during one snapshot period, with the
// hosts that reported it.
struct ServiceAlert {
  zoxqm_i32 time;  // the snapshot time at which it was seen
  zoxqm_u32 kind;
  std::vector<zoxqm_ipaddr32> hosts;
};

// The daemon identity of a port, shared by the services of that port.
struct DaemonName {
  std::string name;    // "<hex address>.DAEMON.<pid><time><record>"
  int references = 0;  // under the name table's mutex
  zoxqm_ipport16 port = 0;
};

struct DaemonService {
  std::recursive_mutex mutex;
  // Fixed at creation:
  zoxqm_ipport16 port = 0;    // network order; key in the table
  bool loopbackOnly = false;  // interface 127.0.0.1: no UDP at all
  zoxqm_ipaddr32 interfaceAddress = 0;
  zoxqm_ipaddr32 sendAddress = 0;
  zoxqm_i32 startTime = 0;
  bool perAddress = false;  // networks kept per address
  DaemonName* name = nullptr;
  std::string inbox;  // "_INBOX.<hex address>.DAEMON"
  zoxqm_u32 groupCount = 0;
  zoxqm_ipaddr32 groups[kMaxNetworkGroups + 1] = {};
  // Under the service mutex:
  std::string serviceText, networkText;
  zoxqm_ipport16 sourcePort = 0;  // with -reuse-port: the send socket's port
  // Attached clients: client id -> the reliability it asked for (-1: none).
  // The client sessions keep the rest of what they need themselves.
  std::unordered_map<zoxqm_u32, zoxqm_f64> clients;
  int internalClients = 0;
  int references = 0;
  bool active = false;
  int networkHolds = 0;
  DaemonNetwork* sendNetwork = nullptr;
  DaemonNetwork* listenNetwork = nullptr;
  DaemonNetwork* p2pNetwork = nullptr;
  // The daemon manager's map serves the service: its send and listen
  // networks are those of the map's system entry (made so from the map,
  // or switched by the commit of a move).
  bool mapped = false;
  zoxqmEvent reliabilityTimer = 0;
  // Read without the mutex by the inbound threads (late-buffer age).
  std::atomic<zoxqm_f64> reliability{0};
  // Counted from any thread without a lock (see statistics.h).
  std::atomic<zoxqm_u64> statistics[STAT_COUNT] = {};
  // Per-address services: the same counters per network address, under
  // statisticsMutex (a leaf).
  std::mutex statisticsMutex;
  std::map<zoxqm_ipaddr32, std::array<zoxqm_u64, STAT_COUNT>> addressStatistics;

  // Host status and the host table (host_status.h), under the service
  // mutex. Keys: address << 32 | cid (network order).
  zoxqmEvent hostStatusTimer = 0;
  std::unordered_map<zoxqm_u64, HostEntry*> hosts;
  std::unordered_set<zoxqm_u64> pendingLookups;
  // Error reports of the module (error_advisories.h), under the service mutex:
  // per kind, (host << 32 | port) -> count not yet advised.
  zoxqmEvent errorTimer = 0;
  std::unordered_map<zoxqm_u64, zoxqm_u32> errorCounts[STAT_ERROR_KINDS];
  std::unordered_set<zoxqm_ipaddr32> errorHosts[STAT_COUNT];
  // The day's alerts, oldest first, and the last snapshot.
  zoxqmEvent snapshotTimer = 0;
  std::deque<ServiceAlert> alerts;
  zoxqm_u64 snapshot[STAT_COUNT] = {};
  zoxqm_i32 snapshotTime = 0;
  zoxqm_f64 rates[STAT_COUNT - STAT_PACKETS_RECEIVED] = {};  // per second, 17..22
};

// --- References -------------------------------------------------------------
void retainService(DaemonService* service);
// The last reference clears active and frees the record.
void releaseService(DaemonService* service);
// NULL *service: the service of `port` from the table (none: false). The
// service is then locked; when it is active it gains a reference and true
// comes back with it locked, else it is unlocked and false comes back. Each
// true is paired with unlockService.
bool acquireService(DaemonService** service, zoxqm_ipport16 port);
void unlockService(DaemonService* service);
// A network lets go of the service; the last hold takes it out of the table.
void releaseServiceHold(DaemonService* service);

// --- Creation -----------------------------------------------------------------
struct ServiceParameters {
  zoxqm_ipport16 port;
  zoxqm_ipaddr32 interfaceAddress;
  zoxqm_ipaddr32 sendAddress;
  const char* serviceText;
  const char* networkText;
  zoxqm_f64 reliability;
  zoxqm_u32 groupCount;
  const zoxqm_ipaddr32* groups;
  bool perAddress;
};
// The service of the port, made with its three networks when new, or the
// existing one after its specification is checked against the new texts
// (ZOXQM_ARG_CONFLICT and a log line on a conflict). On success *service is locked with a
// reference for the caller (end with unlockService). ZOXQM_DAEMON_NOT_FOUND while
// shutting down, ZOXQM_NO_MEMORY out of memory, or the network layer's status.
ZOXQM_NODISCARD zoxqm_status createService(DaemonService** service,
                                           const ServiceParameters& parameters);
// Parses the texts (parseNetworkSpec) and calls createService with the
// daemon's -reliability. A managed port takes only the interface from the
// texts: groups, send address and reliability come from the daemon
// manager's map (createServiceFromMap); without a map "map not found for
// mapped service." and ZOXQM_DAEMON_NOT_FOUND. Called under no daemon lock.
ZOXQM_NODISCARD zoxqm_status openService(DaemonService** service, const char* serviceText,
                                         const char* networkText, bool managed = false);
// The per-address service of a daemon manager's map entry: service text
// "<port>", network text "<interface>;<listen group>;<send group>".
struct ManagedEntry;
ZOXQM_NODISCARD zoxqm_status createServiceFromMap(DaemonService** service,
                                                  zoxqm_ipaddr32 interfaceAddress,
                                                  const ManagedEntry& entry, zoxqm_f64 reliability);
// Shutdown and the client code: clears active, detaches the clients, stops
// the timers, empties the alerts and lets the networks linger; with
// onlyWhenIdle a service with clients stays as it is.
void destroyService(DaemonService* service, bool onlyWhenIdle);
// The client layer's part of destroying a service that still has clients:
// each of these sessions that is attached to the service leaves it (its
// subscriptions leave the networks, each side drops its reference to the
// other) and stays on without a service. Called with no daemon, service or
// session lock held. Installed at start-up; NULL takes it out.
using DetachServiceClientsFn = void (*)(DaemonService* service,
                                        const std::vector<zoxqm_u32>& clientIds);
void installDetachServiceClients(DetachServiceClientsFn detach);

// --- Clients and reliability ---------------------------------------------------
// A client joins the service (its reliability -1 when it asked none) and
// becomes a sender of the send network. Called without the service locked.
ZOXQM_NODISCARD zoxqm_status addServiceClient(DaemonService* service, zoxqm_u32 clientId,
                                              zoxqm_f64 reliability);
// The client leaves the service and the send network (which lingers when it
// was the last sender); the last client lets the service go. Called without
// the service locked.
// The first client starts the host status (HOST.START); the last one ends it
// (HOST.STOP to the network when publish) and true comes back.
bool removeServiceClient(DaemonService* service, zoxqm_u32 clientId, bool publish = true);
// The largest reliability an attached client asked for, else the default.
zoxqm_f64 maxClientReliability(DaemonService* service);
// A client asked for a reliability: a higher allowed value applies at once;
// the lower-bound timer restarts with the service's reliability.
void raiseServiceReliability(DaemonService* service);
// The lower-bound timer: the value computed again applies, also when lower.
void onReliabilityTimer(zoxqmEvent event, zoxqmMsg message, void* closure);
void applyReliability(zoxqm_ipport16 port, zoxqm_f64 reliability);

// --- Service timers -------------------------------------------------------------
// A repeating timer on the timer queue that holds a reference on the service
// until its destroy completes. Called with the service locked; false (slot
// 0) when it cannot be made.
bool startServiceTimer(DaemonService* service, zoxqmEvent* slot, zoxqmEventCallback callback,
                       zoxqm_f64 interval);
void stopServiceTimer(DaemonService* service, zoxqmEvent* slot);

// A counter of the service; networkAddress picks the per-address record of
// managed daemons (plain services count on the service).
void countStatistic(DaemonService* service, zoxqm_ipaddr32 networkAddress, int index,
                    zoxqm_u64 amount);

// --- What the status pages list -------------------------------------------------
// Numbers that move after any change to what the status pages list: the
// first when a service's clients or what the pages show of them change (a
// client joins or leaves a service, is named, ends, moves, hides or shows
// itself, or changes its description, web address or user id), the
// second when subscriptions or networks come or go. A page keeps what it
// built from them while they stay where they were when it began to read.
// Bumped after the change is made, so a reader that saw the old number
// reads again next time.
zoxqm_u64 serviceClientsGeneration();
void noteServiceClientsChange();
zoxqm_u64 subscriptionsGeneration();
void noteSubscriptionsChange();

// --- Daemon start and stop ----------------------------------------------------
// Every service out of its table and destroyed (shutdown).
void destroyEveryService();
// Visits the services in the table under the daemon mutex (tests, reports).
size_t serviceCount();
// The ports of the services in the table, ascending by host order (read
// under the daemon mutex; acquireService finds each again).
std::vector<zoxqm_ipport16> servicePorts();
// The daemon's -reliability default in seconds.
zoxqm_f64 defaultReliability();
