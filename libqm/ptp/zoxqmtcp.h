/*
 * The point-to-point engine's C calls: one UDP socket and every reliable
 * point-to-point connection over it, for the client transport and for the
 * daemons that carry their traffic between each other this way.
 *
 * An engine is opened once and closed once; `_zoxqmTcp_Close` frees it and
 * the handle must not be used afterwards (nor closed from one of its own
 * callbacks). Received messages reach the receive callback on the event
 * manager's IO thread; losses reach the error callback on the thread that
 * found them (IO, timer or the sender's own). Neither runs under an engine
 * lock, and both get the closure current at the time of the call.
 * `_zoxqmTcp_Send` may block while the peer's queue is full (never on an
 * event manager thread, where it gives ZOXQM_QUEUE_LIMIT instead).
 */
#ifndef ZOXQM_LIBQM_PTP_ZOXQMTCP_H
#define ZOXQM_LIBQM_PTP_ZOXQMTCP_H

#include "libqm/containers/dpa.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct __zoxqmTcp* _zoxqmTcp;

/* Messages received in order from a peer (address in network byte order):
 * a list of zoxqmMsg. The engine frees the list after the call; the
 * messages belong to the callback, which destroys them. */
typedef void (*_zoxqmTcp_recv_callback)(zoxqm_ipaddr32 peer, _zoxqmDpa msgs, void* closure);

/* Data lost towards (direction 0: the peer did not acknowledge) or from
 * (direction 1: data from the peer could not be received) a peer; address
 * and port in host byte order, the count in bytes. */
typedef void (*_zoxqmTcp_error_callback)(zoxqm_u8 direction, zoxqm_ipaddr32 peer,
                                         zoxqm_ipport16 port, zoxqm_u32 bytes, void* closure);

/* Opens an engine on myAddr:local_port (host order; port 0: any free port)
 * and starts reading. The library must be open. ZOXQM_INVALID_ARG for a
 * NULL engine, ZOXQM_SOCKET_LIMIT when no socket can be had,
 * ZOXQM_PORT_BUSY when the address or port cannot be bound (a given port is
 * never replaced by another), ZOXQM_NO_MEMORY, or the event manager's
 * status. */
zoxqm_status _zoxqmTcp_Open(_zoxqmTcp* engine, zoxqm_ipaddr32 myAddr, zoxqm_ipport16 local_port,
                            _zoxqmTcp_recv_callback msg_cb, _zoxqmTcp_error_callback err_cb,
                            void* closure);

/* The bound port in host order; 0 for NULL. */
zoxqm_ipport16 _zoxqmTcp_GetPort(_zoxqmTcp engine);

/* Replaces the closure given to both callbacks from now on. */
void _zoxqmTcp_SetClosure(_zoxqmTcp engine, void* closure);

/* True for an engine that is open. */
zoxqm_bool _zoxqmTcp_IsValid(_zoxqmTcp engine);

/* Queues the messages of msgList (zoxqmMsg, in order; the caller keeps
 * them) to dst_ip:dst_port (host order) and sends what the window allows.
 * With waitOnSend, small packets may wait up to 0.2 s for the messages of
 * later sends. ZOXQM_OK; ZOXQM_INVALID_TRANSPORT when the engine is not
 * valid; ZOXQM_NO_MEMORY for an empty list; ZOXQM_INVALID_MSG for a list
 * that holds something that is not a message (nothing is sent);
 * ZOXQM_DELIVERY_FAILED when the connection went away while the caller
 * waited for queue room; ZOXQM_QUEUE_LIMIT on an event manager thread when
 * the queue is full. A block that cannot be made for lack of memory is
 * reported through the error callback as outbound loss. */
zoxqm_status _zoxqmTcp_Send(_zoxqmTcp engine, zoxqm_ipaddr32 dst_ip, zoxqm_ipport16 dst_port,
                            _zoxqmDpa msgList, zoxqm_bool waitOnSend);

/* Closes every connection and the engine, and frees it. Graceful: waits
 * up to 5 s for data in flight. Data still unacknowledged at the end is
 * reported as outbound loss. Always ZOXQM_TRUE (also for NULL). */
zoxqm_bool _zoxqmTcp_Close(_zoxqmTcp engine, zoxqm_bool graceful);

#ifdef __cplusplus
}
#endif

#endif
