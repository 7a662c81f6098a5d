/*
 * Certified transports: a named layer over one transport that numbers what
 * it sends, keeps it until every registered certified listener confirmed
 * it, and finds its peers by their certified names. These calls live in
 * libzoxqmcm64, which an application links beside libzoxqm64: the
 * certified library takes the client library's functions from the
 * process.
 *
 * Conventions: a certified transport is a u32 handle of its own kind.
 * Every call needs an open library. Names and texts handed out stay owned
 * by the certified transport (valid until it is destroyed); messages stay
 * the caller's. No call blocks on the network. Each certified transport
 * runs one control thread that dispatches its control queue: announcements,
 * searches, goodbyes and control messages from peers are handled there.
 * Advisories ("_QM.<class>.QMCM.<name>") are delivered to this process's
 * listeners on the underlying transport only; they never go to the daemon.
 *
 * Deployment: peers are known by the certified name they claim and are
 * reached at the reply subjects they use. Where certified messaging
 * matters, run it over secure daemons that let only the members publish on
 * "_QMCM.>" and on the members' inboxes.
 */
#ifndef ZOXQM_CM_H
#define ZOXQM_CM_H

#include "zoxqm/event.h"
#include "zoxqm/id.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A certified transport. */
typedef zoxqmId zoxqmcmTransport;

/* Runs once when a destroy with completion has ended: on the destroying
 * thread when no certified listener callback was running, else on the
 * thread of the last such callback as it returns. */
typedef void (*zoxqmcmTransportOnComplete)(zoxqmcmTransport cm, void* closure);

/* Called for each send subject a ledger review visits; the summary message
 * belongs to the call. A non-NULL result ends the review. */
typedef void* (*zoxqmcmReviewCallback)(zoxqmcmTransport cm, const char* subject, zoxqmMsg summary,
                                       void* closure);

/*
 * Makes a certified transport over `transport`. `cmName` is its identity
 * among its peers: shorter than 224 characters, a subject without
 * wildcards, not beginning with "_QM", "_INBOX", "_DIRECT" or "_LOCAL".
 * NULL makes a name from a fresh inbox of the transport.
 * ZOXQM_INVALID_ARG (3) for a NULL out, an empty or refused name;
 * ZOXQM_ARG_CONFLICT (5) for no name with requestOld or a ledger;
 * ZOXQM_INVALID_TRANSPORT (2) for a bad transport; ZOXQM_VERSION_MISMATCH
 * (22) when the client library is older than 6.7 or the ledger file is not
 * a ledger; ZOXQM_NOT_FILE_OWNER (80) for the ledger of another name; the
 * record store's status when the ledger cannot be opened (27 when another
 * program holds it); ZOXQM_NO_MEMORY (19).
 * relayAgent names a relay agent (a certified name other than cmName; a
 * transport without name cannot have one, 3): the transport then works
 * through it alone, answers no searches, listens to nothing on the network,
 * and connects to it at once (see zoxqmcmTransport_ConnectToRelayAgent).
 */
zoxqm_status zoxqmcmTransport_Create(zoxqmcmTransport* cm, zoxqmTransport transport,
                                     const char* cmName, zoxqm_bool requestOld,
                                     const char* ledgerName, zoxqm_bool syncLedger,
                                     const char* relayAgent);
/* Stops the control thread and frees the certified transport; its peers
 * hear the goodbye ("_QMCM.NOT_ACTIVE.<name>") when the underlying
 * transport is destroyed. Not from a callback of this certified transport.
 * ZOXQM_INVALID_ARG (3) for a bad or already destroyed handle. */
zoxqm_status zoxqmcmTransport_Destroy(zoxqmcmTransport cm);
/* The same with a completion (see zoxqmcmTransportOnComplete).
 * ZOXQM_INVALID_ARG (3) without completion or for a bad handle. */
zoxqm_status zoxqmcmTransport_DestroyEx(zoxqmcmTransport cm, zoxqmcmTransportOnComplete completion,
                                        void* closure);

/* Accessors: ZOXQM_INVALID_ARG (3) for a NULL out, ZOXQM_INVALID_TRANSPORT
 * (2) for a bad handle. */
zoxqm_status zoxqmcmTransport_GetTransport(zoxqmcmTransport cm, zoxqmTransport* transport);
zoxqm_status zoxqmcmTransport_GetName(zoxqmcmTransport cm, const char** name);
/* ZOXQM_ARG_CONFLICT (5) when no relay agent is named. */
zoxqm_status zoxqmcmTransport_GetRelayAgent(zoxqmcmTransport cm, const char** relayAgent);
/* Connects to the relay agent: CON waits in the store until the agent's
 * inbox is known, and its acknowledgement raises
 * "_QM.INFO.QMCM.RELAY.CONNECTED.<agent>"; certified sends wait in the
 * store until then. ZOXQM_OK when connected already (nothing done);
 * ZOXQM_INVALID_ARG (3) when no relay agent is named (or CON cannot be
 * built); ZOXQM_INVALID_TRANSPORT (2); ZOXQM_IO_FAILED (74) when the
 * ledger header cannot be written; ZOXQM_NO_MEMORY (19). */
zoxqm_status zoxqmcmTransport_ConnectToRelayAgent(zoxqmcmTransport cm);
/* Sends DCN; its acknowledgement raises
 * "_QM.INFO.QMCM.RELAY.DISCONNECTED.<agent>". Publishers' records wait
 * for the next connect. ZOXQM_INVALID_ARG (3) without relay agent;
 * ZOXQM_INVALID_TRANSPORT (2). */
zoxqm_status zoxqmcmTransport_DisconnectFromRelayAgent(zoxqmcmTransport cm);
/* ZOXQM_ARG_CONFLICT (5) when no ledger is open. */
zoxqm_status zoxqmcmTransport_GetLedgerName(zoxqmcmTransport cm, const char** ledgerName);
zoxqm_status zoxqmcmTransport_GetSyncLedger(zoxqmcmTransport cm, zoxqm_bool* syncLedger);
zoxqm_status zoxqmcmTransport_GetRequestOld(zoxqmcmTransport cm, zoxqm_bool* requestOld);
/* Forces the ledger's records to disk; ZOXQM_OK without ledger. */
zoxqm_status zoxqmcmTransport_SyncLedger(zoxqmcmTransport cm);
/* The default time limit of stored messages in whole seconds (the fraction
 * is dropped; 0: none). ZOXQM_INVALID_ARG (3) for a negative value. */
zoxqm_status zoxqmcmTransport_SetDefaultCMTimeLimit(zoxqmcmTransport cm, zoxqm_f64 seconds);
zoxqm_status zoxqmcmTransport_GetDefaultCMTimeLimit(zoxqmcmTransport cm, zoxqm_f64* seconds);

/*
 * Certified sending. Each message sent on a subject carries the next
 * sequence number of that subject ("seql" 1, 2, 3, ...) and is kept until
 * every listener registered for the subject confirmed it, its time limit
 * ran out (zoxqmMsg_SetCMTimeLimit, else the transport's default; none by
 * default), it was expired with zoxqmcmTransport_ExpireMessages, or its
 * listeners were removed. A listener that never confirms keeps messages
 * without a time limit held without end: set a limit, or remove it.
 * Advisories: "_QM.INFO.QMCM.DELIVERY.COMPLETE.<subject>" once every
 * listener confirmed (only when someone listens for it),
 * "_QM.ERROR.QMCM.DELIVERY.FAILED.<subject>" naming the listeners that had
 * not confirmed when it went, "_QM.WARN.QMCM.DELIVERY.NO_RESPONSE.<name>"
 * for a listener that stopped confirming.
 */
/* The application's message carries the certified fields afterwards.
 * ZOXQM_INVALID_MSG (42) for NULL; ZOXQM_INVALID_TRANSPORT (2) for a bad
 * handle; ZOXQM_INVALID_SUBJECT (20) for a send subject with wildcards or
 * one nobody may publish on; ZOXQM_NO_MEMORY (19). */
zoxqm_status zoxqmcmTransport_Send(zoxqmcmTransport cm, zoxqmMsg msg);
/* Sends msg as a certified request and waits up to timeout seconds
 * (negative: without end) for the first certified reply, which goes to
 * *reply (the caller destroys it). The reply comes to a private inbox of
 * the transport on which a certified listener is made for this request
 * only; its registration is cancelled before the call returns.
 * ZOXQM_INVALID_MSG (42) for a NULL message; ZOXQM_INVALID_ARG (3) for a
 * NULL reply; ZOXQM_TIMEOUT (50) when no reply came; else the first
 * failing status of the steps (2 for a bad handle). */
zoxqm_status zoxqmcmTransport_SendRequest(zoxqmcmTransport cm, zoxqmMsg msg, zoxqmMsg* reply,
                                          zoxqm_f64 timeout);
/* Sends reply to the request's reply subject; a certified request's sender
 * is first pre-registered for it, so that the reply is held until it
 * registers. ZOXQM_INVALID_MSG (42) for a NULL message. */
zoxqm_status zoxqmcmTransport_SendReply(zoxqmcmTransport cm, zoxqmMsg reply, zoxqmMsg request);
/* Cancels every registration of the subject (CAN) and drops what is
 * stored for it. ZOXQM_INVALID_SUBJECT (20); ZOXQM_NOT_FOUND (35) for a
 * subject never sent on. */
zoxqm_status zoxqmcmTransport_RemoveSendState(zoxqmcmTransport cm, const char* subject);
/* Drops the stored messages of the subject up to sequence, each raising
 * DELIVERY.FAILED when unconfirmed. ZOXQM_INVALID_ARG (3) for 0 or NULL;
 * ZOXQM_INVALID_SUBJECT (20) for a subject never sent on;
 * ZOXQM_INVALID_TRANSPORT (2) when nothing was sent at all. */
zoxqm_status zoxqmcmTransport_ExpireMessages(zoxqmcmTransport cm, const char* subject,
                                             zoxqm_u64 sequence);
/* Calls callback for each send subject matching subject (wildcards
 * allowed) with a summary: "subject", "total_msgs", "total_size",
 * "seqno_last_sent" and a "listener" {"name", "last_confirmed"} per
 * registered listener. ZOXQM_INVALID_ARG (3), ZOXQM_INVALID_SUBJECT (20). */
zoxqm_status zoxqmcmTransport_ReviewLedger(zoxqmcmTransport cm, zoxqmcmReviewCallback callback,
                                           const char* subject, void* closure);

/*
 * Listener management. A name must be a certified name (see
 * zoxqmcmTransport_Create): ZOXQM_INVALID_ARG (3) otherwise and for a bad
 * handle.
 */
/* Holds messages of subject for the listener from now on, before it
 * registers. ZOXQM_INVALID_SUBJECT (20) for a subject with wildcards;
 * ZOXQM_NOT_PERMITTED (27) for a refused name. */
zoxqm_status zoxqmcmTransport_AddListener(zoxqmcmTransport cm, const char* name,
                                          const char* subject);
/* Ends the listener's registration for subject (REGISTRATION.CLOSED, and
 * CAN to the listener); what it had not confirmed is no longer held for
 * it. ZOXQM_INVALID_ARG (3) when it is not registered there. */
zoxqm_status zoxqmcmTransport_RemoveListener(zoxqmcmTransport cm, const char* name,
                                             const char* subject);
/* Refuses the name: its registrations end and new ones are refused. */
zoxqm_status zoxqmcmTransport_DisallowListener(zoxqmcmTransport cm, const char* name);
/* Lifts a refusal and invites the listener to register again. */
zoxqm_status zoxqmcmTransport_AllowListener(zoxqmcmTransport cm, const char* name);

/* The certified library's version text, "8.4.5". */
const char* zoxqmcm_Version(void);

/*
 * Certified fields of any message (they live in its envelope).
 * ZOXQM_INVALID_MSG (42) for a NULL message or one without envelope;
 * ZOXQM_INVALID_ARG (3) for a NULL out; ZOXQM_NOT_FOUND (35) when the
 * message is not certified.
 */
/* The sender's certified name, owned by the message. */
zoxqm_status zoxqmMsg_GetCMSender(zoxqmMsg msg, const char** name);
/* The message's sequence number on its subject. */
zoxqm_status zoxqmMsg_GetCMSequence(zoxqmMsg msg, zoxqm_u64* sequence);
/* The time limit the application set, else the one the sender stamped. */
zoxqm_status zoxqmMsg_GetCMTimeLimit(zoxqmMsg msg, zoxqm_f64* seconds);
/* Sets the message's time limit in whole seconds (fraction dropped); gives
 * the message an envelope when it has none. ZOXQM_INVALID_MSG (42) for
 * NULL; ZOXQM_INVALID_ARG (3) for a negative value. */
zoxqm_status zoxqmMsg_SetCMTimeLimit(zoxqmMsg msg, zoxqm_f64 seconds);

/*
 * Certified listeners: every certified publisher's messages on a subject
 * (plain or wildcard), in order and once per publisher. The listener
 * registers with each certified publisher it hears; messages that arrive
 * early wait until the gap is filled; what a publisher can no longer send
 * is reported with the advisory "_QM.ERROR.QMCM.DELIVERY.UNAVAILABLE.<subject>".
 * The callback runs on a thread that dispatches `queue`, with the message
 * owned by the library (zoxqmMsg_Detach keeps it). Delivered messages are
 * confirmed when the callback returns, unless explicit confirmation is on.
 */
typedef zoxqmId zoxqmcmEvent;
typedef void (*zoxqmcmEventCallback)(zoxqmcmEvent event, zoxqmMsg message, void* closure);

/* ZOXQM_INVALID_CALLBACK (61) for a NULL callback; ZOXQM_INVALID_EVENT
 * (60) for a NULL out; ZOXQM_INVALID_SUBJECT (20) for NULL, ">" alone, a
 * subject over 200 bytes of wire form or one whose first element is
 * exactly "_QM"; ZOXQM_INVALID_QUEUE (62); ZOXQM_INVALID_TRANSPORT (2);
 * ZOXQM_SUBJECT_COLLISION (23) when another listener of this certified transport
 * overlaps the subject (a wildcard and a plain subject it matches);
 * ZOXQM_NO_MEMORY (19). */
zoxqm_status zoxqmcmEvent_CreateListener(zoxqmcmEvent* event, zoxqmQueue queue,
                                         zoxqmcmEventCallback callback, zoxqmcmTransport cm,
                                         const char* subject, void* closure);
/* Destroys the listener. With cancelAgreements the registrations with the
 * publishers end (they stop keeping messages for it); without, the
 * positions are kept and a new listener on the same subject resumes where
 * this one stopped. The completion (may be NULL) runs once the record is
 * gone. ZOXQM_INVALID_ARG (3) for a bad handle; ZOXQM_NOT_PERMITTED (27)
 * when cancelling was asked and nothing was left to cancel. */
zoxqm_status zoxqmcmEvent_DestroyEx(zoxqmcmEvent event, zoxqm_bool cancelAgreements,
                                    zoxqmEventOnComplete completion);
/* From now on only zoxqmcmEvent_ConfirmMsg confirms. ZOXQM_INVALID_EVENT. */
zoxqm_status zoxqmcmEvent_SetExplicitConfirm(zoxqmcmEvent event);
/* Confirms one delivered message (in any order; the acknowledgement covers
 * what is confirmed without gaps). ZOXQM_INVALID_EVENT (60);
 * ZOXQM_INVALID_MSG (42) for a message that is not certified;
 * ZOXQM_INVALID_SUBJECT (20) when the wildcard listener has no such
 * subject; ZOXQM_NOT_PERMITTED (27) for a message not delivered, already
 * confirmed or of an unknown publisher. */
zoxqm_status zoxqmcmEvent_ConfirmMsg(zoxqmcmEvent event, zoxqmMsg message);
/* Accessors: ZOXQM_INVALID_ARG (3) for a NULL out, ZOXQM_INVALID_EVENT
 * (60) for a bad handle. The subject text stays owned by the listener. */
zoxqm_status zoxqmcmEvent_GetQueue(zoxqmcmEvent event, zoxqmQueue* queue);
zoxqm_status zoxqmcmEvent_GetListenerSubject(zoxqmcmEvent event, const char** subject);
zoxqm_status zoxqmcmEvent_GetListenerTransport(zoxqmcmEvent event, zoxqmcmTransport* cm);
/* A publisher silent for `seconds` loses its record on every listener of
 * the transport (0: never). ZOXQM_INVALID_ARG (3) for a negative value;
 * ZOXQM_INVALID_TRANSPORT (2). */
zoxqm_status zoxqmcmTransport_SetPublisherInactivityDiscardInterval(zoxqmcmTransport cm,
                                                                    zoxqm_i32 seconds);

/* --- Distributed queue (libzoxqmcmq64) ----------------------------------
 *
 * A member of a distributed queue is a certified transport that shares its
 * certified name with the other members: each message published to the
 * queue's listeners is processed by one member. Members with a scheduler
 * weight above 0 elect one active scheduler among them, which alone
 * receives the messages from the network and assigns each to a worker by
 * subscription, weight and free task slots. Destroyed with
 * zoxqmcmTransport_Destroy or zoxqmcmTransport_DestroyEx.
 */
/* Creates a member. ZOXQM_VERSION_MISMATCH for a client library below
 * 6.7; ZOXQM_INVALID_ARG when schedulerActivation or schedulerHeartbeat is
 * not above 0; ZOXQM_ARG_CONFLICT when the heartbeat is not below the
 * activation interval (all three also with schedulerWeight 0); then the
 * statuses of zoxqmcmTransport_Create (a missing name gives
 * ZOXQM_ARG_CONFLICT); ZOXQM_NO_MEMORY when the member's parts cannot be
 * made. schedulerWeight 0: never the scheduler. */
zoxqm_status zoxqmcmTransport_CreateDistributedQueueEx(
    zoxqmcmTransport* cmTransport, zoxqmTransport transport, const char* cmName,
    zoxqm_u32 workerWeight, zoxqm_u32 workerTasks, zoxqm_u16 schedulerWeight,
    zoxqm_f64 schedulerHeartbeat, zoxqm_f64 schedulerActivation);
/* Worker settings: higher weights get tasks first; workerTasks is the
 * number of tasks held at once. ZOXQM_INVALID_TRANSPORT for a handle that
 * is not a queue member. Getters accept a NULL out. */
zoxqm_status zoxqmcmTransport_SetWorkerWeight(zoxqmcmTransport cm, zoxqm_u32 weight);
zoxqm_status zoxqmcmTransport_GetWorkerWeight(zoxqmcmTransport cm, zoxqm_u32* weight);
zoxqm_status zoxqmcmTransport_SetWorkerTasks(zoxqmcmTransport cm, zoxqm_u32 workerTasks);
zoxqm_status zoxqmcmTransport_GetWorkerTasks(zoxqmcmTransport cm, zoxqm_u32* workerTasks);
/* Scheduler settings (ZOXQM_INVALID_TRANSPORT for a member with scheduler
 * weight 0). completeTime: seconds a worker has for a task, 0 = no limit,
 * negative: ZOXQM_INVALID_ARG. The task backlog limit (limitType 0:
 * messages, 1: bytes; 0 = none, the default: the wait queue is then
 * unbounded) can be set once each, before the election first activates or
 * deactivates the member; later: ZOXQM_NOT_PERMITTED. A message that finds
 * the backlog at its limit raises QUEUE.SCHEDULER.OVERFLOW and is kept by
 * its certified publisher. */
zoxqm_status zoxqmcmTransport_SetCompleteTime(zoxqmcmTransport cm, zoxqm_f64 completeTime);
zoxqm_status zoxqmcmTransport_GetCompleteTime(zoxqmcmTransport cm, zoxqm_f64* completeTime);
zoxqm_status zoxqmcmTransport_SetTaskBacklogLimit(zoxqmcmTransport cm, zoxqm_u32 limitType,
                                                  zoxqm_u32 value);
/* Messages waiting for a worker at this member's scheduler. */
zoxqm_status zoxqmcmTransport_GetUnassignedMessageCount(zoxqmcmTransport cm, zoxqm_u32* count);

#ifdef __cplusplus
}
#endif

#endif /* ZOXQM_CM_H */
