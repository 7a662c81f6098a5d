// The frame of the older Java binding: exceptions, the VM and the threads
// attached to it, native state behind an object's `_jniptr`, strings and
// the byte form of messages (wire bytes, send subject, reply subject,
// envelope bytes). Natives report with the throw helpers and return 0,
// null or nothing; callbacks into Java never leave an exception pending.
#ifndef ZOXQM_JAVA_JNI_FRAME_HPP
#define ZOXQM_JAVA_JNI_FRAME_HPP

#include <jni.h>

#include "zoxqm/event.h"
#include "zoxqm/ft.h"
#include "zoxqm/msg.h"
#include "zoxqm/status.h"

enum qmjniStatus : int {
  QMJNI_OK = 0,
  QMJNI_EXCEPTION = 1,  // a Java exception is pending
  QMJNI_ERROR = 2,      // no Java environment
  QMJNI_NO_MEMORY = 3,
  QMJNI_STRING_TOO_LONG = 6,
  QMJNI_FAILED = 999,
};

// Kinds of event handed to the destroy completion.
enum qmjniEventKind : int {
  QMJNI_INVALID = 0,
  QMJNI_LISTENER = 1,
  QMJNI_TIMER = 2,
  QMJNI_IO = 3,
  QMJNI_QUEUE = 4,
  QMJNI_GROUP = 5,
  QMJNI_TRANSPORT = 6,
  QMJNI_MSG = 7,
  QMJNI_FTMONITOR = 8,
  QMJNI_FTMEMBER = 9,
  QMJNI_CMLISTENER = 10,
  QMJNI_CMTRANSPORT = 11,
  QMJNI_CMQTRANSPORT = 12,
};

// One per listener, timer and the like: the event's closure, and what the
// Java object's `_jniptr` points to until the object is destroyed.
struct qmjniEventData {
  zoxqm_u32 handle;  // the library's event id, 0 until created
  jobject jobj;      // global reference of the Java object
  // A certified listener's certified transport (0 for other events): its
  // callback marks its thread with it, so that a blocking destroy of that
  // transport called from Java inside the callback does not wait for itself.
  zoxqm_u32 owner;
};

// Behind a Java dispatcher's `_jniptr`.
struct qmjniDispData {
  zoxqm_u32 dispatchable;
  zoxqm_u32 dispatchableToWakeup;  // the creating thread's dispatchable key
  jobject jobj;
};

// Subjects cross through buffers of this size (at most 257 characters).
constexpr int kQmjniSubjectBuffer = 258;

// --- Exceptions: each builds one object and throws it; nothing is thrown
// when building fails.
void qmjni_ThrowExceptionCode(JNIEnv* env, const char* className, const char* message,
                              const int* code);
void qmjni_ThrowException(JNIEnv* env, const char* className, const char* message);
void qmjni_ThrowMemory(JNIEnv* env);
void qmjni_ThrowMemoryEx(JNIEnv* env, const char* message);
void qmjni_ThrowZoxqm(JNIEnv* env, int code, const char* message);
void qmjni_ThrowZoxqmStatus(JNIEnv* env, zoxqm_status status);
void qmjni_ThrowZoxqmStatusEx(JNIEnv* env, zoxqm_status status, const char* message);
void qmjni_ThrowErrorEx(JNIEnv* env, const char* message, const char* extra);
void qmjni_ThrowError(JNIEnv* env, const char* message);
// Throws a non-zero status; true when it did (the native then returns).
inline bool qmjni_Failed(JNIEnv* env, zoxqm_status status) {
  if (status == ZOXQM_OK) return false;
  qmjni_ThrowZoxqmStatus(env, status);
  return true;
}

// --- VM utilities: each reports only when nothing is pending yet, and
// returns 0 or null on failure.
jclass qmjni_FindClass(JNIEnv* env, const char* name);
jclass qmjni_GetObjectClass(JNIEnv* env, jobject object);
jmethodID qmjni_GetMethodId(JNIEnv* env, jclass cls, const char* name, const char* signature);
jfieldID qmjni_GetFieldId(JNIEnv* env, jclass cls, const char* name, const char* signature);
jobject qmjni_CreateGlobalRef(JNIEnv* env, jobject object);

// --- Environment.
int qmjni_Init(JNIEnv* env);
// The calling thread's environment; a library thread is attached as a
// daemon thread on its first callback and detached when it ends. Null
// (after a line on standard error) before the library was initialised.
JNIEnv* qmjni_GetJNIEnv();

// --- `_jniptr`: the address in host order in a byte[8].
int qmjni_SetPtr(JNIEnv* env, jobject object, void* pointer);
int qmjni_GetPtr(JNIEnv* env, jobject object, void** pointer);

// --- Event data.
qmjniEventData* qmjni_AllocEventData(JNIEnv* env);
void qmjni_FreeEventData(JNIEnv* env, qmjniEventData* data);
// A new event data holding a global reference of `object`, stored in the
// object's `_jniptr`; null with an exception pending.
qmjniEventData* qmjni_NewEventData(JNIEnv* env, jobject object);
// Ends a create native: on success the library's event id goes into the
// data; on failure the status is thrown, `_jniptr` goes back to null
// (nothing may point at the freed data) and the data is freed.
void qmjni_FinishCreate(JNIEnv* env, jobject object, qmjniEventData* data, zoxqm_status status,
                        zoxqm_u32 event);
// For a destroy native: the object's event id with `_jniptr` already set to
// null, so that the object never keeps the address of data the library's
// completion frees; 0 with an exception pending.
zoxqm_u32 qmjni_TakeEvent(JNIEnv* env, jobject object);
// The event id behind an object's `_jniptr` for a native acting on it; 0
// with an exception pending (status 60 when the object has no event).
zoxqm_u32 qmjni_EventOf(JNIEnv* env, jobject object, qmjniEventData** data = nullptr);
void qmjni_DestroyEvent(zoxqm_u32 event, void* closure, int kind);

// --- Strings.
extern char qmjni_EmptyString[1];
int qmjni_BytesToChars(JNIEnv* env, jbyteArray bytes, char** chars, jsize* length);
void qmjni_FreeChars(char* chars);
int qmjni_BytesToCharsBuf(JNIEnv* env, jbyteArray bytes, char* buffer, int size);
jbyteArray qmjni_CharsToBytes(JNIEnv* env, const char* text);
jbyteArray qmjni_CharsWithLenToBytes(JNIEnv* env, const char* text, jsize length);

// A listener's subject through its 258-byte buffer: `*text` is null for a
// null array. False with the exception thrown (status 20 when too long).
bool qmjni_ListenerSubject(JNIEnv* env, jbyteArray subject, char (&buffer)[kQmjniSubjectBuffer],
                           const char** text);

// A converted byte[] for the length of a scope (null stays null).
class QmjniChars {
 public:
  QmjniChars(JNIEnv* env, jbyteArray bytes) {
    ok_ = bytes == nullptr || qmjni_BytesToChars(env, bytes, &chars_, nullptr) == QMJNI_OK;
  }
  ~QmjniChars() { qmjni_FreeChars(chars_); }
  QmjniChars(const QmjniChars&) = delete;
  QmjniChars& operator=(const QmjniChars&) = delete;
  bool ok() const { return ok_; }
  const char* get() const { return chars_; }

 private:
  char* chars_ = nullptr;
  bool ok_;
};

// --- Messages.
int qmjni_CreateMsgObject(JNIEnv* env, zoxqmMsg message, jobject* object, int buildEnvelope);
int qmjni_BuildEnvelopeBytes(JNIEnv* env, zoxqmMsg message, jbyteArray* bytes);
int qmjni_SetEnvelopeFields(JNIEnv* env, jbyteArray envelope, zoxqmMsg message);
int qmjni_BuildMessage(JNIEnv* env, zoxqmMsg* message, jbyteArray envelope, jbyteArray bytes,
                       jbyteArray sendSubject, jbyteArray replySubject);

// The library's own version.
constexpr int kQmjniMajor = 8;
constexpr int kQmjniMinor = 4;
constexpr int kQmjniUpdate = 5;

// --- Library open: both version checks; 0, or 1 with the exception thrown.
int qmjni_CheckVersions(JNIEnv* env, int jarMajor, int jarMinor, const char* clientVersion);

// --- Callbacks into Java (push model).
extern "C" {
void _listenCallback(zoxqmEvent event, zoxqmMsg message, void* closure);
void _timerCallback(zoxqmEvent event, zoxqmMsg message, void* closure);
void _destroyListener(zoxqmEvent event, void* closure);
void _destroyTimer(zoxqmEvent event, void* closure);
void _cmListenCallback(zoxqmEvent event, zoxqmMsg message, void* closure);
void _destroyCMListener(zoxqmEvent event, void* closure);
void _ftMemberCallback(zoxqmId member, const char* groupName, zoxqmftAction action, void* closure);
void _ftMonitorCallback(zoxqmId monitor, const char* groupName, zoxqm_u32 activeMembers,
                        void* closure);
void _destroyFtMember(zoxqmId member, void* closure);
void _destroyFtMonitor(zoxqmId monitor, void* closure);
}
int qmjni_EventCBInvoke(jobject object, zoxqmMsg message, int buildEnvelope);
int qmjni_CallInvoke(jobject object, zoxqmMsg message, int buildEnvelope);
int qmjni_CallFtInvoke(int kind, jobject object, int value);

#endif  // ZOXQM_JAVA_JNI_FRAME_HPP
