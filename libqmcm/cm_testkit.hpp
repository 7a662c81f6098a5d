// Test kit of the certified library's tests: the library opened for one
// test, a recorder of the certified advisories, and the record behind a
// certified transport's id. Test-only; nothing in the library includes it.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "libqm/runtime/zoxqmid.h"
#include "libqmcm/cm_transport.h"
#include "qm_test.hpp"
#include "zoxqm/cm.h"
#include "zoxqm/dispatcher.h"
#include "zoxqm/event.h"
#include "zoxqm/library.h"
#include "zoxqm/msg.h"
#include "zoxqm/queue.h"
#include "zoxqm/transport.h"

namespace cmtest {

// Opens the library for a test and closes it after.
struct OpenLibrary {
  OpenLibrary() { opened = zoxqm_Open() == ZOXQM_OK; }
  ~OpenLibrary() {
    if (opened) zoxqm_Close();
  }
  bool opened = false;
};

// Runs the certified layer's periods at `s` times their length while it
// lives (timers made meanwhile keep the scale they were made with).
struct PeriodScale {
  explicit PeriodScale(double s) { _zoxqmcm_SetPeriodScaleForTests(s); }
  ~PeriodScale() { _zoxqmcm_SetPeriodScaleForTests(1.0); }
  PeriodScale(const PeriodScale&) = delete;
  PeriodScale& operator=(const PeriodScale&) = delete;
};

// Records every advisory "_QM.<class>.QMCM.>" that reaches this process's
// listeners on a transport, with its subject and its string fields.
class AdvisoryLog {
 public:
  struct Advisory {
    std::string subject;
    std::string name;   // field "name" ("" when absent)
    std::string inbox;  // field "confl_inbox"
    bool hasAddress = false;
    zoxqm_ipaddr32 address = 0;                  // field "confl_addr"
    std::vector<std::string> listeners;          // every "listener"
    zoxqm_u64 seqno = 0;                         // "seqno"
    bool hasData = false;                        // "data"
    std::string dataText;                        // "data"'s own "text"
    std::string sender, reason;                  // "sender", "reason"
    zoxqm_u64 seqnoBegin = 0;                    // "seqno_begin"
    bool hasResuming = false, resuming = false;  // "resuming"
    zoxqm_u32 count = 0;                         // "count"
  };

  explicit AdvisoryLog(zoxqmTransport transport, const char* subject = "_QM.*.QMCM.>") {
    ok_ = zoxqmQueue_Create(&queue_) == ZOXQM_OK &&
          zoxqmEvent_CreateListener(&event_, queue_, OnAdvisory, transport, subject, this) ==
              ZOXQM_OK &&
          zoxqmDispatcher_Create(&dispatcher_, queue_) == ZOXQM_OK;
  }
  ~AdvisoryLog() {
    if (event_ != 0) zoxqmEvent_Destroy(event_);
    if (dispatcher_ != 0) zoxqmDispatcher_Destroy(dispatcher_);
    if (queue_ != 0) zoxqmQueue_Destroy(queue_);
  }
  bool ok() const { return ok_; }
  std::vector<Advisory> all() const {
    std::lock_guard<std::mutex> g(mu_);
    return seen_;
  }
  size_t count(const std::string& subject) const {
    std::lock_guard<std::mutex> g(mu_);
    size_t n = 0;
    for (const Advisory& a : seen_) n += a.subject == subject ? 1 : 0;
    return n;
  }
  bool waitFor(const std::string& subject, size_t n = 1, double seconds = 20) const {
    return WaitFor([&] { return count(subject) >= n; }, seconds);
  }
  // The advisories on exactly this subject, in order.
  std::vector<Advisory> on(const std::string& subject) const {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<Advisory> out;
    for (const Advisory& a : seen_)
      if (a.subject == subject) out.push_back(a);
    return out;
  }
  size_t size() const {
    std::lock_guard<std::mutex> g(mu_);
    return seen_.size();
  }

 private:
  static void OnAdvisory(zoxqmEvent, zoxqmMsg m, void* closure) {
    auto* self = static_cast<AdvisoryLog*>(closure);
    Advisory a;
    const char* s = nullptr;
    if (zoxqmMsg_GetSendSubject(m, &s) == ZOXQM_OK && s != nullptr) a.subject = s;
    if (zoxqmMsg_GetStringEx(m, "name", &s, 0) == ZOXQM_OK && s != nullptr) a.name = s;
    if (zoxqmMsg_GetStringEx(m, "confl_inbox", &s, 0) == ZOXQM_OK && s != nullptr) a.inbox = s;
    a.hasAddress = zoxqmMsg_GetIPAddr32Ex(m, "confl_addr", &a.address, 0) == ZOXQM_OK;
    zoxqm_u32 n = 0;
    zoxqmMsg_GetNumFields(m, &n);
    zoxqmMsgField f;
    for (zoxqm_u32 i = 0; i < n; ++i) {
      if (zoxqmMsg_GetFieldByIndex(m, &f, i) != ZOXQM_OK || f.name == nullptr) continue;
      const std::string name = f.name;
      if (name == "listener" && f.type == ZOXQMMSG_TYPE_STRING) a.listeners.push_back(f.data.str);
      if (name == "seqno" && f.type == ZOXQMMSG_TYPE_U64) a.seqno = f.data.u64;
      if (name == "data") {
        a.hasData = true;
        const char* t = nullptr;
        if (f.type == ZOXQMMSG_TYPE_MSG && f.data.msg != nullptr &&
            zoxqmMsg_GetStringEx(f.data.msg, "text", &t, 0) == ZOXQM_OK && t != nullptr)
          a.dataText = t;
      }
      if (name == "sender" && f.type == ZOXQMMSG_TYPE_STRING) a.sender = f.data.str;
      if (name == "reason" && f.type == ZOXQMMSG_TYPE_STRING) a.reason = f.data.str;
      if (name == "seqno_begin" && f.type == ZOXQMMSG_TYPE_U64) a.seqnoBegin = f.data.u64;
      if (name == "count" && f.type == ZOXQMMSG_TYPE_U32) a.count = f.data.u32;
      if (name == "resuming" && f.type == ZOXQMMSG_TYPE_BOOL) {
        a.hasResuming = true;
        a.resuming = f.data.boolean != ZOXQM_FALSE;
      }
    }
    std::lock_guard<std::mutex> g(self->mu_);
    self->seen_.push_back(a);
  }

  bool ok_ = false;
  zoxqmQueue queue_ = 0;
  zoxqmEvent event_ = 0;
  zoxqmDispatcher dispatcher_ = 0;
  mutable std::mutex mu_;
  std::vector<Advisory> seen_;
};

// The record behind an id, locked, for a test that looks inside; the
// guard gives lock and reference back.
class Locked {
 public:
  explicit Locked(zoxqmcmTransport id) {
    void* p = nullptr;
    if (_zoxqmObjectId_GetEx(id, ZOXQM_OBJ_CM_TRANSPORT, &p, ZOXQM_TRUE, 0) == ZOXQM_OK)
      cm_ = static_cast<_zoxqmcmTransport>(p);
  }
  ~Locked() {
    if (cm_ != nullptr) _zoxqmObjectId_ReleaseEx(cm_, ZOXQM_TRUE);
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  _zoxqmcmTransport operator->() const { return cm_; }
  _zoxqmcmTransport get() const { return cm_; }
  explicit operator bool() const { return cm_ != nullptr; }

 private:
  _zoxqmcmTransport cm_ = nullptr;
};

// A certified transport destroyed at the end of the scope.
struct CmTransport {
  CmTransport() = default;
  ~CmTransport() {
    if (id != 0) zoxqmcmTransport_Destroy(id);
  }
  CmTransport(const CmTransport&) = delete;
  CmTransport& operator=(const CmTransport&) = delete;
  zoxqm_status create(zoxqmTransport t, const char* name, bool requestOld = false) {
    return zoxqmcmTransport_Create(&id, t, name, requestOld ? ZOXQM_TRUE : ZOXQM_FALSE, nullptr,
                                   ZOXQM_FALSE, nullptr);
  }
  zoxqmcmTransport id = 0;
};

}  // namespace cmtest
