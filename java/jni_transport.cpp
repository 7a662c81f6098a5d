// Transport natives of the older binding: listeners that call Java, sends
// from the byte form of a message, request/reply and virtual circuits.
// Transport 10 is the library's intra-process transport ("proc").
#include <cstring>

#include "com_zoxco_zoxqm_ZoxqmImplTPortC.h"
#include "java/jni_frame.hpp"
#include "zoxqm/transport.h"

namespace {

// Handed out by natCreate for "proc" and skipped by natDestroy, since the library owns it and it
// is neither made nor destroyed here.
constexpr zoxqmTransport kProcessTransport = 10;

// Restores the unsigned handle from the jint Java keeps; the bits do not change, even for a handle
// Java shows as negative.
zoxqmTransport transportOf(jint handle) { return static_cast<zoxqmTransport>(handle); }

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_com_zoxco_zoxqm_ZoxqmImplTPortC_natCreate(JNIEnv* env, jobject,
                                                                      jbyteArray service,
                                                                      jbyteArray network,
                                                                      jbyteArray daemon,
                                                                      jbyteArray extra) {
  // Each text is checked before the next is converted, so a failure ends the call without further
  // JNI work. This comes before the "proc" test, so a bad service text gives 0 even there.
  QmjniChars serviceText(env, service);
  if (!serviceText.ok()) return 0;
  QmjniChars networkText(env, network);
  if (!networkText.ok()) return 0;
  QmjniChars daemonText(env, daemon);
  if (!daemonText.ok()) return 0;
  // The older classes always hand `extra` over: its absence means the
  // Java side could not make it.
  if (extra == nullptr) {
    qmjni_ThrowMemory(env);
    return 0;
  }
  QmjniChars extraText(env, extra);
  if (!extraText.ok()) return 0;
  // Only the exact text "proc" selects the intra-process transport, and then service, network and
  // daemon go unused. Any other text is ignored and a network transport is made from those three.
  if (strcmp(extraText.get(), "proc") == 0) return static_cast<jint>(kProcessTransport);
  zoxqmTransport transport = 0;
  if (qmjni_Failed(env, zoxqmTransport_Create(&transport, serviceText.get(), networkText.get(),
                                              daemonText.get())))
    return 0;
  return static_cast<jint>(transport);
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmImplTPortC_natDestroy(JNIEnv* env, jobject,
                                                                       jint handle) {
  // Quietly does nothing for the shared intra-process transport, which other objects in the
  // process may be using.
  if (transportOf(handle) == kProcessTransport) return;
  (void)qmjni_Failed(env, zoxqmTransport_Destroy(transportOf(handle)));
}

JNIEXPORT jbyteArray JNICALL Java_com_zoxco_zoxqm_ZoxqmImplTPortC_natCreateInbox(JNIEnv* env,
                                                                                 jobject,
                                                                                 jint handle) {
  char inbox[kQmjniSubjectBuffer];
  if (qmjni_Failed(env, zoxqmTransport_CreateInbox(transportOf(handle), inbox, sizeof inbox)))
    return nullptr;
  // The inbox name sits in a stack buffer, so it is copied into a Java array before the function
  // returns.
  return qmjni_CharsToBytes(env, inbox);
}

// Works in three steps: settle the subject, make the data that ties the event to the Java
// listener, then create the event with that data as its closure. The first two can end the call
// early, before the library has been asked for anything.
JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmImplTPortC_natCreateListener(
    JNIEnv* env, jobject, jint handle, jobject listener, jint queue, jbyteArray subject) {
  char text[kQmjniSubjectBuffer];
  const char* subjectText = nullptr;
  if (!qmjni_ListenerSubject(env, subject, text, &subjectText)) return;
  qmjniEventData* data = qmjni_NewEventData(env, listener);
  if (data == nullptr) return;
  zoxqmEvent event = 0;
  const zoxqm_status s =
      zoxqmEvent_CreateListener(&event, static_cast<zoxqmQueue>(queue), _listenCallback,
                                transportOf(handle), subjectText, data);
  // Called for good and bad statuses alike, as listener, data and event must be either joined
  // together or given up in one place.
  qmjni_FinishCreate(env, listener, data, s, event);
}

// The transport and queue handles are ignored: the event is found through the listener object
// alone.
JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmImplTPortC_natDestroyListener(JNIEnv* env, jobject,
                                                                               jint,
                                                                               jobject listener,
                                                                               jint) {
  const zoxqm_u32 event = qmjni_TakeEvent(env, listener);
  // 0 means the listener has no event to destroy, and the call ends without an error.
  if (event == 0) return;
  (void)qmjni_Failed(env, zoxqmEvent_DestroyEx(event, _destroyListener));
}

// The unnamed jint is ignored; the length comes from the array and its header. No envelope is
// passed, so the message keeps whatever envelope its own bytes bring.
JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmImplTPortC_natSend(JNIEnv* env, jobject,
                                                                    jint handle,
                                                                    jbyteArray msgBytes, jint,
                                                                    jbyteArray sendSubject,
                                                                    jbyteArray replySubject) {
  zoxqmMsg msg = nullptr;
  if (qmjni_BuildMessage(env, &msg, nullptr, msgBytes, sendSubject, replySubject) != QMJNI_OK)
    return;
  // The status is held until the message is destroyed, so a failed send does not leak it, and only
  // then is it reported.
  const zoxqm_status s = zoxqmTransport_Send(transportOf(handle), msg);
  (void)zoxqmMsg_Destroy(msg);
  (void)qmjni_Failed(env, s);
}

// Sends a request and waits for its reply on the calling thread. Null without an exception means
// that no reply came in time.
JNIEXPORT jobject JNICALL Java_com_zoxco_zoxqm_ZoxqmImplTPortC_natSendRequest(
    JNIEnv* env, jobject, jint handle, jbyteArray msgBytes, jint, jbyteArray sendSubject,
    jdouble timeout) {
  zoxqmMsg request = nullptr;
  if (qmjni_BuildMessage(env, &request, nullptr, msgBytes, sendSubject, nullptr) != QMJNI_OK)
    return nullptr;
  zoxqmMsg reply = nullptr;
  const zoxqm_status s = zoxqmTransport_SendRequest(transportOf(handle), request, &reply, timeout);
  (void)zoxqmMsg_Destroy(request);
  // Must come before qmjni_Failed, which would treat the time-out as an error. The request has
  // been destroyed by now on every path.
  if (s == ZOXQM_TIMEOUT) return nullptr;
  if (qmjni_Failed(env, s)) return nullptr;
  // The 0 asks for no envelope bytes, so the Java object gets null for them. The reply can be
  // destroyed right after, because the object holds Java arrays and not the library message.
  jobject object = nullptr;
  (void)qmjni_CreateMsgObject(env, reply, &object, 0);
  (void)zoxqmMsg_Destroy(reply);
  return object;
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmImplTPortC_natSetDescription(
    JNIEnv* env, jobject, jint handle, jbyteArray description) {
  // A missing description leaves the present one alone and is not an error.
  if (description == nullptr) return;
  QmjniChars text(env, description);
  if (!text.ok()) return;
  (void)qmjni_Failed(env, zoxqmTransport_SetDescription(transportOf(handle), text.get()));
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmImplTPortC_natRequestReliability(
    JNIEnv* env, jobject, jint handle, jdouble reliability) {
  (void)qmjni_Failed(env, zoxqmTransport_RequestReliability(transportOf(handle), reliability));
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmImplTPortC_natSetBatchMode(JNIEnv* env, jobject,
                                                                            jint handle,
                                                                            jint mode) {
  (void)qmjni_Failed(
      env, zoxqmTransport_SetBatchMode(transportOf(handle), static_cast<zoxqm_u32>(mode)));
}

JNIEXPORT jint JNICALL Java_com_zoxco_zoxqm_ZoxqmImplTPortC_natCreateConnectVc(JNIEnv* env, jobject,
                                                                               jbyteArray subject,
                                                                               jint handle) {
  // A null subject is reported as lack of memory, as with `extra` in natCreate, and not as a bad
  // argument.
  if (subject == nullptr) {
    qmjni_ThrowMemory(env);
    return 0;
  }
  QmjniChars text(env, subject);
  if (!text.ok()) return 0;
  zoxqmTransport circuit = 0;
  if (qmjni_Failed(env, zoxqmTransport_CreateConnectVc(&circuit, text.get(), transportOf(handle))))
    return 0;
  // The circuit is a transport handle of its own, separate from `handle`, so Java can use it with
  // the other natives here.
  return static_cast<jint>(circuit);
}

// Returns two results in one array. Circuit 0x00010203 with subject "AB" gives the six bytes 00 01
// 02 03 41 42; the subject has no terminator and runs to the end of the array.
JNIEXPORT jbyteArray JNICALL Java_com_zoxco_zoxqm_ZoxqmImplTPortC_natCreateAcceptVc(JNIEnv* env,
                                                                                    jobject,
                                                                                    jint handle) {
  zoxqmTransport circuit = 0;
  const char* subject = nullptr;
  if (qmjni_Failed(env, zoxqmTransport_CreateAcceptVc(&circuit, &subject, transportOf(handle))))
    return nullptr;
  // Without a subject the length is 0 and Java gets just the four id bytes.
  const size_t length = subject != nullptr ? strlen(subject) : 0;
  jbyteArray result = env->NewByteArray(static_cast<jsize>(4 + length));
  if (result == nullptr) {
    // NewByteArray normally leaves its own OutOfMemoryError; another is thrown only if none is
    // pending.
    if (!env->ExceptionCheck()) qmjni_ThrowMemory(env);
    return nullptr;
  }
  // The new circuit's id, most significant byte first, then its subject.
  const jbyte id[4] = {static_cast<jbyte>(circuit >> 24), static_cast<jbyte>(circuit >> 16),
                       static_cast<jbyte>(circuit >> 8), static_cast<jbyte>(circuit)};
  env->SetByteArrayRegion(result, 0, 4, id);
  if (length > 0)
    env->SetByteArrayRegion(result, 4, static_cast<jsize>(length),
                            reinterpret_cast<const jbyte*>(subject));
  return result;
}

// A time-out is not singled out here: it goes through qmjni_Failed like any other bad status,
// unlike in natSendRequest, where it gives a plain null.
JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmImplTPortC_natWaitForVcConnection(
    JNIEnv* env, jobject, jint handle, jdouble timeout) {
  (void)qmjni_Failed(env, zoxqmTransport_WaitForVcConnection(transportOf(handle), timeout));
}

}  // extern "C"
