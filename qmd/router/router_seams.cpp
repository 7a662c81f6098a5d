/*
 * Passes local data, subscription recomputation and received protocol messages on to the code that
 * handles them, with no state of its own.
 */
#include "qmd/router/router_seams.h"

#include <string.h>

#include "qmd/router/data_paths.h"
#include "qmd/router/link_state_floods.h"
#include "qmd/router/subscriptions.h"

void receiveLocalData(RouterInstance* instance, zoxqm_u32 slot, zoxqmMsg message) {
  localNetworkData(instance, slot, message);
}

void scheduleSubscriptionRecompute(RouterInstance* instance, bool exportsOnly) {
  scheduleRecompute(instance, exportsOnly);
}
bool subscriptionRecomputeRunning(RouterInstance* instance) { return recomputeRunning(instance); }
void dispatchEngineMessage(RouterInstance* instance, zoxqm_u32 slot, const char* rtype,
                           zoxqmMsg message) {
  // Any type other than these two, known or not, goes to subscriptionMessage together with its
  // name. rtype must not be null.
  if (strcmp(rtype, "links") == 0)
    linksReceived(instance, slot, message);
  else if (strcmp(rtype, "psrc") == 0)
    potentialSourcesReceived(instance, slot, message);
  else
    subscriptionMessage(instance, slot, rtype, message);
}
