#include "qmd/router/router_seams.h"

void receiveLocalData(RouterInstance*, zoxqm_u32, zoxqmMsg) {}

void linkStateNeighborUp(RouterInstance*, zoxqm_u32, bool, bool) {}
void linkStateNeighborDown(RouterInstance*, zoxqm_u32) {}
void scheduleSubscriptionRecompute(RouterInstance*) {}
bool subscriptionRecomputeRunning(RouterInstance*) { return false; }
void dispatchEngineMessage(RouterInstance*, zoxqm_u32, const char*, zoxqmMsg) {}
