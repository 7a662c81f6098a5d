// Builders of the certified catalogue's publisher-side messages: data
// messages (DAT) with their certified fields in the envelope, which only
// the library's internal message calls write, and control messages. For
// the scripted publisher (cm_publisher.hpp) and the fuzz targets; it needs
// nothing but the client library.
#pragma once

#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "libqm/msg/msg.h"
#include "libqm/subject/subject.h"
#include "zoxqm/msg.h"

namespace qmtest {

// How a scripted data message is made.
struct CmData {
  bool pointToPoint = false;  // to the listener's inbox, with "cmssub"
  std::optional<zoxqm_u32> crt = 1000;
  bool withSeql = true, withName = true, withReturn = true;
  bool seqlAsString = false;
  bool seqlAsU64 = false;
  bool returnAsString = false;  // "cmret" as a STRING of the inbox's text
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
  if (d.withReturn && d.returnAsString)
    Env(m, "cmret", ret.c_str());
  else if (d.withReturn)
    EnvSubject(m, "cmret", ret);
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

}  // namespace qmtest
