// The set-up that the neighbour links, the local networks and the routing
// engine fill in: the configuration operations call these at their places
// (never under -idle where a socket, transport or timer would be made).
// Until those parts exist each does the least that keeps the manager whole.
// All run inside an entry (the lock held, the instance current).
#pragma once

#include <string>

#include "qmd/router/router_manager.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

// The listen socket of a local TCP port (filter kind 0, 2 or 4, interface
// address in network order). ZOXQM_OK or the socket's failure.
ZOXQM_NODISCARD zoxqm_status openNeighborListener(RouterInstance* instance, zoxqm_u16 port,
                                                  int kind, zoxqm_ipaddr32 address);
void closeNeighborListener(RouterInstance* instance, zoxqm_u16 port);
// Starts connecting to a neighbour whose host and port are known.
void connectNeighbor(RouterInstance* instance, zoxqm_u32 slot);
// Abandons a connect in progress.
void abandonConnect(RouterInstance* instance, zoxqm_u32 slot);
// Takes a neighbour down with its reason; a slot that is not configured
// (or a removed one) is freed.
void takeNeighborDown(RouterInstance* instance, zoxqm_u32 slot);
// The outbound limit of every neighbour link (KB; 0 none).
ZOXQM_NODISCARD zoxqm_status applyNeighborLimit(RouterInstance* instance, zoxqm_u32 limitKb);
// The two transports (and queue) of a local network: in process, or
// through the daemon of -ha-daemon-spec when `outside`.
ZOXQM_NODISCARD zoxqm_status joinLocalNetwork(PeerSlot* slot, bool outside);
void leaveLocalNetwork(PeerSlot* slot);
// The local network's topic list applied to the instance and sent.
void applyLocalTopics(RouterInstance* instance, zoxqm_u32 slot);
// The routing state of a new instance (tables and its three timers), and
// its end.
void startRoutingState(RouterInstance* instance);
void stopRoutingState(RouterInstance* instance);
// Hands a batch to a neighbour's link: false when the link refused it.
// Without a link the batch is dropped (released by the caller).
bool enqueueNeighborBatch(RouterInstance* instance, zoxqm_u32 slot,
                          const std::vector<zoxqmMsg>& batch);
// The engine's data path for a message a local network delivered.
void receiveLocalData(RouterInstance* instance, zoxqm_u32 slot, zoxqmMsg message);
// What the link-state and subscription parts do when a neighbour comes up
// or goes down, and the protocol messages that are theirs ("links",
// "psrc", "rsub", "rcan", "lsub", "lcan", "tlst", "sreq").
// linkStateNeighborUp: this router's link to the neighbour at the slot's
// cost and the shortest paths again; then, when `fullTable`, the whole
// link table to the slot (asking for the peer's) and changed links to the
// others, else the changed links to every slot but that one; with
// `sources` all potential sources to the slot.
void linkStateNeighborUp(RouterInstance* instance, zoxqm_u32 slot, bool fullTable, bool sources);
// The link to the neighbour at cost 1000, flooded, the paths again, and
// the slot out of every pending send.
void linkStateNeighborDown(RouterInstance* instance, zoxqm_u32 slot);
// Exports-only: just the sources whose exports changed are looked at again.
void scheduleSubscriptionRecompute(RouterInstance* instance, bool exportsOnly = false);
// True while a full subscription recomputation is running (a slot that
// goes down then is only marked pending removal).
bool subscriptionRecomputeRunning(RouterInstance* instance);
void dispatchEngineMessage(RouterInstance* instance, zoxqm_u32 slot, const char* rtype,
                           zoxqmMsg message);
// True while `node` is this router's own node on a local network whose
// first designated-router election has not run: what this router says for
// that node waits for the election (designated_router.cpp).
bool ownNodeAwaitsElection(RouterInstance* instance, const std::string& node);
// Queued bytes of a neighbour's link.
void neighborLinkBacklog(RouterInstance* instance, zoxqm_u32 slot, zoxqm_u32* buffers,
                         zoxqm_u64* messages, zoxqm_u64* bytes);
