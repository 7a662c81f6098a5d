// Shared helpers of the converters: numbers as one tagged value, the
// float-to-integer rules, and a growable text that reports allocation
// failure instead of throwing.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "zoxqm/msg.h"

namespace zoxqm::convert {

// A number read from a field or an array element.
struct Num {
  enum Kind { kSigned, kUnsigned, kReal } kind;
  std::int64_t s;
  std::uint64_t u;
  double f;

  static Num of_signed(std::int64_t v) { return {kSigned, v, static_cast<std::uint64_t>(v), 0}; }
  static Num of_unsigned(std::uint64_t v) {
    return {kUnsigned, static_cast<std::int64_t>(v), v, 0};
  }
  static Num of_real(double v) { return {kReal, 0, 0, v}; }
};

// Truncates toward zero into [lo, hi]; NaN gives 0.
template <typename T>
T saturate(double v) {
  if (std::isnan(v)) return 0;
  if (v <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  // 2^63 and 2^64 are exact doubles; anything at or above them is out of range.
  if (v >= static_cast<double>(std::numeric_limits<T>::max()) + 1.0 ||
      v >= std::ldexp(1.0, std::numeric_limits<T>::digits))
    return std::numeric_limits<T>::max();
  return static_cast<T>(v);
}

// The 64 bits an integer target takes its low bits from.
//  - from an integer: its two's-complement bits;
//  - from a real: truncated toward zero; 8, 16 and 32-bit signed targets and
//    the 8 and 16-bit unsigned ones through a 32-bit integer, U32 and I64
//    through a 64-bit one, U64 through an unsigned 64-bit one for values
//    from 0 up (negative values through a signed one).
inline std::uint64_t integer_bits(const Num& n, zoxqm_u8 target) {
  if (n.kind != Num::kReal) return n.u;
  switch (target) {
    case ZOXQMMSG_TYPE_U32:
    case ZOXQMMSG_TYPE_I64:
    case ZOXQMMSG_TYPE_U32ARRAY:
    case ZOXQMMSG_TYPE_I64ARRAY:
      return static_cast<std::uint64_t>(saturate<std::int64_t>(n.f));
    case ZOXQMMSG_TYPE_U64:
    case ZOXQMMSG_TYPE_U64ARRAY:
      if (n.f >= 0 || std::isnan(n.f)) return saturate<std::uint64_t>(n.f);
      return static_cast<std::uint64_t>(saturate<std::int64_t>(n.f));
    default:
      return static_cast<std::uint64_t>(static_cast<std::int64_t>(saturate<std::int32_t>(n.f)));
  }
}

inline double real_value(const Num& n) {
  switch (n.kind) {
    case Num::kSigned:
      return static_cast<double>(n.s);
    case Num::kUnsigned:
      return static_cast<double>(n.u);
    default:
      return n.f;
  }
}

// A text built with malloc/realloc; ok() turns false after a failed
// allocation and every later append is ignored.
class Text {
 public:
  Text() = default;
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
  ~Text() { std::free(buf_); }

  bool ok() const { return ok_; }
  std::size_t size() const { return len_; }
  void append(const char* s, std::size_t n);
  void append(const char* s) { append(s, std::strlen(s)); }
  void append(char c) { append(&c, 1); }
  void append_signed(std::int64_t v);
  void append_unsigned(std::uint64_t v);
  // printf "%g", "%f" or "%e" of v, as in the C locale.
  void append_general(double v);
  void append_fixed(double v);
  void append_scientific(double v);
  // Hands the NUL-terminated text over (NULL when an allocation failed).
  char* release();

 private:
  bool reserve(std::size_t more);
  char* buf_ = nullptr;
  std::size_t len_ = 0;
  std::size_t cap_ = 0;
  bool ok_ = true;
};

// Puts an allocated text into the field as a STRING value.
zoxqm_status set_text(zoxqmMsgField* f, Text& t, zoxqmMsgDataType* dt);
// Puts a constant text into the field as a STRING value (Primitive).
void set_const_text(zoxqmMsgField* f, const char* s, zoxqmMsgDataType* dt);
// Stores n as a scalar of the target type; false when target is not a
// number, BOOL, or the real types.
bool store_scalar(zoxqmMsgField* f, const Num& n, zoxqm_u8 target, zoxqmMsgDataType* dt);

}  // namespace zoxqm::convert
