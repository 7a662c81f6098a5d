// The sender's automatic batch search (-auto): after each run, the next
// batch size from the outcome. Good runs double the batch until a run
// fails, then the search halves the distance between the last good batch
// (low) and the lowest failed one (high) until the two meet. A failure at
// batch 1 doubles the pause between batches and starts again from 1.
//
// A plain function of the state, so that the search is tested as a table
// without running a sender.
#pragma once

#include <cstdint>

namespace perf {

struct AutoState {
  std::int64_t batch = 0;
  std::int64_t low = 0;   // last good batch, 0 at first
  std::int64_t high = 0;  // lowest failed batch, 0 when none
  double interval = 0;    // seconds between batches
};

enum class AutoOutcome { kGood, kFailed };

struct AutoStep {
  AutoState next;
  bool exit = false;  // the search is over
  double delay = 0;   // seconds until the next run (when not exit)
};

// Seconds before the run after a failed and after a good one.
inline constexpr double kDelayAfterFailure = 10;
inline constexpr double kDelayAfterGood = 3;

// The next state after a run of `state.batch` with `outcome`; the batch
// stays within [1, messages] (messages >= 1).
AutoStep perfAutoAdjust(const AutoState& state, std::int64_t messages, AutoOutcome outcome);

}  // namespace perf
