// The publishers' control messages at the listener side (types 9 and
// above, on the control queue under the transport's lock): invitations,
// accepts, cancels, requests for acknowledgement, point-to-point data,
// pending data, unavailable ranges and unknown subjects.
//
// Every one of them is outside input. A known publisher's address is
// refreshed from the message; a DUN, CAN or SUN that reveals a move is not
// acted upon beyond the move itself (the re-registration that follows
// settles the state with the real publisher), so a stray or forged one from
// another inbox cannot skip data or end a registration.
#include <string.h>

#include <vector>

#include "libqm/msg/msg.h"
#include "libqm/subject/sublist.h"
#include "libqm/trace.h"
#include "libqmcm/cm_ledger.h"
#include "libqmcm/cm_listener.h"
#include "libqmcm/cm_proto.h"
#include "libqmcm/cm_sides.h"
#include "zoxqm/transport.h"

namespace {

using Wire = zoxqm_u8[ZOXQM_SUBJECT_MAX_LENGTH + 1];

const char* bodyString(zoxqmMsg msg, const char* name) {
  const char* s = nullptr;
  return zoxqmMsg_GetStringEx(msg, name, &s, 0) == ZOXQM_OK ? s : nullptr;
}

// A U32 of the body: ZOXQM_NOT_FOUND when absent, another status when it
// cannot be read as one.
zoxqm_status bodyU32(zoxqmMsg msg, const char* name, zoxqm_u32* v) {
  zoxqmMsgField f;
  if (zoxqmMsg_GetFieldEx(msg, name, &f, 0) != ZOXQM_OK) return ZOXQM_NOT_FOUND;
  return zoxqmMsg_GetU32Ex(msg, name, v, 0);
}

// The first user wildcard listener whose pattern matches the subject.
_zoxqmcmSub matchingWildcard(__zoxqmcmTransport* cm, const zoxqm_u8* subject) {
  _zoxqmDpa items = _zoxqmSublist_Get(cm->activeSubList, subject);
  if (items == nullptr) return nullptr;
  for (zoxqm_u32 i = 0; i < items->nU; ++i) {
    auto* s = static_cast<_zoxqmcmSub>(items->a[i]);
    if (s != nullptr && s->isWildCard && s->isQmLID) return s;
  }
  return nullptr;
}

void unavailable(_zoxqmcmPub pub, zoxqm_u64 from, zoxqm_u64 to) {
  char text[ZOXQM_SUBJECT_MAX_LENGTH + 1];
  const zoxqm_status s = _zoxqmcm_GenUnavailableAdv(pub->sub->cm, _zoxqmcmSub_Text(pub->sub, text),
                                                    pub->name, from, to);
  if (s != ZOXQM_OK)
    ZOXQM_TRACE(ZOXQM_TRACE_CM, "UNAVAILABLE advisory %llu-%llu not raised: status %u",
                static_cast<unsigned long long>(from), static_cast<unsigned long long>(to),
                static_cast<unsigned>(s));
}

void regAdvisory(_zoxqmcmPub pub, const char* type, const char* advClass) {
  char text[ZOXQM_SUBJECT_MAX_LENGTH + 1];
  (void)_zoxqmcm_GenRegAdv1(pub->sub->cm, _zoxqmcmSub_Text(pub->sub, text), type, advClass,
                            pub->name, "sender");
}

// Drains the green room, or asks for what the publisher said it has.
void drainOrResync(_zoxqmcmPub pub) {
  if (!pub->greenRoom.empty() && !pub->schedulerWaitQFull) {
    _zoxqmcmGreenRoom_StartDrain(pub);
  } else if (pub->lastAvailableSeqno > pub->seqno) {
    _zoxqmcmPeer peer = _zoxqmcmPub_Peer(pub);
    _zoxqmcmSub_ResyncWithPublisher(pub->sub, pub, pub->lastAvailableSeqno,
                                    peer != nullptr ? peer->inbox : nullptr);
  }
}

// Taking an accept (RAC) on a user listener or child.
void accept(_zoxqmcmSub sub, _zoxqmcmPub pub, _zoxqmcmPeer peer, const char* name,
            const char* reply, zoxqmMsg msg) {
  __zoxqmcmTransport* cm = sub->cm;
  zoxqm_u32 crt = 0, inc = 0, resum = 0;
  zoxqm_u64 seql = 0, seqh = 0;
  if (bodyU32(msg, "crt", &crt) != ZOXQM_OK || bodyU32(msg, "inc", &inc) != ZOXQM_OK ||
      _zoxqmcm_GetSeqno(msg, "seql", &seql) != ZOXQM_OK || seql == 0)
    return;
  const bool hasResum = bodyU32(msg, "resum", &resum) == ZOXQM_OK;
  const bool hasSeqh = _zoxqmcm_GetSeqno(msg, "seqh", &seqh) == ZOXQM_OK;
  bool resuming = false;
  if (pub != nullptr) {
    if (pub->state != cpsRegistering || peer == nullptr) return;
    if (pub->creation == 0 || (pub->seqno != 0 && pub->creation == crt)) {
      pub->creation = crt;
      pub->incarnation = inc;
      _zoxqmcmPub_UpdateTimestamp(pub);
      resuming = crt != 0 || (hasResum && resum != 0);
    } else {
      // The publisher restarted: its old record goes with its green room.
      _zoxqmcmPub fresh = _zoxqmcmSub_AddPublisher(sub, name, nullptr, crt, inc, ZOXQM_TRUE);
      if (fresh == nullptr) return;
      (void)_zoxqmcmPub_Destroy(pub);
      pub = fresh;
      resuming = crt == 0 && hasResum && resum != 0;
    }
  } else {
    pub = _zoxqmcmSub_AddPublisher(sub, name, reply, crt, inc, ZOXQM_TRUE);
    if (pub == nullptr) return;
    resuming = crt == 0 && hasResum && resum != 0;
  }
  peer = _zoxqmcmPub_Peer(pub);
  if (peer != nullptr) (void)_zoxqmcmPeer_UpdateInstance(peer, crt, inc);
  _zoxqmcmPub_StopTimer(pub, &pub->registrationTimer);
  pub->retries = 5;  // a later registration gets its full tries again
  if (pub->seqno == 0) resuming = false;
  const bool scheduler = (cm->flags & ZOXQMCM_FLAG_SCHEDULER) != 0 && cm->qRegistered != nullptr;
  if (!resuming) {
    pub->beginSeqno = seql;
    pub->seqno = pub->ackSeqno = seql - 1;
    if (!hasResum || resum == 0) pub->ackMap.clear();
    if (scheduler) cm->qRegistered(cm, pub, ZOXQM_FALSE);
    char text[ZOXQM_SUBJECT_MAX_LENGTH + 1];
    (void)_zoxqmcm_GenRegAdv0(cm, _zoxqmcmSub_Text(sub, text), "CERTIFIED", "INFO", pub->name,
                              pub->seqno + 1, ZOXQM_FALSE);
  } else {
    if (scheduler) cm->qRegistered(cm, pub, ZOXQM_TRUE);
    const zoxqm_u64 firstMissing = pub->seqno < seql - 1 ? pub->seqno + 1 : pub->ackSeqno + 1;
    if (firstMissing < seql) {
      _zoxqmcmPub_DiscardUselessAcks(pub, seql - 1);
      unavailable(pub, firstMissing, seql - 1);
      pub->beginSeqno = seql;
      pub->seqno = seql - 1;
    }
  }
  pub->state = cpsInSync;
  pub->nakSeqno = 0;
  if (pub->ackSeqno >= seql) _zoxqmcmPub_SendAck(pub, ZOXQM_TRUE);
  if (hasSeqh && seqh > pub->seqno) {
    pub->lastAvailableSeqno = seqh;
    _zoxqmcmPeer p = _zoxqmcmPub_Peer(pub);
    _zoxqmcmSub_ResyncWithPublisher(sub, pub, seqh, p != nullptr ? p->inbox : nullptr);
  }
  if (!pub->isDestroyed && !pub->greenRoom.empty() && !pub->schedulerWaitQFull)
    _zoxqmcmGreenRoom_StartDrain(pub);
}

void dataUnavailable(_zoxqmcmPub pub, zoxqmMsg msg) {
  if (pub->state != cpsInSync && pub->state != cpsNAKPending) return;
  zoxqm_u64 low = 0, high = 0;
  if (!_zoxqmcm_GetSeqLHFromMsg(msg, &low, &high) || high <= pub->seqno) return;
  _zoxqmcmPub_DiscardUselessAcks(pub, high);
  unavailable(pub, pub->seqno + 1, high);
  pub->state = cpsInSync;
  pub->nakSeqno = 0;
  pub->seqno = pub->ackSeqno = high;
  drainOrResync(pub);
  _zoxqmcmPub_UpdateTimestamp(pub);
  if (!pub->isDestroyed)
    _zoxqmcmLedger_NoteFailure(pub->sub->cm, ZOXQMCM_LEDGER_PUBLISHER,
                               _zoxqmcmPub_WriteRecord(pub));
}

void requestForAck(_zoxqmcmSub sub, _zoxqmcmPub pub, _zoxqmcmPeer peer, const char* name,
                   const char* reply, zoxqmMsg msg) {
  if (sub->listenPending) return;
  if (pub == nullptr) {
    pub = _zoxqmcmSub_AddPublisher(sub, name, peer == nullptr ? reply : nullptr, 0, 0, ZOXQM_TRUE);
    if (pub != nullptr) _zoxqmcmSub_RegisterWithPublisher(sub, pub);
    return;
  }
  if (pub->state == cpsRestored) {
    _zoxqmcmSub_RegisterWithPublisher(sub, pub);
    return;
  }
  zoxqm_u64 seql = 0;
  if (pub->state == cpsRegistering || _zoxqmcm_GetSeqno(msg, "seql", &seql) != ZOXQM_OK) return;
  if (seql <= pub->ackSeqno) {
    _zoxqmcmPub_SendAck(pub, ZOXQM_TRUE);
  } else if (seql > pub->seqno) {
    _zoxqmcmPeer p = _zoxqmcmPub_Peer(pub);
    _zoxqmcmSub_ResyncWithPublisher(sub, pub, seql, p != nullptr ? p->inbox : nullptr);
  }
}

// DAT at the own inbox: re-addressed to the listener's green-room inbox,
// so that it reaches the data path on the listener's own queue.
void dataToGreenRoom(__zoxqmcmTransport* cm, _zoxqmcmSub sub, zoxqmMsg msg) {
  _zoxqmcmSub user = _zoxqmcmSub_User(sub);
  if (sub->listenPending || user->gr_inbox == nullptr) return;
  zoxqm_status s = zoxqmMsg_SetSendSubject(msg, user->gr_inbox);
  if (s == ZOXQM_OK) {
    _zoxqmMsg_ClearEnvelopeCheck(msg);
    s = zoxqmTransport_Send(ZOXQM_PROCESS_TRANSPORT, msg);
  }
  if (s != ZOXQM_OK)
    ZOXQM_TRACE(ZOXQM_TRACE_CM, "\"%s\": data for the green room not passed on: status %u",
                cm->cmName, static_cast<unsigned>(s));
}

// The record for a subject a publisher named: the exact one, a child of a
// matching wildcard listener, or a new placeholder.
_zoxqmcmSub recordForPending(__zoxqmcmTransport* cm, const zoxqm_u8* subject) {
  if (_zoxqmcmSub sub = _zoxqmcm_FindSubscription(cm, subject); sub != nullptr) return sub;
  if (_zoxqmcmSub wild = matchingWildcard(cm, subject); wild != nullptr)
    return _zoxqmcmSub_AddChild(wild, subject);
  _zoxqmcmSub holder = _zoxqmcmSub_Create(cm, 0, nullptr, nullptr, subject);
  if (holder == nullptr) return nullptr;
  holder->listenPending = true;
  if (!_zoxqmSublist_Insert(cm->activeSubList, subject, holder)) {
    _zoxqmcmSub_Destroy(holder);
    return nullptr;
  }
  holder->listed = true;
  return holder;
}

void dataPending(__zoxqmcmTransport* cm, const char* name, const char* reply, zoxqmMsg msg) {
  _zoxqmcmPeer peer = nullptr;
  if (reply == nullptr || _zoxqmcmPeer_UpdateByName(cm, name, reply, nullptr, &peer) != ZOXQM_OK)
    return;
  zoxqm_u32 count = 0;
  (void)zoxqmMsg_GetNumFields(msg, &count);
  for (zoxqm_u32 i = 0; i < count; ++i) {
    zoxqmMsgField f;
    Wire subject;
    if (zoxqmMsg_GetFieldByIndex(msg, &f, i) != ZOXQM_OK || f.name == nullptr ||
        strcmp(f.name, "cmsub") != 0 || f.type != ZOXQMMSG_TYPE_SUBJECT || f.size < 3 ||
        f.size > ZOXQM_SUBJECT_MAX_LENGTH)
      continue;
    memcpy(subject, f.data.buf, f.size);
    if (((static_cast<zoxqm_u32>(subject[0]) << 8) | subject[1]) != f.size ||
        !_zoxqmSubject_IsValidSubject(subject) || _zoxqmSubject_HasWildCards(subject))
      continue;
    _zoxqmcmSub sub = recordForPending(cm, subject);
    if (sub == nullptr || _zoxqmcmSub_FindPublisher(sub, name) != nullptr) continue;
    _zoxqmcmPub pub = _zoxqmcmSub_AddPublisher(sub, name, nullptr, 0, 0, ZOXQM_TRUE);
    if (pub != nullptr && !sub->listenPending) _zoxqmcmSub_RegisterWithPublisher(sub, pub);
  }
}

}  // namespace

extern "C" {

void _zoxqmcmListener_Control(__zoxqmcmTransport* cm, zoxqm_u32 type, zoxqmMsg msg) {
  _zoxqmcm_CLCommCB(cm, type, msg);
}

void _zoxqmcm_CLCommCB(__zoxqmcmTransport* cm, zoxqm_u32 type, zoxqmMsg msg) {
  if (cm->activeSubList == nullptr) return;
  const char* name = type == pmtData ? _zoxqmcm_EnvString(msg, "cmnam") : bodyString(msg, "cmnam");
  if (name == nullptr || !_zoxqmcm_IsValidName(name)) return;
  const char* reply = nullptr;
  (void)zoxqmMsg_GetReplySubject(msg, &reply);  // NULL when there is none
  if (type == pmtDataPending) {
    dataPending(cm, name, reply, msg);
    return;
  }
  _zoxqmcmPeer peer = _zoxqmcmPeer_FindByName(cm, name);
  if (type == pmtRegInvite) {
    if (peer == nullptr) return;
    peer->willAllowRegistration = ZOXQM_TRUE;
    if (_zoxqmcmPeer_IsIdle(peer)) _zoxqmcmPeer_Destroy(peer);
    return;
  }
  Wire subject;
  char address[ZOXQM_SUBJECT_MAX_LENGTH + 1];
  const char* from = reply;
  if (type == pmtData) {
    Wire ret;
    if (!_zoxqmcm_EnvSubject(msg, "cmret", ret) ||
        _zoxqmSubject_ToString(address, sizeof address, ret) == nullptr)
      return;
    from = address;
  }
  if (peer != nullptr && from != nullptr) {
    zoxqm_bool moved = ZOXQM_FALSE;
    if (_zoxqmcmPeer_UpdateByName(cm, name, from, &moved, &peer) != ZOXQM_OK) return;
    // A move is handled (re-registration); the content of a destructive
    // message from the other address is not.
    if (moved && (type == pmtDataUnavailable || type == pmtRegCancel || type == pmtSubjectUnknown))
      return;
  }
  if (!_zoxqmcm_EnvSubject(msg, "cmssub", subject) && !_zoxqmcm_EnvSubject(msg, "cmsub", subject) &&
      !_zoxqmcm_BodySubject(msg, "cmsub", subject))
    return;
  if (_zoxqmSubject_HasWildCards(subject)) return;
  _zoxqmcmSub sub = _zoxqmcm_FindSubscription(cm, subject);
  if (sub == nullptr && (type == pmtRegAccept || type == pmtReqACK || type == pmtData)) {
    _zoxqmcmSub wild = matchingWildcard(cm, subject);
    if (wild != nullptr) sub = type == pmtData ? wild : _zoxqmcmSub_AddChild(wild, subject);
  }
  if (sub == nullptr) return;
  _zoxqmcmPub pub = peer != nullptr ? _zoxqmcmSub_FindPublisher(sub, name) : nullptr;
  if (peer == nullptr && type != pmtRegAccept && type != pmtReqACK && type != pmtData) return;
  // Handling may destroy records and with them an idle peer.
  if (peer != nullptr) _zoxqmcmPeer_Retain(peer);
  if (pub != nullptr) _zoxqmcmPub_Retain(pub);
  switch (type) {
    case pmtRegAccept:
      if (!sub->listenPending) accept(sub, pub, peer, name, reply, msg);
      break;
    case pmtRegCancel: {
      zoxqm_u32 allowed = 0;
      const zoxqm_status s = bodyU32(msg, "cmalwd", &allowed);
      if (pub == nullptr || sub->listenPending || (s != ZOXQM_OK && s != ZOXQM_NOT_FOUND)) break;
      regAdvisory(pub, "NOT_CERTIFIED", "WARN");
      if (allowed != 0) {
        // From the start again: the confirmed number goes with the taken one
        // (ackSeqno above seqno would confirm what was never taken).
        pub->seqno = pub->ackSeqno = pub->nakSeqno = 0;
        pub->ackMap.clear();
        _zoxqmcmSub_RegisterWithPublisher(sub, pub);
        _zoxqmcmPub_UpdateTimestamp(pub);
        _zoxqmcmLedger_NoteFailure(sub->cm, ZOXQMCM_LEDGER_PUBLISHER, _zoxqmcmPub_WriteRecord(pub));
      } else {
        _zoxqmcmPub_StopTimer(pub, &pub->registrationTimer);
        peer->willAllowRegistration = ZOXQM_FALSE;
        _zoxqmcmLedger_NoteFailure(sub->cm, ZOXQMCM_LEDGER_PEER, _zoxqmcmPeer_WriteRecord(peer));
        (void)_zoxqmcmPub_Destroy(pub);
      }
      break;
    }
    case pmtRegUnknown:
      if (pub != nullptr && !sub->listenPending) _zoxqmcmSub_RegisterWithPublisher(sub, pub);
      break;
    case pmtReqACK:
      requestForAck(sub, pub, peer, name, reply, msg);
      break;
    case pmtData:
      dataToGreenRoom(cm, sub, msg);
      break;
    case pmtDataUnavailable:
      if (pub != nullptr && !sub->listenPending) dataUnavailable(pub, msg);
      break;
    case pmtSubjectUnknown:
      if (pub == nullptr || sub->listenPending) break;
      if (pub->state != cpsRegistering) regAdvisory(pub, "NOT_CERTIFIED", "WARN");
      (void)_zoxqmcmPub_Destroy(pub);
      break;
    default:
      break;
  }
  if (pub != nullptr) _zoxqmcmPub_Release(pub);
  if (peer != nullptr) {
    // A peer whose last record went and that holds nothing else goes too.
    const bool inTable = peer->inTable;
    _zoxqmcmPeer_Release(peer);
    if (inTable && _zoxqmcmPeer_IsIdle(peer)) _zoxqmcmPeer_Destroy(peer);
  }
}

}  // extern "C"
