/*
 * Keeps a heap-allocated, NUL-terminated string that grows as text is added. Every append ends in
 * appendBytes, which asks textBufferGrow for room before it copies and moves the length and the
 * NUL; the number appends pass through textBufferPrintf first. Growing may move the text, so a
 * pointer from textBufferText holds only until the next append or grow, while textBufferCopy's
 * result outlives the buffer.
 */
#include "qmd/admin/text_buffer.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {
// textBufferPrintf's limit, and its buffer with the NUL.
constexpr size_t kPrintfLimit = 31;
}  // namespace

TextBuffer* textBufferCreate(zoxqm_u32 capacity) {
  auto* b = static_cast<TextBuffer*>(malloc(sizeof(TextBuffer)));
  if (b == nullptr) return nullptr;
  b->text = static_cast<char*>(malloc(static_cast<size_t>(capacity) + 1));
  if (b->text == nullptr) {
    free(b);
    return nullptr;
  }
  b->text[0] = '\0';
  b->length = 0;
  b->capacity = capacity;
  return b;
}

zoxqm_status textBufferGrow(TextBuffer* b, zoxqm_u32 n) {
  if (b == nullptr) return ZOXQM_INVALID_ARG;
  // Summed in 64 bits, so that length + n cannot wrap and pass for a small size.
  const zoxqm_u64 need = static_cast<zoxqm_u64>(b->length) + n;
  if (need <= b->capacity) return ZOXQM_OK;
  if (need >= 0xFFFFFFFFull) return ZOXQM_INVALID_ARG;
  // Starts from 1 at least, as doubling 0 would never end. With capacity 10, length 8 and n 20,
  // need is 28 and the capacity goes 10, 20, 40.
  zoxqm_u64 capacity = b->capacity != 0 ? b->capacity : 1;
  while (capacity < need) capacity *= 2;
  // The last doubling can pass 32 bits. The cap still holds need, which is at most 0xFFFFFFFE
  // here.
  if (capacity >= 0xFFFFFFFFull) capacity = 0xFFFFFFFEull;
  // Kept in a local: when realloc fails the old block stays valid and b still owns it.
  auto* text = static_cast<char*>(realloc(b->text, static_cast<size_t>(capacity) + 1));
  if (text == nullptr) return ZOXQM_NO_MEMORY;
  b->text = text;
  b->capacity = static_cast<zoxqm_u32>(capacity);
  return ZOXQM_OK;
}

namespace {

zoxqm_status appendBytes(TextBuffer* b, const char* text, size_t n) {
  // Checked before the cast below, which would cut a longer size to its low 32 bits.
  if (n > 0xFFFFFFF0u) return ZOXQM_INVALID_ARG;
  const zoxqm_status s = textBufferGrow(b, static_cast<zoxqm_u32>(n));
  if (s != ZOXQM_OK) return s;
  memcpy(b->text + b->length, text, n);
  b->length += static_cast<zoxqm_u32>(n);
  b->text[b->length] = '\0';
  return ZOXQM_OK;
}

}  // namespace

zoxqm_status textBufferAppend(TextBuffer* b, const char* text) {
  if (b == nullptr || text == nullptr || *text == '\0') return ZOXQM_INVALID_ARG;
  return appendBytes(b, text, strlen(text));
}

zoxqm_status textBufferAppendChar(TextBuffer* b, char c) {
  if (b == nullptr) return ZOXQM_INVALID_ARG;
  return appendBytes(b, &c, 1);
}

zoxqm_status textBufferPrintf(TextBuffer* b, const char* format, ...) {
  if (b == nullptr || format == nullptr) return ZOXQM_INVALID_ARG;
  char text[kPrintfLimit + 1];
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n < 0) return ZOXQM_INVALID_ARG;
  // Measures what was stored, since n is the uncut length: for a 40-character result n is 40 and
  // strlen gives 31.
  return appendBytes(b, text, strlen(text));
}

zoxqm_status textBufferAppendInt(TextBuffer* b, int value) {
  return textBufferPrintf(b, "%d", value);
}

zoxqm_status textBufferAppendDouble(TextBuffer* b, double value) {
  return textBufferPrintf(b, "%f", value);
}

void textBufferClear(TextBuffer* b) {
  if (b == nullptr) return;
  // The block and its capacity stay for reuse.
  b->length = 0;
  b->text[0] = '\0';
}

const char* textBufferText(const TextBuffer* b) { return b != nullptr ? b->text : nullptr; }
zoxqm_u32 textBufferLength(const TextBuffer* b) { return b != nullptr ? b->length : 0; }
zoxqm_u32 textBufferCapacity(const TextBuffer* b) { return b != nullptr ? b->capacity : 0; }

char* textBufferCopy(const TextBuffer* b) {
  if (b == nullptr) return nullptr;
  char* copy = static_cast<char*>(malloc(static_cast<size_t>(b->length) + 1));
  if (copy != nullptr) memcpy(copy, b->text, static_cast<size_t>(b->length) + 1);
  return copy;
}

void textBufferFree(TextBuffer* b) {
  if (b == nullptr) return;
  free(b->text);
  free(b);
}
