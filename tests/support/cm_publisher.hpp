// A scripted certified publisher for the listener side's tests: a CmPeer
// (its inbox records every RRQ, ACK, NAK, ACC and RDS with its arrival
// time) that answers registration requests with an accept of chosen
// numbers, and builds data messages with chosen numbers and the
// publisher's control messages (built by cm_wire.hpp).
//
//   ScriptedPublisher pub(ZOXQM_PROCESS_TRANSPORT, "pub.one");
//   pub.sendData("orders.x", 1);                // DAT 1; its RRQ gets RAC seql 1
//   ScriptedPublisher::Data p2p;
//   p2p.pointToPoint = true;
//   pub.sendData("orders.x", 3, p2p);           // to the listener's inbox
//   pub.sendControl("DUN", "orders.x", {{"seql", 2}, {"seqh", 5}});
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "cm_peer.hpp"
#include "cm_wire.hpp"

namespace qmtest {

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
  zoxqm_status sendControl(const std::string& code, const std::string& subject, Fields fields = {},
                           const std::string& to = "", const std::string& from = "") {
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
    zoxqmMsg rac = control("RAC", text, {{"crt", a.crt}, {"inc", a.inc}, {"seql", a.seql}}, reply);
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
