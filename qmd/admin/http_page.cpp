/*
 * Builds an HTML page in a growable heap buffer: the text starts as a copy of the template,
 * placeholders are replaced by values one at a time, and more text can be added at the end. The
 * creating functions go through httpPageCreate, which fills the buffer with httpPageReset; the
 * substituting ones go through openPlaceholder, which shifts the tail to make the gap. They share
 * one rule: used counts the text and its NUL, or is 0 for an empty page. Growth may move the
 * buffer, so pointers into it do not outlast a change.
 */
#include "qmd/admin/http_page.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qmd/admin/http_encoding.h"

namespace {

constexpr size_t kSpareRoom = 64;

void freePage(HttpPage* page) {
  free(page->text);
  if (page->ownsTemplate) free(const_cast<char*>(page->pageTemplate));
  free(page);
}

}  // namespace

// With copy, the page keeps its own duplicate cut down to the body, and a text without a body is
// refused with ZOXQM_NOT_FOUND. Without copy, the text is used whole and by pointer, so it must
// outlive the page's last httpPageReset.
zoxqm_status httpPageCreate(HttpPage** out, const char* text, bool copy) {
  if (out == nullptr) return ZOXQM_INVALID_ARG;
  *out = nullptr;
  auto* page = static_cast<HttpPage*>(calloc(1, sizeof(HttpPage)));
  if (page == nullptr) return ZOXQM_NO_MEMORY;
  if (text != nullptr && copy) {
    char* dup = strdup(text);
    if (dup == nullptr) {
      free(page);
      return ZOXQM_NO_MEMORY;
    }
    page->pageTemplate = dup;
    page->ownsTemplate = true;
    const zoxqm_status s = httpExtractBody(dup);
    if (s != ZOXQM_OK) {
      freePage(page);
      return s;
    }
  } else {
    page->pageTemplate = text;
  }
  // The NUL is counted, so 0 means no template, while an empty template has length 1.
  page->templateLength = page->pageTemplate != nullptr ? strlen(page->pageTemplate) + 1 : 0;
  page->capacity = page->templateLength + kSpareRoom;
  page->text = static_cast<char*>(malloc(page->capacity));
  if (page->text == nullptr) {
    freePage(page);
    return ZOXQM_NO_MEMORY;
  }
  const zoxqm_status s = httpPageReset(page);
  if (s != ZOXQM_OK) {
    freePage(page);
    return s;
  }
  *out = page;
  return ZOXQM_OK;
}

zoxqm_status httpPageCreateChecked(HttpPage** page, const char* text, bool copy) {
  if (text == nullptr) return ZOXQM_INVALID_ARG;
  return httpPageCreate(page, text, copy);
}

zoxqm_status httpPageFromTemplate(HttpPage** page, const char* pageTemplate) {
  return httpPageCreate(page, pageTemplate, false);
}

zoxqm_status httpPageLoadFile(HttpPage** out, const char* path, bool bodyOnly) {
  if (out == nullptr || path == nullptr) return ZOXQM_INVALID_ARG;
  *out = nullptr;
  fprintf(stderr, "libqmhttp: loading HTML file %s\n", path);
  FILE* f = fopen(path, "rb");
  if (f == nullptr) {
    fprintf(stderr, "File not found: %s\n", path);
    return ZOXQM_INVALID_ARG;
  }
  // -1 stays when the seek fails and is also what ftell returns on failure, so one test covers
  // both.
  long size = -1;
  if (fseek(f, 0, SEEK_END) == 0) size = ftell(f);
  if (size < 0 || fseek(f, 0, SEEK_SET) != 0) {
    fclose(f);
    return ZOXQM_IO_FAILED;
  }
  char* text = static_cast<char*>(malloc(static_cast<size_t>(size) + 1));
  if (text == nullptr) {
    fclose(f);
    return ZOXQM_NO_MEMORY;
  }
  const size_t got = fread(text, 1, static_cast<size_t>(size), f);
  fclose(f);
  if (got != static_cast<size_t>(size)) {
    free(text);
    return ZOXQM_IO_FAILED;
  }
  text[got] = '\0';
  if (bodyOnly && httpExtractBody(text) != ZOXQM_OK) {
    free(text);
    return ZOXQM_INVALID_ARG;
  }
  // The page takes the text over as its own template.
  const zoxqm_status s = httpPageCreate(out, text, false);
  // ownsTemplate is still false while httpPageCreate runs, so its failure path has not freed the
  // text and it is freed here. Setting the flag earlier would free it twice.
  if (s != ZOXQM_OK) {
    free(text);
    return s;
  }
  (*out)->ownsTemplate = true;
  return ZOXQM_OK;
}

zoxqm_status httpExtractBody(char* text) {
  if (text == nullptr) return ZOXQM_INVALID_ARG;
  // Matches the bare lower-case tag only; one with attributes is not found.
  char* open = strstr(text, "<body>");
  if (open == nullptr) return ZOXQM_NOT_FOUND;
  char* start = open + 6;
  char* close = strstr(text, "</body>");
  // An empty body counts as not found, as does a first closing tag that stands before the opening
  // one.
  if (close == nullptr || close <= start) return ZOXQM_NOT_FOUND;
  const size_t n = static_cast<size_t>(close - start);
  memmove(text, start, n);
  text[n] = '\0';
  return ZOXQM_OK;
}

zoxqm_status httpPageReset(HttpPage* page) {
  if (page == nullptr) return ZOXQM_INVALID_ARG;
  // A page without a template goes back to empty; otherwise the template and its NUL replace all
  // substituted and appended text.
  if (page->templateLength == 0) {
    httpPageClear(page);
    return ZOXQM_OK;
  }
  if (page->templateLength > page->capacity) {
    const zoxqm_status s = httpPageGrow(page, page->templateLength - page->capacity);
    if (s != ZOXQM_OK) return s;
  }
  memcpy(page->text, page->pageTemplate, page->templateLength);
  page->used = page->templateLength;
  return ZOXQM_OK;
}

void httpPageClear(HttpPage* page) {
  if (page == nullptr) return;
  if (page->text != nullptr && page->capacity > 0) page->text[0] = '\0';
  page->used = 0;
}

zoxqm_status httpPageGrow(HttpPage* page, size_t needed) {
  if (page == nullptr) return ZOXQM_INVALID_ARG;
  // Adds needed or the present capacity, whichever is larger, so the buffer at least doubles: 100
  // with 10 needed becomes 200, with 300 needed 400.
  const size_t capacity = page->capacity + (needed > page->capacity ? needed : page->capacity);
  auto* text = static_cast<char*>(realloc(page->text, capacity));
  // realloc keeps the old block on failure, so the page stays as it was.
  if (text == nullptr) return ZOXQM_NO_MEMORY;
  page->text = text;
  page->capacity = capacity;
  return ZOXQM_OK;
}

namespace {

// Makes room at the first occurrence of the placeholder for a value of
// newLength bytes, the rest (with its NUL) moved behind it; *at is where the
// value goes, NULL when the placeholder does not occur.
zoxqm_status openPlaceholder(HttpPage* page, const char* placeholder, size_t newLength, char** at) {
  *at = nullptr;
  if (page->used == 0) return ZOXQM_OK;
  char* found = strstr(page->text, placeholder);
  if (found == nullptr) return ZOXQM_OK;
  const size_t offset = static_cast<size_t>(found - page->text);
  const size_t oldLength = strlen(placeholder);
  // The first comparison keeps the unsigned difference from wrapping when the value is shorter
  // than the placeholder.
  if (newLength > oldLength && newLength - oldLength + 1 >= page->capacity - page->used) {
    const zoxqm_status s = httpPageGrow(page, newLength - oldLength + 1);
    if (s != ZOXQM_OK) return s;
  }
  // Taken from the offset, since growth may have moved the text and left found dangling.
  char* base = page->text + offset;
  // The count includes the NUL. Replacing "%X%" in "a%X%b" (used 6, offset 1) by 5 bytes moves 6 -
  // 1 - 3 = 2 bytes, and used becomes 8.
  memmove(base + newLength, base + oldLength, page->used - offset - oldLength);
  page->used = page->used - oldLength + newLength;
  *at = base;
  return ZOXQM_OK;
}

}  // namespace

// Replaces one occurrence per call, and a placeholder that does not occur is no error. value must
// not point into the page, whose bytes may move before the copy.
zoxqm_status httpPageSubstitute(HttpPage* page, const char* placeholder, const char* value) {
  if (page == nullptr || placeholder == nullptr || *placeholder == '\0') return ZOXQM_INVALID_ARG;
  if (value == nullptr) value = "";
  const size_t newLength = strlen(value);
  char* at = nullptr;
  const zoxqm_status s = openPlaceholder(page, placeholder, newLength, &at);
  if (s == ZOXQM_OK && at != nullptr) memcpy(at, value, newLength);
  return s;
}

namespace {

template <typename T>
zoxqm_status substituteNumber(HttpPage* page, const char* placeholder, const char* format,
                              T value) {
  if (page == nullptr || placeholder == nullptr) return ZOXQM_INVALID_ARG;
  // Enough for a 64-bit number, at most 20 characters with its sign. The format has to match T, as
  // snprintf reads the argument by it.
  char text[64];
  snprintf(text, sizeof text, format, value);
  return httpPageSubstitute(page, placeholder, text);
}

}  // namespace

zoxqm_status httpPageSubstituteUInt(HttpPage* page, const char* placeholder, zoxqm_u32 value) {
  return substituteNumber(page, placeholder, "%u", value);
}
zoxqm_status httpPageSubstituteInt(HttpPage* page, const char* placeholder, zoxqm_i32 value) {
  return substituteNumber(page, placeholder, "%d", value);
}
zoxqm_status httpPageSubstituteU64(HttpPage* page, const char* placeholder, zoxqm_u64 value) {
  return substituteNumber(page, placeholder, "%llu", static_cast<unsigned long long>(value));
}
zoxqm_status httpPageSubstituteI64(HttpPage* page, const char* placeholder, zoxqm_i64 value) {
  return substituteNumber(page, placeholder, "%lld", static_cast<long long>(value));
}

zoxqm_status httpPageSubstituteEncoded(HttpPage* page, const char* placeholder, const char* value,
                                       int mode) {
  if (mode == kPageAsIs) return httpPageSubstitute(page, placeholder, value);
  if (value == nullptr) value = "";
  if (mode == kPageHtmlNbsp || (mode >= kPageHtml && mode <= 4)) {
    // Escaped straight into the page: no copy of the value on the way.
    if (page == nullptr || placeholder == nullptr || *placeholder == '\0') return ZOXQM_INVALID_ARG;
    const int blanks = mode == kPageHtmlNbsp ? kHtmlBlankNbsp : kHtmlBlankEntity;
    char* at = nullptr;
    // Measured and written with the same blank mode and dollar flag, so the value fills the gap
    // exactly up to the tail.
    const zoxqm_status s =
        openPlaceholder(page, placeholder, httpHtmlEscapedLength(value, blanks, true), &at);
    if (s == ZOXQM_OK && at != nullptr) (void)httpHtmlEscapeInto(at, value, blanks, true);
    return s;
  }
  // Any other mode reports success and leaves the placeholder in the page.
  if (mode != kPageUrlEncoded) return ZOXQM_OK;
  char* encoded = httpUrlEncode(value);
  if (encoded == nullptr) return ZOXQM_NO_MEMORY;
  const zoxqm_status s = httpPageSubstitute(page, placeholder, encoded);
  free(encoded);
  return s;
}

zoxqm_status httpPageAppend(HttpPage* page, const char* text) {
  if (page == nullptr) return ZOXQM_INVALID_ARG;
  if (text == nullptr) return ZOXQM_OK;
  const size_t length = strlen(text);
  if (page->used == 0) {
    // An empty page first counts its NUL.
    page->text[0] = '\0';
    page->used = 1;
  }
  if (length + 1 >= page->capacity - page->used) {
    // With capacity 64, used 60 and length 10 the test is 11 >= 4 and needed is 10 + 60 - 64 + 1 =
    // 7; httpPageGrow then doubles to 128.
    const zoxqm_status s = httpPageGrow(page, length + page->used - page->capacity + 1);
    if (s != ZOXQM_OK) return s;
  }
  // Starts on the old NUL and brings a new one, so used grows by length alone.
  memcpy(page->text + page->used - 1, text, length + 1);
  page->used += length;
  return ZOXQM_OK;
}

// The pointer holds only until the page grows or is freed; an empty page gives a constant ""
// instead of its buffer.
const char* httpPageText(const HttpPage* page) {
  return page != nullptr && page->used != 0 ? page->text : "";
}

size_t httpPageLength(const HttpPage* page) {
  return page != nullptr && page->used != 0 ? page->used - 1 : 0;
}

zoxqm_status httpPageFree(HttpPage* page) {
  if (page == nullptr) return ZOXQM_INVALID_ARG;
  freePage(page);
  return ZOXQM_OK;
}
