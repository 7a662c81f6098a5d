/*
 * Works out one step of the batch search on a copy of the caller's state, so repeated runs must
 * pass `next` back in.
 */
#include "perf/perf_auto.h"

#include <algorithm>

namespace perf {

AutoStep perfAutoAdjust(const AutoState& state, std::int64_t messages, AutoOutcome outcome) {
  AutoStep step;
  AutoState& s = step.next;
  s = state;
  if (outcome == AutoOutcome::kFailed) {
    s.high = s.batch;
    // A gap under 4 moves by one: with low 8, failing at 10 gives 9.
    s.batch -= s.batch - s.low < 4 ? 1 : (s.batch - s.low) / 2;
    if (s.batch < s.low) s.low = s.batch;
    if (s.batch <= 0) {
      // Even single messages overrun the receivers: slow the batches down.
      s.interval = s.interval == 0 ? 0.000001 : s.interval * 2;
      s.batch = 1;
      s.low = s.high = 0;
    }
    step.delay = kDelayAfterFailure;
  } else {
    s.low = s.batch;
    if (s.batch >= messages) {
      step.exit = true;
      return step;
    }
    if (s.high < s.batch) {
      s.batch = std::min(messages, 2 * s.batch);
    } else {
      s.batch += s.high - s.batch < 4 ? 1 : (s.high - s.batch) / 2;
      // Good at 9 with high 10 reaches a size that already failed, so low holds the result.
      if (s.batch == s.high) step.exit = true;
    }
    step.delay = kDelayAfterGood;
  }
  s.batch = std::clamp<std::int64_t>(s.batch, 1, std::max<std::int64_t>(messages, 1));
  return step;
}

}  // namespace perf
