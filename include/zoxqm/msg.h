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
  zoxqmMsgData_Primitive = 0,     /* inside the field record */
  zoxqmMsgData_MallocBlock = 1,   /* a zoxqmMsgData_Malloc allocation */
  zoxqmMsgData_SubMessage = 2,    /* a message the parent must keep */
  zoxqmMsgData_WireReference = 3  /* points into the message's bytes */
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
typedef zoxqm_status (*zoxqmMsgData_Encoder)(zoxqm_u8** cursor,
                                             zoxqm_u32 mem_available,
                                             const zoxqmMsgField* field);
typedef zoxqm_status (*zoxqmMsgData_Decoder)(const zoxqm_u8** cursor,
                                             zoxqmMsgField* field,
                                             zoxqmMsgDataType* dataType);
typedef zoxqm_status (*zoxqmMsgData_Converter)(zoxqmMsgField* field,
                                               zoxqm_u8 new_type,
                                               zoxqmMsgDataType* dataType);

/* --- Codec registration (types 128 to 255; meant for start-up) ----------- */

/* Stores the three functions (NULL ones too) in the slots of type.
 * ZOXQM_RESERVED_HANDLER for a type below 128. */
zoxqm_status zoxqmMsg_SetHandlers(zoxqm_u32 type, zoxqmMsgData_Encoder encoder,
                                  zoxqmMsgData_Decoder decoder,
                                  zoxqmMsgData_Converter converter);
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
zoxqm_status zoxqmMsgData_CopyBytes(zoxqm_u8** cursor, const void* src,
                                    zoxqm_u32 len);
/* Reads a size encoding, gives a pointer to the data and its length and
 * advances past the data. ZOXQM_INVALID_ARG for NULL arguments,
 * ZOXQM_INVALID_SIZE for an invalid size encoding. */
zoxqm_status zoxqmMsgData_GetBytes(const zoxqm_u8** cursor,
                                   const zoxqm_u8** src, zoxqm_u32* len);

/* --- Creating and copying ------------------------------------------------- */

/* An empty message (the 8 bytes 00 00 00 08 99 55 EE AA) in a buffer of 64
 * bytes. The caller owns it. */
zoxqm_status zoxqmMsg_Create(zoxqmMsg* msg);
/* The same in a buffer of initialSize bytes (at least 32). */
zoxqm_status zoxqmMsg_CreateEx(zoxqmMsg* msg, zoxqm_u32 initialSize);
/* Create and CreateEx, passing the caller's source position on to the
 * message pool's bookkeeping. ZOXQM_INVALID_ARG for a NULL msg. */
zoxqm_status zoxqmMsg_CreateReal(zoxqmMsg* msg, const char* file, int line);
zoxqm_status zoxqmMsg_CreateExReal(zoxqmMsg* msg, zoxqm_u32 initialSize,
                                   const char* file, int line);
/* A new message holding a copy of the wire bytes at bytes; the length word
 * says how many. ZOXQM_INVALID_MSG for NULL bytes or a wrong magic,
 * ZOXQM_CORRUPT_MSG for a length word below 8. The fields are checked when
 * they are first needed (ZOXQM_CORRUPT_MSG then). */
zoxqm_status zoxqmMsg_CreateFromBytes(zoxqmMsg* msg, const void* bytes);
zoxqm_status zoxqmMsg_CreateFromBytesReal(zoxqmMsg* msg, const void* bytes,
                                          const char* file, int line);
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

#ifdef __cplusplus
}
#endif

#endif /* ZOXQM_MSG_H */
