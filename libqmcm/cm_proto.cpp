// The certified catalogue: codes, sequence-number fields, control messages
// and announcements.
#include "libqmcm/cm_proto.h"

#include <string.h>

#include "libqm/msg/msg.h"
#include "libqm/subject/subject.h"
#include "zoxqm/transport.h"

extern "C" {

// Maps certified message types to three-letter codes and builds and reads the messages that carry
// them. _zoxqmcm_WriteControlMessage tries to write envelope and body in one piece and otherwise
// falls back to _zoxqmcm_BuildControlMessage, where _zoxqmcm_Address sets the subjects and the
// fields follow one by one. Sequence numbers pass through helpers that choose U32 below 2^32 and
// U64 from there on, and the reader takes either width. Nothing here keeps state between calls.
// Table rows are found by value, not by position: RAC stands at index 5 but has type 10.
const _zoxqmcmProtoMsgMap MapProtoMsg[ZOXQMCM_MSG_TYPE_COUNT] = {
    {"UNK", pmtUnknown},
    {"ANN", pmtAnnounce},
    {"SAM", pmtCollision},
    {"ANR", pmtAnnounceRequest},
    {"RRQ", pmtRegRequest},
    {"RAC", pmtRegAccept},
    {"CAN", pmtRegCancel},
    {"RUN", pmtRegUnknown},
    {"INV", pmtRegInvite},
    {"RDS", pmtRegDisconn},
    {"ACC", pmtACC},
    {"ACK", pmtACK},
    {"NAK", pmtNAK},
    {"RAK", pmtReqACK},
    {"DAT", pmtData},
    {"DAP", pmtDataPending},
    {"DUN", pmtDataUnavailable},
    {"SUN", pmtSubjectUnknown},
    {"CON", pmtRaConnect},
    {"DCN", pmtRaDisconnect},
    {"STT", pmtRaState},
    {"LSN", pmtRaListen},
    {"CLS", pmtRaClose},
};

// A scan, not an index, because the rows are not in numeric order: type 5 is RDS, found at index
// 9. Type 0 gives "UNK", so nullptr means 23 or above, which the control message builders refuse.
const char* _zoxqmcmMsgType_Map(zoxqm_u32 type) {
  for (const _zoxqmcmProtoMsgMap& row : MapProtoMsg)
    if (row.type == type) return row.code;
  return nullptr;
}

// The whole code must match, case included. The code "UNK" and a text that is not in the table
// both give pmtUnknown, so the result does not tell them apart.
_zoxqmcmProtoMsgType _zoxqmcmMsgTypeString_GetType(const char* code) {
  if (code == nullptr) return pmtUnknown;
  for (const _zoxqmcmProtoMsgMap& row : MapProtoMsg)
    if (strcmp(row.code, code) == 0) return row.type;
  return pmtUnknown;
}

zoxqm_bool _zoxqmcm_FormatSubject(char* buf, zoxqm_u32 size, const char* prefix, const char* name) {
  if (buf == nullptr || prefix == nullptr || name == nullptr) return ZOXQM_FALSE;
  const size_t p = strlen(prefix), n = strlen(name);
  // The 1 is the closing NUL: "_QMCM.ACTIVE." (13) with "dup.p" (5) needs 19 bytes, so a buffer of
  // 18 is refused before anything is written.
  if (p + n + 1 > size) return ZOXQM_FALSE;
  memcpy(buf, prefix, p);
  memcpy(buf + p, name, n + 1);
  zoxqm_u8 wire[ZOXQM_SUBJECT_MAX_LENGTH + 1];
  // The wire form is built just to check the subject and is then dropped. When this check fails,
  // buf already holds the joined text, so the caller must go by the result.
  return _zoxqmSubject_InitFromString(wire, sizeof wire, buf) > 0 ? ZOXQM_TRUE : ZOXQM_FALSE;
}

// Takes a pointer to the handle because the message behind it may be exchanged for a copy. The
// caller must go on with *msg after the call and keep no older copy of the handle.
zoxqm_status _zoxqmcm_Address(zoxqmMsg* msg, const char* send, const char* reply) {
  if (msg == nullptr || *msg == nullptr) return ZOXQM_INVALID_MSG;
  zoxqm_status s = zoxqmMsg_SetSendSubject(*msg, send);
  if (s == ZOXQM_INVALID_SUBJECT && send != nullptr) {
    // Above the application's 200 bytes: an addressed copy of the body
    // carries any subject the daemon takes (255 bytes).
    zoxqm_u8 wire[ZOXQM_SUBJECT_MAX_LENGTH + 1];
    // A subject that fails here too is malformed or too long even for the daemon's limit, so the
    // setter's refusal stands.
    if (_zoxqmSubject_InitFromString(wire, sizeof wire, send) <= 0) return ZOXQM_INVALID_SUBJECT;
    const void* bytes = nullptr;
    s = zoxqmMsg_GetAsBytes(*msg, &bytes);
    if (s != ZOXQM_OK) return s;
    zoxqmMsg copy = nullptr;
    // The copy gets its reply subject here, which is why this branch returns without reaching the
    // envelope reply step below.
    s = _zoxqmMsg_CreateEnvelopedCopy(&copy, wire, reply, bytes);
    if (s != ZOXQM_OK) return s;
    // The original goes only once the copy exists. On each earlier return *msg is still the
    // caller's original, which _zoxqmcm_BuildControlMessage relies on when it destroys its message
    // after a failure.
    zoxqmMsg_Destroy(*msg);
    *msg = copy;
    return ZOXQM_OK;
  }
  if (s != ZOXQM_OK) return s;
  // Without a reply the message keeps whatever reply subject it had; it is not cleared.
  if (reply != nullptr) s = _zoxqmMsg_SetEnvelopeReply(*msg, reply);
  return s;
}

zoxqm_status _zoxqmcm_AddSeqno(zoxqmMsg msg, const char* name, zoxqm_u64 seqno) {
  if (msg == nullptr) return ZOXQM_INVALID_MSG;
  if (name == nullptr) return ZOXQM_INVALID_ARG;
  // The bound makes the cast lossless: 4294967295 still fits a U32, 4294967296 goes to the U64
  // call.
  if (seqno <= 0xFFFFFFFFull) return zoxqmMsg_AddU32Ex(msg, name, static_cast<zoxqm_u32>(seqno), 0);
  return zoxqmMsg_AddU64Ex(msg, name, seqno, 0);
}

zoxqm_status _zoxqmcm_UpdateSeqno(zoxqmMsg msg, const char* name, zoxqm_u64 seqno) {
  if (msg == nullptr) return ZOXQM_INVALID_MSG;
  if (name == nullptr) return ZOXQM_INVALID_ARG;
  zoxqm_status s = seqno <= 0xFFFFFFFFull
                       ? zoxqmMsg_UpdateU32Ex(msg, name, static_cast<zoxqm_u32>(seqno), 0)
                       : zoxqmMsg_UpdateU64Ex(msg, name, seqno, 0);
  // Example: "seql" holds 7 as a U32 and is to become 4294967296. The U64 update reports the type
  // mismatch, the old field is removed and _zoxqmcm_AddSeqno adds a U64. Going back from
  // 4294967296 to 5 takes the same path.
  if (s == ZOXQM_INVALID_TYPE) {
    // The field has the other width: replace it.
    s = zoxqmMsg_RemoveFieldEx(msg, name, 0);
    if (s == ZOXQM_OK) s = _zoxqmcm_AddSeqno(msg, name, seqno);
  }
  return s;
}

// *seqno is written only on success, so a caller's preset value survives a missing field or one of
// another type.
zoxqm_status _zoxqmcm_GetSeqno(zoxqmMsg msg, const char* name, zoxqm_u64* seqno) {
  if (msg == nullptr) return ZOXQM_INVALID_MSG;
  if (name == nullptr || seqno == nullptr) return ZOXQM_INVALID_ARG;
  zoxqmMsgField f;
  zoxqm_status s = zoxqmMsg_GetFieldEx(msg, name, &f, 0);
  if (s != ZOXQM_OK) return s;
  if (f.type == ZOXQMMSG_TYPE_U32)
    *seqno = f.data.u32;
  else if (f.type == ZOXQMMSG_TYPE_U64)
    *seqno = f.data.u64;
  else
    return ZOXQM_INVALID_TYPE;
  return ZOXQM_OK;
}

// Both numbers are read into locals first, so a message with just one of them leaves low and high
// untouched. Either pointer may be null when the caller needs only the check or the other bound.
zoxqm_bool _zoxqmcm_GetSeqLHFromMsg(zoxqmMsg msg, zoxqm_u64* low, zoxqm_u64* high) {
  zoxqm_u64 l = 0, h = 0;
  if (_zoxqmcm_GetSeqno(msg, "seql", &l) != ZOXQM_OK) return ZOXQM_FALSE;
  if (_zoxqmcm_GetSeqno(msg, "seqh", &h) != ZOXQM_OK) return ZOXQM_FALSE;
  if (low != nullptr) *low = l;
  if (high != nullptr) *high = h;
  return ZOXQM_TRUE;
}

zoxqm_status _zoxqmcm_BuildControlMessage(__zoxqmcmTransport* cm, zoxqm_u32 type, const char* name,
                                          const char* destination, const zoxqm_u8* wireSubject,
                                          const char* replySubject, zoxqm_bool isPublisher,
                                          zoxqmMsg* out) {
  if (cm == nullptr || name == nullptr || destination == nullptr || wireSubject == nullptr ||
      out == nullptr)
    return ZOXQM_INVALID_ARG;
  // Looked up before the message is created, so an unknown type needs no clean-up.
  const char* code = _zoxqmcmMsgType_Map(type);
  if (code == nullptr) return ZOXQM_INVALID_ARG;
  zoxqmMsg m = nullptr;
  if (zoxqmMsg_Create(&m) != ZOXQM_OK) return ZOXQM_NO_MEMORY;
  zoxqm_status s = _zoxqmcm_Address(&m, destination, replySubject);
  if (s != ZOXQM_OK) {
    zoxqmMsg_Destroy(m);
    // Apart from lack of memory, each addressing failure is reported as a bad subject.
    return s == ZOXQM_NO_MEMORY ? s : ZOXQM_INVALID_SUBJECT;
  }
  zoxqmMsgField f{};
  f.name = isPublisher ? "cmssub" : "cmlsub";
  f.type = ZOXQMMSG_TYPE_SUBJECT;
  f.count = 1;
  // A wire subject begins with its length in two bytes, high byte first: 0x00 0x0C means 12.
  f.size = (static_cast<zoxqm_u32>(wireSubject[0]) << 8) | wireSubject[1];
  f.data.buf = wireSubject;
  // The same subject goes into the envelope here and into the body as "cmsub" below.
  s = _zoxqmMsg_SetEnvelopeField(m, &f);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddStringEx(m, "cmtyp", code, 0);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddStringEx(m, "cmnam", name, 0);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddSubjectEx(m, "cmsub", wireSubject, 0);
  if (s != ZOXQM_OK) {
    zoxqmMsg_Destroy(m);
    return s == ZOXQM_NO_MEMORY ? s : ZOXQM_INVALID_ARG;
  }
  // The link layer keeps envelope fields it does not know only without the
  // check bit.
  _zoxqmMsg_ClearEnvelopeCheck(m);
  *out = m;
  return ZOXQM_OK;
}

zoxqmMsgField _zoxqmcm_U32Field(const char* name, zoxqm_u32 value) {
  zoxqmMsgField f{};
  f.name = name;
  f.type = ZOXQMMSG_TYPE_U32;
  f.size = 4;
  f.count = 1;
  f.data.u32 = value;
  return f;
}

// The same width rule as _zoxqmcm_AddSeqno, for callers that hand over field records. The record
// keeps the name pointer, so the name must outlive it.
zoxqmMsgField _zoxqmcm_SeqnoField(const char* name, zoxqm_u64 seqno) {
  if (seqno <= 0xFFFFFFFFull) return _zoxqmcm_U32Field(name, static_cast<zoxqm_u32>(seqno));
  zoxqmMsgField f{};
  f.name = name;
  f.type = ZOXQMMSG_TYPE_U64;
  f.size = 8;
  f.count = 1;
  f.data.u64 = seqno;
  return f;
}

zoxqm_status _zoxqmcm_WriteControlMessage(__zoxqmcmTransport* cm, zoxqm_u32 type, const char* name,
                                          const char* destination, const zoxqm_u8* wireSubject,
                                          const char* replySubject, zoxqm_bool isPublisher,
                                          const zoxqmMsgField* extra, zoxqm_u32 numExtra,
                                          zoxqmMsg* out) {
  constexpr zoxqm_u32 kMostExtra = 5;
  const char* code = _zoxqmcmMsgType_Map(type);
  // This condition only selects the fast path. A null reply or more than five extra fields is no
  // error here; such a call goes to the general builder below.
  if (cm != nullptr && name != nullptr && destination != nullptr && wireSubject != nullptr &&
      replySubject != nullptr && out != nullptr && code != nullptr && numExtra <= kMostExtra &&
      (extra != nullptr || numExtra == 0)) {
    zoxqmMsgField env{};
    env.name = isPublisher ? "cmssub" : "cmlsub";
    env.type = ZOXQMMSG_TYPE_SUBJECT;
    env.count = 1;
    env.size = (static_cast<zoxqm_u32>(wireSubject[0]) << 8) | wireSubject[1];
    env.data.buf = wireSubject;
    // Three fixed fields and up to five extra ones; the numExtra check above keeps the copy loop
    // inside these eight entries.
    zoxqmMsgField body[3 + kMostExtra]{};
    body[0].name = "cmtyp";
    body[0].type = ZOXQMMSG_TYPE_STRING;
    body[0].data.str = code;
    body[1].name = "cmnam";
    body[1].type = ZOXQMMSG_TYPE_STRING;
    body[1].data.str = name;
    // Copies the subject record with its size and buffer, so that only the name differs between
    // envelope and body.
    body[2] = env;
    body[2].name = "cmsub";
    for (int i = 0; i < 2; ++i) {
      body[i].count = 1;
      // The size counts the closing NUL: "NAK" has size 4.
      body[i].size = static_cast<zoxqm_u32>(strlen(body[i].data.str) + 1);
    }
    for (zoxqm_u32 i = 0; i < numExtra; ++i) body[3 + i] = extra[i];
    zoxqmMsg m = nullptr;
    if (_zoxqmMsg_WriteWithEnvelope(&m, destination, replySubject, &env, 1, body, 3 + numExtra) ==
        ZOXQM_OK) {
      _zoxqmMsg_ClearEnvelopeCheck(m);
      *out = m;
      return ZOXQM_OK;
    }
  }
  // Anything the one-piece form does not take (a long subject, a bad
  // argument) goes the general way, which gives the status.
  zoxqmMsg m = nullptr;
  zoxqm_status s = _zoxqmcm_BuildControlMessage(cm, type, name, destination, wireSubject,
                                                replySubject, isPublisher, &m);
  if (s != ZOXQM_OK) return s;
  // Extra fields follow "cmsub" in the caller's order, as in the one-piece form, so both paths
  // give the same bytes.
  for (zoxqm_u32 i = 0; i < numExtra && s == ZOXQM_OK; ++i) s = zoxqmMsg_AddField(m, &extra[i]);
  if (s != ZOXQM_OK) {
    zoxqmMsg_Destroy(m);
    return s == ZOXQM_NO_MEMORY ? s : ZOXQM_INVALID_ARG;
  }
  *out = m;
  return ZOXQM_OK;
}

// Reads cmName and inbox from the record, the inbox serving as reply subject. The message is
// destroyed whether or not the send succeeds, and the send's status is returned.
zoxqm_status _zoxqmcm_SendSimpleControlMessage(__zoxqmcmTransport* cm, zoxqm_u32 type,
                                               const char* destination, const zoxqm_u8* wireSubject,
                                               zoxqm_bool isPublisher) {
  if (cm == nullptr) return ZOXQM_INVALID_ARG;
  zoxqmMsg m = nullptr;
  zoxqm_status s = _zoxqmcm_BuildControlMessage(cm, type, cm->cmName, destination, wireSubject,
                                                cm->inbox, isPublisher, &m);
  if (s != ZOXQM_OK) return s;
  s = zoxqmTransport_Send(cm->transport, m);
  zoxqmMsg_Destroy(m);
  return s;
}

// The caller creates and owns msg. A failure stops the chain but leaves the fields added so far,
// so a message that failed here should be dropped, not sent. Null arguments and unknown types are
// reported as ZOXQM_NO_MEMORY too.
zoxqm_status _zoxqmcm_BuildAnnounce(__zoxqmcmTransport* cm, zoxqm_u32 type, const char* desiredName,
                                    zoxqmMsg msg) {
  if (cm == nullptr || msg == nullptr) return ZOXQM_NO_MEMORY;
  const char* code = _zoxqmcmMsgType_Map(type);
  if (code == nullptr) return ZOXQM_NO_MEMORY;
  zoxqm_status s = zoxqmMsg_AddStringEx(msg, "cmtyp", code, 0);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddStringEx(msg, "cmnam", cm->cmName, 0);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddU32Ex(msg, "crt", cm->creation, 0);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddU32Ex(msg, "inc", cm->incarnation, 0);
  if (s == ZOXQM_OK && type == pmtAnnounceRequest)
    s = zoxqmMsg_AddStringEx(msg, "cmdes", desiredName != nullptr ? desiredName : "", 0);
  // The mask keeps flags that matter only locally, such as the ledger ones, out of the
  // announcement.
  if (s == ZOXQM_OK) s = zoxqmMsg_AddU32Ex(msg, "cmflg", cm->flags & ZOXQMCM_ANNOUNCE_FLAGS, 0);
  return s == ZOXQM_OK ? ZOXQM_OK : ZOXQM_NO_MEMORY;
}

zoxqm_bool _zoxqmcm_InboxAddress(const char* inbox, zoxqm_ipaddr32* address) {
  if (inbox == nullptr) return ZOXQM_FALSE;
  const char* last = nullptr;
  // Takes the last match, because an inbox text can contain another one:
  // "_INBOX.0a000001.ROUTED._INBOX.7f000001.x.1" gives 127.0.0.1.
  for (const char* p = strstr(inbox, "_INBOX"); p != nullptr; p = strstr(p + 1, "_INBOX")) last = p;
  if (last == nullptr) return ZOXQM_FALSE;
  const char* digits = last + 6;
  // Without this check a text ending in "_INBOX" would make the step over the separator pass the
  // closing NUL.
  if (*digits == '\0') return ZOXQM_FALSE;
  ++digits;  // the separator after "_INBOX"
  zoxqm_u32 value = 0;
  for (int i = 0; i < 8; ++i) {
    const char c = digits[i];  // stops at the NUL: never past the text
    zoxqm_u32 v;
    if (c >= '0' && c <= '9')
      v = static_cast<zoxqm_u32>(c - '0');
    else if (c >= 'a' && c <= 'f')
      v = static_cast<zoxqm_u32>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      v = static_cast<zoxqm_u32>(c - 'A' + 10);
    else
      return ZOXQM_FALSE;
    // Each digit shifts in four bits, so after eight "0a000001" is 0x0A000001. Text behind the
    // eighth digit is not looked at.
    value = (value << 4) | v;
  }
  if (address != nullptr) {
    // The first two digits are the first byte in memory (network order).
    zoxqm_u8 b[4] = {static_cast<zoxqm_u8>(value >> 24), static_cast<zoxqm_u8>(value >> 16),
                     static_cast<zoxqm_u8>(value >> 8), static_cast<zoxqm_u8>(value)};
    // Copying bytes instead of assigning value gives the same memory order on any host: 0a 00 00
    // 01 for 10.0.0.1.
    memcpy(address, b, sizeof b);
  }
  return ZOXQM_TRUE;
}

}  // extern "C"
