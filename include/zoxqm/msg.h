/*
 * Self-describing messages: the message handle, field records, field type
 * codes, the codec tables and the calls that create, copy, export and free
 * messages.
 *
 * Conventions
 * - A zoxqmMsg is a handle to a reference-counted record. Whoever creates a
 *   message (Create, CreateEx, CreateFromBytes, CreateCopy) owns one
 *   reference and gives it back with zoxqmMsg_Destroy.
 * - A message delivered to a listener callback belongs to the library for the
 *   duration of the callback: zoxqmMsg_Destroy is refused (ZOXQM_NOT_PERMITTED)
 *   unless the callback first takes it over with zoxqmMsg_Detach.
 * - Values read out of a message (strings, arrays, sub-messages, byte
 *   pointers) belong to the message. They stay valid until the message is
 *   destroyed or until zoxqmMsg_ClearReferences pops a mark set with
 *   zoxqmMsg_MarkReferences before they were taken. Changing a message does
 *   not invalidate them: a shared or referenced buffer is copied first.
 * - A message is used by one thread at a time; nothing here blocks and
 *   nothing runs callbacks.
 * - Every call returns a zoxqm_status: ZOXQM_INVALID_MSG for a NULL or
 *   destroyed handle, ZOXQM_INVALID_ARG for a NULL out-argument,
 *   ZOXQM_NO_MEMORY when memory runs out (the message is left as it was) and
 *   ZOXQM_CORRUPT_MSG for bytes that do not form a valid message.
 * - Multi-byte integers on the wire are big-endian; zoxqm_ipport16 and
 *   zoxqm_ipaddr32 values are held in network byte order, every other number
 *   in host order.
 * - Fields are found by identifier first (when opt_identifier is not 0 and
 *   some field carries it), then by name (the first in wire order; a NULL
 *   name finds the first nameless field). Texts handed out by the subject,
 *   text-form and string calls belong to the message like every other value.
 */
#ifndef ZOXQM_MSG_H
#define ZOXQM_MSG_H

#include <stddef.h>

#include "zoxqm/status.h"
#include "zoxqm/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The u32 handle of library objects (events, queues, transports ...). */
typedef zoxqm_u32 zoxqmId;

/* A message: a handle to the library's message record. */
typedef struct __zoxqmMsg* zoxqmMsg;

/* A point in time: seconds since 1970-01-01 00:00:00 UTC and nanoseconds.
 * The wire keeps microseconds and seconds in -2^39 .. 2^39 - 1. */
typedef struct zoxqmMsgDateTime {
  zoxqm_i64 sec;
  zoxqm_u32 nsec;
} zoxqmMsgDateTime;

/* The value of a field, by type. Pointers handed out by the library point
 * into storage that the message owns. */
typedef union zoxqmLocalData {
  zoxqmMsg msg;
  const char* str;
  const void* buf;
  const void* array;
  zoxqm_bool boolean;
  zoxqm_i8 i8;
  zoxqm_u8 u8;
  zoxqm_i16 i16;
  zoxqm_u16 u16;
  zoxqm_i32 i32;
  zoxqm_u32 u32;
  zoxqm_i64 i64;
  zoxqm_u64 u64;
  zoxqm_f32 f32;
  zoxqm_f64 f64;
  zoxqm_ipport16 ipport16;
  zoxqm_ipaddr32 ipaddr32;
  zoxqmMsgDateTime date;
} zoxqmLocalData;

/* A field as it passes in and out of a message.
 * name:  NULL for a nameless field; at most 126 characters.
 * size:  bytes of the value; for arrays the size of one element.
 * count: number of elements, 1 for single values.
 * id:    field identifier, 0 for none (a field with an identifier needs a
 *        name). */
typedef struct zoxqmMsgField {
  const char* name;
  zoxqm_u32 size;
  zoxqm_u32 count;
  zoxqmLocalData data;
  zoxqm_u16 id;
  zoxqm_u8 type;
} zoxqmMsgField;

/* Field type codes. Codes 10 to 13 are the wire forms of the scalars; a
 * field read back reports its exact type (INT of size 4 reads as I32).
 * Codes 128 to 255 are free for application types (zoxqmMsg_SetHandlers). */
#define ZOXQMMSG_TYPE_BADDATA 0
#define ZOXQMMSG_TYPE_MSG 1
#define ZOXQMMSG_TYPE_SUBJECT 2
#define ZOXQMMSG_TYPE_DATETIME 3
#define ZOXQMMSG_TYPE_OPAQUE 7
#define ZOXQMMSG_TYPE_STRING 8
#define ZOXQMMSG_TYPE_BOOL 9
#define ZOXQMMSG_TYPE_IPDATA 10
#define ZOXQMMSG_TYPE_INT 11
#define ZOXQMMSG_TYPE_UINT 12
#define ZOXQMMSG_TYPE_REAL 13
#define ZOXQMMSG_TYPE_I8 14
#define ZOXQMMSG_TYPE_U8 15
#define ZOXQMMSG_TYPE_I16 16
#define ZOXQMMSG_TYPE_U16 17
#define ZOXQMMSG_TYPE_I32 18
#define ZOXQMMSG_TYPE_U32 19
#define ZOXQMMSG_TYPE_I64 20
#define ZOXQMMSG_TYPE_U64 21
#define ZOXQMMSG_TYPE_NONE 22
#define ZOXQMMSG_TYPE_F32 24
#define ZOXQMMSG_TYPE_F64 25
#define ZOXQMMSG_TYPE_IPPORT16 26
#define ZOXQMMSG_TYPE_IPADDR32 27
#define ZOXQMMSG_TYPE_I8ARRAY 34
#define ZOXQMMSG_TYPE_U8ARRAY 35
#define ZOXQMMSG_TYPE_I16ARRAY 36
#define ZOXQMMSG_TYPE_U16ARRAY 37
#define ZOXQMMSG_TYPE_I32ARRAY 38
#define ZOXQMMSG_TYPE_U32ARRAY 39
#define ZOXQMMSG_TYPE_I64ARRAY 40
#define ZOXQMMSG_TYPE_U64ARRAY 41
#define ZOXQMMSG_TYPE_F32ARRAY 44
#define ZOXQMMSG_TYPE_F64ARRAY 45
#define ZOXQMMSG_TYPE_XML 47
#define ZOXQMMSG_TYPE_STRINGARRAY 48
#define ZOXQMMSG_TYPE_MSGARRAY 49
#define ZOXQMMSG_TYPE_USER_FIRST 128

/* Longest field name in characters (127 bytes with its NUL). */
#define ZOXQMMSG_MAX_NAME_CHARS 126

/* What a decoded or converted value holds, so that the message can keep it
 * alive for as long as the value is in use. */
typedef enum ZOXQM_ENUM_BASE {
  zoxqmMsgData_Primitive = 0,    /* inside the field record */
  zoxqmMsgData_MallocBlock = 1,  /* a zoxqmMsgData_Malloc allocation */
  zoxqmMsgData_SubMessage = 2,   /* a message the parent must keep */
  zoxqmMsgData_WireReference = 3 /* points into the message's bytes */
} zoxqmMsgDataType;

/* Codec functions, kept in three process-wide tables of 256 slots.
 *
 * Encoder: *cursor is the byte after the field's type byte; write the size
 * encoding and the data, advance *cursor past them. The encoder may rewrite
 * the type byte at (*cursor)[-1] with a wire type. mem_available bytes may be
 * written; too little room gives ZOXQM_NO_MEMORY, after which the caller
 * grows the message and calls again at the same position.
 *
 * Decoder: *cursor is the field's size byte, and the message has already
 * checked that the size encoding and the data it announces lie inside the
 * message; a decoder reads nothing beyond them. Fill size, count and data of
 * field (and type where a wire type resolves to an exact one) and report in
 * *dataType (initially zoxqmMsgData_Primitive) what the value holds.
 *
 * Converter: turn the value in field into new_type in place, setting type,
 * size, count and data; ZOXQM_CONVERSION_FAILED for an unsupported target. */
typedef zoxqm_status (*zoxqmMsgData_Encoder)(zoxqm_u8** cursor, zoxqm_u32 mem_available,
                                             const zoxqmMsgField* field);
typedef zoxqm_status (*zoxqmMsgData_Decoder)(const zoxqm_u8** cursor, zoxqmMsgField* field,
                                             zoxqmMsgDataType* dataType);
typedef zoxqm_status (*zoxqmMsgData_Converter)(zoxqmMsgField* field, zoxqm_u8 new_type,
                                               zoxqmMsgDataType* dataType);

/* --- Codec registration (types 128 to 255; meant for start-up) ----------- */

/* Stores the three functions (NULL ones too) in the slots of type.
 * ZOXQM_RESERVED_HANDLER for a type below 128. */
zoxqm_status zoxqmMsg_SetHandlers(zoxqm_u32 type, zoxqmMsgData_Encoder encoder,
                                  zoxqmMsgData_Decoder decoder, zoxqmMsgData_Converter converter);
/* Makes type behave exactly like OPAQUE while keeping its own type code on
 * the wire. ZOXQM_RESERVED_HANDLER for a type below 128. */
zoxqm_status zoxqmMsg_SetOpaqueHandlers(zoxqm_u32 type);

/* --- Helpers for codecs ---------------------------------------------------- */

/* An allocation that a message frees when it drops a zoxqmMsgData_MallocBlock
 * value; NULL when memory runs out. */
void* zoxqmMsgData_Malloc(size_t size);
/* Bytes that a value of content_size takes with its size encoding:
 * content_size + 1 below 120, + 3 below 30000, else + 5. */
zoxqm_u32 zoxqmMsgData_ByteSize(zoxqm_u32 content_size);
/* Writes the size encoding of size at *cursor and advances it.
 * ZOXQM_INVALID_ARG for a NULL cursor. */
zoxqm_status zoxqmMsgData_SetSize(zoxqm_u8** cursor, zoxqm_u32 size);
/* Reads a size encoding at *cursor and advances past it. ZOXQM_INVALID_ARG
 * for NULL arguments; ZOXQM_INVALID_SIZE for a first byte of 120 or above
 * 122, or a two- or four-byte form too small to count its own bytes. */
zoxqm_status zoxqmMsgData_GetSize(const zoxqm_u8** cursor, zoxqm_u32* data_size);
/* Writes the size encoding of len and len bytes from src; advances.
 * ZOXQM_INVALID_ARG for a NULL cursor or src. */
zoxqm_status zoxqmMsgData_CopyBytes(zoxqm_u8** cursor, const void* src, zoxqm_u32 len);
/* Reads a size encoding, gives a pointer to the data and its length and
 * advances past the data. ZOXQM_INVALID_ARG for NULL arguments,
 * ZOXQM_INVALID_SIZE for an invalid size encoding. */
zoxqm_status zoxqmMsgData_GetBytes(const zoxqm_u8** cursor, const zoxqm_u8** src, zoxqm_u32* len);

/* --- Creating and copying ------------------------------------------------- */

/* An empty message (the 8 bytes 00 00 00 08 99 55 EE AA) in a buffer of 64
 * bytes. The caller owns it. */
zoxqm_status zoxqmMsg_Create(zoxqmMsg* msg);
/* The same in a buffer of initialSize bytes (at least 32). */
zoxqm_status zoxqmMsg_CreateEx(zoxqmMsg* msg, zoxqm_u32 initialSize);
/* Create and CreateEx, passing the caller's source position on to the
 * message pool's bookkeeping. ZOXQM_INVALID_ARG for a NULL msg. */
zoxqm_status zoxqmMsg_CreateReal(zoxqmMsg* msg, const char* file, int line);
zoxqm_status zoxqmMsg_CreateExReal(zoxqmMsg* msg, zoxqm_u32 initialSize, const char* file,
                                   int line);
/* A new message holding a copy of the wire bytes at bytes; the length word
 * says how many. ZOXQM_INVALID_MSG for NULL bytes or a wrong magic,
 * ZOXQM_CORRUPT_MSG for a length word below 8. The fields are checked when
 * they are first needed (ZOXQM_CORRUPT_MSG then). */
zoxqm_status zoxqmMsg_CreateFromBytes(zoxqmMsg* msg, const void* bytes);
zoxqm_status zoxqmMsg_CreateFromBytesReal(zoxqmMsg* msg, const void* bytes, const char* file,
                                          int line);
/* An independent copy of the data part of msg, without any envelope. */
zoxqm_status zoxqmMsg_CreateCopy(zoxqmMsg msg, zoxqmMsg* copy);

/* --- Lifetime ---------------------------------------------------------- */

/* Gives back the caller's reference; the handle is dead afterwards.
 * ZOXQM_NOT_PERMITTED for a message the library owns (inside a delivery
 * callback, or a sub-message or array element of another message). */
zoxqm_status zoxqmMsg_Destroy(zoxqmMsg msg);
/* Takes over a message delivered to a callback: the caller then owns a
 * reference and must destroy it. ZOXQM_NOT_PERMITTED when the message is
 * already the caller's. */
zoxqm_status zoxqmMsg_Detach(zoxqmMsg msg);

/* --- Size, bytes ---------------------------------------------------------- */

/* Grows (or, negative, shrinks) the allocation by additional bytes.
 * ZOXQM_INVALID_ARG when shrinking would cut into the bytes in use. */
zoxqm_status zoxqmMsg_Expand(zoxqmMsg msg, zoxqm_i32 additional);
/* The length in bytes of the message (its data part). */
zoxqm_status zoxqmMsg_GetByteSize(zoxqmMsg msg, zoxqm_u32* size);
/* The number of fields. */
zoxqm_status zoxqmMsg_GetNumFields(zoxqmMsg msg, zoxqm_u32* count);
/* A pointer to the message's wire bytes (its data part); valid until the
 * message changes. */
zoxqm_status zoxqmMsg_GetAsBytes(zoxqmMsg msg, const void** bytes);
/* Copies the wire bytes into buffer. ZOXQM_INSUFFICIENT_BUFFER when size is
 * below the message's length. */
zoxqm_status zoxqmMsg_GetAsBytesCopy(zoxqmMsg msg, void* buffer, zoxqm_u32 size);
/* The whole wire bytes, envelope included. */
zoxqm_status zoxqmMsg_GetAsEnvelopeBytes(zoxqmMsg msg, const void** bytes);
/* Empties the message for reuse and frees every value it handed out. */
zoxqm_status zoxqmMsg_Reset(zoxqmMsg msg);
/* The listener event that delivered the message; ZOXQM_INVALID_MSG when
 * there is none. */
zoxqm_status zoxqmMsg_GetEvent(zoxqmMsg msg, zoxqmId* event);
/* That listener's closure; ZOXQM_INVALID_MSG when it is NULL. */
zoxqm_status zoxqmMsg_GetClosure(zoxqmMsg msg, void** closure);

/* --- Storage handed out ------------------------------------------------ */

/* Pushes a mark holding what the message has handed out so far. */
zoxqm_status zoxqmMsg_MarkReferences(zoxqmMsg msg);
/* Pops the latest mark and frees every value handed out since it.
 * ZOXQM_INVALID_MSG when no mark was ever set, ZOXQM_NOT_PERMITTED when the
 * mark stack is empty. */
zoxqm_status zoxqmMsg_ClearReferences(zoxqmMsg msg);

/* --- Field access ----------------------------------------------------------
 *
 * Checks run in a fixed order and the first failing one gives the status:
 * the message (ZOXQM_INVALID_MSG), the field record (ZOXQM_INVALID_FIELD for
 * NULL), the field index (ZOXQM_CORRUPT_MSG), then the record's contents:
 * a type without encoder (ZOXQM_INVALID_TYPE), an identifier without a name
 * (ZOXQM_NOT_PERMITTED), a name over 126 characters (ZOXQM_INVALID_NAME),
 * count 0 (ZOXQM_INVALID_COUNT), a missing value (ZOXQM_INVALID_ARG), size 0
 * where it cannot be computed (ZOXQM_INVALID_SIZE); then a message nested in
 * itself (ZOXQM_NOT_PERMITTED) and an identifier already in use
 * (ZOXQM_ID_IN_USE). Lookups give ZOXQM_NOT_FOUND, and ZOXQM_ID_CONFLICT when
 * the field found by name carries another identifier than the one asked for.
 */

/* Appends a field. Size 0 is computed for MSG, STRING, STRINGARRAY and
 * MSGARRAY; OPAQUE and NONE may have size 0. */
zoxqm_status zoxqmMsg_AddField(zoxqmMsg message, const zoxqmMsgField* field);
/* Rewrites the field found by identifier or name in place (it keeps its
 * name, identifier and position), or adds it when there is none.
 * ZOXQM_INVALID_TYPE when the field found has another type. */
zoxqm_status zoxqmMsg_UpdateField(zoxqmMsg message, const zoxqmMsgField* field);
/* Removes the field found by lookup. */
zoxqm_status zoxqmMsg_RemoveFieldEx(zoxqmMsg message, const char* field_name, zoxqm_u16 opt_id);
/* Removes the instance-th field of that name (1 = first in wire order; a
 * NULL name counts the nameless fields). ZOXQM_INVALID_ARG for instance 0. */
zoxqm_status zoxqmMsg_RemoveFieldInstance(zoxqmMsg message, const char* field_name,
                                          zoxqm_u32 instance);
/* Fills *field with the field found by lookup, name included. */
zoxqm_status zoxqmMsg_GetFieldEx(zoxqmMsg message, const char* field_name, zoxqmMsgField* field,
                                 zoxqm_u16 opt_id);
/* The instance-th field of that name; ZOXQM_INVALID_INSTANCE for 0. */
zoxqm_status zoxqmMsg_GetFieldInstance(zoxqmMsg message, const char* field_name,
                                       zoxqmMsgField* field, zoxqm_u32 instance);
/* The field at position idx (0-based, wire order); ZOXQM_NOT_FOUND beyond
 * the last. */
zoxqm_status zoxqmMsg_GetFieldByIndex(zoxqmMsg message, zoxqmMsgField* field, zoxqm_u32 idx);

/* --- Typed field access ------------------------------------------------------
 *
 * zoxqmMsg_Add<T>Ex and zoxqmMsg_Update<T>Ex fill a field record and call
 * AddField or UpdateField. zoxqmMsg_Get<T>Ex look the field up (without its
 * name) and convert another type found through that type's converter
 * (ZOXQM_CONVERSION_FAILED when it has none or the target is not supported).
 * Pointers handed out belong to the message; I8ARRAY and U8ARRAY elements
 * point into its bytes, the wider arrays are decoded copies.
 *
 * Scalars, T = I8 U8 I16 U16 I32 U32 I64 U64 F32 F64 Bool IPPort16 IPAddr32:
 *   Add<T>Ex / Update<T>Ex (message, field_name, value, opt_identifier)
 *   Get<T>Ex (message, field_name, value_addr, opt_identifier)
 * Numeric arrays, T = I8Array ... U64Array F32Array F64Array:
 *   Add<T>Ex / Update<T>Ex (message, field_name, value, num_elements, opt_identifier)
 *   Get<T>Ex (message, field_name, ptr_addr, num_elements_addr, opt_identifier)
 */
/* Two entries a line: clang-format cannot keep this table stable. */
// clang-format off
#define ZOXQMMSG_SCALAR_TYPES_(X)                                                  \
  X(I8, zoxqm_i8, ZOXQMMSG_TYPE_I8) X(U8, zoxqm_u8, ZOXQMMSG_TYPE_U8)               \
  X(I16, zoxqm_i16, ZOXQMMSG_TYPE_I16) X(U16, zoxqm_u16, ZOXQMMSG_TYPE_U16)         \
  X(I32, zoxqm_i32, ZOXQMMSG_TYPE_I32) X(U32, zoxqm_u32, ZOXQMMSG_TYPE_U32)         \
  X(I64, zoxqm_i64, ZOXQMMSG_TYPE_I64) X(U64, zoxqm_u64, ZOXQMMSG_TYPE_U64)         \
  X(F32, zoxqm_f32, ZOXQMMSG_TYPE_F32) X(F64, zoxqm_f64, ZOXQMMSG_TYPE_F64)         \
  X(Bool, zoxqm_bool, ZOXQMMSG_TYPE_BOOL)                                          \
  X(IPPort16, zoxqm_ipport16, ZOXQMMSG_TYPE_IPPORT16)                              \
  X(IPAddr32, zoxqm_ipaddr32, ZOXQMMSG_TYPE_IPADDR32)
// clang-format on
#define ZOXQMMSG_ARRAY_TYPES_(X)                 \
  X(I8Array, zoxqm_i8, ZOXQMMSG_TYPE_I8ARRAY)    \
  X(U8Array, zoxqm_u8, ZOXQMMSG_TYPE_U8ARRAY)    \
  X(I16Array, zoxqm_i16, ZOXQMMSG_TYPE_I16ARRAY) \
  X(U16Array, zoxqm_u16, ZOXQMMSG_TYPE_U16ARRAY) \
  X(I32Array, zoxqm_i32, ZOXQMMSG_TYPE_I32ARRAY) \
  X(U32Array, zoxqm_u32, ZOXQMMSG_TYPE_U32ARRAY) \
  X(I64Array, zoxqm_i64, ZOXQMMSG_TYPE_I64ARRAY) \
  X(U64Array, zoxqm_u64, ZOXQMMSG_TYPE_U64ARRAY) \
  X(F32Array, zoxqm_f32, ZOXQMMSG_TYPE_F32ARRAY) \
  X(F64Array, zoxqm_f64, ZOXQMMSG_TYPE_F64ARRAY)

#define ZOXQMMSG_DECLARE_SCALAR_(T, C, CODE)                                                \
  zoxqm_status zoxqmMsg_Add##T##Ex(zoxqmMsg message, const char* field_name, C value,       \
                                   zoxqm_u16 opt_identifier);                               \
  zoxqm_status zoxqmMsg_Update##T##Ex(zoxqmMsg message, const char* field_name, C value,    \
                                      zoxqm_u16 opt_identifier);                            \
  zoxqm_status zoxqmMsg_Get##T##Ex(zoxqmMsg message, const char* field_name, C* value_addr, \
                                   zoxqm_u16 opt_identifier);
#define ZOXQMMSG_DECLARE_ARRAY_(T, C, CODE)                                                      \
  zoxqm_status zoxqmMsg_Add##T##Ex(zoxqmMsg message, const char* field_name, const C* value,     \
                                   zoxqm_u32 num_elements, zoxqm_u16 opt_identifier);            \
  zoxqm_status zoxqmMsg_Update##T##Ex(zoxqmMsg message, const char* field_name, const C* value,  \
                                      zoxqm_u32 num_elements, zoxqm_u16 opt_identifier);         \
  zoxqm_status zoxqmMsg_Get##T##Ex(zoxqmMsg message, const char* field_name, const C** ptr_addr, \
                                   zoxqm_u32* num_elements_addr, zoxqm_u16 opt_identifier);
ZOXQMMSG_SCALAR_TYPES_(ZOXQMMSG_DECLARE_SCALAR_)
ZOXQMMSG_ARRAY_TYPES_(ZOXQMMSG_DECLARE_ARRAY_)

/* DATETIME: value points to the date-time (ZOXQM_INVALID_ARG for NULL). */
zoxqm_status zoxqmMsg_AddDateTimeEx(zoxqmMsg message, const char* field_name,
                                    const zoxqmMsgDateTime* value, zoxqm_u16 opt_identifier);
zoxqm_status zoxqmMsg_UpdateDateTimeEx(zoxqmMsg message, const char* field_name,
                                       const zoxqmMsgDateTime* value, zoxqm_u16 opt_identifier);
zoxqm_status zoxqmMsg_GetDateTimeEx(zoxqmMsg message, const char* field_name,
                                    zoxqmMsgDateTime* value_addr, zoxqm_u16 opt_identifier);
/* STRING: the text and its NUL. Get gives NULL (and ZOXQM_OK) for an empty
 * STRING; a stored text without its NUL comes back as a terminated copy;
 * other types are converted to text. */
zoxqm_status zoxqmMsg_AddStringEx(zoxqmMsg message, const char* field_name, const char* value,
                                  zoxqm_u16 opt_identifier);
zoxqm_status zoxqmMsg_UpdateStringEx(zoxqmMsg message, const char* field_name, const char* value,
                                     zoxqm_u16 opt_identifier);
zoxqm_status zoxqmMsg_GetStringEx(zoxqmMsg message, const char* field_name, const char** value_addr,
                                  zoxqm_u16 opt_identifier);
/* OPAQUE and XML: size bytes at value (an XML document is stored
 * compressed; size 0 gives ZOXQM_INVALID_SIZE for XML). */
zoxqm_status zoxqmMsg_AddOpaqueEx(zoxqmMsg message, const char* field_name, const void* value,
                                  zoxqm_u32 size, zoxqm_u16 opt_identifier);
zoxqm_status zoxqmMsg_UpdateOpaqueEx(zoxqmMsg message, const char* field_name, const void* value,
                                     zoxqm_u32 size, zoxqm_u16 opt_identifier);
zoxqm_status zoxqmMsg_GetOpaqueEx(zoxqmMsg message, const char* field_name, const void** ptr_addr,
                                  zoxqm_u32* size_addr, zoxqm_u16 opt_identifier);
zoxqm_status zoxqmMsg_AddXmlEx(zoxqmMsg message, const char* field_name, const void* value,
                               zoxqm_u32 size, zoxqm_u16 opt_identifier);
zoxqm_status zoxqmMsg_UpdateXmlEx(zoxqmMsg message, const char* field_name, const void* value,
                                  zoxqm_u32 size, zoxqm_u16 opt_identifier);
zoxqm_status zoxqmMsg_GetXmlEx(zoxqmMsg message, const char* field_name, const void** ptr_addr,
                               zoxqm_u32* size_addr, zoxqm_u16 opt_identifier);
/* SUBJECT: value is a wire-form subject (its first two bytes are its
 * length). The StringAsSubject forms take dotted text ("a.b.c") and turn it
 * into the wire form (ZOXQM_INVALID_SUBJECT when it is not a subject). */
zoxqm_status zoxqmMsg_AddSubjectEx(zoxqmMsg message, const char* field_name, const zoxqm_u8* value,
                                   zoxqm_u16 opt_identifier);
zoxqm_status zoxqmMsg_UpdateSubjectEx(zoxqmMsg message, const char* field_name,
                                      const zoxqm_u8* value, zoxqm_u16 opt_identifier);
zoxqm_status zoxqmMsg_GetSubjectEx(zoxqmMsg message, const char* field_name,
                                   const zoxqm_u8** value_addr, zoxqm_u16 opt_identifier);
zoxqm_status zoxqmMsg_AddStringAsSubjectEx(zoxqmMsg message, const char* field_name,
                                           const char* value, zoxqm_u16 opt_identifier);
zoxqm_status zoxqmMsg_UpdateStringAsSubjectEx(zoxqmMsg message, const char* field_name,
                                              const char* value, zoxqm_u16 opt_identifier);
/* MSG: the nested message's bytes are copied in. Get gives a sub-message
 * that belongs to the message and cannot be destroyed. A message cannot be
 * nested in itself (ZOXQM_NOT_PERMITTED). */
zoxqm_status zoxqmMsg_AddMsgEx(zoxqmMsg message, const char* field_name, zoxqmMsg value,
                               zoxqm_u16 opt_identifier);
zoxqm_status zoxqmMsg_UpdateMsgEx(zoxqmMsg message, const char* field_name, zoxqmMsg value,
                                  zoxqm_u16 opt_identifier);
zoxqm_status zoxqmMsg_GetMsgEx(zoxqmMsg message, const char* field_name, zoxqmMsg* value_addr,
                               zoxqm_u16 opt_identifier);
/* STRINGARRAY and MSGARRAY: num_elements strings or messages (none may be
 * NULL). Get refuses another type with ZOXQM_INVALID_ARG. */
zoxqm_status zoxqmMsg_AddStringArrayEx(zoxqmMsg message, const char* field_name, const char** value,
                                       zoxqm_u32 num_elements, zoxqm_u16 opt_identifier);
zoxqm_status zoxqmMsg_UpdateStringArrayEx(zoxqmMsg message, const char* field_name,
                                          const char** value, zoxqm_u32 num_elements,
                                          zoxqm_u16 opt_identifier);
zoxqm_status zoxqmMsg_GetStringArrayEx(zoxqmMsg message, const char* field_name,
                                       const char*** ptr_addr, zoxqm_u32* num_elements_addr,
                                       zoxqm_u16 opt_identifier);
zoxqm_status zoxqmMsg_AddMsgArrayEx(zoxqmMsg message, const char* field_name, const zoxqmMsg* value,
                                    zoxqm_u32 num_elements, zoxqm_u16 opt_identifier);
zoxqm_status zoxqmMsg_UpdateMsgArrayEx(zoxqmMsg message, const char* field_name,
                                       const zoxqmMsg* value, zoxqm_u32 num_elements,
                                       zoxqm_u16 opt_identifier);
zoxqm_status zoxqmMsg_GetMsgArrayEx(zoxqmMsg message, const char* field_name,
                                    const zoxqmMsg** ptr_addr, zoxqm_u32* num_elements_addr,
                                    zoxqm_u16 opt_identifier);
/* NONE: a field without a value. */
zoxqm_status zoxqmMsg_AddNoneEx(zoxqmMsg message, const char* field_name, zoxqm_u16 opt_identifier);
zoxqm_status zoxqmMsg_UpdateNoneEx(zoxqmMsg message, const char* field_name,
                                   zoxqm_u16 opt_identifier);
zoxqm_status zoxqmMsg_GetNoneEx(zoxqmMsg message, const char* field_name, zoxqm_u16 opt_identifier);

/* --- Envelope: subjects and whole messages ------------------------------------
 *
 * Between a program and its daemon a message travels inside an envelope
 * that carries its send and reply subjects. The calls here add, change and
 * read them; the message's own fields and bytes (GetAsBytes, GetByteSize)
 * stay those of the data message.
 */

/* Sets the send subject (dotted text, at most 200 bytes of wire form, 255
 * when it begins "_INBOX."), or removes it for NULL. ZOXQM_INVALID_SUBJECT
 * for a text that is not a subject or too long. */
zoxqm_status zoxqmMsg_SetSendSubject(zoxqmMsg message, const char* subjectString);
/* The send subject as dotted text, owned by the message. NULL and
 * ZOXQM_NOT_FOUND when there is none. */
zoxqm_status zoxqmMsg_GetSendSubject(zoxqmMsg message, const char** subject);
/* Sets the reply subject, or removes it for NULL. ZOXQM_INVALID_SUBJECT for
 * "" or a text whose characters plus tokens exceed 200. */
zoxqm_status zoxqmMsg_SetReplySubject(zoxqmMsg message, const char* replyString);
/* The reply subject, owned by the message; NULL and ZOXQM_NOT_FOUND when
 * there is none. */
zoxqm_status zoxqmMsg_GetReplySubject(zoxqmMsg message, const char** replySubject);
/* Builds a whole message with its subjects and numFields fields in one
 * call; *msgRef is the caller's. Every field is checked before anything is
 * made; two fields with one identifier give ZOXQM_ID_IN_USE. */
zoxqm_status zoxqmMsg_Write(zoxqmMsg* msgRef, const char* sendSubject, const char* replySubject,
                            const zoxqmMsgField* fields, zoxqm_u32 numFields);
/* The same with one OPAQUE field named "" holding dataLength bytes. */
zoxqm_status zoxqmMsg_WriteOpaque(zoxqmMsg* msgRef, const char* sendSubject,
                                  const char* replySubject, const void* data, zoxqm_u32 dataLength);
/* A second handle over the message's envelope (its fields "sub", "mtype",
 * "data" ...), for looking at it; the caller destroys it. */
zoxqm_status zoxqmMsg_GetEnvelope(zoxqmMsg msg, zoxqmMsg* envelope);
/* Writes the envelope's text form and a newline to standard error. */
zoxqm_status zoxqmMsg_PrintEnvelope(zoxqmMsg msg);
/* Sets the comm id (the envelope's "cid") that the daemons use to tell
 * sources apart; the same as the internal _zoxqmMsg_SetCommId. */
zoxqm_status zoxqmMsg_SetSourcePort(zoxqmMsg message, zoxqm_u16 commId);

/* --- Text form and date-time -------------------------------------------------- */

/* The message as one line of text, e.g. {n[3]=7 NULL=true sub={x=2}}: each
 * field as name=value (name[id]= with an identifier, NULL= without a name),
 * strings in double quotes, subjects in brackets, nested messages in braces.
 * The text belongs to the message. */
zoxqm_status zoxqmMsg_ConvertToString(zoxqmMsg message, const char** string);
/* Writes the text form and a newline to standard error. */
zoxqm_status zoxqmMsg_Print(zoxqmMsg message);
/* The current time. Always ZOXQM_OK. */
zoxqm_status zoxqmMsg_GetCurrentTime(zoxqmMsgDateTime* dateTime);
/* Room for the texts of zoxqmMsg_GetCurrentTimeString. */
#define ZOXQMMSG_TIME_STRING_SIZE 64
/* Writes the current local time ("YYYY-MM-DD hh:mm:ss") into local and the
 * current UTC time in the date-time text form ("YYYY-MM-DD
 * hh:mm:ss.nnnnnnnnnZ") into gmt; each may be NULL, else holds
 * ZOXQMMSG_TIME_STRING_SIZE bytes. Always ZOXQM_OK. */
zoxqm_status zoxqmMsg_GetCurrentTimeString(char* local, char* gmt);
/* Accepted and ignored: texts are carried as bytes. Always ZOXQM_OK. */
zoxqm_status zoxqm_SetCodePages(const char* host_codepage, const char* net_codepage);

#ifdef __cplusplus
}
#endif

#endif /* ZOXQM_MSG_H */
