// Secrets copied from Java (passwords, pass phrases, key bytes): a copy as
// ZoxqmJavaCopy makes it, wiped before it is freed, on every path. Only the
// secure forms of the bindings carry it (it links the crypto library).
#ifndef ZOXQM_JAVACOMMON_JAVA_SECRET_HPP
#define ZOXQM_JAVACOMMON_JAVA_SECRET_HPP

#include "javacommon/java_copy.hpp"

class ZoxqmJavaSecret : public ZoxqmJavaCopy {
 public:
  using ZoxqmJavaCopy::ZoxqmJavaCopy;
  ~ZoxqmJavaSecret();
  ZoxqmJavaSecret(const ZoxqmJavaSecret&) = delete;
  ZoxqmJavaSecret& operator=(const ZoxqmJavaSecret&) = delete;
};

#endif  // ZOXQM_JAVACOMMON_JAVA_SECRET_HPP
