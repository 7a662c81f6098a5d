/*
 * The transport record behind every zoxqmTransport id, as far as the runtime
 * needs it now: its handle header (whose lock is the transport lock) and the
 * seven hook lists. The transport layer adds its own fields after these.
 */
#ifndef LIBQM_TRANSPORT_H
#define LIBQM_TRANSPORT_H

#include "libqm/dpa.h"
#include "libqm/zoxqmid.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct __zoxqmTransport {
  _zoxqmObjectIdRec obj; /* type ZOXQM_OBJ_TRANSPORT; obj.lock guards all */
  /* Hook lists by kind (hooks.h), each made on first use. */
  _zoxqmDpa sendHooks;
  _zoxqmDpa deliveryHooks;
  _zoxqmDpa listenStartHooks;
  _zoxqmDpa disconnectHooks;
  _zoxqmDpa reconnectHooks;
  _zoxqmDpa beforeDestroyHooks;
  _zoxqmDpa afterDestroyHooks;
} __zoxqmTransport;
typedef __zoxqmTransport* _zoxqmTransport;

#ifdef __cplusplus
}
#endif

#endif /* LIBQM_TRANSPORT_H */
