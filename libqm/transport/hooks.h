/*
 * Transport hooks, internal side: the hook record and running a list.
 */
#ifndef LIBQM_HOOKS_H
#define LIBQM_HOOKS_H

#include "libqm/transport/transport.h"
#include "zoxqm/hooks.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct __zoxqmTransportHook {
  zoxqmTransportHookType type;
  zoxqmTransport transport;
  void* sub; /* subject filter slot; always empty */
  zoxqmTransportHook_Callback cb;
  void* arg;
} __zoxqmTransportHook;

/* Runs a hook list of a transport. The transport is locked by the caller on
 * entry and on return; it is unlocked while the hooks run (on a snapshot of
 * the list, so a hook added meanwhile is not called by this run). The first
 * non-zero status ends the run and is returned. A replaced message is
 * released and the new one is made not destroyable by the user.
 * ZOXQM_INVALID_ARG for a NULL transport; ZOXQM_NO_MEMORY when a long list cannot be copied. */
zoxqm_status zoxqmTransportHook_RunHooks(_zoxqmTransport transport, _zoxqmDpa hooks,
                                         zoxqmMsg* message);

/* The list of a kind inside a transport record (NULL for a bad kind). */
_zoxqmDpa* _zoxqmTransportHook_List(_zoxqmTransport transport, zoxqmTransportHookType type);
/* Frees the seven lists of a transport record that is being freed; the
 * hook records stay with their handles (their Destroy frees them). */
void _zoxqmTransportHook_FreeLists(_zoxqmTransport transport);

#ifdef __cplusplus
}
#endif

#endif /* LIBQM_HOOKS_H */
