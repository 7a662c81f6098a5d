// The NGDP module behind the daemon core's multicast contract
// (qmd/daemon/mcast_module.h).
//
// It owns NGDP's pools (packet shells and packet buffers) and its four
// endpoint tables, opens and stops endpoints with the daemon's networks,
// pre-checks and dispatches every datagram, and supplies the memory-report
// figures. The roles that act on packets (broadcast sender and receiver,
// point-to-point) plug in behind the dispatch: until a role is present,
// datagrams of its types are ignored after the reception checks, and a
// batch given to its send operation is dropped with one log line.
//
// Endpoints take the service's interface address as their local address:
// it is the source id of every packet they send. A listen network's address
// fields hold its groups, and a point-to-point network has none, so neither
// could stand in for it.
#pragma once

#include "qmd/mcast/mcast_module.h"

class NgdpModule final : public McastModule {
 public:
  zoxqm_status ngdpInit() override;
  void ngdpRelease() override;
  zoxqm_status ngdpSendBroadcast(DaemonNetwork* network, McastBatch batch) override;
  zoxqm_status ngdpSendPointToPoint(DaemonNetwork* network, McastBatch batch) override;
  zoxqm_status ngdpOpenListenNetwork(DaemonNetwork* network, zoxqm_ipaddr32 group) override;
  // NGDP's sender needs no start: its session is made with the first batch.
  zoxqm_status openSendNetwork(DaemonNetwork*) override { return ZOXQM_OK; }
  zoxqm_status ngdpOpenPointToPoint(DaemonNetwork* network, zoxqm_ipport16 port,
                                    zoxqm_ipaddr32 address) override;
  void ngdpStopNetwork(DaemonNetwork* network, bool isSend) override;
  void ngdpStopPointToPoint(zoxqm_ipport16 port) override;
  void ngdpSetSendReliability(zoxqm_ipport16 port, zoxqm_f64 seconds) override;
  void ngdpSetReceiveReliability(zoxqm_ipport16 port, zoxqm_f64 seconds) override;
  bool ngdpSendWindowEmpty(zoxqm_ipport16 port, zoxqm_ipaddr32 group) override;
  bool ngdpHasSource(zoxqm_ipport16 port, zoxqm_ipaddr32 group, zoxqm_u32 sourceId,
                     zoxqm_u32 portKey, bool multicast) override;
  void ngdpDispatchPacket(const McastDatagram& datagram) override;
  bool ngdpCheckPacket(const zoxqm_u8* bytes, zoxqm_ipport16 port, zoxqm_ipaddr32* sender,
                       zoxqm_u32* group, zoxqm_u32 length, zoxqm_ipaddr32 localAddress) override;
  zoxqm_u64 ngdpCountSendPackets() override;
  zoxqm_u64 ngdpCountReceiveBytes() override;
  zoxqm_u64 ngdpCountUnicastBytes() override;
  McastPoolStats ngdpPoolStats() override;
};

// The process's NGDP module (installed by the NGDP daemon builds).
NgdpModule& ngdpModule();

// The protocol core's input: one datagram at monotonic time `now`, checked
// and handed to its role. ngdpDispatchPacket calls it with the datagram's
// arrival time (or the seams' clock when the receive thread gave none);
// tests and the fuzz target drive it with a time of their own.
void ngdpDispatchDatagram(const McastDatagram& datagram, zoxqm_f64 now);

// A packet whose group slot does not fit the receiving service: a managed
// service (one with a daemon manager's subject map) expects a class-D slot,
// an unmanaged one none. Managed without one: 11 (data) or 13 (request);
// unmanaged with one: 12 or 14. The report goes, with count 1 and the
// service port, to the service's listen network for `sender`, and the
// daemon-manager incident (index - 10) is counted for the port. Other
// combinations are not a mismatch: nothing happens. Returns the index
// reported, or -1.
int ngdpReportDestinationMismatch(zoxqm_ipport16 port, zoxqm_ipaddr32 group, zoxqm_ipaddr32 sender,
                                  bool isRequest);
