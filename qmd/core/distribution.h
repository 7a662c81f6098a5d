// The one way a message of the daemon reaches its destinations: a batch of a
// network goes to the network through the multicast module and/or to the
// local clients, by the routing rules of distributeMessages.
#pragma once

#include "libqm/containers/dpa.h"
#include "zoxqm/id.h"
#include "zoxqm/types.h"

struct DaemonNetwork;

// Local delivery: the batch of `network` to the clients that listen there.
// Every delivery takes its own references; the batch stays the caller's.
typedef void (*DeliverToClientsFn)(DaemonNetwork* network, _zoxqmDpa messages);
// Installs the delivery of the client sessions (NULL: no local clients).
void installDeliverToClients(DeliverToClientsFn deliver);
void deliverToClients(DaemonNetwork* network, _zoxqmDpa messages);

// Sends and/or delivers `messages` (or the one `message` when the list is
// NULL) of `network`:
// - multicast: to the network through the module (send network, or the
//   service's) when sendToNetwork, the service is not loopback-only and
//   multicast is on; locally (listen network, or the service's) when
//   deliverLocally and the service is active;
// - point-to-point: both on the service's point-to-point network.
// Messages moved to another network take its address as destination.
// fromDaemon: the daemon's own messages, whose error advisories are logged.
// countStatistics: messages and bytes counted as sent or received.
// The caller holds the network's service locked, and the network when
// networkLocked; both are let go while sending and held again on return.
// The messages are released (the list emptied) before it returns.
void distributeMessages(DaemonNetwork* network, bool networkLocked, _zoxqmDpa messages,
                        zoxqmMsg message, bool multicast, bool deliverLocally,
                        bool sendToNetwork, bool fromDaemon, bool countStatistics);

// Releases every message of the list; with empty, the list is emptied.
void releaseMessages(_zoxqmDpa list, bool empty);
// "ZOX/Velmoranza Error: %s" for every message whose subject starts with
// "_QM.WARN" or "_QM.ERROR".
void logErrorAdvisories(_zoxqmDpa messages);
