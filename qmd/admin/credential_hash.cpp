/*
 * Makes and recognises "$6$" crypt texts: hashCredentials draws a random salt, builds a setting
 * from it and passes that to cryptText, which runs the system's crypt_r and turns its failures
 * into an empty text.
 */
#include "qmd/admin/credential_hash.h"

#include <crypt.h>
#include <string.h>

#include <memory>
#include <new>

#include "libqm/platform/sd_rand.h"

bool isCredentialHash(const char* value) {
  return strncmp(value, kCredentialHashPrefix, sizeof kCredentialHashPrefix - 1) == 0;
}

std::string cryptText(const char* text, const char* setting) {
  std::unique_ptr<crypt_data> data(new (std::nothrow) crypt_data);
  if (!data) return std::string();
  memset(data.get(), 0, sizeof *data);
  const char* out = crypt_r(text, setting, data.get());
  // Failures give NULL or a text starting with '*'.
  std::string result = out != nullptr && out[0] != '*' ? out : "";
  // A plain memset just before the delete could be optimised away, leaving traces of the clear
  // text in freed memory.
  explicit_bzero(data.get(), sizeof *data);
  return result;
}

zoxqm_status hashCredentials(const char* clear, std::string* out) {
  static const char kAlphabet[] =
      "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  unsigned char random[kCredentialSaltLength];
  if (_zoxqm_RandomBytes(random, sizeof random) != ZOXQM_OK) return ZOXQM_OS_ERROR;
  // 4 + 16 = 20 bytes: "$6$", the salt and the NUL.
  char setting[sizeof kCredentialHashPrefix + kCredentialSaltLength] = "$6$";
  // 256 is a multiple of 64: every salt character is equally likely.
  for (size_t i = 0; i < kCredentialSaltLength; ++i) setting[3 + i] = kAlphabet[random[i] % 64];
  setting[3 + kCredentialSaltLength] = '\0';
  *out = cryptText(clear, setting);
  return out->empty() ? ZOXQM_NO_MEMORY : ZOXQM_OK;
}
