// The credential token: a length byte L, then the user name, a NUL, the
// password and a NUL (L = user + password + 2, at most 254).
#pragma once

#include <stddef.h>
#include <string.h>

namespace zoxqm::ssl {

constexpr size_t kMaxCredential = 252;  // user + password
constexpr size_t kMaxToken = kMaxCredential + 3;

// Writes the token of user and password (NULL: empty) into out (kMaxToken
// bytes); its size, or 0 when the two do not fit.
inline size_t BuildToken(const char* user, const char* password, unsigned char* out) {
  const size_t u = user != nullptr ? strlen(user) : 0;
  const size_t p = password != nullptr ? strlen(password) : 0;
  if (u > kMaxCredential || p > kMaxCredential - u) return 0;
  out[0] = static_cast<unsigned char>(u + p + 2);
  if (u > 0) memcpy(out + 1, user, u);
  out[1 + u] = 0;
  if (p > 0) memcpy(out + 2 + u, password, p);
  out[2 + u + p] = 0;
  return u + p + 3;
}

// Reads the L bytes that follow a token's length byte: the user name is
// the first NUL-terminated string inside them, the password the one after
// it. False (no credentials) for an empty user name or a string without its
// NUL inside the L bytes.
inline bool ReadToken(const unsigned char* body, size_t len, const char** user,
                      const char** password) {
  if (body == nullptr || len == 0) return false;
  const void* end = memchr(body, 0, len);
  if (end == nullptr || end == body) return false;
  const size_t u = static_cast<size_t>(static_cast<const unsigned char*>(end) - body);
  if (memchr(body + u + 1, 0, len - u - 1) == nullptr) return false;
  *user = reinterpret_cast<const char*>(body);
  *password = reinterpret_cast<const char*>(body + u + 1);
  return true;
}

}  // namespace zoxqm::ssl
