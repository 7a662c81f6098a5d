// Packing the messages of a batch into payloads, shared by the broadcast
// and point-to-point senders.
#include <arpa/inet.h>

#include <cstring>
#include <ctime>
#include <new>

#include "libqm/msg/msg.h"
#include "libqm/platform/derror.h"
#include "libqm/platform/sd_thread.h"
#include "qmd/ngdp/endpoint.h"
#include "qmd/ngdp/ngdp_seams.h"
#include "qmd/ngdp/ngdp_settings.h"
#include "qmd/ngdp/packet.h"
#include "qmd/ngdp/ring.h"
#include "zoxqm/msg.h"

namespace {

constexpr int kDebugPacking = 60;

zoxqm_u32 wireLength(const zoxqm_u8* first) {
  zoxqm_u32 be;
  std::memcpy(&be, first, sizeof be);
  return ntohl(be);
}

void dropPending(NgdpEndpoint* e) {
  if (e->pendingBuffer != nullptr) _zoxqmBuffer_Release(e->pendingBuffer);
  e->pendingBuffer = nullptr;
  e->pendingLength = 0;
  e->pendingOffset = 0;
  e->pendingCopied = false;
}

void logMessage(int kind, zoxqm_ipaddr32 local, zoxqmMsg m) {
  const char* text = nullptr;
  if (zoxqmMsg_ConvertToString(m, &text) != ZOXQM_OK) text = "?";
  _zoxqm_derror("(%s) from= %x:%hu, to= %x:%hu -> %s", kind == NGDP_KIND_BROADCAST ? "mc" : "uc",
                ntohl(local), ntohs(m->srcPort), ntohl(m->destination), ntohs(m->dstPort), text);
}

// Adds one message to the endpoint's pending payload: its own buffer when
// the payload is empty or the message follows it in the same buffer, else
// a copy into a pooled buffer. ZOXQM_NO_MEMORY when no buffer is left.
zoxqm_status addToPending(NgdpEndpoint* e, zoxqmMsg m, int kind, zoxqm_u32 length) {
  const _zoxqmBuffer buffer = _zoxqmMsg_Buffer(m);
  const zoxqm_u32 offset = m->wire_off;
  if (e->pendingLength == 0) {
    _zoxqm_AtomicIncrement(&buffer->refs, &buffer->lock);
    dropPending(e);
    e->pendingBuffer = buffer;
    e->pendingOffset = offset;
    e->pendingLength = length;
    e->pendingDestination = m->destination;
    e->pendingDestinationPort = m->dstPort;
    e->pendingKind = kind;
    return ZOXQM_OK;
  }
  if (!e->pendingCopied && e->pendingBuffer == buffer &&
      e->pendingOffset + e->pendingLength == offset) {
    e->pendingLength += length;
    return ZOXQM_OK;
  }
  if (!e->pendingCopied) {
    _zoxqmBuffer copy = ngdpNewPacketBuffer();
    if (copy == nullptr) return ZOXQM_NO_MEMORY;
    std::memcpy(copy->data, e->pendingBuffer->data + e->pendingOffset, e->pendingLength);
    _zoxqmBuffer_Release(e->pendingBuffer);
    e->pendingBuffer = copy;
    e->pendingOffset = 0;
    e->pendingCopied = true;
  }
  std::memcpy(e->pendingBuffer->data + e->pendingLength, buffer->data + offset, length);
  e->pendingLength += length;
  return ZOXQM_OK;
}

// The packing thread's send batch: data packets in the order they were
// numbered, each with a copy of its header and a reference on its payload,
// so neither the ring's trimming nor a freed shell can touch them before
// they leave.
constexpr zoxqm_u32 kBatchDatagrams = 64;

struct SendBatch {
  struct Entry {
    zoxqm_u8 header[kNgdpLongHeader];
    zoxqm_u32 headerLength;
    _zoxqmBuffer buffer;
    zoxqm_u32 offset;
    zoxqm_u32 length;
    zoxqm_ipaddr32 interfaceAddress;
    zoxqm_ipaddr32 destination;
    zoxqm_ipport16 port;
  };
  Entry entries[kBatchDatagrams];
  zoxqm_u32 count = 0;
};

thread_local SendBatch* tSendBatch = nullptr;

// Sends what waits, a sendMany per run of the same socket, in order.
void flushSendBatch(SendBatch* b) {
  const NgdpSeams& seams = ngdpSeams();
  McastOutDatagram out[kBatchDatagrams];
  zoxqm_u32 start = 0;
  while (start < b->count) {
    const SendBatch::Entry& first = b->entries[start];
    zoxqm_u32 end = start;
    for (; end < b->count; ++end) {
      const SendBatch::Entry& e = b->entries[end];
      if (e.interfaceAddress != first.interfaceAddress || e.port != first.port) break;
      out[end - start] = {e.header, e.headerLength, e.buffer->data + e.offset, e.length,
                          e.destination};
    }
    if (seams.sendMany != nullptr) {
      seams.sendMany(first.interfaceAddress, first.port, out, end - start);
    } else {
      for (zoxqm_u32 i = 0; i < end - start; ++i) {
        seams.send(first.interfaceAddress, first.port, out[i].header, out[i].headerLength,
                   out[i].payload, out[i].payloadLength, out[i].destination, first.port, true);
      }
    }
    start = end;
  }
  for (zoxqm_u32 i = 0; i < b->count; ++i) _zoxqmBuffer_Release(b->entries[i].buffer);
  b->count = 0;
}

// Opens the thread's send batch for one packing (unless one is open
// already) and sends what it holds when the packing is over.
class SendBatchScope {
 public:
  explicit SendBatchScope(bool wanted) {
    if (wanted && tSendBatch == nullptr) {
      batch_ = new (std::nothrow) SendBatch;
      tSendBatch = batch_;  // NULL without memory: the packets go one by one
    }
  }
  ~SendBatchScope() {
    if (batch_ == nullptr) return;
    tSendBatch = nullptr;
    flushSendBatch(batch_);
    delete batch_;
  }
  SendBatchScope(const SendBatchScope&) = delete;
  SendBatchScope& operator=(const SendBatchScope&) = delete;

 private:
  SendBatch* batch_ = nullptr;
};

}  // namespace

bool ngdpBatchSend(zoxqm_ipaddr32 interfaceAddress, zoxqm_ipport16 port, const zoxqm_u8* header,
                   zoxqm_u32 headerLength, _zoxqmBuffer payloadBuffer, zoxqm_u32 payloadOffset,
                   zoxqm_u32 payloadLength, zoxqm_ipaddr32 destination) {
  SendBatch* b = tSendBatch;
  if (b == nullptr || headerLength > kNgdpLongHeader || payloadBuffer == nullptr) return false;
  if (b->count == kBatchDatagrams) flushSendBatch(b);
  SendBatch::Entry& e = b->entries[b->count++];
  std::memcpy(e.header, header, headerLength);
  e.headerLength = headerLength;
  _zoxqm_AtomicIncrement(&payloadBuffer->refs, &payloadBuffer->lock);
  e.buffer = payloadBuffer;
  e.offset = payloadOffset;
  e.length = payloadLength;
  e.interfaceAddress = interfaceAddress;
  e.destination = destination;
  e.port = port;
  return true;
}

bool ngdpFlushEndpoint(NgdpEndpoint* e, zoxqm_status* status, zoxqm_f64 now) {
  const _zoxqmBuffer buffer = e->pendingBuffer;
  const zoxqm_u32 offset = e->pendingOffset, length = e->pendingLength;
  const zoxqm_ipaddr32 destination = e->pendingDestination;
  const zoxqm_ipport16 destinationPort = e->pendingDestinationPort;
  const int kind = e->pendingKind;
  e->pendingBuffer = nullptr;
  e->pendingLength = 0;
  e->pendingOffset = 0;
  e->pendingCopied = false;
  const zoxqm_ipport16 port = e->port;
  const auto group = static_cast<zoxqm_ipaddr32>(e->key >> 32);
  const int type = e->type;
  zoxqm_status s = ZOXQM_OK;
  if (buffer != nullptr && length != 0) {
    s = kind == NGDP_KIND_BROADCAST ? ngdpSendMessage(e, buffer, offset, length, destinationPort,
                                                      e->localAddress, destination, now)
                                    : ngdpSendUnicast(e, buffer, offset, length, destinationPort,
                                                      e->localAddress, destination, now);
  }
  if (buffer != nullptr) _zoxqmBuffer_Release(buffer);
  if (status != nullptr) *status = s;
  NgdpEndpoint* current = nullptr;
  return s == ZOXQM_OK && !ngdpShuttingDown() &&
         ngdpFindEndpoint(port, group, type, &current) == ZOXQM_OK && current == e;
}

zoxqm_status ngdpPackMessages(DaemonNetwork* network, const McastNetworkInfo& info, int kind,
                              McastBatch batch, zoxqm_f64 now) {
  if (batch == nullptr || batch->nU == 0) return ZOXQM_OK;
  const bool broadcast = kind == NGDP_KIND_BROADCAST;
  zoxqm_ipaddr32 local = info.interfaceAddress;
  if (broadcast) {
    for (zoxqm_u32 i = 0; i < batch->nU; ++i) {
      if (batch->a[i] == nullptr) continue;
      local = static_cast<zoxqmMsg>(batch->a[i])->source;
      break;
    }
  }
  const zoxqm_ipport16 reusePort = ngdpSettings().reusePort;
  const int type = broadcast ? NGDP_OUTBOUND_BROADCAST : NGDP_OUTBOUND_POINT_TO_POINT;
  zoxqm_status status = ZOXQM_OK;
  NgdpEndpoint* e = nullptr;
  // Declared before the lock is taken: the batch leaves after it is let go.
  const SendBatchScope sendBatch(broadcast);
  ngdpLockEndpoints();
  for (zoxqm_u32 i = 0; i < batch->nU && status == ZOXQM_OK; ++i) {
    auto m = static_cast<zoxqmMsg>(batch->a[i]);
    if (m == nullptr || m->localOnly) continue;
    if (m->destination == local &&
        (reusePort == 0 || m->dstPort == reusePort || m->dstPort == info.port)) {
      continue;
    }
    if (ngdpDebugBit(kDebugPacking)) logMessage(kind, local, m);
    const _zoxqmBuffer buffer = _zoxqmMsg_Buffer(m);
    if (buffer == nullptr) continue;
    const zoxqm_u32 length = wireLength(buffer->data + m->wire_off);
    if (e == nullptr) {
      const zoxqm_ipaddr32 group = broadcast && info.perAddress ? m->destination : 0;
      status = ngdpGetEndpoint(network, m->port, group, local, type, info.perAddress,
                               static_cast<zoxqm_u32>(time(nullptr)), &e);
      if (status != ZOXQM_OK) break;
    }
    if (e->pendingLength != 0 &&
        (e->pendingLength + length > kNgdpMaxFragment || m->destination != e->pendingDestination ||
         m->dstPort != e->pendingDestinationPort)) {
      if (!ngdpFlushEndpoint(e, &status, now)) {
        // The endpoint may be gone: only a failed send leaves it ours.
        if (status == ZOXQM_OK) status = ZOXQM_NOT_INITIALIZED;
        e = nullptr;
        break;
      }
    }
    status = addToPending(e, m, kind, length);
  }
  if (e != nullptr) {
    if (status == ZOXQM_OK && e->pendingLength != 0) {
      (void)ngdpFlushEndpoint(e, &status, now);
    } else {
      dropPending(e);
    }
  }
  ngdpUnlockEndpoints();
  return status;
}

// A daemon without the point-to-point role drops such payloads; the role
// supplies the real sender.
__attribute__((weak)) zoxqm_status ngdpSendUnicast(NgdpEndpoint*, _zoxqmBuffer, zoxqm_u32,
                                                   zoxqm_u32 length, zoxqm_ipport16, zoxqm_ipaddr32,
                                                   zoxqm_ipaddr32, zoxqm_f64) {
  _zoxqm_derror("ngdp: no point-to-point sender in this daemon: %u byte(s) dropped.", length);
  return ZOXQM_OK;
}
