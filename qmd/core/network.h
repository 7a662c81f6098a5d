// Networks: a service's send network (where its messages leave), listen
// network (the groups it receives) and point-to-point network (unicast
// between daemons on the port).
//
// Networks are reference counted (2 at creation: the table and the creator)
// and kept in three tables keyed by (address << 32 | port), all under the
// daemon mutex. A network left by its last sender lingers for the service's
// reliability + 5 s; found again in that time it is reused. closeNetwork does
// its table work under the daemon and network mutexes and joins the
// network's threads only after letting go of every lock.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "libqm/containers/dpa.h"
#include "libqm/platform/qm_attr.h"
#include "qmd/core/service_text.h"
#include "zoxqm/id.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

struct McastNetworkInfo;

struct DaemonService;
struct InboundQueue;

struct DaemonNetwork {
  std::recursive_mutex mutex;
  // Fixed at creation:
  bool perAddress = false;
  bool isSend = false;
  bool isPointToPoint = false;  // neither: a listen network
  zoxqm_ipport16 port = 0;
  zoxqm_ipaddr32 interfaceAddress = 0;
  zoxqm_u32 groupCount = 0;
  // Send: the send address; listen: the groups (the first is the key);
  // point-to-point: 0.
  zoxqm_ipaddr32 address[kMaxNetworkGroups] = {};
  zoxqm_u64 key = 0;
  // Send networks that took a share of their send socket (and, under
  // -reuse-port, of its reader), given back at close.
  bool holdsSendSocket = false;
  // Listen and point-to-point networks: the inbound queue and its thread.
  InboundQueue* inbound = nullptr;
  // Listen networks on the wire: how many of `address` (from the first, in
  // order) the port's socket has joined for this network; under the network
  // mutex. Below groupCount only while the groups wait for the first real
  // subscription (a network made during a -lazy-join start-up). A close
  // leaves only these, so it never takes a membership another network of
  // the port holds.
  zoxqm_u32 groupsJoined = 0;
  // Atomic, so a network can be retained while another network's mutex is
  // held (distribution keeps its targets referenced that way).
  std::atomic<int> references{2};
  // Under the network mutex:
  bool active = true;
  DaemonService* service = nullptr;  // one reference and one hold
  std::unordered_set<zoxqm_u32> senders;
  zoxqmEvent lingerTimer = 0;
  // Holding (see holding.h), under the network mutex:
  bool holding = false;
  bool holdListedOnly = false;
  std::unordered_map<zoxqm_ipaddr32, std::deque<zoxqmMsg>> heldMessages;  // by source
  std::unordered_set<zoxqm_ipaddr32> heldSenders;
  zoxqm_u64 heldBytes = 0;  // of heldMessages
  bool heldOverLimit = false;
  // One flush at a time lets a network's held messages go (taken before the
  // network mutex, never while holding any other daemon lock but the GO
  // lock), so two flushes never interleave one sender's messages.
  std::mutex flushLock;
};

enum class NetworkKind { Send, Listen, PointToPoint };

// The values the multicast module keeps of a network (all fixed at its
// creation, so no lock is taken).
void describeMcastNetwork(const DaemonNetwork* network, McastNetworkInfo* info);
void retainNetwork(DaemonNetwork* network);
// The last reference frees the network.
void releaseNetwork(DaemonNetwork* network);
// Locks the network; when active it gains a reference and true comes back
// with it locked, else it is unlocked and false comes back.
bool acquireNetwork(DaemonNetwork* network);
void unlockNetwork(DaemonNetwork* network);

// The network of the service and kind: the existing one of the key (its
// linger cancelled) or a new one, started. ZOXQM_INVALID_ARG when the key belongs
// to another service, ZOXQM_NO_MEMORY out of memory, or the module's status. Called with the
// service locked and the daemon mutex free; *network comes back with a reference.
ZOXQM_NODISCARD zoxqm_status createNetwork(DaemonNetwork** network, DaemonService* service,
                                           bool perAddress, NetworkKind kind,
                                           zoxqm_ipaddr32 sendAddress, zoxqm_u32 groupCount,
                                           const zoxqm_ipaddr32* groups);
// The active network of the key, its linger cancelled, with a reference;
// false when there is none.
bool findNetwork(DaemonNetwork** network, zoxqm_ipport16 port, zoxqm_ipaddr32 address,
                 NetworkKind kind);

// A subscription to `subject` arrived on the network: the first real one
// (any subject whose first element is not "_INBOX", "_DIRECT", "_LOCAL" or
// exactly "_QM") joins the groups a -lazy-join start-up left unjoined; the
// network itself keeps track, so whichever session subscribes first, of
// whatever age, joins them, once. 0 when nothing is left to join, or the
// port layer's status (the groups not joined yet wait for the next one).
// Takes the network mutex; call it with no session lock held.
ZOXQM_NODISCARD zoxqm_status joinGroupsOnSubscription(DaemonNetwork* network,
                                                      const zoxqm_u8* subject);

// The active networks of the port and kind, each with a reference.
std::vector<DaemonNetwork*> networksOfPort(zoxqm_ipport16 port, NetworkKind kind);

void addNetworkSender(DaemonNetwork* network, zoxqm_u32 clientId);
// The last sender going starts the linger.
void removeNetworkSender(DaemonNetwork* network, zoxqm_u32 clientId);
// A one-shot timer of reliability + 5 s that closes the network.
void startNetworkLinger(DaemonNetwork* network);
// How networks reach the wire: receive listeners, group memberships and
// send sockets. The UDP port layer (qmd/udp) unless a build installs
// another: the PGM builds share one raw receive socket and five send pairs
// among all ports, so their listener and send calls only count users.
// Install before start-up; NULL goes back to the UDP layer.
struct WireLayer {
  zoxqm_status (*startListener)(zoxqm_ipport16 port, zoxqm_ipaddr32 interfaceAddress);
  void (*releaseListener)(zoxqm_ipport16 port);
  zoxqm_status (*joinGroup)(zoxqm_ipport16 port, zoxqm_ipaddr32 interfaceAddress,
                            zoxqm_ipaddr32 group);
  zoxqm_status (*leaveGroup)(zoxqm_ipport16 port, zoxqm_ipaddr32 interfaceAddress,
                             zoxqm_ipaddr32 group);
  zoxqm_status (*addSendDestination)(zoxqm_ipaddr32 interfaceAddress, zoxqm_ipport16 port);
  void (*releaseSendDestination)(zoxqm_ipaddr32 interfaceAddress, zoxqm_ipport16 port);
};
void installWireLayer(const WireLayer* layer);

// The linger timer's callback.
void onLingerTimer(zoxqmEvent event, zoxqmMsg message, void* closure);
// Takes the network out of service: out of its table, its module endpoint
// stopped, its inbound thread joined, its hold on the service dropped.
// `fired` is the linger timer that calls (0 for a direct close); a timer that
// is no longer the network's closes nothing.
void closeNetwork(DaemonNetwork* network, zoxqmEvent fired);
// Every network still in a table is closed (shutdown).
void closeEveryNetwork();

// "interface;group,group;send address", dotted (the caller frees it with
// free()); NULL when out of memory.
char* formatNetworkSpec(const DaemonNetwork* listen, const DaemonNetwork* send);
// 0 when the texts name the networks' interface, send address and group
// set; else 5 (ZOXQM_ARG_CONFLICT) or the parser's status.
ZOXQM_NODISCARD zoxqm_status compareNetworkSpec(const DaemonNetwork* send,
                                                const DaemonNetwork* listen,
                                                const char* serviceText, const char* networkText);
