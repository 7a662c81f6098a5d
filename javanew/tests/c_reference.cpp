// Test-only natives: the fixture message of every field type built with
// the C calls, and the same fields read back with them, so the Java tests
// compare the binding with the library byte for byte in both directions.
#include <jni.h>

#include <memory>

#include "all_types_fixture.hpp"
#include "com_zoxco_zoxqm_CReference.h"
#include "libqm/msg/msg.h"
#include "qmsd_users.hpp"
#include "zoxqm/event.h"
#include "zoxqm/msg.h"
#include "zoxqm/transport.h"

using qmtest::alltypes::addAllForms;
using qmtest::alltypes::checkAllForms;

namespace {

// A C listener of the tests on the process transport: counts messages,
// those that differ from the fixture, and those whose "n" is not the next.
struct CListener {
  zoxqm_u32 received = 0, bad = 0, outOfOrder = 0;
  zoxqmEvent event = 0;
};

void onCMessage(zoxqmEvent, zoxqmMsg m, void* closure) {
  auto* l = static_cast<CListener*>(closure);
  zoxqm_u32 n = 0;
  ++l->received;
  if (!checkAllForms(m).empty()) ++l->bad;
  if (zoxqmMsg_GetU32Ex(m, "n", &n, 0) != ZOXQM_OK || n != l->received) ++l->outOfOrder;
}

}  // namespace

extern "C" {

JNIEXPORT jbyteArray JNICALL Java_com_zoxco_zoxqm_CReference_buildAllTypes(JNIEnv* env, jclass) {
  zoxqmMsg m = nullptr;
  if (zoxqmMsg_Create(&m) != ZOXQM_OK) return nullptr;
  zoxqm_status s = addAllForms(m);
  jbyteArray out = nullptr;
  zoxqm_u32 size = 0;
  const void* bytes = nullptr;
  if (s == ZOXQM_OK && zoxqmMsg_GetByteSize(m, &size) == ZOXQM_OK &&
      zoxqmMsg_GetAsBytes(m, &bytes) == ZOXQM_OK) {
    out = env->NewByteArray(static_cast<jsize>(size));
    if (out != nullptr)
      env->SetByteArrayRegion(out, 0, static_cast<jsize>(size), static_cast<const jbyte*>(bytes));
  }
  (void)zoxqmMsg_Destroy(m);
  return out;
}

JNIEXPORT jstring JNICALL Java_com_zoxco_zoxqm_CReference_checkAllTypes(JNIEnv* env, jclass,
                                                                        jlong h) {
  std::string err = checkAllForms(reinterpret_cast<zoxqmMsg>(static_cast<intptr_t>(h)));
  return err.empty() ? nullptr : env->NewStringUTF(err.c_str());
}

JNIEXPORT jlong JNICALL Java_com_zoxco_zoxqm_CReference_liveMsgRecords(JNIEnv*, jclass) {
  zoxqm_u32 made = 0, free = 0;
  (void)_zoxqmMsg_PoolMemory(&made, &free);
  return static_cast<jlong>(made) - static_cast<jlong>(free);
}

JNIEXPORT jlong JNICALL Java_com_zoxco_zoxqm_CReference_cListen(JNIEnv* env, jclass, jint queue,
                                                                jint transport, jstring subject) {
  const char* s = env->GetStringUTFChars(subject, nullptr);
  if (s == nullptr) return 0;
  auto* l = new CListener;
  zoxqm_status st = zoxqmEvent_CreateListener(&l->event, static_cast<zoxqmQueue>(queue), onCMessage,
                                              static_cast<zoxqmTransport>(transport), s, l);
  env->ReleaseStringUTFChars(subject, s);
  if (st != ZOXQM_OK) {
    delete l;
    return 0;
  }
  return static_cast<jlong>(reinterpret_cast<intptr_t>(l));
}

// "<received> <bad> <out of order>", and the listener ended.
JNIEXPORT jstring JNICALL Java_com_zoxco_zoxqm_CReference_cListenEnd(JNIEnv* env, jclass,
                                                                     jlong handle) {
  auto* l = reinterpret_cast<CListener*>(static_cast<intptr_t>(handle));
  (void)zoxqmEvent_Destroy(l->event);
  char text[64];
  std::snprintf(text, sizeof text, "%u %u %u", l->received, l->bad, l->outOfOrder);
  delete l;
  return env->NewStringUTF(text);
}

JNIEXPORT jint JNICALL Java_com_zoxco_zoxqm_CReference_cReceived(JNIEnv*, jclass, jlong handle) {
  return static_cast<jint>(reinterpret_cast<CListener*>(static_cast<intptr_t>(handle))->received);
}

// Sends `count` fixture messages numbered from 1 in "n"; the first failing
// status, or 0.
JNIEXPORT jint JNICALL Java_com_zoxco_zoxqm_CReference_cSend(JNIEnv* env, jclass, jint transport,
                                                             jstring subject, jint count) {
  const char* s = env->GetStringUTFChars(subject, nullptr);
  if (s == nullptr) return ZOXQM_NO_MEMORY;
  zoxqm_status st = ZOXQM_OK;
  for (jint n = 1; n <= count && st == ZOXQM_OK; ++n) {
    zoxqmMsg m = nullptr;
    st = zoxqmMsg_Create(&m);
    if (st != ZOXQM_OK) break;
    st = addAllForms(m);
    if (st == ZOXQM_OK) st = zoxqmMsg_AddU32Ex(m, "n", static_cast<zoxqm_u32>(n), 0);
    if (st == ZOXQM_OK) st = zoxqmMsg_SetSendSubject(m, s);
    if (st == ZOXQM_OK) st = zoxqmTransport_Send(static_cast<zoxqmTransport>(transport), m);
    (void)zoxqmMsg_Destroy(m);
  }
  env->ReleaseStringUTFChars(subject, s);
  return static_cast<jint>(st);
}

// A qmsd with the users alice (password) and carol (certificate) for the
// credential natives' log-ins.
namespace {
std::unique_ptr<qmtest::QmsdUsers> qmsd;
}

JNIEXPORT jint JNICALL Java_com_zoxco_zoxqm_CReference_startQmsd(JNIEnv* env, jclass,
                                                                 jstring program) {
  const char* p = env->GetStringUTFChars(program, nullptr);
  qmsd = std::make_unique<qmtest::QmsdUsers>(p);
  env->ReleaseStringUTFChars(program, p);
  return qmsd->start() ? qmsd->port() : 0;
}

JNIEXPORT jstring JNICALL Java_com_zoxco_zoxqm_CReference_qmsdFile(JNIEnv* env, jclass,
                                                                   jstring name) {
  const char* n = env->GetStringUTFChars(name, nullptr);
  const std::string path = qmsd->file(n);
  env->ReleaseStringUTFChars(name, n);
  return env->NewStringUTF(path.c_str());
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_CReference_stopQmsd(JNIEnv*, jclass) { qmsd.reset(); }

}  // extern "C"
