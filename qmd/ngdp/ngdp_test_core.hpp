// Tests and fuzzing: the NGDP module against a daemon core of its own, with
// no sockets. One service on port 7500 (interface 10.0.0.1) with a listen
// network of one group and a point-to-point network, both opened in the
// module; the core records error reports, incidents, network references
// and every datagram the module sends.
#pragma once

#include <arpa/inet.h>

#include <string>
#include <tuple>
#include <vector>

#include "qmd/daemon/mcast_module.h"
#include "qmd/daemon/network.h"
#include "qmd/daemon/service.h"
#include "qmd/ngdp/ngdp_module.h"

struct NgdpTestCore {
  using Report = std::tuple<zoxqm_u32, zoxqm_ipaddr32, zoxqm_ipport16, zoxqm_u32>;

  static NgdpTestCore*& current() {
    static NgdpTestCore* c = nullptr;
    return c;
  }

  // With `perGroup` the listen network keeps sessions per group (a managed
  // service's form).
  explicit NgdpTestCore(bool perGroup = false, bool isManaged = false) : managed(isManaged) {
    current() = this;
    service.port = port;
    service.interfaceAddress = interfaceAddress;
    service.active = true;
    listen.port = p2p.port = port;
    listen.interfaceAddress = p2p.interfaceAddress = interfaceAddress;
    listen.perAddress = perGroup;
    listen.groupCount = 1;
    listen.address[0] = group;
    p2p.isPointToPoint = true;
    service.listenNetwork = &listen;
    service.p2pNetwork = &p2p;
    McastCore core{};
    core.acquireService = [](DaemonService** s, zoxqm_ipport16 p) {
      if (p != current()->port) return false;
      *s = &current()->service;
      return true;
    };
    core.unlockService = [](DaemonService*) {};
    core.retainNetwork = [](DaemonNetwork*) { ++current()->networkRefs; };
    core.releaseNetwork = [](DaemonNetwork*) { --current()->networkRefs; };
    core.reportNgdpError = [](DaemonNetwork* n, zoxqm_u32 index, zoxqm_ipaddr32 host,
                              zoxqm_ipport16 p, zoxqm_u32 count) {
      if (n == &current()->listen) current()->reports.emplace_back(index, host, p, count);
    };
    core.isManagedService = [](zoxqm_ipport16) { return current()->managed; };
    core.qmdmReportIncident = [](zoxqm_ipport16 p, int type, zoxqm_u32 count) {
      current()->incidents.emplace_back(p, type, count);
    };
    core.sendDatagram = [](zoxqm_ipaddr32, zoxqm_ipport16, const void* header,
                           zoxqm_u32 headerLength, const void* payload,
                           zoxqm_u32 payloadLength, zoxqm_ipaddr32, bool) {
      std::string d(static_cast<const char*>(header), headerLength);
      if (payload != nullptr) d.append(static_cast<const char*>(payload), payloadLength);
      current()->sent.push_back(d);
    };
    installMcastCore(&core);
    installMcastModule(&ngdpModule());
    initStatus = ngdpModule().ngdpInit();
    if (initStatus != ZOXQM_OK) return;
    openStatus = ngdpModule().ngdpOpenListenNetwork(&listen, group);
    if (openStatus == ZOXQM_OK)
      openStatus = ngdpModule().ngdpOpenPointToPoint(&p2p, port, interfaceAddress);
  }
  ~NgdpTestCore() {
    ngdpModule().ngdpStopNetwork(&listen, false);
    ngdpModule().ngdpStopPointToPoint(port);
    if (initStatus == ZOXQM_OK) ngdpModule().ngdpRelease();
    installMcastModule(nullptr);
    installMcastCore(nullptr);
    current() = nullptr;
  }
  NgdpTestCore(const NgdpTestCore&) = delete;
  NgdpTestCore& operator=(const NgdpTestCore&) = delete;

  const zoxqm_ipport16 port = htons(7500);
  const zoxqm_ipaddr32 interfaceAddress = inet_addr("10.0.0.1");
  const zoxqm_ipaddr32 group = inet_addr("239.1.1.1");
  bool managed;
  DaemonService service;
  DaemonNetwork listen, p2p;
  zoxqm_status initStatus = ZOXQM_INIT_FAILURE;
  zoxqm_status openStatus = ZOXQM_INIT_FAILURE;
  int networkRefs = 0;
  std::vector<Report> reports;
  std::vector<std::tuple<zoxqm_ipport16, int, zoxqm_u32>> incidents;
  std::vector<std::string> sent;
};
