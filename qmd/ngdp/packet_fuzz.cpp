// libFuzzer target for the packet input. The input's first bytes, as one
// datagram, go through the receive thread's pre-check and the reception
// checks: a datagram that is accepted must be safe to read as its type
// says, and its header must encode back to the bytes it came from. Then the
// whole input, read as a sequence of steps (datagrams from a remote daemon,
// clock moves, local publishes, and the local traffic handed back as
// another host's), runs through the module in virtual time against a core
// with a send, a listen and a point-to-point network and a recording send
// primitive, no sockets: the data, null-broadcast, timed-out and request
// handlers keep their state from step to step, only errors the input
// path can raise are reported, and after each step no peer's ring spans
// more than one packet may open (a walk over numbers that wrapped would
// never return or grow it without end). Then the bytes run as a script of
// point-to-point steps against the same core's sessions (ptp_fuzz.hpp).
#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libqm/msg/msg.h"
#include "libqm/platform/derror.h"
#include "qmd/ngdp/bcast_receiver.h"
#include "qmd/ngdp/endpoint.h"
#include "qmd/ngdp/ngdp_test_core.hpp"
#include "qmd/ngdp/packet.h"
#include "qmd/ngdp/ptp_fuzz.hpp"
#include "qmd/ngdp/ring.h"
#include "qmd/process/options.h"
#include "zoxqm/msg.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// What the receiving and sending roles may report about their input.
bool inputError(zoxqm_u32 index) {
  switch (index) {
    case NGDP_ERR_UNINTERPRETABLE:
    case NGDP_ERR_RETRANSMISSION_AFTER_TIMEOUT:
    case NGDP_ERR_REMOTE_TIMED_OUT:
    case NGDP_ERR_RETRANSMISSION_NOT_SATISFIED:
    case NGDP_ERR_RETRANSMISSION_SENT:
    case NGDP_ERR_GAP_DETECTED:
    case NGDP_ERR_RETRANSMISSION_IGNORED:
    case NGDP_ERR_REQUESTS_SUPPRESSED:
    case NGDP_ERR_DATA_GROUP_MISSING:
    case NGDP_ERR_DATA_GROUP_UNEXPECTED:
    case NGDP_ERR_REQUEST_GROUP_MISSING:
    case NGDP_ERR_REQUEST_GROUP_UNEXPECTED:
      return true;
    default:
      return false;
  }
}

void dispatch(NgdpTestCore& core, const zoxqm_u8* bytes, zoxqm_u32 length, zoxqm_ipaddr32 from) {
  _zoxqmBuffer buffer = ngdpNewPacketBuffer();
  Check(buffer != nullptr);
  std::memcpy(buffer->data, bytes, length);
  core.receive(buffer, length, from, htons(40000));
  _zoxqmBuffer_Release(buffer);
}

// A message of `size` wire bytes or a little more, for the send network.
zoxqmMsg message(NgdpTestCore& core, zoxqm_u32 size) {
  zoxqmMsg m = nullptr;
  Check(zoxqmMsg_Create(&m) == ZOXQM_OK);
  std::vector<zoxqm_u8> fill(size, 0x5A);
  Check(zoxqmMsg_AddOpaqueEx(m, "f", fill.data(), size, 0) == ZOXQM_OK);
  _zoxqmMsg_Buffer(m);
  m->port = core.port;
  m->source = core.interfaceAddress;
  m->destination = core.group;
  return m;
}

// An input is a sequence of steps: {op, length (2 bytes, big-endian),
// bytes}. op % 4: 0 a datagram reaches the module from a remote daemon
// (data, null broadcast, timed-out notice or request, whatever it says); 1
// the virtual clock moves on (timers fire: requests, holds, null
// broadcasts, give-ups); 2 the local sender publishes a message; 3 what
// was sent is handed back as another host's traffic (data to the receiver,
// requests to the sender). Every state a real daemon keeps between
// datagrams is kept between steps; an input of odd length runs with loss
// control on.
// The bound on the work one packet may cause: whatever numbers the packets
// carried, no peer's ring spans more than the holes one packet may open and
// the packet itself. (A walk that wrapped past 0xFFFFFFFF would have grown
// it without end, or never returned.)
void checkPeersBounded(NgdpTestCore& core) {
  ngdpLockEndpoints();
  NgdpEndpoint* e = nullptr;
  if (ngdpFindEndpoint(core.port, 0, NGDP_INBOUND_BROADCAST, &e) == ZOXQM_OK && e != nullptr &&
      e->session != nullptr) {
    const auto* s = static_cast<const NgdpReceiveSession*>(e->session);
    for (const auto& entry : s->peers) Check(ngdpRingCount(entry.second->ring) <= kNgdpHoleCap + 1);
  }
  ngdpUnlockEndpoints();
}

// One core for the fuzzer's life (its pools are costly to make); every
// input starts with fresh sessions.
NgdpTestCore& sharedCore() {
  static NgdpTestCore* shared = new NgdpTestCore(false, false, 5);
  return *shared;
}

// Loss control (-rxc-max-loss 10) for the sessions of an input of odd
// length: its records, samples and verdicts then run on both sides.
struct LossControlFor {
  explicit LossControlFor(size_t size) {
    if (size % 2 == 0) return;
    gDaemonOptions.rxcMaxLoss = 10;
    gDaemonOptions.lossFraction = 0.1;
    gDaemonOptions.lossRatio = 1 / (1 - 0.1) - 1;
    ngdpApplyOptions();
  }
  ~LossControlFor() {
    gDaemonOptions.rxcMaxLoss = 0;
    gDaemonOptions.lossFraction = gDaemonOptions.lossRatio = 0;
    ngdpApplyOptions();
  }
};

void runSequence(const uint8_t* data, size_t size) {
  NgdpTestCore& core = sharedCore();
  Check(core.initStatus == ZOXQM_OK && core.openStatus == ZOXQM_OK);
  const LossControlFor lossControl(size);
  Check(ngdpModule().ngdpOpenListenNetwork(&core.listen, core.group) == ZOXQM_OK);
  core.reports.clear();
  core.deliveries.clear();
  (void)core.time.takeSent();
  DaemonNetwork send;
  send.isSend = true;
  send.port = core.port;
  send.interfaceAddress = core.interfaceAddress;
  send.address[0] = core.group;
  send.groupCount = 1;
  send.service = &core.service;
  const zoxqm_ipaddr32 remote = inet_addr("10.0.0.9");
  const zoxqm_ipaddr32 requester = inet_addr("10.0.0.2");
  size_t pos = 0;
  for (int steps = 0; pos + 3 <= size && steps < 64; ++steps) {
    const zoxqm_u8 op = data[pos];
    size_t length = (size_t{data[pos + 1]} << 8) | data[pos + 2];
    pos += 3;
    length = std::min({length, size - pos, size_t{kNgdpBufferSize}});
    const zoxqm_u8* bytes = data + pos;
    pos += length;
    switch (op % 4) {
      case 0:
        dispatch(core, bytes, static_cast<zoxqm_u32>(length), remote);
        break;
      case 1:
        core.time.advance(0.01 + 0.25 * static_cast<double>(length % 64));
        break;
      case 2: {
        zoxqmMsg m = message(core, static_cast<zoxqm_u32>(8 + (length * 131) % 70000));
        _zoxqmDpa batch = _zoxqmDpa_Create(1);
        Check(batch != nullptr && _zoxqmDpa_Add(batch, m));
        Check(ngdpModule().ngdpSendBroadcast(&send, batch) == ZOXQM_OK);
        _zoxqmDpa_Destroy(batch);
        _zoxqmMsg_Release(m);
        break;
      }
      default:
        for (auto& d : core.time.takeSent()) {
          const bool isRequest = d.bytes.size() >= 18 && d.bytes[17] == NGDP_RETRANSMISSION_REQUEST;
          const zoxqm_ipaddr32 from = isRequest ? requester : remote;
          std::memcpy(d.bytes.data() + 4, &from, 4);
          dispatch(core, reinterpret_cast<const zoxqm_u8*>(d.bytes.data()),
                   static_cast<zoxqm_u32>(d.bytes.size()), from);
        }
        break;
    }
    for (const auto& r : core.reports) Check(inputError(std::get<0>(r)));
    for (const auto& d : core.deliveries) Check(d.restarted || !d.bytes.empty());
    checkPeersBounded(core);
    core.reports.clear();
    core.deliveries.clear();
  }
  // Every cycle ends within a reliability: what is left is given up.
  core.time.advance(400);
  for (const auto& r : core.reports) Check(inputError(std::get<0>(r)));
  ngdpModule().ngdpStopNetwork(&send, true);
  ngdpModule().ngdpStopNetwork(&core.listen, false);
  (void)core.time.takeSent();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILE* devNull = [] {
    FILE* f = std::fopen("/dev/null", "w");
    if (f != nullptr) _zoxqm_SetDerrorOut(f);
    return f;
  }();
  (void)devNull;
  runSequence(data, size);
  ptpfuzz::runScript(sharedCore(), data, size);
  if (size > kNgdpBufferSize) size = kNgdpBufferSize;
  // An exact-size copy, so that reading past the datagram is caught.
  std::vector<zoxqm_u8> datagram(data, data + size);
  const zoxqm_u32 length = static_cast<zoxqm_u32>(size);

  for (bool reusePort : {false, true}) {
    zoxqm_ipaddr32 sender = inet_addr("10.0.0.2");
    zoxqm_u32 group = 1;
    (void)ngdpCheckPacket(datagram.data(), htons(7500), &sender, &group, length,
                          inet_addr("10.0.0.1"), reusePort);
    Check(group == 0 || ngdpIsClassD(group));
    Check(length >= kNgdpShortHeader || group == 0);
  }

  NgdpHeader h;
  bool hasReliability = false;
  const NgdpVerdict verdict = ngdpCheckReception(datagram.data(), length, &h, &hasReliability);
  if (verdict != NGDP_ACCEPT) return 0;
  // A null broadcast is taken without its reliability bytes.
  Check(length >= (h.type == NGDP_NULL_BROADCAST ? kNgdpShortHeader : ngdpHeaderLength(h.type)));
  Check(hasReliability == (h.type == NGDP_NULL_BROADCAST && length >= kNgdpLongHeader));
  zoxqm_u8 again[kNgdpLongHeader];
  const zoxqm_u32 n = ngdpEncodeHeader(h, again);
  const zoxqm_u32 compared = n < length ? n : length;
  if (h.type == NGDP_NULL_BROADCAST && !hasReliability) {
    Check(std::memcmp(again, datagram.data(), kNgdpShortHeader) == 0);
  } else {
    Check(std::memcmp(again, datagram.data(), compared) == 0);
  }
  switch (h.type) {
    case NGDP_DATA:
    case NGDP_UNICAST_DATA: {
      Check(h.fragmentLength <= kNgdpMaxFragment);
      Check(h.totalLength > 0 && h.totalLength <= kNgdpMaxTotalLength);
      Check(kNgdpLongHeader + h.fragmentLength <= length);
      volatile zoxqm_u8 sink = 0;
      for (zoxqm_u32 i = 0; i < h.fragmentLength; ++i) sink = sink ^ datagram[kNgdpLongHeader + i];
      break;
    }
    case NGDP_RETRANSMISSION_REQUEST: {
      Check(h.sequence <= kNgdpMaxRequestBytes);
      volatile zoxqm_u32 sink = 0;
      for (zoxqm_u32 i = 0; i < h.sequence / 4; ++i) {
        sink = sink ^ ngdpRequestSequence(datagram.data(), i);
      }
      break;
    }
    default:
      break;
  }
  zoxqm_u32 count = 0;
  if (ngdpDecodeKept(h.field18, &count)) {
    Check(ngdpLowestRetained(h.sequence, count) >= kNgdpFirstSequence);
  }
  return 0;
}
