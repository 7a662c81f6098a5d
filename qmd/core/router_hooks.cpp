#include "qmd/core/router_hooks.h"

#include <stdlib.h>

#include <atomic>

#include "libqm/platform/derror.h"
#include "libqm/runtime/evm.h"
#include "zoxqm/event.h"
#include "zoxqm/msg.h"

namespace {

std::atomic<const RouterHooks*> gHooks{nullptr};

struct HostHandOver {
  zoxqmMsg copy;
  zoxqm_ipport16 port;
};

// Fires once: the timer is destroyed in its own callback (which drops
// any firing still queued), then the copy and the record go.
void onHandOver(zoxqmEvent event, zoxqmMsg, void* closure) {
  HostHandOver* h = static_cast<HostHandOver*>(closure);
  (void)zoxqmEvent_DestroyEx(event, nullptr);
  const RouterHooks* hooks = gHooks.load();
  if (hooks != nullptr && hooks->forwardServiceMessage != nullptr)
    hooks->forwardServiceMessage(h->copy, h->port);
  zoxqmMsg_Destroy(h->copy);
  free(h);
}

}  // namespace

void installRouterHooks(const RouterHooks* hooks) { gHooks.store(hooks); }
const RouterHooks* routerHooks() { return gHooks.load(); }

void forwardHostMessageToRouter(zoxqmMsg message, zoxqm_ipport16 port) {
  const RouterHooks* hooks = gHooks.load();
  if (hooks == nullptr || hooks->forwardServiceMessage == nullptr) return;
  HostHandOver* h = static_cast<HostHandOver*>(calloc(1, sizeof(HostHandOver)));
  if (h == nullptr) return;
  h->port = port;
  zoxqmEvent timer = 0;
  // The copy has the data part only: the subject goes with it.
  const char* subject = nullptr;
  zoxqm_status s = zoxqmMsg_GetSendSubject(message, &subject);
  if (s == ZOXQM_OK) s = zoxqmMsg_CreateCopy(message, &h->copy);
  if (s == ZOXQM_OK) s = zoxqmMsg_SetSendSubject(h->copy, subject);
  if (s == ZOXQM_OK) s = zoxqmEvent_CreateTimer(&timer, ZOXQM_EVM_TIMER_QUEUE, onHandOver, 0.0, h);
  if (s != ZOXQM_OK) {
    if (h->copy != nullptr) zoxqmMsg_Destroy(h->copy);
    free(h);
    _zoxqm_derror("unable to hand a host message to the router: %s.", zoxqmStatus_GetText(s));
  }
}
