// The scheduler part of a member: the election through a fault-tolerance
// group named by the certified name (goal 1, no preparation), the workers'
// statuses, the assignment of what the certified layer delivers, and what
// changes when the election activates or deactivates the member.
#include <string.h>

#include <atomic>
#include <new>
#include <string>
#include <vector>

#include "libqm/runtime/zoxqmid.h"
#include "libqm/trace.h"
#include "libqm/transport/transport.h"
#include "libqmcm/cm_listener.h"
#include "libqmcm/cm_peer.h"
#include "libqmcm/cm_proto.h"
#include "libqmcm/dq/dq_member.hpp"
#include "zoxqm/dispatcher.h"
#include "zoxqm/queue.h"

namespace {

// WORKER_STATUS, and the status replies at the scheduler's inbox.
void statusCB(zoxqmEvent, zoxqmMsg msg, void* closure) {
  auto* cmq = static_cast<__zoxqmcmqTransport*>(closure);
  _zoxqmcmqWorkerStatus st;
  const zoxqm_status r = _zoxqmcmq_ReadWorkerStatus(msg, &st);
  if (r == ZOXQM_INVALID_SUBJECT) {
    // Tasks go to "_INBOX.<key>": a status from anything else would have
    // them published on some subject.
    ZOXQM_TRACE(ZOXQM_TRACE_DQ, "Worker status without inbox reply subject dropped");
    return;
  }
  if (r != ZOXQM_OK) {
    ZOXQM_TRACE(ZOXQM_TRACE_DQ, "Worker status without \"max\" or \"weight\" dropped");
    return;
  }
  _zoxqmObjectId_Lock(cmq->cm);
  _zoxqmcmqSchedulerRec* s = cmq->schedId;
  if (s != nullptr && st.leaving) {
    _zoxqmcmqScheduler_MemberGone(s, st.key, rcPeerGone);
    if (_zoxqmcmq_IsActive(cmq) && st.returnName != nullptr && s->exitAckMsg != nullptr &&
        _zoxqmcmq_Address(&s->exitAckMsg, st.returnName, nullptr) == ZOXQM_OK)
      (void)zoxqmTransport_Send(cmq->cm->transport, s->exitAckMsg);
  } else if (s != nullptr) {
    (void)_zoxqmcmqScheduler_Status(s, st);
  }
  _zoxqmObjectId_Unlock(cmq->cm);
}

// TASK_ACCEPTED, TASK_COMPLETED and TASK_REJECTED that reached the
// scheduler together (one member: its three listeners share this callback
// and their group), each handled as it came under one hold of the lock.
// The waiting messages that the freed slots take are written together at
// the end: a wake-up of the scheduler's dispatcher that finds several
// completions costs one write, not one per task.
void reportsCB(zoxqmMsg msgs[], zoxqm_u32 count) {
  void* closure = nullptr;
  if (count == 0 || zoxqmMsg_GetClosure(msgs[0], &closure) != ZOXQM_OK || closure == nullptr)
    return;
  auto* cmq = static_cast<__zoxqmcmqTransport*>(closure);
  _zoxqmObjectId_Lock(cmq->cm);
  _zoxqmcmqSchedulerRec* s = cmq->cm->cmq == cmq ? cmq->schedId : nullptr;
  if (s == nullptr) {
    _zoxqmObjectId_Unlock(cmq->cm);
    return;
  }
  _zoxqmcmqScheduler_BeginBatch(s);
  for (zoxqm_u32 i = 0; i < count; ++i) {
    zoxqmMsg msg = msgs[i];
    zoxqmEvent ev = 0;
    if (zoxqmMsg_GetEvent(msg, &ev) != ZOXQM_OK || ev == 0) continue;
    const auto handle = ev == s->acceptId     ? _zoxqmcmqScheduler_Accept
                        : ev == s->completeId ? _zoxqmcmqScheduler_Complete
                        : ev == s->rejectId   ? _zoxqmcmqScheduler_Reject
                                              : nullptr;
    const char* key = handle != nullptr ? _zoxqmcmq_WorkerKeyInPlace(msg) : nullptr;
    if (key == nullptr || _zoxqmcmq_SentToWildcard(msg)) continue;
    // Taken before the report's fields: reading them may move the bytes
    // the key points into (on the stack: a reply subject the library
    // writes is at most 200 characters).
    char name[ZOXQMCMQ_SUBJECT_BUF + 1];
    std::string longName;
    const size_t len = strlen(key);
    if (len < sizeof name)
      memcpy(name, key, len + 1);
    else
      longName = key;
    _zoxqmcmqReportFields r;
    _zoxqmcmq_ReadTaskReport(msg, &r);
    handle(s, len < sizeof name ? name : longName.c_str(), r);
  }
  _zoxqmcmqScheduler_EndBatch(s);
  _zoxqmObjectId_Unlock(cmq->cm);
}

void checkTasksCB(zoxqmEvent, zoxqmMsg, void* closure) {
  auto* cmq = static_cast<__zoxqmcmqTransport*>(closure);
  _zoxqmObjectId_Lock(cmq->cm);
  if (cmq->cm->cmq == cmq && cmq->schedId != nullptr && _zoxqmcmq_IsActive(cmq))
    _zoxqmcmqScheduler_CheckTasks(cmq->schedId);
  _zoxqmObjectId_Unlock(cmq->cm);
}

void memberGoneCB(zoxqmInboxMonitor monitor, void* closure) {
  auto* s = static_cast<_zoxqmcmqSchedulerRec*>(closure);
  _zoxqmcmTransport cm = s->cmq->cm;
  _zoxqmObjectId_Lock(cm);
  if (cm->cmq != nullptr && cm->cmq->schedId == s) {
    for (const auto& [name, m] : s->monitors) {
      if (m != monitor) continue;
      const std::string gone = name;
      ZOXQM_TRACE(ZOXQM_TRACE_DQ, "Worker _INBOX.%s gone", gone.c_str());
      _zoxqmcmqScheduler_MemberGone(s, gone.c_str(), rcPeerGone);
      break;
    }
  }
  _zoxqmObjectId_Unlock(cm);
}

// A second link to the daemon of the member's transport, for what the
// workers send the scheduler part: 0 when the member's transport is no
// plain network transport (the process transport, a circuit, a daemon's
// in-process link) or the connection cannot be made. That traffic then
// shares the member's link: slower behind a flood, but nothing is lost
// and each worker's order holds there as well.
std::atomic<bool> gRefuseWorkerLinks{false};

zoxqmTransport openWorkerLink(zoxqmTransport member) {
  if (gRefuseWorkerLinks.load()) return 0;
  std::string service, network, daemon;
  {
    _zoxqmTransport t = nullptr;
    if (_zoxqmTransport_Get(member, ZOXQM_TRUE, &t) != ZOXQM_OK) return 0;
    const bool plain = t->type == ZOXQM_TRANSPORT_NETWORK && !t->internal;
    _zoxqmObjectId_ReleaseEx(t, ZOXQM_TRUE);
    if (!plain) return 0;
  }
  const char* text = nullptr;
  if (zoxqmTransport_GetService(member, &text) != ZOXQM_OK) return 0;
  service = text != nullptr ? text : "";
  if (zoxqmTransport_GetNetwork(member, &text) != ZOXQM_OK) return 0;
  network = text != nullptr ? text : "";
  if (zoxqmTransport_GetDaemon(member, &text) != ZOXQM_OK) return 0;
  daemon = text != nullptr ? text : "";
  zoxqmTransport link = 0;
  if (zoxqmTransport_Create(&link, service.c_str(), network.c_str(), daemon.c_str()) != ZOXQM_OK) {
    ZOXQM_TRACE(ZOXQM_TRACE_DQ,
                "No link of its own for the workers' reports: the member's is used");
    return 0;
  }
  return link;
}

void ftGone(zoxqmftMember, void* closure) {
  auto* cm = static_cast<_zoxqmcmTransport>(closure);
  (void)_zoxqmObjectId_Retain(cm);
  _zoxqmObjectId_Lock(cm);
  if (cm->cmq != nullptr) _zoxqmcmq_Release(cm->cmq);
  _zoxqmObjectId_ReleaseEx(cm, ZOXQM_TRUE);
}

void subListenerGone(zoxqmEvent, void* closure) { _zoxqmObjectId_ReleaseEx(closure, ZOXQM_FALSE); }

std::vector<_zoxqmcmSub> allListeners(_zoxqmcmTransport cm) {
  std::vector<_zoxqmcmSub> out;
  if (cm->activeSubList == nullptr) return out;
  _zoxqmDpa all = _zoxqmSublist_All(cm->activeSubList);
  for (zoxqm_u32 i = 0; all != nullptr && i < all->nU; ++i)
    if (all->a[i] != nullptr) out.push_back(static_cast<_zoxqmcmSub>(all->a[i]));
  return out;
}

// The scheduler's certified listeners take what their dispatcher holds of
// a flood in one call: each message goes through the certified data path
// as a single callback would take it, but the dispatch's own work (the
// batch, its event's look-up, its completion) is paid once a run of
// messages instead of once a message.
void tasksCB(zoxqmMsg msgs[], zoxqm_u32 count) {
  for (zoxqm_u32 i = 0; i < count; ++i) {
    void* sub = nullptr;
    if (zoxqmMsg_GetClosure(msgs[i], &sub) == ZOXQM_OK && sub != nullptr)
      _zoxqmcm_CertifiedDelivery(0, msgs[i], sub);
  }
}

// The active scheduler receives the listeners' subjects from the network
// and registers with every publisher known, from the last acknowledged
// number on.
void openAllSubscriptions(_zoxqmcmTransport cm) {
  for (_zoxqmcmSub sub : allListeners(cm)) {
    if (sub->isQmLID && sub->qmLID == 0 && sub->subjString != nullptr) {
      (void)_zoxqmObjectId_Retain(sub);
      if (zoxqmEvent_CreateVectorListener(&sub->qmLID, cm->cmQueue, tasksCB, cm->transport,
                                          sub->subjString, sub) != ZOXQM_OK) {
        sub->qmLID = 0;
        _zoxqmObjectId_ReleaseEx(sub, ZOXQM_FALSE);
      }
    }
    const std::vector<_zoxqmcmPub> pubs = sub->cpSet;
    for (_zoxqmcmPub pub : pubs) {
      pub->seqno = pub->ackSeqno;
      _zoxqmcmSub_RegisterWithPublisher(sub, pub);
    }
  }
}

// The data path's slots in the order _zoxqmcmq_TaskFromFields reads them.
static_assert(ZOXQMCM_QF_CMSSUB == 0 && ZOXQMCM_QF_CMNAM == 1 && ZOXQMCM_QF_SEQL == 2 &&
                  ZOXQMCM_QF_DQSN == 3 && ZOXQMCM_QF_CMSUB == 4 && ZOXQMCM_QF_SEQH == 5 &&
                  ZOXQMCM_QF_COUNT == 6,
              "task field slots");

std::atomic<zoxqm_u32> gInboxFailures{0};
std::atomic<zoxqm_u32> gInboxFailuresOf{0};  // the member whose inboxes fail

// The certified transport's own inbox and its control listener.
bool makeInbox(_zoxqmcmTransport cm) {
  if (cm->obj.id == gInboxFailuresOf.load())
    for (zoxqm_u32 n = gInboxFailures.load(); n > 0;)
      if (gInboxFailures.compare_exchange_weak(n, n - 1)) return false;
  char inbox[ZOXQMCMQ_SUBJECT_BUF];
  if (zoxqmTransport_CreateInbox(cm->transport, inbox, sizeof inbox) != ZOXQM_OK) return false;
  char* copy = strdup(inbox);
  if (copy == nullptr) return false;
  zoxqmEvent id = 0;
  if (zoxqmEvent_CreateListener(&id, cm->cmQueue, _zoxqmcm_Callback, cm->transport, copy, cm) !=
      ZOXQM_OK) {
    free(copy);
    return false;
  }
  cm->inbox = copy;
  cm->inboxId = id;
  return true;
}

void dropInbox(_zoxqmcmTransport cm) {
  _zoxqmcmq_StopEvent(&cm->inboxId);
  free(cm->inbox);
  cm->inbox = nullptr;
}

void stopRoleListeners(__zoxqmcmqTransport* cmq) {
  for (zoxqmEvent* ev : {&cmq->certifiedId, &cmq->notCertifiedId, &cmq->noResponseId,
                         &cmq->announceId, &cmq->statusId})
    _zoxqmcmq_StopEvent(ev);
}

void activate(__zoxqmcmqTransport* cmq) {
  _zoxqmcmTransport cm = cmq->cm;
  cm->flags |= ZOXQMCM_FLAG_SCHEDULER;
  _zoxqmcmTransport_RestartPublisherInactivityTimer(cm);
  if (cm->inbox == nullptr && !makeInbox(cm)) {
    // Without an inbox no publisher can be registered with: let another
    // member be the scheduler.
    ZOXQM_TRACE(ZOXQM_TRACE_DQ, "No inbox for the active scheduler: leaving the election");
    cm->flags &= ~ZOXQMCM_FLAG_SCHEDULER;
    _zoxqmcmqScheduler_ShutFT(cmq);
    return;
  }
  _zoxqmcmqWorker_AnnounceStatus(cmq);
  if (_zoxqmcm_Announce(cm, pmtAnnounce) != ZOXQM_OK)
    ZOXQM_TRACE(ZOXQM_TRACE_DQ, "Announcement of the active scheduler not sent");
  _zoxqmcmq_ForwardRegistrationEnds(cmq);
  _zoxqmcmq_ListenAsScheduler(cmq);
  // Its own messages from a step-down not yet asked for are its own again.
  _zoxqmcmq_TakeBackWaiting(cmq);
  // The former scheduler's waiting reliable messages (a failure only
  // costs them: they are reported there).
  (void)_zoxqmcmq_RequestRedirectData(cmq);
  _zoxqmcmq_HearRedirect(cmq);
  openAllSubscriptions(cm);
  _zoxqmcmqScheduler_StartTaskMonitor(cmq);
}

void deactivate(__zoxqmcmqTransport* cmq) {
  _zoxqmcmTransport cm = cmq->cm;
  _zoxqmcmq_StopEvent(&cm->pubTimeoutId);
  cm->flags &= ~ZOXQMCM_FLAG_SCHEDULER;
  _zoxqmcmqScheduler_StopTaskMonitor(cmq);
  _zoxqmcmq_CloseQuietRedirectInbox(cmq);
  // Reliable messages that wait here are sent by no publisher again: kept
  // for the next scheduler, which asks for them.
  _zoxqmcmq_CollectReliableWaiting(cmq);
  _zoxqmcmqScheduler_ClearActive(cmq->schedId);
  if (!cmq->redirectMessages.empty() || cmq->redirectId != 0)
    (void)_zoxqmcmq_AwaitRedirect(cmq, _zoxqmcm_Period(30.0));
  else if (cmq->schedSwitch == 0 && cmq->diagnosticTimer1 == 0)
    _zoxqmcmq_StopEvent(&cmq->redirectAnnounceId);  // nothing to hand over
  _zoxqmcmqWorker_AnnounceStatus(cmq);
  _zoxqmcmq_CloseAllSubscriptions(cm);
  _zoxqmcmq_ListenAsStandby(cmq);
  // The standby's listeners were closed while it was active: whatever the
  // scheduler shared meanwhile (a member that took the role for a moment,
  // while the active one was only late, missed its REGISTERED) comes again
  // in its answer.
  if (_zoxqmcmq_AnnounceMember(cmq) != ZOXQM_OK)
    ZOXQM_TRACE(ZOXQM_TRACE_DQ, "Announcement of the standby not sent");
  // Publishers knew the former inbox as the scheduler's: a new one.
  dropInbox(cm);
  if (!makeInbox(cm)) ZOXQM_TRACE(ZOXQM_TRACE_DQ, "Standby member left without inbox");
}

}  // namespace

void _zoxqmcmq_RefuseWorkerLinksForTests(bool refuse) { gRefuseWorkerLinks.store(refuse); }

void _zoxqmcmq_FailInboxesForTests(zoxqmcmTransport id, zoxqm_u32 count) {
  gInboxFailures.store(0);
  gInboxFailuresOf.store(id);
  gInboxFailures.store(count);
}

void _zoxqmcmq_CloseAllSubscriptions(_zoxqmcmTransport cm) {
  for (_zoxqmcmSub sub : allListeners(cm)) {
    if (sub->qmLID != 0) {
      const zoxqmEvent e = sub->qmLID;
      sub->qmLID = 0;
      (void)zoxqmEvent_DestroyEx(e, subListenerGone);
    }
    for (_zoxqmcmPub pub : sub->cpSet) _zoxqmcmPub_StopTimer(pub, &pub->registrationTimer);
  }
}

void _zoxqmcmq_StopRegistrationTimers(_zoxqmcmTransport cm) {
  for (_zoxqmcmSub sub : allListeners(cm))
    for (_zoxqmcmPub pub : sub->cpSet) _zoxqmcmPub_StopTimer(pub, &pub->registrationTimer);
}

zoxqm_status _zoxqmcmqSchedulerRec::sendTask(zoxqmMsg msg) {
  return zoxqmTransport_Send(cmq->cm->transport, msg);
}

zoxqm_u32 _zoxqmcmqSchedulerRec::sendTasks(zoxqmMsg* msgs, zoxqm_u32 count) {
  return zoxqmTransport_Sendv(cmq->cm->transport, msgs, count) == ZOXQM_OK ? count : 0;
}

zoxqm_u64 _zoxqmcmqSchedulerRec::ackedSeqno(const zoxqm_u8* subject, const char* publisher) {
  _zoxqmcmSub sub = _zoxqmcm_FindSubscription(cmq->cm, subject);
  _zoxqmcmPub pub = sub != nullptr ? _zoxqmcmSub_FindPublisher(sub, publisher) : nullptr;
  return pub != nullptr ? pub->ackSeqno : 0;
}

void _zoxqmcmqSchedulerRec::overflow(const _zoxqmcmqTaskNames& task) {
  (void)_zoxqmcmq_RaiseAdvisory(cmq->cm->transport, dqaOverflow, cmq->cm->cmName, &task);
}

void _zoxqmcmqSchedulerRec::unblocked() {
  char subject[ZOXQMCMQ_SUBJECT_BUF];
  zoxqmMsg m = nullptr;
  if (!_zoxqmcmq_FormatSubject(subject, sizeof subject, dqsUnblocked, cmq->cm->cmName) ||
      zoxqmMsg_Create(&m) != ZOXQM_OK)
    return;
  if (_zoxqmcmq_Address(&m, subject, nullptr) == ZOXQM_OK)
    (void)zoxqmTransport_Send(ZOXQM_PROCESS_TRANSPORT, m);
  zoxqmMsg_Destroy(m);
}

void _zoxqmcmqSchedulerRec::watch(const char* name) {
  const std::string watched = std::string("_INBOX.") + name;
  zoxqmInboxMonitor mon = nullptr;
  // An inbox that is not a sound one cannot be watched: such a worker is
  // forgotten at its leaving notice only.
  // On the link the worker's reports come by: its session's end is read
  // after the reports it sent before it ended.
  if (zoxqmInboxMonitor_Create(&mon, cmq->cm->cmQueue, memberGoneCB, link, watched.c_str(), this) ==
      ZOXQM_OK)
    monitors[name] = mon;
}

void _zoxqmcmqSchedulerRec::unwatch(const char* name) {
  auto it = monitors.find(name);
  if (it == monitors.end()) return;
  (void)zoxqmInboxMonitor_Destroy(it->second);
  monitors.erase(it);
}

bool _zoxqmcmqSchedulerRec::destroying() { return cmq->cm->destroyed != 0; }

bool _zoxqmcmqSchedulerRec::active() { return _zoxqmcmq_IsActive(cmq); }

namespace {

_zoxqmcmPub findPub(_zoxqmcmTransport cm, const zoxqm_u8* subject, const char* publisher) {
  _zoxqmcmSub sub = _zoxqmcm_FindSubscription(cm, subject);
  return sub != nullptr ? _zoxqmcmSub_FindPublisher(sub, publisher) : nullptr;
}

}  // namespace

void _zoxqmcmqSchedulerRec::ackPublisher(const zoxqm_u8* subject, const char* publisher,
                                         zoxqm_u64 seqno, zoxqm_u32 creation) {
  _zoxqmcmPub pub = findPub(cmq->cm, subject, publisher);
  if (pub != nullptr && !pub->isDestroyed) _zoxqmcmPub_Ack(pub, seqno, creation);
}

void _zoxqmcmqSchedulerRec::accepted(const zoxqm_u8* subject, const char* publisher,
                                     zoxqm_u64 seqh) {
  _zoxqmcmPub pub = findPub(cmq->cm, subject, publisher);
  if (pub == nullptr || pub->isDestroyed) return;
  // Only forward: an older acknowledged number would undo acknowledgements.
  if (seqh > pub->ackSeqno) _zoxqmcmPub_DiscardUselessAcks(pub, seqh);
  if (!_zoxqmcmq_IsActive(cmq)) _zoxqmcmPub_UpdateTimestamp(pub);
}

void _zoxqmcmqSchedulerRec::taken(const zoxqm_u8* subject, const char* publisher, zoxqmMsg msg) {
  _zoxqmcmPub pub = findPub(cmq->cm, subject, publisher);
  if (pub != nullptr && !pub->isDestroyed && pub->state == cpsNAKPending)
    _zoxqmcmSub_AcceptPublisher(pub->sub, pub, msg);
}

void _zoxqmcmqSchedulerRec::reassigned(const _zoxqmcmqTaskNames& task) {
  (void)_zoxqmcmq_RaiseAdvisory(cmq->cm->transport, dqaReassign, cmq->cm->cmName, &task);
}

void _zoxqmcmqSchedulerRec::sendSchedulerStatus() {
  _zoxqmcmTransport cm = cmq->cm;
  char subject[ZOXQMCMQ_SUBJECT_BUF];
  zoxqmMsg status = nullptr;
  if (!_zoxqmcmq_FormatSubject(subject, sizeof subject, dqsSchedulerStatus, cm->cmName) ||
      zoxqmMsg_Create(&status) != ZOXQM_OK)
    return;
  for (_zoxqmcmSub sub : allListeners(cm)) {
    std::vector<_zoxqmcmqPublisherState> states;
    for (_zoxqmcmPub pub : sub->cpSet) {
      if (pub->isDestroyed || pub->name == nullptr) continue;
      _zoxqmcmPeer peer = _zoxqmcmPub_Peer(pub);
      states.push_back({pub->name, peer != nullptr ? peer->inbox : nullptr, pub->seqno,
                        pub->beginSeqno, pub->ackSeqno, pub->creation, pub->incarnation});
    }
    if (!states.empty())
      (void)_zoxqmcmq_AddStatusListener(status, sub->subject, states.data(),
                                        static_cast<zoxqm_u32>(states.size()));
  }
  if (_zoxqmcmq_Address(&status, subject, nullptr) == ZOXQM_OK)
    (void)zoxqmTransport_Send(cm->transport, status);
  zoxqmMsg_Destroy(status);
}

void _zoxqmcmqScheduler_StartTaskMonitor(__zoxqmcmqTransport* cmq) {
  _zoxqmcmqSchedulerRec* s = cmq->schedId;
  if (s == nullptr || s->monitorTimer != 0) return;
  if (zoxqmEvent_CreateTimer(&s->monitorTimer, cmq->cm->cmQueue, checkTasksCB, _zoxqmcm_Period(1.0),
                             cmq) != ZOXQM_OK) {
    s->monitorTimer = 0;
    ZOXQM_TRACE(ZOXQM_TRACE_DQ, "Task check not started: tasks are not taken back for time");
  }
}

void _zoxqmcmqScheduler_StopTaskMonitor(__zoxqmcmqTransport* cmq) {
  if (cmq->schedId != nullptr) _zoxqmcmq_StopEvent(&cmq->schedId->monitorTimer);
}

zoxqm_status _zoxqmcmqScheduler_Create(__zoxqmcmqTransport* cmq, zoxqm_u16 schedulerWeight,
                                       zoxqm_f64 heartbeat, zoxqm_f64 activation) {
  if (cmq == nullptr || cmq->cm == nullptr) return ZOXQM_INIT_FAILURE;
  auto* s = new (std::nothrow) _zoxqmcmqSchedulerRec();
  if (s == nullptr) return ZOXQM_NO_MEMORY;
  _zoxqmcmTransport cm = cmq->cm;
  s->io = s;
  s->cmq = cmq;
  cmq->schedId = s;
  s->schedulerWeight = schedulerWeight;
  s->schedulerHeartBeat = heartbeat;
  s->schedulerActivation = activation;
  zoxqm_status st = zoxqmQueue_Create(&s->ftQueue);
  if (st != ZOXQM_OK) return st;
  if (cm->ftDispatcher == 0) {
    st = zoxqmDispatcher_CreateEx(&cm->ftDispatcher, s->ftQueue, -1.0);
    if (st != ZOXQM_OK) {
      cm->ftDispatcher = 0;
      return st;
    }
  }
  st = zoxqmftMember_Create(&s->ftId, s->ftQueue, _zoxqmcmq_FTActionCB, cm->transport, cm->cmName,
                            schedulerWeight, 1, heartbeat, 0, activation, cm);
  if (st != ZOXQM_OK) {
    s->ftId = 0;
    return st;
  }
  _zoxqmcmq_Retain(cmq);  // the election member's, dropped when it is gone
  s->link = openWorkerLink(cm->transport);
  s->ownLink = s->link != 0;
  if (!s->ownLink) s->link = cm->transport;
  char subject[ZOXQMCMQ_SUBJECT_BUF];
  if (zoxqmTransport_CreateInbox(s->link, s->inbox, sizeof s->inbox) != ZOXQM_OK)
    return ZOXQM_INIT_FAILURE;
  (void)zoxqmEvent_CreateListener(&s->inboxId, cm->cmQueue, statusCB, s->link, s->inbox, cmq);
  if (_zoxqmcmq_FormatSubject(subject, sizeof subject, dqsWorkerStatus, cm->cmName))
    (void)zoxqmEvent_CreateListener(&s->statusChangeId, cm->cmQueue, statusCB, s->link, subject,
                                    cmq);
  for (auto [ev, kind] :
       {std::pair{&s->acceptId, dqsTaskAccepted}, std::pair{&s->completeId, dqsTaskCompleted},
        std::pair{&s->rejectId, dqsTaskRejected}})
    if (_zoxqmcmq_FormatSubject(subject, sizeof subject, kind, cm->cmName))
      (void)zoxqmEvent_CreateGroupVectorListener(ev, cm->cmQueue, reportsCB, s->link, subject, cmq,
                                                 cmq);
  zoxqmMsg query = nullptr;
  if (zoxqmMsg_Create(&query) != ZOXQM_OK) return ZOXQM_NO_MEMORY;
  if (_zoxqmcmq_FormatSubject(subject, sizeof subject, dqsSchedulerQuery, cm->cmName) &&
      _zoxqmcmq_Address(&query, subject, s->inbox) == ZOXQM_OK)
    (void)zoxqmTransport_Send(cm->transport, query);
  zoxqmMsg_Destroy(query);
  return _zoxqmcmq_CreateExitAck(&s->exitAckMsg);
}

void _zoxqmcmqScheduler_ShutFT(__zoxqmcmqTransport* cmq) {
  _zoxqmcmqSchedulerRec* s = cmq->schedId;
  if (s == nullptr) return;
  // The member before its queue: its events' removal takes the queue's
  // lock to see whether a dispatcher is still in one of their callbacks,
  // which a queue destroyed first no longer lends.
  if (s->ftId != 0) {
    const zoxqmftMember ft = s->ftId;
    s->ftId = 0;
    // The creation's reference on the member record is given back by the
    // completion.
    if (zoxqmftMember_DestroyEx(ft, ftGone) != ZOXQM_OK) _zoxqmcmq_Release(cmq);
  }
  if (s->ftQueue != 0) {
    (void)zoxqmQueue_Destroy(s->ftQueue);
    s->ftQueue = 0;
  }
}

void _zoxqmcmqScheduler_Destroy(__zoxqmcmqTransport* cmq, bool keepWaiting) {
  _zoxqmcmqSchedulerRec* s = cmq->schedId;
  if (s == nullptr) return;
  _zoxqmcmqScheduler_ShutFT(cmq);
  for (zoxqmEvent* ev : {&s->inboxId, &s->statusChangeId, &s->acceptId, &s->completeId,
                         &s->rejectId, &s->monitorTimer})
    _zoxqmcmq_StopEvent(ev);
  if (!keepWaiting) _zoxqmcmqScheduler_ClearActive(s);
  for (auto& [name, mon] : s->monitors) (void)zoxqmInboxMonitor_Destroy(mon);
  s->monitors.clear();
  if (s->ownLink) (void)zoxqmTransport_Destroy(s->link);
  s->link = 0;
  s->ownLink = false;
  s->readyQ.clear();
  s->lastReporter = nullptr;
  s->members.clear();
}

extern "C" {

zoxqm_status _zoxqmcmq_Delivery(_zoxqmcmTransport cm, struct __zoxqmcmPub* pub, zoxqmMsg msg,
                                const _zoxqmcmQRead* read) {
  if (cm == nullptr || cm->cmq == nullptr || cm->cmq->schedId == nullptr || msg == nullptr)
    return ZOXQM_INVALID_ARG;
  __zoxqmcmqTransport* cmq = cm->cmq;
  if (!_zoxqmcmq_IsActive(cmq) && cmq->deactivated == 0) {
    // Left over from the time this member was active (a listener's queued
    // callbacks, a publisher's late resend): the active scheduler has it,
    // or its publisher sends it there. Kept here, it would be handed over
    // and processed twice.
    ZOXQM_TRACE(ZOXQM_TRACE_DQ, "Message for the scheduler dropped by a standby");
    return ZOXQM_OK;
  }
  if (pub == nullptr) {
    // A reliable message waits as it was received: its number and
    // "cmssub" are written when it is assigned.
    _zoxqmcmqTaskStamp stamp;
    stamp.prepare = true;
    if (read != nullptr && read->numbered) {
      stamp.dqsn = read->dqsn;
      stamp.hasDqsn = true;
    } else {
      (void)_zoxqmcmqScheduler_TakeDqsn(msg, &stamp);
    }
    if (read == nullptr || read->fields == nullptr)
      return _zoxqmcmqScheduler_Deliver(cm->cmq->schedId, msg, &stamp);
    // The data path's walk found the task's fields: not walked again.
    _zoxqmcmqTaskFields t;
    _zoxqmcmq_TaskFromFields(read->fields, &t);
    return _zoxqmcmqScheduler_Deliver(cm->cmq->schedId, msg, &stamp, &t);
  }
  _zoxqmcmqTaskFields t;
  zoxqm_status s = _zoxqmcmq_PrepareTaskRead(msg, &t);
  if (s != ZOXQM_OK) return s;
  if (t.seqno != 0 && pub->ackMap.count(t.seqno) != 0) return ZOXQM_OK;  // done before
  return _zoxqmcmqScheduler_Deliver(cm->cmq->schedId, msg);
}

void _zoxqmcmq_FTActionCB(zoxqmftMember, const char*, zoxqmftAction action, void* closure) {
  auto* cm = static_cast<_zoxqmcmTransport>(closure);
  if (action == ZOXQMFT_PREPARE_TO_ACTIVATE || cm == nullptr) return;
  _zoxqmObjectId_Lock(cm);
  __zoxqmcmqTransport* cmq = cm->cmq;
  if (cmq == nullptr || cmq->schedId == nullptr) {
    _zoxqmObjectId_Unlock(cm);
    return;
  }
  cmq->schedId->limitsSet = 1;
  if (cmq->deactivated == 0) {
    stopRoleListeners(cmq);
    if (action == ZOXQMFT_ACTIVATE) activate(cmq);
    if (action == ZOXQMFT_DEACTIVATE) deactivate(cmq);
  }
  const bool active = _zoxqmcmq_IsActive(cmq);
  ZOXQM_TRACE(ZOXQM_TRACE_DQ, "Scheduler of %s now %s", cm->cmName, active ? "active" : "standby");
  (void)_zoxqmcmq_RaiseAdvisory(cm->transport, active ? dqaActive : dqaInactive, cm->cmName,
                                nullptr);
  _zoxqmObjectId_Unlock(cm);
}

}  // extern "C"
