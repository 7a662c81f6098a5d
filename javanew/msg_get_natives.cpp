// Message natives that read values: by index, as stored (Java looked the
// field up first and knows its type), and by name, converted by the
// library. Unsigned values cross in the next wider Java type.
#include <arpa/inet.h>

#include <cstring>

#include "com_zoxco_zoxqm_ZoxqmMsg.h"
#include "javanew/native_frame.hpp"

// In a JNI export name "_1" stands for an underscore in the Java method name, so GetU8 here binds
// to the Java native zoxqmMsg_GetU8. This short form is enough for natives that have no native
// overload. Renaming the Java method or its package breaks the link at run time, not at compile
// time.
#define ZOXQM_MSG_NATIVE(op) Java_com_zoxco_zoxqm_ZoxqmMsg_zoxqmMsg_1##op
// Overloaded getters carry their argument signature in the export name.
#define ZOXQM_MSG_INDEX_NATIVE(op) \
  Java_com_zoxco_zoxqm_ZoxqmMsg_zoxqmMsg_1##op##__JILcom_zoxco_zoxqm_ZoxqmMsg_2
#define ZOXQM_MSG_NAMED_NATIVE(op) \
  Java_com_zoxco_zoxqm_ZoxqmMsg_zoxqmMsg_1##op##__J_3BISLcom_zoxco_zoxqm_ZoxqmMsg_2

namespace {

// User types are an open range starting at ZOXQMMSG_TYPE_USER_FIRST and are read as plain bytes
// like opaque fields. GetOpaque and GetUserType both use this test, so each accepts either kind.
bool isOpaque(zoxqm_u8 t) { return t == ZOXQMMSG_TYPE_OPAQUE || t >= ZOXQMMSG_TYPE_USER_FIRST; }

// The field at `index`. A getter whose value is a pointer checks the type
// first: read as another type, a number would be taken for an address.
bool fieldAt(JNIEnv* env, jlong h, jint index, zoxqmMsgField* f, bool (*accept)(zoxqm_u8)) {
  // The index is passed on without a range check, and a negative one changes value on the way: -1
  // reaches the library as 4294967295.
  zoxqm_status s = zoxqmMsg_GetFieldByIndex(zoxqmNative_Msg(h), f, static_cast<zoxqm_u32>(index));
  // The type is looked at only after a successful lookup, since f is not known to be filled
  // otherwise. A mismatch replaces the status, so it takes the same throwing path as a failed
  // lookup. Getters that return plain scalars pass nullptr and skip the test.
  if (s == ZOXQM_OK && accept != nullptr && !accept(f->type)) s = ZOXQM_INVALID_TYPE;
  // A JNI throw only marks an exception as pending; native code keeps running. Callers must
  // therefore return at once when this function yields false, and the 0 or nullptr they return
  // then is never seen by Java.
  zoxqmNative_ThrowStatus(env, s);
  return s == ZOXQM_OK;
}

// Turns one type constant into a plain function, so that it can be passed as fieldAt's accept
// pointer in the same way as isOpaque and is64Array.
template <zoxqm_u8 Type>
bool is(zoxqm_u8 t) {
  return t == Type;
}
// Java has no wider integer type for unsigned 64-bit values, so both kinds cross as jlong with
// their bits unchanged and either array getter may read either type. An element of 2^64 - 1 shows
// up in Java as -1.
bool is64Array(zoxqm_u8 t) { return t == ZOXQMMSG_TYPE_I64ARRAY || t == ZOXQMMSG_TYPE_U64ARRAY; }

// JNI takes array lengths as a signed jsize, while the loops below run on the unsigned f.count.
jsize countOf(const zoxqmMsgField& f) { return static_cast<jsize>(f.count); }

// A by-name read's status: thrown unless OK.
bool converted(JNIEnv* env, zoxqm_status s) {
  // Called for every status, as in fieldAt; the result tells the getter whether its output
  // variable may be used.
  zoxqmNative_ThrowStatus(env, s);
  return s == ZOXQM_OK;
}

}  // namespace

extern "C" {

// --- Scalars by index ---------------------------------------------------------

#define ZOXQM_INDEX_SCALAR_(op, JT, expr, OVERLOAD)                                       \
  JNIEXPORT JT JNICALL OVERLOAD(op)(JNIEnv * env, jclass, jlong h, jint index, jobject) { \
    zoxqmMsgField f{};                                                                    \
    if (!fieldAt(env, h, index, &f, nullptr)) return 0;                                   \
    return static_cast<JT>(expr);                                                         \
  }
// OVERLOAD picks the export name: the long form is used for the types that also have a by-name
// getter of the same Java name further down. Widening keeps unsigned values intact, so a U8 of 200
// arrives as the jshort 200, where a jbyte would show -56. IPPort16 is converted to host order but
// stays 16 bits wide, so port 50000 reaches Java as -15536. No reference scope is needed, because
// the value is copied out of f.
ZOXQM_INDEX_SCALAR_(GetBool, jboolean, f.data.boolean ? JNI_TRUE : JNI_FALSE,
                    ZOXQM_MSG_INDEX_NATIVE)
ZOXQM_INDEX_SCALAR_(GetI8, jbyte, f.data.i8, ZOXQM_MSG_INDEX_NATIVE)
ZOXQM_INDEX_SCALAR_(GetU8, jshort, f.data.u8, ZOXQM_MSG_NATIVE)
ZOXQM_INDEX_SCALAR_(GetI16, jshort, f.data.i16, ZOXQM_MSG_INDEX_NATIVE)
ZOXQM_INDEX_SCALAR_(GetU16, jint, f.data.u16, ZOXQM_MSG_NATIVE)
ZOXQM_INDEX_SCALAR_(GetI32, jint, f.data.i32, ZOXQM_MSG_INDEX_NATIVE)
ZOXQM_INDEX_SCALAR_(GetU32, jlong, f.data.u32, ZOXQM_MSG_NATIVE)
ZOXQM_INDEX_SCALAR_(GetI64, jlong, f.data.i64, ZOXQM_MSG_INDEX_NATIVE)
ZOXQM_INDEX_SCALAR_(GetU64, jlong, f.data.u64, ZOXQM_MSG_NATIVE)
ZOXQM_INDEX_SCALAR_(GetF32, jfloat, f.data.f32, ZOXQM_MSG_INDEX_NATIVE)
ZOXQM_INDEX_SCALAR_(GetF64, jdouble, f.data.f64, ZOXQM_MSG_INDEX_NATIVE)
ZOXQM_INDEX_SCALAR_(GetIPPort16, jshort, ntohs(f.data.ipport16), ZOXQM_MSG_NATIVE)
ZOXQM_INDEX_SCALAR_(GetIPAddr32, jint, ntohl(f.data.ipaddr32), ZOXQM_MSG_NATIVE)
ZOXQM_INDEX_SCALAR_(GetDateSec, jlong, f.data.date.sec, ZOXQM_MSG_NATIVE)
ZOXQM_INDEX_SCALAR_(GetDateNSec, jint, f.data.date.nsec, ZOXQM_MSG_NATIVE)
#undef ZOXQM_INDEX_SCALAR_

JNIEXPORT jlong JNICALL ZOXQM_MSG_NATIVE(GetMsg)(JNIEnv* env, jclass, jlong h, jint index,
                                                 jobject) {
  zoxqmMsgField f{};
  // The stored pointer itself becomes the Java handle, so a number read from another field type
  // would later be used as a message address.
  if (!fieldAt(env, h, index, &f, is<ZOXQMMSG_TYPE_MSG>)) return 0;
  // The nested message is handed over, not copied. As in GetMsgArray, no reference scope is
  // opened, because Java goes on using the handle after this call.
  return zoxqmNative_Handle(f.data.msg);
}

// --- Texts and bytes by index -----------------------------------------------------

JNIEXPORT void JNICALL ZOXQM_MSG_NATIVE(GetString)(JNIEnv* env, jclass, jlong h, jint index,
                                                   jbyteArray out, jobject) {
  // Declared ahead of the lookup so that it ends after the copy into the Java array, on every
  // return path.
  ZoxqmNativeRefScope refs(zoxqmNative_Msg(h));
  zoxqmMsgField f{};
  if (!fieldAt(env, h, index, &f, is<ZOXQMMSG_TYPE_STRING>)) return;
  // f.size counts the terminating NUL, which Java does not get: "hello" has size 6 and gives 5
  // bytes. Testing for zero first keeps the unsigned subtraction from wrapping. The caller must
  // have made out at least n bytes long, or JNI raises an ArrayIndexOutOfBoundsException.
  jsize n = f.size > 0 && f.data.str != nullptr ? static_cast<jsize>(f.size - 1) : 0;
  env->SetByteArrayRegion(out, 0, n, reinterpret_cast<const jbyte*>(f.data.str));
}

// Unlike GetString, this lets the JVM decode the text: NewStringUTF reads modified UTF-8 up to the
// first NUL and ignores f.size.
JNIEXPORT jstring JNICALL ZOXQM_MSG_NATIVE(GetStringUTF8)(JNIEnv* env, jclass, jlong h, jint index,
                                                          jobject) {
  ZoxqmNativeRefScope refs(zoxqmNative_Msg(h));
  zoxqmMsgField f{};
  if (!fieldAt(env, h, index, &f, is<ZOXQMMSG_TYPE_STRING>)) return nullptr;
  // A null stored string becomes an empty Java string, which keeps it apart from the nullptr
  // returned when the lookup has thrown.
  return env->NewStringUTF(f.data.str != nullptr ? f.data.str : "");
}

// Here f.size is the exact byte count, with no terminator to take off as in GetString, and zero
// bytes inside the data are copied like any others.
#define ZOXQM_INDEX_BYTES_(op, accept)                                                   \
  JNIEXPORT void JNICALL ZOXQM_MSG_NATIVE(op)(JNIEnv * env, jclass, jlong h, jint index, \
                                              jbyteArray out, jobject) {                 \
    ZoxqmNativeRefScope refs(zoxqmNative_Msg(h));                                        \
    zoxqmMsgField f{};                                                                   \
    if (!fieldAt(env, h, index, &f, accept)) return;                                     \
    env->SetByteArrayRegion(out, 0, static_cast<jsize>(f.size),                          \
                            static_cast<const jbyte*>(f.data.buf));                      \
  }
ZOXQM_INDEX_BYTES_(GetXml, is<ZOXQMMSG_TYPE_XML>)
ZOXQM_INDEX_BYTES_(GetUserType, isOpaque)
ZOXQM_INDEX_BYTES_(GetOpaque, isOpaque)
#undef ZOXQM_INDEX_BYTES_

// --- Arrays by index -----------------------------------------------------------------

#define ZOXQM_INDEX_ARRAY_(op, JA, Name, JE, accept)                                             \
  JNIEXPORT void JNICALL ZOXQM_MSG_NATIVE(op)(JNIEnv * env, jclass, jlong h, jint index, JA out, \
                                              jobject) {                                         \
    ZoxqmNativeRefScope refs(zoxqmNative_Msg(h));                                                \
    zoxqmMsgField f{};                                                                           \
    if (!fieldAt(env, h, index, &f, accept)) return;                                             \
    env->Set##Name##ArrayRegion(out, 0, countOf(f), static_cast<const JE*>(f.data.array));       \
  }
ZOXQM_INDEX_ARRAY_(GetI8Array, jbyteArray, Byte, jbyte, is<ZOXQMMSG_TYPE_I8ARRAY>)
ZOXQM_INDEX_ARRAY_(GetI16Array, jshortArray, Short, jshort, is<ZOXQMMSG_TYPE_I16ARRAY>)
ZOXQM_INDEX_ARRAY_(GetI32Array, jintArray, Int, jint, is<ZOXQMMSG_TYPE_I32ARRAY>)
ZOXQM_INDEX_ARRAY_(GetI64Array, jlongArray, Long, jlong, is64Array)
ZOXQM_INDEX_ARRAY_(GetU64Array, jlongArray, Long, jlong, is64Array)
ZOXQM_INDEX_ARRAY_(GetF32Array, jfloatArray, Float, jfloat, is<ZOXQMMSG_TYPE_F32ARRAY>)
ZOXQM_INDEX_ARRAY_(GetF64Array, jdoubleArray, Double, jdouble, is<ZOXQMMSG_TYPE_F64ARRAY>)
#undef ZOXQM_INDEX_ARRAY_

// Unsigned elements are widened into a temporary of the Java type first.
#define ZOXQM_INDEX_WIDE_ARRAY_(op, JA, Name, JE, CE, accept)                                    \
  JNIEXPORT void JNICALL ZOXQM_MSG_NATIVE(op)(JNIEnv * env, jclass, jlong h, jint index, JA out, \
                                              jobject) {                                         \
    ZoxqmNativeRefScope refs(zoxqmNative_Msg(h));                                                \
    zoxqmMsgField f{};                                                                           \
    if (!fieldAt(env, h, index, &f, accept)) return;                                             \
    ZoxqmNativeBuffer<JE> wide(f.count);                                                         \
    if (wide.get() == nullptr) {                                                                 \
      zoxqmNative_ThrowOutOfMemory(env, "Cannot allocate memory for array.");                    \
      return;                                                                                    \
    }                                                                                            \
    const auto* src = static_cast<const CE*>(f.data.array);                                      \
    for (zoxqm_u32 i = 0; i < f.count; ++i) wide.get()[i] = static_cast<JE>(src[i]);             \
    env->Set##Name##ArrayRegion(out, 0, countOf(f), wide.get());                                 \
  }
ZOXQM_INDEX_WIDE_ARRAY_(GetU8Array, jshortArray, Short, jshort, zoxqm_u8, is<ZOXQMMSG_TYPE_U8ARRAY>)
ZOXQM_INDEX_WIDE_ARRAY_(GetU16Array, jintArray, Int, jint, zoxqm_u16, is<ZOXQMMSG_TYPE_U16ARRAY>)
ZOXQM_INDEX_WIDE_ARRAY_(GetU32Array, jlongArray, Long, jlong, zoxqm_u32, is<ZOXQMMSG_TYPE_U32ARRAY>)
#undef ZOXQM_INDEX_WIDE_ARRAY_

// The nested messages belong to the parent and stay valid after the call:
// no references are cleared here.
JNIEXPORT void JNICALL ZOXQM_MSG_NATIVE(GetMsgArray)(JNIEnv* env, jclass, jlong h, jint index,
                                                     jlongArray out, jobject) {
  zoxqmMsgField f{};
  if (!fieldAt(env, h, index, &f, is<ZOXQMMSG_TYPE_MSGARRAY>)) return;
  // The library's array holds zoxqmMsg values, not jlongs, and the two may differ in size, so each
  // is converted into a temporary first. One region call then copies them all.
  ZoxqmNativeBuffer<jlong> handles(f.count);
  if (handles.get() == nullptr) {
    zoxqmNative_ThrowOutOfMemory(env, "Cannot allocate memory for array.");
    return;
  }
  const auto* msgs = static_cast<const zoxqmMsg*>(f.data.array);
  for (zoxqm_u32 i = 0; i < f.count; ++i) handles.get()[i] = zoxqmNative_Handle(msgs[i]);
  // JNI copies the elements, so the temporary may go at return. The out array must have room for
  // f.count handles.
  env->SetLongArrayRegion(out, 0, countOf(f), handles.get());
}

JNIEXPORT jobject JNICALL ZOXQM_MSG_NATIVE(GetStringArray)(JNIEnv* env, jclass, jlong h, jint index,
                                                           jobject) {
  ZoxqmNativeRefScope refs(zoxqmNative_Msg(h));
  zoxqmMsgField f{};
  if (!fieldAt(env, h, index, &f, is<ZOXQMMSG_TYPE_STRINGARRAY>)) return nullptr;
  const char kText[] = "Insufficient memory to retrieve field value.";
  // "[B" is the JNI name of byte[], so the result is a byte[][] and decoding the text is left to
  // Java. If the lookup fails, FindClass has already left an exception pending.
  jclass bytesClass = env->FindClass("[B");
  if (bytesClass == nullptr) return nullptr;
  jobjectArray out = env->NewObjectArray(countOf(f), bytesClass, nullptr);
  env->DeleteLocalRef(bytesClass);
  if (out == nullptr) {
    zoxqmNative_ThrowOutOfMemory(env, kText);
    return nullptr;
  }
  const auto* strings = static_cast<const char* const*>(f.data.array);
  for (zoxqm_u32 i = 0; i < f.count; ++i) {
    // A null entry becomes an empty byte[], so Java cannot tell it from an empty string.
    const char* s = strings[i] != nullptr ? strings[i] : "";
    // The array carries no length for each string, so it is measured up to the NUL: "abc" gives a
    // 3-byte element without terminator.
    auto n = static_cast<jsize>(std::strlen(s));
    jbyteArray element = env->NewByteArray(n);
    if (element == nullptr) {
      zoxqmNative_ThrowOutOfMemory(env, kText);
      // The partly filled array is dropped, so Java gets either all the strings or an exception.
      env->DeleteLocalRef(out);
      return nullptr;
    }
    env->SetByteArrayRegion(element, 0, n, reinterpret_cast<const jbyte*>(s));
    env->SetObjectArrayElement(out, static_cast<jsize>(i), element);
    // The outer array keeps the element alive. Without this release every string would hold a
    // local reference until return, and JNI guarantees room for only 16 by default.
    env->DeleteLocalRef(element);
  }
  return out;
}

// --- Converting getters by name -------------------------------------------------------

#define ZOXQM_NAMED_GETTER_(T, JT, CT, toJava)                                                    \
  JNIEXPORT JT JNICALL ZOXQM_MSG_NAMED_NATIVE(Get##T)(                                            \
      JNIEnv * env, jclass, jlong h, jbyteArray name, jint length, jshort id, jobject) {          \
    ZoxqmNativeName n(env, name, length);                                                         \
    CT v{};                                                                                       \
    if (!n.ok() || !converted(env, zoxqmMsg_Get##T##Ex(zoxqmNative_Msg(h), n.get(), &v,           \
                                                       static_cast<zoxqm_u16>(id))))              \
      return 0;                                                                                   \
    return static_cast<JT>(toJava);                                                               \
  }                                                                                               \
  JNIEXPORT JT JNICALL ZOXQM_MSG_NATIVE(Get##T##UTF)(JNIEnv * env, jclass, jlong h, jstring name, \
                                                     jshort id, jobject) {                        \
    ZoxqmNativeUtf n(env, name, "Cannot allocate memory for message bytes.");                     \
    CT v{};                                                                                       \
    if (!n.ok() || !converted(env, zoxqmMsg_Get##T##Ex(zoxqmNative_Msg(h), n.get(), &v,           \
                                                       static_cast<zoxqm_u16>(id))))              \
      return 0;                                                                                   \
    return static_cast<JT>(toJava);                                                               \
  }
// Each row makes two natives that differ only in how the name arrives: as bytes with a length, or
// as a Java string. The || stops before the library call when the name could not be had. The id is
// unsigned in the library, so 40000 comes from Java as the jshort -25536 and the cast restores it.
// The 0 returned on failure is not a field value.
ZOXQM_NAMED_GETTER_(Bool, jboolean, zoxqm_bool, v ? JNI_TRUE : JNI_FALSE)
ZOXQM_NAMED_GETTER_(I8, jbyte, zoxqm_i8, v)
ZOXQM_NAMED_GETTER_(I16, jshort, zoxqm_i16, v)
ZOXQM_NAMED_GETTER_(I32, jint, zoxqm_i32, v)
ZOXQM_NAMED_GETTER_(I64, jlong, zoxqm_i64, v)
ZOXQM_NAMED_GETTER_(F32, jfloat, zoxqm_f32, v)
ZOXQM_NAMED_GETTER_(F64, jdouble, zoxqm_f64, v)
#undef ZOXQM_NAMED_GETTER_

}  // extern "C"
