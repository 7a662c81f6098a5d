// Secrets copied from Java (passwords, pass phrases, key bytes): a heap
// copy that is wiped before it is freed, on every path. Only the secure
// forms of the bindings carry it (it links the crypto library).
#ifndef ZOXQM_JAVACOMMON_JAVA_SECRET_HPP
#define ZOXQM_JAVACOMMON_JAVA_SECRET_HPP

#include <jni.h>

#include <cstddef>

// A byte[] with its length copied into a zeroed heap buffer of length + 1
// (a terminated text) or of exactly length bytes (`binary`). A null array
// stays NULL. A length outside the array is `badLength()`; a failed
// allocation is `noMemory()`. Nothing is thrown: each binding reports in
// its own way.
class ZoxqmJavaSecret {
 public:
  ZoxqmJavaSecret(JNIEnv* env, jbyteArray bytes, jint length, bool binary = false);
  ~ZoxqmJavaSecret();
  ZoxqmJavaSecret(const ZoxqmJavaSecret&) = delete;
  ZoxqmJavaSecret& operator=(const ZoxqmJavaSecret&) = delete;

  const char* get() const { return data_; }
  size_t size() const { return size_; }
  bool badLength() const { return badLength_; }
  bool noMemory() const { return noMemory_; }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;      // the bytes copied
  size_t capacity_ = 0;  // the bytes to wipe
  bool badLength_ = false;
  bool noMemory_ = false;
};

#endif  // ZOXQM_JAVACOMMON_JAVA_SECRET_HPP
