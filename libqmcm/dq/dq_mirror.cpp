// The registrations the active scheduler shares with the other members:
// REGISTERED when a publisher accepts it, and SCHEDULER_STATUS, its
// publishers' state, for members that announce themselves. The other
// members keep the same publisher records, so that a worker knows the
// publisher of each certified task it is given (and a standby can resume
// the registrations when it takes over).
#include <string.h>

#include <string>

#include "libqm/msg/msg.h"
#include "libqm/runtime/zoxqmid.h"
#include "libqm/trace.h"
#include "libqmcm/cm_listener.h"
#include "libqmcm/cm_peer.h"
#include "libqmcm/cm_proto.h"
#include "libqmcm/dq/dq_member.hpp"

namespace {

using Wire = zoxqm_u8[ZOXQM_SUBJECT_MAX_LENGTH + 1];

// The listener record for a mirrored subject: the listener itself, or the
// child of the wildcard listener matching it (made when missing). NULL
// when the member does not listen to it.
_zoxqmcmSub mirrorListener(_zoxqmcmTransport cm, const zoxqm_u8* subject) {
  _zoxqmcmSub exact = _zoxqmcm_FindSubscription(cm, subject);
  if (exact != nullptr && !exact->destroyed && (exact->isQmLID || exact->parent != nullptr))
    return exact;
  if (_zoxqmSubject_HasWildCards(subject) || cm->activeSubList == nullptr) return nullptr;
  _zoxqmDpa hits = _zoxqmSublist_Get(cm->activeSubList, subject);
  for (zoxqm_u32 i = 0; hits != nullptr && i < hits->nU; ++i) {
    auto* h = static_cast<_zoxqmcmSub>(hits->a[i]);
    if (h != nullptr && h->isQmLID && h->isWildCard && !h->destroyed)
      return exact == nullptr ? _zoxqmcmSub_AddChild(h, subject) : nullptr;
  }
  return nullptr;
}

// The publisher record of a mirrored registration, found or made, with
// the publisher's inbox applied to its peer.
_zoxqmcmPub mirrorPublisher(_zoxqmcmTransport cm, _zoxqmcmSub sub, const char* name,
                            const char* ret, zoxqm_u32 creation, zoxqm_u32 incarnation,
                            bool* made) {
  _zoxqmcmPub pub = _zoxqmcmSub_FindPublisher(sub, name);
  *made = pub == nullptr;
  if (pub == nullptr)
    pub = _zoxqmcmSub_AddPublisher(sub, name, nullptr, creation, incarnation, ZOXQM_TRUE);
  if (pub == nullptr) return nullptr;
  _zoxqmcmPeer peer = nullptr;
  if (_zoxqmcmPeer_UpdateByName(cm, name, ret, nullptr, &peer) == ZOXQM_OK && peer != nullptr)
    peer->contactEstablished = ZOXQM_TRUE;
  return pub;
}

const char* bodyString(zoxqmMsg msg, const char* name) {
  const char* s = nullptr;
  return zoxqmMsg_GetStringEx(msg, name, &s, 0) == ZOXQM_OK && s != nullptr && s[0] != '\0'
             ? s
             : nullptr;
}

zoxqm_u32 bodyU32(zoxqmMsg msg, const char* name) {
  zoxqm_u32 v = 0;
  return zoxqmMsg_GetU32Ex(msg, name, &v, 0) == ZOXQM_OK ? v : 0;
}

// REGISTERED from the active scheduler.
void registeredCB(zoxqmEvent, zoxqmMsg msg, void* closure) {
  if (_zoxqmcmq_SentToWildcard(msg)) return;
  auto* cmq = static_cast<__zoxqmcmqTransport*>(closure);
  zoxqm_bool resuming = ZOXQM_FALSE;
  if (zoxqmMsg_GetBoolEx(msg, "resuming", &resuming, 0) != ZOXQM_OK) return;
  Wire subject;
  if (!_zoxqmcm_BodySubject(msg, "sub", subject)) return;
  const char* first = _zoxqmSubject_FindToken(subject, 1);
  if (first != nullptr && strcmp(first, "_INBOX") == 0 &&
      !_zoxqmcm_BodySubject(msg, "cmssub", subject))
    return;
  const char* name = bodyString(msg, "cmnam");
  zoxqm_u64 seql = 0;
  // Without a first number the record would expect 2^64-1 as acknowledged
  // and, once resumed, never acknowledge anything again.
  if (name == nullptr || _zoxqmcm_GetSeqno(msg, "seql", &seql) != ZOXQM_OK || seql == 0) {
    ZOXQM_TRACE(ZOXQM_TRACE_DQ, "REGISTERED without subject, publisher or \"seql\" ignored");
    return;
  }
  const std::string publisher = name;
  const char* ret = bodyString(msg, "cmret");
  const std::string inbox = ret != nullptr ? ret : "";
  const zoxqm_u32 creation = bodyU32(msg, "crt"), incarnation = bodyU32(msg, "inc");
  _zoxqmcmTransport cm = cmq->cm;
  _zoxqmObjectId_Lock(cm);
  _zoxqmcmSub sub = cm->cmq == cmq ? mirrorListener(cm, subject) : nullptr;
  bool made = false;
  _zoxqmcmPub pub = sub == nullptr ? nullptr
                                   : mirrorPublisher(cm, sub, publisher.c_str(),
                                                     inbox.empty() ? nullptr : inbox.c_str(),
                                                     creation, incarnation, &made);
  if (pub != nullptr) {
    pub->beginSeqno = seql;
    pub->state = cpsInSync;
    pub->seqno = pub->ackSeqno = seql - 1;
    pub->creation = creation;
    pub->incarnation = incarnation;
    char text[ZOXQM_SUBJECT_MAX_LENGTH + 1];
    if (!resuming)
      (void)_zoxqmcm_GenRegAdv0(cm, _zoxqmcmSub_Text(sub, text), "CERTIFIED", "INFO",
                                publisher.c_str(), seql, ZOXQM_FALSE);
  }
  _zoxqmObjectId_Unlock(cm);
}

// One listener entry of SCHEDULER_STATUS (cm locked).
void applyListenerState(_zoxqmcmTransport cm, zoxqmMsg entry) {
  Wire subject;
  if (!_zoxqmcm_BodySubject(entry, "cmsub", subject)) return;
  _zoxqmcmSub sub = mirrorListener(cm, subject);
  if (sub == nullptr) return;
  zoxqm_u32 n = 0;
  (void)zoxqmMsg_GetNumFields(entry, &n);
  for (zoxqm_u32 i = 0; i < n; ++i) {
    zoxqmMsgField f{};
    if (zoxqmMsg_GetFieldByIndex(entry, &f, i) != ZOXQM_OK || f.name == nullptr ||
        strcmp(f.name, "cmnam") != 0 || f.type != ZOXQMMSG_TYPE_MSG)
      continue;
    zoxqmMsg p = f.data.msg;
    const char* name = bodyString(p, "cmnam");
    zoxqm_u64 seqno = 0, begin = 0, confirmed = 0;
    if (name == nullptr || _zoxqmcm_GetSeqno(p, "seqno", &seqno) != ZOXQM_OK ||
        _zoxqmcm_GetSeqno(p, "seqno_begin", &begin) != ZOXQM_OK ||
        _zoxqmcm_GetSeqno(p, "seqno_last_confirmed", &confirmed) != ZOXQM_OK)
      continue;
    const std::string publisher = name;
    const char* ret = bodyString(p, "cmret");
    const std::string inbox = ret != nullptr ? ret : "";
    const zoxqm_u32 creation = bodyU32(p, "crt"), incarnation = bodyU32(p, "inc");
    bool made = false;
    _zoxqmcmPub pub =
        mirrorPublisher(cm, sub, publisher.c_str(), inbox.empty() ? nullptr : inbox.c_str(),
                        creation, incarnation, &made);
    if (pub == nullptr) continue;
    if ((made || pub->beginSeqno == 0) && begin > 0) {
      char text[ZOXQM_SUBJECT_MAX_LENGTH + 1];
      (void)_zoxqmcm_GenRegAdv0(cm, _zoxqmcmSub_Text(sub, text), "CERTIFIED", "INFO",
                                publisher.c_str(), begin, ZOXQM_TRUE);
    }
    pub->seqno = seqno;
    pub->beginSeqno = begin;
    pub->ackSeqno = confirmed;
    pub->creation = creation;
    pub->incarnation = incarnation;
  }
}

// SCHEDULER_STATUS from the active scheduler.
void schedulerStatusCB(zoxqmEvent, zoxqmMsg msg, void* closure) {
  if (_zoxqmcmq_SentToWildcard(msg)) return;
  auto* cmq = static_cast<__zoxqmcmqTransport*>(closure);
  _zoxqmcmTransport cm = cmq->cm;
  _zoxqmObjectId_Lock(cm);
  if (cm->cmq == cmq && !_zoxqmcmq_IsActive(cmq)) {
    zoxqm_u32 n = 0;
    (void)zoxqmMsg_GetNumFields(msg, &n);
    for (zoxqm_u32 i = 0; i < n; ++i) {
      zoxqmMsgField f{};
      if (zoxqmMsg_GetFieldByIndex(msg, &f, i) == ZOXQM_OK && f.name != nullptr &&
          strcmp(f.name, "cmsub") == 0 && f.type == ZOXQMMSG_TYPE_MSG)
        applyListenerState(cm, f.data.msg);
    }
  }
  _zoxqmObjectId_Unlock(cm);
}

// ANNOUNCE of a new member, at the active scheduler.
void announceCB(zoxqmEvent, zoxqmMsg msg, void* closure) {
  if (_zoxqmcmq_SentToWildcard(msg)) return;
  auto* cmq = static_cast<__zoxqmcmqTransport*>(closure);
  _zoxqmcmTransport cm = cmq->cm;
  _zoxqmObjectId_Lock(cm);
  if (cm->cmq == cmq && cmq->schedId != nullptr && _zoxqmcmq_IsActive(cmq))
    cmq->schedId->sendSchedulerStatus();
  _zoxqmObjectId_Unlock(cm);
}

void listen(__zoxqmcmqTransport* cmq, zoxqmEvent* ev, _zoxqmcmqSubject kind,
            zoxqmEventCallback cb) {
  _zoxqmcmTransport cm = cmq->cm;
  char subject[ZOXQMCMQ_SUBJECT_BUF];
  if (*ev == 0 && _zoxqmcmq_FormatSubject(subject, sizeof subject, kind, cm->cmName) &&
      zoxqmEvent_CreateListener(ev, cm->cmQueue, cb, cm->transport, subject, cmq) != ZOXQM_OK)
    *ev = 0;
}

}  // namespace

void _zoxqmcmq_ListenAsStandby(__zoxqmcmqTransport* cmq) {
  listen(cmq, &cmq->statusId, dqsSchedulerStatus, schedulerStatusCB);
  listen(cmq, &cmq->certifiedId, dqsRegistered, registeredCB);
}

void _zoxqmcmq_ListenAsScheduler(__zoxqmcmqTransport* cmq) {
  listen(cmq, &cmq->announceId, dqsAnnounce, announceCB);
}

extern "C" {

void _zoxqmcmq_Registered(_zoxqmcmTransport cm, struct __zoxqmcmPub* pub, zoxqm_bool resuming) {
  if (cm == nullptr || pub == nullptr || pub->sub == nullptr || cm->cmq == nullptr) return;
  _zoxqmcmPeer peer = _zoxqmcmPub_Peer(pub);
  const _zoxqmcmqRegistration reg{
      pub->sub->subject, pub->name,     pub->ackSeqno,    pub->state,
      resuming,          pub->creation, pub->incarnation, peer != nullptr ? peer->inbox : nullptr};
  zoxqmMsg m = nullptr;
  if (_zoxqmcmq_BuildRegistered(&m, cm->cmName, &reg) != ZOXQM_OK) return;
  (void)zoxqmTransport_Send(cm->transport, m);
  zoxqmMsg_Destroy(m);
}

}  // extern "C"
