// Exceptions, the VM, `_jniptr`, event data and strings of the older
// binding's frame.
#include "java/jni_frame.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Reports failures as Java exceptions, finds the calling thread's environment and keeps native
// addresses in a Java object's byte array. The VM is recorded once by qmjni_Init, and
// qmjni_GetJNIEnv depends on it, attaching threads the VM does not know. An event's data is tied
// to its object by qmjni_NewEventData, receives its id in qmjni_FinishCreate, is found again by
// qmjni_EventOf, detached by qmjni_TakeEvent and freed by qmjni_DestroyEvent. The string helpers
// copy between byte arrays and C text, and memory from qmjni_BytesToChars goes back through
// qmjni_FreeChars.
std::atomic<JavaVM*> javaVM{nullptr};

// A library thread attached on its first callback: detached when the
// library ends the thread, so the VM does not keep a dead thread.
struct AttachedThread {
  // Set only by qmjni_GetJNIEnv after its own attach, so a thread that was already attached is not
  // detached here.
  bool attached = false;
  ~AttachedThread() {
    JavaVM* vm = javaVM.load(std::memory_order_acquire);
    if (attached && vm != nullptr) vm->DetachCurrentThread();
  }
};
thread_local AttachedThread attachedThread;

const char kNotInitialized[] = "Fatal error: javaVM has not been initialized in zoxqmj library\n";

}  // namespace

// Shared result for zero-length arrays. It is not heap memory, and qmjni_FreeChars recognises it
// by address.
char qmjni_EmptyString[1] = {'\0'};

// --- Exceptions -------------------------------------------------------------

void qmjni_ThrowExceptionCode(JNIEnv* env, const char* className, const char* message,
                              const int* code) {
  jclass cls = env->FindClass(className);
  if (cls == nullptr) return;
  // The constructor is chosen by which arguments are present. The code comes as a pointer so that
  // 0 can still be passed as a value: a message with code 22 picks the (String, int) form, a null
  // message with a code the (int) form.
  const char* signature = message != nullptr && code != nullptr ? "(Ljava/lang/String;I)V"
                          : message != nullptr                  ? "(Ljava/lang/String;)V"
                          : code != nullptr                     ? "(I)V"
                                                                : "()V";
  jmethodID init = env->GetMethodID(cls, "<init>", signature);
  jstring text = nullptr;
  if (init != nullptr && message != nullptr) text = env->NewStringUTF(message);
  jobject error = nullptr;
  // A message that could not be converted stops the build here, so the constructor is not run with
  // the conversion's error pending.
  if (init != nullptr && (message == nullptr || text != nullptr)) {
    if (message != nullptr && code != nullptr)
      error = env->NewObject(cls, init, text, static_cast<jint>(*code));
    else if (message != nullptr)
      error = env->NewObject(cls, init, text);
    else if (code != nullptr)
      error = env->NewObject(cls, init, static_cast<jint>(*code));
    else
      error = env->NewObject(cls, init);
  }
  if (error != nullptr) env->Throw(static_cast<jthrowable>(error));
  // Deleting local references is allowed while an exception is pending. It matters on attached
  // library threads, where no return to Java would release them.
  if (error != nullptr) env->DeleteLocalRef(error);
  if (text != nullptr) env->DeleteLocalRef(text);
  env->DeleteLocalRef(cls);
}

void qmjni_ThrowException(JNIEnv* env, const char* className, const char* message) {
  qmjni_ThrowExceptionCode(env, className, message, nullptr);
}

void qmjni_ThrowMemory(JNIEnv* env) { qmjni_ThrowMemoryEx(env, "Out of memory"); }

void qmjni_ThrowMemoryEx(JNIEnv* env, const char* message) {
  qmjni_ThrowException(env, "java/lang/OutOfMemoryError", message);
}

void qmjni_ThrowZoxqm(JNIEnv* env, int code, const char* message) {
  qmjni_ThrowExceptionCode(env, "com/zoxco/zoxqm/ZoxqmException", message, &code);
}

void qmjni_ThrowZoxqmStatus(JNIEnv* env, zoxqm_status status) {
  qmjni_ThrowZoxqmStatusEx(env, status, nullptr);
}

// Out of memory becomes OutOfMemoryError, any other status a ZoxqmException carrying its number.
// The caller's text wins over the library's text for the status.
void qmjni_ThrowZoxqmStatusEx(JNIEnv* env, zoxqm_status status, const char* message) {
  if (status == ZOXQM_NO_MEMORY) {
    qmjni_ThrowMemoryEx(env, message != nullptr ? message : "Out of memory");
    return;
  }
  qmjni_ThrowZoxqm(env, static_cast<int>(status),
                   message != nullptr ? message : zoxqmStatus_GetText(status));
}

void qmjni_ThrowErrorEx(JNIEnv* env, const char* message, const char* extra) {
  const char* m = message != nullptr ? message : "";
  const char* x = extra != nullptr ? extra : "";
  const size_t total = strlen(m) + strlen(x);
  // Joined in a fixed buffer; a pair too long for the larger one is
  // reported by its message alone.
  char small[512];
  char large[1024];
  // The joined text needs one space and one terminator beyond the two lengths: 508 characters take
  // 510 of 512 bytes, and 1019 take 1021 of 1024.
  if (total <= 508) {
    snprintf(small, sizeof small, "%s %s", m, x);
    qmjni_ThrowException(env, "java/lang/RuntimeException", small);
  } else if (total <= 1019) {
    snprintf(large, sizeof large, "%s %s", m, x);
    qmjni_ThrowException(env, "java/lang/RuntimeException", large);
  } else {
    qmjni_ThrowException(env, "java/lang/RuntimeException", m);
  }
}

void qmjni_ThrowError(JNIEnv* env, const char* message) {
  qmjni_ThrowErrorEx(env, message, nullptr);
}

// --- VM utilities -------------------------------------------------------------

jclass qmjni_FindClass(JNIEnv* env, const char* name) {
  jclass cls = env->FindClass(name);
  if (cls == nullptr && !env->ExceptionCheck())
    qmjni_ThrowErrorEx(env, "JNI failure: can not find class", name);
  return cls;
}

jclass qmjni_GetObjectClass(JNIEnv* env, jobject object) {
  jclass cls = object != nullptr ? env->GetObjectClass(object) : nullptr;
  if (cls == nullptr && !env->ExceptionCheck())
    qmjni_ThrowError(env, "JNI failure: can not obtain class of object");
  return cls;
}

jmethodID qmjni_GetMethodId(JNIEnv* env, jclass cls, const char* name, const char* signature) {
  jmethodID id = env->GetMethodID(cls, name, signature);
  if (id == nullptr && !env->ExceptionCheck())
    qmjni_ThrowErrorEx(env, "JNI failure: can not obtain ID of method", name);
  return id;
}

jfieldID qmjni_GetFieldId(JNIEnv* env, jclass cls, const char* name, const char* signature) {
  jfieldID id = env->GetFieldID(cls, name, signature);
  if (id == nullptr && !env->ExceptionCheck())
    qmjni_ThrowErrorEx(env, "JNI failure: can not obtain ID of field", name);
  return id;
}

jobject qmjni_CreateGlobalRef(JNIEnv* env, jobject object) {
  jobject ref = env->NewGlobalRef(object);
  if (ref == nullptr && !env->ExceptionCheck())
    qmjni_ThrowMemoryEx(env, "JNI failure: can not create global reference");
  return ref;
}

// --- Environment ----------------------------------------------------------------

int qmjni_Init(JNIEnv* env) {
  // Repeated calls return at once. The acquire here pairs with the release below, so a thread that
  // sees the pointer can use the VM behind it.
  if (javaVM.load(std::memory_order_acquire) != nullptr) return QMJNI_OK;
  JavaVM* vm = nullptr;
  if (env->GetJavaVM(&vm) != JNI_OK || vm == nullptr) {
    env->ExceptionClear();
    env->FatalError("initialization failed: cannot obtain JavaVM");
    return QMJNI_ERROR;
  }
  javaVM.store(vm, std::memory_order_release);
  return QMJNI_OK;
}

JNIEnv* qmjni_GetJNIEnv() {
  JavaVM* vm = javaVM.load(std::memory_order_acquire);
  if (vm == nullptr) {
    // Without an environment no exception can be thrown, so the text goes straight to the
    // descriptor. The size leaves out the terminating zero.
    ssize_t written = write(STDERR_FILENO, kNotInitialized, sizeof kNotInitialized - 1);
    (void)written;
    return nullptr;
  }
  void* env = nullptr;
  if (vm->GetEnv(&env, JNI_VERSION_1_8) == JNI_OK) return static_cast<JNIEnv*>(env);
  // A daemon thread: a program whose main returns is not kept alive by
  // the library's threads.
  if (vm->AttachCurrentThreadAsDaemon(&env, nullptr) != JNI_OK) return nullptr;
  // The first use of the thread-local object also arranges for its destructor to run when the
  // thread ends.
  attachedThread.attached = true;
  return static_cast<JNIEnv*>(env);
}

// --- `_jniptr` -----------------------------------------------------------------------

namespace {

// The field is looked up from the object's own class on each call, since members, monitors, timers
// and dispatchers share this code. The id stays valid after the local class reference is deleted,
// because the object keeps its class loaded.
jfieldID jniptrField(JNIEnv* env, jobject object) {
  jclass cls = qmjni_GetObjectClass(env, object);
  if (cls == nullptr) return nullptr;
  jfieldID id = qmjni_GetFieldId(env, cls, "_jniptr", "[B");
  env->DeleteLocalRef(cls);
  return id;
}

// The length must equal a pointer's size, 8 bytes on a 64-bit build, because the copy writes
// directly over the caller's pointer. An empty array and a wrong length both end in a
// RuntimeException.
int arrayToPtr(JNIEnv* env, jbyteArray array, void** pointer) {
  const jsize length = env->GetArrayLength(array);
  if (length == 0 || env->ExceptionCheck()) {
    if (!env->ExceptionCheck())
      qmjni_ThrowError(env, "JNI failure: can not retrieve length of byte array for handle");
    return QMJNI_EXCEPTION;
  }
  if (length != static_cast<jsize>(sizeof(void*))) {
    qmjni_ThrowError(env, "Wrong length of byte array for jniptr");
    return QMJNI_EXCEPTION;
  }
  env->GetByteArrayRegion(array, 0, length, reinterpret_cast<jbyte*>(pointer));
  return env->ExceptionCheck() ? QMJNI_EXCEPTION : QMJNI_OK;
}

}  // namespace

// Stores a new array holding the pointer's own bytes, or null in the field for a null pointer.
// What the pointer refers to is neither read nor freed.
int qmjni_SetPtr(JNIEnv* env, jobject object, void* pointer) {
  jfieldID field = jniptrField(env, object);
  if (field == nullptr) return QMJNI_EXCEPTION;
  jbyteArray array = nullptr;
  if (pointer != nullptr) {
    array = env->NewByteArray(sizeof pointer);
    if (array == nullptr) {
      if (!env->ExceptionCheck()) qmjni_ThrowMemory(env);
      return QMJNI_EXCEPTION;
    }
    env->SetByteArrayRegion(array, 0, sizeof pointer, reinterpret_cast<const jbyte*>(&pointer));
  }
  env->SetObjectField(object, field, array);
  if (array != nullptr) env->DeleteLocalRef(array);
  if (env->ExceptionCheck()) {
    return QMJNI_EXCEPTION;
  }
  return QMJNI_OK;
}

// A null field gives QMJNI_OK with a null pointer, so callers test the result and the pointer
// separately. After a failure the pointer is null as well.
int qmjni_GetPtr(JNIEnv* env, jobject object, void** pointer) {
  *pointer = nullptr;
  jfieldID field = jniptrField(env, object);
  if (field == nullptr) return QMJNI_EXCEPTION;
  auto array = static_cast<jbyteArray>(env->GetObjectField(object, field));
  if (array == nullptr) return env->ExceptionCheck() ? QMJNI_EXCEPTION : QMJNI_OK;
  const int result = arrayToPtr(env, array, pointer);
  env->DeleteLocalRef(array);
  if (result != QMJNI_OK) *pointer = nullptr;
  return result;
}

// --- Event data ---------------------------------------------------------------------

qmjniEventData* qmjni_AllocEventData(JNIEnv* env) {
  // Zeroed memory is relied on: a handle of 0 means not created yet, and a null jobj lets
  // qmjni_FreeEventData run on data that never got its reference.
  auto* data = static_cast<qmjniEventData*>(calloc(1, sizeof(qmjniEventData)));
  if (data == nullptr) qmjni_ThrowMemory(env);
  return data;
}

void qmjni_FreeEventData(JNIEnv* env, qmjniEventData* data) {
  if (data == nullptr) return;
  if (data->jobj != nullptr && env != nullptr) env->DeleteGlobalRef(data->jobj);
  free(data);
}

// Runs before the library's create call, because the data is the closure passed to it. If the
// reference or the field cannot be made, the data and any reference it holds are released together
// and the exception stays pending.
qmjniEventData* qmjni_NewEventData(JNIEnv* env, jobject object) {
  if (object == nullptr) {
    qmjni_ThrowZoxqmStatus(env, ZOXQM_INVALID_ARG);
    return nullptr;
  }
  qmjniEventData* data = qmjni_AllocEventData(env);
  if (data == nullptr) return nullptr;
  data->jobj = qmjni_CreateGlobalRef(env, object);
  if (data->jobj == nullptr || qmjni_SetPtr(env, object, data) != QMJNI_OK) {
    qmjni_FreeEventData(env, data);
    return nullptr;
  }
  return data;
}

void qmjni_FinishCreate(JNIEnv* env, jobject object, qmjniEventData* data, zoxqm_status status,
                        zoxqm_u32 event) {
  if (status == ZOXQM_OK) {
    // Until this store the id is 0 and qmjni_EventOf refuses the object. The release makes fields
    // written earlier visible to a thread that reads the id with acquire.
    __atomic_store_n(&data->handle, event, __ATOMIC_RELEASE);
    return;
  }
  (void)qmjni_SetPtr(env, object, nullptr);
  env->ExceptionClear();  // the create's own status is what Java sees
  qmjni_FreeEventData(env, data);
  qmjni_ThrowZoxqmStatus(env, status);
}

// Checks both the address and the id, so an object already destroyed and one whose create has not
// finished are reported alike. The optional out is written only on success.
zoxqm_u32 qmjni_EventOf(JNIEnv* env, jobject object, qmjniEventData** out) {
  if (object == nullptr) {
    qmjni_ThrowZoxqmStatus(env, ZOXQM_INVALID_EVENT);
    return 0;
  }
  void* pointer = nullptr;
  if (qmjni_GetPtr(env, object, &pointer) != QMJNI_OK) return 0;
  auto* data = static_cast<qmjniEventData*>(pointer);
  if (data == nullptr || data->handle == 0) {
    qmjni_ThrowZoxqmStatus(env, ZOXQM_INVALID_EVENT);
    return 0;
  }
  if (out != nullptr) *out = data;
  return data->handle;
}

// Reads the id before clearing the field, as the field is the way to the data. The data itself is
// not freed here. A second destroy finds a null field and gets ZOXQM_INVALID_EVENT.
zoxqm_u32 qmjni_TakeEvent(JNIEnv* env, jobject object) {
  const zoxqm_u32 event = qmjni_EventOf(env, object);
  if (event == 0 || qmjni_SetPtr(env, object, nullptr) != QMJNI_OK) return 0;
  return event;
}

// Last step of an event's life: the closure is the data made by qmjni_NewEventData. No environment
// is passed in, so the calling thread's own is fetched, attaching the thread if needed.
void qmjni_DestroyEvent(zoxqm_u32 event, void* closure, int) {
  if (event == 0 || closure == nullptr) return;
  // Without an environment the memory still goes; the reference cannot.
  qmjni_FreeEventData(qmjni_GetJNIEnv(), static_cast<qmjniEventData*>(closure));
}

// --- Strings ------------------------------------------------------------------------

int qmjni_BytesToChars(JNIEnv* env, jbyteArray bytes, char** chars, jsize* length) {
  const jsize n = env->GetArrayLength(bytes);
  if (length != nullptr) *length = n;
  if (n == 0) {
    *chars = qmjni_EmptyString;
    return QMJNI_OK;
  }
  // Widened before the terminator is added, because adding 1 to the largest jsize would overflow.
  auto* copy = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
  if (copy == nullptr) {
    qmjni_ThrowMemory(env);
    return QMJNI_NO_MEMORY;
  }
  env->GetByteArrayRegion(bytes, 0, n, reinterpret_cast<jbyte*>(copy));
  if (env->ExceptionCheck()) {
    free(copy);
    return QMJNI_EXCEPTION;
  }
  copy[n] = '\0';
  *chars = copy;
  return QMJNI_OK;
}

void qmjni_FreeChars(char* chars) {
  if (chars != nullptr && chars != qmjni_EmptyString) free(chars);
}

int qmjni_BytesToCharsBuf(JNIEnv* env, jbyteArray bytes, char* buffer, int size) {
  if (size <= 0) return QMJNI_STRING_TOO_LONG;
  const jsize n = env->GetArrayLength(bytes);
  // One byte is kept for the terminator: with size 258, 257 bytes fit and 258 do not. Nothing is
  // thrown for this result, so the caller chooses the exception.
  if (n >= size) return QMJNI_STRING_TOO_LONG;
  env->GetByteArrayRegion(bytes, 0, n, reinterpret_cast<jbyte*>(buffer));
  if (env->ExceptionCheck()) return QMJNI_EXCEPTION;
  buffer[n] = '\0';
  return QMJNI_OK;
}

bool qmjni_ListenerSubject(JNIEnv* env, jbyteArray subject, char (&buffer)[kQmjniSubjectBuffer],
                           const char** text) {
  *text = nullptr;
  if (subject == nullptr) return true;
  const int r = qmjni_BytesToCharsBuf(env, subject, buffer, kQmjniSubjectBuffer);
  if (r != QMJNI_OK) {
    // A pending exception means the copy itself failed, and it is left as it is. A subject that
    // was too long has none yet, so the status is thrown here.
    if (!env->ExceptionCheck())
      qmjni_ThrowZoxqmStatus(
          env, r == QMJNI_STRING_TOO_LONG ? ZOXQM_INVALID_SUBJECT : ZOXQM_INVALID_ARG);
    return false;
  }
  *text = buffer;
  return true;
}

// Copies exactly length bytes, zeros included, so the text need not be terminated. Null text gives
// null with nothing thrown, unlike a failed allocation.
jbyteArray qmjni_CharsWithLenToBytes(JNIEnv* env, const char* text, jsize length) {
  if (text == nullptr) return nullptr;
  jbyteArray array = env->NewByteArray(length);
  if (array == nullptr) {
    if (!env->ExceptionCheck()) qmjni_ThrowMemory(env);
    return nullptr;
  }
  env->SetByteArrayRegion(array, 0, length, reinterpret_cast<const jbyte*>(text));
  return array;
}

jbyteArray qmjni_CharsToBytes(JNIEnv* env, const char* text) {
  if (text == nullptr) return nullptr;
  return qmjni_CharsWithLenToBytes(env, text, static_cast<jsize>(strlen(text)));
}

// --- Library open ----------------------------------------------------------------

int qmjni_CheckVersions(JNIEnv* env, int jarMajor, int jarMinor, const char* clientVersion) {
  char text[256];
  // The JAR must match this library in both major and minor: 8.4 passes, 8.3 and 8.5 do not. The
  // update number is not compared.
  if (jarMajor != kQmjniMajor || jarMinor != kQmjniMinor) {
    snprintf(text, sizeof text,
             "Version mismatch: zoxqmj shared library version %d.%d does not match version of "
             ".JAR file %d.%d",
             kQmjniMajor, kQmjniMinor, jarMajor, jarMinor);
    qmjni_ThrowZoxqm(env, 22, text);
    return 1;
  }
  int major = 0;
  int minor = 0;
  // The client library may be newer but not older. Text such as "8.4.5" yields 8 and 4 and passes,
  // "8.3" fails on the minor and "9.0" passes on the major. When two numbers cannot be read, the
  // comparison is skipped.
  if (clientVersion != nullptr && sscanf(clientVersion, "%d.%d", &major, &minor) == 2 &&
      (major < jarMajor || (major == jarMajor && minor < jarMinor % 100))) {
    snprintf(text, sizeof text,
             "Version mismatch: libzoxqm version %d.%d does not match version of zoxqmj shared "
             "library %d.%d",
             major, minor, jarMajor, jarMinor);
    qmjni_ThrowZoxqm(env, 22, text);
    return 1;
  }
  return 0;
}
