/*
 * Transports: sending, listening, inboxes, request/reply and advisories.
 *
 * Conventions: a transport is a u32 handle. The process transport
 * ZOXQM_PROCESS_TRANSPORT (10) exists while the library is open and
 * delivers inside the process; network transports connect to a daemon.
 * Every call needs an open library; a bad or destroyed handle gives
 * ZOXQM_INVALID_TRANSPORT (2). The caller keeps its message on every send:
 * it may change or destroy it as soon as the call returns. Listener
 * callbacks run on whichever thread dispatches the listener's queue.
 * Only zoxqmTransport_SendRequest and zoxqmTransport_WaitForVcConnection
 * block (on a private queue, on the circuit's state); every other call
 * waits only on short internal locks.
 *
 * Virtual circuits: a circuit is a transport of its own that joins exactly
 * two parties over a parent transport (the process transport, or network
 * transports through a daemon). One side makes an accepting circuit and
 * hands its connect subject to the other by any means; the other makes a
 * connecting circuit with it. Once connected, each side sends, listens,
 * makes inboxes and does request/reply on its circuit as on any
 * transport; messages arrive in order, under their own send and reply
 * subjects. A lost or out-of-order message, a peer silent for more than
 * 100 s, a peer gone from its daemon, or the peer's end or destroy ends
 * the circuit for good. Advisories on the circuit:
 * "_QM.INFO.SYSTEM.VC.CONNECTED", and "_QM.INFO.SYSTEM.VC.DISCONNECTED"
 * for an orderly end or "_QM.ERROR.SYSTEM.VC.DISCONNECTED" with ADV_DESC
 * "data loss", "invalid message" or "remote timeout". Destroying a circuit
 * ends it and tells the peer; the destroyed side raises nothing.
 */
#ifndef ZOXQM_TRANSPORT_H
#define ZOXQM_TRANSPORT_H

#include "zoxqm/id.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZOXQM_PROCESS_TRANSPORT ((zoxqmTransport)10)

/* Batch modes of a network transport: writes as messages come, or only
 * from a 25 ms flush timer (once chosen, timer batching stays on). */
#define ZOXQM_TRANSPORT_DEFAULT_BATCH 0
#define ZOXQM_TRANSPORT_TIMER_BATCH 1

/* A network transport over a daemon connection. ZOXQM_NOT_INITIALIZED when
 * not open; ZOXQM_INVALID_ARG for a NULL transport;
 * ZOXQM_DAEMON_NOT_CONNECTED when no daemon link can be made;
 * ZOXQM_NO_MEMORY. */
zoxqm_status zoxqmTransport_Create(zoxqmTransport* transport, const char* service,
                                   const char* network, const char* daemon);
/* Destroys the transport and its listeners. ZOXQM_NOT_PERMITTED for the
 * process transport while the library is open; ZOXQM_INVALID_TRANSPORT for
 * a bad id or one already destroyed. */
zoxqm_status zoxqmTransport_Destroy(zoxqmTransport transport);

/* Sends one message. ZOXQM_INVALID_MSG for a NULL message;
 * ZOXQM_INVALID_TRANSPORT for a bad id (also when the transport is
 * destroyed during the call); ZOXQM_INVALID_SUBJECT for no send subject, a
 * "sub" field that is not a subject, or a subject beginning with the token
 * "_QM"; a send hook's status. */
zoxqm_status zoxqmTransport_Send(zoxqmTransport transport, zoxqmMsg message);
/* Sends count messages in order (NULL entries skipped). ZOXQM_INVALID_ARG
 * for a NULL array; the
 * first failing message's status ends the call (on the process transport
 * the earlier ones are delivered already). */
zoxqm_status zoxqmTransport_Sendv(zoxqmTransport transport, zoxqmMsg* messages, zoxqm_u32 count);
/* Writes the transport's next inbox name ("_INBOX.<n>" on the process
 * transport) into buffer. ZOXQM_INVALID_ARG for a NULL buffer;
 * ZOXQM_INSUFFICIENT_BUFFER when subjectLimit bytes cannot hold the name
 * and its NUL (the number is used up all the same). */
zoxqm_status zoxqmTransport_CreateInbox(zoxqmTransport transport, char* buffer,
                                        zoxqm_u32 subjectLimit);
/* Sends the request with a fresh inbox as its reply subject and waits up
 * to timeout seconds for the first reply, which the caller then owns and
 * destroys. ZOXQM_INVALID_ARG for a NULL reply pointer; ZOXQM_TIMEOUT;
 * the send's status. */
zoxqm_status zoxqmTransport_SendRequest(zoxqmTransport transport, zoxqmMsg message, zoxqmMsg* reply,
                                        zoxqm_f64 timeout);
/* Sends reply to the request's reply subject. ZOXQM_INVALID_MSG for a NULL
 * reply or request; ZOXQM_INVALID_SUBJECT when the request has no reply
 * subject. */
zoxqm_status zoxqmTransport_SendReply(zoxqmTransport transport, zoxqmMsg reply, zoxqmMsg request);

/* Raises an advisory "_QM.<class>.<source>.<name>" to this process's
 * listeners on the transport only (never to the daemon), with the string
 * fields ADV_CLASS, ADV_SOURCE, ADV_NAME and ADV_DESC (only when a
 * description is given). ZOXQM_INVALID_ARG for NULL parts, a class
 * containing '.', or class + source + name + 11 over 255; ZOXQM_NO_MEMORY. */
zoxqm_status zoxqmTransport_SendAdvisory(zoxqmTransport transport, const char* advClass,
                                         const char* source, const char* name,
                                         const char* description);
/* Delivers the message to the transport's own listeners as if it had
 * arrived. Consumes the message (also on failure). ZOXQM_INVALID_TRANSPORT
 * for a bad id. */
zoxqm_status zoxqmTransport_Distribute(zoxqmTransport transport, zoxqmMsg message);
/* True when a listener's subject matches (wildcards applied); false for
 * NULL, a bad id or a text that is not a subject. */
zoxqm_bool zoxqmTransport_HasInterest(zoxqmTransport transport, const char* subject);

/* A message matching several listeners goes to the first one only. */
zoxqm_status zoxqmTransport_DisableMultipleMatch(zoxqmTransport transport);
/* Unhandled WARN and ERROR advisories from the daemon are not logged. */
zoxqm_status zoxqmTransport_DisableErrorReports(zoxqmTransport transport);
/* Connection settings: ZOXQM_INVALID_TRANSPORT for a transport that is not
 * a network transport (Get) or ZOXQM_NOT_PERMITTED (the others); strings
 * stay owned by the transport. */
zoxqm_status zoxqmTransport_GetService(zoxqmTransport transport, const char** service);
zoxqm_status zoxqmTransport_GetNetwork(zoxqmTransport transport, const char** network);
zoxqm_status zoxqmTransport_GetDaemon(zoxqmTransport transport, const char** daemon);
/* The identity of the daemon behind a transport, as a new text the caller
 * frees. Only the daemons' own transports have one; in an application the
 * answer is ZOXQM_INVALID_TRANSPORT and no text (*id NULL). */
zoxqm_status zoxqmTransport_GetDaemonId(zoxqmTransport transport, const char** id);
zoxqm_status zoxqmTransport_GetDescription(zoxqmTransport transport, const char** description);
zoxqm_status zoxqmTransport_SetDescription(zoxqmTransport transport, const char* description);
/* Keeps the HTTP administration address (NULL: ZOXQM_INVALID_ARG) and
 * tells daemons of major version above 5; network only
 * (ZOXQM_NOT_PERMITTED). */
zoxqm_status zoxqmTransport_SetHttpSpec(zoxqmTransport transport, const char* spec);
/* Daemons of version 8.0.2 or later: whether this transport receives its
 * own messages (on by default) / hidden subscriptions (also lets "_QM"
 * subjects be sent and wildcard inboxes be listened on). Older daemons:
 * nothing changes, OK. Network only (ZOXQM_NOT_PERMITTED). */
zoxqm_status zoxqmTransport_SetEcho(zoxqmTransport transport, zoxqm_bool on);
zoxqm_status zoxqmTransport_SetHidden(zoxqmTransport transport, zoxqm_bool on);
/* Daemons of version 8.2 or later: asks for that many seconds of
 * reliability (not above 0: ZOXQM_INVALID_ARG). Network only
 * (ZOXQM_NOT_PERMITTED). */
zoxqm_status zoxqmTransport_RequestReliability(zoxqmTransport transport, zoxqm_f64 seconds);
/* The backlog above which senders wait while it drains (bytes, 16 MiB by
 * default); network only (ZOXQM_NOT_PERMITTED). Kept by the transport,
 * also while disconnected, for every link it makes. */
zoxqm_status zoxqmTransport_SetSendingWaitLimit(zoxqmTransport transport, zoxqm_u32 bytes);
zoxqm_status zoxqmTransport_GetSendingWaitLimit(zoxqmTransport transport, zoxqm_u32* bytes);
/* Whether senders wait on an excessive backlog (on by default); network
 * only (ZOXQM_NOT_PERMITTED); ZOXQM_DAEMON_NOT_CONNECTED while
 * disconnected. A reconnect keeps the last choice. */
zoxqm_status zoxqmTransport_SetBlockingOnExcessiveBacklog(zoxqmTransport transport, zoxqm_bool on);

/* Network only (ZOXQM_NOT_PERMITTED); ZOXQM_DAEMON_NOT_CONNECTED while
 * disconnected; ZOXQM_NOT_PERMITTED for DEFAULT after TIMER. */
zoxqm_status zoxqmTransport_SetBatchMode(zoxqmTransport transport, zoxqm_u32 mode);
/* Opens / closes an explicit batch: the link's writes wait until the
 * outermost batch closes. Network only (ZOXQM_NOT_PERMITTED); OK also
 * while disconnected. */
zoxqm_status zoxqmTransport_Batch(zoxqmTransport transport);
zoxqm_status zoxqmTransport_FlushBatch(zoxqmTransport transport);

/* An accepting circuit on `parent`. *connectSubject is the subject that
 * the connecting side needs; it stays owned by the circuit (valid until
 * the circuit is destroyed). ZOXQM_NOT_INITIALIZED; ZOXQM_INVALID_ARG for
 * a NULL out pointer; ZOXQM_INVALID_TRANSPORT for a bad parent or a
 * circuit as parent; ZOXQM_NO_MEMORY. */
zoxqm_status zoxqmTransport_CreateAcceptVc(zoxqmTransport* circuit, const char** connectSubject,
                                           zoxqmTransport parent);
/* A connecting circuit on `parent` towards the accepting circuit whose
 * connect subject is given; sends the connect request. The same statuses,
 * ZOXQM_INVALID_SUBJECT for a NULL or malformed subject, and the parent's
 * send status (nothing is left behind then). */
zoxqm_status zoxqmTransport_CreateConnectVc(zoxqmTransport* circuit, const char* connectSubject,
                                            zoxqmTransport parent);
/* Waits until the circuit is no longer pending, at most timeout seconds
 * (negative: no limit). ZOXQM_OK when connected; ZOXQM_VC_NOT_CONNECTED
 * when it ended; ZOXQM_TIMEOUT at the deadline; ZOXQM_INVALID_TRANSPORT for
 * a bad id, a transport that is not a circuit, or a circuit being
 * destroyed. Sends on a circuit that is not connected give
 * ZOXQM_VC_NOT_CONNECTED; a message without send subject
 * ZOXQM_INVALID_SUBJECT. */
zoxqm_status zoxqmTransport_WaitForVcConnection(zoxqmTransport circuit, zoxqm_f64 timeout);

/* Always ZOXQM_IPM_ONLY (117). */
zoxqm_status zoxqmTransport_SetBatchSize(zoxqmTransport transport, zoxqm_u32 bytes);

#ifdef __cplusplus
}
#endif

#endif /* ZOXQM_TRANSPORT_H */
