// Wire-form subjects: parsing, editing, ordering, containment and
// intersection over caller-owned buffers.
//
// Design: the form is self-describing (a length word, a count byte and
// length-prefixed, NUL-terminated token entries), so every function walks the
// entries once and copies whole entries with memcpy/memmove; nothing here
// allocates or locks. Writers cap their output at 255 bytes and 126 tokens
// even when the caller's buffer is larger, so a form built here always passes
// the validator and always fits the tree's per-token bookkeeping.

#include "libqm/subject/subject.h"

#include <algorithm>
#include <cstring>

#include "libqm/subject/subject.hpp"

using zoxqm::subject::Count;
using zoxqm::subject::First;
using zoxqm::subject::kHeader;
using zoxqm::subject::Length;
using zoxqm::subject::SetHeader;
using zoxqm::subject::Token;

namespace {

constexpr zoxqm_i64 kMaxLength = ZOXQM_SUBJECT_MAX_LENGTH;
constexpr zoxqm_u32 kMaxTokens = ZOXQM_SUBJECT_MAX_TOKENS;

// A well-formed header of a subject that a writer may extend.
bool HeaderUsable(const zoxqm_u8* s) {
  const zoxqm_u32 len = Length(s);
  return len >= kHeader && len <= kMaxLength && Count(s) <= kMaxTokens;
}

// Token tokenNum (from 1) of s, or nullptr.
const zoxqm_u8* TokenEntry(const zoxqm_u8* s, zoxqm_i32 tokenNum) {
  if (tokenNum < 1 || static_cast<zoxqm_u32>(tokenNum) > Count(s)) return nullptr;
  Token t = First(s);
  for (zoxqm_i32 i = 1; i < tokenNum; ++i) t = t.Next();
  return t.entry;
}

// Bytes of s from token entry t to the end of the form.
zoxqm_u32 TailBytes(const zoxqm_u8* s, Token t) {
  return static_cast<zoxqm_u32>(s + Length(s) - t.entry);
}

}  // namespace

extern "C" {

zoxqm_i32 _zoxqmSubject_Create(_zoxqmSubject buffer, zoxqm_i32 size) {
  if (buffer == nullptr || size < static_cast<zoxqm_i32>(kHeader)) return -1;
  SetHeader(buffer, kHeader, 0);
  return kHeader;
}

zoxqm_i32 _zoxqmSubject_InitFromString(_zoxqmSubject buffer, zoxqm_i32 size,
                                       const char* subjString) {
  if (buffer == nullptr || subjString == nullptr || size < 0) return -1;
  // A result longer than 255 bytes is refused before it is written, whatever
  // room the caller has.
  const zoxqm_i64 limit = std::min<zoxqm_i64>(size, kMaxLength);
  zoxqm_i64 off = kHeader;
  zoxqm_u32 count = 0;
  bool afterGreater = false;
  const char* p = subjString;
  for (;;) {
    // Scan at most one character past the longest token allowed.
    zoxqm_i64 n = 0;
    while (n <= ZOXQM_SUBJECT_MAX_TOKEN_CHARS && p[n] != '\0' && p[n] != '.') ++n;
    if (n < 1 || n > ZOXQM_SUBJECT_MAX_TOKEN_CHARS) return -1;
    if (afterGreater) return -1;
    if (off + n + 2 > limit) return -1;
    buffer[off] = static_cast<zoxqm_u8>(n + 2);
    std::memcpy(buffer + off + 1, p, static_cast<size_t>(n));
    buffer[off + 1 + n] = 0;
    afterGreater = (n == 1 && p[0] == '>');
    off += n + 2;
    ++count;
    if (p[n] == '\0') break;
    p += n + 1;
  }
  SetHeader(buffer, static_cast<zoxqm_u32>(off), count);
  return static_cast<zoxqm_i32>(off);
}

zoxqm_i32 _zoxqmSubject_AppendToken(_zoxqmSubject buffer, zoxqm_i32 size, const char* token,
                                    zoxqm_i32 tokenLength) {
  if (buffer == nullptr || token == nullptr || tokenLength < 0) return -1;
  if (!HeaderUsable(buffer)) return -1;
  const zoxqm_u32 len = Length(buffer);
  const zoxqm_u32 count = Count(buffer);
  const zoxqm_i64 newLen = static_cast<zoxqm_i64>(len) + tokenLength + 2;
  if (newLen >= size || newLen > kMaxLength || count + 1 > kMaxTokens) return -1;
  buffer[len] = static_cast<zoxqm_u8>(tokenLength + 2);
  std::memcpy(buffer + len + 1, token, static_cast<size_t>(tokenLength));
  buffer[len + 1 + tokenLength] = 0;
  SetHeader(buffer, static_cast<zoxqm_u32>(newLen), count + 1);
  return static_cast<zoxqm_i32>(newLen);
}

zoxqm_i32 _zoxqmSubject_AddToken(_zoxqmSubject buffer, zoxqm_i32 size, const char* token) {
  if (token == nullptr) return -1;
  // Anything longer than a whole subject fails anyway; don't let the length
  // wrap when it is converted.
  const size_t n = strnlen(token, kMaxLength + 1);
  return _zoxqmSubject_AppendToken(buffer, size, token, static_cast<zoxqm_i32>(n));
}

zoxqm_i32 _zoxqmSubject_CopyTokens(_zoxqmSubject buffer, zoxqm_i32 size, const zoxqm_u8* subj,
                                   zoxqm_i32 first, zoxqm_i32 last) {
  if (buffer == nullptr || subj == nullptr || first < 1) return -1;
  // Taken before appending: buffer may be subj itself.
  const zoxqm_i32 count = static_cast<zoxqm_i32>(Count(subj));
  if (first > count || first > last) return 0;
  const zoxqm_u8* entry = TokenEntry(subj, first);
  zoxqm_i32 result = 0;
  for (zoxqm_i32 i = first; i <= last && i <= count; ++i) {
    const Token t{entry};
    entry = t.Next().entry;
    result = _zoxqmSubject_AddToken(buffer, size, t.Text());
    if (result < 0) break;
  }
  return result;
}

const char* _zoxqmSubject_FindToken(const zoxqm_u8* buffer, zoxqm_i32 tokenNum) {
  if (buffer == nullptr) return nullptr;
  const zoxqm_u8* e = TokenEntry(buffer, tokenNum);
  return e == nullptr ? nullptr : Token{e}.Text();
}

zoxqm_i32 _zoxqmSubject_RemoveLastToken(_zoxqmSubject buffer) {
  if (buffer == nullptr) return -1;
  const zoxqm_u32 count = Count(buffer);
  if (count == 0) return -1;
  const Token last{TokenEntry(buffer, static_cast<zoxqm_i32>(count))};
  const zoxqm_u32 newLen = Length(buffer) - last.EntryLength();
  SetHeader(buffer, newLen, count - 1);
  return static_cast<zoxqm_i32>(newLen);
}

char* _zoxqmSubject_ToString(char* outString, zoxqm_i32 size, const zoxqm_u8* buffer) {
  if (outString == nullptr || buffer == nullptr) return nullptr;
  if (size < 0 || static_cast<zoxqm_u32>(size) < Length(buffer)) return nullptr;
  char* out = outString;
  Token t = First(buffer);
  for (zoxqm_u32 i = 0, n = Count(buffer); i < n; ++i, t = t.Next()) {
    if (i > 0) *out++ = '.';
    std::memcpy(out, t.Text(), t.Chars());
    out += t.Chars();
  }
  *out = '\0';
  return outString;
}

zoxqm_i32 _zoxqmSubjectString_Len(const char* subjStr) {
  if (subjStr == nullptr) return -1;
  zoxqm_i64 n = 1;
  for (const char* p = subjStr; *p != '\0'; ++p) n += (*p == '.') ? 2 : 1;
  return static_cast<zoxqm_i32>(std::min<zoxqm_i64>(n, INT32_MAX));
}

zoxqm_bool _zoxqmSubject_HasWildCards(const zoxqm_u8* subj) {
  if (subj == nullptr) return ZOXQM_FALSE;
  Token t = First(subj);
  for (zoxqm_u32 i = 0, n = Count(subj); i < n; ++i, t = t.Next()) {
    if (t.IsWildcard()) return ZOXQM_TRUE;
  }
  return ZOXQM_FALSE;
}

zoxqm_bool _zoxqmSubject_AddPrefix(_zoxqmSubject newSubj, zoxqm_i32 size, const zoxqm_u8* subj,
                                   const zoxqm_u8* prefix) {
  if (newSubj == nullptr || subj == nullptr || prefix == nullptr) return ZOXQM_FALSE;
  const zoxqm_u32 plen = Length(prefix) - kHeader;
  const zoxqm_u32 slen = Length(subj) - kHeader;
  const zoxqm_u32 newLen = plen + slen + kHeader;
  const zoxqm_u32 newCount = Count(prefix) + Count(subj);
  if (size < 0 || static_cast<zoxqm_u32>(size) < newLen) return ZOXQM_FALSE;
  if (newLen > kMaxLength || newCount > kMaxTokens) return ZOXQM_FALSE;
  // Subject first: when newSubj is prefix, the prefix entries stay in place;
  // when newSubj is subj, memmove shifts them up before the prefix lands.
  std::memmove(newSubj + kHeader + plen, subj + kHeader, slen);
  std::memmove(newSubj + kHeader, prefix + kHeader, plen);
  SetHeader(newSubj, newLen, newCount);
  return ZOXQM_TRUE;
}

zoxqm_bool _zoxqmSubject_StripPrefix(_zoxqmSubject newSubj, zoxqm_i32 size, const zoxqm_u8* subj,
                                     const zoxqm_u8* prefix) {
  if (newSubj == nullptr || subj == nullptr || prefix == nullptr) return ZOXQM_FALSE;
  const zoxqm_u32 plen = Length(prefix);
  const zoxqm_u32 slen = Length(subj);
  if (plen < kHeader || plen >= slen || Count(prefix) > Count(subj)) return ZOXQM_FALSE;
  if (std::memcmp(prefix + kHeader, subj + kHeader, plen - kHeader) != 0) return ZOXQM_FALSE;
  const zoxqm_u32 newLen = slen - plen + kHeader;
  if (size < 0 || static_cast<zoxqm_u32>(size) < newLen) return ZOXQM_FALSE;
  const zoxqm_u32 newCount = Count(subj) - Count(prefix);
  std::memmove(newSubj + kHeader, subj + plen, slen - plen);
  SetHeader(newSubj, newLen, newCount);
  return ZOXQM_TRUE;
}

zoxqm_i32 _zoxqmSubject_Compare(const zoxqm_u8* subj1, const zoxqm_u8* subj2) {
  const zoxqm_u32 l1 = Length(subj1);
  const zoxqm_u32 l2 = Length(subj2);
  if (l1 != l2) return l1 < l2 ? -1 : 1;
  if (l1 <= 2) return 0;
  const int c = std::memcmp(subj1 + 2, subj2 + 2, l1 - 2);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

zoxqm_i32 _zoxqmSubject_IsContainedBy(const zoxqm_u8* subj1, const zoxqm_u8* subj2) {
  if (subj1 == nullptr || subj2 == nullptr) return 0;
  const zoxqm_u32 c1 = Count(subj1);
  const zoxqm_u32 c2 = Count(subj2);
  if (c1 == 0 || c2 == 0 || c1 < c2) return 0;
  Token t1 = First(subj1);
  Token t2 = First(subj2);
  for (zoxqm_u32 i = 0; i < c1; ++i, t1 = t1.Next(), t2 = t2.Next()) {
    if (i >= c2) return 0;
    if (t2.IsGreater()) return 1;
    if (t2.IsStar()) {
      if (t1.IsGreater()) return 0;
    } else if (!t1.SameAs(t2)) {
      return 0;  // a wildcard in subj1 never equals a literal
    }
  }
  return c1 == c2 ? 1 : 0;
}

zoxqm_i32 _zoxqmSubject_Intersection(const zoxqm_u8* subj0, const zoxqm_u8* subj1, zoxqm_u8* buf,
                                     zoxqm_i32 size) {
  if (subj0 == nullptr || subj1 == nullptr || buf == nullptr || size < 0) return 0;
  const zoxqm_u32 c0 = Count(subj0);
  const zoxqm_u32 c1 = Count(subj1);
  if (c0 == 0 || c1 == 0) return 0;
  // Literals from both sides can make the result longer than either input.
  const zoxqm_u32 limit = static_cast<zoxqm_u32>(std::min<zoxqm_i64>(size, kMaxLength));
  zoxqm_u32 off = kHeader;
  auto copy = [&](const zoxqm_u8* from, zoxqm_u32 n) {
    if (off + n > limit) return false;
    std::memcpy(buf + off, from, n);
    off += n;
    return true;
  };
  Token t0 = First(subj0);
  Token t1 = First(subj1);
  for (zoxqm_u32 i = 0; i < c0 && i < c1; ++i, t0 = t0.Next(), t1 = t1.Next()) {
    if (t0.IsGreater()) {  // first, so two '>' give subj1's tail
      if (!copy(t1.entry, TailBytes(subj1, t1))) return 0;
      SetHeader(buf, off, c1);
      return 1;
    }
    if (t1.IsGreater()) {
      if (!copy(t0.entry, TailBytes(subj0, t0))) return 0;
      SetHeader(buf, off, c0);
      return 1;
    }
    Token pick = t0;
    if (t0.IsStar()) {
      pick = t1;
    } else if (!t1.IsStar() && !t0.SameAs(t1)) {
      return 0;
    }
    if (!copy(pick.entry, pick.EntryLength())) return 0;
  }
  if (c0 != c1) return 0;
  SetHeader(buf, off, c0);
  return 1;
}

zoxqm_bool _zoxqmSubject_IsValidSubject(const zoxqm_u8* subj) {
  if (subj == nullptr) return ZOXQM_FALSE;
  const zoxqm_u32 len = Length(subj);
  if (len < kHeader || len > kMaxLength) return ZOXQM_FALSE;
  const zoxqm_u32 count = Count(subj);
  zoxqm_u32 off = kHeader;
  zoxqm_u32 n = 0;
  while (off < len) {
    if (n == count) return ZOXQM_FALSE;  // more entries than counted
    const zoxqm_u32 e = subj[off];
    if (e < 2 || off + e > len) return ZOXQM_FALSE;
    if (subj[off + e - 1] != 0) return ZOXQM_FALSE;
    off += e;
    ++n;
  }
  return n == count ? ZOXQM_TRUE : ZOXQM_FALSE;
}

zoxqm_bool _zoxqmSubject_IsValidSubjectField(const zoxqm_u8* field) {
  if (field == nullptr || field[0] != ZOXQM_SUBJECT_FIELD_MARKER) return ZOXQM_FALSE;
  return _zoxqmSubject_IsValidSubject(field + 1);
}

}  // extern "C"
