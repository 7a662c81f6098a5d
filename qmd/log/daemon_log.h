// The daemon's logging: the start of the diagnostic log, the configuration
// log (a second file for configuration changes), the one-second clock and
// the address texts of every log line.
//
// This is the lowest piece of the daemon: every other piece may log, so it
// reads nothing of theirs. Its settings come in as a LogSettings that the
// start-up fills from the options.
//
// startLogging runs first in start-up, on the opening thread. The log
// calls may be made from any thread afterwards: the diagnostic log and the
// configuration log each serialise their writers.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <time.h>

#include "libqm/platform/qm_attr.h"
#include "zoxqm/id.h"
#include "zoxqm/status.h"
#include "zoxqm/types.h"

// The banner printed at start and heading every log file and the
// configuration log.
extern const char kDaemonBanner[];

// What the logging starts with. The texts must outlive the logging (the
// options' copies do).
struct LogSettings {
  const char* programName = nullptr;  // none: "qmd"
  const char* logFile = nullptr;      // none: standard error
  zoxqm_u32 logRotate = 0;            // KB over 10 files
  zoxqm_u32 logMaxSize = 0;           // KB; wins over logRotate
  zoxqm_u32 logMaxRotations = 0;
  const char* configLogPath = nullptr;  // none: no configuration log
  int argumentCount = 0;                // the command line after the program
  char* const* arguments = nullptr;
};

// Rotation size and its line, the diagnostic log (file or standard error)
// with the banner, the command line, then the configuration log.
// ZOXQM_OK, the log's failure status ("failed to initialize logging."),
// ZOXQM_NO_MEMORY, or ZOXQM_INIT_FAILURE when the configuration log cannot
// be opened.
ZOXQM_NODISCARD zoxqm_status startLogging(const LogSettings& settings);
// "Command line: " and the arguments separated by single blanks.
ZOXQM_NODISCARD zoxqm_status logCommandLine(int argumentCount, char* const* arguments);

// One line to the configuration log when it is open: local date and time,
// program name, "[component]" when given, the message.
void writeConfigLog(const char* component, const char* format, va_list ap)
    __attribute__((format(printf, 2, 0)));
// One line to the diagnostic log and to the configuration log.
void logConfigChange(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logComponentChange(const char* component, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// Local date "%04d-%02d-%02d" and time "%02d:%02d:%02d".
void formatLogTime(char* date, size_t dateSize, char* timeText, size_t timeSize);
// Closes the configuration log (release of the daemon).
void closeConfigLog();

// The seconds clock, set from time() by the 1 s timer.
time_t secondsClock();
void onClockTick(zoxqmEvent event, zoxqmMsg message, void* closure);

// The per-thread address buffers serve from start-up step 4 on and until
// the release; before and after, formatAddress gives a fixed text. Each
// thread's buffer is freed when the thread ends.
void startAddressTexts();
void stopAddressTexts();
// The calling thread's address buffer goes now (a thread leaving the
// library); its next formatAddress makes a new one.
void freeThreadAddressText();
// "%d.%d.%d.%d" of an address in network order, in the calling thread's
// 64-byte buffer (valid until the thread's next call).
const char* formatAddress(zoxqm_ipaddr32 address);
