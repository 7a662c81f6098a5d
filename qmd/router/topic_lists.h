// Topic lists: the subjects each router on a local network imports (with
// their weights) and exports, exchanged in "tlst" messages, and source
// requests ("sreq") that ask a new peer's neighbours to repeat their local
// subscriptions. All run inside an entry of the router manager.
#pragma once

#include <string>

#include "qmd/router/local_networks.h"
#include "qmd/router/router_manager.h"
#include "zoxqm/msg.h"
#include "zoxqm/types.h"

// Subscription types of a topic list.
constexpr zoxqm_u8 kTopicUpdate = 0;
constexpr zoxqm_u8 kTopicRequest = 1;
constexpr zoxqm_u8 kTopicReply = 2;

// This router's list for the local network (NULL when it cannot be made,
// logged). The caller destroys it.
zoxqmMsg buildTopicList(RouterInstance* instance, zoxqm_u32 slot, zoxqm_u8 stype);
void sendTopicList(RouterInstance* instance, zoxqm_u32 slot, zoxqm_u8 stype);
void topicListReceived(RouterInstance* instance, zoxqm_u32 slot, zoxqmMsg message);
// Takes a node out of every import and export pattern; true when it was in
// one.
bool forgetTopicsOf(RouterInstance* instance, LocalNetwork* lan, const std::string& node);
// The exports of the local network (every pattern some live router on it
// exports), for its network node's potential source.
std::vector<std::string> localNetworkExports(const LocalNetwork* lan);

void sendSourceRequest(RouterInstance* instance, zoxqm_u32 slot, const std::string& node);
void sourceRequestReceived(RouterInstance* instance, zoxqm_u32 slot, zoxqmMsg message);
