/*
 * Builds a certificate and its key in memory with OpenSSL and hands both back as one PEM text.
 * createSelfSignedCert draws the pass phrase first, generates the key, lets fillCertificate set
 * the fields and sign, then writes the certificate and the encrypted key into one memory BIO. The
 * caller's strings change only after every step has succeeded.
 */
#include "qmd/secure/self_signed_cert.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <string.h>
#include <time.h>

#include <memory>

namespace {

// One deleter for all three handle types: overload resolution picks the matching OpenSSL release
// function, and unique_ptr skips the call for a null pointer.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

bool addName(X509_NAME* name, const char* field, const char* value) {
  return X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char*>(value), -1, -1, 0) == 1;
}

bool addExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  if (ext == nullptr) return false;
  // X509_add_ext stores a copy, so the extension made here is freed whether or not adding it
  // worked.
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

bool fillCertificate(X509* cert, EVP_PKEY* key, const char* commonName) {
  if (X509_set_version(cert, X509_VERSION_3) != 1) return false;
  // The modulo keeps the serial between 0 and 2147483646, which fits a long even where that has 32
  // bits.
  const long serial = static_cast<long>(time(nullptr) % 0x7FFFFFFF);
  if (ASN1_INTEGER_set(X509_get_serialNumber(cert), serial) != 1) return false;
  // Both ends are offsets from the current time, so the validity spans 3651 days: one behind and
  // 3650 ahead.
  if (X509_gmtime_adj(X509_getm_notBefore(cert), -86400) == nullptr) return false;
  if (X509_gmtime_adj(X509_getm_notAfter(cert), kSelfSignedLifetime) == nullptr) return false;
  if (X509_set_pubkey(cert, key) != 1) return false;
  // This pointer belongs to the certificate: entries added through it land in the subject
  // directly, and it must not be freed.
  X509_NAME* name = X509_get_subject_name(cert);
  if (!addName(name, "C", "NA") || !addName(name, "ST", "NA") || !addName(name, "L", "NA") ||
      !addName(name, "O", "Anonymous") || !addName(name, "OU", "Anonymous") ||
      !addName(name, "CN", commonName))
    return false;
  if (X509_set_issuer_name(cert, name) != 1) return false;
  // The certificate is its own issuer; the subject key identifier must be
  // in place before the authority key identifier that refers to it.
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Subject and issuer are the same certificate. Its public key must already be set, because the
  // "hash" key identifier below is computed from it.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  // The chain stops at the first failure. Signing comes last because the signature covers all
  // fields and extensions; X509_sign returns the signature's size, hence the test for more than 0.
  return addExtension(cert, &ctx, NID_netscape_cert_type, "server,sslCA") &&
         addExtension(cert, &ctx, NID_key_usage,
                      "digitalSignature,nonRepudiation,keyAgreement,keyCertSign,"
                      "keyEncipherment") &&
         addExtension(cert, &ctx, NID_ext_key_usage, "serverAuth") &&
         addExtension(cert, &ctx, NID_subject_key_identifier, "hash") &&
         addExtension(cert, &ctx, NID_authority_key_identifier, "keyid,issuer") &&
         addExtension(cert, &ctx, NID_basic_constraints, "CA:TRUE") &&
         X509_sign(cert, key, EVP_sha256()) > 0;
}

}  // namespace

zoxqm_status makeKeyPassPhrase(std::string* passPhrase) {
  unsigned char raw[24];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    ERR_clear_error();
    return ZOXQM_NO_MEMORY;
  }
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * sizeof raw);
  for (unsigned char b : raw) {
    // High half first: byte 0xa7 becomes "a7", so 24 bytes give 48 characters.
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 15]);
  }
  OPENSSL_cleanse(raw, sizeof raw);
  // After the swap, text holds whatever the caller's string held before, and that is what gets
  // wiped.
  passPhrase->swap(text);
  OPENSSL_cleanse(text.data(), text.size());
  return ZOXQM_OK;
}

zoxqm_status createSelfSignedCert(const char* commonName, std::string* pem,
                                  std::string* passPhrase) {
  if (commonName == nullptr || *commonName == '\0' || strlen(commonName) > 64)
    return ZOXQM_INVALID_ARG;
  std::string pass;
  if (makeKeyPassPhrase(&pass) != ZOXQM_OK) return ZOXQM_NO_MEMORY;
  Owned<EVP_PKEY> key(EVP_RSA_gen(2048));  // public exponent 65537
  Owned<X509> cert(X509_new());
  Owned<BIO> out(BIO_new(BIO_s_mem()));
  // Short-circuiting keeps a null handle from reaching the later calls, and puts the certificate
  // ahead of its key in the PEM text.
  bool ok = key != nullptr && cert != nullptr && out != nullptr &&
            fillCertificate(cert.get(), key.get(), commonName) &&
            PEM_write_bio_X509(out.get(), cert.get()) == 1 &&
            PEM_write_bio_PrivateKey(out.get(), key.get(), EVP_aes_256_cbc(),
                                     reinterpret_cast<const unsigned char*>(pass.data()),
                                     static_cast<int>(pass.size()), nullptr, nullptr) == 1;
  char* data = nullptr;
  // data points into the BIO's own memory, so it must be copied before out is destroyed.
  const long length = ok ? BIO_get_mem_data(out.get(), &data) : 0;
  ok = ok && length > 0;
  // Empties this thread's OpenSSL error queue on success too, so that no old entry is taken for
  // the failure of a later call.
  ERR_clear_error();
  if (!ok) {
    OPENSSL_cleanse(pass.data(), pass.size());
    return ZOXQM_NO_MEMORY;
  }
  pem->assign(data, static_cast<size_t>(length));
  pem->push_back('\0');
  passPhrase->swap(pass);
  OPENSSL_cleanse(pass.data(), pass.size());
  return ZOXQM_OK;
}
