// The recovery timeline's file.
#include "qmd/ngdp/ngdp_trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <mutex>

#include "qmd/ngdp/ngdp_seams.h"

namespace {

std::mutex gTraceLock;
double gLastFlush = 0;

FILE* openTrace() {
  const char* path = getenv("ZOXQM_NGDP_TRACE");
  if (path == nullptr || *path == '\0') return nullptr;
  // Never follows a link planted in the path's place.
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, "w");
  if (f == nullptr) {
    close(fd);
    return nullptr;
  }
  // Written in blocks: a line per packet would otherwise be a write call
  // per packet on the receive thread.
  setvbuf(f, nullptr, _IOFBF, 1 << 20);
  return f;
}

}  // namespace

FILE* ngdpTraceFile() {
  static FILE* const file = openTrace();
  return file;
}

void ngdpTraceLine(const char* kind, const char* fmt, ...) {
  FILE* f = ngdpTraceFile();
  if (f == nullptr) return;
  const double t = ngdpSeams().now();
  std::lock_guard<std::mutex> hold(gTraceLock);
  fprintf(f, "%s %.6f ", kind, t);
  va_list args;
  va_start(args, fmt);
  vfprintf(f, fmt, args);
  va_end(args);
  fputc('\n', f);
  // Readable while the daemon runs, at most a quarter second behind.
  if (t - gLastFlush > 0.25) {
    fflush(f);
    gLastFlush = t;
  }
}

void ngdpTraceNumbers(const char* kind, const unsigned* numbers, unsigned count) {
  FILE* f = ngdpTraceFile();
  if (f == nullptr) return;
  const double t = ngdpSeams().now();
  std::lock_guard<std::mutex> hold(gTraceLock);
  fprintf(f, "%s %.6f", kind, t);
  for (unsigned i = 0; i < count; ++i) fprintf(f, " %u", numbers[i]);
  fputc('\n', f);
}
