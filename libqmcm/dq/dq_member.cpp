// The member record: creation with its hook slots, references, immediate
// teardown and the orderly exit, and the queue's public calls.
#include "libqmcm/dq/dq_member.hpp"

#include <stdio.h>

#include <new>

#include "libqm/msg/msg.h"
#include "libqm/runtime/obj_ref.hpp"
#include "libqm/runtime/zoxqmid.h"
#include "libqm/trace.h"
#include "zoxqm/dispatcher.h"
#include "zoxqm/library.h"

namespace {

using CmRef = zoxqm::rt::ObjectRef<_zoxqmcmTransport, ZOXQM_OBJ_CM_TRANSPORT>;

// The client library's version read as "<major>.<minor>": below 6.7 the
// queue cannot run; a text that does not read so is not checked.
bool clientTooOld() {
  const char* v = zoxqm_Version();
  unsigned major = 0, minor = 0;
  if (v == nullptr || sscanf(v, "%u.%u", &major, &minor) != 2) return false;
  return major < 6 || (major == 6 && minor < 7);
}

void stopMemberListeners(__zoxqmcmqTransport* cmq) {
  for (zoxqmEvent* ev : {&cmq->announceId, &cmq->statusId, &cmq->certifiedId, &cmq->notCertifiedId,
                         &cmq->noResponseId, &cmq->deactivationId})
    _zoxqmcmq_StopEvent(ev);
}

void freeRecord(__zoxqmcmqTransport* cmq) {
  for (zoxqmMsg m : cmq->redirectMessages) _zoxqmMsg_Release(m);
  if (cmq->requestRedirectMessage != nullptr) zoxqmMsg_Destroy(cmq->requestRedirectMessage);
  if (cmq->redirectAccMessage != nullptr) zoxqmMsg_Destroy(cmq->redirectAccMessage);
  if (cmq->workId != nullptr) {
    if (cmq->workId->statusMsg != nullptr) zoxqmMsg_Destroy(cmq->workId->statusMsg);
    if (cmq->workId->subsMsg != nullptr) zoxqmMsg_Destroy(cmq->workId->subsMsg);
    for (zoxqmMsg m : cmq->workId->deferred) zoxqmMsg_Destroy(m);
    delete cmq->workId;
  }
  if (cmq->schedId != nullptr) {
    if (cmq->schedId->exitAckMsg != nullptr) zoxqmMsg_Destroy(cmq->schedId->exitAckMsg);
    delete cmq->schedId;
  }
  delete cmq;
}

// Immediate teardown (slot qDestroy): the control queue is gone.
void memberDestroy(zoxqmcmqTransport cmq) {
  stopMemberListeners(cmq);
  _zoxqmcmq_StopHandOver(cmq);
  _zoxqmcmqScheduler_Destroy(cmq);
  _zoxqmcmqWorker_Destroy(cmq);
  _zoxqmcmq_Release(cmq);
}

// The orderly exit on the control queue, in two parts. The scheduler part:
// an active scheduler keeps its waiting reliable messages for the next
// one, which fetches them over REDIRECT within twice the activation
// interval; a member still in a hand-over finishes it first. The worker
// part: the leaving notice, acknowledged or given up.
void deactivateCB(zoxqmEvent, zoxqmMsg msg, void* closure) {
  if (_zoxqmcmq_SentToWildcard(msg)) return;
  auto* cmq = static_cast<__zoxqmcmqTransport*>(closure);
  _zoxqmcmTransport cm = cmq->cm;
  _zoxqmObjectId_Lock(cm);
  if (cm->cmq != cmq || cmq->deactivated != 0) {
    _zoxqmObjectId_Unlock(cm);
    return;
  }
  cmq->deactivated = 1;
  const bool wasActive = _zoxqmcmq_IsActive(cmq);
  stopMemberListeners(cmq);
  _zoxqmcmq_CloseQuietRedirectInbox(cmq);
  bool schedulerRunning = false;
  if (wasActive) {
    // Listening for the successor's request before the election hears
    // that this member leaves: both go on the same session, so the daemon
    // has the listener in force before anyone can take over and ask. The
    // other way round, a successor woken at once by the leave could ask
    // before it, and would ask again only after its silence timer, long
    // after this wait.
    cmq->schedExitPending = 1;
    schedulerRunning = _zoxqmcmq_AwaitRedirect(cmq, 2 * cmq->activationIvl);
    if (!schedulerRunning) cmq->schedExitPending = 0;
  }
  _zoxqmcmqScheduler_Destroy(cmq, wasActive);
  cm->flags &= ~ZOXQMCM_FLAG_SCHEDULER;
  if (wasActive) {
    _zoxqmcmq_StopRegistrationTimers(cm);
  } else if (cmq->redirectId != 0 || cmq->diagnosticTimer1 != 0) {
    cmq->schedExitPending = 1;
    schedulerRunning = true;
  }
  if (!schedulerRunning) {
    _zoxqmcmq_StopHandOver(cmq);
    (void)_zoxqmcmq_PartDone(cmq);  // the worker part is still to come
  }
  _zoxqmcmq_Retain(cmq);  // the worker part's
  // The active scheduler is the one that acknowledges leaving notices, and
  // it has just stopped listening: its own worker would only wait out six
  // notices. The standbys hear the notice; the part ends with it.
  if (_zoxqmcmq_WorkerDeactivate(cmq, !wasActive)) _zoxqmObjectId_Unlock(cm);
}

// Slot qDestroyEx: the exit runs on the control queue.
void memberDestroyEx(zoxqmcmqTransport cmq) {
  char subject[ZOXQMCMQ_SUBJECT_BUF];
  zoxqmMsg m = nullptr;
  zoxqmQueue q = cmq->cm->cmQueue;
  if (!_zoxqmcmq_FormatDeactivate(subject, sizeof subject, cmq->cm->cmName, q) ||
      zoxqmMsg_Create(&m) != ZOXQM_OK)
    return;
  if (_zoxqmcmq_Address(&m, subject, nullptr) == ZOXQM_OK)
    (void)zoxqmTransport_Send(ZOXQM_PROCESS_TRANSPORT, m);
  zoxqmMsg_Destroy(m);
}

void fillHooks(_zoxqmcmTransport cm) {
  cm->qSubChanged = _zoxqmcmq_SubChanged;
  cm->qDelivery = _zoxqmcmq_Delivery;
  cm->qDestroy = memberDestroy;
  cm->qDestroyEx = memberDestroyEx;
  cm->qReconnect = _zoxqmcmq_Reconnect;
  cm->qLoopback = _zoxqmcmqWorker_CertifiedDeliveryCB;
  cm->qComplete = _zoxqmcmq_Complete;
  cm->qClearPendingConfirmations = _zoxqmcmq_ClearPendingConfirmations;
  cm->qRegistered = _zoxqmcmq_Registered;
  cm->qPubTimeout = _zoxqmcmq_PubTimeout;
}

// Steps 4 to 10 of the creation (cm locked).
zoxqm_status build(_zoxqmcmTransport cm, zoxqm_u32 workerWeight, zoxqm_u32 workerTasks,
                   zoxqm_u16 schedulerWeight, zoxqm_f64 heartbeat, zoxqm_f64 activation) {
  auto* cmq = new (std::nothrow) __zoxqmcmqTransport();
  if (cmq == nullptr) return ZOXQM_NO_MEMORY;
  cmq->cm = cm;
  cm->cmq = cmq;
  (void)_zoxqmObjectId_Retain(cm);  // the record's, given back when it is freed
  cmq->activationIvl = activation;
  cmq->references = 1;
  if (zoxqmMsg_Create(&cmq->requestRedirectMessage) != ZOXQM_OK ||
      zoxqmMsg_Create(&cmq->redirectAccMessage) != ZOXQM_OK)
    return ZOXQM_NO_MEMORY;
  fillHooks(cm);
  cm->flags &= ~ZOXQMCM_FLAG_SCHEDULER;
  if (schedulerWeight > 0 &&
      _zoxqmcmqScheduler_Create(cmq, schedulerWeight, heartbeat, activation) != ZOXQM_OK)
    return ZOXQM_NO_MEMORY;
  if (_zoxqmcmqWorker_Create(cmq, workerWeight, workerTasks) != ZOXQM_OK) return ZOXQM_NO_MEMORY;
  _zoxqmcmq_ListenAsStandby(cmq);
  if (_zoxqmcmq_AnnounceMember(cmq) != ZOXQM_OK) return ZOXQM_NO_MEMORY;
  char subject[ZOXQMCMQ_SUBJECT_BUF];
  if (_zoxqmcmq_FormatDeactivate(subject, sizeof subject, cm->cmName, cm->cmQueue))
    (void)zoxqmEvent_CreateListener(&cmq->deactivationId, cm->cmQueue, deactivateCB,
                                    ZOXQM_PROCESS_TRANSPORT, subject, cmq);
  return ZOXQM_OK;
}

// The member record of a certified-transport handle, locked; an unknown
// handle or a transport that is not a member gives ZOXQM_INVALID_TRANSPORT.
struct MemberRef {
  explicit MemberRef(zoxqmcmTransport id) : cm(id, true) {
    if (cm && cm->cmq != nullptr) cmq = cm->cmq;
  }
  CmRef cm;
  __zoxqmcmqTransport* cmq = nullptr;
};

}  // namespace

void _zoxqmcmq_StopEvent(zoxqmEvent* ev) {
  if (ev == nullptr || *ev == 0) return;
  const zoxqmEvent e = *ev;
  *ev = 0;
  (void)zoxqmEvent_Destroy(e);  // a stale id: gone already
}

bool _zoxqmcmq_PartDone(__zoxqmcmqTransport* cmq) {
  if (++cmq->deactivatedComponents < 2) return true;
  _zoxqmcmTransport cm = cmq->cm;
  _zoxqmcmq_Release(cmq);  // the worker part's
  _zoxqmcmq_Release(cmq);  // the creation's
  // Takes over the lock and the destroy's reference.
  _zoxqmcm_CMQDone(cm);
  return false;
}

bool _zoxqmcmq_SchedulerPartDone(__zoxqmcmqTransport* cmq, bool atOnce) {
  if (cmq->schedExitPending == 0) return true;
  cmq->schedExitPending = 0;
  _zoxqmcmq_StopHandOver(cmq);
  if (!_zoxqmcmq_PartDone(cmq)) return false;
  return atOnce ? _zoxqmcmq_EndWorkerExit(cmq) : true;
}

bool _zoxqmcmq_IsActive(const __zoxqmcmqTransport* cmq) {
  return cmq != nullptr && cmq->cm != nullptr && (cmq->cm->flags & ZOXQMCM_FLAG_SCHEDULER) != 0;
}

void _zoxqmcmq_Retain(__zoxqmcmqTransport* cmq) { ++cmq->references; }

void _zoxqmcmq_Release(__zoxqmcmqTransport* cmq) {
  if (cmq == nullptr || cmq->references == 0 || --cmq->references > 0) return;
  _zoxqmcmTransport cm = cmq->cm;
  if (cm->cmq == cmq) cm->cmq = nullptr;
  freeRecord(cmq);
  // The caller holds its own reference and the lock: this one is not the
  // last.
  _zoxqmObjectId_ReleaseEx(cm, ZOXQM_FALSE);
}

extern "C" {

zoxqm_status zoxqmcmTransport_CreateDistributedQueueEx(
    zoxqmcmTransport* cmTransport, zoxqmTransport transport, const char* cmName,
    zoxqm_u32 workerWeight, zoxqm_u32 workerTasks, zoxqm_u16 schedulerWeight,
    zoxqm_f64 schedulerHeartbeat, zoxqm_f64 schedulerActivation) {
  ZOXQM_TRACE(ZOXQM_TRACE_DQ,
              "zoxqmcmTransport_CreateDistributedQueueEx(%p, %u, \"%s\", %u, %u, %u, %g, %g)",
              static_cast<void*>(cmTransport), transport, ZOXQM_TRACE_STR(cmName), workerWeight,
              workerTasks, static_cast<unsigned>(schedulerWeight), schedulerHeartbeat,
              schedulerActivation);
  if (clientTooOld()) return ZOXQM_VERSION_MISMATCH;
  if (!(schedulerActivation > 0) || !(schedulerHeartbeat > 0)) return ZOXQM_INVALID_ARG;
  if (schedulerHeartbeat >= schedulerActivation) return ZOXQM_ARG_CONFLICT;
  if (cmTransport == nullptr) return ZOXQM_INVALID_ARG;
  _zoxqmcmTransport cm = nullptr;
  zoxqm_status s = _zoxqmcmTransport_Create(&cm, transport, cmName, ZOXQM_TRUE, nullptr,
                                            ZOXQM_FALSE, nullptr, ZOXQM_TRUE);
  if (s != ZOXQM_OK) return s;
  _zoxqmObjectId_Lock(cm);
  s = build(cm, workerWeight, workerTasks, schedulerWeight, schedulerHeartbeat,
            schedulerActivation);
  zoxqmId id = 0;
  if (s == ZOXQM_OK && _zoxqmObjectId_Set(cm, &id) != ZOXQM_OK) s = ZOXQM_NO_MEMORY;
  _zoxqmObjectId_Unlock(cm);
  if (s != ZOXQM_OK) {
    // Everything made so far goes with the certified transport.
    _zoxqmObjectId_Lock(cm);
    _zoxqmcmTransport_Destroy(cm);
    const zoxqmDispatcher dispatcher = cm->ftDispatcher;
    _zoxqmThread* thread = cm->cm_thread;
    cm->ftDispatcher = 0;
    cm->cm_thread = nullptr;
    _zoxqmObjectId_Unlock(cm);
    if (dispatcher != 0) (void)zoxqmDispatcher_Destroy(dispatcher);
    if (thread != nullptr) {
      (void)_zoxqmThread_Join(thread);
      (void)_zoxqmThread_Destroy(thread);
    }
    _zoxqmObjectId_ReleaseEx(cm, ZOXQM_FALSE);
    return s;
  }
  *cmTransport = id;
  return ZOXQM_OK;
}

zoxqm_status zoxqmcmTransport_SetWorkerWeight(zoxqmcmTransport cmId, zoxqm_u32 weight) {
  MemberRef r(cmId);
  if (r.cmq == nullptr || r.cmq->workId == nullptr) return ZOXQM_INVALID_TRANSPORT;
  _zoxqmcmqWorkerRec* w = r.cmq->workId;
  if (w->weight != weight) {
    w->weight = weight;
    if (!_zoxqmcmq_IsActive(r.cmq)) _zoxqmcmqWorker_AnnounceStatus(r.cmq);
  }
  return ZOXQM_OK;
}

zoxqm_status zoxqmcmTransport_GetWorkerWeight(zoxqmcmTransport cmId, zoxqm_u32* weight) {
  MemberRef r(cmId);
  if (r.cmq == nullptr || r.cmq->workId == nullptr) return ZOXQM_INVALID_TRANSPORT;
  if (weight != nullptr) *weight = r.cmq->workId->weight;
  return ZOXQM_OK;
}

zoxqm_status zoxqmcmTransport_SetWorkerTasks(zoxqmcmTransport cmId, zoxqm_u32 workerTasks) {
  MemberRef r(cmId);
  if (r.cmq == nullptr || r.cmq->workId == nullptr) return ZOXQM_INVALID_TRANSPORT;
  _zoxqmcmqWorkerRec* w = r.cmq->workId;
  if (workerTasks > w->maxTasks) w->tasks += workerTasks - w->maxTasks;
  w->maxTasks = workerTasks;
  if (!_zoxqmcmq_IsActive(r.cmq) || workerTasks == 0) _zoxqmcmqWorker_AnnounceStatus(r.cmq);
  return ZOXQM_OK;
}

zoxqm_status zoxqmcmTransport_GetWorkerTasks(zoxqmcmTransport cmId, zoxqm_u32* workerTasks) {
  MemberRef r(cmId);
  if (r.cmq == nullptr || r.cmq->workId == nullptr) return ZOXQM_INVALID_TRANSPORT;
  if (workerTasks != nullptr) *workerTasks = r.cmq->workId->maxTasks;
  return ZOXQM_OK;
}

zoxqm_status zoxqmcmTransport_SetCompleteTime(zoxqmcmTransport cmId, zoxqm_f64 completeTime) {
  MemberRef r(cmId);
  if (r.cmq == nullptr || r.cmq->schedId == nullptr) return ZOXQM_INVALID_TRANSPORT;
  if (completeTime < 0) return ZOXQM_INVALID_ARG;
  r.cmq->schedId->completeTime = completeTime;
  return ZOXQM_OK;
}

zoxqm_status zoxqmcmTransport_GetCompleteTime(zoxqmcmTransport cmId, zoxqm_f64* completeTime) {
  MemberRef r(cmId);
  if (r.cmq == nullptr || r.cmq->schedId == nullptr) return ZOXQM_INVALID_TRANSPORT;
  if (completeTime == nullptr) return ZOXQM_INVALID_ARG;
  *completeTime = r.cmq->schedId->completeTime;
  return ZOXQM_OK;
}

zoxqm_status _zoxqmcmTransport_SetByteLimitForTaskBacklog(zoxqmcmTransport cmId, zoxqm_u32 bytes) {
  MemberRef r(cmId);
  if (r.cmq == nullptr || r.cmq->schedId == nullptr) return ZOXQM_INVALID_TRANSPORT;
  return _zoxqmcmqScheduler_SetByteLimit(r.cmq->schedId, bytes);
}

zoxqm_status _zoxqmcmTransport_SetMessageLimitForTaskBacklog(zoxqmcmTransport cmId,
                                                             zoxqm_u32 messages) {
  MemberRef r(cmId);
  if (r.cmq == nullptr || r.cmq->schedId == nullptr) return ZOXQM_INVALID_TRANSPORT;
  return _zoxqmcmqScheduler_SetMessageLimit(r.cmq->schedId, messages);
}

zoxqm_status zoxqmcmTransport_SetTaskBacklogLimit(zoxqmcmTransport cmId, zoxqm_u32 limitType,
                                                  zoxqm_u32 value) {
  if (limitType == 1) return _zoxqmcmTransport_SetByteLimitForTaskBacklog(cmId, value);
  if (limitType == 0) return _zoxqmcmTransport_SetMessageLimitForTaskBacklog(cmId, value);
  MemberRef r(cmId);
  if (r.cmq == nullptr || r.cmq->schedId == nullptr) return ZOXQM_INVALID_TRANSPORT;
  return ZOXQM_INVALID_ARG;
}

zoxqm_status zoxqmcmTransport_GetUnassignedMessageCount(zoxqmcmTransport cmId, zoxqm_u32* count) {
  MemberRef r(cmId);
  if (r.cmq == nullptr || r.cmq->schedId == nullptr) return ZOXQM_INVALID_TRANSPORT;
  if (count == nullptr) return ZOXQM_INVALID_ARG;
  *count = static_cast<zoxqm_u32>(r.cmq->schedId->wait.size());
  return ZOXQM_OK;
}

}  // extern "C"
