// What a message keeps on behalf of the values it handed out, reference
// marks, and copy-on-write.
//
// Values read out of a message point into its wire bytes where they can
// (strings, opaque data, names: counted in wire_refs), or are allocations
// (mem_refs) and sub-messages (submsg_refs) that the message owns. A mark
// remembers the counts; clearing it frees everything acquired since. Before
// bytes change while anything points into them or another record shares
// the buffer, the message moves to a private copy and keeps one reference
// to the old buffer per outstanding wire reference, so every pointer handed
// out stays readable until its mark is cleared or the message dies.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "libqm/msg/msg.h"
#include "libqm/msg/msg_internal.hpp"
#include "libqm/platform/ref_count.hpp"
#include "libqm/trace.h"

using namespace zoxqm::msg;

namespace zoxqm::msg {

// A reference is added by an atomic count on the buffer's shared counter.
void buf_retain(_zoxqmBuffer b) { zoxqm::refcount::add(&b->refs, true); }

zoxqm_u32 buf_refs(_zoxqmBuffer b) { return __atomic_load_n(&b->refs, __ATOMIC_ACQUIRE); }

namespace {

// Appends item to *arr, making the array on first need.
bool keep(_zoxqmDpa* arr, void* item) {
  if (*arr == nullptr && (*arr = new_ref_list()) == nullptr) return false;
  return _zoxqmDpa_Add(*arr, item);
}

// Makes a record over the nested message at ptr inside m's buffer, keeps it
// as a sub-message and returns it.
zoxqm_status make_submsg(__zoxqmMsg* m, const void* ptr, zoxqmMsg* out) {
  const auto off = static_cast<zoxqm_u32>(static_cast<const zoxqm_u8*>(ptr) - buf_bytes(m->wire));
  zoxqmMsg sub;
  zoxqm_status s = _zoxqmMsg_CreateFromBuffer(&sub, m->wire, off);
  if (s != ZOXQM_OK) return s;
  sub->can_destroy = 0;
  if (!keep(&m->submsg_refs, sub)) {
    _zoxqmMsg_Release(sub);
    return ZOXQM_NO_MEMORY;
  }
  *out = sub;
  return ZOXQM_OK;
}

}  // namespace

void clear_to_mark(__zoxqmMsg* m, const _zoxqmMsgRefMark& mark) {
  if (_zoxqmDpa a = m->mem_refs) {
    while (a->nU > mark.malloc_mark) std::free(a->a[--a->nU]);
    if (a->nU == 0) m->mem_refs = _zoxqmDpa_Destroy(a);
  }
  if (_zoxqmDpa a = m->submsg_refs) {
    while (a->nU > mark.submsg_mark) _zoxqmMsg_Release(static_cast<zoxqmMsg>(a->a[--a->nU]));
    if (a->nU == 0) m->submsg_refs = _zoxqmDpa_Destroy(a);
  }
  if (_zoxqmDpa a = m->buffer_refs) {
    while (a->nU > mark.buffer_mark) _zoxqmBuffer_Release(static_cast<_zoxqmBuffer>(a->a[--a->nU]));
    if (a->nU == 0) m->buffer_refs = _zoxqmDpa_Destroy(a);
  }
  if (m->wire_refs > mark.wire_refs) m->wire_refs = mark.wire_refs;
}

zoxqm_status copy_to_new_buffer(__zoxqmMsg* m, zoxqm_u32 size, zoxqm_u32 gap_at, zoxqm_u32 gap) {
  // A record and its bytes in one get where they fit (a message stamped on
  // arrival is copied here every time).
  _zoxqmBuffer nb = nullptr;
  if (gap == 0) {
    const zoxqm_u32 keep_bytes = m->mem_alloc < size ? m->mem_alloc : size;
    if (std::uint64_t{m->wire_off} + keep_bytes > buf_size(m->wire)) return ZOXQM_NO_MEMORY;
    if ((nb = _zoxqmBuffer_CreateCompact(size)) != nullptr && keep_bytes > 0)
      std::memcpy(buf_bytes(nb), msg_bytes(m), keep_bytes);
  } else {
    const zoxqm_u32 used = m->mem_used;
    if (gap_at > used || used > m->mem_alloc || std::uint64_t{used} + gap > size)
      return ZOXQM_INVALID_ARG;
    if ((nb = _zoxqmBuffer_CreateCompact(size)) != nullptr) {
      const zoxqm_u8* from = msg_bytes(m);
      std::memcpy(buf_bytes(nb), from, gap_at);
      std::memcpy(buf_bytes(nb) + gap_at + gap, from + gap_at, used - gap_at);
    }
  }
  if (nb == nullptr) return ZOXQM_NO_MEMORY;
  return adopt_buffer(m, nb, size);
}

zoxqm_status copy_pieces_to_new_buffer(__zoxqmMsg* m, zoxqm_u32 size, const BufferPiece* pieces,
                                       zoxqm_u32 n) {
  std::uint64_t total = 0;
  for (zoxqm_u32 i = 0; i < n; ++i) {
    if (pieces[i].bytes == nullptr && std::uint64_t{pieces[i].from} + pieces[i].len > m->mem_used)
      return ZOXQM_INVALID_ARG;
    total += pieces[i].len;
  }
  if (total > size) return ZOXQM_INVALID_ARG;
  _zoxqmBuffer nb = _zoxqmBuffer_CreateCompact(size);
  if (nb == nullptr) return ZOXQM_NO_MEMORY;
  const zoxqm_u8* from = msg_bytes(m);
  zoxqm_u8* to = buf_bytes(nb);
  for (zoxqm_u32 i = 0; i < n; ++i) {
    const BufferPiece& p = pieces[i];
    if (p.len > 0) std::memcpy(to, p.bytes != nullptr ? p.bytes : from + p.from, p.len);
    to += p.len;
  }
  return adopt_buffer(m, nb, size);
}

zoxqm_status adopt_buffer(__zoxqmMsg* m, _zoxqmBuffer nb, zoxqm_u32 size) {
  // One reference to the old buffer for each pointer handed out into it.
  const zoxqm_u32 before = m->buffer_refs ? m->buffer_refs->nU : 0;
  for (zoxqm_u32 i = 0; i < m->wire_refs; ++i) {
    buf_retain(m->wire);
    if (!keep(&m->buffer_refs, m->wire)) {
      _zoxqmBuffer_Release(m->wire);
      while (m->buffer_refs && m->buffer_refs->nU > before) {
        _zoxqmBuffer_Release(static_cast<_zoxqmBuffer>(m->buffer_refs->a[--m->buffer_refs->nU]));
      }
      _zoxqmBuffer_Release(nb);
      return ZOXQM_NO_MEMORY;
    }
  }
  _zoxqmBuffer_Release(m->wire);
  m->wire = nb;
  m->wire_off = 0;
  m->wire_refs = 0;
  m->mem_alloc = size;
  return ZOXQM_OK;
}

namespace {
std::atomic<zoxqm_u32> g_envelopeRoom{0};
}  // namespace

zoxqm_status grow_for(__zoxqmMsg* m, zoxqm_u64 need) {
  constexpr zoxqm_u64 kMax = 0xFFFFFFFFull;
  // Only a private buffer holding the message alone from its start grows
  // in place (zoxqmMsg_Expand moves any other).
  if (need > 0 && m->wire_off == 0 && m->wire_refs == 0 && buf_refs(m->wire) <= 1 &&
      m->wire->size == m->mem_alloc) {
    const zoxqm_u32 capacity = _zoxqmBuffer_Capacity(m->wire);
    if (capacity > m->mem_alloc && capacity - m->mem_used > need)
      return zoxqmMsg_Expand(m, static_cast<zoxqm_i32>(capacity - m->mem_alloc)) == ZOXQM_OK
                 ? ZOXQM_OK
                 : ZOXQM_NO_MEMORY;
  }
  // A move takes the room reserved for a sender's envelope fields along.
  const zoxqm_u64 by =
      (need > m->mem_alloc ? need : m->mem_alloc) + g_envelopeRoom.load(std::memory_order_relaxed);
  if (by + m->mem_alloc > kMax) return ZOXQM_NO_MEMORY;
  return zoxqmMsg_Expand(m, static_cast<zoxqm_i32>(by)) == ZOXQM_OK ? ZOXQM_OK : ZOXQM_NO_MEMORY;
}

}  // namespace zoxqm::msg

extern "C" {

void _zoxqmMsg_ReserveEnvelopeRoom(zoxqm_u32 bytes) {
  constexpr zoxqm_u32 kMaxRoom = 4096;
  if (bytes > kMaxRoom) bytes = kMaxRoom;
  zoxqm_u32 now = zoxqm::msg::g_envelopeRoom.load(std::memory_order_relaxed);
  while (now < bytes &&
         !zoxqm::msg::g_envelopeRoom.compare_exchange_weak(now, bytes, std::memory_order_relaxed)) {
  }
}

zoxqm_u32 _zoxqmMsg_EnvelopeRoomReserved(void) {
  return zoxqm::msg::g_envelopeRoom.load(std::memory_order_relaxed);
}

zoxqm_status _zoxqmMsg_CopyBuffer(zoxqmMsg msg, zoxqm_u32 additional) {
  if (!ZOXQMMSG_VALID(msg)) return ZOXQM_INVALID_MSG;
  const std::uint64_t size = static_cast<std::uint64_t>(msg->mem_alloc) + additional;
  if (size > 0xFFFFFFFFull) return ZOXQM_NO_MEMORY;
  return copy_to_new_buffer(msg, static_cast<zoxqm_u32>(size));
}

zoxqm_status _zoxqmMsg_CopyIfNeeded(zoxqmMsg msg) {
  if (!ZOXQMMSG_VALID(msg)) return ZOXQM_INVALID_MSG;
  if (msg->wire_refs == 0 && buf_refs(msg->wire) <= 1) return ZOXQM_OK;
  return _zoxqmMsg_CopyBuffer(msg, 0) == ZOXQM_OK ? ZOXQM_OK : ZOXQM_NO_MEMORY;
}

zoxqm_status _zoxqmMsg_MaintainMallocBuffer(zoxqmMsg msg, void* block) {
  if (block == nullptr) return ZOXQM_OK;
  if (!keep(&msg->mem_refs, block)) {
    std::free(block);
    return ZOXQM_NO_MEMORY;
  }
  return ZOXQM_OK;
}

zoxqm_status _zoxqmMsg_MaintainField(zoxqmMsg msg, zoxqmMsgField* field,
                                     zoxqmMsgDataType dataType) {
  switch (dataType) {
    case zoxqmMsgData_Primitive:
      return ZOXQM_OK;
    case zoxqmMsgData_MallocBlock:
      return _zoxqmMsg_MaintainMallocBuffer(msg, const_cast<void*>(field->data.buf));
    case zoxqmMsgData_SubMessage:
      if (field->data.msg == nullptr) return ZOXQM_OK;
      field->data.msg->can_destroy = 0;
      if (!keep(&msg->submsg_refs, field->data.msg)) {
        _zoxqmMsg_Release(field->data.msg);
        field->data.msg = nullptr;
        return ZOXQM_NO_MEMORY;
      }
      return ZOXQM_OK;
    case zoxqmMsgData_WireReference:
      break;
    default:
      return ZOXQM_INVALID_ARG;
  }
  switch (field->type) {
    case ZOXQMMSG_TYPE_MSG: {
      zoxqmMsg sub;
      const zoxqm_status s = make_submsg(msg, field->data.buf, &sub);
      if (s != ZOXQM_OK) return s;
      field->data.msg = sub;
      return ZOXQM_OK;
    }
    case ZOXQMMSG_TYPE_STRINGARRAY: {
      const zoxqm_status s =
          _zoxqmMsg_MaintainMallocBuffer(msg, const_cast<void*>(field->data.array));
      if (s != ZOXQM_OK) return s;
      ++msg->wire_refs;
      return ZOXQM_OK;
    }
    case ZOXQMMSG_TYPE_MSGARRAY: {
      if (field->data.array == nullptr) return ZOXQM_OK;
      auto** elems = static_cast<void**>(const_cast<void*>(field->data.array));
      zoxqm_status s = _zoxqmMsg_MaintainMallocBuffer(msg, elems);
      if (s != ZOXQM_OK) return s;
      for (zoxqm_u32 i = 0; i < field->count; ++i) {
        zoxqmMsg sub;
        s = make_submsg(msg, elems[i], &sub);
        if (s != ZOXQM_OK) return s;
        elems[i] = sub;
      }
      return ZOXQM_OK;
    }
    default:
      ++msg->wire_refs;
      return ZOXQM_OK;
  }
}

zoxqm_status zoxqmMsg_MarkReferences(zoxqmMsg msg) {
  ZOXQM_TRACE(ZOXQM_TRACE_MSG, "zoxqmMsg_MarkReferences(%p)", static_cast<void*>(msg));
  if (!ZOXQMMSG_VALID(msg)) return ZOXQM_INVALID_MSG;
  if (msg->ref_marks == nullptr && (msg->ref_marks = _zoxqmDpq_Create(2)) == nullptr)
    return ZOXQM_NO_MEMORY;
  auto* mark = static_cast<_zoxqmMsgRefMark*>(std::malloc(sizeof(_zoxqmMsgRefMark)));
  if (mark == nullptr) return ZOXQM_NO_MEMORY;
  mark->malloc_mark = msg->mem_refs ? msg->mem_refs->nU : 0;
  mark->buffer_mark = msg->buffer_refs ? msg->buffer_refs->nU : 0;
  mark->submsg_mark = msg->submsg_refs ? msg->submsg_refs->nU : 0;
  mark->wire_refs = msg->wire_refs;
  if (!_zoxqmDpq_Push(msg->ref_marks, mark)) {
    std::free(mark);
    return ZOXQM_NO_MEMORY;
  }
  return ZOXQM_OK;
}

zoxqm_status zoxqmMsg_ClearReferences(zoxqmMsg msg) {
  ZOXQM_TRACE(ZOXQM_TRACE_MSG, "zoxqmMsg_ClearReferences(%p)", static_cast<void*>(msg));
  if (!ZOXQMMSG_VALID(msg) || msg->ref_marks == nullptr) return ZOXQM_INVALID_MSG;
  if (msg->ref_marks->nU == 0) return ZOXQM_NOT_PERMITTED;
  auto* mark = static_cast<_zoxqmMsgRefMark*>(_zoxqmDpq_PopLast(msg->ref_marks));
  clear_to_mark(msg, *mark);
  std::free(mark);
  return ZOXQM_OK;
}

}  // extern "C"
