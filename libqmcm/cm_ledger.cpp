// The ledger's writers: one record per object, updated in place once it
// has an id, and the flush, truncation, synchronisation and close around
// them. The restore lives in cm_ledger_restore.cpp.
#include "libqmcm/cm_ledger.h"

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "libqm/msg/handler.h"
#include "libqm/msg/msg.h"
#include "libqm/platform/derror.h"
#include "libqm/trace.h"
#include "libqmcm/cm_listener.h"
#include "libqmcm/cm_peer.h"
#include "libqmcm/cm_proto.h"
#include "libqmcm/cm_sender.h"

namespace {

bool open(const __zoxqmcmTransport* cm) {
  return cm != nullptr && (cm->flags & ZOXQMCM_FLAG_LEDGER) != 0 && cm->ledger != nullptr;
}

// A message that is destroyed with its scope.
struct Record {
  zoxqmMsg m = nullptr;
  Record() {
    if (zoxqmMsg_Create(&m) != ZOXQM_OK) m = nullptr;
  }
  ~Record() {
    if (m != nullptr) zoxqmMsg_Destroy(m);
  }
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;
};

// Writes a record's bytes: an update when the object has an id, else an
// append that gives it one.
ZOXQM_SEND_PATH zoxqm_status putBytes(__zoxqmcmTransport* cm, zoxqm_u64* id, const void* bytes,
                                      zoxqm_u32 size, zoxqm_u32 type) {
  zoxqm_status s = ZOXQM_OK;
  if (*id != 0) {
    s = _zoxqmDr_Update(cm->ledger, *id, bytes, size);
    if (s != ZOXQM_INVALID_ARG) return s;
    *id = 0;  // the record went (a restore's duplicate): write it anew
  }
  zoxqm_u64 fresh = 0;
  s = _zoxqmDr_Append(cm->ledger, &fresh, bytes, size, type);
  if (s == ZOXQM_OK) *id = fresh;
  return s;
}

zoxqm_status put(__zoxqmcmTransport* cm, zoxqm_u64* id, zoxqmMsg m, zoxqm_u32 type) {
  const void* bytes = nullptr;
  zoxqm_u32 size = 0;
  zoxqm_status s = zoxqmMsg_GetAsBytes(m, &bytes);
  if (s == ZOXQM_OK) s = zoxqmMsg_GetByteSize(m, &size);
  if (s != ZOXQM_OK) return ZOXQM_NO_MEMORY;
  return putBytes(cm, id, bytes, size, type);
}

// "expir" as a DATETIME field in wire form (the name's length, the name
// and its NUL, the type, then the value as the message layer encodes it):
// the field a stored message's record adds after the message's own.
constexpr char kExpirName[] = "expir";
constexpr zoxqm_u32 kExpirNameBytes = sizeof kExpirName;           // with the NUL
constexpr zoxqm_u32 kExpirFieldMax = 1 + kExpirNameBytes + 1 + 9;  // size byte and 8

zoxqm_u32 encodeExpir(zoxqm_u8* out, zoxqm_i64 sec) {
  out[0] = static_cast<zoxqm_u8>(kExpirNameBytes);
  memcpy(out + 1, kExpirName, kExpirNameBytes);
  out[1 + kExpirNameBytes] = ZOXQMMSG_TYPE_DATETIME;
  zoxqmMsgField f{};
  f.type = ZOXQMMSG_TYPE_DATETIME;
  f.size = sizeof(zoxqmMsgDateTime);
  f.data.date.sec = sec;
  zoxqm_u8* cursor = out + 2 + kExpirNameBytes;
  if (_zoxqmHandler_EncodeDateTime(&cursor, kExpirFieldMax - (2 + kExpirNameBytes), &f) != ZOXQM_OK)
    return 0;
  return static_cast<zoxqm_u32>(cursor - out);
}

zoxqm_status addSubject(zoxqmMsg m, const char* name, const zoxqm_u8* wire) {
  return zoxqmMsg_AddSubjectEx(m, name, wire, 0);
}

// Failures of writes that the caller cannot undo are logged once per
// record type and transport, and kept due for the next flush.
void noteFailure(__zoxqmcmTransport* cm, zoxqm_u32 type, zoxqm_status s) {
  if (s == ZOXQM_OK) return;
  const zoxqm_u32 bit = 1u << (type & 31u);
  if ((cm->ledgerFailuresLogged & bit) == 0) {
    cm->ledgerFailuresLogged |= bit;
    _zoxqm_derror("certified transport \"%s\": ledger %s: record of type %u not written: status %u",
                  cm->cmName, cm->ledgerName, type, static_cast<unsigned>(s));
  }
  ZOXQM_TRACE(ZOXQM_TRACE_CM, "\"%s\": ledger record of type %u not written: status %u", cm->cmName,
              type, static_cast<unsigned>(s));
}

// Records a truncation may move down to free the tail of the file: the
// few written last, which otherwise hold a tail of free space in place.
constexpr zoxqm_u32 kCompactMoves = 64;

void truncTick(zoxqmEvent event, zoxqmMsg, void* closure);

zoxqm_f64 truncInterval() { return _zoxqmcm_Period(300 + static_cast<zoxqm_f64>(random() % 100)); }

void truncTick(zoxqmEvent event, zoxqmMsg, void* closure) {
  auto* cm = static_cast<__zoxqmcmTransport*>(closure);
  _zoxqmObjectId_Lock(cm);
  if (!_zoxqmObjectId_IsInvalid(cm) && cm->truncId == event) {
    (void)zoxqmEvent_ResetTimerInterval(event, truncInterval());  // a gone timer: nothing to do
    if (open(cm)) {
      const zoxqm_status s = _zoxqmDr_TruncateCompact(cm->ledger, kCompactMoves);
      if (s != ZOXQM_OK)
        ZOXQM_TRACE(ZOXQM_TRACE_CM, "\"%s\": ledger truncation: status %u", cm->cmName,
                    static_cast<unsigned>(s));
    }
  }
  _zoxqmObjectId_Unlock(cm);
}

void closeLedger(__zoxqmcmTransport* cm) {
  _zoxqmDr dr = cm->ledger;
  cm->ledger = nullptr;
  cm->flags &= ~ZOXQMCM_FLAG_LEDGER;
  cm->hadLedger = ZOXQM_TRUE;
  const zoxqm_status s = _zoxqmDr_Close(dr);
  if (s != ZOXQM_OK)
    _zoxqm_derror("certified transport \"%s\": ledger %s not closed cleanly: status %u", cm->cmName,
                  cm->ledgerName, static_cast<unsigned>(s));
}

std::vector<__zoxqmcmPeer*> allPeers(__zoxqmcmTransport* cm) {
  std::vector<__zoxqmcmPeer*> out;
  if (cm->peers == nullptr) return out;
  const char* key = nullptr;
  void* v = nullptr;
  _zoxqmStringHash_ResetIterator(cm->peers);
  while (_zoxqmStringHash_Next(cm->peers, &key, &v)) out.push_back(static_cast<__zoxqmcmPeer*>(v));
  return out;
}

}  // namespace

extern "C" {

zoxqm_status _zoxqmcm_WriteHeaderRecord(__zoxqmcmTransport* cm) {
  if (!open(cm)) return ZOXQM_OK;
  Record r;
  if (r.m == nullptr) return ZOXQM_NO_MEMORY;
  zoxqm_status s = zoxqmMsg_AddU32Ex(r.m, "magic", ZOXQMCM_LEDGER_MAGIC, 0);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddStringEx(r.m, "sname", cm->cmName, 0);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddU32Ex(r.m, "creat", cm->creation, 0);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddU32Ex(r.m, "incar", cm->incarnation, 0);
  if (s != ZOXQM_OK) return ZOXQM_NO_MEMORY;
  s = put(cm, &cm->ledgerId, r.m, ZOXQMCM_LEDGER_HEADER);
  if (s == ZOXQM_OK) s = _zoxqmDr_Synchronize(cm->ledger);
  return s;
}

zoxqm_status _zoxqmcmPeer_WriteRecord(_zoxqmcmPeer peer) {
  if (peer == nullptr) return ZOXQM_INVALID_ARG;
  __zoxqmcmTransport* cm = peer->cm;
  if (!open(cm)) return ZOXQM_OK;
  Record r;
  if (r.m == nullptr) return ZOXQM_NO_MEMORY;
  zoxqm_status s = zoxqmMsg_AddStringEx(r.m, "psname", peer->name, 0);
  if (s == ZOXQM_OK && peer->inbox != nullptr)
    s = zoxqmMsg_AddStringEx(r.m, "paddr", peer->inbox, 0);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddBoolEx(r.m, "pcontact", peer->contactEstablished, 0);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddBoolEx(r.m, "pinvite", peer->sendInvitationOnConnect, 0);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddU32Ex(r.m, "creat", peer->creation, 0);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddU32Ex(r.m, "incar", peer->incarnation, 0);
  // Refusals, only when they hold: a ledger without them reads as allowed.
  if (s == ZOXQM_OK && !peer->isAllowedToRegister)
    s = zoxqmMsg_AddBoolEx(r.m, "palwd", ZOXQM_FALSE, 0);
  if (s == ZOXQM_OK && !peer->willAllowRegistration)
    s = zoxqmMsg_AddBoolEx(r.m, "pwill", ZOXQM_FALSE, 0);
  if (s != ZOXQM_OK) return ZOXQM_NO_MEMORY;
  return put(cm, &peer->ledgerId, r.m, ZOXQMCM_LEDGER_PEER);
}

zoxqm_status _zoxqmcmSendSubject_WriteRecord(__zoxqmcmSendSubject* ss) {
  if (ss == nullptr || !_zoxqmSubject_IsValidSubject(ss->key)) return ZOXQM_INVALID_ARG;
  __zoxqmcmTransport* cm = ss->cm;
  if (!open(cm) || ss == cm->raSendSubject) return ZOXQM_OK;
  Record r;
  if (r.m == nullptr) return ZOXQM_NO_MEMORY;
  zoxqm_status s = addSubject(r.m, "subject", ss->key);
  if (s == ZOXQM_OK) s = _zoxqmcm_AddSeqno(r.m, "nextsn", ss->seqno);
  if (s == ZOXQM_OK) s = _zoxqmcm_AddSeqno(r.m, "seqno_begin", ss->firstUndelivered);
  if (s != ZOXQM_OK) return ZOXQM_NO_MEMORY;
  s = put(cm, &ss->ledgerId, r.m, ZOXQMCM_LEDGER_SEND_SUBJECT);
  if (s == ZOXQM_OK) ss->needsWrite = false;
  return s;
}

zoxqm_status _zoxqmcmSendListener_WriteRecord(__zoxqmcmSendListener* sl, __zoxqmcmSendSubject* ss) {
  if (sl == nullptr || ss == nullptr) return ZOXQM_INVALID_ARG;
  __zoxqmcmTransport* cm = ss->cm;
  if (!open(cm) || ss == cm->raSendSubject || sl == ss->raListener || sl->peer == cm->ra)
    return ZOXQM_OK;
  Record r;
  if (r.m == nullptr) return ZOXQM_NO_MEMORY;
  zoxqm_status s = zoxqmMsg_AddStringEx(r.m, "subnam", sl->peer->name, 0);
  if (s == ZOXQM_OK) s = addSubject(r.m, "subject", ss->key);
  if (s == ZOXQM_OK) s = _zoxqmcm_AddSeqno(r.m, "lastsn", sl->seqno);
  if (s != ZOXQM_OK) return ZOXQM_NO_MEMORY;
  s = put(cm, &sl->ledgerId, r.m, ZOXQMCM_LEDGER_SEND_LISTENER);
  if (s == ZOXQM_OK) sl->needsWrite = false;
  return s;
}

ZOXQM_SEND_PATH zoxqm_status _zoxqmcmSentMsg_WriteRecord(__zoxqmcmSentMsg* sent) {
  if (sent == nullptr || sent->ss == nullptr || !_zoxqmcmSentMsg_HasCopy(sent))
    return ZOXQM_INVALID_ARG;
  __zoxqmcmTransport* cm = sent->ss->cm;
  if (!open(cm) || sent->ss == cm->raSendSubject) return ZOXQM_OK;
  // The envelope view of the stored copy (a record's, or the copied bytes
  // as they are) with its expiry added as the last field, laid out here in one
  // buffer: the record of every certified send that waits for a listener,
  // so no message is built for it.
  const void* bytes = nullptr;
  zoxqm_u32 size = 0;
  if (sent->msg != nullptr) {
    if (zoxqmMsg_GetAsEnvelopeBytes(sent->msg, &bytes) != ZOXQM_OK) bytes = nullptr;
  } else {
    bytes = sent->copy;
  }
  if (bytes == nullptr) return ZOXQM_NO_MEMORY;
  const auto* env = static_cast<const zoxqm_u8*>(bytes);
  size = (zoxqm_u32{env[0]} << 24) | (zoxqm_u32{env[1]} << 16) | (zoxqm_u32{env[2]} << 8) | env[3];
  zoxqm_u8 field[kExpirFieldMax];
  const zoxqm_u32 fieldLen = encodeExpir(field, static_cast<zoxqm_i64>(sent->expiration));
  if (size < ZOXQMMSG_HEADER_SIZE || fieldLen == 0 || size > 0xFFFFFFFFu - fieldLen)
    return ZOXQM_NO_MEMORY;
  const zoxqm_u32 total = size + fieldLen;
  zoxqm_u8 onStack[2048];
  zoxqm_u8* rec = total <= sizeof onStack ? onStack : static_cast<zoxqm_u8*>(malloc(total));
  if (rec == nullptr) return ZOXQM_NO_MEMORY;
  memcpy(rec, env, size);
  memcpy(rec + size, field, fieldLen);
  rec[0] = static_cast<zoxqm_u8>(total >> 24);
  rec[1] = static_cast<zoxqm_u8>(total >> 16);
  rec[2] = static_cast<zoxqm_u8>(total >> 8);
  rec[3] = static_cast<zoxqm_u8>(total);
  const zoxqm_status s = putBytes(cm, &sent->ledgerId, rec, total, ZOXQMCM_LEDGER_STORED_MSG);
  if (rec != onStack) free(rec);
  return s;
}

void _zoxqmcmSentMsg_ForgetRecord(__zoxqmcmSentMsg* sent) {
  if (sent == nullptr || sent->ledgerId == 0 || sent->ss == nullptr) return;
  __zoxqmcmTransport* cm = sent->ss->cm;
  if (open(cm)) (void)_zoxqmDr_LazyDelete(cm->ledger, sent->ledgerId);  // unknown: gone already
  sent->ledgerId = 0;
}

zoxqm_status _zoxqmcmPub_WriteRecord(__zoxqmcmPub* pub) {
  if (pub == nullptr || pub->sub == nullptr) return ZOXQM_INVALID_ARG;
  __zoxqmcmTransport* cm = pub->sub->cm;
  if (!open(cm)) return ZOXQM_OK;
  Record r;
  if (r.m == nullptr) return ZOXQM_NO_MEMORY;
  zoxqm_status s = zoxqmMsg_AddStringEx(r.m, "pubnam", pub->name, 0);
  if (s == ZOXQM_OK) s = addSubject(r.m, "subject", pub->sub->subject);
  if (s == ZOXQM_OK) s = _zoxqmcm_AddSeqno(r.m, "lastsn", pub->ackSeqno);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddU32Ex(r.m, "creat", pub->creation, 0);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddU32Ex(r.m, "incar", pub->incarnation, 0);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddI32Ex(r.m, "pubupd", pub->updateTime, 0);
  if (s == ZOXQM_OK) {
    std::vector<zoxqm_u64> above;
    for (auto it = pub->ackMap.upper_bound(pub->ackSeqno); it != pub->ackMap.end(); ++it)
      above.push_back(*it);
    if (!above.empty())
      s = zoxqmMsg_AddU64ArrayEx(r.m, "ackmap", above.data(), static_cast<zoxqm_u32>(above.size()),
                                 0);
  }
  if (s != ZOXQM_OK) return ZOXQM_NO_MEMORY;
  return put(cm, &pub->ledgerId, r.m, ZOXQMCM_LEDGER_PUBLISHER);
}

void _zoxqmcmLedger_Delete(__zoxqmcmTransport* cm, zoxqm_u64* id) {
  if (id == nullptr || *id == 0) return;
  if (open(cm)) {
    const zoxqm_status s = _zoxqmDr_Delete(cm->ledger, *id);
    if (s != ZOXQM_OK && s != ZOXQM_INVALID_ARG) {
      // Kept in the file: a restart finds the object again, which is the
      // safe side of a failed delete.
      zoxqm_u32 type = 0;
      (void)_zoxqmDr_DescribeId(cm->ledger, *id, nullptr, &type);
      noteFailure(cm, type, s);
    }
  }
  *id = 0;
}

void _zoxqmcmLedger_NoteFailure(__zoxqmcmTransport* cm, zoxqm_u32 type, zoxqm_status s) {
  if (cm != nullptr) noteFailure(cm, type, s);
}

void _zoxqmcmLedger_DeletePeer(__zoxqmcmTransport* cm, struct __zoxqmcmPeer* peer) {
  if (cm == nullptr || peer == nullptr) return;
  _zoxqmcmLedger_Delete(cm, &peer->ledgerId);
}

zoxqm_status _zoxqmcmLedger_Sync(__zoxqmcmTransport* cm) {
  if (cm == nullptr) return ZOXQM_INVALID_ARG;
  if (!open(cm)) return ZOXQM_OK;
  return _zoxqmDr_Synchronize(cm->ledger);
}

void _zoxqmcm_FlushPeriodic(__zoxqmcmTransport* cm) {
  if (!open(cm)) return;
  for (_zoxqmcmSendSubject ss : _zoxqmcm_AllSendSubjects(cm)) {
    for (__zoxqmcmSendListener* sl : ss->registeredSet)
      if (sl->needsWrite)
        noteFailure(cm, ZOXQMCM_LEDGER_SEND_LISTENER, _zoxqmcmSendListener_WriteRecord(sl, ss));
    if (ss->needsWrite)
      noteFailure(cm, ZOXQMCM_LEDGER_SEND_SUBJECT, _zoxqmcmSendSubject_WriteRecord(ss));
  }
}

void _zoxqmcmLedger_RewriteAll(__zoxqmcmTransport* cm) {
  if (!open(cm)) return;
  if (cm->truncId == 0 && cm->cmQueue != 0 &&
      zoxqmEvent_CreateTimer(&cm->truncId, cm->cmQueue, truncTick, truncInterval(), cm) != ZOXQM_OK)
    cm->truncId = 0;
  // Each rewritten record goes to the lowest free space, so the records
  // gather at the front and the truncation below cuts what the last run
  // left behind them (with a best fit a small record could land in the
  // tail and hold the whole file at its old size).
  (void)_zoxqmDr_SetPlaceLow(cm->ledger, ZOXQM_TRUE);  // an open store: always OK
  noteFailure(cm, ZOXQMCM_LEDGER_HEADER, _zoxqmcm_WriteHeaderRecord(cm));
  for (__zoxqmcmPeer* p : allPeers(cm))
    noteFailure(cm, ZOXQMCM_LEDGER_PEER, _zoxqmcmPeer_WriteRecord(p));
  for (_zoxqmcmSendSubject ss : _zoxqmcm_AllSendSubjects(cm)) {
    noteFailure(cm, ZOXQMCM_LEDGER_SEND_SUBJECT, _zoxqmcmSendSubject_WriteRecord(ss));
    for (__zoxqmcmSendListener* sl : ss->registeredSet)
      noteFailure(cm, ZOXQMCM_LEDGER_SEND_LISTENER, _zoxqmcmSendListener_WriteRecord(sl, ss));
  }
  for (_zoxqmcmSub sub : _zoxqmcmSub_All(cm))
    for (_zoxqmcmPub pub : sub->cpSet)
      noteFailure(cm, ZOXQMCM_LEDGER_PUBLISHER, _zoxqmcmPub_WriteRecord(pub));
  (void)_zoxqmDr_SetPlaceLow(cm->ledger, ZOXQM_FALSE);
  // Stored messages are not rewritten: those that lie highest move down.
  const zoxqm_status s = _zoxqmDr_TruncateCompact(cm->ledger, kCompactMoves);
  if (s != ZOXQM_OK)
    ZOXQM_TRACE(ZOXQM_TRACE_CM, "\"%s\": ledger truncation: status %u", cm->cmName,
                static_cast<unsigned>(s));
}

void _zoxqmcmLedger_Close(__zoxqmcmTransport* cm) {
  if (!open(cm)) return;
  _zoxqmcm_FlushPeriodic(cm);
  closeLedger(cm);
}

void _zoxqmcmLedger_Teardown(__zoxqmcmTransport* cm) {
  if (!open(cm)) return;
  _zoxqmcm_FlushPeriodic(cm);
  for (__zoxqmcmPeer* p : allPeers(cm))
    if (p->ledgerId != 0 && __atomic_load_n(&p->references, __ATOMIC_ACQUIRE) <= 1 &&
        p->isAllowedToRegister && p->willAllowRegistration)
      _zoxqmcmLedger_Delete(cm, &p->ledgerId);
  closeLedger(cm);
}

}  // extern "C"
