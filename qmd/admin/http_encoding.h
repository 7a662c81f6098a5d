// Text encodings of the web pages and the request reader: HTML escaping,
// URL encoding and decoding, Base64. The functions that return a text
// return a new one that the caller frees, or NULL for a NULL input or
// without memory; the others write into the caller's buffer.
#pragma once

#include <stddef.h>

#include "libqm/platform/qm_attr.h"
#include "zoxqm/status.h"

// Blank modes of httpHtmlEscape.
constexpr int kHtmlBlankKeep = 0;    // ' '
constexpr int kHtmlBlankEntity = 1;  // "&#32;"
constexpr int kHtmlBlankNbsp = 2;    // "&nbsp;"
// (any other mode drops blanks)

// '"' "&quot;", '&' "&amp;", '\'' "&#39;", '<' "&lt;", '>' "&gt;", blanks
// by mode; everything else copied.
char* httpHtmlEscape(const char* text, int blankMode);
// The same, and '$' as "&#36;": the form every outside text takes in a page.
char* httpHtmlEscapeForPage(const char* text, int blankMode);

// The escaping of httpHtmlEscape (dollar false) or httpHtmlEscapeForPage
// (dollar true) in two steps, for callers that write it into their own
// buffer: its length without a NUL, then the bytes (no NUL written) into
// `out`, which holds at least that length; returns the length written.
size_t httpHtmlEscapedLength(const char* text, int blankMode, bool dollar);
size_t httpHtmlEscapeInto(char* out, const char* text, int blankMode, bool dollar);

// Keeps letters, digits, '-', '.', '_'; every other byte "%XX" (upper case).
char* httpUrlEncode(const char* text);
// A blank as '+', keeps letters, digits, '*', '-', '.', '_', every other
// byte "%xx" (lower case). ZOXQM_INVALID_ARG for NULL or size 0;
// ZOXQM_NO_MEMORY when the result and its NUL do not fit.
ZOXQM_NODISCARD zoxqm_status httpUrlEncodeTo(const char* text, char* buffer, size_t size);

// '+' a blank, '%' and two characters one byte (a non-hex character counts
// as 0); a '%' among the last two characters stays as it is.
char* httpUrlDecode(const char* text);
// '+' a blank, '%' and two hex digits one byte. ZOXQM_INVALID_ARG for NULL
// arguments, size 0, or a '%' not followed by two hex digits;
// ZOXQM_NO_MEMORY when the result and its NUL do not fit.
ZOXQM_NODISCARD zoxqm_status httpUrlDecodeTo(const char* text, char* buffer, size_t size);
// Decodes '+' and "%xx" in place within `length` bytes (stopping at a NUL)
// and NUL-terminates. ZOXQM_INVALID_ARG for NULL or a '%' with fewer than
// two characters left.
ZOXQM_NODISCARD zoxqm_status httpUrlDecodeInPlace(char* text, size_t length);

// Base64 (RFC 4648, '=' padding) of the text up to its NUL, NUL-terminated.
// ZOXQM_INSUFFICIENT_BUFFER when size < 4 * ceil(n / 3) + 1;
// ZOXQM_INVALID_ARG for NULL.
ZOXQM_NODISCARD zoxqm_status httpBase64Encode(const char* text, char* buffer, size_t size);
// Base64 with '=' padding back to bytes, NUL-terminated (the bytes may hold
// a NUL: *length tells how many there are). ZOXQM_INVALID_ARG for NULL,
// size 0, a length that is not a multiple of 4, or a character outside the
// alphabet (a '=' counts only at the end); ZOXQM_INSUFFICIENT_BUFFER when
// the bytes and their NUL do not fit.
ZOXQM_NODISCARD zoxqm_status httpBase64Decode(const char* text, char* buffer, size_t size,
                                              size_t* length);
