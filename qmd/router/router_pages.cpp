/*
 * Binds the name of each router page to the handler that serves it, in one constant table handed
 * out by pointer and count.
 */
#include "qmd/router/router_pages.h"

#include "qmd/router/router_page_handlers.h"

namespace {

const AdminPage kPages[] = {
    {"routers", onRoutersPage},
    {"add_router", onAddRouterPage},
    {"remove_routers", onRemoveRoutersPage},
    {"config_mem_limit", onConfigMemLimitPage},
    {"border_config", onBorderConfigPage},
    {"neighbors", onNeighborsPage},
    {"add_neighbor", onAddNeighborPage},
    {"config_any_neighbor", onConfigAnyNeighborPage},
    {"remove_neighbors", onRemoveNeighborsPage},
    {"local_networks", onLocalNetworksPage},
    {"add_local_network", onAddLocalNetworkPage},
    {"remove_local_networks", onRemoveLocalNetworksPage},
    {"subjects_exchange", onSubjectsExchangePage},
    {"add_subject", onAddSubjectPage},
    {"remove_subjects", onRemoveSubjectsPage},
    {"neighbors_state", onNeighborsStatePage},
    {"local_networks_state", onLocalNetworksStatePage},
    {"router_connection_state", onRouterConnectionStatePage},
    {"reset_router_connection_state", onResetRouterConnectionStatePage},
    {"local_subs", onLocalSubsPage},
};

}  // namespace

// The table has static storage, so the pointer stays good for the life of the process and nobody
// frees it. The count comes from the array's own size, so a new row needs no change here.
const AdminPage* routerPages(size_t* count) {
  *count = sizeof kPages / sizeof kPages[0];
  return kPages;
}
