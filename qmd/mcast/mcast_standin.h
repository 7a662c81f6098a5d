// An in-memory stand-in for the reliable multicast module.
//
// With recording off it is what a daemon runs on while it has no real
// module: every operation succeeds, nothing leaves the host, the send
// windows are empty, no source is known, datagrams are dropped and every
// figure is 0. With recording on (tests) it also keeps every operation with
// its arguments, and it lets a test hand payloads, restart notices and error
// reports to the core through the same core calls a real module makes.
#pragma once

#include <mutex>
#include <vector>

#include "qmd/mcast/mcast_module.h"

// A message of a batch as the module saw it.
struct McastSentMessage {
  zoxqm_ipport16 port;
  zoxqm_ipaddr32 source;
  zoxqm_ipaddr32 destination;
  bool localOnly;
  zoxqm_ipport16 dstPort;
  zoxqm_ipport16 srcPort;
  std::vector<zoxqm_u8> bytes;  // the message's wire form
};

enum class McastOp {
  Init,
  Release,
  SendBroadcast,
  SendPointToPoint,
  OpenListenNetwork,
  OpenPointToPoint,
  StopNetwork,
  StopPointToPoint,
  SetSendReliability,
  SetReceiveReliability,
  DispatchPacket,
};

// One recorded operation; the fields its operation has are set, the others
// stay 0.
struct McastRecord {
  explicit McastRecord(McastOp o) : op(o) {}
  McastOp op;
  DaemonNetwork* network = nullptr;
  zoxqm_ipport16 port = 0;
  zoxqm_ipaddr32 address = 0;  // group of a listen network, peer of a p2p one
  bool isSend = false;
  zoxqm_f64 seconds = 0;
  std::vector<McastSentMessage> messages;  // the batch of a send
  McastDatagram datagram = {};             // buffer NULL: bytes below
  std::vector<zoxqm_u8> datagramBytes;
};

class McastStandIn final : public McastModule {
 public:
  explicit McastStandIn(bool recording) : recording_(recording) {}

  zoxqm_status ngdpInit() override;
  void ngdpRelease() override;
  zoxqm_status ngdpSendBroadcast(DaemonNetwork* network, McastBatch batch) override;
  zoxqm_status ngdpSendPointToPoint(DaemonNetwork* network, McastBatch batch) override;
  zoxqm_status ngdpOpenListenNetwork(DaemonNetwork* network, zoxqm_ipaddr32 group) override;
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
  zoxqm_u64 ngdpCountSendPackets() override { return 0; }
  zoxqm_u64 ngdpCountReceiveBytes() override { return 0; }
  zoxqm_u64 ngdpCountUnicastBytes() override { return 0; }
  McastPoolStats ngdpPoolStats() override { return McastPoolStats{}; }

  // What was recorded so far (a copy), and forgetting it.
  std::vector<McastRecord> records() const;
  void clear();

  // Hand to the core what a module would: a payload or a restart notice for
  // the network (enqueueInbound, handing over one reference on `buffer`), or
  // an error report (reportNgdpError). ZOXQM_NOT_INITIALIZED when the core
  // has not supplied the call; the buffer reference is then released.
  zoxqm_status injectPayload(DaemonNetwork* network, _zoxqmBuffer buffer, zoxqm_ipport16 port,
                             zoxqm_ipaddr32 source, zoxqm_ipaddr32 destination, zoxqm_u32 length,
                             zoxqm_u32 offset, bool multicast, zoxqm_ipport16 sourcePort);
  zoxqm_status injectRestartNotice(DaemonNetwork* network, _zoxqmBuffer buffer,
                                   zoxqm_ipport16 port, zoxqm_ipaddr32 source,
                                   zoxqm_u32 length, zoxqm_u32 offset, bool multicast,
                                   zoxqm_ipport16 sourcePort);
  zoxqm_status injectError(DaemonNetwork* network, zoxqm_u32 index, zoxqm_ipaddr32 host,
                           zoxqm_ipport16 port, zoxqm_u32 count);

 private:
  void record(McastRecord&& r);
  zoxqm_status recordSend(McastOp op, DaemonNetwork* network, McastBatch batch);
  void recordReliability(McastOp op, zoxqm_ipport16 port, zoxqm_f64 seconds);
  zoxqm_status enqueue(DaemonNetwork* network, _zoxqmBuffer buffer, zoxqm_ipport16 port,
                       zoxqm_ipaddr32 source, zoxqm_ipaddr32 destination, zoxqm_u32 length,
                       zoxqm_u32 offset, bool multicast, bool restarted,
                       zoxqm_ipport16 sourcePort);

  const bool recording_;
  mutable std::mutex lock_;
  std::vector<McastRecord> records_;  // under lock_
};
