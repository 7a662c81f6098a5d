// A scripted certified peer: a plain transport that sends catalogue
// messages built with the public message calls only (it shares no code with
// the certified library) and records what comes back.
//
//   CmPeer peer(ZOXQM_PROCESS_TRANSPORT, "pub.one");
//   peer.send(peer.announcement("ANN"));            // on _QMCM.ACTIVE.pub.one
//   peer.send(peer.announcement("ANR", "sub.one")); // a search for sub.one
//   peer.sendGoodbye();
//   peer.waitForCount("ANN", 1);                    // ANN at the peer's inbox
//
// Every message that reaches the peer's inbox is recorded with its "cmtyp"
// and reply subject. Tests of the listener and publisher sides extend the
// builders with control and data messages.
//
// As a certified listener of a publisher whose inbox is `pub`:
//   peer.send(peer.regRequest(pub, "orders", 0x4));  // RRQ, answered RAC
//   peer.send(peer.ack(pub, "orders", 3));            // confirms 1..3
//   peer.send(peer.nak(pub, "orders", 5, 9));          // asks for 5..9 again
//   peer.send(peer.accept(pub, "orders", 120));        // ACC, releasing more
// Numbers and flags of what comes back ("seql", "seqh", "resum", "cmalwd",
// "cmttl", the subjects of point-to-point data) are in Received.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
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

class CmPeer {
 public:
  struct Received {
    std::string subject;
    std::string code;  // "cmtyp", "" when absent
    std::string name;  // "cmnam"
    std::string reply;
    // Numbers and flags, from the body or else the envelope (data).
    bool hasSeql = false, hasSeqh = false;
    zoxqm_u64 seql = 0, seqh = 0;
    zoxqm_i64 resum = -1, cmalwd = -1, cmttl = -1;
    std::string cmsub, cmssub;       // point-to-point data: envelope subjects
    std::string cmret;               // data: the publisher's inbox
    std::vector<std::string> subs;   // DAP: every body "cmsub"
    std::vector<std::string> cmlst;  // data to a relay agent: the listeners named
    std::string text;                // data: the body's "text", as a test sends it
    bool hasUttl = false;
    std::chrono::steady_clock::time_point at;  // arrival
  };

  // A peer of `name` on `transport`; its inbox is a fresh one of the
  // transport unless `inbox` is given.
  CmPeer(zoxqmTransport transport, std::string name, std::string inbox = "")
      : transport_(transport), name_(std::move(name)), inbox_(std::move(inbox)) {
    if (inbox_.empty()) {
      char buf[256];
      if (zoxqmTransport_CreateInbox(transport_, buf, sizeof buf) == ZOXQM_OK) inbox_ = buf;
    }
    ok_ = zoxqmQueue_Create(&queue_) == ZOXQM_OK &&
          zoxqmEvent_CreateListener(&inboxEvent_, queue_, OnMessage, transport_, inbox_.c_str(),
                                    this) == ZOXQM_OK &&
          zoxqmDispatcher_Create(&dispatcher_, queue_) == ZOXQM_OK;
  }
  ~CmPeer() {
    for (zoxqmEvent e : extra_) zoxqmEvent_Destroy(e);
    if (inboxEvent_ != 0) zoxqmEvent_Destroy(inboxEvent_);
    if (dispatcher_ != 0) zoxqmDispatcher_Destroy(dispatcher_);
    if (queue_ != 0) zoxqmQueue_Destroy(queue_);
  }
  CmPeer(const CmPeer&) = delete;
  CmPeer& operator=(const CmPeer&) = delete;

  bool ok() const { return ok_; }
  // Runs for every message at the inbox before it is recorded, on the
  // peer's dispatching thread (set before traffic starts).
  void onMessage(std::function<void(zoxqmMsg)> fn) { onMessage_ = std::move(fn); }
  const std::string& inbox() const { return inbox_; }
  const std::string& name() const { return name_; }

  // Records every message on `subject` (wildcards allowed) as well.
  bool record(const std::string& subject) {
    zoxqmEvent e = 0;
    if (zoxqmEvent_CreateListener(&e, queue_, OnMessage, transport_, subject.c_str(), this) !=
        ZOXQM_OK)
      return false;
    extra_.push_back(e);
    return true;
  }

  // An announcement ("ANN", "SAM" or "ANR") of this peer's name, on
  // "_QMCM.ACTIVE.<name>" ("_QMCM.SEARCH.<searched>" for ANR), reply
  // subject the peer's inbox. The caller sends or destroys it.
  zoxqmMsg announcement(const std::string& code, const std::string& searched = "",
                        zoxqm_u32 creation = 1000, zoxqm_u32 incarnation = 1,
                        zoxqm_u32 flags = 0) const {
    zoxqmMsg m = nullptr;
    zoxqmMsg_Create(&m);
    const std::string subject =
        code == "ANR" ? "_QMCM.SEARCH." + searched : "_QMCM.ACTIVE." + name_;
    zoxqmMsg_SetSendSubject(m, subject.c_str());
    zoxqmMsg_SetReplySubject(m, inbox_.c_str());
    zoxqmMsg_AddStringEx(m, "cmtyp", code.c_str(), 0);
    zoxqmMsg_AddStringEx(m, "cmnam", name_.c_str(), 0);
    zoxqmMsg_AddU32Ex(m, "crt", creation, 0);
    zoxqmMsg_AddU32Ex(m, "inc", incarnation, 0);
    if (code == "ANR") zoxqmMsg_AddStringEx(m, "cmdes", searched.c_str(), 0);
    zoxqmMsg_AddU32Ex(m, "cmflg", flags, 0);
    return m;
  }

  // A listener's control message ("RRQ", "RDS", "ACK", "NAK", "ACC") about
  // subject to the publisher inbox dest, reply subject the peer's inbox.
  zoxqmMsg control(const std::string& code, const std::string& dest,
                   const std::string& subject) const {
    zoxqmMsg m = nullptr;
    zoxqmMsg_Create(&m);
    zoxqmMsg_SetSendSubject(m, dest.c_str());
    zoxqmMsg_SetReplySubject(m, inbox_.c_str());
    zoxqmMsg_AddStringEx(m, "cmtyp", code.c_str(), 0);
    zoxqmMsg_AddStringEx(m, "cmnam", name_.c_str(), 0);
    zoxqm_u8 wire[ZOXQM_SUBJECT_MAX_LENGTH + 1];
    if (_zoxqmSubject_InitFromString(wire, sizeof wire, subject.c_str()) > 0)
      zoxqmMsg_AddSubjectEx(m, "cmsub", wire, 0);
    return m;
  }
  zoxqmMsg regRequest(const std::string& dest, const std::string& subject, zoxqm_u32 flags,
                      zoxqm_u32 creation = 1000, zoxqm_u32 incarnation = 1) const {
    zoxqmMsg m = control("RRQ", dest, subject);
    zoxqmMsg_AddU32Ex(m, "cmflg", flags, 0);
    zoxqmMsg_AddU32Ex(m, "crt", 0, 0);
    zoxqmMsg_AddU32Ex(m, "inc", 0, 0);
    zoxqmMsg_AddU32Ex(m, "lcrt", creation, 0);
    zoxqmMsg_AddU32Ex(m, "linc", incarnation, 0);
    return m;
  }
  zoxqmMsg ack(const std::string& dest, const std::string& subject, zoxqm_u64 seqno) const {
    zoxqmMsg m = control("ACK", dest, subject);
    addSeqno(m, "seql", seqno);
    zoxqmMsg_AddU32Ex(m, "lcrt", 1000, 0);
    zoxqmMsg_AddU32Ex(m, "linc", 1, 0);
    return m;
  }
  zoxqmMsg nak(const std::string& dest, const std::string& subject, zoxqm_u64 low,
               zoxqm_u64 high) const {
    zoxqmMsg m = control("NAK", dest, subject);
    addSeqno(m, "seql", low);
    addSeqno(m, "seqh", high);
    return m;
  }
  // ACC; a negative size leaves "msgaccsize" out.
  zoxqmMsg accept(const std::string& dest, const std::string& subject, zoxqm_i64 size) const {
    zoxqmMsg m = control("ACC", dest, subject);
    if (size >= 0) zoxqmMsg_AddU32Ex(m, "msgaccsize", static_cast<zoxqm_u32>(size), 0);
    return m;
  }
  static void addSeqno(zoxqmMsg m, const char* name, zoxqm_u64 v) {
    if (v <= 0xFFFFFFFFull)
      zoxqmMsg_AddU32Ex(m, name, static_cast<zoxqm_u32>(v), 0);
    else
      zoxqmMsg_AddU64Ex(m, name, v, 0);
  }

  // What arrived with this code, in order of arrival.
  std::vector<Received> with(const std::string& code) const {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<Received> out;
    for (const Received& r : received_)
      if (r.code == code) out.push_back(r);
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> g(mu_);
    received_.clear();
  }

  // Sends and destroys the message.
  zoxqm_status send(zoxqmMsg m) const {
    const zoxqm_status s = zoxqmTransport_Send(transport_, m);
    zoxqmMsg_Destroy(m);
    return s;
  }
  // The goodbye: a message without fields on "_QMCM.NOT_ACTIVE.<name>".
  zoxqm_status sendGoodbye() const {
    zoxqmMsg m = nullptr;
    zoxqmMsg_Create(&m);
    zoxqmMsg_SetSendSubject(m, ("_QMCM.NOT_ACTIVE." + name_).c_str());
    return send(m);
  }

  std::vector<Received> received() const {
    std::lock_guard<std::mutex> g(mu_);
    return received_;
  }
  size_t count(const std::string& code, const std::string& subject = "") const {
    std::lock_guard<std::mutex> g(mu_);
    return static_cast<size_t>(std::count_if(received_.begin(), received_.end(), [&](auto& r) {
      return r.code == code && (subject.empty() || r.subject == subject);
    }));
  }
  bool waitForCount(const std::string& code, size_t n, const std::string& subject = "",
                    double seconds = 20) const {
    return WaitFor([&] { return count(code, subject) >= n; }, seconds);
  }

 private:
  static void OnMessage(zoxqmEvent, zoxqmMsg m, void* closure) {
    auto* self = static_cast<CmPeer*>(closure);
    Received r;
    const char* s = nullptr;
    if (zoxqmMsg_GetSendSubject(m, &s) == ZOXQM_OK && s != nullptr) r.subject = s;
    if (zoxqmMsg_GetStringEx(m, "cmtyp", &s, 0) == ZOXQM_OK && s != nullptr) r.code = s;
    if (zoxqmMsg_GetStringEx(m, "cmnam", &s, 0) == ZOXQM_OK && s != nullptr) r.name = s;
    if (zoxqmMsg_GetReplySubject(m, &s) == ZOXQM_OK && s != nullptr) r.reply = s;
    zoxqmMsgField f;
    const auto field = [&](const char* name) {
      return zoxqmMsg_GetFieldEx(m, name, &f, 0) == ZOXQM_OK ||
             _zoxqmMsg_GetEnvelopeField(m, name, &f) == ZOXQM_OK;
    };
    const auto number = [&]() -> zoxqm_u64 {
      return f.type == ZOXQMMSG_TYPE_U64 ? f.data.u64
                                         : (f.type == ZOXQMMSG_TYPE_U32 ? f.data.u32 : 0);
    };
    const auto subject = [&]() {
      char text[ZOXQM_SUBJECT_MAX_LENGTH + 1] = "";
      if (f.type == ZOXQMMSG_TYPE_SUBJECT)
        _zoxqmSubject_ToString(text, sizeof text, static_cast<const zoxqm_u8*>(f.data.buf));
      return std::string(text);
    };
    if (r.code.empty() && field("cmtyp") && f.type == ZOXQMMSG_TYPE_STRING) r.code = f.data.str;
    if (r.name.empty() && field("cmnam") && f.type == ZOXQMMSG_TYPE_STRING) r.name = f.data.str;
    if ((r.hasSeql = field("seql"))) r.seql = number();
    if ((r.hasSeqh = field("seqh"))) r.seqh = number();
    if (field("resum")) r.resum = static_cast<zoxqm_i64>(number());
    if (field("cmalwd")) r.cmalwd = static_cast<zoxqm_i64>(number());
    if (field("cmttl")) r.cmttl = static_cast<zoxqm_i64>(number());
    r.hasUttl = field("uttl");
    if (zoxqmMsg_GetStringEx(m, "text", &s, 0) == ZOXQM_OK && s != nullptr) r.text = s;
    if (_zoxqmMsg_GetEnvelopeField(m, "cmsub", &f) == ZOXQM_OK) r.cmsub = subject();
    if (_zoxqmMsg_GetEnvelopeField(m, "cmssub", &f) == ZOXQM_OK) r.cmssub = subject();
    if (_zoxqmMsg_GetEnvelopeField(m, "cmret", &f) == ZOXQM_OK) r.cmret = subject();
    zoxqm_u32 n = 0;
    zoxqmMsg_GetNumFields(m, &n);
    for (zoxqm_u32 i = 0; i < n; ++i)
      if (zoxqmMsg_GetFieldByIndex(m, &f, i) == ZOXQM_OK && f.name != nullptr &&
          std::string(f.name) == "cmsub")
        r.subs.push_back(subject());
    const void* envelope = nullptr;
    zoxqmMsg env = nullptr;
    if (zoxqmMsg_GetAsEnvelopeBytes(m, &envelope) == ZOXQM_OK &&
        zoxqmMsg_CreateFromBytes(&env, envelope) == ZOXQM_OK) {
      zoxqm_u32 fields = 0;
      zoxqmMsg_GetNumFields(env, &fields);
      for (zoxqm_u32 i = 0; i < fields; ++i)
        if (zoxqmMsg_GetFieldByIndex(env, &f, i) == ZOXQM_OK && f.name != nullptr &&
            std::string(f.name) == "cmlst" && f.type == ZOXQMMSG_TYPE_STRING)
          r.cmlst.push_back(f.data.str);
      zoxqmMsg_Destroy(env);
    }
    r.at = std::chrono::steady_clock::now();
    if (self->onMessage_) self->onMessage_(m);
    std::lock_guard<std::mutex> g(self->mu_);
    self->received_.push_back(std::move(r));
  }

  std::function<void(zoxqmMsg)> onMessage_;
  zoxqmTransport transport_;
  std::string name_;
  std::string inbox_;
  bool ok_ = false;
  zoxqmQueue queue_ = 0;
  zoxqmEvent inboxEvent_ = 0;
  zoxqmDispatcher dispatcher_ = 0;
  std::vector<zoxqmEvent> extra_;
  mutable std::mutex mu_;
  std::vector<Received> received_;
};

}  // namespace qmtest
