// Built-in encoders and decoders of the numeric arrays, XML documents and
// string arrays.
//
// Numeric array elements are big-endian on the wire; the 1-byte arrays are
// handed out as pointers into the wire, the wider ones as host-order copies.
// XML documents travel zlib-compressed behind two size encodings: the outer
// one counts the inner encoding and the stream, the inner one the document.

#include <zlib.h>

#include <cstdlib>
#include <cstring>

#include "libqm/msg/handler.h"
#include "libqm/msg/msgdata.hpp"
#include "libqm/msg/wire.hpp"

namespace w = zoxqm::wire;
namespace md = zoxqm::msgdata;

namespace {

// Deflate never compresses better than about 1032 to 1; a stream claiming
// a larger document cannot inflate to it, so no allocation is made for it.
constexpr std::uint64_t kMaxInflateRatio = 1032;
constexpr std::uint64_t kInflateSlack = 64;

// Reads the size encoding at the decoder's cursor (already checked by the
// field walk to fit inside the message).
bool read_field_size(const zoxqm_u8* p, md::SizeForm& sf) {
  return md::read_size(p, 5, sf) == md::SizeRead::kOk;
}

}  // namespace

extern "C" {

// ---- numeric arrays ---------------------------------------------------------

zoxqm_status _zoxqmHandler_EncodeArray(zoxqm_u8** cursor, zoxqm_u32 avail, const zoxqmMsgField* f) {
  const zoxqm_u32 width = _zoxqmHandler_ElementWidth(f->type);
  if (width == 0 || f->size != width) return ZOXQM_INVALID_SIZE;
  const std::uint64_t bytes = static_cast<std::uint64_t>(width) * f->count;
  if (bytes > md::kMaxDataSize) return ZOXQM_INVALID_SIZE;
  if (bytes > 0 && f->data.array == nullptr) return ZOXQM_INVALID_ARG;
  if (bytes + md::prefix_len(bytes) > avail) return ZOXQM_NO_MEMORY;
  zoxqm_u8* p = md::write_size(*cursor, static_cast<zoxqm_u32>(bytes));
  const auto* src = static_cast<const zoxqm_u8*>(f->data.array);
  switch (width) {
    case 1:
      if (bytes) std::memcpy(p, src, bytes);
      break;
    case 2:
      for (zoxqm_u32 i = 0; i < f->count; ++i) {
        zoxqm_u16 v;
        std::memcpy(&v, src + 2 * static_cast<std::size_t>(i), 2);
        w::store_u16(p + 2 * static_cast<std::size_t>(i), v);
      }
      break;
    case 4:
      for (zoxqm_u32 i = 0; i < f->count; ++i) {
        zoxqm_u32 v;
        std::memcpy(&v, src + 4 * static_cast<std::size_t>(i), 4);
        w::store_u32(p + 4 * static_cast<std::size_t>(i), v);
      }
      break;
    default:
      for (zoxqm_u32 i = 0; i < f->count; ++i) {
        zoxqm_u64 v;
        std::memcpy(&v, src + 8 * static_cast<std::size_t>(i), 8);
        w::store_u64(p + 8 * static_cast<std::size_t>(i), v);
      }
      break;
  }
  *cursor = p + bytes;
  return ZOXQM_OK;
}

zoxqm_status _zoxqmHandler_DecodeByteArray(const zoxqm_u8** cursor, zoxqmMsgField* f,
                                           zoxqmMsgDataType*) {
  md::SizeForm sf;
  if (!read_field_size(*cursor, sf)) return ZOXQM_INVALID_SIZE;
  const zoxqm_u8* data = *cursor + sf.prefix;
  f->size = 1;
  f->count = sf.size;
  f->data.array = sf.size ? data : nullptr;
  *cursor = data + sf.size;
  return ZOXQM_OK;
}

zoxqm_status _zoxqmHandler_DecodeArray(const zoxqm_u8** cursor, zoxqmMsgField* f,
                                       zoxqmMsgDataType* dt) {
  md::SizeForm sf;
  if (!read_field_size(*cursor, sf)) return ZOXQM_INVALID_SIZE;
  const zoxqm_u8* data = *cursor + sf.prefix;
  const zoxqm_u32 width = _zoxqmHandler_ElementWidth(f->type);
  if (width == 0) return ZOXQM_INVALID_TYPE;
  const zoxqm_u32 count = sf.size / width;  // a remainder is ignored
  f->size = width;
  f->count = count;
  f->data.array = nullptr;
  *cursor = data + sf.size;
  if (count == 0) return ZOXQM_OK;
  auto* out = static_cast<zoxqm_u8*>(zoxqmMsgData_Malloc(static_cast<std::size_t>(count) * width));
  if (out == nullptr) return ZOXQM_NO_MEMORY;
  for (zoxqm_u32 i = 0; i < count; ++i) {
    const std::size_t off = static_cast<std::size_t>(i) * width;
    if (width == 2) {
      const zoxqm_u16 v = w::load_u16(data + off);
      std::memcpy(out + off, &v, 2);
    } else if (width == 4) {
      const zoxqm_u32 v = w::load_u32(data + off);
      std::memcpy(out + off, &v, 4);
    } else {
      const zoxqm_u64 v = w::load_u64(data + off);
      std::memcpy(out + off, &v, 8);
    }
  }
  f->data.array = out;
  *dt = zoxqmMsgData_MallocBlock;
  return ZOXQM_OK;
}

// ---- XML --------------------------------------------------------------------

zoxqm_status _zoxqmHandler_EncodeXml(zoxqm_u8** cursor, zoxqm_u32 avail, const zoxqmMsgField* f) {
  if (f->data.buf == nullptr) return ZOXQM_INVALID_ARG;
  // A document of 0 bytes would be written as inner size 0, which readers
  // take as an uncompressed document: refuse it rather than misstate it.
  if (f->size == 0) return ZOXQM_INVALID_SIZE;
  if (avail < 10) return ZOXQM_NO_MEMORY;
  zoxqm_u8* p = *cursor;
  // Compress 10 bytes after the cursor, leaving room for both encodings.
  uLongf clen = avail - 10;
  if (compress(p + 10, &clen, static_cast<const Bytef*>(f->data.buf), f->size) != Z_OK)
    return ZOXQM_NO_MEMORY;
  const std::uint64_t inner_len = md::prefix_len(f->size);
  const std::uint64_t outer = inner_len + clen;
  if (outer > md::kMaxDataSize) return ZOXQM_INVALID_SIZE;
  zoxqm_u8* q = md::write_size(p, static_cast<zoxqm_u32>(outer));
  q = md::write_size(q, f->size);
  std::memmove(q, p + 10, clen);
  *cursor = q + clen;
  return ZOXQM_OK;
}

zoxqm_status _zoxqmHandler_DecodeXml(const zoxqm_u8** cursor, zoxqmMsgField* f,
                                     zoxqmMsgDataType* dt) {
  md::SizeForm outer;
  if (!read_field_size(*cursor, outer)) return ZOXQM_INVALID_SIZE;
  const zoxqm_u8* data = *cursor + outer.prefix;
  *cursor = data + outer.size;
  md::SizeForm inner;
  switch (md::read_size(data, outer.size, inner)) {
    case md::SizeRead::kInvalid:
      return ZOXQM_INVALID_SIZE;
    case md::SizeRead::kTruncated:
      return ZOXQM_CORRUPT_MSG;
    case md::SizeRead::kOk:
      break;
  }
  const zoxqm_u8* stream = data + inner.prefix;
  const zoxqm_u32 stored = outer.size - inner.prefix;
  f->count = 1;
  f->data.buf = nullptr;
  if (inner.size == 0) {
    // Stored as it is, uncompressed.
    f->size = stored;
    if (stored == 0) return ZOXQM_OK;
    void* copy = zoxqmMsgData_Malloc(stored);
    if (copy == nullptr) return ZOXQM_NO_MEMORY;
    std::memcpy(copy, stream, stored);
    f->data.buf = copy;
    *dt = zoxqmMsgData_MallocBlock;
    return ZOXQM_OK;
  }
  if (inner.size > stored * kMaxInflateRatio + kInflateSlack) return ZOXQM_CORRUPT_MSG;
  auto* doc = static_cast<Bytef*>(zoxqmMsgData_Malloc(inner.size));
  if (doc == nullptr) return ZOXQM_NO_MEMORY;
  uLongf dlen = inner.size;
  const int z = uncompress(doc, &dlen, stream, stored);
  if (z != Z_OK || dlen != inner.size) {
    std::free(doc);
    return z == Z_MEM_ERROR ? ZOXQM_NO_MEMORY : ZOXQM_CORRUPT_MSG;
  }
  f->size = inner.size;
  f->data.buf = doc;
  *dt = zoxqmMsgData_MallocBlock;
  return ZOXQM_OK;
}

// ---- string arrays ----------------------------------------------------------

zoxqm_status _zoxqmHandler_EncodeStringArray(zoxqm_u8** cursor, zoxqm_u32 avail,
                                             const zoxqmMsgField* f) {
  if (f->size > 0 && f->data.array == nullptr) return ZOXQM_INVALID_ARG;
  const auto* strs = static_cast<const char* const*>(f->data.array);
  // The size must be exactly what the strings take: the reader finds the
  // strings by their NULs and refuses any byte left over.
  std::uint64_t total = 4;
  if (f->count > 0 && strs == nullptr) return ZOXQM_INVALID_ARG;
  for (zoxqm_u32 i = 0; i < f->count; ++i) {
    if (strs[i] == nullptr) return ZOXQM_INVALID_ARG;
    total += std::strlen(strs[i]) + 1;
  }
  if (total != f->size) return ZOXQM_INVALID_SIZE;
  if (total > md::kMaxDataSize) return ZOXQM_INVALID_SIZE;
  if (total + md::prefix_len(total) > avail) return ZOXQM_NO_MEMORY;
  zoxqm_u8* p = md::write_size(*cursor, static_cast<zoxqm_u32>(total));
  w::store_u32(p, f->count);
  p += 4;
  for (zoxqm_u32 i = 0; i < f->count; ++i) {
    const std::size_t n = std::strlen(strs[i]) + 1;
    std::memcpy(p, strs[i], n);
    p += n;
  }
  *cursor = p;
  return ZOXQM_OK;
}

zoxqm_status _zoxqmHandler_DecodeStringArray(const zoxqm_u8** cursor, zoxqmMsgField* f,
                                             zoxqmMsgDataType* dt) {
  md::SizeForm sf;
  if (!read_field_size(*cursor, sf)) return ZOXQM_INVALID_SIZE;
  const zoxqm_u8* data = *cursor + sf.prefix;
  *cursor = data + sf.size;
  if (sf.size < 4) return ZOXQM_CORRUPT_MSG;
  const zoxqm_u32 count = w::load_u32(data);
  const zoxqm_u32 body = sf.size - 4;
  if (count > body) return ZOXQM_CORRUPT_MSG;
  f->size = sf.size;
  f->count = count;
  f->data.array = nullptr;
  if (count == 0) return body == 0 ? ZOXQM_OK : ZOXQM_CORRUPT_MSG;
  const auto* chars = reinterpret_cast<const char*>(data + 4);
  if (chars[body - 1] != '\0') return ZOXQM_CORRUPT_MSG;
  // Exactly count NUL-terminated strings must fill the body.
  zoxqm_u32 found = 0;
  for (zoxqm_u32 i = 0; i < body; ++i)
    if (chars[i] == '\0') ++found;
  if (found != count) return ZOXQM_CORRUPT_MSG;
  auto** ptrs = static_cast<const char**>(
      zoxqmMsgData_Malloc(static_cast<std::size_t>(count) * sizeof(char*)));
  if (ptrs == nullptr) return ZOXQM_NO_MEMORY;
  const char* s = chars;
  for (zoxqm_u32 i = 0; i < count; ++i) {
    ptrs[i] = s;
    s += std::strlen(s) + 1;
  }
  f->data.array = ptrs;
  *dt = zoxqmMsgData_WireReference;
  return ZOXQM_OK;
}

}  // extern "C"
