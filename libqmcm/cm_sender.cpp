// Send subjects and stored messages: the certified send, the active-set
// update that completes or fails what is stored, expiry, the point-to-point
// copy of a retransmission, and the calls that drop send state.
#include "libqmcm/cm_sender.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <tuple>

#include "libqm/msg/msg.h"
#include "libqm/msg/wire.hpp"
#include "libqm/runtime/obj_ref.hpp"
#include "libqm/trace.h"
#include "libqmcm/cm_ledger.h"
#include "libqmcm/cm_proto.h"
#include "libqmcm/cm_relay.h"
#include "libqmcm/cm_sides.h"
#include "zoxqm/transport.h"

namespace {

using CmRef = zoxqm::rt::ObjectRef<_zoxqmcmTransport, ZOXQM_OBJ_CM_TRANSPORT>;

// The transport of a send, locked: a thread's sends on the transport it
// sent on last take it without the id table and its lock.
CmRef lockForSend(zoxqmcmTransport id) {
  void* found = nullptr;
  if (_zoxqmObjectId_GetLockedRemembered(id, ZOXQM_OBJ_CM_TRANSPORT, &found) != ZOXQM_OK)
    return CmRef();
  return CmRef::Adopt(static_cast<_zoxqmcmTransport>(found), true);
}

zoxqmMsgField subjectField(const char* name, const zoxqm_u8* wire) {
  zoxqmMsgField f{};
  f.name = name;
  f.type = ZOXQMMSG_TYPE_SUBJECT;
  f.count = 1;
  f.size = (static_cast<zoxqm_u32>(wire[0]) << 8) | wire[1];
  f.data.buf = wire;
  return f;
}

zoxqmMsgField stringField(const char* name, const char* text) {
  zoxqmMsgField f{};
  f.name = name;
  f.type = ZOXQMMSG_TYPE_STRING;
  f.count = 1;
  f.data.str = text;
  f.size = static_cast<zoxqm_u32>(strlen(text) + 1);
  return f;
}

// Sets an envelope field, replacing one of another type.
zoxqm_status setEnvelope(zoxqmMsg m, const zoxqmMsgField& f) {
  zoxqm_status s = _zoxqmMsg_SetEnvelopeField(m, &f);
  if (s == ZOXQM_INVALID_TYPE) {
    s = _zoxqmMsg_RemoveEnvelopeField(m, f.name);
    if (s == ZOXQM_OK) s = _zoxqmMsg_SetEnvelopeField(m, &f);
  }
  return s;
}

zoxqm_status setEnvelopeSeqno(zoxqmMsg m, const char* name, zoxqm_u64 seqno) {
  zoxqmMsgField f{};
  f.name = name;
  f.count = 1;
  if (seqno <= 0xFFFFFFFFull) {
    f.type = ZOXQMMSG_TYPE_U32;
    f.size = 4;
    f.data.u32 = static_cast<zoxqm_u32>(seqno);
  } else {
    f.type = ZOXQMMSG_TYPE_U64;
    f.size = 8;
    f.data.u64 = seqno;
  }
  return setEnvelope(m, f);
}

// The certified fields of a new stored message.
struct Stamp {
  __zoxqmcmTransport* cm;
  zoxqm_u64 seqno;
  zoxqm_u32 limit;  // out: the time limit in whole seconds
  zoxqm_u8 inbox[ZOXQM_SUBJECT_MAX_LENGTH + 1];
};

zoxqm_status stampEnvelope(zoxqmMsg m, void* closure) {
  auto* st = static_cast<Stamp*>(closure);
  (void)_zoxqmMsg_RemoveEnvelopeField(m, "cmsub");  // absent is fine
  (void)_zoxqmMsg_RemoveEnvelopeField(m, "cmssub");
  zoxqmMsgField f;
  st->limit = st->cm->defaultSendTTL;
  if (_zoxqmMsg_GetEnvelopeField(m, "uttl", &f) == ZOXQM_OK && f.type == ZOXQMMSG_TYPE_U32)
    st->limit = f.data.u32;
  zoxqm_status s = setEnvelope(m, stringField("cmtyp", "DAT"));
  if (s == ZOXQM_OK) s = setEnvelope(m, stringField("cmnam", st->cm->cmName));
  if (s == ZOXQM_OK) s = setEnvelope(m, subjectField("cmret", st->inbox));
  if (s == ZOXQM_OK) s = setEnvelopeSeqno(m, "seql", st->seqno);
  if (s == ZOXQM_OK) s = setEnvelope(m, _zoxqmcm_U32Field("cmttl", st->limit));
  if (s == ZOXQM_OK) s = setEnvelope(m, _zoxqmcm_U32Field("crt", st->cm->creation));
  return s;
}

// The fields the stamp sets or removes, and "uttl" it reads, in one walk.
enum StampField {
  kCmsub,
  kCmssub,
  kUttl,
  kCmtyp,
  kCmnam,
  kCmret,
  kSeql,
  kCmttl,
  kCrt,
  kStampCount
};
_zoxqmMsgEnvelopeNames prepareStampNames() {
  static constexpr const char* kNames[kStampCount] = {"cmsub", "cmssub", "uttl",  "cmtyp", "cmnam",
                                                      "cmret", "seql",   "cmttl", "crt"};
  _zoxqmMsgEnvelopeNames prepared{};
  (void)_zoxqmMsg_PrepareEnvelopeNames(&prepared, kNames, kStampCount);
  return prepared;
}
const _zoxqmMsgEnvelopeNames kStampPrepared = prepareStampNames();

// The size of a U32 field as _zoxqmMsg_EncodeU32Field writes it: the
// name's length byte, the name and its NUL, the type, the width 4 and the
// value, which are its last four bytes.
constexpr zoxqm_u32 u32FieldSize(const char* name) {
  zoxqm_u32 n = 0;
  while (name[n] != '\0') ++n;
  return 1 + (n + 1) + 2 + 4;
}
constexpr zoxqm_u32 kStampU32Bytes =
    u32FieldSize("seql") + u32FieldSize("cmttl") + u32FieldSize("crt");

// The certified fields as the general stamp adds them ("cmtyp", "cmnam",
// "cmret", then "seql", "cmttl" and "crt" with zero values), laid out and
// checked once for the transport: a send copies them and writes the three
// values over their last four bytes each.
bool stampHead(__zoxqmcmTransport* cm) {
  if (cm->stampHead != nullptr) return true;
  zoxqm_u8 inbox[ZOXQM_SUBJECT_MAX_LENGTH + 1];
  if (_zoxqmSubject_InitFromString(inbox, sizeof inbox, cm->inbox) <= 0) return false;
  zoxqmMsg m = nullptr;
  if (zoxqmMsg_Create(&m) != ZOXQM_OK) return false;
  const zoxqmMsgField typ = stringField("cmtyp", "DAT");
  const zoxqmMsgField nam = stringField("cmnam", cm->cmName);
  const zoxqmMsgField ret = subjectField("cmret", inbox);
  const void* bytes = nullptr;
  zoxqm_u32 size = 0;
  bool ok = zoxqmMsg_AddField(m, &typ) == ZOXQM_OK && zoxqmMsg_AddField(m, &nam) == ZOXQM_OK &&
            zoxqmMsg_AddField(m, &ret) == ZOXQM_OK && zoxqmMsg_GetAsBytes(m, &bytes) == ZOXQM_OK &&
            zoxqmMsg_GetByteSize(m, &size) == ZOXQM_OK && size > ZOXQMMSG_HEADER_SIZE;
  if (ok) {
    const zoxqm_u32 head = size - ZOXQMMSG_HEADER_SIZE;
    const zoxqm_u32 total = head + kStampU32Bytes;
    auto* layout = static_cast<zoxqm_u8*>(malloc(total));
    ok = layout != nullptr;
    if (ok) {
      memcpy(layout, static_cast<const zoxqm_u8*>(bytes) + ZOXQMMSG_HEADER_SIZE, head);
      zoxqm_u32 at = head;
      at += _zoxqmMsg_EncodeU32Field(layout + at, total - at, "seql", 0);
      at += _zoxqmMsg_EncodeU32Field(layout + at, total - at, "cmttl", 0);
      at += _zoxqmMsg_EncodeU32Field(layout + at, total - at, "crt", 0);
      ok = at == total && _zoxqmMsg_CheckEnvelopeFields(layout, total) == ZOXQM_OK;
    }
    // The envelope form of the last message stamped (nothing kept yet).
    auto* seen =
        ok ? static_cast<_zoxqmMsgEnvelopeLayout*>(calloc(1, sizeof *cm->stampSeen)) : nullptr;
    ok = seen != nullptr;
    if (ok) {
      cm->stampHead = layout;
      cm->stampHeadLen = total;
      cm->stampSeen = seen;
      // The application's messages, built after this, take the room for
      // these fields when their bytes move anyway: inserting them then
      // moves nothing a second time.
      _zoxqmMsg_ReserveEnvelopeRoom(total);
    } else {
      free(layout);
    }
  }
  zoxqmMsg_Destroy(m);
  return ok;
}

// The stamp of a message whose envelope holds none of the certified fields
// (an application's new message, the usual case): one read of the envelope
// and one insertion in front of "data" of the transport's laid-out fields
// with this send's values, instead of an edit of the envelope with a lookup
// and an addition a field (most of a certified send's own cost). The read
// is one comparison with the form of the message stamped before where the
// envelope has that form (only its numbers, "uttl" among them, may differ),
// else a walk. The insertion also marks the message certified and reads
// what the stored copy needs of it into *stamped. False when the message
// takes the general way; *failed then says nothing.
bool stampWalking(zoxqmMsg msg, Stamp* st, _zoxqmMsgStamped* stamped, bool* failed) {
  __zoxqmcmTransport* cm = st->cm;
  if (st->seqno > 0xFFFFFFFFull || !stampHead(cm)) return false;
  zoxqmMsgField f[kStampCount];
  zoxqm_u32 found = 0;
  if (_zoxqmMsg_FindLaidOutEnvelopeFields(msg, &kStampPrepared, cm->stampSeen, f, &found) !=
          ZOXQM_OK ||
      (found & ~(1u << kUttl)) != 0)
    return false;
  st->limit = cm->defaultSendTTL;
  if (found != 0 && f[kUttl].type == ZOXQMMSG_TYPE_U32) st->limit = f[kUttl].data.u32;
  zoxqm_u8 onStack[640];
  const zoxqm_u32 total = cm->stampHeadLen;
  zoxqm_u8* block = total <= sizeof onStack ? onStack : static_cast<zoxqm_u8*>(malloc(total));
  if (block == nullptr) return false;
  memcpy(block, cm->stampHead, total);
  // The values are the last four bytes of the last three fields.
  zoxqm_u8* crt = block + total - 4;
  zoxqm_u8* ttl = crt - u32FieldSize("crt");
  zoxqm_u8* seql = ttl - u32FieldSize("cmttl");
  zoxqm::wire::store_u32(seql, static_cast<zoxqm_u32>(st->seqno));
  zoxqm::wire::store_u32(ttl, st->limit);
  zoxqm::wire::store_u32(crt, cm->creation);
  // A certified message now, as a switch of views would mark it, with the
  // check mark cleared as after the general way.
  const zoxqm_status s =
      _zoxqmMsg_StampEnvelopeFields(msg, block, total, ZOXQMMSG_ENV_QMCM, stamped);
  if (block != onStack) free(block);
  if (s == ZOXQM_NOT_FOUND || s == ZOXQM_NOT_PERMITTED || s == ZOXQM_INVALID_ARG) return false;
  *failed = s != ZOXQM_OK;
  return true;
}

// The stored copy into sent (its ss set), whose msg and copy are empty:
// the application's bytes copied into the send subject's stored bytes (the
// ledger writes its record from those bytes too), a shell record over them
// when larger, or a whole copy when another layer (a router's marker
// fields) also uses the envelope. stamped is what the stamp read of the
// message's bytes, or NULL when they are read here.
ZOXQM_SEND_PATH zoxqm_status storedCopy(zoxqmMsg msg, const _zoxqmMsgStamped* stamped,
                                        __zoxqmcmSentMsg* sent) {
  const zoxqm_u8 others =
      stamped != nullptr ? stamped->others : _zoxqmMsg_EnvelopeAnybodyElse(msg, ZOXQMMSG_ENV_QMCM);
  if (others == 0) {
    const void* bytes = nullptr;
    zoxqm_u32 size = 0;
    if (stamped != nullptr) {
      bytes = stamped->bytes;
      size = stamped->size;
    } else {
      const zoxqm_status s = zoxqmMsg_GetAsEnvelopeBytes(msg, &bytes);
      if (s != ZOXQM_OK) return s;
      size = zoxqm::wire::load_u32(bytes);
    }
    if (size <= _zoxqmcmSentBytes::kCopyMax) {
      zoxqm_u8* copy = sent->ss->sentBytes.take(size);
      if (copy == nullptr) return ZOXQM_NO_MEMORY;
      memcpy(copy, bytes, size);
      sent->copy = copy;
      return ZOXQM_OK;
    }
    // A record of its own over the application's buffer: its bytes stay
    // as sent, an edit of the application's message copies them first.
    return _zoxqmMsg_CopyShell(&sent->msg, msg);
  }
  const void* bytes = nullptr;
  zoxqmMsg copy = nullptr;
  zoxqm_status s = zoxqmMsg_GetAsEnvelopeBytes(msg, &bytes);
  if (s == ZOXQM_OK) s = zoxqmMsg_CreateFromBytes(&copy, bytes);
  if (s == ZOXQM_OK) s = _zoxqmMsg_ConvertEnvelopeToData(copy);
  if (s != ZOXQM_OK) {
    if (copy != nullptr) zoxqmMsg_Destroy(copy);
    return s;
  }
  _zoxqmMsg_ClearEnvelopeCheck(copy);
  sent->msg = copy;
  return ZOXQM_OK;
}

// A record of its own over a stored message's copy (as a shell copy of it
// would be), for the caller to edit, send and destroy.
zoxqm_status storedShell(const __zoxqmcmSentMsg* sent, zoxqmMsg* out) {
  if (sent->msg != nullptr) return _zoxqmMsg_CopyShell(out, sent->msg);
  if (sent->copy != nullptr) {
    // The data view of the envelope's bytes, as a whole copy is kept.
    zoxqmMsg m = nullptr;
    zoxqm_status s = zoxqmMsg_CreateFromBytes(&m, sent->copy);
    if (s == ZOXQM_OK) s = _zoxqmMsg_ConvertEnvelopeToData(m);
    if (s != ZOXQM_OK) {
      if (m != nullptr) zoxqmMsg_Destroy(m);
      return s;
    }
    _zoxqmMsg_ClearEnvelopeCheck(m);
    *out = m;
    return ZOXQM_OK;
  }
  return ZOXQM_INVALID_ARG;
}

// The send subject's text of a stored message ("" when unreadable).
const char* messageSubject(zoxqmMsg m) {
  const char* s = nullptr;
  if (m == nullptr || zoxqmMsg_GetSendSubject(m, &s) != ZOXQM_OK || s == nullptr) return "";
  return s;
}

void destroyTimer(zoxqmEvent* ev) {
  if (*ev != 0) (void)zoxqmEvent_Destroy(*ev);  // ours: a stale id means it went already
  *ev = 0;
}

_zoxqmcmSendSubject byTimer(__zoxqmcmTransport* cm, zoxqmEvent ev) {
  for (_zoxqmcmSendSubject ss : _zoxqmcm_AllSendSubjects(cm))
    if (ss->expireTimerId == ev) return ss;
  return nullptr;
}

void expireCB(zoxqmEvent ev, zoxqmMsg, void* closure) {
  auto* cm = static_cast<__zoxqmcmTransport*>(closure);
  _zoxqmObjectId_Lock(cm);
  _zoxqmcmReleaseLater later(cm);
  if (!_zoxqmObjectId_IsInvalid(cm) && cm->activeSndList != nullptr) {
    _zoxqmcmSendSubject ss = byTimer(cm, ev);
    if (ss != nullptr) {
      destroyTimer(&ss->expireTimerId);
      _zoxqmcmSendSubject_UpdateActiveSet(ss);
    }
  }
  later.stop();
  _zoxqmObjectId_Unlock(cm);
}

// The expiry timer for the first stored message (made, re-armed or gone).
void armExpiry(_zoxqmcmSendSubject ss) {
  if (ss->activeSet.empty() || ss->activeSet.begin()->second.expiration == 0) {
    destroyTimer(&ss->expireTimerId);
    return;
  }
  zoxqm_f64 in = ss->activeSet.begin()->second.expiration - _zoxqmcm_Now();
  if (in < 1) in = 1;
  if (ss->expireTimerId != 0 && zoxqmEvent_ResetTimerInterval(ss->expireTimerId, in) == ZOXQM_OK)
    return;
  ss->expireTimerId = 0;
  if (zoxqmEvent_CreateTimer(&ss->expireTimerId, ss->cm->cmQueue, expireCB, in, ss->cm) != ZOXQM_OK)
    ss->expireTimerId = 0;
}

// Whether two wire subjects are the same bytes (the first two give the
// length: compared first, so no byte past the shorter one is read).
bool sameWire(const zoxqm_u8* a, const zoxqm_u8* b) {
  if (a[0] != b[0] || a[1] != b[1]) return false;
  const size_t len = (static_cast<size_t>(a[0]) << 8) | a[1];
  return memcmp(a + 2, b + 2, len - 2) == 0;
}

void freeSendSubject(_zoxqmcmSendSubject ss) {
  // Whatever is still stored (a send subject is normally emptied when it
  // is destroyed): its records, and its copies before their chunks go.
  for (auto& entry : ss->activeSet) {
    if (entry.second.msg != nullptr) zoxqmMsg_Destroy(entry.second.msg);
    if (entry.second.copy != nullptr) ss->sentBytes.give(entry.second.copy);
  }
  free(ss->subject);
  delete ss;
}

// Makes the stored message of a new send; NULL on failure (nothing kept).
ZOXQM_SEND_PATH __zoxqmcmSentMsg* createSentMsg(_zoxqmcmSendSubject ss, zoxqmMsg msg) {
  __zoxqmcmTransport* cm = ss->cm;
  Stamp st;  // the inbox is written on the general way only
  st.cm = cm;
  st.seqno = ss->seqno;
  st.limit = 0;
  bool failed = false;
  _zoxqmMsgStamped read;
  const _zoxqmMsgStamped* stamped = nullptr;  // what the one insertion read
  if (stampWalking(msg, &st, &read, &failed)) {
    if (failed) return nullptr;
    stamped = &read;
  } else if (_zoxqmSubject_InitFromString(st.inbox, sizeof st.inbox, cm->inbox) <= 0 ||
             _zoxqmMsg_EditEnvelope(msg, stampEnvelope, &st) != ZOXQM_OK) {
    return nullptr;
  } else {
    _zoxqmMsg_ClearEnvelopeCheck(msg);
  }
  // Numbers only grow, so the new one goes after the last one held (the
  // send subject keeps its number): put there without a search of the map.
  // Anything else takes the search. The stored copy is made in its place,
  // not made aside and copied in.
  _zoxqmcmSentMap::iterator it;
  zoxqm_u64 last = ss->seqno;
  if (ss->activeSet.empty() || ss->lastOutstanding < ss->seqno) {
    it = ss->activeSet.emplace_hint(ss->activeSet.end(), std::piecewise_construct,
                                    std::forward_as_tuple(ss->seqno), std::forward_as_tuple());
  } else {
    bool fresh = false;
    std::tie(it, fresh) = ss->activeSet.try_emplace(ss->seqno);
    if (!fresh) return nullptr;
    last = ss->activeSet.rbegin()->first;
  }
  __zoxqmcmSentMsg& m = it->second;
  m.ss = ss;
  if (storedCopy(msg, stamped, &m) != ZOXQM_OK) {
    _zoxqmcmReleaseLater::release(cm, &m);  // whatever a failed hold left
    ss->activeSet.erase(it);
    return nullptr;
  }
  // The data message's bytes, as zoxqmMsg_GetByteSize counts them, without
  // building an index for that alone.
  const zoxqm_u32 size = m.msg == nullptr && stamped != nullptr
                             ? stamped->data_size
                             : _zoxqmMsg_DataByteSize(m.msg != nullptr ? m.msg : msg);
  m.seqno = ss->seqno;
  m.msgSize = size;
  m.acksPending = ss->numActiveListeners;
  if (st.limit != 0) m.expiration = _zoxqmcm_Now() + st.limit;
  ss->firstOutstanding = ss->activeSet.begin()->first;
  ss->lastOutstanding = last;
  ss->activeBytes += size;
  if (st.limit != 0 && ss->expireTimerId == 0 &&
      zoxqmEvent_CreateTimer(&ss->expireTimerId, cm->cmQueue, expireCB, st.limit, cm) != ZOXQM_OK)
    ss->expireTimerId = 0;
  return &m;
}

// Takes back the newest stored message of a send that failed before it
// went out: no advisory, and its number is given again.
[[gnu::noinline, gnu::cold]] void dropUnsent(_zoxqmcmSendSubject ss, zoxqm_u64 seqno) {
  auto it = ss->activeSet.find(seqno);
  if (it != ss->activeSet.end()) {
    ss->activeBytes -= it->second.msgSize;
    _zoxqmcmReleaseLater::release(ss->cm, &it->second);
    ss->activeSet.erase(it);
  }
  ss->firstOutstanding = ss->activeSet.empty() ? 0 : ss->activeSet.begin()->first;
  ss->lastOutstanding = ss->activeSet.empty() ? 0 : ss->activeSet.rbegin()->first;
  ss->seqno = seqno;
  if (ss->activeSet.empty()) destroyTimer(&ss->expireTimerId);
}

// The send subject of wire when it is not the last one sent to: looked up
// (or created) by its text. Out of line, with its stack buffer, so that a
// run of sends to one subject keeps the send path's code small.
[[gnu::noinline]] zoxqm_status lookUpSendSubject(__zoxqmcmTransport* cm, const zoxqm_u8* wire,
                                                 _zoxqmcmSendSubject* out) {
  if (_zoxqmSubject_HasWildCards(wire)) return ZOXQM_INVALID_SUBJECT;
  char text[ZOXQM_SUBJECT_MAX_LENGTH + 1];
  if (_zoxqmSubject_ToString(text, sizeof text, wire) == nullptr) return ZOXQM_INVALID_SUBJECT;
  _zoxqmcmSendSubject ss = nullptr;
  const zoxqm_status s = _zoxqmcm_GetSendSubject(cm, text, ZOXQM_TRUE, &ss);
  if (s != ZOXQM_OK) return s;
  // A routed inbox is listed under its stripped form, which no message
  // carries: only a subject listed under its own form is kept.
  cm->lastSendSubject = ss->isRoutedInboxSubject ? nullptr : ss;
  *out = ss;
  return ZOXQM_OK;
}

[[gnu::noinline, gnu::cold]] void traceKept(__zoxqmcmTransport* cm, _zoxqmcmSendSubject ss,
                                            zoxqm_u64 seqno, zoxqm_status s) {
  ZOXQM_TRACE(ZOXQM_TRACE_CM, "\"%s\": send of %s #%llu answered %u; kept for retransmission",
              cm->cmName, ss->subject, static_cast<unsigned long long>(seqno),
              static_cast<unsigned>(s));
}

ZOXQM_SEND_PATH zoxqm_status sendLocked(__zoxqmcmTransport* cm, zoxqmMsg msg) {
  if ((cm->flags & ZOXQMCM_FLAG_QUEUE) != 0) return ZOXQM_INVALID_TRANSPORT;
  const zoxqm_u8* wire = nullptr;
  zoxqm_status s = _zoxqmMsg_SendSubject(msg, &wire);
  if (s != ZOXQM_OK) return s;
  if (wire == nullptr) return ZOXQM_INVALID_SUBJECT;
  _zoxqmcmSendSubject ss = cm->lastSendSubject;
  if (ss != nullptr && sameWire(ss->key, wire)) [[likely]] {
    _zoxqmcm_StartListenerCheck(cm);
  } else {
    s = lookUpSendSubject(cm, wire, &ss);
    if (s != ZOXQM_OK) return s;
  }
  __zoxqmcmSentMsg* sent = createSentMsg(ss, msg);
  if (sent == nullptr) return ZOXQM_NO_MEMORY;
  const zoxqm_u64 seqno = ss->seqno++;
  // Written (on a transport with a ledger) before it goes out: a crash
  // after the send returned finds it in the ledger.
  if (sent->acksPending == 0)
    s = _zoxqmcmSendSubject_WriteRecord(ss);
  else if ((cm->flags & ZOXQMCM_FLAG_LEDGER) != 0)
    s = _zoxqmcmSentMsg_WriteRecord(sent);
  if (s != ZOXQM_OK) {
    // Not kept, so not sent: the caller learns it and may send again.
    dropUnsent(ss, seqno);
    return s;
  }
  if (!_zoxqmcm_HasRelayAgent(cm))
    // Held bytes are the application's message's own: that one goes.
    s = zoxqmTransport_Send(cm->transport, sent->msg != nullptr ? sent->msg : msg);
  else if (_zoxqmcmRelay_CanSend(cm))
    s = _zoxqmcmSentMsg_SendPTP(cm, sent, cm->ra->inbox);
  // else it waits in the store for the relay agent's connect
  if (s == ZOXQM_INVALID_SUBJECT) {
    // Nobody can receive it: nothing to wait for.
    sent->acksPending = 0;
    _zoxqmcmSendSubject_UpdateActiveSet(ss);
    return s;
  }
  if (s == ZOXQM_INVALID_TRANSPORT) return s;
  if (s != ZOXQM_OK) [[unlikely]]
    traceKept(cm, ss, seqno, s);
  if (sent->acksPending == 0) _zoxqmcmSendSubject_UpdateActiveSet(ss);
  return ZOXQM_OK;
}

// With a relay agent: one "cmlst" per registered listener that still needs
// the message (the relay agent itself excepted), replacing any earlier.
zoxqm_status nameListeners(zoxqmMsg copy, const __zoxqmcmSentMsg& sent) {
  zoxqm_status s = _zoxqmMsg_ConvertDataToEnvelope(copy);
  while (s == ZOXQM_OK && zoxqmMsg_RemoveFieldEx(copy, "cmlst", 0) == ZOXQM_OK) {
  }
  const _zoxqmcmSendSubject ss = sent.ss;
  for (__zoxqmcmSendListener* sl : ss->registeredSet) {
    if (s != ZOXQM_OK) break;
    if (sl->removed || sl == ss->raListener || sl->peer == ss->cm->ra || sl->seqno >= sent.seqno)
      continue;
    s = zoxqmMsg_AddStringEx(copy, "cmlst", sl->peer->name, 0);
  }
  const zoxqm_status back = _zoxqmMsg_ConvertEnvelopeToData(copy);
  return s != ZOXQM_OK ? s : back;
}

}  // namespace

std::vector<_zoxqmcmSendSubject> _zoxqmcm_AllSendSubjects(__zoxqmcmTransport* cm) {
  std::vector<_zoxqmcmSendSubject> out;
  if (cm == nullptr || cm->activeSndList == nullptr) return out;
  _zoxqmDpa all = _zoxqmSublist_All(cm->activeSndList);
  if (all == nullptr) return out;
  for (zoxqm_u32 i = 0; i < all->nU; ++i)
    out.push_back(static_cast<_zoxqmcmSendSubject>(all->a[i]));
  return out;
}

extern "C" {

zoxqm_f64 _zoxqmcm_Now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<zoxqm_f64>(ts.tv_sec) + static_cast<zoxqm_f64>(ts.tv_nsec) / 1e9;
}

zoxqm_bool _zoxqmcm_IsRoutedInboxSubject(const char* text, zoxqm_u8* stripped, zoxqm_i32 size) {
  static const char kInbox[] = "_INBOX.";
  if (text == nullptr || strlen(text) <= 14 || strncmp(text, kInbox, strlen(kInbox)) != 0)
    return ZOXQM_FALSE;
  const char* second = text + strlen(kInbox);
  const char* dot = strchr(second, '.');
  if (dot == nullptr || dot == second || strncmp(dot, ".ROUTED.", 8) != 0) return ZOXQM_FALSE;
  if (stripped != nullptr) {
    const std::string s = std::string("_INBOX") + dot;
    if (_zoxqmSubject_InitFromString(stripped, size, s.c_str()) <= 0) return ZOXQM_FALSE;
  }
  return ZOXQM_TRUE;
}

_zoxqmcmSendSubject _zoxqmcm_FindSendSubjectWire(__zoxqmcmTransport* cm, const zoxqm_u8* wire) {
  if (cm == nullptr || cm->activeSndList == nullptr || wire == nullptr ||
      !_zoxqmSubject_IsValidSubject(wire))
    return nullptr;
  char text[ZOXQM_SUBJECT_MAX_LENGTH + 1];
  zoxqm_u8 stripped[ZOXQM_SUBJECT_MAX_LENGTH + 1];
  if (_zoxqmSubject_ToString(text, sizeof text, wire) != nullptr &&
      _zoxqmcm_IsRoutedInboxSubject(text, stripped, sizeof stripped))
    wire = stripped;
  _zoxqmDpa items = _zoxqmSublist_GetLiteral(cm->activeSndList, wire);
  if (items == nullptr || items->nU == 0) return nullptr;
  return static_cast<_zoxqmcmSendSubject>(items->a[0]);
}

zoxqm_status _zoxqmcm_GetSendSubject(__zoxqmcmTransport* cm, const char* text, zoxqm_bool create,
                                     _zoxqmcmSendSubject* out) {
  if (cm == nullptr || text == nullptr || out == nullptr) return ZOXQM_INVALID_ARG;
  if (cm->activeSndList == nullptr) {
    cm->activeSndList = _zoxqmSublist_Create();
    if (cm->activeSndList == nullptr) return ZOXQM_NO_MEMORY;
  }
  _zoxqmcm_StartListenerCheck(cm);
  zoxqm_u8 key[ZOXQM_SUBJECT_MAX_LENGTH + 1];
  const bool routed = _zoxqmcm_IsRoutedInboxSubject(text, key, sizeof key) != ZOXQM_FALSE;
  if (!routed && _zoxqmSubject_InitFromString(key, sizeof key, text) <= 0)
    return ZOXQM_INVALID_SUBJECT;
  if (_zoxqmSubject_HasWildCards(key)) return ZOXQM_INVALID_SUBJECT;
  _zoxqmDpa items = _zoxqmSublist_GetLiteral(cm->activeSndList, key);
  if (items != nullptr && items->nU > 0) {
    *out = static_cast<_zoxqmcmSendSubject>(items->a[0]);
    return ZOXQM_OK;
  }
  if (!create) return ZOXQM_NOT_FOUND;
  auto* ss = new (std::nothrow) __zoxqmcmSendSubject;
  if (ss == nullptr) return ZOXQM_NO_MEMORY;
  ss->cm = cm;
  ss->stamp = cm->incarnation;
  ss->isRoutedInboxSubject = routed;
  memcpy(ss->key, key, sizeof key);
  if (!routed)
    memcpy(ss->wire, key, sizeof key);
  else if (_zoxqmSubject_InitFromString(ss->wire, sizeof ss->wire, text) <= 0)
    memcpy(ss->wire, key, sizeof key);
  ss->subject = strdup(text);
  if (ss->subject == nullptr || !_zoxqmSublist_Insert(cm->activeSndList, ss->key, ss)) {
    freeSendSubject(ss);
    return ZOXQM_NO_MEMORY;
  }
  if (_zoxqmcm_HasRelayAgent(cm)) {
    // The relay agent is every subject's first listener: what it carries
    // stays stored until it (or the last real listener) confirmed it.
    if (strcmp(text, ZOXQMCM_RA_STATE_SUBJECT) == 0) cm->raSendSubject = ss;
    const zoxqm_status r = _zoxqmcmSendListener_Create(ss, cm->ra->name, nullptr, &ss->raListener);
    if (r != ZOXQM_OK) {
      if (cm->raSendSubject == ss) cm->raSendSubject = nullptr;
      _zoxqmcmSendSubject_Destroy(ss);
      return r;
    }
  }
  const zoxqm_status s = _zoxqmcmSendSubject_WriteRecord(ss);
  if (s != ZOXQM_OK) {
    if (cm->raSendSubject == ss) cm->raSendSubject = nullptr;
    _zoxqmcmSendSubject_Destroy(ss);
    return s;
  }
  *out = ss;
  return ZOXQM_OK;
}

void _zoxqmcmSendSubject_Retain(_zoxqmcmSendSubject ss) {
  if (ss != nullptr) ++ss->references;
}

void _zoxqmcmSendSubject_Release(_zoxqmcmSendSubject ss) {
  if (ss != nullptr && --ss->references == 0) freeSendSubject(ss);
}

namespace {

// _zoxqmcmSentMsg_Destroy of the stored message at it (a walk from the
// first one has it at hand: no second search).
void destroySentAt(_zoxqmcmSendSubject ss, _zoxqmcmSentMap::iterator it,
                   zoxqm_u64 firstUndeliveredBefore) {
  const zoxqm_u64 seqno = it->first;
  __zoxqmcmSentMsg m = it->second;
  ss->activeSet.erase(it);
  ss->firstOutstanding = ss->activeSet.empty() ? 0 : ss->activeSet.begin()->first;
  ss->lastOutstanding = ss->activeSet.empty() ? 0 : ss->activeSet.rbegin()->first;
  ss->activeBytes -= m.msgSize;
  __zoxqmcmTransport* cm = ss->cm;
  if (seqno >= firstUndeliveredBefore && ss != cm->raSendSubject) {
    zoxqm_status a = ZOXQM_OK;
    if (m.acksPending > 0 && !cm->hadLedger) {
      std::vector<const char*> names;
      for (__zoxqmcmSendListener* sl : ss->registeredSet) {
        if (sl->removed || sl->seqno >= seqno) continue;
        if (sl == ss->raListener) {
          sl->seqno = seqno;
          continue;
        }
        names.push_back(sl->peer->name);
        sl->seqno = seqno;  // it is past this one now, failed or not
      }
      zoxqmMsg data = m.msg;
      if (data == nullptr && storedShell(&m, &data) != ZOXQM_OK) data = nullptr;
      a = _zoxqmcm_GenDeliveryFailedAdv(cm, messageSubject(data), ss->subject, seqno, names.data(),
                                        static_cast<zoxqm_u32>(names.size()), data);
      if (data != m.msg && data != nullptr) zoxqmMsg_Destroy(data);
    } else if (m.acksPending == 0) {
      a = _zoxqmcm_GenSendDeliveryAdv(ss, ZOXQM_TRUE, nullptr, seqno);
    }
    if (a != ZOXQM_OK)
      ZOXQM_TRACE(ZOXQM_TRACE_CM, "delivery advisory of %s #%llu not raised: status %u",
                  ss->subject, static_cast<unsigned long long>(seqno), static_cast<unsigned>(a));
  }
  _zoxqmcmSentMsg_ForgetRecord(&m);
  _zoxqmcmReleaseLater::release(cm, &m);
}

}  // namespace

void _zoxqmcmSentMsg_Destroy(_zoxqmcmSendSubject ss, zoxqm_u64 seqno,
                             zoxqm_u64 firstUndeliveredBefore) {
  auto it = ss->activeSet.find(seqno);
  if (it != ss->activeSet.end()) destroySentAt(ss, it, firstUndeliveredBefore);
}

void _zoxqmcmSendSubject_UpdateActiveSet(_zoxqmcmSendSubject ss) {
  const zoxqm_f64 now = _zoxqmcm_Now();
  bool removed = false;
  while (!ss->activeSet.empty()) {
    const __zoxqmcmSentMsg& m = ss->activeSet.begin()->second;
    const bool expired = m.expiration != 0 && m.expiration <= now;
    if (m.acksPending != 0 && !expired && m.seqno >= ss->firstUndelivered) break;
    const zoxqm_u64 seqno = m.seqno, before = ss->firstUndelivered;
    if (seqno + 1 > ss->firstUndelivered) ss->firstUndelivered = seqno + 1;
    ss->needsWrite = true;
    // The last stored message carries the next number in the ledger: the
    // send subject's record takes it over before the message goes.
    if (ss->activeSet.size() == 1 && _zoxqmcmSendSubject_WriteRecord(ss) != ZOXQM_OK) {
      ss->firstUndelivered = before;
      break;
    }
    destroySentAt(ss, ss->activeSet.begin(), before);
    removed = true;
  }
  if (!removed && ss->expireTimerId != 0) return;
  armExpiry(ss);
}

zoxqm_status _zoxqmcmSentMsg_SendPTP(__zoxqmcmTransport* cm, const __zoxqmcmSentMsg* sent,
                                     const char* inbox) {
  if (cm == nullptr || sent == nullptr || !_zoxqmcmSentMsg_HasCopy(sent) || inbox == nullptr)
    return ZOXQM_INVALID_ARG;
  zoxqmMsg copy = nullptr;
  zoxqm_status s = storedShell(sent, &copy);
  if (s != ZOXQM_OK) return s;
  zoxqm_u32 ttl = 0;
  if (sent->expiration != 0) {
    const zoxqm_f64 left = floor(sent->expiration - _zoxqmcm_Now()) + 1;
    ttl = left < 1 ? 1 : static_cast<zoxqm_u32>(left);
  }
  // The subject it was published on, copied before the copy's bytes move.
  zoxqm_u8 published[ZOXQM_SUBJECT_MAX_LENGTH + 1];
  const zoxqm_u8* wire = nullptr;
  if (_zoxqmMsg_SendSubject(copy, &wire) != ZOXQM_OK || wire == nullptr) {
    zoxqmMsg_Destroy(copy);
    return ZOXQM_INVALID_SUBJECT;
  }
  memcpy(published, wire, (static_cast<size_t>(wire[0]) << 8) | wire[1]);
  struct Edit {
    const zoxqm_u8* published;
    zoxqm_u32 ttl;
  } e{published, ttl};
  s = _zoxqmMsg_EditEnvelope(
      copy,
      [](zoxqmMsg m, void* closure) {
        auto* ed = static_cast<Edit*>(closure);
        zoxqmMsgField f;
        zoxqm_status r = ZOXQM_OK;
        if (_zoxqmMsg_GetEnvelopeField(m, "cmsub", &f) != ZOXQM_OK) {
          r = setEnvelope(m, subjectField("cmsub", ed->published));
          if (r == ZOXQM_OK) r = setEnvelope(m, subjectField("cmssub", ed->published));
        }
        if (r == ZOXQM_OK) r = setEnvelope(m, _zoxqmcm_U32Field("cmttl", ed->ttl));
        return r;
      },
      &e);
  if (s == ZOXQM_OK && _zoxqmcm_HasRelayAgent(cm)) s = nameListeners(copy, *sent);
  if (s == ZOXQM_OK) s = _zoxqmcm_Address(&copy, inbox, nullptr);
  if (s == ZOXQM_OK) {
    _zoxqmMsg_ClearEnvelopeCheck(copy);
    s = zoxqmTransport_Send(cm->transport, copy);
  }
  zoxqmMsg_Destroy(copy);
  return s;
}

void _zoxqmcmSendSubject_Destroy(_zoxqmcmSendSubject ss) {
  if (ss == nullptr || ss->destroyed) return;
  ss->destroyed = true;
  if (ss->cm->lastSendSubject == ss) ss->cm->lastSendSubject = nullptr;
  while (!ss->activeSet.empty()) {
    const zoxqm_u64 seqno = ss->activeSet.begin()->first;
    _zoxqmcmSentMsg_Destroy(ss, seqno, seqno);
  }
  while (!ss->registeredSet.empty())
    _zoxqmcmSendSubject_DestroySendListener(ss, ss->registeredSet.back());
  _zoxqmcmLedger_Delete(ss->cm, &ss->ledgerId);
  if (ss->cm->activeSndList != nullptr)
    (void)_zoxqmSublist_Remove(ss->cm->activeSndList, ss->key, ss);
  destroyTimer(&ss->expireTimerId);
  _zoxqmcmSendSubject_Release(ss);
}

zoxqm_status _zoxqmcm_SendLocked(__zoxqmcmTransport* cm, zoxqmMsg msg) {
  return sendLocked(cm, msg);
}

void _zoxqmcm_DestroyActiveSends(__zoxqmcmTransport* cm) {
  for (_zoxqmcmSendSubject ss : _zoxqmcm_AllSendSubjects(cm)) _zoxqmcmSendSubject_Destroy(ss);
}

void _zoxqmcmPublisher_DestroyAll(__zoxqmcmTransport* cm) { _zoxqmcm_DestroyActiveSends(cm); }

ZOXQM_SEND_PATH zoxqm_status zoxqmcmTransport_Send(zoxqmcmTransport id, zoxqmMsg msg) {
  if (ZOXQM_TRACING()) {
    const char* text = nullptr;
    if (msg != nullptr) (void)zoxqmMsg_ConvertToString(msg, &text);  // NULL prints <NULL>
    _zoxqmTrace_Print(ZOXQM_TRACE_CM, "zoxqmcmTransport_Send(%u, %s)", id, ZOXQM_TRACE_STR(text));
  }
  if (msg == nullptr) return ZOXQM_INVALID_MSG;
  const CmRef cm = lockForSend(id);
  if (!cm) return ZOXQM_INVALID_TRANSPORT;
  return sendLocked(cm.get(), msg);
}

zoxqm_status zoxqmcmTransport_SendReply(zoxqmcmTransport id, zoxqmMsg reply, zoxqmMsg request) {
  ZOXQM_TRACE(ZOXQM_TRACE_CM, "zoxqmcmTransport_SendReply(%u, %p, %p)", id,
              static_cast<void*>(reply), static_cast<void*>(request));
  if (reply == nullptr || request == nullptr) return ZOXQM_INVALID_MSG;
  const CmRef cm(id, true);
  if (!cm) return ZOXQM_INVALID_TRANSPORT;
  const char* to = nullptr;
  zoxqm_status s = zoxqmMsg_GetReplySubject(request, &to);
  if (s != ZOXQM_OK) return s;
  if (to == nullptr) return ZOXQM_INVALID_SUBJECT;
  const std::string target = to;  // the request's bytes may change below
  s = zoxqmMsg_SetSendSubject(reply, target.c_str());
  if (s != ZOXQM_OK) return s;
  zoxqmMsgField nam, tmp;
  if (_zoxqmMsg_GetEnvelopeField(request, "cmnam", &nam) == ZOXQM_OK &&
      nam.type == ZOXQMMSG_TYPE_STRING && nam.data.str != nullptr &&
      _zoxqmMsg_GetEnvelopeField(request, "tmpinbox", &tmp) == ZOXQM_OK &&
      tmp.type == ZOXQMMSG_TYPE_U32 && tmp.data.u32 == 1) {
    // Held for the requester before it registers; refused names and the
    // like simply get no such hold.
    const std::string requester = nam.data.str;
    (void)zoxqmcmTransport_AddListener(id, requester.c_str(), target.c_str());
  }
  return sendLocked(cm.get(), reply);
}

zoxqm_status zoxqmcmTransport_RemoveSendState(zoxqmcmTransport id, const char* subject) {
  ZOXQM_TRACE(ZOXQM_TRACE_CM, "zoxqmcmTransport_RemoveSendState(%u, \"%s\")", id,
              ZOXQM_TRACE_STR(subject));
  zoxqm_u8 wire[ZOXQM_SUBJECT_MAX_LENGTH + 1];
  if (subject == nullptr || _zoxqmSubject_InitFromString(wire, sizeof wire, subject) <= 0 ||
      _zoxqmSubject_HasWildCards(wire))
    return ZOXQM_INVALID_SUBJECT;
  const CmRef cm(id, true);
  if (!cm) return ZOXQM_INVALID_TRANSPORT;
  _zoxqmcmSendSubject ss = nullptr;
  if (_zoxqmcm_GetSendSubject(cm.get(), subject, ZOXQM_FALSE, &ss) != ZOXQM_OK)
    return ZOXQM_NOT_FOUND;
  for (__zoxqmcmSendListener* sl : ss->registeredSet) {
    if (sl->peer->inbox == nullptr) continue;
    const zoxqm_status s =
        _zoxqmcm_SendRegCancel(cm.get(), sl->peer->inbox, ss->wire, sl->peer->isAllowedToRegister);
    if (s != ZOXQM_OK)
      ZOXQM_TRACE(ZOXQM_TRACE_CM, "CAN to \"%s\" not sent: status %u", sl->peer->name,
                  static_cast<unsigned>(s));
  }
  _zoxqmcmSendSubject_Destroy(ss);
  return ZOXQM_OK;
}

zoxqm_status zoxqmcmTransport_ExpireMessages(zoxqmcmTransport id, const char* subject,
                                             zoxqm_u64 seqno) {
  ZOXQM_TRACE(ZOXQM_TRACE_CM, "zoxqmcmTransport_ExpireMessages(%u, \"%s\", %llu)", id,
              ZOXQM_TRACE_STR(subject), static_cast<unsigned long long>(seqno));
  if (seqno == 0 || subject == nullptr) return ZOXQM_INVALID_ARG;
  const CmRef cm(id, true);
  if (!cm || (cm->flags & ZOXQMCM_FLAG_QUEUE) != 0 || cm->activeSndList == nullptr ||
      _zoxqmSublist_Count(cm->activeSndList) == 0)
    return ZOXQM_INVALID_TRANSPORT;
  _zoxqmcmSendSubject ss = nullptr;
  if (_zoxqmcm_GetSendSubject(cm.get(), subject, ZOXQM_FALSE, &ss) != ZOXQM_OK)
    return ZOXQM_INVALID_SUBJECT;
  while (!ss->activeSet.empty() && ss->activeSet.begin()->first <= seqno) {
    const zoxqm_u64 n = ss->activeSet.begin()->first, before = ss->firstUndelivered;
    if (n + 1 > ss->firstUndelivered) ss->firstUndelivered = n + 1;
    if (ss->activeSet.size() == 1) {
      const zoxqm_status s = _zoxqmcmSendSubject_WriteRecord(ss);
      if (s != ZOXQM_OK) {
        ss->firstUndelivered = before;
        armExpiry(ss);
        return s;
      }
    }
    destroySentAt(ss, ss->activeSet.begin(), before);
  }
  zoxqm_status result = ZOXQM_OK;
  for (__zoxqmcmSendListener* sl : ss->registeredSet) {
    const zoxqm_status s = _zoxqmcmSendListener_WriteRecord(sl, ss);
    if (s != ZOXQM_OK) {
      sl->needsWrite = true;
      if (result == ZOXQM_OK) result = s;
    }
  }
  armExpiry(ss);
  return result;
}

zoxqm_status zoxqmcmTransport_ReviewLedger(zoxqmcmTransport id, zoxqmcmReviewCallback callback,
                                           const char* subject, void* closure) {
  ZOXQM_TRACE(ZOXQM_TRACE_CM, "zoxqmcmTransport_ReviewLedger(%u, %p, \"%s\", %p)", id,
              reinterpret_cast<void*>(callback), ZOXQM_TRACE_STR(subject), closure);
  if (subject == nullptr || callback == nullptr) return ZOXQM_INVALID_ARG;
  CmRef cm(id, true);
  if (!cm) return ZOXQM_INVALID_TRANSPORT;
  if ((cm->flags & ZOXQMCM_FLAG_QUEUE) != 0) return ZOXQM_NOT_PERMITTED;
  zoxqm_u8 pattern[ZOXQM_SUBJECT_MAX_LENGTH + 1];
  if (_zoxqmSubject_InitFromString(pattern, sizeof pattern, subject) <= 0)
    return ZOXQM_INVALID_SUBJECT;
  if (cm->activeSndList == nullptr) return ZOXQM_OK;
  std::vector<_zoxqmcmSendSubject> walk;
  if (_zoxqmDpa hits = _zoxqmSublist_Get(cm->activeSndList, pattern); hits != nullptr)
    for (zoxqm_u32 i = 0; i < hits->nU; ++i) {
      auto* ss = static_cast<_zoxqmcmSendSubject>(hits->a[i]);
      _zoxqmcmSendSubject_Retain(ss);
      walk.push_back(ss);
    }
  __zoxqmcmTransport* rec = cm.get();
  zoxqm_status result = ZOXQM_OK;
  size_t i = 0;
  for (; i < walk.size(); ++i) {
    _zoxqmcmSendSubject ss = walk[i];
    if (ss->destroyed) continue;
    zoxqmMsg summary = nullptr;
    if (zoxqmMsg_Create(&summary) != ZOXQM_OK) {
      result = ZOXQM_NO_MEMORY;
      break;
    }
    zoxqm_status s = zoxqmMsg_AddStringEx(summary, "subject", ss->subject, 0);
    if (s == ZOXQM_OK)
      s = zoxqmMsg_AddU32Ex(summary, "total_msgs", static_cast<zoxqm_u32>(ss->activeSet.size()), 0);
    if (s == ZOXQM_OK) s = zoxqmMsg_AddU64Ex(summary, "total_size", ss->activeBytes, 0);
    if (s == ZOXQM_OK) s = zoxqmMsg_AddU64Ex(summary, "seqno_last_sent", ss->seqno - 1, 0);
    for (__zoxqmcmSendListener* sl : ss->registeredSet) {
      zoxqmMsg sub = nullptr;
      if (s == ZOXQM_OK) s = zoxqmMsg_Create(&sub);
      if (s == ZOXQM_OK) s = zoxqmMsg_AddStringEx(sub, "name", sl->peer->name, 0);
      if (s == ZOXQM_OK) s = zoxqmMsg_AddU64Ex(sub, "last_confirmed", sl->seqno, 0);
      if (s == ZOXQM_OK) s = zoxqmMsg_AddMsgEx(summary, "listener", sub, 0);
      if (sub != nullptr) zoxqmMsg_Destroy(sub);
    }
    if (s != ZOXQM_OK) {
      zoxqmMsg_Destroy(summary);
      result = ZOXQM_NO_MEMORY;
      break;
    }
    const std::string text = ss->subject;
    _zoxqmObjectId_Unlock(rec);
    void* stop = callback(id, text.c_str(), summary, closure);
    _zoxqmObjectId_Lock(rec);
    zoxqmMsg_Destroy(summary);
    if (_zoxqmObjectId_IsInvalid(rec)) {
      result = ZOXQM_INVALID_TRANSPORT;
      break;
    }
    if (stop != nullptr) break;
  }
  for (_zoxqmcmSendSubject ss : walk) _zoxqmcmSendSubject_Release(ss);
  return result;
}

}  // extern "C"
