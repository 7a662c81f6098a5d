// Messages between Java and the library: Java keeps a message as its wire
// bytes, send and reply subjects and envelope bytes; a send builds a
// library message from them, a delivery turns one back into them.
#include <atomic>
#include <cstring>

#include "java/jni_frame.hpp"
#include "java/jni_ids.hpp"
#include "libqm/msg/msg.h"

namespace {

// The wire header: the first four bytes hold the message's whole length.
constexpr jsize kHeaderBytes = 8;

// Envelope fields the library writes itself, never handed to Java.
bool ownEnvelopeField(const char* name) {
  // A field without a name is not the library's own and so is passed on. The names must match
  // exactly, case included.
  return name != nullptr && (strcmp(name, "data") == 0 || strcmp(name, "sub") == 0 ||
                             strcmp(name, "mtype") == 0 || strcmp(name, "return") == 0);
}

// A message array holds at least what its header claims: a header cut
// short or claiming more than the array makes nothing.
bool wholeMessage(JNIEnv* env, jbyteArray bytes) {
  const jsize have = env->GetArrayLength(bytes);
  // This test comes before the header is read, because asking GetByteArrayRegion for four bytes of
  // a shorter array would raise a Java exception.
  if (have < kHeaderBytes) return false;
  jbyte head[4];
  env->GetByteArrayRegion(bytes, 0, 4, head);
  // jbyte is signed, so each byte goes through zoxqm_u8 before it is widened. Header bytes 00 00
  // 01 F0 give 256 + 240 = 496; without that step F0 would widen to FFFFFFF0 and spoil the upper
  // bytes.
  const zoxqm_u32 claimed = (static_cast<zoxqm_u32>(static_cast<zoxqm_u8>(head[0])) << 24) |
                            (static_cast<zoxqm_u32>(static_cast<zoxqm_u8>(head[1])) << 16) |
                            (static_cast<zoxqm_u32>(static_cast<zoxqm_u8>(head[2])) << 8) |
                            static_cast<zoxqm_u32>(static_cast<zoxqm_u8>(head[3]));
  // Bytes beyond the claimed length are accepted. An array of 20 bytes passes with a claim of 16
  // and fails with a claim of 24 or of 4.
  return claimed >= static_cast<zoxqm_u32>(kHeaderBytes) && claimed <= static_cast<zoxqm_u32>(have);
}

// A library message from checked Java bytes; ZOXQM_INVALID_ARG for bytes
// that are not a whole message.
zoxqm_status fromBytes(JNIEnv* env, jbyteArray bytes, zoxqmMsg* msg) {
  // The check must come first: the library call below gets a bare pointer and no length, so the
  // array's real size is known only here.
  if (!wholeMessage(env, bytes)) return ZOXQM_INVALID_ARG;
  jbyte* elems = env->GetByteArrayElements(bytes, nullptr);
  if (elems == nullptr) return ZOXQM_NO_MEMORY;
  const zoxqm_status s = zoxqmMsg_CreateFromBytes(msg, elems);
  // JNI_ABORT drops the elements without writing them back, as they were only read. The release
  // runs whether or not a message was made.
  env->ReleaseByteArrayElements(bytes, elems, JNI_ABORT);
  return s;
}

// Copies a message's wire form into a new Java array. A bad status is thrown and gives null. The
// byte pointer comes from the message and is not freed here, so the copy has to be made before a
// caller destroys the message.
jbyteArray wireBytes(JNIEnv* env, zoxqmMsg message) {
  zoxqm_u32 size = 0;
  const void* bytes = nullptr;
  zoxqm_status s = zoxqmMsg_GetByteSize(message, &size);
  if (s == ZOXQM_OK) s = zoxqmMsg_GetAsBytes(message, &bytes);
  if (s != ZOXQM_OK) {
    qmjni_ThrowZoxqmStatus(env, s);
    return nullptr;
  }
  return qmjni_CharsWithLenToBytes(env, static_cast<const char*>(bytes), static_cast<jsize>(size));
}

}  // namespace

// Every envelope field of `message` but the library's own, as a new
// message; the message keeps its data view.
static int qmjni_GetEnvelopeFields(JNIEnv* env, zoxqmMsg* envelope, zoxqmMsg message) {
  *envelope = nullptr;
  // The copy is built in a local and handed out only at the end, so after a failure the caller
  // finds null and has nothing to destroy.
  zoxqmMsg out = nullptr;
  zoxqm_status s = zoxqmMsg_Create(&out);
  if (s != ZOXQM_OK) {
    qmjni_ThrowZoxqmStatusEx(env, s, "Could not create zoxqmMsg");
    return QMJNI_EXCEPTION;
  }
  // Field calls work on whichever view the message is in. These two steps switch it from data to
  // envelope, so the count and the loop below see envelope fields.
  s = _zoxqmMsg_PrepareEnvelope(message);
  if (s == ZOXQM_OK) s = _zoxqmMsg_ConvertDataToEnvelope(message);
  zoxqm_u32 count = 0;
  if (s == ZOXQM_OK) s = zoxqmMsg_GetNumFields(message, &count);
  for (zoxqm_u32 i = 0; s == ZOXQM_OK && i < count; ++i) {
    zoxqmMsgField field;
    s = zoxqmMsg_GetFieldByIndex(message, &field, i);
    if (s == ZOXQM_OK && !ownEnvelopeField(field.name)) s = zoxqmMsg_AddField(out, &field);
  }
  // Runs even when an earlier step failed, because the caller goes on using the message and
  // expects its data view. Its own status counts only if nothing failed before it.
  const zoxqm_status back = _zoxqmMsg_ConvertEnvelopeToData(message);
  if (s == ZOXQM_OK) s = back;
  if (s != ZOXQM_OK) {
    (void)zoxqmMsg_Destroy(out);
    qmjni_ThrowZoxqmStatus(env, s);
    return QMJNI_EXCEPTION;
  }
  *envelope = out;
  return QMJNI_OK;
}

// Gives Java the envelope fields as the wire bytes of a message of their own, which
// qmjni_SetEnvelopeFields can read back. On failure `*bytes` is null and the result is
// QMJNI_EXCEPTION.
int qmjni_BuildEnvelopeBytes(JNIEnv* env, zoxqmMsg message, jbyteArray* bytes) {
  *bytes = nullptr;
  zoxqmMsg envelope = nullptr;
  if (qmjni_GetEnvelopeFields(env, &envelope, message) != QMJNI_OK) return QMJNI_EXCEPTION;
  *bytes = wireBytes(env, envelope);
  (void)zoxqmMsg_Destroy(envelope);
  return *bytes != nullptr ? QMJNI_OK : QMJNI_EXCEPTION;
}

// Builds the Java message object from up to four arrays. The envelope is made only when
// `buildEnvelope` is exactly 1; otherwise the constructor gets null for it. The library message
// stays the caller's to destroy.
int qmjni_CreateMsgObject(JNIEnv* env, zoxqmMsg message, jobject* object, int buildEnvelope) {
  *object = nullptr;
  const char* send = nullptr;
  const char* reply = nullptr;
  (void)zoxqmMsg_GetSendSubject(message, &send);
  (void)zoxqmMsg_GetReplySubject(message, &reply);
  jbyteArray bytes = wireBytes(env, message);
  // From here each step runs only if no exception is pending, since JNI forbids most calls, new
  // arrays and objects among them, while one is.
  jbyteArray sendBytes = bytes != nullptr ? qmjni_CharsToBytes(env, send) : nullptr;
  jbyteArray replyBytes = !env->ExceptionCheck() ? qmjni_CharsToBytes(env, reply) : nullptr;
  jbyteArray envelope = nullptr;
  if (!env->ExceptionCheck() && buildEnvelope == 1)
    (void)qmjni_BuildEnvelopeBytes(env, message, &envelope);
  if (!env->ExceptionCheck()) {
    jclass cls = nullptr;
    jmethodID init = qmjni_MsgConstructor(env, &cls);
    if (init != nullptr)
      *object = env->NewObject(cls, init, bytes, sendBytes, replyBytes, envelope);
    // NewObject normally leaves its own exception; this one is thrown only when there is none, so
    // the first cause is kept.
    if (*object == nullptr && !env->ExceptionCheck())
      qmjni_ThrowErrorEx(env, "JNI failure: can not create object of class",
                         "com/zoxco/zoxqm/ZoxqmMsg");
  }
  // The object holds its own references by now. Local references are dropped at once because a
  // thread attached from native code may not return to Java for long, and they would pile up with
  // each message. DeleteLocalRef is allowed while an exception is pending.
  for (jbyteArray a : {bytes, sendBytes, replyBytes, envelope})
    if (a != nullptr) env->DeleteLocalRef(a);
  return *object != nullptr ? QMJNI_OK : QMJNI_EXCEPTION;
}

// Copies the fields of an envelope array into `message`, leaving out the library's own names. A
// null envelope changes nothing and succeeds.
int qmjni_SetEnvelopeFields(JNIEnv* env, jbyteArray envelope, zoxqmMsg message) {
  if (envelope == nullptr) return QMJNI_OK;
  zoxqmMsg fields = nullptr;
  zoxqm_status s = fromBytes(env, envelope, &fields);
  // When the array is not a whole message, `message` has not been switched to its envelope view,
  // so there is nothing to switch back.
  if (s == ZOXQM_OK) {
    s = _zoxqmMsg_PrepareEnvelope(message);
    if (s == ZOXQM_OK) s = _zoxqmMsg_ConvertDataToEnvelope(message);
    zoxqm_u32 count = 0;
    if (s == ZOXQM_OK) s = zoxqmMsg_GetNumFields(fields, &count);
    for (zoxqm_u32 i = 0; s == ZOXQM_OK && i < count; ++i) {
      zoxqmMsgField field;
      s = zoxqmMsg_GetFieldByIndex(fields, &field, i);
      // The library's own fields come from the message and its subjects.
      if (s == ZOXQM_OK && !ownEnvelopeField(field.name)) s = zoxqmMsg_UpdateField(message, &field);
    }
    const zoxqm_status back = _zoxqmMsg_ConvertEnvelopeToData(message);
    if (s == ZOXQM_OK) s = back;
    (void)zoxqmMsg_Destroy(fields);
  }
  if (s != ZOXQM_OK) {
    qmjni_ThrowZoxqmStatus(env, s);
    return QMJNI_EXCEPTION;
  }
  return QMJNI_OK;
}

// Builds the message for a send in a fixed order: body, envelope fields, then subjects. On success
// the caller owns `*message` and must destroy it; on failure it stays null and an exception is
// pending.
int qmjni_BuildMessage(JNIEnv* env, zoxqmMsg* message, jbyteArray envelope, jbyteArray bytes,
                       jbyteArray sendSubject, jbyteArray replySubject) {
  *message = nullptr;
  zoxqmMsg msg = nullptr;
  zoxqm_status s;
  if (bytes == nullptr) {
    s = zoxqmMsg_Create(&msg);
    if (s == ZOXQM_OK) s = _zoxqmMsg_PrepareEnvelope(msg);
  } else {
    s = fromBytes(env, bytes, &msg);
  }
  char subject[kQmjniSubjectBuffer];
  // Does nothing once `s` holds a failure, so the first error is the one reported. A null array
  // leaves the message's subject as it is.
  auto setSubject = [&](jbyteArray text, zoxqm_status (*set)(zoxqmMsg, const char*)) {
    if (s != ZOXQM_OK || text == nullptr) return;
    const int r = qmjni_BytesToCharsBuf(env, text, subject, sizeof subject);
    if (r == QMJNI_STRING_TOO_LONG)
      s = ZOXQM_INVALID_SUBJECT;
    else if (r != QMJNI_OK)
      s = ZOXQM_INVALID_ARG;
    else
      s = set(msg, subject);
  };
  bool thrown = false;
  if (s == ZOXQM_OK && envelope != nullptr) {
    // qmjni_SetEnvelopeFields has already thrown when it fails. The status set here only skips the
    // subjects and leads to the clean-up, and `thrown` keeps a second exception from being raised
    // there.
    thrown = qmjni_SetEnvelopeFields(env, envelope, msg) != QMJNI_OK;
    if (thrown) s = ZOXQM_INVALID_ARG;
  }
  setSubject(sendSubject, zoxqmMsg_SetSendSubject);
  setSubject(replySubject, zoxqmMsg_SetReplySubject);
  if (s != ZOXQM_OK) {
    if (msg != nullptr) (void)zoxqmMsg_Destroy(msg);
    if (!thrown) qmjni_ThrowZoxqmStatus(env, s);
    return QMJNI_EXCEPTION;
  }
  *message = msg;
  return QMJNI_OK;
}
