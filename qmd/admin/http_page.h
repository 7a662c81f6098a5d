// Page buffers: a template and a working copy of it in which placeholders
// of the form $_NAME_$ are replaced one at a time, then sent as the page.
//
// A page belongs to the thread that renders it; nothing here takes a lock.
// Rendering resets the working text from the template and reuses its
// buffer, so a page served again and again allocates only when it grows.
#pragma once

#include <stddef.h>

#include "libqm/platform/qm_attr.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

struct HttpPage {
  const char* pageTemplate;  // none for a page that collects rows
  bool ownsTemplate;
  size_t templateLength;  // with its NUL; 0 without template
  char* text;             // the working text, NUL-terminated at used - 1
  size_t capacity;
  size_t used;  // with the NUL; 0 for an empty page without template
};

// Without copy the page refers to `text` (which must outlive it); with copy
// it owns the part of a duplicate between "<body>" and "</body>" (the
// status of httpExtractBody when that part is missing). NULL text: an empty
// page without template. ZOXQM_NO_MEMORY keeps nothing.
ZOXQM_NODISCARD zoxqm_status httpPageCreate(HttpPage** page, const char* text, bool copy);
// The same, with ZOXQM_INVALID_ARG for a NULL text.
ZOXQM_NODISCARD zoxqm_status httpPageCreateChecked(HttpPage** page, const char* text, bool copy);
// httpPageCreate without copy; NULL text gives an empty page of capacity 64.
ZOXQM_NODISCARD zoxqm_status httpPageFromTemplate(HttpPage** page, const char* pageTemplate);
// Reads a whole HTML file into a page that owns it, optionally only its body.
// ZOXQM_INVALID_ARG for a file that cannot be opened or a body flag without
// a body; ZOXQM_IO_FAILED for a short read; ZOXQM_NO_MEMORY.
ZOXQM_NODISCARD zoxqm_status httpPageLoadFile(HttpPage** page, const char* path, bool bodyOnly);
// Keeps, in place, what lies between the first "<body>" and the first
// "</body>". ZOXQM_NOT_FOUND when a tag is missing or nothing lies between;
// ZOXQM_INVALID_ARG for NULL.
ZOXQM_NODISCARD zoxqm_status httpExtractBody(char* text);

// The template back into the working text (empty without template).
ZOXQM_NODISCARD zoxqm_status httpPageReset(HttpPage* page);
// Empties the working text.
void httpPageClear(HttpPage* page);
// Enlarges the working text by max(needed, capacity). ZOXQM_NO_MEMORY.
ZOXQM_NODISCARD zoxqm_status httpPageGrow(HttpPage* page, size_t needed);

// Replaces the first occurrence of the placeholder by the value (NULL: the
// empty text). ZOXQM_OK also when it does not occur; ZOXQM_INVALID_ARG for
// a NULL page or a NULL or empty placeholder; ZOXQM_NO_MEMORY.
ZOXQM_NODISCARD zoxqm_status httpPageSubstitute(HttpPage* page, const char* placeholder,
                                                const char* value);
// Numbers: "%u", "%d", "%llu", "%lld".
ZOXQM_NODISCARD zoxqm_status httpPageSubstituteUInt(HttpPage* page, const char* placeholder,
                                                    zoxqm_u32 value);
ZOXQM_NODISCARD zoxqm_status httpPageSubstituteInt(HttpPage* page, const char* placeholder,
                                                   zoxqm_i32 value);
ZOXQM_NODISCARD zoxqm_status httpPageSubstituteU64(HttpPage* page, const char* placeholder,
                                                   zoxqm_u64 value);
ZOXQM_NODISCARD zoxqm_status httpPageSubstituteI64(HttpPage* page, const char* placeholder,
                                                   zoxqm_i64 value);

// Substitution modes of outside text.
constexpr int kPageAsIs = 0;         // only for text the daemon wrote itself
constexpr int kPageHtmlNbsp = 1;     // HTML-escaped, blanks as "&nbsp;"
constexpr int kPageHtml = 2;         // HTML-escaped, blanks as "&#32;" (also 3 and 4)
constexpr int kPageUrlEncoded = 10;  // httpUrlEncode
// The value encoded by mode. The HTML modes also write '$' as "&#36;": a
// value can then never hold a placeholder that a later substitution finds.
// Any other mode changes nothing and returns ZOXQM_OK. ZOXQM_NO_MEMORY.
ZOXQM_NODISCARD zoxqm_status httpPageSubstituteEncoded(HttpPage* page, const char* placeholder,
                                                       const char* value, int mode);
// Appends (NULL text: nothing). ZOXQM_INVALID_ARG for a NULL page.
ZOXQM_NODISCARD zoxqm_status httpPageAppend(HttpPage* page, const char* text);
// The working text and its length without the NUL.
const char* httpPageText(const HttpPage* page);
size_t httpPageLength(const HttpPage* page);
// Frees the page, and its template when it owns it. ZOXQM_INVALID_ARG for
// NULL.
zoxqm_status httpPageFree(HttpPage* page);
