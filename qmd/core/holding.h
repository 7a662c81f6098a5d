// Holding the messages of senders that are being moved between networks:
// while a network holds, delivery hands each message here first, and a held
// message waits (with its own reference) in a queue per source address
// until the holding ends. Who starts and ends holding, and what happens to
// the queues then, is the daemon manager's business.
#pragma once

#include "zoxqm/id.h"
#include "zoxqm/types.h"

struct DaemonNetwork;

// True when the message was kept (the caller then does not deliver it):
// the network holds, and either holds every source or holdListedOnly is set
// and the message's source was added with addHeldSender.
bool holdMessageForSender(DaemonNetwork* network, zoxqmMsg message);
// A source whose messages are held when only listed sources are.
void addHeldSender(DaemonNetwork* network, zoxqm_ipaddr32 address);
// Releases every held message and forgets the queues.
void releaseHeldMessages(DaemonNetwork* network);
