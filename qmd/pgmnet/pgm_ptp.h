// Daemon-to-daemon point-to-point traffic of the PGM builds (inbox and
// direct subjects): not over PGM but over the client library's reliable
// point-to-point protocol over UDP, one engine per service port, bound to
// (the service's interface, the service port). An engine, once opened,
// stays open until the daemon shuts down.
//
// PgmDaemonModule is the module the PGM builds install: the PGM engine
// (qmd/pgm/pgm_module.h) for multicast, these engines for point-to-point.
#pragma once

#include <vector>

#include "libqm/platform/qm_attr.h"
#include "qmd/mcast/mcast_module.h"
#include "qmd/pgm/pgm_module.h"
#include "zoxqm/id.h"

class PgmDaemonModule final : public McastModule {
 public:
  zoxqm_status ngdpInit() override { return pgmModule().ngdpInit(); }
  void ngdpRelease() override { pgmModule().ngdpRelease(); }
  zoxqm_status ngdpSendBroadcast(DaemonNetwork* network, McastBatch batch) override {
    return pgmModule().ngdpSendBroadcast(network, batch);
  }
  // pgmSendPtpBatch.
  zoxqm_status ngdpSendPointToPoint(DaemonNetwork* network, McastBatch batch) override;
  zoxqm_status ngdpOpenListenNetwork(DaemonNetwork* network, zoxqm_ipaddr32 group) override {
    return pgmModule().ngdpOpenListenNetwork(network, group);
  }
  zoxqm_status openSendNetwork(DaemonNetwork* network) override {
    return pgmModule().openSendNetwork(network);
  }
  // pgmOpenPtpEngine: the port's engine, opened once; the network receives
  // what it delivers from now on.
  zoxqm_status ngdpOpenPointToPoint(DaemonNetwork* network, zoxqm_ipport16 port,
                                    zoxqm_ipaddr32 address) override;
  void ngdpStopNetwork(DaemonNetwork* network, bool isSend) override {
    pgmModule().ngdpStopNetwork(network, isSend);
  }
  // The engine stays; what it receives for the port is dropped until a
  // point-to-point network of the port exists again.
  void ngdpStopPointToPoint(zoxqm_ipport16 port) override;
  void ngdpSetSendReliability(zoxqm_ipport16 port, zoxqm_f64 seconds) override {
    pgmModule().ngdpSetSendReliability(port, seconds);
  }
  void ngdpSetReceiveReliability(zoxqm_ipport16 port, zoxqm_f64 seconds) override {
    pgmModule().ngdpSetReceiveReliability(port, seconds);
  }
  bool ngdpSendWindowEmpty(zoxqm_ipport16 port, zoxqm_ipaddr32 group) override {
    return pgmModule().ngdpSendWindowEmpty(port, group);
  }
  bool ngdpHasSource(zoxqm_ipport16 port, zoxqm_ipaddr32 group, zoxqm_u32 sourceId,
                     zoxqm_u32 portKey, bool multicast) override {
    return pgmModule().ngdpHasSource(port, group, sourceId, portKey, multicast);
  }
  void ngdpDispatchPacket(const McastDatagram& datagram) override {
    pgmModule().ngdpDispatchPacket(datagram);
  }
  bool ngdpCheckPacket(const zoxqm_u8* bytes, zoxqm_ipport16 port, zoxqm_ipaddr32* sender,
                       zoxqm_u32* group, zoxqm_u32 length, zoxqm_ipaddr32 localAddress) override {
    return pgmModule().ngdpCheckPacket(bytes, port, sender, group, length, localAddress);
  }
  zoxqm_u64 ngdpCountSendPackets() override { return pgmModule().ngdpCountSendPackets(); }
  zoxqm_u64 ngdpCountReceiveBytes() override { return pgmModule().ngdpCountReceiveBytes(); }
  zoxqm_u64 ngdpCountUnicastBytes() override { return 0; }
  McastPoolStats ngdpPoolStats() override { return pgmModule().ngdpPoolStats(); }
};

PgmDaemonModule& pgmDaemonModule();

// Closes every engine (daemon shutdown, after the networks closed).
void pgmClosePtpEngines();

// One run of consecutive messages of a batch for the same peer.
struct PgmPtpGroup {
  zoxqm_ipaddr32 address = 0;  // network order
  zoxqm_ipport16 port = 0;     // network order
  std::vector<zoxqmMsg> messages;
};
// How a batch goes out: skipping empty slots, messages that stay local and
// those addressed to `own` (the network's interface), consecutive messages
// for the same peer form one group.
std::vector<PgmPtpGroup> pgmGroupPtpBatch(McastBatch batch, zoxqm_ipaddr32 own);
