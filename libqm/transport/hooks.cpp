// Transport hooks: seven lists per transport of callbacks run on sends,
// deliveries, listener starts, link loss and restoration, and destruction.
//
// Lists change under the transport's lock; a run copies the list under
// that lock and calls the hooks with it released, so hooks may call back
// into the transport freely.
#include "libqm/transport/hooks.h"

#include <cstdlib>

#include "libqm/runtime/obj_ref.hpp"
#include "libqm/runtime/queue_item.h"
#include "libqm/runtime/rt_lock.hpp"
#include "libqm/transport/send_gate.hpp"
#include "libqm/transport/transport.hpp"

namespace {

using zoxqm::transport::TransportRef;

// Shared body of the seven public creators, which differ only in the kind they pass. It allocates
// a record, adds it to the list of that kind and hands the record itself back as the handle. On
// failure *out is left untouched.
zoxqm_status CreateHook(zoxqmTransportHookType type, zoxqmTransportHook* out,
                        zoxqmTransport transport, zoxqmTransportHook_Callback cb,
                        const void* closure) {
  // Arguments are checked before the transport is looked up, so a NULL callback with a bad
  // transport gives ZOXQM_INVALID_ARG, not ZOXQM_INVALID_TRANSPORT.
  if (out == nullptr || cb == nullptr) return ZOXQM_INVALID_ARG;
  const TransportRef t(transport, true);
  if (!t) return ZOXQM_INVALID_TRANSPORT;
  // The starting status covers all three ways to fail below: no record, no list, or no room in the
  // list. Only a completed add changes it.
  zoxqm_status s = ZOXQM_NO_MEMORY;
  auto* h = static_cast<__zoxqmTransportHook*>(calloc(1, sizeof(__zoxqmTransportHook)));
  _zoxqmDpa* list = _zoxqmTransportHook_List(t.get(), type);
  if (h != nullptr) {
    h->type = type;
    // The id is kept, not the record's address, so that Destroy can look the transport up again
    // and notice that it is gone.
    h->transport = transport;
    h->cb = cb;
    h->arg = const_cast<void*>(closure);
    // Sends read the send and delivery lists without the transport lock.
    const zoxqm::transport::WriteSection change(t.get());
    // A list is made with the first hook of its kind; until then its slot is NULL, which RunHooks
    // treats as empty.
    if (*list == nullptr) *list = _zoxqmDpa_Create(4);
    if (*list != nullptr && _zoxqmDpa_Add(*list, h)) {
      *out = h;
      s = ZOXQM_OK;
    } else {
      // The record never got into a list, so nothing else refers to it.
      free(h);
    }
  }
  return s;
}

}  // namespace

extern "C" {

// Returns the address of the slot rather than the list in it, because CreateHook fills a NULL slot
// and FreeLists overwrites it.
_zoxqmDpa* _zoxqmTransportHook_List(_zoxqmTransport t, zoxqmTransportHookType type) {
  switch (type) {
    case SEND_HOOK:
      return &t->sendHooks;
    case DELIVERY_HOOK:
      return &t->deliveryHooks;
    case LISTEN_START_HOOK:
      return &t->listenStartHooks;
    case DISCONNECT_HOOK:
      return &t->disconnectHooks;
    case RECONNECT_HOOK:
      return &t->reconnectHooks;
    case BEFORE_DESTROY_HOOK:
      return &t->beforeDestroyHooks;
    case AFTER_DESTROY_HOOK:
      return &t->afterDestroyHooks;
  }
  return nullptr;
}

void _zoxqmTransportHook_FreeLists(_zoxqmTransport t) {
  if (t == nullptr) return;
  // Relies on the kinds being consecutive values between these two: a gap would yield a NULL slot
  // address, and a kind outside the range would keep its list.
  for (zoxqm_u32 k = SEND_HOOK; k <= AFTER_DESTROY_HOOK; ++k) {
    _zoxqmDpa* list = _zoxqmTransportHook_List(t, static_cast<zoxqmTransportHookType>(k));
    *list = _zoxqmDpa_Destroy(*list);
  }
}

// The subject does not filter: a hook created with "A.>" runs whenever the send list is run.
zoxqm_status zoxqmTransportHook_CreateSendHook(zoxqmTransportHook* hook, zoxqmTransport transport,
                                               zoxqmTransportHook_Callback callback,
                                               const char* /*subject*/, const void* closure) {
  return CreateHook(SEND_HOOK, hook, transport, callback, closure);
}

zoxqm_status zoxqmTransportHook_CreateDeliveryHook(zoxqmTransportHook* hook,
                                                   zoxqmTransport transport,
                                                   zoxqmTransportHook_Callback callback,
                                                   const char* /*subject*/, const void* closure) {
  return CreateHook(DELIVERY_HOOK, hook, transport, callback, closure);
}

zoxqm_status zoxqmTransportHook_CreateListenStartHook(zoxqmTransportHook* hook,
                                                      zoxqmTransport transport,
                                                      zoxqmTransportHook_Callback callback,
                                                      const char* /*subject*/,
                                                      const void* closure) {
  return CreateHook(LISTEN_START_HOOK, hook, transport, callback, closure);
}

zoxqm_status zoxqmTransportHook_CreateDisconnectHook(zoxqmTransportHook* hook,
                                                     zoxqmTransport transport,
                                                     zoxqmTransportHook_Callback callback,
                                                     const void* closure) {
  return CreateHook(DISCONNECT_HOOK, hook, transport, callback, closure);
}

zoxqm_status zoxqmTransportHook_CreateReconnectHook(zoxqmTransportHook* hook,
                                                    zoxqmTransport transport,
                                                    zoxqmTransportHook_Callback callback,
                                                    const void* closure) {
  return CreateHook(RECONNECT_HOOK, hook, transport, callback, closure);
}

zoxqm_status zoxqmTransportHook_CreateBeforeDestroyHook(zoxqmTransportHook* hook,
                                                        zoxqmTransport transport,
                                                        zoxqmTransportHook_Callback callback,
                                                        const void* closure) {
  return CreateHook(BEFORE_DESTROY_HOOK, hook, transport, callback, closure);
}

zoxqm_status zoxqmTransportHook_CreateAfterDestroyHook(zoxqmTransportHook* hook,
                                                       zoxqmTransport transport,
                                                       zoxqmTransportHook_Callback callback,
                                                       const void* closure) {
  return CreateHook(AFTER_DESTROY_HOOK, hook, transport, callback, closure);
}

// Works in either order with the transport's own destruction: while the transport exists the hook
// is taken off its list first, afterwards only the record is freed.
zoxqm_status zoxqmTransportHook_Destroy(zoxqmTransportHook hook) {
  if (hook == nullptr) return ZOXQM_INVALID_ARG;
  if (const TransportRef t(hook->transport, true); t) {
    _zoxqmDpa* list = _zoxqmTransportHook_List(t.get(), hook->type);
    const zoxqm::transport::WriteSection change(t.get());
    // Removal moves the last entry into the gap, so run order can change: hooks 1, 2, 3 without 1
    // run as 3, 2.
    if (list != nullptr && *list != nullptr) _zoxqmDpa_Remove(*list, hook);
  }
  free(hook);
  return ZOXQM_OK;
}

zoxqm_status zoxqmTransportHook_RunHooks(_zoxqmTransport transport, _zoxqmDpa hooks,
                                         zoxqmMsg* message) {
  if (transport == nullptr) return ZOXQM_INVALID_ARG;
  const zoxqm_u32 n = hooks != nullptr ? hooks->nU : 0;
  if (n == 0) return ZOXQM_OK;
  // Copies of the records, not pointers to them: a hook may destroy another
  // hook (or itself) while this run goes on.
  constexpr zoxqm_u32 kOnStack = 64;
  __zoxqmTransportHook stackCopy[kOnStack];
  __zoxqmTransportHook* snap = stackCopy;
  // Up to 64 hooks need no allocation; a list of 101, say, is copied to the heap.
  if (n > kOnStack) {
    snap = static_cast<__zoxqmTransportHook*>(malloc(sizeof(__zoxqmTransportHook) * n));
    // No hook has run yet and the lock is still held, as the caller expects.
    if (snap == nullptr) return ZOXQM_NO_MEMORY;
  }
  // Must finish before the unlock below, after which the list may change. A hook destroyed during
  // the run is still called from its copy, so its closure must stay valid until the run ends.
  for (zoxqm_u32 i = 0; i < n; ++i) snap[i] = *static_cast<__zoxqmTransportHook*>(hooks->a[i]);

  const zoxqmTransport id = _zoxqmObjectId_GetId(transport);
  // The same pointer is locked again after the loop, so the caller must keep the transport record
  // alive throughout.
  _zoxqmObjectId_Unlock(transport);
  zoxqm_status s = ZOXQM_OK;
  for (zoxqm_u32 i = 0; i < n && s == ZOXQM_OK; ++i) {
    // Hook kinds without a message pass NULL here, and the replacement check is then skipped.
    zoxqmMsg before = message != nullptr ? *message : nullptr;
    s = snap[i].cb(id, message, snap[i].arg);
    // Only a changed pointer counts as a replacement; edits inside the same message do not. This
    // runs before the loop tests the status, so a message swapped in by a hook that then fails is
    // handled too.
    if (message != nullptr && *message != before) {
      // The run gives up the old message's reference itself, so a hook that swaps the message must
      // not release the old one. If it stores NULL, later hooks see NULL.
      if (before != nullptr) _zoxqmQueueItem_Release(before);
      if (*message != nullptr) _zoxqmQueueItem_DisableDestroy(*message);
    }
  }
  // Reached after a failing hook as well, so the caller gets the lock back whatever the status.
  _zoxqmObjectId_Lock(transport);
  if (snap != stackCopy) free(snap);
  return s;
}

}  // extern "C"
