// Initialisation of the class and method tables, the thread-local keys,
// the exception rule and the callbacks of the pull model.
#include "javanew/native_frame.hpp"

#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_set>

#include "libqm/trace.h"

_zoxqm_class _zoxqm_classes[kClassRows] = {
    {nullptr, "java/lang/Object"},
    {nullptr, "java/lang/Throwable"},
    {nullptr, "java/lang/UnknownError"},
    {nullptr, "java/lang/InternalError"},
    {nullptr, "java/lang/OutOfMemoryError"},
    {nullptr, "java/lang/NoClassDefFoundError"},
    {nullptr, "java/lang/ClassFormatError"},
    {nullptr, "java/lang/ClassCircularityError"},
    {nullptr, "java/lang/ExceptionInInitializerError"},
    {nullptr, "java/lang/NoSuchFieldError"},
    {nullptr, "java/lang/NoSuchMethodError"},
    {nullptr, "java/lang/NullPointerException"},
    {nullptr, "java/lang/ArrayIndexOutOfBoundsException"},
    {nullptr, "java/lang/NegativeArraySizeException"},
    {nullptr, "java/lang/ArithmeticException"},
    {nullptr, "java/lang/ClassCastException"},
    {nullptr, "java/lang/String"},
    {nullptr, "com/zoxco/zoxqm/ZoxqmException"},
    {nullptr, "com/zoxco/zoxqm/ZoxqmListener"},
    {nullptr, "com/zoxco/zoxqm/ZoxqmTimer"},
    {nullptr, "com/zoxco/zoxqm/ZoxqmCmReviewLedgerInfo"},
    {nullptr, "com/zoxco/zoxqm/ZoxqmEvent"},
    {nullptr, "com/zoxco/zoxqm/ZoxqmVectorListener"},
};

_zoxqm_method _zoxqm_methods[kMethodRows] = {
    {nullptr, &_zoxqm_classes[0], 0, "hashCode", "()I"},
    {nullptr, &_zoxqm_classes[1], 0, "getMessage", "()Ljava/lang/String;"},
    {nullptr, &_zoxqm_classes[4], 0, "<init>", "(Ljava/lang/String;)V"},
    {nullptr, &_zoxqm_classes[11], 0, "<init>", "(Ljava/lang/String;)V"},
    {nullptr, &_zoxqm_classes[16], 0, "intern", "()Ljava/lang/String;"},
    {nullptr, &_zoxqm_classes[17], 0, "<init>", "(I)V"},
    {nullptr, &_zoxqm_classes[20], 0, "invokeReviewCallback", "(J)Z"},
    {nullptr, &_zoxqm_classes[21], 0, "<init>", "()V"},
};

zoxqm_u32 criticalMethodsAreAvailable = 0;

___zoxqmThreadLocal* _eventThreadKey = nullptr;
___zoxqmThreadLocal* _msgThreadKey = nullptr;
___zoxqmThreadLocal* _envThreadKey = nullptr;
___zoxqmThreadLocal* _actionThreadKey = nullptr;
___zoxqmThreadLocal* _activeMembersThreadKey = nullptr;
___zoxqmThreadLocal* _msgArrayThreadKey = nullptr;

namespace {

enum : int {
  kClassThrowable = 1,
  kClassClassFormatError = 6,
  kClassCircularityError = 7,
  kClassInitializerError = 8,
  kClassNoSuchMethodError = 10,
  kClassNoClassDefFoundError = 5,
};

const char kUnknownText[] = "Unknown error while initializing JNI layer.";

bool loaded(int row) { return _zoxqm_classes[row].id != nullptr; }

// Throws `row` with `text` when `pending` (already cleared) is an instance
// of the loaded class `match`.
bool replacePending(JNIEnv* env, jthrowable pending, int match, int row, const char* text) {
  if (!loaded(match) || !env->IsInstanceOf(pending, _zoxqm_classes[match].id)) return false;
  env->ThrowNew(_zoxqm_classes[row].id, text);
  return true;
}

// Nothing pending: an UnknownError, or a fatal error while that class is
// not yet known.
void throwUnknown(JNIEnv* env) {
  if (loaded(kClassUnknownError))
    env->ThrowNew(_zoxqm_classes[kClassUnknownError].id, kUnknownText);
  else
    env->FatalError(kUnknownText);
}

struct Translation {
  int match;
  int row;
  const char* text;
};

void reportFailure(JNIEnv* env, const Translation* rows, size_t count) {
  jthrowable pending = env->ExceptionOccurred();
  if (pending == nullptr) {
    throwUnknown(env);
    return;
  }
  // Nothing but the exception calls may run while it is pending: clear it,
  // look at it, and throw either the replacement or the VM's own again.
  env->ExceptionClear();
  bool replaced = false;
  for (size_t i = 0; i < count && !replaced; ++i)
    replaced = replacePending(env, pending, rows[i].match, rows[i].row, rows[i].text);
  if (!replaced) env->Throw(pending);
  env->DeleteLocalRef(pending);
}

bool loadClass(JNIEnv* env, int row) {
  jclass local = env->FindClass(_zoxqm_classes[row].name);
  if (local == nullptr) {
    static const Translation kClassFailures[] = {
        {kClassClassFormatError, kClassClassFormatError,
         "A class has not been recognized by the Java VM as a valid Java class."},
        {kClassCircularityError, kClassCircularityError, "Is its own superclass"},
        {kClassNoClassDefFoundError, kClassNoClassDefFoundError,
         "A class is missing in the environment. Check your classpath."},
        {kClassOutOfMemoryError, kClassOutOfMemoryError,
         "A class cannot be loaded as the Java VM ran out of memory"},
    };
    reportFailure(env, kClassFailures, sizeof kClassFailures / sizeof kClassFailures[0]);
    return false;
  }
  auto global = static_cast<jclass>(env->NewGlobalRef(local));
  env->DeleteLocalRef(local);
  if (global == nullptr) {
    const char text[] = "Out of memory while initializing JNI layer.";
    if (env->ExceptionCheck()) env->ExceptionClear();
    if (loaded(kClassOutOfMemoryError))
      env->ThrowNew(_zoxqm_classes[kClassOutOfMemoryError].id, text);
    else
      env->FatalError(text);
    return false;
  }
  _zoxqm_classes[row].id = global;
  return true;
}

bool resolveMethod(JNIEnv* env, _zoxqm_method& m) {
  int row = static_cast<int>(m.cls - _zoxqm_classes);
  if (!loaded(row) && !loadClass(env, row)) return false;
  m.id = m.is_static ? env->GetStaticMethodID(m.cls->id, m.name, m.signature)
                     : env->GetMethodID(m.cls->id, m.name, m.signature);
  if (m.id != nullptr) return true;
  static const Translation kMethodFailures[] = {
      {kClassNoSuchMethodError, kClassClassFormatError, "A method can't be found."},
      {kClassInitializerError, kClassClassFormatError,
       "An exception occured during initialization of a class."},
      {kClassOutOfMemoryError, kClassOutOfMemoryError,
       "A method cannot be loaded as the Java VM ran out of memory"},
  };
  reportFailure(env, kMethodFailures, sizeof kMethodFailures / sizeof kMethodFailures[0]);
  return false;
}

bool createKey(___zoxqmThreadLocal** key, void (*destructor)(void*)) {
  if (*key != nullptr) return true;
  return _zoxqmThreadLocal_CreateEx(key, destructor) == ZOXQM_OK;
}

void throwNew(JNIEnv* env, int row, const char* fallbackName, const char* text) {
  if (env->ExceptionCheck()) return;
  jclass cls = _zoxqm_classes[row].id;
  if (cls != nullptr) {
    env->ThrowNew(cls, text);
    return;
  }
  jclass local = env->FindClass(fallbackName);
  if (local == nullptr) return;
  env->ThrowNew(local, text);
  env->DeleteLocalRef(local);
}

}  // namespace

JavaVM* zoxqmNative_Vm = nullptr;

int _zoxqmNative_Initialize(JNIEnv* env) {
  if (zoxqmNative_Vm == nullptr && env->GetJavaVM(&zoxqmNative_Vm) != JNI_OK) {
    zoxqmNative_Vm = nullptr;
    throwNew(env, kClassUnknownError, "java/lang/UnknownError", kUnknownText);
    return 1;
  }
  jint version = env->GetVersion();
  criticalMethodsAreAvailable = (version > 511 || (version & 0xFFFF) > 1) ? 1 : 0;
  for (int row = 0; row < kClassesLoaded; ++row)
    if (!loaded(row) && !loadClass(env, row)) return 1;
  for (auto& m : _zoxqm_methods)
    if (m.id == nullptr && !resolveMethod(env, m)) return 1;
  if (!createKey(&_eventThreadKey, nullptr) || !createKey(&_msgThreadKey, nullptr) ||
      !createKey(&_envThreadKey, nullptr) || !createKey(&_actionThreadKey, nullptr) ||
      !createKey(&_activeMembersThreadKey, nullptr) || !createKey(&_msgArrayThreadKey, std::free))
    return 1;
  return 0;
}

void* zoxqmNative_KeyGet(___zoxqmThreadLocal* key) {
  void* value = nullptr;
  if (key == nullptr || _zoxqmThreadLocal_Get(key, &value) != ZOXQM_OK) return nullptr;
  return value;
}

bool zoxqmNative_KeySet(___zoxqmThreadLocal* key, void* value) {
  return key != nullptr && _zoxqmThreadLocal_Set(key, value) == ZOXQM_OK;
}

void zoxqmNative_ThrowStatus(JNIEnv* env, zoxqm_status status) {
  if (status == ZOXQM_OK || env->ExceptionCheck()) return;
  jclass cls = _zoxqm_classes[kClassZoxqmException].id;
  jmethodID init = _zoxqm_methods[kMethodExceptionInit].id;
  if (cls == nullptr || init == nullptr) {
    // Before initialisation: a clear error rather than a crash.
    throwNew(env, kClassUnknownError, "java/lang/UnknownError", kUnknownText);
    return;
  }
  jobject e = env->NewObject(cls, init, static_cast<jint>(status));
  if (e == nullptr) return;
  env->Throw(static_cast<jthrowable>(e));
  env->DeleteLocalRef(e);
}

void zoxqmNative_ThrowOutOfMemory(JNIEnv* env, const char* text) {
  throwNew(env, kClassOutOfMemoryError, "java/lang/OutOfMemoryError", text);
}

void zoxqmNative_ThrowNullPointer(JNIEnv* env, const char* text) {
  throwNew(env, kClassNullPointerException, "java/lang/NullPointerException", text);
}

ZoxqmNativeUtf::ZoxqmNativeUtf(JNIEnv* env, jstring text, const char* oomText)
    : env_(env), text_(text) {
  if (text == nullptr) {
    zoxqmNative_ThrowNullPointer(env, "A text argument is null.");
    return;
  }
  chars_ = env->GetStringUTFChars(text, nullptr);
  if (chars_ != nullptr) return;
  if (oomText != nullptr)
    zoxqmNative_ThrowOutOfMemory(env, oomText);
  else
    zoxqmNative_ThrowStatus(env, ZOXQM_NO_MEMORY);
}

ZoxqmNativeUtf::~ZoxqmNativeUtf() {
  if (chars_ != nullptr) env_->ReleaseStringUTFChars(text_, chars_);
}

// --- Closures of events ------------------------------------------------------

namespace {

JNIEnv* currentEnv() {
  JNIEnv* env = nullptr;
  if (zoxqmNative_Vm == nullptr ||
      zoxqmNative_Vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) != JNI_OK)
    return nullptr;
  return env;
}

// Parks the event's Java object for the dispatch native. On a Java thread
// (every dispatch native runs on one) it is parked as a local reference of
// the dispatch native's frame, made while the library counts the callback
// as running: a destroy on another thread then defers deleting the global
// reference until the callback has returned, and what Java receives stays
// valid whatever happens to the event afterwards.
bool parkClosure(void* closure) {
  void* value = closure;
  if (JNIEnv* env = currentEnv(); env != nullptr && closure != nullptr) {
    value = env->NewLocalRef(static_cast<jobject>(closure));
    if (value == nullptr) return false;
  }
  return zoxqmNative_KeySet(_eventThreadKey, value);
}

// Certified messages that reached this thread in a dispatch that had
// already parked one, in order. Each holds a global reference of its own
// to the listener's Java object, so that a destroy meanwhile cannot take
// the object away.
struct HeldCmMessage {
  jobject listener;
  zoxqmMsg message;
};
thread_local std::deque<HeldCmMessage> heldCmMessages;

void keepForNextDispatch(void* closure, zoxqmMsg message) {
  JNIEnv* env = currentEnv();
  if (env == nullptr || closure == nullptr || zoxqmMsg_Detach(message) != ZOXQM_OK) return;
  jobject ref = env->NewGlobalRef(static_cast<jobject>(closure));
  if (ref == nullptr) {
    (void)zoxqmMsg_Destroy(message);
    return;
  }
  heldCmMessages.push_back({ref, message});
}

}  // namespace

jobject zoxqmNative_TakeHeldCmMessage(JNIEnv* env) {
  if (heldCmMessages.empty()) return nullptr;
  HeldCmMessage h = heldCmMessages.front();
  heldCmMessages.pop_front();
  if (auto* unfetched = static_cast<zoxqmMsg>(zoxqmNative_KeyGet(_msgThreadKey)))
    (void)zoxqmMsg_Destroy(unfetched);
  jobject local = env->NewLocalRef(h.listener);
  env->DeleteGlobalRef(h.listener);
  if (local == nullptr || !zoxqmNative_KeySet(_msgThreadKey, h.message)) {
    (void)zoxqmNative_KeySet(_msgThreadKey, nullptr);
    (void)zoxqmMsg_Destroy(h.message);
    return nullptr;
  }
  return local;
}

namespace {

// The lock is never held across a library call.
std::mutex javaEventsLock;
std::unordered_set<zoxqmId> javaEvents;

}  // namespace

void zoxqmNative_RememberEvent(zoxqmId id) {
  std::lock_guard<std::mutex> hold(javaEventsLock);
  javaEvents.insert(id);
}

bool zoxqmNative_ForgetEvent(zoxqmId id) {
  std::lock_guard<std::mutex> hold(javaEventsLock);
  return javaEvents.erase(id) > 0;
}

extern "C" void zoxqmNative_ReleaseClosure(zoxqmEvent, void* closure) {
  if (closure == nullptr || zoxqmNative_Vm == nullptr) return;
  JNIEnv* env = currentEnv();
  // The last callback's thread may be one the VM has never seen.
  if (env == nullptr && zoxqmNative_Vm->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(&env),
                                                                    nullptr) != JNI_OK)
    return;
  env->DeleteGlobalRef(static_cast<jobject>(closure));
}

// --- Callbacks: each runs inside a dispatch native on the same thread ------

extern "C" {

void listenerCallback(zoxqmEvent, zoxqmMsg message, void* closure) {
  // A message the thread's last handler did not fetch is Java's and no one
  // else will free it.
  if (auto* unfetched = static_cast<zoxqmMsg>(zoxqmNative_KeyGet(_msgThreadKey))) {
    (void)zoxqmNative_KeySet(_msgThreadKey, nullptr);
    (void)zoxqmMsg_Destroy(unfetched);
    ZOXQM_TRACE(ZOXQM_TRACE_EVENTS, "Java listener: destroyed 1 message its handler did not fetch");
  }
  if (!parkClosure(closure)) {
    (void)zoxqmNative_KeySet(_eventThreadKey, nullptr);
    return;
  }
  if (!zoxqmNative_KeySet(_msgThreadKey, message)) {
    (void)zoxqmNative_KeySet(_msgThreadKey, nullptr);
    return;
  }
  if (zoxqmMsg_Detach(message) != ZOXQM_OK) (void)zoxqmNative_KeySet(_msgThreadKey, nullptr);
}

void cmListenerCallback(zoxqmId, zoxqmMsg message, void* closure) {
  if (zoxqmNative_KeyGet(_eventThreadKey) != nullptr) {
    // A second message in the same dispatch (the library hands a listener
    // the messages that waited for a gap in one go): Java takes one per
    // dispatch, so it waits for the thread's next one. Dropping it would
    // lose a message that nobody can confirm any more.
    keepForNextDispatch(closure, message);
    return;
  }
  if (auto* unfetched = static_cast<zoxqmMsg>(zoxqmNative_KeyGet(_msgThreadKey))) {
    (void)zoxqmNative_KeySet(_msgThreadKey, nullptr);
    (void)zoxqmMsg_Destroy(unfetched);
  }
  if (!parkClosure(closure)) return;
  if (zoxqmMsg_Detach(message) != ZOXQM_OK) return;
  (void)zoxqmNative_KeySet(_msgThreadKey, message);
}

void timer_callback(zoxqmEvent, zoxqmMsg, void* closure) { (void)parkClosure(closure); }

void vectorListenerCallback(zoxqmMsg messages[], zoxqm_u32 count) {
  auto* box = static_cast<_zoxqm_msgs*>(zoxqmNative_KeyGet(_msgArrayThreadKey));
  if (box == nullptr) {
    box = static_cast<_zoxqm_msgs*>(std::calloc(1, sizeof(_zoxqm_msgs)));
    if (box == nullptr) return;
  } else if (box->size > 0) {
    // The last batch's handler fetched none of it: free it before reuse.
    for (zoxqm_u32 i = 0; i < box->size; ++i)
      (void)zoxqmMsg_Destroy(reinterpret_cast<zoxqmMsg>(box->msgIds[i]));
    ZOXQM_TRACE(ZOXQM_TRACE_EVENTS,
                "Java vector listener: destroyed %u messages its handler did not fetch", box->size);
    box->size = 0;
  }
  zoxqm_u32 appended = 0;
  bool closureKnown = false;
  for (zoxqm_u32 i = 0; i < count && appended < kVectorSlots; ++i) {
    zoxqmMsg m = messages[i];
    if (zoxqmMsg_Detach(m) != ZOXQM_OK) {
      (void)zoxqmMsg_Destroy(m);
      continue;
    }
    if (!closureKnown) {
      void* closure = nullptr;
      if (zoxqmMsg_GetClosure(m, &closure) != ZOXQM_OK || closure == nullptr) {
        (void)zoxqmMsg_Destroy(m);
        continue;
      }
      closureKnown = true;
      if (!parkClosure(closure)) {
        (void)zoxqmMsg_Destroy(m);
        continue;
      }
    }
    box->msgIds[appended++] = reinterpret_cast<zoxqm_u64>(m);
  }
  box->size = appended;
  if (!zoxqmNative_KeySet(_msgArrayThreadKey, box)) {
    (void)zoxqmNative_KeySet(_msgArrayThreadKey, nullptr);
    for (zoxqm_u32 i = 0; i < appended; ++i)
      (void)zoxqmMsg_Destroy(reinterpret_cast<zoxqmMsg>(box->msgIds[i]));
    std::free(box);
  }
}

void ftMemberCallback(zoxqmftMember, const char*, zoxqmftAction action, void* closure) {
  if (!parkClosure(closure)) return;
  auto* cell = static_cast<zoxqm_u32*>(zoxqmNative_KeyGet(_actionThreadKey));
  if (cell == nullptr) {
    // Without a cell the action cannot reach Java; the member's next
    // callback tries again.
    cell = static_cast<zoxqm_u32*>(std::malloc(sizeof(zoxqm_u32)));
    if (cell == nullptr) return;
    *cell = action;
  } else if (*cell == ZOXQMFT_PREPARE_TO_ACTIVATE && action == ZOXQMFT_ACTIVATE) {
    *cell = ZOXQMFT_PREPARE_AND_ACTIVATE;
  } else {
    *cell = action;
  }
  if (!zoxqmNative_KeySet(_actionThreadKey, cell)) std::free(cell);
}

void ftMonitorCallback(zoxqmftMonitor, const char*, zoxqm_u32 activeMembers, void* closure) {
  if (!parkClosure(closure)) return;
  auto* cell = static_cast<zoxqm_u32*>(std::malloc(sizeof(zoxqm_u32)));
  if (cell == nullptr) return;
  *cell = activeMembers;
  // A count Java did not fetch is replaced, not leaked.
  std::free(zoxqmNative_KeyGet(_activeMembersThreadKey));
  if (!zoxqmNative_KeySet(_activeMembersThreadKey, cell)) {
    (void)zoxqmNative_KeySet(_activeMembersThreadKey, nullptr);
    std::free(cell);
  }
}

}  // extern "C"
