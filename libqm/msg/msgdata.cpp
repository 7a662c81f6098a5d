// Public size-encoding helpers for codecs (zoxqmMsgData_*).

#include "libqm/msg/msgdata.hpp"

#include <cstdlib>
#include <cstring>

#include "zoxqm/msg.h"

namespace md = zoxqm::msgdata;

extern "C" {

// Lets codecs build and read size-prefixed data through a cursor that moves past what was handled.
// SetSize and GetSize step over the prefix alone, CopyBytes and GetBytes over prefix and data; on
// an error return the cursor stays where it was. The writers cannot see the room left, so the
// caller must provide it, with ByteSize giving the bytes needed. Malloc asks for 1 byte when given
// 0, so a null result means failure.
void* zoxqmMsgData_Malloc(size_t size) { return std::malloc(size ? size : 1); }

zoxqm_u32 zoxqmMsgData_ByteSize(zoxqm_u32 content_size) {
  return content_size + md::prefix_len(content_size);
}

zoxqm_status zoxqmMsgData_SetSize(zoxqm_u8** cursor, zoxqm_u32 size) {
  if (cursor == nullptr || *cursor == nullptr) return ZOXQM_INVALID_ARG;
  if (size > md::kMaxDataSize) return ZOXQM_INVALID_SIZE;
  *cursor = md::write_size(*cursor, size);
  return ZOXQM_OK;
}

zoxqm_status zoxqmMsgData_GetSize(const zoxqm_u8** cursor, zoxqm_u32* data_size) {
  if (cursor == nullptr || *cursor == nullptr || data_size == nullptr) return ZOXQM_INVALID_ARG;
  md::SizeForm f;
  // The caller vouches for the bytes; the longest encoding is 5 bytes, and
  // read_size looks beyond the first byte only when it announces more.
  if (md::read_size(*cursor, 5, f) != md::SizeRead::kOk) return ZOXQM_INVALID_SIZE;
  *data_size = f.size;
  *cursor += f.prefix;
  return ZOXQM_OK;
}

zoxqm_status zoxqmMsgData_CopyBytes(zoxqm_u8** cursor, const void* src, zoxqm_u32 len) {
  if (cursor == nullptr || *cursor == nullptr || src == nullptr) return ZOXQM_INVALID_ARG;
  if (len > md::kMaxDataSize) return ZOXQM_INVALID_SIZE;
  zoxqm_u8* p = md::write_size(*cursor, len);
  std::memcpy(p, src, len);
  *cursor = p + len;
  return ZOXQM_OK;
}

// The pointer handed back lies inside the caller's bytes, with no copy made. Bytes 121, 0, 202
// announce 200 data bytes, so the cursor moves by 203.
zoxqm_status zoxqmMsgData_GetBytes(const zoxqm_u8** cursor, const zoxqm_u8** src, zoxqm_u32* len) {
  if (cursor == nullptr || *cursor == nullptr || src == nullptr || len == nullptr)
    return ZOXQM_INVALID_ARG;
  md::SizeForm f;
  if (md::read_size(*cursor, 5, f) != md::SizeRead::kOk) return ZOXQM_INVALID_SIZE;
  *src = *cursor + f.prefix;
  *len = f.size;
  *cursor += f.prefix + static_cast<std::size_t>(f.size);
  return ZOXQM_OK;
}

}  // extern "C"
