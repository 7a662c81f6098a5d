// What dq_probe workers processed, from their "tally" lines: a test sums
// the tallies of its workers and compares them with the messages sent, so
// a message lost or processed twice shows (the count alone would hide a
// loss and a double that cancel out; the sums of n and n*n do not).
#pragma once

#include <stdio.h>

#include <string>

#include "probe_client.hpp"

namespace qmtest {

struct DqTally {
  unsigned long long tasks = 0, sum = 0, squares = 0;
  unsigned long long peak = 0;  // most tasks held at once (not summed)
  DqTally& operator+=(const DqTally& o) {
    tasks += o.tasks;
    sum += o.sum;
    squares += o.squares;
    return *this;
  }
};

// The worker's tally now, of the numbers from `from` on when given.
inline DqTally dqTallyOf(Probe& p, unsigned long long from = 0) {
  p.command(from > 0 ? "tally " + std::to_string(from) : std::string("tally"));
  DqTally t;
  sscanf(p.waitFor("tally ").c_str(), "tally %llu %llu %llu %llu", &t.tasks, &t.sum, &t.squares,
         &t.peak);
  return t;
}

// The tally of messages numbered from..to, each processed once.
inline DqTally dqSums(unsigned long long from, unsigned long long to) {
  DqTally t;
  for (unsigned long long n = from; n <= to; ++n) t += DqTally{1, n, n * n, 0};
  return t;
}

}  // namespace qmtest
