// The qmd daemon (NGDP build) with one in-process client of its own, for
// the multi-host tests of in-process clients. It starts as qmd does (same
// options), then opens a network transport on itself with
// _zoxqmTransport_CreateInternal and listens on a subject; every message
// that reaches that client is written to the daemon log as
//   in-process client got <subject>
// The client is given by the environment: QMD_WATCH="<service>;<network>;
// <subject>" (the network may itself hold ';': everything between the
// first and the last ';').
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "libqm/platform/derror.h"
#include "libqm/transport/transport.h"
#include "qmd/client/client_table.h"
#include "qmd/client/internal_client.h"
#include "qmd/daemon/daemon_library.h"
#include "qmd/main/daemon_start.h"
#include "qmd/mcast/mcast_module.h"
#include "qmd/ngdp/ngdp_module.h"
#include "qmd/process/options.h"
#include "qmd/process/privileges.h"
#include "qmd/process/stop.h"
#include "qmd/udp/accumulator.h"
#include "qmd/udp/priority_listener.h"
#include "zoxqm/dispatcher.h"
#include "zoxqm/event.h"
#include "zoxqm/library.h"
#include "zoxqm/msg.h"
#include "zoxqm/queue.h"
#include "zoxqm/status.h"
#include "zoxqm/transport.h"

namespace {

void onMessage(zoxqmEvent, zoxqmMsg m, void*) {
  const char* subject = nullptr;
  if (zoxqmMsg_GetSendSubject(m, &subject) == ZOXQM_OK && subject != nullptr)
    _zoxqm_derror("in-process client got %s", subject);
}

// The in-process client and what dispatches its messages.
struct Watch {
  zoxqmTransport transport = 0;
  zoxqmQueue queue = 0;
  zoxqmEvent listener = 0;
  zoxqmDispatcher dispatcher = 0;

  bool open(const std::string& spec) {
    const size_t first = spec.find(';');
    const size_t last = spec.rfind(';');
    if (first == std::string::npos || last == first) return false;
    const std::string service = spec.substr(0, first);
    const std::string network = spec.substr(first + 1, last - first - 1);
    const std::string subject = spec.substr(last + 1);
    return _zoxqmTransport_CreateInternal(&transport, service.c_str(), network.c_str(), nullptr) ==
               ZOXQM_OK &&
           zoxqmQueue_Create(&queue) == ZOXQM_OK &&
           zoxqmEvent_CreateListener(&listener, queue, onMessage, transport, subject.c_str(),
                                     nullptr) == ZOXQM_OK &&
           zoxqmDispatcher_Create(&dispatcher, queue) == ZOXQM_OK;
  }
  void close() {
    if (dispatcher != 0) (void)zoxqmDispatcher_Destroy(dispatcher);
    if (listener != 0) (void)zoxqmEvent_Destroy(listener);
    if (queue != 0) (void)zoxqmQueue_Destroy(queue);
    if (transport != 0) (void)zoxqmTransport_Destroy(transport);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const char* spec = getenv("QMD_WATCH");
  if (spec == nullptr) {
    fputs("QMD_WATCH=<service>;<network>;<subject> is needed\n", stderr);
    return 2;
  }
  gDaemonOptions.programName = argv[0];
  preScanMulticastOption(argc - 1, argv + 1);
  if (setDaemonPriorityAndIds() != ZOXQM_OK) return 1;
  if (parseOptions(argc - 1, argv + 1) != ZOXQM_OK) {
    freeDaemonOptions();
    return 1;
  }
  installMcastModule(&ngdpModule());
  DaemonLifecycle lifecycle{daemonStart, daemonShutdown, daemonFree};
  lifecycle.openPools = createPacketPools;
  lifecycle.openThreads = startPriorityListener;
  lifecycle.openFailed = [] {
    stopPriorityListener();
    destroyPacketPools();
  };
  lifecycle.releasePools = destroyPacketPools;
  lifecycle.internalLink = inProcessLinkOps();
  lifecycle.internalDaemonId = daemonIdOfTransport;
  installDaemonLibraryHooks(lifecycle);
  if (zoxqm_Open() != ZOXQM_OK) return 1;
  Watch watch;
  if (!watch.open(spec)) {
    _zoxqm_derror("in-process client: cannot open %s", spec);
    watch.close();
    zoxqm_Close();
    return 1;
  }
  if (initStopHandling(nullptr) != ZOXQM_OK) {
    watch.close();
    zoxqm_Close();
    return 1;
  }
  waitForStop();
  endStopHandling();
  watch.close();
  zoxqm_Close();
  return 0;
}
