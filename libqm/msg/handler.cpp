// Built-in encoders and decoders of the single-valued field types: date-time,
// opaque bytes and strings, booleans, IP data, integers, reals and NONE.
// Scalars travel under the four wire types IPDATA, INT, UINT and REAL; the
// size byte tells the exact type when the field is read back.
//
// Encoders check their room before writing anything and give
// ZOXQM_NO_MEMORY when it is short, so that the caller can grow the message
// and call again. Decoders are handed fields whose size encoding and data
// the field walk has already found to lie inside the message.

#include "libqm/msg/handler.h"

#include <cstring>

#include "libqm/msg/msgdata.hpp"
#include "libqm/msg/wire.hpp"

namespace w = zoxqm::wire;
namespace md = zoxqm::msgdata;

namespace {

// Seconds travel in 40 bits of two's complement, so they run from -2^39 to 2^39 - 1, or
// 549755813887. The encoder refuses anything outside, which would come back as another date.
constexpr zoxqm_i64 kMaxWireSeconds = (zoxqm_i64{1} << 39) - 1;
constexpr zoxqm_i64 kMinWireSeconds = -(zoxqm_i64{1} << 39);

// Writes the size encoding and len bytes from src when they fit in avail.
zoxqm_status put_sized(zoxqm_u8** cursor, zoxqm_u32 avail, const void* src, std::uint64_t len) {
  // The length is 64 bits wide so that neither a strlen result nor the sum with the prefix wraps;
  // the size limit comes first, as only 32 bits are kept when the size is written.
  if (len > md::kMaxDataSize) return ZOXQM_INVALID_SIZE;
  if (len + md::prefix_len(len) > avail) return ZOXQM_NO_MEMORY;
  zoxqm_u8* p = md::write_size(*cursor, static_cast<zoxqm_u32>(len));
  // An empty value may come with a null source, which memcpy must not be given even for zero
  // bytes.
  if (len) std::memcpy(p, src, len);
  *cursor = p + len;
  return ZOXQM_OK;
}

// Decides between the INT and UINT wire types in EncodeInt; without the distinction an I8 of -1
// would be read back as a U8 of 255.
bool is_signed_scalar(zoxqm_u8 t) {
  return t == ZOXQMMSG_TYPE_I8 || t == ZOXQMMSG_TYPE_I16 || t == ZOXQMMSG_TYPE_I32 ||
         t == ZOXQMMSG_TYPE_I64;
}

}  // namespace

extern "C" {

// Gives 0 for the types not listed, BOOL and DATETIME included. EncodeInt counts on that 0 to
// refuse a field it cannot write, and the array converter sizes its new buffer with the width.
zoxqm_u32 _zoxqmHandler_ElementWidth(zoxqm_u8 type) {
  switch (type) {
    case ZOXQMMSG_TYPE_I8:
    case ZOXQMMSG_TYPE_U8:
    case ZOXQMMSG_TYPE_I8ARRAY:
    case ZOXQMMSG_TYPE_U8ARRAY:
      return 1;
    case ZOXQMMSG_TYPE_I16:
    case ZOXQMMSG_TYPE_U16:
    case ZOXQMMSG_TYPE_IPPORT16:
    case ZOXQMMSG_TYPE_I16ARRAY:
    case ZOXQMMSG_TYPE_U16ARRAY:
      return 2;
    case ZOXQMMSG_TYPE_I32:
    case ZOXQMMSG_TYPE_U32:
    case ZOXQMMSG_TYPE_F32:
    case ZOXQMMSG_TYPE_IPADDR32:
    case ZOXQMMSG_TYPE_I32ARRAY:
    case ZOXQMMSG_TYPE_U32ARRAY:
    case ZOXQMMSG_TYPE_F32ARRAY:
      return 4;
    case ZOXQMMSG_TYPE_I64:
    case ZOXQMMSG_TYPE_U64:
    case ZOXQMMSG_TYPE_F64:
    case ZOXQMMSG_TYPE_I64ARRAY:
    case ZOXQMMSG_TYPE_U64ARRAY:
    case ZOXQMMSG_TYPE_F64ARRAY:
      return 8;
    default:
      return 0;
  }
}

// Turns a wire type and its size byte into the exact type: INT with size 4 is I32. An exact type
// is accepted too and is corrected by the size, so I64 with size 2 gives I16. A size that fits no
// member of the family returns the type unchanged, which leaves rejecting it to the caller.
zoxqm_u8 _zoxqmHandler_ResolveType(zoxqm_u8 type, zoxqm_u8 size_byte) {
  switch (type) {
    case ZOXQMMSG_TYPE_IPDATA:
    case ZOXQMMSG_TYPE_IPPORT16:
    case ZOXQMMSG_TYPE_IPADDR32:
      if (size_byte == 2) return ZOXQMMSG_TYPE_IPPORT16;
      if (size_byte == 4) return ZOXQMMSG_TYPE_IPADDR32;
      return type;
    case ZOXQMMSG_TYPE_INT:
    case ZOXQMMSG_TYPE_I8:
    case ZOXQMMSG_TYPE_I16:
    case ZOXQMMSG_TYPE_I32:
    case ZOXQMMSG_TYPE_I64:
      switch (size_byte) {
        case 1:
          return ZOXQMMSG_TYPE_I8;
        case 2:
          return ZOXQMMSG_TYPE_I16;
        case 4:
          return ZOXQMMSG_TYPE_I32;
        case 8:
          return ZOXQMMSG_TYPE_I64;
        default:
          return type;
      }
    case ZOXQMMSG_TYPE_UINT:
    case ZOXQMMSG_TYPE_U8:
    case ZOXQMMSG_TYPE_U16:
    case ZOXQMMSG_TYPE_U32:
    case ZOXQMMSG_TYPE_U64:
      switch (size_byte) {
        case 1:
          return ZOXQMMSG_TYPE_U8;
        case 2:
          return ZOXQMMSG_TYPE_U16;
        case 4:
          return ZOXQMMSG_TYPE_U32;
        case 8:
          return ZOXQMMSG_TYPE_U64;
        default:
          return type;
      }
    case ZOXQMMSG_TYPE_REAL:
    case ZOXQMMSG_TYPE_F32:
    case ZOXQMMSG_TYPE_F64:
      if (size_byte == 4) return ZOXQMMSG_TYPE_F32;
      if (size_byte == 8) return ZOXQMMSG_TYPE_F64;
      return type;
    default:
      return type;
  }
}

// ---- encoders -------------------------------------------------------------

zoxqm_status _zoxqmHandler_EncodeDateTime(zoxqm_u8** cursor, zoxqm_u32 avail,
                                          const zoxqmMsgField* f) {
  const zoxqmMsgDateTime& dt = f->data.date;
  // Bad dates are refused before the room is checked, so that the caller does not grow the message
  // for a value that can never be written.
  if (f->size < 12 || dt.sec < kMinWireSeconds || dt.sec > kMaxWireSeconds || dt.nsec > 999999999u)
    return ZOXQM_INVALID_ARG;
  if (avail < 9) return ZOXQM_NO_MEMORY;
  zoxqm_u8* p = *cursor;
  const auto sec = static_cast<std::uint64_t>(dt.sec);
  p[0] = 8;
  w::store_u32(p + 1, static_cast<std::uint32_t>(sec));
  // The last word holds bits 32 to 39 of the seconds in its top byte and the microseconds in the
  // lower 24 bits. For -1 s and 500000000 ns it is 0xFF07A120. Nanoseconds below a microsecond are
  // cut: 1999 comes back as 1000.
  w::store_u32(p + 5, static_cast<std::uint32_t>(((sec >> 32) & 0xFF) << 24) | (dt.nsec / 1000));
  *cursor = p + 9;
  return ZOXQM_OK;
}

zoxqm_status _zoxqmHandler_EncodeOpaque(zoxqm_u8** cursor, zoxqm_u32 avail,
                                        const zoxqmMsgField* f) {
  if (f->size > 0 && f->data.buf == nullptr) return ZOXQM_INVALID_ARG;
  return put_sized(cursor, avail, f->data.buf, f->size);
}

zoxqm_status _zoxqmHandler_EncodeString(zoxqm_u8** cursor, zoxqm_u32 avail,
                                        const zoxqmMsgField* f) {
  if (f->size > 0 && f->data.str == nullptr) return ZOXQM_INVALID_ARG;
  std::uint64_t len = f->size;
  // Size 0 with a string writes the string and its NUL; without one, an
  // empty value.
  if (len == 0 && f->data.str != nullptr) len = std::strlen(f->data.str) + 1;
  return put_sized(cursor, avail, f->data.str, len);
}

zoxqm_status _zoxqmHandler_EncodeBool(zoxqm_u8** cursor, zoxqm_u32 avail, const zoxqmMsgField* f) {
  if (avail < 2) return ZOXQM_NO_MEMORY;
  zoxqm_u8* p = *cursor;
  p[0] = 1;
  // Any true value is written as 1: the low byte of 256 would read as false.
  p[1] = f->data.boolean != 0 ? 1 : 0;
  *cursor = p + 2;
  return ZOXQM_OK;
}

zoxqm_status _zoxqmHandler_EncodeIPData(zoxqm_u8** cursor, zoxqm_u32 avail,
                                        const zoxqmMsgField* f) {
  const zoxqm_u32 width = _zoxqmHandler_ElementWidth(f->type);
  if (f->size != width) return ZOXQM_INVALID_SIZE;
  if (avail < width + 1) return ZOXQM_NO_MEMORY;
  zoxqm_u8* p = *cursor;
  // The cursor stands just past the field's type byte, and this step replaces that byte with the
  // wire type. The caller must therefore have a type byte in front of the cursor. It is done after
  // the checks, so a failed call changes nothing.
  p[-1] = ZOXQMMSG_TYPE_IPDATA;
  p[0] = static_cast<zoxqm_u8>(width);
  // Held in network order already: the bytes go out as they are.
  if (width == 2)
    std::memcpy(p + 1, &f->data.ipport16, 2);
  else
    std::memcpy(p + 1, &f->data.ipaddr32, 4);
  *cursor = p + 1 + width;
  return ZOXQM_OK;
}

zoxqm_status _zoxqmHandler_EncodeInt(zoxqm_u8** cursor, zoxqm_u32 avail, const zoxqmMsgField* f) {
  const zoxqm_u32 width = _zoxqmHandler_ElementWidth(f->type);
  if (width == 0 || f->size != width) return ZOXQM_INVALID_SIZE;
  if (avail < width + 1) return ZOXQM_NO_MEMORY;
  zoxqm_u8* p = *cursor;
  p[-1] = is_signed_scalar(f->type) ? ZOXQMMSG_TYPE_INT : ZOXQMMSG_TYPE_UINT;
  p[0] = static_cast<zoxqm_u8>(width);
  // Signed values go out through the unsigned member of the same width, which has the same bits:
  // an I16 of -2 is stored as 0xFFFE.
  switch (width) {
    case 1:
      p[1] = f->data.u8;
      break;
    case 2:
      w::store_u16(p + 1, f->data.u16);
      break;
    case 4:
      w::store_u32(p + 1, f->data.u32);
      break;
    default:
      w::store_u64(p + 1, f->data.u64);
      break;
  }
  *cursor = p + 1 + width;
  return ZOXQM_OK;
}

zoxqm_status _zoxqmHandler_EncodeReal(zoxqm_u8** cursor, zoxqm_u32 avail, const zoxqmMsgField* f) {
  const zoxqm_u32 width = _zoxqmHandler_ElementWidth(f->type);
  if (f->size != width) return ZOXQM_INVALID_SIZE;
  if (avail < width + 1) return ZOXQM_NO_MEMORY;
  zoxqm_u8* p = *cursor;
  p[-1] = ZOXQMMSG_TYPE_REAL;
  p[0] = static_cast<zoxqm_u8>(width);
  if (width == 4)
    w::store_f32(p + 1, f->data.f32);
  else
    w::store_f64(p + 1, f->data.f64);
  *cursor = p + 1 + width;
  return ZOXQM_OK;
}

// NONE has no data, so its whole encoding is a size byte of 0, which DecodeNone steps over.
zoxqm_status _zoxqmHandler_EncodeNone(zoxqm_u8** cursor, zoxqm_u32 avail, const zoxqmMsgField*) {
  if (avail < 1) return ZOXQM_NO_MEMORY;
  **cursor = 0;
  *cursor += 1;
  return ZOXQM_OK;
}

// ---- decoders -------------------------------------------------------------

zoxqm_status _zoxqmHandler_DecodeDateTime(const zoxqm_u8** cursor, zoxqmMsgField* f,
                                          zoxqmMsgDataType*) {
  const zoxqm_u8* p = *cursor;
  if (p[0] != 8) return ZOXQM_INVALID_SIZE;
  const std::uint32_t low = w::load_u32(p + 1);
  const std::uint32_t tail = w::load_u32(p + 5);
  const std::uint32_t usec = tail & 0xFFFFFF;
  // 24 bits can hold up to 16777215, but a second has only 1000000 microseconds; without this
  // check nsec could exceed 999999999.
  if (usec > 999999) return ZOXQM_CORRUPT_MSG;
  // Seconds are a 40-bit two's-complement number: sign-extend the top byte.
  const auto top = static_cast<std::int8_t>(tail >> 24);
  // The shift is done unsigned, as shifting a negative number left was undefined before C++20. A
  // top byte of 0xFF becomes -1, then 0xFFFFFFFF00000000, and a low word of 0xFFFFFFFF completes
  // it to -1 second.
  f->data.date.sec = static_cast<zoxqm_i64>(
      (static_cast<std::uint64_t>(static_cast<std::int64_t>(top)) << 32) | low);
  f->data.date.nsec = usec * 1000;
  // In memory a date counts as 12 bytes, 8 of seconds and 4 of nanoseconds, which is also the
  // least size the encoder accepts.
  f->size = 12;
  f->count = 1;
  *cursor = p + 9;
  return ZOXQM_OK;
}

// The bytes are not copied: the field points into the message and is valid only while that buffer
// stays in place, which WireReference tells the caller. An empty value gets a null pointer and
// Primitive instead. The type is left as the caller set it, so opaque data and strings can share
// this decoder.
zoxqm_status _zoxqmHandler_DecodeBytes(const zoxqm_u8** cursor, zoxqmMsgField* f,
                                       zoxqmMsgDataType* dt) {
  md::SizeForm sf;
  if (md::read_size(*cursor, 5, sf) != md::SizeRead::kOk) return ZOXQM_INVALID_SIZE;
  const zoxqm_u8* data = *cursor + sf.prefix;
  f->size = sf.size;
  f->count = 1;
  f->data.buf = sf.size ? data : nullptr;
  *dt = sf.size ? zoxqmMsgData_WireReference : zoxqmMsgData_Primitive;
  *cursor = data + sf.size;
  return ZOXQM_OK;
}

zoxqm_status _zoxqmHandler_DecodeBool(const zoxqm_u8** cursor, zoxqmMsgField* f,
                                      zoxqmMsgDataType*) {
  const zoxqm_u8* p = *cursor;
  // One byte exactly: anything else would have the value read from the next
  // field or from beyond the message.
  if (p[0] != 1) return ZOXQM_CORRUPT_MSG;
  f->data.boolean = static_cast<zoxqm_bool>(p[1]);
  f->size = 4;
  f->count = 1;
  *cursor = p + 2;
  return ZOXQM_OK;
}

zoxqm_status _zoxqmHandler_DecodeIPData(const zoxqm_u8** cursor, zoxqmMsgField* f,
                                        zoxqmMsgDataType*) {
  const zoxqm_u8* p = *cursor;
  if (p[0] == 2) {
    f->type = ZOXQMMSG_TYPE_IPPORT16;
    std::memcpy(&f->data.ipport16, p + 1, 2);
  } else if (p[0] == 4) {
    f->type = ZOXQMMSG_TYPE_IPADDR32;
    std::memcpy(&f->data.ipaddr32, p + 1, 4);
  } else {
    return ZOXQM_INVALID_SIZE;
  }
  f->size = p[0];
  f->count = 1;
  *cursor = p + 1 + p[0];
  return ZOXQM_OK;
}

// Shared by DecodeInt and DecodeUInt, which differ only in the type they give. The value is loaded
// through the unsigned member in both cases: a byte 0xFF reads as -1 once the type is I8. A bad
// width returns before the type, size or cursor change.
static zoxqm_status decode_integer(const zoxqm_u8** cursor, zoxqmMsgField* f, bool is_signed) {
  const zoxqm_u8* p = *cursor;
  const zoxqm_u8 width = p[0];
  switch (width) {
    case 1:
      f->data.u8 = p[1];
      break;
    case 2:
      f->data.u16 = w::load_u16(p + 1);
      break;
    case 4:
      f->data.u32 = w::load_u32(p + 1);
      break;
    case 8:
      f->data.u64 = w::load_u64(p + 1);
      break;
    default:
      return ZOXQM_INVALID_SIZE;
  }
  f->type = _zoxqmHandler_ResolveType(is_signed ? ZOXQMMSG_TYPE_INT : ZOXQMMSG_TYPE_UINT, width);
  f->size = width;
  f->count = 1;
  *cursor = p + 1 + width;
  return ZOXQM_OK;
}

zoxqm_status _zoxqmHandler_DecodeInt(const zoxqm_u8** cursor, zoxqmMsgField* f, zoxqmMsgDataType*) {
  return decode_integer(cursor, f, true);
}

zoxqm_status _zoxqmHandler_DecodeUInt(const zoxqm_u8** cursor, zoxqmMsgField* f,
                                      zoxqmMsgDataType*) {
  return decode_integer(cursor, f, false);
}

zoxqm_status _zoxqmHandler_DecodeReal(const zoxqm_u8** cursor, zoxqmMsgField* f,
                                      zoxqmMsgDataType*) {
  const zoxqm_u8* p = *cursor;
  if (p[0] == 4) {
    f->type = ZOXQMMSG_TYPE_F32;
    f->data.f32 = w::load_f32(p + 1);
  } else if (p[0] == 8) {
    f->type = ZOXQMMSG_TYPE_F64;
    f->data.f64 = w::load_f64(p + 1);
  } else {
    return ZOXQM_INVALID_SIZE;
  }
  f->size = p[0];
  f->count = 1;
  *cursor = p + 1 + p[0];
  return ZOXQM_OK;
}

zoxqm_status _zoxqmHandler_DecodeNone(const zoxqm_u8** cursor, zoxqmMsgField* f,
                                      zoxqmMsgDataType*) {
  f->size = 0;
  f->count = 1;
  // Clears the value so that a reader of the field does not find what an earlier field left there.
  f->data.u64 = 0;
  *cursor += 1;
  return ZOXQM_OK;
}

}  // extern "C"
