// The receive side of the UDP port layer: one listener per service port
// (qmd/udp/port_listener.h), shared by the port's networks, with its group
// memberships and its receive thread.
//
// Locks. The port table has a lock of its own, taken last: callers may
// hold the daemon mutex (createNetwork does), and the layer calls nothing
// that takes another lock while holding it. A receive thread is stopped
// only after every lock has been let go, since it takes the service's locks
// for each packet.
//
// Threads. Receive threads run at the priority the process was raised to
// at start-up: the priority listener (qmd/udp/priority_listener.h) makes
// them. Without it (tests that run the layer alone) the caller starts the
// thread itself.
#pragma once

#include "libqm/platform/qm_attr.h"
#include "qmd/udp/port_listener.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

// Takes the receive settings from the daemon options (socket options, TTL,
// simulated loss and blackout, debug trace). Called by the priority
// listener's start, and by tests before they start ports.
void configureUdpPorts();
// The settings in use (tests change the loss source and the clock here
// before starting a port).
ReceiveSettings& udpPortSettings();
PacketLoss& udpPortLoss();
StartBlackout& udpPortBlackout();

// --- Receive side -------------------------------------------------------------

// The port's listener, started or shared by one more network: ZOXQM_OK;
// ZOXQM_INIT_FAILURE when the port is bound to another interface or its socket cannot be made
// (logged).
ZOXQM_NODISCARD zoxqm_status startPortListener(zoxqm_ipport16 port,
                                               zoxqm_ipaddr32 interfaceAddress);
// A network of the port lets go of the listener; the last one takes it out
// of the table and stops its thread. With no lock held.
void releasePortListener(zoxqm_ipport16 port);
// One more user of the group on the port's socket (the first joins it):
// ZOXQM_OK, ZOXQM_INIT_FAILURE when the port has no listener,
// ZOXQM_OS_ERROR when the join fails, ZOXQM_NO_MEMORY when the count cannot
// be kept (both logged).
ZOXQM_NODISCARD zoxqm_status joinGroup(zoxqm_ipport16 port, zoxqm_ipaddr32 interfaceAddress,
                                       zoxqm_ipaddr32 group);
// One user less (the last leaves the group): ZOXQM_OK, ZOXQM_INIT_FAILURE
// or ZOXQM_OS_ERROR, as for joinGroup.
ZOXQM_NODISCARD zoxqm_status dropMembership(zoxqm_ipport16 port, zoxqm_ipaddr32 interfaceAddress,
                                            zoxqm_ipaddr32 group);

// --- Tests ----------------------------------------------------------------------

// Off: the port and send calls succeed without opening a socket, as for a
// core tested on made-up interfaces against the module stand-in. On by
// default.
void setUdpSocketsEnabled(bool enabled);

// The users of `group` on the port's listener (0 when none), and whether
// the port has a listener.
zoxqm_u32 portMembershipCount(zoxqm_ipport16 port, zoxqm_ipaddr32 group);
bool hasPortListener(zoxqm_ipport16 port);
// The bound port of the port's listener (0 when none).
zoxqm_ipport16 boundPort(zoxqm_ipport16 port);
// Closes the port's receive socket behind its thread's back, as a network
// failure would; false when the port has no running thread.
bool closePortSocketForTesting(zoxqm_ipport16 port);
