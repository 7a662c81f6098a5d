// A byte[] and a length from Java copied for a C call: a zeroed heap buffer
// of length + 1 (a terminated text) or of exactly length bytes (`binary`).
// A null array stays NULL. A length outside the array is `badLength()`; a
// failed allocation `noMemory()`. Nothing is thrown: each binding reports
// in its own way.
#ifndef ZOXQM_JAVACOMMON_JAVA_COPY_HPP
#define ZOXQM_JAVACOMMON_JAVA_COPY_HPP

#include <jni.h>

#include <cstddef>

class ZoxqmJavaCopy {
 public:
  ZoxqmJavaCopy(JNIEnv* env, jbyteArray bytes, jint length, bool binary = false);
  ~ZoxqmJavaCopy();
  ZoxqmJavaCopy(const ZoxqmJavaCopy&) = delete;
  ZoxqmJavaCopy& operator=(const ZoxqmJavaCopy&) = delete;

  const char* get() const { return data_; }
  size_t size() const { return size_; }
  bool badLength() const { return badLength_; }
  bool noMemory() const { return noMemory_; }

 protected:
  char* data_ = nullptr;
  size_t size_ = 0;      // the bytes copied
  size_t capacity_ = 0;  // the bytes allocated

 private:
  bool badLength_ = false;
  bool noMemory_ = false;
};

#endif  // ZOXQM_JAVACOMMON_JAVA_COPY_HPP
