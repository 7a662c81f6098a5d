// The process-wide codec tables and the registration of user types.
//
// Every process has its own copy, filled with the built-in codecs when the
// library is loaded. The tables are read by every thread without a lock;
// registration is meant for start-up.

#include <initializer_list>

#include "libqm/msg/convert.h"
#include "libqm/msg/handler.h"
#include "libqm/trace.h"

namespace {

// Maps the type byte of a field to the functions that encode, decode and convert it. The built-in
// assignment is computed at compile time into a constant and copied at load time into three global
// arrays, which the rest of the library indexes directly. User types are registered later by
// overwriting entries of those arrays, while the constant stays as it was. A null entry means that
// the type lacks that operation, so code that indexes the arrays must test the entry before
// calling it.
struct Tables {
  zoxqmMsgData_Encoder enc[256];
  zoxqmMsgData_Decoder dec[256];
  zoxqmMsgData_Converter conv[256];
};

constexpr Tables built_in() {
  // Starts with every entry null, so a type not named below stays without codecs.
  Tables t{};
  // A converter only: the encoder and decoder stay null.
  t.conv[ZOXQMMSG_TYPE_BADDATA] = _zoxqmConvert_BadData;

  t.enc[ZOXQMMSG_TYPE_MSG] = _zoxqmHandler_EncodeMsg;
  t.dec[ZOXQMMSG_TYPE_MSG] = _zoxqmHandler_DecodeMsg;
  t.conv[ZOXQMMSG_TYPE_MSG] = _zoxqmConvert_Msg;

  t.enc[ZOXQMMSG_TYPE_SUBJECT] = _zoxqmHandler_EncodeSubject;
  t.dec[ZOXQMMSG_TYPE_SUBJECT] = _zoxqmHandler_DecodeSubject;
  t.conv[ZOXQMMSG_TYPE_SUBJECT] = _zoxqmConvert_Subject;

  t.enc[ZOXQMMSG_TYPE_DATETIME] = _zoxqmHandler_EncodeDateTime;
  t.dec[ZOXQMMSG_TYPE_DATETIME] = _zoxqmHandler_DecodeDateTime;
  t.conv[ZOXQMMSG_TYPE_DATETIME] = _zoxqmConvert_DateTime;

  t.enc[ZOXQMMSG_TYPE_OPAQUE] = _zoxqmHandler_EncodeOpaque;
  t.dec[ZOXQMMSG_TYPE_OPAQUE] = _zoxqmHandler_DecodeBytes;
  t.conv[ZOXQMMSG_TYPE_OPAQUE] = _zoxqmConvert_Opaque;

  t.enc[ZOXQMMSG_TYPE_STRING] = _zoxqmHandler_EncodeString;
  // STRING and OPAQUE share a decoder and differ in how they are encoded and converted.
  t.dec[ZOXQMMSG_TYPE_STRING] = _zoxqmHandler_DecodeBytes;
  t.conv[ZOXQMMSG_TYPE_STRING] = _zoxqmConvert_String;

  t.enc[ZOXQMMSG_TYPE_BOOL] = _zoxqmHandler_EncodeBool;
  t.dec[ZOXQMMSG_TYPE_BOOL] = _zoxqmHandler_DecodeBool;
  t.conv[ZOXQMMSG_TYPE_BOOL] = _zoxqmConvert_Bool;

  // These four types can be decoded only, by the same functions as the sized types further down.
  // With no encoder entry, a field cannot be added under one of them.
  t.dec[ZOXQMMSG_TYPE_IPDATA] = _zoxqmHandler_DecodeIPData;
  t.dec[ZOXQMMSG_TYPE_INT] = _zoxqmHandler_DecodeInt;
  t.dec[ZOXQMMSG_TYPE_UINT] = _zoxqmHandler_DecodeUInt;
  t.dec[ZOXQMMSG_TYPE_REAL] = _zoxqmHandler_DecodeReal;

  // The four widths share one set of functions. The unsigned loop below differs from this one only
  // in its decoder.
  for (int ty : {ZOXQMMSG_TYPE_I8, ZOXQMMSG_TYPE_I16, ZOXQMMSG_TYPE_I32, ZOXQMMSG_TYPE_I64}) {
    t.enc[ty] = _zoxqmHandler_EncodeInt;
    t.dec[ty] = _zoxqmHandler_DecodeInt;
    t.conv[ty] = _zoxqmConvert_Integer;
  }
  for (int ty : {ZOXQMMSG_TYPE_U8, ZOXQMMSG_TYPE_U16, ZOXQMMSG_TYPE_U32, ZOXQMMSG_TYPE_U64}) {
    t.enc[ty] = _zoxqmHandler_EncodeInt;
    t.dec[ty] = _zoxqmHandler_DecodeUInt;
    t.conv[ty] = _zoxqmConvert_Integer;
  }

  t.enc[ZOXQMMSG_TYPE_NONE] = _zoxqmHandler_EncodeNone;
  t.dec[ZOXQMMSG_TYPE_NONE] = _zoxqmHandler_DecodeNone;
  t.conv[ZOXQMMSG_TYPE_NONE] = _zoxqmConvert_None;

  for (int ty : {ZOXQMMSG_TYPE_F32, ZOXQMMSG_TYPE_F64}) {
    t.enc[ty] = _zoxqmHandler_EncodeReal;
    t.dec[ty] = _zoxqmHandler_DecodeReal;
    t.conv[ty] = _zoxqmConvert_Real;
  }

  // Ports and addresses are encoded and decoded alike, but each has its own converter.
  t.enc[ZOXQMMSG_TYPE_IPPORT16] = _zoxqmHandler_EncodeIPData;
  t.dec[ZOXQMMSG_TYPE_IPPORT16] = _zoxqmHandler_DecodeIPData;
  t.conv[ZOXQMMSG_TYPE_IPPORT16] = _zoxqmConvert_IPPort16;
  t.enc[ZOXQMMSG_TYPE_IPADDR32] = _zoxqmHandler_EncodeIPData;
  t.dec[ZOXQMMSG_TYPE_IPADDR32] = _zoxqmHandler_DecodeIPData;
  t.conv[ZOXQMMSG_TYPE_IPADDR32] = _zoxqmConvert_IPAddr32;

  // One-byte elements have no byte order to convert, and they have a decoder apart from that of
  // the wider elements below.
  for (int ty : {ZOXQMMSG_TYPE_I8ARRAY, ZOXQMMSG_TYPE_U8ARRAY}) {
    t.enc[ty] = _zoxqmHandler_EncodeArray;
    t.dec[ty] = _zoxqmHandler_DecodeByteArray;
    t.conv[ty] = _zoxqmConvert_Array;
  }
  for (int ty : {ZOXQMMSG_TYPE_I16ARRAY, ZOXQMMSG_TYPE_U16ARRAY, ZOXQMMSG_TYPE_I32ARRAY,
                 ZOXQMMSG_TYPE_U32ARRAY, ZOXQMMSG_TYPE_I64ARRAY, ZOXQMMSG_TYPE_U64ARRAY,
                 ZOXQMMSG_TYPE_F32ARRAY, ZOXQMMSG_TYPE_F64ARRAY}) {
    t.enc[ty] = _zoxqmHandler_EncodeArray;
    t.dec[ty] = _zoxqmHandler_DecodeArray;
    t.conv[ty] = _zoxqmConvert_Array;
  }

  t.enc[ZOXQMMSG_TYPE_XML] = _zoxqmHandler_EncodeXml;
  t.dec[ZOXQMMSG_TYPE_XML] = _zoxqmHandler_DecodeXml;
  t.conv[ZOXQMMSG_TYPE_XML] = _zoxqmConvert_Xml;

  t.enc[ZOXQMMSG_TYPE_STRINGARRAY] = _zoxqmHandler_EncodeStringArray;
  t.dec[ZOXQMMSG_TYPE_STRINGARRAY] = _zoxqmHandler_DecodeStringArray;
  t.conv[ZOXQMMSG_TYPE_STRINGARRAY] = _zoxqmConvert_StringArray;

  t.enc[ZOXQMMSG_TYPE_MSGARRAY] = _zoxqmHandler_EncodeMsgArray;
  t.dec[ZOXQMMSG_TYPE_MSGARRAY] = _zoxqmHandler_DecodeMsgArray;
  t.conv[ZOXQMMSG_TYPE_MSGARRAY] = _zoxqmConvert_MsgArray;
  return t;
}

// Being constexpr, it is complete before any code runs, so the load-time function below can copy
// it without depending on the order of initialisation.
constexpr Tables kBuiltIn = built_in();

}  // namespace

extern "C" {

// All entries are null until the load-time function has run. They are writable because
// registration stores into them.
zoxqmMsgData_Encoder _encoders[256];
zoxqmMsgData_Decoder _decoders[256];
zoxqmMsgData_Converter _converters[256];

// Runs when the library is loaded, before the ordinary static initialisers
// of any program or library that might already read a message.
__attribute__((constructor(101))) static void zoxqm_codec_tables_init() {
  // Priority 101 is the first one open to programs, as GCC and Clang keep 0 to 100 for the
  // implementation, and lower numbers run earlier.
  for (int i = 0; i < 256; ++i) {
    _encoders[i] = kBuiltIn.enc[i];
    _decoders[i] = kBuiltIn.dec[i];
    _converters[i] = kBuiltIn.conv[i];
  }
}

// Replaces all three entries of a user type at once. Pointers are stored as given, so passing null
// takes that operation away. The three stores are separate: a thread reading meanwhile could see
// the new encoder beside the old decoder, hence registration before messages are in use.
zoxqm_status zoxqmMsg_SetHandlers(zoxqm_u32 type, zoxqmMsgData_Encoder encoder,
                                  zoxqmMsgData_Decoder decoder, zoxqmMsgData_Converter converter) {
  if (type < ZOXQMMSG_TYPE_USER_FIRST) return ZOXQM_RESERVED_HANDLER;
  ZOXQM_TRACE(ZOXQM_TRACE_MSG_DETAIL, "zoxqmMsg_SetHandlers(%u, %p, %p, %p)", type,
              reinterpret_cast<void*>(encoder), reinterpret_cast<void*>(decoder),
              reinterpret_cast<void*>(converter));
  // The type arrives as 32 bits but the arrays have 256 entries. A value such as 300 passes the
  // test for reserved types and would be written past their end without this check. It is traced
  // before it is refused.
  if (type > 255) return ZOXQM_INVALID_TYPE;
  _encoders[type] = encoder;
  _decoders[type] = decoder;
  _converters[type] = converter;
  return ZOXQM_OK;
}

zoxqm_status zoxqmMsg_SetOpaqueHandlers(zoxqm_u32 type) {
  // A reserved type is not traced, just as in zoxqmMsg_SetHandlers, which then refuses it. All
  // range checks are left to that call.
  if (type >= ZOXQMMSG_TYPE_USER_FIRST)
    ZOXQM_TRACE(ZOXQM_TRACE_MSG_DETAIL, "zoxqmMsg_SetOpaqueHandlers(%u)", type);
  return zoxqmMsg_SetHandlers(type, _zoxqmHandler_EncodeOpaque, _zoxqmHandler_DecodeBytes,
                              _zoxqmConvert_Opaque);
}

}  // extern "C"
