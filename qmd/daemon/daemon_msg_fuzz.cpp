// The message fuzz target run against the daemon's form of the library,
// whose STRING decoder and pool blocks differ from the application's.
#include <stddef.h>
#include <stdint.h>

#include "qmd/daemon/daemon_library.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  installDaemonLibraryHooks(DaemonLifecycle{});
  return 0;
}

#include "libqm/msg/msg_fuzz.cpp"
