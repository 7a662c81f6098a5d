// The distributed-queue member: a certified transport (flag 0x8) whose
// `cmq` holds this record, with its scheduler part (when it may be elected)
// and its worker part.
//
// One lock guards everything here: the certified transport's handle lock.
// The member's listeners and timers run on the certified transport's
// control queue; the election callback runs on the election queue's
// dispatcher (the certified transport's `ftDispatcher`) and takes the same
// lock. References: `references` counts the creation and every piece of
// pending work (the election member's destroy); the record holds one
// reference on the certified transport, given back when it is freed.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "libqmcm/cm_transport.h"
#include "libqmcm/dq/dq_scheduler.hpp"
#include "zoxqm/ft.h"
#include "zoxqm/inbox.h"

struct __zoxqmcmqTransport;

// A task that waits for the application's explicit confirmation.
struct _zoxqmcmqAssignmentMetadata {
  std::string subject;  // wire form
  std::string publisher;
  zoxqm_u64 seqno = 0;
  zoxqm_u32 dqsn = 0;
};

// The worker part: how the member reports itself to the schedulers, takes
// its tasks and reports them done.
struct _zoxqmcmqWorkerRec {
  char inbox[ZOXQMCMQ_SUBJECT_BUF] = {};
  zoxqmEvent inboxId = 0;
  zoxqm_u32 maxTasks = 0;
  zoxqm_u32 tasks = 0;
  zoxqm_u32 weight = 0;
  zoxqmMsg statusMsg = nullptr;
  zoxqmMsg subsMsg = nullptr;
  bool lonely = false;
  zoxqmEvent lonelyId = 0;
  zoxqmEvent statusQueryId = 0;
  // By user listener, for listeners that confirm explicitly.
  std::map<const __zoxqmcmSub*, std::vector<_zoxqmcmqAssignmentMetadata>> pendingConfirmations;
  // Completion reports held for one write: until the dispatcher thread
  // that ran their tasks leaves its run of them, or the next acceptance
  // write, or the leaving notice, whichever comes first.
  std::vector<zoxqmMsg> deferred;
};

// The scheduler part around the assignment engine.
struct _zoxqmcmqSchedulerRec : __zoxqmcmqScheduler, _zoxqmcmqSchedulerIo {
  __zoxqmcmqTransport* cmq = nullptr;
  // What the workers send the scheduler part (statuses and status
  // replies, task reports, and the ends of their sessions) comes in on a
  // link of its own to the member's daemon: on the member's link it would
  // be read behind every message a publisher's flood left queued in the
  // daemon and the socket, and the workers would starve while the
  // scheduler reads the flood. All of it on one link keeps each worker's
  // order. `link` is the member's own transport when no second link could
  // be made (not a network transport, or the connection failed); the
  // scheduler's writes (tasks, answers) stay on the member's transport.
  zoxqmTransport link = 0;
  bool ownLink = false;
  char inbox[ZOXQMCMQ_SUBJECT_BUF] = {};
  zoxqmEvent inboxId = 0;
  zoxqmftMember ftId = 0;
  zoxqmQueue ftQueue = 0;
  zoxqm_u32 schedulerWeight = 0;
  zoxqm_f64 schedulerHeartBeat = 0;
  zoxqm_f64 schedulerActivation = 0;
  zoxqmEvent monitorTimer = 0;
  zoxqmEvent acceptId = 0, completeId = 0, rejectId = 0, statusChangeId = 0;
  zoxqmMsg exitAckMsg = nullptr;
  std::map<std::string, zoxqmInboxMonitor> monitors;  // by member name

  zoxqm_status sendTask(zoxqmMsg msg) override;
  zoxqm_u32 sendTasks(zoxqmMsg* msgs, zoxqm_u32 count) override;
  zoxqm_u64 ackedSeqno(const zoxqm_u8* subject, const char* publisher) override;
  void overflow(const _zoxqmcmqTaskNames& task) override;
  void unblocked() override;
  void watch(const char* name) override;
  void unwatch(const char* name) override;
  bool destroying() override;
  bool active() override;
  void ackPublisher(const zoxqm_u8* subject, const char* publisher, zoxqm_u64 seqno,
                    zoxqm_u32 creation) override;
  void accepted(const zoxqm_u8* subject, const char* publisher, zoxqm_u64 seqh) override;
  void taken(const zoxqm_u8* subject, const char* publisher, zoxqmMsg msg) override;
  void reassigned(const _zoxqmcmqTaskNames& task) override;
  void sendSchedulerStatus() override;
};

struct __zoxqmcmqTransport {
  _zoxqmcmTransport cm = nullptr;
  zoxqm_u32 references = 0;
  zoxqmEvent announceId = 0;
  zoxqmEvent statusId = 0;
  zoxqmEvent certifiedId = 0;
  zoxqmEvent notCertifiedId = 0;
  zoxqmEvent noResponseId = 0;
  _zoxqmcmqSchedulerRec* schedId = nullptr;  // NULL with scheduler weight 0
  _zoxqmcmqWorkerRec* workId = nullptr;
  zoxqm_f64 activationIvl = 0;
  zoxqmEvent diagnosticTimer1 = 0;  // former scheduler's hand-over timer
  zoxqmEvent diagnosticTimer2 = 0;  // worker's exit timer
  // Hand-over between schedulers: the new scheduler's side (redirect*,
  // requestRedirectMessage, redirectAccMessage) and the former one's
  // (redirectAnnounceId, redirectAcc*, newSchedulerInbox, redirectMessages).
  zoxqmEvent redirectMonitor = 0;
  zoxqmEvent redirectId = 0;
  char redirectInbox[ZOXQMCMQ_SUBJECT_BUF] = {};
  zoxqmMsg requestRedirectMessage = nullptr;
  zoxqmMsg redirectAccMessage = nullptr;
  zoxqmEvent redirectAnnounceId = 0;
  char redirectAccInbox[ZOXQMCMQ_SUBJECT_BUF] = {};
  zoxqmEvent redirectAccId = 0;
  char newSchedulerInbox[ZOXQMCMQ_SUBJECT_BUF] = {};
  // The latest REDIRECT heard while still active, and when: answered at the
  // step-down if its asker may still be listening.
  char redirectHeardInbox[ZOXQMCMQ_SUBJECT_BUF] = {};
  std::chrono::steady_clock::time_point redirectHeardAt;
  // Waiting reliable messages still to hand over, in queue order (shells,
  // released when sent or given up).
  std::deque<zoxqmMsg> redirectMessages;
  // A handed-over message is on its way and its acknowledgement awaited.
  zoxqm_u32 redirectInFlight = 0;
  // The scheduler part of an orderly exit waits for a hand-over.
  zoxqm_u32 schedExitPending = 0;
  zoxqmEvent deactivationId = 0;
  char workerExitAckInbox[ZOXQMCMQ_SUBJECT_BUF] = {};
  zoxqmEvent exitAckId = 0;
  zoxqm_u32 deactivatedComponents = 0;
  zoxqm_u32 schedSwitch = 0, schedAccAttempts = 0, schedReqAttempts = 0;
  zoxqm_u32 schedCleanupPending = 0, redirectCount = 0;
  zoxqm_u32 deactivated = 0;
  zoxqm_u32 workerExitAttempts = 0;
};
using zoxqmcmqTransportRec = __zoxqmcmqTransport;

// Destroys an event if set and clears it.
void _zoxqmcmq_StopEvent(zoxqmEvent* ev);
// Whether the member is the active scheduler.
bool _zoxqmcmq_IsActive(const __zoxqmcmqTransport* cmq);

// Takes and drops a reference (cm locked). The last drop frees the record
// and everything it owns, clears the certified transport's `cmq` and gives
// the record's reference on the certified transport back (the lock stays
// held: the caller still holds its own reference).
void _zoxqmcmq_Retain(__zoxqmcmqTransport* cmq);
void _zoxqmcmq_Release(__zoxqmcmqTransport* cmq);

// Worker part (cm locked).
zoxqm_status _zoxqmcmqWorker_Create(__zoxqmcmqTransport* cmq, zoxqm_u32 workerWeight,
                                    zoxqm_u32 workerTasks);
void _zoxqmcmqWorker_Destroy(__zoxqmcmqTransport* cmq);
void _zoxqmcmqWorker_SendStatus(__zoxqmcmqTransport* cmq, const char* subject);
void _zoxqmcmqWorker_AnnounceStatus(__zoxqmcmqTransport* cmq);
// The worker part of an orderly exit: the leaving notice, acknowledged by
// the active scheduler or sent 6 times (activation interval + 10 s apart).
// Without handshake the notice goes once and the part ends. Returns as
// _zoxqmcmq_PartDone when the part ended at once, else true.
bool _zoxqmcmq_WorkerDeactivate(__zoxqmcmqTransport* cmq, bool handshake);
// One part of an orderly exit finished (cm locked). The second completes
// the certified transport's destruction, which takes over the lock and the
// destroy's reference: false then, and the caller must not unlock.
bool _zoxqmcmq_PartDone(__zoxqmcmqTransport* cmq);

// The shared registrations (cm locked): the listeners of a member that is
// not the active scheduler (REGISTERED, SCHEDULER_STATUS), and the active
// scheduler's one on ANNOUNCE.
void _zoxqmcmq_ListenAsStandby(__zoxqmcmqTransport* cmq);
void _zoxqmcmq_ListenAsScheduler(__zoxqmcmqTransport* cmq);
// ANNOUNCE: the active scheduler answers with SCHEDULER_STATUS, the state
// of its publishers, which the member mirrors (cm locked).
zoxqm_status _zoxqmcmq_AnnounceMember(__zoxqmcmqTransport* cmq);

// The rest of the shared registrations at the active scheduler: the
// certified layer's own NOT_CERTIFIED and NO_RESPONSE registration
// advisories passed on to the standbys (cm locked).
void _zoxqmcmq_ForwardRegistrationEnds(__zoxqmcmqTransport* cmq);

// Hand-over of waiting reliable messages between schedulers (cm locked).
// The new scheduler asks for them at its activation.
zoxqm_status _zoxqmcmq_RequestRedirectData(__zoxqmcmqTransport* cmq);
// After its wait for a hand-over ended, the active scheduler keeps its
// inbox for messages handed over late; a member that stops being the
// scheduler closes it (a hand-over still coming in goes on). Cm locked.
void _zoxqmcmq_CloseQuietRedirectInbox(__zoxqmcmqTransport* cmq);
// The active scheduler listens for REDIRECT too: a successor can ask
// before this member hears from the election that it lost the role. The
// latest such request is answered at the step-down (AwaitRedirect), when
// it is recent enough for its asker to be listening still.
void _zoxqmcmq_HearRedirect(__zoxqmcmqTransport* cmq);
// The former scheduler: takes the reliable messages out of the wait queue
// into redirectMessages (certified ones are released: their publishers
// send them again), then waits `period` for a REDIRECT. False when there
// was nothing to wait for or the wait could not start (the messages are
// then given up and reported).
void _zoxqmcmq_CollectReliableWaiting(__zoxqmcmqTransport* cmq);
bool _zoxqmcmq_AwaitRedirect(__zoxqmcmqTransport* cmq, zoxqm_f64 period);
// A former scheduler that is active again before its messages were all
// handed over (cm locked): the wait for a REDIRECT and the hand-over out
// end, and what it still held waits in its queue again, assigned as any
// waiting message.
void _zoxqmcmq_TakeBackWaiting(__zoxqmcmqTransport* cmq);
// Immediate teardown: every hand-over event stopped, messages still held
// given up and reported.
void _zoxqmcmq_StopHandOver(__zoxqmcmqTransport* cmq);
// Closes the certified network listeners and the registration timers of
// every certified listener (a member that is no longer active).
void _zoxqmcmq_CloseAllSubscriptions(_zoxqmcmTransport cm);
// Only the registration timers (an exiting scheduler that still receives
// what the successor will ask for).
void _zoxqmcmq_StopRegistrationTimers(_zoxqmcmTransport cm);
// The scheduler part of an orderly exit ended (cm locked). With `atOnce`
// the worker part is ended too when it still runs, so the exit completes.
// False when the exit completed and the lock went with it.
bool _zoxqmcmq_SchedulerPartDone(__zoxqmcmqTransport* cmq, bool atOnce);
// Ends the worker part of an orderly exit if it still runs; as
// _zoxqmcmq_PartDone.
bool _zoxqmcmq_EndWorkerExit(__zoxqmcmqTransport* cmq);

// Scheduler part (cm locked).
zoxqm_status _zoxqmcmqScheduler_Create(__zoxqmcmqTransport* cmq, zoxqm_u16 schedulerWeight,
                                       zoxqm_f64 heartbeat, zoxqm_f64 activation);
void _zoxqmcmqScheduler_ShutFT(__zoxqmcmqTransport* cmq);
// keepWaiting leaves the wait queue for a hand-over (orderly exit).
void _zoxqmcmqScheduler_Destroy(__zoxqmcmqTransport* cmq, bool keepWaiting = false);
// The task check, only while active.
void _zoxqmcmqScheduler_StartTaskMonitor(__zoxqmcmqTransport* cmq);
void _zoxqmcmqScheduler_StopTaskMonitor(__zoxqmcmqTransport* cmq);

extern "C" {
// The backlog limits one by one: ZOXQM_NOT_PERMITTED once set or once the
// election spoke.
zoxqm_status _zoxqmcmTransport_SetByteLimitForTaskBacklog(zoxqmcmTransport cm, zoxqm_u32 bytes);
zoxqm_status _zoxqmcmTransport_SetMessageLimitForTaskBacklog(zoxqmcmTransport cm,
                                                             zoxqm_u32 messages);
// The hook slots and the election callback.
void _zoxqmcmq_SubChanged(_zoxqmcmTransport cm, struct __zoxqmcmSub* sub);
void _zoxqmcmq_Registered(_zoxqmcmTransport cm, struct __zoxqmcmPub* pub, zoxqm_bool resuming);
zoxqm_status _zoxqmcmq_Delivery(_zoxqmcmTransport cm, struct __zoxqmcmPub* pub, zoxqmMsg msg,
                                const _zoxqmcmQRead* read);
void _zoxqmcmq_Reconnect(_zoxqmcmTransport cm);
void _zoxqmcmqWorker_CertifiedDeliveryCB(zoxqmEvent event, zoxqmMsg msg, void* closure);
void _zoxqmcmq_Complete(_zoxqmcmTransport cm, struct __zoxqmcmSub* sub, struct __zoxqmcmPub* pub,
                        zoxqm_u64 seqno, zoxqm_u32 creation, zoxqm_u32 dqsn);
// Tells the schedulers the worker cannot take a task (subject in wire
// form and publisher when known).
void _zoxqmcmq_Reject(_zoxqmcmTransport cm, const zoxqm_u8* subject, const char* publisher,
                      zoxqm_u64 seqno, zoxqm_u32 dqsn);
void _zoxqmcmq_ClearPendingConfirmations(struct __zoxqmcmSub* sub);
zoxqm_status _zoxqmcmq_PubTimeout(_zoxqmcmTransport cm, struct __zoxqmcmSub* sub,
                                  struct __zoxqmcmPub* pub);
void _zoxqmcmq_FTActionCB(zoxqmftMember member, const char* group, zoxqmftAction action,
                          void* closure);
// Tests only: the next count inboxes the member `id` makes for itself on a
// role change fail, as an exhausted transport would make them fail (the
// other members' are left alone: they may change roles meanwhile).
void _zoxqmcmq_FailInboxesForTests(zoxqmcmTransport id, zoxqm_u32 count);
// Tests only: while set, the scheduler parts made get no link of their own
// for the workers, as when the second connection fails.
void _zoxqmcmq_RefuseWorkerLinksForTests(bool refuse);
}
