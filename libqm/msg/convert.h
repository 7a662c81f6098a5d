// Field value conversions: each field type's converter turns a decoded value
// into another type in place (the _converters table, handler.h). Integers are
// truncated or extended to the target width without range checks; floating
// values are truncated toward zero, NaN gives 0 and values beyond the range
// saturate. Texts use fixed formats that do not depend on the process locale.
//
// A converter sets type, size and count and replaces data. It reports in
// *dataType whether the new value is in the record (zoxqmMsgData_Primitive)
// or a new allocation (zoxqmMsgData_MallocBlock); it leaves *dataType alone
// when only the type changes and the data stays where it was. The source
// value is never freed: its owner keeps it. ZOXQM_CONVERSION_FAILED for a
// target that the source type does not convert to, ZOXQM_NO_MEMORY when an
// allocation fails.
#pragma once

#include "libqm/platform/qm_attr.h"
#include "zoxqm/msg.h"

#ifdef __cplusplus
extern "C" {
#endif

ZOXQM_NODISCARD zoxqm_status _zoxqmConvert_Bool(zoxqmMsgField* f, zoxqm_u8 new_type,
                                                zoxqmMsgDataType* dt);
// I8 to U64: one converter for all eight integer types.
ZOXQM_NODISCARD zoxqm_status _zoxqmConvert_Integer(zoxqmMsgField* f, zoxqm_u8 new_type,
                                                   zoxqmMsgDataType* dt);
// F32 and F64.
ZOXQM_NODISCARD zoxqm_status _zoxqmConvert_Real(zoxqmMsgField* f, zoxqm_u8 new_type,
                                                zoxqmMsgDataType* dt);
ZOXQM_NODISCARD zoxqm_status _zoxqmConvert_IPPort16(zoxqmMsgField* f, zoxqm_u8 new_type,
                                                    zoxqmMsgDataType* dt);
ZOXQM_NODISCARD zoxqm_status _zoxqmConvert_IPAddr32(zoxqmMsgField* f, zoxqm_u8 new_type,
                                                    zoxqmMsgDataType* dt);
ZOXQM_NODISCARD zoxqm_status _zoxqmConvert_Opaque(zoxqmMsgField* f, zoxqm_u8 new_type,
                                                  zoxqmMsgDataType* dt);
ZOXQM_NODISCARD zoxqm_status _zoxqmConvert_Xml(zoxqmMsgField* f, zoxqm_u8 new_type,
                                               zoxqmMsgDataType* dt);
ZOXQM_NODISCARD zoxqm_status _zoxqmConvert_None(zoxqmMsgField* f, zoxqm_u8 new_type,
                                                zoxqmMsgDataType* dt);
ZOXQM_NODISCARD zoxqm_status _zoxqmConvert_BadData(zoxqmMsgField* f, zoxqm_u8 new_type,
                                                   zoxqmMsgDataType* dt);
// DATETIME to STRING: "YYYY-MM-DD hh:mm:ss[.nnnnnnnnn]Z" in UTC.
ZOXQM_NODISCARD zoxqm_status _zoxqmConvert_DateTime(zoxqmMsgField* f, zoxqm_u8 new_type,
                                                    zoxqmMsgDataType* dt);
ZOXQM_NODISCARD zoxqm_status _zoxqmConvert_Subject(zoxqmMsgField* f, zoxqm_u8 new_type,
                                                   zoxqmMsgDataType* dt);
// MSG: the nested message's text form (owned by the nested message).
ZOXQM_NODISCARD zoxqm_status _zoxqmConvert_Msg(zoxqmMsgField* f, zoxqm_u8 new_type,
                                               zoxqmMsgDataType* dt);
// MSGARRAY: "[" the elements' text forms separated by spaces "]".
ZOXQM_NODISCARD zoxqm_status _zoxqmConvert_MsgArray(zoxqmMsgField* f, zoxqm_u8 new_type,
                                                    zoxqmMsgDataType* dt);
ZOXQM_NODISCARD zoxqm_status _zoxqmConvert_StringArray(zoxqmMsgField* f, zoxqm_u8 new_type,
                                                       zoxqmMsgDataType* dt);
// Every numeric array type.
ZOXQM_NODISCARD zoxqm_status _zoxqmConvert_Array(zoxqmMsgField* f, zoxqm_u8 new_type,
                                                 zoxqmMsgDataType* dt);
// STRING: parses the text (_zoxqmConvert_ParseString).
ZOXQM_NODISCARD zoxqm_status _zoxqmConvert_String(zoxqmMsgField* f, zoxqm_u8 new_type,
                                                  zoxqmMsgDataType* dt);
ZOXQM_NODISCARD zoxqm_status _zoxqmConvert_ParseString(zoxqmMsgField* f, zoxqm_u8 new_type,
                                                       zoxqmMsgDataType* dt);

// Writes "%u.%u.%u.%u" of addr32 taken as a host-order number (bits 24 to 31
// first) into str; returns the characters + 1, or 0 when str is NULL or
// str_size is below 16.
zoxqm_u32 _zoxqmConvert_IPADDR32ToDotStrBuf(zoxqm_u32 addr32, char* str, zoxqm_u32 str_size);
// The same text in a new allocation (free with free()); NULL without memory.
char* _zoxqmConvert_IPADDR32ToDotStr(zoxqm_u32 addr32);

#ifdef __cplusplus
}
#endif
