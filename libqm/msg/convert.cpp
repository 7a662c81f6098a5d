// Converters of the scalar and descriptive types: BOOL, the integers, the
// reals, IP data, and the fixed texts of OPAQUE, XML, NONE and BADDATA, plus
// the string array's text form. See convert.h for the contract.

#include "libqm/msg/convert.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdio>

#include "libqm/msg/convert.hpp"
#include "libqm/platform/datetime.h"

namespace zoxqm::convert {

// Ensures room for `more` bytes plus the closing NUL, doubling from 32: with 30 bytes held, 10
// more need 41, so the capacity becomes 64.
bool Text::reserve(std::size_t more) {
  if (!ok_) return false;
  if (len_ + more + 1 <= cap_) return true;
  std::size_t cap = cap_ ? cap_ : 32;
  while (cap < len_ + more + 1) cap *= 2;
  char* b = static_cast<char*>(std::realloc(buf_, cap));
  if (b == nullptr) {
    // A failed realloc leaves the old block allocated, so buf_ keeps it for the destructor to
    // free. The cleared flag makes later appends and release() fail too, so callers can chain
    // appends and check once at the end.
    ok_ = false;
    return false;
  }
  buf_ = b;
  cap_ = cap;
  return true;
}

// `s` must not point into this text's own buffer, since reserve may move it. The NUL is rewritten
// after every append but not counted in len_.
void Text::append(const char* s, std::size_t n) {
  if (!reserve(n)) return;
  std::memcpy(buf_ + len_, s, n);
  len_ += n;
  buf_[len_] = '\0';
}

void Text::append_signed(std::int64_t v) {
  // The longest 64-bit values take 20 characters, sign included. to_chars writes no NUL, so the
  // length comes from r.ptr.
  char tmp[24];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
  append(tmp, static_cast<std::size_t>(r.ptr - tmp));
}

void Text::append_unsigned(std::uint64_t v) {
  char tmp[24];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
  append(tmp, static_cast<std::size_t>(r.ptr - tmp));
}

// to_chars with a precision is specified as printf in the C locale, which is
// what the texts must be whatever locale the application set.
void Text::append_general(double v) {
  char tmp[64];
  // Six significant digits, trailing zeros dropped: 1234567.0 becomes "1.23457e+06", and an F32
  // 0.1 widened to double still prints as "0.1".
  auto r = std::to_chars(tmp, tmp + sizeof tmp, v, std::chars_format::general, 6);
  append(tmp, static_cast<std::size_t>(r.ptr - tmp));
}

void Text::append_fixed(double v) {
  char tmp[400];  // %f of 2^64 needs 27 characters; DBL_MAX would need 317
  auto r = std::to_chars(tmp, tmp + sizeof tmp, v, std::chars_format::fixed, 6);
  append(tmp, static_cast<std::size_t>(r.ptr - tmp));
}

void Text::append_scientific(double v) {
  char tmp[64];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, v, std::chars_format::scientific, 6);
  append(tmp, static_cast<std::size_t>(r.ptr - tmp));
}

char* Text::release() {
  if (!ok_) return nullptr;
  if (buf_ == nullptr && !reserve(0)) return nullptr;
  char* b = buf_;
  // Clearing the pointer passes ownership to the caller; otherwise the destructor would free the
  // block just handed out.
  buf_ = nullptr;
  len_ = cap_ = 0;
  return b;
}

zoxqm_status set_text(zoxqmMsgField* f, Text& t, zoxqmMsgDataType* dt) {
  // The length has to be read before release(), which resets it to 0.
  const std::size_t len = t.size();
  char* s = t.release();
  // The field has not been touched yet, so on this failure it still holds its source value.
  if (s == nullptr) return ZOXQM_NO_MEMORY;
  f->type = ZOXQMMSG_TYPE_STRING;
  // The size of a STRING counts the NUL: "42" is stored with size 3.
  f->size = static_cast<zoxqm_u32>(len + 1);
  f->count = 1;
  f->data.str = s;
  *dt = zoxqmMsgData_MallocBlock;
  return ZOXQM_OK;
}

// The field keeps the pointer itself, so `s` must outlive the field; the callers here pass string
// literals. Reporting Primitive tells the owner that there is no new allocation to keep.
void set_const_text(zoxqmMsgField* f, const char* s, zoxqmMsgDataType* dt) {
  f->type = ZOXQMMSG_TYPE_STRING;
  f->size = static_cast<zoxqm_u32>(std::strlen(s) + 1);
  f->count = 1;
  f->data.str = s;
  *dt = zoxqmMsgData_Primitive;
}

// Builds the value in a local and writes the field only after the switch, so a refused target
// leaves the field unchanged. Integers wrap to the target width: 300 stored as U8 becomes 44, and
// -1 becomes 255.
bool store_scalar(zoxqmMsgField* f, const Num& n, zoxqm_u8 target, zoxqmMsgDataType* dt) {
  zoxqmLocalData d{};
  zoxqm_u32 size;
  switch (target) {
    case ZOXQMMSG_TYPE_BOOL:
      // Reals are compared before any truncation, so 0.5 is true, and so is NaN because it
      // compares unequal to 0.
      d.boolean = (n.kind == Num::kReal ? n.f != 0 : n.u != 0) ? ZOXQM_TRUE : ZOXQM_FALSE;
      size = 4;
      break;
    case ZOXQMMSG_TYPE_I8:
      d.i8 = static_cast<zoxqm_i8>(integer_bits(n, target));
      size = 1;
      break;
    case ZOXQMMSG_TYPE_U8:
      d.u8 = static_cast<zoxqm_u8>(integer_bits(n, target));
      size = 1;
      break;
    case ZOXQMMSG_TYPE_I16:
      d.i16 = static_cast<zoxqm_i16>(integer_bits(n, target));
      size = 2;
      break;
    case ZOXQMMSG_TYPE_U16:
      d.u16 = static_cast<zoxqm_u16>(integer_bits(n, target));
      size = 2;
      break;
    case ZOXQMMSG_TYPE_I32:
      d.i32 = static_cast<zoxqm_i32>(integer_bits(n, target));
      size = 4;
      break;
    case ZOXQMMSG_TYPE_U32:
      // A real reaches U32 through a 64-bit integer and then loses its high bits: 1e10 gives
      // 1410065408, whereas the same value as I32 saturates to 2147483647.
      d.u32 = static_cast<zoxqm_u32>(integer_bits(n, target));
      size = 4;
      break;
    case ZOXQMMSG_TYPE_I64:
      d.i64 = static_cast<zoxqm_i64>(integer_bits(n, target));
      size = 8;
      break;
    case ZOXQMMSG_TYPE_U64:
      d.u64 = integer_bits(n, target);
      size = 8;
      break;
    case ZOXQMMSG_TYPE_F32:
      d.f32 = static_cast<float>(real_value(n));
      size = 4;
      break;
    case ZOXQMMSG_TYPE_F64:
      d.f64 = real_value(n);
      size = 8;
      break;
    default:
      return false;
  }
  f->type = target;
  f->size = size;
  f->count = 1;
  f->data = d;
  *dt = zoxqmMsgData_Primitive;
  return true;
}

}  // namespace zoxqm::convert

using namespace zoxqm::convert;

namespace {

// Reads the scalar in f as a number; false for a type that is not one.
bool load_number(const zoxqmMsgField* f, Num& n) {
  switch (f->type) {
    // The narrow types widen to 32 bits first, with sign or with zeros;
    // the 64-bit view of that is the same bits.
    case ZOXQMMSG_TYPE_I8:
      n = Num::of_signed(f->data.i8);
      return true;
    case ZOXQMMSG_TYPE_I16:
      n = Num::of_signed(f->data.i16);
      return true;
    case ZOXQMMSG_TYPE_I32:
      n = Num::of_signed(f->data.i32);
      return true;
    case ZOXQMMSG_TYPE_I64:
      n = Num::of_signed(f->data.i64);
      return true;
    case ZOXQMMSG_TYPE_U8:
      n = Num::of_unsigned(f->data.u8);
      return true;
    case ZOXQMMSG_TYPE_U16:
      n = Num::of_unsigned(f->data.u16);
      return true;
    case ZOXQMMSG_TYPE_U32:
      n = Num::of_unsigned(f->data.u32);
      return true;
    case ZOXQMMSG_TYPE_U64:
      n = Num::of_unsigned(f->data.u64);
      return true;
    case ZOXQMMSG_TYPE_F32:
      n = Num::of_real(f->data.f32);
      return true;
    case ZOXQMMSG_TYPE_F64:
      n = Num::of_real(f->data.f64);
      return true;
    default:
      return false;
  }
}

// Common last step of the scalar converters. The kind selects the text form: a U64 with all bits
// set prints as 18446744073709551615, while the same bits tagged signed would print as -1.
zoxqm_status number_to(zoxqmMsgField* f, const Num& n, zoxqm_u8 target, zoxqmMsgDataType* dt) {
  if (target == ZOXQMMSG_TYPE_STRING) {
    Text t;
    switch (n.kind) {
      case Num::kSigned:
        t.append_signed(n.s);
        break;
      case Num::kUnsigned:
        t.append_unsigned(n.u);
        break;
      case Num::kReal:
        t.append_general(n.f);
        break;
    }
    return set_text(f, t, dt);
  }
  return store_scalar(f, n, target, dt) ? ZOXQM_OK : ZOXQM_CONVERSION_FAILED;
}

// Describes a value by its size without reading its data: an OPAQUE of 12 bytes becomes "[12
// opaque bytes]". The size must be read before set_text replaces it with the text's own.
zoxqm_status size_text(zoxqmMsgField* f, zoxqm_u8 target, zoxqmMsgDataType* dt, const char* prefix,
                       const char* suffix) {
  if (target != ZOXQMMSG_TYPE_STRING) return ZOXQM_CONVERSION_FAILED;
  Text t;
  t.append(prefix);
  // "%d" of the size, as a signed 32-bit number.
  t.append_signed(static_cast<zoxqm_i32>(f->size));
  t.append(suffix);
  return set_text(f, t, dt);
}

}  // namespace

extern "C" {

zoxqm_status _zoxqmConvert_Bool(zoxqmMsgField* f, zoxqm_u8 new_type, zoxqmMsgDataType* dt) {
  // Any non-zero value is true: a peer may send any byte.
  const bool v = f->data.boolean != 0;
  if (new_type == ZOXQMMSG_TYPE_STRING) {
    set_const_text(f, v ? "true" : "false", dt);
    return ZOXQM_OK;
  }
  // store_scalar would accept BOOL as a target, so the refusal has to happen here.
  if (new_type == ZOXQMMSG_TYPE_BOOL) return ZOXQM_CONVERSION_FAILED;
  // Passes on the normalized 1 or 0, not the raw value: a stored 7 converts to the integer 1.
  return number_to(f, Num::of_unsigned(v ? 1 : 0), new_type, dt);
}

// The source's signedness decides how it widens: an I32 of -1 becomes 2^64-1 as U64, while a U32
// of 4294967295 keeps that value as I64. A target equal to the source type is accepted.
zoxqm_status _zoxqmConvert_Integer(zoxqmMsgField* f, zoxqm_u8 new_type, zoxqmMsgDataType* dt) {
  Num n;
  if (!load_number(f, n) || n.kind == Num::kReal) return ZOXQM_CONVERSION_FAILED;
  return number_to(f, n, new_type, dt);
}

zoxqm_status _zoxqmConvert_Real(zoxqmMsgField* f, zoxqm_u8 new_type, zoxqmMsgDataType* dt) {
  Num n;
  // load_number also accepts integers, so the kind check keeps this converter to F32 and F64
  // sources.
  if (!load_number(f, n) || n.kind != Num::kReal) return ZOXQM_CONVERSION_FAILED;
  return number_to(f, n, new_type, dt);
}

zoxqm_status _zoxqmConvert_IPPort16(zoxqmMsgField* f, zoxqm_u8 new_type, zoxqmMsgDataType* dt) {
  // The field holds the port in network order: the bytes 0x1F 0x90 give 8080 on any host. Only the
  // four targets below are accepted; I16, for one, could not hold ports above 32767.
  const zoxqm_u16 port = ntohs(f->data.ipport16);
  switch (new_type) {
    case ZOXQMMSG_TYPE_STRING:
    case ZOXQMMSG_TYPE_U16:
    case ZOXQMMSG_TYPE_I32:
    case ZOXQMMSG_TYPE_U32:
      return number_to(f, Num::of_signed(port), new_type, dt);
    default:
      return ZOXQM_CONVERSION_FAILED;
  }
}

zoxqm_status _zoxqmConvert_IPAddr32(zoxqmMsgField* f, zoxqm_u8 new_type, zoxqmMsgDataType* dt) {
  const zoxqm_u32 addr = ntohl(f->data.ipaddr32);
  if (new_type == ZOXQMMSG_TYPE_U32) return number_to(f, Num::of_unsigned(addr), new_type, dt);
  if (new_type != ZOXQMMSG_TYPE_STRING) return ZOXQM_CONVERSION_FAILED;
  char buf[16];
  _zoxqmConvert_IPADDR32ToDotStrBuf(addr, buf, sizeof buf);
  Text t;
  t.append(buf);
  return set_text(f, t, dt);
}

zoxqm_status _zoxqmConvert_Opaque(zoxqmMsgField* f, zoxqm_u8 new_type, zoxqmMsgDataType* dt) {
  return size_text(f, new_type, dt, "[", " opaque bytes]");
}

zoxqm_status _zoxqmConvert_Xml(zoxqmMsgField* f, zoxqm_u8 new_type, zoxqmMsgDataType* dt) {
  return size_text(f, new_type, dt, "[XML document: ", " bytes]");
}

zoxqm_status _zoxqmConvert_None(zoxqmMsgField* f, zoxqm_u8 new_type, zoxqmMsgDataType* dt) {
  if (new_type != ZOXQMMSG_TYPE_STRING) return ZOXQM_CONVERSION_FAILED;
  set_const_text(f, "[NONE]", dt);
  return ZOXQM_OK;
}

zoxqm_status _zoxqmConvert_BadData(zoxqmMsgField* f, zoxqm_u8 new_type, zoxqmMsgDataType* dt) {
  if (new_type != ZOXQMMSG_TYPE_STRING) return ZOXQM_CONVERSION_FAILED;
  set_const_text(f, "[BADDATA]", dt);
  return ZOXQM_OK;
}

// Two elements a and b give ["a" "b"], and a count of 0 gives "[]". Quotes inside an element are
// not escaped, and each element must be a non-NULL, NUL-terminated string. An allocation failure
// inside the loop surfaces only in set_text.
zoxqm_status _zoxqmConvert_StringArray(zoxqmMsgField* f, zoxqm_u8 new_type, zoxqmMsgDataType* dt) {
  if (new_type != ZOXQMMSG_TYPE_STRING) return ZOXQM_CONVERSION_FAILED;
  const auto* strs = static_cast<const char* const*>(f->data.array);
  Text t;
  t.append('[');
  for (zoxqm_u32 i = 0; i < f->count; ++i) {
    if (i) t.append(' ');
    t.append('"');
    t.append(strs[i]);
    t.append('"');
  }
  t.append(']');
  return set_text(f, t, dt);
}

zoxqm_status _zoxqmConvert_DateTime(zoxqmMsgField* f, zoxqm_u8 new_type, zoxqmMsgDataType* dt) {
  if (new_type != ZOXQMMSG_TYPE_STRING) return ZOXQM_CONVERSION_FAILED;
  // "-NNNNNNNNNNNN-12-31 23:59:59.999999999Z" fits in 48 characters.
  char buf[64];
  const int n = _zoxqmConvert_DateTimeFormat(f->data.date.sec, f->data.date.nsec, buf, sizeof buf);
  // Rejecting negative and too large lengths before the append keeps it from reading past buf.
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof buf) return ZOXQM_CONVERSION_FAILED;
  Text t;
  t.append(buf, static_cast<std::size_t>(n));
  return set_text(f, t, dt);
}

zoxqm_u32 _zoxqmConvert_IPADDR32ToDotStrBuf(zoxqm_u32 addr32, char* str, zoxqm_u32 str_size) {
  // The limit is fixed at the longest address, so a smaller buffer is refused even when this
  // address would fit.
  if (str == nullptr || str_size < 16) return 0;
  const int n = std::snprintf(str, str_size, "%u.%u.%u.%u", (addr32 >> 24) & 0xFF,
                              (addr32 >> 16) & 0xFF, (addr32 >> 8) & 0xFF, addr32 & 0xFF);
  return static_cast<zoxqm_u32>(n) + 1;
}

// An address in network order must go through ntohl first, as _zoxqmConvert_IPAddr32 does;
// otherwise the octets come out reversed on a little-endian host.
char* _zoxqmConvert_IPADDR32ToDotStr(zoxqm_u32 addr32) {
  char* s = static_cast<char*>(std::malloc(16));
  if (s != nullptr) _zoxqmConvert_IPADDR32ToDotStrBuf(addr32, s, 16);
  return s;
}

}  // extern "C"
