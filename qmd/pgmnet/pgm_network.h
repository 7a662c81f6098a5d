// The network layer of the PGM daemon builds: one raw protocol-113 socket
// that receives for every service, five pairs of raw send sockets shared by
// every session (pgm_send_pairs.h), the group memberships of the receive
// socket and the one receive thread.
//
// Order of a daemon's life: pgmRawSocketsCreate while the process still has
// its starting rights (the privileged step of the main program, before the
// privilege drop); pgmInstallNetworkLayer before the library opens;
// pgmReceiveStart when the library opens its threads (the thread inherits
// the raised priority); pgmReceiveReady in daemon start once the core can
// take packets; pgmReceiveStop and pgmRawSocketsClose at shutdown.
#pragma once

#include "libqm/platform/qm_attr.h"
#include "qmd/pgmnet/pgm_send_pairs.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

// The size of a receive buffer: the longest PGM packet with its IPv4
// header and the Router Alert option.
constexpr zoxqm_u32 kPgmReceiveBufferSize = 1492;

// Opens the receive socket and the five pairs (nothing with -no-multicast):
// ZOXQM_OK; ZOXQM_NOT_PERMITTED when a socket cannot be had, logged as
// "failure setting up raw sockets: socket(): %d (%s). daemon must be
// started with administrative privileges.".
ZOXQM_NODISCARD zoxqm_status pgmRawSocketsCreate();
// Closes whatever raw socket is left (after pgmReceiveStop).
void pgmRawSocketsClose();

// Sets the options of a raw socket, made first when `socket` is -1:
// receiving, the largest receive buffer and no multicast loopback;
// sending, the largest send buffer, no loopback, the -udp-ttl TTL and
// non-blocking. Failed options are logged and the socket kept. The socket,
// or -1 when none could be made.
int pgmSocketConfigure(int socket, bool receive);

// Makes the routing of the core's networks and the engine's packets go
// through this layer (the core's wire layer and the engine's raw send).
void pgmInstallNetworkLayer();

// Starts the receive thread (with multicast; otherwise nothing):
// ZOXQM_OK, or ZOXQM_NOT_INITIALIZED when a socket option that the layer
// needs (IP_OPTIONS) cannot be set or the thread cannot be had.
ZOXQM_NODISCARD zoxqm_status pgmReceiveStart();
// Packets go to the engine from now on; until then they are dropped.
void pgmReceiveReady();
// Stops the receive thread (stop flag, SIGUSR1, closing the socket) and
// joins it. With no lock held.
void pgmReceiveStop();
// Frees the receive buffers' pool once no buffer of it is alive any more.
void pgmReceivePoolDestroy();

// One more user of the group on the interface: the first joins it on the
// receive socket. ZOXQM_OK, ZOXQM_OS_ERROR when the join fails (logged),
// ZOXQM_NO_MEMORY.
ZOXQM_NODISCARD zoxqm_status pgmJoinGroup(zoxqm_ipaddr32 group, zoxqm_ipaddr32 interfaceAddress);
// One user less; the last leaves. An unknown group does nothing.
// ZOXQM_OK, or ZOXQM_OS_ERROR when the leave fails (logged).
ZOXQM_NODISCARD zoxqm_status pgmLeaveGroup(zoxqm_ipport16 port, zoxqm_ipaddr32 interfaceAddress,
                                           zoxqm_ipaddr32 group);

// --- What tests and the status figures read --------------------------------
zoxqm_u32 pgmMembershipCount(zoxqm_ipaddr32 interfaceAddress, zoxqm_ipaddr32 group);
// How often the receive socket was made again after a failure.
zoxqm_u64 pgmReceiveSocketRenewals();
PgmSendPairs& pgmSendPairs();
// Makes the receive socket's descriptor refuse every call behind the
// thread's back (as a descriptor gone bad would) and wakes the thread;
// false when the thread does not run.
bool pgmBreakReceiveSocketForTesting();
