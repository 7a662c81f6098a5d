// A scripted queue worker: a plain transport that speaks the queue's
// worker messages with the public message calls only (it shares no code
// with the queue library) and records every task assigned to it.
//
//   DqPeer w(transport, "orders.q");            // name of the queue
//   w.sendStatus(2, 10, {{"orders.new", 2}});   // "max", "weight", "cmsubs"
//   w.waitForTasks(1);
//   w.tasks()[0].cmssub, .dqsn, .seqh, .seql, .cmnam
//   w.sendAccepted(w.tasks()[0]);                // taken
//   w.sendCompleted(w.tasks()[0]);               // the slot comes back
//   w.sendRejected(w.tasks()[0]);                // not taken: it goes back
//   w.sendLeaving();                             // a status without fields
//
// It answers SCHEDULER_QUERY with its last status, to the query's reply
// subject.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "libqm/msg/msg.h"
#include "libqm/subject/subject.h"
#include "qm_test.hpp"
#include "zoxqm/dispatcher.h"
#include "zoxqm/event.h"
#include "zoxqm/msg.h"
#include "zoxqm/queue.h"
#include "zoxqm/transport.h"

namespace qmtest {

class DqPeer {
 public:
  struct Task {
    std::string sub;     // the send subject as it arrived (the inbox)
    std::string cmssub;  // envelope: the subject it was published on
    bool hasCmsub = false;
    bool hasDqsn = false, hasSeqh = false, hasSeql = false;
    zoxqm_u32 dqsn = 0;
    zoxqm_u64 seqh = 0, seql = 0;
    std::string cmnam;
    std::string body;  // the body field "text", when there is one
  };

  DqPeer(zoxqmTransport transport, std::string queue, std::string inbox = "")
      : transport_(transport), queueName_(std::move(queue)), inbox_(std::move(inbox)) {
    if (inbox_.empty()) {
      char buf[256];
      if (zoxqmTransport_CreateInbox(transport_, buf, sizeof buf) == ZOXQM_OK) inbox_ = buf;
    }
    const std::string query = "_QMCMQ.SCHEDULER_QUERY." + queueName_;
    ok_ = zoxqmQueue_Create(&queue_) == ZOXQM_OK &&
          zoxqmEvent_CreateListener(&inboxEvent_, queue_, OnTask, transport_, inbox_.c_str(),
                                    this) == ZOXQM_OK &&
          zoxqmEvent_CreateListener(&queryEvent_, queue_, OnQuery, transport_, query.c_str(),
                                    this) == ZOXQM_OK &&
          zoxqmDispatcher_Create(&dispatcher_, queue_) == ZOXQM_OK;
  }
  ~DqPeer() {
    if (queryEvent_ != 0) zoxqmEvent_Destroy(queryEvent_);
    if (inboxEvent_ != 0) zoxqmEvent_Destroy(inboxEvent_);
    if (dispatcher_ != 0) zoxqmDispatcher_Destroy(dispatcher_);
    if (queue_ != 0) zoxqmQueue_Destroy(queue_);
  }
  DqPeer(const DqPeer&) = delete;
  DqPeer& operator=(const DqPeer&) = delete;

  bool ok() const { return ok_; }
  const std::string& inbox() const { return inbox_; }
  // The name a scheduler knows the worker by.
  std::string key() const { return inbox_.substr(7); }

  // WORKER_STATUS with "max", "weight", "cmsubs" (subject -> 1, 2 or 3)
  // and "tasks" (free slots; max when not given).
  zoxqm_status sendStatus(zoxqm_u32 max, zoxqm_u32 weight,
                          const std::map<std::string, zoxqm_u8>& subs, long tasks = -1) {
    {
      std::lock_guard<std::mutex> g(mu_);
      last_ = {max, weight, tasks < 0 ? max : static_cast<zoxqm_u32>(tasks), subs, true};
    }
    return send(status(last_), "_QMCMQ.WORKER_STATUS." + queueName_);
  }
  // The leaving notice: a status without fields.
  // The leaving notice: a status without fields; on an orderly exit its
  // envelope names the inbox for the acknowledgement.
  zoxqm_status sendLeaving(const std::string& returnName = "") {
    zoxqmMsg m = nullptr;
    zoxqmMsg_Create(&m);
    if (!returnName.empty()) {
      zoxqmMsgField f{};
      f.name = "FIELD_CM_RETURN_NAME";
      f.type = ZOXQMMSG_TYPE_STRING;
      f.count = 1;
      f.size = static_cast<zoxqm_u32>(returnName.size() + 1);
      f.data.str = returnName.c_str();
      (void)_zoxqmMsg_SetEnvelopeField(m, &f);
      _zoxqmMsg_ClearEnvelopeCheck(m);
    }
    return send(m, "_QMCMQ.WORKER_STATUS." + queueName_);
  }
  // TASK_ACCEPTED, TASK_COMPLETED and TASK_REJECTED for an assigned task:
  // "dqsn", ("seqh" on ACCEPTED), "cmssub", and "cmnam" with "seql" for a
  // certified one.
  zoxqm_status sendAccepted(const Task& t) { return sendReport(t, "TASK_ACCEPTED"); }
  zoxqm_status sendCompleted(const Task& t) { return sendReport(t, "TASK_COMPLETED"); }
  zoxqm_status sendRejected(const Task& t) { return sendReport(t, "TASK_REJECTED"); }

  std::vector<Task> tasks() const {
    std::lock_guard<std::mutex> g(mu_);
    return tasks_;
  }
  bool waitForTasks(size_t n, double seconds = 30) const {
    return WaitFor(
        [&] {
          std::lock_guard<std::mutex> g(mu_);
          return tasks_.size() >= n;
        },
        seconds);
  }
  size_t queries() const {
    std::lock_guard<std::mutex> g(mu_);
    return queries_;
  }

 private:
  struct Status {
    zoxqm_u32 max = 0, weight = 0, tasks = 0;
    std::map<std::string, zoxqm_u8> subs;
    bool sent = false;
  };

  zoxqm_status sendReport(const Task& t, const std::string& kind) {
    zoxqmMsg m = nullptr;
    zoxqmMsg_Create(&m);
    zoxqmMsg_AddU32Ex(m, "dqsn", t.dqsn, 0);
    if (kind == "TASK_ACCEPTED" && t.hasSeqh) zoxqmMsg_AddU64Ex(m, "seqh", t.seqh, 0);
    zoxqm_u8 wire[ZOXQM_SUBJECT_MAX_LENGTH + 1];
    if (_zoxqmSubject_InitFromString(wire, sizeof wire, t.cmssub.c_str()) > 0)
      zoxqmMsg_AddSubjectEx(m, "cmssub", wire, 0);
    if (t.hasSeql && !t.cmnam.empty()) {
      zoxqmMsg_AddStringEx(m, "cmnam", t.cmnam.c_str(), 0);
      if (t.seql <= 0xFFFFFFFFull)
        zoxqmMsg_AddU32Ex(m, "seql", static_cast<zoxqm_u32>(t.seql), 0);
      else
        zoxqmMsg_AddU64Ex(m, "seql", t.seql, 0);
    }
    return send(m, "_QMCMQ." + kind + "." + queueName_);
  }

  static zoxqmMsg status(const Status& st) {
    zoxqmMsg m = nullptr, subs = nullptr;
    zoxqmMsg_Create(&m);
    zoxqmMsg_Create(&subs);
    for (const auto& [subject, value] : st.subs) zoxqmMsg_AddU8Ex(subs, subject.c_str(), value, 0);
    zoxqmMsg_AddU32Ex(m, "max", st.max, 0);
    zoxqmMsg_AddU32Ex(m, "weight", st.weight, 0);
    zoxqmMsg_AddMsgEx(m, "cmsubs", subs, 0);
    zoxqmMsg_AddU32Ex(m, "tasks", st.tasks, 0);
    zoxqmMsg_Destroy(subs);
    return m;
  }

  zoxqm_status send(zoxqmMsg m, const std::string& to) {
    zoxqm_status s = zoxqmMsg_SetSendSubject(m, to.c_str());
    if (s == ZOXQM_OK) s = zoxqmMsg_SetReplySubject(m, inbox_.c_str());
    if (s == ZOXQM_OK) s = zoxqmTransport_Send(transport_, m);
    zoxqmMsg_Destroy(m);
    return s;
  }

  static std::string envSubject(zoxqmMsg m, const char* name, bool* present) {
    zoxqmMsgField f{};
    *present = _zoxqmMsg_GetEnvelopeField(m, name, &f) == ZOXQM_OK;
    char text[ZOXQM_SUBJECT_MAX_LENGTH + 1] = "";
    if (*present && f.type == ZOXQMMSG_TYPE_SUBJECT)
      _zoxqmSubject_ToString(text, sizeof text, static_cast<const zoxqm_u8*>(f.data.buf));
    return text;
  }

  static void OnTask(zoxqmEvent, zoxqmMsg m, void* closure) {
    auto* self = static_cast<DqPeer*>(closure);
    Task t;
    const char* s = nullptr;
    if (zoxqmMsg_GetSendSubject(m, &s) == ZOXQM_OK && s != nullptr) t.sub = s;
    bool present = false;
    t.cmssub = envSubject(m, "cmssub", &present);
    (void)envSubject(m, "cmsub", &t.hasCmsub);
    zoxqmMsgField f{};
    if (_zoxqmMsg_GetEnvelopeField(m, "dqsn", &f) == ZOXQM_OK && f.type == ZOXQMMSG_TYPE_U32) {
      t.hasDqsn = true;
      t.dqsn = f.data.u32;
    }
    if (_zoxqmMsg_GetEnvelopeField(m, "seqh", &f) == ZOXQM_OK && f.type == ZOXQMMSG_TYPE_U64) {
      t.hasSeqh = true;
      t.seqh = f.data.u64;
    }
    if (_zoxqmMsg_GetEnvelopeField(m, "seql", &f) == ZOXQM_OK) {
      t.hasSeql = f.type == ZOXQMMSG_TYPE_U32 || f.type == ZOXQMMSG_TYPE_U64;
      t.seql = f.type == ZOXQMMSG_TYPE_U32 ? f.data.u32 : f.data.u64;
    }
    if (_zoxqmMsg_GetEnvelopeField(m, "cmnam", &f) == ZOXQM_OK && f.type == ZOXQMMSG_TYPE_STRING)
      t.cmnam = f.data.str;
    if (zoxqmMsg_GetStringEx(m, "text", &s, 0) == ZOXQM_OK && s != nullptr) t.body = s;
    std::lock_guard<std::mutex> g(self->mu_);
    self->tasks_.push_back(t);
  }

  static void OnQuery(zoxqmEvent, zoxqmMsg m, void* closure) {
    auto* self = static_cast<DqPeer*>(closure);
    const char* reply = nullptr;
    if (zoxqmMsg_GetReplySubject(m, &reply) != ZOXQM_OK || reply == nullptr) return;
    Status st;
    {
      std::lock_guard<std::mutex> g(self->mu_);
      ++self->queries_;
      st = self->last_;
    }
    if (st.sent) (void)self->send(status(st), reply);
  }

  zoxqmTransport transport_;
  std::string queueName_;
  std::string inbox_;
  zoxqmQueue queue_ = 0;
  zoxqmEvent inboxEvent_ = 0, queryEvent_ = 0;
  zoxqmDispatcher dispatcher_ = 0;
  bool ok_ = false;
  mutable std::mutex mu_;
  std::vector<Task> tasks_;
  Status last_;
  size_t queries_ = 0;
};

}  // namespace qmtest
