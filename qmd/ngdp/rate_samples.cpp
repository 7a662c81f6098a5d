// Loss control's rate samples.
#include "qmd/ngdp/rate_samples.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

// The deque grows as a standard container does: without exceptions a
// growth that finds no memory ends the process, so the "out of memory
// dynamically populating rxc sample queue." and "re-sizing" lines have no
// place to be written.
void ngdpResizeSamples(std::deque<NgdpRateSample>& samples, zoxqm_f64 reliability, zoxqm_f64 now) {
  const auto want = static_cast<size_t>(std::max(0.0, std::ceil(2 * reliability)));
  while (samples.size() > want) samples.pop_front();
  // New samples repeat the oldest one, or stand for the session's start:
  // a sample stamped 0 would spread the first bytes over the whole epoch,
  // and no rate would reach a -rxc-*-threshold for a reliability.
  while (samples.size() < want)
    samples.push_front(samples.empty() ? NgdpRateSample{0, 0, now} : samples.front());
}
