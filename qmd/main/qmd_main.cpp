// qmd: the communications daemon.
//
// The entry point drops privileges, prints the banner, reads the options,
// detaches unless told otherwise, and opens the client library linked into
// it; the library's open runs the daemon's start-up as its last step. The
// main thread then only waits for a stop (a signal, the idle timer or the
// administration) and closes the library, which shuts the daemon down and
// releases it.
#include <stdio.h>
#include <unistd.h>

#include "libqm/platform/derror.h"
#include "qmd/client/client_table.h"
#include "qmd/client/internal_client.h"
#include "qmd/daemon/daemon_library.h"
#include "qmd/udp/accumulator.h"
#include "qmd/process/daemon_log.h"
#include "qmd/mcast/mcast_module.h"
#include "qmd/process/options.h"
#include "qmd/process/privileges.h"
#include "qmd/process/stop.h"
#include "qmd/udp/priority_listener.h"
#include "qmd/main/daemon_start.h"
#if defined(ZOXQM_MCAST_NGDP)
#include "qmd/ngdp/ngdp_module.h"
#endif
#include "zoxqm/library.h"
#include "zoxqm/status.h"

int main(int argc, char** argv) {
  gDaemonOptions.programName = argv[0];
  preScanMulticastOption(argc - 1, argv + 1);
  if (setDaemonPriorityAndIds() != 0) return 1;
  fputs(kDaemonBanner, stdout);
  fflush(stdout);
  if (parseOptions(argc - 1, argv + 1) != ZOXQM_OK) {
    freeDaemonOptions();
    return 1;
  }
  const bool detach = !gDaemonOptions.foreground && !anyDebugBit();
  if (detach) daemonize();

#if defined(ZOXQM_MCAST_NGDP)
  installMcastModule(&ngdpModule());
#endif
  DaemonLifecycle lifecycle{daemonStart, daemonShutdown, daemonFree};
  lifecycle.openPools = [] {
    const zoxqm_status s = createPacketPools();
    // Without the preparer the pool grows on the receive threads.
    if (s == ZOXQM_OK && !startPacketPreparer())
      _zoxqm_derror("unable to start the packet buffer preparer.");
    return s;
  };
  lifecycle.openThreads = startPriorityListener;
  lifecycle.openFailed = [] {
    stopPriorityListener();
    stopPacketPreparer();
    destroyPacketPools();
  };
  lifecycle.releasePools = [] {
    stopPacketPreparer();
    destroyPacketPools();
  };
  lifecycle.internalLink = inProcessLinkOps();
  lifecycle.internalDaemonId = daemonIdOfTransport;
  installDaemonLibraryHooks(lifecycle);
  const zoxqm_status s = zoxqm_Open();
  if (s != ZOXQM_OK) {
    _zoxqm_derror("startup aborted: %s.", zoxqmStatus_GetText(s));
    return 1;
  }
  if (detach && chdir("/") != 0) _zoxqm_derror("unable to change directory to /.");

  if (initStopHandling(nullptr) != ZOXQM_OK) {
    _zoxqm_derror("unable to set up stop handling.");
    zoxqm_Close();
    return 1;
  }
  waitForStop();
  endStopHandling();
  zoxqm_Close();
  return 0;
}
