// Message natives: the message as a whole, its subjects, field lookup and
// description, and the view that lends the wire bytes.
#include <cstring>

#include "com_zoxco_zoxqm_ZoxqmMsg.h"
#include "com_zoxco_zoxqm_ZoxqmMsgView.h"
#include "javanew/native_frame.hpp"
#include "libqm/msg/msg.h"

// Implements the JNI entry points through which Java creates, reads, changes and destroys messages
// of the native library. A message travels as a jlong handle: zoxqmNative_Msg turns it into the
// library's pointer, and zoxqmNative_Handle turns a new pointer into the handle Java keeps.
// Subjects, lookups and field descriptions go through shared helpers, some of which take the
// library's getter or setter as a parameter. Failures mostly become Java exceptions through
// zoxqmNative_ThrowStatus, which does nothing for ZOXQM_OK or when an exception is already
// pending. It only raises, so callers must still return a neutral value themselves.
#define ZOXQM_MSG_NATIVE(op) Java_com_zoxco_zoxqm_ZoxqmMsg_zoxqmMsg_1##op

namespace {

// The least length CreateFromBytes accepts; the size the message claims for itself is read from
// the first four of these bytes.
constexpr zoxqm_u32 kHeaderBytes = 8;
constexpr char kBytesText[] = "Cannot allocate memory for message bytes.";

// Copies the data into a fresh Java array, so the result no longer depends on the message. When
// allocation fails it returns null with an exception pending: the VM's own if it raised one,
// otherwise an OutOfMemoryError carrying oomText.
jbyteArray newBytes(JNIEnv* env, const void* data, size_t size, const char* oomText) {
  auto n = static_cast<jsize>(size);
  jbyteArray out = env->NewByteArray(n);
  if (out == nullptr) {
    zoxqmNative_ThrowOutOfMemory(env, oomText);
    return nullptr;
  }
  // An empty source skips the copy, so data may be null when size is 0; ConvertToString relies on
  // that.
  if (n > 0) env->SetByteArrayRegion(out, 0, n, static_cast<const jbyte*>(data));
  return out;
}

// Copies the subject without its terminating zero into the caller's array and returns its length.
// A result of 0 without an exception covers both a message with no subject and a getter that
// failed.
jint getSubject(JNIEnv* env, jlong h, jbyteArray out, zoxqm_status (*get)(zoxqmMsg, const char**)) {
  zoxqmMsg msg = zoxqmNative_Msg(h);
  ZoxqmNativeRefScope refs(msg);
  const char* subject = nullptr;
  if (get(msg, &subject) != ZOXQM_OK || subject == nullptr) return 0;
  auto n = static_cast<jsize>(std::strlen(subject));
  // Tested only once there is something to copy, so a null array is accepted for a message without
  // a subject.
  if (out == nullptr) {
    zoxqmNative_ThrowNullPointer(env, "The subject array is null.");
    return 0;
  }
  // The array is not measured first: for a subject of 3 bytes and an array of 2, the VM raises
  // ArrayIndexOutOfBoundsException here, and the check below turns the result into 0.
  env->SetByteArrayRegion(out, 0, n, reinterpret_cast<const jbyte*>(subject));
  return env->ExceptionCheck() ? 0 : n;
}

// Gives a Java string instead of filling an array. NewStringUTF reads the bytes as modified UTF-8;
// null without an exception means no subject or a failed getter.
jstring getSubjectUtf8(JNIEnv* env, jlong h, zoxqm_status (*get)(zoxqmMsg, const char**)) {
  zoxqmMsg msg = zoxqmNative_Msg(h);
  ZoxqmNativeRefScope refs(msg);
  const char* subject = nullptr;
  if (get(msg, &subject) != ZOXQM_OK || subject == nullptr) return nullptr;
  return env->NewStringUTF(subject);
}

void setSubject(JNIEnv* env, jlong h, jbyteArray subject, jint length,
                zoxqm_status (*set)(zoxqmMsg, const char*)) {
  // A length of -1 clears the subject by handing the setter a null pointer. It must be tested
  // before the array, because a null array is fine here but is ZOXQM_INVALID_ARG with any other
  // length.
  if (length == -1) {
    zoxqmNative_ThrowStatus(env, set(zoxqmNative_Msg(h), nullptr));
    return;
  }
  if (subject == nullptr) {
    zoxqmNative_ThrowStatus(env, ZOXQM_INVALID_ARG);
    return;
  }
  ZoxqmNativeName text(env, subject, length, ZOXQM_INVALID_SUBJECT);
  if (!text.ok()) return;
  zoxqmNative_ThrowStatus(env, set(zoxqmNative_Msg(h), text.get()));
}

// Has no counterpart to the -1 of setSubject: a null string raises NullPointerException instead of
// clearing the subject. The null passed as oomText makes a failed conversion report
// ZOXQM_NO_MEMORY as a status.
void setStringSubject(JNIEnv* env, jlong h, jstring subject,
                      zoxqm_status (*set)(zoxqmMsg, const char*)) {
  ZoxqmNativeUtf text(env, subject, nullptr);
  if (!text.ok()) return;
  zoxqmNative_ThrowStatus(env, set(zoxqmNative_Msg(h), text.get()));
}

// Returns the library's packed index and type unchanged. The id goes through an unsigned 16-bit
// cast, so a Java short of -1 reaches the library as 65535.
jlong lookup(JNIEnv* env, jlong h, const char* name, jshort id) {
  zoxqm_u64 indexAndType = 0;
  zoxqm_status s = _zoxqmMsg_GetFieldIndexAndType(zoxqmNative_Msg(h), name, &indexAndType,
                                                  static_cast<zoxqm_u16>(id));
  // An absent field is an ordinary answer, 0 with nothing thrown; other failures also return 0 but
  // leave an exception pending.
  if (s == ZOXQM_NOT_FOUND) return 0;
  zoxqmNative_ThrowStatus(env, s);
  return s == ZOXQM_OK ? static_cast<jlong>(indexAndType) : 0;
}

// Unlike lookup, this has no exemption for ZOXQM_NOT_FOUND: a missing instance raises an exception
// as well as returning 0.
jlong lookupInstance(JNIEnv* env, jlong h, jint instance, const char* name) {
  zoxqm_u64 indexAndType = 0;
  zoxqm_status s = _zoxqmMsg_GetFieldInstanceIndexAndType(
      zoxqmNative_Msg(h), name, static_cast<zoxqm_u32>(instance), &indexAndType);
  zoxqmNative_ThrowStatus(env, s);
  return s == ZOXQM_OK ? static_cast<jlong>(indexAndType) : 0;
}

// The field at `index` for the description natives; status 35 is a plain 0
// for those that ask for it.
bool describe(JNIEnv* env, jlong h, jint index, zoxqmMsgField* field, bool absentIsZero) {
  // The index is not checked here. A negative one turns into a large unsigned value, -1 into
  // 4294967295, and the library has to judge it.
  zoxqm_status s =
      zoxqmMsg_GetFieldByIndex(zoxqmNative_Msg(h), field, static_cast<zoxqm_u32>(index));
  if (s == ZOXQM_OK) return true;
  if (!(absentIsZero && s == ZOXQM_NOT_FOUND)) zoxqmNative_ThrowStatus(env, s);
  return false;
}

// One member of the field at `index`, read under a reference mark.
template <typename J, typename Member>
J describeMember(JNIEnv* env, jlong h, jint index, bool absentIsZero, Member member) {
  ZoxqmNativeRefScope refs(zoxqmNative_Msg(h));
  zoxqmMsgField f{};
  // J{} is 0 for the numeric types used here, so a 0 can be the member's real value or the sign of
  // a failure; only a pending exception tells them apart, and with absentIsZero a missing field
  // leaves none.
  return describe(env, h, index, &f, absentIsZero) ? static_cast<J>(member(f)) : J{};
}

}  // namespace

extern "C" {

// --- The message as a whole ---------------------------------------------------

JNIEXPORT jlong JNICALL ZOXQM_MSG_NATIVE(Create)(JNIEnv*, jclass) {
  zoxqmMsg msg = nullptr;
  // Failure is reported only as a 0 handle; nothing is thrown, so the Java side has to test for
  // it.
  return zoxqmMsg_Create(&msg) == ZOXQM_OK ? zoxqmNative_Handle(msg) : 0;
}

JNIEXPORT jlong JNICALL ZOXQM_MSG_NATIVE(CreateFromBytes)(JNIEnv* env, jclass, jbyteArray bytes,
                                                          jint) {
  // The array's own length bounds the message: a header claiming more than
  // the array holds, or less than a header, makes nothing.
  if (bytes == nullptr) {
    zoxqmNative_ThrowStatus(env, ZOXQM_INVALID_ARG);
    return 0;
  }
  jsize have = env->GetArrayLength(bytes);
  jbyte head[4] = {};
  // A shorter array is not read, which would raise ArrayIndexOutOfBoundsException; head stays zero
  // and the length test below refuses the array with ZOXQM_INVALID_ARG.
  if (have >= static_cast<jsize>(kHeaderBytes)) env->GetByteArrayRegion(bytes, 0, 4, head);
  // The size is big-endian: bytes 0, 0, 1, 44 give 256 + 44 = 300. jbyte is signed, so each byte
  // is made unsigned first; otherwise one of 128 or more would be sign-extended and spoil the
  // higher bits.
  zoxqm_u32 claimed = (static_cast<zoxqm_u32>(static_cast<zoxqm_u8>(head[0])) << 24) |
                      (static_cast<zoxqm_u32>(static_cast<zoxqm_u8>(head[1])) << 16) |
                      (static_cast<zoxqm_u32>(static_cast<zoxqm_u8>(head[2])) << 8) |
                      static_cast<zoxqm_u32>(static_cast<zoxqm_u8>(head[3]));
  // For an array of 20 bytes, claims of 8 to 20 pass, while 7 and 21 are refused. Bytes beyond the
  // claimed size are tolerated.
  if (have < static_cast<jsize>(kHeaderBytes) || claimed < kHeaderBytes ||
      claimed > static_cast<zoxqm_u32>(have)) {
    zoxqmNative_ThrowStatus(env, ZOXQM_INVALID_ARG);
    return 0;
  }
  zoxqmMsg msg = nullptr;
  zoxqm_status s;
  {
    // The inner block ends this object's life before any status is turned into an exception below.
    ZoxqmNativeArray<jbyteArray, jbyte> data(env, bytes);
    if (data.get() == nullptr) {
      s = ZOXQM_NO_MEMORY;
    } else {
      // Only a pointer is passed, no length, so the library cannot see where the array ends; the
      // comparison of claimed with have must come first.
      s = zoxqmMsg_CreateFromBytes(&msg, data.get());
    }
  }
  // Running out of memory becomes an OutOfMemoryError instead of a ZoxqmException. If the VM has
  // already raised something, the code falls through, ThrowStatus leaves that exception alone, and
  // 0 is returned.
  if (s == ZOXQM_NO_MEMORY && msg == nullptr && !env->ExceptionCheck()) {
    zoxqmNative_ThrowOutOfMemory(env, kBytesText);
    return 0;
  }
  zoxqmNative_ThrowStatus(env, s);
  return s == ZOXQM_OK ? zoxqmNative_Handle(msg) : 0;
}

// The unnamed jobject is not read, but while the call runs, a non-null reference keeps its Java
// object from being collected. The same holds for the other natives here that take one.
JNIEXPORT jlong JNICALL ZOXQM_MSG_NATIVE(CreateCopy)(JNIEnv* env, jclass, jlong h, jobject) {
  zoxqmMsg copy = nullptr;
  zoxqm_status s = zoxqmMsg_CreateCopy(zoxqmNative_Msg(h), &copy);
  zoxqmNative_ThrowStatus(env, s);
  return s == ZOXQM_OK ? zoxqmNative_Handle(copy) : 0;
}

JNIEXPORT jlong JNICALL ZOXQM_MSG_NATIVE(GetEnvelope)(JNIEnv* env, jclass, jlong h, jobject) {
  zoxqmMsg envelope = nullptr;
  zoxqm_status s = zoxqmMsg_GetEnvelope(zoxqmNative_Msg(h), &envelope);
  zoxqmNative_ThrowStatus(env, s);
  return s == ZOXQM_OK ? zoxqmNative_Handle(envelope) : 0;
}

JNIEXPORT void JNICALL ZOXQM_MSG_NATIVE(Detach)(JNIEnv* env, jclass, jlong h) {
  zoxqmNative_ThrowStatus(env, zoxqmMsg_Detach(zoxqmNative_Msg(h)));
}

// The status is dropped on purpose of the cast, so Java sees no exception when the library refuses
// the destroy.
JNIEXPORT void JNICALL ZOXQM_MSG_NATIVE(Destroy)(JNIEnv*, jclass, jlong h, jobject) {
  (void)zoxqmMsg_Destroy(zoxqmNative_Msg(h));
}

JNIEXPORT void JNICALL ZOXQM_MSG_NATIVE(Reset)(JNIEnv* env, jclass, jlong h, jobject) {
  zoxqmNative_ThrowStatus(env, zoxqmMsg_Reset(zoxqmNative_Msg(h)));
}

// The closure is a reference to a Java object. Java gets a new local reference to it, which stays
// valid even if the event's global reference is deleted later. A message with no closure gives
// null without an exception.
JNIEXPORT jobject JNICALL ZOXQM_MSG_NATIVE(GetEvent)(JNIEnv* env, jclass, jlong h) {
  void* closure = nullptr;
  zoxqm_status s = zoxqmMsg_GetClosure(zoxqmNative_Msg(h), &closure);
  zoxqmNative_ThrowStatus(env, s);
  if (s != ZOXQM_OK || closure == nullptr) return nullptr;
  return env->NewLocalRef(static_cast<jobject>(closure));
}

JNIEXPORT void JNICALL ZOXQM_MSG_NATIVE(SetOpaqueHandlers)(JNIEnv* env, jclass, jshort type) {
  // The cast through 16 bits keeps a negative short in range: -1 becomes 65535, not 4294967295.
  zoxqmNative_ThrowStatus(
      env, zoxqmMsg_SetOpaqueHandlers(static_cast<zoxqm_u32>(static_cast<zoxqm_u16>(type))));
}

JNIEXPORT jint JNICALL ZOXQM_MSG_NATIVE(GetNumFields)(JNIEnv*, jclass, jlong h, jobject) {
  zoxqm_u32 n = 0;
  // A failure looks the same as a message with no fields: 0, with nothing thrown.
  return zoxqmMsg_GetNumFields(zoxqmNative_Msg(h), &n) == ZOXQM_OK ? static_cast<jint>(n) : 0;
}

JNIEXPORT jint JNICALL ZOXQM_MSG_NATIVE(GetByteSize)(JNIEnv* env, jclass, jlong h, jobject) {
  zoxqm_u32 n = 0;
  zoxqm_status s = zoxqmMsg_GetByteSize(zoxqmNative_Msg(h), &n);
  zoxqmNative_ThrowStatus(env, s);
  return static_cast<jint>(n);
}

// Returns a copy of the wire bytes that Java may keep after the message is gone, unlike the buffer
// from GetByteBuffer.
JNIEXPORT jbyteArray JNICALL ZOXQM_MSG_NATIVE(GetAsBytes)(JNIEnv* env, jclass, jlong h, jobject) {
  zoxqmMsg msg = zoxqmNative_Msg(h);
  zoxqm_u32 size = 0;
  const void* bytes = nullptr;
  zoxqm_status s = zoxqmMsg_GetByteSize(msg, &size);
  if (s == ZOXQM_OK) s = zoxqmMsg_GetAsBytes(msg, &bytes);
  if (s != ZOXQM_OK) {
    zoxqmNative_ThrowStatus(env, s);
    return nullptr;
  }
  return newBytes(env, bytes, size, kBytesText);
}

// Returns the text as raw bytes and leaves decoding to Java. A null text with a good status
// becomes an empty array, not null.
JNIEXPORT jbyteArray JNICALL ZOXQM_MSG_NATIVE(ConvertToString)(JNIEnv* env, jclass, jlong h,
                                                               jobject) {
  zoxqmMsg msg = zoxqmNative_Msg(h);
  ZoxqmNativeRefScope refs(msg);
  const char* text = nullptr;
  zoxqm_status s = zoxqmMsg_ConvertToString(msg, &text);
  if (s != ZOXQM_OK) {
    zoxqmNative_ThrowStatus(env, s);
    return nullptr;
  }
  return newBytes(env, text, text ? std::strlen(text) : 0,
                  "Cannot allocate memory for message converted to string.");
}

// Wraps the message's own memory without copying. Nothing here ties the buffer to the message, so
// Java must stop using it once the message is destroyed or its bytes are rebuilt. The library
// hands the bytes out as const, and a write through the buffer would change them in place.
JNIEXPORT jobject JNICALL Java_com_zoxco_zoxqm_ZoxqmMsgView_zoxqmMsg_1GetByteBuffer(JNIEnv* env,
                                                                                    jclass, jlong h,
                                                                                    jobject) {
  zoxqmMsg msg = zoxqmNative_Msg(h);
  zoxqm_u32 size = 0;
  const void* bytes = nullptr;
  zoxqm_status s = zoxqmMsg_GetByteSize(msg, &size);
  if (s == ZOXQM_OK) s = zoxqmMsg_GetAsBytes(msg, &bytes);
  if (s != ZOXQM_OK) {
    zoxqmNative_ThrowStatus(env, s);
    return nullptr;
  }
  // A size of 0 yields no buffer and so ends in the exception below, not in an empty buffer.
  jobject buffer = size == 0 ? nullptr : env->NewDirectByteBuffer(const_cast<void*>(bytes), size);
  if (buffer == nullptr && !env->ExceptionCheck()) {
    // NewDirectByteBuffer can return null without raising anything. The exception is built by hand
    // because s is ZOXQM_OK at this point, and ThrowStatus would ignore it.
    jobject e = env->NewObject(_zoxqm_classes[kClassZoxqmException].id,
                               _zoxqm_methods[kMethodExceptionInit].id, 0);
    if (e != nullptr) env->Throw(static_cast<jthrowable>(e));
  }
  return buffer;
}

// --- Subjects -------------------------------------------------------------------

JNIEXPORT jint JNICALL ZOXQM_MSG_NATIVE(GetSendSubject)(JNIEnv* env, jclass, jlong h,
                                                        jbyteArray out, jobject) {
  return getSubject(env, h, out, zoxqmMsg_GetSendSubject);
}

JNIEXPORT jint JNICALL ZOXQM_MSG_NATIVE(GetReplySubject)(JNIEnv* env, jclass, jlong h,
                                                         jbyteArray out, jobject) {
  return getSubject(env, h, out, zoxqmMsg_GetReplySubject);
}

JNIEXPORT jstring JNICALL ZOXQM_MSG_NATIVE(GetSendSubjectUTF8)(JNIEnv* env, jclass, jlong h,
                                                               jobject) {
  return getSubjectUtf8(env, h, zoxqmMsg_GetSendSubject);
}

JNIEXPORT jstring JNICALL ZOXQM_MSG_NATIVE(GetReplySubjectUTF8)(JNIEnv* env, jclass, jlong h,
                                                                jobject) {
  return getSubjectUtf8(env, h, zoxqmMsg_GetReplySubject);
}

JNIEXPORT void JNICALL ZOXQM_MSG_NATIVE(SetSendSubject)(JNIEnv* env, jclass, jlong h,
                                                        jbyteArray subject, jint length, jobject) {
  setSubject(env, h, subject, length, zoxqmMsg_SetSendSubject);
}

JNIEXPORT void JNICALL ZOXQM_MSG_NATIVE(SetReplySubject)(JNIEnv* env, jclass, jlong h,
                                                         jbyteArray subject, jint length, jobject) {
  setSubject(env, h, subject, length, zoxqmMsg_SetReplySubject);
}

JNIEXPORT void JNICALL ZOXQM_MSG_NATIVE(SetSendStringSubject)(JNIEnv* env, jclass, jlong h,
                                                              jstring subject, jobject) {
  setStringSubject(env, h, subject, zoxqmMsg_SetSendSubject);
}

JNIEXPORT void JNICALL ZOXQM_MSG_NATIVE(SetReplyStringSubject)(JNIEnv* env, jclass, jlong h,
                                                               jstring subject, jobject) {
  setStringSubject(env, h, subject, zoxqmMsg_SetReplySubject);
}

// --- Lookup and description -------------------------------------------------------

JNIEXPORT jlong JNICALL ZOXQM_MSG_NATIVE(GetFieldTypeAndIndex)(JNIEnv* env, jclass, jlong h,
                                                               jbyteArray name, jint length,
                                                               jshort id, jobject) {
  ZoxqmNativeName n(env, name, length);
  return n.ok() ? lookup(env, h, n.get(), id) : 0;
}

JNIEXPORT jlong JNICALL ZOXQM_MSG_NATIVE(GetFieldTypeAndIndexUTF)(JNIEnv* env, jclass, jlong h,
                                                                  jstring name, jshort id,
                                                                  jobject) {
  // A null name raises NullPointerException, and a failed conversion gives OutOfMemoryError with
  // this text. The object must live until the lookup returns, since it releases the characters
  // when destroyed.
  ZoxqmNativeUtf n(env, name, kBytesText);
  return n.ok() ? lookup(env, h, n.get(), id) : 0;
}

JNIEXPORT jlong JNICALL ZOXQM_MSG_NATIVE(GetFieldInstanceTypeAndIndex)(JNIEnv* env, jclass, jlong h,
                                                                       jint instance,
                                                                       jbyteArray name, jint length,
                                                                       jobject) {
  ZoxqmNativeName n(env, name, length);
  return n.ok() ? lookupInstance(env, h, instance, n.get()) : 0;
}

JNIEXPORT jlong JNICALL ZOXQM_MSG_NATIVE(GetFieldInstanceTypeAndIndexUTF)(JNIEnv* env, jclass,
                                                                          jlong h, jint instance,
                                                                          jstring name, jobject) {
  ZoxqmNativeUtf n(env, name, kBytesText);
  return n.ok() ? lookupInstance(env, h, instance, n.get()) : 0;
}

JNIEXPORT jlong JNICALL ZOXQM_MSG_NATIVE(GetFieldSize)(JNIEnv* env, jclass, jlong h, jint index,
                                                       jobject) {
  // Passing true makes an index with no field answer 0 quietly, as for the count and the type.
  return describeMember<jlong>(env, h, index, true, [](const zoxqmMsgField& f) { return f.size; });
}

JNIEXPORT jlong JNICALL ZOXQM_MSG_NATIVE(GetFieldCount)(JNIEnv* env, jclass, jlong h, jint index,
                                                        jobject) {
  return describeMember<jlong>(env, h, index, true, [](const zoxqmMsgField& f) { return f.count; });
}

JNIEXPORT jshort JNICALL ZOXQM_MSG_NATIVE(GetFieldType)(JNIEnv* env, jclass, jlong h, jint index,
                                                        jobject) {
  return describeMember<jshort>(env, h, index, true, [](const zoxqmMsgField& f) { return f.type; });
}

JNIEXPORT jint JNICALL ZOXQM_MSG_NATIVE(GetFieldId)(JNIEnv* env, jclass, jlong h, jint index,
                                                    jobject) {
  // Passing false makes a missing field raise an exception, so a plain 0 here is the field's
  // actual id.
  return describeMember<jint>(env, h, index, false, [](const zoxqmMsgField& f) { return f.id; });
}

JNIEXPORT jbyteArray JNICALL ZOXQM_MSG_NATIVE(GetFieldName)(JNIEnv* env, jclass, jlong h,
                                                            jint index, jobject) {
  // The name is copied into the Java array while this mark is still in scope. An existing field
  // without a name gives null and no exception.
  ZoxqmNativeRefScope refs(zoxqmNative_Msg(h));
  zoxqmMsgField f{};
  if (!describe(env, h, index, &f, false) || f.name == nullptr) return nullptr;
  return newBytes(env, f.name, std::strlen(f.name),
                  "Cannot allocate memory for message field name.");
}

JNIEXPORT jboolean JNICALL ZOXQM_MSG_NATIVE(RemoveFieldEx)(JNIEnv* env, jclass, jlong h,
                                                           jbyteArray name, jint length, jshort id,
                                                           jobject) {
  ZoxqmNativeName n(env, name, length);
  if (!n.ok()) return JNI_FALSE;
  zoxqm_status s = zoxqmMsg_RemoveFieldEx(zoxqmNative_Msg(h), n.get(), static_cast<zoxqm_u16>(id));
  // A field that is not there is a quiet false; other failures throw as well.
  if (s == ZOXQM_NOT_FOUND) return JNI_FALSE;
  zoxqmNative_ThrowStatus(env, s);
  return s == ZOXQM_OK ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jboolean JNICALL ZOXQM_MSG_NATIVE(RemoveFieldInstance)(JNIEnv* env, jclass, jlong h,
                                                                 jbyteArray name, jint length,
                                                                 jlong instance, jobject) {
  ZoxqmNativeName n(env, name, length);
  // The instance arrives as a jlong and must fit 32 unsigned bits. Without the range test
  // 4294967296 would be cut to 0 and another instance would be addressed; out-of-range values
  // return false without an exception of their own.
  if (!n.ok() || instance < 0 || instance > static_cast<jlong>(UINT32_MAX)) return JNI_FALSE;
  // Here a library failure of whatever kind is just false, whereas RemoveFieldEx throws for
  // anything but ZOXQM_NOT_FOUND.
  return zoxqmMsg_RemoveFieldInstance(zoxqmNative_Msg(h), n.get(),
                                      static_cast<zoxqm_u32>(instance)) == ZOXQM_OK
             ? JNI_TRUE
             : JNI_FALSE;
}

}  // extern "C"
