// The two text forms of the configuration document: the XML library's
// text, and the display form the administrator edits in a browser form,
// itself a well-formed document whose values read as the library's do.
#pragma once

#include <stddef.h>

#include "libqm/platform/qm_attr.h"
#include "zoxqm/status.h"

// Turns the library-allocated dump `*text` into its display form: every
// element on its own line, two spaces a level, closing tags under their
// opening tags; in double-quoted values "&gt;" and "&apos;" decoded and a
// backslash written "&#92;" (a bare one would read as an escape), every
// other reference kept ("&amp;", "&lt;", "&quot;", "&#9;"). The new
// text replaces *text (the library's allocator); *length is its length
// counting the NUL, or -1 when it cannot be made (ZOXQM_NO_MEMORY).
// ZOXQM_INVALID_ARG for a NULL text.
ZOXQM_NODISCARD zoxqm_status xmlIndentForDisplay(char** text, int* length);

// Before parsing: inside double-quoted values '<' and a '&' that does not
// begin a reference XML decodes ("&amp;", "&lt;", "&gt;", "&quot;",
// "&apos;", "&#N;", "&#xH;") become numeric references, so the display
// form, a document written with XML's own escapes and one typed with raw
// characters all read as meant; a backslash and a quote become the quote's
// reference, two backslashes one, and any other backslash stays (the older
// display form's escapes, which hand-written documents may still use).
// *out (freed with free) is always a new NUL-terminated text;
// ZOXQM_INVALID_ARG for a backslash as the last character, ZOXQM_NO_MEMORY.
ZOXQM_NODISCARD zoxqm_status xmlEscapeAttributeValues(const char* text, size_t length, char** out);

// The first character that is not a space, tab, newline, vertical tab or
// form feed (a carriage return is not skipped); NULL gives NULL.
const char* xmlSkipSpaces(const char* text);

// Letters, digits, space, '-', '.', ':' and '_' only; "" passes, NULL
// fails.
bool isValidUserName(const char* name);
