// Natives of fault-tolerance members and monitors. Each carries a global
// reference to its Java object as closure; the destroy's completion
// deletes it once no callback of the member or monitor can still park it.
#include "com_zoxco_zoxqm_ZoxqmFtMember.h"
#include "com_zoxco_zoxqm_ZoxqmFtMonitor.h"
#include "javanew/native_frame.hpp"
#include "zoxqm/ft.h"

namespace {

template <typename Create>
jint createForJava(JNIEnv* env, jobject self, jbyteArray group, jint length, const char* refText,
                   Create create) {
  ZoxqmNativeName name(env, group, length);
  if (!name.ok()) return 0;
  jobject ref = env->NewGlobalRef(self);
  if (ref == nullptr) {
    zoxqmNative_ThrowOutOfMemory(env, refText);
    return 0;
  }
  zoxqmId id = 0;
  zoxqm_status s = create(&id, name.get(), ref);
  if (s != ZOXQM_OK) {
    env->DeleteGlobalRef(ref);
    zoxqmNative_ThrowStatus(env, s);
    return 0;
  }
  zoxqmNative_RememberEvent(id);
  return static_cast<jint>(id);
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_com_zoxco_zoxqm_ZoxqmFtMember_zoxqmftMember_1Create(
    JNIEnv* env, jobject self, jint queue, jint transport, jbyteArray groupName, jint length,
    jint weight, jint activeGoal, jdouble heartbeat, jdouble preparation, jdouble activation) {
  return createForJava(
      env, self, groupName, length, "Cannot allocate memory for Fault Tolerance member reference.",
      [&](zoxqmId* id, const char* group, jobject ref) {
        return zoxqmftMember_Create(
            id, static_cast<zoxqmQueue>(queue), ftMemberCallback,
            static_cast<zoxqmTransport>(transport), group, static_cast<zoxqm_u16>(weight),
            static_cast<zoxqm_u16>(activeGoal), heartbeat, preparation, activation, ref);
      });
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmFtMember_zoxqmftMember_1Destroy(JNIEnv*, jclass,
                                                                                 jint id) {
  auto member = static_cast<zoxqmftMember>(id);
  (void)zoxqmftMember_DestroyEx(
      member, zoxqmNative_ForgetEvent(member) ? zoxqmNative_ReleaseClosure : nullptr);
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmFtMember_zoxqmftMember_1SetWeight(JNIEnv* env,
                                                                                   jclass, jint id,
                                                                                   jint weight) {
  zoxqmNative_ThrowStatus(
      env, zoxqmftMember_SetWeight(static_cast<zoxqmftMember>(id), static_cast<zoxqm_u16>(weight)));
}

JNIEXPORT jint JNICALL Java_com_zoxco_zoxqm_ZoxqmFtMonitor_zoxqmftMonitor_1Create(
    JNIEnv* env, jobject self, jint queue, jint transport, jbyteArray groupName, jint length,
    jdouble lostInterval) {
  return createForJava(env, self, groupName, length,
                       "Cannot allocate memory for Fault Tolerance monitor reference.",
                       [&](zoxqmId* id, const char* group, jobject ref) {
                         return zoxqmftMonitor_Create(
                             id, static_cast<zoxqmQueue>(queue), ftMonitorCallback,
                             static_cast<zoxqmTransport>(transport), group, ref, lostInterval);
                       });
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmFtMonitor_zoxqmftMonitor_1Destroy(JNIEnv*, jclass,
                                                                                   jint id) {
  auto monitor = static_cast<zoxqmftMonitor>(id);
  (void)zoxqmftMonitor_DestroyEx(
      monitor, zoxqmNative_ForgetEvent(monitor) ? zoxqmNative_ReleaseClosure : nullptr);
}

}  // extern "C"
