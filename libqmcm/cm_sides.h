/*
 * Where the transport and the peers hand over to the listener side
 * (subscriptions and publisher records) and to the publisher side (send
 * subjects and send listeners). Both sides hold no state yet: these are
 * their entry points, each called with the transport's lock held.
 */
#ifndef LIBQMCM_CM_SIDES_H
#define LIBQMCM_CM_SIDES_H

#include "libqmcm/cm_transport.h"
#include "zoxqm/msg.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A control message of type 2 to 8 at the own inbox (publisher side) /
 * of type 9 and above (listener side). msg belongs to the caller. */
void _zoxqmcmPublisher_Control(__zoxqmcmTransport* cm, zoxqm_u32 type, zoxqmMsg msg);
void _zoxqmcmListener_Control(__zoxqmcmTransport* cm, zoxqm_u32 type, zoxqmMsg msg);
/* A known peer announced itself after a move or a first contact: the
 * publisher side reacts with its flags and whether its creation changed. */
void _zoxqmcmPublisher_PeerAnnounced(__zoxqmcmTransport* cm, struct __zoxqmcmPeer* peer,
                                     zoxqm_u32 flags, zoxqm_bool creationChanged);
/* A peer moved: the listener side registers again with it. */
void _zoxqmcmListener_PeerMoved(__zoxqmcmTransport* cm, struct __zoxqmcmPeer* peer);
/* Teardown: every subscription / every send subject goes. */
void _zoxqmcmListener_DestroyAll(__zoxqmcmTransport* cm);
void _zoxqmcmPublisher_DestroyAll(__zoxqmcmTransport* cm);

#ifdef __cplusplus
}
#endif

#endif /* LIBQMCM_CM_SIDES_H */
