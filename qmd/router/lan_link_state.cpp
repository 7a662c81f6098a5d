#include "qmd/router/lan_link_state.h"

// Until the link-state database takes these over, the local networks keep
// their own view of what they asked for (LocalNetwork::networkLinks,
// ownLinkCost) and nothing is flooded.
void lanRegisterNode(RouterInstance*, const std::string&) {}
void lanSetLink(RouterInstance*, const std::string&, const std::string&, zoxqm_u32, zoxqm_u32) {}
bool lanRecomputeRoutes(RouterInstance*) { return false; }
void lanSendWholeLinkTable(RouterInstance*, zoxqm_u32) {}
void lanFloodLinkChanges(RouterInstance*) {}
void lanAdvertiseNode(RouterInstance*, const std::string&, const std::vector<std::string>&) {}
void lanSendAllSources(RouterInstance*, zoxqm_u32) {}
void lanFloodSourceChanges(RouterInstance*) {}
