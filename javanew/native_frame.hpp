// The frame every native of the current Java binding uses: the cached
// table of Java classes and methods, the thread-local keys of the pull
// model, the status-to-exception rule and the RAII helpers that copy Java
// arguments into native form. No native calls back into Java except the
// ledger review; everything a dispatch produces is parked per thread.
#ifndef ZOXQM_JAVANEW_NATIVE_FRAME_HPP
#define ZOXQM_JAVANEW_NATIVE_FRAME_HPP

#include <jni.h>

#include <cstddef>
#include <cstdlib>

#include "libqm/platform/sd_thread.h"
#include "zoxqm/event.h"
#include "zoxqm/ft.h"
#include "zoxqm/msg.h"
#include "zoxqm/status.h"

struct _zoxqm_class {
  jclass id;
  const char* name;
};

struct _zoxqm_method {
  jmethodID id;
  _zoxqm_class* cls;
  int is_static;
  const char* name;
  const char* signature;
};

// Rows of the class table that the natives use by number.
enum : int {
  kClassUnknownError = 2,
  kClassOutOfMemoryError = 4,
  kClassNullPointerException = 11,
  kClassZoxqmException = 17,
  kClassZoxqmEvent = 21,
  kClassRows = 23,
  kClassesLoaded = 22,  // the vector listener row is listed, never loaded
};
enum : int {
  kMethodExceptionInit = 5,
  kMethodInvokeReview = 6,
  kMethodEventInit = 7,
  kMethodRows = 8,
};

extern _zoxqm_class _zoxqm_classes[kClassRows];
extern _zoxqm_method _zoxqm_methods[kMethodRows];
extern zoxqm_u32 criticalMethodsAreAvailable;

extern ___zoxqmThreadLocal* _eventThreadKey;
extern ___zoxqmThreadLocal* _msgThreadKey;
extern ___zoxqmThreadLocal* _envThreadKey;
extern ___zoxqmThreadLocal* _actionThreadKey;
extern ___zoxqmThreadLocal* _activeMembersThreadKey;
extern ___zoxqmThreadLocal* _msgArrayThreadKey;

// The most messages the library hands to one vector callback.
constexpr zoxqm_u32 kVectorSlots = 128;
struct _zoxqm_msgs {
  zoxqm_u32 size;
  zoxqm_u64 msgIds[kVectorSlots];
};

// The VM, kept at initialisation for callbacks and completions that run
// without a JNIEnv of their own.
extern JavaVM* zoxqmNative_Vm;

// 0 when the tables and keys are ready; 1 with a Java error pending.
int _zoxqmNative_Initialize(JNIEnv* env);

// Thread-local values; a key that was never created reads as empty.
void* zoxqmNative_KeyGet(___zoxqmThreadLocal* key);
bool zoxqmNative_KeySet(___zoxqmThreadLocal* key, void* value);

// Throws a ZoxqmException of `status` (nothing for ZOXQM_OK, and nothing
// over an exception already pending).
void zoxqmNative_ThrowStatus(JNIEnv* env, zoxqm_status status);
// Throws an OutOfMemoryError with `text`, unless an error is pending.
void zoxqmNative_ThrowOutOfMemory(JNIEnv* env, const char* text);
void zoxqmNative_ThrowNullPointer(JNIEnv* env, const char* text);

// The events, certified listeners, members and monitors made for Java
// objects, whose closure is a global reference of ours. Only these get the
// releasing completion: the closure of any other object is not a JNI
// reference. Ids are unique across object types.
void zoxqmNative_RememberEvent(zoxqmId id);
bool zoxqmNative_ForgetEvent(zoxqmId id);

// A certified message kept for this thread's next dispatch (several came in
// one): parks it as a listener callback would and returns the listener's
// object as a local reference; NULL when none waits.
jobject zoxqmNative_TakeHeldCmMessage(JNIEnv* env);

// The steps every creation for a Java object shares: the global reference
// first (the OutOfMemoryError `refText` without it), then `create(&id,
// ref)`; a failed creation deletes the reference again and throws its
// status. The new id joins the objects made for Java.
template <typename Create>
jint zoxqmNative_CreateForJava(JNIEnv* env, jobject self, const char* refText, Create create) {
  jobject ref = env->NewGlobalRef(self);
  if (ref == nullptr) {
    zoxqmNative_ThrowOutOfMemory(env, refText);
    return 0;
  }
  zoxqmId id = 0;
  zoxqm_status s = create(&id, ref);
  if (s != ZOXQM_OK) {
    env->DeleteGlobalRef(ref);
    zoxqmNative_ThrowStatus(env, s);
    return 0;
  }
  zoxqmNative_RememberEvent(id);
  return static_cast<jint>(id);
}

// The library's event callbacks that park what Java fetches.
extern "C" {
// The completion of an event's destroy: deletes the global reference of its
// Java object once no callback of the event runs any more.
void zoxqmNative_ReleaseClosure(zoxqmEvent event, void* closure);
void listenerCallback(zoxqmEvent event, zoxqmMsg message, void* closure);
void cmListenerCallback(zoxqmId event, zoxqmMsg message, void* closure);
void timer_callback(zoxqmEvent event, zoxqmMsg message, void* closure);
void vectorListenerCallback(zoxqmMsg messages[], zoxqm_u32 count);
void ftMemberCallback(zoxqmftMember member, const char* groupName, zoxqmftAction action,
                      void* closure);
void ftMonitorCallback(zoxqmftMonitor monitor, const char* groupName, zoxqm_u32 activeMembers,
                       void* closure);
}

inline zoxqmMsg zoxqmNative_Msg(jlong handle) {
  return reinterpret_cast<zoxqmMsg>(static_cast<intptr_t>(handle));
}
inline jlong zoxqmNative_Handle(zoxqmMsg msg) {
  return static_cast<jlong>(reinterpret_cast<intptr_t>(msg));
}

// Copies a byte[] name or subject with its length into a terminated buffer
// of `Cap` bytes. Every length is checked before the copy: over Cap - 1
// gives `tooLong` (a name or subject status), a negative length or one past
// the array's end ZOXQM_INVALID_ARG. A null array is no name at all.
template <size_t Cap>
class ZoxqmNativeBytes {
 public:
  ZoxqmNativeBytes(JNIEnv* env, jbyteArray bytes, jint length,
                   zoxqm_status tooLong = ZOXQM_INVALID_NAME) {
    if (bytes == nullptr) return;
    zoxqm_status bad = ZOXQM_OK;
    if (length < 0 || length > env->GetArrayLength(bytes))
      bad = ZOXQM_INVALID_ARG;
    else if (static_cast<size_t>(length) > Cap - 1)
      bad = tooLong;
    if (bad != ZOXQM_OK) {
      zoxqmNative_ThrowStatus(env, bad);
      ok_ = false;
      return;
    }
    env->GetByteArrayRegion(bytes, 0, length, reinterpret_cast<jbyte*>(buf_));
    buf_[length] = '\0';
    text_ = buf_;
  }
  bool ok() const { return ok_; }
  const char* get() const { return text_; }

 private:
  char buf_[Cap];
  const char* text_ = nullptr;
  bool ok_ = true;
};
using ZoxqmNativeName = ZoxqmNativeBytes<255>;
using ZoxqmNativeArrayName = ZoxqmNativeBytes<127>;

// A String as modified UTF-8 for the length of the call. A null String is
// a NullPointerException; when the VM cannot hand the text out, the
// OutOfMemoryError `oomText`, or with a null `oomText` a ZoxqmException of
// ZOXQM_NO_MEMORY.
class ZoxqmNativeUtf {
 public:
  ZoxqmNativeUtf(JNIEnv* env, jstring text, const char* oomText);
  ~ZoxqmNativeUtf();
  ZoxqmNativeUtf(const ZoxqmNativeUtf&) = delete;
  ZoxqmNativeUtf& operator=(const ZoxqmNativeUtf&) = delete;
  bool ok() const { return chars_ != nullptr; }
  const char* get() const { return chars_; }

 private:
  JNIEnv* env_;
  jstring text_;
  const char* chars_ = nullptr;
};

// A whole primitive array for the length of a scope: critical access when
// the VM offers it, else the element copy of the array's type; released
// without copy-back. No JNI call may run while it is held.
template <typename JArray, typename JElem>
class ZoxqmNativeArray {
 public:
  ZoxqmNativeArray(JNIEnv* env, JArray array) : env_(env), array_(array) {
    if (array == nullptr) return;
    critical_ = criticalMethodsAreAvailable != 0;
    elems_ = critical_ ? static_cast<JElem*>(env->GetPrimitiveArrayCritical(array, nullptr))
                       : elements(env, array);
  }
  ~ZoxqmNativeArray() {
    if (elems_ == nullptr) return;
    if (critical_)
      env_->ReleasePrimitiveArrayCritical(array_, elems_, JNI_ABORT);
    else
      release(env_, array_, elems_);
  }
  ZoxqmNativeArray(const ZoxqmNativeArray&) = delete;
  ZoxqmNativeArray& operator=(const ZoxqmNativeArray&) = delete;
  JElem* get() const { return elems_; }

 private:
#define ZOXQM_NATIVE_ELEMENTS_(JA, JE, Name)                                               \
  static JE* elements(JNIEnv* e, JA a) { return e->Get##Name##ArrayElements(a, nullptr); } \
  static void release(JNIEnv* e, JA a, JE* p) { e->Release##Name##ArrayElements(a, p, JNI_ABORT); }
  ZOXQM_NATIVE_ELEMENTS_(jbyteArray, jbyte, Byte)
  ZOXQM_NATIVE_ELEMENTS_(jshortArray, jshort, Short)
  ZOXQM_NATIVE_ELEMENTS_(jintArray, jint, Int)
  ZOXQM_NATIVE_ELEMENTS_(jlongArray, jlong, Long)
  ZOXQM_NATIVE_ELEMENTS_(jfloatArray, jfloat, Float)
  ZOXQM_NATIVE_ELEMENTS_(jdoubleArray, jdouble, Double)
#undef ZOXQM_NATIVE_ELEMENTS_

  JNIEnv* env_;
  JArray array_;
  JElem* elems_ = nullptr;
  bool critical_ = false;
};

// Marks what a message has handed out and frees what a read added, on
// every path out of the scope.
class ZoxqmNativeRefScope {
 public:
  explicit ZoxqmNativeRefScope(zoxqmMsg msg) : msg_(msg) {
    marked_ = zoxqmMsg_MarkReferences(msg) == ZOXQM_OK;
  }
  ~ZoxqmNativeRefScope() {
    if (marked_) (void)zoxqmMsg_ClearReferences(msg_);
  }
  ZoxqmNativeRefScope(const ZoxqmNativeRefScope&) = delete;
  ZoxqmNativeRefScope& operator=(const ZoxqmNativeRefScope&) = delete;

 private:
  zoxqmMsg msg_;
  bool marked_;
};

// malloc'd memory freed at the end of the scope.
template <typename T>
class ZoxqmNativeBuffer {
 public:
  explicit ZoxqmNativeBuffer(size_t count)
      : p_(static_cast<T*>(std::calloc(count == 0 ? 1 : count, sizeof(T)))) {}
  ~ZoxqmNativeBuffer() { std::free(p_); }
  ZoxqmNativeBuffer(const ZoxqmNativeBuffer&) = delete;
  ZoxqmNativeBuffer& operator=(const ZoxqmNativeBuffer&) = delete;
  T* get() const { return p_; }

 private:
  T* p_;
};

#endif  // ZOXQM_JAVANEW_NATIVE_FRAME_HPP
