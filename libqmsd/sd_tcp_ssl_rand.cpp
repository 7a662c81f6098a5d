// Seeding: OpenSSL seeds its generator from the operating system. A
// generator that is still not seeded after a poll fails the registration:
// keys made without entropy are not keys.

#include <openssl/rand.h>

#include "libqm/platform/derror.h"
#include "libqmsd/sd_tcp_ssl.h"

extern "C" zoxqmSSL_status _zoxqmSSL_initialSeed(const void* data, zoxqm_u32 size) {
  const zoxqmSSL_status st = _zoxqmSSL_init();
  if (st != ZOXQMSSL_OK) return st;
  if (data != nullptr && size > 0) RAND_add(data, static_cast<int>(size), 0.0);
  if (RAND_status() == 1) return ZOXQMSSL_OK;
  if (RAND_poll() == 1 && RAND_status() == 1) return ZOXQMSSL_OK;
  _zoxqm_derror("The random number generator cannot be seeded; no secure links can be made.");
  return ZOXQMSSL_INIT_FAILURE;
}
