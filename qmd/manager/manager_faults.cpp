// The managed daemon's test seams.
#include "qmd/manager/manager_faults.h"

#include <stdlib.h>

#include <atomic>
#include <string>
#include <utility>

namespace {

// One bit per step: named and not failed yet.
std::atomic<unsigned> gArmed{0};
// Zero means no override, since watchdogPeriodOr accepts only values above zero.
std::atomic<zoxqm_f64> gWatchdog{0};

unsigned bitOf(ManagerStep step) { return 1u << static_cast<unsigned>(step); }

}  // namespace

void readManagerTestSeams() {
  unsigned armed = 0;
  if (const char* faults = getenv("ZOXQM_QMDM_FAULTS")) {
    // The added commas make only whole entries match: "apply,undo" becomes ",apply,undo,", while a
    // space after the comma would leave undo unarmed.
    const std::string list = std::string(",") + faults + ",";
    const std::pair<const char*, ManagerStep> names[] = {{",apply,", ManagerStep::Apply},
                                                         {",commit,", ManagerStep::Commit},
                                                         {",undo,", ManagerStep::Undo}};
    for (const auto& [name, step] : names)
      if (list.find(name) != std::string::npos) armed |= bitOf(step);
  }
  gArmed = armed;
  zoxqm_f64 period = 0;
  if (const char* text = getenv("ZOXQM_QMDM_WATCHDOG")) period = strtod(text, nullptr);
  gWatchdog = period;
}

// Clearing the bit and reading its old value is one atomic step, so each arming fails the step
// once, even with concurrent callers.
bool injectedFailure(ManagerStep step) {
  const unsigned bit = bitOf(step);
  return (gArmed.fetch_and(~bit) & bit) != 0;
}

// The override can only shorten the period: with normal 10, asking 2 gives 2 and asking 30 gives
// 10.
zoxqm_f64 watchdogPeriodOr(zoxqm_f64 normal) {
  const zoxqm_f64 asked = gWatchdog.load();
  // NaN fails the comparison and keeps the normal period.
  return asked > 0 && asked < normal ? asked : normal;
}
