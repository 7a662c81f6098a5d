// Library, dispatcher and timer natives of the older binding, and the
// version data the library exports.
#include <cstdlib>

#include "com_zoxco_zoxqm_ZoxqmImplC.h"
#include "com_zoxco_zoxqm_ZoxqmImplThread.h"
#include "java/jni_frame.hpp"
#include "libqm/runtime/disp.h"
#include "zoxqm/cm.h"
#include "zoxqm/ft.h"
#include "zoxqm/library.h"

// Exports the version data and implements the natives that open and close the library, wake
// dispatchers and manage timers. A dispatcher has one data block behind its object's _jniptr:
// creation registers a cell of that block as the creating thread's key, signalling writes the cell
// and then signals the dispatchable, and destruction withdraws the links before freeing. Timers
// use event data instead, which outlives the destroy call until the library's completion.
#define ZOXQM_JNI_EXPORT extern "C" __attribute__((visibility("default")))

// The extern "C" in the macro also gives these constants external linkage, which a const at
// namespace scope would otherwise lack in C++, so other modules can find them by their plain
// names.
ZOXQM_JNI_EXPORT const int com_zoxco_zoxqm_version_major = kQmjniMajor;
ZOXQM_JNI_EXPORT const int com_zoxco_zoxqm_version_minor = kQmjniMinor;
ZOXQM_JNI_EXPORT const int com_zoxco_zoxqm_version_update = kQmjniUpdate;
ZOXQM_JNI_EXPORT const int com_zoxco_zoxqm_version_build = 6;
ZOXQM_JNI_EXPORT const char com_zoxco_zoxqm_version[] = "8.4.5";
ZOXQM_JNI_EXPORT const char com_zoxco_zoxqm_build_date[] = "2/6/2016";
ZOXQM_JNI_EXPORT const char com_zoxco_zoxqm_version_years[] = "1994-2016";
ZOXQM_JNI_EXPORT const char com_zoxco_zoxqm_version_banner[] = "zoxqmj 8.4.5 Java native library";

extern "C" {

JNIEXPORT jint JNICALL Java_com_zoxco_zoxqm_ZoxqmImplC_natOpenLib(JNIEnv* env, jobject, jint major,
                                                                  jint minor, jint) {
  // A failed check ends the call: nothing more runs with its exception
  // pending.
  if (qmjni_CheckVersions(env, major, minor, zoxqm_Version()) != 0) return 0;
  if (qmjni_Failed(env, zoxqm_Open())) return 0;
  // Minor and update take one byte each below the major: 8.4.5 gives 524288 + 1024 + 5 = 525317.
  // The result is never 0, which is left to mean a failed open.
  return kQmjniMajor << 16 | kQmjniMinor << 8 | kQmjniUpdate;
}

JNIEXPORT jstring JNICALL Java_com_zoxco_zoxqm_ZoxqmImplC_natGetCmVersion(JNIEnv* env, jobject) {
  const char* v = zoxqmcm_Version();
  return env->NewStringUTF(v != nullptr ? v : "");
}

JNIEXPORT jstring JNICALL Java_com_zoxco_zoxqm_ZoxqmImplC_natGetFtVersion(JNIEnv* env, jobject) {
  const char* v = zoxqmft_Version();
  return env->NewStringUTF(v != nullptr ? v : "");
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmImplC_natCloseLib(JNIEnv* env, jobject) {
  (void)qmjni_Failed(env, zoxqm_Close());
}

// --- Dispatchers: a Java thread that dispatches a queue or group, woken
// by natSignalDisp through its dispatchable key.

namespace {
// The dispatcher data whose cell is this thread's dispatchable key.
thread_local qmjniDispData* tl_keyOwner = nullptr;
}  // namespace

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmImplC_natCreateDisp(JNIEnv* env, jobject,
                                                                     jobject dispatcher, jint queue,
                                                                     jint group) {
  auto* data = static_cast<qmjniDispData*>(calloc(1, sizeof(qmjniDispData)));
  if (data == nullptr) {
    qmjni_ThrowMemory(env);
    return;
  }
  // The global reference keeps the dispatcher object alive while the data exists. If storing the
  // address fails after the reference was made, both are released here.
  data->jobj = qmjni_CreateGlobalRef(env, dispatcher);
  if (data->jobj == nullptr || qmjni_SetPtr(env, dispatcher, data) != QMJNI_OK) {
    if (data->jobj != nullptr) env->DeleteGlobalRef(data->jobj);
    free(data);
    return;
  }
  // A queue takes precedence; with queue 0 and group 7 the dispatchable is 7.
  data->dispatchable = static_cast<zoxqm_u32>(queue != 0 ? queue : group);
  data->dispatchableToWakeup = 0;
  // The library is given the address of the cell, not its value, so the block must stay in place
  // until the key is withdrawn. The key belongs to the calling thread, which is why the owner is
  // noted in a thread-local.
  _zoxqmDispatchable_SetThreadKey(&data->dispatchableToWakeup);
  tl_keyOwner = data;
}

namespace {

// A null dispatcher gives null without an exception, while a dispatcher that holds no data throws
// ZOXQM_INVALID_ARG. Callers simply return on null.
qmjniDispData* dispDataOf(JNIEnv* env, jobject dispatcher) {
  void* pointer = nullptr;
  if (dispatcher == nullptr || qmjni_GetPtr(env, dispatcher, &pointer) != QMJNI_OK) return nullptr;
  if (pointer == nullptr) qmjni_ThrowZoxqmStatus(env, ZOXQM_INVALID_ARG);
  return static_cast<qmjniDispData*>(pointer);
}

}  // namespace

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmImplC_natSignalDisp(JNIEnv* env, jobject,
                                                                     jobject dispatcher) {
  qmjniDispData* data = dispDataOf(env, dispatcher);
  if (data == nullptr) return;
  // The cell is set before the signal, so that a thread woken by it already finds the
  // dispatchable's id there.
  __atomic_store_n(&data->dispatchableToWakeup, data->dispatchable, __ATOMIC_RELEASE);
  (void)_zoxqmDispatchable_Signal(data->dispatchable);
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmImplC_natDestroyDisp(JNIEnv* env, jobject,
                                                                      jobject dispatcher) {
  qmjniDispData* data = dispDataOf(env, dispatcher);
  if (data == nullptr) return;
  // Nothing may find the data once it is freed: neither the object nor,
  // when destroyed by its own thread, that thread's key (another thread's
  // key is its own).
  (void)qmjni_SetPtr(env, dispatcher, nullptr);
  if (tl_keyOwner == data) {
    _zoxqmDispatchable_SetThreadKey(nullptr);
    tl_keyOwner = nullptr;
  }
  // The reference is read from the block, so it has to go before the block does.
  env->DeleteGlobalRef(data->jobj);
  free(data);
}

// --- Timers -----------------------------------------------------------------------

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmImplC_natCreateTimer(JNIEnv* env, jobject,
                                                                      jobject timer, jint queue,
                                                                      jdouble interval) {
  qmjniEventData* data = qmjni_NewEventData(env, timer);
  if (data == nullptr) return;
  zoxqmEvent event = 0;
  const zoxqm_status s = zoxqmEvent_CreateTimer(&event, static_cast<zoxqmQueue>(queue),
                                                _timerCallback, interval, data);
  qmjni_FinishCreate(env, timer, data, s, event);
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmImplC_natDestroyTimer(JNIEnv* env, jobject,
                                                                       jobject timer) {
  // The id is taken and the link cleared first, so a second destroy of the same timer throws
  // ZOXQM_INVALID_EVENT instead of reaching the library.
  const zoxqm_u32 event = qmjni_TakeEvent(env, timer);
  if (event == 0) return;
  (void)qmjni_Failed(env, zoxqmEvent_DestroyEx(event, _destroyTimer));
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmImplC_natResetInterval(JNIEnv* env, jobject,
                                                                        jobject timer,
                                                                        jdouble interval) {
  // Unlike a destroy, this leaves the object's link in place, so the timer can still be reset or
  // destroyed later.
  const zoxqm_u32 event = qmjni_EventOf(env, timer);
  if (event == 0) return;
  (void)qmjni_Failed(env, zoxqmEvent_ResetTimerInterval(event, interval));
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmImplThread_natRun(JNIEnv*, jobject, jbyteArray,
                                                                   jint) {}

}  // extern "C"
