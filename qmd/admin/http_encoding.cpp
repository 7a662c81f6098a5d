/*
 * Converts text for web pages and requests: HTML escaping, URL encoding and decoding, and Base64.
 * HTML escaping takes two passes over the same byte classification, one to measure and one to
 * write, so a caller can allocate or open a gap of exactly the right size in between. The other
 * functions store as they read, into a new block sized for the longest possible result, a caller's
 * buffer whose room is checked first, or the input itself. Nothing is kept between calls.
 */
#include "qmd/admin/http_encoding.h"

#include <stdlib.h>
#include <string.h>

namespace {

bool isAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes the escaping may change; every other byte is copied as it is,
// a run of them at a time.
bool htmlSpecial(unsigned char c, bool dollar) {
  // Must cover every character that htmlEntity replaces: one missing here would be swept up by
  // safeRun and copied unescaped. A blank counts in all modes, even when it is kept in the end.
  return c == '"' || c == '&' || c == '\'' || c == '<' || c == '>' || c == ' ' ||
         (dollar && c == '$');
}

// An empty text and nullptr mean different things to the callers: "" drops the byte and adds 0 to
// the length, nullptr keeps the byte and adds 1.
const char* htmlEntity(char c, int blankMode, bool dollar) {
  switch (c) {
    case '"':
      return "&quot;";
    case '&':
      return "&amp;";
    case '\'':
      return "&#39;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '$':
      return dollar ? "&#36;" : nullptr;
    case ' ':
      if (blankMode == kHtmlBlankKeep) return nullptr;
      if (blankMode == kHtmlBlankEntity) return "&#32;";
      if (blankMode == kHtmlBlankNbsp) return "&nbsp;";
      return "";
    default:
      return nullptr;
  }
}

// The length of the safe run at p (up to the next special byte or the NUL).
size_t safeRun(const char* p, bool dollar) {
  const char* q = p;
  while (*q != '\0' && !htmlSpecial(static_cast<unsigned char>(*q), dollar)) ++q;
  return static_cast<size_t>(q - p);
}

char* htmlEscape(const char* text, int blankMode, bool dollar) {
  if (text == nullptr) return nullptr;
  // Both passes need the same mode and dollar flag, or the block would not fit what is written.
  // The added byte is for the NUL, which httpHtmlEscapeInto leaves out.
  const size_t length = httpHtmlEscapedLength(text, blankMode, dollar);
  char* out = static_cast<char*>(malloc(length + 1));
  if (out == nullptr) return nullptr;
  httpHtmlEscapeInto(out, text, blankMode, dollar);
  out[length] = '\0';
  return out;
}

}  // namespace

size_t httpHtmlEscapedLength(const char* text, int blankMode, bool dollar) {
  size_t length = 0;
  for (const char* p = text;;) {
    const size_t run = safeRun(p, dollar);
    length += run;
    p += run;
    if (*p == '\0') return length;
    const char* e = htmlEntity(*p++, blankMode, dollar);
    length += e != nullptr ? strlen(e) : 1;
  }
}

// Walks the text just as httpHtmlEscapedLength does, so a change to one belongs in both. No bound
// is checked, and out must not overlap text.
size_t httpHtmlEscapeInto(char* out, const char* text, int blankMode, bool dollar) {
  char* w = out;
  for (const char* p = text;;) {
    const size_t run = safeRun(p, dollar);
    memcpy(w, p, run);
    w += run;
    p += run;
    if (*p == '\0') return static_cast<size_t>(w - out);
    const char* e = htmlEntity(*p, blankMode, dollar);
    if (e == nullptr) {
      *w++ = *p;
    } else {
      const size_t n = strlen(e);
      memcpy(w, e, n);
      w += n;
    }
    ++p;
  }
}

char* httpHtmlEscape(const char* text, int blankMode) { return htmlEscape(text, blankMode, false); }

char* httpHtmlEscapeForPage(const char* text, int blankMode) {
  return htmlEscape(text, blankMode, true);
}

char* httpUrlEncode(const char* text) {
  if (text == nullptr) return nullptr;
  static const char kHex[] = "0123456789ABCDEF";
  const size_t length = strlen(text);
  // At worst each byte becomes three, "%XX", so the loop needs no check of its own.
  char* out = static_cast<char*>(malloc(3 * length + 1));
  if (out == nullptr) return nullptr;
  char* w = out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    if (isAlnum(*p) || *p == '-' || *p == '.' || *p == '_') {
      *w++ = static_cast<char>(*p);
    } else {
      *w++ = '%';
      *w++ = kHex[*p >> 4];
      *w++ = kHex[*p & 15];
    }
  }
  *w = '\0';
  return out;
}

zoxqm_status httpUrlEncodeTo(const char* text, char* buffer, size_t size) {
  if (text == nullptr || buffer == nullptr || size == 0) return ZOXQM_INVALID_ARG;
  static const char kHex[] = "0123456789abcdef";
  size_t w = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    const bool keep = isAlnum(*p) || *p == '*' || *p == '-' || *p == '.' || *p == '_';
    const size_t need = (keep || *p == ' ') ? 1 : 3;
    // Counts this byte's output and the NUL before storing: for "ab/" in 5 bytes, w is 2 at the
    // '/', and 2 + 3 + 1 = 6 does not fit. The buffer then holds "ab" without a NUL.
    if (w + need + 1 > size) return ZOXQM_NO_MEMORY;
    if (*p == ' ') {
      buffer[w++] = '+';
    } else if (keep) {
      buffer[w++] = static_cast<char>(*p);
    } else {
      buffer[w++] = '%';
      buffer[w++] = kHex[*p >> 4];
      buffer[w++] = kHex[*p & 15];
    }
  }
  buffer[w] = '\0';
  return ZOXQM_OK;
}

char* httpUrlDecode(const char* text) {
  if (text == nullptr) return nullptr;
  const size_t length = strlen(text);
  char* out = static_cast<char*>(malloc(length + 1));
  if (out == nullptr) return nullptr;
  char* w = out;
  for (size_t i = 0; i < length; ++i) {
    const char c = text[i];
    if (c == '+') {
      *w++ = ' ';
    } else if (c == '%' && i + 2 < length) {
      const int high = hexValue(static_cast<unsigned char>(text[i + 1]));
      const int low = hexValue(static_cast<unsigned char>(text[i + 2]));
      *w++ = static_cast<char>((high < 0 ? 0 : high) * 16 + (low < 0 ? 0 : low));
      i += 2;
    } else {
      *w++ = c;
    }
  }
  *w = '\0';
  return out;
}

zoxqm_status httpUrlDecodeTo(const char* text, char* buffer, size_t size) {
  if (text == nullptr || buffer == nullptr || size == 0) return ZOXQM_INVALID_ARG;
  size_t w = 0;
  for (const char* p = text; *p; ++p) {
    char c = *p;
    if (c == '+') {
      c = ' ';
    } else if (c == '%') {
      // p[1] is tested first: if it is the NUL, p[2] lies beyond the string.
      if (p[1] == '\0' || p[2] == '\0') return ZOXQM_INVALID_ARG;
      const int high = hexValue(static_cast<unsigned char>(p[1]));
      const int low = hexValue(static_cast<unsigned char>(p[2]));
      if (high < 0 || low < 0) return ZOXQM_INVALID_ARG;
      c = static_cast<char>(high * 16 + low);
      p += 2;
    }
    if (w + 2 > size) return ZOXQM_NO_MEMORY;
    buffer[w++] = c;
  }
  buffer[w] = '\0';
  return ZOXQM_OK;
}

zoxqm_status httpUrlDecodeInPlace(char* text, size_t length) {
  if (text == nullptr) return ZOXQM_INVALID_ARG;
  // r reads and w writes in one array. Each step reads one or three bytes and writes one, so w
  // stays at or behind r and no unread byte is lost. A refused '%' leaves the part before it
  // already decoded.
  size_t r = 0, w = 0;
  while (r < length && text[r] != '\0') {
    char c = text[r];
    if (c == '+') {
      c = ' ';
      ++r;
    } else if (c == '%') {
      if (length - r < 3 || text[r + 1] == '\0' || text[r + 2] == '\0') return ZOXQM_INVALID_ARG;
      const int high = hexValue(static_cast<unsigned char>(text[r + 1]));
      const int low = hexValue(static_cast<unsigned char>(text[r + 2]));
      c = static_cast<char>((high < 0 ? 0 : high) * 16 + (low < 0 ? 0 : low));
      r += 3;
    } else {
      ++r;
    }
    text[w++] = c;
  }
  // Writes the NUL only where it falls within length. When all length bytes are used and none was
  // decoded shorter, text[length] is left alone, so the caller cannot count on a new NUL there.
  if (w < r || r < length) text[w] = '\0';
  return ZOXQM_OK;
}

zoxqm_status httpBase64Encode(const char* text, char* buffer, size_t size) {
  if (text == nullptr || buffer == nullptr) return ZOXQM_INVALID_ARG;
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const size_t n = strlen(text);
  // Four characters for each started group of three bytes, plus the NUL: n = 4 makes 2 groups and
  // needs 9. The stores below rely on this one check.
  if (size < 4 * ((n + 2) / 3) + 1) return ZOXQM_INSUFFICIENT_BUFFER;
  const auto* in = reinterpret_cast<const unsigned char*>(text);
  size_t w = 0;
  for (size_t i = 0; i < n; i += 3) {
    // Joins up to three bytes into 24 bits, absent ones as zero. "fo" gives 0x666F00, whose 6-bit
    // parts 25, 38 and 60 are "Zm8"; the fourth place becomes '='.
    const unsigned v = static_cast<unsigned>(in[i]) << 16 |
                       (i + 1 < n ? static_cast<unsigned>(in[i + 1]) << 8 : 0u) |
                       (i + 2 < n ? in[i + 2] : 0u);
    buffer[w++] = kAlphabet[(v >> 18) & 63];
    buffer[w++] = kAlphabet[(v >> 12) & 63];
    buffer[w++] = i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
    buffer[w++] = i + 2 < n ? kAlphabet[v & 63] : '=';
  }
  buffer[w] = '\0';
  return ZOXQM_OK;
}

zoxqm_status httpBase64Decode(const char* text, char* buffer, size_t size, size_t* length) {
  if (text == nullptr || buffer == nullptr || size == 0) return ZOXQM_INVALID_ARG;
  const size_t n = strlen(text);
  if (n % 4 != 0) return ZOXQM_INVALID_ARG;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  size_t w = 0;
  for (size_t i = 0; i < n; i += 4) {
    const bool last = i + 4 == n;
    // '=' only ends the last group: "xx==" or "xxx=".
    const int pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=') : 0;
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      // Padding places count as zero bits; a '=' anywhere else reaches value() and is refused.
      // "Zg==" has pad 2, so 25 and 32 give v = 0x660000 and one byte, 'f'.
      const int d = k >= 4 - pad ? 0 : value(text[i + k]);
      if (d < 0) return ZOXQM_INVALID_ARG;
      v = v << 6 | static_cast<unsigned>(d);
    }
    const int bytes = 3 - pad;
    if (w + static_cast<size_t>(bytes) + 1 > size) return ZOXQM_INSUFFICIENT_BUFFER;
    buffer[w++] = static_cast<char>(v >> 16);
    if (bytes > 1) buffer[w++] = static_cast<char>(v >> 8 & 0xff);
    if (bytes > 2) buffer[w++] = static_cast<char>(v & 0xff);
  }
  buffer[w] = '\0';
  if (length != nullptr) *length = w;
  return ZOXQM_OK;
}
