// The UDP port layer as the networks call it: receive sockets per port,
// group membership and send sockets. Until the sockets are built these calls
// succeed without opening anything, so nothing leaves the host.
#pragma once

#include "zoxqm/status.h"
#include "zoxqm/types.h"

// The port's listener, started or shared: 0, or 1 when the port is bound to
// another interface.
zoxqm_status startPortListener(zoxqm_ipport16 port, zoxqm_ipaddr32 interfaceAddress);
// A network of the port lets go of the listener; the last one stops it.
void releasePortListener(zoxqm_ipport16 port);
zoxqm_status joinGroup(zoxqm_ipport16 port, zoxqm_ipaddr32 interfaceAddress,
                       zoxqm_ipaddr32 group);
zoxqm_status dropMembership(zoxqm_ipport16 port, zoxqm_ipaddr32 interfaceAddress,
                            zoxqm_ipaddr32 group);
// The send socket of (interface, port) exists afterwards.
zoxqm_status addSendDestination(zoxqm_ipaddr32 interfaceAddress, zoxqm_ipport16 port);
