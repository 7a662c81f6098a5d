// Tests: a reliable multicast module that behaves as the null module
// (qmd/mcast/null_module.h) and keeps every operation with its arguments,
// and through which a test hands payloads, restart notices and error
// reports to the core by the same core calls a real module makes.
#pragma once

#include <mutex>
#include <vector>

#include "libqm/msg/msg.h"
#include "qmd/mcast/mcast_module.h"

// A message of a batch as the module saw it.
struct McastSentMessage {
  // These fields are plain copies taken from the message at the time of the send, so a test can
  // read them after the batch and its messages are gone.
  zoxqm_ipport16 port;
  zoxqm_ipaddr32 source;
  zoxqm_ipaddr32 destination;
  bool localOnly;
  zoxqm_ipport16 dstPort;
  zoxqm_ipport16 srcPort;
  std::vector<zoxqm_u8> bytes;  // the message's wire form
};

// Says which call a record stands for, and so which of the record's fields carry meaning. The
// calls that only answer a question, such as ngdpHasSource, have no value here and leave no
// record, and neither does openSendNetwork.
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
  // The pointer as the core passed it, neither owned nor kept alive by the record. Compare it with
  // a known network; following it is valid only while that network still exists.
  DaemonNetwork* network = nullptr;
  zoxqm_ipport16 port = 0;
  zoxqm_ipaddr32 address = 0;  // group of a listen network, peer of a p2p one
  bool isSend = false;
  zoxqm_f64 seconds = 0;
  std::vector<McastSentMessage> messages;  // the batch of a send
  // The other datagram fields are kept as they were passed, so the length here can be larger than
  // datagramBytes.size().
  McastDatagram datagram = {};             // buffer NULL: bytes below
  std::vector<zoxqm_u8> datagramBytes;
};

// Override calls build a McastRecord from their arguments and append it through record(), while
// the inject calls go the other way, into the functions that mcastCore() holds. The two directions
// share no state: an injected payload adds no record by itself, only through whatever module calls
// the core makes in response. The lock guards just the list of records, so the core may call from
// several threads while a test reads.
class McastRecorder final : public McastModule {
 public:
  zoxqm_status ngdpInit() override;
  void ngdpRelease() override;
  zoxqm_status ngdpSendBroadcast(DaemonNetwork* network, McastBatch batch) override;
  zoxqm_status ngdpSendPointToPoint(DaemonNetwork* network, McastBatch batch) override;
  zoxqm_status ngdpOpenListenNetwork(DaemonNetwork* network, zoxqm_ipaddr32 group) override;
  // Succeeds without leaving a record, so a test cannot tell from records() that a send network
  // was opened.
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
  // The counters and pool statistics are fixed, so recorded sends and injected payloads do not
  // change them. Tests that need traffic figures have to count records instead.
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
  zoxqm_status injectRestartNotice(DaemonNetwork* network, _zoxqmBuffer buffer, zoxqm_ipport16 port,
                                   zoxqm_ipaddr32 source, zoxqm_u32 length, zoxqm_u32 offset,
                                   bool multicast, zoxqm_ipport16 sourcePort);
  zoxqm_status injectError(DaemonNetwork* network, zoxqm_u32 index, zoxqm_ipaddr32 host,
                           zoxqm_ipport16 port, zoxqm_u32 count);

 private:
  // Takes the finished record by rvalue, so its message and datagram bytes are moved into the list
  // rather than copied while the lock is held.
  void record(McastRecord&& r);
  zoxqm_status recordSend(McastOp op, DaemonNetwork* network, McastBatch batch);
  void recordReliability(McastOp op, zoxqm_ipport16 port, zoxqm_f64 seconds);
  zoxqm_status enqueue(DaemonNetwork* network, _zoxqmBuffer buffer, zoxqm_ipport16 port,
                       zoxqm_ipaddr32 source, zoxqm_ipaddr32 destination, zoxqm_u32 length,
                       zoxqm_u32 offset, bool multicast, bool restarted, zoxqm_ipport16 sourcePort);

  // Mutable because records() is const and still has to take the lock.
  mutable std::mutex lock_;
  std::vector<McastRecord> records_;  // under lock_
};

// Makes a deep copy of one message, so the record does not depend on how long the core keeps the
// message or its buffer.
inline McastSentMessage recordedMessage(zoxqmMsg m) {
  McastSentMessage s;
  s.port = m->port;
  s.source = m->source;
  s.destination = m->destination;
  s.localOnly = m->localOnly != 0;
  s.dstPort = m->dstPort;
  s.srcPort = m->srcPort;
  const _zoxqmBuffer buf = _zoxqmMsg_Buffer(m);
  if (buf != nullptr) {
    // The wire form starts wire_off bytes into the buffer and is mem_used bytes long: with
    // wire_off 16 and mem_used 40, data[16] to data[55] are copied. Nothing is checked against the
    // buffer's size, so the message must describe a range that lies inside it. A message without a
    // buffer gets empty bytes.
    const zoxqm_u8* first = buf->data + m->wire_off;
    s.bytes.assign(first, first + m->mem_used);
  }
  return s;
}

inline void McastRecorder::record(McastRecord&& r) {
  // Records stand in the order in which their threads got this lock; for calls made at the same
  // time on different threads, that order is not fixed.
  std::lock_guard<std::mutex> hold(lock_);
  records_.push_back(std::move(r));
}

inline std::vector<McastRecord> McastRecorder::records() const {
  std::lock_guard<std::mutex> hold(lock_);
  // The returned copy is made before the guard is destroyed, so it is a consistent snapshot that
  // later calls or clear() cannot alter.
  return records_;
}

inline void McastRecorder::clear() {
  std::lock_guard<std::mutex> hold(lock_);
  records_.clear();
}

inline zoxqm_status McastRecorder::ngdpInit() {
  record(McastRecord(McastOp::Init));
  return ZOXQM_OK;
}

inline void McastRecorder::ngdpRelease() { record(McastRecord(McastOp::Release)); }

inline zoxqm_status McastRecorder::recordSend(McastOp op, DaemonNetwork* network,
                                              McastBatch batch) {
  // The whole batch is copied before record() takes the lock, so a large send does not hold up
  // other threads. A null batch still leaves a record, with no messages, and each send reports
  // success.
  McastRecord r(op);
  r.network = network;
  if (batch != nullptr) {
    for (zoxqm_u32 i = 0; i < batch->nU; ++i)
      r.messages.push_back(recordedMessage(static_cast<zoxqmMsg>(batch->a[i])));
  }
  record(std::move(r));
  return ZOXQM_OK;
}

inline zoxqm_status McastRecorder::ngdpSendBroadcast(DaemonNetwork* network, McastBatch batch) {
  return recordSend(McastOp::SendBroadcast, network, batch);
}

inline zoxqm_status McastRecorder::ngdpSendPointToPoint(DaemonNetwork* network, McastBatch batch) {
  return recordSend(McastOp::SendPointToPoint, network, batch);
}

inline zoxqm_status McastRecorder::ngdpOpenListenNetwork(DaemonNetwork* network,
                                                         zoxqm_ipaddr32 group) {
  McastRecord r(McastOp::OpenListenNetwork);
  r.network = network;
  r.address = group;
  record(std::move(r));
  return ZOXQM_OK;
}

inline zoxqm_status McastRecorder::ngdpOpenPointToPoint(DaemonNetwork* network, zoxqm_ipport16 port,
                                                        zoxqm_ipaddr32 address) {
  McastRecord r(McastOp::OpenPointToPoint);
  r.network = network;
  r.port = port;
  r.address = address;
  record(std::move(r));
  return ZOXQM_OK;
}

inline void McastRecorder::ngdpStopNetwork(DaemonNetwork* network, bool isSend) {
  McastRecord r(McastOp::StopNetwork);
  r.network = network;
  r.isSend = isSend;
  record(std::move(r));
}

// Only the port identifies the link, so network stays null in this record; match it with its
// OpenPointToPoint record by port.
inline void McastRecorder::ngdpStopPointToPoint(zoxqm_ipport16 port) {
  McastRecord r(McastOp::StopPointToPoint);
  r.port = port;
  record(std::move(r));
}

// Both reliability setters share this path and differ only in the op, which tells the send side
// from the receive side.
inline void McastRecorder::recordReliability(McastOp op, zoxqm_ipport16 port, zoxqm_f64 seconds) {
  McastRecord r(op);
  r.port = port;
  r.seconds = seconds;
  record(std::move(r));
}

inline void McastRecorder::ngdpSetSendReliability(zoxqm_ipport16 port, zoxqm_f64 seconds) {
  recordReliability(McastOp::SetSendReliability, port, seconds);
}

inline void McastRecorder::ngdpSetReceiveReliability(zoxqm_ipport16 port, zoxqm_f64 seconds) {
  recordReliability(McastOp::SetReceiveReliability, port, seconds);
}

// Reports an empty window even right after a recorded send, as nothing is ever queued here for
// delivery.
inline bool McastRecorder::ngdpSendWindowEmpty(zoxqm_ipport16, zoxqm_ipaddr32) { return true; }

inline bool McastRecorder::ngdpHasSource(zoxqm_ipport16, zoxqm_ipaddr32, zoxqm_u32, zoxqm_u32,
                                         bool) {
  return false;
}

inline void McastRecorder::ngdpDispatchPacket(const McastDatagram& datagram) {
  McastRecord r(McastOp::DispatchPacket);
  r.datagram = datagram;
  // The recorder takes no reference on the buffer, so the pointer is cleared and the contents are
  // copied below instead.
  r.datagram.buffer = nullptr;
  if (datagram.buffer != nullptr) {
    // The stated length is capped at the buffer's size so the copy never reads past it: length
    // 1500 with a buffer of 1024 gives 1024 bytes, while datagram.length in the record still says
    // 1500.
    const zoxqm_u32 n =
        datagram.length < datagram.buffer->size ? datagram.length : datagram.buffer->size;
    r.datagramBytes.assign(datagram.buffer->data, datagram.buffer->data + n);
  }
  record(std::move(r));
}

inline bool McastRecorder::ngdpCheckPacket(const zoxqm_u8*, zoxqm_ipport16, zoxqm_ipaddr32*,
                                           zoxqm_u32* group, zoxqm_u32, zoxqm_ipaddr32) {
  // Each packet is accepted as it comes, without a look at its bytes; group is optional and is set
  // to 0 when given.
  if (group != nullptr) *group = 0;
  return true;
}

inline zoxqm_status McastRecorder::enqueue(DaemonNetwork* network, _zoxqmBuffer buffer,
                                           zoxqm_ipport16 port, zoxqm_ipaddr32 source,
                                           zoxqm_ipaddr32 destination, zoxqm_u32 length,
                                           zoxqm_u32 offset, bool multicast, bool restarted,
                                           zoxqm_ipport16 sourcePort) {
  // Looked up on each call rather than stored, so the recorder can be made before the core
  // supplies its functions.
  const McastCore& core = mcastCore();
  if (core.enqueueInbound == nullptr) {
    // The caller has given up its reference whatever the result, so it is dropped here when there
    // is no one to pass it to. Callers must not release the buffer again after either status.
    if (buffer != nullptr) _zoxqmBuffer_Release(buffer);
    return ZOXQM_NOT_INITIALIZED;
  }
  core.enqueueInbound(network, buffer, port, source, destination, length, offset, multicast,
                      restarted, sourcePort);
  // Means only that the call was made; what the core did with the payload has to be checked by its
  // effects.
  return ZOXQM_OK;
}

inline zoxqm_status McastRecorder::injectPayload(DaemonNetwork* network, _zoxqmBuffer buffer,
                                                 zoxqm_ipport16 port, zoxqm_ipaddr32 source,
                                                 zoxqm_ipaddr32 destination, zoxqm_u32 length,
                                                 zoxqm_u32 offset, bool multicast,
                                                 zoxqm_ipport16 sourcePort) {
  return enqueue(network, buffer, port, source, destination, length, offset, multicast, false,
                 sourcePort);
}

inline zoxqm_status McastRecorder::injectRestartNotice(DaemonNetwork* network, _zoxqmBuffer buffer,
                                                       zoxqm_ipport16 port, zoxqm_ipaddr32 source,
                                                       zoxqm_u32 length, zoxqm_u32 offset,
                                                       bool multicast, zoxqm_ipport16 sourcePort) {
  // Differs from a payload in the restarted flag and in the destination, which is passed as 0
  // because this call has none to offer.
  return enqueue(network, buffer, port, source, 0, length, offset, multicast, true, sourcePort);
}

inline zoxqm_status McastRecorder::injectError(DaemonNetwork* network, zoxqm_u32 index,
                                               zoxqm_ipaddr32 host, zoxqm_ipport16 port,
                                               zoxqm_u32 count) {
  const McastCore& core = mcastCore();
  // No buffer is involved here, so the early return has nothing to release.
  if (core.reportNgdpError == nullptr) return ZOXQM_NOT_INITIALIZED;
  core.reportNgdpError(network, index, host, port, count);
  return ZOXQM_OK;
}
