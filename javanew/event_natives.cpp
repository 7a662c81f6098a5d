// Natives of queues, queue groups and the events made for Java objects
// (listeners, vector listeners, timers). Each event made here carries a
// global reference to its Java object as closure; the reference is deleted
// by the destroy's completion, once no callback of the event can still
// hand it to Java.
#include <cstdlib>
#include <cstring>

#include "com_zoxco_zoxqm_ZoxqmEvent.h"
#include "com_zoxco_zoxqm_ZoxqmListener.h"
#include "com_zoxco_zoxqm_ZoxqmQueue.h"
#include "com_zoxco_zoxqm_ZoxqmQueueGroup.h"
#include "com_zoxco_zoxqm_ZoxqmTimer.h"
#include "com_zoxco_zoxqm_ZoxqmVectorListener.h"
#include "javanew/native_frame.hpp"
#include "zoxqm/queue.h"

namespace {

// Turns Java's integer ids into queue, group and event ids and passes each call on to the C
// library. Natives that report errors hand the library's status to zoxqmNative_ThrowStatus, so a
// failure reaches Java as an exception. Listeners and timers are made through
// zoxqmNative_CreateForJava, which gives the creation lambda the reference that becomes the
// event's closure. Destroying an event undoes this in a fixed order: zoxqmNative_ForgetEvent first
// says whether a reference is to be released, then the event is destroyed with or without the
// releasing completion.
constexpr const char* kListenerRef = "Cannot allocate memory for listener reference.";

}  // namespace

extern "C" {

// --- Queues ---------------------------------------------------------------------

JNIEXPORT jint JNICALL Java_com_zoxco_zoxqm_ZoxqmQueue_zoxqmQueue_1Create(JNIEnv* env, jclass) {
  // Starts at 0, so a failed create that leaves the id alone returns 0 along with the exception.
  zoxqmQueue q = 0;
  zoxqmNative_ThrowStatus(env, zoxqmQueue_Create(&q));
  return static_cast<jint>(q);
}

// Passes neither completion nor closure and drops the status, so an id that names no queue raises
// nothing in Java.
JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmQueue_zoxqmQueue_1Destroy(JNIEnv*, jclass,
                                                                           jint id) {
  (void)zoxqmQueue_DestroyEx(static_cast<zoxqmQueue>(id), nullptr, nullptr);
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmQueue_zoxqmQueue_1SetName(JNIEnv* env, jclass,
                                                                           jint id, jbyteArray name,
                                                                           jint length) {
  // The length is only Java's claim about the array. For a 5-byte name 0 to 5 pass, while 6 and -1
  // raise ZOXQM_INVALID_ARG. The test must come before the buffer is sized, because the cast to
  // size_t below would hide a negative length. A null array skips it, having no length to compare
  // with.
  if (name != nullptr && (length < 0 || length > env->GetArrayLength(name))) {
    zoxqmNative_ThrowStatus(env, ZOXQM_INVALID_ARG);
    return;
  }
  // A null name is passed on as null, whatever length says.
  if (name == nullptr) {
    zoxqmNative_ThrowStatus(env, zoxqmQueue_SetName(static_cast<zoxqmQueue>(id), nullptr));
    return;
  }
  // A 5-byte name gets 6 bytes. Only the first length bytes are written below, so the terminator
  // relies on the buffer starting out zeroed.
  ZoxqmNativeBuffer<char> copy(static_cast<size_t>(length) + 1);
  if (copy.get() == nullptr) {
    zoxqmNative_ThrowOutOfMemory(env, "Cannot allocate memory for queue name.");
    return;
  }
  env->GetByteArrayRegion(name, 0, length, reinterpret_cast<jbyte*>(copy.get()));
  zoxqmNative_ThrowStatus(env, zoxqmQueue_SetName(static_cast<zoxqmQueue>(id), copy.get()));
}

JNIEXPORT jbyteArray JNICALL Java_com_zoxco_zoxqm_ZoxqmQueue_zoxqmQueue_1GetName(JNIEnv* env,
                                                                                 jclass, jint id) {
  // The library lends a pointer to its own text, which is not freed here; the bytes are copied
  // into a Java array before returning.
  const char* name = nullptr;
  // A failed call, a missing name and an empty name all become a Java null without an exception,
  // so the caller cannot tell an unnamed queue from an invalid id.
  if (zoxqmQueue_GetName(static_cast<zoxqmQueue>(id), &name) != ZOXQM_OK || name == nullptr ||
      name[0] == '\0')
    return nullptr;
  // The name goes back as raw bytes, the form SetName takes, so no character conversion happens on
  // either way. The terminator is not part of the array.
  auto length = static_cast<jsize>(std::strlen(name));
  jbyteArray out = env->NewByteArray(length);
  // A failed NewByteArray leaves its OutOfMemoryError pending and must not be written to; the null
  // is returned so that the error surfaces in Java.
  if (out != nullptr) env->SetByteArrayRegion(out, 0, length, reinterpret_cast<const jbyte*>(name));
  return out;
}

JNIEXPORT jint JNICALL Java_com_zoxco_zoxqm_ZoxqmQueue_zoxqmQueue_1GetCount(JNIEnv* env, jclass,
                                                                            jint id) {
  zoxqm_u32 count = 0;
  zoxqmNative_ThrowStatus(env, zoxqmQueue_GetCount(static_cast<zoxqmQueue>(id), &count));
  return static_cast<jint>(count);
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmQueue_zoxqmQueue_1SetPriority(JNIEnv* env, jclass,
                                                                               jint id,
                                                                               jint priority) {
  // Java has no unsigned int, so the bits are reinterpreted: -1 reaches the library as 4294967295.
  // No range is checked here; a refusal comes back as the status and is thrown.
  zoxqmNative_ThrowStatus(
      env, zoxqmQueue_SetPriority(static_cast<zoxqmQueue>(id), static_cast<zoxqm_u32>(priority)));
}

JNIEXPORT jint JNICALL Java_com_zoxco_zoxqm_ZoxqmQueue_zoxqmQueue_1GetPriority(JNIEnv* env, jclass,
                                                                               jint id) {
  zoxqm_u32 priority = 0;
  zoxqmNative_ThrowStatus(env, zoxqmQueue_GetPriority(static_cast<zoxqmQueue>(id), &priority));
  return static_cast<jint>(priority);
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmQueue_zoxqmQueue_1SetLimitPolicy(
    JNIEnv* env, jclass, jint id, jint policy, jint maxEvents, jint discardAmount) {
  // The policy number is cast to the enum unchecked, and negative counts turn into large unsigned
  // ones, so judging the values is left to the library's status.
  zoxqmNative_ThrowStatus(env, zoxqmQueue_SetLimitPolicy(static_cast<zoxqmQueue>(id),
                                                         static_cast<zoxqmQueueLimitPolicy>(policy),
                                                         static_cast<zoxqm_u32>(maxEvents),
                                                         static_cast<zoxqm_u32>(discardAmount)));
}

}  // extern "C"

namespace {

// One of the three values of a queue's limit policy.
jint limitPart(JNIEnv* env, jint id, int part) {
  // The library returns all three values in one call, so each getter fetches the whole policy and
  // keeps one part. Three getters in a row are three separate reads, and a SetLimitPolicy between
  // them shows up in the later ones only.
  zoxqmQueueLimitPolicy policy{};
  zoxqm_u32 maxEvents = 0, discardAmount = 0;
  zoxqm_status s =
      zoxqmQueue_GetLimitPolicy(static_cast<zoxqmQueue>(id), &policy, &maxEvents, &discardAmount);
  // The exception is raised before returning, so the 0 given back here is not a real limit value.
  if (s != ZOXQM_OK) {
    zoxqmNative_ThrowStatus(env, s);
    return 0;
  }
  // Part 0 is the policy, 1 the maximum and any other number the discard amount. With a maximum of
  // 100 and a discard amount of 10, part 1 gives 100 and part 2 gives 10. The three getters below
  // depend on this numbering.
  if (part == 0) return static_cast<jint>(policy);
  return static_cast<jint>(part == 1 ? maxEvents : discardAmount);
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_com_zoxco_zoxqm_ZoxqmQueue_zoxqmQueue_1GetLimitPolicy(JNIEnv* env,
                                                                                  jclass, jint id) {
  return limitPart(env, id, 0);
}

JNIEXPORT jint JNICALL Java_com_zoxco_zoxqm_ZoxqmQueue_zoxqmQueue_1GetMaxEvents(JNIEnv* env, jclass,
                                                                                jint id) {
  return limitPart(env, id, 1);
}

JNIEXPORT jint JNICALL Java_com_zoxco_zoxqm_ZoxqmQueue_zoxqmQueue_1GetDiscardAmount(JNIEnv* env,
                                                                                    jclass,
                                                                                    jint id) {
  return limitPart(env, id, 2);
}

// --- Queue groups -----------------------------------------------------------------

JNIEXPORT jint JNICALL Java_com_zoxco_zoxqm_ZoxqmQueueGroup_zoxqmQueueGroup_1Create(JNIEnv* env,
                                                                                    jclass) {
  zoxqmQueueGroup g = 0;
  zoxqmNative_ThrowStatus(env, zoxqmQueueGroup_Create(&g));
  return static_cast<jint>(g);
}

JNIEXPORT jboolean JNICALL
Java_com_zoxco_zoxqm_ZoxqmQueueGroup_zoxqmQueueGroup_1Destroy(JNIEnv*, jclass, jint group) {
  // Unlike the queue's destroy, the outcome is reported, but as a boolean: any status other than
  // ZOXQM_OK becomes false and nothing is thrown.
  return zoxqmQueueGroup_Destroy(static_cast<zoxqmQueueGroup>(group)) == ZOXQM_OK ? JNI_TRUE
                                                                                  : JNI_FALSE;
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmQueueGroup_zoxqmQueueGroup_1Add(JNIEnv* env,
                                                                                 jclass, jint group,
                                                                                 jint queue) {
  // Both ids are plain ints on the Java side, so a swapped pair would compile there unnoticed; the
  // group comes first here and in Remove.
  zoxqmNative_ThrowStatus(env, zoxqmQueueGroup_Add(static_cast<zoxqmQueueGroup>(group),
                                                   static_cast<zoxqmQueue>(queue)));
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmQueueGroup_zoxqmQueueGroup_1Remove(JNIEnv* env,
                                                                                    jclass,
                                                                                    jint group,
                                                                                    jint queue) {
  zoxqmNative_ThrowStatus(env, zoxqmQueueGroup_Remove(static_cast<zoxqmQueueGroup>(group),
                                                      static_cast<zoxqmQueue>(queue)));
}

// --- Events -------------------------------------------------------------------------

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmEvent_zoxqmEvent_1Destroy(JNIEnv*, jclass,
                                                                           jint id) {
  // ForgetEvent has to be asked before the destroy, since its answer chooses the completion. When
  // it finds nothing, the event is destroyed with no completion and no reference is released a
  // second time.
  auto event = static_cast<zoxqmEvent>(id);
  // The reference goes in the completion: at once when no callback of the
  // event runs, else right after the running one returns, on its thread.
  // An id that names no event does nothing.
  if (zoxqmNative_ForgetEvent(event))
    (void)zoxqmEvent_DestroyEx(event, zoxqmNative_ReleaseClosure);
  else
    (void)zoxqmEvent_DestroyEx(event, nullptr);
}

JNIEXPORT jint JNICALL Java_com_zoxco_zoxqm_ZoxqmListener_zoxqmEvent_1CreateListener(
    JNIEnv* env, jobject self, jint queue, jint transport, jbyteArray subject, jint length) {
  // Converts the subject before any reference or event is made, so a bad subject leaves nothing to
  // undo. ZOXQM_INVALID_SUBJECT is the status given for such a name.
  ZoxqmNativeName s(env, subject, length, ZOXQM_INVALID_SUBJECT);
  if (!s.ok()) return 0;
  // The lambda holds s by reference, so it has to run before this native returns. It receives the
  // reference as ref and passes it as the closure, through which the callback can reach the Java
  // object.
  return zoxqmNative_CreateForJava(env, self, kListenerRef, [&](zoxqmEvent* id, jobject ref) {
    return zoxqmEvent_CreateListener(id, static_cast<zoxqmQueue>(queue), listenerCallback,
                                     static_cast<zoxqmTransport>(transport), s.get(), ref);
  });
}

// Works like the plain listener apart from cb, which is widened through intptr_t to pointer size.
// Two listeners made with cb 7 both pass the pointer value 7 and form one group, while one made
// with 8 stands apart. Nothing here reads memory through that pointer.
JNIEXPORT jint JNICALL Java_com_zoxco_zoxqm_ZoxqmVectorListener_zoxqmEvent_1CreateVectorListener(
    JNIEnv* env, jobject self, jint queue, jint transport, jbyteArray subject, jint length,
    jint cb) {
  ZoxqmNativeName s(env, subject, length, ZOXQM_INVALID_SUBJECT);
  if (!s.ok()) return 0;
  // The group key is the value itself: listeners given equal keys share
  // batches.
  const void* key = reinterpret_cast<const void*>(static_cast<intptr_t>(cb));
  return zoxqmNative_CreateForJava(env, self, kListenerRef, [&](zoxqmEvent* id, jobject ref) {
    return zoxqmEvent_CreateGroupVectorListener(
        id, static_cast<zoxqmQueue>(queue), vectorListenerCallback,
        static_cast<zoxqmTransport>(transport), s.get(), ref, key);
  });
}

JNIEXPORT jint JNICALL Java_com_zoxco_zoxqm_ZoxqmTimer_zoxqmEvent_1CreateTimer(JNIEnv* env,
                                                                               jobject self,
                                                                               jint queue,
                                                                               jdouble interval) {
  // A timer has no subject, so there is no name to convert and creation starts at once. The
  // interval is passed on unchecked.
  return zoxqmNative_CreateForJava(
      env, self, "Cannot allocate memory for timer reference.", [&](zoxqmEvent* id, jobject ref) {
        return zoxqmEvent_CreateTimer(id, static_cast<zoxqmQueue>(queue), timer_callback, interval,
                                      ref);
      });
}

JNIEXPORT jdouble JNICALL Java_com_zoxco_zoxqm_ZoxqmTimer_zoxqmEvent_1GetInterval(JNIEnv*, jclass,
                                                                                  jint timer) {
  // A failed lookup gives 0.0 without an exception, whereas ResetTimerInterval throws for the same
  // bad id.
  zoxqm_f64 interval = 0.0;
  if (zoxqmEvent_GetTimerInterval(static_cast<zoxqmEvent>(timer), &interval) != ZOXQM_OK)
    return 0.0;
  return interval;
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmTimer_zoxqmEvent_1ResetTimerInterval(
    JNIEnv* env, jclass, jint timer, jdouble interval) {
  zoxqmNative_ThrowStatus(env,
                          zoxqmEvent_ResetTimerInterval(static_cast<zoxqmEvent>(timer), interval));
}

}  // extern "C"
