/*
 * Raises the process's soft descriptor limit as far as it may go and logs the outcome. The current
 * limits and the kernel's ceiling go through descriptorLimitFor, and setrlimit is called only when
 * the answer exceeds the present soft limit.
 */
#include "qmd/process/descriptor_limit.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "libqm/platform/derror.h"

namespace {

// The kernel's ceiling for any process (fs.nr_open), 0 when unreadable.
rlim_t kernelCeiling() {
  FILE* f = fopen("/proc/sys/fs/nr_open", "re");
  if (f == nullptr) return 0;
  unsigned long long n = 0;
  if (fscanf(f, "%llu", &n) != 1) n = 0;
  fclose(f);
  return static_cast<rlim_t>(n);
}

}  // namespace

rlim_t descriptorLimitFor(const struct rlimit& current, rlim_t ceiling) {
  if (current.rlim_max != RLIM_INFINITY) return current.rlim_max;
  // An unlimited hard limit never lowers the soft one: soft 4096 with ceiling 1024, or 0 for
  // unknown, stays 4096.
  return ceiling > current.rlim_cur ? ceiling : current.rlim_cur;
}

void raiseDescriptorLimit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    _zoxqm_derror("unable to read the descriptor limit: %d (%s).", errno, strerror(errno));
    return;
  }
  const rlim_t old = limit.rlim_cur;
  const rlim_t wanted = descriptorLimitFor(limit, kernelCeiling());
  if (wanted > old) {
    // rlim_max goes back as it was read, so the hard limit is kept.
    limit.rlim_cur = wanted;
    if (setrlimit(RLIMIT_NOFILE, &limit) == 0) {
      _zoxqm_derror("descriptor limit raised from %llu to %llu.",
                    static_cast<unsigned long long>(old), static_cast<unsigned long long>(wanted));
      return;
    }
    _zoxqm_derror("unable to raise the descriptor limit from %llu to %llu: %d (%s).",
                  static_cast<unsigned long long>(old), static_cast<unsigned long long>(wanted),
                  errno, strerror(errno));
  }
  // Reached when there was nothing to raise or setrlimit failed; either way the old limit holds.
  _zoxqm_derror("descriptor limit: %llu.", static_cast<unsigned long long>(old));
}
