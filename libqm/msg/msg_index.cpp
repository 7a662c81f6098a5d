// The field index, stamping, exported bytes, growth and reset of a message.
//
// Adding and removing fields moves mem_used without touching the length
// word: the header holds the right length only after stamping, and every
// operation that exports bytes stamps first. The index lists the fields of
// the current view (the whole message, or in the data view of an envelope
// the data message) and is built by walking the bytes, which is also where
// malformed bytes are found.

#include <cstdlib>
#include <cstring>

#include "libqm/msg/handler.h"
#include "libqm/msg/msg.h"
#include "libqm/msg/msg_internal.hpp"
#include "libqm/msg/msg_wire.hpp"
#include "libqm/msg/wire.hpp"
#include "libqm/trace.h"

namespace w = zoxqm::wire;
namespace mw = zoxqm::msgwire;
using namespace zoxqm::msg;

namespace zoxqm::msg {

bool grow_index(__zoxqmMsg* m) {
  if (m->fields == nullptr) {
    _fieldSkipRec* chunk = new_index_chunk();
    if (chunk == nullptr) return false;
    m->fields = chunk;
    m->fields_alloc = ZOXQMMSG_INDEX_CHUNK_FIELDS;
    return true;
  }
  const zoxqm_u32 cap = m->fields_alloc * 2;
  _fieldSkipRec* f;
  if (m->fields_alloc == ZOXQMMSG_INDEX_CHUNK_FIELDS) {
    f = static_cast<_fieldSkipRec*>(std::malloc(sizeof(_fieldSkipRec) * cap));
    if (f == nullptr) return false;
    // All of it: an index being built has not counted its entries yet.
    std::memcpy(f, m->fields, sizeof(_fieldSkipRec) * ZOXQMMSG_INDEX_CHUNK_FIELDS);
    // The chunk goes back; the index's state stays.
    const zoxqm_u32 used = m->fields_used;
    const zoxqm_u8 valid = m->fields_valid;
    free_index(m);
    m->fields_used = used;
    m->fields_valid = valid;
  } else {
    f = static_cast<_fieldSkipRec*>(std::realloc(m->fields, sizeof(_fieldSkipRec) * cap));
    if (f == nullptr) return false;
  }
  m->fields = f;
  m->fields_alloc = cap;
  return true;
}

}  // namespace zoxqm::msg

extern "C" {

// Shell copies on several threads share one buffer and stamp it when they
// build their index: a word that already holds its value is only read, so
// those readers never write bytes another thread reads.
static void stamp_u32(zoxqm_u8* p, zoxqm_u32 v) {
  if (w::load_u32(p) != v) w::store_u32(p, v);
}

void _zoxqmMsg_StampMagicAndLength(zoxqmMsg msg) {
  if (msg == nullptr || msg->wire == nullptr) return;
  zoxqm_u8* p = msg_bytes(msg);
  if (msg->data_off != 0) {
    stamp_u32(p + msg->data_off, msg->mem_used - msg->data_off);
    stamp_u32(p + msg->data_off + 4, ZOXQMMSG_MAGIC);
  }
  stamp_u32(p, msg->mem_used);
  stamp_u32(p + 4, ZOXQMMSG_MAGIC);
}

zoxqm_status _zoxqmMsg_GenerateFieldList(zoxqmMsg msg) {
  if (!ZOXQMMSG_VALID(msg)) return ZOXQM_INVALID_MSG;
  if (msg->id_map != nullptr) _zoxqmI32Map_Empty(msg->id_map);
  msg->fields_valid = 0;
  msg->fields_used = 0;

  if (msg->mem_used > msg->mem_alloc ||
      static_cast<std::uint64_t>(msg->data_off) + ZOXQMMSG_HEADER_SIZE > msg->mem_used)
    return ZOXQM_CORRUPT_MSG;
  const zoxqm_u8* base = msg_bytes(msg);
  if (w::load_u32(base + msg->data_off + 4) != ZOXQMMSG_MAGIC) return ZOXQM_CORRUPT_MSG;
  if (msg->data_off != 0) _zoxqmMsg_StampMagicAndLength(msg);
  // Either view ends where the whole message ends: the data message is last.
  const zoxqm_u32 end = msg->mem_used;

  zoxqm_u32 n = 0;
  mw::Field f;
  for (zoxqm_u32 pos = msg->data_off + ZOXQMMSG_HEADER_SIZE; pos < end; pos = f.end) {
    const zoxqm_status s = mw::walk_field(base, pos, end, f);
    if (s != ZOXQM_OK) return s;
    if (n + 2 >= msg->fields_alloc && !grow_index(msg)) return ZOXQM_NO_MEMORY;
    _fieldSkipRec& e = msg->fields[n];
    e.name_index = f.start + 1;
    e.name_len = f.name_len;
    e.name_skip = f.name_skip;
    e.id = f.id;
    if (f.id != 0) {
      if (msg->id_map == nullptr && (msg->id_map = _zoxqmI32Map_Create(8)) == nullptr)
        return ZOXQM_NO_MEMORY;
      if (_zoxqmI32Map_Set(msg->id_map, f.id, static_cast<zoxqm_i32>(n)) != ZOXQM_OK)
        return ZOXQM_NO_MEMORY;
    }
    ++n;
  }
  msg->fields_used = n;
  msg->fields_valid = 1;
  return ZOXQM_OK;
}

zoxqm_status _zoxqmMsg_DecodeField(zoxqmMsg msg, zoxqm_u32 idx, zoxqmMsgField* field,
                                   zoxqm_bool needName) {
  if (!ZOXQMMSG_VALID(msg)) return ZOXQM_INVALID_MSG;
  if (field == nullptr) return ZOXQM_INVALID_FIELD;
  if (!msg->fields_valid) {
    const zoxqm_status s = _zoxqmMsg_GenerateFieldList(msg);
    if (s != ZOXQM_OK) return s;
  }
  if (idx >= msg->fields_used) return ZOXQM_NOT_FOUND;
  const _fieldSkipRec& e = msg->fields[idx];
  const zoxqm_u8* base = msg_bytes(msg);
  const zoxqm_u8* type_at = base + e.name_index + e.name_skip;
  zoxqmMsgData_Decoder dec = _decoders[*type_at];
  if (dec == nullptr) return ZOXQM_INVALID_TYPE;
  *field = zoxqmMsgField{};
  if (needName && e.name_len > 0) {
    field->name = reinterpret_cast<const char*>(base + e.name_index);
    ++msg->wire_refs;
  }
  field->type = *type_at;
  field->id = e.id;
  zoxqmMsgDataType dt = zoxqmMsgData_Primitive;
  const zoxqm_u8* cur = type_at + 1;
  const zoxqm_status s = dec(&cur, field, &dt);
  if (s != ZOXQM_OK) return s;
  return _zoxqmMsg_MaintainField(msg, field, dt);
}

// ---- size and bytes -----------------------------------------------------------

zoxqm_status zoxqmMsg_Expand(zoxqmMsg msg, zoxqm_i32 additional) {
  ZOXQM_TRACE(ZOXQM_TRACE_MSG, "zoxqmMsg_Expand(%p, %d)", static_cast<void*>(msg), additional);
  if (!ZOXQMMSG_VALID(msg)) return ZOXQM_INVALID_MSG;
  if (additional == 0) return ZOXQM_OK;
  const std::int64_t new_alloc = static_cast<std::int64_t>(msg->mem_alloc) + additional;
  if (new_alloc < msg->mem_used) return ZOXQM_INVALID_ARG;
  if (new_alloc > 0xFFFFFFFFll) return ZOXQM_NO_MEMORY;
  // A buffer that others share or look into is never resized in place: the
  // other holders' bytes would move or be overwritten. Such a message moves
  // to a private buffer of the new size.
  if (msg->wire_refs != 0 || buf_refs(msg->wire) > 1 || msg->wire_off != 0) {
    std::int64_t extra = additional + (static_cast<std::int64_t>(msg->mem_alloc) - msg->mem_used);
    if (additional < 0)
      extra = additional;  // shrinking: exactly the new size
    else if (extra < 0)
      extra = 0;
    const std::int64_t size = static_cast<std::int64_t>(msg->mem_alloc) + extra;
    if (size < msg->mem_used || size > 0xFFFFFFFFll) return ZOXQM_NO_MEMORY;
    return copy_to_new_buffer(msg, static_cast<zoxqm_u32>(size));
  }
  if (_zoxqmBuffer_Expand(msg->wire, additional) != ZOXQM_OK) return ZOXQM_NO_MEMORY;
  msg->mem_alloc = static_cast<zoxqm_u32>(new_alloc);
  return ZOXQM_OK;
}

zoxqm_status _zoxqmMsg_Fit(zoxqmMsg msg) {
  if (!ZOXQMMSG_VALID(msg)) return ZOXQM_INVALID_MSG;
  if (msg->mem_alloc <= msg->mem_used) return ZOXQM_OK;
  return zoxqmMsg_Expand(msg, -static_cast<zoxqm_i32>(msg->mem_alloc - msg->mem_used));
}

zoxqm_status zoxqmMsg_GetByteSize(zoxqmMsg msg, zoxqm_u32* size) {
  ZOXQM_TRACE(ZOXQM_TRACE_MSG, "zoxqmMsg_GetByteSize(%p, %p)", static_cast<void*>(msg),
              static_cast<void*>(size));
  if (!ZOXQMMSG_VALID(msg)) return ZOXQM_INVALID_MSG;
  if (size == nullptr) return ZOXQM_INVALID_ARG;
  if (!msg->fields_valid) {
    const zoxqm_status s = _zoxqmMsg_GenerateFieldList(msg);
    if (s != ZOXQM_OK) return s;
  }
  *size = msg->mem_used - msg->data_off;
  return ZOXQM_OK;
}

zoxqm_u32 _zoxqmMsg_DataByteSize(zoxqmMsg msg) {
  if (!ZOXQMMSG_VALID(msg) || msg->mem_used < msg->data_off) return 0;
  return msg->mem_used - msg->data_off;
}

zoxqm_status zoxqmMsg_GetNumFields(zoxqmMsg msg, zoxqm_u32* count) {
  ZOXQM_TRACE(ZOXQM_TRACE_MSG, "zoxqmMsg_GetNumFields(%p, %p)", static_cast<void*>(msg),
              static_cast<void*>(count));
  if (!ZOXQMMSG_VALID(msg)) return ZOXQM_INVALID_MSG;
  if (count == nullptr) return ZOXQM_INVALID_ARG;
  if (!msg->fields_valid) {
    const zoxqm_status s = _zoxqmMsg_GenerateFieldList(msg);
    if (s != ZOXQM_OK) return s;
  }
  *count = msg->fields_used;
  return ZOXQM_OK;
}

zoxqm_status zoxqmMsg_GetAsBytes(zoxqmMsg msg, const void** bytes) {
  ZOXQM_TRACE(ZOXQM_TRACE_MSG, "zoxqmMsg_GetAsBytes(%p, %p)", static_cast<void*>(msg),
              static_cast<void*>(bytes));
  if (!ZOXQMMSG_VALID(msg)) return ZOXQM_INVALID_MSG;
  if (bytes == nullptr) return ZOXQM_INVALID_ARG;
  _zoxqmMsg_StampMagicAndLength(msg);
  *bytes = msg_bytes(msg) + msg->data_off;
  return ZOXQM_OK;
}

zoxqm_status zoxqmMsg_GetAsBytesCopy(zoxqmMsg msg, void* buffer, zoxqm_u32 size) {
  const void* bytes;
  const zoxqm_status s = zoxqmMsg_GetAsBytes(msg, &bytes);
  if (s != ZOXQM_OK) return s;
  ZOXQM_TRACE(ZOXQM_TRACE_MSG, "zoxqmMsg_GetAsBytesCopy(%p, %p, %u)", static_cast<void*>(msg),
              buffer, size);
  if (buffer == nullptr) return ZOXQM_INVALID_ARG;
  const zoxqm_u32 len = msg->mem_used - msg->data_off;
  if (size < len) return ZOXQM_INSUFFICIENT_BUFFER;
  std::memcpy(buffer, bytes, len);
  return ZOXQM_OK;
}

zoxqm_status zoxqmMsg_GetAsEnvelopeBytes(zoxqmMsg msg, const void** bytes) {
  if (!ZOXQMMSG_VALID(msg)) return ZOXQM_INVALID_MSG;
  if (bytes == nullptr) return ZOXQM_INVALID_ARG;
  const zoxqm_status w = _zoxqmMsg_WriteDeferredEnvelope(msg);
  if (w != ZOXQM_OK) return w;
  _zoxqmMsg_StampMagicAndLength(msg);
  *bytes = msg_bytes(msg);
  return ZOXQM_OK;
}

_zoxqmBuffer _zoxqmMsg_Buffer(zoxqmMsg msg) {
  if (msg == nullptr) return nullptr;
  // Whoever takes the buffer reads the whole bytes.
  if (msg->env_deferred != 0 && _zoxqmMsg_WriteDeferredEnvelope(msg) != ZOXQM_OK) return nullptr;
  _zoxqmMsg_StampMagicAndLength(msg);
  return msg->wire;
}

zoxqm_bool _zoxqmMsg_BytesShared(zoxqmMsg msg) {
  if (msg == nullptr || msg->wire == nullptr) return ZOXQM_FALSE;
  return msg->wire_refs != 0 || buf_refs(msg->wire) > 1 ? ZOXQM_TRUE : ZOXQM_FALSE;
}

zoxqm_u32 _zoxqmMsg_BytesCapacity(zoxqmMsg msg) { return msg != nullptr ? msg->mem_alloc : 0; }

zoxqm_status zoxqmMsg_Reset(zoxqmMsg msg) {
  ZOXQM_TRACE(ZOXQM_TRACE_MSG, "zoxqmMsg_Reset(%p)", static_cast<void*>(msg));
  if (!ZOXQMMSG_VALID(msg)) return ZOXQM_INVALID_MSG;
  const zoxqm_status s = _zoxqmMsg_CopyIfNeeded(msg);
  if (s != ZOXQM_OK) return s;
  // The envelope goes with the fields: back to a plain message.
  msg->data_off = 0;
  msg->subj_off = msg->reply_off = msg->type_off = msg->did_off = msg->encoding_off = 0;
  msg->e_flags = 0;
  msg->env_deferred = 0;
  if (msg->id_map != nullptr) _zoxqmI32Map_Empty(msg->id_map);
  msg->fields_used = 0;
  msg->mem_used = ZOXQMMSG_HEADER_SIZE;
  msg->fields_valid = 1;
  _zoxqmMsg_StampMagicAndLength(msg);
  clear_to_mark(msg, _zoxqmMsgRefMark{});
  return ZOXQM_OK;
}

}  // extern "C"
