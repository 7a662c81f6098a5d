// Fuzzing the point-to-point sessions with state: the input is read as a
// script of steps against one module core in virtual time. Each step
// injects a type 6 to 9 packet from one of two peers (sequence numbers near
// the session's, a few instance ids, now and then a foreign address or
// destination slot), sends payloads, or moves the clock on. After every
// step every datagram the module sent must be a well-formed point-to-point
// packet to a peer, and every delivered payload must come in order within
// its sender's incarnation. The sessions are dropped at the end, leaving no
// timer behind.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <utility>

#include "qmd/ngdp/ngdp_test_core.hpp"
#include "qmd/ngdp/ngdp_virtual_time.hpp"
#include "qmd/ngdp/packet.h"
#include "qmd/ngdp/ptp_common.h"
#include "qmd/ngdp/ptp_sender.h"
#include "qmd/ngdp/ptp_test_send.hpp"

namespace ptpfuzz {

inline void check(bool ok) {
  if (!ok) std::abort();
}

struct Reader {
  const uint8_t* p;
  size_t n;
  bool more() const { return n != 0; }
  uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  uint32_t word() { return (uint32_t{byte()} << 8) | byte(); }
};

struct State {
  // Last delivered sequence per (sender, instance) of the current run.
  std::map<std::pair<zoxqm_ipaddr32, zoxqm_u32>, zoxqm_u32> lastDelivered;
  NgdpTestCore* core = nullptr;
  zoxqm_u32 lastInstance[2] = {0, 0};
};

inline State*& state() {
  static State* s = nullptr;
  return s;
}

inline const zoxqm_ipaddr32 kPeers[2] = {inet_addr("10.0.0.2"), inet_addr("10.0.0.3")};
constexpr zoxqm_ipport16 kSourcePort = 0x409c;  // 40000, network order

// Every payload the fuzzer sends begins with its sender's instance and
// sequence number, so delivery order can be checked.
inline void onDelivered(DaemonNetwork*, _zoxqmBuffer buffer, zoxqm_ipport16, zoxqm_ipaddr32 source,
                        zoxqm_ipaddr32, zoxqm_u32 length, zoxqm_u32 offset, bool, bool,
                        zoxqm_ipport16) {
  if (length >= 8) {
    zoxqm_u32 instance, seq;
    std::memcpy(&instance, buffer->data + offset, 4);
    std::memcpy(&seq, buffer->data + offset + 4, 4);
    zoxqm_u32& last = state()->lastDelivered[{source, instance}];
    check(last == 0 || seq > last);
    last = seq;
  }
  _zoxqmBuffer_Release(buffer);
}

inline zoxqm_status reserve(zoxqm_u32 length, int, _zoxqmBuffer* buffer, zoxqm_u32* offset) {
  *buffer = _zoxqmBuffer_Create(length);
  *offset = 0;
  return *buffer != nullptr ? ZOXQM_OK : ZOXQM_NO_MEMORY;
}

inline void dropAll(NgdpTestCore& core) {
  for (zoxqm_ipaddr32 peer : kPeers) {
    ngdpDropPeerSessions(core.port, peer, 0);
    ngdpDropPeerSessions(core.port, peer, kSourcePort);
  }
  // Send sessions go on with a restarted peer rather than being dropped:
  // the script's end takes them out by hand, so every timer goes with them.
  for (zoxqm_ipaddr32 peer : kPeers) {
    for (zoxqm_ipport16 key : {static_cast<zoxqm_ipport16>(0), kSourcePort}) {
      NgdpSessionCommon* s = nullptr;
      ngdpLockEndpoints();
      NgdpEndpoint* e = nullptr;
      if (ngdpFindEndpoint(core.port, 0, NGDP_OUTBOUND_POINT_TO_POINT, &e) == ZOXQM_OK &&
          e != nullptr && e->peers != nullptr)
        s = ngdpFindPeerSession(e, core.interfaceAddress, peer, key);
      ngdpUnlockEndpoints();
      if (s != nullptr)
        ngdpRemovePtpSession(NGDP_OUTBOUND_POINT_TO_POINT, core.port, core.interfaceAddress, peer,
                             key, s);
    }
  }
}

inline void checkSent(NgdpTestCore& core) {
  for (const NgdpVirtualTime::Datagram& sentOne : core.time.takeSent()) {
    const std::string& d = sentOne.bytes;
    check(d.size() >= kNgdpShortHeader && d.size() <= kNgdpBufferSize);
    NgdpHeader h;
    ngdpDecodeHeader(reinterpret_cast<const zoxqm_u8*>(d.data()), static_cast<zoxqm_u32>(d.size()),
                     &h);
    check(h.magic == kNgdpMagic && h.sourceId == core.interfaceAddress);
    check(h.group == kPeers[0] || h.group == kPeers[1]);
    check(h.type >= NGDP_UNICAST_DATA && h.type <= NGDP_PTP_RETRANSMISSION_REQUEST);
    check(!sentOne.useSendSocket);
    check(h.type == NGDP_UNICAST_DATA ? d.size() == kNgdpLongHeader + h.fragmentLength
                                      : d.size() == kNgdpShortHeader);
    // Our own numbering starts at 1000; acks and requests echo the peer's.
    if (h.type == NGDP_UNICAST_DATA || h.type == NGDP_ACK_REQUEST)
      check(h.sequence >= kNgdpNothingSent);
  }
}

inline void inject(NgdpTestCore& core, Reader& in, zoxqm_u16 type, std::map<int, zoxqm_u32>& base) {
  const int who = in.byte() & 1;
  const uint8_t flags = in.byte();
  NgdpHeader h;
  h.sourceId = kPeers[who];
  h.instanceId = 100 + (flags & 3);
  if ((flags & 4) != 0) h.instanceId |= 0x80000000u;
  h.group = (flags & 8) != 0 ? inet_addr("10.0.0.99") : core.interfaceAddress;
  h.type = type;
  h.field18 = 7500;
  // Near the session's numbers: 1000 and the window around them.
  const uint8_t delta = in.byte();
  h.sequence = (flags & 16) != 0 ? kNgdpNothingSent : base[who] + delta % 60 - 10;
  if ((delta & 0x80) != 0) base[who] += 25;
  _zoxqmBuffer buffer = ngdpNewPacketBuffer();
  check(buffer != nullptr);
  zoxqm_u32 length = kNgdpShortHeader;
  if (type == NGDP_UNICAST_DATA) {
    const uint8_t shape = in.byte();
    zoxqm_u32 payload = 8 + (shape & 0x3F);
    if ((shape & 0x40) != 0) {  // a fragment of a larger message
      h.fragmentIndex = static_cast<zoxqm_u16>(1 + (shape >> 7) + (in.byte() & 1));
      h.totalLength = kNgdpMaxFragment + 1 + (in.byte() % 200);
      payload = h.fragmentIndex == 1 ? kNgdpMaxFragment : h.totalLength - kNgdpMaxFragment;
    } else {
      h.totalLength = payload;
    }
    h.fragmentLength = static_cast<zoxqm_u16>(payload);
    length = kNgdpLongHeader + payload;
    std::memset(buffer->data + kNgdpLongHeader, 0, payload);
    std::memcpy(buffer->data + kNgdpLongHeader, &h.instanceId, 4);
    std::memcpy(buffer->data + kNgdpLongHeader + 4, &h.sequence, 4);
  }
  ngdpEncodeHeader(h, buffer->data);
  // A new sender start or a new instance may start the numbers again.
  zoxqm_u32& lastInstance = state()->lastInstance[who];
  if ((type == NGDP_ACK_REQUEST && h.sequence == kNgdpNothingSent) ||
      h.instanceId != lastInstance) {
    for (auto it = state()->lastDelivered.begin(); it != state()->lastDelivered.end();) {
      it = it->first.first == h.sourceId ? state()->lastDelivered.erase(it) : std::next(it);
    }
  }
  lastInstance = h.instanceId;
  const zoxqm_ipaddr32 sender = (flags & 32) != 0 ? inet_addr("10.0.0.7") : kPeers[who];
  // One port per instance form, so a sender's incarnation is one session.
  const zoxqm_ipport16 from = ngdpSharedAddress(h.instanceId) ? kSourcePort : core.port;
  core.receive(buffer, length, sender, from);
  _zoxqmBuffer_Release(buffer);
}

// Runs one script against `core`, which stays usable afterwards.
inline void runScript(NgdpTestCore& core, const uint8_t* data, size_t size) {
  State s;
  s.core = &core;
  state() = &s;
  McastCore saved = mcastCore();
  McastCore c = saved;
  c.enqueueInbound = onDelivered;
  c.reserveAccumulator = reserve;
  installMcastCore(&c);
  {
    NgdpVirtualTime& time = core.time;
    const size_t timersBefore = time.timerCount();
    (void)time.takeSent();
    std::map<int, zoxqm_u32> base{{0, 1000}, {1, 1000}};
    Reader in{data, size};
    int steps = 0;
    while (in.more() && ++steps < 400) {
      const uint8_t op = in.byte() % 8;
      switch (op) {
        case 0:
        case 1:
          inject(core, in, NGDP_UNICAST_DATA, base);
          break;
        case 2:
          inject(core, in, NGDP_ACK_REQUEST, base);
          break;
        case 3:
          inject(core, in, NGDP_ACK, base);
          break;
        case 4:
          inject(core, in, NGDP_PTP_RETRANSMISSION_REQUEST, base);
          break;
        case 5: {
          const zoxqm_u32 length = 8 + in.word() % 4000;
          _zoxqmBuffer b = _zoxqmBuffer_Create(length);
          check(b != nullptr);
          std::memset(b->data, 0, length);
          (void)ptpSendPayload(core.port, b, length, core.interfaceAddress, kPeers[in.byte() & 1]);
          _zoxqmBuffer_Release(b);
          break;
        }
        case 6:
          time.advance(0.05 * (1 + in.byte() % 100));
          break;
        default:
          time.advance(4.0);
          break;
      }
      checkSent(core);
    }
    dropAll(core);
    check(time.timerCount() == timersBefore);
  }
  installMcastCore(&saved);
  state() = nullptr;
}

}  // namespace ptpfuzz
