/*
 * Brings up the diagnostic log and an optional second log for configuration changes, and keeps a
 * coarse clock and per-thread address texts for log lines. startLogging stores the program name
 * first, since both logs are given it, and opens the configuration log last. A configuration
 * change passes through logChange, which sends the same arguments to the diagnostic log and to
 * writeConfigLog. Threads share gConfigLog under its lock, while the clock and the address switch
 * are accessed atomically.
 */
#include "qmd/log/daemon_log.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "libqm/platform/derror.h"
#include "qmd/log/log_limit.h"

const char kDaemonBanner[] =
    "\n"
    "ZOX/Velmoranza daemon\n"
    "Copyright (c) the ZOX/Velmoranza authors.\n"
    "All rights reserved.\n"
    "\n"
    "Version 8.4.5 V6 2/6/2016\n";

namespace {

std::mutex gConfigLogLock;
FILE* gConfigLog = nullptr;  // under gConfigLogLock

time_t gSeconds = 0;  // atomic access

constexpr size_t kAddressTextSize = 64;

std::atomic<bool> gAddressTexts{false};
// The calling thread's address buffer, freed when the thread ends.
struct AddressText {
  char* text = nullptr;
  ~AddressText() { free(text); }
};
thread_local AddressText tAddress;

// Set by startLogging, before the configuration log opens.
std::atomic<const char*> gProgram{nullptr};

const char* program() {
  const char* name = gProgram.load(std::memory_order_relaxed);
  return name != nullptr ? name : "qmd";
}

}  // namespace

zoxqm_status logCommandLine(int argumentCount, char* const* arguments) {
  std::string line = "Command line: ";
  for (int i = 0; i < argumentCount; ++i) {
    if (i > 0) line += ' ';
    line += arguments[i];
  }
  // Goes through "%s" so that a percent sign in an argument is printed, not taken as a conversion.
  _zoxqm_derror("%s", line.c_str());
  return ZOXQM_OK;
}

zoxqm_status startLogging(const LogSettings& o) {
  gProgram.store(o.programName, std::memory_order_relaxed);
  zoxqm_u64 size = 0;
  zoxqm_u32 rotations = 0;
  if (o.logMaxSize != 0) {
    // Widened before the multiplication: 4194304 KB is 2^32 bytes, which 32 bits would wrap to 0
    // and so turn rotation off.
    size = zoxqm_u64{o.logMaxSize} * 1024;
    rotations = o.logMaxRotations;
  } else if (o.logRotate != 0) {
    // logRotate is the total over ten files: 100 gives 102400 / 10 = 10240 bytes each.
    size = zoxqm_u64{o.logRotate} * 1024 / 10;
    rotations = 10;
  }
  // Written before the log is created, so it goes to the output in use until then. The cap serves
  // the %u text only; the log gets the full size.
  if (size != 0)
    _zoxqm_derror("log rotates every ~%u bytes, for %u rotations.",
                  static_cast<unsigned>(size > 0xFFFFFFFFu ? 0xFFFFFFFFu : size), rotations);
  _zoxqm_SetDerrorProcess(program());
  const int s = _zoxqmDerror_Create(o.logFile, size, rotations, kDaemonBanner);
  if (s != 0) {
    // Started as root, the daemon has already become that user.
    if (geteuid() == 65534 && o.logFile != nullptr)
      _zoxqm_derror(
          "The daemon runs as user 65534 (nobody) when started as root: the log file and its "
          "directory must be writable by that user.");
    _zoxqm_derror("failed to initialize logging.");
    return static_cast<zoxqm_status>(s);
  }
  const zoxqm_status cs = logCommandLine(o.argumentCount, o.arguments);
  if (cs != ZOXQM_OK) return cs;
  if (o.configLogPath != nullptr) {
    std::lock_guard<std::mutex> lock(gConfigLogLock);
    // Append mode keeps the lines of earlier runs, and a stream that is already open is used
    // again.
    if (gConfigLog == nullptr) gConfigLog = fopen(o.configLogPath, "ae");
    if (gConfigLog == nullptr) {
      _zoxqm_derror("Could not open configuration log file '%s'", o.configLogPath);
      return ZOXQM_INIT_FAILURE;
    }
    fputs(kDaemonBanner, gConfigLog);
    fflush(gConfigLog);
  }
  return ZOXQM_OK;
}

void formatLogTime(char* date, size_t dateSize, char* timeText, size_t timeSize) {
  const time_t now = time(nullptr);
  struct tm t;
  localtime_r(&now, &t);
  snprintf(date, dateSize, "%04d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
  snprintf(timeText, timeSize, "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
}

void writeConfigLog(const char* component, const char* format, va_list ap) {
  std::lock_guard<std::mutex> lock(gConfigLogLock);
  // Not an error: no configuration log was opened, or it is closed already.
  if (gConfigLog == nullptr) return;
  char date[16];
  char timeText[16];
  formatLogTime(date, sizeof date, timeText, sizeof timeText);
  if (component != nullptr) {
    fprintf(gConfigLog, "%s %s %s [%s]: ", date, timeText, program(), component);
  } else {
    fprintf(gConfigLog, "%s %s %s: ", date, timeText, program());
  }
  vfprintf(gConfigLog, format, ap);
  fputc('\n', gConfigLog);
  fflush(gConfigLog);
}

namespace {
void logChange(const char* component, const char* format, va_list ap)
    __attribute__((format(printf, 2, 0)));
void logChange(const char* component, const char* format, va_list ap) {
  va_list copy;
  // The first use of ap leaves it indeterminate, so the second log needs its own copy, made
  // beforehand.
  va_copy(copy, ap);
  _zoxqm_vderror(component, format, ap);
  writeConfigLog(component, format, copy);
  va_end(copy);
}
}  // namespace

void logConfigChange(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  logChange(nullptr, format, ap);
  va_end(ap);
}

void logComponentChange(const char* component, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  logChange(component, format, ap);
  va_end(ap);
}

void closeConfigLog() {
  std::lock_guard<std::mutex> lock(gConfigLogLock);
  if (gConfigLog != nullptr) fclose(gConfigLog);
  // NULL makes later writeConfigLog calls return without writing and lets startLogging open the
  // file again.
  gConfigLog = nullptr;
}

// Relaxed order is enough because the value stands alone and publishes no other data.
time_t secondsClock() { return __atomic_load_n(&gSeconds, __ATOMIC_RELAXED); }

void onClockTick(zoxqmEvent, zoxqmMsg, void*) {
  __atomic_store_n(&gSeconds, time(nullptr), __ATOMIC_RELAXED);
  flushLimitedLogs();  // held-back counts of sources that went quiet
}

void startAddressTexts() { gAddressTexts.store(true); }

void stopAddressTexts() {
  // Other threads keep their buffers, but from here on formatAddress gives them the fixed text.
  gAddressTexts.store(false);
  freeThreadAddressText();  // the calling thread's; the others' go as they end
}

void freeThreadAddressText() {
  free(tAddress.text);
  // Without the reset the destructor would free the buffer a second time at thread end.
  tAddress.text = nullptr;
}

const char* formatAddress(zoxqm_ipaddr32 address) {
  static const char kNoMemory[] = "unable to allocate memory to display address";
  if (!gAddressTexts.load()) return kNoMemory;
  char* buf = tAddress.text;
  if (buf == nullptr) {
    buf = static_cast<char*>(malloc(kAddressTextSize));
    if (buf == nullptr) return kNoMemory;
    tAddress.text = buf;
  }
  // Network order puts the first octet at the lowest address, so the bytes print in order without
  // ntohl on any host.
  const auto* b = reinterpret_cast<const unsigned char*>(&address);
  snprintf(buf, kAddressTextSize, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  return buf;
}
