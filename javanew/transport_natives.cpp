// Natives of transports: daemon transports, sending, request/reply,
// inboxes and virtual circuits. Lengths that Java passes are checked
// against their arrays before anything is copied.
#include <cstdlib>
#include <cstring>

#include "com_zoxco_zoxqm_ZoxqmQmdTransport.h"
#include "com_zoxco_zoxqm_ZoxqmTransport.h"
#include "com_zoxco_zoxqm_ZoxqmVcTransport.h"
#include "javanew/native_frame.hpp"
#include "zoxqm/transport.h"

namespace {

// One constant sizes the stack buffer, the limit given to the library and the copy into Java's
// array, so raising it also raises the shortest inbox array Java may pass.
constexpr zoxqm_u32 kInboxBytes = 255;

zoxqmTransport transportOf(jint id) { return static_cast<zoxqmTransport>(id); }

// A heap copy of a byte[] with its length, zeroed and terminated; a null
// array stays NULL. A length outside the array is ZOXQM_INVALID_ARG, a
// failed allocation the OutOfMemoryError `oomText`.
class HeapText {
 public:
  // After a failure text_ stays NULL, exactly as for a null array, so get() cannot tell the two
  // apart. Callers must test ExceptionCheck right after construction, before they use the text or
  // make another JNI call.
  HeapText(JNIEnv* env, jbyteArray bytes, jint length, const char* oomText) {
    if (bytes == nullptr) return;
    if (length < 0 || length > env->GetArrayLength(bytes)) {
      zoxqmNative_ThrowStatus(env, ZOXQM_INVALID_ARG);
      return;
    }
    // The extra zeroed byte is the terminator: length 5 allocates 6 bytes, the copy fills 0 to 4
    // and byte 5 stays zero. Length 0 gives an empty string, not NULL. Widening before the
    // addition keeps the largest jint from overflowing.
    text_ = static_cast<char*>(std::calloc(static_cast<size_t>(length) + 1, 1));
    if (text_ == nullptr) {
      zoxqmNative_ThrowOutOfMemory(env, oomText);
      return;
    }
    env->GetByteArrayRegion(bytes, 0, length, reinterpret_cast<jbyte*>(text_));
  }
  ~HeapText() { std::free(text_); }
  // Each instance frees its own buffer, so a copy would free the same pointer twice.
  HeapText(const HeapText&) = delete;
  HeapText& operator=(const HeapText&) = delete;
  const char* get() const { return text_; }

 private:
  char* text_ = nullptr;
};

}  // namespace

extern "C" {

// --- Daemon transports ----------------------------------------------------------

JNIEXPORT jint JNICALL Java_com_zoxco_zoxqm_ZoxqmQmdTransport_zoxqmTransport_1Create(
    JNIEnv* env, jclass, jbyteArray service, jint serviceLength, jbyteArray network,
    jint networkLength, jbyteArray daemon, jint daemonLength) {
  HeapText s(env, service, serviceLength, "Cannot allocate memory for service parameter.");
  // Checked after each copy, because the next constructor calls GetArrayLength, which JNI does not
  // allow with an exception pending. The copies already made are freed by their destructors on the
  // early return.
  if (env->ExceptionCheck()) return 0;
  HeapText n(env, network, networkLength, "Cannot allocate memory for network parameter.");
  if (env->ExceptionCheck()) return 0;
  HeapText d(env, daemon, daemonLength, "Cannot allocate memory for daemon parameter.");
  if (env->ExceptionCheck()) return 0;
  zoxqmTransport t = 0;
  // ZOXQM_OK throws nothing, so success and failure share one path; after a failure Java sees the
  // exception and not the returned id.
  zoxqmNative_ThrowStatus(env, zoxqmTransport_Create(&t, s.get(), n.get(), d.get()));
  return static_cast<jint>(t);
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmQmdTransport_zoxqmTransport_1SetBatchMode(
    JNIEnv* env, jclass, jint transport, jint mode) {
  zoxqmNative_ThrowStatus(
      env, zoxqmTransport_SetBatchMode(transportOf(transport), static_cast<zoxqm_u32>(mode)));
}

// --- Every transport --------------------------------------------------------------

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmTransport_zoxqmTransport_1Send(JNIEnv* env, jclass,
                                                                                jint transport,
                                                                                jlong msg,
                                                                                jobject) {
  zoxqmNative_ThrowStatus(env, zoxqmTransport_Send(transportOf(transport), zoxqmNative_Msg(msg)));
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmTransport_zoxqmTransport_1Sendv(
    JNIEnv* env, jclass, jint transport, jlongArray handles, jint count, jobjectArray) {
  // A null array ignores `count` and goes to the library as NULL with 0, so the library's own
  // status decides what Java sees.
  if (handles == nullptr) {
    zoxqmNative_ThrowStatus(env, zoxqmTransport_Sendv(transportOf(transport), nullptr, 0));
    return;
  }
  // The count is checked before the array is touched.
  if (count < 0 || count > env->GetArrayLength(handles)) {
    zoxqmNative_ThrowStatus(env, ZOXQM_INVALID_ARG);
    return;
  }
  // The buffer allocates at least one element, so NULL here means a failed allocation even when
  // count is 0.
  ZoxqmNativeBuffer<zoxqmMsg> msgs(static_cast<size_t>(count));
  if (msgs.get() == nullptr) {
    zoxqmNative_ThrowOutOfMemory(env, "Cannot allocate memory for array processing. (1)");
    return;
  }
  {
    // The inner block releases the elements before the send. They may be held by critical access,
    // during which no JNI call may run and the thread should not block. Throwing below is allowed
    // because a NULL result means nothing is held.
    ZoxqmNativeArray<jlongArray, jlong> elems(env, handles);
    if (elems.get() == nullptr) {
      zoxqmNative_ThrowOutOfMemory(env, "Cannot allocate memory for array processing. (2)");
      return;
    }
    // Converted one by one, since a jlong is always 64 bits while a message pointer can be
    // narrower.
    for (jint i = 0; i < count; ++i) msgs.get()[i] = zoxqmNative_Msg(elems.get()[i]);
  }
  zoxqmNative_ThrowStatus(
      env, zoxqmTransport_Sendv(transportOf(transport), msgs.get(), static_cast<zoxqm_u32>(count)));
}

JNIEXPORT jlong JNICALL Java_com_zoxco_zoxqm_ZoxqmTransport_zoxqmTransport_1SendRequest(
    JNIEnv* env, jclass, jint transport, jlong request, jdouble timeout, jobject) {
  zoxqmMsg reply = nullptr;
  zoxqm_status s =
      zoxqmTransport_SendRequest(transportOf(transport), zoxqmNative_Msg(request), &reply, timeout);
  // A timeout is an ordinary result: 0 with no exception pending. Other failures also return 0,
  // but with an exception, which is how Java tells them apart.
  if (s == ZOXQM_TIMEOUT) return 0;
  if (s != ZOXQM_OK) {
    zoxqmNative_ThrowStatus(env, s);
    return 0;
  }
  // Nothing here destroys the reply; its handle passes to the Java caller.
  return zoxqmNative_Handle(reply);
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmTransport_zoxqmTransport_1SendReply(
    JNIEnv* env, jclass, jint transport, jlong reply, jlong request, jobject, jobject) {
  zoxqmNative_ThrowStatus(env,
                          zoxqmTransport_SendReply(transportOf(transport), zoxqmNative_Msg(reply),
                                                   zoxqmNative_Msg(request)));
}

JNIEXPORT jint JNICALL Java_com_zoxco_zoxqm_ZoxqmTransport_zoxqmTransport_1CreateInbox(
    JNIEnv* env, jclass, jint transport, jbyteArray subject) {
  char inbox[kInboxBytes] = {};
  // The library runs before the null check on `subject`, so its failure status takes precedence
  // over the NullPointerException.
  zoxqm_status s = zoxqmTransport_CreateInbox(transportOf(transport), inbox, kInboxBytes);
  if (s != ZOXQM_OK) {
    zoxqmNative_ThrowStatus(env, s);
    return 0;
  }
  if (subject == nullptr) {
    zoxqmNative_ThrowNullPointer(env, "The inbox array is null.");
    return 0;
  }
  // All 255 bytes: a shorter array gets the VM's bounds exception.
  env->SetByteArrayRegion(subject, 0, kInboxBytes, reinterpret_cast<const jbyte*>(inbox));
  if (env->ExceptionCheck()) return 0;
  // The length leaves out the terminator, though the copy above included it and the rest of the
  // buffer.
  return static_cast<jint>(std::strlen(inbox));
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmTransport_zoxqmTransport_1SetDescription(
    JNIEnv* env, jclass, jint transport, jbyteArray description, jint length) {
  HeapText d(env, description, length, "Cannot allocate memory for transport description.");
  // A null description raises nothing and reaches the library as NULL; only a bad length or a
  // failed allocation stops here.
  if (env->ExceptionCheck()) return;
  zoxqmNative_ThrowStatus(env, zoxqmTransport_SetDescription(transportOf(transport), d.get()));
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmTransport_zoxqmTransport_1RequestReliability(
    JNIEnv* env, jclass, jint transport, jdouble reliability) {
  zoxqmNative_ThrowStatus(env,
                          zoxqmTransport_RequestReliability(transportOf(transport), reliability));
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmTransport_zoxqmTransport_1SetBatchSize(
    JNIEnv* env, jclass, jint transport, jint bytes) {
  zoxqmNative_ThrowStatus(
      env, zoxqmTransport_SetBatchSize(transportOf(transport), static_cast<zoxqm_u32>(bytes)));
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmTransport_zoxqmTransport_1Destroy(JNIEnv*, jclass,
                                                                                   jint transport) {
  (void)zoxqmTransport_Destroy(transportOf(transport));
}

// --- Virtual circuits -------------------------------------------------------------

JNIEXPORT jlong JNICALL Java_com_zoxco_zoxqm_ZoxqmVcTransport_zoxqmTransport_1CreateAcceptVc(
    JNIEnv* env, jclass, jint parent, jbyteArray subject) {
  // Tested before the circuit is created, so this exit has nothing to destroy.
  if (subject == nullptr) {
    zoxqmNative_ThrowNullPointer(env, "The connect subject array is null.");
    return 0;
  }
  zoxqmTransport vc = 0;
  const char* connect = nullptr;
  zoxqm_status s = zoxqmTransport_CreateAcceptVc(&vc, &connect, transportOf(parent));
  if (s != ZOXQM_OK) {
    zoxqmNative_ThrowStatus(env, s);
    return 0;
  }
  // A NULL connect subject counts as length 0, and nothing is copied.
  auto length = static_cast<jsize>(connect != nullptr ? std::strlen(connect) : 0);
  env->SetByteArrayRegion(subject, 0, length, reinterpret_cast<const jbyte*>(connect));
  if (env->ExceptionCheck()) {
    // Java never learns the circuit's id: it would be left behind.
    (void)zoxqmTransport_Destroy(vc);
    return 0;
  }
  // Two results in one jlong: the circuit id in the high 32 bits, the subject length in the low
  // 32. Id 5 with length 20 gives 5 * 4294967296 + 20 = 21474836500. The id is widened first, or
  // the shift would lose it.
  return static_cast<jlong>((static_cast<zoxqm_u64>(vc) << 32) | static_cast<zoxqm_u32>(length));
}

JNIEXPORT jint JNICALL Java_com_zoxco_zoxqm_ZoxqmVcTransport_zoxqmTransport_1CreateConnectVc(
    JNIEnv* env, jclass, jint parent, jbyteArray subject, jint length) {
  // Up to 254 bytes fit beside the terminator; a longer subject throws ZOXQM_INVALID_SUBJECT. A
  // null array still counts as ok() and passes NULL on to the library.
  ZoxqmNativeName s(env, subject, length, ZOXQM_INVALID_SUBJECT);
  if (!s.ok()) return 0;
  zoxqmTransport vc = 0;
  zoxqmNative_ThrowStatus(env, zoxqmTransport_CreateConnectVc(&vc, s.get(), transportOf(parent)));
  return static_cast<jint>(vc);
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmVcTransport_zoxqmTransport_1WaitForVcConnection(
    JNIEnv* env, jclass, jint transport, jdouble timeout) {
  // Every status but ZOXQM_OK is thrown here, ZOXQM_TIMEOUT included, unlike in SendRequest.
  zoxqmNative_ThrowStatus(env, zoxqmTransport_WaitForVcConnection(transportOf(transport), timeout));
}

}  // extern "C"
