// Message natives that add and update fields, generated from the table in
// msg_field_table.hpp; string, message and user-type fields by hand.
#include <cstring>

#include "com_zoxco_zoxqm_ZoxqmMsg.h"
#include "javanew/msg_field_table.hpp"
#include "javanew/native_frame.hpp"

// Adds and updates message fields for Java, with two natives per operation: one takes the field
// name as bytes, the other, ending in UTF, as a Java string. Each converts the name through
// withName, which runs a lambda holding the library call and throws the status it returns. Values
// pass through a helper that checks lengths and either lends the Java array's elements or copies
// them. Helpers that have already raised an exception may return ZOXQM_OK so that withName adds
// nothing. The `_1` in the built function names is how JNI writes an underscore of the Java
// method.
#define ZOXQM_MSG_NATIVE(op) Java_com_zoxco_zoxqm_ZoxqmMsg_zoxqmMsg_1##op

namespace {

constexpr char kBytesText[] = "Cannot allocate memory for message bytes.";
constexpr char kFieldNameText[] = "Cannot allocate memory for message field name.";
constexpr char kArrayText[] = "Cannot allocate memory for message array.";
constexpr char kArrayProcessingText[] = "Cannot allocate memory for array processing.";

// Java's short is signed while field ids are unsigned 16-bit numbers, so the bits are
// reinterpreted: -1 becomes 65535 and -25536 becomes 40000.
zoxqm_u16 idOf(jshort id) { return static_cast<zoxqm_u16>(id); }

// Runs `call` with the byte-form name, then throws its status.
template <size_t Cap = 255, typename Call>
void withName(JNIEnv* env, jbyteArray name, jint length, Call call) {
  // Cap is handed to the name class as a template argument; the array natives at the end choose
  // 127 instead of the default. The converted name lives on this frame, so the lambda may use the
  // pointer only while it runs.
  ZoxqmNativeBytes<Cap> n(env, name, length);
  // A name that could not be converted skips the library call, and no status is thrown from here.
  if (n.ok()) zoxqmNative_ThrowStatus(env, call(n.get()));
}

// The same with the text-form name; `oomText` null makes a failure to get
// the name a ZoxqmException of ZOXQM_NO_MEMORY.
template <typename Call>
void withName(JNIEnv* env, jstring name, const char* oomText, Call call) {
  // The overloads are told apart by the type of name: a jstring comes here and a jbyteArray goes
  // to the one above. The characters are held by n and last until the lambda has returned and its
  // status was thrown.
  ZoxqmNativeUtf n(env, name, oomText);
  if (n.ok()) zoxqmNative_ThrowStatus(env, call(n.get()));
}

// A length from Java against its array: never negative, never past the end;
// a null array only with length 0.
bool lengthFits(JNIEnv* env, jarray array, jint length) {
  if (length < 0) return false;
  // For an array of four elements, 0 to 4 fit and 5 does not. Null is tested first because
  // GetArrayLength needs a real array.
  return array == nullptr ? length == 0 : length <= env->GetArrayLength(array);
}

// A whole Java array handed to `call` as it is, without a copy.
template <typename JA, typename JE, typename CE, typename Call>
zoxqm_status directArray(JNIEnv* env, JA array, jint length, const char* oomText, Call call) {
  if (!lengthFits(env, array, length)) return ZOXQM_INVALID_ARG;
  // Only length 0 gets this far with a null array, so the library is asked for a field with no
  // elements and a null pointer.
  if (array == nullptr) return call(static_cast<const CE*>(nullptr), 0u);
  zoxqm_status s = ZOXQM_OK;
  // Remembers whether the elements could be had, because the exception for a failure is raised
  // only after the block has ended and elems is gone.
  bool got = false;
  {
    ZoxqmNativeArray<JA, JE> elems(env, array);
    if (elems.get() != nullptr) {
      got = true;
      // The count passed on is Java's length, not the array's size, so a length of 3 on a
      // ten-element array sends the first three. The elements are valid only during this call.
      s = call(reinterpret_cast<const CE*>(elems.get()), static_cast<zoxqm_u32>(length));
    }
  }
  // The status returned with this exception is still ZOXQM_OK, so withName does not throw a second
  // one on top of it.
  if (!got) zoxqmNative_ThrowOutOfMemory(env, oomText);
  return s;
}

// A Java array of wider elements narrowed into a temporary first.
template <typename JA, typename JE, typename CE, typename Call>
zoxqm_status narrowedArray(JNIEnv* env, JA array, jint length, Call call) {
  if (!lengthFits(env, array, length)) return ZOXQM_INVALID_ARG;
  // The temporary is needed because the elements differ in size: the library steps through CE
  // values, so the wider Java elements cannot be lent to it as they are.
  ZoxqmNativeBuffer<CE> narrow(static_cast<size_t>(length));
  if (narrow.get() == nullptr) {
    zoxqmNative_ThrowOutOfMemory(env, kArrayText);
    return ZOXQM_NO_MEMORY;
  }
  // A null array comes here only with length 0 and has nothing to copy. The call below then gets
  // the buffer's own pointer and a count of 0, where directArray would pass null.
  if (array != nullptr) {
    ZoxqmNativeArray<JA, JE> elems(env, array);
    if (elems.get() == nullptr) {
      zoxqmNative_ThrowOutOfMemory(env, kArrayText);
      return ZOXQM_NO_MEMORY;
    }
    // The cast keeps the low bits. With an unsigned 8-bit CE, 200 in a Java short stays 200, which
    // a signed Java byte could not hold, while 300 becomes 44.
    for (jint i = 0; i < length; ++i) narrow.get()[i] = static_cast<CE>(elems.get()[i]);
  }
  return call(static_cast<const CE*>(narrow.get()), static_cast<zoxqm_u32>(length));
}

// The byte form of a string value, terminated in a heap copy.
zoxqm_status withStringBytes(JNIEnv* env, jbyteArray value, jint length,
                             zoxqm_status (*call)(zoxqmMsg, const char*, const char*, zoxqm_u16),
                             zoxqmMsg msg, const char* name, zoxqm_u16 id) {
  // Null is refused outright, although lengthFits alone would accept it with length 0. An empty
  // but real array is allowed and gives an empty string.
  if (value == nullptr || !lengthFits(env, value, length)) return ZOXQM_INVALID_ARG;
  // One byte more than the value, since the library takes a C string without a length. Only length
  // bytes are copied in, so the terminator relies on the buffer starting out zeroed. A zero byte
  // inside the value ends the string early for the library.
  ZoxqmNativeBuffer<char> text(static_cast<size_t>(length) + 1);
  if (text.get() == nullptr) {
    zoxqmNative_ThrowOutOfMemory(env, kFieldNameText);
    return ZOXQM_NO_MEMORY;
  }
  env->GetByteArrayRegion(value, 0, length, reinterpret_cast<jbyte*>(text.get()));
  // The add and update functions share one signature, so the caller chooses between them by
  // passing the function itself.
  return call(msg, name, text.get(), id);
}

zoxqm_status userTypeField(JNIEnv* env, jlong h, jshort type, const char* name, jbyteArray bytes,
                           jint length, jshort id, bool add) {
  // The type must fit the 8-bit field of zoxqmMsgField. Without this test the cast below would
  // turn 256 into 0 and store the field under another type.
  if (type < 0 || type > 255) return ZOXQM_INVALID_TYPE;
  return directArray<jbyteArray, jbyte, void>(
      env, bytes, length, kBytesText, [&](const void* data, zoxqm_u32 size) {
        // The empty braces zero the whole structure first, so members not set below hold zero and
        // no leftover stack bytes. The descriptor and the bytes it points to exist only during the
        // call.
        zoxqmMsgField f{};
        f.name = name;
        f.size = size;
        // The whole byte block is a single value: size carries its length in bytes and count stays
        // 1, however many bytes there are.
        f.count = 1;
        f.data.buf = data;
        f.id = idOf(id);
        f.type = static_cast<zoxqm_u8>(type);
        return add ? zoxqmMsg_AddField(zoxqmNative_Msg(h), &f)
                   : zoxqmMsg_UpdateField(zoxqmNative_Msg(h), &f);
      });
}

// String arrays: Object[] of byte[], each copied into a terminated string.
zoxqm_status stringArray(JNIEnv* env, jlong h, const char* name, jobjectArray array, jint length,
                         jshort id, bool add) {
  // The length is compared with the real array here, before it sizes the buffer of pointers.
  // Length 0 was already refused by the natives that call this.
  if (array == nullptr || length < 0 || length > env->GetArrayLength(array))
    return ZOXQM_INVALID_ARG;
  ZoxqmNativeBuffer<char*> strings(static_cast<size_t>(length));
  if (strings.get() == nullptr) {
    zoxqmNative_ThrowOutOfMemory(env, kArrayProcessingText);
    return ZOXQM_NO_MEMORY;
  }
  // The array is only known to hold objects, so each element is checked against the byte[] class
  // before it is used as one. JNI itself does not check the cast, and reading another kind of
  // object as a byte array would be undefined.
  jclass bytesClass = env->FindClass("[B");
  if (bytesClass == nullptr) return ZOXQM_NO_MEMORY;
  zoxqm_status s = ZOXQM_OK;
  jint made = 0;
  // made moves on only after a copy has been stored, so at any exit it equals the number of
  // strings to free. If element 2 is not a byte[], made is 2 and the copies 0 and 1 are freed
  // below.
  for (; made < length; ++made) {
    auto element = static_cast<jbyteArray>(env->GetObjectArrayElement(array, made));
    if (element == nullptr || !env->IsInstanceOf(element, bytesClass)) {
      s = ZOXQM_INVALID_ARG;
      if (element != nullptr) env->DeleteLocalRef(element);
      break;
    }
    // Each string has its own length, taken from its array, and one byte more for the terminator
    // written by hand. A 4-byte element thus takes 5 bytes, and an empty one still yields a valid
    // empty string.
    jsize n = env->GetArrayLength(element);
    auto* copy = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
    if (copy != nullptr) {
      env->GetByteArrayRegion(element, 0, n, reinterpret_cast<jbyte*>(copy));
      copy[n] = '\0';
    }
    // Released in every round, copy or no copy, so that a long array does not fill the table of
    // local references before the native returns.
    env->DeleteLocalRef(element);
    if (copy == nullptr) {
      zoxqmNative_ThrowOutOfMemory(env, kArrayProcessingText);
      s = ZOXQM_NO_MEMORY;
      break;
    }
    strings.get()[made] = copy;
  }
  env->DeleteLocalRef(bytesClass);
  // The library is called only with a complete set; after any failure the code goes straight to
  // freeing what was copied.
  if (s == ZOXQM_OK) {
    // C++ does not turn char** into const char** by itself, hence the cast. The strings are only
    // lent as read-only.
    auto values = const_cast<const char**>(strings.get());
    zoxqm_u32 count = static_cast<zoxqm_u32>(length);
    s = add ? zoxqmMsg_AddStringArrayEx(zoxqmNative_Msg(h), name, values, count, idOf(id))
            : zoxqmMsg_UpdateStringArrayEx(zoxqmNative_Msg(h), name, values, count, idOf(id));
  }
  // Runs on success and failure alike, after the library call, so the copies are gone by the time
  // the caller sees the status.
  for (jint i = 0; i < made; ++i) std::free(strings.get()[i]);
  return s;
}

zoxqm_status msgArray(JNIEnv* env, jlong h, const char* name, jlongArray array, jint length,
                      jshort id, bool add) {
  if (array == nullptr || length < 0 || length > env->GetArrayLength(array))
    return ZOXQM_INVALID_ARG;
  // The library wants an array of message pointers, while Java holds its handles as longs, so they
  // are translated one by one into this buffer.
  ZoxqmNativeBuffer<zoxqmMsg> msgs(static_cast<size_t>(length));
  if (msgs.get() == nullptr) {
    zoxqmNative_ThrowOutOfMemory(env, kArrayProcessingText);
    return ZOXQM_NO_MEMORY;
  }
  {
    // The handles are needed only for the translation. The block ends their use before the library
    // call, which works on msgs alone.
    ZoxqmNativeArray<jlongArray, jlong> handles(env, array);
    if (handles.get() == nullptr) {
      zoxqmNative_ThrowOutOfMemory(env, kArrayText);
      return ZOXQM_NO_MEMORY;
    }
    // Only the first length handles are read; the check above made sure that the array has that
    // many.
    for (jint i = 0; i < length; ++i) msgs.get()[i] = zoxqmNative_Msg(handles.get()[i]);
  }
  zoxqm_u32 count = static_cast<zoxqm_u32>(length);
  return add ? zoxqmMsg_AddMsgArrayEx(zoxqmNative_Msg(h), name, msgs.get(), count, idOf(id))
             : zoxqmMsg_UpdateMsgArrayEx(zoxqmNative_Msg(h), name, msgs.get(), count, idOf(id));
}

// Chooses the path for one array native. JA is the Java array type, JE its element and CE the
// library's element; lib is the add or update function, so both operations share this code.
template <typename JA, typename JE, typename CE>
zoxqm_status arrayValue(JNIEnv* env, jlong h, const char* name, JA array, jint length, jshort id,
                        zoxqm_status (*lib)(zoxqmMsg, const char*, const CE*, zoxqm_u32,
                                            zoxqm_u16)) {
  // Binds message, name and id, so that directArray and narrowedArray need to know only about a
  // pointer and a count.
  auto call = [&](const CE* p, zoxqm_u32 count) {
    return lib(zoxqmNative_Msg(h), name, p, count, idOf(id));
  };
  // Equal sizes mean the Java elements can be read in place, for example jint as a 32-bit integer.
  // A Java short carrying an 8-bit value has to be narrowed. The choice is made while compiling,
  // and the other branch is not instantiated for that row.
  if constexpr (sizeof(JE) == sizeof(CE))
    return directArray<JA, JE, CE>(env, array, length, kArrayText, call);
  else
    return narrowedArray<JA, JE, CE>(env, array, length, call);
}

// Bytes take the same direct path as equal-sized arrays, but lib expects an untyped pointer and a
// size in bytes. A null array with length 0 therefore reaches the library as null and 0.
zoxqm_status bytesValue(JNIEnv* env, jlong h, const char* name, jbyteArray bytes, jint length,
                        jshort id,
                        zoxqm_status (*lib)(zoxqmMsg, const char*, const void*, zoxqm_u32,
                                            zoxqm_u16)) {
  return directArray<jbyteArray, jbyte, void>(
      env, bytes, length, kBytesText, [&](const void* p, zoxqm_u32 size) {
        return lib(zoxqmNative_Msg(h), name, p, size, idOf(id));
      });
}

}  // namespace

extern "C" {

// --- Generated from the table -------------------------------------------------------

#define ZOXQM_SCALAR_NATIVES_(T, JT, CONV, ADD_UTF_TEXT)                                           \
  JNIEXPORT void JNICALL ZOXQM_MSG_NATIVE(Add##T)(JNIEnv * env, jclass, jlong h, jbyteArray name,  \
                                                  jint nameLength, JT value, jshort id, jobject) { \
    withName(env, name, nameLength, [&](const char* n) {                                           \
      return zoxqmMsg_Add##T##Ex(zoxqmNative_Msg(h), n, CONV, idOf(id));                           \
    });                                                                                            \
  }                                                                                                \
  JNIEXPORT void JNICALL ZOXQM_MSG_NATIVE(Add##T##UTF)(                                            \
      JNIEnv * env, jclass, jlong h, jstring name, JT value, jshort id, jobject) {                 \
    withName(env, name, ADD_UTF_TEXT, [&](const char* n) {                                         \
      return zoxqmMsg_Add##T##Ex(zoxqmNative_Msg(h), n, CONV, idOf(id));                           \
    });                                                                                            \
  }                                                                                                \
  JNIEXPORT void JNICALL ZOXQM_MSG_NATIVE(Update##T)(JNIEnv * env, jclass, jlong h,                \
                                                     jbyteArray name, jint nameLength, JT value,   \
                                                     jshort id, jobject) {                         \
    withName(env, name, nameLength, [&](const char* n) {                                           \
      return zoxqmMsg_Update##T##Ex(zoxqmNative_Msg(h), n, CONV, idOf(id));                        \
    });                                                                                            \
  }                                                                                                \
  JNIEXPORT void JNICALL ZOXQM_MSG_NATIVE(Update##T##UTF)(                                         \
      JNIEnv * env, jclass, jlong h, jstring name, JT value, jshort id, jobject) {                 \
    withName(env, name, kBytesText, [&](const char* n) {                                           \
      return zoxqmMsg_Update##T##Ex(zoxqmNative_Msg(h), n, CONV, idOf(id));                        \
    });                                                                                            \
  }
// Each row of the table expands to four natives: add and update, each with a byte name and with a
// text name. CONV is pasted into the lambda and refers to the parameter called value, so renaming
// that parameter breaks the rows. The row also supplies the out-of-memory text for AddUTF, while
// UpdateUTF always uses kBytesText. For arrays, the row's UPDATE_UTF macro wraps the last native
// and so decides what becomes of it.
ZOXQM_JAVA_SCALAR_FIELDS(ZOXQM_SCALAR_NATIVES_)
#undef ZOXQM_SCALAR_NATIVES_

#define ZOXQM_ARRAY_NATIVES_(T, JA, JE, CE, UPDATE_UTF)                                           \
  JNIEXPORT void JNICALL ZOXQM_MSG_NATIVE(Add##T)(JNIEnv * env, jclass, jlong h, jbyteArray name, \
                                                  jint nameLength, JA array, jint length,         \
                                                  jshort id, jobject) {                           \
    withName(env, name, nameLength, [&](const char* n) {                                          \
      return arrayValue<JA, JE, CE>(env, h, n, array, length, id, zoxqmMsg_Add##T##Ex);           \
    });                                                                                           \
  }                                                                                               \
  JNIEXPORT void JNICALL ZOXQM_MSG_NATIVE(Add##T##UTF)(                                           \
      JNIEnv * env, jclass, jlong h, jstring name, JA array, jint length, jshort id, jobject) {   \
    withName(env, name, kBytesText, [&](const char* n) {                                          \
      return arrayValue<JA, JE, CE>(env, h, n, array, length, id, zoxqmMsg_Add##T##Ex);           \
    });                                                                                           \
  }                                                                                               \
  JNIEXPORT void JNICALL ZOXQM_MSG_NATIVE(Update##T)(JNIEnv * env, jclass, jlong h,               \
                                                     jbyteArray name, jint nameLength, JA array,  \
                                                     jint length, jshort id, jobject) {           \
    withName(env, name, nameLength, [&](const char* n) {                                          \
      return arrayValue<JA, JE, CE>(env, h, n, array, length, id, zoxqmMsg_Update##T##Ex);        \
    });                                                                                           \
  }                                                                                               \
  UPDATE_UTF(JNIEXPORT void JNICALL ZOXQM_MSG_NATIVE(Update##T##UTF)(                             \
      JNIEnv * env, jclass, jlong h, jstring name, JA array, jint length, jshort id, jobject) {   \
    withName(env, name, kBytesText, [&](const char* n) {                                          \
      return arrayValue<JA, JE, CE>(env, h, n, array, length, id, zoxqmMsg_Update##T##Ex);        \
    });                                                                                           \
  })
ZOXQM_JAVA_DIRECT_ARRAY_FIELDS(ZOXQM_ARRAY_NATIVES_)
ZOXQM_JAVA_NARROWED_ARRAY_FIELDS(ZOXQM_ARRAY_NATIVES_)
#undef ZOXQM_ARRAY_NATIVES_

#define ZOXQM_BYTES_NATIVES_(T)                                                                   \
  JNIEXPORT void JNICALL ZOXQM_MSG_NATIVE(Add##T)(JNIEnv * env, jclass, jlong h, jbyteArray name, \
                                                  jint nameLength, jbyteArray bytes, jint length, \
                                                  jshort id, jobject) {                           \
    withName(env, name, nameLength, [&](const char* n) {                                          \
      return bytesValue(env, h, n, bytes, length, id, zoxqmMsg_Add##T##Ex);                       \
    });                                                                                           \
  }                                                                                               \
  JNIEXPORT void JNICALL ZOXQM_MSG_NATIVE(Add##T##UTF)(JNIEnv * env, jclass, jlong h,             \
                                                       jstring name, jbyteArray bytes,            \
                                                       jint length, jshort id, jobject) {         \
    withName(env, name, kBytesText, [&](const char* n) {                                          \
      return bytesValue(env, h, n, bytes, length, id, zoxqmMsg_Add##T##Ex);                       \
    });                                                                                           \
  }                                                                                               \
  JNIEXPORT void JNICALL ZOXQM_MSG_NATIVE(Update##T)(                                             \
      JNIEnv * env, jclass, jlong h, jbyteArray name, jint nameLength, jbyteArray bytes,          \
      jint length, jshort id, jobject) {                                                          \
    withName(env, name, nameLength, [&](const char* n) {                                          \
      return bytesValue(env, h, n, bytes, length, id, zoxqmMsg_Update##T##Ex);                    \
    });                                                                                           \
  }                                                                                               \
  JNIEXPORT void JNICALL ZOXQM_MSG_NATIVE(Update##T##UTF)(JNIEnv * env, jclass, jlong h,          \
                                                          jstring name, jbyteArray bytes,         \
                                                          jint length, jshort id, jobject) {      \
    withName(env, name, kBytesText, [&](const char* n) {                                          \
      return bytesValue(env, h, n, bytes, length, id, zoxqmMsg_Update##T##Ex);                    \
    });                                                                                           \
  }
ZOXQM_JAVA_BYTES_FIELDS(ZOXQM_BYTES_NATIVES_)
#undef ZOXQM_BYTES_NATIVES_

// --- By hand: strings, user types, date-times, nested messages, arrays of them ------

JNIEXPORT void JNICALL ZOXQM_MSG_NATIVE(AddString)(JNIEnv* env, jclass, jlong h, jbyteArray name,
                                                   jint nameLength, jbyteArray value, jint length,
                                                   jshort id, jobject) {
  // The name is converted before the value is looked at, so when both are bad the name's failure
  // is the one reported. The value's checks happen in withStringBytes, and its status is thrown by
  // withName.
  withName(env, name, nameLength, [&](const char* n) {
    return withStringBytes(env, value, length, zoxqmMsg_AddStringEx, zoxqmNative_Msg(h), n,
                           idOf(id));
  });
}

JNIEXPORT void JNICALL ZOXQM_MSG_NATIVE(UpdateString)(JNIEnv* env, jclass, jlong h, jbyteArray name,
                                                      jint nameLength, jbyteArray value,
                                                      jint length, jshort id, jobject) {
  withName(env, name, nameLength, [&](const char* n) {
    return withStringBytes(env, value, length, zoxqmMsg_UpdateStringEx, zoxqmNative_Msg(h), n,
                           idOf(id));
  });
}

JNIEXPORT void JNICALL ZOXQM_MSG_NATIVE(AddStringUTF)(JNIEnv* env, jclass, jlong h, jstring name,
                                                      jstring value, jshort id, jobject) {
  withName(env, name, kFieldNameText, [&](const char* n) {
    // Created inside the lambda, so the value is converted only after the name succeeded and is
    // released before the name is.
    ZoxqmNativeUtf v(env, value, kFieldNameText);
    // A value that could not be converted yields ZOXQM_OK, so that withName raises no status on
    // top of what the conversion reported. The library is not called in that case.
    return v.ok() ? zoxqmMsg_AddStringEx(zoxqmNative_Msg(h), n, v.get(), idOf(id)) : ZOXQM_OK;
  });
}

JNIEXPORT void JNICALL ZOXQM_MSG_NATIVE(UpdateStringUTF)(JNIEnv* env, jclass, jlong h, jstring name,
                                                         jstring value, jshort id, jobject) {
  withName(env, name, kFieldNameText, [&](const char* n) {
    ZoxqmNativeUtf v(env, value, kFieldNameText);
    return v.ok() ? zoxqmMsg_UpdateStringEx(zoxqmNative_Msg(h), n, v.get(), idOf(id)) : ZOXQM_OK;
  });
}

JNIEXPORT void JNICALL ZOXQM_MSG_NATIVE(AddUserType)(JNIEnv* env, jclass, jlong h, jshort type,
                                                     jbyteArray name, jint nameLength,
                                                     jbyteArray bytes, jint length, jshort id,
                                                     jobject) {
  // The four user-type natives differ only in the form of the name and in the last argument: true
  // adds a field, false updates one. A type outside 0 to 255 is refused only after the name was
  // converted.
  withName(env, name, nameLength,
           [&](const char* n) { return userTypeField(env, h, type, n, bytes, length, id, true); });
}

JNIEXPORT void JNICALL ZOXQM_MSG_NATIVE(AddUserTypeUTF)(JNIEnv* env, jclass, jlong h, jshort type,
                                                        jstring name, jbyteArray bytes, jint length,
                                                        jshort id, jobject) {
  withName(env, name, kBytesText,
           [&](const char* n) { return userTypeField(env, h, type, n, bytes, length, id, true); });
}

JNIEXPORT void JNICALL ZOXQM_MSG_NATIVE(UpdateUserType)(JNIEnv* env, jclass, jlong h, jshort type,
                                                        jbyteArray name, jint nameLength,
                                                        jbyteArray bytes, jint length, jshort id,
                                                        jobject) {
  withName(env, name, nameLength,
           [&](const char* n) { return userTypeField(env, h, type, n, bytes, length, id, false); });
}

JNIEXPORT void JNICALL ZOXQM_MSG_NATIVE(UpdateUserTypeUTF)(JNIEnv* env, jclass, jlong h,
                                                           jshort type, jstring name,
                                                           jbyteArray bytes, jint length, jshort id,
                                                           jobject) {
  withName(env, name, kBytesText,
           [&](const char* n) { return userTypeField(env, h, type, n, bytes, length, id, false); });
}

// Builds the value from variables that must be named sec and nsec where the macro is used. The
// seconds stay signed and the nanoseconds become unsigned, so an nsec of -1 would reach the
// library as 4294967295; no range is checked here.
#define ZOXQM_DATETIME_ \
  zoxqmMsgDateTime { static_cast<zoxqm_i64>(sec), static_cast<zoxqm_u32>(nsec) }
JNIEXPORT void JNICALL ZOXQM_MSG_NATIVE(AddDateTime)(JNIEnv* env, jclass, jlong h, jbyteArray name,
                                                     jint nameLength, jlong sec, jint nsec,
                                                     jshort id, jobject) {
  withName(env, name, nameLength, [&](const char* n) {
    // The library takes the date-time by pointer, so it needs a named variable that lives until
    // the call returns.
    zoxqmMsgDateTime d = ZOXQM_DATETIME_;
    return zoxqmMsg_AddDateTimeEx(zoxqmNative_Msg(h), n, &d, idOf(id));
  });
}

JNIEXPORT void JNICALL ZOXQM_MSG_NATIVE(AddDateTimeUTF)(JNIEnv* env, jclass, jlong h, jstring name,
                                                        jlong sec, jint nsec, jshort id, jobject) {
  // The null text selects the ZOXQM_NO_MEMORY status for a name that cannot be had, whereas the
  // update below passes a text.
  withName(env, name, nullptr, [&](const char* n) {
    zoxqmMsgDateTime d = ZOXQM_DATETIME_;
    return zoxqmMsg_AddDateTimeEx(zoxqmNative_Msg(h), n, &d, idOf(id));
  });
}

JNIEXPORT void JNICALL ZOXQM_MSG_NATIVE(UpdateDateTime)(JNIEnv* env, jclass, jlong h,
                                                        jbyteArray name, jint nameLength, jlong sec,
                                                        jint nsec, jshort id, jobject) {
  withName(env, name, nameLength, [&](const char* n) {
    zoxqmMsgDateTime d = ZOXQM_DATETIME_;
    return zoxqmMsg_UpdateDateTimeEx(zoxqmNative_Msg(h), n, &d, idOf(id));
  });
}

JNIEXPORT void JNICALL ZOXQM_MSG_NATIVE(UpdateDateTimeUTF)(JNIEnv* env, jclass, jlong h,
                                                           jstring name, jlong sec, jint nsec,
                                                           jshort id, jobject) {
  withName(env, name, kBytesText, [&](const char* n) {
    zoxqmMsgDateTime d = ZOXQM_DATETIME_;
    return zoxqmMsg_UpdateDateTimeEx(zoxqmNative_Msg(h), n, &d, idOf(id));
  });
}
#undef ZOXQM_DATETIME_

JNIEXPORT void JNICALL ZOXQM_MSG_NATIVE(AddMsg)(JNIEnv* env, jclass, jlong h, jbyteArray name,
                                                jint nameLength, jlong sub, jshort id, jobject,
                                                jobject) {
  // Both longs are message handles, h the message that receives the field and sub the one stored
  // in it. Swapping them would compile, since both have the same type.
  withName(env, name, nameLength, [&](const char* n) {
    return zoxqmMsg_AddMsgEx(zoxqmNative_Msg(h), n, zoxqmNative_Msg(sub), idOf(id));
  });
}

JNIEXPORT void JNICALL ZOXQM_MSG_NATIVE(AddMsgUTF)(JNIEnv* env, jclass, jlong h, jstring name,
                                                   jlong sub, jshort id, jobject, jobject) {
  // Takes the null text like AddDateTimeUTF, so a failure to get the name is thrown as a status
  // here and with kBytesText in the update.
  withName(env, name, nullptr, [&](const char* n) {
    return zoxqmMsg_AddMsgEx(zoxqmNative_Msg(h), n, zoxqmNative_Msg(sub), idOf(id));
  });
}

JNIEXPORT void JNICALL ZOXQM_MSG_NATIVE(UpdateMsg)(JNIEnv* env, jclass, jlong h, jbyteArray name,
                                                   jint nameLength, jlong sub, jshort id, jobject,
                                                   jobject) {
  withName(env, name, nameLength, [&](const char* n) {
    return zoxqmMsg_UpdateMsgEx(zoxqmNative_Msg(h), n, zoxqmNative_Msg(sub), idOf(id));
  });
}

JNIEXPORT void JNICALL ZOXQM_MSG_NATIVE(UpdateMsgUTF)(JNIEnv* env, jclass, jlong h, jstring name,
                                                      jlong sub, jshort id, jobject, jobject) {
  withName(env, name, kBytesText, [&](const char* n) {
    return zoxqmMsg_UpdateMsgEx(zoxqmNative_Msg(h), n, zoxqmNative_Msg(sub), idOf(id));
  });
}

// String and message arrays: an empty array is refused before anything
// else; their names fit the library's 126 characters.
#define ZOXQM_OBJECT_ARRAY_NATIVES_(T, JA, helper)                                                \
  JNIEXPORT void JNICALL ZOXQM_MSG_NATIVE(Add##T)(JNIEnv * env, jclass, jlong h, jbyteArray name, \
                                                  jint nameLength, JA array, jint length,         \
                                                  jshort id, jobject) {                           \
    if (length == 0) return zoxqmNative_ThrowStatus(env, ZOXQM_INVALID_ARG);                      \
    withName<127>(env, name, nameLength,                                                          \
                  [&](const char* n) { return helper(env, h, n, array, length, id, true); });     \
  }                                                                                               \
  JNIEXPORT void JNICALL ZOXQM_MSG_NATIVE(Add##T##UTF)(                                           \
      JNIEnv * env, jclass, jlong h, jstring name, JA array, jint length, jshort id, jobject) {   \
    if (length == 0) return zoxqmNative_ThrowStatus(env, ZOXQM_INVALID_ARG);                      \
    withName(env, name, kArrayProcessingText,                                                     \
             [&](const char* n) { return helper(env, h, n, array, length, id, true); });          \
  }                                                                                               \
  JNIEXPORT void JNICALL ZOXQM_MSG_NATIVE(Update##T)(JNIEnv * env, jclass, jlong h,               \
                                                     jbyteArray name, jint nameLength, JA array,  \
                                                     jint length, jshort id, jobject) {           \
    if (length == 0) return zoxqmNative_ThrowStatus(env, ZOXQM_INVALID_ARG);                      \
    withName<127>(env, name, nameLength,                                                          \
                  [&](const char* n) { return helper(env, h, n, array, length, id, false); });    \
  }                                                                                               \
  JNIEXPORT void JNICALL ZOXQM_MSG_NATIVE(Update##T##UTF)(                                        \
      JNIEnv * env, jclass, jlong h, jstring name, JA array, jint length, jshort id, jobject) {   \
    if (length == 0) return zoxqmNative_ThrowStatus(env, ZOXQM_INVALID_ARG);                      \
    withName(env, name, kArrayProcessingText,                                                     \
             [&](const char* n) { return helper(env, h, n, array, length, id, false); });         \
  }
// Each use makes four natives that differ in the name's form and in the helper's last argument,
// true for add and false for update. Their test catches only length 0; a negative length goes on
// to the helper, which refuses it with the same ZOXQM_INVALID_ARG, but only after the name was
// converted. The helper must therefore keep its own length check.
ZOXQM_OBJECT_ARRAY_NATIVES_(StringArray, jobjectArray, stringArray)
ZOXQM_OBJECT_ARRAY_NATIVES_(MsgArray, jlongArray, msgArray)
#undef ZOXQM_OBJECT_ARRAY_NATIVES_

}  // extern "C"
