// The worker part of a member as the schedulers see it: its status
// (capacity, weight, free slots, the subjects of its certified listeners),
// sent when it changes, when a scheduler asks, every quiet 10 s and after a
// reconnect, and its leaving notice.
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "libqm/msg/msg.h"
#include "libqm/platform/mono_wait.hpp"
#include "libqm/runtime/disp.h"
#include "libqm/runtime/obj_ref.hpp"
#include "libqm/runtime/zoxqmid.h"
#include "libqm/trace.h"
#include "libqm/transport/transport.h"
#include "libqmcm/cm_listener.h"
#include "libqmcm/cm_peer.h"
#include "libqmcm/dq/dq_member.hpp"

namespace {

constexpr zoxqm_f64 kLonelyPeriod = 10.0;

using CmRef = zoxqm::rt::ObjectRef<_zoxqmcmTransport, ZOXQM_OBJ_CM_TRANSPORT>;

// A completion waits for company only behind a callback quicker than this:
// a listener whose callbacks take longer gains nothing from a shared write,
// and its reports go at once, as each callback ends.
constexpr zoxqm_f64 kQuickCallback = 50e-6;
// At most this many completions wait for one write.
constexpr size_t kDeferredMax = 64;

// The held completion reports in one write (cm locked).
void sendDeferred(_zoxqmcmTransport cm, _zoxqmcmqWorkerRec* w) {
  if (w->deferred.empty()) return;
  const zoxqm_status s = zoxqmTransport_Sendv(cm->transport, w->deferred.data(),
                                              static_cast<zoxqm_u32>(w->deferred.size()));
  if (s != ZOXQM_OK)
    ZOXQM_TRACE(ZOXQM_TRACE_DQ, "Completion of %zu tasks not sent: %s", w->deferred.size(),
                zoxqmStatus_GetText(s));
  for (zoxqmMsg m : w->deferred) zoxqmMsg_Destroy(m);
  w->deferred.clear();
}

// The dispatcher thread left its run of tasks: what it held goes out.
// The argument is the certified transport's id, so that a transport
// destroyed meanwhile is simply not found (its leaving notice sent what
// was held).
void runEndFlush(void* arg) {
  const CmRef cm(static_cast<zoxqmcmTransport>(reinterpret_cast<uintptr_t>(arg)), true);
  if (!cm || cm->cmq == nullptr || cm->cmq->workId == nullptr) return;
  sendDeferred(cm.get(), cm->cmq->workId);
}

// The listener a task is for: the user listener of its subject, or the
// wildcard listener matching it, whose child for the subject is made for a
// certified task. NULL when the worker does not listen to the subject.
_zoxqmcmSub taskListener(_zoxqmcmTransport cm, const zoxqm_u8* subject, bool certified) {
  _zoxqmcmSub exact = _zoxqmcm_FindSubscription(cm, subject);
  if (exact != nullptr && !exact->destroyed && (exact->isQmLID || exact->parent != nullptr))
    return exact;
  _zoxqmDpa hits =
      cm->activeSubList != nullptr ? _zoxqmSublist_Get(cm->activeSubList, subject) : nullptr;
  _zoxqmcmSub wildcard = nullptr;
  for (zoxqm_u32 i = 0; hits != nullptr && i < hits->nU && wildcard == nullptr; ++i) {
    auto* h = static_cast<_zoxqmcmSub>(hits->a[i]);
    if (h != nullptr && h->isQmLID && h->isWildCard && !h->destroyed) wildcard = h;
  }
  if (wildcard == nullptr || !certified) return wildcard;
  if (exact != nullptr && exact->listenPending) {
    // A placeholder keeping a former listener's publishers: the wildcard
    // takes it as its child.
    exact->callback = wildcard->callback;
    exact->cbArg = wildcard->cbArg;
    exact->queue = wildcard->queue;
    exact->autoAck = wildcard->autoAck;
    exact->listenPending = false;
    exact->parent = wildcard;
    (void)_zoxqmObjectId_Retain(wildcard);
    return exact;
  }
  return _zoxqmcmSub_AddChild(wildcard, subject);
}

// The envelope of a task as the worker reads it.
struct TaskEnvelope {
  _zoxqmcmqTaskFields t;
  zoxqm_u64 seqh = 0;
  char ret[ZOXQMCMQ_SUBJECT_BUF + 1] = {};
  zoxqm_u32 creation = 0;
};

zoxqm_status readTask(zoxqmMsg msg, void* closure) {
  auto* e = static_cast<TaskEnvelope*>(closure);
  _zoxqmcmq_ReadTask(msg, &e->t);
  zoxqmMsgField f{};
  if (_zoxqmMsg_GetEnvelopeField(msg, "seqh", &f) == ZOXQM_OK && f.type == ZOXQMMSG_TYPE_U64)
    e->seqh = f.data.u64;
  if (_zoxqmMsg_GetEnvelopeField(msg, "crt", &f) == ZOXQM_OK && f.type == ZOXQMMSG_TYPE_U32)
    e->creation = f.data.u32;
  zoxqm_u8 ret[ZOXQMCMQ_SUBJECT_BUF + 1];
  if (!_zoxqmcm_EnvSubject(msg, "cmret", ret) ||
      _zoxqmSubject_ToString(e->ret, sizeof e->ret, ret) == nullptr)
    e->ret[0] = '\0';
  return ZOXQM_OK;
}

bool certifiedTask(const _zoxqmcmqTaskFields& t) { return t.seqno > 0 && t.publisher[0] != '\0'; }

// One task at the worker's inbox (control queue, cm locked): its
// acceptance is added to `reports` and the task to `loops`, or it is
// rejected (or dropped: no task).
void takeTask(__zoxqmcmqTransport* cmq, zoxqmMsg msg, std::vector<zoxqmMsg>& reports,
              std::vector<zoxqmMsg>& loops) {
  TaskEnvelope e;
  if (_zoxqmMsg_EditEnvelope(msg, readTask, &e) != ZOXQM_OK || !e.t.hasSubject) {
    // Every assignment names its subject: anything else is no task, and
    // reporting it done would count a slot that was never taken.
    ZOXQM_TRACE(ZOXQM_TRACE_DQ, "Message without task subject at the worker inbox dropped");
    return;
  }
  const _zoxqmcmqTaskFields& t = e.t;
  const bool certified = certifiedTask(t);
  _zoxqmcmTransport cm = cmq->cm;
  _zoxqmcmqWorkerRec* w = cm->cmq == cmq ? cmq->workId : nullptr;
  if (w == nullptr || cm->destroyed != 0) return;
  const char* publisher = certified ? t.publisher : nullptr;
  _zoxqmcmSub sub = taskListener(cm, t.subject, certified);
  if (sub == nullptr) {
    ZOXQM_TRACE(ZOXQM_TRACE_DQ, "Task dqsn=%u rejected: no listener for its subject", t.dqsn);
    _zoxqmcmq_Reject(cm, t.subject, publisher, t.seqno, t.dqsn);
    return;
  }
  _zoxqmcmSub user = _zoxqmcmSub_User(sub);
  _zoxqmcmPub pub = certified ? _zoxqmcmSub_FindPublisher(sub, t.publisher) : nullptr;
  if (user->loop_inbox == nullptr || zoxqmMsg_SetSendSubject(msg, user->loop_inbox) != ZOXQM_OK ||
      (certified && (pub == nullptr || pub->isDestroyed))) {
    ZOXQM_TRACE(ZOXQM_TRACE_DQ, "Task dqsn=%u rejected: %s", t.dqsn,
                certified ? "publisher unknown here" : "no loopback");
    _zoxqmcmq_Reject(cm, t.subject, publisher, t.seqno, t.dqsn);
    return;
  }
  if (e.ret[0] != '\0' && certified) {
    _zoxqmcmPeer peer = nullptr;
    zoxqm_bool moved = ZOXQM_FALSE;
    if (_zoxqmcmPeer_UpdateByName(cm, t.publisher, e.ret, &moved, &peer) == ZOXQM_OK &&
        peer != nullptr)
      peer->contactEstablished = ZOXQM_TRUE;
  }
  zoxqmMsg report = nullptr;
  const _zoxqmcmqTaskReport r{t.dqsn, e.seqh, sub->subject, publisher, t.seqno, 0, nullptr};
  if (_zoxqmcmq_BuildTaskReport(&report, dqsTaskAccepted, cm->cmName, w->inbox, &r) == ZOXQM_OK)
    reports.push_back(report);
  w->lonely = false;
  if (w->tasks > 0) --w->tasks;
  // The listener's side reads the certified fields and "cmssub": the send
  // keeps the envelope as it is.
  _zoxqmMsg_ClearEnvelopeCheck(msg);
  loops.push_back(msg);
}

// The tasks that reached the worker's inbox together (one queue, one
// member): each accepted and passed to its listener's loopback inbox, or
// rejected. The acceptances go out in one write and before any task runs,
// so that a completion never overtakes its acceptance: a burst of tasks
// costs one write, not one per task. The tasks reach their listener's
// queue together too: passed one by one, the listener's dispatcher would
// wake to the first, finish it before the next arrived and end its run
// there, so that the completions of a burst left in two writes (the first
// alone), each taking a round trip through the scheduler for its slots.
void assignCB(zoxqmMsg msgs[], zoxqm_u32 count) {
  void* closure = nullptr;
  if (count == 0 || zoxqmMsg_GetClosure(msgs[0], &closure) != ZOXQM_OK || closure == nullptr)
    return;
  auto* cmq = static_cast<__zoxqmcmqTransport*>(closure);
  _zoxqmcmTransport cm = cmq->cm;
  std::vector<zoxqmMsg> reports, loops;
  reports.reserve(count);
  loops.reserve(count);
  _zoxqmObjectId_Lock(cm);
  for (zoxqm_u32 i = 0; i < count; ++i) takeTask(cmq, msgs[i], reports, loops);
  _zoxqmcmqWorkerRec* w = cm->cmq == cmq ? cmq->workId : nullptr;
  if (!reports.empty() && w != nullptr && !w->deferred.empty()) {
    // Completions still held ride on this write, ahead of the acceptances
    // (of other tasks: each completion's own acceptance went before it).
    reports.insert(reports.begin(), w->deferred.begin(), w->deferred.end());
    w->deferred.clear();
  }
  if (!reports.empty()) {
    const zoxqm_status s =
        zoxqmTransport_Sendv(cm->transport, reports.data(), static_cast<zoxqm_u32>(reports.size()));
    if (s != ZOXQM_OK)
      ZOXQM_TRACE(ZOXQM_TRACE_DQ, "Reports of %zu tasks not sent: %s", reports.size(),
                  zoxqmStatus_GetText(s));
    for (zoxqmMsg r : reports) zoxqmMsg_Destroy(r);
  }
  _zoxqmObjectId_Unlock(cm);
  // Each on its own account: a listener gone meanwhile costs its own task
  // only.
  if (!loops.empty()) {
    const zoxqm_status s = _zoxqmTransport_SendProcessRun(ZOXQM_PROCESS_TRANSPORT, loops.data(),
                                                          static_cast<zoxqm_u32>(loops.size()));
    if (s != ZOXQM_OK)
      ZOXQM_TRACE(ZOXQM_TRACE_DQ, "Task not passed to its listener: %s", zoxqmStatus_GetText(s));
  }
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
    // A run of tasks whose thread is held by a callback that does not
    // return keeps the completions before it: they go out at this tick at
    // the latest (with the status when it goes; new tasks' acceptances
    // take them sooner).
    if (!w->lonely) sendDeferred(cmq->cm, w);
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
      zoxqmEvent_CreateGroupVectorListener(&w->inboxId, cm->cmQueue, assignCB, cm->transport,
                                           w->inbox, cmq, cmq) != ZOXQM_OK)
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
  // The free slots the status gives count the held completions already:
  // they go first, so that no scheduler counts a slot twice.
  sendDeferred(cmq->cm, w);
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

namespace {

constexpr zoxqm_u32 kExitNoticeResends = 5;

// The leaving notice: a status without fields from the worker's inbox,
// with the inbox awaiting the acknowledgement on an orderly exit.
void sendLeavingNotice(__zoxqmcmqTransport* cmq, const char* returnName) {
  _zoxqmcmqWorkerRec* w = cmq->workId;
  // Completions of tasks that ran go before the notice: after it, the
  // schedulers know the worker no more and would run those tasks again.
  sendDeferred(cmq->cm, w);
  char subject[ZOXQMCMQ_SUBJECT_BUF];
  if (w->statusMsg == nullptr || w->inbox[0] == '\0' ||
      !_zoxqmcmq_FormatSubject(subject, sizeof subject, dqsWorkerStatus, cmq->cm->cmName) ||
      zoxqmMsg_Reset(w->statusMsg) != ZOXQM_OK ||
      _zoxqmcmq_Address(&w->statusMsg, subject, w->inbox) != ZOXQM_OK)
    return;
  if (returnName != nullptr) {
    zoxqmMsgField f{};
    f.name = "FIELD_CM_RETURN_NAME";
    f.type = ZOXQMMSG_TYPE_STRING;
    f.count = 1;
    f.size = static_cast<zoxqm_u32>(strlen(returnName) + 1);
    f.data.str = returnName;
    if (_zoxqmMsg_SetEnvelopeField(w->statusMsg, &f) != ZOXQM_OK) return;
    _zoxqmMsg_ClearEnvelopeCheck(w->statusMsg);
  }
  const zoxqm_status s = zoxqmTransport_Send(cmq->cm->transport, w->statusMsg);
  if (s != ZOXQM_OK)
    ZOXQM_TRACE(ZOXQM_TRACE_DQ, "Leaving notice not sent: %s", zoxqmStatus_GetText(s));
}

// The end of the worker's exit part (cm locked; false when the exit
// completed and the lock went with it).
bool endExit(__zoxqmcmqTransport* cmq) {
  _zoxqmcmqWorkerRec* w = cmq->workId;
  _zoxqmcmq_StopEvent(&cmq->diagnosticTimer2);
  _zoxqmcmq_StopEvent(&cmq->exitAckId);
  if (w != nullptr) _zoxqmcmq_StopEvent(&w->inboxId);
  return _zoxqmcmq_PartDone(cmq);
}

void exitAckedCB(zoxqmEvent, zoxqmMsg, void* closure) {
  auto* cmq = static_cast<__zoxqmcmqTransport*>(closure);
  _zoxqmcmTransport cm = cmq->cm;
  _zoxqmObjectId_Lock(cm);
  if (cmq->exitAckId == 0 || endExit(cmq)) _zoxqmObjectId_Unlock(cm);
}

void exitTimeoutCB(zoxqmEvent, zoxqmMsg, void* closure) {
  auto* cmq = static_cast<__zoxqmcmqTransport*>(closure);
  _zoxqmcmTransport cm = cmq->cm;
  _zoxqmObjectId_Lock(cm);
  if (cmq->diagnosticTimer2 == 0) {
    _zoxqmObjectId_Unlock(cm);
    return;
  }
  if (++cmq->workerExitAttempts <= kExitNoticeResends) {
    sendLeavingNotice(cmq, cmq->workerExitAckInbox);
    _zoxqmObjectId_Unlock(cm);
    return;
  }
  ZOXQM_TRACE(ZOXQM_TRACE_DQ, "Leaving notice of %s not acknowledged: exit goes on",
              cmq->workId != nullptr ? cmq->workId->inbox : "?");
  if (endExit(cmq)) _zoxqmObjectId_Unlock(cm);
}

}  // namespace

void _zoxqmcmqWorker_Destroy(__zoxqmcmqTransport* cmq) {
  _zoxqmcmqWorkerRec* w = cmq->workId;
  if (w == nullptr) return;
  // The schedulers give the worker up and reassign its tasks.
  sendLeavingNotice(cmq, nullptr);
  _zoxqmcmq_StopEvent(&w->inboxId);
  _zoxqmcmq_StopEvent(&w->statusQueryId);
  _zoxqmcmq_StopEvent(&w->lonelyId);
}

bool _zoxqmcmq_EndWorkerExit(__zoxqmcmqTransport* cmq) {
  if (cmq->diagnosticTimer2 == 0 && cmq->exitAckId == 0) return true;
  return endExit(cmq);
}

bool _zoxqmcmq_WorkerDeactivate(__zoxqmcmqTransport* cmq, bool handshake) {
  _zoxqmcmqWorkerRec* w = cmq->workId;
  if (w == nullptr) return _zoxqmcmq_PartDone(cmq);
  _zoxqmcmq_StopEvent(&w->statusQueryId);
  _zoxqmcmq_StopEvent(&w->lonelyId);
  _zoxqmcmTransport cm = cmq->cm;
  cmq->workerExitAttempts = 0;
  if (!handshake) {
    sendLeavingNotice(cmq, nullptr);
    return endExit(cmq);
  }
  if (zoxqmTransport_CreateInbox(cm->transport, cmq->workerExitAckInbox,
                                 sizeof cmq->workerExitAckInbox) != ZOXQM_OK ||
      zoxqmEvent_CreateListener(&cmq->exitAckId, cm->cmQueue, exitAckedCB, cm->transport,
                                cmq->workerExitAckInbox, cmq) != ZOXQM_OK) {
    cmq->exitAckId = 0;
    // Nobody could answer: the schedulers hear the notice and the part ends.
    sendLeavingNotice(cmq, nullptr);
    return endExit(cmq);
  }
  sendLeavingNotice(cmq, cmq->workerExitAckInbox);
  if (zoxqmEvent_CreateTimer(&cmq->diagnosticTimer2, cm->cmQueue, exitTimeoutCB,
                             _zoxqmcm_Period(cmq->activationIvl + 10.0), cmq) != ZOXQM_OK) {
    cmq->diagnosticTimer2 = 0;
    return endExit(cmq);
  }
  return true;
}

namespace {

// Completion (cm locked). With `mayDefer`, the report waits for the end of
// the dispatcher thread's run of tasks, so that a burst of tasks costs one
// write of their reports; otherwise, or outside a dispatch, it goes at
// once with any held before it.
void complete(_zoxqmcmTransport cm, struct __zoxqmcmSub* sub, struct __zoxqmcmPub* pub,
              zoxqm_u64 seqno, zoxqm_u32 creation, zoxqm_u32 dqsn, bool mayDefer) {
  if (cm == nullptr || cm->cmq == nullptr || cm->cmq->workId == nullptr) return;
  __zoxqmcmqTransport* cmq = cm->cmq;
  _zoxqmcmqWorkerRec* w = cmq->workId;
  if (sub != nullptr && !_zoxqmcmSub_User(sub)->autoAck) {
    // A task is confirmed once: a second confirmation would report a slot
    // free that is not.
    auto list = w->pendingConfirmations.find(_zoxqmcmSub_User(sub));
    if (list == w->pendingConfirmations.end()) return;
    auto& v = list->second;
    auto it = std::find_if(v.begin(), v.end(), [&](const _zoxqmcmqAssignmentMetadata& m) {
      return m.seqno == seqno && m.dqsn == dqsn;
    });
    if (it == v.end()) return;
    *it = std::move(v.back());  // the last takes its place
    v.pop_back();
    if (v.empty()) w->pendingConfirmations.erase(list);
  }
  if (w->tasks < w->maxTasks) ++w->tasks;
  const _zoxqmcmqTaskReport r{dqsn,
                              0,
                              sub != nullptr ? sub->subject : nullptr,
                              pub != nullptr ? pub->name : nullptr,
                              seqno,
                              creation,
                              nullptr};
  zoxqmMsg report = nullptr;
  if (_zoxqmcmq_BuildTaskReport(&report, dqsTaskCompleted, cm->cmName, w->inbox, &r) != ZOXQM_OK)
    return;
  w->deferred.push_back(report);
  void* id = reinterpret_cast<void*>(static_cast<uintptr_t>(cm->obj.id));
  if (!mayDefer || w->deferred.size() >= kDeferredMax ||
      _zoxqmDispatch_AtRunEnd(runEndFlush, id) == ZOXQM_FALSE)
    sendDeferred(cm, w);
}

}  // namespace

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

void _zoxqmcmqWorker_CertifiedDeliveryCB(zoxqmEvent, zoxqmMsg msg, void* closure) {
  auto* sub = static_cast<_zoxqmcmSub>(closure);
  _zoxqmcmTransport cm = sub->cm;
  TaskEnvelope e;
  if (_zoxqmMsg_EditEnvelope(msg, readTask, &e) != ZOXQM_OK || !e.t.hasSubject) return;
  const _zoxqmcmqTaskFields& t = e.t;
  // The application sees the subject the message was published on.
  char text[ZOXQMCMQ_SUBJECT_BUF + 1];
  if (_zoxqmSubject_ToString(text, sizeof text, t.subject) == nullptr ||
      zoxqmMsg_SetSendSubject(msg, text) != ZOXQM_OK)
    return;
  const bool certified = certifiedTask(t);
  (void)_zoxqmObjectId_Retain(cm);
  _zoxqmObjectId_Lock(cm);
  // A task accepted at the inbox that cannot run any more (its listener or
  // its publisher record went meanwhile) is counted as held here by the
  // schedulers: rejected, it goes to another worker, and its slot is free
  // again. Dropped, it would never run, and the slot would stay taken.
  const auto giveBack = [&](const char* why) {
    __zoxqmcmqTransport* cmq = cm->cmq;
    if (cmq == nullptr || cmq->workId == nullptr || cm->destroyed != 0) return;
    ZOXQM_TRACE(ZOXQM_TRACE_DQ, "Task dqsn=%u rejected: %s", t.dqsn, why);
    _zoxqmcmqWorkerRec* w = cmq->workId;
    if (w->tasks < w->maxTasks) ++w->tasks;
    _zoxqmcmq_Reject(cm, t.subject, certified ? t.publisher : nullptr, t.seqno, t.dqsn);
  };
  [&] {
    if (_zoxqmObjectId_IsInvalid(cm) && cm->destroyed == 0) return;
    if (sub->destroyed) {
      giveBack("its listener went");
      return;
    }
    _zoxqmcmSub record = sub;
    if (certified) {
      _zoxqmcmSub child = _zoxqmcm_FindSubscription(cm, t.subject);
      if (child != nullptr && _zoxqmcmSub_User(child) == sub) record = child;
    }
    _zoxqmcmPub pub = certified ? _zoxqmcmSub_FindPublisher(record, t.publisher) : nullptr;
    if (certified && (pub == nullptr || pub->isDestroyed ||
                      (e.creation > 0 && pub->creation != 0 && e.creation != pub->creation))) {
      giveBack("its publisher record went");
      return;
    }
    _zoxqmcmSub user = _zoxqmcmSub_User(record);
    __zoxqmcmqTransport* cmq = cm->cmq;
    if (!user->autoAck && cmq != nullptr && cmq->workId != nullptr) {
      const std::string subject(reinterpret_cast<const char*>(t.subject),
                                (static_cast<size_t>(t.subject[0]) << 8) | t.subject[1]);
      cmq->workId->pendingConfirmations[user].push_back(
          {subject, certified ? t.publisher : "", t.seqno, t.dqsn});
    }
    const zoxqm_f64 start = zoxqm::mono::Now();
    if (!_zoxqmcmSub_Deliver(record, pub, msg)) return;
    const bool quick = zoxqm::mono::Now() - start < kQuickCallback;
    if (user->autoAck || (!certified && user->autoComplete))
      complete(cm, record, pub, certified ? t.seqno : 0, e.creation, t.dqsn, quick);
  }();
  _zoxqmObjectId_ReleaseEx(cm, ZOXQM_TRUE);
}

void _zoxqmcmq_Complete(_zoxqmcmTransport cm, struct __zoxqmcmSub* sub, struct __zoxqmcmPub* pub,
                        zoxqm_u64 seqno, zoxqm_u32 creation, zoxqm_u32 dqsn) {
  complete(cm, sub, pub, seqno, creation, dqsn, false);
}

void _zoxqmcmq_Reject(_zoxqmcmTransport cm, const zoxqm_u8* subject, const char* publisher,
                      zoxqm_u64 seqno, zoxqm_u32 dqsn) {
  if (cm == nullptr || cm->cmq == nullptr || cm->cmq->workId == nullptr) return;
  _zoxqmcmqWorkerRec* w = cm->cmq->workId;
  const _zoxqmcmqTaskReport r{dqsn, 0, subject, publisher, seqno, 0, w->subsMsg};
  zoxqmMsg report = nullptr;
  if (_zoxqmcmq_BuildTaskReport(&report, dqsTaskRejected, cm->cmName, w->inbox, &r) != ZOXQM_OK)
    return;
  (void)zoxqmTransport_Send(cm->transport, report);
  zoxqmMsg_Destroy(report);
}

void _zoxqmcmq_ClearPendingConfirmations(struct __zoxqmcmSub* sub) {
  if (sub == nullptr || sub->cm == nullptr || sub->cm->cmq == nullptr) return;
  _zoxqmcmqWorkerRec* w = sub->cm->cmq->workId;
  if (w == nullptr) return;
  auto list = w->pendingConfirmations.find(sub);
  if (list == w->pendingConfirmations.end()) return;
  std::vector<_zoxqmcmqAssignmentMetadata> pending = std::move(list->second);
  w->pendingConfirmations.erase(list);
  // Last first: the scheduler puts each at the head of its wait queue, so
  // they go out again in the order they came.
  for (auto it = pending.rbegin(); it != pending.rend(); ++it)
    _zoxqmcmq_Reject(sub->cm, reinterpret_cast<const zoxqm_u8*>(it->subject.data()),
                     it->publisher.empty() ? nullptr : it->publisher.c_str(), it->seqno, it->dqsn);
}

void _zoxqmcmq_Reconnect(_zoxqmcmTransport cm) {
  if (cm == nullptr || cm->cmq == nullptr) return;
  _zoxqmcmqWorker_AnnounceStatus(cm->cmq);
}

}  // extern "C"
