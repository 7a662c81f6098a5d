/*
 * Parses the first certificate in a PEM text into an X509 object and serialises only that object,
 * so the output cannot carry over other blocks or stray text.
 */
#include "qmd/router/peer_certificate_text.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace {

X509* firstCertificate(const std::string& text) {
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (bio == nullptr) return nullptr;
  // Blocks of other types, such as a key placed before the certificate, are skipped.
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  // A failed parse leaves entries in OpenSSL's error queue, where a later call's error check could
  // pick them up.
  if (x == nullptr) ERR_clear_error();
  return x;
}

}  // namespace

bool peerCertificateOnly(const std::string& text, std::string* pem) {
  X509* x = firstCertificate(text);
  if (x == nullptr) return false;
  BIO* out = BIO_new(BIO_s_mem());
  bool ok = out != nullptr && PEM_write_bio_X509(out, x) == 1;
  if (ok) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(out, &data);
    ok = n > 0 && data != nullptr;
    // The bytes belong to the BIO, so they are copied before it is freed.
    if (ok) pem->assign(data, static_cast<size_t>(n));
  }
  if (out != nullptr) BIO_free(out);
  X509_free(x);
  return ok;
}

bool peerCertificateDer(const std::string& text, std::string* der) {
  X509* x = firstCertificate(text);
  if (x == nullptr) return false;
  unsigned char* bytes = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, hence the OPENSSL_free below.
  const int n = i2d_X509(x, &bytes);
  X509_free(x);
  if (n <= 0 || bytes == nullptr) return false;
  der->assign(reinterpret_cast<const char*>(bytes), static_cast<size_t>(n));
  OPENSSL_free(bytes);
  return true;
}
