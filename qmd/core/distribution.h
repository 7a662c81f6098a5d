// The one way a message of the daemon reaches its destinations: a batch of a
// network goes by its route to the network through the multicast module
// and/or to the local clients and the daemon's own handlers.
#pragma once

#include "libqm/containers/dpa.h"
#include "zoxqm/id.h"
#include "zoxqm/types.h"

struct DaemonNetwork;

// Where a batch goes. The routes of the daemon's batches, each with its
// targets (the network through the multicast module, the local clients),
// whether the messages and bytes are counted, and whether the batch is the
// daemon's own (its error advisories are logged when delivered).
enum class Route : zoxqm_u8 {
  Publish,         // a client's publications: network and local clients
  Received,        // payloads from other daemons: local clients
  Announce,        // the daemon's own: network and local clients
  AnnounceRemote,  // the daemon's own, network only (its HOST.STOP, a solicited status)
  AnnounceLocal,   // the daemon's own, local clients only (an expired host's
                   // HOST.STOP, the module's error advisories)
  HeldToNetwork,   // a moved sender's held messages: network only
  HeldToClients,   // held messages let go to the local clients, not counted
};

// A batch to distribute: the messages (the caller's list, which
// distributeMessages releases and empties), and, when the caller parsed
// them already, each message's send subject (wire form; parallel to the
// list, an entry NULL when not known). Broadcast batches go to the
// service's send and listen networks, point-to-point ones to its
// point-to-point network.
enum class Cast : zoxqm_u8 { Broadcast, PointToPoint };
struct MessageBatch {
  _zoxqmDpa messages = nullptr;
  Cast cast = Cast::Broadcast;
  const zoxqm_u8* const* subjects = nullptr;
};

// What local delivery is handed: the batch's messages with each one's send
// subject (NULL: none, never delivered) and flags.
enum DeliveryFlag : zoxqm_u8 {
  DELIVERY_RESERVED = 1,        // the subject may begin with a reserved word ('_')
  DELIVERY_ERROR_ADVISORY = 2,  // "_QM.WARN..." / "_QM.ERROR...": to every session
  DELIVERY_DAEMON_ONLY = 4,     // the daemon's (its query inbox, "_GO"): never to a session
  DELIVERY_GO = 8,              // a "_GO" (with DELIVERY_DAEMON_ONLY): a holding network keeps it
  DELIVERY_RELEASED = 16,       // a held message let go: delivered, never held again
};
struct DeliveryBatch {
  _zoxqmDpa messages;
  const zoxqm_u8* const* subjects;  // one per message
  const zoxqm_u8* flags;            // one per message
};

// Local delivery: the batch of `network` to the clients that listen there.
// Every delivery takes its own references; the batch stays the caller's.
typedef void (*DeliverToClientsFn)(DaemonNetwork* network, const DeliveryBatch& batch);
// Installs the delivery of the client sessions (NULL: no local clients).
void installDeliverToClients(DeliverToClientsFn deliver);
// The daemon manager's handling of a "_GO" that arrived on a listen
// network: called after the batch's delivery with no lock held, with the
// message in its data view (the callee retains what it keeps).
typedef void (*GoMessageFn)(DaemonNetwork* network, zoxqmMsg message);
void installGoHandler(GoMessageFn handler);
// Held messages let go: `list` (the caller's, not released) is delivered in
// its order to the network's local clients only, matched as they are
// subscribed now, and none is held again. No lock held.
void deliverReleased(DaemonNetwork* network, _zoxqmDpa list);

// Sends and/or delivers the batch of `network` by `route`:
// - broadcast: to the network through the module (send network, or the
//   service's) when the route goes there, the service is not loopback-only
//   and multicast is on; locally (listen network, or the service's) when
//   the route goes there and the service is active;
// - point-to-point: both on the service's point-to-point network.
// Messages moved to another network take its address as destination.
// Locally, the messages addressed to the daemon itself are its own: daemon
// queries and other daemons' host advisories are handled here after the
// clients had theirs, "_GO" messages belong to the daemon manager's GO
// handling (dropped without one); none of these reaches a session.
// The caller holds the network's service locked; it is let go while
// sending and held again on return. The messages are released (the list
// emptied) before it returns.
void distributeMessages(DaemonNetwork* network, const MessageBatch& batch, Route route);
// The same for one message (the caller's reference).
void distributeMessage(DaemonNetwork* network, zoxqmMsg message, Route route,
                       Cast cast = Cast::Broadcast);

// Releases every message of the list; with empty, the list is emptied.
void releaseMessages(_zoxqmDpa list, bool empty);
// "ZOX/Velmoranza Error: %s" for every message whose subject starts with
// "_QM.WARN" or "_QM.ERROR".
void logErrorAdvisories(_zoxqmDpa messages);
