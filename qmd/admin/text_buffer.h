// A growable text: the rows and fragments that pages put together before
// they substitute them. Owned by one thread.
#pragma once

#include "libqm/platform/qm_attr.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

struct TextBuffer {
  zoxqm_u32 length;    // characters, without the NUL
  zoxqm_u32 capacity;  // characters that fit without growing
  char* text;          // capacity + 1 bytes, NUL at length
};

// An empty text with room for `capacity` characters; NULL without memory.
TextBuffer* textBufferCreate(zoxqm_u32 capacity);
// Room for n more characters: the capacity doubles (from at least 1) until
// they fit. ZOXQM_NO_MEMORY (the text is unchanged); ZOXQM_INVALID_ARG for
// NULL or a size past 4 GiB.
ZOXQM_NODISCARD zoxqm_status textBufferGrow(TextBuffer* buffer, zoxqm_u32 n);
// ZOXQM_INVALID_ARG for NULL arguments and an empty text.
ZOXQM_NODISCARD zoxqm_status textBufferAppend(TextBuffer* buffer, const char* text);
ZOXQM_NODISCARD zoxqm_status textBufferAppendChar(TextBuffer* buffer, char c);
// Appends at most 31 formatted characters (the rest is cut).
ZOXQM_NODISCARD zoxqm_status textBufferPrintf(TextBuffer* buffer, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
ZOXQM_NODISCARD zoxqm_status textBufferAppendInt(TextBuffer* buffer, int value);
ZOXQM_NODISCARD zoxqm_status textBufferAppendDouble(TextBuffer* buffer, double value);
// Each tolerates NULL (no effect, NULL or 0).
void textBufferClear(TextBuffer* buffer);
const char* textBufferText(const TextBuffer* buffer);
zoxqm_u32 textBufferLength(const TextBuffer* buffer);
zoxqm_u32 textBufferCapacity(const TextBuffer* buffer);
// A new NUL-terminated copy that the caller frees; NULL without memory.
char* textBufferCopy(const TextBuffer* buffer);
void textBufferFree(TextBuffer* buffer);
