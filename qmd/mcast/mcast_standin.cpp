// The stand-in module: succeeds at everything, keeps nothing unless asked to
// record.
#include "qmd/mcast/mcast_standin.h"

#include "libqm/msg/msg.h"

namespace {

// Answers the core's calls without any network: operations with a status return ZOXQM_OK, and the
// queries give fixed answers. While recording_ is on, an operation also builds a McastRecord and
// passes it to record(), which appends it under lock_ for records() to copy out. Sent messages and
// datagrams are copied into the record, since their buffers are only borrowed for the call. The
// inject functions work the other way, calling the installed core whether or not recording is on,
// so installMcastCore must come first.
McastSentMessage sentMessage(zoxqmMsg m) {
  McastSentMessage s;
  s.port = m->port;
  s.source = m->source;
  s.destination = m->destination;
  s.localOnly = m->localOnly != 0;
  s.dstPort = m->dstPort;
  s.srcPort = m->srcPort;
  const _zoxqmBuffer buf = _zoxqmMsg_Buffer(m);
  // Without a buffer the routing values are still recorded and bytes stays empty.
  if (buf != nullptr) {
    // The wire form need not start at the buffer's first byte: with wire_off 16 and mem_used 40,
    // bytes 16 to 55 are copied.
    const zoxqm_u8* first = buf->data + m->wire_off;
    s.bytes.assign(first, first + m->mem_used);
  }
  return s;
}

}  // namespace

// The record is built before the lock is taken, so the lock covers only the append, and the move
// spares a second copy of the message bytes.
void McastStandIn::record(McastRecord&& r) {
  std::lock_guard<std::mutex> hold(lock_);
  records_.push_back(std::move(r));
}

// Returns a copy made under the lock, so the caller can walk it while other threads record; a
// reference could be invalidated as the vector grows.
std::vector<McastRecord> McastStandIn::records() const {
  std::lock_guard<std::mutex> hold(lock_);
  return records_;
}

void McastStandIn::clear() {
  std::lock_guard<std::mutex> hold(lock_);
  records_.clear();
}

zoxqm_status McastStandIn::ngdpInit() {
  if (recording_) record(McastRecord(McastOp::Init));
  return ZOXQM_OK;
}

void McastStandIn::ngdpRelease() {
  if (recording_) record(McastRecord(McastOp::Release));
}

// Shared by both sends; only op tells them apart. Returns before touching the batch when recording
// is off.
zoxqm_status McastStandIn::recordSend(McastOp op, DaemonNetwork* network, McastBatch batch) {
  if (!recording_) return ZOXQM_OK;
  McastRecord r(op);
  r.network = network;
  // A null batch is recorded as a send with no messages, not refused.
  if (batch != nullptr) {
    // Entries must be non-null zoxqmMsg pointers, as sentMessage reads their fields at once. The
    // order of the batch is kept.
    for (zoxqm_u32 i = 0; i < batch->nU; ++i)
      r.messages.push_back(sentMessage(static_cast<zoxqmMsg>(batch->a[i])));
  }
  record(std::move(r));
  return ZOXQM_OK;
}

zoxqm_status McastStandIn::ngdpSendBroadcast(DaemonNetwork* network, McastBatch batch) {
  return recordSend(McastOp::SendBroadcast, network, batch);
}

zoxqm_status McastStandIn::ngdpSendPointToPoint(DaemonNetwork* network, McastBatch batch) {
  return recordSend(McastOp::SendPointToPoint, network, batch);
}

zoxqm_status McastStandIn::ngdpOpenListenNetwork(DaemonNetwork* network, zoxqm_ipaddr32 group) {
  if (recording_) {
    McastRecord r(McastOp::OpenListenNetwork);
    r.network = network;
    // The record has no group field of its own for this: the group goes into address, which
    // ngdpOpenPointToPoint uses for its address.
    r.address = group;
    record(std::move(r));
  }
  return ZOXQM_OK;
}

zoxqm_status McastStandIn::ngdpOpenPointToPoint(DaemonNetwork* network, zoxqm_ipport16 port,
                                                zoxqm_ipaddr32 address) {
  if (recording_) {
    McastRecord r(McastOp::OpenPointToPoint);
    r.network = network;
    r.port = port;
    r.address = address;
    record(std::move(r));
  }
  return ZOXQM_OK;
}

void McastStandIn::ngdpStopNetwork(DaemonNetwork* network, bool isSend) {
  if (!recording_) return;
  McastRecord r(McastOp::StopNetwork);
  r.network = network;
  // Tells the send endpoint from the listen endpoint, as both stops use the same op.
  r.isSend = isSend;
  record(std::move(r));
}

void McastStandIn::ngdpStopPointToPoint(zoxqm_ipport16 port) {
  if (!recording_) return;
  McastRecord r(McastOp::StopPointToPoint);
  r.port = port;
  record(std::move(r));
}

// Both directions record the same two values, so op alone says whether the send or the receive
// reliability changed.
void McastStandIn::recordReliability(McastOp op, zoxqm_ipport16 port, zoxqm_f64 seconds) {
  if (!recording_) return;
  McastRecord r(op);
  r.port = port;
  r.seconds = seconds;
  record(std::move(r));
}

void McastStandIn::ngdpSetSendReliability(zoxqm_ipport16 port, zoxqm_f64 seconds) {
  recordReliability(McastOp::SetSendReliability, port, seconds);
}

void McastStandIn::ngdpSetReceiveReliability(zoxqm_ipport16 port, zoxqm_f64 seconds) {
  recordReliability(McastOp::SetReceiveReliability, port, seconds);
}

// Nothing is ever retained here, so a caller waiting for the window to drain can go on at once.
bool McastStandIn::ngdpSendWindowEmpty(zoxqm_ipport16, zoxqm_ipaddr32) { return true; }

bool McastStandIn::ngdpHasSource(zoxqm_ipport16, zoxqm_ipaddr32, zoxqm_u32, zoxqm_u32, bool) {
  return false;
}

void McastStandIn::ngdpDispatchPacket(const McastDatagram& datagram) {
  // The caller keeps its reference and releases it: a dropped datagram
  // needs nothing more.
  if (!recording_) return;
  McastRecord r(McastOp::DispatchPacket);
  r.datagram = datagram;
  // The copied struct carries the caller's raw pointer, which would dangle once the caller
  // releases its reference; the bytes are kept in datagramBytes instead.
  r.datagram.buffer = nullptr;
  if (datagram.buffer != nullptr) {
    // Takes the smaller of the two so the copy stays inside the buffer: length 4 in a 1464-byte
    // buffer copies 4 bytes, a stated length of 2000 copies 1464.
    const zoxqm_u32 n =
        datagram.length < datagram.buffer->size ? datagram.length : datagram.buffer->size;
    r.datagramBytes.assign(datagram.buffer->data, datagram.buffer->data + n);
  }
  record(std::move(r));
}

bool McastStandIn::ngdpCheckPacket(const zoxqm_u8*, zoxqm_ipport16, zoxqm_ipaddr32*,
                                   zoxqm_u32* group, zoxqm_u32, zoxqm_ipaddr32) {
  // Written although every packet is accepted, so the caller does not go on with an unset group.
  // The sender is left as it was.
  if (group != nullptr) *group = 0;
  return true;
}

zoxqm_status McastStandIn::enqueue(DaemonNetwork* network, _zoxqmBuffer buffer,
                                   zoxqm_ipport16 port, zoxqm_ipaddr32 source,
                                   zoxqm_ipaddr32 destination, zoxqm_u32 length,
                                   zoxqm_u32 offset, bool multicast, bool restarted,
                                   zoxqm_ipport16 sourcePort) {
  const McastCore& core = mcastCore();
  if (core.enqueueInbound == nullptr) {
    // The caller's reference is given up on either path: the core takes it over on success, and
    // here it is released, so a caller must not release the buffer after a refusal.
    if (buffer != nullptr) _zoxqmBuffer_Release(buffer);
    return ZOXQM_NOT_INITIALIZED;
  }
  core.enqueueInbound(network, buffer, port, source, destination, length, offset, multicast,
                      restarted, sourcePort);
  return ZOXQM_OK;
}

zoxqm_status McastStandIn::injectPayload(DaemonNetwork* network, _zoxqmBuffer buffer,
                                         zoxqm_ipport16 port, zoxqm_ipaddr32 source,
                                         zoxqm_ipaddr32 destination, zoxqm_u32 length,
                                         zoxqm_u32 offset, bool multicast,
                                         zoxqm_ipport16 sourcePort) {
  return enqueue(network, buffer, port, source, destination, length, offset, multicast, false,
                 sourcePort);
}

zoxqm_status McastStandIn::injectRestartNotice(DaemonNetwork* network, _zoxqmBuffer buffer,
                                               zoxqm_ipport16 port, zoxqm_ipaddr32 source,
                                               zoxqm_u32 length, zoxqm_u32 offset,
                                               bool multicast, zoxqm_ipport16 sourcePort) {
  // A restart notice takes no destination, so 0 is passed, and the true marks it as restarted.
  return enqueue(network, buffer, port, source, 0, length, offset, multicast, true, sourcePort);
}

zoxqm_status McastStandIn::injectError(DaemonNetwork* network, zoxqm_u32 index,
                                       zoxqm_ipaddr32 host, zoxqm_ipport16 port,
                                       zoxqm_u32 count) {
  const McastCore& core = mcastCore();
  // No buffer is involved, so a refusal has nothing to release.
  if (core.reportNgdpError == nullptr) return ZOXQM_NOT_INITIALIZED;
  core.reportNgdpError(network, index, host, port, count);
  return ZOXQM_OK;
}
