// MD5-crypt on the SSL library's MD5 (EVP interface) and RAND_bytes.
#include "qmd/secure/md5_crypt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <string.h>

#include <memory>

namespace {

constexpr char kMagic[] = "$1$";
constexpr size_t kMagicLength = 3;
constexpr size_t kMaxSaltLength = 8;
constexpr int kRounds = 1000;

struct MdDeleter {
  void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// One MD5 context reused for every digest of a hash.
class Md5 {
 public:
  Md5() : md_(EVP_MD_fetch(nullptr, "MD5", nullptr)), ctx_(EVP_MD_CTX_new()) {
    ok_ = md_ != nullptr && ctx_ != nullptr;
  }
  // Each call after a failure does nothing, so a chain checks once at its end.
  void start() { ok_ = ok_ && EVP_DigestInit_ex2(ctx_.get(), md_.get(), nullptr) == 1; }
  void add(const void* bytes, size_t count) {
    ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), bytes, count) == 1;
  }
  void finish(unsigned char digest[16]) {
    unsigned int length = 0;
    ok_ = ok_ && EVP_DigestFinal_ex(ctx_.get(), digest, &length) == 1 && length == 16;
  }
  bool ok() const { return ok_; }

 private:
  std::unique_ptr<EVP_MD, MdDeleter> md_;
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx_;
  bool ok_;
};

// Appends the low 6-bit groups of v, lowest first, as n alphabet characters.
char* encode(char* p, unsigned long v, int n) {
  for (; n > 0; --n, v >>= 6) *p++ = kMd5CryptAlphabet[v & 0x3f];
  return p;
}

}  // namespace

char* md5Crypt(const char* password, const char* salt, char* out, size_t size) {
  if (password == nullptr || salt == nullptr || out == nullptr) return nullptr;
  if (strncmp(salt, kMagic, kMagicLength) == 0) salt += kMagicLength;
  size_t saltLength = 0;
  while (saltLength < kMaxSaltLength && salt[saltLength] != '\0' && salt[saltLength] != '$')
    ++saltLength;
  if (size < kMagicLength + saltLength + 1 + 22 + 1) return nullptr;
  const size_t length = strlen(password);

  Md5 md5;
  unsigned char d[16];
  // The alternate digest: password, salt, password.
  md5.start();
  md5.add(password, length);
  md5.add(salt, saltLength);
  md5.add(password, length);
  md5.finish(d);

  md5.start();
  md5.add(password, length);
  md5.add(kMagic, kMagicLength);
  md5.add(salt, saltLength);
  for (size_t left = length; left > 0; left -= left > 16 ? 16 : left)
    md5.add(d, left > 16 ? 16 : left);
  // The bits of the length, lowest first: a set bit adds a zero byte, a
  // clear one the password's first character.
  memset(d, 0, sizeof d);
  for (size_t bits = length; bits != 0; bits >>= 1)
    md5.add((bits & 1) != 0 ? static_cast<const void*>(d) : password, 1);
  md5.finish(d);

  for (int i = 0; i < kRounds; ++i) {
    md5.start();
    if ((i & 1) != 0)
      md5.add(password, length);
    else
      md5.add(d, 16);
    if (i % 3 != 0) md5.add(salt, saltLength);
    if (i % 7 != 0) md5.add(password, length);
    if ((i & 1) != 0)
      md5.add(d, 16);
    else
      md5.add(password, length);
    md5.finish(d);
  }
  if (!md5.ok()) {
    OPENSSL_cleanse(d, sizeof d);
    return nullptr;
  }

  char* p = out;
  memcpy(p, kMagic, kMagicLength);
  p += kMagicLength;
  memcpy(p, salt, saltLength);
  p += saltLength;
  *p++ = '$';
  // Three bytes make four characters; the first byte is the most significant.
  static constexpr int kGroups[5][3] = {{0, 6, 12}, {1, 7, 13}, {2, 8, 14}, {3, 9, 15}, {4, 10, 5}};
  for (const auto& g : kGroups)
    p = encode(p,
               static_cast<unsigned long>(d[g[0]]) << 16 |
                   static_cast<unsigned long>(d[g[1]]) << 8 | d[g[2]],
               4);
  p = encode(p, d[11], 2);
  *p = '\0';
  OPENSSL_cleanse(d, sizeof d);
  return out;
}

zoxqm_status makeSalt(const char* salt, const char* password, char* out, size_t size) {
  if (password == nullptr || out == nullptr) return ZOXQM_INVALID_ARG;
  char fresh[kMaxSaltLength + 1];
  if (salt == nullptr || salt[0] == '\0') {
    unsigned char random[kMaxSaltLength];
    if (RAND_bytes(random, sizeof random) != 1) return ZOXQM_OS_ERROR;
    // 256 is a multiple of 64: every character is equally likely.
    for (size_t i = 0; i < kMaxSaltLength; ++i) fresh[i] = kMd5CryptAlphabet[random[i] & 0x3f];
    fresh[kMaxSaltLength] = '\0';
    salt = fresh;
  }
  char work[300];
  if (md5Crypt(password, salt, work, sizeof work) == nullptr) return ZOXQM_OS_ERROR;
  const size_t length = strlen(work);
  if (length + 1 > size) return ZOXQM_INSUFFICIENT_BUFFER;
  memcpy(out, work, length + 1);
  return ZOXQM_OK;
}

bool md5CryptMatches(const char* password, const char* stored) {
  if (stored == nullptr) return false;
  char hash[kMd5CryptMaxSize];
  if (makeSalt(stored, password, hash, sizeof hash) != ZOXQM_OK) return false;
  // Only the length, which every hash of one salt shares, decides early.
  const size_t length = strlen(hash);
  const bool match = strlen(stored) == length && CRYPTO_memcmp(hash, stored, length) == 0;
  OPENSSL_cleanse(hash, sizeof hash);
  return match;
}
