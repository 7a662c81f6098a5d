// Linked into a copy of a benchmark program to run it on the daemon's form
// of the client library: the daemon's hook table is in place before main.
#include "qmd/daemon/daemon_library.h"

namespace {
[[maybe_unused]] const bool gInstalled = (installDaemonLibraryHooks(DaemonLifecycle{}), true);
}
