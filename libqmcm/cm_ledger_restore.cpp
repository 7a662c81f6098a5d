// The restore of a certified transport from its ledger: four scans of the
// record file with the ledger flag off, so that nothing is written while
// the state is rebuilt. The file is input from the last run (or from
// anyone who could write it): every record is checked for its size and
// fields, and one that does not hold up is skipped, never trusted.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "libqm/msg/msg.h"
#include "libqm/platform/derror.h"
#include "libqm/trace.h"
#include "libqmcm/cm_ledger.h"
#include "libqmcm/cm_listener.h"
#include "libqmcm/cm_peer.h"
#include "libqmcm/cm_proto.h"
#include "libqmcm/cm_sender.h"

namespace {

// The longest certified name a header may carry.
constexpr size_t kNameMax = 255;

struct Restore {
  __zoxqmcmTransport* cm = nullptr;
  std::vector<zoxqm_u8> buf = std::vector<zoxqm_u8>(510);
  zoxqm_status failure = ZOXQM_OK;
  bool notEmpty = false;
  bool header = false;
  zoxqm_u32 magic = 0, creation = 0, incarnation = 0;
  std::string name;
  zoxqm_u64 headerId = 0;
  std::vector<zoxqm_u64> stale;  // the older of two records of one object
};

// The record's message, or NULL when the record is unreadable, fails its
// checks or holds a message larger than itself.
zoxqmMsg load(Restore& r, _zoxqmDr dr, zoxqm_u64 id, zoxqm_u32 size) {
  if (size < 8) return nullptr;
  if (r.buf.size() < size) r.buf.resize(size);
  if (_zoxqmDr_Get(dr, id, r.buf.data(), size) != ZOXQM_OK) return nullptr;
  const zoxqm_u8* b = r.buf.data();
  const zoxqm_u32 length = (static_cast<zoxqm_u32>(b[0]) << 24) |
                           (static_cast<zoxqm_u32>(b[1]) << 16) |
                           (static_cast<zoxqm_u32>(b[2]) << 8) | b[3];
  if (length < 8 || length > size) return nullptr;
  zoxqmMsg m = nullptr;
  if (zoxqmMsg_CreateFromBytes(&m, b) != ZOXQM_OK) return nullptr;
  zoxqm_u32 count = 0;
  if (zoxqmMsg_GetNumFields(m, &count) != ZOXQM_OK) {  // the fields do not decode
    zoxqmMsg_Destroy(m);
    return nullptr;
  }
  return m;
}

struct Loaded {
  zoxqmMsg m;
  explicit Loaded(zoxqmMsg msg) : m(msg) {}
  ~Loaded() {
    if (m != nullptr) zoxqmMsg_Destroy(m);
  }
  Loaded(const Loaded&) = delete;
  Loaded& operator=(const Loaded&) = delete;
};

bool getU32(zoxqmMsg m, const char* name, zoxqm_u32* out) {
  zoxqmMsgField f;
  if (zoxqmMsg_GetFieldEx(m, name, &f, 0) != ZOXQM_OK || f.type != ZOXQMMSG_TYPE_U32) return false;
  *out = f.data.u32;
  return true;
}

const char* getString(zoxqmMsg m, const char* name) {
  zoxqmMsgField f;
  if (zoxqmMsg_GetFieldEx(m, name, &f, 0) != ZOXQM_OK || f.type != ZOXQMMSG_TYPE_STRING)
    return nullptr;
  return f.data.str;
}

// An optional BOOL: the default when absent, false for another type.
bool getBool(zoxqmMsg m, const char* name, bool fallback, bool* out) {
  zoxqmMsgField f;
  *out = fallback;
  if (zoxqmMsg_GetFieldEx(m, name, &f, 0) != ZOXQM_OK) return true;
  if (f.type != ZOXQMMSG_TYPE_BOOL) return false;
  *out = f.data.boolean != ZOXQM_FALSE;
  return true;
}

// Of two records of one object, the one with the higher id wins: true when
// `id` is it (the loser is deleted once the restore succeeded).
bool newer(Restore& r, zoxqm_u64* current, zoxqm_u64 id) {
  if (*current == 0) {
    *current = id;
    return true;
  }
  if (id < *current) {
    r.stale.push_back(id);
    return false;
  }
  r.stale.push_back(*current);
  *current = id;
  return true;
}

void* scanHeader(_zoxqmDr dr, zoxqm_u64 id, zoxqm_u32 size, zoxqm_u32 type, void* closure) {
  auto& r = *static_cast<Restore*>(closure);
  r.notEmpty = true;
  if (type != ZOXQMCM_LEDGER_HEADER) return nullptr;
  Loaded l(load(r, dr, id, size));
  if (l.m == nullptr) return nullptr;  // a broken copy: the file has no usable header
  r.header = true;
  r.headerId = id;
  (void)getU32(l.m, "magic", &r.magic);
  (void)getU32(l.m, "creat", &r.creation);
  (void)getU32(l.m, "incar", &r.incarnation);
  const char* sname = getString(l.m, "sname");
  if (sname != nullptr && strlen(sname) <= kNameMax) r.name = sname;
  return &r;
}

void restorePeer(Restore& r, zoxqmMsg m, zoxqm_u64 id) {
  __zoxqmcmTransport* cm = r.cm;
  const char* name = getString(m, "psname");
  const char* addr = getString(m, "paddr");
  zoxqm_u32 creat = 0, incar = 0;
  bool contact = false, invite = false, allowed = true, will = true;
  if (name == nullptr || !_zoxqmcm_IsValidName(name) || strcmp(name, cm->cmName) == 0 ||
      !getBool(m, "pcontact", false, &contact) || !getBool(m, "pinvite", false, &invite) ||
      !getBool(m, "palwd", true, &allowed) || !getBool(m, "pwill", true, &will))
    return;
  (void)getU32(m, "creat", &creat);
  (void)getU32(m, "incar", &incar);
  _zoxqmcmPeer peer = _zoxqmcmPeer_FindByName(cm, name);
  if (peer != nullptr && !newer(r, &peer->ledgerId, id)) return;
  if (peer == nullptr) {
    const zoxqm_status s = _zoxqmcmPeer_UpdateByName(cm, name, addr, nullptr, &peer);
    if (s == ZOXQM_NO_MEMORY) r.failure = s;
    if (s != ZOXQM_OK) return;
    peer->ledgerId = id;
  }
  peer->contactEstablished = contact ? ZOXQM_TRUE : ZOXQM_FALSE;
  peer->sendInvitationOnConnect = invite ? ZOXQM_TRUE : ZOXQM_FALSE;
  peer->isAllowedToRegister = allowed ? ZOXQM_TRUE : ZOXQM_FALSE;
  peer->willAllowRegistration = will ? ZOXQM_TRUE : ZOXQM_FALSE;
  peer->creation = creat;
  peer->incarnation = incar;
}

void restoreSendSubject(Restore& r, zoxqmMsg m, zoxqm_u64 id) {
  zoxqm_u8 wire[ZOXQM_SUBJECT_MAX_LENGTH + 1];
  char text[ZOXQM_SUBJECT_MAX_LENGTH + 1];
  zoxqm_u64 next = 0, begin = 0;
  if (!_zoxqmcm_BodySubject(m, "subject", wire) ||
      _zoxqmcm_GetSeqno(m, "nextsn", &next) != ZOXQM_OK ||
      _zoxqmcm_GetSeqno(m, "seqno_begin", &begin) != ZOXQM_OK || next == 0 ||
      _zoxqmSubject_ToString(text, sizeof text, wire) == nullptr)
    return;
  _zoxqmcmSendSubject ss = nullptr;
  const zoxqm_status s = _zoxqmcm_GetSendSubject(r.cm, text, ZOXQM_TRUE, &ss);
  if (s == ZOXQM_NO_MEMORY) r.failure = s;
  if (s != ZOXQM_OK || !newer(r, &ss->ledgerId, id)) return;
  ss->seqno = next;
  ss->firstUndelivered = begin;
}

void restoreStoredMsg(Restore& r, zoxqmMsg m, zoxqm_u64 id) {
  zoxqm_u8 wire[ZOXQM_SUBJECT_MAX_LENGTH + 1];
  zoxqm_u64 seqno = 0;
  zoxqmMsgField expir;
  if (zoxqmMsg_GetFieldEx(m, "expir", &expir, 0) != ZOXQM_OK ||
      expir.type != ZOXQMMSG_TYPE_DATETIME || _zoxqmcm_GetSeqno(m, "seql", &seqno) != ZOXQM_OK ||
      seqno == 0 || !_zoxqmcm_BodySubject(m, "sub", wire))
    return;
  const zoxqm_i64 expiresAt = expir.data.date.sec;
  _zoxqmcmSendSubject ss = _zoxqmcm_FindSendSubjectWire(r.cm, wire);
  if (ss == nullptr) return;
  auto found = ss->activeSet.find(seqno);
  if (found != ss->activeSet.end()) {
    if (!newer(r, &found->second.ledgerId, id)) return;
    ss->activeBytes -= found->second.msgSize;
    _zoxqmcmReleaseLater::release(r.cm, &found->second);
    ss->activeSet.erase(found);
    // Right at once: a send after a restore that goes no further puts its
    // number after the last one held by these.
    ss->firstOutstanding = ss->activeSet.empty() ? 0 : ss->activeSet.begin()->first;
    ss->lastOutstanding = ss->activeSet.empty() ? 0 : ss->activeSet.rbegin()->first;
  }
  // The stored copy as a send made it: the data view of the envelope. Its
  // return address is this run's inbox: the last run's is gone, and a
  // listener would take the old one for a move.
  zoxqm_u8 inbox[ZOXQM_SUBJECT_MAX_LENGTH + 1];
  if (zoxqmMsg_RemoveFieldEx(m, "expir", 0) != ZOXQM_OK ||
      _zoxqmSubject_InitFromString(inbox, sizeof inbox, r.cm->inbox) <= 0)
    return;
  (void)zoxqmMsg_RemoveFieldEx(m, "cmret", 0);  // absent is fine
  if (zoxqmMsg_AddSubjectEx(m, "cmret", inbox, 0) != ZOXQM_OK) return;
  const void* bytes = nullptr;
  zoxqmMsg copy = nullptr;
  if (zoxqmMsg_GetAsBytes(m, &bytes) != ZOXQM_OK ||
      zoxqmMsg_CreateFromBytes(&copy, bytes) != ZOXQM_OK)
    return;
  zoxqm_u32 size = 0;
  if (_zoxqmMsg_ConvertEnvelopeToData(copy) != ZOXQM_OK ||
      zoxqmMsg_GetByteSize(copy, &size) != ZOXQM_OK) {
    zoxqmMsg_Destroy(copy);
    return;
  }
  _zoxqmMsg_ClearEnvelopeCheck(copy);
  __zoxqmcmSentMsg& sent = ss->activeSet[seqno];
  sent.ss = ss;
  sent.seqno = seqno;
  sent.msg = copy;
  sent.msgSize = size;
  sent.acksPending = 0;
  sent.expiration = expiresAt > 0 ? static_cast<zoxqm_f64>(expiresAt) : 0;
  sent.ledgerId = id;
  ss->activeBytes += size;
  ss->firstOutstanding = ss->activeSet.begin()->first;
  ss->lastOutstanding = ss->activeSet.rbegin()->first;
  if (ss->seqno <= seqno) ss->seqno = seqno + 1;
}

void restoreSendListener(Restore& r, zoxqmMsg m, zoxqm_u64 id) {
  zoxqm_u8 wire[ZOXQM_SUBJECT_MAX_LENGTH + 1];
  zoxqm_u64 last = 0;
  const char* name = getString(m, "subnam");
  if (name == nullptr || !_zoxqmcm_IsValidName(name) || !_zoxqmcm_BodySubject(m, "subject", wire) ||
      _zoxqmcm_GetSeqno(m, "lastsn", &last) != ZOXQM_OK)
    return;
  _zoxqmcmSendSubject ss = _zoxqmcm_FindSendSubjectWire(r.cm, wire);
  if (ss == nullptr) return;
  __zoxqmcmSendListener* sl = _zoxqmcmSendSubject_FindSendListener(ss, name);
  if (sl != nullptr && !newer(r, &sl->ledgerId, id)) return;
  if (sl == nullptr) {
    const zoxqm_status s = _zoxqmcmSendListener_Create(ss, name, nullptr, &sl);
    if (s == ZOXQM_NO_MEMORY) r.failure = s;
    if (s != ZOXQM_OK) return;
    sl->ledgerId = id;
  }
  sl->seqno = sl->lastReviewSeqno = last;
  sl->resuming = last != 0;
}

// The "ackmap" entries above `last`, of either width.
bool readAckMap(zoxqmMsg m, zoxqm_u64 last, std::set<zoxqm_u64>* out) {
  zoxqmMsgField f;
  if (zoxqmMsg_GetFieldEx(m, "ackmap", &f, 0) != ZOXQM_OK) return true;
  if (f.type == ZOXQMMSG_TYPE_U64ARRAY) {
    const zoxqm_u64* a = nullptr;
    zoxqm_u32 n = 0;
    if (zoxqmMsg_GetU64ArrayEx(m, "ackmap", &a, &n, 0) != ZOXQM_OK) return false;
    for (zoxqm_u32 i = 0; i < n; ++i)
      if (a[i] > last) out->insert(a[i]);
    return true;
  }
  if (f.type == ZOXQMMSG_TYPE_U32ARRAY) {
    const zoxqm_u32* a = nullptr;
    zoxqm_u32 n = 0;
    if (zoxqmMsg_GetU32ArrayEx(m, "ackmap", &a, &n, 0) != ZOXQM_OK) return false;
    for (zoxqm_u32 i = 0; i < n; ++i)
      if (a[i] > last) out->insert(a[i]);
    return true;
  }
  return false;
}

void restorePublisher(Restore& r, zoxqmMsg m, zoxqm_u64 id) {
  __zoxqmcmTransport* cm = r.cm;
  zoxqm_u8 wire[ZOXQM_SUBJECT_MAX_LENGTH + 1];
  zoxqm_u64 last = 0;
  zoxqm_u32 creat = 0, incar = 0;
  zoxqmMsgField upd;
  const char* name = getString(m, "pubnam");
  if (name == nullptr || !_zoxqmcm_IsValidName(name) || !_zoxqmcm_BodySubject(m, "subject", wire) ||
      _zoxqmSubject_HasWildCards(wire) || _zoxqmcm_GetSeqno(m, "lastsn", &last) != ZOXQM_OK ||
      !getU32(m, "creat", &creat) || !getU32(m, "incar", &incar) ||
      zoxqmMsg_GetFieldEx(m, "pubupd", &upd, 0) != ZOXQM_OK || upd.type != ZOXQMMSG_TYPE_I32)
    return;
  std::set<zoxqm_u64> acks;
  if (!readAckMap(m, last, &acks)) return;
  _zoxqmcmSub sub = _zoxqmcm_FindSubscription(cm, wire);
  if (sub == nullptr) {
    sub = _zoxqmcmSub_Create(cm, 0, nullptr, nullptr, wire);
    if (sub == nullptr) {
      r.failure = ZOXQM_NO_MEMORY;
      return;
    }
    sub->listenPending = true;
    if (!_zoxqmSublist_Insert(cm->activeSubList, sub->subject, sub)) {
      _zoxqmcmSub_Destroy(sub);
      return;
    }
    sub->listed = true;
  }
  _zoxqmcmPub pub = _zoxqmcmSub_FindPublisher(sub, name);
  if (pub != nullptr && !newer(r, &pub->ledgerId, id)) return;
  if (pub == nullptr) {
    pub = _zoxqmcmSub_AddPublisher(sub, name, nullptr, creat, incar, ZOXQM_FALSE);
    if (pub == nullptr) return;
    pub->ledgerId = id;
  }
  pub->creation = creat;
  pub->incarnation = incar;
  pub->seqno = pub->ackSeqno = last;
  pub->updateTime = upd.data.i32;
  pub->ackMap = std::move(acks);
}

struct Pass {
  Restore* r;
  int pass;
};

void* scanObjects(_zoxqmDr dr, zoxqm_u64 id, zoxqm_u32 size, zoxqm_u32 type, void* closure) {
  auto* p = static_cast<Pass*>(closure);
  Restore& r = *p->r;
  const bool mine =
      (p->pass == 2 && (type == ZOXQMCM_LEDGER_PEER || type == ZOXQMCM_LEDGER_SEND_SUBJECT)) ||
      (p->pass == 3 &&
       (type == ZOXQMCM_LEDGER_STORED_MSG || type == ZOXQMCM_LEDGER_SEND_LISTENER)) ||
      (p->pass == 4 && type == ZOXQMCM_LEDGER_PUBLISHER);
  if (!mine) return nullptr;
  Loaded l(load(r, dr, id, size));
  if (l.m == nullptr) return nullptr;
  switch (type) {
    case ZOXQMCM_LEDGER_PEER:
      restorePeer(r, l.m, id);
      break;
    case ZOXQMCM_LEDGER_SEND_SUBJECT:
      restoreSendSubject(r, l.m, id);
      break;
    case ZOXQMCM_LEDGER_STORED_MSG:
      restoreStoredMsg(r, l.m, id);
      break;
    case ZOXQMCM_LEDGER_SEND_LISTENER:
      restoreSendListener(r, l.m, id);
      break;
    default:
      restorePublisher(r, l.m, id);
      break;
  }
  return r.failure != ZOXQM_OK ? &r : nullptr;
}

// Every stored message waits for each listener below its number; what
// nobody awaits goes, and the expiry timers start.
void settleStoredMessages(__zoxqmcmTransport* cm) {
  for (_zoxqmcmSendSubject ss : _zoxqmcm_AllSendSubjects(cm)) {
    for (auto& [seqno, sent] : ss->activeSet) {
      sent.acksPending = 0;
      for (__zoxqmcmSendListener* sl : ss->registeredSet)
        if (!sl->removed && sl->seqno < seqno) ++sent.acksPending;
    }
    _zoxqmcmSendSubject_UpdateActiveSet(ss);
  }
}

// Without requestOld the positions are not used this time: the records
// stay in the file for a later start that wants them.
void dropSubscriptions(__zoxqmcmTransport* cm) {
  if (cm->activeSubList == nullptr) return;
  for (;;) {
    _zoxqmDpa all = _zoxqmSublist_All(cm->activeSubList);
    if (all == nullptr || all->nU == 0) return;
    auto* sub = static_cast<_zoxqmcmSub>(all->a[0]);
    for (_zoxqmcmPub pub : sub->cpSet) pub->ledgerId = 0;
    _zoxqmcmSub_Destroy(sub);
  }
}

}  // namespace

extern "C" {

zoxqm_status _zoxqmcm_RestoreFromLedger(__zoxqmcmTransport* cm) {
  if (cm == nullptr || cm->ledgerName == nullptr) return ZOXQM_INVALID_ARG;
  // Without sync a record must still be in the file when the call that
  // wrote it returns (a killed process loses nothing it was told was
  // kept): the store's mapped writes give that without a system call each.
  const zoxqm_u32 flags =
      ZOXQM_DR_CREATE |
      ((cm->flags & ZOXQMCM_FLAG_SYNC_LEDGER) != 0 ? ZOXQM_DR_SYNC : ZOXQM_DR_MAPPED);
  cm->flags &= ~ZOXQMCM_FLAG_LEDGER;
  _zoxqmDr dr = nullptr;
  zoxqm_status s = _zoxqmDr_Open(&dr, cm->ledgerName, flags);
  if (s != ZOXQM_OK) return s;
  Restore r;
  r.cm = cm;
  s = _zoxqmDr_Scan(dr, scanHeader, &r);
  if (s == ZOXQM_OK && r.notEmpty) {
    if (!r.header || r.magic != ZOXQMCM_LEDGER_MAGIC)
      s = ZOXQM_VERSION_MISMATCH;
    else if (r.name != cm->cmName)
      s = ZOXQM_NOT_FILE_OWNER;
  }
  for (int pass = 2; pass <= 4 && s == ZOXQM_OK; ++pass) {
    Pass p{&r, pass};
    s = _zoxqmDr_Scan(dr, scanObjects, &p);
    if (s == ZOXQM_OK) s = r.failure;
  }
  if (s != ZOXQM_OK) {
    (void)_zoxqmDr_Close(dr);  // nothing was written to it
    return s;
  }
  if (r.header) {
    cm->creation = r.creation;
    cm->incarnation = r.incarnation;
    cm->ledgerId = r.headerId;
  }
  ++cm->incarnation;
  cm->ledger = dr;
  cm->flags |= ZOXQMCM_FLAG_LEDGER;
  for (zoxqm_u64 id : r.stale) (void)_zoxqmDr_Delete(dr, id);  // a kept one is a duplicate again
  settleStoredMessages(cm);
  if ((cm->flags & ZOXQMCM_FLAG_REQUEST_OLD) == 0) dropSubscriptions(cm);
  s = _zoxqmcm_WriteHeaderRecord(cm);
  if (s != ZOXQM_OK) {
    cm->ledger = nullptr;
    cm->flags &= ~ZOXQMCM_FLAG_LEDGER;
    (void)_zoxqmDr_Close(dr);
    return s;
  }
  return ZOXQM_OK;
}

}  // extern "C"
