// Salted SHA-512 crypt texts of administrators' credentials ("$6$" and a
// 16-character salt, made by the system's crypt library), shared by the
// daemons' administrator table and the cache's administrator record.
// Nothing here logs; callers keep credential texts out of their logs.
#pragma once

#include <stddef.h>

#include <string>

#include "libqm/platform/qm_attr.h"
#include "zoxqm/status.h"

inline constexpr char kCredentialHashPrefix[] = "$6$";
inline constexpr size_t kCredentialSaltLength = 16;

// True for a text that is already a crypt text of this form.
bool isCredentialHash(const char* value);
// The crypt text of `text` with `setting` (a "$6$" hash or a fresh salt);
// empty when the library refuses it or memory is short.
std::string cryptText(const char* text, const char* setting);
// A new salted hash of a clear text: ZOXQM_OS_ERROR when no random salt,
// ZOXQM_NO_MEMORY when no memory.
ZOXQM_NODISCARD zoxqm_status hashCredentials(const char* clear, std::string* out);
