#include "javacommon/java_secret.hpp"

#include <openssl/crypto.h>

#include <cstdlib>

ZoxqmJavaSecret::ZoxqmJavaSecret(JNIEnv* env, jbyteArray bytes, jint length, bool binary) {
  if (bytes == nullptr) return;
  if (length < 0 || length > env->GetArrayLength(bytes)) {
    badLength_ = true;
    return;
  }
  size_ = static_cast<size_t>(length);
  capacity_ = binary ? (size_ == 0 ? 1 : size_) : size_ + 1;
  data_ = static_cast<char*>(std::calloc(capacity_, 1));
  if (data_ == nullptr) {
    noMemory_ = true;
    capacity_ = 0;
    return;
  }
  env->GetByteArrayRegion(bytes, 0, length, reinterpret_cast<jbyte*>(data_));
}

ZoxqmJavaSecret::~ZoxqmJavaSecret() {
  if (data_ == nullptr) return;
  OPENSSL_cleanse(data_, capacity_);
  std::free(data_);
}
