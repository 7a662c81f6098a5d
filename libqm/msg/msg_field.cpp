// Field access: finding fields by identifier, name, instance and position,
// reading them, and removing them.
//
// Lookups run over the field index (msg_index.cpp). An identifier goes
// through the identifier map in constant time and wins over the name; a
// name is a linear scan of the index that compares lengths before bytes.
// Values are decoded by the type byte's decoder straight from the wire and
// the message keeps whatever they point to (msg_refs.cpp).

#include "libqm/msg/msg_field.hpp"

#include <cstring>

#include "libqm/msg/handler.h"
#include "libqm/msg/msg.h"
#include "libqm/msg/msg_internal.hpp"
#include "libqm/trace.h"

using namespace zoxqm::msg;

namespace zoxqm::msg {

// Looks by identifier first and falls back to the name. Asking for "x" with identifier 5 when no
// field has 5 takes the first "x": one without identifier is returned, one with identifier 7 gives
// ZOXQM_ID_CONFLICT. Later fields named "x" are not tried. The index must be valid.
zoxqm_status find_field(const __zoxqmMsg* m, const char* name, zoxqm_u16 id, zoxqm_u32& idx) {
  if (id != 0) {
    if (m->id_map != nullptr) {
      zoxqm_i32 v;
      // The position from the map is used only if it lies inside the index; the unsigned cast
      // turns a negative value into a large one, which fails the same test. Otherwise the search
      // goes on by name.
      if (_zoxqmI32Map_Get(m->id_map, id, &v) == ZOXQM_OK &&
          static_cast<zoxqm_u32>(v) < m->fields_used) {
        idx = static_cast<zoxqm_u32>(v);
        return ZOXQM_OK;
      }
    } else if (name == nullptr) {
      // Without a map and without a name there is nothing to search by. Going on would match a
      // field that merely has no name.
      return ZOXQM_NOT_FOUND;
    }
  }
  // The length includes the NUL; a null name gets 0.
  const std::size_t len = name ? std::strlen(name) + 1 : 0;
  for (zoxqm_u32 i = 0; i < m->fields_used; ++i) {
    const _fieldSkipRec& e = m->fields[i];
    if (!name_equals(m, e, name, len)) continue;
    if (id != 0 && e.id != 0 && e.id != id) return ZOXQM_ID_CONFLICT;
    idx = i;
    return ZOXQM_OK;
  }
  return ZOXQM_NOT_FOUND;
}

// Instances count from 1. For fields x, y, x and instance 2 of "x", the first match lowers the
// count to 1 and the third field lowers it to 0, giving position 2. Callers refuse 0 beforehand,
// since it would wrap around.
zoxqm_status find_instance(const __zoxqmMsg* m, const char* name, zoxqm_u32 instance,
                           zoxqm_u32& idx) {
  const std::size_t len = name ? std::strlen(name) + 1 : 0;
  for (zoxqm_u32 i = 0; i < m->fields_used; ++i) {
    if (name_equals(m, m->fields[i], name, len) && --instance == 0) {
      idx = i;
      return ZOXQM_OK;
    }
  }
  return ZOXQM_NOT_FOUND;
}

zoxqm_u8 reported_type(const __zoxqmMsg* m, zoxqm_u32 idx) {
  const zoxqm_u8* t = msg_bytes(m) + type_offset(m->fields[idx]);
  return _zoxqmHandler_ResolveType(t[0], t[1]);
}

// Needs a valid index and bytes the message may change, which is why both callers run
// _zoxqmMsg_CopyIfNeeded and ensure_index first.
void remove_at(__zoxqmMsg* m, zoxqm_u32 idx) {
  // A copy of the record, not a reference.
  const _fieldSkipRec e = m->fields[idx];
  const zoxqm_u32 start = field_start(e);
  if (e.id != 0 && m->id_map != nullptr) {
    zoxqm_i32 v;
    // The entry goes only if it leads to this very field; one that points to another position
    // stays.
    if (_zoxqmI32Map_Get(m->id_map, e.id, &v) == ZOXQM_OK && static_cast<zoxqm_u32>(v) == idx)
      (void)_zoxqmI32Map_Remove(m->id_map, e.id);  // just found: cannot be missing
  }
  if (idx + 1 == m->fields_used) {
    // The last field: cut it off, the index stays right.
    m->mem_used = start;
    --m->fields_used;
    return;
  }
  // The field ends where the next one starts. With fields at 8, 14 and 24 and 30 bytes used,
  // removing the middle one moves 6 bytes from 24 to 14 and leaves 20 used.
  const zoxqm_u32 end = field_start(m->fields[idx + 1]);
  zoxqm_u8* p = msg_bytes(m);
  // The two ranges can overlap, which memmove allows and memcpy does not.
  std::memmove(p + start, p + end, m->mem_used - end);
  m->mem_used -= end - start;
  // Every later record now has a wrong offset and position, so the index is marked invalid for
  // ensure_index to deal with at the next access.
  m->fields_valid = 0;
}

}  // namespace zoxqm::msg

namespace {

// Common start of the reads: the message is checked before the field pointer, so a call with both
// wrong reports the message.
zoxqm_status prepare(zoxqmMsg msg, zoxqmMsgField* field) {
  if (!ZOXQMMSG_VALID(msg)) return ZOXQM_INVALID_MSG;
  if (field == nullptr) return ZOXQM_INVALID_FIELD;
  return ensure_index(msg);
}

// Decodes a field for a caller: a STRING handed out always ends in NUL.
zoxqm_status decode_terminated(zoxqmMsg message, zoxqm_u32 idx, zoxqmMsgField* field,
                               zoxqm_bool needName) {
  const zoxqm_status s = _zoxqmMsg_DecodeField(message, idx, field, needName);
  if (s != ZOXQM_OK) return s;
  return _zoxqmMsg_TerminateString(message, field);
}

// The position sits in the low 32 bits and the type above them: position 5 with type 8 gives
// 0x800000005.
zoxqm_u64 index_and_type(const __zoxqmMsg* m, zoxqm_u32 idx) {
  return static_cast<zoxqm_u64>(idx) | (static_cast<zoxqm_u64>(reported_type(m, idx)) << 32);
}

}  // namespace

extern "C" {

// Replaces an unterminated string by a copy with a NUL and leaves other fields alone. A string
// "hi" of size 2 comes back with size 3, so the caller may see one byte more than the wire holds.
zoxqm_status _zoxqmMsg_TerminateString(zoxqmMsg msg, zoxqmMsgField* f) {
  // The test for size 0 has to come before the look at the last byte, which would otherwise index
  // in front of the string.
  if (f->type != ZOXQMMSG_TYPE_STRING || f->size == 0 || f->data.str[f->size - 1] == '\0')
    return ZOXQM_OK;
  // Widened before adding 1, so that the largest 32-bit size does not wrap to 0 where size_t has
  // 64 bits.
  char* copy = static_cast<char*>(zoxqmMsgData_Malloc(static_cast<std::size_t>(f->size) + 1));
  if (copy == nullptr) return ZOXQM_NO_MEMORY;
  std::memcpy(copy, f->data.str, f->size);
  copy[f->size] = '\0';
  // The message is given the copy before the field points to it. If that fails, the field still
  // shows its original data and size.
  const zoxqm_status s = _zoxqmMsg_MaintainMallocBuffer(msg, copy);
  if (s != ZOXQM_OK) return s;
  f->data.str = copy;
  ++f->size;
  return ZOXQM_OK;
}

zoxqm_status _zoxqmMsg_GetFieldEx(zoxqmMsg message, const char* field_name, zoxqmMsgField* field,
                                  zoxqm_u16 opt_id, zoxqm_bool needFieldName) {
  zoxqm_status s = prepare(message, field);
  if (s != ZOXQM_OK) return s;
  zoxqm_u32 idx;
  s = find_field(message, field_name, opt_id, idx);
  if (s != ZOXQM_OK) return s;
  return decode_terminated(message, idx, field, needFieldName);
}

zoxqm_status zoxqmMsg_GetFieldEx(zoxqmMsg message, const char* field_name, zoxqmMsgField* field,
                                 zoxqm_u16 opt_id) {
  ZOXQM_TRACE(ZOXQM_TRACE_MSG_DETAIL, "zoxqmMsg_GetFieldEx(%p, \"%s\", %p, %u)",
              static_cast<void*>(message), ZOXQM_TRACE_STR(field_name), static_cast<void*>(field),
              static_cast<unsigned>(opt_id));
  return _zoxqmMsg_GetFieldEx(message, field_name, field, opt_id, ZOXQM_TRUE);
}

zoxqm_status zoxqmMsg_GetFieldInstance(zoxqmMsg message, const char* field_name,
                                       zoxqmMsgField* field, zoxqm_u32 instance) {
  ZOXQM_TRACE(ZOXQM_TRACE_MSG_DETAIL, "zoxqmMsg_GetFieldInstance(%p, \"%s\", %p, %u)",
              static_cast<void*>(message), ZOXQM_TRACE_STR(field_name), static_cast<void*>(field),
              instance);
  if (!ZOXQMMSG_VALID(message)) return ZOXQM_INVALID_MSG;
  if (field == nullptr) return ZOXQM_INVALID_FIELD;
  // An instance of 0 is refused before the index is built.
  if (instance == 0) return ZOXQM_INVALID_INSTANCE;
  zoxqm_status s = ensure_index(message);
  if (s != ZOXQM_OK) return s;
  zoxqm_u32 idx;
  s = find_instance(message, field_name, instance, idx);
  if (s != ZOXQM_OK) return s;
  return decode_terminated(message, idx, field, ZOXQM_TRUE);
}

// Takes the position directly, counted from 0, unlike the instance number above.
zoxqm_status zoxqmMsg_GetFieldByIndex(zoxqmMsg message, zoxqmMsgField* field, zoxqm_u32 idx) {
  ZOXQM_TRACE(ZOXQM_TRACE_MSG_DETAIL, "zoxqmMsg_GetFieldByIndex(%p, %p, %u)",
              static_cast<void*>(message), static_cast<void*>(field), idx);
  const zoxqm_status s = prepare(message, field);
  if (s != ZOXQM_OK) return s;
  return decode_terminated(message, idx, field, ZOXQM_TRUE);
}

// Finds a field as _zoxqmMsg_GetFieldEx does but decodes no value. The output is written only on
// success.
zoxqm_status _zoxqmMsg_GetFieldIndexAndType(zoxqmMsg message, const char* field_name,
                                            zoxqm_u64* indexAndType, zoxqm_u16 opt_id) {
  if (!ZOXQMMSG_VALID(message)) return ZOXQM_INVALID_MSG;
  if (indexAndType == nullptr) return ZOXQM_INVALID_ARG;
  zoxqm_status s = ensure_index(message);
  if (s != ZOXQM_OK) return s;
  zoxqm_u32 idx;
  s = find_field(message, field_name, opt_id, idx);
  if (s != ZOXQM_OK) return s;
  *indexAndType = index_and_type(message, idx);
  return ZOXQM_OK;
}

zoxqm_status _zoxqmMsg_GetFieldInstanceIndexAndType(zoxqmMsg message, const char* field_name,
                                                    zoxqm_u32 instance, zoxqm_u64* indexAndType) {
  if (!ZOXQMMSG_VALID(message)) return ZOXQM_INVALID_MSG;
  if (indexAndType == nullptr) return ZOXQM_INVALID_ARG;
  if (instance == 0) return ZOXQM_INVALID_INSTANCE;
  zoxqm_status s = ensure_index(message);
  if (s != ZOXQM_OK) return s;
  zoxqm_u32 idx;
  s = find_instance(message, field_name, instance, idx);
  if (s != ZOXQM_OK) return s;
  *indexAndType = index_and_type(message, idx);
  return ZOXQM_OK;
}

zoxqm_status zoxqmMsg_RemoveFieldEx(zoxqmMsg message, const char* field_name, zoxqm_u16 opt_id) {
  ZOXQM_TRACE(ZOXQM_TRACE_MSG_DETAIL, "zoxqmMsg_RemoveFieldEx(%p, \"%s\", %u)",
              static_cast<void*>(message), ZOXQM_TRACE_STR(field_name),
              static_cast<unsigned>(opt_id));
  if (!ZOXQMMSG_VALID(message)) return ZOXQM_INVALID_MSG;
  // The copy comes before the index and the search because remove_at shifts bytes in place. It is
  // made even if the field then turns out to be missing.
  zoxqm_status s = _zoxqmMsg_CopyIfNeeded(message);
  if (s != ZOXQM_OK) return s;
  if ((s = ensure_index(message)) != ZOXQM_OK) return s;
  zoxqm_u32 idx;
  // An identifier conflict ends here too, with nothing removed.
  if ((s = find_field(message, field_name, opt_id, idx)) != ZOXQM_OK) return s;
  remove_at(message, idx);
  return ZOXQM_OK;
}

zoxqm_status zoxqmMsg_RemoveFieldInstance(zoxqmMsg message, const char* field_name,
                                          zoxqm_u32 instance) {
  ZOXQM_TRACE(ZOXQM_TRACE_MSG_DETAIL, "zoxqmMsg_RemoveFieldInstance(%p, \"%s\", %u)",
              static_cast<void*>(message), ZOXQM_TRACE_STR(field_name), instance);
  if (!ZOXQMMSG_VALID(message)) return ZOXQM_INVALID_MSG;
  zoxqm_status s = _zoxqmMsg_CopyIfNeeded(message);
  if (s != ZOXQM_OK) return s;
  if ((s = ensure_index(message)) != ZOXQM_OK) return s;
  // Here 0 gives ZOXQM_INVALID_ARG, not the ZOXQM_INVALID_INSTANCE of the getters, and only after
  // the copy and index steps, whose errors come first.
  if (instance == 0) return ZOXQM_INVALID_ARG;
  zoxqm_u32 idx;
  if ((s = find_instance(message, field_name, instance, idx)) != ZOXQM_OK) return s;
  remove_at(message, idx);
  return ZOXQM_OK;
}

}  // extern "C"
