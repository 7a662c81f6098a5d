// Counters and rate-limited lines for what NGDP drops of its input.
#include "qmd/ngdp/input_drops.h"

#include <arpa/inet.h>
#include <stdarg.h>
#include <stdio.h>

#include <atomic>
#include <memory>

#include "qmd/log/log_limit.h"

namespace {

// Statics start at zero, so counting needs no setup. Relaxed order is enough because each counter
// stands alone and orders no other data.
std::atomic<zoxqm_u64> gDrops[NGDP_DROP_KINDS];

std::unique_ptr<LogLimiter>& limiterSlot() {
  static std::unique_ptr<LogLimiter> limits = std::make_unique<LogLimiter>();
  return limits;
}
LogLimiter& limiter() { return *limiterSlot(); }

}  // namespace

zoxqm_u64 ngdpCountDrop(NgdpInputDrop kind, zoxqm_ipaddr32 sender, const char* format, ...) {
  const zoxqm_u64 n = gDrops[kind].fetch_add(1, std::memory_order_relaxed) + 1;
  char from[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &sender, from, sizeof from);
  char key[48];
  snprintf(key, sizeof key, "NGDP %d from %s", static_cast<int>(kind), from);
  va_list ap;
  va_start(ap, format);
  (void)limiter().vlogAt(LogLimiter::Clock::now(), key, format, ap);
  va_end(ap);
  return n;
}

zoxqm_u64 ngdpDrops(NgdpInputDrop kind) { return gDrops[kind].load(std::memory_order_relaxed); }

// The old limiter is destroyed here, so a concurrent ngdpCountDrop could be left using a dead
// object.
void ngdpForgetDropLines() { limiterSlot() = std::make_unique<LogLimiter>(); }
