// The PGM module behind the daemon core's multicast contract
// (qmd/mcast/mcast_module.h): the PGM builds install it in place of NGDP.
//
// Mapping: init and release make and free the engine's pools
// (pgmPoolCreate / pgmPoolDestroy); a new send network starts its source
// (openSendNetwork -> pgmSourceStart); broadcast batches go to
// pgmSendBatch; a stopping network stops its sessions (pgmNetworkStop);
// both reliability setters set every session of the port; the send window
// and source queries, the memory figures and the pool figures are the
// engine's. Point-to-point traffic does not travel over PGM.
#pragma once

#include "qmd/mcast/mcast_module.h"

class PgmModule final : public McastModule {
 public:
  zoxqm_status ngdpInit() override;
  void ngdpRelease() override;
  zoxqm_status ngdpSendBroadcast(DaemonNetwork* network, McastBatch batch) override;
  zoxqm_status ngdpSendPointToPoint(DaemonNetwork* network, McastBatch batch) override;
  zoxqm_status ngdpOpenListenNetwork(DaemonNetwork* network, zoxqm_ipaddr32 group) override;
  zoxqm_status openSendNetwork(DaemonNetwork* network) override;
  zoxqm_status ngdpOpenPointToPoint(DaemonNetwork* network, zoxqm_ipport16 port,
                                    zoxqm_ipaddr32 address) override;
  void ngdpStopNetwork(DaemonNetwork* network, bool isSend) override;
  void ngdpStopPointToPoint(zoxqm_ipport16 port) override;
  void ngdpSetSendReliability(zoxqm_ipport16 port, zoxqm_f64 seconds) override;
  void ngdpSetReceiveReliability(zoxqm_ipport16 port, zoxqm_f64 seconds) override;
  bool ngdpSendWindowEmpty(zoxqm_ipport16 port, zoxqm_ipaddr32 group) override;
  bool ngdpHasSource(zoxqm_ipport16 port, zoxqm_ipaddr32 group, zoxqm_u32 sourceId,
                     zoxqm_u32 portKey, bool multicast) override;
  // A whole IPv4 datagram of protocol 113, checked by ngdpCheckPacket.
  void ngdpDispatchPacket(const McastDatagram& datagram) override;
  // pgmAcceptDatagram with `localAddress` as the daemon's own address;
  // *group receives the address of interest (a NAK's group NLA).
  bool ngdpCheckPacket(const zoxqm_u8* bytes, zoxqm_ipport16 port, zoxqm_ipaddr32* sender,
                       zoxqm_u32* group, zoxqm_u32 length, zoxqm_ipaddr32 localAddress) override;
  zoxqm_u64 ngdpCountSendPackets() override;
  zoxqm_u64 ngdpCountReceiveBytes() override;
  zoxqm_u64 ngdpCountUnicastBytes() override { return 0; }
  McastPoolStats ngdpPoolStats() override;
};

// The process's PGM module.
PgmModule& pgmModule();

// The engine's pools: created at daemon start, freed at close (with any
// session left).
ZOXQM_NODISCARD zoxqm_status pgmPoolCreate();
void pgmPoolDestroy();
// The "Net pool:" figures: 0, 0, then the entry pool's memory, chunks made
// and chunks free.
McastPoolStats pgmPoolStats();
