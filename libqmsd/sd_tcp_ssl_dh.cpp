// What every SSL context of the layer gets: TLS 1.2 at least, forward-secret
// AEAD suites for TLS 1.2 (OpenSSL's defaults for TLS 1.3), and
// Diffie-Hellman groups chosen by OpenSSL to match the certificate's
// strength. The security level in force is never lowered.

#include "libqmsd/sd_tcp_ssl.h"

extern "C" zoxqmSSL_status __zoxqmSSL_applyPolicy(SSL_CTX* ctx) {
  if (ctx == nullptr) return ZOXQMSSL_INVALID_ARG;
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return ZOXQMSSL_INIT_FAILURE;
  if (SSL_CTX_set_cipher_list(ctx, "ECDHE+AESGCM:ECDHE+CHACHA20:DHE+AESGCM") != 1)
    return ZOXQMSSL_INIT_FAILURE;
  if (SSL_CTX_set_dh_auto(ctx, 1) != 1) return ZOXQMSSL_INIT_FAILURE;
  return ZOXQMSSL_OK;
}
