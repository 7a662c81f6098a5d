/*
 * Checks the length, allocates zeroed memory and copies the Java bytes, leaving flags for the
 * caller to test.
 */
#include "javacommon/java_copy.hpp"

#include <cstdlib>

ZoxqmJavaCopy::ZoxqmJavaCopy(JNIEnv* env, jbyteArray bytes, jint length, bool binary) {
  if (bytes == nullptr) return;
  if (length < 0 || length > env->GetArrayLength(bytes)) {
    badLength_ = true;
    return;
  }
  size_ = static_cast<size_t>(length);
  // At least 1, since calloc of 0 bytes may return NULL.
  capacity_ = binary ? (size_ == 0 ? 1 : size_) : size_ + 1;
  data_ = static_cast<char*>(std::calloc(capacity_, 1));
  if (data_ == nullptr) {
    noMemory_ = true;
    capacity_ = 0;
    return;
  }
  env->GetByteArrayRegion(bytes, 0, length, reinterpret_cast<jbyte*>(data_));
}

ZoxqmJavaCopy::~ZoxqmJavaCopy() { std::free(data_); }
