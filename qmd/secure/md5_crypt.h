// Password hashes of the secure daemons: MD5-crypt, the published "$1$"
// scheme (an MD5 chain of 1000 rounds over the password and a salt of up to
// 8 characters), built on the SSL library's MD5 and random generator.
//
// A stored hash reads "$1$", the salt, "$" and 22 characters of the salt
// alphabet. Checking a password hashes it with the stored hash as the salt
// and compares the result with the stored text (md5CryptMatches).
//
// The calls keep no state and take no lock; any thread may call them. None
// of them logs, and none keeps a copy of a password.
#pragma once

#include <stddef.h>

#include "libqm/platform/qm_attr.h"
#include "zoxqm/status.h"

// The 64 characters of salts and hashes, in the order of their 6-bit values.
inline constexpr char kMd5CryptAlphabet[] =
    "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
// "$1$", 8 salt characters, "$", 22 hash characters and the NUL.
inline constexpr size_t kMd5CryptMaxSize = 35;

// Writes the MD5-crypt hash of password with salt into out (size bytes) and
// returns out. The salt may start with "$1$", which is skipped; it ends at
// its first '$', at its end or after 8 characters, so a whole stored hash
// serves as a salt. Any other character is taken as it is (an empty salt
// too), as other implementations of the scheme do. nullptr, with out
// untouched, without a password, salt or out, when the hash and its NUL do
// not fit in size, or when the SSL library's digest fails.
char* md5Crypt(const char* password, const char* salt, char* out, size_t size);

// Hashes password into out (size bytes). With a salt (a stored hash or a
// bare salt, as md5Crypt takes it) the hash is made with it; with none (or
// an empty one) with a new salt of 8 characters from the SSL library's
// random generator. ZOXQM_INVALID_ARG without a password or out,
// ZOXQM_INSUFFICIENT_BUFFER when the hash and its NUL do not fit in size,
// ZOXQM_OS_ERROR when the random generator or the digest fails (never a
// predictable salt). Out is untouched on failure.
ZOXQM_NODISCARD zoxqm_status makeSalt(const char* salt, const char* password, char* out,
                                      size_t size);

// True when password hashes to the stored hash (with the stored hash as its
// salt). The texts are compared in constant time; a missing argument or a
// failed digest is false.
bool md5CryptMatches(const char* password, const char* stored);
