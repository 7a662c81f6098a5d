// Fuzz target of the credential-token reader, as the accepting side meets
// a token: the length byte L, then what the peer sent (possibly fewer than
// L bytes, no NULs, an empty user). The body lies in a buffer of exactly L
// bytes, so a read past the token is a sanitizer report. A token taken as
// credentials has a non-empty user name and both strings inside it.

#include <stdlib.h>
#include <string.h>

#include <cstdint>
#include <string>

#include "libqmsd/sd_token.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t len = data[0];
  if (size - 1 < len) return 0;  // the reader waits for all L bytes
  unsigned char* body = static_cast<unsigned char*>(malloc(len > 0 ? len : 1));
  if (body == nullptr) return 0;
  if (len > 0) memcpy(body, data + 1, len);
  const char* user = nullptr;
  const char* password = nullptr;
  if (zoxqm::ssl::ReadToken(body, len, &user, &password)) {
    const size_t u = strlen(user);
    if (u == 0 || u >= len) abort();
    if (password != user + u + 1) abort();
    if (u + 1 + strlen(password) >= len) abort();
  } else if (user != nullptr || password != nullptr) {
    abort();
  }
  free(body);
  // What the sender builds from two strings of the input, the reader gives
  // back unchanged.
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string name = text.substr(0, text.find('\0'));
  const size_t rest = name.size() + 1 < text.size() ? name.size() + 1 : text.size();
  const std::string secret = text.substr(rest, text.find('\0', rest) - rest);
  unsigned char token[zoxqm::ssl::kMaxToken];
  const size_t n = zoxqm::ssl::BuildToken(name.c_str(), secret.c_str(), token);
  if (name.size() + secret.size() > zoxqm::ssl::kMaxCredential) {
    if (n != 0) abort();
  } else {
    if (n != name.size() + secret.size() + 3 || token[0] != n - 1) abort();
    const bool ok = zoxqm::ssl::ReadToken(token + 1, n - 1, &user, &password);
    if (ok != !name.empty()) abort();
    if (ok && (name != user || secret != password)) abort();
  }
  return 0;
}
