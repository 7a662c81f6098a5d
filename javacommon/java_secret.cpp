/*
 * Wipes the whole allocation before the base class frees it.
 */
#include "javacommon/java_secret.hpp"

#include <openssl/crypto.h>

ZoxqmJavaSecret::~ZoxqmJavaSecret() {
  if (data_ != nullptr) OPENSSL_cleanse(data_, capacity_);
}
