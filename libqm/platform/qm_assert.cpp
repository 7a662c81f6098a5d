// Assertion failures: one line to standard error (not the diagnostics log,
// whose own lock may be what is broken) and an abort for the core dump.

#include "libqm/platform/qm_assert.h"

#include <stdio.h>
#include <stdlib.h>

extern "C" void _zoxqm_AssertFailed(const char* file, int line, const char* cond) {
  fprintf(stderr, "failure at %s:%d: %s\n", file, line, cond);
  fflush(stderr);
  abort();
}
