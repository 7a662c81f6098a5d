// Natives of the library class (open, close, versions, parameters) and the
// pull model: dispatch, the fetch natives and the dispatcher thread key.
#include <cstdlib>
#include <cstring>

#include "com_zoxco_zoxqm_Zoxqm.h"
#include "com_zoxco_zoxqm_ZoxqmDispatcher.h"
#include "com_zoxco_zoxqm_ZoxqmFtMember.h"
#include "com_zoxco_zoxqm_ZoxqmFtMonitor.h"
#include "com_zoxco_zoxqm_ZoxqmListener.h"
#include "com_zoxco_zoxqm_ZoxqmQueue.h"
#include "com_zoxco_zoxqm_ZoxqmQueueGroup.h"
#include "com_zoxco_zoxqm_ZoxqmVectorListener.h"
#include "javanew/native_frame.hpp"
#include "libqm/runtime/disp.h"
#include "libqm/runtime/zoxqmid.h"
#include "zoxqm/cm.h"
#include "zoxqm/dispatcher.h"
#include "zoxqm/ft.h"
#include "zoxqm/library.h"

namespace {

// Opens and closes the library for Java and lets Java threads pull events out of queues. A timed
// dispatch runs the callbacks, which park the Java object and its data under thread keys;
// afterDispatch returns the object, and Java then calls a fetch native on the same thread for the
// message, batch, action or member count. Each fetch empties what it took, so it yields its data
// once. The dispatcher natives share a heap cell with Java, passed around as a number.
constexpr zoxqm_u32 kQueueObjectType = 2;
constexpr zoxqmId kDefaultQueue = 1;

// NewStringUTF must get a real string, so a null version becomes an empty one.
jstring versionText(JNIEnv* env, const char* text) { return env->NewStringUTF(text ? text : ""); }

jobject afterDispatch(JNIEnv* env, zoxqm_status status) {
  // What a callback parked is a local reference of this native's frame:
  // taken off the key whatever the status, so that no later dispatch finds
  // a reference of a frame that has ended.
  auto closure = static_cast<jobject>(zoxqmNative_KeyGet(_eventThreadKey));
  if (closure != nullptr) (void)zoxqmNative_KeySet(_eventThreadKey, nullptr);
  // A timeout is no error: Java gets a new plain ZoxqmEvent object. That keeps it apart from a
  // null, which after ZOXQM_OK means that the dispatch parked no object.
  if (status == ZOXQM_TIMEOUT)
    return env->NewObject(_zoxqm_classes[kClassZoxqmEvent].id, _zoxqm_methods[kMethodEventInit].id);
  if (status != ZOXQM_OK) {
    zoxqmNative_ThrowStatus(env, status);
    return nullptr;
  }
  return closure;
}

// Takes and frees a parked 4-byte cell; 0 when none is parked.
jint takeCell(___zoxqmThreadLocal* key) {
  // The key is cleared before the cell is freed, so the key never holds a freed pointer. A parked
  // value of 0 looks the same to the caller as nothing parked.
  auto* cell = static_cast<zoxqm_u32*>(zoxqmNative_KeyGet(key));
  if (cell == nullptr) return 0;
  (void)zoxqmNative_KeySet(key, nullptr);
  auto value = static_cast<jint>(*cell);
  std::free(cell);
  return value;
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_com_zoxco_zoxqm_Zoxqm_zoxqm_1InitializeNative(JNIEnv* env, jclass) {
  return _zoxqmNative_Initialize(env);
}

JNIEXPORT jint JNICALL Java_com_zoxco_zoxqm_Zoxqm_zoxqm_1Open(JNIEnv*, jclass) {
  return static_cast<jint>(zoxqm_Open());
}

JNIEXPORT jint JNICALL Java_com_zoxco_zoxqm_Zoxqm_zoxqm_1Close(JNIEnv*, jclass) {
  return static_cast<jint>(zoxqm_Close());
}

JNIEXPORT jboolean JNICALL Java_com_zoxco_zoxqm_Zoxqm_zoxqm_1IsOpen(JNIEnv*, jclass) {
  // The library counts as open while the default queue's id verifies as a queue object; no
  // separate flag is kept.
  return _zoxqmObjectId_Verify(kDefaultQueue, kQueueObjectType) == ZOXQM_OK;
}

JNIEXPORT jboolean JNICALL Java_com_zoxco_zoxqm_Zoxqm_zoxqm_1IsValid(JNIEnv*, jclass, jint id,
                                                                     jint type) {
  // The type number comes straight from Java and must be one the id table uses; any failure to
  // verify reads as false.
  return _zoxqmObjectId_Verify(static_cast<zoxqmId>(id), static_cast<zoxqm_u32>(type)) == ZOXQM_OK;
}

JNIEXPORT jint JNICALL Java_com_zoxco_zoxqm_Zoxqm_zoxqm_1OpenEx(JNIEnv* env, jclass,
                                                                jbyteArray pathname, jint length) {
  // The length is checked against the array before anything is copied.
  if (pathname != nullptr && (length < 0 || length > env->GetArrayLength(pathname)))
    return ZOXQM_INVALID_ARG;
  // A null path is passed on as null and its length is ignored. Errors in this native come back as
  // a status number and are not thrown.
  if (pathname == nullptr) return static_cast<jint>(zoxqm_OpenEx(nullptr));
  ZoxqmNativeBuffer<char> path(static_cast<size_t>(length) + 1);
  if (path.get() == nullptr) return ZOXQM_NO_MEMORY;
  env->GetByteArrayRegion(pathname, 0, length, reinterpret_cast<jbyte*>(path.get()));
  return static_cast<jint>(zoxqm_OpenEx(path.get()));
}

JNIEXPORT jint JNICALL Java_com_zoxco_zoxqm_Zoxqm_zoxqm_1SetQMParameters(JNIEnv* env, jclass,
                                                                         jobjectArray strings,
                                                                         jint count) {
  // A count of 0 or less calls the library with no parameters, and the array is not looked at, so
  // it may be null.
  if (count < 1) return static_cast<jint>(zoxqm_SetQMParameters(0, nullptr));
  if (strings == nullptr || count > env->GetArrayLength(strings)) return ZOXQM_INVALID_ARG;
  ZoxqmNativeBuffer<char*> argv(static_cast<size_t>(count));
  if (argv.get() == nullptr) {
    zoxqmNative_ThrowOutOfMemory(env, "Cannot allocate memory for IPM parameters.");
    return ZOXQM_NO_MEMORY;
  }
  zoxqm_status status = ZOXQM_OK;
  // Counts the finished copies, so the cleanup frees exactly those. If the third string is null,
  // made is 2 and entries 0 and 1 are freed.
  jint made = 0;
  for (; made < count; ++made) {
    auto s = static_cast<jstring>(env->GetObjectArrayElement(strings, made));
    if (s == nullptr) {
      status = ZOXQM_INVALID_ARG;
      break;
    }
    // The characters are copied with strdup so that the JVM's buffer and the local reference can
    // be given back in each round. Local references then do not pile up however long the array is.
    const char* chars = env->GetStringUTFChars(s, nullptr);
    char* copy = chars ? strdup(chars) : nullptr;
    if (chars) env->ReleaseStringUTFChars(s, chars);
    env->DeleteLocalRef(s);
    if (copy == nullptr) {
      status = ZOXQM_NO_MEMORY;
      break;
    }
    argv.get()[made] = copy;
  }
  // Reached with ZOXQM_OK only when every string was copied, so the library never sees a partly
  // filled argv.
  if (status == ZOXQM_OK) status = zoxqm_SetQMParameters(count, argv.get());
  for (jint i = 0; i < made; ++i) std::free(argv.get()[i]);
  return static_cast<jint>(status);
}

JNIEXPORT jboolean JNICALL Java_com_zoxco_zoxqm_Zoxqm_zoxqm_1IsIPM(JNIEnv*, jclass) {
  return zoxqm_IsIPM() ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_Zoxqm_zoxqm_1DisableQMDMReadyCheck(JNIEnv*, jclass) {
  zoxqm_DisableQMDMReadyCheck();
}

JNIEXPORT jstring JNICALL Java_com_zoxco_zoxqm_Zoxqm_getCmVersion(JNIEnv* env, jclass) {
  return versionText(env, zoxqmcm_Version());
}

JNIEXPORT jstring JNICALL Java_com_zoxco_zoxqm_Zoxqm_getFtVersion(JNIEnv* env, jclass) {
  return versionText(env, zoxqmft_Version());
}

// --- Pull model -------------------------------------------------------------

JNIEXPORT jobject JNICALL Java_com_zoxco_zoxqm_ZoxqmQueue_zoxqmQueue_1TimedDispatch(
    JNIEnv* env, jclass, jint queue, jdouble timeout) {
  // A message held back earlier is delivered first, without dispatching or waiting for the
  // timeout.
  if (jobject held = zoxqmNative_TakeHeldCmMessage(env)) return held;
  return afterDispatch(env, zoxqmQueue_TimedDispatch(static_cast<zoxqmQueue>(queue), timeout));
}

JNIEXPORT jobject JNICALL Java_com_zoxco_zoxqm_ZoxqmQueueGroup_zoxqmQueueGroup_1TimedDispatch(
    JNIEnv* env, jclass, jint group, jdouble timeout) {
  if (jobject held = zoxqmNative_TakeHeldCmMessage(env)) return held;
  return afterDispatch(env,
                       zoxqmQueueGroup_TimedDispatch(static_cast<zoxqmQueueGroup>(group), timeout));
}

JNIEXPORT jlong JNICALL Java_com_zoxco_zoxqm_ZoxqmListener_getDispatchedMsgHandle(JNIEnv*, jclass) {
  // Clearing the key makes this a one-time fetch: a second call before the next dispatch returns
  // 0.
  auto msg = static_cast<zoxqmMsg>(zoxqmNative_KeyGet(_msgThreadKey));
  if (msg == nullptr) return 0;
  (void)zoxqmNative_KeySet(_msgThreadKey, nullptr);
  return zoxqmNative_Handle(msg);
}

JNIEXPORT jint JNICALL Java_com_zoxco_zoxqm_ZoxqmVectorListener_getDispatchedMsgsHandle(
    JNIEnv* env, jclass, jlongArray handles) {
  auto* box = static_cast<_zoxqm_msgs*>(zoxqmNative_KeyGet(_msgArrayThreadKey));
  // A size of 0 means the batch was already fetched or none came. This is tested before the array,
  // so a null array is an error only when there is something to deliver.
  if (box == nullptr || box->size == 0) return 0;
  if (handles == nullptr) {
    zoxqmNative_ThrowNullPointer(env, "The handle array is null.");
    return 0;
  }
  auto size = static_cast<jint>(box->size);
  // The ids are copied as 64-bit values in one go. If Java's array is shorter than the batch, the
  // JVM raises an index exception, and the return below leaves size alone so that the batch can
  // still be fetched with a larger array.
  env->SetLongArrayRegion(handles, 0, size, reinterpret_cast<const jlong*>(box->msgIds));
  if (env->ExceptionCheck()) return 0;
  // The messages are Java's now: a second fetch must not hand them out again.
  box->size = 0;
  return size;
}

JNIEXPORT jint JNICALL Java_com_zoxco_zoxqm_ZoxqmFtMember_getDispatchedAction(JNIEnv*, jclass) {
  return takeCell(_actionThreadKey);
}

JNIEXPORT jint JNICALL Java_com_zoxco_zoxqm_ZoxqmFtMonitor_getActiveMembersCount(JNIEnv*, jclass) {
  return takeCell(_activeMembersThreadKey);
}

JNIEXPORT jlong JNICALL
Java_com_zoxco_zoxqm_ZoxqmDispatcher_zoxqmDispatchable_1SetThreadKey(JNIEnv* env, jclass) {
  // The zeroed cell reads 0 until the first signal. Its address goes to Java as a long, and it
  // lives until that number is given to ClearThreadKey.
  auto* cell = static_cast<zoxqm_u32*>(std::calloc(1, sizeof(zoxqm_u32)));
  if (cell == nullptr) {
    zoxqmNative_ThrowOutOfMemory(env, "Cannot allocate memory for dispatchable reference.");
    return 0;
  }
  _zoxqmDispatchable_SetThreadKey(cell);
  return static_cast<jlong>(reinterpret_cast<intptr_t>(cell));
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmDispatcher_zoxqmDispatchable_1Signal(
    JNIEnv*, jclass, jint id, jlong threadKey) {
  // threadKey is the number SetThreadKey returned; 0 skips the store but still signals. The id is
  // stored before the signal with release order, so a thread that loads the cell with acquire and
  // sees the id also sees what was written before it.
  auto* cell = reinterpret_cast<zoxqm_u32*>(static_cast<intptr_t>(threadKey));
  if (cell != nullptr) __atomic_store_n(cell, static_cast<zoxqm_u32>(id), __ATOMIC_RELEASE);
  (void)_zoxqmDispatchable_Signal(static_cast<zoxqmDispatchable>(id));
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmDispatcher_zoxqmDispatchable_1ClearThreadKey(
    JNIEnv*, jclass, jlong threadKey) {
  // The library lets go of the cell before it is freed. Afterwards the same number must not be
  // passed to Signal, which would write into freed memory.
  _zoxqmDispatchable_SetThreadKey(nullptr);
  std::free(reinterpret_cast<zoxqm_u32*>(static_cast<intptr_t>(threadKey)));
}

}  // extern "C"
