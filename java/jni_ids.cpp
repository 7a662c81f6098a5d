// The cached identifiers of the push model.
#include "java/jni_ids.hpp"

#include <atomic>

#include "java/jni_frame.hpp"

namespace {

// Finds and caches the Java class and method id needed to call an event's invoke and to construct
// a message. The getters return a cached id or look it up by class name, while the publish
// functions fill the same slots from a class they are given. Both ways end in publish, which holds
// the class by a global reference, since a method id is usable only while its class stays loaded.
const char kEventClass[] = "com/zoxco/zoxqm/ZoxqmEvent";
const char kInvokeSignature[] = "(Lcom/zoxco/zoxqm/ZoxqmMsg;)V";
const char kMsgClass[] = "com/zoxco/zoxqm/ZoxqmMsg";
const char kMsgSignature[] = "([B[B[B[B)V";

std::atomic<jclass> eventClass{nullptr};
std::atomic<jmethodID> invokeId{nullptr};
std::atomic<jclass> msgClass{nullptr};
std::atomic<jmethodID> msgConstructor{nullptr};

// Publishes a class and then its method id for other threads; the same
// class published again keeps its first reference.
bool publish(JNIEnv* env, jclass cls, const char* name, const char* signature,
             std::atomic<jclass>& classSlot, std::atomic<jmethodID>& methodSlot) {
  // Looked up before a slot is touched, so a failure leaves the cached pair as it was.
  jmethodID id = qmjni_GetMethodId(env, cls, name, signature);
  if (id == nullptr) return false;
  jclass old = classSlot.load(std::memory_order_acquire);
  // References to one class can differ as pointers, so the VM has to compare them.
  if (old != nullptr && env->IsSameObject(old, cls)) {
    methodSlot.store(id, std::memory_order_release);
    return true;
  }
  auto global = static_cast<jclass>(qmjni_CreateGlobalRef(env, cls));
  if (global == nullptr) return false;
  old = classSlot.exchange(global, std::memory_order_acq_rel);
  methodSlot.store(id, std::memory_order_release);
  // Another class of that name (another class loader) replaces the first.
  if (old != nullptr) env->DeleteGlobalRef(old);
  return true;
}

bool lookUp(JNIEnv* env, const char* className, const char* name, const char* signature,
            std::atomic<jclass>& classSlot, std::atomic<jmethodID>& methodSlot) {
  jclass cls = qmjni_FindClass(env, className);
  if (cls == nullptr) return false;
  const bool ok = publish(env, cls, name, signature, classSlot, methodSlot);
  env->DeleteLocalRef(cls);
  return ok;
}

}  // namespace

jmethodID qmjni_InvokeId(JNIEnv* env) {
  jmethodID id = invokeId.load(std::memory_order_acquire);
  if (id != nullptr) return id;
  if (!lookUp(env, kEventClass, "invoke", kInvokeSignature, eventClass, invokeId)) return nullptr;
  return invokeId.load(std::memory_order_acquire);
}

// The class is read after the id has been seen, and cls is written only on success.
jmethodID qmjni_MsgConstructor(JNIEnv* env, jclass* cls) {
  jmethodID id = msgConstructor.load(std::memory_order_acquire);
  if (id == nullptr) {
    if (!lookUp(env, kMsgClass, "<init>", kMsgSignature, msgClass, msgConstructor)) return nullptr;
    id = msgConstructor.load(std::memory_order_acquire);
  }
  *cls = msgClass.load(std::memory_order_acquire);
  return id;
}

// Returns nothing: a failure shows only as the pending exception.
void qmjni_PublishEventClass(JNIEnv* env, jclass cls) {
  (void)publish(env, cls, "invoke", kInvokeSignature, eventClass, invokeId);
}

void qmjni_PublishMsgClass(JNIEnv* env, jclass cls) {
  (void)publish(env, cls, "<init>", kMsgSignature, msgClass, msgConstructor);
}
