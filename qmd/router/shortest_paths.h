// Shortest paths over the link-state database: from this router (the
// routing table: per node its first-hop slot and cost), from each other
// router on this router's local networks (for importer decisions), and the
// local-network table (per local-network name: the slot, the cost and,
// when the way is a local peer, that peer's daemon address).
//
// A link is used only when its reverse exists and neither direction is
// down (cost 1000 or more) or aged. Among equal costs a neighbour's first
// hop beats a local network's, and a first hop already in use stays.
//
// Everything here runs inside an entry of the router manager.
#pragma once

#include <vector>

#include "qmd/router/link_state.h"
#include "qmd/router/router_manager.h"

// From `root` into `result` (the old result saved into `previous`); first
// hop 0 for this router's own computation (root 0), -2 for a peer's. True
// when any node's {first hop, cost} changed.
bool computeRoutesFrom(RouterInstance* instance, int root, std::vector<RouteResult>* result,
                       std::vector<RouteResult>* previous);
// This router's and its local peers' paths, then the local-network table
// when anything changed (logged with debug bit 3). True when anything
// changed.
bool computeRoutes(RouterInstance* instance);
// The routing tables as the debug bit and the dump write them.
void logRoutingTables(RouterInstance* instance);
// Table dumps of changes (debug bit 3) in one minute beyond which they
// are counted instead of written.
constexpr zoxqm_u32 kTableDumpsPerMinute = 10;
// Logs the tables held back by that limit once their minute has ended,
// with the number of changes not logged (the hello timer calls it).
void logHeldRoutingTables(RouterInstance* instance);
