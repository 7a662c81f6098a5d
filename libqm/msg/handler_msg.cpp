// Built-in decoders of nested messages: MSG fields and message arrays. Both
// hand out pointers into the parent's wire bytes; the parent then makes each
// nested message a record over its own buffer (msg.cpp).
//
// A nested message must be at least a header long (8 bytes), carry the
// magic and fit inside the field that holds it: it is read later as a
// message of its own, and its length word is then the only bound.

#include <cstring>

#include "libqm/msg/handler.h"
#include "libqm/msg/msg_wire.hpp"
#include "libqm/msg/msgdata.hpp"
#include "libqm/msg/wire.hpp"

namespace w = zoxqm::wire;
namespace md = zoxqm::msgdata;
namespace mw = zoxqm::msgwire;

namespace {

// The wire bytes of a message to be nested (its data part, stamped) and
// their length; false for NULL or an invalid message.
bool nested_bytes(zoxqmMsg m, const zoxqm_u8*& bytes, zoxqm_u32& len) {
  const void* p;
  if (m == nullptr || zoxqmMsg_GetAsBytes(m, &p) != ZOXQM_OK) return false;
  bytes = static_cast<const zoxqm_u8*>(p);
  len = w::load_u32(bytes);
  return true;
}

}  // namespace

extern "C" {

zoxqm_status _zoxqmHandler_EncodeMsg(zoxqm_u8** cursor, zoxqm_u32 avail, const zoxqmMsgField* f) {
  const zoxqm_u8* bytes;
  zoxqm_u32 len;
  if (!nested_bytes(f->data.msg, bytes, len)) return ZOXQM_INVALID_ARG;
  // The size must be the nested message's length: its length word is the
  // field's size form, and a larger size would copy bytes beyond it.
  if (f->size != len) return ZOXQM_INVALID_SIZE;
  if (static_cast<std::uint64_t>(len) + 1 > avail) return ZOXQM_NO_MEMORY;
  zoxqm_u8* p = *cursor;
  p[0] = md::kSize32;
  std::memmove(p + 1, bytes, len);
  *cursor = p + 1 + len;
  return ZOXQM_OK;
}

zoxqm_status _zoxqmHandler_EncodeMsgArray(zoxqm_u8** cursor, zoxqm_u32 avail,
                                          const zoxqmMsgField* f) {
  if (f->size > 0 && f->data.array == nullptr) return ZOXQM_INVALID_ARG;
  const auto* elems = static_cast<const zoxqmMsg*>(f->data.array);
  if (f->count > 0 && elems == nullptr) return ZOXQM_INVALID_ARG;
  // The size must be exactly 4 plus the elements' lengths, else the field
  // could not be read back.
  std::uint64_t total = 4;
  for (zoxqm_u32 i = 0; i < f->count; ++i) {
    const zoxqm_u8* bytes;
    zoxqm_u32 len;
    if (!nested_bytes(elems[i], bytes, len)) return ZOXQM_INVALID_ARG;
    total += len;
  }
  if (total != f->size || total > md::kMaxDataSize) return ZOXQM_INVALID_SIZE;
  if (total + md::prefix_len(total) > avail) return ZOXQM_NO_MEMORY;
  zoxqm_u8* p = md::write_size(*cursor, static_cast<zoxqm_u32>(total));
  w::store_u32(p, f->count);
  p += 4;
  for (zoxqm_u32 i = 0; i < f->count; ++i) {
    const zoxqm_u8* bytes = nullptr;
    zoxqm_u32 len = 0;
    if (!nested_bytes(elems[i], bytes, len)) return ZOXQM_INVALID_ARG;
    std::memmove(p, bytes, len);
    p += len;
  }
  *cursor = p;
  return ZOXQM_OK;
}

zoxqm_status _zoxqmHandler_DecodeMsg(const zoxqm_u8** cursor, zoxqmMsgField* f,
                                     zoxqmMsgDataType* dt) {
  const zoxqm_u8* p = *cursor;
  // Always the four-byte size form, whose u32 is the nested length word; the
  // field walk has checked that this many bytes follow the 122 byte.
  if (p[0] != md::kSize32) return ZOXQM_CORRUPT_MSG;
  const zoxqm_u32 len = w::load_u32(p + 1);
  if (len < mw::kHeaderSize || w::load_u32(p + 5) != mw::kMagic) return ZOXQM_CORRUPT_MSG;
  f->data.buf = p + 1;
  f->size = len;
  f->count = 1;
  *dt = zoxqmMsgData_WireReference;
  *cursor = p + 1 + len;
  return ZOXQM_OK;
}

zoxqm_status _zoxqmHandler_DecodeMsgArray(const zoxqm_u8** cursor, zoxqmMsgField* f,
                                          zoxqmMsgDataType* dt) {
  md::SizeForm sf;
  if (md::read_size(*cursor, 5, sf) != md::SizeRead::kOk) return ZOXQM_INVALID_SIZE;
  const zoxqm_u8* data = *cursor + sf.prefix;
  *cursor = data + sf.size;
  if (sf.size < 4) return ZOXQM_CORRUPT_MSG;
  const zoxqm_u32 count = w::load_u32(data);
  const zoxqm_u32 body = sf.size - 4;
  if (static_cast<std::uint64_t>(count) * mw::kHeaderSize > body) return ZOXQM_CORRUPT_MSG;
  f->size = sf.size;
  f->count = count;
  f->data.array = nullptr;
  if (count == 0) return body == 0 ? ZOXQM_OK : ZOXQM_CORRUPT_MSG;

  // Check every element before allocating anything.
  const zoxqm_u8* elems = data + 4;
  zoxqm_u32 pos = 0;
  zoxqm_u32 n = 0;
  while (pos < body) {
    if (body - pos < mw::kHeaderSize) return ZOXQM_CORRUPT_MSG;
    const zoxqm_u32 len = w::load_u32(elems + pos);
    if (len < mw::kHeaderSize || len > body - pos) return ZOXQM_CORRUPT_MSG;
    if (w::load_u32(elems + pos + 4) != mw::kMagic) return ZOXQM_CORRUPT_MSG;
    pos += len;
    if (++n > count) return ZOXQM_CORRUPT_MSG;
  }
  if (n != count) return ZOXQM_CORRUPT_MSG;

  auto** ptrs = static_cast<const zoxqm_u8**>(
      zoxqmMsgData_Malloc(static_cast<std::size_t>(count) * sizeof(void*)));
  if (ptrs == nullptr) return ZOXQM_NO_MEMORY;
  pos = 0;
  for (zoxqm_u32 i = 0; i < count; ++i) {
    ptrs[i] = elems + pos;
    pos += w::load_u32(elems + pos);
  }
  f->data.array = ptrs;
  *dt = zoxqmMsgData_WireReference;
  return ZOXQM_OK;
}

}  // extern "C"
