// Certified transports, certified listeners and distributed-queue members
// of the older binding. Certified listeners deliver like plain ones: the
// library's callback calls the Java object's `invoke` with the message and
// its envelope bytes (the certified fields). Sends return the envelope
// bytes the send added. The blocking destroy is the guard both bindings
// share; the ledger review calls Java on the reviewing thread.
#include "com_zoxco_zoxqm_ZoxqmImplCmTPortC.h"
#include "java/jni_frame.hpp"
#include "javacommon/java_destroy_guard.hpp"
#include "zoxqm/cm.h"

namespace {

// Java keeps the id as a jint, as natCreate and natCmdCreate return it, and this cast undoes
// theirs. Nothing is checked here, so a zero or outdated handle goes on to the library call as it
// is.
zoxqmcmTransport cmOf(jint handle) { return static_cast<zoxqmcmTransport>(handle); }

// The review native's state, on its stack for the length of the review.
struct qmjniReviewData {
  // A JNIEnv belongs to one thread. It can be kept here because the library calls _reviewLedger on
  // the thread that entered natReviewLedger.
  JNIEnv* env;
  // The three objects are the native's own argument references, not global ones, so they hold only
  // until natReviewLedger returns. That is long enough, as the review ends before it does.
  jobject jCmTportObj;
  jobject jCallbackObj;
  // May be null: neither natReviewLedger nor _reviewLedger tests it, and `invokeReview` receives
  // it as it came.
  jobject jClosureObj;
};

// Only the address is used, as a non-null result that tells the library to stop. The value is
// never read or written.
char stopReview;

// One ledger entry to the certified transport's Java object: true from
// `invokeReview` ends the review, and so does a Java exception, which stays
// pending for the review native's caller.
bool callReview(qmjniReviewData* data, const char* subject, zoxqmMsg message) {
  // The early returns below leave their local references behind on purpose: the frame pushed by
  // _reviewLedger frees them, whichever way this function ends.
  JNIEnv* env = data->env;
  jclass cls = qmjni_FindClass(env, "com/zoxco/zoxqm/ZoxqmCmTransport");
  if (cls == nullptr) return false;
  jmethodID id =
      qmjni_GetMethodId(env, cls, "invokeReview",
                        "(Ljava/lang/Object;[BLcom/zoxco/zoxqm/ZoxqmMsg;Ljava/lang/Object;)Z");
  if (id == nullptr) return false;
  jbyteArray subjectBytes = qmjni_CharsToBytes(env, subject);
  // The test is for a pending exception rather than a null array, since going on to build the
  // message with one pending would break the JNI rules.
  if (env->ExceptionCheck()) return false;
  jobject msgObject = nullptr;
  if (qmjni_CreateMsgObject(env, message, &msgObject, 1) != QMJNI_OK) return false;
  // The message object carries its envelope bytes, so `invokeReview` can read the certified fields
  // of the entry as a listener's `invoke` can.
  const jboolean done = env->CallBooleanMethod(data->jCmTportObj, id, data->jCallbackObj,
                                               subjectBytes, msgObject, data->jClosureObj);
  // The exception test comes first because the returned boolean means nothing while one is
  // pending. With none pending, JNI_FALSE gives true and the review goes on; JNI_TRUE gives false
  // and it ends.
  return !env->ExceptionCheck() && done == JNI_FALSE;
}

}  // namespace

extern "C" {

// Called by the library on the reviewing thread once per ledger entry; a
// non-null result ends the review.
void* _reviewLedger(zoxqmcmTransport, const char* subject, zoxqmMsg message, void* closure) {
  auto* data = static_cast<qmjniReviewData*>(closure);
  // Without an env there is no way to raise a Java exception, so a missing piece just ends the
  // review at this entry. A null transport object passed to natReviewLedger is caught here.
  if (data == nullptr || data->env == nullptr || data->jCmTportObj == nullptr) return &stopReview;
  JNIEnv* env = data->env;
  // A review never calls Java with an exception pending.
  if (env->ExceptionCheck()) return &stopReview;
  // A ledger may hold many subjects: each entry's local references go
  // with it.
  if (env->PushLocalFrame(8) != 0) return &stopReview;
  const bool goOn = callReview(data, subject, message);
  // PopLocalFrame is one of the JNI calls allowed with an exception pending, so the frame is
  // dropped after a throwing `invokeReview` too. No object has to outlive the frame, hence the
  // null argument.
  env->PopLocalFrame(nullptr);
  // The sense turns round here: true from callReview becomes null, which asks for the next entry,
  // and false becomes the address of stopReview.
  return goOn ? nullptr : &stopReview;
}

// --- Certified transports ---------------------------------------------------------

JNIEXPORT jint JNICALL Java_com_zoxco_zoxqm_ZoxqmImplCmTPortC_natCreate(
    JNIEnv* env, jobject, jint transport, jbyteArray cmName, jboolean requestOld,
    jbyteArray ledgerName, jboolean syncLedger, jbyteArray relayAgent) {
  // The three converted strings are locals of the whole function, so the pointers from get() last
  // through the create call. Each is tested before the next is converted, so no further JNI work
  // follows a failed conversion.
  QmjniChars name(env, cmName);
  if (!name.ok()) return 0;
  QmjniChars relay(env, relayAgent);
  if (!relay.ok()) return 0;
  QmjniChars ledger(env, ledgerName);
  if (!ledger.ok()) return 0;
  // Zero doubles as "no transport": each failing path of this function returns it.
  zoxqmcmTransport id = 0;
  if (qmjni_Failed(env,
                   zoxqmcmTransport_Create(&id, static_cast<zoxqmTransport>(transport), name.get(),
                                           requestOld ? ZOXQM_TRUE : ZOXQM_FALSE, ledger.get(),
                                           syncLedger ? ZOXQM_TRUE : ZOXQM_FALSE, relay.get())))
    return 0;
  return static_cast<jint>(id);
}

// The plain destroy makes the library call directly, without the waiting guard that natDestroyEx
// goes through. The last argument is ignored in both.
JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmImplCmTPortC_natDestroy(JNIEnv* env, jobject,
                                                                         jint handle, jint) {
  (void)qmjni_Failed(env, zoxqmcmTransport_Destroy(cmOf(handle)));
}

// Waits for the destroy to complete, by way of the shared guard. The guard works with the mark
// _cmListenCallback sets, so that a call made from inside `invoke` does not wait for its own
// callback to return.
JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmImplCmTPortC_natDestroyEx(JNIEnv* env, jobject,
                                                                           jint handle, jint) {
  (void)qmjni_Failed(env, zoxqmJava_DestroyCmTransportAndWait(cmOf(handle)));
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmImplCmTPortC_natCreateListener(
    JNIEnv* env, jobject, jint handle, jobject listener, jint queue, jbyteArray subject) {
  // The buffer is declared here, and not inside the helper, because subjectText may point into it
  // and must stay valid until the listener has been created.
  char text[kQmjniSubjectBuffer];
  const char* subjectText = nullptr;
  if (!qmjni_ListenerSubject(env, subject, text, &subjectText)) return;
  qmjniEventData* data = qmjni_NewEventData(env, listener);
  if (data == nullptr) return;
  // Must be set before the event is created: from then on another thread may dispatch a message,
  // and _cmListenCallback reads the owner to mark which transport it is running for. Set later, a
  // blocking destroy from the first `invoke` could miss the mark.
  data->owner = static_cast<zoxqm_u32>(handle);
  zoxqmcmEvent event = 0;
  // The event data is the closure, so the callback finds the Java object through it. It has to
  // stay alive for as long as the library may still call back.
  const zoxqm_status s = zoxqmcmEvent_CreateListener(
      &event, static_cast<zoxqmQueue>(queue), _cmListenCallback, cmOf(handle), subjectText, data);
  // Runs for success and failure alike: it is given the status together with the data and the
  // event, so nothing may return between the create call and this line.
  qmjni_FinishCreate(env, listener, data, s, event);
}

// The event data is not released here, since a callback may still be using it. It is the event's
// closure, and _destroyCMListener, passed as the completion function, hands it to
// qmjni_DestroyEvent once the library is done with it.
JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmImplCmTPortC_natDestroyListener(JNIEnv* env,
                                                                                 jobject, jint,
                                                                                 jobject listener,
                                                                                 jint extra) {
  const zoxqm_u32 event = qmjni_TakeEvent(env, listener);
  // A listener without an event has nothing to destroy, and the call ends quietly with no library
  // call and no status.
  if (event == 0) return;
  (void)qmjni_Failed(env, zoxqmcmEvent_DestroyEx(event, extra != 0 ? ZOXQM_TRUE : ZOXQM_FALSE,
                                                 _destroyCMListener));
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmImplCmTPortC_natSetExplConfirm(JNIEnv* env,
                                                                                jobject,
                                                                                jobject listener) {
  // The event is looked up and left with the listener, which goes on receiving after this call;
  // natDestroyListener takes it instead.
  const zoxqm_u32 event = qmjni_EventOf(env, listener);
  if (event == 0) return;
  (void)qmjni_Failed(env, zoxqmcmEvent_SetExplicitConfirm(event));
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmImplCmTPortC_natConfirmMsg(
    JNIEnv* env, jobject, jobject listener, jbyteArray envelope, jint, jbyteArray sendSubject,
    jbyteArray replySubject) {
  // Looked up before the message is built, so that the early return has no message to destroy.
  const zoxqm_u32 event = qmjni_EventOf(env, listener);
  if (event == 0) return;
  // The certified fields are all a confirmation needs: no message bytes.
  zoxqmMsg msg = nullptr;
  if (qmjni_BuildMessage(env, &msg, envelope, nullptr, sendSubject, replySubject) != QMJNI_OK)
    return;
  // The status is kept in a variable so that the message is destroyed whether or not the
  // confirmation worked, and the result of that destroy cannot replace it.
  const zoxqm_status s = zoxqmcmEvent_ConfirmMsg(event, msg);
  (void)zoxqmMsg_Destroy(msg);
  (void)qmjni_Failed(env, s);
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmImplCmTPortC_natAddListener(JNIEnv* env, jobject,
                                                                             jint handle,
                                                                             jbyteArray cmName,
                                                                             jbyteArray subject) {
  // Name and subject are both converted before the library is called, so a failed conversion
  // leaves the transport's listeners as they were.
  QmjniChars name(env, cmName);
  if (!name.ok()) return;
  QmjniChars s(env, subject);
  if (!s.ok()) return;
  (void)qmjni_Failed(env, zoxqmcmTransport_AddListener(cmOf(handle), name.get(), s.get()));
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmImplCmTPortC_natRemoveListener(
    JNIEnv* env, jobject, jint handle, jbyteArray cmName, jbyteArray subject) {
  QmjniChars name(env, cmName);
  if (!name.ok()) return;
  QmjniChars s(env, subject);
  if (!s.ok()) return;
  (void)qmjni_Failed(env, zoxqmcmTransport_RemoveListener(cmOf(handle), name.get(), s.get()));
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmImplCmTPortC_natAllowListener(JNIEnv* env, jobject,
                                                                               jint handle,
                                                                               jbyteArray cmName) {
  QmjniChars name(env, cmName);
  if (!name.ok()) return;
  (void)qmjni_Failed(env, zoxqmcmTransport_AllowListener(cmOf(handle), name.get()));
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmImplCmTPortC_natDisallowListener(
    JNIEnv* env, jobject, jint handle, jbyteArray cmName) {
  QmjniChars name(env, cmName);
  if (!name.ok()) return;
  (void)qmjni_Failed(env, zoxqmcmTransport_DisallowListener(cmOf(handle), name.get()));
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmImplCmTPortC_natRemovePubState(
    JNIEnv* env, jobject, jint handle, jbyteArray subject) {
  QmjniChars s(env, subject);
  if (!s.ok()) return;
  (void)qmjni_Failed(env, zoxqmcmTransport_RemoveSendState(cmOf(handle), s.get()));
}

// The sequence number is unsigned in the library but a signed jlong in Java. The cast keeps the
// bits: 5 stays 5, while -1 arrives as 18446744073709551615.
JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmImplCmTPortC_natExpireMessages(
    JNIEnv* env, jobject, jint handle, jbyteArray subject, jlong sequence) {
  QmjniChars s(env, subject);
  if (!s.ok()) return;
  (void)qmjni_Failed(env, zoxqmcmTransport_ExpireMessages(cmOf(handle), s.get(),
                                                          static_cast<zoxqm_u64>(sequence)));
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmImplCmTPortC_natConnRelayAgent(JNIEnv* env,
                                                                                jobject,
                                                                                jint handle) {
  (void)qmjni_Failed(env, zoxqmcmTransport_ConnectToRelayAgent(cmOf(handle)));
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmImplCmTPortC_natDisconnRelayAgent(JNIEnv* env,
                                                                                   jobject,
                                                                                   jint handle) {
  (void)qmjni_Failed(env, zoxqmcmTransport_DisconnectFromRelayAgent(cmOf(handle)));
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmImplCmTPortC_natSyncLedger(JNIEnv* env, jobject,
                                                                            jint handle) {
  (void)qmjni_Failed(env, zoxqmcmTransport_SyncLedger(cmOf(handle)));
}

// The limit is in seconds, like the other floating-point times of the API, and goes through
// without a range check.
JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmImplCmTPortC_natSetDefTimeLimit(JNIEnv* env,
                                                                                 jobject,
                                                                                 jint handle,
                                                                                 jdouble limit) {
  (void)qmjni_Failed(env, zoxqmcmTransport_SetDefaultCMTimeLimit(cmOf(handle), limit));
}

JNIEXPORT jdouble JNICALL Java_com_zoxco_zoxqm_ZoxqmImplCmTPortC_natGetDefTimeLimit(JNIEnv* env,
                                                                                    jobject,
                                                                                    jint handle) {
  zoxqm_f64 limit = 0.0;
  // On failure 0.0 is returned, which is also a value the limit itself could have, so the number
  // alone does not tell the two apart.
  if (qmjni_Failed(env, zoxqmcmTransport_GetDefaultCMTimeLimit(cmOf(handle), &limit))) return 0.0;
  return limit;
}

JNIEXPORT void JNICALL
Java_com_zoxco_zoxqm_ZoxqmImplCmTPortC_natSetPublisherInactivityDiscardInterval(JNIEnv* env,
                                                                                jobject,
                                                                                jint handle,
                                                                                jint timeout) {
  (void)qmjni_Failed(env,
                     zoxqmcmTransport_SetPublisherInactivityDiscardInterval(cmOf(handle), timeout));
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmImplCmTPortC_natReviewLedger(
    JNIEnv* env, jobject, jint handle, jobject cmTransport, jobject callback, jbyteArray subject,
    jobject closure) {
  // Only these two are refused up front. Both are checked before the subject is converted, so a
  // null subject is reported as an invalid argument and never reaches the library.
  if (subject == nullptr || callback == nullptr) {
    qmjni_ThrowZoxqmStatus(env, ZOXQM_INVALID_ARG);
    return;
  }
  QmjniChars s(env, subject);
  if (!s.ok()) return;
  // Lives on this stack frame and is lent to the library by address. That works because the review
  // runs to its end inside the call below; a review that went on after the return would read a
  // dead frame.
  qmjniReviewData data{env, cmTransport, callback, closure};
  const zoxqm_status st =
      zoxqmcmTransport_ReviewLedger(cmOf(handle), _reviewLedger, s.get(), &data);
  // An exception from `invokeReview` ended the review and is the caller's.
  if (!env->ExceptionCheck()) (void)qmjni_Failed(env, st);
}

JNIEXPORT jbyteArray JNICALL Java_com_zoxco_zoxqm_ZoxqmImplCmTPortC_natSend(
    JNIEnv* env, jobject, jint handle, jbyteArray msgBytes, jint, jbyteArray envelope, jint,
    jbyteArray sendSubject, jbyteArray replySubject) {
  // The message belongs to this function once built, and the one path past the build destroys it.
  // A failed build returns with nothing left to destroy here.
  zoxqmMsg msg = nullptr;
  if (qmjni_BuildMessage(env, &msg, envelope, msgBytes, sendSubject, replySubject) != QMJNI_OK)
    return nullptr;
  const zoxqm_status s = zoxqmcmTransport_Send(cmOf(handle), msg);
  // Stays null when the send fails or the envelope cannot be built, so Java gets bytes only for a
  // message that went out. The envelope must be read before the message is destroyed.
  jbyteArray sent = nullptr;
  // What the send added (the sender's name, the sequence number) goes back
  // to Java with the envelope.
  if (s == ZOXQM_OK) (void)qmjni_BuildEnvelopeBytes(env, msg, &sent);
  (void)zoxqmMsg_Destroy(msg);
  (void)qmjni_Failed(env, s);
  return sent;
}

// Returns an Object array of two: the reply message at index 0 and the request's envelope bytes,
// with what the send added, at index 1.
JNIEXPORT jobject JNICALL Java_com_zoxco_zoxqm_ZoxqmImplCmTPortC_natSendRequest(
    JNIEnv* env, jobject, jint handle, jbyteArray msgBytes, jint, jbyteArray envelope, jint,
    jbyteArray sendSubject, jdouble timeout) {
  zoxqmMsg request = nullptr;
  // No reply subject is taken from Java for a request, so null is passed in its place.
  if (qmjni_BuildMessage(env, &request, envelope, msgBytes, sendSubject, nullptr) != QMJNI_OK)
    return nullptr;
  zoxqmMsg reply = nullptr;
  const zoxqm_status s = zoxqmcmTransport_SendRequest(cmOf(handle), request, &reply, timeout);
  jobjectArray result = nullptr;
  // A timeout still yields an array, because the request may have been sent and Java needs its
  // envelope. With no reply, index 0 stays null and index 1 holds the bytes; on other failures the
  // result is null.
  if (s == ZOXQM_OK || s == ZOXQM_TIMEOUT) {
    jclass objectClass = qmjni_FindClass(env, "java/lang/Object");
    if (objectClass != nullptr) result = env->NewObjectArray(2, objectClass, nullptr);
    // Makes sure that a missing array comes with an exception, so that Java does not take the null
    // result for a normal one.
    if (result == nullptr && !env->ExceptionCheck()) qmjni_ThrowMemory(env);
    jobject replyObject = nullptr;
    if (result != nullptr && reply != nullptr &&
        qmjni_CreateMsgObject(env, reply, &replyObject, 1) == QMJNI_OK)
      env->SetObjectArrayElement(result, 0, replyObject);
    jbyteArray requestEnvelope = nullptr;
    // Building the reply object may have left an exception pending, and no further JNI object may
    // be created then, so the envelope step is skipped.
    if (result != nullptr && !env->ExceptionCheck() &&
        qmjni_BuildEnvelopeBytes(env, request, &requestEnvelope) == QMJNI_OK)
      env->SetObjectArrayElement(result, 1, requestEnvelope);
    // A half-filled array is never handed back: any exception on the way turns the result into
    // null. The unused local reference goes when the native returns.
    if (env->ExceptionCheck()) result = nullptr;
  }
  // The reply is null after a timeout, whereas the request exists on every path that gets here.
  // Both are destroyed only now because the objects above were built from them.
  if (reply != nullptr) (void)zoxqmMsg_Destroy(reply);
  (void)zoxqmMsg_Destroy(request);
  // A timeout is an ordinary outcome here and is not reported as an error; Java recognises it by
  // the null reply at index 0.
  if (s != ZOXQM_TIMEOUT) (void)qmjni_Failed(env, s);
  return result;
}

// --- Distributed-queue members ------------------------------------------------------

JNIEXPORT jint JNICALL Java_com_zoxco_zoxqm_ZoxqmImplCmTPortC_natCmdCreate(
    JNIEnv* env, jobject, jint transport, jbyteArray cmName, jint workerWeight, jint workerTasks,
    jint schedulerWeight, jdouble schedulerHeartbeat, jdouble schedulerActivation) {
  QmjniChars name(env, cmName);
  if (!name.ok()) return 0;
  zoxqmcmTransport id = 0;
  // Java has no unsigned int, so the weights and the task count are cast. A negative one turns
  // large: -1 becomes 4294967295. The scheduler weight is also cut to 16 bits, so 65535 survives
  // but 65536 arrives as 0.
  if (qmjni_Failed(
          env,
          zoxqmcmTransport_CreateDistributedQueueEx(
              &id, static_cast<zoxqmTransport>(transport), name.get(),
              static_cast<zoxqm_u32>(workerWeight), static_cast<zoxqm_u32>(workerTasks),
              static_cast<zoxqm_u16>(schedulerWeight), schedulerHeartbeat, schedulerActivation)))
    return 0;
  return static_cast<jint>(id);
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmImplCmTPortC_natCmdSetCompleteTime(
    JNIEnv* env, jobject, jint handle, jdouble seconds) {
  (void)qmjni_Failed(env, zoxqmcmTransport_SetCompleteTime(cmOf(handle), seconds));
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmImplCmTPortC_natCmdSetWorkerTasks(JNIEnv* env,
                                                                                   jobject,
                                                                                   jint handle,
                                                                                   jint value) {
  (void)qmjni_Failed(env,
                     zoxqmcmTransport_SetWorkerTasks(cmOf(handle), static_cast<zoxqm_u32>(value)));
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmImplCmTPortC_natCmdSetWorkerWeight(JNIEnv* env,
                                                                                    jobject,
                                                                                    jint handle,
                                                                                    jint value) {
  (void)qmjni_Failed(env,
                     zoxqmcmTransport_SetWorkerWeight(cmOf(handle), static_cast<zoxqm_u32>(value)));
}

// Bytes and messages share one library call; the flag 1 selects a limit in bytes, and
// natCmdSetTaskBacklogLimitInMessages passes 0 for a limit in messages.
JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmImplCmTPortC_natCmdSetTaskBacklogLimitInBytes(
    JNIEnv* env, jobject, jint handle, jint limit) {
  (void)qmjni_Failed(
      env, zoxqmcmTransport_SetTaskBacklogLimit(cmOf(handle), 1, static_cast<zoxqm_u32>(limit)));
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmImplCmTPortC_natCmdSetTaskBacklogLimitInMessages(
    JNIEnv* env, jobject, jint handle, jint limit) {
  (void)qmjni_Failed(
      env, zoxqmcmTransport_SetTaskBacklogLimit(cmOf(handle), 0, static_cast<zoxqm_u32>(limit)));
}

JNIEXPORT jint JNICALL Java_com_zoxco_zoxqm_ZoxqmImplCmTPortC_natCmdGetUnassignedMessageCount(
    JNIEnv* env, jobject, jint handle) {
  zoxqm_u32 count = 0;
  if (qmjni_Failed(env, zoxqmcmTransport_GetUnassignedMessageCount(cmOf(handle), &count))) return 0;
  // The count is unsigned, so one above 2147483647 shows up negative in Java: 2147483648 becomes
  // -2147483648. Zero is returned both for an empty backlog and for a failed call.
  return static_cast<jint>(count);
}

}  // extern "C"
