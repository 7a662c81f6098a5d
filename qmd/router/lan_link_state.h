// What the local networks ask of the link-state database: the network
// node that stands for a local network, its links and this router's link
// to it, the local peers whose paths are computed too, the shortest paths,
// the floods of links and potential sources. The local networks decide;
// the link-state database keeps, floods and computes. All run inside an
// entry of the router manager.
#pragma once

#include <string>
#include <vector>

#include "qmd/router/router_manager.h"
#include "zoxqm/types.h"

// A node of the graph by name (made when new).
void lanRegisterNode(RouterInstance* instance, const std::string& node);
// The link from -> to at that cost (1000: down), learnt through `slot`.
void lanSetLink(RouterInstance* instance, const std::string& from, const std::string& to,
                zoxqm_u32 cost, zoxqm_u32 slot);
// The shortest paths again; true when the routes changed.
bool lanRecomputeRoutes(RouterInstance* instance);
// The whole link table to the local network (stype 1) and the changes to
// every other slot; or only the changes everywhere.
void lanSendWholeLinkTable(RouterInstance* instance, zoxqm_u32 slot);
void lanFloodLinkChanges(RouterInstance* instance);
// A node's potential source with these exports (none: its exports gone),
// marked for the next flood.
void lanAdvertiseNode(RouterInstance* instance, const std::string& node,
                      const std::vector<std::string>& exports);
// This router's own node of a local network, which others still hold as
// a potential source from before a restart, advertised without exports.
void lanWithdrawOwnNode(RouterInstance* instance, const std::string& node);
// This router's links to `node` and the node's links, as others held them
// from before a restart, set down (newer than the copies held).
void lanDownOwnNodeLinks(RouterInstance* instance, const std::string& node);
// Every potential source to the local network (stype 1) and the changes
// to every other slot; or only the changes everywhere.
void lanSendAllSources(RouterInstance* instance, zoxqm_u32 slot);
void lanFloodSourceChanges(RouterInstance* instance);

struct LocalPeer;
// A local peer's state as the paths of the local network need it; a dead
// peer leaves them.
void lanPeerChanged(RouterInstance* instance, zoxqm_u32 slot, const LocalPeer& peer);
// The local network's peers all leave the paths.
void lanForget(RouterInstance* instance, zoxqm_u32 slot);
