// The cm_probe program (tests/support/cm_probe.cpp) seen from a test: its
// listener's tally and the publisher's review as numbers, and the waits on
// them (each a bounded poll).
//
//   qmtest::Probe lis(CM_PROBE, daemon, {"ZOXQM_TEST_TIME_SCALE=0.1"});
//   lis.command("listen a.b quiet");
//   ASSERT_TRUE(qmtest::waitDelivered(lis, 20000, 300));
//   EXPECT_EQ(qmtest::tally(lis).disorder, 0);
#pragma once

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "probe_client.hpp"

namespace qmtest {

// The first line starting with prefix, seen already or within `seconds`;
// "" when none.
inline std::string seenOrWaitFor(Probe& p, const std::string& prefix, double seconds = 60) {
  const std::vector<std::string> seen = p.seen(prefix);
  return !seen.empty() ? seen.front() : p.waitFor(prefix, seconds);
}

// "count" of the probe's last certified listener; delivered -1 without an
// answer.
struct Tally {
  long delivered = -1;
  unsigned long long first = 0, last = 0;
  long disorder = 0;
};

inline Tally tally(Probe& p) {
  p.command("count");
  const std::string line = p.waitFor("count ", 30);
  Tally t;
  if (!line.empty())
    std::istringstream(line.substr(6)) >> t.delivered >> t.first >> t.last >> t.disorder;
  return t;
}

// Polls until the listener delivered at least n; false after `seconds`.
inline bool waitDelivered(Probe& p, long n, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (tally(p).delivered < n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// One send subject of the publisher's review: what it holds, its last sent
// number and "<listener>:<confirmed>,..." ("-" without listeners); total
// -1 when the subject is not there.
struct Held {
  long total = -1;
  unsigned long long lastSent = 0;
  std::string listeners;
};

inline Held review(Probe& p, const std::string& subject) {
  p.command("review " + subject);
  Held h;
  const std::string prefix = "review 0 " + subject + " ";
  for (std::string line = p.waitFor("review", 30); !line.empty() && line.rfind("reviewed", 0) != 0;
       line = p.waitFor("review", 30)) {
    if (line.rfind(prefix, 0) == 0)
      std::istringstream(line.substr(prefix.size())) >> h.total >> h.lastSent >> h.listeners;
  }
  return h;
}

// Polls the review until `done` holds of it; false after `seconds`.
template <typename Done>
bool waitHeld(Probe& p, const std::string& subject, Done done, double seconds = 60) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done(review(p, subject))) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace qmtest
