// The table the add and update natives are generated from: one row per
// field type with its Java value type and the conversion into the
// library's type. Each row gives four natives: Add<T>, Add<T>UTF,
// Update<T> and Update<T>UTF.
#ifndef ZOXQM_JAVANEW_MSG_FIELD_TABLE_HPP
#define ZOXQM_JAVANEW_MSG_FIELD_TABLE_HPP

#include <arpa/inet.h>

// Scalars: X(type, Java type, conversion of `value`, text when the name of
// Add<T>UTF cannot be had). Ports and addresses go to network byte order
// in updates as in adds, so that add, update and get agree from Java.
// clang-format off
#define ZOXQM_JAVA_SCALAR_FIELDS(X)                                                              \
  X(Bool, jboolean, static_cast<zoxqm_bool>(value & 0xFF), "Cannot allocate memory for message field name.") \
  X(I8, jbyte, static_cast<zoxqm_i8>(value), kBytesText)                                         \
  X(U8, jbyte, static_cast<zoxqm_u8>(value), kBytesText)                                         \
  X(I16, jshort, static_cast<zoxqm_i16>(value), kBytesText)                                      \
  X(U16, jshort, static_cast<zoxqm_u16>(value), kBytesText)                                      \
  X(I32, jint, static_cast<zoxqm_i32>(value), kBytesText)                                        \
  X(U32, jint, static_cast<zoxqm_u32>(value), kBytesText)                                        \
  X(I64, jlong, static_cast<zoxqm_i64>(value), kBytesText)                                       \
  X(U64, jlong, static_cast<zoxqm_u64>(value), kBytesText)                                       \
  X(F32, jfloat, static_cast<zoxqm_f32>(value), kBytesText)                                      \
  X(F64, jdouble, static_cast<zoxqm_f64>(value), kBytesText)                                     \
  X(IPPort16, jshort, htons(static_cast<zoxqm_u16>(value)), kBytesText)                          \
  X(IPAddr32, jint, htonl(static_cast<zoxqm_u32>(value)), kBytesText)

// Numeric arrays whose Java elements are the library's: X(type, Java array,
// Java element, library element, whether Update<T>UTF exists). The Java
// class declares no text-form update of U64 arrays.
#define ZOXQM_JAVA_DIRECT_ARRAY_FIELDS(X)                           \
  X(I8Array, jbyteArray, jbyte, zoxqm_i8, ZOXQM_JAVA_EMIT)          \
  X(I16Array, jshortArray, jshort, zoxqm_i16, ZOXQM_JAVA_EMIT)      \
  X(I32Array, jintArray, jint, zoxqm_i32, ZOXQM_JAVA_EMIT)          \
  X(I64Array, jlongArray, jlong, zoxqm_i64, ZOXQM_JAVA_EMIT)        \
  X(U64Array, jlongArray, jlong, zoxqm_u64, ZOXQM_JAVA_SKIP)        \
  X(F32Array, jfloatArray, jfloat, zoxqm_f32, ZOXQM_JAVA_EMIT)      \
  X(F64Array, jdoubleArray, jdouble, zoxqm_f64, ZOXQM_JAVA_EMIT)
#define ZOXQM_JAVA_EMIT(...) __VA_ARGS__
#define ZOXQM_JAVA_SKIP(...)

// Unsigned arrays that cross in the next wider Java type: the low bits of
// each element go into a temporary array of the library's element (the
// natives narrow wherever the two element sizes differ).
#define ZOXQM_JAVA_NARROWED_ARRAY_FIELDS(X)                      \
  X(U8Array, jshortArray, jshort, zoxqm_u8, ZOXQM_JAVA_EMIT)     \
  X(U16Array, jintArray, jint, zoxqm_u16, ZOXQM_JAVA_EMIT)       \
  X(U32Array, jlongArray, jlong, zoxqm_u32, ZOXQM_JAVA_EMIT)

// Byte fields: X(type), stored as the bytes are.
#define ZOXQM_JAVA_BYTES_FIELDS(X) \
  X(Opaque)                        \
  X(Xml)
// clang-format on

#endif  // ZOXQM_JAVANEW_MSG_FIELD_TABLE_HPP
