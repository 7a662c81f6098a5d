// The daemon's descriptor limit. Every client connection, local or TCP,
// holds a descriptor; with the usual soft limit of 1,024 a thousand idle
// connections would lock every new client out, so the daemon takes all the
// system lets it have.
#pragma once

#include <sys/resource.h>

// Raises the soft limit on open descriptors to the hard limit, logging
// the limit it runs with ("descriptor limit raised from %llu to %llu." or
// "descriptor limit: %llu."). A failure is logged and start-up goes on with
// the old limit. Start-up, on the opening thread, after logging starts.
void raiseDescriptorLimit();

// The soft limit to ask for given the current limits: the hard one, or the
// kernel's per-process ceiling `ceiling` when the hard limit is unlimited
// (0: not known, keep the soft limit).
rlim_t descriptorLimitFor(const struct rlimit& current, rlim_t ceiling);
