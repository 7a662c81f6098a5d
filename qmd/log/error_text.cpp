/*
 * Formats printf-style error text into a caller's buffer, doing nothing without a usable one.
 */
#include "qmd/log/error_text.h"

#include <stdarg.h>
#include <stdio.h>

void formatErrorText(char* err, size_t size, const char* format, ...) {
  if (err == nullptr || size == 0) return;
  va_list ap;
  va_start(ap, format);
  vsnprintf(err, size, format, ap);
  va_end(ap);
}
