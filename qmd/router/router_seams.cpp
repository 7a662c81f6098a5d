#include "qmd/router/router_seams.h"

#include "qmd/router/router_timers.h"

namespace {

void onInstanceTimer(void*) {}

}  // namespace

zoxqm_status openNeighborListener(RouterInstance*, zoxqm_u16, int, zoxqm_ipaddr32) {
  return ZOXQM_OK;
}
void closeNeighborListener(RouterInstance*, zoxqm_u16) {}
void connectNeighbor(RouterInstance*, zoxqm_u32) {}
void abandonConnect(RouterInstance*, zoxqm_u32) {}

void takeNeighborDown(RouterInstance* instance, zoxqm_u32 slot) {
  PeerSlot& s = instance->slots[slot];
  s.state = kSlotDown;
  if (!s.configured) freeSlot(instance, slot);
}

zoxqm_status applyNeighborLimit(RouterInstance*, zoxqm_u32) { return ZOXQM_OK; }
zoxqm_status joinLocalNetwork(PeerSlot*, bool) { return ZOXQM_OK; }
void leaveLocalNetwork(PeerSlot*) {}
void applyLocalTopics(RouterInstance*, zoxqm_u32) {}

void startRoutingState(RouterInstance* instance) {
  startTimer(&instance->helloTimer, onInstanceTimer, nullptr, __FILE__, __LINE__, 3.0);
  startTimer(&instance->refreshTimer, onInstanceTimer, nullptr, __FILE__, __LINE__, 1800.0);
  startTimer(&instance->floodTimer, onInstanceTimer, nullptr, __FILE__, __LINE__, 86400.0);
}

void stopRoutingState(RouterInstance* instance) {
  stopTimer(&instance->helloTimer, __FILE__, __LINE__);
  stopTimer(&instance->refreshTimer, __FILE__, __LINE__);
  stopTimer(&instance->floodTimer, __FILE__, __LINE__);
}

bool enqueueNeighborBatch(RouterInstance*, zoxqm_u32, const std::vector<zoxqmMsg>&) { return true; }
void receiveLocalData(RouterInstance*, zoxqm_u32, zoxqmMsg) {}
void neighborLinkBacklog(RouterInstance*, zoxqm_u32, zoxqm_u32*, zoxqm_u64*, zoxqm_u64*) {}
