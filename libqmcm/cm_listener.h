/*
 * The listener side of a certified transport: one subscription record per
 * listened subject (object type 101, the zoxqmcmEvent handle of a user
 * listener), and inside it one publisher record per certified publisher
 * heard on that subject.
 *
 * Kinds of subscription record: a user listener (isQmLID); a child of a
 * wildcard listener, one per concrete subject a publisher was heard on
 * (parent set, sharing the parent's callback, closure, queue and autoAck);
 * a placeholder (listenPending), which keeps publisher records without a
 * listener after a destroy that kept the registrations, or for pending data
 * a publisher announced.
 *
 * Publisher record states: added in cpsRestored -> registration request:
 * cpsRegistering -> accept: cpsInSync -> a NAK: cpsNAKPending -> the gap
 * filled or declared unavailable: cpsInSync. A registration time-out gives
 * up to cpsRestored (or destroys a record that holds no number).
 *
 * Locks: everything here is guarded by the owning transport's lock
 * (cm->obj.lock). A subscription's own lock is only taken to resolve its
 * handle and is given back before the transport's is taken. User callbacks
 * run with the transport's lock released (cm->callback_count counts them).
 *
 * References: a publisher record is held by its subscription's list and by
 * each of its live timers; a subscription by its handle, by each of its
 * publisher records and children, and by its live listeners; the
 * transport by each subscription.
 *
 * C++ only (the distributed-queue library is C++ too).
 */
#ifndef LIBQMCM_CM_LISTENER_H
#define LIBQMCM_CM_LISTENER_H

#include <atomic>
#include <deque>
#include <memory>
#include <set>
#include <vector>

#include "libqm/containers/dpa.h"
#include "libqm/msg/msg.h"
#include "libqm/runtime/zoxqmid.h"
#include "libqm/subject/subject.h"
#include "libqmcm/cm_peer.h"
#include "libqmcm/cm_transport.h"
#include "zoxqm/cm.h"

typedef enum ZOXQM_ENUM_BASE {
  cpsInSync = 0,
  cpsRestored = 1,
  cpsRegistering = 2,
  cpsNAKPending = 3
} _zoxqmcmPubState;

/* A message held early: a shell over the received buffer that the
 * application cannot destroy. */
struct GreenRoomEntryRec {
  zoxqm_u64 seqno;
  zoxqmMsg msg;
  zoxqm_u32 size;
};

/* The green room's byte bound. */
#define ZOXQMCM_GREEN_ROOM_LIMIT 0x400000u

typedef struct __zoxqmcmSub __zoxqmcmSub;

typedef struct __zoxqmcmPub {
  zoxqm_u32 references; /* the subscription's list one, each live timer one */
  char* name;
  __zoxqmcmSub* sub;
  _zoxqmcmPubState state;
  zoxqm_u64 seqno;              /* highest taken in order */
  zoxqm_u64 beginSeqno;         /* first of the current registration */
  zoxqm_u64 ackSeqno;           /* highest confirmed in order */
  zoxqm_u64 ackSentSeqno;       /* ackSeqno as the last ACK carried it */
  zoxqm_u64 lastAvailableSeqno; /* the publisher's last sent, as its accept said */
  zoxqm_u64 nakSeqno;           /* upper end of the outstanding NAK; 0 = none */
  std::set<zoxqm_u64> ackMap;   /* confirmed out of order */
  std::deque<GreenRoomEntryRec>
      greenRoom;           /* ordered by seqno, no duplicates; drained from the front */
  zoxqm_u32 greenRoomSize; /* sum of the entries' sizes */
  zoxqmEvent registrationTimer;
  zoxqmEvent greenRoomDispatchTimer;
  zoxqmEvent schedulerUnblockedId;
  zoxqm_u32 schedulerWaitQFull;
  zoxqm_u64 ledgerId;
  zoxqm_u32 retries; /* registration time-outs left */
  zoxqm_u32 creation;
  zoxqm_u32 incarnation;
  zoxqm_u32 stamp;
  zoxqmEvent ackTimer;
  zoxqm_u16 ackMisses;
  bool sendAck;
  zoxqm_u8 isDestroyed;
  zoxqm_i32 updateTime;
  __zoxqmcmPeer* peer; /* one reference while the record lives */
} __zoxqmcmPub;
typedef __zoxqmcmPub* _zoxqmcmPub;

struct __zoxqmcmSub {
  _zoxqmObjectIdRec obj; /* type ZOXQM_OBJ_CM_LISTENER */
  __zoxqmcmTransport* cm;
  char* subjString;                               /* NULL for records made internally */
  zoxqm_u8 subject[ZOXQM_SUBJECT_MAX_LENGTH + 1]; /* wire form, key in activeSubList */
  bool autoAck;
  bool requestOld; /* asks for what was held before it registered, whatever the
                      transport's requestOld (a certified request's reply inbox) */
  zoxqmcmEventCallback callback;
  zoxqmEventOnComplete complete_callback;
  void* completeClosure;
  void* cbArg;
  zoxqmQueue queue;
  char* gr_inbox;
  zoxqmEvent gr_inboxId;
  char* loop_inbox;
  zoxqmEvent loop_inboxId;
  zoxqmEvent qmLID;
  bool isQmLID;
  zoxqmEvent qmReliableLID;
  std::vector<_zoxqmcmPub> cpSet;
  bool isWildCard;
  __zoxqmcmSub* parent;
  bool listenPending;
  bool cancelAgreements;
  bool autoComplete;
  bool listed;    /* in the transport's activeSubList */
  bool destroyed; /* its listeners and publishers are gone (the id may stay) */
  zoxqmId id;     /* the handle of a user listener; 0 otherwise */
  /* The envelope of the last data message read, for the next of the same
   * form (made at the first). */
  std::unique_ptr<_zoxqmMsgEnvelopeLayout> dataLayout;
};
typedef __zoxqmcmSub* _zoxqmcmSub;

/* The process-wide number each data message gets as "dqsn". */
extern std::atomic<zoxqm_u32> _zoxqmcm_dqsn;

extern "C" {

/* Records (cm locked). */
_zoxqmcmSub _zoxqmcmSub_Create(__zoxqmcmTransport* cm, zoxqmQueue queue,
                               zoxqmcmEventCallback callback, void* closure,
                               const zoxqm_u8* wireSubject);
void _zoxqmcmSub_Destroy(_zoxqmcmSub sub);
_zoxqmcmSub _zoxqmcmSub_AddChild(_zoxqmcmSub wildcard, const zoxqm_u8* wireSubject);
_zoxqmcmSub _zoxqmcm_FindSubscription(__zoxqmcmTransport* cm, const zoxqm_u8* wireSubject);
void _zoxqmcm_DestroyActiveSubs(__zoxqmcmTransport* cm);
_zoxqmcmPub _zoxqmcmSub_FindPublisher(_zoxqmcmSub sub, const char* name);
_zoxqmcmPub _zoxqmcmSub_AddPublisher(_zoxqmcmSub sub, const char* name, const char* replyInbox,
                                     zoxqm_u32 creation, zoxqm_u32 incarnation, zoxqm_bool advise);
void _zoxqmcmSub_RegisterWithPublisher(_zoxqmcmSub sub, _zoxqmcmPub pub);
void _zoxqmcmSub_AcceptPublisher(_zoxqmcmSub sub, _zoxqmcmPub pub, zoxqmMsg msg);
void _zoxqmcmSub_NakPublisher(_zoxqmcmSub sub, _zoxqmcmPub pub, zoxqm_u64 low, zoxqm_u64 high,
                              const char* inbox);
void _zoxqmcmSub_ResyncWithPublisher(_zoxqmcmSub sub, _zoxqmcmPub pub, zoxqm_u64 high,
                                     const char* inbox);
void _zoxqmcmPub_Retain(_zoxqmcmPub pub);
void _zoxqmcmPub_Release(_zoxqmcmPub pub);
zoxqm_status _zoxqmcmPub_Destroy(_zoxqmcmPub pub);
void _zoxqmcmPub_Ack(_zoxqmcmPub pub, zoxqm_u64 seqno, zoxqm_u32 creation);
void _zoxqmcmPub_SendAck(_zoxqmcmPub pub, zoxqm_bool immediate);
void _zoxqmcmPub_DiscardUselessAcks(_zoxqmcmPub pub, zoxqm_u64 last);
void _zoxqmcmPub_UpdateTimestamp(_zoxqmcmPub pub);
void _zoxqmcmTransport_RestartPublisherInactivityTimer(__zoxqmcmTransport* cm);
/* The publisher's peer record (NULL when it is no known peer). */
_zoxqmcmPeer _zoxqmcmPub_Peer(_zoxqmcmPub pub);
/* The user listener a record serves: itself, or the parent of a child. */
_zoxqmcmSub _zoxqmcmSub_User(_zoxqmcmSub sub);

/* The data path (cm locked on entry; released on every path). */
void processDataMessage(_zoxqmcmPub pub, _zoxqmcmSub sub, zoxqmMsg msg);
/* The same, exported for the queue library: messages a former scheduler
 * hands over enter the data path as if they came from the network. */
void _zoxqmcm_ProcessDataMessage(_zoxqmcmPub pub, _zoxqmcmSub sub, zoxqmMsg msg);
/* Callback of a subscription's listener on its subject and of its
 * green-room inbox listener (closure: the subscription). */
void _zoxqmcm_CertifiedDelivery(zoxqmEvent event, zoxqmMsg msg, void* closure);
/* Keeps msg (a shell over its buffer) in the publisher's green room under
 * the size bound; ZOXQM_NOT_PERMITTED when refused. */
zoxqm_status _zoxqmcmGreenRoom_Keep(_zoxqmcmPub pub, zoxqm_u64 seqno, zoxqmMsg msg);
/* Releases every held message. */
void _zoxqmcmGreenRoom_Clear(_zoxqmcmPub pub);
void _zoxqmcmGreenRoom_StartDrain(_zoxqmcmPub pub);
/* One tick of the drain (cm locked): the first held message runs through
 * the data path, which gives the lock back. False, with the lock still
 * held, when there is nothing to drain or the records went. The caller
 * keeps the record alive across the application's callback (the drain's
 * tick holds a reference on it). */
bool _zoxqmcmGreenRoom_DrainOne(_zoxqmcmPub pub);
void _zoxqmcmGreenRoom_StopDrain(_zoxqmcmPub pub);
/* A member's record listens for its scheduler's word that the wait queue
 * has room again (intra-process, control queue); the word clears
 * schedulerWaitQFull and drains the green room. */
zoxqm_status _zoxqmcmPub_ListenUnblocked(_zoxqmcmPub pub);
/* A new array of the held messages in order (each retained; the caller
 * releases them and destroys the array); NULL when the room is empty. */
_zoxqmDpa _zoxqmcmGreenRoom_CollectMessages(_zoxqmcmPub pub);
/* The control messages of types 9 and above (cm locked). */
void _zoxqmcm_CLCommCB(__zoxqmcmTransport* cm, zoxqm_u32 type, zoxqmMsg msg);

/* A timer of the record, holding a reference on it until it is gone (the
 * stop also ends a listener held the same way). */
zoxqm_status _zoxqmcmPub_StartTimer(_zoxqmcmPub pub, zoxqmEvent* timer, zoxqmQueue queue,
                                    zoxqmEventCallback cb, zoxqm_f64 seconds);
void _zoxqmcmPub_StopTimer(_zoxqmcmPub pub, zoxqmEvent* timer);

/* Certified messages of the listener need no explicit completion any more
 * (read by the distributed-queue layer). ZOXQM_INVALID_EVENT. */
zoxqm_status _zoxqmcmEvent_SetExplicitCompleteForNonCertifiedMessages(zoxqmcmEvent event);

/* Envelope readers of outside input: a sequence number of either width
 * (ZOXQM_NOT_FOUND, ZOXQM_INVALID_TYPE), a STRING (NULL when absent or of
 * another type), a valid SUBJECT copied into out (false otherwise). */
zoxqm_status _zoxqmcm_EnvSeqno(zoxqmMsg msg, const char* name, zoxqm_u64* seqno);
const char* _zoxqmcm_EnvString(zoxqmMsg msg, const char* name);
bool _zoxqmcm_EnvSubject(zoxqmMsg msg, const char* name,
                         zoxqm_u8 out[ZOXQM_SUBJECT_MAX_LENGTH + 1]);
/* The same for a field decoded from a message (whose decoder checked the
   subject's form). */
bool _zoxqmcm_FieldSubject(const zoxqmMsgField* field, zoxqm_u8 out[ZOXQM_SUBJECT_MAX_LENGTH + 1]);
/* The same for a SUBJECT field of the body. */
bool _zoxqmcm_BodySubject(zoxqmMsg msg, const char* name,
                          zoxqm_u8 out[ZOXQM_SUBJECT_MAX_LENGTH + 1]);
/* The dotted text of a record's subject into buf (at least 256 bytes). */
const char* _zoxqmcmSub_Text(const __zoxqmcmSub* sub, char* buf);
/* Runs the user callback with the transport's lock released (cm locked on
 * entry and on return). False when the transport, the listener or the
 * publisher record went during the callback. */
bool _zoxqmcmSub_Deliver(_zoxqmcmSub sub, _zoxqmcmPub pub, zoxqmMsg msg);
}

/* Every listener record of the transport (cm locked by the caller). */
std::vector<_zoxqmcmSub> _zoxqmcmSub_All(__zoxqmcmTransport* cm);

#endif /* LIBQMCM_CM_LISTENER_H */
