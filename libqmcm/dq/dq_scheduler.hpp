// The scheduler's assignment engine: the workers it knows, the ready list
// it assigns from, and the wait queue with its backlog limits.
//
// The engine holds no lock and touches no transport: whatever reaches
// outside (sending a task, the publisher's acknowledged number, the OVERFLOW
// advisory, UNBLOCKED, watching a worker's inbox) goes through the member's
// `_zoxqmcmqSchedulerIo`, so the assignment rules run the same in the member
// and in tests. The member calls every function here with the certified
// transport's lock held.
//
// The ready list holds exactly the workers with a free slot, in ascending
// weight; a worker entering it goes before those of equal weight already
// in it. Assignment walks it from the highest weight down and takes the
// first worker whose subscriptions match, so among equal weights the one
// that entered earliest goes first, and equal workers take turns.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "libqm/msg/msg.h"
#include "libqm/subject/sublist.h"
#include "libqmcm/dq/dq_proto.h"

struct __zoxqmcmqScheduler;

// What the engine asks of the member around it.
struct _zoxqmcmqSchedulerIo {
  virtual ~_zoxqmcmqSchedulerIo() = default;
  // Sends an addressed task on the member's transport.
  virtual zoxqm_status sendTask(zoxqmMsg msg) = 0;
  // Sends the addressed tasks of a batch, in order; how many of the first
  // went (the member writes them together: all or none).
  virtual zoxqm_u32 sendTasks(zoxqmMsg* msgs, zoxqm_u32 count) {
    zoxqm_u32 sent = 0;
    while (sent < count && sendTask(msgs[sent]) == ZOXQM_OK) ++sent;
    return sent;
  }
  // The acknowledged sequence number of the publisher record of this
  // listener subject (wire form) and publisher; 0 when there is none.
  virtual zoxqm_u64 ackedSeqno(const zoxqm_u8* subject, const char* publisher) = 0;
  // Raises the OVERFLOW advisory.
  virtual void overflow(const _zoxqmcmqTaskNames& task) = 0;
  // Sends UNBLOCKED on the intra-process transport.
  virtual void unblocked() = 0;
  // Starts and stops watching a worker's inbox ("_INBOX.<name>"); when its
  // session ends the member gives the worker up.
  virtual void watch(const char* name) = 0;
  virtual void unwatch(const char* name) = 0;
  // Whether the certified transport is being destroyed.
  virtual bool destroying() = 0;
  // The task tracking's reach outside; a stand-in without publishers may
  // leave them as they are.
  // Whether this scheduler is the active one (a standby follows the
  // workers' reports without messages).
  virtual bool active() { return true; }
  // A worker completed a certified task: acknowledged to its publisher.
  virtual void ackPublisher(const zoxqm_u8* subject, const char* publisher, zoxqm_u64 seqno,
                            zoxqm_u32 creation) {
    (void)subject, (void)publisher, (void)seqno, (void)creation;
  }
  // A worker accepted a certified task assigned when the publisher's
  // acknowledged number was seqh (0: none): acknowledgements up to it are
  // of no use any more; a standby also notes that the publisher is alive.
  virtual void accepted(const zoxqm_u8* subject, const char* publisher, zoxqm_u64 seqh) {
    (void)subject, (void)publisher, (void)seqh;
  }
  // A certified message was assigned, or reached the scheduler while a
  // worker holds it already. While its publisher sends a range again (the
  // record waits for a NAK's answer), the publisher releases the next
  // numbers only when told that one was taken: without it a new
  // scheduler that asks for everything its predecessor left gets one
  // message per acknowledgement tick.
  virtual void taken(const zoxqm_u8* subject, const char* publisher, zoxqmMsg msg) {
    (void)subject, (void)publisher, (void)msg;
  }
  // Raises the REASSIGN advisory.
  virtual void reassigned(const _zoxqmcmqTaskNames& task) { (void)task; }
  // A rejected task went back: the standbys hear the publishers' state.
  virtual void sendSchedulerStatus() {}
};

// A task in a worker's hands, for the task tracking.
struct _zoxqmcmqMemberTask {
  std::string sub;  // wire form
  zoxqm_u64 seq = 0;
  std::string pub;
  zoxqm_u32 ticks = 0;
  bool accepted = false;
  zoxqm_f64 completeTime = 0;
};

// A worker as the scheduler knows it.
struct __zoxqmcmqMember {
  __zoxqmcmqScheduler* sched = nullptr;
  std::string name;  // its inbox behind "_INBOX."
  // "_INBOX.<name>" in wire form, made once for all its tasks; empty when
  // it is no subject (its tasks are then addressed by text, which refuses).
  std::vector<zoxqm_u8> inbox;
  _zoxqmSublist subs = nullptr;
  // The last subject matched against subs (wire form) and the answer:
  // a flood's tasks mostly share one subject. Forgotten when subs change.
  std::string matched;
  bool matchKnown = false;
  bool matchListens = false;
  zoxqm_u32 maxTasks = 0;
  zoxqm_i32 tasks = 0;  // free slots as counted here; -1 while being destroyed
  // Tasks the worker held when this scheduler first heard of it, which its
  // status counted as taken and which this scheduler does not track (a
  // worker given up and back, or one a predecessor assigned): a report of
  // the end of a task not held gives one of those slots back.
  zoxqm_u32 untracked = 0;
  zoxqm_u32 weight = 0;
  std::vector<_zoxqmcmqMemberTask> active;  // descending sequence order
  zoxqm_u32 rcode = 0;                      // _zoxqmcmqReassignCode
  bool lonely = false;
  ~__zoxqmcmqMember() { _zoxqmSublist_Destroy(subs); }
};
using _zoxqmcmqMember = __zoxqmcmqMember*;

// What a reliable message still lacks before a worker may have it: its
// "dqsn" (given on arrival, written at assignment) and "cmssub" (its send
// subject). A message waits as it was received, a view into the read it
// came in: written on arrival, the two fields would take a private copy of
// every waiting message, fresh memory while a backlog grows. At
// assignment they are written with the address in one edit, whose copy is
// sent and let go at once, so the next one reuses its memory.
struct _zoxqmcmqTaskStamp {
  zoxqm_u32 dqsn = 0;
  bool hasDqsn = false;  // dqsn is still to be written
  bool prepare = false;  // "cmssub" from the send subject when absent
};

// A message that waits for a worker: its bytes alone, no message record
// (a flood leaves nearly every message waiting, and each record would be
// fresh memory). The record is made again when the message is assigned.
struct _zoxqmcmqWaitEntry {
  _zoxqmMsgHeld held{};  // a reference of its own on the bytes
  zoxqm_u32 size = 0;    // wire size counted in waitCurrentBytes
  bool certified = false;
  // Its envelope read on arrival held none of the task's fields (a
  // reliable message as it was received): its bytes have not changed
  // since, so the assignment takes that read instead of walking it again.
  bool bare = false;
  _zoxqmcmqTaskStamp stamp;
};

// Waiting messages hold the buffers their bytes lie in, which may be whole
// reads shared with other messages. A buffer's excess is what it holds
// beyond twice its waiting bytes and a page (a copy of one message never
// has any); once the buffers' excess passes this slack, the messages of
// buffers with an excess are copied out, but those of the read that came
// last, whose next messages may still be coming.
constexpr zoxqm_u64 kZoxqmcmqPinSlack = 1u << 20;
constexpr zoxqm_u64 kZoxqmcmqPinPage = 4096;

// A buffer the wait queue holds.
struct _zoxqmcmqPin {
  zoxqm_u32 entries = 0;
  zoxqm_u64 bytes = 0;     // the entries' sizes
  zoxqm_u64 capacity = 0;  // the buffer's, when first held
  zoxqm_u64 excess() const {
    const zoxqm_u64 fair = 2 * bytes + kZoxqmcmqPinPage;
    return capacity > fair ? capacity - fair : 0;
  }
};

// The messages of one publisher on one listener subject that the tracking
// holds: those assigned or waiting (their bytes, to go back to the wait
// queue when a worker is given up), and those a worker accepted.
struct _zoxqmcmqPubMaps {
  std::map<zoxqm_u64, _zoxqmMsgHeld> msgMap;
  std::set<zoxqm_u64> accMap;
};

// Workers are looked up by the key a report carries, a name lent from the
// message: found without making a string of it.
struct _zoxqmcmqNameHash {
  using is_transparent = void;
  size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};

struct __zoxqmcmqScheduler {
  _zoxqmcmqSchedulerIo* io = nullptr;
  zoxqm_f64 completeTime = 0;
  std::unordered_map<std::string, std::unique_ptr<__zoxqmcmqMember>, _zoxqmcmqNameHash,
                     std::equal_to<>>
      members;
  // The worker the last report came from: a worker's reports come in runs
  // (its completions are written together), so the next is mostly its own
  // and is found without hashing the key. Forgotten when it leaves.
  _zoxqmcmqMember lastReporter = nullptr;
  std::vector<_zoxqmcmqMember> readyQ;
  std::deque<_zoxqmcmqWaitEntry> wait;
  zoxqm_u32 waitMaxBytes = 0;  // 0 = none
  zoxqm_u64 waitCurrentBytes = 0;
  zoxqm_u32 waitMaxMessages = 0;  // 0 = none
  // The distinct buffers the wait queue holds, their capacity and excess
  // in all, and the entries at the tail not yet looked at for a copy.
  std::unordered_map<_zoxqmBuffer, _zoxqmcmqPin> pins;
  zoxqm_u64 pinnedBytes = 0;
  zoxqm_u64 pinnedExcess = 0;
  size_t unexamined = 0;
  zoxqm_u32 blockedGreenRoom = 0;
  zoxqm_u32 limitsSet = 0;
  zoxqm_u32 byteLimitSet = 0;
  zoxqm_u32 msgLimitSet = 0;
  // By listener subject (wire form) and publisher name, see
  // _zoxqmcmqScheduler_PubKey.
  std::map<std::string, _zoxqmcmqPubMaps> pubMaps;
  // Between BeginBatch and EndBatch: the tasks that waiting messages were
  // assigned as, addressed and retained, to be written together.
  bool batching = false;
  std::vector<zoxqmMsg> batch;
  std::vector<zoxqmMsg> sending;  // the batch being written (its memory kept)
  ~__zoxqmcmqScheduler();
};
using _zoxqmcmqScheduler = __zoxqmcmqScheduler*;

// Backlog limits: ZOXQM_NOT_PERMITTED once the election spoke or the limit
// was set before.
zoxqm_status _zoxqmcmqScheduler_SetByteLimit(_zoxqmcmqScheduler s, zoxqm_u32 bytes);
zoxqm_status _zoxqmcmqScheduler_SetMessageLimit(_zoxqmcmqScheduler s, zoxqm_u32 messages);

// Free slots and weight of a worker, keeping the ready list in order. A
// count above the capacity is cut to the capacity, weight and place
// unchanged.
void _zoxqmcmqScheduler_UpdateMember(_zoxqmcmqMember m, zoxqm_u32 tasks, zoxqm_u32 weight);

// A worker status (not a leaving notice): creates or updates the worker,
// applies its subscription list and flushes the wait queue when a slot may
// have come free. A new worker has the free slots its status gives (its
// capacity when it gives none): one given up while it still worked on its
// tasks comes back with them in hand. The worker, or NULL when it could
// not be made.
_zoxqmcmqMember _zoxqmcmqScheduler_Status(_zoxqmcmqScheduler s, const _zoxqmcmqWorkerStatus& st);
// Forgets a worker (leaving notice, inbox gone). Its tasks are the task
// tracking's to reassign before.
void _zoxqmcmqScheduler_RemoveMember(_zoxqmcmqScheduler s, const char* name);

// Assigns a new data message (flushing false) or the head of the wait
// queue (flushing true). 0 assigned or queued; ZOXQM_INSUFFICIENT_BUFFER
// (70) at a backlog limit (OVERFLOW raised); for a flushed message
// ZOXQM_NOT_PERMITTED when no worker takes its subject, 3 with no ready
// worker; ZOXQM_INVALID_MSG without "cmssub".
// With stamp, the message is as it was received (see _zoxqmcmqTaskStamp):
// what it lacks is written before it is addressed, and stamp says after
// the call what is still to be written.
// `known`: the message's fields as _zoxqmcmq_ReadTask read them just before
// (the message unchanged since), so that they are not read again.
zoxqm_status _zoxqmcmqScheduler_AssignMsg(_zoxqmcmqScheduler s, zoxqmMsg msg, bool flushing,
                                          zoxqm_u32 size = 0, _zoxqmcmqTaskStamp* stamp = nullptr,
                                          const _zoxqmcmqTaskFields* known = nullptr);
// Assigns from the head of the wait queue while workers are ready; sends
// UNBLOCKED once room came back under every limit.
void _zoxqmcmqScheduler_FlushMsgs(_zoxqmcmqScheduler s);
// Reports handled together: the waiting messages that the slots they free
// are assigned are written in one batch at EndBatch, in assignment order,
// instead of one write each. What the batch's write could not send goes
// back to the head of the wait queue in its order, and its workers get the
// slots back, as if it had never been assigned.
void _zoxqmcmqScheduler_BeginBatch(_zoxqmcmqScheduler s);
void _zoxqmcmqScheduler_EndBatch(_zoxqmcmqScheduler s);
// Drops every waiting message (a scheduler that is no longer active).
void _zoxqmcmqScheduler_ClearActive(_zoxqmcmqScheduler s);
// A waiting message's record, made again over its bytes (the entry keeps
// its own reference); ZOXQM_NO_MEMORY.
zoxqm_status _zoxqmcmqScheduler_WaitingMsg(const _zoxqmcmqWaitEntry& e, zoxqmMsg* msg);
// The same with what the message still lacked written, as a worker or
// another scheduler gets it; ZOXQM_NO_MEMORY.
zoxqm_status _zoxqmcmqScheduler_WaitingTask(const _zoxqmcmqWaitEntry& e, zoxqmMsg* msg);
// Takes the "dqsn" given to msg and not written yet off it into stamp
// (true), where the certified side left it waiting on the record.
bool _zoxqmcmqScheduler_TakeDqsn(zoxqmMsg msg, _zoxqmcmqTaskStamp* stamp);
// Writes what a message as it was received lacks (see
// _zoxqmcmqTaskStamp); ZOXQM_NO_MEMORY.
zoxqm_status _zoxqmcmqScheduler_StampNow(zoxqmMsg msg, _zoxqmcmqTaskStamp* stamp);
// Takes the head of the wait queue out (its bytes are then the caller's
// to let go); false when nothing waits.
bool _zoxqmcmqScheduler_PopWaiting(_zoxqmcmqScheduler s, _zoxqmcmqWaitEntry* e);
// Puts a message at the head of the wait queue (taken back from a worker,
// a batch that was not written, a hand-over taken back): its bytes are
// held, the caller's record stays the caller's. ZOXQM_NO_MEMORY.
zoxqm_status _zoxqmcmqScheduler_WaitAtHead(_zoxqmcmqScheduler s, zoxqmMsg msg);

// --- Task tracking -----------------------------------------------------------

// The key of a publisher's maps: the listener subject's wire bytes, a NUL,
// the publisher name.
std::string _zoxqmcmqScheduler_PubKey(const zoxqm_u8* subject, const char* publisher);

// A data message from the certified layer (envelope form, prepared): a
// certified one is kept in its publisher's msgMap while it is assigned or
// waiting, and one a worker accepted already is not assigned again.
// Statuses as _zoxqmcmqScheduler_AssignMsg.
// A reliable message may come as it was received (see _zoxqmcmqTaskStamp).
// `known`: its fields as _zoxqmcmq_ReadTask would read them now (the
// message unchanged since), so that they are not read again.
zoxqm_status _zoxqmcmqScheduler_Deliver(_zoxqmcmqScheduler s, zoxqmMsg msg,
                                        _zoxqmcmqTaskStamp* stamp = nullptr,
                                        const _zoxqmcmqTaskFields* known = nullptr);

// The reports of the worker `key`. Unknown workers are ignored; a complete
// or reject for a task not held changes nothing (a complete without
// subject, publisher and number gives a slot back), but for a worker that
// came with tasks in hand (`untracked`): it ends one of those, and gives
// its slot back.
void _zoxqmcmqScheduler_Accept(_zoxqmcmqScheduler s, const char* key,
                               const _zoxqmcmqReportFields& r);
void _zoxqmcmqScheduler_Complete(_zoxqmcmqScheduler s, const char* key,
                                 const _zoxqmcmqReportFields& r);
void _zoxqmcmqScheduler_Reject(_zoxqmcmqScheduler s, const char* key,
                               const _zoxqmcmqReportFields& r);
// One task check (every second while active): a task not accepted within
// 10 checks, or not completed within its complete time, gives its worker
// up with that reason.
void _zoxqmcmqScheduler_CheckTasks(_zoxqmcmqScheduler s);
// Gives a worker up: each of its tasks whose message is held goes back to
// the head of the wait queue (lowest number first) with REASSIGN and the
// reason code, then the worker is forgotten and the wait queue flushed.
void _zoxqmcmqScheduler_MemberGone(_zoxqmcmqScheduler s, const char* key, zoxqm_u32 code);
