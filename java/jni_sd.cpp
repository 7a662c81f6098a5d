// The secure-daemon credentials of the older binding, only in
// libzoxqmjsd64. Each array is copied whole; passwords, pass phrases and
// key bytes are wiped before they are freed and never logged.
#include "com_zoxco_zoxqm_ZoxqmSdContext.h"
#include "java/jni_frame.hpp"
#include "javacommon/java_secret.hpp"
#include "zoxqm/secure.h"

namespace {

// A null array counts as empty, because GetArrayLength must not be called with null. The null
// itself is still handed to ZoxqmJavaSecret along with the length 0.
jint lengthOf(JNIEnv* env, jbyteArray bytes) {
  return bytes != nullptr ? env->GetArrayLength(bytes) : 0;
}

// False, with "Out of memory" thrown, when a copy could not be made.
bool usable(JNIEnv* env, const ZoxqmJavaSecret& a, const ZoxqmJavaSecret& b) {
  // Both copies are checked before the library sees either, so a credential is not set with only
  // one half present.
  if (!a.noMemory() && !b.noMemory()) return true;
  qmjni_ThrowMemory(env);
  return false;
}

}  // namespace

extern "C" {

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmSdContext_natSetDaemonCert(JNIEnv* env, jclass,
                                                                            jbyteArray daemonName,
                                                                            jbyteArray daemonCert) {
  // The copies are locals and so outlive the library call below and are destroyed on every way
  // out, the out-of-memory one included.
  ZoxqmJavaSecret name(env, daemonName, lengthOf(env, daemonName));
  ZoxqmJavaSecret cert(env, daemonCert, lengthOf(env, daemonCert));
  if (usable(env, name, cert))
    (void)qmjni_Failed(env, zoxqmSecureDaemon_SetDaemonCert(name.get(), cert.get()));
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmSdContext_natSetUserCertWithKey(
    JNIEnv* env, jclass, jbyteArray certWithKey, jbyteArray password) {
  ZoxqmJavaSecret cert(env, certWithKey, lengthOf(env, certWithKey));
  ZoxqmJavaSecret pass(env, password, lengthOf(env, password));
  // The library gets the certificate as text, with no length, so its end must show in the text
  // itself. Binary certificates go through natSetUserCertWithKeyBin.
  if (usable(env, cert, pass))
    (void)qmjni_Failed(env, zoxqmSecureDaemon_SetUserCertWithKey(cert.get(), pass.get()));
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmSdContext_natSetUserCertWithKeyBin(
    JNIEnv* env, jclass, jbyteArray certWithKey, jbyteArray password) {
  // Only this copy is made with the extra `true`, and its size goes to the library: binary data
  // can hold zero bytes, so no terminator could mark its end. The password remains text.
  ZoxqmJavaSecret cert(env, certWithKey, lengthOf(env, certWithKey), true);
  ZoxqmJavaSecret pass(env, password, lengthOf(env, password));
  if (usable(env, cert, pass))
    (void)qmjni_Failed(env, zoxqmSecureDaemon_SetUserCertWithKeyBin(
                                cert.get(), static_cast<zoxqm_u32>(cert.size()), pass.get()));
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmSdContext_natSetUserNameWithPassword(
    JNIEnv* env, jclass, jbyteArray userName, jbyteArray password) {
  // The user name gets the same handling as the password, so it too is held in a copy that is
  // wiped.
  ZoxqmJavaSecret user(env, userName, lengthOf(env, userName));
  ZoxqmJavaSecret pass(env, password, lengthOf(env, password));
  if (usable(env, user, pass))
    (void)qmjni_Failed(env, zoxqmSecureDaemon_SetUserNameWithPassword(user.get(), pass.get()));
}

}  // extern "C"
