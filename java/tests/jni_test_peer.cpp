// Natives of the older binding's tests (class Peers): the frame's helpers
// called directly, a qmd from the build and C peer programs as children,
// and C clients inside the JVM on the intra-process transport.
#include <jni.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "all_types_fixture.hpp"
#include "com_zoxco_zoxqm_Peers.h"
#include "java/jni_frame.hpp"
#include "libqm/msg/msg.h"
#include "libqm/platform/sd_thread.h"
#include "libqm/zoxqm.h"
#include "probe_client.hpp"
#include "qmd_fixture.hpp"
#include "qmsd_users.hpp"
#include "zoxqm/cm.h"
#include "zoxqm/dispatcher.h"
#include "zoxqm/event.h"
#include "zoxqm/queue.h"
#include "zoxqm/transport.h"

namespace {

std::unique_ptr<qmtest::QmdDaemon> qmd;
std::unique_ptr<qmtest::QmsdUsers> qmsd;

struct Utf {
  Utf(JNIEnv* e, jstring s)
      : env(e), text(s), chars(s ? e->GetStringUTFChars(s, nullptr) : nullptr) {}
  ~Utf() {
    if (chars != nullptr) env->ReleaseStringUTFChars(text, chars);
  }
  JNIEnv* env;
  jstring text;
  const char* chars;
};

// A C listener inside the JVM: counts messages and sums their "n".
struct CListener {
  std::atomic<long> count{0};
  std::atomic<long> sum{0};
  zoxqmEvent event = 0;
};
std::mutex listenersMu;
std::map<std::string, std::unique_ptr<CListener>> listeners;

void onMessage(zoxqmEvent, zoxqmMsg msg, void* closure) {
  auto* l = static_cast<CListener*>(closure);
  zoxqm_i32 n = 0;
  (void)zoxqmMsg_GetI32Ex(msg, "n", &n, 0);
  l->sum += n;
  ++l->count;
}

zoxqmMsg fromJava(JNIEnv* env, jbyteArray bytes) {
  jbyte* b = env->GetByteArrayElements(bytes, nullptr);
  zoxqmMsg msg = nullptr;
  if (zoxqmMsg_CreateFromBytes(&msg, b) != ZOXQM_OK) msg = nullptr;
  env->ReleaseByteArrayElements(bytes, b, JNI_ABORT);
  return msg;
}

}  // namespace

extern "C" {

// --- The frame's helpers ------------------------------------------------------------

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_Peers_throwCode(JNIEnv* env, jclass, jstring cls,
                                                            jstring message, jint code,
                                                            jboolean withCode) {
  Utf c(env, cls), m(env, message);
  const int value = code;
  qmjni_ThrowExceptionCode(env, c.chars, m.chars, withCode ? &value : nullptr);
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_Peers_throwStatus(JNIEnv* env, jclass, jint status,
                                                              jstring message) {
  Utf m(env, message);
  if (m.chars == nullptr)
    qmjni_ThrowZoxqmStatus(env, static_cast<zoxqm_status>(status));
  else
    qmjni_ThrowZoxqmStatusEx(env, static_cast<zoxqm_status>(status), m.chars);
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_Peers_throwMemory(JNIEnv* env, jclass,
                                                              jstring message) {
  Utf m(env, message);
  if (m.chars == nullptr)
    qmjni_ThrowMemory(env);
  else
    qmjni_ThrowMemoryEx(env, m.chars);
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_Peers_throwErrorEx(JNIEnv* env, jclass, jstring message,
                                                               jstring extra) {
  Utf m(env, message), x(env, extra);
  qmjni_ThrowErrorEx(env, m.chars, x.chars);
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_Peers_setPtr(JNIEnv* env, jclass, jobject object,
                                                         jlong pointer) {
  (void)qmjni_SetPtr(env, object, reinterpret_cast<void*>(static_cast<intptr_t>(pointer)));
}

JNIEXPORT jlong JNICALL Java_com_zoxco_zoxqm_Peers_getPtr(JNIEnv* env, jclass, jobject object) {
  void* pointer = nullptr;
  (void)qmjni_GetPtr(env, object, &pointer);
  return static_cast<jlong>(reinterpret_cast<intptr_t>(pointer));
}

JNIEXPORT jboolean JNICALL Java_com_zoxco_zoxqm_Peers_checkVersions(JNIEnv* env, jclass, jint major,
                                                                    jint minor, jstring client) {
  Utf c(env, client);
  return qmjni_CheckVersions(env, major, minor, c.chars) == 0;
}

// --- Messages -------------------------------------------------------------------------

// The wire bytes of a message with "n", a text field and `pad` opaque bytes.
static jbyteArray messageWithPad(JNIEnv* env, jint n, jint pad) {
  zoxqmMsg msg = nullptr;
  (void)zoxqmMsg_Create(&msg);
  (void)zoxqmMsg_AddI32Ex(msg, "n", n, 0);
  (void)zoxqmMsg_AddStringEx(msg, "text", "from java", 0);
  if (pad > 0) {
    const std::string padding(static_cast<size_t>(pad), 'x');
    (void)zoxqmMsg_AddOpaqueEx(msg, "pad", padding.data(), static_cast<zoxqm_u32>(pad), 0);
  }
  zoxqm_u32 size = 0;
  const void* bytes = nullptr;
  (void)zoxqmMsg_GetByteSize(msg, &size);
  (void)zoxqmMsg_GetAsBytes(msg, &bytes);
  jbyteArray out =
      qmjni_CharsWithLenToBytes(env, static_cast<const char*>(bytes), static_cast<jsize>(size));
  (void)zoxqmMsg_Destroy(msg);
  return out;
}

JNIEXPORT jbyteArray JNICALL Java_com_zoxco_zoxqm_Peers_messageBytes(JNIEnv* env, jclass, jint n) {
  return messageWithPad(env, n, 0);
}

JNIEXPORT jbyteArray JNICALL Java_com_zoxco_zoxqm_Peers_paddedMessageBytes(JNIEnv* env, jclass,
                                                                           jint n, jint pad) {
  return messageWithPad(env, n, pad);
}

// The wire bytes of the message of every field type (all_types_fixture.hpp)
// with "n" = n as U32: what typed_msg_peer sends and checks.
JNIEXPORT jbyteArray JNICALL Java_com_zoxco_zoxqm_Peers_allTypesBytes(JNIEnv* env, jclass, jint n) {
  zoxqmMsg msg = nullptr;
  jbyteArray out = nullptr;
  zoxqm_u32 size = 0;
  const void* bytes = nullptr;
  if (zoxqmMsg_Create(&msg) == ZOXQM_OK && qmtest::alltypes::addAllForms(msg) == ZOXQM_OK &&
      zoxqmMsg_AddU32Ex(msg, "n", static_cast<zoxqm_u32>(n), 0) == ZOXQM_OK &&
      zoxqmMsg_GetByteSize(msg, &size) == ZOXQM_OK && zoxqmMsg_GetAsBytes(msg, &bytes) == ZOXQM_OK)
    out = qmjni_CharsWithLenToBytes(env, static_cast<const char*>(bytes), static_cast<jsize>(size));
  (void)zoxqmMsg_Destroy(msg);
  return out;
}

// "<n> <differences>" of wire bytes against the message of every field
// type: "<n> " when every field is intact, n -1 without a U32 "n".
JNIEXPORT jstring JNICALL Java_com_zoxco_zoxqm_Peers_checkAllTypes(JNIEnv* env, jclass,
                                                                   jbyteArray bytes) {
  zoxqmMsg msg = fromJava(env, bytes);
  if (msg == nullptr) return env->NewStringUTF("-1 not a message");
  zoxqm_u32 n = 0;
  const long shown = zoxqmMsg_GetU32Ex(msg, "n", &n, 0) == ZOXQM_OK ? static_cast<long>(n) : -1;
  const std::string diff = std::to_string(shown) + " " + qmtest::alltypes::checkAllForms(msg);
  (void)zoxqmMsg_Destroy(msg);
  return env->NewStringUTF(diff.c_str());
}

// "n" of a message's wire bytes (32 or 64 bits); -1 without one.
JNIEXPORT jint JNICALL Java_com_zoxco_zoxqm_Peers_fieldN(JNIEnv* env, jclass, jbyteArray bytes) {
  zoxqmMsg msg = fromJava(env, bytes);
  zoxqm_i32 n = -1;
  if (msg != nullptr) {
    zoxqm_i64 wide = -1;
    if (zoxqmMsg_GetI32Ex(msg, "n", &n, 0) != ZOXQM_OK)
      n = zoxqmMsg_GetI64Ex(msg, "n", &wide, 0) == ZOXQM_OK ? static_cast<zoxqm_i32>(wide) : -1;
    (void)zoxqmMsg_Destroy(msg);
  }
  return n;
}

// An integer field of message bytes (any width), -1 when there is none.
JNIEXPORT jlong JNICALL Java_com_zoxco_zoxqm_Peers_longField(JNIEnv* env, jclass, jbyteArray bytes,
                                                             jstring name) {
  Utf n(env, name);
  zoxqmMsg msg = fromJava(env, bytes);
  zoxqm_i64 value = -1;
  if (msg != nullptr) {
    if (zoxqmMsg_GetI64Ex(msg, n.chars, &value, 0) != ZOXQM_OK) value = -1;
    (void)zoxqmMsg_Destroy(msg);
  }
  return value;
}

// A string field of message bytes, null when there is none.
JNIEXPORT jstring JNICALL Java_com_zoxco_zoxqm_Peers_stringField(JNIEnv* env, jclass,
                                                                 jbyteArray bytes, jstring name) {
  Utf n(env, name);
  zoxqmMsg msg = fromJava(env, bytes);
  if (msg == nullptr) return nullptr;
  const char* value = nullptr;
  jstring out = nullptr;
  if (zoxqmMsg_GetStringEx(msg, n.chars, &value, 0) == ZOXQM_OK && value != nullptr)
    out = env->NewStringUTF(value);
  (void)zoxqmMsg_Destroy(msg);
  return out;
}

// "<sender> <sequence>" of a message carrying these envelope bytes, as a
// certified listener reads them; "- 0" when the message is not certified.
JNIEXPORT jstring JNICALL Java_com_zoxco_zoxqm_Peers_certified(JNIEnv* env, jclass,
                                                               jbyteArray envelope) {
  zoxqmMsg msg = nullptr;
  if (qmjni_BuildMessage(env, &msg, envelope, nullptr, nullptr, nullptr) != QMJNI_OK)
    return nullptr;
  const char* sender = nullptr;
  zoxqm_u64 sequence = 0;
  if (zoxqmMsg_GetCMSender(msg, &sender) != ZOXQM_OK) sender = "-";
  if (zoxqmMsg_GetCMSequence(msg, &sequence) != ZOXQM_OK) sequence = 0;
  const std::string text = std::string(sender) + " " + std::to_string(sequence);
  (void)zoxqmMsg_Destroy(msg);
  return env->NewStringUTF(text.c_str());
}

// The field names of envelope bytes, blank-separated.
JNIEXPORT jstring JNICALL Java_com_zoxco_zoxqm_Peers_fieldNames(JNIEnv* env, jclass,
                                                                jbyteArray bytes) {
  zoxqmMsg msg = fromJava(env, bytes);
  std::string names;
  zoxqm_u32 count = 0;
  if (msg != nullptr && zoxqmMsg_GetNumFields(msg, &count) == ZOXQM_OK) {
    for (zoxqm_u32 i = 0; i < count; ++i) {
      zoxqmMsgField f;
      if (zoxqmMsg_GetFieldByIndex(msg, &f, i) == ZOXQM_OK && f.name != nullptr)
        names += std::string(names.empty() ? "" : " ") + f.name;
    }
  }
  if (msg != nullptr) (void)zoxqmMsg_Destroy(msg);
  return env->NewStringUTF(names.c_str());
}

// A message built from Java's four arrays as a send builds it, turned back
// into the envelope bytes a delivery hands to Java.
JNIEXPORT jbyteArray JNICALL Java_com_zoxco_zoxqm_Peers_envelopeRoundTrip(
    JNIEnv* env, jclass, jbyteArray envelope, jbyteArray bytes, jbyteArray send, jbyteArray reply) {
  zoxqmMsg msg = nullptr;
  if (qmjni_BuildMessage(env, &msg, envelope, bytes, send, reply) != QMJNI_OK) return nullptr;
  jbyteArray out = nullptr;
  (void)qmjni_BuildEnvelopeBytes(env, msg, &out);
  (void)zoxqmMsg_Destroy(msg);
  return out;
}

// The environment of a frame whose library was never initialised (this
// library's own copy of the frame): none, after the fatal line.
JNIEXPORT jboolean JNICALL Java_com_zoxco_zoxqm_Peers_envBeforeInit(JNIEnv*, jclass) {
  return qmjni_GetJNIEnv() != nullptr;
}

// --- C clients inside the JVM (transport 10 or a network one)
// -------------------------------------

JNIEXPORT jint JNICALL Java_com_zoxco_zoxqm_Peers_publish(JNIEnv* env, jclass, jint transport,
                                                          jstring subject, jint from, jint count) {
  Utf s(env, subject);
  zoxqm_status st = ZOXQM_OK;
  for (jint i = 0; st == ZOXQM_OK && i < count; ++i) {
    zoxqmMsg msg = nullptr;
    st = zoxqmMsg_Create(&msg);
    if (st != ZOXQM_OK) break;
    st = zoxqmMsg_SetSendSubject(msg, s.chars);
    if (st == ZOXQM_OK) st = zoxqmMsg_AddI32Ex(msg, "n", from + i, 0);
    if (st == ZOXQM_OK) st = zoxqmTransport_Send(static_cast<zoxqmTransport>(transport), msg);
    (void)zoxqmMsg_Destroy(msg);
  }
  return st;
}

JNIEXPORT jint JNICALL Java_com_zoxco_zoxqm_Peers_listen(JNIEnv* env, jclass, jint transport,
                                                         jint queue, jstring subject) {
  Utf s(env, subject);
  auto l = std::make_unique<CListener>();
  const zoxqm_status st =
      zoxqmEvent_CreateListener(&l->event, static_cast<zoxqmQueue>(queue), onMessage,
                                static_cast<zoxqmTransport>(transport), s.chars, l.get());
  if (st == ZOXQM_OK) {
    std::lock_guard<std::mutex> hold(listenersMu);
    listeners[s.chars] = std::move(l);
  }
  return st;
}

// Messages a C listener has had, and the sum of their "n" in `sum[0]`.
JNIEXPORT jlong JNICALL Java_com_zoxco_zoxqm_Peers_received(JNIEnv* env, jclass, jstring subject,
                                                            jlongArray sum) {
  Utf s(env, subject);
  std::lock_guard<std::mutex> hold(listenersMu);
  auto it = listeners.find(s.chars);
  if (it == listeners.end()) return -1;
  const jlong total = it->second->sum.load();
  if (sum != nullptr) env->SetLongArrayRegion(sum, 0, 1, &total);
  return it->second->count.load();
}

JNIEXPORT jlong JNICALL Java_com_zoxco_zoxqm_Peers_liveMsgRecords(JNIEnv*, jclass) {
  zoxqm_u32 made = 0, free = 0;
  (void)_zoxqmMsg_PoolMemory(&made, &free);
  return static_cast<jlong>(made) - static_cast<jlong>(free);
}

// A library thread dispatching `queue` (calls into Java from it attach it).
JNIEXPORT jint JNICALL Java_com_zoxco_zoxqm_Peers_startDispatcher(JNIEnv*, jclass, jint queue) {
  zoxqmDispatcher d = 0;
  if (zoxqmDispatcher_Create(&d, static_cast<zoxqmDispatchable>(queue)) != ZOXQM_OK) return 0;
  return static_cast<jint>(d);
}

JNIEXPORT jint JNICALL Java_com_zoxco_zoxqm_Peers_stopDispatcher(JNIEnv*, jclass, jint d) {
  return zoxqmDispatcher_Destroy(static_cast<zoxqmDispatcher>(d));
}

// --- A qmd from the build and peer programs --------------------------------------

// The daemon's port, 0 when it did not start. Library clients of this
// process find its local socket.
JNIEXPORT jint JNICALL Java_com_zoxco_zoxqm_Peers_startQmd(JNIEnv* env, jclass, jstring program) {
  Utf p(env, program);
  qmd = std::make_unique<qmtest::QmdDaemon>(qmtest::QmdDaemon::Settings{}, p.chars);
  if (!qmd->start()) return 0;
  qmd->useIpcDirHere();
  return qmd->port();
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_Peers_stopQmd(JNIEnv*, jclass) { qmd.reset(); }

// Moves the library's id sequence forward: the next object made gets
// `last` + 1. Only forward, so no id in use can come again.
JNIEXPORT jboolean JNICALL Java_com_zoxco_zoxqm_Peers_skipIdsTo(JNIEnv*, jclass, jint last) {
  auto& g = __libzoxqmGlobal;
  (void)_zoxqmMutex_Lock(g.key_lock);
  const bool forward = static_cast<zoxqm_u32>(last) > g.key_seq;
  if (forward) g.key_seq = static_cast<zoxqm_u32>(last);
  (void)_zoxqmMutex_Unlock(g.key_lock);
  return forward;
}

JNIEXPORT jint JNICALL Java_com_zoxco_zoxqm_Peers_startQmsd(JNIEnv* env, jclass, jstring program) {
  Utf p(env, program);
  qmsd = std::make_unique<qmtest::QmsdUsers>(p.chars);
  return qmsd->start() ? qmsd->port() : 0;
}

JNIEXPORT jstring JNICALL Java_com_zoxco_zoxqm_Peers_qmsdFile(JNIEnv* env, jclass, jstring name) {
  Utf n(env, name);
  return env->NewStringUTF(qmsd->file(n.chars).c_str());
}

JNIEXPORT jboolean JNICALL Java_com_zoxco_zoxqm_Peers_qmsdLogged(JNIEnv* env, jclass,
                                                                 jstring line) {
  Utf l(env, line);
  return qmsd->waitForLog(l.chars);
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_Peers_stopQmsd(JNIEnv*, jclass) { qmsd.reset(); }

JNIEXPORT jlong JNICALL Java_com_zoxco_zoxqm_Peers_startProbe(JNIEnv* env, jclass, jstring program,
                                                              jstring daemonSpec) {
  Utf p(env, program), d(env, daemonSpec);
  auto* probe = new qmtest::Probe(p.chars, d.chars);
  if (!probe->started()) {
    delete probe;
    return 0;
  }
  return reinterpret_cast<jlong>(probe);
}

JNIEXPORT jboolean JNICALL Java_com_zoxco_zoxqm_Peers_probeCommand(JNIEnv* env, jclass, jlong probe,
                                                                   jstring line) {
  Utf l(env, line);
  return reinterpret_cast<qmtest::Probe*>(probe)->command(l.chars);
}

// The first line starting with `prefix` within `seconds`; "" when none.
JNIEXPORT jstring JNICALL Java_com_zoxco_zoxqm_Peers_probeWaitFor(JNIEnv* env, jclass, jlong probe,
                                                                  jstring prefix, jdouble seconds) {
  Utf p(env, prefix);
  const std::string line = reinterpret_cast<qmtest::Probe*>(probe)->waitFor(p.chars, seconds);
  return env->NewStringUTF(line.c_str());
}

// The first line seen so far that starts with `prefix`, or else the next
// one within `seconds`: the probe prints from its command and dispatcher
// threads, so a line awaited can come before one an earlier wait stopped at.
JNIEXPORT jstring JNICALL Java_com_zoxco_zoxqm_Peers_probeSeenOrWaitFor(JNIEnv* env, jclass,
                                                                        jlong probe, jstring prefix,
                                                                        jdouble seconds) {
  Utf p(env, prefix);
  const std::string line = reinterpret_cast<qmtest::Probe*>(probe)->seenOrWaitFor(p.chars, seconds);
  return env->NewStringUTF(line.c_str());
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_Peers_stopProbe(JNIEnv*, jclass, jlong probe) {
  delete reinterpret_cast<qmtest::Probe*>(probe);
}

}  // extern "C"
