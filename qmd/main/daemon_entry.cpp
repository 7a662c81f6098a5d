// The entry sequence of every daemon program: drop privileges, (SSL
// builds) check the SSL library, print the banner, read the options,
// detach unless told otherwise, and open the client library linked into
// the program; the library's open runs the daemon's start-up as its last
// step. The main thread then only waits for a stop (a signal, the idle
// timer or the administration) and closes the library, which shuts the
// daemon down and releases it. Compiled once per program: it reads the
// build's switches.
#include "qmd/main/daemon_entry.h"

#include <stdio.h>
#include <unistd.h>

#include <string>

#include "libqm/platform/derror.h"
#include "qmd/client/client_table.h"
#include "qmd/client/internal_client.h"
#include "qmd/daemon/daemon_library.h"
#include "qmd/log/daemon_log.h"
#include "qmd/main/daemon_start.h"
#include "qmd/mcast/mcast_module.h"
#include "qmd/process/daemon_state.h"
#include "qmd/process/options.h"
#include "qmd/process/privileges.h"
#include "qmd/process/stop.h"
#include "qmd/udp/accumulator.h"
#include "qmd/udp/priority_listener.h"
#if defined(ZOXQM_MCAST_NGDP)
#include "qmd/ngdp/ngdp_module.h"
#endif
#if defined(ZOXQM_MCAST_PGM)
#include "qmd/pgmnet/pgm_network.h"
#include "qmd/pgmnet/pgm_ptp.h"
#endif
#if defined(ZOXQM_SSL)
#include "qmd/secure/ssl_libraries.h"
#endif
#include "zoxqm/library.h"
#include "zoxqm/status.h"

namespace {

// A start that failed with -logfile: the log has the reason, the terminal
// (standard error) gets the last line before the abort and where the log
// is. Read from the ring of recent log text, which outlives the log file.
void tellStartFailure(zoxqm_status status, const char* logFile) {
  char ring[ZOXQM_LOG_RING_SIZE];
  zoxqm_u32 head = 0;
  _zoxqmDerror_CopyLogBuffer(ring, &head);
  std::string text(ring + head, ring + sizeof ring);
  text.append(ring, ring + head);
  text.erase(0, text.find_first_not_of('\0'));
  // Without the log file every line went to the terminal already.
  if (text.find("failed to open log file '" + std::string(logFile) + "'") != std::string::npos)
    return;
  std::string reason;
  size_t end = text.size();
  while (reason.empty() && end > 0) {
    const size_t start = text.rfind('\n', end - 1);
    const size_t from = start == std::string::npos ? 0 : start + 1;
    std::string line = text.substr(from, end - from);
    end = start == std::string::npos ? 0 : start;
    if (!line.empty() && line.find("startup aborted: ") == std::string::npos &&
        line.find("Shutting down.") == std::string::npos)
      reason = line;
  }
  if (!reason.empty()) fprintf(stderr, "%s\n", reason.c_str());
  fprintf(stderr, "startup aborted: %s. The log: %s\n", zoxqmStatus_GetText(status), logFile);
  fflush(stderr);
}

}  // namespace

int runDaemon(int argc, char** argv) {
  gDaemonOptions.programName = argv[0];
  preScanMulticastOption(argc - 1, argv + 1);
#if defined(ZOXQM_MCAST_PGM)
  // The raw sockets are opened at the raised priority and with the rights
  // the program started with, before it drops them.
  setPrivilegedBuildHook(pgmRawSocketsCreate);
#endif
  if (setDaemonPriorityAndIds() != ZOXQM_OK) return 1;
#if defined(ZOXQM_SSL)
  // After the privilege drop: the SSL library is checked as the user the
  // daemon runs as.
  loadSslLibraries(argv);
#endif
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
#if defined(ZOXQM_MCAST_PGM)
  installMcastModule(&pgmDaemonModule());
  pgmInstallNetworkLayer();
  gPgmBuild = true;
#endif
  DaemonLifecycle lifecycle{daemonStart, daemonShutdown, daemonFree};
  lifecycle.openPools = [] {
    const zoxqm_status s = createPacketPools();
    // Without the preparer the pool grows on the receive threads.
    if (s == ZOXQM_OK && !startPacketPreparer())
      _zoxqm_derror("unable to start the packet buffer preparer.");
    return s;
  };
#if defined(ZOXQM_MCAST_PGM)
  // One receive thread for every service, in place of the per-port
  // listeners; made while the opening thread still runs raised.
  lifecycle.openThreads = [] {
    const zoxqm_status s = pgmReceiveStart();
    setNormalPriority();
    return s;
  };
  lifecycle.openFailed = [] {
    pgmReceiveStop();
    pgmRawSocketsClose();
    stopPacketPreparer();
    destroyPacketPools();
    pgmReceivePoolDestroy();
  };
  lifecycle.releasePools = [] {
    stopPacketPreparer();
    destroyPacketPools();
    pgmReceivePoolDestroy();
  };
#else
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
#endif
  lifecycle.internalLink = inProcessLinkOps();
  lifecycle.internalDaemonId = daemonIdOfTransport;
  installDaemonLibraryHooks(lifecycle);
  // The options are freed when a failed open closes the library again.
  const std::string logFile = gDaemonOptions.logFile != nullptr ? gDaemonOptions.logFile : "";
  const zoxqm_status s = zoxqm_Open();
  if (s != ZOXQM_OK) {
    _zoxqm_derror("startup aborted: %s.", zoxqmStatus_GetText(s));
    // The log file has the reason; the terminal gets it too, unless the
    // lines went there already (the log file itself could not be opened).
    if (!logFile.empty()) tellStartFailure(s, logFile.c_str());
    return 1;
  }
  if (detach && chdir("/") != 0) _zoxqm_derror("unable to change directory to /.");
  if (detach) {
    _zoxqm_derror("Running in the background as process %d.", static_cast<int>(getpid()));
    daemonStarted();
  }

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
