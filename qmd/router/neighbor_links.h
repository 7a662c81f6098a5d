// Neighbour links: the TCP links between routers, each carried by a framed
// message stream (IPQ). Listening on local ports, accepting, connecting,
// binding an accepted link to a neighbour slot by the name in its first
// hello, accept-any slots, retrying unconnected neighbours and asking the
// daemon to resolve their host names, and closing links.
//
// Everything here runs inside an entry of the router manager (the lock
// held, the instance current), except the socket and stream callbacks,
// which enter themselves. Every armed socket callback and every stream
// holds one reference on its instance until its completion has run.
#pragma once

#include "qmd/router/router_manager.h"
#include "zoxqm/msg.h"
#include "zoxqm/types.h"

// Subjects of the router protocol on links and local networks.
constexpr const char* kProtocolSubject = "_QM.QMRD.P";
constexpr const char* kShortProtocolSubject = "_QMRD.P";

// Bounds of what outside peers can make a router hold (with
// kMaxIncomingLinks and kMaxUnconfiguredSlots of router_manager.h).
constexpr zoxqm_f64 kHelloDeadlineSeconds = 60;      // for a first hello
constexpr zoxqm_u32 kDefaultBacklogKb = 64u * 1024;  // when no limit is set

// Hands a copy of `message` to the slot: queued for its link (sent by the
// entry's exit), or, for an unconnected neighbour, dropped after a connect
// on every second such send and a host look-up on every fourth. The caller
// keeps its message.
void sendToSlot(RouterInstance* instance, zoxqm_u32 slot, zoxqmMsg message);
// As sendToSlot, but a link's queue takes a reference to `message` itself,
// so that one encoding goes to every link (floods). The caller changes the
// message no more and gives its reference back with _zoxqmMsg_Release:
// zoxqmMsg_Destroy would end the queued references as well.
void sendSharedToSlot(RouterInstance* instance, zoxqm_u32 slot, zoxqmMsg message);
// A copy of the whole message, envelope included (subjects and router
// fields stay with it); NULL when memory runs out.
zoxqmMsg wireCopy(zoxqmMsg message);

// The link of the slot closed and forgotten; the unconnected-send count
// starts again.
void dropSlotQueue(RouterInstance* instance, zoxqm_u32 slot, zoxqm_u32 reason);
// Hands the bound link of `fromSlot` to `toSlot` of another instance: its
// callbacks and the reference they hold move with it. Under the lock.
void moveNeighborQueue(RouterInstance* from, zoxqm_u32 fromSlot, RouterInstance* to,
                       zoxqm_u32 toSlot);

// The compression flag of the slot's link (1 compress from now on, 2 send
// plain).
void setQueueCompression(RouterInstance* instance, zoxqm_u32 slot, zoxqm_u32 flag);

// A connection accepted on local `port` becomes a link that waits for its
// first hello (NULL when it cannot, or too many wait on that port; the
// socket is gone then). The bound of waiting links holds per port, so a
// flood on one port never refuses the neighbours of another. A listener
// takes connections in batches each time it fires, and closes those past
// the bound at once, without a socket record.
_zoxqmIPQ acceptNeighborLink(RouterInstance* instance, _zoxqmTcpSocket socket, zoxqm_u16 port = 0);

// Accepted links that have not said hello within the deadline of their
// accept are closed; the deadline timer then waits for the next oldest.
void expireIncomingLinks(RouterInstance* instance);
// Every accepted link that has not said hello is closed (router removal).
void closeIncomingLinks(RouterInstance* instance);

// The connect and link of a slot that is being freed.
void releaseSlotLinks(RouterInstance* instance, zoxqm_u32 slot);

// The answer of the daemon's host look-up {instance, neighbor, ipaddr}.
void onHostResponse(zoxqmMsg message);

// The backlog limit in bytes that a link gets (the configured one, else
// the default).
zoxqm_u32 neighborBacklogBytes(const RouterInstance* instance);

// A neighbour link closes when data it sent stays unacknowledged for the
// hello interval and this margin (the system's TCP user timeout).
constexpr zoxqm_u32 kUserTimeoutMarginSeconds = 5;
// That time for the instance's links, in whole seconds (0: off).
zoxqm_u32 neighborUserTimeoutSeconds(const RouterInstance* instance);

// "%s %s: %s": "received from" or "sending to", the slot's name, the text.
void logRouterMessage(bool received, RouterInstance* instance, int slot, zoxqmMsg message);

// The link handling of one message from a stream, bound (slot) or not
// (-1): what the stream's data callback does for each message. Exposed for
// the fuzz target.
void handleNeighborMessage(RouterInstance* instance, _zoxqmIPQ ipq, zoxqmMsg message);
