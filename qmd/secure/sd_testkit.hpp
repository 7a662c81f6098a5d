// Test helpers of the secure-daemon store: user certificates made in
// memory (no key material in the tree), PKCS#12 bytes, and store records
// written as the administration writes them.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <string>
#include <utility>
#include <vector>

#include "zoxqm/msg.h"

namespace sdtest {

struct Made {
  std::string pem;       // the certificate
  std::string key;       // its private key (PEM)
  std::string p12;       // certificate and key as PKCS#12 (pass phrase below)
  X509* x509 = nullptr;  // owned by the caller (X509_free)
};

inline const char* p12PassPhrase() { return "made-for-this-test"; }

inline std::string bioString(BIO* b) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(n));
}

// A self-signed certificate with common name cn and an RSA key of `bits`
// (an EC P-256 key with bits 0).
inline Made makeCertificate(const std::string& cn, int bits = 0) {
  Made m;
  EVP_PKEY* key = bits > 0 ? EVP_RSA_gen(static_cast<unsigned>(bits)) : EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 4242);
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_sign(x, key, EVP_sha256());
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  m.pem = bioString(b);
  BIO_free(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  m.key = bioString(b);
  BIO_free(b);
  PKCS12* p12 = PKCS12_create(p12PassPhrase(), cn.c_str(), key, x, nullptr, 0, 0, 0, 0, 0);
  unsigned char* der = nullptr;
  const int n = i2d_PKCS12(p12, &der);
  if (n > 0) m.p12.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  PKCS12_free(p12);
  EVP_PKEY_free(key);
  m.x509 = x;
  return m;
}

// A message's bytes, as a store record holds them.
inline std::string recordBytes(zoxqmMsg m) {
  zoxqm_u32 size = 0;
  const void* bytes = nullptr;
  std::string out;
  if (zoxqmMsg_GetByteSize(m, &size) == ZOXQM_OK && zoxqmMsg_GetAsBytes(m, &bytes) == ZOXQM_OK)
    out.assign(static_cast<const char*>(bytes), size);
  zoxqmMsg_Destroy(m);
  return out;
}

// Builds a record from string fields (name, value) in order.
inline std::string stringRecord(const std::vector<std::pair<std::string, std::string>>& fields) {
  zoxqmMsg m = nullptr;
  zoxqmMsg_Create(&m);
  for (const auto& [name, value] : fields) zoxqmMsg_AddStringEx(m, name.c_str(), value.c_str(), 0);
  return recordBytes(m);
}

inline std::string userRecord(const std::string& name, const std::string& password, zoxqm_u32 pwt) {
  zoxqmMsg m = nullptr;
  zoxqmMsg_Create(&m);
  zoxqmMsg_AddStringEx(m, "un", name.c_str(), 0);
  zoxqmMsg_AddStringEx(m, "pw", password.c_str(), 0);
  zoxqmMsg_AddU32Ex(m, "pwt", pwt, 0);
  return recordBytes(m);
}

inline std::string certificateRecord(const std::string& user, zoxqm_u64 id, zoxqm_u32 position,
                                     const std::string& pem) {
  zoxqmMsg m = nullptr;
  zoxqmMsg_Create(&m);
  zoxqmMsg_AddStringEx(m, "un", user.c_str(), 0);
  zoxqmMsg_AddU64Ex(m, "ci", id, 0);
  zoxqmMsg_AddU32Ex(m, "cin", position, 0);
  zoxqmMsg_AddOpaqueEx(m, "pe", pem.data(), static_cast<zoxqm_u32>(pem.size()), 0);
  zoxqmMsg_AddStringEx(m, "p", "", 0);
  zoxqmMsgDateTime now = {};
  zoxqmMsg_GetCurrentTime(&now);
  zoxqmMsg_AddDateTimeEx(m, "ad", &now, 0);
  return recordBytes(m);
}

// A record's message (the caller destroys it); NULL when it does not parse.
inline zoxqmMsg parse(const std::string& bytes) {
  zoxqmMsg m = nullptr;
  if (zoxqmMsg_CreateFromBytes(&m, bytes.data()) != ZOXQM_OK) return nullptr;
  return m;
}

// Every string instance of a field of a record.
inline std::vector<std::string> strings(const std::string& bytes, const char* field) {
  std::vector<std::string> out;
  zoxqmMsg m = parse(bytes);
  if (m == nullptr) return out;
  for (zoxqm_u32 i = 1;; ++i) {
    zoxqmMsgField f;
    if (zoxqmMsg_GetFieldInstance(m, field, &f, i) != ZOXQM_OK) break;
    if (f.type == ZOXQMMSG_TYPE_STRING) out.push_back(f.data.str);
  }
  zoxqmMsg_Destroy(m);
  return out;
}

}  // namespace sdtest
