// What the benchmark programs that fork their processes share: the
// monotonic clock every process reads alike, and whole reads of a pipe or
// control socket.
#pragma once

#include <stdint.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>

namespace zoxqm::bench {

inline uint64_t nowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Reads exactly n bytes; false at the end or on an error.
inline bool readAll(int fd, void* p, size_t n) {
  auto* c = static_cast<char*>(p);
  while (n > 0) {
    const ssize_t r = read(fd, c, n);
    if (r <= 0) return false;
    c += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

}  // namespace zoxqm::bench
