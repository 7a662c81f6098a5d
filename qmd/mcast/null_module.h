// The module a daemon runs on while it has no reliable multicast module:
// every operation succeeds, nothing leaves the host, the send windows are
// empty, no source is known, datagrams are dropped and every figure is 0.
// Test modules derive from it and override only what they watch.
#pragma once

#include "qmd/mcast/mcast_module.h"

class McastNullModule : public McastModule {
 public:
  zoxqm_status ngdpInit() override { return ZOXQM_OK; }
  void ngdpRelease() override {}
  zoxqm_status ngdpSendBroadcast(DaemonNetwork*, McastBatch) override { return ZOXQM_OK; }
  zoxqm_status ngdpSendPointToPoint(DaemonNetwork*, McastBatch) override { return ZOXQM_OK; }
  zoxqm_status ngdpOpenListenNetwork(DaemonNetwork*, zoxqm_ipaddr32) override { return ZOXQM_OK; }
  zoxqm_status openSendNetwork(DaemonNetwork*) override { return ZOXQM_OK; }
  zoxqm_status ngdpOpenPointToPoint(DaemonNetwork*, zoxqm_ipport16, zoxqm_ipaddr32) override {
    return ZOXQM_OK;
  }
  void ngdpStopNetwork(DaemonNetwork*, bool) override {}
  void ngdpStopPointToPoint(zoxqm_ipport16) override {}
  void ngdpSetSendReliability(zoxqm_ipport16, zoxqm_f64) override {}
  void ngdpSetReceiveReliability(zoxqm_ipport16, zoxqm_f64) override {}
  bool ngdpSendWindowEmpty(zoxqm_ipport16, zoxqm_ipaddr32) override { return true; }
  bool ngdpHasSource(zoxqm_ipport16, zoxqm_ipaddr32, zoxqm_u32, zoxqm_u32, bool) override {
    return false;
  }
  // The caller keeps its reference and releases it: a dropped datagram
  // needs nothing more.
  void ngdpDispatchPacket(const McastDatagram&) override {}
  bool ngdpCheckPacket(const zoxqm_u8*, zoxqm_ipport16, zoxqm_ipaddr32*, zoxqm_u32* group,
                       zoxqm_u32, zoxqm_ipaddr32) override {
    if (group != nullptr) *group = 0;
    return true;
  }
  zoxqm_u64 ngdpCountSendPackets() override { return 0; }
  zoxqm_u64 ngdpCountReceiveBytes() override { return 0; }
  zoxqm_u64 ngdpCountUnicastBytes() override { return 0; }
  McastPoolStats ngdpPoolStats() override { return McastPoolStats{}; }
};
