/*
 * The transport record behind every zoxqmTransport id and the transport
 * layer's internal calls.
 *
 * A transport is the process transport (fixed id 10, delivers inside the
 * process), a network transport (one daemon connection) or a virtual
 * circuit (vtport.cpp: two parties over a parent transport). The
 * record's handle lock (obj.lock, recursive) is the transport lock: it
 * guards every field below, the subscription tree included. It is given up
 * around hooks, queue posts and anything that reaches the daemon link.
 * Sends read the destroy mark, the switches, the hook lists and the tree
 * without it, in read sections (send_gate.hpp): whoever changes those holds
 * the lock and a WriteSection.
 */
#ifndef LIBQM_TRANSPORT_H
#define LIBQM_TRANSPORT_H

#include "libqm/containers/dpa.h"
#include "libqm/containers/u32hash.h"
#include "libqm/platform/qm_attr.h"
#include "libqm/runtime/events.h"
#include "libqm/runtime/zoxqmid.h"
#include "libqm/subject/sublist.h"
#include "zoxqm/transport.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum ZOXQM_ENUM_BASE {
  ZOXQM_TRANSPORT_PROCESS = 0,
  ZOXQM_TRANSPORT_NETWORK = 1,
  ZOXQM_TRANSPORT_VC = 2
} _zoxqmTransportType;

/* States of a virtual-circuit transport. */
typedef enum ZOXQM_ENUM_BASE {
  ZOXQM_VCTRANSPORT_PENDING = 0,
  ZOXQM_VCTRANSPORT_CONNECTED = 1,
  ZOXQM_VCTRANSPORT_DISCONNECTED = 2
} _zoxqmTransportVcStatus;

struct __zoxqmNetwork; /* the daemon connection; owned by the link layer */

/* Longest session name of a network transport. */
#define ZOXQM_SESSION_NAME_MAX 55
/* Room for an inbox prefix and its NUL. The longest is a circuit's: its
 * control inbox "_INBOX.<session>.<n>" (n up to 20 digits) and ".V". */
#define ZOXQM_INBOX_PREFIX_SIZE 96
/* Idle private request queues kept per transport. */
#define ZOXQM_MAX_POOLED_REQUEST_QUEUES 4u

typedef struct __zoxqmTransport {
  _zoxqmObjectIdRec obj; /* type ZOXQM_OBJ_TRANSPORT; obj.lock guards all */
  zoxqm_bool destroyPending;
  zoxqm_bool destroyStarted; /* a destroy runs its hooks: a second is refused */
  _zoxqmTransportType type;
  zoxqm_u32 writers;                    /* changes under way (atomic; send_gate.hpp) */
  _zoxqmSublist subs;                   /* listener events (_zoxqmEvent, referenced) */
  _zoxqmDpa local;                      /* scratch array of distribution */
  _zoxqmDpa ptpList;                    /* scratch array of point-to-point sends */
  _zoxqmDpa sendRequestQueues;          /* idle private queues (ids) */
  _zoxqmU32Hash inUseSendRequestQueues; /* queue id -> queue id */
  char inboxPrefix[ZOXQM_INBOX_PREFIX_SIZE];
  zoxqm_u32 inboxPrefixLen;
  zoxqm_u64 inbox_seq; /* next inbox number; starts at 1, never reused */
  zoxqm_u16 peeringPort;
  void* ptpEngine;
  zoxqm_u8 noMultiMatch;
  zoxqm_u8 dontReportErrors;
  zoxqm_u8 suppressQMSubjSendVerify;
  zoxqm_u8 allowWildcardedInboxes;
  struct __zoxqmNetwork* connection; /* network transports only */
  /* Virtual circuits only (vtport.cpp). Under the transport lock, except:
   * vcState is also read without it (atomically, by senders);
   * vcSendSeq is taken and advanced under vcSendLock alone; vcRemoteInbox
   * and vcPre82Mode are set once before vcState becomes CONNECTED. */
  zoxqmTransport vcParent;
  _zoxqmTransportVcStatus vcState;
  struct ___zoxqmCondition* vcStateConditional; /* every change of vcState */
  struct ___zoxqmMutex* vcSendLock;             /* one circuit message at a time */
  zoxqm_u8* vcRemoteInbox;                      /* the peer's control inbox, wire form */
  zoxqmEvent vcControlEvent;                    /* on the parent: this side's control inbox */
  zoxqmEvent vcCompleteEvent;                   /* on the parent: the completion inbox */
  zoxqmEvent vcMonitorEvent;                    /* the monitor's timer */
  zoxqmEvent vcUnreachableEvent;                /* on the parent: the peer's end */
  char* vcConnectSubject;                       /* accepting side: its completion inbox */
  zoxqm_u64 vcSendSeq;
  zoxqm_u64 vcRecvSeq;
  zoxqm_f64 vcTick;   /* the monitor's interval, kept from the connect */
  zoxqm_f64 vcRecvAt; /* monotonic time of the last circuit message in */
  zoxqm_u8 vcSendAge;
  zoxqm_bool vcPre82Mode;
  /* Hook lists by kind (hooks.h), each made on first use. */
  _zoxqmDpa sendHooks;
  _zoxqmDpa deliveryHooks;
  _zoxqmDpa listenStartHooks;
  _zoxqmDpa disconnectHooks;
  _zoxqmDpa reconnectHooks;
  _zoxqmDpa beforeDestroyHooks;
  _zoxqmDpa afterDestroyHooks;
  zoxqm_f64 lastReconnect;
  zoxqm_u32 numConnects;
  zoxqm_bool internal;
  zoxqm_bool autoSpawn;
} __zoxqmTransport;
typedef __zoxqmTransport* _zoxqmTransport;

/* What the daemon link layer does for network transports. Until it is
 * installed no network transport can be made (zoxqmTransport_Create gives
 * ZOXQM_DAEMON_NOT_CONNECTED). Every call gets the transport record with a
 * reference held by the caller and the transport lock NOT held. */
typedef struct _zoxqmNetworkOps {
  /* Makes the connection record and connects; fills t->connection and the
   * session name for the inbox prefix. */
  zoxqm_status (*create)(_zoxqmTransport t, const char* service, const char* network,
                         const char* daemon, char* sessionName, zoxqm_u32 sessionNameSize);
  void (*terminate)(_zoxqmTransport t);               /* closes the link gracefully */
  void (*destroy)(struct __zoxqmNetwork* connection); /* at the record's free */
  zoxqm_status (*send)(_zoxqmTransport t, zoxqmMsg msg);
  zoxqm_status (*sendDpa)(_zoxqmTransport t, _zoxqmDpa msgs);
  zoxqm_status (*sendListenStatus)(_zoxqmTransport t, const zoxqm_u8* subject, const char* mode);
} _zoxqmNetworkOps;
void _zoxqmTransport_SetNetworkOps(const _zoxqmNetworkOps* ops);
const _zoxqmNetworkOps* _zoxqmTransport_NetworkOps(void);

/* A network transport of a daemon program for its own use: the same as
 * zoxqmTransport_Create, but its link is an in-process client of the
 * daemon (no socket; the daemon's hook table must offer one, else
 * ZOXQM_DAEMON_NOT_CONNECTED). The
 * daemon manager's ready check is off while it runs and on when it returns,
 * whatever the result and whatever it was before. */
ZOXQM_NODISCARD zoxqm_status _zoxqmTransport_CreateInternal(zoxqmTransport* transport,
                                                            const char* service,
                                                            const char* network,
                                                            const char* daemon);

/* The process transport (id 10), made by library open. ZOXQM_NO_MEMORY. */
ZOXQM_NODISCARD zoxqm_status _zoxqmTransport_CreateProcess(void);
/* Destroys every transport, the process transport included (last close;
 * the library is no longer marked open). */
void _zoxqmTransport_DestroyAll(void);

/* Looks a transport up: ZOXQM_OK with a reference (and the lock when
 * asked), which _zoxqmObjectId_ReleaseEx gives back;
 * ZOXQM_INVALID_TRANSPORT for anything else. */
ZOXQM_NODISCARD zoxqm_status _zoxqmTransport_Get(zoxqmTransport id, zoxqm_bool lock,
                                                 _zoxqmTransport* out);

/* Listeners (tport_listen.cpp). Installs the listener seam of the event
 * layer; library open calls it. */
void _zoxqmTransport_InstallListenerOps(void);
/* Removes a listener event from its transport's tree (destroy of the event
 * or of the transport). ZOXQM_INVALID_ARG for NULL, ZOXQM_INVALID_TRANSPORT when the transport is
 * gone. */
ZOXQM_NODISCARD zoxqm_status _zoxqmTransport_RemoveListener(_zoxqmTransport t, _zoxqmEvent ev);
/* Drops the messages waiting in the listener's queue and forgets the
 * transport (event locked by the caller). The emptied queue stays with the
 * event until it is freed, since racing posts may still reach it. */
void _zoxqmTransport_DeleteListener(_zoxqmEvent ev);
/* Makes an inbox listener on the transport's next inbox without any listen
 * message (request/reply); the inbox text goes to `inbox` (size bytes).
 * Transport locked by the caller. ZOXQM_NO_MEMORY. */
ZOXQM_NODISCARD zoxqm_status _zoxqmTransport_AddInboxListener(_zoxqmTransport t, zoxqmQueue q,
                                                              zoxqmEventCallback cb, void* closure,
                                                              zoxqmEvent* out, char* inbox,
                                                              zoxqm_u32 size);
/* Delivery inside the process; the caller keeps its message. ZOXQM_INVALID_MSG,
 * ZOXQM_INVALID_SUBJECT, else 0 (also when nobody listens). */
ZOXQM_NODISCARD zoxqm_status _zoxqmProcess_Send(_zoxqmTransport t, zoxqmMsg msg);
/* The same for count prepared messages as one run: a run on one subject is
 * matched once and each queue's copies are posted together, so that a
 * dispatcher asleep on the queue wakes to all of them. Every message is
 * delivered on its own account (one that fails costs only itself); the
 * status of the last that failed, else 0. */
zoxqm_status _zoxqmProcess_SendRun(_zoxqmTransport t, const zoxqmMsg* msgs, zoxqm_u32 count);
/* Delivery of a message that came from the daemon link, in its data view;
 * the caller keeps its message and a reference to t. */
zoxqm_status _zoxqmTransport_DeliverIncoming(_zoxqmTransport t, zoxqmMsg msg);
/* The same for count messages (a pointer array's entries, as a stream
 * hands them over) that came in together, in order: a run on
 * one subject is matched once and each queue's copies are posted together.
 * A message's last listener gets the record itself when nobody else holds
 * it (see _zoxqmMsg_AdoptForDelivery): its entry becomes NULL, and the
 * caller keeps the others. The status of the last message that failed,
 * else ZOXQM_OK. */
zoxqm_status _zoxqmTransport_DeliverIncomingRun(_zoxqmTransport t, void** msgs, zoxqm_u32 count);
/* True with the id of the first listener on exactly this wire subject. */
zoxqm_bool _zoxqmTransport_FindInterest(zoxqmTransport transport, const zoxqm_u8* subject,
                                        zoxqmEvent* event);

/* A number advanced by every change of any transport's listeners (and of
 * its hooks and switches, and by every destroy). HasInterest asked after
 * reading it gives an answer that holds for as long as it reads the same,
 * so a caller may keep that answer instead of asking again. Never 0. */
zoxqm_u64 _zoxqmTransport_ChangeGeneration(void);

/* Sending (tport_send.cpp). The message's send subject in wire form: the
 * daemon's name for _zoxqmMsg_SendSubject (libqm/msg/msg.h). */
ZOXQM_NODISCARD zoxqm_status _zoxqmTransport_SendSubject(zoxqmMsg msg, const zoxqm_u8** subject);
ZOXQM_NODISCARD zoxqm_status _zoxqmTransport_SendDpa(zoxqmTransport transport, _zoxqmDpa msgs);
/* Sends count messages on the process transport as one run (NULL entries
 * skipped): each is checked and passed through the send hooks as
 * zoxqmTransport_Send does, then all go to _zoxqmProcess_SendRun, so that
 * the listeners' queues get them in one post each instead of one post a
 * message. Unlike zoxqmTransport_Sendv, a message that fails does not stop
 * the others. ZOXQM_INVALID_ARG for a NULL array; ZOXQM_INVALID_TRANSPORT
 * for a bad id or one that is not the process transport (nothing sent);
 * else the status of the last message that failed, or 0. */
ZOXQM_NODISCARD zoxqm_status _zoxqmTransport_SendProcessRun(zoxqmTransport transport,
                                                            zoxqmMsg* messages, zoxqm_u32 count);

/* Virtual circuits (vtport.cpp). A circuit's send: t referenced, not
 * locked, msg already checked and hooked on the circuit.
 * ZOXQM_VC_NOT_CONNECTED; ZOXQM_INVALID_SUBJECT without an envelope send
 * subject; the parent's send status. */
ZOXQM_NODISCARD zoxqm_status _zoxqmTransport_VcSend(_zoxqmTransport t, zoxqmMsg msg);
/* Ends a circuit (t locked by the caller): stops its monitor and its watch
 * of the peer, sends the bye when it was connected, raises
 * VC.DISCONNECTED (ERROR with `reason`, INFO without) unless the circuit
 * is being destroyed, and wakes its waiters. */
void _zoxqmTransport_VcDisconnect(_zoxqmTransport t, const char* reason);
/* The circuit part of a destroy (t locked): ends it without reason and
 * removes its listeners from the parent. */
void _zoxqmTransport_VcDestroy(_zoxqmTransport t);
/* Frees what a circuit record holds (its last reference). */
void _zoxqmTransport_VcFree(_zoxqmTransport t);

/* Advisories (tport_adv.cpp). Sets the send subject and adds the fields.
 * ZOXQM_INVALID_ARG for NULL parts, a class with '.', or a subject too long. */
ZOXQM_NODISCARD zoxqm_status _zoxqmTransport_BuildAdvisory(zoxqmMsg msg, const char* advClass,
                                                           const char* source, const char* name,
                                                           const char* description);
/* DATALOSS.INBOUND.PTP (inbound) or DATALOSS.OUTBOUND.PTP on the transport:
 * "host" (the peer, network order, as dotted text) and "bytes_dropped"
 * when not 0. ZOXQM_NO_MEMORY, or the transport's status. */
ZOXQM_NODISCARD zoxqm_status _zoxqmTransport_SendDataLossAdvisory(zoxqmTransport transport,
                                                                  zoxqm_bool inbound,
                                                                  zoxqm_ipaddr32 host,
                                                                  zoxqm_u32 bytes);
/* Installs the limit and dispatcher-exit advisory senders (library open). */
void _zoxqmTransport_InstallAdvisorySenders(void);

/* Network transports: the daemon's reported address; a copy of the gob
 * (the caller frees it). Other kinds: out unchanged, ZOXQM_OK.
 * ZOXQM_INVALID_TRANSPORT for a network transport without connection
 * record. */
zoxqm_status _zoxqmTransport_GetSourceId(zoxqmTransport t, zoxqm_ipaddr32* out);
zoxqm_status _zoxqmTransport_GetGob(zoxqmTransport t, char** out);
/* zoxqmTransport_SetHidden under its internal name. */
zoxqm_status _zoxqmTransport_SetHiddenSubscriptions(zoxqmTransport t, zoxqm_bool on);

/* Settings that are the same for every kind. */
ZOXQM_NODISCARD zoxqm_status _zoxqmTransport_GetDaemonId(zoxqmTransport t, const char** out);
ZOXQM_NODISCARD zoxqm_status _zoxqmTransport_GetCommId(zoxqmTransport t, zoxqm_u16* out);

#ifdef __cplusplus
}
#endif

#endif /* LIBQM_TRANSPORT_H */
