// The relay-agent connection: connect and disconnect, what the connect's
// acknowledgement sets going, the keep-alive and silence timers, LSN and
// CLS, and the plain messages the relay agent forwards. See cm_relay.h.
#include "libqmcm/cm_relay.h"

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "libqm/msg/msg.h"
#include "libqm/runtime/obj_ref.hpp"
#include "libqm/subject/subject.h"
#include "libqm/trace.h"
#include "libqmcm/cm_ledger.h"
#include "libqmcm/cm_listener.h"
#include "libqmcm/cm_peer.h"
#include "libqmcm/cm_proto.h"
#include "libqmcm/cm_sender.h"
#include "zoxqm/transport.h"

namespace {

using CmRef = zoxqm::rt::ObjectRef<_zoxqmcmTransport, ZOXQM_OBJ_CM_TRANSPORT>;

// Longer than three announce periods (3 x 90 = 270 seconds). The count begins again at every call
// of _zoxqmcmRelay_Heard while connected, so it measures the time since the agent was last heard,
// not since the connect.
constexpr zoxqm_f64 kSilenceSeconds = 300;
constexpr zoxqm_f64 kAnnounceSeconds = 90;

void traceStatus(const char* what, const __zoxqmcmTransport* cm, zoxqm_status s) {
  if (s != ZOXQM_OK)
    ZOXQM_TRACE(ZOXQM_TRACE_CM, "\"%s\": %s not sent to the relay agent: status %u",
                ZOXQM_TRACE_STR(cm->cmName), what, static_cast<unsigned>(s));
}

// Zeroes the id as well, since 0 stands for "no timer" throughout; a second call for the same
// field therefore does nothing.
void destroyTimer(zoxqmEvent* ev) {
  if (*ev != 0) (void)zoxqmEvent_Destroy(*ev);  // ours: a stale id means it went already
  *ev = 0;
}

// A state message on "_QMCM.QMCMRA.STATE" with its type; `fill` adds the
// rest. Sent as a certified message of that subject. *seqno (may be NULL)
// gets its number.
template <typename Fill>
zoxqm_status sendState(__zoxqmcmTransport* cm, const char* code, zoxqm_u64* seqno, Fill fill) {
  zoxqmMsg m = nullptr;
  if (zoxqmMsg_Create(&m) != ZOXQM_OK) return ZOXQM_NO_MEMORY;
  zoxqm_status s = zoxqmMsg_SetSendSubject(m, cm->raStateSubject);
  if (s == ZOXQM_OK) s = zoxqmMsg_AddStringEx(m, "cmtyp", code, 0);
  if (s == ZOXQM_OK) s = fill(m);
  // Any failure while building ends here, so a NO_MEMORY returned by fill also reaches the caller
  // as INVALID_ARG. Nothing has been sent and no number used at this point.
  if (s != ZOXQM_OK) {
    zoxqmMsg_Destroy(m);
    return ZOXQM_INVALID_ARG;
  }
  s = _zoxqmcm_SendLocked(cm, m);
  // The subject holds the next number to give out, so the message just sent has one less: after
  // the CON, number 1, it stands at 2. On failure *seqno stays untouched, so callers set it
  // beforehand.
  if (s == ZOXQM_OK && seqno != nullptr && cm->raSendSubject != nullptr)
    *seqno = cm->raSendSubject->seqno - 1;
  zoxqmMsg_Destroy(m);
  return s;
}

void silenceCB(zoxqmEvent, zoxqmMsg, void* closure);
void keepAliveCB(zoxqmEvent, zoxqmMsg, void* closure);

// Replaces a running timer, so there is at most one. If the new one cannot be made, the id stays 0
// and silence goes unnoticed until the next start.
void startSilenceTimer(__zoxqmcmTransport* cm) {
  destroyTimer(&cm->raGoneId);
  if (zoxqmEvent_CreateTimer(&cm->raGoneId, cm->cmQueue, silenceCB,
                             _zoxqmcm_Period(kSilenceSeconds), cm) != ZOXQM_OK)
    cm->raGoneId = 0;
}

void silenceCB(zoxqmEvent ev, zoxqmMsg, void* closure) {
  auto* cm = static_cast<__zoxqmcmTransport*>(closure);
  _zoxqmObjectId_Lock(cm);
  // An expiry may already be queued when its timer is replaced or destroyed. Comparing the id with
  // the current one keeps such a late callback from breaking a connection that has just been heard
  // from.
  if (!_zoxqmObjectId_IsInvalid(cm) && cm->ra != nullptr && cm->raGoneId == ev) {
    destroyTimer(&cm->raGoneId);
    ZOXQM_TRACE(ZOXQM_TRACE_CM, "\"%s\": relay agent \"%s\" silent; connecting again", cm->cmName,
                cm->ra->name);
    _zoxqmcmPeer_Gone(cm->ra);
    // The disconnect must come first: it clears raConnected, and with that still set the connect
    // would return OK without doing anything. The DCN stored here is dropped by the connect
    // together with the old state subject.
    _zoxqmcmRelay_Disconnect(cm);
    traceStatus("CON", cm, _zoxqmcmRelay_Connect(cm));
  }
  _zoxqmObjectId_Unlock(cm);
}

void keepAliveCB(zoxqmEvent, zoxqmMsg, void* closure) {
  auto* cm = static_cast<__zoxqmcmTransport*>(closure);
  _zoxqmObjectId_Lock(cm);
  if (!_zoxqmObjectId_IsInvalid(cm) && cm->ra != nullptr && cm->ra->inbox != nullptr) {
    zoxqmMsg m = nullptr;
    zoxqm_status s = zoxqmMsg_Create(&m) == ZOXQM_OK ? ZOXQM_OK : ZOXQM_NO_MEMORY;
    if (s == ZOXQM_OK) s = _zoxqmcm_BuildAnnounce(cm, pmtAnnounce, nullptr, m);
    // The announcement goes straight to the agent's inbox over the plain transport and not through
    // sendState, so it takes no number in the state subject and is not stored.
    if (s == ZOXQM_OK) s = _zoxqmcm_Address(&m, cm->ra->inbox, cm->inbox);
    if (s == ZOXQM_OK) s = zoxqmTransport_Send(cm->transport, m);
    if (m != nullptr) zoxqmMsg_Destroy(m);
    traceStatus("ANN", cm, s);
  }
  _zoxqmObjectId_Unlock(cm);
}

// STT: one "cmlsub" per subscription of a user listener.
zoxqm_status sendSubscriptions(__zoxqmcmTransport* cm) {
  return sendState(cm, "STT", nullptr, [&](zoxqmMsg m) {
    zoxqm_status s = ZOXQM_OK;
    // Internal subscriptions without an id and destroyed ones are left out. After the first
    // failure the loop adds nothing more and the status goes back to sendState, which discards the
    // message.
    for (_zoxqmcmSub sub : _zoxqmcmSub_All(cm))
      if (s == ZOXQM_OK && sub->id != 0 && !sub->destroyed)
        s = zoxqmMsg_AddSubjectEx(m, "cmlsub", sub->subject, 0);
    return s;
  });
}

// DAP: per send subject, the listeners that are registered and not
// removed (the relay agent excepted).
zoxqm_status sendPendingSummary(__zoxqmcmTransport* cm) {
  return sendState(cm, "DAP", nullptr, [&](zoxqmMsg m) {
    zoxqm_status s = zoxqmMsg_AddStringEx(m, "cmnam", cm->cmName, 0);
    for (_zoxqmcmSendSubject ss : _zoxqmcm_AllSendSubjects(cm)) {
      if (s != ZOXQM_OK) break;
      // The state subject carries this very message and concerns the agent alone, so it is no part
      // of the summary.
      if (ss == cm->raSendSubject) continue;
      zoxqmMsg unack = nullptr;
      if (zoxqmMsg_Create(&unack) != ZOXQM_OK) return ZOXQM_NO_MEMORY;
      s = zoxqmMsg_AddSubjectEx(unack, "cmsub", ss->key, 0);
      // The agent is kept out by two tests, as the subject's raListener and by its peer. With
      // listeners A, B (removed) and the agent, the entry holds one "cmlst", A; a subject with no
      // listener left still gets an entry with its "cmsub".
      for (__zoxqmcmSendListener* sl : ss->registeredSet)
        if (s == ZOXQM_OK && !sl->removed && sl != ss->raListener && sl->peer != cm->ra)
          s = zoxqmMsg_AddStringEx(unack, "cmlst", sl->peer->name, 0);
      if (s == ZOXQM_OK) s = zoxqmMsg_AddMsgEx(m, "unack", unack, 0);
      zoxqmMsg_Destroy(unack);
    }
    return s;
  });
}

// The publisher side's waiting work: CAN to listeners removed while the
// relay agent was away, INV to peers allowed meanwhile, and the stored
// messages, which now go to the relay agent.
void publisherSideConnected(__zoxqmcmTransport* cm) {
  for (_zoxqmcmSendSubject ss : _zoxqmcm_AllSendSubjects(cm)) {
    if (ss == cm->raSendSubject) continue;
    // A copy, because destroying a listener below changes registeredSet while the loop is running.
    const std::vector<__zoxqmcmSendListener*> listeners = ss->registeredSet;
    for (__zoxqmcmSendListener* sl : listeners) {
      if (!sl->removed || sl->peer->inbox == nullptr) continue;
      traceStatus(
          "CAN", cm,
          _zoxqmcm_SendRegCancel(cm, sl->peer->inbox, ss->wire, sl->peer->isAllowedToRegister));
      // The CAN is out, so the mark must not survive to cause another at the next connect. A
      // listener with a sequence number stays in the set with the mark cleared; one still at 0 is
      // destroyed.
      if (sl->seqno != 0)
        sl->removed = false;
      else
        _zoxqmcmSendSubject_DestroySendListener(ss, sl);
    }
    for (auto& [seqno, sent] : ss->activeSet) {
      // Skips what the agent has already confirmed. With raListener at 7 and messages 6, 7 and 8
      // stored, only 8 is sent; without a raListener all of them are.
      if (ss->raListener != nullptr && ss->raListener->seqno >= seqno) continue;
      traceStatus("stored message", cm, _zoxqmcmSentMsg_SendPTP(cm, &sent, cm->ra->inbox));
    }
  }
  // Collected first and handled afterwards: the iterator lives in the peer table itself, and
  // destroying an idle peer in the loop would change the table under it.
  std::vector<_zoxqmcmPeer> invited;
  if (cm->peers != nullptr) {
    const char* key = nullptr;
    void* v = nullptr;
    _zoxqmStringHash_ResetIterator(cm->peers);
    while (_zoxqmStringHash_Next(cm->peers, &key, &v)) {
      auto* p = static_cast<_zoxqmcmPeer>(v);
      if (p->sendInvitationOnConnect) invited.push_back(p);
    }
  }
  for (_zoxqmcmPeer p : invited) {
    // Cleared before the record is written, so that the ledger stores the cleared mark. If the
    // write fails, the invitation still goes out, and the old mark may come back from the ledger.
    p->sendInvitationOnConnect = ZOXQM_FALSE;
    if (_zoxqmcmPeer_WriteRecord(p) != ZOXQM_OK)
      ZOXQM_TRACE(ZOXQM_TRACE_CM, "invitation mark of \"%s\" not cleared in the ledger", p->name);
    if (p->inbox != nullptr) traceStatus("INV", cm, _zoxqmcm_SendInvitation(cm, p));
    if (_zoxqmcmPeer_IsIdle(p)) _zoxqmcmPeer_Destroy(p);
  }
}

// Runs when the CON is confirmed, with the connection locked. raConnected is set first because
// _zoxqmcmRelay_CanSend and _zoxqmcmRelay_TellListener refuse until then, and the steps below send
// through the agent.
void connected(__zoxqmcmTransport* cm) {
  cm->raConnected = ZOXQM_TRUE;
  const zoxqm_status a = _zoxqmcm_GenRelayAdv(cm, cm->ra->name, "CONNECTED");
  if (a != ZOXQM_OK)
    ZOXQM_TRACE(ZOXQM_TRACE_CM, "CONNECTED advisory not raised: status %u",
                static_cast<unsigned>(a));
  traceStatus("STT", cm, sendSubscriptions(cm));
  if (!_zoxqmcm_IsWorker(cm))
    for (_zoxqmcmSub sub : _zoxqmcmSub_All(cm)) {
      // Works on a copy, so a registration that alters cpSet cannot upset the loop. Publishers in
      // cpsRestored, the state a disconnect gives them all, are passed over, and so are
      // subscriptions whose listen is still pending.
      const std::vector<_zoxqmcmPub> pubs = sub->cpSet;
      for (_zoxqmcmPub pub : pubs)
        if (pub->state != cpsRestored && !sub->listenPending)
          _zoxqmcmSub_RegisterWithPublisher(sub, pub);
    }
  publisherSideConnected(cm);
  // Sent after the publisher side has dealt with its removed listeners, so the summary describes
  // the sets as they stand after that work.
  traceStatus("DAP", cm, sendPendingSummary(cm));
  startSilenceTimer(cm);
  if (cm->sendAnnounceId == 0 &&
      zoxqmEvent_CreateTimer(&cm->sendAnnounceId, cm->cmQueue, keepAliveCB,
                             _zoxqmcm_Period(kAnnounceSeconds), cm) != ZOXQM_OK) {
    // Without a keep-alive the silence watch is dropped too. The connection itself stays up, and
    // the next _zoxqmcmRelay_Heard starts the watch again.
    cm->sendAnnounceId = 0;
    destroyTimer(&cm->raGoneId);
  }
}

}  // namespace

extern "C" {

// The agent must have a valid name other than this connection's own. A peer already known by that
// name is used again rather than created twice.
zoxqm_status _zoxqmcmRelay_Init(__zoxqmcmTransport* cm, const char* name) {
  if (!_zoxqmcm_IsValidName(name) || strcmp(name, cm->cmName) == 0) return ZOXQM_INVALID_ARG;
  cm->raStateSubject = strdup(ZOXQMCM_RA_STATE_SUBJECT);
  if (cm->raStateSubject == nullptr) return ZOXQM_NO_MEMORY;
  _zoxqmcmPeer ra = _zoxqmcmPeer_FindByName(cm, name);
  if (ra == nullptr) {
    const zoxqm_status s = _zoxqmcmPeer_Create(cm, name, nullptr, &ra);
    if (s != ZOXQM_OK) return s == ZOXQM_INVALID_SUBJECT ? ZOXQM_INVALID_ARG : s;
  }
  // This reference belongs to cm->ra; _zoxqmcmRelay_Forget gives it back.
  _zoxqmcmPeer_Retain(ra);
  cm->ra = ra;
  cm->flags |= ZOXQMCM_FLAG_RELAY;
  return ZOXQM_OK;
}

void _zoxqmcmRelay_Forget(__zoxqmcmTransport* cm) {
  _zoxqmcmPeer ra = cm->ra;
  if (ra == nullptr) return;
  // Both pointers are cleared before the release, so nothing reached from there can find the agent
  // through cm any more.
  cm->ra = nullptr;
  cm->raSendSubject = nullptr;
  _zoxqmcmPeer_Release(ra);
}

zoxqm_bool _zoxqmcmRelay_CanSend(const __zoxqmcmTransport* cm) {
  return cm->ra != nullptr && cm->raConnected && cm->ra->inbox != nullptr ? ZOXQM_TRUE
                                                                          : ZOXQM_FALSE;
}

// Tells the intention, not the state: true while a CON is still unanswered, and false from a
// disconnect until the next connect clears the mark.
zoxqm_bool _zoxqmcmRelay_WantsConnection(const __zoxqmcmTransport* cm) {
  return cm->ra != nullptr && !cm->raDontWantToConnect ? ZOXQM_TRUE : ZOXQM_FALSE;
}

zoxqm_status _zoxqmcmRelay_Connect(__zoxqmcmTransport* cm) {
  if (cm->ra == nullptr) return ZOXQM_INVALID_ARG;
  if (cm->raConnected) return ZOXQM_OK;
  // The new incarnation is written to the ledger before the CON carries it, so the agent never
  // sees a number that is not on record. If the write fails the count goes back, from 5 to 4 for
  // example, and the connect ends with nothing sent.
  ++cm->incarnation;
  if (_zoxqmcm_WriteHeaderRecord(cm) != ZOXQM_OK) {
    --cm->incarnation;
    return ZOXQM_IO_FAILED;
  }
  if (cm->raSendSubject != nullptr) {
    // Its stored messages (an unanswered CON, a DCN) go with it.
    _zoxqmcmSendSubject ss = cm->raSendSubject;
    // Dropping the old subject starts the numbering afresh, which makes the CON number 1;
    // _zoxqmcmRelay_StateConfirmed recognises it by that number.
    _zoxqmcmSendSubject_Destroy(ss);
    cm->raSendSubject = nullptr;
  }
  cm->raDontWantToConnect = ZOXQM_FALSE;
  // A DCN number from the old subject means nothing in the new one. If 6 were kept, the
  // confirmation of the new message 6 would raise a false DISCONNECTED advisory.
  cm->raDisconnectSeqno = 0;
  traceStatus("ANR", cm, _zoxqmcmPeer_SendAreYouThere(cm->ra));
  const zoxqm_u32 resume = cm->ra->contactEstablished ? 1 : 0;
  return sendState(cm, "CON", nullptr, [&](zoxqmMsg m) {
    zoxqm_status s = zoxqmMsg_AddU32Ex(m, "resum", resume, 0);
    if (s == ZOXQM_OK) s = zoxqmMsg_AddU32Ex(m, "cmro", 1, 0);
    if (s == ZOXQM_OK) s = zoxqmMsg_AddU32Ex(m, "crt", cm->creation, 0);
    if (s == ZOXQM_OK) s = zoxqmMsg_AddU32Ex(m, "inc", cm->incarnation, 0);
    return s;
  });
}

void _zoxqmcmRelay_Disconnect(__zoxqmcmTransport* cm) {
  if (cm->ra == nullptr) return;
  _zoxqmcm_FlushPeriodic(cm);
  destroyTimer(&cm->raGoneId);
  destroyTimer(&cm->sendAnnounceId);
  zoxqm_u64 seqno = 0;
  // Sent while raConnected is still set, because _zoxqmcmRelay_CanSend says no afterwards. If the
  // send fails seqno stays 0, which means that no confirmation of a DCN is awaited.
  traceStatus("DCN", cm, sendState(cm, "DCN", &seqno, [](zoxqmMsg) { return ZOXQM_OK; }));
  cm->raDisconnectSeqno = seqno;
  cm->raConnected = ZOXQM_FALSE;
  // Also stops a late confirmation of the CON from bringing the connection up again.
  cm->raDontWantToConnect = ZOXQM_TRUE;
  for (_zoxqmcmSub sub : _zoxqmcmSub_All(cm))
    for (_zoxqmcmPub pub : sub->cpSet) {
      _zoxqmcmPub_StopTimer(pub, &pub->registrationTimer);
      pub->state = cpsRestored;
    }
}

void _zoxqmcmRelay_Restart(__zoxqmcmTransport* cm) {
  if (cm->ra == nullptr) return;
  // The advisory is raised here because the connect below clears raDisconnectSeqno, so no
  // confirmation of the DCN will raise it.
  if (cm->raConnected) {
    const zoxqm_status a = _zoxqmcm_GenRelayAdv(cm, cm->ra->name, "DISCONNECTED");
    if (a != ZOXQM_OK)
      ZOXQM_TRACE(ZOXQM_TRACE_CM, "DISCONNECTED advisory not raised: status %u",
                  static_cast<unsigned>(a));
  }
  // The agent of this connection said goodbye or moved away. After a move
  // its address is already the new one, where a new instance of the agent
  // never had this connection: the DCN would reach only that instance, and
  // there, numbered in the old state subject, it would take the place of
  // a message of the next connection. So it is only stored, and the
  // connect below drops it with the old state subject.
  cm->raConnected = ZOXQM_FALSE;
  _zoxqmcmRelay_Disconnect(cm);
  traceStatus("CON", cm, _zoxqmcmRelay_Connect(cm));
}

// Called with the confirmed number before and after a confirmation. Both tests look for a number
// being crossed, as one confirmation can cover several messages: with a DCN at 6, going from 4 to
// 7 counts, going from 6 to 7 does not.
void _zoxqmcmRelay_StateConfirmed(__zoxqmcmTransport* cm, zoxqm_u64 old, zoxqm_u64 seqno) {
  if (cm->ra == nullptr) return;
  if (old < 1 && seqno >= 1 && !cm->raDontWantToConnect && !cm->raConnected) connected(cm);
  if (cm->raDisconnectSeqno != 0 && old < cm->raDisconnectSeqno && seqno >= cm->raDisconnectSeqno) {
    // Cleared before the advisory, so one DCN gives one advisory.
    cm->raDisconnectSeqno = 0;
    const zoxqm_status a = _zoxqmcm_GenRelayAdv(cm, cm->ra->name, "DISCONNECTED");
    if (a != ZOXQM_OK)
      ZOXQM_TRACE(ZOXQM_TRACE_CM, "DISCONNECTED advisory not raised: status %u",
                  static_cast<unsigned>(a));
  }
}

void _zoxqmcmRelay_Heard(__zoxqmcmTransport* cm) {
  if (cm->ra != nullptr && cm->raConnected) startSilenceTimer(cm);
}

void _zoxqmcmRelay_TellListener(__zoxqmcmTransport* cm, zoxqm_u32 type, const zoxqm_u8* wire) {
  // Without a connection the notice is dropped, not stored; the STT of the next connect lists the
  // current subscriptions anyway.
  if (cm->ra == nullptr || !cm->raConnected || wire == nullptr) return;
  const char* code = _zoxqmcmMsgType_Map(type);
  if (code == nullptr) return;
  traceStatus(code, cm, sendState(cm, code, nullptr, [&](zoxqmMsg m) {
                return zoxqmMsg_AddSubjectEx(m, "cmsub", wire, 0);
              }));
}

zoxqm_bool _zoxqmcmRelay_ReliableSubject(char* buf, zoxqm_u32 size, const char* subject) {
  // Prefix and subject together may have at most 254 characters; anything longer is refused before
  // formatting.
  if (subject == nullptr || strlen(subject) + strlen(ZOXQMCM_RELIABLE_PREFIX) + 1 > 255)
    return ZOXQM_FALSE;
  return _zoxqmcm_FormatSubject(buf, size, ZOXQMCM_RELIABLE_PREFIX, subject);
}

void _zoxqmcm_DispatchReliable(__zoxqmcmTransport* cm, zoxqmMsg msg) {
  const char* reply = nullptr;
  (void)zoxqmMsg_GetReplySubject(msg, &reply);  // NULL when there is none
  // A message without a reply subject passes as the agent's. One with a reply must name the
  // agent's current inbox or the address kept in raAddress.
  const bool fromAgent =
      cm->ra != nullptr &&
      (reply == nullptr || (cm->ra->inbox != nullptr && strcmp(reply, cm->ra->inbox) == 0) ||
       (cm->raAddress != nullptr && strcmp(reply, cm->raAddress) == 0));
  if (!fromAgent) {
    ZOXQM_TRACE(ZOXQM_TRACE_CM, "\"%s\": plain message at the inbox dropped (reply %s)",
                ZOXQM_TRACE_STR(cm->cmName), ZOXQM_TRACE_STR(reply));
    return;
  }
  zoxqm_u8 wire[ZOXQM_SUBJECT_MAX_LENGTH + 1];
  char text[ZOXQM_SUBJECT_MAX_LENGTH + 1];
  char subject[512];
  if (!_zoxqmcm_EnvSubject(msg, "cmssub", wire) ||
      _zoxqmSubject_ToString(text, sizeof text, wire) == nullptr ||
      !_zoxqmcmRelay_ReliableSubject(subject, sizeof subject, text)) {
    ZOXQM_TRACE(ZOXQM_TRACE_CM, "\"%s\": forwarded plain message without usable \"cmssub\" dropped",
                ZOXQM_TRACE_STR(cm->cmName));
    return;
  }
  zoxqmMsg copy = nullptr;
  // The new subject is set on a copy, so the caller's message keeps its own. The copy goes out on
  // the process transport under the reliable prefix, which _zoxqmcm_ReliableDelivery takes off
  // again.
  zoxqm_status s = _zoxqmMsg_CopyShell(&copy, msg);
  if (s == ZOXQM_OK) s = zoxqmMsg_SetSendSubject(copy, subject);
  if (s == ZOXQM_OK) s = zoxqmTransport_Send(ZOXQM_PROCESS_TRANSPORT, copy);
  if (copy != nullptr) zoxqmMsg_Destroy(copy);
  if (s != ZOXQM_OK)
    ZOXQM_TRACE(ZOXQM_TRACE_CM, "\"%s\": forwarded plain message on %s not re-published: %u",
                ZOXQM_TRACE_STR(cm->cmName), subject, static_cast<unsigned>(s));
}

void _zoxqmcm_ReliableDelivery(zoxqmEvent, zoxqmMsg msg, void* closure) {
  auto* sub = static_cast<_zoxqmcmSub>(closure);
  const char* sent = nullptr;
  const size_t prefix = strlen(ZOXQMCM_RELIABLE_PREFIX);
  if (zoxqmMsg_GetSendSubject(msg, &sent) != ZOXQM_OK || sent == nullptr ||
      strncmp(sent, ZOXQMCM_RELIABLE_PREFIX, prefix) != 0 || sent[prefix] == '\0')
    return;
  // Copied into a string because sent belongs to msg, whose subject is replaced below. A readable
  // "cmsub" field takes precedence over the subject that follows the prefix.
  std::string original = sent + prefix;
  zoxqm_u8 wire[ZOXQM_SUBJECT_MAX_LENGTH + 1];
  char text[ZOXQM_SUBJECT_MAX_LENGTH + 1];
  if (_zoxqmcm_EnvSubject(msg, "cmsub", wire) &&
      _zoxqmSubject_ToString(text, sizeof text, wire) != nullptr)
    original = text;
  __zoxqmcmTransport* cm = sub->cm;
  _zoxqmObjectId_Lock(cm);
  // Checked under the lock, since the subscription or the connection may have been closed while
  // this message waited in the queue.
  if (!_zoxqmObjectId_IsInvalid(cm) && !sub->destroyed &&
      zoxqmMsg_SetSendSubject(msg, original.c_str()) == ZOXQM_OK)
    (void)_zoxqmcmSub_Deliver(sub, nullptr, msg);
  _zoxqmObjectId_Unlock(cm);
}

// OK means that the CON was accepted for sending or that the connection already exists. A new
// connection is up only once the CON is confirmed, which the CONNECTED advisory reports.
zoxqm_status zoxqmcmTransport_ConnectToRelayAgent(zoxqmcmTransport id) {
  ZOXQM_TRACE(ZOXQM_TRACE_CM, "zoxqmcmTransport_ConnectToRelayAgent(%u)", id);
  const CmRef cm(id, true);
  if (!cm) return ZOXQM_INVALID_TRANSPORT;
  if (cm->ra == nullptr) return ZOXQM_INVALID_ARG;
  return _zoxqmcmRelay_Connect(cm.get());
}

zoxqm_status zoxqmcmTransport_DisconnectFromRelayAgent(zoxqmcmTransport id) {
  ZOXQM_TRACE(ZOXQM_TRACE_CM, "zoxqmcmTransport_DisconnectFromRelayAgent(%u)", id);
  const CmRef cm(id, true);
  if (!cm) return ZOXQM_INVALID_TRANSPORT;
  if (cm->ra == nullptr) return ZOXQM_INVALID_ARG;
  // Returns no status: a DCN that could not be sent is traced, and the connection counts as
  // disconnected all the same.
  _zoxqmcmRelay_Disconnect(cm.get());
  return ZOXQM_OK;
}

}  // extern "C"
