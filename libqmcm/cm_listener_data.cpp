// The data path of a certified listener: every data message, published on
// the subject or sent point to point and passed through the green-room
// inbox, runs through processDataMessage on the listener's queue. It is the
// next one of its publisher (delivered), early (kept in the green room
// while the gap is asked for with NAK), late or a duplicate (dropped), or
// uncertified (delivered as it is). The green room is drained by a
// zero-interval timer on the same queue, each tick delivering what is ready
// in order up to a batch, so a long gap filled at once goes out at the
// data path's pace and still lets the queue's other events in between.
//
// The transport's lock is held throughout and released only around the
// application's callback; the checks after it find out whether the
// transport, the listener or the publisher record went meanwhile. What
// keeps their memory across it: the listener's event holds its
// subscription until a running callback returned, a drain holds its
// publisher record, a record holds its subscription, a child its wildcard
// parent and every subscription its transport. So a message from the
// network or the green room takes no reference of its own but the
// publisher record's around the callback.
#include <string.h>

#include <algorithm>
#include <new>

#include "libqm/msg/msg.h"
#include "libqm/platform/qm_attr.h"
#include "libqm/runtime/disp.h"
#include "libqm/trace.h"
#include "libqmcm/cm_listener.h"
#include "libqmcm/cm_proto.h"
#include "libqmcm/cm_sides.h"
#include "zoxqm/transport.h"

namespace {

using Wire = zoxqm_u8[ZOXQM_SUBJECT_MAX_LENGTH + 1];

// What the data path read from the message's envelope.
struct DataFields {
  __zoxqmcmTransport* cm = nullptr;
  _zoxqmcmSub sub = nullptr;    // the listener the message came to
  _zoxqmcmPeer peer = nullptr;  // the peer of that name, when known
  // The publisher's record on `sub` (a plain subject's), when `looked`.
  _zoxqmcmPub pub = nullptr;
  bool looked = false;
  zoxqm_u32 dqsn = 0;
  zoxqm_u64 seqno = 0;
  const char* name = nullptr;  // in `own`
  char own[ZOXQM_SUBJECT_MAX_LENGTH + 1];
  // "cmret", made text only where it is needed (retText): a known peer at
  // its address is told by comparing the wire form.
  Wire retWire;
  // The peer whose inbox "cmret" was found equal to while the envelope was
  // read (no check of the form then: the peer's inbox passed it), if any.
  _zoxqmcmPeer retIsInboxOf = nullptr;
  bool retIsText = false;
  char ret[ZOXQM_SUBJECT_MAX_LENGTH + 1];
  bool hasPublished = false;
  zoxqm_u8 published[ZOXQM_SUBJECT_MAX_LENGTH + 1];
  zoxqm_u32 creation = 0;
  bool certified = false;
  // A queue member's message as its walk found it, for the queue layer
  // (ZOXQMCM_QF_* slots): valid while `taskRead` and the message unchanged.
  bool taskRead = false;
  zoxqmMsgField task[ZOXQMCM_QF_COUNT];
  // The number was not put on the message: the queue layer takes it.
  bool numberHandedOver = false;
};

// The number's name, kept by a message until the field is written.
constexpr const char* kDqsnName = "dqsn";

bool sameMember(const __zoxqmcmTransport* cm) { return (cm->flags & ZOXQMCM_FLAG_QUEUE) != 0; }

// _zoxqmcmSub_User, without a call for every message.
_zoxqmcmSub userOf(_zoxqmcmSub sub) { return sub->parent != nullptr ? sub->parent : sub; }

// "cmret" as text (its wire form was checked when it was read).
const char* retText(DataFields* d) {
  if (!d->retIsText) {
    if (_zoxqmSubject_ToString(d->ret, sizeof d->ret, d->retWire) == nullptr) d->ret[0] = '\0';
    d->retIsText = true;
  }
  return d->ret;
}

// The publisher's name is a known peer's (whose name was checked when the
// peer was made) or one that could be a transport's. The data path looks
// the peer up anyway; the full check of the name is left to names not
// heard before. A publisher's record on the listener holds its peer while
// that is in the table (the one peer of that name), which spares hashing
// the name for every message of a known publisher.
bool knownOrValidName(DataFields* d) {
  if (d->sub != nullptr && !d->sub->isWildCard) {
    d->pub = _zoxqmcmSub_FindPublisher(d->sub, d->name);
    d->looked = true;
    if (d->pub != nullptr && (d->peer = _zoxqmcmPub_Peer(d->pub)) != nullptr) return true;
  }
  d->peer = _zoxqmcmPeer_FindByName(d->cm, d->name);
  return d->peer != nullptr || _zoxqmcm_IsValidName(d->name);
}

void keep(_zoxqmcmPub pub, zoxqm_u64 seqno, zoxqmMsg msg) {
  if (_zoxqmcmGreenRoom_Keep(pub, seqno, msg) != ZOXQM_OK)
    ZOXQM_TRACE(ZOXQM_TRACE_CM, "message %llu of \"%s\" refused by the green room",
                static_cast<unsigned long long>(seqno), pub->name);
}

zoxqm_u64 firstHeld(_zoxqmcmPub pub) {
  return pub->greenRoom.empty() ? 0 : pub->greenRoom.front().seqno;
}

zoxqm_status stampEnvelope(zoxqmMsg msg, zoxqm_u32 dqsn) {
  zoxqmMsgField f{};
  f.name = "dqsn";
  f.type = ZOXQMMSG_TYPE_U32;
  f.size = 4;
  f.count = 1;
  f.data.u32 = dqsn;
  return _zoxqmMsg_SetEnvelopeField(msg, &f);
}

// Step 1 and 2 inside one edit of the envelope (each read or change by
// itself would switch the message's views twice). The name is copied: a
// change of the envelope moves its bytes.
zoxqm_status readInEnvelope(zoxqmMsg msg, void* closure) {
  auto* d = static_cast<DataFields*>(closure);
  const zoxqm_status s = stampEnvelope(msg, d->dqsn);
  if (s != ZOXQM_OK) return s;
  d->hasPublished = _zoxqmcm_EnvSubject(msg, "cmssub", d->published);
  const bool hasSeqno = _zoxqmcm_EnvSeqno(msg, "seql", &d->seqno) == ZOXQM_OK;
  const char* name = _zoxqmcm_EnvString(msg, "cmnam");
  if (name != nullptr && strlen(name) < sizeof d->own) d->name = strcpy(d->own, name);
  const bool hasRet = _zoxqmcm_EnvSubject(msg, "cmret", d->retWire) && retText(d)[0] != '\0';
  zoxqmMsgField f;
  if (_zoxqmMsg_GetEnvelopeField(msg, "crt", &f) == ZOXQM_OK && f.type == ZOXQMMSG_TYPE_U32)
    d->creation = f.data.u32;
  d->certified = hasSeqno && d->seqno != 0 && d->name != nullptr && hasRet && knownOrValidName(d);
  // The sender's own time limit is not the receiver's business ("cmttl"
  // says what is left).
  if (d->certified) (void)_zoxqmMsg_RemoveEnvelopeField(msg, "uttl");  // absent mostly
  return ZOXQM_OK;
}

// The envelope fields the data path reads, in one walk.
// "cmsub" and "seqh" are read for a queue member's scheduler only (see
// DataFields::task): a walk that finds them anyway costs no more.
enum EnvelopeField {
  kSeql,
  kCmnam,
  kCmret,
  kCmssub,
  kCrt,
  kUttl,
  kDqsn,
  kCmsub,
  kSeqh,
  kFieldCount
};
constexpr const char* kEnvelopeNames[kFieldCount] = {"seql", "cmnam", "cmret", "cmssub", "crt",
                                                     "uttl", "dqsn",  "cmsub", "seqh"};

// Laid out once: every data message is read with them.
_zoxqmMsgEnvelopeNames prepareEnvelopeNames() {
  _zoxqmMsgEnvelopeNames prepared{};
  (void)_zoxqmMsg_PrepareEnvelopeNames(&prepared, kEnvelopeNames, kFieldCount);
  return prepared;
}
const _zoxqmMsgEnvelopeNames kPreparedNames = prepareEnvelopeNames();

// "cmret" of a walked envelope into d->retWire. A known peer's record found
// by the name (its contact made) has the inbox it last used checked
// already: equal bytes need no second check, only a copy; any other value
// is checked as it is copied.
bool readRet(DataFields* d, const zoxqmMsgField& ret) {
  const _zoxqmcmPeer peer = d->peer;
  if (peer != nullptr && peer->contactEstablished && peer->inbox != nullptr &&
      ret.type == ZOXQMMSG_TYPE_SUBJECT && ret.data.buf != nullptr && ret.size >= 3 &&
      ret.size <= ZOXQM_SUBJECT_MAX_LENGTH) {
    const auto* w = static_cast<const zoxqm_u8*>(ret.data.buf);
    // The length leads the wire form: equal to the field's size, the
    // comparison reads no byte past it.
    if (((zoxqm_u32{w[0]} << 8) | w[1]) == ret.size && _zoxqmcmPeer_IsAtInbox(peer, w)) {
      memcpy(d->retWire, w, ret.size);
      d->retIsInboxOf = peer;
      return true;
    }
  }
  return _zoxqmcm_FieldSubject(&ret, d->retWire);
}

// Step 1 and 2 in one walk of the envelope and one insertion in front of
// "data", both in the data view: no switch of views, no index of the
// envelope, no lookup by name. A message back from the green room has its
// "dqsn" already, which takes the new number over its four bytes. False
// when the message takes the general way (a "dqsn" of another form, or an
// envelope this walk does not read); *failed then says nothing.
bool readEnvelopeWalking(zoxqmMsg msg, DataFields* d, bool* failed) {
  zoxqmMsgField f[kFieldCount];
  // A publisher's messages share their envelope's form: read through the
  // form of the one before (without it, by the walk alone).
  _zoxqmcmSub sub = d->sub;
  if (sub != nullptr && !sub->dataLayout)
    sub->dataLayout.reset(new (std::nothrow) _zoxqmMsgEnvelopeLayout{});
  if (_zoxqmMsg_GetLaidOutEnvelopeFields(
          msg, &kPreparedNames, sub != nullptr ? sub->dataLayout.get() : nullptr, f) != ZOXQM_OK)
    return false;
  const bool stamped = f[kDqsn].name != nullptr;
  if (stamped && f[kDqsn].type != ZOXQMMSG_TYPE_U32) return false;
  const bool hasSeqno = f[kSeql].type == ZOXQMMSG_TYPE_U32 || f[kSeql].type == ZOXQMMSG_TYPE_U64;
  if (f[kSeql].name != nullptr && hasSeqno)
    d->seqno = f[kSeql].type == ZOXQMMSG_TYPE_U32 ? f[kSeql].data.u32 : f[kSeql].data.u64;
  // The walk terminated the string: its size counts the NUL.
  if (f[kCmnam].name != nullptr && f[kCmnam].type == ZOXQMMSG_TYPE_STRING && f[kCmnam].size != 0 &&
      f[kCmnam].size <= sizeof d->own && f[kCmnam].data.str[f[kCmnam].size - 1] == '\0')
    d->name = static_cast<const char*>(memcpy(d->own, f[kCmnam].data.str, f[kCmnam].size));
  d->hasPublished = f[kCmssub].name != nullptr && _zoxqmcm_FieldSubject(&f[kCmssub], d->published);
  if (f[kCrt].name != nullptr && f[kCrt].type == ZOXQMMSG_TYPE_U32) d->creation = f[kCrt].data.u32;
  const bool hasUttl = f[kUttl].name != nullptr;
  const bool certified = f[kSeql].name != nullptr && hasSeqno && d->seqno != 0 &&
                         d->name != nullptr && f[kCmret].name != nullptr && knownOrValidName(d) &&
                         readRet(d, f[kCmret]);
  if (!stamped && !certified && sameMember(d->cm)) {
    // A queue member's scheduler takes what is not certified as it came:
    // its number goes along unwritten (the scheduler writes it when it
    // assigns the message), and the task's fields as the walk found them
    // in the bytes, unchanged since.
    d->task[ZOXQMCM_QF_CMSSUB] = f[kCmssub];
    d->task[ZOXQMCM_QF_CMNAM] = f[kCmnam];
    d->task[ZOXQMCM_QF_SEQL] = f[kSeql];
    d->task[ZOXQMCM_QF_DQSN] = f[kDqsn];
    d->task[ZOXQMCM_QF_CMSUB] = f[kCmsub];
    d->task[ZOXQMCM_QF_SEQH] = f[kSeqh];
    d->taskRead = true;
    d->numberHandedOver = true;
    *failed = false;
    return true;
  }
  // The values read are copied: the stamp below may copy or move the bytes.
  // A message back from the green room: its number is where the walk
  // found it, without a second walk.
  // A new number is given as a field written only when someone reads the
  // envelope or copies the bytes: most messages are delivered, read in
  // their data and released without either, and shared bytes then need no
  // private copy for it.
  const zoxqm_status s = stamped
                             ? _zoxqmMsg_SetFoundEnvelopeU32(msg, kDqsnName, f[kDqsn].name, d->dqsn)
                             : _zoxqmMsg_DeferEnvelopeU32(msg, kDqsnName, d->dqsn);
  if (s == ZOXQM_NOT_PERMITTED || s == ZOXQM_NOT_FOUND) return false;
  *failed = s != ZOXQM_OK;
  if (*failed) return true;
  d->certified = certified;
  if (d->certified && hasUttl) (void)_zoxqmMsg_RemoveEnvelopeField(msg, "uttl");
  return true;
}

// Step 1 and 2: the envelope view of the message. False when it is no
// data message at all (no subject).
bool readEnvelope(zoxqmMsg msg, DataFields* d) {
  const zoxqm_u32 dqsn = _zoxqmcm_dqsn.fetch_add(1, std::memory_order_relaxed);
  d->dqsn = dqsn;
  bool failed = false;
  if (readEnvelopeWalking(msg, d, &failed)) {
    if (failed) return false;
  } else {
    __zoxqmcmTransport* cm = d->cm;
    _zoxqmcmSub sub = d->sub;
    *d = DataFields{};
    d->cm = cm;
    d->sub = sub;
    d->dqsn = dqsn;
    if (_zoxqmMsg_EditEnvelope(msg, readInEnvelope, d) != ZOXQM_OK) return false;
  }
  ZOXQM_TRACE(ZOXQM_TRACE_DQ, "Received data message dqsn=%d", static_cast<int>(d->dqsn));
  const zoxqm_u8* subject = nullptr;
  if (_zoxqmMsg_SendSubject(msg, &subject) != ZOXQM_OK || subject == nullptr) return false;
  // Sent point to point: it is delivered under the subject it was sent on.
  char text[ZOXQM_SUBJECT_MAX_LENGTH + 1];
  if (d->hasPublished && !_zoxqmSubject_HasWildCards(d->published) &&
      _zoxqmSubject_ToString(text, sizeof text, d->published) != nullptr) {
    d->taskRead = false;  // the envelope changes
    if (zoxqmMsg_SetSendSubject(msg, text) != ZOXQM_OK) return false;
  }
  return true;
}

// `d`: what the data path read of the message (else NULL).
void deliverUncertified(_zoxqmcmSub sub, zoxqmMsg msg, const DataFields* d = nullptr) {
  __zoxqmcmTransport* cm = sub->cm;
  if (sameMember(cm)) {
    if (cm->qDelivery == nullptr) return;
    _zoxqmcmQRead read{};
    if (d != nullptr) {
      read.fields = d->taskRead ? d->task : nullptr;
      read.numbered = d->numberHandedOver ? ZOXQM_TRUE : ZOXQM_FALSE;
      read.dqsn = d->dqsn;
    }
    (void)cm->qDelivery(cm, nullptr, msg, d != nullptr ? &read : nullptr);
    return;
  }
  (void)_zoxqmcmSub_Deliver(sub, nullptr, msg);
}

void resync(_zoxqmcmPub pub, zoxqm_u64 high, const char* inbox) {
  _zoxqmcmSub_ResyncWithPublisher(pub->sub, pub, high, inbox);
}

// Step 8: after an in-order message.
void afterInOrder(_zoxqmcmPub pub, DataFields* d) {
  if (pub->isDestroyed) return;
  const bool waiting = pub->schedulerWaitQFull != 0;
  if (pub->state == cpsNAKPending && pub->seqno < pub->nakSeqno) {
    if (!pub->greenRoom.empty() && firstHeld(pub) == pub->seqno + 1 && !waiting)
      _zoxqmcmGreenRoom_StartDrain(pub);
    return;
  }
  if (pub->state == cpsNAKPending) {
    pub->state = cpsInSync;
    pub->nakSeqno = 0;
  }
  if (pub->state != cpsInSync) return;
  if (!pub->greenRoom.empty()) {
    if (!waiting) _zoxqmcmGreenRoom_StartDrain(pub);
  } else if (pub->seqno < pub->lastAvailableSeqno) {
    resync(pub, pub->lastAvailableSeqno, retText(d));
  }
}

// Step 7.3 on a member: the queue layer takes the message or keeps it
// waiting in the green room.
void toQueueLayer(_zoxqmcmPub pub, zoxqm_u64 n, zoxqmMsg msg) {
  __zoxqmcmTransport* cm = pub->sub->cm;
  zoxqm_status s = ZOXQM_OK;
  const bool wasWaiting = pub->schedulerWaitQFull != 0;
  if (!wasWaiting && cm->qDelivery != nullptr) s = cm->qDelivery(cm, pub, msg, nullptr);
  if (wasWaiting || s == ZOXQM_INVALID_ARG || s == ZOXQM_NO_MEMORY || s == ZOXQM_INVALID_MSG ||
      s == 70) {
    const zoxqm_status k = _zoxqmcmGreenRoom_Keep(pub, n, msg);
    if (k != ZOXQM_OK)
      ZOXQM_TRACE(ZOXQM_TRACE_DQ, "Could not store overflow message (seqno=%llu) locally: %s",
                  static_cast<unsigned long long>(n), zoxqmStatus_GetText(k));
    pub->seqno = n - 1;
    if (wasWaiting || s == 70) {
      pub->schedulerWaitQFull = 1;
      _zoxqmcmGreenRoom_StopDrain(pub);
    }
  }
}

// The data path with the lock held (it is released around the callback
// only).
void dataPath(_zoxqmcmPub pub, _zoxqmcmSub sub, zoxqmMsg msg) {
  __zoxqmcmTransport* cm = sub->cm;
  DataFields d;
  d.cm = cm;
  d.sub = sub;
  if (!readEnvelope(msg, &d)) {
    if (pub != nullptr) _zoxqmcmGreenRoom_StopDrain(pub);
    return;
  }
  if (!d.certified) {
    deliverUncertified(sub, msg, &d);
    return;
  }
  if (sameMember(cm) && cm->destroyed) return;
  if (sub->isWildCard) {
    const zoxqm_u8* subject = nullptr;
    if (_zoxqmMsg_SendSubject(msg, &subject) != ZOXQM_OK || subject == nullptr ||
        _zoxqmSubject_HasWildCards(subject))
      return;
    _zoxqmcmSub child = _zoxqmcm_FindSubscription(cm, subject);
    if (child == nullptr || child->listenPending) child = _zoxqmcmSub_AddChild(sub, subject);
    if (child == nullptr) {
      if (pub != nullptr) _zoxqmcmGreenRoom_StopDrain(pub);
      return;
    }
    sub = child;
    d.peer = _zoxqmcmPeer_FindByName(cm, d.name);  // a new child may have changed the peers
    d.retIsInboxOf = nullptr;
  }
  // The lookup of the name's check (the lock is held throughout).
  _zoxqmcmPeer peer = d.peer;
  if (pub == nullptr) pub = d.looked ? d.pub : _zoxqmcmSub_FindPublisher(sub, d.name);
  if (pub == nullptr) {
    if (peer == nullptr || peer->willAllowRegistration) {
      pub = _zoxqmcmSub_AddPublisher(sub, d.name, retText(&d), 0, 0, ZOXQM_TRUE);
      if (pub == nullptr) return;
      _zoxqmcmSub_RegisterWithPublisher(sub, pub);
      keep(pub, d.seqno, msg);
      return;
    }
    // Refused by this publisher: the message is delivered as a plain one.
    (void)_zoxqmMsg_RemoveEnvelopeField(msg, "seql");
    deliverUncertified(sub, msg);
    return;
  }
  zoxqm_bool moved = ZOXQM_FALSE;
  // A known peer at the address it had: nothing to update (the common
  // case, without the second lookup of the name).
  const bool atItsAddress = peer != nullptr && peer->contactEstablished && peer->inbox != nullptr &&
                            (d.retIsInboxOf == peer || _zoxqmcmPeer_IsAtInbox(peer, d.retWire));
  if (!atItsAddress &&
      _zoxqmcmPeer_UpdateByName(cm, d.name, retText(&d), &moved, &peer) != ZOXQM_OK)
    return;
  if (moved) {
    // The move registered every record of the publisher again.
    if (pub->state != cpsRegistering) _zoxqmcmSub_RegisterWithPublisher(sub, pub);
    keep(pub, d.seqno, msg);
    _zoxqmcmGreenRoom_StopDrain(pub);
    return;
  }
  if (pub->state == cpsRestored || pub->state == cpsRegistering) {
    if (pub->state == cpsRestored || pub->registrationTimer == 0)
      _zoxqmcmSub_RegisterWithPublisher(sub, pub);
    keep(pub, d.seqno, msg);
    _zoxqmcmGreenRoom_StopDrain(pub);
    return;
  }
  if (pub->state != cpsInSync && pub->state != cpsNAKPending) return;
  if (d.creation != 0 && d.creation != pub->creation) return;
  if (cm->pubTimeoutId != 0) _zoxqmcmPub_UpdateTimestamp(pub);
  const zoxqm_u64 n = d.seqno, next = pub->seqno + 1;
  if (n > next) {
    ZOXQM_TRACE(ZOXQM_TRACE_DQ, "Out-of-order message received (seqnos: %llu > %llu).",
                static_cast<unsigned long long>(n), static_cast<unsigned long long>(next));
    keep(pub, n, msg);
    if (firstHeld(pub) >= n) _zoxqmcmGreenRoom_StopDrain(pub);
    if (pub->state == cpsInSync || pub->nakSeqno >= n) {
      ZOXQM_TRACE(ZOXQM_TRACE_DQ, " resyncing with publisher to fill gap up to seqno %llu",
                  static_cast<unsigned long long>(n));
      // At its address, "cmret" is the peer's inbox as text already (no
      // callback ran since the comparison, so it is still the same).
      resync(pub, n, atItsAddress ? peer->inbox : retText(&d));
    }
    return;
  }
  if (n < next) {
    if (next != pub->beginSeqno) return;  // a duplicate
    // Older than the registration point.
    if (!pub->greenRoom.empty() && firstHeld(pub) < n) {
      keep(pub, n, msg);
      return;
    }
    (void)_zoxqmMsg_RemoveEnvelopeField(msg, "seql");
    deliverUncertified(sub, msg);
    return;
  }
  if (!sameMember(cm) && pub->state == cpsNAKPending) _zoxqmcmSub_AcceptPublisher(sub, pub, msg);
  if (!pub->greenRoom.empty() && firstHeld(pub) < n) {
    keep(pub, n, msg);  // the earlier one goes first
    afterInOrder(pub, &d);
    return;
  }
  pub->seqno = n;
  if (pub->ackMap.count(n) != 0) {
    // Confirmed before a restart: not delivered again.
  } else if (sameMember(cm)) {
    toQueueLayer(pub, n, msg);
  } else {
    if (!_zoxqmcmSub_Deliver(sub, pub, msg)) return;
    if (userOf(sub)->autoAck) _zoxqmcmPub_Ack(pub, n, d.creation);
  }
  afterInOrder(pub, &d);
}

// A dispatcher thread delivering a run of one listener's messages keeps
// the transport's lock from the end of one message's data path to the
// start of the next one's (it is given back around every callback as
// always): one lock and unlock a message fewer. The transport whose lock
// this thread holds so, if any; the action left for the run's end gives it
// back. A message that takes it over clears it, so that an action run
// early (a dispatch inside the callback ends the run) gives back nothing.
ZOXQM_TLS_HOT thread_local __zoxqmcmTransport* tl_heldOver = nullptr;

void giveBackHeldOver(void*) {
  __zoxqmcmTransport* cm = tl_heldOver;
  tl_heldOver = nullptr;
  if (cm != nullptr) _zoxqmObjectId_Unlock(cm);
}

bool seqnoBefore(const GreenRoomEntryRec& e, zoxqm_u64 seqno) { return e.seqno < seqno; }

// Messages one drain tick delivers at most.
constexpr int kDrainBatch = 256;

// The drain of this tick goes on: not stopped meanwhile, and the first
// message held is the next one (or one the data path drops at once).
bool drainGoesOn(_zoxqmcmPub pub, zoxqmEvent tick) {
  return !pub->isDestroyed && pub->greenRoomDispatchTimer == tick && !pub->greenRoom.empty() &&
         firstHeld(pub) <= pub->seqno + 1;
}

void drainTick(zoxqmEvent event, zoxqmMsg, void* closure) {
  auto* pub = static_cast<_zoxqmcmPub>(closure);
  __zoxqmcmTransport* cm = pub->sub->cm;
  _zoxqmObjectId_Lock(cm);
  // Both outlive the callbacks, which may destroy the listener or the
  // transport: the record (which holds its subscription) and the user
  // listener (which holds the transport). The listener is let go after the
  // lock: the last reference of one destroyed meanwhile runs the
  // application's completion of its destroy.
  _zoxqmcmSub user = userOf(pub->sub);
  (void)_zoxqmObjectId_Retain(user);
  _zoxqmcmPub_Retain(pub);
  for (int i = 0; i < kDrainBatch; ++i) {
    if (i > 0 && !drainGoesOn(pub, event)) break;
    if (!_zoxqmcmGreenRoom_DrainOne(pub)) {
      _zoxqmcmGreenRoom_StopDrain(pub);
      break;
    }
    _zoxqmObjectId_Lock(cm);  // the data path gave it back
  }
  _zoxqmcmPub_Release(pub);
  _zoxqmObjectId_Unlock(cm);
  _zoxqmObjectId_ReleaseEx(user, ZOXQM_FALSE);
}

// The scheduler's wait queue has room again: what this publisher's
// record held back goes to the queue layer.
void unblockedCB(zoxqmEvent, zoxqmMsg, void* closure) {
  auto* pub = static_cast<_zoxqmcmPub>(closure);
  __zoxqmcmTransport* cm = pub->sub->cm;
  _zoxqmObjectId_Lock(cm);
  if (!pub->isDestroyed) {
    pub->schedulerWaitQFull = 0;
    _zoxqmcmGreenRoom_StartDrain(pub);
  }
  _zoxqmObjectId_Unlock(cm);
}

}  // namespace

extern "C" {

bool _zoxqmcmSub_Deliver(_zoxqmcmSub sub, _zoxqmcmPub pub, zoxqmMsg msg) {
  __zoxqmcmTransport* cm = sub->cm;
  _zoxqmcmSub user = userOf(sub);
  if (user->callback == nullptr) return false;
  const zoxqmcmEventCallback callback = user->callback;
  void* closure = user->cbArg;
  const zoxqmId id = user->id;
  // The callback may destroy the listener, the record or the transport.
  // A record of this subscription holds it: for a user listener's own
  // record that is enough. A child lets its parent go when it is
  // destroyed, so the parent is held apart.
  const bool holdUser = pub == nullptr || pub->sub != sub || user != sub;
  if (holdUser) (void)_zoxqmObjectId_Retain(user);
  if (pub != nullptr) _zoxqmcmPub_Retain(pub);
  ++cm->callback_count;
  _zoxqmObjectId_Unlock(cm);
  callback(id, msg, closure);
  _zoxqmObjectId_Lock(cm);
  --cm->callback_count;
  const bool member = sameMember(cm);
  // A queue member finishes its own exit first (its control queue goes
  // last); its callbacks wait for the completion only after that.
  if (cm->callback_count == 0 && cm->destroyed != 0 && cm->completionCB != nullptr &&
      (!member || cm->cmQueue == 0)) {
    // The last running callback of a transport destroyed with completion.
    if (member) _zoxqmcmListener_DestroyAll(cm);
    const zoxqmcmTransportOnComplete completion = cm->completionCB;
    void* doneClosure = cm->closure;
    const zoxqmcmTransport cmId = _zoxqmObjectId_GetId(cm);
    cm->completionCB = nullptr;
    _zoxqmObjectId_Unlock(cm);
    // The destroy's (a member's exit gave it back already); the caller
    // holds one more.
    if (!member) _zoxqmObjectId_ReleaseEx(cm, ZOXQM_FALSE);
    completion(cmId, doneClosure);
    _zoxqmObjectId_Lock(cm);
  }
  const bool alive = (!_zoxqmObjectId_IsInvalid(cm) || (sameMember(cm) && cm->destroyed)) &&
                     !user->destroyed && user->id == id && (pub == nullptr || !pub->isDestroyed);
  if (pub != nullptr) _zoxqmcmPub_Release(pub);
  if (holdUser) _zoxqmObjectId_ReleaseEx(user, ZOXQM_FALSE);
  return alive;
}

void processDataMessage(_zoxqmcmPub pub, _zoxqmcmSub sub, zoxqmMsg msg) {
  __zoxqmcmTransport* cm = sub->cm;
  // A caller that holds nothing of its own: the subscription (and with it
  // the transport) outlives the callback, which may destroy everything.
  (void)_zoxqmObjectId_Retain(sub);
  if (pub != nullptr) _zoxqmcmPub_Retain(pub);
  dataPath(pub, sub, msg);
  if (pub != nullptr) _zoxqmcmPub_Release(pub);
  _zoxqmObjectId_Unlock(cm);
  // Not under the lock: the last reference of a destroyed listener runs
  // the application's completion of its destroy.
  _zoxqmObjectId_ReleaseEx(sub, ZOXQM_FALSE);
}

void _zoxqmcm_ProcessDataMessage(_zoxqmcmPub pub, _zoxqmcmSub sub, zoxqmMsg msg) {
  processDataMessage(pub, sub, msg);
}

void _zoxqmcm_CertifiedDelivery(zoxqmEvent, zoxqmMsg msg, void* closure) {
  auto* sub = static_cast<_zoxqmcmSub>(closure);
  __zoxqmcmTransport* cm = sub->cm;
  // The message before in this run left the lock taken: it is this
  // message's now (the action left for the run's end finds nothing).
  __zoxqmcmTransport* held = tl_heldOver;
  tl_heldOver = nullptr;
  if (held != cm) {
    if (held != nullptr) _zoxqmObjectId_Unlock(held);
    _zoxqmObjectId_Lock(cm);
  }
  const bool alive = !_zoxqmObjectId_IsInvalid(cm) || (sameMember(cm) && cm->destroyed);
  if (alive && !sub->destroyed && !userOf(sub)->destroyed) {
    // The listener holds `sub` until this callback returned (see the top).
    dataPath(nullptr, sub, msg);
    // Kept for the next message of the run while nothing is going away;
    // the dispatcher gives it back once the run ends.
    if (!_zoxqmObjectId_IsInvalid(cm) && cm->destroyed == 0 && !sub->destroyed &&
        !userOf(sub)->destroyed && _zoxqmDispatch_AtRunEnd(giveBackHeldOver, nullptr)) {
      tl_heldOver = cm;
      return;
    }
  }
  _zoxqmObjectId_Unlock(cm);
}

zoxqm_status _zoxqmcmGreenRoom_Keep(_zoxqmcmPub pub, zoxqm_u64 seqno, zoxqmMsg msg) {
  auto& room = pub->greenRoom;
  // A gap fills mostly at either end (later messages after it, or a
  // retransmission from the top down): those places need no search.
  auto at = room.end();
  if (!room.empty() && seqno <= room.back().seqno)
    at = seqno < room.front().seqno
             ? room.begin()
             : std::lower_bound(room.begin(), room.end(), seqno, seqnoBefore);
  if (at != room.end() && at->seqno == seqno) return ZOXQM_NOT_PERMITTED;
  const bool full = pub->greenRoomSize > ZOXQMCM_GREEN_ROOM_LIMIT && room.size() >= 2;
  if (full && seqno <= room.back().seqno) return ZOXQM_NOT_PERMITTED;
  // Counted without building the index of the data's fields (which a
  // malformed data part would refuse, counting it as nothing).
  const zoxqm_u32 size = _zoxqmMsg_DataByteSize(msg);
  // The number the data path gave it on arrival is replaced as it leaves
  // the room: left unwritten, the shell shares the received bytes without
  // a private copy of them.
  (void)_zoxqmMsg_DropDeferredEnvelopeU32(msg, kDqsnName);
  zoxqmMsg shell = nullptr;
  if (_zoxqmMsg_CopyShell(&shell, msg) != ZOXQM_OK) return ZOXQM_NO_MEMORY;
  _zoxqmMsg_DisableDestroy(shell);
  if (full) {
    // Above the bound only a newer message gets in, in the newest's place.
    pub->greenRoomSize -= room.back().size;
    _zoxqmMsg_Release(room.back().msg);
    room.back() = GreenRoomEntryRec{seqno, shell, size};
    pub->greenRoomSize += size;
    return ZOXQM_OK;
  }
  room.insert(at, GreenRoomEntryRec{seqno, shell, size});
  pub->greenRoomSize += size;
  return ZOXQM_OK;
}

void _zoxqmcmGreenRoom_Clear(_zoxqmcmPub pub) {
  for (const GreenRoomEntryRec& e : pub->greenRoom) _zoxqmMsg_Release(e.msg);
  pub->greenRoom.clear();
  pub->greenRoomSize = 0;
}

bool _zoxqmcmGreenRoom_DrainOne(_zoxqmcmPub pub) {
  _zoxqmcmSub sub = pub->sub;
  __zoxqmcmTransport* cm = sub->cm;
  const bool alive = !_zoxqmObjectId_IsInvalid(cm) || (sameMember(cm) && cm->destroyed);
  if (!alive || _zoxqmcmSub_User(sub)->destroyed || pub->isDestroyed || pub->greenRoom.empty())
    return false;
  const GreenRoomEntryRec e = pub->greenRoom.front();
  pub->greenRoom.pop_front();
  pub->greenRoomSize -= e.size;
  // The drain holds `pub`, which holds `sub` (see the top).
  dataPath(pub, sub, e.msg);
  _zoxqmObjectId_Unlock(cm);
  _zoxqmMsg_Release(e.msg);
  return true;
}

void _zoxqmcmGreenRoom_StartDrain(_zoxqmcmPub pub) {
  if (pub->greenRoom.empty() || pub->greenRoomDispatchTimer != 0 || pub->isDestroyed) return;
  __zoxqmcmTransport* cm = pub->sub->cm;
  const zoxqmQueue q = sameMember(cm) ? cm->cmQueue : _zoxqmcmSub_User(pub->sub)->queue;
  (void)_zoxqmcmPub_StartTimer(pub, &pub->greenRoomDispatchTimer, q, drainTick, 0.0);
}

void _zoxqmcmGreenRoom_StopDrain(_zoxqmcmPub pub) {
  _zoxqmcmPub_StopTimer(pub, &pub->greenRoomDispatchTimer);
}

zoxqm_status _zoxqmcmPub_ListenUnblocked(_zoxqmcmPub pub) {
  __zoxqmcmTransport* cm = pub->sub->cm;
  char subject[ZOXQM_SUBJECT_MAX_LENGTH + 1];
  if (!_zoxqmcm_FormatSubject(subject, sizeof subject, "_QMCMQ.SCHEDULER.UNBLOCKED.", cm->cmName))
    return ZOXQM_INVALID_ARG;
  const zoxqm_status s = zoxqmEvent_CreateListener(
      &pub->schedulerUnblockedId, cm->cmQueue, unblockedCB, ZOXQM_PROCESS_TRANSPORT, subject, pub);
  if (s != ZOXQM_OK) {
    pub->schedulerUnblockedId = 0;
    return s;
  }
  _zoxqmcmPub_Retain(pub);  // the listener's, given back when it is gone
  return ZOXQM_OK;
}

_zoxqmDpa _zoxqmcmGreenRoom_CollectMessages(_zoxqmcmPub pub) {
  if (pub->greenRoom.empty()) return nullptr;
  _zoxqmDpa out = _zoxqmDpa_Create(static_cast<zoxqm_u32>(pub->greenRoom.size()));
  if (out == nullptr) return nullptr;
  for (const GreenRoomEntryRec& e : pub->greenRoom) {
    _zoxqmMsg_Retain(e.msg);
    (void)_zoxqmDpa_Add(out, e.msg);
  }
  return out;
}

}  // extern "C"
