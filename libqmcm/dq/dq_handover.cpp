// The hand-over of waiting reliable messages between schedulers. Certified
// messages need none: their publishers keep them until acknowledged and
// send them again to whoever is active. A reliable message that waits at
// a scheduler that loses the role is sent by nobody again, so the new
// scheduler asks for them (REDIRECT, with an inbox of its own as reply
// subject) and the former one sends them there one at a time, each with
// "cmret" naming an inbox for its acknowledgement.
//
// The hand-over is at most once: a message whose acknowledgement does not
// come within 10 s is not sent again (it may have arrived; sending it again
// could have it processed twice). Whatever is given up on the way raises
// QUEUE.SCHEDULER.DISCARD with the count and the reason, and a log line.
//
// New scheduler: requesting (15 s, the request resent once in the member's
// life) -> receiving (15 s after each message) -> done. Done ends the wait,
// not the inbox: while the member is the scheduler a late message there is
// still taken (a former scheduler stopped past the silence sends it once,
// and only there); the inbox closes when the member stops being the
// scheduler (or at once, when the role went during the wait). Former scheduler:
// waiting for REDIRECT (30 s, or twice the activation interval during an
// orderly exit) -> handing over (10 s per message) -> done or given up.
// A member can be both after a quick change of roles: its outgoing
// hand-over then ends only after its incoming one (schedCleanupPending).
// The election tells each member on its own, so the new scheduler can ask
// before the former one knows it lost the role: the active scheduler keeps
// the latest request it hears and answers it one heartbeat interval after
// it steps down (a newer asker heard meanwhile is served instead), if that
// is within the asker's silence interval (it still listens then).
#include <string.h>

#include <algorithm>
#include <chrono>

#include "libqm/msg/msg.h"
#include "libqm/platform/derror.h"
#include "libqm/runtime/zoxqmid.h"
#include "libqm/trace.h"
#include "libqmcm/cm_listener.h"
#include "libqmcm/dq/dq_member.hpp"

namespace {

constexpr zoxqm_f64 kSilenceSeconds = 15.0;
constexpr zoxqm_f64 kAckSeconds = 10.0;
// Hand-over timer expiries without acknowledgement, over the member's
// life, after which a hand-over is given up at once.
constexpr zoxqm_u32 kAckAttempts = 5;

using Wire = zoxqm_u8[ZOXQM_SUBJECT_MAX_LENGTH + 1];

// A DISCARD advisory and its log line; nothing for a count of 0.
void reportDiscard(__zoxqmcmqTransport* cmq, zoxqm_u32 count, _zoxqmcmqDiscardCode code) {
  if (count == 0) return;
  _zoxqmcmTransport cm = cmq->cm;
  const char* reason = _zoxqmcmq_DiscardReason(code);
  _zoxqm_derror("Queue %s: %u waiting reliable message(s) given up: %s", cm->cmName, count, reason);
  zoxqmMsg m = nullptr;
  if (_zoxqmcmq_BuildDiscard(&m, cm->cmName, count, code) == ZOXQM_OK)
    (void)zoxqmTransport_Distribute(cm->transport, m);
}

// Drops the messages still to hand over, reporting them.
void dropList(__zoxqmcmqTransport* cmq, _zoxqmcmqDiscardCode code) {
  const auto n = static_cast<zoxqm_u32>(cmq->redirectMessages.size());
  for (zoxqmMsg m : cmq->redirectMessages) _zoxqmMsg_Release(m);
  cmq->redirectMessages.clear();
  reportDiscard(cmq, n, code);
}

// Reports a sent message whose acknowledgement did not come.
void dropInFlight(__zoxqmcmqTransport* cmq) {
  if (cmq->redirectInFlight == 0) return;
  cmq->redirectInFlight = 0;
  reportDiscard(cmq, 1, dcNoAck);
}

// Clears what waits at the scheduler (a former scheduler's wait queue holds
// nothing once collected; anything queued later is reported).
void clearWaitQueue(__zoxqmcmqTransport* cmq, _zoxqmcmqDiscardCode code) {
  if (cmq->schedId == nullptr) return;
  zoxqm_u32 reliable = 0;
  for (const _zoxqmcmqWaitEntry& e : cmq->schedId->wait)
    if (!e.certified) ++reliable;
  _zoxqmcmqScheduler_ClearActive(cmq->schedId);
  reportDiscard(cmq, reliable, code);
}

// Restarts a timer with a new interval, making it when missing.
bool restartTimer(__zoxqmcmqTransport* cmq, zoxqmEvent* ev, zoxqm_f64 period,
                  zoxqmEventCallback cb) {
  if (*ev != 0 && zoxqmEvent_ResetTimerInterval(*ev, period) == ZOXQM_OK) return true;
  _zoxqmcmq_StopEvent(ev);
  if (zoxqmEvent_CreateTimer(ev, cmq->cm->cmQueue, cb, period, cmq) == ZOXQM_OK) return true;
  *ev = 0;
  return false;
}

// The new scheduler's side stops receiving.
void stopReceiving(__zoxqmcmqTransport* cmq) {
  _zoxqmcmq_StopEvent(&cmq->redirectMonitor);
  _zoxqmcmq_StopEvent(&cmq->redirectId);
  cmq->redirectCount = 0;
}

// The former scheduler's side ends its hand-over out.
void stopHandingOver(__zoxqmcmqTransport* cmq) {
  _zoxqmcmq_StopEvent(&cmq->diagnosticTimer1);
  _zoxqmcmq_StopEvent(&cmq->redirectAccId);
  // The active scheduler's own listener stays: it hears its successor.
  if (!_zoxqmcmq_IsActive(cmq) || cmq->deactivated != 0) {
    _zoxqmcmq_StopEvent(&cmq->redirectAnnounceId);
    cmq->redirectHeardInbox[0] = '\0';
  }
  cmq->schedSwitch = 0;
  cmq->schedCleanupPending = 0;
}

void redirectAccCB(zoxqmEvent, zoxqmMsg, void* closure);
void schedRedirectTimeoutCB(zoxqmEvent, zoxqmMsg, void* closure);
bool answerRedirect(__zoxqmcmqTransport* cmq, const char* reply);

// Ends a hand-over that was given up or could not go on; during an orderly
// exit the exit completes at once. False when the lock went with it.
bool giveUp(__zoxqmcmqTransport* cmq) {
  stopHandingOver(cmq);
  stopReceiving(cmq);
  if (cmq->deactivated != 0) return _zoxqmcmq_SchedulerPartDone(cmq, true);
  return true;
}

// Sends the next message of the list, or ends the hand-over when none is
// left (cm locked). False when the lock went with an exit's completion.
bool sendNext(__zoxqmcmqTransport* cmq) {
  _zoxqmcmTransport cm = cmq->cm;
  while (!cmq->redirectMessages.empty()) {
    zoxqmMsg m = cmq->redirectMessages.front();
    _zoxqmcmqTaskFields t;
    _zoxqmcmq_ReadTask(m, &t);
    if (!t.hasSubject) {
      // Collected messages all name their subject; anything else is no task.
      cmq->redirectMessages.pop_front();
      _zoxqmMsg_Release(m);
      reportDiscard(cmq, 1, dcGivenUp);
      continue;
    }
    Wire ret;
    zoxqmMsgField f{};
    f.name = "cmret";
    f.type = ZOXQMMSG_TYPE_SUBJECT;
    f.count = 1;
    const zoxqm_i32 len = _zoxqmSubject_InitFromString(ret, sizeof ret, cmq->redirectAccInbox);
    f.size = len > 0 ? static_cast<zoxqm_u32>(len) : 0;
    f.data.buf = ret;
    zoxqm_status s = len > 0 ? _zoxqmMsg_SetEnvelopeField(m, &f) : ZOXQM_INVALID_SUBJECT;
    if (s == ZOXQM_OK) s = zoxqmMsg_SetSendSubject(m, cmq->newSchedulerInbox);
    if (s == ZOXQM_OK) {
      _zoxqmMsg_ClearEnvelopeCheck(m);
      s = zoxqmTransport_Send(cm->transport, m);
    }
    if (s != ZOXQM_OK) {
      // Kept for the next try, at the timer.
      ZOXQM_TRACE(ZOXQM_TRACE_DQ, "Hand-over of dqsn=%u to %s not sent: %s", t.dqsn,
                  cmq->newSchedulerInbox, zoxqmStatus_GetText(s));
      if (restartTimer(cmq, &cmq->diagnosticTimer1, _zoxqmcm_Period(kAckSeconds),
                       schedRedirectTimeoutCB))
        return true;
      dropList(cmq, dcGivenUp);
      return giveUp(cmq);
    }
    ZOXQM_TRACE(ZOXQM_TRACE_DQ, "Handed over dqsn=%u to %s", t.dqsn, cmq->newSchedulerInbox);
    cmq->redirectMessages.pop_front();
    _zoxqmMsg_Release(m);
    cmq->redirectInFlight = 1;
    cmq->schedCleanupPending = 0;
    if (restartTimer(cmq, &cmq->diagnosticTimer1, _zoxqmcm_Period(kAckSeconds),
                     schedRedirectTimeoutCB))
      return true;
    dropList(cmq, dcGivenUp);
    return giveUp(cmq);
  }
  _zoxqmcmq_StopEvent(&cmq->diagnosticTimer1);
  if (cmq->redirectMonitor != 0) {
    // Still receiving a hand-over: this one ends after it.
    cmq->schedCleanupPending = 1;
    return true;
  }
  stopHandingOver(cmq);
  if (cmq->deactivated != 0) return _zoxqmcmq_SchedulerPartDone(cmq, false);
  return true;
}

// An acknowledgement of the message sent last: the next one goes.
void redirectAccCB(zoxqmEvent ev, zoxqmMsg, void* closure) {
  auto* cmq = static_cast<__zoxqmcmqTransport*>(closure);
  _zoxqmcmTransport cm = cmq->cm;
  _zoxqmObjectId_Lock(cm);
  if (cm->cmq != cmq || ev != cmq->redirectAccId || cmq->schedSwitch == 0) {
    _zoxqmObjectId_Unlock(cm);
    return;
  }
  cmq->redirectInFlight = 0;
  if (sendNext(cmq)) _zoxqmObjectId_Unlock(cm);
}

// The former scheduler's hand-over timer.
void schedRedirectTimeoutCB(zoxqmEvent ev, zoxqmMsg, void* closure) {
  auto* cmq = static_cast<__zoxqmcmqTransport*>(closure);
  _zoxqmcmTransport cm = cmq->cm;
  _zoxqmObjectId_Lock(cm);
  if (cm->cmq != cmq || ev != cmq->diagnosticTimer1 || cmq->schedId == nullptr) {
    _zoxqmObjectId_Unlock(cm);
    return;
  }
  if (cmq->schedSwitch > 0) {
    // No acknowledgement within the interval: that message is not sent
    // again.
    const bool unacknowledged = cmq->redirectInFlight != 0;
    dropInFlight(cmq);
    if (!unacknowledged || ++cmq->schedAccAttempts <= kAckAttempts) {
      if (sendNext(cmq)) _zoxqmObjectId_Unlock(cm);
      return;
    }
    ZOXQM_TRACE(ZOXQM_TRACE_DQ, "Hand-over to %s given up", cmq->newSchedulerInbox);
    dropList(cmq, dcGivenUp);
    clearWaitQueue(cmq, dcGivenUp);
  } else if (cmq->redirectHeardInbox[0] != '\0' && !_zoxqmcmq_IsActive(cmq)) {
    // Asked while this member was still active (AwaitRedirect set the
    // timer to fire at once).
    char reply[ZOXQMCMQ_SUBJECT_BUF];
    memcpy(reply, cmq->redirectHeardInbox, sizeof reply);
    if (answerRedirect(cmq, reply)) _zoxqmObjectId_Unlock(cm);
    return;
  } else {
    ZOXQM_TRACE(ZOXQM_TRACE_DQ, "No new scheduler asked for the waiting messages");
    _zoxqmcmq_CollectReliableWaiting(cmq);
    dropList(cmq, dcNoRequest);
    clearWaitQueue(cmq, dcNoRequest);
  }
  if (giveUp(cmq)) _zoxqmObjectId_Unlock(cm);
}

// REDIRECT from a new scheduler.
void redirectRequestCB(zoxqmEvent ev, zoxqmMsg msg, void* closure) {
  if (_zoxqmcmq_SentToWildcard(msg)) return;
  auto* cmq = static_cast<__zoxqmcmqTransport*>(closure);
  const char* reply = nullptr;
  if (zoxqmMsg_GetReplySubject(msg, &reply) != ZOXQM_OK || reply == nullptr || reply[0] == '\0' ||
      strlen(reply) >= ZOXQMCMQ_SUBJECT_BUF)
    return;
  _zoxqmcmTransport cm = cmq->cm;
  _zoxqmObjectId_Lock(cm);
  if (cm->cmq != cmq || ev != cmq->redirectAnnounceId || strcmp(reply, cmq->redirectInbox) == 0) {
    _zoxqmObjectId_Unlock(cm);
    return;
  }
  if (_zoxqmcmq_IsActive(cmq) && cmq->deactivated == 0) {
    // Still the scheduler here: a successor that asked before this member
    // heard it lost the role. Kept for the step-down, the latest only (a
    // newer asker takes over from an older one anyway).
    ZOXQM_TRACE(ZOXQM_TRACE_DQ, "REDIRECT from %s while active: kept for the step-down", reply);
    strcpy(cmq->redirectHeardInbox, reply);
    cmq->redirectHeardAt = std::chrono::steady_clock::now();
    _zoxqmObjectId_Unlock(cm);
    return;
  }
  if (cmq->schedSwitch > 0 && strcmp(reply, cmq->newSchedulerInbox) == 0) {
    // The asker's resend, or the request kept while active heard again:
    // its hand-over already runs, and restarting it would lose the message
    // in flight.
    _zoxqmObjectId_Unlock(cm);
    return;
  }
  if (answerRedirect(cmq, reply)) _zoxqmObjectId_Unlock(cm);
}

// Starts (or moves) the hand-over to the asker at `reply` (cm locked).
// False when the lock went with an exit's completion.
bool answerRedirect(__zoxqmcmqTransport* cmq, const char* reply) {
  _zoxqmcmTransport cm = cmq->cm;
  cmq->redirectHeardInbox[0] = '\0';
  _zoxqmcmq_StopEvent(&cmq->diagnosticTimer1);
  const bool running = cmq->schedSwitch > 0;
  char formerTarget[ZOXQMCMQ_SUBJECT_BUF], formerAcc[ZOXQMCMQ_SUBJECT_BUF];
  memcpy(formerTarget, cmq->newSchedulerInbox, sizeof formerTarget);
  memcpy(formerAcc, cmq->redirectAccInbox, sizeof formerAcc);
  const zoxqmEvent formerAccId = cmq->redirectAccId;
  if (running) {
    // A newer scheduler asks: it takes over from the one served so far.
    // The message in flight there may be lost with it.
    dropInFlight(cmq);
  } else {
    _zoxqmcmq_CloseAllSubscriptions(cm);
  }
  strcpy(cmq->newSchedulerInbox, reply);
  // Whatever still waits here goes too (during an orderly exit, messages
  // keep arriving until the successor asks).
  if (!running) _zoxqmcmq_CollectReliableWaiting(cmq);
  cmq->redirectAccId = 0;
  if (zoxqmTransport_CreateInbox(cm->transport, cmq->redirectAccInbox,
                                 sizeof cmq->redirectAccInbox) != ZOXQM_OK ||
      zoxqmEvent_CreateListener(&cmq->redirectAccId, cm->cmQueue, redirectAccCB, cm->transport,
                                cmq->redirectAccInbox, cmq) != ZOXQM_OK) {
    cmq->redirectAccId = 0;
    if (running) {
      memcpy(cmq->newSchedulerInbox, formerTarget, sizeof formerTarget);
      memcpy(cmq->redirectAccInbox, formerAcc, sizeof formerAcc);
      cmq->redirectAccId = formerAccId;
      if (restartTimer(cmq, &cmq->diagnosticTimer1, _zoxqmcm_Period(kAckSeconds),
                       schedRedirectTimeoutCB))
        return true;
      dropList(cmq, dcGivenUp);
      return giveUp(cmq);
    }
    dropList(cmq, dcGivenUp);
    clearWaitQueue(cmq, dcGivenUp);
    return giveUp(cmq);
  }
  if (running && formerAccId != 0) (void)zoxqmEvent_Destroy(formerAccId);
  // Counted before the first send, so that a hand-over with nothing to
  // send ends with the count at 0.
  ++cmq->schedSwitch;
  return sendNext(cmq);
}

// The new scheduler's silence timer.
void redirectTimeoutCB(zoxqmEvent ev, zoxqmMsg, void* closure) {
  auto* cmq = static_cast<__zoxqmcmqTransport*>(closure);
  _zoxqmcmTransport cm = cmq->cm;
  _zoxqmObjectId_Lock(cm);
  if (cm->cmq != cmq || ev != cmq->redirectMonitor) {
    _zoxqmObjectId_Unlock(cm);
    return;
  }
  if (cmq->redirectCount == 0 && cmq->schedReqAttempts == 0) {
    ++cmq->schedReqAttempts;
    ZOXQM_TRACE(ZOXQM_TRACE_DQ, "No hand-over yet: asking again");
    (void)zoxqmTransport_Send(cm->transport, cmq->requestRedirectMessage);
    _zoxqmObjectId_Unlock(cm);
    return;
  }
  ZOXQM_TRACE(ZOXQM_TRACE_DQ, "Hand-over in quiet after %u message(s)", cmq->redirectCount);
  if (_zoxqmcmq_IsActive(cmq) && cmq->deactivated == 0) {
    // The wait is over, but the inbox stays while this member is the
    // scheduler: a former scheduler stopped or slowed past the silence
    // (or one that heard the request late) still sends there, and sends
    // nothing twice, so a message at a closed inbox would be lost. One that
    // comes is taken as any handed-over message, and the wait runs again.
    _zoxqmcmq_StopEvent(&cmq->redirectMonitor);
    cmq->redirectCount = 0;
  } else {
    stopReceiving(cmq);
  }
  // The hand-over out waited for this one.
  if (cmq->schedCleanupPending != 0) stopHandingOver(cmq);
  // An exiting member that was only receiving has finished its part too.
  if (cmq->deactivated != 0 && cmq->redirectAnnounceId == 0 && cmq->diagnosticTimer1 == 0 &&
      !_zoxqmcmq_SchedulerPartDone(cmq, false))
    return;
  _zoxqmObjectId_Unlock(cm);
}

// The first certified listener whose subject matches (wire form).
_zoxqmcmSub matchingListener(_zoxqmcmTransport cm, const zoxqm_u8* subject) {
  _zoxqmcmSub exact = _zoxqmcm_FindSubscription(cm, subject);
  if (exact != nullptr && !exact->destroyed) return exact;
  if (cm->activeSubList == nullptr) return nullptr;
  _zoxqmDpa hits = _zoxqmSublist_Get(cm->activeSubList, subject);
  for (zoxqm_u32 i = 0; hits != nullptr && i < hits->nU; ++i) {
    auto* h = static_cast<_zoxqmcmSub>(hits->a[i]);
    if (h != nullptr && h->isQmLID && !h->destroyed) return h;
  }
  return nullptr;
}

// A handed-over message at the new scheduler's redirectInbox.
void redirectCB(zoxqmEvent ev, zoxqmMsg msg, void* closure) {
  auto* cmq = static_cast<__zoxqmcmqTransport*>(closure);
  _zoxqmcmTransport cm = cmq->cm;
  _zoxqmObjectId_Lock(cm);
  if (cm->cmq != cmq || ev != cmq->redirectId) {
    _zoxqmObjectId_Unlock(cm);
    return;
  }
  ++cmq->redirectCount;
  Wire subject, ret;
  if (!_zoxqmcm_EnvSubject(msg, "cmssub", subject) || _zoxqmSubject_HasWildCards(subject)) {
    ZOXQM_TRACE(ZOXQM_TRACE_DQ, "Handed-over message without task subject dropped");
    _zoxqmObjectId_Unlock(cm);
    return;
  }
  char retText[ZOXQM_SUBJECT_MAX_LENGTH + 1];
  if (_zoxqmcm_EnvSubject(msg, "cmret", ret) &&
      _zoxqmSubject_ToString(retText, sizeof retText, ret) != nullptr &&
      zoxqmMsg_Reset(cmq->redirectAccMessage) == ZOXQM_OK &&
      _zoxqmcmq_Address(&cmq->redirectAccMessage, retText, nullptr) == ZOXQM_OK)
    (void)zoxqmTransport_Send(cm->transport, cmq->redirectAccMessage);
  // Workers would take the acknowledgement inbox for a publisher's.
  (void)_zoxqmMsg_RemoveEnvelopeField(msg, "cmret");
  (void)restartTimer(cmq, &cmq->redirectMonitor, _zoxqmcm_Period(kSilenceSeconds),
                     redirectTimeoutCB);
  _zoxqmcmSub sub = matchingListener(cm, subject);
  if (sub == nullptr) {
    // Acknowledged already, so its former scheduler counts it as handed
    // over: the loss is reported here.
    ZOXQM_TRACE(ZOXQM_TRACE_DQ, "Handed-over message for a subject not listened to dropped");
    reportDiscard(cmq, 1, dcGivenUp);
    _zoxqmObjectId_Unlock(cm);
    return;
  }
  if (_zoxqmcmq_IsActive(cmq)) {
    _zoxqmcm_ProcessDataMessage(nullptr, sub, msg);  // gives the lock back
    return;
  }
  // The role went meanwhile: kept for whoever is active next.
  zoxqmMsg shell = nullptr;
  if (_zoxqmMsg_CopyShell(&shell, msg) != ZOXQM_OK) {
    reportDiscard(cmq, 1, dcGivenUp);
    _zoxqmObjectId_Unlock(cm);
    return;
  }
  _zoxqmMsg_DisableDestroy(shell);
  cmq->redirectMessages.push_back(shell);
  if (cmq->schedSwitch > 0 && cmq->diagnosticTimer1 == 0 && cmq->redirectInFlight == 0 &&
      !sendNext(cmq))
    return;
  _zoxqmObjectId_Unlock(cm);
}

}  // namespace

zoxqm_status _zoxqmcmq_RequestRedirectData(__zoxqmcmqTransport* cmq) {
  _zoxqmcmTransport cm = cmq->cm;
  // The role came back while a hand-over to this member still runs (it
  // stepped down and was elected again within the silence interval): the
  // inbox and its listener stay. The former scheduler sends there one
  // message at a time and never sends one again, so a new inbox would lose
  // the message on its way to the old one. The request goes out again with
  // the same reply subject, which a former scheduler already handing over
  // there ignores.
  const bool receiving = cmq->redirectId != 0;
  if (receiving) {
    _zoxqmcmq_StopEvent(&cmq->redirectMonitor);
    cmq->redirectCount = 0;
  } else {
    stopReceiving(cmq);
  }
  zoxqm_status s = zoxqmMsg_Reset(cmq->requestRedirectMessage);
  char subject[ZOXQMCMQ_SUBJECT_BUF];
  if (s == ZOXQM_OK && !_zoxqmcmq_FormatSubject(subject, sizeof subject, dqsRedirect, cm->cmName))
    s = ZOXQM_INVALID_SUBJECT;
  if (s == ZOXQM_OK && !receiving)
    s = zoxqmTransport_CreateInbox(cm->transport, cmq->redirectInbox, sizeof cmq->redirectInbox);
  if (s == ZOXQM_OK && !receiving)
    s = zoxqmEvent_CreateListener(&cmq->redirectId, cm->cmQueue, redirectCB, cm->transport,
                                  cmq->redirectInbox, cmq);
  if (s != ZOXQM_OK) {
    if (receiving)
      stopReceiving(cmq);
    else
      cmq->redirectId = 0;
    return s;
  }
  s = _zoxqmcmq_Address(&cmq->requestRedirectMessage, subject, cmq->redirectInbox);
  if (s == ZOXQM_OK) s = zoxqmTransport_Send(cm->transport, cmq->requestRedirectMessage);
  if (s == ZOXQM_OK && !restartTimer(cmq, &cmq->redirectMonitor, _zoxqmcm_Period(kSilenceSeconds),
                                     redirectTimeoutCB))
    s = ZOXQM_NO_MEMORY;
  if (s != ZOXQM_OK) stopReceiving(cmq);
  return s;
}

void _zoxqmcmq_CloseQuietRedirectInbox(__zoxqmcmqTransport* cmq) {
  if (cmq->redirectMonitor == 0) stopReceiving(cmq);
}

void _zoxqmcmq_CollectReliableWaiting(__zoxqmcmqTransport* cmq) {
  _zoxqmcmqSchedulerRec* s = cmq->schedId;
  if (s == nullptr) return;
  zoxqm_u32 lost = 0;
  _zoxqmcmqWaitEntry e;
  while (_zoxqmcmqScheduler_PopWaiting(s, &e)) {
    zoxqmMsg msg = nullptr;
    if (_zoxqmcmqScheduler_WaitingTask(e, &msg) != ZOXQM_OK) {
      if (!e.certified) ++lost;
      _zoxqmMsg_ReleaseHeld(&e.held);
      continue;
    }
    _zoxqmMsg_ReleaseHeld(&e.held);
    _zoxqmcmqTaskFields t;
    _zoxqmcmq_ReadTask(msg, &t);
    zoxqm_u8 ret[ZOXQM_SUBJECT_MAX_LENGTH + 1];
    const bool certified =
        t.seqno != 0 && t.publisher[0] != '\0' && _zoxqmcm_EnvSubject(msg, "cmret", ret);
    if (certified)
      _zoxqmMsg_Release(msg);
    else
      cmq->redirectMessages.push_back(msg);
  }
  reportDiscard(cmq, lost, dcGivenUp);
}

void _zoxqmcmq_HearRedirect(__zoxqmcmqTransport* cmq) {
  _zoxqmcmTransport cm = cmq->cm;
  char subject[ZOXQMCMQ_SUBJECT_BUF];
  cmq->redirectHeardInbox[0] = '\0';
  if (cmq->redirectAnnounceId == 0 &&
      (!_zoxqmcmq_FormatSubject(subject, sizeof subject, dqsRedirect, cm->cmName) ||
       zoxqmEvent_CreateListener(&cmq->redirectAnnounceId, cm->cmQueue, redirectRequestCB,
                                 cm->transport, subject, cmq) != ZOXQM_OK))
    cmq->redirectAnnounceId = 0;
}

bool _zoxqmcmq_AwaitRedirect(__zoxqmcmqTransport* cmq, zoxqm_f64 period) {
  if (cmq->redirectAnnounceId == 0) _zoxqmcmq_HearRedirect(cmq);
  // A request heard while active is answered if its asker still listens
  // (its silence interval has not run out), after one heartbeat interval:
  // the request of the scheduler that deposed this one may still be on its
  // way behind the election's word, and a request kept from an earlier
  // asker (one that stepped down again when this member kept the role, and
  // may be gone since) must not take the first message from it.
  if (cmq->redirectHeardInbox[0] != '\0') {
    const std::chrono::duration<double> age =
        std::chrono::steady_clock::now() - cmq->redirectHeardAt;
    const zoxqm_f64 left = _zoxqmcm_Period(kSilenceSeconds) - age.count();
    const zoxqm_f64 beat = cmq->schedId != nullptr ? cmq->schedId->schedulerHeartBeat : 0;
    if (cmq->schedSwitch == 0 && left > 0)
      period = std::min(beat, left / 2);
    else
      cmq->redirectHeardInbox[0] = '\0';
  }
  if (cmq->redirectAnnounceId != 0 &&
      restartTimer(cmq, &cmq->diagnosticTimer1, period, schedRedirectTimeoutCB))
    return true;
  _zoxqmcmq_StopEvent(&cmq->redirectAnnounceId);
  dropList(cmq, dcGivenUp);
  return false;
}

void _zoxqmcmq_TakeBackWaiting(__zoxqmcmqTransport* cmq) {
  _zoxqmcmqSchedulerRec* s = cmq->schedId;
  if (s == nullptr) return;
  // A message already sent may have reached the other side; its
  // acknowledgement is no longer heard here.
  dropInFlight(cmq);
  stopHandingOver(cmq);
  // Ahead of anything queued since, in their former order.
  while (!cmq->redirectMessages.empty()) {
    zoxqmMsg m = cmq->redirectMessages.back();
    cmq->redirectMessages.pop_back();
    if (_zoxqmcmqScheduler_WaitAtHead(s, m) != ZOXQM_OK) reportDiscard(cmq, 1, dcGivenUp);
    _zoxqmMsg_Release(m);
  }
  _zoxqmcmqScheduler_FlushMsgs(s);
}

void _zoxqmcmq_StopHandOver(__zoxqmcmqTransport* cmq) {
  stopReceiving(cmq);
  stopHandingOver(cmq);
  _zoxqmcmq_StopEvent(&cmq->redirectAnnounceId);
  dropInFlight(cmq);
  _zoxqmcmq_CollectReliableWaiting(cmq);
  dropList(cmq, dcGivenUp);
  clearWaitQueue(cmq, dcGivenUp);
}
