/*
 * The distributed queue's catalogue: the "_QMCMQ.<kind>.<name>" subjects,
 * the builders of every message the members send each other, the readers of
 * what they receive from outside (worker status, subscription lists), and
 * the queue's advisories.
 *
 * Everything here builds or reads messages only: no lock, no record. The
 * callers hold the certified transport's lock where they touch the member.
 * Messages built here belong to the caller (zoxqmMsg_Destroy); pointers
 * handed out by the readers are lent from the message read and stay valid
 * until it changes.
 */
#ifndef LIBQMCM_DQ_DQ_PROTO_H
#define LIBQMCM_DQ_DQ_PROTO_H

#include "libqm/platform/qm_attr.h"
#include "zoxqm/msg.h"
#include "zoxqm/transport.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Size of every subject and inbox buffer of the queue. */
#define ZOXQMCMQ_SUBJECT_BUF 255u

/* The member subjects, all "_QMCMQ.<kind>.<name>" on the member's
 * transport except UNBLOCKED (intra-process). */
typedef enum ZOXQM_ENUM_BASE {
  dqsAnnounce = 0,
  dqsSchedulerQuery,
  dqsWorkerStatus,
  dqsTaskAccepted,
  dqsTaskCompleted,
  dqsTaskRejected,
  dqsSchedulerStatus,
  dqsRegistered,
  dqsNotRegistered,
  dqsNoResponse,
  dqsRedirect,
  dqsUnblocked
} _zoxqmcmqSubject;
#define ZOXQMCMQ_SUBJECT_COUNT 12u

/* The subject of that kind for the certified name into buf (size bytes,
 * at most ZOXQMCMQ_SUBJECT_BUF used). False for an unknown kind, a NULL
 * name, or a subject that does not fit or is not one. */
zoxqm_bool _zoxqmcmq_FormatSubject(char* buf, zoxqm_u32 size, _zoxqmcmqSubject kind,
                                   const char* name);
/* "_QMCMQ.DEACTIVATE.<name>.<control queue id>" (intra-process). */
zoxqm_bool _zoxqmcmq_FormatDeactivate(char* buf, zoxqm_u32 size, const char* name,
                                      zoxqm_u32 queueId);

/* Whether a received message's send subject is missing or has a wildcard
 * token: the receivers of the subjects above drop such messages. */
zoxqm_bool _zoxqmcmq_SentToWildcard(zoxqmMsg msg);

/* The worker a message comes from: its reply subject behind "_INBOX.".
 * Only inbox reply subjects of more than 9 characters name a worker; NULL
 * for any other (no reply subject, too short, not an inbox). Lent. */
const char* _zoxqmcmq_WorkerKey(zoxqmMsg msg);
/* The same, lent from the message's bytes (valid until the message
 * changes) where the reply subject is there to read, without the copy
 * _zoxqmcmq_WorkerKey makes; else as _zoxqmcmq_WorkerKey. */
const char* _zoxqmcmq_WorkerKeyInPlace(zoxqmMsg msg);

/* --- Worker status ------------------------------------------------------ */

/* What the status reports for a worker of this capacity, weight and free
 * slots: as they are, or, for the active scheduler with a capacity above
 * 0, "max" 1, "weight" 0 and "tasks" 1 when every slot is free, else 0. */
typedef struct _zoxqmcmqStatusFigures {
  zoxqm_u32 max;
  zoxqm_u32 weight;
  zoxqm_u32 tasks;
} _zoxqmcmqStatusFigures;
_zoxqmcmqStatusFigures _zoxqmcmq_StatusFigures(zoxqm_bool activeScheduler, zoxqm_u32 capacity,
                                               zoxqm_u32 weight, zoxqm_u32 freeSlots);

/* The status message before its first send: U32 "max" and "weight" only.
 * ZOXQM_NO_MEMORY; 3 for a NULL out. */
ZOXQM_NODISCARD zoxqm_status _zoxqmcmq_CreateWorkerStatus(zoxqmMsg* out, zoxqm_u32 max,
                                                          zoxqm_u32 weight);
/* Brings the kept status up to date in place: "max", "weight", then
 * "cmsubs" (a copy of subs, an empty list for NULL) and "tasks", in that
 * order the first time. */
ZOXQM_NODISCARD zoxqm_status _zoxqmcmq_FillWorkerStatus(zoxqmMsg status, zoxqmMsg subs,
                                                        _zoxqmcmqStatusFigures figures);
/* Addresses a message to send, reply subject the sender's inbox (NULL for
 * none). *msg may be replaced by an addressed copy (subjects up to the
 * daemon's 255 bytes). */
ZOXQM_NODISCARD zoxqm_status _zoxqmcmq_Address(zoxqmMsg* msg, const char* send, const char* reply);

/* A worker status as read by a scheduler. `leaving` is set for a status
 * without fields (the leaving notice); the other fields are then 0/NULL
 * except `key` and `returnName`. */
typedef struct _zoxqmcmqWorkerStatus {
  const char* key; /* member name: the reply subject behind "_INBOX." */
  zoxqm_bool leaving;
  const char* returnName; /* envelope "FIELD_CM_RETURN_NAME", or NULL */
  zoxqm_u32 max;
  zoxqm_u32 weight;
  zoxqm_bool hasTasks;
  zoxqm_u32 tasks;
  zoxqmMsg subs; /* "cmsubs", or NULL */
} _zoxqmcmqWorkerStatus;
/* ZOXQM_INVALID_SUBJECT when the reply subject names no worker
 * (_zoxqmcmq_WorkerKey); ZOXQM_INVALID_MSG when a status with fields lacks
 * "max" or "weight" or has "cmsubs" that is not a message. Everything read
 * is lent from msg. */
ZOXQM_NODISCARD zoxqm_status _zoxqmcmq_ReadWorkerStatus(zoxqmMsg msg, _zoxqmcmqWorkerStatus* out);

/* Subscription-list values. */
#define ZOXQMCMQ_SUB_LISTENING 1u
#define ZOXQMCMQ_SUB_CREATED 2u
#define ZOXQMCMQ_SUB_DESTROYED 3u

/* Called for each usable entry of a "cmsubs" list: the subject in wire form
 * (lent for the call) and its value (1, 2 or 3). */
typedef void (*_zoxqmcmqSubVisit)(const zoxqm_u8* wireSubject, zoxqm_u8 value, void* closure);
/* Visits the U8 fields whose names are subjects and whose values are 1, 2
 * or 3, in order; every other field is skipped. The number visited. */
zoxqm_u32 _zoxqmcmq_ForEachSub(zoxqmMsg subs, _zoxqmcmqSubVisit visit, void* closure);
/* Sets the entry of the listener's subject (dotted text) in the worker's
 * own list: added, or its value changed; value 0 removes it. */
ZOXQM_NODISCARD zoxqm_status _zoxqmcmq_SetSub(zoxqmMsg subs, const char* subject, zoxqm_u8 value);

/* --- Task assignment ---------------------------------------------------- */

/* What the scheduler does to a data message before assigning it: the
 * envelope gets SUBJECT "cmssub" from its send subject when it has none,
 * and loses "cmsub". ZOXQM_INVALID_MSG without send subject either. */
ZOXQM_NODISCARD zoxqm_status _zoxqmcmq_PrepareTask(zoxqmMsg msg);
/* Addresses a prepared task to "_INBOX.<member>" and adds U64 "seqh" when
 * seqh is above 0. ZOXQM_INVALID_SUBJECT when the inbox is no subject. */
ZOXQM_NODISCARD zoxqm_status _zoxqmcmq_AddressTask(zoxqmMsg msg, const char* member,
                                                   zoxqm_u64 seqh);

/* "_INBOX.<member>" in wire form into out (ZOXQM_SUBJECT_MAX_LENGTH + 1
 * bytes): its length, or 0 when it is no subject or longer than an
 * addressed task may carry. */
zoxqm_u32 _zoxqmcmq_InboxWire(const char* member, zoxqm_u8* out);
/* What an assignment writes into a message as it was received or prepared:
 * the address, and in front of "data" U32 "dqsn" (hasDqsn), SUBJECT
 * "cmssub" (not NULL) and U64 "seqh" (above 0), in that order. */
typedef struct _zoxqmcmqAssignment {
  const zoxqm_u8* inbox; /* _zoxqmcmq_InboxWire's */
  zoxqm_bool hasDqsn;
  zoxqm_u32 dqsn;
  const zoxqm_u8* cmssub; /* wire form */
  zoxqm_u64 seqh;
} _zoxqmcmqAssignment;
/* All of it in one edit of the message, with the bytes the field-by-field
 * way (the number, _zoxqmcmq_PrepareTaskRead, _zoxqmcmq_AddressTask)
 * leaves for a message without "cmsub" and "seqh". ZOXQM_NOT_FOUND or
 * ZOXQM_NOT_PERMITTED when the message's layout asks for that way (it is
 * then unchanged); ZOXQM_INVALID_SUBJECT, ZOXQM_NO_MEMORY. */
ZOXQM_NODISCARD zoxqm_status _zoxqmcmq_AssignInOneEdit(zoxqmMsg msg, const _zoxqmcmqAssignment* a);

/* What a scheduler reads from a data message's envelope. */
typedef struct _zoxqmcmqTaskFields {
  zoxqm_bool hasSubject;
  zoxqm_u8 subject[ZOXQMCMQ_SUBJECT_BUF + 1]; /* "cmssub", wire form */
  char publisher[ZOXQMCMQ_SUBJECT_BUF + 1];   /* "cmnam", "" when absent */
  zoxqm_u64 seqno;                            /* "seql", 0 when absent */
  zoxqm_u32 dqsn;                             /* "dqsn", 0 when absent */
  /* Fields an assignment's edit must know of: "cmssub" of any type, "cmsub"
   * and "seqh" present. */
  zoxqm_bool hasCmssubField;
  zoxqm_bool hasCmsub;
  zoxqm_bool hasSeqh;
} _zoxqmcmqTaskFields;
/* Reads them (copies: the message may change afterwards). A "seql" of
 * another type than U32 or U64 reads as 0, a "cmssub" that is no subject as
 * absent. */
void _zoxqmcmq_ReadTask(zoxqmMsg msg, _zoxqmcmqTaskFields* out);
/* _zoxqmcmq_PrepareTask, then _zoxqmcmq_ReadTask of the prepared message,
 * in one walk of the envelope where the message allows it. `out` holds the
 * fields only when it returns ZOXQM_OK. */
ZOXQM_NODISCARD zoxqm_status _zoxqmcmq_PrepareTaskRead(zoxqmMsg msg, _zoxqmcmqTaskFields* out);
/* What _zoxqmcmq_ReadTask reads, taken from the fields a walk of the
 * message's envelope found: found[0..5] are "cmssub", "cmnam", "seql",
 * "dqsn", "cmsub" and "seqh", each the first of its name as that walk
 * decodes it (name NULL where absent). */
void _zoxqmcmq_TaskFromFields(const zoxqmMsgField* found, _zoxqmcmqTaskFields* out);

/* --- Task reports ------------------------------------------------------- */

/* TASK_ACCEPTED, TASK_COMPLETED or TASK_REJECTED. Fields, in this order,
 * each only where its kind carries it and when known: "dqsn"; "seqh"
 * (ACCEPTED, above 0); "cmssub" (subject not NULL); "cmnam" and "seql"
 * (publisher not NULL); "crt" (COMPLETED, above 0); "cmsubs" (REJECTED, a
 * copy of subs, an empty list for NULL). */
typedef struct _zoxqmcmqTaskReport {
  zoxqm_u32 dqsn;
  zoxqm_u64 seqh;
  const zoxqm_u8* subject; /* wire form */
  const char* publisher;
  zoxqm_u64 seqno;
  zoxqm_u32 creation;
  zoxqmMsg subs;
} _zoxqmcmqTaskReport;
/* Sent on the kind's subject for the name, reply subject the worker's
 * inbox. 3 for another kind or NULL arguments; 19; the addressing's. */
ZOXQM_NODISCARD zoxqm_status _zoxqmcmq_BuildTaskReport(zoxqmMsg* out, _zoxqmcmqSubject kind,
                                                       const char* name, const char* inbox,
                                                       const _zoxqmcmqTaskReport* report);

/* What a scheduler reads from a TASK_ACCEPTED, TASK_COMPLETED or
 * TASK_REJECTED body (copies). "cmssub" that is no subject reads as absent;
 * "cmnam" that is no string or too long as ""; "seql" of another type than
 * U32 or U64 as 0; "dqsn", "seqh" and "crt" of another type as 0. */
typedef struct _zoxqmcmqReportFields {
  zoxqm_bool hasSubject;
  zoxqm_u8 subject[ZOXQMCMQ_SUBJECT_BUF + 1]; /* wire form */
  char publisher[ZOXQMCMQ_SUBJECT_BUF + 1];
  zoxqm_u64 seqno;
  zoxqm_u32 dqsn;
  zoxqm_u64 seqh;
  zoxqm_u32 creation;
} _zoxqmcmqReportFields;
void _zoxqmcmq_ReadTaskReport(zoxqmMsg msg, _zoxqmcmqReportFields* out);

/* --- Scheduler mirror ---------------------------------------------------- */

/* REGISTERED: "sub", "cmnam", "seql" (lastAcked + 1), "state", "resuming",
 * "crt", "inc", then "cmret" when the publisher's inbox is known. */
typedef struct _zoxqmcmqRegistration {
  const zoxqm_u8* subject; /* the listener's, wire form */
  const char* publisher;
  zoxqm_u64 lastAcked;
  zoxqm_u32 state;
  zoxqm_bool resuming;
  zoxqm_u32 creation;
  zoxqm_u32 incarnation;
  const char* publisherInbox; /* NULL when the peer is unknown */
} _zoxqmcmqRegistration;
ZOXQM_NODISCARD zoxqm_status _zoxqmcmq_BuildRegistered(zoxqmMsg* out, const char* name,
                                                       const _zoxqmcmqRegistration* reg);
/* NOT_REGISTERED for a silent publisher: "subject", "sender", U32
 * "timeout" 1. */
ZOXQM_NODISCARD zoxqm_status _zoxqmcmq_BuildPubTimeout(zoxqmMsg* out, const char* name,
                                                       const zoxqm_u8* subject,
                                                       const char* publisher);
/* One publisher of a SCHEDULER_STATUS listener entry: "cmnam", "cmret"
 * (when known), "seqno", "seqno_begin", "seqno_last_confirmed", "crt",
 * "inc". */
typedef struct _zoxqmcmqPublisherState {
  const char* publisher;
  const char* publisherInbox;
  zoxqm_u64 seqno;
  zoxqm_u64 beginSeqno;
  zoxqm_u64 confirmedSeqno;
  zoxqm_u32 creation;
  zoxqm_u32 incarnation;
} _zoxqmcmqPublisherState;
/* Adds to `status` (SCHEDULER_STATUS) one MSG "cmsub" for a listener:
 * SUBJECT "cmsub", then one MSG "cmnam" per publisher. */
ZOXQM_NODISCARD zoxqm_status _zoxqmcmq_AddStatusListener(zoxqmMsg status, const zoxqm_u8* subject,
                                                         const _zoxqmcmqPublisherState* pubs,
                                                         zoxqm_u32 count);
/* The exit acknowledgement: U32 "QMCMQ_EXIT_ACK" = 1. */
ZOXQM_NODISCARD zoxqm_status _zoxqmcmq_CreateExitAck(zoxqmMsg* out);

/* --- Advisories ---------------------------------------------------------- */

typedef enum ZOXQM_ENUM_BASE {
  dqaActive = 0,
  dqaInactive,
  dqaReassign,
  dqaOverflow
} _zoxqmcmqAdvisory;

/* Why a task was taken back from a worker. */
typedef enum ZOXQM_ENUM_BASE {
  rcPeerGone = 0,
  rcAcceptTimeout = 1,
  rcCompleteTimeout = 2,
  rcRejected = 3
} _zoxqmcmqReassignCode;
/* The reason text of a code; NULL outside the table. */
const char* _zoxqmcmq_ReassignReason(zoxqm_u32 code);

/* What a REASSIGN or OVERFLOW advisory names. */
typedef struct _zoxqmcmqTaskNames {
  const char* subject; /* dotted text */
  const char* sender;
  zoxqm_u64 seqno;
  zoxqm_u32 reassignCode; /* REASSIGN only */
} _zoxqmcmqTaskNames;
/* "_QM.<class>.QMCM.QUEUE.SCHEDULER.<ACTIVE|INACTIVE|REASSIGN|OVERFLOW>.<name>"
 * with "ADV_CLASS", "ADV_SOURCE" "QMCM", "ADV_NAME", then "name" and, for
 * REASSIGN and OVERFLOW, "subject", "sender", U64 "seqno" and "reason".
 * task may be NULL for ACTIVE and INACTIVE. */
ZOXQM_NODISCARD zoxqm_status _zoxqmcmq_BuildAdvisory(zoxqmMsg* out, _zoxqmcmqAdvisory kind,
                                                     const char* name,
                                                     const _zoxqmcmqTaskNames* task);
/* Builds it and delivers it inside the process only
 * (zoxqmTransport_Distribute on the member's transport). */
ZOXQM_NODISCARD zoxqm_status _zoxqmcmq_RaiseAdvisory(zoxqmTransport transport,
                                                     _zoxqmcmqAdvisory kind, const char* name,
                                                     const _zoxqmcmqTaskNames* task);

/* Why waiting reliable messages of a former scheduler were given up. */
typedef enum ZOXQM_ENUM_BASE {
  dcNoRequest = 0, /* "no new scheduler asked" */
  dcNoAck = 1,     /* "acknowledgement not received" */
  dcGivenUp = 2    /* "hand-over given up" */
} _zoxqmcmqDiscardCode;
/* The reason text of a code; NULL outside the table. */
const char* _zoxqmcmq_DiscardReason(zoxqm_u32 code);
/* "_QM.WARN.QMCM.QUEUE.SCHEDULER.DISCARD.<name>" with "ADV_CLASS",
 * "ADV_SOURCE", "ADV_NAME", "name", U32 "count" and "reason". */
ZOXQM_NODISCARD zoxqm_status _zoxqmcmq_BuildDiscard(zoxqmMsg* out, const char* name,
                                                    zoxqm_u32 count, zoxqm_u32 code);

#ifdef __cplusplus
}
#endif

#endif /* LIBQMCM_DQ_DQ_PROTO_H */
