// Rate limits for log lines about outside input: a flood of bad packets or
// connections must not become a flood of log lines, yet no limit may hide
// that something happened.
//
// A LogLimiter keeps, for each source key (a short readable text such as
// "local client uid 1000" or "NGDP from 10.0.0.5"), when its last line was
// written and how many lines were held back since. The first line of a key
// is always written; after it, at most one line a minute, carrying the
// count held back since the one before. Counts still held when the minute
// ends are written by flushLimitedLogs (the daemon's 1 s clock calls it)
// even when the source has gone quiet. The number of keys is fixed at
// construction; a new key past it forgets the key seen least recently,
// writing that key's held count first, so memory stays bounded whatever
// the number of sources.
//
// Every call may be made from any thread: a limiter serialises its callers
// with its own lock, taken before the diagnostics log's lock.
#pragma once

#include <stdarg.h>
#include <stddef.h>

#include <chrono>
#include <mutex>
#include <string_view>
#include <vector>

#include "zoxqm/types.h"

class LogLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  // Where lines go: the diagnostics log unless a test gives another.
  using Sink = void (*)(const char* line, void* closure);

  static constexpr size_t kDefaultKeys = 256;
  static constexpr Clock::duration kDefaultInterval = std::chrono::minutes(1);
  // Longer keys are cut to this length (minus one) for the summary lines;
  // keys are told apart by the whole text.
  static constexpr size_t kKeyTextSize = 64;

  explicit LogLimiter(size_t maxKeys = kDefaultKeys, Clock::duration interval = kDefaultInterval,
                      Sink sink = nullptr, void* sinkClosure = nullptr);
  ~LogLimiter();
  LogLimiter(const LogLimiter&) = delete;
  LogLimiter& operator=(const LogLimiter&) = delete;

  // Writes the line (printf format) for `key` now, or counts it as held
  // back. A line written after some were held back ends with
  // " (N more like it not logged since the last)". True when written.
  bool log(std::string_view key, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // The same at a given time (tests drive it in virtual time).
  bool logAt(Clock::time_point now, std::string_view key, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  bool vlogAt(Clock::time_point now, std::string_view key, const char* format, va_list ap)
      __attribute__((format(printf, 4, 0)));

  // For every key whose minute has ended with lines held back, writes
  // "N more lines for <key> not logged in the last minute." and starts
  // its next minute.
  void flushDue(Clock::time_point now);

  // Lines held back so far and not yet reported, over all keys.
  zoxqm_u64 heldBack() const;
  size_t keyCount() const;

 private:
  struct Entry {
    zoxqm_u64 hash = 0;
    bool used = false;
    char key[kKeyTextSize] = {};
    size_t keyLength = 0;  // of the whole key, before it was cut
    Clock::time_point lastWritten{};
    Clock::time_point lastSeen{};
    zoxqm_u64 held = 0;
  };

  Entry* find(std::string_view key, zoxqm_u64 hash);
  Entry* claim();
  void writeSummary(Entry& e, const char* why);
  void emit(const char* line);

  mutable std::mutex mutex_;
  std::vector<Entry> entries_;  // under mutex_; sized once at construction
  const Clock::duration interval_;
  const Sink sink_;
  void* const sinkClosure_;
  // Links every limiter for flushLimitedLogs; under the registry's lock.
  LogLimiter* next_ = nullptr;
  LogLimiter* prev_ = nullptr;

  friend void flushLimitedLogs();
};

// Writes the held counts of every limiter whose minute has ended (the
// daemon's 1 s clock).
void flushLimitedLogs();
