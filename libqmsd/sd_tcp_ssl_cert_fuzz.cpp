// Fuzz target of the credential reader: any bytes as PEM-like text, DER or
// PKCS#12-like data, with and without a pass phrase. Only the statuses of
// the reader may come out (never a crash or a leak), and a certificate and
// key only together with OK.

#include <stdlib.h>

#include <cstdint>
#include <initializer_list>

#include "libqmsd/sd_tcp_ssl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 65536) return 0;
  static SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  for (const char* pass : {static_cast<const char*>(nullptr), "pw"}) {
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    const zoxqmSSL_status st =
        _zoxqmSSL_extractCertAndKey(ctx, data, static_cast<zoxqm_u32>(size), pass, &cert, &key);
    if (st < ZOXQMSSL_OK || st > ZOXQMSSL_CERT_KEY_MISMATCH) abort();
    if ((st == ZOXQMSSL_OK) != (cert != nullptr && key != nullptr)) abort();
    X509_free(cert);
    EVP_PKEY_free(key);
    SSL_CTX_clear_extra_chain_certs(ctx);
  }
  return 0;
}
