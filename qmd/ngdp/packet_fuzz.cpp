// libFuzzer target for the packet input: arbitrary datagrams through the
// receive thread's pre-check and the reception checks. A datagram that is
// accepted must be safe to read as its type says, and its header must encode
// back to the bytes it came from. Then the same datagram goes through the
// module's pre-check and dispatch, against a core with one listen and one
// point-to-point network (unmanaged, then managed) and a recording send
// primitive, no sockets: it may cause at most one error report, of an index
// the input path can raise, and the roles that answer packets see it only
// through their sessions. Then the bytes run as a script of point-to-point
// steps against the sessions (ptp_fuzz.hpp).
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libqm/platform/derror.h"
#include "qmd/ngdp/ngdp_test_core.hpp"
#include "qmd/ngdp/packet.h"
#include "qmd/ngdp/ptp_fuzz.hpp"
#include "qmd/ngdp/ring.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

NgdpTestCore& fuzzCore() {
  static NgdpTestCore* core = new NgdpTestCore;  // lives as long as the fuzzer
  Check(core->initStatus == ZOXQM_OK && core->openStatus == ZOXQM_OK);
  return *core;
}

bool isPointToPoint(const std::vector<zoxqm_u8>& datagram) {
  if (datagram.size() < kNgdpShortHeader) return false;
  const zoxqm_u16 type = static_cast<zoxqm_u16>((datagram[16] << 8) | datagram[17]);
  return type >= NGDP_UNICAST_DATA && type <= NGDP_PTP_RETRANSMISSION_REQUEST;
}

// The module's input path, with the service unmanaged and then managed.
void dispatchThroughModule(const std::vector<zoxqm_u8>& datagram) {
  NgdpTestCore* core = &fuzzCore();
  // A point-to-point packet may answer (an ack, requests) and start timers:
  // they run in the core's virtual time, and the sessions go after each
  // datagram.
  const size_t timersBefore = core->time.timerCount();
  // The endpoints' and the roles' sessions' references: no datagram adds
  // one that outlives it.
  const int networkRefs = core->networkRefs;
  for (bool managed : {false, true}) {
    core->managed = managed;
    core->reports.clear();
    core->incidents.clear();
    core->sent.clear();
    (void)core->time.takeSent();
    _zoxqmBuffer buffer = ngdpNewPacketBuffer();
    Check(buffer != nullptr);
    std::memcpy(buffer->data, datagram.data(), datagram.size());
    const zoxqm_u32 length = static_cast<zoxqm_u32>(datagram.size());
    zoxqm_ipaddr32 sender = inet_addr("10.0.0.2");
    zoxqm_u32 group = 0;
    if (ngdpModule().ngdpCheckPacket(buffer->data, core->port, &sender, &group, length,
                                     core->interfaceAddress)) {
      McastDatagram d{buffer, htons(40000), core->port, sender, 0, group, length};
      ngdpModule().ngdpDispatchPacket(d);
    }
    _zoxqmBuffer_Release(buffer);
    // The input path reports at most one error (0 or a mismatch); the
    // broadcast roles, which now take the packets, may add their own.
    for (const auto& r : core->reports) Check(std::get<0>(r) < NGDP_ERROR_COUNT);
    Check(core->incidents.size() <= core->reports.size());
    Check(core->sent.empty());
    ptpfuzz::dropAll(*core);
    if (isPointToPoint(datagram)) Check(core->time.timerCount() == timersBefore);
    Check(core->networkRefs == networkRefs);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILE* devNull = [] {
    FILE* f = std::fopen("/dev/null", "w");
    if (f != nullptr) _zoxqm_SetDerrorOut(f);
    return f;
  }();
  (void)devNull;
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

  dispatchThroughModule(datagram);
  // The same bytes as a script of point-to-point steps, with state.
  ptpfuzz::runScript(fuzzCore(), data, size);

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
