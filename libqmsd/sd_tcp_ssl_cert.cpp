// Reading a credential certificate and its private key: PEM text (the
// certificate, its key, possibly encrypted, and further chain
// certificates) or PKCS#12 bytes. The pass phrase only ever reaches
// OpenSSL's decoders.

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <string.h>

#include "libqmsd/sd_tcp_ssl.h"

namespace {

// OpenSSL calls this for an encrypted PEM key; u is the phrase and must not be null, which
// _zoxqmSSL_extractCertAndKey ensures. A phrase longer than the buffer is refused with -1 instead
// of being cut short. The result is the length, without a terminator.
int passphrase(char* buf, int size, int /*rwflag*/, void* u) {
  const char* p = static_cast<const char*>(u);
  const size_t n = strlen(p);
  if (size <= 0 || n > static_cast<size_t>(size)) return -1;
  memcpy(buf, p, n);
  return static_cast<int>(n);
}

// Wraps the caller's bytes without copying them, so they must outlive the BIO. Size 0 becomes -1,
// which makes OpenSSL measure the text with strlen. The cast cannot overflow because the entry
// point refuses sizes above 0x7fffffff.
BIO* memoryOf(const void* data, zoxqm_u32 size) {
  return BIO_new_mem_buf(data, size == 0 ? -1 : static_cast<int>(size));
}

// PEM: the first certificate, the key, the other certificates as chain.
zoxqmSSL_status readPem(SSL_CTX* ctx, const void* data, zoxqm_u32 size, const char* passwd,
                        X509** cert, EVP_PKEY** key, bool* isPem) {
  *isPem = false;
  BIO* b = memoryOf(data, size);
  if (b == nullptr) return ZOXQMSSL_NO_MEMORY;
  // Failure here leaves *isPem false, which sends the caller on to readPkcs12. Once one
  // certificate has been read, later errors are final.
  X509* first = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  if (first == nullptr) {
    BIO_free(b);
    return ZOXQMSSL_BAD_CERT_FILE;
  }
  *isPem = true;
  zoxqmSSL_status st = ZOXQMSSL_OK;
  for (;;) {  // the rest: chain certificates
    X509* extra = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    if (extra == nullptr) break;
    // On success the context owns extra, so only a rejected certificate is freed here.
    if (SSL_CTX_add_extra_chain_cert(ctx, extra) != 1) {
      X509_free(extra);
      st = ZOXQMSSL_NO_MEMORY;
      break;
    }
  }
  BIO_free(b);
  ERR_clear_error();  // the end of the certificates is an "error"
  EVP_PKEY* k = nullptr;
  if (st == ZOXQMSSL_OK) {
    // The key may stand anywhere in the text.
    b = memoryOf(data, size);
    if (b == nullptr) {
      st = ZOXQMSSL_NO_MEMORY;
    } else {
      k = PEM_read_bio_PrivateKey(b, nullptr, passphrase, const_cast<char*>(passwd));
      BIO_free(b);
      if (k == nullptr) st = ZOXQMSSL_BAD_CERT_FILE;
    }
  }
  if (st != ZOXQMSSL_OK) {
    // The key is still null on every path that gets here, so only the certificate needs freeing.
    X509_free(first);
    return st;
  }
  *cert = first;
  *key = k;
  return ZOXQMSSL_OK;
}

zoxqmSSL_status readPkcs12(SSL_CTX* ctx, const void* data, zoxqm_u32 size, const char* passwd,
                           X509** cert, EVP_PKEY** key) {
  if (size == 0) return ZOXQMSSL_BAD_CERT_FILE;  // binary data has a size
  BIO* b = memoryOf(data, size);
  if (b == nullptr) return ZOXQMSSL_NO_MEMORY;
  PKCS12* p12 = d2i_PKCS12_bio(b, nullptr);
  BIO_free(b);
  if (p12 == nullptr) return ZOXQMSSL_BAD_CERT_FILE;
  STACK_OF(X509)* cas = nullptr;
  const int ok = PKCS12_parse(p12, passwd, key, cert, &cas);
  PKCS12_free(p12);
  // A container that parses but lacks the certificate or the key is refused too, and whichever
  // half was found is freed.
  if (ok != 1 || *cert == nullptr || *key == nullptr) {
    X509_free(*cert);
    EVP_PKEY_free(*key);
    *cert = nullptr;
    *key = nullptr;
    sk_X509_pop_free(cas, X509_free);
    return ZOXQMSSL_BAD_CERT_FILE;
  }
  zoxqmSSL_status st = ZOXQMSSL_OK;
  // Taking from the front keeps the chain in its stored order. After the first failed add, the
  // remaining certificates are just freed; cert and key stay set for the caller to release.
  while (cas != nullptr && sk_X509_num(cas) > 0) {
    X509* ca = sk_X509_shift(cas);
    if (st == ZOXQMSSL_OK && SSL_CTX_add_extra_chain_cert(ctx, ca) == 1) continue;
    X509_free(ca);
    st = ZOXQMSSL_NO_MEMORY;
  }
  sk_X509_free(cas);
  return st;
}

}  // namespace

extern "C" zoxqmSSL_status _zoxqmSSL_extractCertAndKey(SSL_CTX* ctx, const void* cert_data,
                                                       zoxqm_u32 cert_data_size, const char* passwd,
                                                       X509** cert, EVP_PKEY** key) {
  if (cert != nullptr) *cert = nullptr;
  if (key != nullptr) *key = nullptr;
  if (cert_data == nullptr) return ZOXQMSSL_INVALID_ARG;
  if (cert_data_size > 0x7fffffffu) return ZOXQMSSL_INVALID_ARG;
  if (passwd == nullptr) passwd = "";
  SSL_CTX* own = nullptr;
  if (ctx == nullptr) {
    // own stays null when the caller passed a context, so the final SSL_CTX_free releases only a
    // temporary one.
    own = ctx = SSL_CTX_new(TLS_method());
    if (ctx == nullptr) {
      ERR_clear_error();
      return ZOXQMSSL_NO_MEMORY;
    }
  }
  X509* c = nullptr;
  EVP_PKEY* k = nullptr;
  bool isPem = false;
  zoxqmSSL_status st = readPem(ctx, cert_data, cert_data_size, passwd, &c, &k, &isPem);
  if (!isPem) st = readPkcs12(ctx, cert_data, cert_data_size, passwd, &c, &k);
  if (st == ZOXQMSSL_OK) {
    // The pair is tried on a throwaway SSL object, which applies the context's settings without
    // installing the pair in the context. Comparing the key with the certificate before loading it
    // lets a mismatch report its own status.
    SSL* ssl = SSL_new(ctx);
    if (ssl == nullptr)
      st = ZOXQMSSL_NO_MEMORY;
    else if (SSL_use_certificate(ssl, c) != 1)
      st = ZOXQMSSL_INVALID_CERT;
    else if (X509_check_private_key(c, k) != 1)
      st = ZOXQMSSL_CERT_KEY_MISMATCH;
    else if (SSL_use_PrivateKey(ssl, k) != 1)
      st = ZOXQMSSL_INVALID_KEY;
    else if (SSL_check_private_key(ssl) != 1)
      st = ZOXQMSSL_CERT_KEY_MISMATCH;
    SSL_free(ssl);
  }
  ERR_clear_error();  // never logged: decoder errors may quote the input
  if (st == ZOXQMSSL_OK && cert != nullptr) {
    *cert = c;
    // Clearing the local hands ownership to the caller. If only the certificate was wanted, k is
    // still set and is freed below.
    c = nullptr;
  }
  if (st == ZOXQMSSL_OK && key != nullptr) {
    *key = k;
    k = nullptr;
  }
  X509_free(c);
  EVP_PKEY_free(k);
  SSL_CTX_free(own);
  return st;
}
