// The secure-daemon credentials, only in libzoxqmnativesd64. Every text is
// copied into a terminated heap buffer; passwords, pass phrases and key
// bytes are wiped before they are freed and never logged.
#include <initializer_list>

#include "com_zoxco_zoxqm_ZoxqmSdContext.h"
#include "javacommon/java_secret.hpp"
#include "javanew/native_frame.hpp"
#include "zoxqm/secure.h"

namespace {

constexpr const char* kNoMemory = "Cannot allocate memory for service parameter.";

// False, with the exception thrown, when a copy could not be made.
bool usable(JNIEnv* env, const ZoxqmJavaSecret& a, const ZoxqmJavaSecret& b) {
  for (const ZoxqmJavaSecret* s : {&a, &b}) {
    if (s->badLength()) {
      zoxqmNative_ThrowStatus(env, ZOXQM_INVALID_ARG);
      return false;
    }
    if (s->noMemory()) {
      zoxqmNative_ThrowOutOfMemory(env, kNoMemory);
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" {

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmSdContext_zoxqmSecureDaemon_1SetDaemonCert(
    JNIEnv* env, jclass, jbyteArray daemonName, jint nameLength, jbyteArray daemonCert,
    jint certLength) {
  ZoxqmJavaSecret name(env, daemonName, nameLength);
  ZoxqmJavaSecret cert(env, daemonCert, certLength);
  if (usable(env, name, cert))
    zoxqmNative_ThrowStatus(env, zoxqmSecureDaemon_SetDaemonCert(name.get(), cert.get()));
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmSdContext_zoxqmSecureDaemon_1SetUserCertWithKey(
    JNIEnv* env, jclass, jbyteArray certWithKey, jint certLength, jbyteArray password,
    jint passwordLength) {
  ZoxqmJavaSecret cert(env, certWithKey, certLength);
  ZoxqmJavaSecret pass(env, password, passwordLength);
  if (usable(env, cert, pass))
    zoxqmNative_ThrowStatus(env, zoxqmSecureDaemon_SetUserCertWithKey(cert.get(), pass.get()));
}

JNIEXPORT void JNICALL Java_com_zoxco_zoxqm_ZoxqmSdContext_zoxqmSecureDaemon_1SetUserCertWithKeyBin(
    JNIEnv* env, jclass, jbyteArray certWithKey, jint certLength, jbyteArray password,
    jint passwordLength) {
  // The certificate's exact bytes: a length short of the array passes only
  // that many.
  ZoxqmJavaSecret cert(env, certWithKey, certLength, true);
  ZoxqmJavaSecret pass(env, password, passwordLength);
  if (usable(env, cert, pass))
    zoxqmNative_ThrowStatus(env, zoxqmSecureDaemon_SetUserCertWithKeyBin(
                                     cert.get(), static_cast<zoxqm_u32>(cert.size()), pass.get()));
}

JNIEXPORT void JNICALL
Java_com_zoxco_zoxqm_ZoxqmSdContext_zoxqmSecureDaemon_1SetUserNameWithPassword(
    JNIEnv* env, jclass, jbyteArray userName, jint nameLength, jbyteArray password,
    jint passwordLength) {
  ZoxqmJavaSecret user(env, userName, nameLength);
  ZoxqmJavaSecret pass(env, password, passwordLength);
  if (usable(env, user, pass))
    zoxqmNative_ThrowStatus(env, zoxqmSecureDaemon_SetUserNameWithPassword(user.get(), pass.get()));
}

}  // extern "C"
