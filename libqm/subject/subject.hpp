// Inline readers of the wire-form subject for C++ code inside the library
// (the subject functions themselves and the subscription tree). They assume
// a well-formed subject; see libqm/subject.h for the layout.
#pragma once

#include <cstring>

#include "libqm/subject/subject.h"

namespace zoxqm::subject {

inline constexpr zoxqm_u32 kHeader = 3;

inline zoxqm_u32 Length(const zoxqm_u8* s) { return (static_cast<zoxqm_u32>(s[0]) << 8) | s[1]; }
inline zoxqm_u32 Count(const zoxqm_u8* s) { return s[2]; }

inline void SetHeader(zoxqm_u8* s, zoxqm_u32 length, zoxqm_u32 count) {
  s[0] = static_cast<zoxqm_u8>(length >> 8);
  s[1] = static_cast<zoxqm_u8>(length);
  s[2] = static_cast<zoxqm_u8>(count);
}

// One token entry: entry[0] is the entry length, the characters follow and
// end in a NUL.
struct Token {
  const zoxqm_u8* entry;

  zoxqm_u32 EntryLength() const { return entry[0]; }
  zoxqm_u32 Chars() const { return entry[0] - 2u; }
  const char* Text() const { return reinterpret_cast<const char*>(entry + 1); }
  // The characters plus their NUL: the key under which the tree hashes it.
  zoxqm_u32 KeyLength() const { return entry[0] - 1u; }
  bool IsStar() const { return entry[0] == 3 && entry[1] == '*'; }
  bool IsGreater() const { return entry[0] == 3 && entry[1] == '>'; }
  bool IsWildcard() const { return entry[0] == 3 && (entry[1] == '*' || entry[1] == '>'); }
  bool SameAs(Token o) const {
    return entry[0] == o.entry[0] && std::memcmp(entry + 1, o.entry + 1, Chars()) == 0;
  }
  Token Next() const { return Token{entry + entry[0]}; }
};

inline Token First(const zoxqm_u8* s) { return Token{s + kHeader}; }

}  // namespace zoxqm::subject
