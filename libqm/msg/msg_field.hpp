// Helpers of the field operations shared by their source files: the field
// index as positions in the wire bytes, lookup, and adding a checked field.
#pragma once

#include <cstring>

#include "libqm/msg/msg.h"
#include "libqm/msg/msg_internal.hpp"

namespace zoxqm::msg {

inline zoxqm_status ensure_index(__zoxqmMsg* m) {
  return m->fields_valid ? ZOXQM_OK : _zoxqmMsg_GenerateFieldList(m);
}

// Offsets from the start of the whole message.
inline zoxqm_u32 field_start(const _fieldSkipRec& e) { return e.name_index - 1; }
inline zoxqm_u32 type_offset(const _fieldSkipRec& e) { return e.name_index + e.name_skip; }

// The field's name bytes (with the NUL) equal name's (len includes the NUL).
inline bool name_equals(const __zoxqmMsg* m, const _fieldSkipRec& e, const char* name,
                        std::size_t len) {
  return e.name_len == len &&
         (len == 0 || std::memcmp(msg_bytes(m) + e.name_index, name, len) == 0);
}

// Finds the field for (name, id) by the lookup rules: the identifier map
// first, then the first field of that name (or the first nameless one).
// ZOXQM_NOT_FOUND, ZOXQM_ID_CONFLICT. The index must be valid.
zoxqm_status find_field(const __zoxqmMsg* m, const char* name, zoxqm_u16 id, zoxqm_u32& idx);
// The instance-th (from 1) field of that name. ZOXQM_NOT_FOUND.
zoxqm_status find_instance(const __zoxqmMsg* m, const char* name, zoxqm_u32 instance,
                           zoxqm_u32& idx);
// The field's type byte, with the wire scalars resolved by their size byte.
zoxqm_u8 reported_type(const __zoxqmMsg* m, zoxqm_u32 idx);
// Removes the field at idx from the bytes, the index and the identifier map.
void remove_at(__zoxqmMsg* m, zoxqm_u32 idx);

// A field record checked for adding, with its size filled in.
struct CheckedField {
  zoxqmMsgField f;
  zoxqm_u32 name_len;  // name bytes with the NUL; 0 for none
  zoxqm_u64 room;      // bytes the field is expected to take, header included
};
// Checks a field record as adding does and estimates its room. The statuses
// in their order: ZOXQM_INVALID_TYPE, ZOXQM_NOT_PERMITTED, ZOXQM_INVALID_NAME,
// ZOXQM_INVALID_COUNT, ZOXQM_INVALID_ARG, ZOXQM_INVALID_SIZE.
zoxqm_status check_field(const zoxqmMsgField& in, CheckedField& out);
// Appends a checked field (copy-on-write, self-nesting, identifier in use,
// room, index). The index must be valid.
zoxqm_status add_checked(__zoxqmMsg* m, CheckedField& c);

}  // namespace zoxqm::msg
