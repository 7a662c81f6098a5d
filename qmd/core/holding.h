// Holding the messages of senders that are being moved between networks:
// while a network holds, delivery hands each message here first, and a held
// message waits (with its own reference) in a queue per source address
// until it is let go. A "_GO" from a sender is held at its place in that
// sender's queue: it marks where the sender's messages on its old network
// end. Who starts and ends holding is the daemon manager's business; the
// messages let go reach the network's local clients only, in their order.
//
// Memory: a network holds at most heldBytesLimit() bytes. Past it the
// network lets everything go at once (late, in order per network, with one
// log line) and holds nothing more until it is told to hold again.
#pragma once

#include <stddef.h>

#include <vector>

#include "zoxqm/id.h"
#include "zoxqm/types.h"

struct DaemonNetwork;

// True when the message was kept (the caller then does not deliver it):
// the network holds, and either holds every source or holdListedOnly is set
// and the message's source was added with addHeldSender.
bool holdMessageForSender(DaemonNetwork* network, zoxqmMsg message);
// A source whose messages are held when only listed sources are.
void addHeldSender(DaemonNetwork* network, zoxqm_ipaddr32 address);
// Releases every held message and forgets the queues (a network that
// closes).
void releaseHeldMessages(DaemonNetwork* network);

// The network starts holding every source (its listed sources forgotten).
void startHolding(DaemonNetwork* network);
// From now on only the listed sources are held.
void holdListedOnly(DaemonNetwork* network);
// The sources the network holds messages of.
std::vector<zoxqm_ipaddr32> heldSources(DaemonNetwork* network);
// Lets the held messages of `source` go in order: up to its first "_GO"
// (dropped; what follows it stays held) or, with `all`, every one of them
// (each "_GO" dropped). The count delivered. No lock held but the GO lock.
size_t flushHeldSender(DaemonNetwork* network, zoxqm_ipaddr32 source, bool all);
// Lets everything go and stops holding: the network forgets its listed
// sources. The count delivered. No lock held but the GO lock.
size_t flushAllHeld(DaemonNetwork* network);
// After a delivery that held messages: when the network went past its
// limit, everything it holds goes now and it stops holding. No lock held.
void flushWhenOverLimit(DaemonNetwork* network);

zoxqm_u64 heldBytesLimit();
// Tests only: another limit (0: the default of 64 MiB).
void setHeldBytesLimitForTests(zoxqm_u64 bytes);
