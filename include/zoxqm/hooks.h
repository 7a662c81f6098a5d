/*
 * Transport hooks: callbacks that other libraries attach to a transport to
 * see or alter its traffic and its life.
 *
 * Conventions: a hook handle stays valid until zoxqmTransportHook_Destroy,
 * even after its transport is destroyed (destroying it then only frees it).
 * Hooks of one kind run in the order they were created, on the thread of the
 * operation (send hooks on the sender, delivery hooks on the dispatcher,
 * link hooks on the thread that handles the link, destroy hooks on the
 * destroying thread), with no transport lock held: a hook may send, create
 * listeners or create and destroy hooks. A hook may replace the message it
 * is given (*message = another message it created); the library then
 * releases the old one and owns the new one. A non-zero status stops the
 * run and the operation (a send returns it; a delivery is dropped for that
 * listener).
 */
#ifndef ZOXQM_HOOKS_H
#define ZOXQM_HOOKS_H

#include "zoxqm/id.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum ZOXQM_ENUM_BASE {
  SEND_HOOK = 0,           /* before each send */
  DELIVERY_HOOK = 1,       /* before a listener's callback */
  LISTEN_START_HOOK = 2,   /* when a listener starts */
  DISCONNECT_HOOK = 3,     /* daemon link lost (no message) */
  RECONNECT_HOOK = 4,      /* daemon link restored (no message) */
  BEFORE_DESTROY_HOOK = 5, /* transport destruction begins (no message) */
  AFTER_DESTROY_HOOK = 6   /* transport destroyed (no message) */
} zoxqmTransportHookType;

typedef struct __zoxqmTransportHook* zoxqmTransportHook;

/* message is NULL for the kinds without message. */
typedef zoxqm_status (*zoxqmTransportHook_Callback)(zoxqmTransport transport, zoxqmMsg* message,
                                                    void* closure);

/* Creation: ZOXQM_INVALID_ARG for a NULL hook or callback;
 * ZOXQM_INVALID_TRANSPORT for no such transport; ZOXQM_NO_MEMORY. The subject
 * filter is accepted and not used: every message passes. */
zoxqm_status zoxqmTransportHook_CreateSendHook(zoxqmTransportHook* hook, zoxqmTransport transport,
                                               zoxqmTransportHook_Callback callback,
                                               const char* subject, const void* closure);
zoxqm_status zoxqmTransportHook_CreateDeliveryHook(zoxqmTransportHook* hook,
                                                   zoxqmTransport transport,
                                                   zoxqmTransportHook_Callback callback,
                                                   const char* subject, const void* closure);
zoxqm_status zoxqmTransportHook_CreateListenStartHook(zoxqmTransportHook* hook,
                                                      zoxqmTransport transport,
                                                      zoxqmTransportHook_Callback callback,
                                                      const char* subject, const void* closure);
zoxqm_status zoxqmTransportHook_CreateDisconnectHook(zoxqmTransportHook* hook,
                                                     zoxqmTransport transport,
                                                     zoxqmTransportHook_Callback callback,
                                                     const void* closure);
zoxqm_status zoxqmTransportHook_CreateReconnectHook(zoxqmTransportHook* hook,
                                                    zoxqmTransport transport,
                                                    zoxqmTransportHook_Callback callback,
                                                    const void* closure);
zoxqm_status zoxqmTransportHook_CreateBeforeDestroyHook(zoxqmTransportHook* hook,
                                                        zoxqmTransport transport,
                                                        zoxqmTransportHook_Callback callback,
                                                        const void* closure);
zoxqm_status zoxqmTransportHook_CreateAfterDestroyHook(zoxqmTransportHook* hook,
                                                       zoxqmTransport transport,
                                                       zoxqmTransportHook_Callback callback,
                                                       const void* closure);

/* Takes the hook off its transport and frees it. ZOXQM_INVALID_ARG for
 * NULL. Removing a
 * hook moves the last hook of its list into its place. */
zoxqm_status zoxqmTransportHook_Destroy(zoxqmTransportHook hook);

#ifdef __cplusplus
}
#endif

#endif /* ZOXQM_HOOKS_H */
