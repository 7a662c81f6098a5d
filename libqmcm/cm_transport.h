/*
 * The certified transport record and the internal calls that the
 * certified library's modules and the distributed-queue library share.
 *
 * A certified transport (object type 100) is a named layer over one
 * transport. Its handle lock (obj.lock, recursive) guards the record and
 * everything hanging from it: peers, subscriptions, send subjects. Every
 * control listener and timer runs on the control queue (cmQueue), which the
 * control thread dispatches, and takes that lock; user callbacks run with
 * it released. References: the registry holds one, the control thread one
 * and the control queue one (dropped by the queue's destroy completion).
 *
 * Destroy has two paths. zoxqmcmTransport_Destroy removes the id, tears
 * down, destroys the control queue and joins the control thread.
 * zoxqmcmTransport_DestroyEx does the same but hands the completion to the
 * last running user callback when there is one (callback_count).
 */
#ifndef LIBQMCM_CM_TRANSPORT_H
#define LIBQMCM_CM_TRANSPORT_H

#include "libqm/containers/dpa.h"
#include "libqm/containers/strhash.h"
#include "libqm/msg/msg.h"
#include "libqm/platform/qm_attr.h"
#include "libqm/platform/sd_thread.h"
#include "libqm/runtime/zoxqmid.h"
#include "libqm/store/dr.h"
#include "libqm/subject/sublist.h"
#include "zoxqm/cm.h"
#include "zoxqm/event.h"
#include "zoxqm/hooks.h"
#include "zoxqm/inbox.h"
#include "zoxqm/msg.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bits of flags. */
#define ZOXQMCM_FLAG_LEDGER 0x1u       /* ledger open and written */
#define ZOXQMCM_FLAG_RELAY 0x2u        /* a relay agent is named */
#define ZOXQMCM_FLAG_REQUEST_OLD 0x4u  /* ask publishers for older messages */
#define ZOXQMCM_FLAG_QUEUE 0x8u        /* distributed-queue member */
#define ZOXQMCM_FLAG_SCHEDULER 0x10u   /* distributed-queue scheduler */
#define ZOXQMCM_FLAG_SYNC_LEDGER 0x20u /* ledger writes synchronised */
/* The bits an announcement carries in "cmflg". */
#define ZOXQMCM_ANNOUNCE_FLAGS 0xCu

/* Longest certified name in characters (the subjects built from it must
 * stay within 255 bytes). */
#define ZOXQMCM_NAME_MAX_CHARS 223u

struct __zoxqmcmTransport;
struct __zoxqmcmSub;
struct __zoxqmcmPub;
struct __zoxqmcmPeer;
struct __zoxqmcmSendSubject;
typedef struct __zoxqmcmqTransport* zoxqmcmqTransport;

/* The hook slots a distributed-queue member fills. */
typedef void (*_zoxqmcmQSubChanged)(struct __zoxqmcmTransport* cm, struct __zoxqmcmSub* sub);
typedef void (*_zoxqmcmQRegistered)(struct __zoxqmcmTransport* cm, struct __zoxqmcmPub* pub,
                                    zoxqm_bool resuming);
/* The envelope fields a member's data path finds for the queue layer in its
 * own walk of a message, by slot (the names a scheduler reads a task by):
 * the message reaches the queue layer unchanged since, so it is not walked
 * a second time. A slot's name is NULL where the message has no such field;
 * values are lent from the message, valid until it changes. */
enum {
  ZOXQMCM_QF_CMSSUB,
  ZOXQMCM_QF_CMNAM,
  ZOXQMCM_QF_SEQL,
  ZOXQMCM_QF_DQSN,
  ZOXQMCM_QF_CMSUB,
  ZOXQMCM_QF_SEQH,
  ZOXQMCM_QF_COUNT
};
/* What the data path hands the queue layer with a message it does not
 * certify. `fields`: ZOXQMCM_QF_COUNT fields as above, or NULL when it did
 * not read them so (the queue layer reads the message itself). `numbered`:
 * the message's number is `dqsn`, given on arrival and neither written
 * into it nor waiting on it (the queue layer writes it when it assigns the
 * message); else the number waits on the message, if it has one. */
typedef struct {
  const zoxqmMsgField* fields;
  zoxqm_bool numbered;
  zoxqm_u32 dqsn;
} _zoxqmcmQRead;
/* `read`: as above, or NULL (a certified message, or one that changed). */
typedef zoxqm_status (*_zoxqmcmQDelivery)(struct __zoxqmcmTransport* cm, struct __zoxqmcmPub* pub,
                                          zoxqmMsg msg, const _zoxqmcmQRead* read);
typedef void (*_zoxqmcmQLoopback)(zoxqmEvent event, zoxqmMsg msg, void* closure);
typedef void (*_zoxqmcmQComplete)(struct __zoxqmcmTransport* cm, struct __zoxqmcmSub* sub,
                                  struct __zoxqmcmPub* pub, zoxqm_u64 seqno, zoxqm_u32 creation,
                                  zoxqm_u32 dqsn);
typedef void (*_zoxqmcmQDestroy)(zoxqmcmqTransport cmq);
typedef void (*_zoxqmcmQDestroyEx)(zoxqmcmqTransport cmq);
typedef void (*_zoxqmcmQReconnect)(struct __zoxqmcmTransport* cm);
typedef zoxqm_status (*_zoxqmcmQPubTimeout)(struct __zoxqmcmTransport* cm, struct __zoxqmcmSub* sub,
                                            struct __zoxqmcmPub* pub);
typedef void (*_zoxqmcmQClearPendingConfirmations)(struct __zoxqmcmSub* sub);

typedef struct __zoxqmcmTransport {
  _zoxqmObjectIdRec obj; /* type ZOXQM_OBJ_CM_TRANSPORT; obj.lock guards all below */
  zoxqm_u32 user_cm;
  _zoxqmThread* cm_thread; /* the control thread */
  zoxqmTransport transport;
  char* cmName;
  char* ledgerName;
  zoxqm_u32 flags; /* ZOXQMCM_FLAG_* */
  zoxqmQueue cmQueue;
  char* inbox;                  /* own inbox: reply subject of every control message */
  zoxqmEvent inboxId;           /* listener on inbox (_zoxqmcm_Callback) */
  _zoxqmStringHash* peers;      /* name -> struct __zoxqmcmPeer* */
  zoxqmEvent announceId;        /* "_QMCM.ACTIVE.<own name>" */
  zoxqmEvent announceRequestId; /* "_QMCM.SEARCH.<own name>" */
  _zoxqmSublist activeSubList;  /* certified subscriptions by wire subject */
  _zoxqmSublist activeSndList;  /* send subjects by wire subject */
  zoxqmEvent sendTimerId;
  zoxqm_u32 defaultSendTTL; /* whole seconds, 0 = none */
  _zoxqmDr ledger;          /* the open ledger; NULL while flag 0x1 is off */
  zoxqmTransportHook reconnectHook;
  zoxqmTransportHook beforeTransportEndHook;
  zoxqm_bool ledgerRebuild;
  zoxqm_bool hadLedger;
  zoxqm_u64 ledgerId;
  zoxqmEvent truncId;
  zoxqmcmTransportOnComplete completionCB;
  void* closure;
  zoxqm_u64 callback_count; /* user callbacks running right now */
  /* While set (the control thread handling a listener's message, an
   * expiry), the stored messages let go under the lock are gathered here
   * and destroyed once it is given back (the _zoxqmcmReleaseLater that
   * gathers; NULL otherwise). */
  void* releaseLater;
  zoxqm_i32 pubTimeout;
  zoxqmEvent pubTimeoutId;
  _zoxqmDpa pubTimeoutSet;
  zoxqmcmqTransport cmq;
  zoxqm_u32 destroyed; /* 1 once zoxqmcmTransport_DestroyEx began */
  _zoxqmcmQSubChanged qSubChanged;
  _zoxqmcmQRegistered qRegistered;
  _zoxqmcmQDelivery qDelivery;
  _zoxqmcmQLoopback qLoopback;
  _zoxqmcmQComplete qComplete;
  _zoxqmcmQDestroy qDestroy;
  _zoxqmcmQDestroyEx qDestroyEx;
  _zoxqmcmQReconnect qReconnect;
  _zoxqmcmQPubTimeout qPubTimeout;
  _zoxqmcmQClearPendingConfirmations qClearPendingConfirmations;
  zoxqm_u32 creation;    /* seconds since the epoch at first creation */
  zoxqm_u32 incarnation; /* raised at every restore and relay-agent connect */
  zoxqmDispatcher ftDispatcher;
  struct __zoxqmcmPeer* ra; /* relay-agent peer, NULL without one */
  char* raStateSubject;
  struct __zoxqmcmSendSubject* raSendSubject;
  char* raAddress;
  zoxqmEvent raGoneId;
  zoxqmEvent sendAnnounceId;
  zoxqm_bool raConnected;
  zoxqm_bool raDontWantToConnect;
  zoxqm_u64 raDisconnectSeqno;
  zoxqm_bool raDontDiscardPeer;
  zoxqm_bool raDontRequireOld;
  zoxqm_u32 ledgerFailuresLogged; /* bit per record type: a failed write was logged */
  /* The certified fields of every data message in wire form ("cmtyp",
   * "cmnam", "cmret", then "seql", "cmttl" and "crt" whose values each send
   * writes), laid out and checked at the first send (NULL before; the name
   * and inbox never change). */
  zoxqm_u8* stampHead;
  zoxqm_u32 stampHeadLen;
  /* The form of the envelope of the last message stamped on the quick way
   * (an application sends messages of one form), so that the next of that
   * form is checked for certified fields by one comparison instead of a
   * walk. Made with stampHead; used under the record's lock. */
  _zoxqmMsgEnvelopeLayout* stampSeen;
  /* The send subject of the last send (listed under the message's own wire
   * subject), or NULL: a publisher mostly sends on the subject it sent on
   * before, and finding it costs more than the rest of the numbering. Cleared
   * when it is destroyed. */
  struct __zoxqmcmSendSubject* lastSendSubject;
} __zoxqmcmTransport;
typedef __zoxqmcmTransport* _zoxqmcmTransport;

/* Internal create: what zoxqmcmTransport_Create does without the version
 * check and without giving an id; the distributed-queue library calls it
 * with distributedQueue set. The record comes back with the registry's
 * reference and the control thread running. Statuses as the public create. */
ZOXQM_NODISCARD zoxqm_status _zoxqmcmTransport_Create(_zoxqmcmTransport* out,
                                                      zoxqmTransport transport, const char* cmName,
                                                      zoxqm_bool requestOld, const char* ledgerName,
                                                      zoxqm_bool syncLedger, const char* relayAgent,
                                                      zoxqm_bool distributedQueue);
/* Internal destroy (cm locked by the caller): teardown, subscriptions and
 * send subjects, then the control queue (whose completion frees the
 * peers). */
void _zoxqmcmTransport_Destroy(_zoxqmcmTransport cm);
/* Called by the distributed-queue layer at the end of its destruction
 * (cm locked by the caller, who gives up lock and reference here). */
void _zoxqmcm_CMQDone(_zoxqmcmTransport cm);
/* The listener on the own inbox: dispatches control messages by type. */
void _zoxqmcm_Callback(zoxqmEvent event, zoxqmMsg msg, void* closure);
/* The name rules of certified names, own and peers' alike: shorter than 224
 * characters, a subject of at most 255 bytes without wildcards, not
 * beginning with "_QM", "_INBOX", "_DIRECT" or "_LOCAL". */
zoxqm_bool _zoxqmcm_IsValidName(const char* name);
/* Whether the transport works through a relay agent; every place that a
 * relay agent changes asks this. */
zoxqm_bool _zoxqmcm_HasRelayAgent(const __zoxqmcmTransport* cm);
/* A member that is not the scheduler: never announces, answers no
 * searches. */
zoxqm_bool _zoxqmcm_IsWorker(const __zoxqmcmTransport* cm);

/* Test-only: every fixed period of certified messaging and of the
 * distributed queue is multiplied by `scale` (1 by default; > 0). Called
 * by tests before they create transports; never read from a setting. The
 * test scale of the process (ZOXQM_TEST_TIME_SCALE, which tests give the
 * programs they start) multiplies them too. */
void _zoxqmcm_SetPeriodScaleForTests(zoxqm_f64 scale);
/* The period in seconds as the transports use it. */
zoxqm_f64 _zoxqmcm_Period(zoxqm_f64 seconds);

/* Entry points kept for callers of old; they do nothing. */
void __zoxqmcmTransport_Release(void);
void __zoxqmcmSub_Release(void);

#ifdef __cplusplus
}
#endif

#endif /* LIBQMCM_CM_TRANSPORT_H */
