// The worker part of a member as the schedulers see it: its status
// (capacity, weight, free slots, the subjects of its certified listeners),
// sent when it changes, when a scheduler asks, every quiet 10 s and after a
// reconnect, and its leaving notice.
#include <string.h>

#include "libqm/runtime/zoxqmid.h"
#include "libqm/trace.h"
#include "libqmcm/cm_listener.h"
#include "libqmcm/dq/dq_member.hpp"

namespace {

constexpr zoxqm_f64 kLonelyPeriod = 10.0;

// A task at the worker's inbox. Running it on the worker's listeners comes
// with the task path; until then it is traced and left to the scheduler's
// task check.
void assignCB(zoxqmEvent, zoxqmMsg, void* closure) {
  auto* cmq = static_cast<__zoxqmcmqTransport*>(closure);
  ZOXQM_TRACE(ZOXQM_TRACE_DQ, "Task at worker inbox %s not taken: no task path",
              cmq->workId != nullptr ? cmq->workId->inbox : "?");
}

void statusQueryCB(zoxqmEvent, zoxqmMsg msg, void* closure) {
  auto* cmq = static_cast<__zoxqmcmqTransport*>(closure);
  const char* reply = nullptr;
  if (_zoxqmcmq_SentToWildcard(msg) || zoxqmMsg_GetReplySubject(msg, &reply) != ZOXQM_OK ||
      reply == nullptr)
    return;
  std::string to = reply;
  _zoxqmObjectId_Lock(cmq->cm);
  _zoxqmcmqWorkerRec* w = cmq->workId;
  zoxqm_u32 fields = 0;
  // Only a worker that reported itself already answers.
  if (w != nullptr && w->statusMsg != nullptr &&
      zoxqmMsg_GetNumFields(w->statusMsg, &fields) == ZOXQM_OK && fields > 2)
    _zoxqmcmqWorker_SendStatus(cmq, to.c_str());
  _zoxqmObjectId_Unlock(cmq->cm);
}

void lonelyCB(zoxqmEvent, zoxqmMsg, void* closure) {
  auto* cmq = static_cast<__zoxqmcmqTransport*>(closure);
  _zoxqmObjectId_Lock(cmq->cm);
  _zoxqmcmqWorkerRec* w = cmq->workId;
  if (w != nullptr) {
    if (w->lonely)
      _zoxqmcmqWorker_AnnounceStatus(cmq);
    else
      w->lonely = true;
  }
  _zoxqmObjectId_Unlock(cmq->cm);
}

}  // namespace

zoxqm_status _zoxqmcmqWorker_Create(__zoxqmcmqTransport* cmq, zoxqm_u32 workerWeight,
                                    zoxqm_u32 workerTasks) {
  if (cmq == nullptr || cmq->cm == nullptr) return ZOXQM_INIT_FAILURE;
  auto* w = new (std::nothrow) _zoxqmcmqWorkerRec();
  if (w == nullptr) return ZOXQM_NO_MEMORY;
  cmq->workId = w;
  w->weight = workerWeight;
  w->maxTasks = w->tasks = workerTasks;
  _zoxqmcmTransport cm = cmq->cm;
  if (zoxqmTransport_CreateInbox(cm->transport, w->inbox, sizeof w->inbox) != ZOXQM_OK ||
      zoxqmEvent_CreateListener(&w->inboxId, cm->cmQueue, assignCB, cm->transport, w->inbox, cmq) !=
          ZOXQM_OK)
    return ZOXQM_INIT_FAILURE;
  char subject[ZOXQMCMQ_SUBJECT_BUF];
  if (!_zoxqmcmq_FormatSubject(subject, sizeof subject, dqsSchedulerQuery, cm->cmName) ||
      zoxqmEvent_CreateListener(&w->statusQueryId, cm->cmQueue, statusQueryCB, cm->transport,
                                subject, cmq) != ZOXQM_OK)
    return ZOXQM_INIT_FAILURE;
  if (zoxqmEvent_CreateTimer(&w->lonelyId, cm->cmQueue, lonelyCB, _zoxqmcm_Period(kLonelyPeriod),
                             cmq) != ZOXQM_OK)
    return ZOXQM_INIT_FAILURE;
  if (_zoxqmcmq_CreateWorkerStatus(&w->statusMsg, workerTasks, workerWeight) != ZOXQM_OK ||
      zoxqmMsg_Create(&w->subsMsg) != ZOXQM_OK)
    return ZOXQM_NO_MEMORY;
  return ZOXQM_OK;
}

void _zoxqmcmqWorker_SendStatus(__zoxqmcmqTransport* cmq, const char* subject) {
  _zoxqmcmqWorkerRec* w = cmq->workId;
  if (w == nullptr || w->statusMsg == nullptr || subject == nullptr) return;
  const _zoxqmcmqStatusFigures f = _zoxqmcmq_StatusFigures(
      _zoxqmcmq_IsActive(cmq) ? ZOXQM_TRUE : ZOXQM_FALSE, w->maxTasks, w->weight, w->tasks);
  zoxqm_status s = _zoxqmcmq_FillWorkerStatus(w->statusMsg, w->subsMsg, f);
  if (s == ZOXQM_OK) s = _zoxqmcmq_Address(&w->statusMsg, subject, w->inbox);
  if (s == ZOXQM_OK) s = zoxqmTransport_Send(cmq->cm->transport, w->statusMsg);
  if (s != ZOXQM_OK)
    ZOXQM_TRACE(ZOXQM_TRACE_DQ, "Worker status to %s not sent: %s", subject,
                zoxqmStatus_GetText(s));
}

void _zoxqmcmqWorker_AnnounceStatus(__zoxqmcmqTransport* cmq) {
  char subject[ZOXQMCMQ_SUBJECT_BUF];
  if (_zoxqmcmq_FormatSubject(subject, sizeof subject, dqsWorkerStatus, cmq->cm->cmName))
    _zoxqmcmqWorker_SendStatus(cmq, subject);
}

void _zoxqmcmqWorker_Destroy(__zoxqmcmqTransport* cmq) {
  _zoxqmcmqWorkerRec* w = cmq->workId;
  if (w == nullptr) return;
  // The leaving notice: a status without fields from the worker's inbox.
  char subject[ZOXQMCMQ_SUBJECT_BUF];
  if (w->statusMsg != nullptr && w->inbox[0] != '\0' &&
      _zoxqmcmq_FormatSubject(subject, sizeof subject, dqsWorkerStatus, cmq->cm->cmName) &&
      zoxqmMsg_Reset(w->statusMsg) == ZOXQM_OK &&
      _zoxqmcmq_Address(&w->statusMsg, subject, w->inbox) == ZOXQM_OK)
    (void)zoxqmTransport_Send(cmq->cm->transport, w->statusMsg);
  _zoxqmcmq_StopEvent(&w->inboxId);
  _zoxqmcmq_StopEvent(&w->statusQueryId);
  _zoxqmcmq_StopEvent(&w->lonelyId);
}

extern "C" {

void _zoxqmcmq_SubChanged(_zoxqmcmTransport cm, struct __zoxqmcmSub* sub) {
  if (cm == nullptr || sub == nullptr || cm->cmq == nullptr) return;
  __zoxqmcmqTransport* cmq = cm->cmq;
  _zoxqmcmqWorkerRec* w = cmq->workId;
  if (w == nullptr || w->subsMsg == nullptr) return;
  char text[ZOXQMCMQ_SUBJECT_BUF + 1];
  if (_zoxqmSubject_ToString(text, sizeof text, sub->subject) == nullptr) return;
  // The hook runs when a listener starts and when it is being destroyed;
  // one listener per subject, so a subject already in the list is going.
  // A listener going away says so once (3) and then leaves the list; a
  // new one says it is new (2) once and is listening (1) from then on.
  zoxqm_u8 present = 0;
  const bool going = zoxqmMsg_GetU8Ex(w->subsMsg, text, &present, 0) == ZOXQM_OK;
  if (_zoxqmcmq_SetSub(w->subsMsg, text, going ? ZOXQMCMQ_SUB_DESTROYED : ZOXQMCMQ_SUB_CREATED) !=
      ZOXQM_OK)
    return;
  _zoxqmcmqWorker_AnnounceStatus(cmq);
  (void)_zoxqmcmq_SetSub(w->subsMsg, text, going ? 0 : ZOXQMCMQ_SUB_LISTENING);
}

void _zoxqmcmq_Reconnect(_zoxqmcmTransport cm) {
  if (cm == nullptr || cm->cmq == nullptr) return;
  _zoxqmcmqWorker_AnnounceStatus(cm->cmq);
}

}  // extern "C"
