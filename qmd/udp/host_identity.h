// Who this host is to the daemon: its name, the address it uses for itself,
// and the UDP service port. Start-up determines them once, on the opening
// thread, after the interface table is loaded.
#pragma once

#include "zoxqm/types.h"

// The host name (64 bytes) and its address when that is one of this host's
// interfaces; otherwise the first interface that is not 127.0.0.1, else
// 127.0.0.1. Each finding is a log line. Fills gDaemon.hostName and
// gDaemon.hostAddress.
void determineHostIdentity();

// The port of the "velmoranza" service for `protocol` in the services
// database, else `fallback` (host order: 7500 for "udp", 7550 for "pgm");
// network order.
zoxqm_ipport16 lookUpServicePort(const char* protocol, zoxqm_u16 fallback);
