// The diagnostics log (first form: lines to standard error).

#include "libqm/derror.h"

#include <stdio.h>

#include "libqm/sd_thread.h"

// Formats diagnostic lines to standard error, with the plain error and information calls both
// feeding one locked writer and a separate call writing without that lock.
extern "C" void _zoxqm_vderror(const char* context, const char* format, va_list ap) {
  // Holding the stream lock across the calls keeps prefix, text and newline together; it is
  // recursive, so the stdio calls inside can take it again.
  flockfile(stderr);
  if (context != nullptr)
    fprintf(stderr, "[%s][%llu]: ", context,
            static_cast<unsigned long long>(_zoxqmThread_Current()));
  vfprintf(stderr, format, ap);
  fputc('\n', stderr);
  funlockfile(stderr);
  fflush(stderr);
}

extern "C" void _zoxqm_derror(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  _zoxqm_vderror(nullptr, format, ap);
  va_end(ap);
}

extern "C" void _zoxqm_dinfo(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  _zoxqm_vderror(nullptr, format, ap);
  va_end(ap);
}

extern "C" void _zoxqm_diagnostic(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vfprintf(stderr, format, ap);
  va_end(ap);
  fputc('\n', stderr);
}

extern "C" void _zoxqm_derror_fatal(const char*, ...) {}
