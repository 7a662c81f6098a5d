// Natives of fault-tolerance members and monitors. Each carries a global
// reference to its Java object as closure; the destroy's completion
// deletes it once no callback of the member or monitor can still park it.
#include "com_zoxco_zoxqm_ZoxqmFtMember.h"
#include "com_zoxco_zoxqm_ZoxqmFtMonitor.h"
#include "javanew/native_frame.hpp"
#include "zoxqm/ft.h"

extern "C" {

// Creates and destroys fault-tolerance members and monitors for Java objects and changes a
// member's weight. Creation converts the group name first, then lets zoxqmNative_CreateForJava
// make the reference that the library gets as closure. Destruction asks zoxqmNative_ForgetEvent
// whether that reference is still to be released and picks the completion accordingly.
JNIEXPORT jint JNICALL Java_com_zoxco_zoxqm_ZoxqmFtMember_zoxqmftMember_1Create(
    JNIEnv* env, jobject self, jint queue, jint transport, jbyteArray groupName, jint length,
    jint weight, jint activeGoal, jdouble heartbeat, jdouble preparation, jdouble activation) {
  ZoxqmNativeName group(env, groupName, length);
  if (!group.ok()) return 0;
  // The group name is held by reference in the lambda and must outlive the call. The weight and
  // active goal keep only their low 16 bits, so 3 stays 3 but 65537 arrives as 1.
  return zoxqmNative_CreateForJava(
      env, self, "Cannot allocate memory for Fault Tolerance member reference.",
      [&](zoxqmId* id, jobject ref) {
        return zoxqmftMember_Create(
            id, static_cast<zoxqmQueue>(queue), ftMemberCallback,
            static_cast<zoxqmTransport>(transport), group.get(), static_cast<zoxqm_u16>(weight),
            static_cast<zoxqm_u16>(activeGoal), heartbeat, preparation, activation, ref);
      });
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmFtMember_zoxqmftMember_1Destroy(JNIEnv*, jclass,
                                                                                 jint id) {
  // ForgetEvent is evaluated as an argument, hence before the destroy starts. If it finds no entry
  // the completion is null, so a second destroy of the same id releases nothing twice.
  auto member = static_cast<zoxqmftMember>(id);
  (void)zoxqmftMember_DestroyEx(
      member, zoxqmNative_ForgetEvent(member) ? zoxqmNative_ReleaseClosure : nullptr);
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmFtMember_zoxqmftMember_1SetWeight(JNIEnv* env,
                                                                                   jclass, jint id,
                                                                                   jint weight) {
  // Narrowed to 16 bits just as in Create; a refusal by the library is thrown.
  zoxqmNative_ThrowStatus(
      env, zoxqmftMember_SetWeight(static_cast<zoxqmftMember>(id), static_cast<zoxqm_u16>(weight)));
}

JNIEXPORT jint JNICALL Java_com_zoxco_zoxqm_ZoxqmFtMonitor_zoxqmftMonitor_1Create(
    JNIEnv* env, jobject self, jint queue, jint transport, jbyteArray groupName, jint length,
    jdouble lostInterval) {
  ZoxqmNativeName group(env, groupName, length);
  if (!group.ok()) return 0;
  // The closure comes before the lost interval here, while the member's create takes it last.
  return zoxqmNative_CreateForJava(
      env, self, "Cannot allocate memory for Fault Tolerance monitor reference.",
      [&](zoxqmId* id, jobject ref) {
        return zoxqmftMonitor_Create(id, static_cast<zoxqmQueue>(queue), ftMonitorCallback,
                                     static_cast<zoxqmTransport>(transport), group.get(), ref,
                                     lostInterval);
      });
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmFtMonitor_zoxqmftMonitor_1Destroy(JNIEnv*, jclass,
                                                                                   jint id) {
  // Follows the member's destroy: the completion is chosen before the monitor goes, and the status
  // is dropped, so Java sees no exception.
  auto monitor = static_cast<zoxqmftMonitor>(id);
  (void)zoxqmftMonitor_DestroyEx(
      monitor, zoxqmNative_ForgetEvent(monitor) ? zoxqmNative_ReleaseClosure : nullptr);
}

}  // extern "C"
