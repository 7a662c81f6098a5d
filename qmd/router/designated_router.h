// The designated router of a local network: elected among the live routing
// daemons on it that offer a priority above 0 (a claim to the role first,
// then the higher priority, then the greater node name). Its node name
// stands for the local network in the link-state graph; while this router
// holds the role it gives that network node a link of cost 0 to every live
// peer's router. All run inside an entry of the router manager.
#pragma once

#include "qmd/router/local_networks.h"
#include "qmd/router/router_manager.h"

// Starts the first election's timer (3 s).
void scheduleFirstElection(RouterInstance* instance, zoxqm_u32 slot);
// True when the designated router changed. Before the first election
// nothing is elected.
bool electDesignatedRouter(RouterInstance* instance, zoxqm_u32 slot);
// True while this router is the local network's designated router.
bool isDesignatedRouter(const LocalNetwork* lan);
// The network node's link to a peer's router (while designated).
void setNetworkLink(RouterInstance* instance, LocalNetwork* lan, const std::string& router,
                    zoxqm_u32 cost);
