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
  // An exact record counts only while it is live and is either a listener itself or the child of
  // one; any other kind falls through to the checks below.
  _zoxqmcmSub exact = _zoxqmcm_FindSubscription(cm, subject);
  if (exact != nullptr && !exact->destroyed && (exact->isQmLID || exact->parent != nullptr))
    return exact;
  // A child is made for a concrete subject only, so a wildcard subject has to be found as an exact
  // record above. The list is tested here because a member may have none yet.
  if (_zoxqmSubject_HasWildCards(subject) || cm->activeSubList == nullptr) return nullptr;
  _zoxqmDpa hits = _zoxqmSublist_Get(cm->activeSubList, subject);
  for (zoxqm_u32 i = 0; hits != nullptr && i < hits->nU; ++i) {
    auto* h = static_cast<_zoxqmcmSub>(hits->a[i]);
    // The first live wildcard listener among the matches gets the child. If a record of this
    // subject exists but was refused above, NULL is returned instead, so that no second record is
    // added under the same subject.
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
  // The record is looked up by name first, so repeated messages about one publisher update one
  // record. `made` is set before the attempt to add, so it means something only when the result is
  // not NULL.
  _zoxqmcmPub pub = _zoxqmcmSub_FindPublisher(sub, name);
  *made = pub == nullptr;
  if (pub == nullptr)
    pub = _zoxqmcmSub_AddPublisher(sub, name, nullptr, creation, incarnation, ZOXQM_TRUE);
  if (pub == nullptr) return nullptr;
  _zoxqmcmPeer peer = nullptr;
  // A failed peer update does not undo the registration: the publisher record is returned either
  // way, and only the contact mark is left out.
  if (_zoxqmcmPeer_UpdateByName(cm, name, ret, nullptr, &peer) == ZOXQM_OK && peer != nullptr)
    peer->contactEstablished = ZOXQM_TRUE;
  return pub;
}

// A field that is absent, of another type or empty gives NULL alike, so callers have a single case
// to test. They copy the name and inbox into a std::string before they use them on the records.
const char* bodyString(zoxqmMsg msg, const char* name) {
  const char* s = nullptr;
  return zoxqmMsg_GetStringEx(msg, name, &s, 0) == ZOXQM_OK && s != nullptr && s[0] != '\0'
             ? s
             : nullptr;
}

// A missing number reads as 0, so callers cannot tell it from a 0 that was sent; it is used only
// for fields that may be left out.
zoxqm_u32 bodyU32(zoxqmMsg msg, const char* name) {
  zoxqm_u32 v = 0;
  return zoxqmMsg_GetU32Ex(msg, name, &v, 0) == ZOXQM_OK ? v : 0;
}

// REGISTERED from the active scheduler.
void registeredCB(zoxqmEvent, zoxqmMsg msg, void* closure) {
  if (_zoxqmcmq_SentToWildcard(msg)) return;
  auto* cmq = static_cast<__zoxqmcmqTransport*>(closure);
  zoxqm_bool resuming = ZOXQM_FALSE;
  // The flag is required although it only decides about the advisory at the end: a message without
  // it is dropped before any record is touched.
  if (zoxqmMsg_GetBoolEx(msg, "resuming", &resuming, 0) != ZOXQM_OK) return;
  Wire subject;
  if (!_zoxqmcm_BodySubject(msg, "sub", subject)) return;
  // When the subject in "sub" is an inbox, the listener's subject is taken from "cmssub" instead,
  // into the same buffer. The comparison has to come first, as `first` points into that buffer.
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
  // The event can be dispatched after this queue was detached from its transport, so the link is
  // tested under the lock. With `sub` NULL the rest changes nothing.
  _zoxqmcmSub sub = cm->cmq == cmq ? mirrorListener(cm, subject) : nullptr;
  bool made = false;
  _zoxqmcmPub pub = sub == nullptr ? nullptr
                                   : mirrorPublisher(cm, sub, publisher.c_str(),
                                                     inbox.empty() ? nullptr : inbox.c_str(),
                                                     creation, incarnation, &made);
  if (pub != nullptr) {
    // A record that was found is overwritten just like a new one, so a repeated REGISTERED starts
    // the numbering again from its "seql".
    pub->beginSeqno = seql;
    pub->state = cpsInSync;
    // The numbers before the first one count as received and acknowledged: a "seql" of 501 sets
    // both to 500, so 501 is expected next. The check for 0 above keeps this from wrapping around.
    pub->seqno = pub->ackSeqno = seql - 1;
    // Set here as well because a record that already existed did not get these values from
    // mirrorPublisher.
    pub->creation = creation;
    pub->incarnation = incarnation;
    char text[ZOXQM_SUBJECT_MAX_LENGTH + 1];
    // A resumed registration is not announced again; only a new one raises the CERTIFIED advisory,
    // here with its first sequence number.
    if (!resuming)
      (void)_zoxqmcm_GenRegAdv0(cm, _zoxqmcmSub_Text(sub, text), "CERTIFIED", "INFO",
                                publisher.c_str(), seql, ZOXQM_FALSE);
  }
  _zoxqmObjectId_Unlock(cm);
}

// One listener entry of SCHEDULER_STATUS (cm locked).
void applyListenerState(_zoxqmcmTransport cm, zoxqmMsg entry) {
  // The entry names one listener subject and holds one nested message for each publisher. A
  // publisher that it does not name keeps its record unchanged.
  Wire subject;
  if (!_zoxqmcm_BodySubject(entry, "cmsub", subject)) return;
  _zoxqmcmSub sub = mirrorListener(cm, subject);
  if (sub == nullptr) return;
  zoxqm_u32 n = 0;
  (void)zoxqmMsg_GetNumFields(entry, &n);
  // Fields are walked by index because several carry the same name, "cmnam", which a lookup by
  // name could not tell apart. The type is tested before the message member of the field's data is
  // read.
  for (zoxqm_u32 i = 0; i < n; ++i) {
    zoxqmMsgField f{};
    if (zoxqmMsg_GetFieldByIndex(entry, &f, i) != ZOXQM_OK || f.name == nullptr ||
        strcmp(f.name, "cmnam") != 0 || f.type != ZOXQMMSG_TYPE_MSG)
      continue;
    zoxqmMsg p = f.data.msg;
    // Inside the nested message "cmnam" is a string, the publisher's name, while in the entry it
    // names the nested message itself.
    const char* name = bodyString(p, "cmnam");
    zoxqm_u64 seqno = 0, begin = 0, confirmed = 0;
    // All three numbers are read before any record is looked up or made, so an incomplete
    // publisher is skipped without a trace and the next one is still applied.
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
    // The advisory is raised once, when a start number first becomes known, so repeated statuses
    // stay silent. A record made with begin 0 raises nothing; a later status with begin 5 finds
    // beginSeqno 0 and raises it with 5. The test must stay ahead of the assignment of beginSeqno
    // below.
    if ((made || pub->beginSeqno == 0) && begin > 0) {
      char text[ZOXQM_SUBJECT_MAX_LENGTH + 1];
      (void)_zoxqmcm_GenRegAdv0(cm, _zoxqmcmSub_Text(sub, text), "CERTIFIED", "INFO",
                                publisher.c_str(), begin, ZOXQM_TRUE);
    }
    // The scheduler's numbers are taken over as they are, not derived as in registeredCB, and the
    // record's state is left alone.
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
  // The active scheduler keeps its own records and must not have them overwritten by a status. The
  // role is tested under the lock, together with the link to the transport.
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

// The listener subject of NOT_REGISTERED and NO_RESPONSE: a subject field
// (a silent publisher) or the text of a forwarded advisory.
bool mirrorSubject(zoxqmMsg msg, zoxqm_u8* wire) {
  // The wire form is tried first. The text form serves for copied advisories and must convert to a
  // subject that fits the buffer, otherwise the message is ignored.
  if (_zoxqmcm_BodySubject(msg, "subject", wire)) return true;
  const char* text = bodyString(msg, "subject");
  return text != nullptr &&
         _zoxqmSubject_InitFromString(wire, ZOXQM_SUBJECT_MAX_LENGTH + 1, text) > 0;
}

// NOT_REGISTERED from the active scheduler: a registration ended (refused
// by the publisher, or the publisher went silent: "timeout").
void notRegisteredCB(zoxqmEvent, zoxqmMsg msg, void* closure) {
  if (_zoxqmcmq_SentToWildcard(msg)) return;
  auto* cmq = static_cast<__zoxqmcmqTransport*>(closure);
  Wire subject;
  if (!mirrorSubject(msg, subject) || _zoxqmSubject_HasWildCards(subject)) return;
  const char* name = bodyString(msg, "sender");
  if (name == nullptr) return;
  const std::string publisher = name;
  zoxqmMsgField f{};
  // Only the presence of the field counts; its value and type are not looked at.
  const bool timeout = zoxqmMsg_GetFieldEx(msg, "timeout", &f, 0) == ZOXQM_OK;
  _zoxqmcmTransport cm = cmq->cm;
  _zoxqmObjectId_Lock(cm);
  // Looked up directly rather than through mirrorListener, because the end of a registration must
  // not create a child listener.
  _zoxqmcmSub sub = cm->cmq == cmq ? _zoxqmcm_FindSubscription(cm, subject) : nullptr;
  _zoxqmcmPub pub = sub != nullptr && !sub->destroyed
                        ? _zoxqmcmSub_FindPublisher(sub, publisher.c_str())
                        : nullptr;
  // Both the publisher record and its peer must be found, and the record must not be destroyed
  // already, so a repeated message has no further effect.
  _zoxqmcmPeer peer = pub != nullptr ? _zoxqmcmPeer_FindByName(cm, publisher.c_str()) : nullptr;
  if (peer != nullptr && !pub->isDestroyed) {
    // A refusal is remembered at the peer, while a timeout leaves the peer's permission as it was
    // and raises no advisory here.
    if (!timeout) peer->willAllowRegistration = ZOXQM_FALSE;
    char listener[ZOXQM_SUBJECT_MAX_LENGTH + 1];
    (void)_zoxqmcmSub_Text(sub, listener);
    (void)_zoxqmcmPub_Destroy(pub);
    if (!timeout)
      (void)_zoxqmcm_GenRegAdv1(cm, listener, "NOT_CERTIFIED", "WARN", publisher.c_str(), "sender");
  }
  _zoxqmObjectId_Unlock(cm);
}

// NO_RESPONSE from the active scheduler: raised here too.
void noResponseCB(zoxqmEvent, zoxqmMsg msg, void* closure) {
  if (_zoxqmcmq_SentToWildcard(msg)) return;
  auto* cmq = static_cast<__zoxqmcmqTransport*>(closure);
  Wire subject;
  char text[ZOXQM_SUBJECT_MAX_LENGTH + 1];
  const char* name = bodyString(msg, "sender");
  // The subject goes from either form to wire and back to text, since the advisory takes text. No
  // listener or publisher record is needed for it.
  if (!mirrorSubject(msg, subject) || name == nullptr ||
      _zoxqmSubject_ToString(text, sizeof text, subject) == nullptr)
    return;
  const std::string publisher = name;
  _zoxqmcmTransport cm = cmq->cm;
  _zoxqmObjectId_Lock(cm);
  // The active scheduler is left out because these messages are copies of an advisory it has
  // already raised itself.
  if (cm->cmq == cmq && !_zoxqmcmq_IsActive(cmq))
    (void)_zoxqmcm_GenRegAdv1(cm, text, "NO_RESPONSE", "WARN", publisher.c_str(), "sender");
  _zoxqmObjectId_Unlock(cm);
}

// The certified layer's own NOT_CERTIFIED and NO_RESPONSE advisories at the
// active scheduler, passed on to the standbys as they are but for the
// send subject.
void forward(zoxqmMsg msg, void* closure, _zoxqmcmqSubject kind) {
  auto* cmq = static_cast<__zoxqmcmqTransport*>(closure);
  _zoxqmcmTransport cm = cmq->cm;
  _zoxqmObjectId_Lock(cm);
  char subject[ZOXQMCMQ_SUBJECT_BUF];
  zoxqmMsg copy = nullptr;
  // The order matters: the copy is made only once the role and the subject are settled, so nothing
  // has to be freed when one of them fails.
  if (cm->cmq == cmq && _zoxqmcmq_IsActive(cmq) &&
      _zoxqmcmq_FormatSubject(subject, sizeof subject, kind, cm->cmName) &&
      zoxqmMsg_CreateCopy(msg, &copy) == ZOXQM_OK) {
    (void)zoxqmMsg_SetReplySubject(copy, nullptr);
    // Only the copy is readdressed, as the message of the callback is still the advisory's own.
    // The copy is destroyed whether or not it was sent.
    if (_zoxqmcmq_Address(&copy, subject, nullptr) == ZOXQM_OK)
      (void)zoxqmTransport_Send(cm->transport, copy);
    zoxqmMsg_Destroy(copy);
  }
  _zoxqmObjectId_Unlock(cm);
}

// The copy arrives at the standbys' notRegisteredCB, which reads the advisory's subject as text
// through mirrorSubject.
void notCertifiedAdvisoryCB(zoxqmEvent, zoxqmMsg msg, void* closure) {
  forward(msg, closure, dqsNotRegistered);
}

void noResponseAdvisoryCB(zoxqmEvent, zoxqmMsg msg, void* closure) {
  forward(msg, closure, dqsNoResponse);
}

// ANNOUNCE of a new member, at the active scheduler.
void announceCB(zoxqmEvent, zoxqmMsg msg, void* closure) {
  if (_zoxqmcmq_SentToWildcard(msg)) return;
  auto* cmq = static_cast<__zoxqmcmqTransport*>(closure);
  _zoxqmcmTransport cm = cmq->cm;
  _zoxqmObjectId_Lock(cm);
  // schedId is tested before the role because it is used right after; a member without it does not
  // answer.
  if (cm->cmq == cmq && cmq->schedId != nullptr && _zoxqmcmq_IsActive(cmq))
    cmq->schedId->sendSchedulerStatus();
  _zoxqmObjectId_Unlock(cm);
}

void listen(__zoxqmcmqTransport* cmq, zoxqmEvent* ev, _zoxqmcmqSubject kind,
            zoxqmEventCallback cb) {
  _zoxqmcmTransport cm = cmq->cm;
  char subject[ZOXQMCMQ_SUBJECT_BUF];
  // An id of 0 means "not listening": a second call keeps the existing listener, and a failed one
  // leaves 0, so that a later call tries again. The failure is not reported to the caller.
  if (*ev == 0 && _zoxqmcmq_FormatSubject(subject, sizeof subject, kind, cm->cmName) &&
      zoxqmEvent_CreateListener(ev, cm->cmQueue, cb, cm->transport, subject, cmq) != ZOXQM_OK)
    *ev = 0;
}

}  // namespace

void _zoxqmcmq_ListenAsStandby(__zoxqmcmqTransport* cmq) {
  listen(cmq, &cmq->statusId, dqsSchedulerStatus, schedulerStatusCB);
  listen(cmq, &cmq->certifiedId, dqsRegistered, registeredCB);
  listen(cmq, &cmq->notCertifiedId, dqsNotRegistered, notRegisteredCB);
  listen(cmq, &cmq->noResponseId, dqsNoResponse, noResponseCB);
}

// The two ids used here are the same ones that _zoxqmcmq_ListenAsStandby fills. On a change of
// role they must be back at 0 first, or the listener of the former role stays in place and this
// call does nothing.
void _zoxqmcmq_ForwardRegistrationEnds(__zoxqmcmqTransport* cmq) {
  _zoxqmcmTransport cm = cmq->cm;
  if (cmq->notCertifiedId == 0 &&
      zoxqmEvent_CreateListener(&cmq->notCertifiedId, cm->cmQueue, notCertifiedAdvisoryCB,
                                cm->transport, "_QM.WARN.QMCM.REGISTRATION.NOT_CERTIFIED.>",
                                cmq) != ZOXQM_OK)
    cmq->notCertifiedId = 0;
  if (cmq->noResponseId == 0 &&
      zoxqmEvent_CreateListener(&cmq->noResponseId, cm->cmQueue, noResponseAdvisoryCB,
                                cm->transport, "_QM.WARN.QMCM.REGISTRATION.NO_RESPONSE.>",
                                cmq) != ZOXQM_OK)
    cmq->noResponseId = 0;
}

zoxqm_status _zoxqmcmq_AnnounceMember(__zoxqmcmqTransport* cmq) {
  _zoxqmcmTransport cm = cmq->cm;
  char subject[ZOXQMCMQ_SUBJECT_BUF];
  zoxqmMsg announce = nullptr;
  // Either failure is reported as ZOXQM_NO_MEMORY, also a subject that could not be formatted. No
  // message exists in that case, so there is nothing to free.
  if (!_zoxqmcmq_FormatSubject(subject, sizeof subject, dqsAnnounce, cm->cmName) ||
      zoxqmMsg_Create(&announce) != ZOXQM_OK)
    return ZOXQM_NO_MEMORY;
  zoxqm_status s = _zoxqmcmq_Address(&announce, subject, nullptr);
  // Sent only if addressing worked; the message is destroyed in both cases and the first error is
  // returned.
  if (s == ZOXQM_OK) s = zoxqmTransport_Send(cm->transport, announce);
  zoxqmMsg_Destroy(announce);
  return s;
}

void _zoxqmcmq_ListenAsScheduler(__zoxqmcmqTransport* cmq) {
  listen(cmq, &cmq->announceId, dqsAnnounce, announceCB);
}

extern "C" {

void _zoxqmcmq_Registered(_zoxqmcmTransport cm, struct __zoxqmcmPub* pub, zoxqm_bool resuming) {
  // Without a distributed queue on the transport there are no members to tell, so the call does
  // nothing.
  if (cm == nullptr || pub == nullptr || pub->sub == nullptr || cm->cmq == nullptr) return;
  _zoxqmcmPeer peer = _zoxqmcmPub_Peer(pub);
  // The record's current numbers and state go into the message, and the inbox is NULL when the
  // publisher has no peer. Build and send failures are not reported to the caller.
  const _zoxqmcmqRegistration reg{
      pub->sub->subject, pub->name,     pub->ackSeqno,    pub->state,
      resuming,          pub->creation, pub->incarnation, peer != nullptr ? peer->inbox : nullptr};
  zoxqmMsg m = nullptr;
  if (_zoxqmcmq_BuildRegistered(&m, cm->cmName, &reg) != ZOXQM_OK) return;
  (void)zoxqmTransport_Send(cm->transport, m);
  zoxqmMsg_Destroy(m);
}

zoxqm_status _zoxqmcmq_PubTimeout(_zoxqmcmTransport cm, struct __zoxqmcmSub* sub,
                                  struct __zoxqmcmPub* pub) {
  if (cm == nullptr || sub == nullptr || pub == nullptr || pub->name == nullptr)
    return ZOXQM_INVALID_ARG;
  zoxqmMsg m = nullptr;
  const zoxqm_status s = _zoxqmcmq_BuildPubTimeout(&m, cm->cmName, sub->subject, pub->name);
  if (s != ZOXQM_OK) return s;
  // The result is kept so that the message can be destroyed before returning, whether or not the
  // send worked.
  const zoxqm_status sent = zoxqmTransport_Send(cm->transport, m);
  zoxqmMsg_Destroy(m);
  return sent;
}

}  // extern "C"
