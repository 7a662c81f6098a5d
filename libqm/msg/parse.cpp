// The STRING converter: reads a text as a boolean, an integer, a real, a
// port or an IPv4 address. Numbers are read as in the C locale whatever
// locale the application set (an application with a comma-decimal locale
// gets the same results).

#include <arpa/inet.h>
#include <locale.h>

#include <cstdlib>
#include <cstring>

#include "libqm/msg/convert.h"
#include "libqm/msg/convert.hpp"

using namespace zoxqm::convert;

namespace {

// The C locale as an object, made once for the process.
locale_t c_locale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// scanf "%lld" / "%llu": white space, an optional sign, decimal digits;
// anything after them is ignored. False when no digit follows.
bool scan_decimal(const char* s, bool is_signed, std::uint64_t& bits) {
  while (is_space(*s)) ++s;
  const char* start = s;
  if (*s == '+' || *s == '-') ++s;
  if (!is_digit(*s)) return false;
  if (is_signed)
    bits = static_cast<std::uint64_t>(strtoll_l(start, nullptr, 10, c_locale()));
  else
    bits = strtoull_l(start, nullptr, 10, c_locale());  // "-1" wraps, as scanf
  return true;
}

// Four dotted decimal numbers; each is shifted in over the previous ones, so
// numbers above 255 spill into the higher bytes.
bool parse_dotted(const char* s, std::uint32_t& addr) {
  std::uint32_t a = 0;
  for (int part = 0; part < 4; ++part) {
    if (!is_digit(*s)) return false;
    std::uint32_t n = 0;
    while (is_digit(*s)) n = n * 10 + static_cast<std::uint32_t>(*s++ - '0');
    a = (a << 8) | n;
    if (part < 3) {
      if (*s != '.') return false;
      ++s;
    }
  }
  if (*s != '\0') return false;
  addr = a;
  return true;
}

zoxqm_status parse_text(zoxqmMsgField* f, const char* text, zoxqm_u8 target, zoxqmMsgDataType* dt) {
  switch (target) {
    case ZOXQMMSG_TYPE_BOOL:
      return store_scalar(f, Num::of_unsigned(text[0] == 'T' || text[0] == 't'), target, dt)
                 ? ZOXQM_OK
                 : ZOXQM_CONVERSION_FAILED;
    case ZOXQMMSG_TYPE_I8:
    case ZOXQMMSG_TYPE_I16:
    case ZOXQMMSG_TYPE_I32:
    case ZOXQMMSG_TYPE_I64: {
      std::uint64_t bits;
      if (!scan_decimal(text, true, bits)) return ZOXQM_CONVERSION_FAILED;
      store_scalar(f, Num::of_unsigned(bits), target, dt);
      return ZOXQM_OK;
    }
    case ZOXQMMSG_TYPE_U8:
    case ZOXQMMSG_TYPE_U16:
    case ZOXQMMSG_TYPE_U32:
    case ZOXQMMSG_TYPE_U64: {
      std::uint64_t bits;
      if (!scan_decimal(text, false, bits)) return ZOXQM_CONVERSION_FAILED;
      store_scalar(f, Num::of_unsigned(bits), target, dt);
      return ZOXQM_OK;
    }
    case ZOXQMMSG_TYPE_IPPORT16: {
      std::uint64_t bits;
      if (!scan_decimal(text, false, bits)) return ZOXQM_CONVERSION_FAILED;
      f->type = target;
      f->size = 2;
      f->count = 1;
      f->data.u64 = 0;
      f->data.ipport16 = htons(static_cast<std::uint16_t>(bits));
      *dt = zoxqmMsgData_Primitive;
      return ZOXQM_OK;
    }
    case ZOXQMMSG_TYPE_F32:
    case ZOXQMMSG_TYPE_F64: {
      char* end = nullptr;
      const double v = strtod_l(text, &end, c_locale());
      if (end == text || *end != '\0') return ZOXQM_CONVERSION_FAILED;
      store_scalar(f, Num::of_real(v), target, dt);
      return ZOXQM_OK;
    }
    case ZOXQMMSG_TYPE_IPADDR32: {
      std::uint32_t addr;
      char* end = nullptr;
      const unsigned long hex = strtoul_l(text, &end, 16, c_locale());
      if (end != text && *end == '\0')
        addr = static_cast<std::uint32_t>(hex);
      else if (!parse_dotted(text, addr))
        return ZOXQM_CONVERSION_FAILED;
      f->type = target;
      f->size = 4;
      f->count = 1;
      f->data.u64 = 0;
      f->data.ipaddr32 = htonl(addr);
      *dt = zoxqmMsgData_Primitive;
      return ZOXQM_OK;
    }
    default:
      return ZOXQM_CONVERSION_FAILED;
  }
}

}  // namespace

extern "C" {

zoxqm_status _zoxqmConvert_ParseString(zoxqmMsgField* f, zoxqm_u8 new_type, zoxqmMsgDataType* dt) {
  if (f->data.str == nullptr || f->size == 0) return ZOXQM_CONVERSION_FAILED;
  if (c_locale() == static_cast<locale_t>(nullptr)) return ZOXQM_NO_MEMORY;
  const char* text = f->data.str;
  if (text[f->size - 1] == '\0') return parse_text(f, text, new_type, dt);
  // A text without its NUL is read from a terminated copy.
  char* copy = static_cast<char*>(std::malloc(static_cast<std::size_t>(f->size) + 1));
  if (copy == nullptr) return ZOXQM_NO_MEMORY;
  std::memcpy(copy, text, f->size);
  copy[f->size] = '\0';
  const zoxqm_status s = parse_text(f, copy, new_type, dt);
  std::free(copy);
  return s;
}

zoxqm_status _zoxqmConvert_String(zoxqmMsgField* f, zoxqm_u8 new_type, zoxqmMsgDataType* dt) {
  return _zoxqmConvert_ParseString(f, new_type, dt);
}

}  // extern "C"
