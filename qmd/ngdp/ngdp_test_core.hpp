// Tests and fuzzing: the NGDP module against a daemon core of its own, with
// no sockets, in virtual time. One service on port 7500 (interface
// 10.0.0.1) with a listen network of one group and a point-to-point
// network, both opened in the module; the core records error reports,
// incidents, network references, every payload delivered and every datagram
// the module sends (time.sent, and `sent` for the core's own primitive).
#pragma once

#include <arpa/inet.h>

#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "qmd/core/network.h"
#include "qmd/core/service.h"
#include "qmd/mcast/mcast_module.h"
#include "qmd/ngdp/ngdp_module.h"
#include "qmd/ngdp/ngdp_virtual_time.hpp"
#include "qmd/process/daemon_state.h"
#include "qmd/process/options.h"

// Tests set the daemon's options and its shutdown flag as the daemon would;
// the module takes them through the installed core. Call after changing
// gDaemonOptions while a core is installed (NgdpTestCore calls it when it
// is made).
inline void ngdpApplyOptions() {
  McastCore core = mcastCore();
  const DaemonOptions& o = gDaemonOptions;
  core.settings.reusePort = o.reusePort;
  core.settings.reliability = o.reliability;
  core.settings.maxNakBackoff = o.maxNakBackoff;
  core.settings.rxcMaxLoss = o.rxcMaxLoss;
  core.settings.lossFraction = o.lossFraction;
  core.settings.lossRatio = o.lossRatio;
  core.settings.rxcSendThreshold = o.rxcSendThreshold;
  core.settings.rxcRecvThreshold = o.rxcRecvThreshold;
  core.settings.debugMask = o.debugMask;
  core.shuttingDown = [] { return gDaemon.shuttingDown.load(); };
  installMcastCore(&core);
}

struct NgdpTestCore {
  using Report = std::tuple<zoxqm_u32, zoxqm_ipaddr32, zoxqm_ipport16, zoxqm_u32>;
  // A payload handed to the inbound queue (or a restart notice).
  struct Delivery {
    zoxqm_ipaddr32 source;
    zoxqm_ipaddr32 destination;
    zoxqm_ipport16 sourcePort;
    bool restarted;
    std::string bytes;
  };

  static NgdpTestCore*& current() {
    static NgdpTestCore* c = nullptr;
    return c;
  }

  // With `perGroup` the listen network keeps sessions per group (a managed
  // service's form).
  explicit NgdpTestCore(bool perGroup = false, bool isManaged = false, zoxqm_f64 reliability = 60)
      : managed(isManaged) {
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
    listen.service = p2p.service = &service;
    service.listenNetwork = &listen;
    service.p2pNetwork = &p2p;
    McastCore core{};
    core.describeNetwork = describeMcastNetwork;
    core.retainListenNetwork = [](zoxqm_ipport16 p) -> DaemonNetwork* {
      if (p != current()->port) return nullptr;
      ++current()->networkRefs;
      return &current()->listen;
    };
    core.serviceTexts = [](zoxqm_ipport16 p, std::string* serviceText, std::string* networkText) {
      if (p != current()->port) return false;
      *serviceText = current()->service.serviceText;
      *networkText = current()->service.networkText;
      return true;
    };
    core.retainNetwork = [](DaemonNetwork*) { ++current()->networkRefs; };
    core.releaseNetwork = [](DaemonNetwork*) { --current()->networkRefs; };
    core.reportNgdpError = [](DaemonNetwork* n, zoxqm_u32 index, zoxqm_ipaddr32 host,
                              zoxqm_ipport16 p, zoxqm_u32 count) {
      (void)n;  // the sender's reports come on its send network
      std::lock_guard<std::mutex> hold(current()->recordLock);
      current()->reports.emplace_back(index, host, p, count);
    };
    core.isManagedService = [](zoxqm_ipport16) { return current()->managed; };
    core.qmdmReportIncident = [](zoxqm_ipport16 p, int type, zoxqm_u32 count) {
      current()->incidents.emplace_back(p, type, count);
    };
    core.sendDatagram = [](zoxqm_ipaddr32, zoxqm_ipport16, const void* header,
                           zoxqm_u32 headerLength, const void* payload, zoxqm_u32 payloadLength,
                           zoxqm_ipaddr32, zoxqm_ipport16, bool) {
      std::string d(static_cast<const char*>(header), headerLength);
      if (payload != nullptr) d.append(static_cast<const char*>(payload), payloadLength);
      current()->sent.push_back(d);
    };
    core.enqueueInbound = [](DaemonNetwork*, _zoxqmBuffer buffer, zoxqm_ipport16,
                             zoxqm_ipaddr32 source, zoxqm_ipaddr32 destination, zoxqm_u32 length,
                             zoxqm_u32 offset, bool, bool restarted, zoxqm_ipport16 sourcePort) {
      std::lock_guard<std::mutex> hold(current()->recordLock);
      current()->deliveries.push_back(
          {source, destination, sourcePort, restarted,
           std::string(reinterpret_cast<const char*>(buffer->data) + offset, length)});
      _zoxqmBuffer_Release(buffer);
    };
    core.inboundHasRoom = [] { return !current()->inboundFull; };
    core.clientsBehind = [](DaemonNetwork*) {
      ++current()->clientChecks;
      if (current()->clientsFreeChecks > 0) {
        --current()->clientsFreeChecks;
        return false;
      }
      return current()->clientsBehind;
    };
    core.clientsTaken = [] { return current()->clientsTaken; };
    core.reserveAccumulator = [](zoxqm_u32 length, int, _zoxqmBuffer* buffer, zoxqm_u32* offset) {
      if (current()->failAccumulator) return ZOXQM_NO_MEMORY;
      // Pieces of one buffer, as the core's slots hand them out.
      *buffer = _zoxqmBuffer_Create(length + 16);
      *offset = 16;
      return *buffer != nullptr ? ZOXQM_OK : ZOXQM_NO_MEMORY;
    };
    core.networkReliability = [](DaemonNetwork* n) {
      return n->service != nullptr ? n->service->reliability.load() : 0.0;
    };
    service.reliability = reliability;
    installMcastCore(&core);
    ngdpApplyOptions();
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

  // What a receive thread does with `length` bytes in `buffer` from
  // from:fromPort: the module's pre-check (which may change the sender and
  // sets the group), then the protocol core's input at the virtual time.
  // The buffer stays the caller's.
  void receive(_zoxqmBuffer buffer, zoxqm_u32 length, zoxqm_ipaddr32 from,
               zoxqm_ipport16 fromPort) {
    receiveAt(time.now(), buffer, length, from, fromPort);
  }
  // The same with the arrival time given, as a receive thread stamps a
  // batch of datagrams.
  void receiveAt(zoxqm_f64 now, _zoxqmBuffer buffer, zoxqm_u32 length, zoxqm_ipaddr32 from,
                 zoxqm_ipport16 fromPort) {
    zoxqm_ipaddr32 sender = from;
    zoxqm_u32 destinationGroup = 0;
    if (ngdpModule().ngdpCheckPacket(buffer->data, port, &sender, &destinationGroup, length,
                                     interfaceAddress)) {
      McastDatagram d{buffer, fromPort, port, sender, arrivalDestination, destinationGroup, length};
      ngdpDispatchDatagram(d, now);
    }
  }

  NgdpVirtualTime time;  // first made, last gone: the sessions' timers need it
  const zoxqm_ipport16 port = htons(7500);
  const zoxqm_ipaddr32 interfaceAddress = inet_addr("10.0.0.1");
  const zoxqm_ipaddr32 group = inet_addr("239.1.1.1");
  bool managed;
  DaemonService service;
  DaemonNetwork listen, p2p;
  zoxqm_status initStatus = ZOXQM_INIT_FAILURE;
  zoxqm_status openStatus = ZOXQM_INIT_FAILURE;
  int networkRefs = 0;
  // Where received datagrams say they were sent to (0: as a send socket
  // reports it).
  zoxqm_ipaddr32 arrivalDestination = 0;
  std::vector<Report> reports;
  std::vector<std::tuple<zoxqm_ipport16, int, zoxqm_u32>> incidents;
  std::vector<std::string> sent;
  std::vector<Delivery> deliveries;
  std::mutex recordLock;  // reports and deliveries may come from several threads
  bool failAccumulator = false;
  bool inboundFull = false;    // what inboundHasRoom says
  bool clientsBehind = false;  // what clientsBehind says
  int clientsFreeChecks = 0;   // after this many answers of false
  int clientChecks = 0;        // and how often it was asked
  zoxqm_u64 clientsTaken = 0;  // what clientsTaken says
};
