// Tests: a multicast module that records the datagrams that reach it. Its
// pre-check refuses datagrams that start with 'X'.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "qmd/mcast/null_module.h"

struct Received {
  std::string bytes;
  McastDatagram datagram;
};

class RecordingModule final : public McastNullModule {
 public:
  void ngdpDispatchPacket(const McastDatagram& d) override {
    std::lock_guard<std::mutex> hold(lock);
    received.push_back({std::string(reinterpret_cast<const char*>(d.buffer->data), d.length), d});
  }
  bool ngdpCheckPacket(const zoxqm_u8* bytes, zoxqm_ipport16, zoxqm_ipaddr32*, zoxqm_u32* group,
                       zoxqm_u32 length, zoxqm_ipaddr32) override {
    *group = 0;
    return length == 0 || bytes[0] != 'X';
  }

  size_t count() {
    std::lock_guard<std::mutex> hold(lock);
    return received.size();
  }

  std::mutex lock;
  std::vector<Received> received;
};
