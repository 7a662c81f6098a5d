// A scripted certified publisher for the listener side's tests: a CmPeer
// (its inbox records every RRQ, ACK, NAK, ACC and RDS with its arrival
// time) that answers registration requests with an accept of chosen
// numbers, and builds data messages with chosen numbers and the
// publisher's control messages. Data messages carry their certified fields
// in the envelope, which only the library's internal message calls write.
//
//   ScriptedPublisher pub(ZOXQM_PROCESS_TRANSPORT, "pub.one");
//   pub.sendData("orders.x", 1);                // DAT 1; its RRQ gets RAC seql 1
//   ScriptedPublisher::Data p2p;
//   p2p.pointToPoint = true;
//   pub.sendData("orders.x", 3, p2p);           // to the listener's inbox
//   pub.sendControl("DUN", "orders.x", {{"seql", 2}, {"seqh", 5}});
#pragma once

#include <cstring>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "cm_peer.hpp"
#include "libqm/msg/msg.h"
#include "libqm/subject/subject.h"

namespace qmtest {

// How a scripted data message is made.
struct CmData {
  bool pointToPoint = false;  // to the listener's inbox, with "cmssub"
  std::optional<zoxqm_u32> crt = 1000;
  bool withSeql = true, withName = true, withReturn = true;
  bool seqlAsString = false;
  bool seqlAsU64 = false;
  zoxqm_u32 payloadBytes = 16;
  std::string cmssub;  // overrides "cmssub" of a point-to-point copy (raw text)
  std::string name;    // overrides "cmnam"
};

// Builders of the catalogue's publisher-side messages, usable without a
// scripted publisher (the fuzz targets use them too).
namespace cmwire {

using Fields = std::initializer_list<std::pair<const char*, zoxqm_u64>>;

inline void AddSeqno(zoxqmMsg m, const char* name, zoxqm_u64 v) {
  if (v <= 0xFFFFFFFFull)
    zoxqmMsg_AddU32Ex(m, name, static_cast<zoxqm_u32>(v), 0);
  else
    zoxqmMsg_AddU64Ex(m, name, v, 0);
}
inline void Env(zoxqmMsg m, const char* name, const char* text) {
  zoxqmMsgField f{};
  f.name = name;
  f.type = ZOXQMMSG_TYPE_STRING;
  f.count = 1;
  f.size = static_cast<zoxqm_u32>(strlen(text) + 1);
  f.data.str = text;
  (void)_zoxqmMsg_SetEnvelopeField(m, &f);
}
inline void EnvU32(zoxqmMsg m, const char* name, zoxqm_u32 v) {
  zoxqmMsgField f{};
  f.name = name;
  f.type = ZOXQMMSG_TYPE_U32;
  f.count = 1;
  f.size = 4;
  f.data.u32 = v;
  (void)_zoxqmMsg_SetEnvelopeField(m, &f);
}
inline void EnvSeqno(zoxqmMsg m, const char* name, zoxqm_u64 v, bool wide) {
  if (v <= 0xFFFFFFFFull && !wide) {
    EnvU32(m, name, static_cast<zoxqm_u32>(v));
    return;
}
  zoxqmMsgField f{};
  f.name = name;
  f.type = ZOXQMMSG_TYPE_U64;
  f.count = 1;
  f.size = 8;
  f.data.u64 = v;
  (void)_zoxqmMsg_SetEnvelopeField(m, &f);
}
inline void EnvSubject(zoxqmMsg m, const char* name, const std::string& subject) {
  zoxqm_u8 wire[ZOXQM_SUBJECT_MAX_LENGTH + 1];
  if (_zoxqmSubject_InitFromString(wire, sizeof wire, subject.c_str()) <= 0) return;
  zoxqmMsgField f{};
  f.name = name;
  f.type = ZOXQMMSG_TYPE_SUBJECT;
  f.count = 1;
  f.size = (static_cast<zoxqm_u32>(wire[0]) << 8) | wire[1];
  f.data.buf = wire;
  (void)_zoxqmMsg_SetEnvelopeField(m, &f);
}


// A DAT of `name` (return inbox `ret`) with number `seqno`, published on
// `subject` and addressed to `to` (the subject, or a listener's inbox for a
// point-to-point copy). The caller sends or destroys it.
inline zoxqmMsg BuildData(const std::string& name, const std::string& ret, const std::string& to,
                          const std::string& subject, zoxqm_u64 seqno, const CmData& d) {
  zoxqmMsg m = nullptr;
  zoxqmMsg_Create(&m);
  std::string body(d.payloadBytes, 'x');
  zoxqmMsg_AddOpaqueEx(m, "payload", body.data(), static_cast<zoxqm_u32>(body.size()), 0);
  zoxqmMsg_AddU64Ex(m, "n", seqno, 0);
  zoxqmMsg_SetSendSubject(m, to.c_str());
  Env(m, "cmtyp", "DAT");
  if (d.withName) Env(m, "cmnam", d.name.empty() ? name.c_str() : d.name.c_str());
  if (d.withReturn) EnvSubject(m, "cmret", ret);
  if (d.withSeql) {
    if (d.seqlAsString)
      Env(m, "seql", "7");
    else
      EnvSeqno(m, "seql", seqno, d.seqlAsU64);
  }
  if (d.crt) EnvU32(m, "crt", *d.crt);
  EnvU32(m, "cmttl", 0);
  if (d.pointToPoint) {
    if (d.cmssub.empty()) {
      EnvSubject(m, "cmssub", subject);
      EnvSubject(m, "cmsub", subject);
    } else {
      Env(m, "cmssub", d.cmssub.c_str());  // a STRING, not a subject
    }
  }
  _zoxqmMsg_ClearEnvelopeCheck(m);
  return m;
}

// A publisher-side control message ("RAC", "CAN", "RUN", "RAK", "DUN",
// "SUN", "INV", "DAP") of `name` to `to` about `subject` (none when
// empty), reply subject `from`, with extra U32/U64 body fields (sequence
// numbers take the width their value needs).
inline zoxqmMsg BuildControl(const std::string& name, const std::string& code,
                             const std::string& subject, Fields fields, const std::string& to,
                             const std::string& from) {
  zoxqmMsg m = nullptr;
  zoxqmMsg_Create(&m);
  zoxqmMsg_SetSendSubject(m, to.c_str());
  zoxqmMsg_SetReplySubject(m, from.c_str());
  zoxqmMsg_AddStringEx(m, "cmtyp", code.c_str(), 0);
  zoxqmMsg_AddStringEx(m, "cmnam", name.c_str(), 0);
  if (!subject.empty()) {
    zoxqm_u8 wire[ZOXQM_SUBJECT_MAX_LENGTH + 1];
    if (_zoxqmSubject_InitFromString(wire, sizeof wire, subject.c_str()) > 0) {
      zoxqmMsg_AddSubjectEx(m, "cmsub", wire, 0);
      if (code != "INV" && code != "DAP") EnvSubject(m, "cmssub", subject);
    }
  }
  for (const auto& [field, value] : fields) {
    const std::string f = field;
    if (f == "seql" || f == "seqh")
      AddSeqno(m, field, value);
    else
      zoxqmMsg_AddU32Ex(m, field, static_cast<zoxqm_u32>(value), 0);
  }
  _zoxqmMsg_ClearEnvelopeCheck(m);
  return m;
}

}  // namespace cmwire

class ScriptedPublisher {
 public:
  // What every registration request is answered with.
  struct Accept {
    bool answer = true;  // false: requests go unanswered
    zoxqm_u32 crt = 1000;
    zoxqm_u32 inc = 1;
    zoxqm_u64 seql = 1;
    std::optional<zoxqm_u64> seqh;
    std::optional<zoxqm_u32> resum;
  };
  using Data = CmData;
  using Fields = cmwire::Fields;

  ScriptedPublisher(zoxqmTransport transport, std::string name)
      : transport_(transport), peer_(transport, std::move(name)) {
    peer_.onMessage([this](zoxqmMsg m) { OnRequest(m); });
  }

  CmPeer& peer() { return peer_; }
  const std::string& name() const { return peer_.name(); }
  const std::string& inbox() const { return peer_.inbox(); }
  // The listener's inbox as the last request showed it ("" before one).
  std::string listenerInbox() const {
    std::lock_guard<std::mutex> g(mu_);
    return listenerInbox_;
  }
  void setAccept(const Accept& a) {
    std::lock_guard<std::mutex> g(mu_);
    accept_ = a;
  }

  // A DAT of number `seqno` on `subject`; the caller sends or destroys it.
  zoxqmMsg data(const std::string& subject, zoxqm_u64 seqno) const {
    return data(subject, seqno, Data{});
  }
  zoxqmMsg data(const std::string& subject, zoxqm_u64 seqno, const Data& d) const {
    return cmwire::BuildData(name(), inbox(), d.pointToPoint ? listenerInbox() : subject, subject,
                             seqno, d);
  }
  zoxqm_status sendData(const std::string& subject, zoxqm_u64 seqno) {
    return peer_.send(data(subject, seqno));
  }
  zoxqm_status sendData(const std::string& subject, zoxqm_u64 seqno, const Data& d) {
    return peer_.send(data(subject, seqno, d));
  }
  // Requests go unanswered from now on.
  void stayQuiet() {
    std::lock_guard<std::mutex> g(mu_);
    accept_.answer = false;
  }

  // A publisher-side control message ("RAC", "CAN", "RUN", "RAK", "DUN",
  // "SUN", "INV", "DAP") to `to` (default: the listener's inbox) about
  // `subject`, with extra U32/U64 body fields (sequence numbers take the
  // width their value needs). `from` overrides the reply subject.
  zoxqmMsg control(const std::string& code, const std::string& subject, Fields fields = {},
                   const std::string& to = "", const std::string& from = "") const {
    return cmwire::BuildControl(name(), code, subject, fields, to.empty() ? listenerInbox() : to,
                                from.empty() ? inbox() : from);
  }
  zoxqm_status sendControl(const std::string& code, const std::string& subject,
                           Fields fields = {}, const std::string& to = "",
                           const std::string& from = "") {
    return peer_.send(control(code, subject, fields, to, from));
  }

 private:
  // Answers every RRQ with RAC, as the accept says.
  void OnRequest(zoxqmMsg m) {
    const char* code = nullptr;
    const char* reply = nullptr;
    if (zoxqmMsg_GetStringEx(m, "cmtyp", &code, 0) != ZOXQM_OK || std::string(code) != "RRQ")
      return;
    if (zoxqmMsg_GetReplySubject(m, &reply) != ZOXQM_OK || reply == nullptr) return;
    Accept a;
    {
      std::lock_guard<std::mutex> g(mu_);
      listenerInbox_ = reply;
      a = accept_;
    }
    if (!a.answer) return;
    zoxqmMsgField sub;
    if (zoxqmMsg_GetFieldEx(m, "cmsub", &sub, 0) != ZOXQM_OK) return;
    char text[ZOXQM_SUBJECT_MAX_LENGTH + 1];
    if (_zoxqmSubject_ToString(text, sizeof text, static_cast<const zoxqm_u8*>(sub.data.buf)) ==
        nullptr)
      return;
    zoxqm_u32 rcrt = 0, rinc = 0;
    zoxqmMsg_GetU32Ex(m, "crt", &rcrt, 0);
    zoxqmMsg_GetU32Ex(m, "inc", &rinc, 0);
    zoxqmMsg rac = control("RAC", text, {{"crt", a.crt}, {"inc", a.inc}, {"seql", a.seql}},
                           reply);
    if (a.seqh) cmwire::AddSeqno(rac, "seqh", *a.seqh);
    if (a.resum) zoxqmMsg_AddU32Ex(rac, "resum", *a.resum, 0);
    zoxqmMsg_AddU32Ex(rac, "rcrt", rcrt, 0);
    zoxqmMsg_AddU32Ex(rac, "rinc", rinc, 0);
    zoxqmTransport_Send(transport_, rac);
    zoxqmMsg_Destroy(rac);
  }

  zoxqmTransport transport_;
  mutable std::mutex mu_;
  Accept accept_;
  std::string listenerInbox_;
  CmPeer peer_;  // last: its thread may call OnRequest once it exists
};

}  // namespace qmtest
