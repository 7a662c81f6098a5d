/*
 * The certified protocol's catalogue: message codes, the sequence-number
 * field rule, the builders of control messages and announcements, and the
 * advisories. Everything here builds or reads messages and takes no lock of
 * its own; the callers hold the certified transport's lock where they
 * touch the record.
 */
#ifndef LIBQMCM_CM_PROTO_H
#define LIBQMCM_CM_PROTO_H

#include "libqm/platform/qm_attr.h"
#include "libqmcm/cm_transport.h"
#include "zoxqm/msg.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Message types ("cmtyp" holds the code; the numbers are internal). */
typedef enum ZOXQM_ENUM_BASE {
  pmtUnknown = 0,
  pmtAnnounce = 1,
  pmtCollision = 2,
  pmtAnnounceRequest = 3,
  pmtRegRequest = 4,
  pmtRegDisconn = 5,
  pmtACC = 6,
  pmtACK = 7,
  pmtNAK = 8,
  pmtRegInvite = 9,
  pmtRegAccept = 10,
  pmtRegCancel = 11,
  pmtRegUnknown = 12,
  pmtReqACK = 13,
  pmtData = 14,
  pmtDataPending = 15,
  pmtDataUnavailable = 16,
  pmtSubjectUnknown = 17,
  pmtRaConnect = 18,
  pmtRaDisconnect = 19,
  pmtRaState = 20,
  pmtRaListen = 21,
  pmtRaClose = 22
} _zoxqmcmProtoMsgType;
#define ZOXQMCM_MSG_TYPE_COUNT 23u

/* One row of the code table. */
typedef struct _zoxqmcmProtoMsgMap {
  const char* code;
  _zoxqmcmProtoMsgType type;
} _zoxqmcmProtoMsgMap;
/* The code table, 23 rows in its fixed order. */
extern const _zoxqmcmProtoMsgMap MapProtoMsg[ZOXQMCM_MSG_TYPE_COUNT];

/* The code of a type; NULL for a type outside the table. */
const char* _zoxqmcmMsgType_Map(zoxqm_u32 type);
/* The type of a code; pmtUnknown (0) for NULL or an unknown code. */
_zoxqmcmProtoMsgType _zoxqmcmMsgTypeString_GetType(const char* code);

/* Subject prefixes. */
#define ZOXQMCM_ACTIVE_PREFIX "_QMCM.ACTIVE."
#define ZOXQMCM_NOT_ACTIVE_PREFIX "_QMCM.NOT_ACTIVE."
#define ZOXQMCM_SEARCH_PREFIX "_QMCM.SEARCH."
#define ZOXQMCM_RELIABLE_PREFIX "_QMCM.RELIABLE."
#define ZOXQMCM_RA_STATE_SUBJECT "_QMCM.QMCMRA.STATE"

/* "<prefix><name>" into buf (size bytes); false when it does not fit or is
 * not a subject of at most 255 bytes of wire form. */
zoxqm_bool _zoxqmcm_FormatSubject(char* buf, zoxqm_u32 size, const char* prefix, const char* name);
/* Sets send and reply subject (reply may be NULL). Send subjects up to the
 * daemon's 255 bytes of wire form are allowed, which the application setter
 * refuses above 200: *msg may then be replaced by an addressed copy.
 * ZOXQM_INVALID_SUBJECT; ZOXQM_NO_MEMORY. */
ZOXQM_NODISCARD zoxqm_status _zoxqmcm_Address(zoxqmMsg* msg, const char* send, const char* reply);

/* Sequence-number fields: below 2^32 a U32, else a U64. 42 without message,
 * 3 without name. */
ZOXQM_NODISCARD zoxqm_status _zoxqmcm_AddSeqno(zoxqmMsg msg, const char* name, zoxqm_u64 seqno);
/* Updates the field the same way; a U32 field that must take 2^32 or more
 * is replaced by a U64 one. Adds the field when it is missing. */
ZOXQM_NODISCARD zoxqm_status _zoxqmcm_UpdateSeqno(zoxqmMsg msg, const char* name, zoxqm_u64 seqno);
/* Reads a sequence-number field of either width as u64; ZOXQM_NOT_FOUND
 * without it, ZOXQM_INVALID_TYPE for a field that is neither U32 nor U64. */
ZOXQM_NODISCARD zoxqm_status _zoxqmcm_GetSeqno(zoxqmMsg msg, const char* name, zoxqm_u64* seqno);
/* True only when both "seql" and "seqh" are present (and readable). */
zoxqm_bool _zoxqmcm_GetSeqLHFromMsg(zoxqmMsg msg, zoxqm_u64* low, zoxqm_u64* high);

/* A control message (types 4-8, 10-17) to another transport's inbox:
 * envelope "cmssub" (publisher side) or "cmlsub", body "cmtyp", "cmnam",
 * "cmsub". 3 for a missing name, destination, subject or out; 19 no
 * message; 20 a destination that is no valid subject; 3 when a field
 * cannot be added. The caller owns *out. */
ZOXQM_NODISCARD zoxqm_status _zoxqmcm_BuildControlMessage(__zoxqmcmTransport* cm, zoxqm_u32 type,
                                                          const char* name, const char* destination,
                                                          const zoxqm_u8* wireSubject,
                                                          const char* replySubject,
                                                          zoxqm_bool isPublisher, zoxqmMsg* out);
/* The same with `extra` body fields after "cmsub" (at most 5), built in
 * one piece: the envelope and the body written once instead of field by
 * field. The bytes and statuses are _zoxqmcm_BuildControlMessage's
 * followed by zoxqmMsg_AddField of each extra field (a failed extra field:
 * 3, or 19 for memory). */
ZOXQM_NODISCARD zoxqm_status _zoxqmcm_WriteControlMessage(
    __zoxqmcmTransport* cm, zoxqm_u32 type, const char* name, const char* destination,
    const zoxqm_u8* wireSubject, const char* replySubject, zoxqm_bool isPublisher,
    const zoxqmMsgField* extra, zoxqm_u32 numExtra, zoxqmMsg* out);
/* A field record of a sequence number: U32 up to 2^32-1, U64 above. */
zoxqmMsgField _zoxqmcm_SeqnoField(const char* name, zoxqm_u64 seqno);
/* A U32 field record. */
zoxqmMsgField _zoxqmcm_U32Field(const char* name, zoxqm_u32 value);
/* Builds one with no further fields and sends it on the transport. */
ZOXQM_NODISCARD zoxqm_status _zoxqmcm_SendSimpleControlMessage(__zoxqmcmTransport* cm,
                                                               zoxqm_u32 type,
                                                               const char* destination,
                                                               const zoxqm_u8* wireSubject,
                                                               zoxqm_bool isPublisher);
/* Adds the body of ANN, SAM or ANR (desiredName: the searched name, ANR
 * only) to msg. 19 on any failure. */
ZOXQM_NODISCARD zoxqm_status _zoxqmcm_BuildAnnounce(__zoxqmcmTransport* cm, zoxqm_u32 type,
                                                    const char* desiredName, zoxqmMsg msg);

/* Advisories "_QM.<class>.QMCM.<group>.<type>.<last>", delivered to this
 * process's listeners on the underlying transport. 19 when no message can
 * be made; else the build's or the delivery's status (an advisory whose
 * subject would pass 255 bytes is not raised: ZOXQM_INVALID_ARG). */
ZOXQM_NODISCARD zoxqm_status _zoxqmcm_GenRegAdv0(__zoxqmcmTransport* cm, const char* subject,
                                                 const char* type, const char* advClass,
                                                 const char* sender, zoxqm_u64 seqnoBegin,
                                                 zoxqm_bool resuming);
ZOXQM_NODISCARD zoxqm_status _zoxqmcm_GenRegAdv1(__zoxqmcmTransport* cm, const char* subject,
                                                 const char* type, const char* advClass,
                                                 const char* name, const char* fieldName);
ZOXQM_NODISCARD zoxqm_status _zoxqmcm_GenRegAdv2(__zoxqmcmTransport* cm, const char* subject,
                                                 const char* type, const char* advClass,
                                                 const char* listener, zoxqm_u64 lastSent,
                                                 zoxqm_u64 lastConfirmed);
ZOXQM_NODISCARD zoxqm_status _zoxqmcm_GenRegAdv3(__zoxqmcmTransport* cm, const char* name,
                                                 const char* type, const char* advClass);
ZOXQM_NODISCARD zoxqm_status _zoxqmcm_GenRegCollisionAdv(__zoxqmcmTransport* cm, const char* name,
                                                         const char* conflictingInbox);
ZOXQM_NODISCARD zoxqm_status _zoxqmcm_GenRelayAdv(__zoxqmcmTransport* cm, const char* name,
                                                  const char* type);
/* DELIVERY.COMPLETE (listener NULL) or DELIVERY.CONFIRM, raised only when
 * a listener of the underlying transport in this process matches its
 * subject or trace module ADV is on; ZOXQM_OK when not raised. */
ZOXQM_NODISCARD zoxqm_status _zoxqmcm_GenDeliveryAdv(__zoxqmcmTransport* cm, const char* subject,
                                                     const char* type, const char* listener,
                                                     zoxqm_u64 seqno);
/* DELIVERY.UNAVAILABLE: messages seqnoBegin..seqnoEnd of the subject will
 * never arrive (sender NULL when not known). */
ZOXQM_NODISCARD zoxqm_status _zoxqmcm_GenUnavailableAdv(__zoxqmcmTransport* cm, const char* subject,
                                                        const char* sender, zoxqm_u64 seqnoBegin,
                                                        zoxqm_u64 seqnoEnd);
/* The IPv4 address spelt by the eight hexadecimal digits behind the last
 * "_INBOX" of an inbox text (network byte order); false when there are
 * none. */
zoxqm_bool _zoxqmcm_InboxAddress(const char* inbox, zoxqm_ipaddr32* address);

#ifdef __cplusplus
}
#endif

#endif /* LIBQMCM_CM_PROTO_H */
