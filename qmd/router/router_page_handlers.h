// The handlers of the router configuration pages (router_pages.h lists
// them for the administration).
#pragma once

#include "zoxqm/id.h"

// router_list_pages.cpp
void onRoutersPage(zoxqmEvent event, zoxqmMsg request, void* closure);
// Served as add_router. Like the other handlers here it must keep this exact signature, because
// the table in router_pages.cpp stores the function itself beside the page's name.
void onAddRouterPage(zoxqmEvent event, zoxqmMsg request, void* closure);
void onRemoveRoutersPage(zoxqmEvent event, zoxqmMsg request, void* closure);
void onConfigMemLimitPage(zoxqmEvent event, zoxqmMsg request, void* closure);
void onBorderConfigPage(zoxqmEvent event, zoxqmMsg request, void* closure);
// neighbor_pages.cpp
void onNeighborsPage(zoxqmEvent event, zoxqmMsg request, void* closure);
void onAddNeighborPage(zoxqmEvent event, zoxqmMsg request, void* closure);
// Served as config_any_neighbor. The page name is a string in the table, so renaming this function
// leaves the page's path as it was.
void onConfigAnyNeighborPage(zoxqmEvent event, zoxqmMsg request, void* closure);
void onRemoveNeighborsPage(zoxqmEvent event, zoxqmMsg request, void* closure);
// local_network_pages.cpp
void onLocalNetworksPage(zoxqmEvent event, zoxqmMsg request, void* closure);
void onAddLocalNetworkPage(zoxqmEvent event, zoxqmMsg request, void* closure);
void onRemoveLocalNetworksPage(zoxqmEvent event, zoxqmMsg request, void* closure);
// subject_pages.cpp
void onSubjectsExchangePage(zoxqmEvent event, zoxqmMsg request, void* closure);
void onAddSubjectPage(zoxqmEvent event, zoxqmMsg request, void* closure);
void onRemoveSubjectsPage(zoxqmEvent event, zoxqmMsg request, void* closure);
// router_state_pages.cpp
void onNeighborsStatePage(zoxqmEvent event, zoxqmMsg request, void* closure);
void onLocalNetworksStatePage(zoxqmEvent event, zoxqmMsg request, void* closure);
void onRouterConnectionStatePage(zoxqmEvent event, zoxqmMsg request, void* closure);
// Its page name is that of the handler above with a reset_ prefix. Both share one signature, so
// swapped rows in the table would still compile.
void onResetRouterConnectionStatePage(zoxqmEvent event, zoxqmMsg request, void* closure);
// A declaration without a row in the table compiles but gives no page; a row without a definition
// fails at link time.
void onLocalSubsPage(zoxqmEvent event, zoxqmMsg request, void* closure);
