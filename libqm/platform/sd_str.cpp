// Bounded string functions.

#include "libqm/platform/sd_str.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

// Formats, copies, appends and joins C strings without writing past the given size. The variadic
// formatter goes through the va_list one and the two-part join through the three-part one, so the
// limits and the allocation are each handled in one place.
extern "C" int _zoxqm_vsnprintf(char* buf, size_t count, const char* fmt, va_list ap) {
  if (count == 0) return -1;
  if (count > static_cast<size_t>(INT_MAX)) count = INT_MAX;
  const int full = vsnprintf(buf, count, fmt, ap);
  if (full < 0) return full;
  const int room = static_cast<int>(count) - 1;
  // vsnprintf returns the uncut length: for "abcdef" and count 4, full is 6 and room 3, so 3 is
  // returned.
  return full < room ? full : room;
}

extern "C" int _zoxqm_snprintf(char* buf, size_t count, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int n = _zoxqm_vsnprintf(buf, count, fmt, ap);
  va_end(ap);
  return n;
}

extern "C" char* _zoxqm_strncpy(char* dest, const char* src, size_t len) {
  if (len == 0) return dest;
  size_t i = 0;
  for (; i < len - 1 && src[i] != '\0'; ++i) dest[i] = src[i];
  // The loop stops with i at most len - 1, so at least the terminator is written here.
  memset(dest + i, 0, len - i);
  return dest;
}

extern "C" char* _zoxqm_strcat(char* dest, const char* src, size_t len) {
  const size_t used = strnlen(dest, len);
  // Also catches len 0, before len - 1 below could wrap around.
  if (used >= len) return dest;
  size_t i = 0;
  for (; used + i < len - 1 && src[i] != '\0'; ++i) dest[used + i] = src[i];
  dest[used + i] = '\0';
  return dest;
}

extern "C" char* _zoxqm_astrcat3(const char* a, const char* b, const char* c) {
  const char* parts[3] = {a ? a : "", b ? b : "", c ? c : ""};
  size_t lens[3];
  // Starts at 1 for the terminator: "a", null and "c" need 3 bytes.
  size_t total = 1;
  for (int i = 0; i < 3; ++i) total += lens[i] = strlen(parts[i]);
  char* out = static_cast<char*>(malloc(total));
  if (out == nullptr) return nullptr;
  char* p = out;
  for (int i = 0; i < 3; ++i) {
    memcpy(p, parts[i], lens[i]);
    p += lens[i];
  }
  *p = '\0';
  return out;
}

extern "C" char* _zoxqm_astrcat(const char* a, const char* b) {
  return _zoxqm_astrcat3(a, b, nullptr);
}

extern "C" int _zoxqm_strcasecmp(const char* s1, const char* s2) { return strcasecmp(s1, s2); }
