// Tests of the data path: the router fields a message carries in its
// envelope, put there as another router would and read back as text.
#pragma once

#include <string>

#include "libqm/msg/msg.h"
#include "libqm/subject/subject.h"
#include "qm_test.hpp"
#include "zoxqm/msg.h"

inline void putEnvelopeString(zoxqmMsg m, const char* name, const char* value) {
  zoxqmMsgField f{};
  f.name = name;
  f.type = ZOXQMMSG_TYPE_STRING;
  f.count = 1;
  f.data.str = value;
  EXPECT_QM_OK(_zoxqmMsg_SetEnvelopeField(m, &f));
}

// A "hop" as routers send it (U8), or of another type to see it refused.
inline void putEnvelopeHop(zoxqmMsg m, zoxqm_u32 hop, zoxqm_u8 type = ZOXQMMSG_TYPE_U8) {
  zoxqmMsgField f{};
  f.name = "hop";
  f.type = type;
  f.count = 1;
  if (type == ZOXQMMSG_TYPE_U8) {
    f.size = 1;
    f.data.u8 = static_cast<zoxqm_u8>(hop);
  } else {
    f.size = 4;
    f.data.u32 = hop;
  }
  EXPECT_QM_OK(_zoxqmMsg_SetEnvelopeField(m, &f));
}

// The envelope's STRING field, "-" when there is none.
inline std::string envelopeTextOf(zoxqmMsg m, const char* name) {
  zoxqmMsgField f;
  if (_zoxqmMsg_GetEnvelopeField(m, name, &f) != ZOXQM_OK || f.type != ZOXQMMSG_TYPE_STRING)
    return "-";
  return f.data.str;
}

// The envelope's SUBJECT field as text, "-" when there is none.
inline std::string envelopeSubjectOf(zoxqmMsg m, const char* name) {
  zoxqmMsgField f;
  char text[256];
  if (_zoxqmMsg_GetEnvelopeField(m, name, &f) != ZOXQM_OK || f.type != ZOXQMMSG_TYPE_SUBJECT ||
      _zoxqmSubject_ToString(text, sizeof text, static_cast<const zoxqm_u8*>(f.data.buf)) ==
          nullptr)
    return "-";
  return text;
}

// The envelope's U8 "hop", -1 when there is none.
inline int envelopeHopOf(zoxqmMsg m) {
  zoxqmMsgField f;
  if (_zoxqmMsg_GetEnvelopeField(m, "hop", &f) != ZOXQM_OK || f.type != ZOXQMMSG_TYPE_U8) return -1;
  return f.data.u8;
}
