// Converters of the numeric arrays: to another array type element by
// element, or to the bracketed text form "[1 -2 3]".
//
// The 8 and 16-bit arrays widen to 32 bits and do not convert to the 64-bit
// arrays; arrays of the same width only change their type when signedness
// is the only difference between them for 8 and 16 bits, and are copied
// for 32 and 64 bits.

#include <cmath>

#include "libqm/msg/convert.h"
#include "libqm/msg/convert.hpp"
#include "libqm/msg/handler.h"

using namespace zoxqm::convert;

namespace {

// Relies on the integer array types from I8ARRAY to U64ARRAY having consecutive codes. A type
// slipped in between them would pass this test and then fall into the default cases below, which
// treat the data as F64.
bool is_array(zoxqm_u8 t) {
  return (t >= ZOXQMMSG_TYPE_I8ARRAY && t <= ZOXQMMSG_TYPE_U64ARRAY) ||
         t == ZOXQMMSG_TYPE_F32ARRAY || t == ZOXQMMSG_TYPE_F64ARRAY;
}

bool is_real_array(zoxqm_u8 t) {
  return t == ZOXQMMSG_TYPE_F32ARRAY || t == ZOXQMMSG_TYPE_F64ARRAY;
}

// The caller must have checked the type with is_array, since the default case reads F64. The Num
// remembers whether the value is signed, unsigned or real, which later picks its text form: the
// byte 0xFF gives -1 from an I8 array and 255 from a U8 array.
Num element(const void* data, zoxqm_u8 type, zoxqm_u32 i) {
  const auto* p = static_cast<const unsigned char*>(data);
  switch (type) {
    case ZOXQMMSG_TYPE_I8ARRAY:
      return Num::of_signed(static_cast<const zoxqm_i8*>(data)[i]);
    case ZOXQMMSG_TYPE_U8ARRAY:
      return Num::of_unsigned(p[i]);
    case ZOXQMMSG_TYPE_I16ARRAY:
      return Num::of_signed(static_cast<const zoxqm_i16*>(data)[i]);
    case ZOXQMMSG_TYPE_U16ARRAY:
      return Num::of_unsigned(static_cast<const zoxqm_u16*>(data)[i]);
    case ZOXQMMSG_TYPE_I32ARRAY:
      return Num::of_signed(static_cast<const zoxqm_i32*>(data)[i]);
    case ZOXQMMSG_TYPE_U32ARRAY:
      return Num::of_unsigned(static_cast<const zoxqm_u32*>(data)[i]);
    case ZOXQMMSG_TYPE_I64ARRAY:
      return Num::of_signed(static_cast<const zoxqm_i64*>(data)[i]);
    case ZOXQMMSG_TYPE_U64ARRAY:
      return Num::of_unsigned(static_cast<const zoxqm_u64*>(data)[i]);
    case ZOXQMMSG_TYPE_F32ARRAY:
      return Num::of_real(static_cast<const zoxqm_f32*>(data)[i]);
    default:
      return Num::of_real(static_cast<const zoxqm_f64*>(data)[i]);
  }
}

// The scalar type whose conversion rules an array element follows.
zoxqm_u8 scalar_of(zoxqm_u8 array_type) {
  switch (array_type) {
    case ZOXQMMSG_TYPE_I8ARRAY:
      return ZOXQMMSG_TYPE_I8;
    case ZOXQMMSG_TYPE_U8ARRAY:
      return ZOXQMMSG_TYPE_U8;
    case ZOXQMMSG_TYPE_I16ARRAY:
      return ZOXQMMSG_TYPE_I16;
    case ZOXQMMSG_TYPE_U16ARRAY:
      return ZOXQMMSG_TYPE_U16;
    case ZOXQMMSG_TYPE_I32ARRAY:
      return ZOXQMMSG_TYPE_I32;
    case ZOXQMMSG_TYPE_U32ARRAY:
      return ZOXQMMSG_TYPE_U32;
    case ZOXQMMSG_TYPE_I64ARRAY:
      return ZOXQMMSG_TYPE_I64;
    case ZOXQMMSG_TYPE_U64ARRAY:
      return ZOXQMMSG_TYPE_U64;
    case ZOXQMMSG_TYPE_F32ARRAY:
      return ZOXQMMSG_TYPE_F32;
    default:
      return ZOXQMMSG_TYPE_F64;
  }
}

// integer_bits applies the rules of the matching scalar type and the cast then keeps the low bits,
// so 70000 (0x11170) stored in an I8 array becomes 0x70. Signed and unsigned arrays of one width
// share a store because the bits are the same.
void store_element(void* out, zoxqm_u8 type, zoxqm_u32 i, const Num& n) {
  const zoxqm_u8 scalar = scalar_of(type);
  switch (type) {
    case ZOXQMMSG_TYPE_I8ARRAY:
    case ZOXQMMSG_TYPE_U8ARRAY:
      static_cast<zoxqm_u8*>(out)[i] = static_cast<zoxqm_u8>(integer_bits(n, scalar));
      break;
    case ZOXQMMSG_TYPE_I16ARRAY:
    case ZOXQMMSG_TYPE_U16ARRAY:
      static_cast<zoxqm_u16*>(out)[i] = static_cast<zoxqm_u16>(integer_bits(n, scalar));
      break;
    case ZOXQMMSG_TYPE_I32ARRAY:
    case ZOXQMMSG_TYPE_U32ARRAY:
      static_cast<zoxqm_u32*>(out)[i] = static_cast<zoxqm_u32>(integer_bits(n, scalar));
      break;
    case ZOXQMMSG_TYPE_I64ARRAY:
    case ZOXQMMSG_TYPE_U64ARRAY:
      static_cast<zoxqm_u64*>(out)[i] = integer_bits(n, scalar);
      break;
    case ZOXQMMSG_TYPE_F32ARRAY:
      static_cast<zoxqm_f32*>(out)[i] = static_cast<zoxqm_f32>(real_value(n));
      break;
    default:
      static_cast<zoxqm_f64*>(out)[i] = real_value(n);
      break;
  }
}

zoxqm_status to_text(zoxqmMsgField* f, zoxqmMsgDataType* dt) {
  static const double kTwo64 = std::ldexp(1.0, 64);
  Text t;
  t.append('[');
  for (zoxqm_u32 i = 0; i < f->count; ++i) {
    if (i) t.append(' ');
    const Num n = element(f->data.array, f->type, i);
    // F32 is tested before the kind, because its elements are real too but get six decimals: 1.5
    // gives "1.500000". Beyond 2^64 either way the exponent form keeps the text short, so 1e30
    // gives "1.000000e+30". NaN fails both comparisons and takes that form too.
    if (f->type == ZOXQMMSG_TYPE_F32ARRAY) {
      if (n.f >= -kTwo64 && n.f <= kTwo64)
        t.append_fixed(n.f);
      else
        t.append_scientific(n.f);
    } else if (n.kind == Num::kReal) {
      t.append_general(n.f);
    } else if (n.kind == Num::kSigned) {
      t.append_signed(n.s);
    } else {
      t.append_unsigned(n.u);
    }
  }
  t.append(']');
  return set_text(f, t, dt);
}

}  // namespace

extern "C" {

// With an array as the target, a refused conversion or a failed allocation leaves the field as it
// was, because the field is written only once the new elements are complete.
zoxqm_status _zoxqmConvert_Array(zoxqmMsgField* f, zoxqm_u8 new_type, zoxqmMsgDataType* dt) {
  const zoxqm_u8 from = f->type;
  if (!is_array(from)) return ZOXQM_CONVERSION_FAILED;
  if (new_type == ZOXQMMSG_TYPE_STRING) return to_text(f, dt);
  if (!is_array(new_type)) return ZOXQM_CONVERSION_FAILED;

  const zoxqm_u32 from_w = _zoxqmHandler_ElementWidth(from);
  const zoxqm_u32 to_w = _zoxqmHandler_ElementWidth(new_type);
  const bool to_64bit_int =
      new_type == ZOXQMMSG_TYPE_I64ARRAY || new_type == ZOXQMMSG_TYPE_U64ARRAY;
  if (from_w <= 2 && !is_real_array(from) && to_64bit_int) return ZOXQM_CONVERSION_FAILED;

  // Same type, or an 8 or 16-bit integer array read with the other
  // signedness: the elements stay where they are.
  if (new_type == from ||
      (from_w <= 2 && to_w == from_w && !is_real_array(from) && !is_real_array(new_type))) {
    // Size, data and *dt stay untouched, so whoever owned the elements still does.
    f->type = new_type;
    return ZOXQM_OK;
  }

  void* out = nullptr;
  // An empty array allocates nothing and ends with a null pointer marked Primitive, so there is
  // nothing to free.
  if (f->count > 0) {
    // The count is widened first: 2^30 elements of 4 bytes would wrap to 0 in 32 bits.
    out = zoxqmMsgData_Malloc(static_cast<std::size_t>(f->count) * to_w);
    if (out == nullptr) return ZOXQM_NO_MEMORY;
    for (zoxqm_u32 i = 0; i < f->count; ++i)
      store_element(out, new_type, i, element(f->data.array, from, i));
  }
  f->type = new_type;
  f->size = to_w;
  // The old array is dropped without being freed here; MallocBlock tells the caller that the new
  // one is to be freed.
  f->data.array = out;
  *dt = out ? zoxqmMsgData_MallocBlock : zoxqmMsgData_Primitive;
  return ZOXQM_OK;
}

}  // extern "C"
