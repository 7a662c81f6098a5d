// Adding and updating fields in place in the wire bytes.
//
// A new field is appended at mem_used: nameLength, name, identifier, type
// byte, then the type's encoder writes the size and data. The room is
// reserved from an estimate first, growing the allocation by at least its
// size so that repeated adds double it; an encoder that still finds too
// little room gets one more try after another doubling.
//
// An update rewrites a field where it stands. The last field is simply
// written again up to the end of the allocation; a field in the middle that
// grows pushes the later fields up first, and one that shrinks pulls them
// down after, patching their index entries so the index stays valid.

#include <cmath>
#include <cstring>

#include "libqm/msg/handler.h"
#include "libqm/msg/msg.h"
#include "libqm/msg/msg_field.hpp"
#include "libqm/msg/msg_internal.hpp"
#include "libqm/msg/msgdata.hpp"
#include "libqm/msg/wire.hpp"
#include "libqm/trace.h"

namespace md = zoxqm::msgdata;
using namespace zoxqm::msg;

namespace {

bool is_numeric_array(zoxqm_u8 t) {
  return (t >= ZOXQMMSG_TYPE_I8ARRAY && t <= ZOXQMMSG_TYPE_U64ARRAY) ||
         t == ZOXQMMSG_TYPE_F32ARRAY || t == ZOXQMMSG_TYPE_F64ARRAY;
}

zoxqm_status msg_size(zoxqmMsg m, zoxqm_u32& size) {
  if (m == nullptr || zoxqmMsg_GetByteSize(m, &size) != ZOXQM_OK) return ZOXQM_INVALID_ARG;
  return ZOXQM_OK;
}

// Size 0 filled in where it can be computed (adding and updating share the
// rule): MSG its byte size, STRING its length and NUL, the two arrays of
// strings and messages their encoded size; OPAQUE and NONE stay 0.
zoxqm_status fill_size(zoxqmMsgField& f) {
  if (f.size != 0) return ZOXQM_OK;
  switch (f.type) {
    case ZOXQMMSG_TYPE_MSG:
      return msg_size(f.data.msg, f.size);
    case ZOXQMMSG_TYPE_STRING:
      if (f.data.str == nullptr) return ZOXQM_INVALID_ARG;
      f.size = static_cast<zoxqm_u32>(std::strlen(f.data.str) + 1);
      return ZOXQM_OK;
    case ZOXQMMSG_TYPE_OPAQUE:
    case ZOXQMMSG_TYPE_NONE:
      return ZOXQM_OK;
    case ZOXQMMSG_TYPE_STRINGARRAY: {
      if (f.data.array == nullptr) return ZOXQM_INVALID_ARG;
      const auto* strs = static_cast<const char* const*>(f.data.array);
      zoxqm_u64 total = 4;
      for (zoxqm_u32 i = 0; i < f.count; ++i) {
        if (strs[i] == nullptr) return ZOXQM_INVALID_ARG;
        total += std::strlen(strs[i]) + 1;
      }
      if (total > md::kMaxDataSize) return ZOXQM_INVALID_SIZE;
      f.size = static_cast<zoxqm_u32>(total);
      return ZOXQM_OK;
    }
    case ZOXQMMSG_TYPE_MSGARRAY: {
      if (f.data.array == nullptr) return ZOXQM_INVALID_ARG;
      const auto* msgs = static_cast<const zoxqmMsg*>(f.data.array);
      zoxqm_u64 total = 4;
      for (zoxqm_u32 i = 0; i < f.count; ++i) {
        zoxqm_u32 n;
        if (msg_size(msgs[i], n) != ZOXQM_OK) return ZOXQM_INVALID_ARG;
        total += n;
      }
      if (total > md::kMaxDataSize) return ZOXQM_INVALID_SIZE;
      f.size = static_cast<zoxqm_u32>(total);
      return ZOXQM_OK;
    }
    default:
      return ZOXQM_INVALID_SIZE;
  }
}

// The field's value is the message itself (directly or as an element).
bool nests_itself(const __zoxqmMsg* m, const zoxqmMsgField& f) {
  if (f.type == ZOXQMMSG_TYPE_MSG) return f.data.msg == m;
  if (f.type != ZOXQMMSG_TYPE_MSGARRAY || f.data.array == nullptr) return false;
  const auto* msgs = static_cast<const zoxqmMsg*>(f.data.array);
  for (zoxqm_u32 i = 0; i < f.count; ++i)
    if (msgs[i] == m) return true;
  return false;
}

// The room an update needs for the value (size and data), or 0 to write
// into the room the field has.
zoxqm_u64 update_room(const zoxqmMsgField& f) {
  if (f.size == 0) return 0;
  switch (f.type) {
    case ZOXQMMSG_TYPE_XML: {
      const auto n =
          static_cast<zoxqm_u64>(std::floor(static_cast<double>(f.size) * f.count * 1.001 + 22));
      return n + md::prefix_len(n);
    }
    case ZOXQMMSG_TYPE_MSG:
    case ZOXQMMSG_TYPE_SUBJECT:
      return static_cast<zoxqm_u64>(f.size) + 1;
    case ZOXQMMSG_TYPE_STRINGARRAY:
    case ZOXQMMSG_TYPE_MSGARRAY:
      return f.size + md::prefix_len(f.size);
    default: {
      const zoxqm_u64 n = static_cast<zoxqm_u64>(f.size) * f.count;
      return n + md::prefix_len(n);
    }
  }
}

// Moves the bytes from `from` to mem_used by delta (either way) and patches
// the index entries of the fields after idx.
void shift_after(__zoxqmMsg* m, zoxqm_u32 idx, zoxqm_u32 from, zoxqm_i64 delta) {
  if (delta == 0) return;
  zoxqm_u8* p = msg_bytes(m);
  std::memmove(p + from + delta, p + from, m->mem_used - from);
  m->mem_used = static_cast<zoxqm_u32>(m->mem_used + delta);
  for (zoxqm_u32 i = idx + 1; i < m->fields_used; ++i)
    m->fields[i].name_index = static_cast<zoxqm_u32>(m->fields[i].name_index + delta);
}

zoxqm_status update_at(__zoxqmMsg* m, zoxqm_u32 idx, const zoxqmMsgField& f,
                       zoxqmMsgData_Encoder enc) {
  const bool last = idx + 1 == m->fields_used;
  const zoxqm_u32 at = type_offset(m->fields[idx]) + 1;  // the size byte
  const zoxqm_u32 next = last ? m->mem_alloc : field_start(m->fields[idx + 1]);
  const zoxqm_u64 avail = next - at;
  const zoxqm_u64 need = update_room(f);
  zoxqm_u64 room = avail;
  zoxqm_i64 pushed = 0;
  if (avail < need) {
    if (m->mem_alloc - m->mem_used < need) {
      const zoxqm_status s = grow_for(m, need);
      if (s != ZOXQM_OK) return s;
    }
    if (last) {
      room = m->mem_alloc - at;
    } else {
      pushed = static_cast<zoxqm_i64>(need - avail);
      shift_after(m, idx, next, pushed);
      room = need;
    }
  }
  zoxqm_u8* start = msg_bytes(m) + at;
  zoxqm_u8* cur = start;
  const zoxqm_status s = enc(&cur, static_cast<zoxqm_u32>(room), &f);
  if (s != ZOXQM_OK) {
    // Put the later fields back where they were.
    if (pushed != 0) shift_after(m, idx, static_cast<zoxqm_u32>(next + pushed), -pushed);
    return s;
  }
  const auto written = static_cast<zoxqm_u32>(cur - start);
  if (last) {
    m->mem_used = at + written;
  } else if (written < room) {
    const zoxqm_u32 gap = static_cast<zoxqm_u32>(room) - written;
    shift_after(m, idx, static_cast<zoxqm_u32>(at + room), -static_cast<zoxqm_i64>(gap));
  }
  return ZOXQM_OK;
}

}  // namespace

namespace zoxqm::msg {

zoxqm_status check_field(const zoxqmMsgField& in, CheckedField& out) {
  out.f = in;
  zoxqmMsgField& f = out.f;
  if (_encoders[f.type] == nullptr) return ZOXQM_INVALID_TYPE;
  if (f.name != nullptr) {
    const std::size_t n = std::strlen(f.name) + 1;
    if (n > ZOXQMMSG_MAX_NAME_CHARS + 1) return ZOXQM_INVALID_NAME;
    out.name_len = static_cast<zoxqm_u32>(n);
  } else {
    if (f.id != 0) return ZOXQM_NOT_PERMITTED;
    out.name_len = 0;
  }
  if (f.count == 0) return ZOXQM_INVALID_COUNT;
  switch (f.type) {
    case ZOXQMMSG_TYPE_MSG:
    case ZOXQMMSG_TYPE_OPAQUE:
    case ZOXQMMSG_TYPE_XML:
    case ZOXQMMSG_TYPE_STRINGARRAY:
    case ZOXQMMSG_TYPE_MSGARRAY:
    case ZOXQMMSG_TYPE_STRING:
      if (f.data.buf == nullptr) return ZOXQM_INVALID_ARG;
      break;
    default:
      if (is_numeric_array(f.type) && f.data.array == nullptr) return ZOXQM_INVALID_ARG;
      break;
  }
  const zoxqm_status s = fill_size(f);
  if (s != ZOXQM_OK) return s;

  zoxqm_u64 data;
  switch (f.type) {
    case ZOXQMMSG_TYPE_STRINGARRAY:
    case ZOXQMMSG_TYPE_MSGARRAY:
      data = f.size;
      break;
    case ZOXQMMSG_TYPE_XML:
      data = static_cast<zoxqm_u64>(std::floor(static_cast<double>(f.size) * 1.001 + 12 + 10)) *
             f.count;
      break;
    default:
      data = static_cast<zoxqm_u64>(f.size) * f.count;
      break;
  }
  const zoxqm_u64 prefix = f.type == ZOXQMMSG_TYPE_MSG ? 1 : md::prefix_len(data);
  out.room = out.name_len + 2 + (f.id != 0 ? 2 : 0) + data + prefix;
  return ZOXQM_OK;
}

zoxqm_status add_checked(__zoxqmMsg* m, CheckedField& c) {
  const zoxqmMsgField& f = c.f;
  zoxqm_status s = _zoxqmMsg_CopyIfNeeded(m);
  if (s != ZOXQM_OK) return s;
  if (nests_itself(m, f)) return ZOXQM_NOT_PERMITTED;
  if (f.id != 0 && m->id_map != nullptr) {
    zoxqm_i32 v;
    if (_zoxqmI32Map_Get(m->id_map, f.id, &v) == ZOXQM_OK) return ZOXQM_ID_IN_USE;
  }
  if (c.room >= m->mem_alloc - m->mem_used && (s = grow_for(m, c.room)) != ZOXQM_OK) return s;
  if (m->fields_used + 1 >= m->fields_alloc && !grow_index(m)) return ZOXQM_NO_MEMORY;
  if (f.id != 0 && m->id_map == nullptr && (m->id_map = _zoxqmI32Map_Create(8)) == nullptr)
    return ZOXQM_NO_MEMORY;

  const zoxqm_u32 start = m->mem_used;
  const zoxqm_u32 name_skip = c.name_len + (f.id != 0 ? 2 : 0);
  const zoxqm_u32 at = start + 1 + name_skip + 1;  // after the type byte
  for (int attempt = 0;; ++attempt) {
    zoxqm_u8* p = msg_bytes(m) + start;
    *p++ = static_cast<zoxqm_u8>(name_skip);
    if (c.name_len) std::memcpy(p, f.name, c.name_len);
    p += c.name_len;
    if (f.id != 0) {
      zoxqm::wire::store_u16(p, f.id);
      p += 2;
    }
    *p++ = f.type;
    s = at <= m->mem_alloc ? _encoders[f.type](&p, m->mem_alloc - at, &f) : ZOXQM_NO_MEMORY;
    if (s == ZOXQM_OK) {
      m->mem_used = static_cast<zoxqm_u32>(p - msg_bytes(m));
      break;
    }
    if (s != ZOXQM_NO_MEMORY || attempt == 1) return s;
    if ((s = grow_for(m, 0)) != ZOXQM_OK) return s;
  }
  if (f.id != 0 &&
      _zoxqmI32Map_Set(m->id_map, f.id, static_cast<zoxqm_i32>(m->fields_used)) != ZOXQM_OK) {
    m->mem_used = start;
    return ZOXQM_NO_MEMORY;
  }
  _fieldSkipRec& e = m->fields[m->fields_used++];
  e.name_index = start + 1;
  e.name_len = c.name_len;
  e.name_skip = name_skip;
  e.id = f.id;
  return ZOXQM_OK;
}

}  // namespace zoxqm::msg

extern "C" {

zoxqm_status zoxqmMsg_AddField(zoxqmMsg message, const zoxqmMsgField* field) {
  ZOXQM_TRACE(ZOXQM_TRACE_MSG_DETAIL, "zoxqmMsg_AddField(%p, %p) type=%d",
              static_cast<void*>(message), static_cast<const void*>(field),
              field != nullptr ? static_cast<int>(field->type) : 0);
  if (!ZOXQMMSG_VALID(message)) return ZOXQM_INVALID_MSG;
  if (field == nullptr) return ZOXQM_INVALID_FIELD;
  zoxqm_status s = ensure_index(message);
  if (s != ZOXQM_OK) return s;
  CheckedField c;
  if ((s = check_field(*field, c)) != ZOXQM_OK) return s;
  return add_checked(message, c);
}

zoxqm_status zoxqmMsg_UpdateField(zoxqmMsg message, const zoxqmMsgField* field) {
  ZOXQM_TRACE(ZOXQM_TRACE_MSG_DETAIL, "zoxqmMsg_UpdateField(%p, %p)", static_cast<void*>(message),
              static_cast<const void*>(field));
  if (!ZOXQMMSG_VALID(message)) return ZOXQM_INVALID_MSG;
  if (field == nullptr) return ZOXQM_INVALID_FIELD;
  if (field->count == 0) return ZOXQM_INVALID_COUNT;
  zoxqm_status s = _zoxqmMsg_CopyIfNeeded(message);
  if (s != ZOXQM_OK) return s;
  if ((s = ensure_index(message)) != ZOXQM_OK) return s;
  zoxqm_u32 idx;
  s = find_field(message, field->name, field->id, idx);
  if (s == ZOXQM_NOT_FOUND) {
    // An identifier alone can only name a field that some field carries.
    if (field->id != 0 && field->name == nullptr) return ZOXQM_NOT_FOUND;
    return zoxqmMsg_AddField(message, field);
  }
  if (s != ZOXQM_OK) return s;
  if (reported_type(message, idx) != field->type) return ZOXQM_INVALID_TYPE;
  const zoxqmMsgData_Encoder enc = _encoders[field->type];
  if (enc == nullptr) return ZOXQM_INVALID_TYPE;
  zoxqmMsgField f = *field;
  if ((s = fill_size(f)) != ZOXQM_OK) return s;
  if (nests_itself(message, f)) return ZOXQM_NOT_PERMITTED;
  return update_at(message, idx, f, enc);
}

}  // extern "C"
