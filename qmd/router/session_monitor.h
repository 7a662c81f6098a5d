// The local session monitor of a local network: what the daemons of the
// local network tell the router about their sessions and listens. The
// local networks hand it their advisories and the replies to its queries.
// All run inside an entry of the router manager.
#pragma once

#include "qmd/router/router_manager.h"
#include "zoxqm/msg.h"
#include "zoxqm/types.h"

// The monitor of a new local network, and its end.
void smInit(RouterInstance* instance, zoxqm_u32 slot);
void smStop(RouterInstance* instance, zoxqm_u32 slot);
// A daemon of the local network restarted, or a host lost data
// (address in network order).
void smDaemonRestarted(RouterInstance* instance, zoxqm_u32 slot, zoxqm_ipaddr32 host);
void smDataLoss(RouterInstance* instance, zoxqm_u32 slot, zoxqm_ipaddr32 host);
// LISTEN, SESSION and HOST advisories, and replies to the monitor's queries.
void smAdvisory(RouterInstance* instance, zoxqm_u32 slot, const char* subject, zoxqmMsg message);
