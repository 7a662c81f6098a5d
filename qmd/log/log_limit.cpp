/*
 * Thins out repeated log lines per source key while counting what it leaves out. vlogAt looks the
 * key up with find, or takes a slot through claim, then either writes the line or adds to the
 * entry's held count. The key's next written line resets that count, as does writeSummary, which
 * reports it when the key is evicted or flushDue finds its interval over. Each limiter guards its
 * entries with mutex_, and a separate registry lock guards the list that flushLimitedLogs walks.
 */
#include "qmd/log/log_limit.h"

#include <stdio.h>
#include <string.h>

#include "libqm/platform/derror.h"

namespace {

// Every limiter, for flushLimitedLogs. Constant-initialised, so limiters
// with static storage may register during static initialisation.
std::mutex gRegistryLock;
LogLimiter* gRegistry = nullptr;  // under gRegistryLock

zoxqm_u64 hashKey(std::string_view key) {
  zoxqm_u64 h = 1469598103934665603ULL;  // FNV-1a
  for (const char c : key) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ULL;
  }
  return h;
}

void writeToLog(const char* line, void*) { _zoxqm_derror("%s", line); }

constexpr size_t kLineSize = 1024;

}  // namespace

LogLimiter::LogLimiter(size_t maxKeys, Clock::duration interval, Sink sink, void* sinkClosure)
    : entries_(maxKeys == 0 ? 1 : maxKeys),
      interval_(interval),
      sink_(sink != nullptr ? sink : writeToLog),
      sinkClosure_(sinkClosure) {
  std::lock_guard<std::mutex> lock(gRegistryLock);
  next_ = gRegistry;
  if (gRegistry != nullptr) gRegistry->prev_ = this;
  gRegistry = this;
}

LogLimiter::~LogLimiter() {
  // Waits for a flushLimitedLogs in progress, which would otherwise follow links through a
  // destroyed limiter.
  std::lock_guard<std::mutex> lock(gRegistryLock);
  if (prev_ != nullptr)
    prev_->next_ = next_;
  else
    gRegistry = next_;
  if (next_ != nullptr) next_->prev_ = prev_;
}

void LogLimiter::emit(const char* line) { sink_(line, sinkClosure_); }

LogLimiter::Entry* LogLimiter::find(std::string_view key, zoxqm_u64 hash) {
  // Only the stored part can be compared: of a 100-character key, 63 characters. Keys that differ
  // later are told apart by hash and length.
  const size_t cut = key.size() < kKeyTextSize ? key.size() : kKeyTextSize - 1;
  for (Entry& e : entries_) {
    if (e.used && e.hash == hash && e.keyLength == key.size() &&
        memcmp(e.key, key.data(), cut) == 0)
      return &e;
  }
  return nullptr;
}

LogLimiter::Entry* LogLimiter::claim() {
  Entry* oldest = &entries_[0];  // never empty: sized at least one
  for (Entry& e : entries_) {
    if (!e.used) return &e;
    if (e.lastSeen < oldest->lastSeen) oldest = &e;
  }
  // Forgetting a key must not forget what it held back.
  if (oldest->held > 0) writeSummary(*oldest, "before it was forgotten");
  *oldest = Entry{};
  return oldest;
}

void LogLimiter::writeSummary(Entry& e, const char* why) {
  char line[kLineSize];
  snprintf(line, sizeof line, "%llu more lines for %s not logged %s.",
           static_cast<unsigned long long>(e.held), e.key, why);
  e.held = 0;
  emit(line);
}

bool LogLimiter::log(std::string_view key, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const bool written = vlogAt(Clock::now(), key, format, ap);
  va_end(ap);
  return written;
}

bool LogLimiter::logAt(Clock::time_point now, std::string_view key, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const bool written = vlogAt(now, key, format, ap);
  va_end(ap);
  return written;
}

bool LogLimiter::vlogAt(Clock::time_point now, std::string_view key, const char* format,
                        va_list ap) {
  const zoxqm_u64 hash = hashKey(key);
  std::lock_guard<std::mutex> lock(mutex_);
  // With a one-minute interval, lines at 0, 10, 20 and 60 s give written, held, held, written: 60
  // - 0 is not below the interval, and a short last line ends with a count of 2.
  Entry* e = find(key, hash);
  zoxqm_u64 held = 0;
  if (e == nullptr) {
    e = claim();
    e->used = true;
    e->hash = hash;
    e->keyLength = key.size();
    const size_t cut = key.size() < kKeyTextSize ? key.size() : kKeyTextSize - 1;
    memcpy(e->key, key.data(), cut);
    e->key[cut] = '\0';
  } else if (now - e->lastWritten < interval_) {
    // Held lines count as seen too, so a source that keeps flooding stays recent and is not the
    // one claim evicts first.
    e->lastSeen = now;
    ++e->held;
    return false;
  } else {
    held = e->held;
  }
  e->lastSeen = e->lastWritten = now;
  e->held = 0;
  char line[kLineSize];
  const int n = vsnprintf(line, sizeof line, format, ap);
  if (held > 0 && n >= 0 && static_cast<size_t>(n) < sizeof line)
    snprintf(line + n, sizeof line - static_cast<size_t>(n),
             " (%llu more like it not logged since the last)",
             static_cast<unsigned long long>(held));
  // The sink runs under mutex_, so it must not call back into this limiter: the mutex is not
  // recursive.
  emit(line);
  return true;
}

void LogLimiter::flushDue(Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Entry& e : entries_) {
    if (!e.used || e.held == 0 || now - e.lastWritten < interval_) continue;
    // Restarts the interval, so a line arriving right after the summary is held back.
    e.lastWritten = now;
    writeSummary(e, "in the last minute");
  }
}

zoxqm_u64 LogLimiter::heldBack() const {
  std::lock_guard<std::mutex> lock(mutex_);
  zoxqm_u64 sum = 0;
  for (const Entry& e : entries_) sum += e.held;
  return sum;
}

size_t LogLimiter::keyCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const Entry& e : entries_) n += e.used ? 1 : 0;
  return n;
}

void flushLimitedLogs() {
  const auto now = LogLimiter::Clock::now();
  // Lock order is registry first, then each limiter's mutex_. A sink called from here must not
  // create or destroy a limiter, which would take the registry lock again.
  std::lock_guard<std::mutex> lock(gRegistryLock);
  for (LogLimiter* l = gRegistry; l != nullptr; l = l->next_) l->flushDue(now);
}
