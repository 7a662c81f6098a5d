// A daemon core on this host alone, for programs that drive its inbound
// path directly on their own thread (the fuzz target, the benchmark): the
// library open, a loopback interface table, one loopback-only service on
// port 7500 and the given local delivery. Log lines go to /dev/null.
#pragma once

#include <arpa/inet.h>
#include <stdio.h>

#include "libqm/platform/derror.h"
#include "qmd/core/distribution.h"
#include "qmd/core/network.h"
#include "qmd/core/service.h"
#include "qmd/process/daemon_state.h"
#include "qmd/process/options.h"
#include "qmd/udp/interfaces.h"
#include "zoxqm/library.h"

// The service's listen network, or NULL when the core cannot be made.
inline DaemonNetwork* openLoopbackListenNetwork(DeliverToClientsFn deliver) {
  _zoxqm_SetDerrorOut(fopen("/dev/null", "w"));
  if (zoxqm_Open() != ZOXQM_OK) return nullptr;
  const InterfaceEntry lo = {"lo", inet_addr("127.0.0.0"), inet_addr("127.0.0.1"),
                             inet_addr("127.255.255.255"), inet_addr("255.0.0.0")};
  if (setInterfaceTable(&lo, 1) != ZOXQM_OK) return nullptr;
  gDaemon.hostAddress = inet_addr("127.0.0.1");
  gDaemon.servicePort = htons(7500);
  gDaemonOptions.reliability = 60;
  installDeliverToClients(deliver);
  DaemonService* service = nullptr;
  if (openService(&service, "7500", "127.0.0.1") != ZOXQM_OK) return nullptr;
  DaemonNetwork* listen = service->listenNetwork;
  unlockService(service);
  return listen;
}
