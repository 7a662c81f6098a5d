// The push model: the library's callbacks call the Java object's `invoke`
// on whatever thread dispatches the event's queue, attaching library
// threads to the VM as they first call in.
#include <atomic>

#include "com_zoxco_zoxqm_Zoxqm.h"
#include "com_zoxco_zoxqm_ZoxqmEvent.h"
#include "com_zoxco_zoxqm_ZoxqmMsg.h"
#include "java/jni_frame.hpp"
#include "java/jni_ids.hpp"
#include "javacommon/java_destroy_guard.hpp"

namespace {

// Calls `invoke` of the object with the message (null for none); a Java
// exception from it is printed and cleared.
int invoke(JNIEnv* env, jobject object, zoxqmMsg message, int buildEnvelope) {
  jobject msgObject = nullptr;
  if (message != nullptr &&
      qmjni_CreateMsgObject(env, message, &msgObject, buildEnvelope) != QMJNI_OK) {
    env->ExceptionDescribe();
    env->ExceptionClear();
    return QMJNI_EXCEPTION;
  }
  jmethodID id = qmjni_InvokeId(env);
  if (id != nullptr) env->CallVoidMethod(object, id, msgObject);
  if (msgObject != nullptr) env->DeleteLocalRef(msgObject);
  if (env->ExceptionCheck()) {
    env->ExceptionDescribe();
    env->ExceptionClear();
    return QMJNI_EXCEPTION;
  }
  return QMJNI_OK;
}

// Callbacks run in a loop on their thread: local references of one call
// must not pile up in a library thread's frame that never returns to Java.
int invokeInFrame(jobject object, zoxqmMsg message, int buildEnvelope) {
  JNIEnv* env = qmjni_GetJNIEnv();
  if (env == nullptr) return QMJNI_ERROR;
  if (env->PushLocalFrame(16) != 0) {
    env->ExceptionDescribe();
    env->ExceptionClear();
    return QMJNI_NO_MEMORY;
  }
  const int result = invoke(env, object, message, buildEnvelope);
  env->PopLocalFrame(nullptr);
  return result;
}

jobject objectOf(void* closure) {
  auto* data = static_cast<qmjniEventData*>(closure);
  return data != nullptr ? data->jobj : nullptr;
}

}  // namespace

int qmjni_EventCBInvoke(jobject object, zoxqmMsg message, int buildEnvelope) {
  return invokeInFrame(object, message, buildEnvelope);
}

// The cached class is used as well: a class found by name from a library
// thread is looked for by the system class loader only, which need not be
// the one that loaded the program's classes.
int qmjni_CallInvoke(jobject object, zoxqmMsg message, int buildEnvelope) {
  return invokeInFrame(object, message, buildEnvelope);
}

int qmjni_CallFtInvoke(int kind, jobject object, int value) {
  JNIEnv* env = qmjni_GetJNIEnv();
  if (env == nullptr) return QMJNI_ERROR;
  if (object == nullptr) return QMJNI_FAILED;
  // The object's own class: a member or monitor class of the program's
  // class loader, whichever thread calls.
  (void)kind;
  jclass cls = qmjni_GetObjectClass(env, object);
  jmethodID id = cls != nullptr ? qmjni_GetMethodId(env, cls, "invoke", "(I)V") : nullptr;
  if (id != nullptr) env->CallVoidMethod(object, id, static_cast<jint>(value));
  if (cls != nullptr) env->DeleteLocalRef(cls);
  if (env->ExceptionCheck()) {
    env->ExceptionDescribe();
    env->ExceptionClear();
    return QMJNI_EXCEPTION;
  }
  return QMJNI_OK;
}

extern "C" {

void _listenCallback(zoxqmEvent, zoxqmMsg message, void* closure) {
  if (closure == nullptr || message == nullptr) return;
  (void)qmjni_EventCBInvoke(objectOf(closure), message, 1);
}

void _timerCallback(zoxqmEvent, zoxqmMsg, void* closure) {
  if (closure == nullptr) return;
  (void)qmjni_CallInvoke(objectOf(closure), nullptr, 0);
}

void _destroyListener(zoxqmEvent event, void* closure) {
  qmjni_DestroyEvent(event, closure, QMJNI_LISTENER);
}

void _destroyTimer(zoxqmEvent event, void* closure) {
  qmjni_DestroyEvent(event, closure, QMJNI_TIMER);
}

void _cmListenCallback(zoxqmEvent, zoxqmMsg message, void* closure) {
  if (closure == nullptr || message == nullptr) return;
  // Java runs inside the library's callback here: a blocking destroy of
  // this listener's transport from `invoke` must not wait for the
  // completion that only this callback's return can bring.
  ZoxqmJavaCmCallbackMark mark(static_cast<qmjniEventData*>(closure)->owner);
  (void)qmjni_CallInvoke(objectOf(closure), message, 1);
}

void _destroyCMListener(zoxqmEvent event, void* closure) {
  qmjni_DestroyEvent(event, closure, QMJNI_CMLISTENER);
}

void _ftMemberCallback(zoxqmId, const char*, zoxqmftAction action, void* closure) {
  if (closure == nullptr) return;
  (void)qmjni_CallFtInvoke(0, objectOf(closure), static_cast<int>(action));
}

void _ftMonitorCallback(zoxqmId, const char*, zoxqm_u32 activeMembers, void* closure) {
  if (closure == nullptr) return;
  (void)qmjni_CallFtInvoke(1, objectOf(closure), static_cast<int>(activeMembers));
}

void _destroyFtMember(zoxqmId member, void* closure) {
  qmjni_DestroyEvent(member, closure, QMJNI_FTMEMBER);
}

void _destroyFtMonitor(zoxqmId monitor, void* closure) {
  qmjni_DestroyEvent(monitor, closure, QMJNI_FTMONITOR);
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_Zoxqm_initLib(JNIEnv* env, jclass) {
  if (qmjni_Init(env) != QMJNI_OK) {
    env->ExceptionClear();
    env->FatalError("zoxqm: cannot initialize JNI environment. Threads initialization failed.");
  }
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmEvent_initIDs(JNIEnv* env, jclass cls) {
  qmjni_PublishEventClass(env, cls);
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmMsg_initMsgIDs(JNIEnv* env, jclass cls) {
  qmjni_PublishMsgClass(env, cls);
}

}  // extern "C"
