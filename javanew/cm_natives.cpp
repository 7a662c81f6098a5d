// Natives of certified transports, certified listeners, the certified
// fields of messages and distributed-queue members. Certified listeners are
// always in explicit-confirm mode: Java confirms each message itself. The
// destroy of a certified transport blocks until the library has finished
// (the guard shared with the older binding); the ledger review is the one
// place where a native calls Java during a library call.
#include <cstring>

#include "com_zoxco_zoxqm_ZoxqmCmListener.h"
#include "com_zoxco_zoxqm_ZoxqmCmMsg.h"
#include "com_zoxco_zoxqm_ZoxqmCmQueueTransport.h"
#include "com_zoxco_zoxqm_ZoxqmCmTransport.h"
#include "javacommon/java_copy.hpp"
#include "javacommon/java_destroy_guard.hpp"
#include "javanew/native_frame.hpp"
#include "libqm/msg/msg.h"
#include "libqm/runtime/zoxqmid.h"
#include "libqmcm/cm_listener.h"
#include "libqmcm/dq/dq_member.hpp"
#include "zoxqm/cm.h"

namespace {

// Java holds a transport id as a signed int. This only converts the type and looks nothing up, so
// an id that is no longer valid shows up in the library call that receives it.
zoxqmcmTransport cmOf(jint id) { return static_cast<zoxqmcmTransport>(id); }

// A heap copy of one of the certified transport's three names: zeroed,
// length + 1, so always terminated; a null array stays NULL. The library
// bounds the names itself. A length outside the array is
// ZOXQM_INVALID_ARG; a failed allocation the OutOfMemoryError `oomText`.
class CmNameCopy : public ZoxqmJavaCopy {
 public:
  // A bad length or a failed allocation leaves a Java exception pending, so the caller must test
  // ok() and return before it does more JNI work. At most one of the two is raised, because the
  // base constructor stops at the first.
  CmNameCopy(JNIEnv* env, jbyteArray bytes, jint length, const char* oomText)
      : ZoxqmJavaCopy(env, bytes, length) {
    if (badLength()) zoxqmNative_ThrowStatus(env, ZOXQM_INVALID_ARG);
    if (noMemory()) zoxqmNative_ThrowOutOfMemory(env, oomText);
  }
  // A null array passes: neither flag is set, get() is NULL, and the library receives NULL for
  // that name.
  bool ok() const { return !badLength() && !noMemory(); }
};

// A certified name or a subject: at most 254 bytes, else `tooLong`.
using CmName = ZoxqmNativeName;

}  // namespace

extern "C" {

// The ledger review's upcall, on the thread of the review native: the
// entry's summary goes to the info object's invokeReviewCallback. True
// from Java, or an exception it raised, ends the review; the exception
// stays for the review native's caller.
void* reviewLedgerCallback(zoxqmcmTransport, const char*, zoxqmMsg message, void* closure) {
  // The library's callback has no JNIEnv parameter, so the env comes from the thread key that the
  // ReviewLedger native sets just before it starts the review.
  auto* env = static_cast<JNIEnv*>(zoxqmNative_KeyGet(_envThreadKey));
  // Only the address matters: a non-null result ends the review, and being static it stays valid
  // after the return.
  static char stop;
  // JNI forbids an ordinary method call while an exception is pending, so such an entry ends the
  // review before Java is reached.
  if (env == nullptr || closure == nullptr || env->ExceptionCheck()) return &stop;
  // The closure is the `info` local reference of the ReviewLedger native. It can be used here
  // because this runs on the same thread while that native is still on the stack.
  jboolean done =
      env->CallBooleanMethod(static_cast<jobject>(closure), _zoxqm_methods[kMethodInvokeReview].id,
                             zoxqmNative_Handle(message));
  // `done` has no meaning once Java has thrown, so the exception check has to be part of this
  // test.
  if (env->ExceptionCheck() || done) return &stop;
  return nullptr;
}

// --- Certified transports ---------------------------------------------------------

JNIEXPORT jint JNICALL Java_com_zoxco_zoxqm_ZoxqmCmTransport_zoxqmcmTransport_1Create(
    JNIEnv* env, jclass, jint transport, jbyteArray cmName, jint cmNameLength, jboolean requestOld,
    jbyteArray ledgerName, jint ledgerNameLength, jboolean syncLedger, jbyteArray relayAgent,
    jint relayAgentLength) {
  // Each name is checked before the next is copied, in the order name, relay, ledger, so the first
  // bad one decides the exception. All three copies live until the return, past the library call
  // that reads them.
  CmNameCopy name(env, cmName, cmNameLength, "Cannot allocate memory for cmName parameter.");
  if (!name.ok()) return 0;
  CmNameCopy relay(env, relayAgent, relayAgentLength,
                   "Cannot allocate memory for relay agent parameter.");
  if (!relay.ok()) return 0;
  CmNameCopy ledger(env, ledgerName, ledgerNameLength,
                    "Cannot allocate memory for ledgerName parameter.");
  if (!ledger.ok()) return 0;
  // Stays 0 if the library stores no id, and 0 then goes back to Java beside the pending
  // exception.
  zoxqmcmTransport id = 0;
  zoxqmNative_ThrowStatus(
      env, zoxqmcmTransport_Create(&id, static_cast<zoxqmTransport>(transport), name.get(),
                                   requestOld ? ZOXQM_TRUE : ZOXQM_FALSE, ledger.get(),
                                   syncLedger ? ZOXQM_TRUE : ZOXQM_FALSE, relay.get()));
  return static_cast<jint>(id);
}

// Neither waits for a completion nor throws: the status is dropped. DestroyEx below is the form
// that waits and reports.
JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmCmTransport_zoxqmcmTransport_1Destroy(JNIEnv*,
                                                                                       jclass,
                                                                                       jint id) {
  (void)zoxqmcmTransport_Destroy(cmOf(id));
}

JNIEXPORT void JNICALL
Java_com_zoxco_zoxqm_ZoxqmCmTransport_zoxqmcmTransport_1DestroyEx(JNIEnv* env, jclass, jint id) {
  // The status goes on unfiltered, ZOXQM_OK included, here and in most natives below, so
  // zoxqmNative_ThrowStatus has to raise nothing for success.
  zoxqmNative_ThrowStatus(env, zoxqmJava_DestroyCmTransportAndWait(cmOf(id)));
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmCmTransport_zoxqmcmTransport_1Send(JNIEnv* env,
                                                                                    jclass, jint id,
                                                                                    jlong msg,
                                                                                    jobject) {
  zoxqmNative_ThrowStatus(env, zoxqmcmTransport_Send(cmOf(id), zoxqmNative_Msg(msg)));
}

// Java gets 0 in two cases: a timeout returns it quietly, any other failure returns it with an
// exception pending. The pending exception is what tells them apart.
JNIEXPORT jlong JNICALL Java_com_zoxco_zoxqm_ZoxqmCmTransport_zoxqmcmTransport_1SendRequest(
    JNIEnv* env, jclass, jint id, jlong msg, jdouble timeout, jobject) {
  zoxqmMsg reply = nullptr;
  zoxqm_status s = zoxqmcmTransport_SendRequest(cmOf(id), zoxqmNative_Msg(msg), &reply, timeout);
  // This has to come before the throw, or a request nobody answered in time would surface as an
  // exception.
  if (s == ZOXQM_TIMEOUT) return 0;
  zoxqmNative_ThrowStatus(env, s);
  return s == ZOXQM_OK ? zoxqmNative_Handle(reply) : 0;
}

// The reply comes first and the request second. Both are plain jlong handles, so the compiler
// would not notice if they were swapped.
JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmCmTransport_zoxqmcmTransport_1SendReply(
    JNIEnv* env, jclass, jint id, jlong reply, jlong request, jobject, jobject) {
  zoxqmNative_ThrowStatus(
      env, zoxqmcmTransport_SendReply(cmOf(id), zoxqmNative_Msg(reply), zoxqmNative_Msg(request)));
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmCmTransport_zoxqmcmTransport_1AllowListener(
    JNIEnv* env, jclass, jint id, jbyteArray cmName, jint length) {
  // The name object owns the converted bytes, so it has to outlive the library call that reads
  // name.get().
  CmName name(env, cmName, length);
  if (name.ok()) zoxqmNative_ThrowStatus(env, zoxqmcmTransport_AllowListener(cmOf(id), name.get()));
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmCmTransport_zoxqmcmTransport_1DisallowListener(
    JNIEnv* env, jclass, jint id, jbyteArray cmName, jint length) {
  CmName name(env, cmName, length);
  if (name.ok())
    zoxqmNative_ThrowStatus(env, zoxqmcmTransport_DisallowListener(cmOf(id), name.get()));
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmCmTransport_zoxqmcmTransport_1AddListener(
    JNIEnv* env, jclass, jint id, jbyteArray cmName, jint length, jbyteArray subject,
    jint subjectLength) {
  CmName name(env, cmName, length);
  // Stopping here keeps the subject from being converted after the name has failed, so the first
  // failure is the one reported.
  if (!name.ok()) return;
  // The extra argument sets the status for an overlong text: a subject of 255 bytes gives
  // ZOXQM_INVALID_SUBJECT, while an overlong name above gives the default of ZoxqmNativeName.
  CmName s(env, subject, subjectLength, ZOXQM_INVALID_SUBJECT);
  if (s.ok())
    zoxqmNative_ThrowStatus(env, zoxqmcmTransport_AddListener(cmOf(id), name.get(), s.get()));
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmCmTransport_zoxqmcmTransport_1RemoveListener(
    JNIEnv* env, jclass, jint id, jbyteArray cmName, jint length, jbyteArray subject,
    jint subjectLength) {
  // Same order as in AddListener: the name is settled first, then the subject, and the library is
  // called only when both passed.
  CmName name(env, cmName, length);
  if (!name.ok()) return;
  CmName s(env, subject, subjectLength, ZOXQM_INVALID_SUBJECT);
  if (s.ok())
    zoxqmNative_ThrowStatus(env, zoxqmcmTransport_RemoveListener(cmOf(id), name.get(), s.get()));
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmCmTransport_zoxqmcmTransport_1RemoveSendState(
    JNIEnv* env, jclass, jint id, jbyteArray subject, jint length) {
  CmName s(env, subject, length, ZOXQM_INVALID_SUBJECT);
  if (s.ok()) zoxqmNative_ThrowStatus(env, zoxqmcmTransport_RemoveSendState(cmOf(id), s.get()));
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmCmTransport_zoxqmcmTransport_1ExpireMessages(
    JNIEnv* env, jclass, jint id, jbyteArray subject, jint length, jlong sequence) {
  // Java has no unsigned 64-bit type, so the sequence arrives as a signed long and the cast below
  // keeps its bits: -1 from Java reaches the library as 18446744073709551615.
  CmName s(env, subject, length, ZOXQM_INVALID_SUBJECT);
  if (s.ok())
    zoxqmNative_ThrowStatus(
        env, zoxqmcmTransport_ExpireMessages(cmOf(id), s.get(), static_cast<zoxqm_u64>(sequence)));
}

JNIEXPORT void JNICALL
Java_com_zoxco_zoxqm_ZoxqmCmTransport_zoxqmcmTransport_1SyncLedger(JNIEnv* env, jclass, jint id) {
  zoxqmNative_ThrowStatus(env, zoxqmcmTransport_SyncLedger(cmOf(id)));
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmCmTransport_zoxqmcmTransport_1ConnectToRelayAgent(
    JNIEnv* env, jclass, jint id) {
  zoxqmNative_ThrowStatus(env, zoxqmcmTransport_ConnectToRelayAgent(cmOf(id)));
}

JNIEXPORT void JNICALL
Java_com_zoxco_zoxqm_ZoxqmCmTransport_zoxqmcmTransport_1DisconnectFromRelayAgent(JNIEnv* env,
                                                                                 jclass, jint id) {
  zoxqmNative_ThrowStatus(env, zoxqmcmTransport_DisconnectFromRelayAgent(cmOf(id)));
}

JNIEXPORT void JNICALL
Java_com_zoxco_zoxqm_ZoxqmCmTransport_zoxqmcmTransport_1SetDefaultCMTimeLimit(JNIEnv* env, jclass,
                                                                              jint id,
                                                                              jdouble limit) {
  // The limit is passed on unchanged. No range is checked here, so the library's status alone
  // decides whether Java sees an exception.
  zoxqmNative_ThrowStatus(env, zoxqmcmTransport_SetDefaultCMTimeLimit(cmOf(id), limit));
}

JNIEXPORT void JNICALL
Java_com_zoxco_zoxqm_ZoxqmCmTransport_zoxqmcmTransport_1SetPublisherInactivityDiscardInterval(
    JNIEnv* env, jclass, jint id, jint timeout) {
  zoxqmNative_ThrowStatus(
      env, zoxqmcmTransport_SetPublisherInactivityDiscardInterval(cmOf(id), timeout));
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmCmTransport_zoxqmcmTransport_1ReviewLedger(
    JNIEnv* env, jclass, jint id, jbyteArray subject, jint length, jobject info) {
  if (info == nullptr) {
    // Nobody to hand the entries to.
    zoxqmNative_ThrowStatus(env, ZOXQM_INVALID_ARG);
    return;
  }
  // `s` has to stay alive for the whole review, because `pattern` below may point into it.
  CmName s(env, subject, length, ZOXQM_INVALID_SUBJECT);
  if (!s.ok()) return;
  // No subject reviews every subject the ledger holds.
  const char* pattern = s.get() != nullptr ? s.get() : ">";
  // Set before the review starts, because reviewLedgerCallback ends the review at once when it
  // finds no env under the key. If the key cannot be set, nothing has begun and there is nothing
  // to undo.
  if (!zoxqmNative_KeySet(_envThreadKey, env)) {
    zoxqmNative_ThrowStatus(env, ZOXQM_NO_MEMORY);
    return;
  }
  // The upcalls run nested inside this call, so `info` needs no global reference. The key is
  // cleared straight afterwards, so the env does not stay behind on the thread.
  zoxqm_status st = zoxqmcmTransport_ReviewLedger(cmOf(id), reviewLedgerCallback, pattern, info);
  (void)zoxqmNative_KeySet(_envThreadKey, nullptr);
  // An exception from the upcall ended the review and stays for the caller.
  if (!env->ExceptionCheck()) zoxqmNative_ThrowStatus(env, st);
}

// --- Certified listeners --------------------------------------------------------------

JNIEXPORT jint JNICALL Java_com_zoxco_zoxqm_ZoxqmCmListener_zoxqmcmEvent_1CreateListener(
    JNIEnv* env, jobject self, jint queue, jint cmTransport, jbyteArray subject, jint length) {
  CmName s(env, subject, length, ZOXQM_INVALID_SUBJECT);
  if (!s.ok()) return 0;
  // `self` is a local reference that ends with this native, but callbacks arrive later on
  // dispatcher threads. The event's closure therefore has to be a global reference, which also
  // keeps the Java listener from being collected.
  jobject ref = env->NewGlobalRef(self);
  if (ref == nullptr) {
    zoxqmNative_ThrowOutOfMemory(env, "Cannot allocate memory for listener reference.");
    return 0;
  }
  zoxqmcmEvent id = 0;
  zoxqm_status st = zoxqmcmEvent_CreateListener(
      &id, static_cast<zoxqmQueue>(queue), cmListenerCallback, cmOf(cmTransport), s.get(), ref);
  // No event came into being, so no callback can be using the reference and it can be deleted
  // directly. Once the create has succeeded, it may only go through the destroy's completion.
  if (st != ZOXQM_OK) {
    env->DeleteGlobalRef(ref);
    zoxqmNative_ThrowStatus(env, st);
    return 0;
  }
  // Both modes need the id, so they can only be set after the create. The second is tried only if
  // the first succeeded, and a failure of either takes the same way out, so Java never gets a
  // half-configured listener.
  st = zoxqmcmEvent_SetExplicitConfirm(id);
  if (st == ZOXQM_OK) st = _zoxqmcmEvent_SetExplicitCompleteForNonCertifiedMessages(id);
  if (st != ZOXQM_OK) {
    // The listener may already have a callback running on a dispatcher:
    // it goes first, and its reference with the destroy's completion.
    (void)zoxqmcmEvent_DestroyEx(id, ZOXQM_FALSE, zoxqmNative_ReleaseClosure);
    // The status thrown is that of the mode call that failed. The result of the clean-up destroy
    // is dropped, so it cannot hide the cause.
    zoxqmNative_ThrowStatus(env, st);
    return 0;
  }
  // Done last, so that only a listener whose setup succeeded is remembered. The Destroy native
  // relies on this record to know that the closure is a global reference it has to release.
  zoxqmNative_RememberEvent(id);
  return static_cast<jint>(id);
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmCmListener_zoxqmcmEvent_1Destroy(
    JNIEnv*, jclass, jint id, jboolean cancelAgreements) {
  auto event = static_cast<zoxqmcmEvent>(id);
  // The reference goes in the completion, once no callback of the listener
  // can still park it; the closure of a listener not made here is left.
  zoxqmEventOnComplete done = zoxqmNative_ForgetEvent(event) ? zoxqmNative_ReleaseClosure : nullptr;
  // A found listener is destroyed whatever the status (27: nothing was
  // left to cancel).
  (void)zoxqmcmEvent_DestroyEx(event, cancelAgreements ? ZOXQM_TRUE : ZOXQM_FALSE, done);
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmCmListener_zoxqmcmEvent_1SetExplicitConfirm(
    JNIEnv* env, jclass, jint id) {
  // Listeners made by CreateListener above are already in this mode, so for them the call only
  // repeats the setting.
  zoxqmNative_ThrowStatus(env, zoxqmcmEvent_SetExplicitConfirm(static_cast<zoxqmcmEvent>(id)));
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmCmListener_zoxqmcmEvent_1ConfirmMsg(
    JNIEnv* env, jclass, jint id, jlong msg, jobject) {
  zoxqmNative_ThrowStatus(
      env, zoxqmcmEvent_ConfirmMsg(static_cast<zoxqmcmEvent>(id), zoxqmNative_Msg(msg)));
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmCmListener_zoxqmcmEvent_1CompleteNonCertifiedMsg(
    JNIEnv*, jclass, jint cmTransport, jlong msg) {
  zoxqmMsg m = zoxqmNative_Msg(msg);
  // A null message or an id that is no certified transport ends the call quietly: this native
  // throws nothing.
  if (m == nullptr) return;
  // Once the lookup below succeeds, the object has to be given back with _zoxqmObjectId_ReleaseEx
  // at the end. A return added in between would have to release it too.
  void* obj = nullptr;
  if (_zoxqmObjectId_GetEx(cmOf(cmTransport), ZOXQM_OBJ_CM_TRANSPORT, &obj, ZOXQM_TRUE, 0) !=
      ZOXQM_OK)
    return;
  // The task number rides in the envelope of a delivered task; 0 when the
  // message carries none.
  zoxqm_u32 dqsn = 0;
  zoxqmMsgField f{};
  // The type is tested before the union is read. A U32 field holding 7 gives 7, while a "dqsn" of
  // any other type counts as absent and leaves 0.
  if (_zoxqmMsg_GetEnvelopeField(m, "dqsn", &f) == ZOXQM_OK && f.type == ZOXQMMSG_TYPE_U32)
    dqsn = f.data.u32;
  // Only the transport and the task number are filled in; the arguments between them are passed as
  // null or 0. The transport object must still be held here, so the release comes after.
  _zoxqmcmq_Complete(static_cast<_zoxqmcmTransport>(obj), nullptr, nullptr, 0, 0, dqsn);
  _zoxqmObjectId_ReleaseEx(obj, ZOXQM_TRUE);
}

// --- Certified fields of messages --------------------------------------------------------

JNIEXPORT jint JNICALL Java_com_zoxco_zoxqm_ZoxqmCmMsg_zoxqmMsg_1GetCMSender(JNIEnv* env, jclass,
                                                                             jlong msg,
                                                                             jbyteArray out,
                                                                             jobject) {
  // Points at text that is not freed here. The name is copied into the Java array before the
  // native returns, so Java never keeps this pointer.
  const char* name = nullptr;
  zoxqm_status s = zoxqmMsg_GetCMSender(zoxqmNative_Msg(msg), &name);
  // A message without a sender is an ordinary answer: -1 with no exception. The other -1 returns
  // below have one pending.
  if (s == ZOXQM_NOT_FOUND) return -1;
  if (s != ZOXQM_OK) {
    zoxqmNative_ThrowStatus(env, s);
    return -1;
  }
  // Tested only once a name was found, so a message without a sender returns -1 quietly even when
  // the array is null.
  if (out == nullptr) {
    zoxqmNative_ThrowNullPointer(env, "no array for the sender's name");
    return -1;
  }
  // The terminator is not copied. A name of 5 bytes fills elements 0 to 4 and returns 5, and later
  // elements keep their old contents, so Java has to go by the returned length.
  auto length = static_cast<jsize>(std::strlen(name));
  env->SetByteArrayRegion(out, 0, length, reinterpret_cast<const jbyte*>(name));
  // An array shorter than the name makes SetByteArrayRegion raise ArrayIndexOutOfBoundsException,
  // and the result is then -1 instead of a length that was never delivered.
  return env->ExceptionCheck() ? -1 : length;
}

JNIEXPORT jlong JNICALL Java_com_zoxco_zoxqm_ZoxqmCmMsg_zoxqmMsg_1GetCMSequence(JNIEnv* env, jclass,
                                                                                jlong msg,
                                                                                jobject) {
  zoxqm_u64 sequence = 0;
  zoxqm_status s = zoxqmMsg_GetCMSequence(zoxqmNative_Msg(msg), &sequence);
  // No sequence is an ordinary answer, returned as 0 without an exception.
  if (s == ZOXQM_NOT_FOUND) return 0;
  zoxqmNative_ThrowStatus(env, s);
  // The bits are kept, so a sequence above 9223372036854775807 looks negative in Java. Passed back
  // to ExpireMessages, it turns into the same unsigned value again.
  return static_cast<jlong>(sequence);
}

JNIEXPORT jdouble JNICALL Java_com_zoxco_zoxqm_ZoxqmCmMsg_zoxqmMsg_1GetCMTimeLimit(JNIEnv* env,
                                                                                   jclass,
                                                                                   jlong msg,
                                                                                   jobject) {
  zoxqm_f64 limit = 0.0;
  zoxqm_status s = zoxqmMsg_GetCMTimeLimit(zoxqmNative_Msg(msg), &limit);
  // A message that carries no limit reads as 0.0 without an exception, as a stored limit of 0.0
  // does.
  if (s == ZOXQM_NOT_FOUND) return 0.0;
  zoxqmNative_ThrowStatus(env, s);
  return limit;
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmCmMsg_zoxqmMsg_1SetCMTimeLimit(JNIEnv* env, jclass,
                                                                                jlong msg,
                                                                                jdouble limit,
                                                                                jobject) {
  zoxqmNative_ThrowStatus(env, zoxqmMsg_SetCMTimeLimit(zoxqmNative_Msg(msg), limit));
}

// --- Distributed queue members ---------------------------------------------------------

JNIEXPORT jint JNICALL
Java_com_zoxco_zoxqm_ZoxqmCmQueueTransport_zoxqmcmTransport_1CreateDistributedQueueEx(
    JNIEnv* env, jclass, jint transport, jbyteArray cmName, jint length, jint workerWeight,
    jint workerTasks, jshort schedulerWeight, jdouble schedulerHeartbeat,
    jdouble schedulerActivation) {
  // The name goes through CmName here, so its length is bounded before the library sees it, unlike
  // the names in Create above.
  CmName name(env, cmName, length);
  if (!name.ok()) return 0;
  zoxqmcmTransport id = 0;
  // The casts keep the bits and refuse nothing: a scheduler weight of -1 from Java arrives as
  // 65535, and a worker weight of -1 as 4294967295.
  zoxqmNative_ThrowStatus(
      env, zoxqmcmTransport_CreateDistributedQueueEx(
               &id, static_cast<zoxqmTransport>(transport), name.get(),
               static_cast<zoxqm_u32>(workerWeight), static_cast<zoxqm_u32>(workerTasks),
               static_cast<zoxqm_u16>(schedulerWeight), schedulerHeartbeat, schedulerActivation));
  return static_cast<jint>(id);
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmCmQueueTransport_zoxqmcmTransport_1SetCompleteTime(
    JNIEnv* env, jclass, jint id, jdouble seconds) {
  zoxqmNative_ThrowStatus(env, zoxqmcmTransport_SetCompleteTime(cmOf(id), seconds));
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmCmQueueTransport_zoxqmcmTransport_1SetWorkerWeight(
    JNIEnv* env, jclass, jint id, jint weight) {
  // The weight is unsigned in the library, so a negative int from Java arrives as a large number,
  // not as an error raised here.
  zoxqmNative_ThrowStatus(
      env, zoxqmcmTransport_SetWorkerWeight(cmOf(id), static_cast<zoxqm_u32>(weight)));
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmCmQueueTransport_zoxqmcmTransport_1SetWorkerTasks(
    JNIEnv* env, jclass, jint id, jint tasks) {
  zoxqmNative_ThrowStatus(env,
                          zoxqmcmTransport_SetWorkerTasks(cmOf(id), static_cast<zoxqm_u32>(tasks)));
}

JNIEXPORT void JNICALL
Java_com_zoxco_zoxqm_ZoxqmCmQueueTransport_zoxqmcmTransport_1SetTaskBacklogLimitInBytes(
    JNIEnv* env, jclass, jint id, jint limit) {
  // The second argument picks the unit of the limit: 1 here for bytes, 0 in the next native for
  // messages. The two natives differ in nothing else.
  zoxqmNative_ThrowStatus(
      env, zoxqmcmTransport_SetTaskBacklogLimit(cmOf(id), 1, static_cast<zoxqm_u32>(limit)));
}

JNIEXPORT void JNICALL
Java_com_zoxco_zoxqm_ZoxqmCmQueueTransport_zoxqmcmTransport_1SetTaskBacklogLimitInMessages(
    JNIEnv* env, jclass, jint id, jint limit) {
  zoxqmNative_ThrowStatus(
      env, zoxqmcmTransport_SetTaskBacklogLimit(cmOf(id), 0, static_cast<zoxqm_u32>(limit)));
}

JNIEXPORT jint JNICALL
Java_com_zoxco_zoxqm_ZoxqmCmQueueTransport_zoxqmcmTransport_1GetUnassignedMessageCount(JNIEnv* env,
                                                                                       jclass,
                                                                                       jint id) {
  // Starts at 0, so a call that stores nothing returns 0 beside its exception. The result is a
  // signed int: a count of 3000000000 would reach Java as -1294967296.
  zoxqm_u32 count = 0;
  zoxqmNative_ThrowStatus(env, zoxqmcmTransport_GetUnassignedMessageCount(cmOf(id), &count));
  return static_cast<jint>(count);
}

}  // extern "C"
