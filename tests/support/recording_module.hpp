// Tests: a multicast module that records the datagrams that reach it. Its
// pre-check refuses datagrams that start with 'X'.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "qmd/mcast/mcast_module.h"

struct Received {
  std::string bytes;
  McastDatagram datagram;
};

class RecordingModule final : public McastModule {
 public:
  zoxqm_status ngdpInit() override { return ZOXQM_OK; }
  void ngdpRelease() override {}
  zoxqm_status ngdpSendBroadcast(DaemonNetwork*, McastBatch) override { return ZOXQM_OK; }
  zoxqm_status ngdpSendPointToPoint(DaemonNetwork*, McastBatch) override { return ZOXQM_OK; }
  zoxqm_status ngdpOpenListenNetwork(DaemonNetwork*, zoxqm_ipaddr32) override { return ZOXQM_OK; }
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
  void ngdpDispatchPacket(const McastDatagram& d) override {
    std::lock_guard<std::mutex> hold(lock);
    received.push_back({std::string(reinterpret_cast<const char*>(d.buffer->data), d.length), d});
  }
  bool ngdpCheckPacket(const zoxqm_u8* bytes, zoxqm_ipport16, zoxqm_ipaddr32*, zoxqm_u32* group,
                       zoxqm_u32 length, zoxqm_ipaddr32) override {
    *group = 0;
    return length == 0 || bytes[0] != 'X';
  }
  zoxqm_u64 ngdpCountSendPackets() override { return 0; }
  zoxqm_u64 ngdpCountReceiveBytes() override { return 0; }
  zoxqm_u64 ngdpCountUnicastBytes() override { return 0; }
  McastPoolStats ngdpPoolStats() override { return {}; }

  size_t count() {
    std::lock_guard<std::mutex> hold(lock);
    return received.size();
  }

  std::mutex lock;
  std::vector<Received> received;
};
