// Fault-tolerance members and monitors of the older binding: the library's
// callbacks call the Java object's `invoke(int)` with each action or active
// count. The object's `_jniptr` goes back to null when it is destroyed; the
// destroy's completion frees its event data.
#include "com_zoxco_zoxqm_ZoxqmFtMember.h"
#include "com_zoxco_zoxqm_ZoxqmFtMonitor.h"
#include "java/jni_frame.hpp"
#include "zoxqm/ft.h"

extern "C" {

// Creates, adjusts and destroys fault-tolerance members and monitors for their Java objects. A
// create converts the group name, ties new event data to the object, hands that data to the
// library as the closure and lets qmjni_FinishCreate store the id or undo the work and throw the
// status. Later calls get the id back from the object and stop when it is 0, because an exception
// is then already pending.
JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmFtMember_natCreate(
    JNIEnv* env, jobject self, jint transport, jint queue, jbyteArray groupName, jint weight,
    jint activeGoal, jdouble heartbeat, jdouble preparation, jdouble activation) {
  QmjniChars group(env, groupName);
  if (!group.ok()) return;
  qmjniEventData* data = qmjni_NewEventData(env, self);
  if (data == nullptr) return;
  zoxqmftMember member = 0;
  const zoxqm_status s = zoxqmftMember_Create(
      &member, static_cast<zoxqmQueue>(queue), _ftMemberCallback,
      static_cast<zoxqmTransport>(transport), group.get(), static_cast<zoxqm_u16>(weight),
      static_cast<zoxqm_u16>(activeGoal), heartbeat, preparation, activation, data);
  qmjni_FinishCreate(env, self, data, s, member);
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmFtMember_natDestroy(JNIEnv* env, jobject self) {
  // The object's link is cleared before the destroy is requested, because the completion frees the
  // data. A repeated call then finds no event and throws.
  const zoxqm_u32 member = qmjni_TakeEvent(env, self);
  if (member == 0) return;
  (void)qmjni_Failed(env, zoxqmftMember_DestroyEx(member, _destroyFtMember));
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmFtMember_natSetWeight(JNIEnv* env, jobject self,
                                                                       jint weight) {
  const zoxqm_u32 member = qmjni_EventOf(env, self);
  if (member == 0) return;
  (void)qmjni_Failed(env, zoxqmftMember_SetWeight(member, static_cast<zoxqm_u16>(weight)));
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmFtMonitor_natCreate(JNIEnv* env, jobject self,
                                                                     jint transport, jint queue,
                                                                     jbyteArray groupName,
                                                                     jdouble lostInterval) {
  // A null name passes the conversion and reaches the library as null. The converted characters
  // are freed when the native returns, on the early exits too.
  QmjniChars group(env, groupName);
  if (!group.ok()) return;
  qmjniEventData* data = qmjni_NewEventData(env, self);
  if (data == nullptr) return;
  zoxqmftMonitor monitor = 0;
  const zoxqm_status s = zoxqmftMonitor_Create(
      &monitor, static_cast<zoxqmQueue>(queue), _ftMonitorCallback,
      static_cast<zoxqmTransport>(transport), group.get(), data, lostInterval);
  qmjni_FinishCreate(env, self, data, s, monitor);
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmFtMonitor_natDestroy(JNIEnv* env, jobject self) {
  const zoxqm_u32 monitor = qmjni_TakeEvent(env, self);
  if (monitor == 0) return;
  (void)qmjni_Failed(env, zoxqmftMonitor_DestroyEx(monitor, _destroyFtMonitor));
}

}  // extern "C"
