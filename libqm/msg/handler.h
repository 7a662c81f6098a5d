// The codec tables and the built-in encoders and decoders of every field
// type. The field operations never know a type's layout: they look up the
// type's encoder, decoder and converter here. The tables are process-wide,
// filled with the built-in codecs when the library is loaded, and read
// without a lock (registration of user types is meant for start-up).
#pragma once

#include "libqm/platform/qm_attr.h"
#include "zoxqm/msg.h"

#ifdef __cplusplus
extern "C" {
#endif

// 256 slots each, indexed by type code: the encoder and converter by the
// field's type, the decoder by the type byte found on the wire. NULL means
// the type cannot be written, read or converted from.
extern zoxqmMsgData_Encoder _encoders[256];
extern zoxqmMsgData_Decoder _decoders[256];
extern zoxqmMsgData_Converter _converters[256];

// Built-in encoders: (cursor after the type byte, room, field).
ZOXQM_NODISCARD zoxqm_status _zoxqmHandler_EncodeMsg(zoxqm_u8** cursor, zoxqm_u32 avail,
                                                     const zoxqmMsgField* f);
ZOXQM_NODISCARD zoxqm_status _zoxqmHandler_EncodeSubject(zoxqm_u8** cursor, zoxqm_u32 avail,
                                                         const zoxqmMsgField* f);
ZOXQM_NODISCARD zoxqm_status _zoxqmHandler_EncodeDateTime(zoxqm_u8** cursor, zoxqm_u32 avail,
                                                          const zoxqmMsgField* f);
ZOXQM_NODISCARD zoxqm_status _zoxqmHandler_EncodeOpaque(zoxqm_u8** cursor, zoxqm_u32 avail,
                                                        const zoxqmMsgField* f);
ZOXQM_NODISCARD zoxqm_status _zoxqmHandler_EncodeString(zoxqm_u8** cursor, zoxqm_u32 avail,
                                                        const zoxqmMsgField* f);
ZOXQM_NODISCARD zoxqm_status _zoxqmHandler_EncodeBool(zoxqm_u8** cursor, zoxqm_u32 avail,
                                                      const zoxqmMsgField* f);
ZOXQM_NODISCARD zoxqm_status _zoxqmHandler_EncodeIPData(zoxqm_u8** cursor, zoxqm_u32 avail,
                                                        const zoxqmMsgField* f);
ZOXQM_NODISCARD zoxqm_status _zoxqmHandler_EncodeInt(zoxqm_u8** cursor, zoxqm_u32 avail,
                                                     const zoxqmMsgField* f);
ZOXQM_NODISCARD zoxqm_status _zoxqmHandler_EncodeReal(zoxqm_u8** cursor, zoxqm_u32 avail,
                                                      const zoxqmMsgField* f);
ZOXQM_NODISCARD zoxqm_status _zoxqmHandler_EncodeNone(zoxqm_u8** cursor, zoxqm_u32 avail,
                                                      const zoxqmMsgField* f);
ZOXQM_NODISCARD zoxqm_status _zoxqmHandler_EncodeArray(zoxqm_u8** cursor, zoxqm_u32 avail,
                                                       const zoxqmMsgField* f);
ZOXQM_NODISCARD zoxqm_status _zoxqmHandler_EncodeXml(zoxqm_u8** cursor, zoxqm_u32 avail,
                                                     const zoxqmMsgField* f);
ZOXQM_NODISCARD zoxqm_status _zoxqmHandler_EncodeStringArray(zoxqm_u8** cursor, zoxqm_u32 avail,
                                                             const zoxqmMsgField* f);
ZOXQM_NODISCARD zoxqm_status _zoxqmHandler_EncodeMsgArray(zoxqm_u8** cursor, zoxqm_u32 avail,
                                                          const zoxqmMsgField* f);

// Built-in decoders: (cursor at the size byte, field, what the value holds).
ZOXQM_NODISCARD zoxqm_status _zoxqmHandler_DecodeMsg(const zoxqm_u8** cursor, zoxqmMsgField* f,
                                                     zoxqmMsgDataType* dt);
ZOXQM_NODISCARD zoxqm_status _zoxqmHandler_DecodeSubject(const zoxqm_u8** cursor, zoxqmMsgField* f,
                                                         zoxqmMsgDataType* dt);
ZOXQM_NODISCARD zoxqm_status _zoxqmHandler_DecodeDateTime(const zoxqm_u8** cursor, zoxqmMsgField* f,
                                                          zoxqmMsgDataType* dt);
ZOXQM_NODISCARD zoxqm_status _zoxqmHandler_DecodeBytes(const zoxqm_u8** cursor, zoxqmMsgField* f,
                                                       zoxqmMsgDataType* dt);
ZOXQM_NODISCARD zoxqm_status _zoxqmHandler_DecodeBool(const zoxqm_u8** cursor, zoxqmMsgField* f,
                                                      zoxqmMsgDataType* dt);
ZOXQM_NODISCARD zoxqm_status _zoxqmHandler_DecodeIPData(const zoxqm_u8** cursor, zoxqmMsgField* f,
                                                        zoxqmMsgDataType* dt);
ZOXQM_NODISCARD zoxqm_status _zoxqmHandler_DecodeInt(const zoxqm_u8** cursor, zoxqmMsgField* f,
                                                     zoxqmMsgDataType* dt);
ZOXQM_NODISCARD zoxqm_status _zoxqmHandler_DecodeUInt(const zoxqm_u8** cursor, zoxqmMsgField* f,
                                                      zoxqmMsgDataType* dt);
ZOXQM_NODISCARD zoxqm_status _zoxqmHandler_DecodeReal(const zoxqm_u8** cursor, zoxqmMsgField* f,
                                                      zoxqmMsgDataType* dt);
ZOXQM_NODISCARD zoxqm_status _zoxqmHandler_DecodeNone(const zoxqm_u8** cursor, zoxqmMsgField* f,
                                                      zoxqmMsgDataType* dt);
ZOXQM_NODISCARD zoxqm_status _zoxqmHandler_DecodeByteArray(const zoxqm_u8** cursor,
                                                           zoxqmMsgField* f, zoxqmMsgDataType* dt);
ZOXQM_NODISCARD zoxqm_status _zoxqmHandler_DecodeArray(const zoxqm_u8** cursor, zoxqmMsgField* f,
                                                       zoxqmMsgDataType* dt);
ZOXQM_NODISCARD zoxqm_status _zoxqmHandler_DecodeXml(const zoxqm_u8** cursor, zoxqmMsgField* f,
                                                     zoxqmMsgDataType* dt);
ZOXQM_NODISCARD zoxqm_status _zoxqmHandler_DecodeStringArray(const zoxqm_u8** cursor,
                                                             zoxqmMsgField* f,
                                                             zoxqmMsgDataType* dt);
ZOXQM_NODISCARD zoxqm_status _zoxqmHandler_DecodeMsgArray(const zoxqm_u8** cursor, zoxqmMsgField* f,
                                                          zoxqmMsgDataType* dt);

// The type byte that a decoder of the given type byte reads, resolved by the
// size byte for the wire types (INT of size 4 is I32, IPDATA of size 2 is
// IPPORT16); other types come back unchanged, unknown sizes too.
zoxqm_u8 _zoxqmHandler_ResolveType(zoxqm_u8 type, zoxqm_u8 size_byte);

// Width in bytes of one element of a numeric array type or of a scalar
// type; 0 for any other type.
zoxqm_u32 _zoxqmHandler_ElementWidth(zoxqm_u8 type);

#ifdef __cplusplus
}
#endif
