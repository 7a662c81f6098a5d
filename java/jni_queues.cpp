// Queue and queue group natives of the older binding. Queue 1 is the
// library's default queue: never created or destroyed here.
#include "com_zoxco_zoxqm_ZoxqmImplQGroupC.h"
#include "com_zoxco_zoxqm_ZoxqmImplQueueC.h"
#include "java/jni_frame.hpp"
#include "zoxqm/dispatcher.h"
#include "zoxqm/queue.h"

namespace {

constexpr zoxqmQueue kDefaultQueue = 1;
// Passed as the wait of a timed dispatch, so that the plain dispatch natives share the library
// call of the timed ones.
constexpr zoxqm_f64 kWaitForever = -1.0;

// True when the dispatch ran; false on its time-out; other statuses thrown.
jboolean timedDispatchResult(JNIEnv* env, zoxqm_status s) {
  if (s == ZOXQM_OK) return JNI_TRUE;
  // After any status but a time-out the false returned has no meaning: Java sees the exception
  // instead.
  if (s != ZOXQM_TIMEOUT) qmjni_ThrowZoxqmStatus(env, s);
  return JNI_FALSE;
}

// One value of the queue's limit policy: 0 policy, 1 maximum, 2 discard.
jint limitPolicyValue(JNIEnv* env, jint queue, int which) {
  // The library hands out all three values at once and the caller picks one. Java reads them
  // through three natives, thus three separate calls, so the values may not belong together if the
  // policy is changed in between.
  zoxqmQueueLimitPolicy policy{};
  zoxqm_u32 maxEvents = 0;
  zoxqm_u32 discard = 0;
  if (qmjni_Failed(env, zoxqmQueue_GetLimitPolicy(static_cast<zoxqmQueue>(queue), &policy,
                                                  &maxEvents, &discard)))
    return 0;
  // `which` 0 gives the policy, 1 the maximum and anything else the discard amount. The counts are
  // unsigned in the library, so one above 2147483647 reaches Java as a negative number.
  return which == 0 ? static_cast<jint>(policy)
                    : static_cast<jint>(which == 1 ? maxEvents : discard);
}

}  // namespace

extern "C" {

// Any nonzero `defaultQueue` gives queue 1 without a library call, so asking for it repeatedly
// yields the same handle. Otherwise a new queue is made.
JNIEXPORT jint JNICALL Java_com_zoxco_zoxqm_ZoxqmImplQueueC_natCreateQueue(JNIEnv* env, jobject,
                                                                           jint defaultQueue) {
  if (defaultQueue != 0) return static_cast<jint>(kDefaultQueue);
  zoxqmQueue queue = 0;
  // Java gets 0 when the queue could not be made.
  if (qmjni_Failed(env, zoxqmQueue_Create(&queue))) return 0;
  // Handles cross to Java as jint with their bits unchanged. A handle of 0x80000001 shows there as
  // -2147483647, and the cast in the other natives turns it back into the same handle, so Java
  // must not judge a handle by its sign.
  return static_cast<jint>(queue);
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmImplQueueC_natDestroyQueue(JNIEnv* env, jobject,
                                                                            jint queue) {
  // Destroying the default queue is quietly ignored, with no exception, so Java may treat it like
  // a queue it made. This is the counterpart of the shortcut in natCreateQueue.
  if (static_cast<zoxqmQueue>(queue) == kDefaultQueue) return;
  (void)qmjni_Failed(env, zoxqmQueue_DestroyEx(static_cast<zoxqmQueue>(queue), nullptr, nullptr));
}

// Holds the calling thread in the library with no time limit set. There is no result: a time-out
// is not sorted out here as it is in natTimedDispatch, and every status goes through qmjni_Failed.
JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmImplQueueC_natDispatch(JNIEnv* env, jobject,
                                                                        jint queue) {
  (void)qmjni_Failed(env, zoxqmQueue_TimedDispatch(static_cast<zoxqmQueue>(queue), kWaitForever));
}

JNIEXPORT jboolean JNICALL Java_com_zoxco_zoxqm_ZoxqmImplQueueC_natTimedDispatch(JNIEnv* env,
                                                                                 jobject,
                                                                                 jint queue,
                                                                                 jdouble wait) {
  // `wait` reaches the library unchanged, so a Java caller passing -1.0 gets the same call as
  // natDispatch.
  return timedDispatchResult(env, zoxqmQueue_TimedDispatch(static_cast<zoxqmQueue>(queue), wait));
}

JNIEXPORT jint JNICALL Java_com_zoxco_zoxqm_ZoxqmImplQueueC_natGetCount(JNIEnv* env, jobject,
                                                                        jint queue) {
  zoxqm_u32 count = 0;
  // 0 stands both for an empty queue and for a failed call, so the number alone does not tell Java
  // which it was.
  if (qmjni_Failed(env, zoxqmQueue_GetCount(static_cast<zoxqmQueue>(queue), &count))) return 0;
  return static_cast<jint>(count);
}

// The selector 0 picks the policy itself, returned as the number of the library's enum value;
// natSetLimitPolicy takes the same number back.
JNIEXPORT jint JNICALL Java_com_zoxco_zoxqm_ZoxqmImplQueueC_natGetLimitPolicy(JNIEnv* env, jobject,
                                                                              jint queue) {
  return limitPolicyValue(env, queue, 0);
}

// The selector 1 picks the maximum number of events. A failed call also gives 0.
JNIEXPORT jint JNICALL Java_com_zoxco_zoxqm_ZoxqmImplQueueC_natGetMaxEvents(JNIEnv* env, jobject,
                                                                            jint queue) {
  return limitPolicyValue(env, queue, 1);
}

// The selector 2 picks the discard amount, with 0 again for a failed call.
JNIEXPORT jint JNICALL Java_com_zoxco_zoxqm_ZoxqmImplQueueC_natGetDiscardAmount(JNIEnv* env,
                                                                                jobject,
                                                                                jint queue) {
  return limitPolicyValue(env, queue, 2);
}

// All three values are set in one library call, so changing one means passing the other two again.
// They are not checked here, and a negative count turns into a large unsigned one: -1 becomes
// 4294967295.
JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmImplQueueC_natSetLimitPolicy(
    JNIEnv* env, jobject, jint queue, jint policy, jint maxEvents, jint discard) {
  (void)qmjni_Failed(env, zoxqmQueue_SetLimitPolicy(static_cast<zoxqmQueue>(queue),
                                                    static_cast<zoxqmQueueLimitPolicy>(policy),
                                                    static_cast<zoxqm_u32>(maxEvents),
                                                    static_cast<zoxqm_u32>(discard)));
}

JNIEXPORT jint JNICALL Java_com_zoxco_zoxqm_ZoxqmImplQueueC_natGetPriority(JNIEnv* env, jobject,
                                                                           jint queue) {
  zoxqm_u32 priority = 0;
  // As with the count, a failed call gives 0, which may also be a real priority.
  if (qmjni_Failed(env, zoxqmQueue_GetPriority(static_cast<zoxqmQueue>(queue), &priority)))
    return 0;
  return static_cast<jint>(priority);
}

// The priority is cast to unsigned without a range check, so a negative value from Java arrives in
// the library as a very large one.
JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmImplQueueC_natSetPriority(JNIEnv* env, jobject,
                                                                           jint queue,
                                                                           jint priority) {
  (void)qmjni_Failed(env, zoxqmQueue_SetPriority(static_cast<zoxqmQueue>(queue),
                                                 static_cast<zoxqm_u32>(priority)));
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmImplQueueC_natSetName(JNIEnv* env, jobject,
                                                                       jint queue,
                                                                       jbyteArray name) {
  // `text` owns the converted name and lives until the function returns, so the pointer from get()
  // stays good throughout the library call. If the conversion fails, the queue keeps the name it
  // had.
  QmjniChars text(env, name);
  if (!text.ok()) return;
  (void)qmjni_Failed(env, zoxqmQueue_SetName(static_cast<zoxqmQueue>(queue), text.get()));
}

// Makes an empty-handed request for a group: it takes no settings, and queues join later through
// natAdd. The handle returned is 0 on failure.
JNIEXPORT jint JNICALL Java_com_zoxco_zoxqm_ZoxqmImplQGroupC_natCreate(JNIEnv* env, jobject) {
  zoxqmQueueGroup group = 0;
  if (qmjni_Failed(env, zoxqmQueueGroup_Create(&group))) return 0;
  return static_cast<jint>(group);
}

// Unlike queues, groups have no reserved handle here, so each one Java passes goes on to the
// library.
JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmImplQGroupC_natDestroy(JNIEnv* env, jobject,
                                                                        jint group) {
  (void)qmjni_Failed(env, zoxqmQueueGroup_Destroy(static_cast<zoxqmQueueGroup>(group)));
}

// Both handles are plain jint, so the compiler would not notice them swapped: the group comes
// first, then the queue, here and in natRemove.
JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmImplQGroupC_natAdd(JNIEnv* env, jobject,
                                                                    jint group, jint queue) {
  (void)qmjni_Failed(env, zoxqmQueueGroup_Add(static_cast<zoxqmQueueGroup>(group),
                                              static_cast<zoxqmQueue>(queue)));
}

// Takes the queue out of the group only; the queue itself is not destroyed and its handle stays
// with Java.
JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmImplQGroupC_natRemove(JNIEnv* env, jobject,
                                                                       jint group, jint queue) {
  (void)qmjni_Failed(env, zoxqmQueueGroup_Remove(static_cast<zoxqmQueueGroup>(group),
                                                 static_cast<zoxqmQueue>(queue)));
}

// The group form of natDispatch: one call with no time limit set, whose status goes through
// qmjni_Failed.
JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmImplQGroupC_natDispatch(JNIEnv* env, jobject,
                                                                         jint group) {
  (void)qmjni_Failed(
      env, zoxqmQueueGroup_TimedDispatch(static_cast<zoxqmQueueGroup>(group), kWaitForever));
}

JNIEXPORT jboolean JNICALL Java_com_zoxco_zoxqm_ZoxqmImplQGroupC_natTimedDispatch(JNIEnv* env,
                                                                                  jobject,
                                                                                  jint group,
                                                                                  jdouble wait) {
  // Shares the result rule of the queue form, so Java reads both the same way: true when the
  // dispatch ran, false without an exception on a time-out.
  return timedDispatchResult(
      env, zoxqmQueueGroup_TimedDispatch(static_cast<zoxqmQueueGroup>(group), wait));
}

}  // extern "C"
