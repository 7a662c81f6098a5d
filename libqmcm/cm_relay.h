/*
 * The relay-agent connection of a certified transport: connecting and
 * disconnecting, the keep-alive and the silence timer, the state messages
 * on "_QMCM.QMCMRA.STATE" (CON, DCN, STT, LSN, CLS, DAP) and the plain
 * messages the relay agent forwards.
 *
 * State: not connected -> connect requested (CON stored, search sent) ->
 * connected (CON acknowledged) -> disconnect requested (DCN sent,
 * raDontWantToConnect) -> not connected. Every call here runs with the
 * transport's lock held, and does nothing on a transport without relay
 * agent unless it says otherwise.
 */
#ifndef LIBQMCM_CM_RELAY_H
#define LIBQMCM_CM_RELAY_H

#include "libqm/platform/qm_attr.h"
#include "libqmcm/cm_transport.h"
#include "zoxqm/msg.h"

#ifdef __cplusplus
extern "C" {
#endif

/* At creation: the relay agent's peer record (one more reference), the
 * state subject and flag 0x2. 3 for a name that is no certified name, 19. */
ZOXQM_NODISCARD zoxqm_status _zoxqmcmRelay_Init(__zoxqmcmTransport* cm, const char* name);
/* Forgets the relay agent's peer record (teardown). */
void _zoxqmcmRelay_Forget(__zoxqmcmTransport* cm);
/* Connect: 0 when connected already; 74 when the ledger header cannot be
 * written (incarnation as it was); 19; 3 when CON cannot be built. */
ZOXQM_NODISCARD zoxqm_status _zoxqmcmRelay_Connect(__zoxqmcmTransport* cm);
/* Disconnect: DCN sent (its number kept), publisher records restored. */
void _zoxqmcmRelay_Disconnect(__zoxqmcmTransport* cm);
/* The relay agent moved or said goodbye while connected:
 * RELAY.DISCONNECTED (when connected), disconnect, connect. The DCN is
 * only stored (and dropped by the connect): the agent it was for is gone,
 * and after a move its address names a new instance. */
void _zoxqmcmRelay_Restart(__zoxqmcmTransport* cm);
/* The relay agent confirmed number `seqno` of the state subject, its
 * previous confirmed number being `old`. */
void _zoxqmcmRelay_StateConfirmed(__zoxqmcmTransport* cm, zoxqm_u64 old, zoxqm_u64 seqno);
/* A point-to-point announcement of the relay agent while connected. */
void _zoxqmcmRelay_Heard(__zoxqmcmTransport* cm);
/* Whether stored data may go to the relay agent now. */
zoxqm_bool _zoxqmcmRelay_CanSend(const __zoxqmcmTransport* cm);
/* Whether the transport wants the connection (registration requests and
 * searches of the relay agent go out only then). */
zoxqm_bool _zoxqmcmRelay_WantsConnection(const __zoxqmcmTransport* cm);
/* LSN (pmtRaListen) or CLS (pmtRaClose) for a listener's subject, only
 * while connected. */
void _zoxqmcmRelay_TellListener(__zoxqmcmTransport* cm, zoxqm_u32 type, const zoxqm_u8* wire);
/* A plain message at the own inbox: taken only from the relay agent (its
 * inbox or address) or without reply subject, then re-published on
 * "_QMCM.RELIABLE.<subject>" inside the process; dropped otherwise. */
void _zoxqmcm_DispatchReliable(__zoxqmcmTransport* cm, zoxqmMsg msg);
/* The listener on "_QMCM.RELIABLE.<subject>" (closure: the subscription). */
void _zoxqmcm_ReliableDelivery(zoxqmEvent event, zoxqmMsg msg, void* closure);
/* "_QMCM.RELIABLE.<subject>" into buf; false when it would pass 255 bytes. */
zoxqm_bool _zoxqmcmRelay_ReliableSubject(char* buf, zoxqm_u32 size, const char* subject);

#ifdef __cplusplus
}
#endif

#endif /* LIBQMCM_CM_RELAY_H */
