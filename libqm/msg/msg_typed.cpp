// The typed shorthands of field access: zoxqmMsg_Add<T>Ex, Update<T>Ex and
// Get<T>Ex for every field type. Each fills a field record and calls the
// generic operation; the scalars and numeric arrays are generated from the
// type tables in zoxqm/msg.h so that the many alike calls cannot drift apart.

#include <cstdlib>
#include <cstring>

#include "libqm/msg/handler.h"
#include "libqm/msg/msg.h"
#include "libqm/msg/wire.hpp"
#include "libqm/subject/subject.h"

namespace {

using AddFn = zoxqm_status (*)(zoxqmMsg, const zoxqmMsgField*);

// Common start for each put_* helper, the scalar macros, the date-time calls and the NONE calls.
// The caller then fills f.data with the member that suits type. Size is in bytes: the whole value
// for a single field, one element for a numeric array. The default count of 1 suits everything but
// arrays, so put_array is the one caller that passes its own.
zoxqmMsgField record(zoxqm_u8 type, const char* name, zoxqm_u16 id, zoxqm_u32 size,
                     zoxqm_u32 count = 1) {
  zoxqmMsgField f{};
  f.name = name;
  f.id = id;
  f.type = type;
  f.size = size;
  f.count = count;
  return f;
}

// What a typed get does when the field found has another type.
enum class Other { kConvert, kRefuse, kInvalidArg };

// Looks the field up without its name and brings it to type want.
zoxqm_status get_as(zoxqmMsg m, const char* name, zoxqm_u16 id, zoxqm_u8 want, Other other,
                    zoxqmMsgField& f) {
  zoxqm_status s = _zoxqmMsg_GetFieldEx(m, name, &f, id, ZOXQM_FALSE);
  // The status is tested first because f can be relied on only after a successful lookup. A field
  // that already has the wanted type leaves here untouched, so the policy in other matters only
  // when the types differ.
  if (s != ZOXQM_OK || f.type == want) return s;
  // Tested ahead of the converter table, so the string and message array gets report a wrong type
  // as INVALID_ARG, whether or not a converter exists for the type found.
  if (other == Other::kInvalidArg) return ZOXQM_INVALID_ARG;
  const zoxqmMsgData_Converter conv = _converters[f.type];
  // A refusing caller and a type with no converter give the same status. For example, asking for
  // OPAQUE when the field is XML ends here with CONVERSION_FAILED, even if XML has a converter.
  if (other == Other::kRefuse || conv == nullptr) return ZOXQM_CONVERSION_FAILED;
  zoxqmMsgDataType dt = zoxqmMsgData_Primitive;
  // The converter rewrites f in place, changing type, size and data together, and reports through
  // dt what kind of data it produced. A failure is returned as it stands, so callers may see
  // statuses other than CONVERSION_FAILED.
  if ((s = conv(&f, want, &dt)) != ZOXQM_OK) return s;
  // Must follow the conversion: this passes the converted data, with its kind, to the message, so
  // that a pointer handed out by the calling get does not depend on the local record. If it fails,
  // the get fails too and the caller receives no value.
  return _zoxqmMsg_MaintainField(m, &f, dt);
}

// Get for values that are copied out whole: the table scalars and DATETIME. T must be the C type
// that belongs to want, since sizeof(T) decides how many bytes are taken from the union and
// nothing here compares it with f.size.
template <typename T>
zoxqm_status get_scalar(zoxqmMsg m, const char* name, zoxqm_u16 id, zoxqm_u8 want, T* out) {
  // The message is checked before the output pointer, so a call with both wrong gives INVALID_MSG.
  // The other gets keep the same order.
  if (!ZOXQMMSG_VALID(m)) return ZOXQM_INVALID_MSG;
  if (out == nullptr) return ZOXQM_INVALID_ARG;
  zoxqmMsgField f;
  const zoxqm_status s = get_as(m, name, id, want, Other::kConvert, f);
  // Leaving before the copy keeps *out as the caller had it on every failure, so a default stored
  // there beforehand survives a missing or unconvertible field.
  if (s != ZOXQM_OK) return s;
  // The value sits at the start of the union whatever its type.
  std::memcpy(out, &f.data, sizeof(T));
  return ZOXQM_OK;
}

// Array gets hand out a pointer and a count (elements for the numeric
// arrays, strings or messages for the other two).
template <typename T>
zoxqm_status get_array(zoxqmMsg m, const char* name, zoxqm_u16 id, zoxqm_u8 want, Other other,
                       T* ptr, zoxqm_u32* count) {
  if (!ZOXQMMSG_VALID(m)) return ZOXQM_INVALID_MSG;
  // Both outputs are required, even from a caller that wants just the pointer or just the count.
  // They are also written together, after the last possible failure, so they can't disagree.
  if (ptr == nullptr || count == nullptr) return ZOXQM_INVALID_ARG;
  zoxqmMsgField f;
  const zoxqm_status s = get_as(m, name, id, want, other, f);
  // From here on the caller gets the field's own array pointer, with no copy made. T differs
  // between callers in where its const stands (const C*, const char**, const zoxqmMsg*), which is
  // why the const is cast away first and the result then cast to T.
  if (s != ZOXQM_OK) return s;
  *ptr = static_cast<T>(const_cast<void*>(f.data.array));
  *count = f.count;
  return ZOXQM_OK;
}

// Get for OPAQUE and XML. It hands out f.size as the length in bytes, where get_array hands out
// f.count. Conversion is refused, so the two types aren't interchangeable: an OPAQUE field can't
// be read through the XML get, nor the reverse.
zoxqm_status get_bytes(zoxqmMsg m, const char* name, zoxqm_u16 id, zoxqm_u8 want, const void** ptr,
                       zoxqm_u32* size) {
  if (!ZOXQMMSG_VALID(m)) return ZOXQM_INVALID_MSG;
  if (ptr == nullptr || size == nullptr) return ZOXQM_INVALID_ARG;
  zoxqmMsgField f;
  const zoxqm_status s = get_as(m, name, id, want, Other::kRefuse, f);
  if (s != ZOXQM_OK) return s;
  *ptr = f.data.buf;
  *size = f.size;
  return ZOXQM_OK;
}

// Checks the message before a shorthand looks at its own arguments, so the
// statuses come in the same order as from AddField and UpdateField.
zoxqm_status put(AddFn fn, zoxqmMsg m, const zoxqmMsgField& f) {
  if (!ZOXQMMSG_VALID(m)) return ZOXQM_INVALID_MSG;
  // The record is a local of the calling shorthand and is passed by address, so it lives just for
  // the duration of this call.
  return fn(m, &f);
}

// Add and Update of a nested message differ only in fn, as in the other put helpers, so the
// argument checks exist once for both.
zoxqm_status put_msg(AddFn fn, zoxqmMsg m, const char* name, zoxqmMsg value, zoxqm_u16 id) {
  if (!ZOXQMMSG_VALID(m)) return ZOXQM_INVALID_MSG;
  zoxqm_u32 size;
  // The size request also tests the nested message: whatever status it fails with becomes
  // INVALID_ARG, because the bad message is an argument here. INVALID_MSG from this check would
  // wrongly point at m. The null test comes first so that GetByteSize is not called on a null
  // value.
  if (value == nullptr || zoxqmMsg_GetByteSize(value, &size) != ZOXQM_OK) return ZOXQM_INVALID_ARG;
  zoxqmMsgField f = record(ZOXQMMSG_TYPE_MSG, name, id, size);
  f.data.msg = value;
  return fn(m, &f);
}

// The size counts the closing NUL: "abc" is recorded with size 4 and "" with size 1. The null test
// must come before strlen, which may not be given a null pointer.
zoxqm_status put_string(AddFn fn, zoxqmMsg m, const char* name, const char* value, zoxqm_u16 id) {
  if (!ZOXQMMSG_VALID(m)) return ZOXQM_INVALID_MSG;
  if (value == nullptr) return ZOXQM_INVALID_ARG;
  zoxqmMsgField f =
      record(ZOXQMMSG_TYPE_STRING, name, id, static_cast<zoxqm_u32>(std::strlen(value) + 1));
  f.data.str = value;
  return fn(m, &f);
}

// Shared by OPAQUE and XML, with type telling them apart. The bytes are not examined, and size is
// taken on the caller's word. A null value is refused even when size is 0, so an empty value still
// needs a non-null pointer.
zoxqm_status put_bytes(AddFn fn, zoxqmMsg m, zoxqm_u8 type, const char* name, const void* value,
                       zoxqm_u32 size, zoxqm_u16 id) {
  if (!ZOXQMMSG_VALID(m)) return ZOXQM_INVALID_MSG;
  if (value == nullptr) return ZOXQM_INVALID_ARG;
  zoxqmMsgField f = record(type, name, id, size);
  f.data.buf = value;
  return fn(m, &f);
}

// There is no size parameter because a subject in wire form starts with its own length as a 16-bit
// number: if load_u16 reads 11, the field gets size 11. The value must therefore have at least
// those two bytes readable, and the null test has to come before the load.
zoxqm_status put_subject(AddFn fn, zoxqmMsg m, const char* name, const zoxqm_u8* value,
                         zoxqm_u16 id) {
  if (!ZOXQMMSG_VALID(m)) return ZOXQM_INVALID_MSG;
  if (value == nullptr) return ZOXQM_INVALID_ARG;
  zoxqmMsgField f = record(ZOXQMMSG_TYPE_SUBJECT, name, id, zoxqm::wire::load_u16(value));
  f.data.buf = value;
  return fn(m, &f);
}

// Converts the text to wire form on the stack and then goes the way of put_subject. The message
// and the null pointer are checked here first, so that those errors win over INVALID_SUBJECT.
zoxqm_status put_subject_text(AddFn fn, zoxqmMsg m, const char* name, const char* value,
                              zoxqm_u16 id) {
  if (!ZOXQMMSG_VALID(m)) return ZOXQM_INVALID_MSG;
  if (value == nullptr) return ZOXQM_INVALID_ARG;
  zoxqm_u8 wire[ZOXQM_SUBJECT_MAX_LENGTH];
  // A negative result means the text could not be turned into a subject within the buffer, and the
  // message is left alone. On success wire holds its length in front, which put_subject reads
  // back. The buffer ends with this function, so fn must have finished with it when it returns.
  if (_zoxqmSubject_InitFromString(wire, sizeof wire, value) < 0) return ZOXQM_INVALID_SUBJECT;
  return put_subject(fn, m, name, wire, id);
}

// One helper for numeric, string and message arrays, with T deduced from the pointer passed. The
// size recorded is that of one element, not of the array: three elements of 4 bytes give size 4
// and count 3. String and message arrays pass 0. A null value is refused even when count is 0.
template <typename T>
zoxqm_status put_array(AddFn fn, zoxqmMsg m, zoxqm_u8 type, const char* name, T value,
                       zoxqm_u32 count, zoxqm_u16 id, zoxqm_u32 elem_size) {
  if (!ZOXQMMSG_VALID(m)) return ZOXQM_INVALID_MSG;
  if (value == nullptr) return ZOXQM_INVALID_ARG;
  zoxqmMsgField f = record(type, name, id, elem_size, count);
  f.data.array = value;
  return fn(m, &f);
}

// The send subject is read again from the envelope after "sub" changes.
zoxqm_status update_field_subject(zoxqmMsg m, const zoxqmMsgField* f) {
  // Touches m directly, so it relies on put_subject having checked the message before calling it.
  // The offset is cleared ahead of the update and stays cleared if the update fails, which costs
  // no more than another read. The match is by exact name; a null name must not reach strcmp and
  // leaves subj_off as it is.
  if (f->name != nullptr && std::strcmp(f->name, "sub") == 0) m->subj_off = 0;
  return zoxqmMsg_UpdateField(m, f);
}

}  // namespace

extern "C" {

// Makes Add, Update and Get for one row of the scalar table: T forms the function name, C is the C
// type and CODE the field type. The value is copied to the start of the data union without naming
// a member, the same place get_scalar copies it from, so C has to be the same in all three.
#define ZOXQMMSG_DEFINE_SCALAR_(T, C, CODE)                                                   \
  zoxqm_status zoxqmMsg_Add##T##Ex(zoxqmMsg message, const char* field_name, C value,         \
                                   zoxqm_u16 opt_identifier) {                                \
    zoxqmMsgField f =                                                                         \
        record(CODE, field_name, opt_identifier, CODE == ZOXQMMSG_TYPE_BOOL ? 1 : sizeof(C)); \
    std::memcpy(&f.data, &value, sizeof(C));                                                  \
    return put(zoxqmMsg_AddField, message, f);                                                \
  }                                                                                           \
  zoxqm_status zoxqmMsg_Update##T##Ex(zoxqmMsg message, const char* field_name, C value,      \
                                      zoxqm_u16 opt_identifier) {                             \
    zoxqmMsgField f = record(CODE, field_name, opt_identifier, sizeof(C));                    \
    std::memcpy(&f.data, &value, sizeof(C));                                                  \
    return put(zoxqmMsg_UpdateField, message, f);                                             \
  }                                                                                           \
  zoxqm_status zoxqmMsg_Get##T##Ex(zoxqmMsg message, const char* field_name, C* value_addr,   \
                                   zoxqm_u16 opt_identifier) {                                \
    return get_scalar(message, field_name, opt_identifier, CODE, value_addr);                 \
  }

// The array counterpart. sizeof(C) is the element size and num_elements becomes the count, so
// callers must pass elements and not bytes. The get may convert a field of another type, unlike
// the string and message array gets further down.
#define ZOXQMMSG_DEFINE_ARRAY_(T, C, CODE)                                                       \
  zoxqm_status zoxqmMsg_Add##T##Ex(zoxqmMsg message, const char* field_name, const C* value,     \
                                   zoxqm_u32 num_elements, zoxqm_u16 opt_identifier) {           \
    return put_array(zoxqmMsg_AddField, message, CODE, field_name, value, num_elements,          \
                     opt_identifier, sizeof(C));                                                 \
  }                                                                                              \
  zoxqm_status zoxqmMsg_Update##T##Ex(zoxqmMsg message, const char* field_name, const C* value,  \
                                      zoxqm_u32 num_elements, zoxqm_u16 opt_identifier) {        \
    return put_array(zoxqmMsg_UpdateField, message, CODE, field_name, value, num_elements,       \
                     opt_identifier, sizeof(C));                                                 \
  }                                                                                              \
  zoxqm_status zoxqmMsg_Get##T##Ex(zoxqmMsg message, const char* field_name, const C** ptr_addr, \
                                   zoxqm_u32* num_elements_addr, zoxqm_u16 opt_identifier) {     \
    return get_array(message, field_name, opt_identifier, CODE, Other::kConvert, ptr_addr,       \
                     num_elements_addr);                                                         \
  }

// Each table passes its rows to the macro named here, so one new row yields three more exported
// functions. The row's CODE must fit its C type, since the generated bodies have no check that
// would notice a mismatch.
ZOXQMMSG_SCALAR_TYPES_(ZOXQMMSG_DEFINE_SCALAR_)
ZOXQMMSG_ARRAY_TYPES_(ZOXQMMSG_DEFINE_ARRAY_)

zoxqm_status zoxqmMsg_AddDateTimeEx(zoxqmMsg message, const char* field_name,
                                    const zoxqmMsgDateTime* value, zoxqm_u16 opt_identifier) {
  // Written by hand because the date-time comes by pointer, where the scalar macros take a plain
  // value. The pointer has to be tested before it is read, and the message before that, so the
  // checks stand here instead of in put.
  if (!ZOXQMMSG_VALID(message)) return ZOXQM_INVALID_MSG;
  if (value == nullptr) return ZOXQM_INVALID_ARG;
  zoxqmMsgField f = record(ZOXQMMSG_TYPE_DATETIME, field_name, opt_identifier, 12);
  f.data.date = *value;
  return zoxqmMsg_AddField(message, &f);
}

zoxqm_status zoxqmMsg_UpdateDateTimeEx(zoxqmMsg message, const char* field_name,
                                       const zoxqmMsgDateTime* value, zoxqm_u16 opt_identifier) {
  // Same checks and same recorded size as the Add form; a change to how a DATETIME is recorded has
  // to be made in both.
  if (!ZOXQMMSG_VALID(message)) return ZOXQM_INVALID_MSG;
  if (value == nullptr) return ZOXQM_INVALID_ARG;
  zoxqmMsgField f = record(ZOXQMMSG_TYPE_DATETIME, field_name, opt_identifier, 12);
  f.data.date = *value;
  return zoxqmMsg_UpdateField(message, &f);
}

zoxqm_status zoxqmMsg_GetDateTimeEx(zoxqmMsg message, const char* field_name,
                                    zoxqmMsgDateTime* value_addr, zoxqm_u16 opt_identifier) {
  // Reading needs no special code: get_scalar copies the whole structure from the start of the
  // union, and a field of another type is converted if its converter can produce a DATETIME.
  return get_scalar(message, field_name, opt_identifier, ZOXQMMSG_TYPE_DATETIME, value_addr);
}

zoxqm_status zoxqmMsg_AddStringEx(zoxqmMsg message, const char* field_name, const char* value,
                                  zoxqm_u16 opt_identifier) {
  return put_string(zoxqmMsg_AddField, message, field_name, value, opt_identifier);
}

zoxqm_status zoxqmMsg_UpdateStringEx(zoxqmMsg message, const char* field_name, const char* value,
                                     zoxqm_u16 opt_identifier) {
  return put_string(zoxqmMsg_UpdateField, message, field_name, value, opt_identifier);
}

zoxqm_status zoxqmMsg_GetStringEx(zoxqmMsg message, const char* field_name, const char** value_addr,
                                  zoxqm_u16 opt_identifier) {
  // Follows the steps of get_as with kConvert, written out for STRING. A change to the conversion
  // steps there usually has to be repeated here.
  if (!ZOXQMMSG_VALID(message)) return ZOXQM_INVALID_MSG;
  if (value_addr == nullptr) return ZOXQM_INVALID_ARG;
  zoxqmMsgField f;
  zoxqm_status s = _zoxqmMsg_GetFieldEx(message, field_name, &f, opt_identifier, ZOXQM_FALSE);
  if (s != ZOXQM_OK) return s;
  // A STRING comes terminated (a text from a peer that lacks its NUL as a
  // terminated copy).
  if (f.type != ZOXQMMSG_TYPE_STRING) {
    // A converted value counts its NUL in the size, so it passes the size test below. For a nested
    // message without fields, _zoxqmConvert_Msg gives "{}" with size 3, and the caller gets that
    // text. NULL with ZOXQM_OK is thus a possible answer, and callers must test for it before
    // using the string.
    const zoxqmMsgData_Converter conv = _converters[f.type];
    if (conv == nullptr) return ZOXQM_CONVERSION_FAILED;
    zoxqmMsgDataType dt = zoxqmMsgData_Primitive;
    if ((s = conv(&f, ZOXQMMSG_TYPE_STRING, &dt)) != ZOXQM_OK) return s;
    if ((s = _zoxqmMsg_MaintainField(message, &f, dt)) != ZOXQM_OK) return s;
  }
  // An empty STRING has no data: NULL.
  *value_addr = f.size != 0 ? f.data.str : nullptr;
  return ZOXQM_OK;
}

zoxqm_status zoxqmMsg_AddOpaqueEx(zoxqmMsg message, const char* field_name, const void* value,
                                  zoxqm_u32 size, zoxqm_u16 opt_identifier) {
  return put_bytes(zoxqmMsg_AddField, message, ZOXQMMSG_TYPE_OPAQUE, field_name, value, size,
                   opt_identifier);
}

zoxqm_status zoxqmMsg_UpdateOpaqueEx(zoxqmMsg message, const char* field_name, const void* value,
                                     zoxqm_u32 size, zoxqm_u16 opt_identifier) {
  return put_bytes(zoxqmMsg_UpdateField, message, ZOXQMMSG_TYPE_OPAQUE, field_name, value, size,
                   opt_identifier);
}

zoxqm_status zoxqmMsg_GetOpaqueEx(zoxqmMsg message, const char* field_name, const void** ptr_addr,
                                  zoxqm_u32* size_addr, zoxqm_u16 opt_identifier) {
  // A field of any type but OPAQUE gives CONVERSION_FAILED, so raw bytes of other types can't be
  // had this way.
  return get_bytes(message, field_name, opt_identifier, ZOXQMMSG_TYPE_OPAQUE, ptr_addr, size_addr);
}

zoxqm_status zoxqmMsg_AddXmlEx(zoxqmMsg message, const char* field_name, const void* value,
                               zoxqm_u32 size, zoxqm_u16 opt_identifier) {
  return put_bytes(zoxqmMsg_AddField, message, ZOXQMMSG_TYPE_XML, field_name, value, size,
                   opt_identifier);
}

zoxqm_status zoxqmMsg_UpdateXmlEx(zoxqmMsg message, const char* field_name, const void* value,
                                  zoxqm_u32 size, zoxqm_u16 opt_identifier) {
  return put_bytes(zoxqmMsg_UpdateField, message, ZOXQMMSG_TYPE_XML, field_name, value, size,
                   opt_identifier);
}

zoxqm_status zoxqmMsg_GetXmlEx(zoxqmMsg message, const char* field_name, const void** ptr_addr,
                               zoxqm_u32* size_addr, zoxqm_u16 opt_identifier) {
  return get_bytes(message, field_name, opt_identifier, ZOXQMMSG_TYPE_XML, ptr_addr, size_addr);
}

zoxqm_status zoxqmMsg_AddSubjectEx(zoxqmMsg message, const char* field_name, const zoxqm_u8* value,
                                   zoxqm_u16 opt_identifier) {
  return put_subject(zoxqmMsg_AddField, message, field_name, value, opt_identifier);
}

zoxqm_status zoxqmMsg_UpdateSubjectEx(zoxqmMsg message, const char* field_name,
                                      const zoxqm_u8* value, zoxqm_u16 opt_identifier) {
  // Goes through update_field_subject where the Add form calls AddField directly, so replacing
  // "sub" also drops the remembered offset of the send subject.
  return put_subject(update_field_subject, message, field_name, value, opt_identifier);
}

zoxqm_status zoxqmMsg_GetSubjectEx(zoxqmMsg message, const char* field_name,
                                   const zoxqm_u8** value_addr, zoxqm_u16 opt_identifier) {
  if (!ZOXQMMSG_VALID(message)) return ZOXQM_INVALID_MSG;
  if (value_addr == nullptr) return ZOXQM_INVALID_ARG;
  zoxqmMsgField f;
  // Conversion is allowed here, so a field of another type can be read as a subject where its
  // converter supports it. No length is handed out with the pointer; the caller finds it at the
  // start of the wire form, as put_subject does.
  const zoxqm_status s =
      get_as(message, field_name, opt_identifier, ZOXQMMSG_TYPE_SUBJECT, Other::kConvert, f);
  if (s != ZOXQM_OK) return s;
  *value_addr = static_cast<const zoxqm_u8*>(f.data.buf);
  return ZOXQM_OK;
}

zoxqm_status zoxqmMsg_AddStringAsSubjectEx(zoxqmMsg message, const char* field_name,
                                           const char* value, zoxqm_u16 opt_identifier) {
  return put_subject_text(zoxqmMsg_AddField, message, field_name, value, opt_identifier);
}

zoxqm_status zoxqmMsg_UpdateStringAsSubjectEx(zoxqmMsg message, const char* field_name,
                                              const char* value, zoxqm_u16 opt_identifier) {
  // Needs the same update function as the wire form: calling zoxqmMsg_UpdateField directly would
  // leave the old subj_off in place after "sub" changes.
  return put_subject_text(update_field_subject, message, field_name, value, opt_identifier);
}

zoxqm_status zoxqmMsg_AddMsgEx(zoxqmMsg message, const char* field_name, zoxqmMsg value,
                               zoxqm_u16 opt_identifier) {
  return put_msg(zoxqmMsg_AddField, message, field_name, value, opt_identifier);
}

zoxqm_status zoxqmMsg_UpdateMsgEx(zoxqmMsg message, const char* field_name, zoxqmMsg value,
                                  zoxqm_u16 opt_identifier) {
  return put_msg(zoxqmMsg_UpdateField, message, field_name, value, opt_identifier);
}

zoxqm_status zoxqmMsg_GetMsgEx(zoxqmMsg message, const char* field_name, zoxqmMsg* value_addr,
                               zoxqm_u16 opt_identifier) {
  if (!ZOXQMMSG_VALID(message)) return ZOXQM_INVALID_MSG;
  if (value_addr == nullptr) return ZOXQM_INVALID_ARG;
  zoxqmMsgField f;
  // A nested message can't be made from another type, so a mismatch is CONVERSION_FAILED. The
  // handle given out is the one held in the field record, not a copy made here.
  const zoxqm_status s =
      get_as(message, field_name, opt_identifier, ZOXQMMSG_TYPE_MSG, Other::kRefuse, f);
  if (s != ZOXQM_OK) return s;
  *value_addr = f.data.msg;
  return ZOXQM_OK;
}

zoxqm_status zoxqmMsg_AddStringArrayEx(zoxqmMsg message, const char* field_name, const char** value,
                                       zoxqm_u32 num_elements, zoxqm_u16 opt_identifier) {
  // The element size is 0 because strings differ in length and no single size describes them;
  // sizeof(char*) would describe just the pointers.
  return put_array(zoxqmMsg_AddField, message, ZOXQMMSG_TYPE_STRINGARRAY, field_name, value,
                   num_elements, opt_identifier, 0);
}

zoxqm_status zoxqmMsg_UpdateStringArrayEx(zoxqmMsg message, const char* field_name,
                                          const char** value, zoxqm_u32 num_elements,
                                          zoxqm_u16 opt_identifier) {
  return put_array(zoxqmMsg_UpdateField, message, ZOXQMMSG_TYPE_STRINGARRAY, field_name, value,
                   num_elements, opt_identifier, 0);
}

zoxqm_status zoxqmMsg_GetStringArrayEx(zoxqmMsg message, const char* field_name,
                                       const char*** ptr_addr, zoxqm_u32* num_elements_addr,
                                       zoxqm_u16 opt_identifier) {
  // Unlike a numeric array get, a field of another type gives INVALID_ARG without trying a
  // converter. A caller that tests for CONVERSION_FAILED alone would miss this case.
  return get_array(message, field_name, opt_identifier, ZOXQMMSG_TYPE_STRINGARRAY,
                   Other::kInvalidArg, ptr_addr, num_elements_addr);
}

zoxqm_status zoxqmMsg_AddMsgArrayEx(zoxqmMsg message, const char* field_name, const zoxqmMsg* value,
                                    zoxqm_u32 num_elements, zoxqm_u16 opt_identifier) {
  // As with string arrays, the 0 stands in for an element size, since nested messages vary in
  // size. The elements are not checked here, whereas put_msg checks its single message.
  return put_array(zoxqmMsg_AddField, message, ZOXQMMSG_TYPE_MSGARRAY, field_name, value,
                   num_elements, opt_identifier, 0);
}

zoxqm_status zoxqmMsg_UpdateMsgArrayEx(zoxqmMsg message, const char* field_name,
                                       const zoxqmMsg* value, zoxqm_u32 num_elements,
                                       zoxqm_u16 opt_identifier) {
  return put_array(zoxqmMsg_UpdateField, message, ZOXQMMSG_TYPE_MSGARRAY, field_name, value,
                   num_elements, opt_identifier, 0);
}

zoxqm_status zoxqmMsg_GetMsgArrayEx(zoxqmMsg message, const char* field_name,
                                    const zoxqmMsg** ptr_addr, zoxqm_u32* num_elements_addr,
                                    zoxqm_u16 opt_identifier) {
  return get_array(message, field_name, opt_identifier, ZOXQMMSG_TYPE_MSGARRAY, Other::kInvalidArg,
                   ptr_addr, num_elements_addr);
}

zoxqm_status zoxqmMsg_AddNoneEx(zoxqmMsg message, const char* field_name,
                                zoxqm_u16 opt_identifier) {
  // A NONE field carries a name and identifier but no value, so the size is 0, f.data is left as
  // record made it, and put has nothing but the message to check.
  return put(zoxqmMsg_AddField, message, record(ZOXQMMSG_TYPE_NONE, field_name, opt_identifier, 0));
}

zoxqm_status zoxqmMsg_UpdateNoneEx(zoxqmMsg message, const char* field_name,
                                   zoxqm_u16 opt_identifier) {
  return put(zoxqmMsg_UpdateField, message,
             record(ZOXQMMSG_TYPE_NONE, field_name, opt_identifier, 0));
}

zoxqm_status zoxqmMsg_GetNoneEx(zoxqmMsg message, const char* field_name,
                                zoxqm_u16 opt_identifier) {
  if (!ZOXQMMSG_VALID(message)) return ZOXQM_INVALID_MSG;
  zoxqmMsgField f;
  // With no value to return, the status is the whole answer: ZOXQM_OK means the field exists and
  // is NONE, CONVERSION_FAILED that it exists with another type, and a failed lookup passes its
  // own status through. The record is filled and then dropped.
  return get_as(message, field_name, opt_identifier, ZOXQMMSG_TYPE_NONE, Other::kRefuse, f);
}

}  // extern "C"
