// The diagnostics log.
//
// One process-wide output for error, information and trace lines. All of
// its state sits in one record guarded by the ring's recursive lock: lines,
// set-up, rotation and tear-down take it, and rotation writes its own
// complaints as lines on the same thread, re-entering the lock.
//
// Rotation runs after each line, outside the line's own critical section,
// as a separate check under the lock: a line that brings the file to its
// limit is the last of that file. When the file cannot be renamed to its
// numbered copy, it is reopened for appending and its lines kept; the next
// check tries again.

#include "libqm/platform/derror.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "libqm/lib_hooks.h"
#include "libqm/platform/datetime.h"
#include "libqm/platform/sd_fio.h"
#include "libqm/platform/sd_lock.hpp"
#include "libqm/platform/sd_str.h"
#include "libqm/platform/sd_thread.h"
#include "libqm/platform/sd_time.h"

namespace {

// The ring of recent log text; its lock guards the whole log.
struct qmdLogBufferRec {
  zoxqm_u32 head;
  ___zoxqmMutex lock;
  char buffer[ZOXQM_LOG_RING_SIZE];
};

// Everything below is guarded by gCurrentLog.lock.
struct LogState {
  FILE* derrorOutFile = nullptr;
  bool ownsOutFile = false;  // opened here (the log file): ours to close
  const char* derrorProcess = nullptr;
  char* derrorFilename = nullptr;
  char* derrorBanner = nullptr;
  zoxqm_u64 derrorFileSize = 0;
  zoxqm_u64 derrorMaxFileSize = 0;
  zoxqm_u32 derrorMaxRotations = 0;
  bool derrorNoRotation = false;
  zoxqm_u32 rotationCounter = 1;
};

qmdLogBufferRec gCurrentLog;
LogState gLog;
_zoxqmThreadOnce gLogOnce = ZOXQM_THREAD_ONCE_INIT;

void initLog() {
  memset(gCurrentLog.buffer, 0, sizeof gCurrentLog.buffer);
  gCurrentLog.head = 0;
  // In place in static storage of full size: a recursive mutex made there
  // has nothing to fail on, and the log could not report it anyway.
  (void)_zoxqmMutex_CreateInBuffer(&gCurrentLog.lock, sizeof gCurrentLog.lock);
}

___zoxqmMutex* logLock() {
  _zoxqmThread_Once(&gLogOnce, initLog);
  return &gCurrentLog.lock;
}

FILE* output() {
  if (gLog.derrorOutFile == nullptr) gLog.derrorOutFile = stderr;
  return gLog.derrorOutFile;
}

void count(int written) {
  if (written > 0) gLog.derrorFileSize += static_cast<zoxqm_u64>(written);
}

int formatTime(char* buf, size_t size) {
  if (_zoxqm_DebugBits() & ZOXQM_DEBUG_EXACT_TIME) {
    _zoxqmTimeValueRec now;
    _zoxqm_GetCurrentTime(&now);
    return _zoxqmConvert_DateTimeFormat(now.sec, now.nsec, buf, size);
  }
  return _zoxqm_GetCurrentLocalTimeStr(buf, size);
}

void appendToRing(const char* text, size_t length);

// The daemons' form of a line: built whole in one buffer (a longer message
// is cut so that the line end still fits), kept in the ring, then written.
// The context carries no thread number.
void writeDaemonLine(const char* context, const char* format, va_list ap) {
  char line[ZOXQM_LOG_RING_SIZE];
  constexpr size_t kRoom = sizeof line;
  size_t n = 0;
  // The text stops one byte short of the end (snprintf's NUL sits there),
  // which is where the line end goes.
  auto add = [&](int written) {
    if (written > 0) n += static_cast<size_t>(written);
    if (n > kRoom - 1) n = kRoom - 1;
  };
  add(_zoxqm_LogTime(nullptr, line, kRoom));
  add(snprintf(line + n, kRoom - n, "%s: ", gLog.derrorProcess ? gLog.derrorProcess : ""));
  if (context != nullptr) add(snprintf(line + n, kRoom - n, "[%s]: ", context));
  add(vsnprintf(line + n, kRoom - n, format, ap));
  line[n++] = '\n';
  appendToRing(line, n);
  FILE* out = output();
  count(static_cast<int>(fwrite(line, 1, n, out)));
  fflush(out);
}

// One line, under the lock, without the rotation check.
void writeLine(const char* context, const char* format, va_list ap) {
  const QmLibraryHooks* hooks = qmlibHooks();
  if (hooks != nullptr && hooks->daemonLogLines) {
    writeDaemonLine(context, format, ap);
    return;
  }
  FILE* out = output();
  _zoxqm_LogTime(out, nullptr, 0);
  count(fprintf(out, "%s: ", gLog.derrorProcess ? gLog.derrorProcess : ""));
  if (context != nullptr)
    count(fprintf(out, "[%s][%llu]: ", context,
                  static_cast<unsigned long long>(_zoxqmThread_Current())));
  count(vfprintf(out, format, ap));
  count(fputc('\n', out) == EOF ? -1 : 1);
  fflush(out);
}

void writeLinef(const char* format, ...) ZOXQM_PRINTF(1, 2);
void writeLinef(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  writeLine(nullptr, format, ap);
  va_end(ap);
}

// The kept banner as one line (its own final newline is the line's end).
void writeBanner() {
  if (gLog.derrorBanner == nullptr) return;
  size_t len = strlen(gLog.derrorBanner);
  if (len > 0 && gLog.derrorBanner[len - 1] == '\n') --len;
  const bool saved = gLog.derrorNoRotation;
  gLog.derrorNoRotation = true;
  writeLinef("%.*s", static_cast<int>(len), gLog.derrorBanner);
  gLog.derrorNoRotation = saved;
}

void closeOwnedFile() {
  if (gLog.ownsOutFile && gLog.derrorOutFile != nullptr) fclose(gLog.derrorOutFile);
  if (gLog.ownsOutFile) gLog.derrorOutFile = nullptr;
  gLog.ownsOutFile = false;
}

void appendToRing(const char* text, size_t length) {
  if (length > ZOXQM_LOG_RING_SIZE) {
    text += length - ZOXQM_LOG_RING_SIZE;
    length = ZOXQM_LOG_RING_SIZE;
  }
  const zoxqm_u32 h = gCurrentLog.head;
  const size_t room = ZOXQM_LOG_RING_SIZE - h;
  if (length > room) {
    memcpy(gCurrentLog.buffer + h, text, room);
    memcpy(gCurrentLog.buffer, text + room, length - room);
    gCurrentLog.head = static_cast<zoxqm_u32>(length - room);
  } else {
    memcpy(gCurrentLog.buffer + h, text, length);
    gCurrentLog.head = static_cast<zoxqm_u32>(h + length);
  }
}

}  // namespace

extern "C" int _zoxqm_LogTime(FILE* stream, char* buf, size_t bufSize) {
  char text[ZOXQM_DATETIME_TEXT_SIZE];
  const int n = formatTime(text, sizeof text);
  if (buf != nullptr) return _zoxqm_snprintf(buf, bufSize, "%s ", text);
  if (stream == nullptr) return 0;
  zoxqm::MutexLock guard(logLock());
  const int written = fprintf(stream, "%.*s ", n > 0 ? n : 0, text);
  if (stream == gLog.derrorOutFile) count(written);
  return written;
}

extern "C" void _zoxqm_vderror(const char* context, const char* format, va_list ap) {
  {
    zoxqm::MutexLock guard(logLock());
    writeLine(context, format, ap);
  }
  _zoxqm_derror_rotate();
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
  flockfile(stderr);
  vfprintf(stderr, format, ap);
  fputc('\n', stderr);
  funlockfile(stderr);
  va_end(ap);
}

extern "C" void _zoxqm_derror_fatal(const char*, ...) {}

extern "C" int _zoxqmDerror_Create(const char* filename, zoxqm_u64 maxFileSize,
                                   zoxqm_u32 maxFileRotations, const char* banner) {
  zoxqm::MutexLock guard(logLock());
  output();
  if (banner != nullptr) {
    appendToRing(banner, strlen(banner));
    if (gLog.derrorBanner == nullptr) gLog.derrorBanner = strdup(banner);
  }
  gLog.derrorFileSize = 0;
  gLog.derrorMaxFileSize = maxFileSize;
  gLog.derrorMaxRotations = maxFileRotations;
  if (filename == nullptr) return 0;

  FILE* f = fopen(filename, "ae");
  if (f == nullptr) {
    writeLinef("failed to open log file '%s': %s.", filename, strerror(errno));
    _zoxqmDerror_Destroy();
    return ZOXQM_INIT_FAILURE;
  }
  char* resolved = _zoxqmFile_ResolvePath(filename);
  if (resolved == nullptr) {
    fclose(f);
    _zoxqmDerror_Destroy();
    fprintf(stderr, "failed to resolve log file '%s'.\n", filename);
    return ZOXQM_INIT_FAILURE;
  }
  closeOwnedFile();
  free(gLog.derrorFilename);
  gLog.derrorFilename = resolved;
  gLog.derrorOutFile = f;
  gLog.ownsOutFile = true;
  const zoxqm_i64 size = _zoxqmFile_Size(resolved);
  gLog.derrorFileSize = size > 0 ? static_cast<zoxqm_u64>(size) : 0;
  writeBanner();
  return 0;
}

extern "C" void _zoxqm_derror_rotate(void) {
  zoxqm::MutexLock guard(logLock());
  if (gLog.derrorNoRotation || gLog.derrorMaxFileSize == 0 || !gLog.ownsOutFile ||
      gLog.derrorFilename == nullptr)
    return;
  if (gLog.derrorFileSize < gLog.derrorMaxFileSize) {
    const zoxqm_i64 onDisk = _zoxqmFile_Size(gLog.derrorFilename);
    if (onDisk < 0 || static_cast<zoxqm_u64>(onDisk) < gLog.derrorMaxFileSize) return;
  }
  gLog.derrorNoRotation = true;
  closeOwnedFile();
  gLog.derrorFileSize = 0;
  gLog.derrorOutFile = stderr;

  bool keepContents = false;
  if (gLog.derrorMaxRotations > 0) {
    const zoxqm_u32 n = gLog.rotationCounter++;
    char copy[ZOXQM_FILE_PATH_MAX + 16];
    _zoxqm_snprintf(copy, sizeof copy, "%s%u", gLog.derrorFilename, n);
    unlink(copy);
    if (rename(gLog.derrorFilename, copy) != 0) {
      --gLog.rotationCounter;
      writeLinef("failed to rename '%s' to '%s' during log rotation.", gLog.derrorFilename, copy);
      keepContents = true;
    }
    if (gLog.rotationCounter > gLog.derrorMaxRotations) gLog.rotationCounter = 1;
  }

  FILE* f = fopen(gLog.derrorFilename, keepContents ? "ae" : "we");
  if (f != nullptr) {
    gLog.derrorOutFile = f;
    gLog.ownsOutFile = true;
    if (keepContents) {
      const zoxqm_i64 size = _zoxqmFile_Size(gLog.derrorFilename);
      gLog.derrorFileSize = size > 0 ? static_cast<zoxqm_u64>(size) : 0;
    } else {
      writeBanner();
    }
  } else {
    writeLinef("failed to open log file '%s' during log rotation.", gLog.derrorFilename);
  }
  gLog.derrorNoRotation = false;
}

extern "C" void _zoxqmDerror_Destroy(void) {
  zoxqm::MutexLock guard(logLock());
  closeOwnedFile();
  free(gLog.derrorFilename);
  gLog.derrorFilename = nullptr;
  free(gLog.derrorBanner);
  gLog.derrorBanner = nullptr;
  gLog.derrorMaxFileSize = 0;
  gLog.derrorMaxRotations = 0;
  gLog.rotationCounter = 1;
  gLog.derrorFileSize = 0;
}

extern "C" void _zoxqm_SetDerrorOut(FILE* stream) {
  zoxqm::MutexLock guard(logLock());
  if (stream == gLog.derrorOutFile) return;
  closeOwnedFile();
  gLog.derrorOutFile = stream;
}

extern "C" FILE* _zoxqm_GetDerrorOut(void) {
  zoxqm::MutexLock guard(logLock());
  return gLog.derrorOutFile;
}

extern "C" void _zoxqm_SetDerrorProcess(const char* name) {
  zoxqm::MutexLock guard(logLock());
  gLog.derrorProcess = name;
}

// Read on every line by any thread; a change need not order anything else.
static zoxqm_u32 gDebugBits = 0;

extern "C" zoxqm_u32 _zoxqm_DebugBits(void) {
  return __atomic_load_n(&gDebugBits, __ATOMIC_RELAXED);
}

extern "C" void _zoxqm_ChangeDebugBits(zoxqm_u32 set, zoxqm_u32 clear) {
  __atomic_fetch_or(&gDebugBits, set, __ATOMIC_RELAXED);
  __atomic_fetch_and(&gDebugBits, ~clear, __ATOMIC_RELAXED);
}

extern "C" void _zoxqm_LogExactTime(void) { _zoxqm_ChangeDebugBits(ZOXQM_DEBUG_EXACT_TIME, 0); }

extern "C" void _zoxqm_appendToLogBuffer(const char* text, size_t length) {
  if (text == nullptr) return;
  zoxqm::MutexLock guard(logLock());
  appendToRing(text, length);
}

extern "C" void _zoxqmDerror_CopyLogBuffer(char* out, zoxqm_u32* head) {
  zoxqm::MutexLock guard(logLock());
  if (out != nullptr) memcpy(out, gCurrentLog.buffer, sizeof gCurrentLog.buffer);
  if (head != nullptr) *head = gCurrentLog.head;
}
