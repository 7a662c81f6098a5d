// Encoding, decoding and the reception checks of NGDP packets.
#include "qmd/ngdp/packet.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "libqm/platform/derror.h"
#include "qmd/ngdp/input_drops.h"

namespace {

// Translates between NGDP header values and their wire bytes, and judges received datagrams. On
// the way out a header is encoded once, and the in-place setters can then patch its bytes; on the
// way in, the pre-check and the reception checks look at the raw bytes before a handler uses the
// fields. The byte helpers and accessors check no lengths, so a caller must know that the bytes
// are there. No state is kept here; the only outside effect is counting and logging drops.
zoxqm_u32 get32(const zoxqm_u8* p) {
  // Each byte is widened before its shift: a plain byte promotes to signed int, where 0x88 << 24
  // would not fit.
  return (zoxqm_u32{p[0]} << 24) | (zoxqm_u32{p[1]} << 16) | (zoxqm_u32{p[2]} << 8) | p[3];
}

zoxqm_u16 get16(const zoxqm_u8* p) { return static_cast<zoxqm_u16>((p[0] << 8) | p[1]); }

void put32(zoxqm_u8* p, zoxqm_u32 v) {
  p[0] = static_cast<zoxqm_u8>(v >> 24);
  p[1] = static_cast<zoxqm_u8>(v >> 16);
  p[2] = static_cast<zoxqm_u8>(v >> 8);
  p[3] = static_cast<zoxqm_u8>(v);
}

void put16(zoxqm_u8* p, zoxqm_u16 v) {
  p[0] = static_cast<zoxqm_u8>(v >> 8);
  p[1] = static_cast<zoxqm_u8>(v);
}

// Addresses travel in network order and are kept in network order: copied as
// they are.
zoxqm_u32 getAddress(const zoxqm_u8* p) {
  // The copy works at any alignment of the packet buffer and leaves the byte order alone.
  zoxqm_u32 v;
  std::memcpy(&v, p, 4);
  return v;
}

void putAddress(zoxqm_u8* p, zoxqm_u32 v) { std::memcpy(p, &v, 4); }

bool hasFragmentFields(zoxqm_u16 type) { return type == NGDP_DATA || type == NGDP_UNICAST_DATA; }

void formatAddress(zoxqm_ipaddr32 address, char* out, socklen_t size) {
  struct in_addr in;
  in.s_addr = address;
  if (inet_ntop(AF_INET, &in, out, size) == nullptr) std::snprintf(out, size, "?");
}

}  // namespace

zoxqm_u32 ngdpHeaderLength(zoxqm_u16 type) {
  return hasFragmentFields(type) || type == NGDP_NULL_BROADCAST ? kNgdpLongHeader
                                                                : kNgdpShortHeader;
}

zoxqm_u32 ngdpEncodeHeader(const NgdpHeader& h, zoxqm_u8* out) {
  put32(out, h.magic);
  putAddress(out + 4, h.sourceId);
  put32(out + 8, h.instanceId);
  putAddress(out + 12, h.group);
  put16(out + 16, h.type);
  put16(out + 18, h.field18);
  put32(out + 20, h.sequence);
  if (hasFragmentFields(h.type)) {
    put32(out + 24, h.totalLength);
    put16(out + 28, h.fragmentLength);
    put16(out + 30, h.fragmentIndex);
  } else if (h.type == NGDP_NULL_BROADCAST) {
    // The double goes through an integer so that its bytes leave high half first: 60.0 is
    // 0x404E000000000000 and starts with 40 4E on the wire.
    zoxqm_u64 bits;
    static_assert(sizeof bits == sizeof h.reliability);
    std::memcpy(&bits, &h.reliability, sizeof bits);
    put32(out + 24, static_cast<zoxqm_u32>(bits >> 32));
    put32(out + 28, static_cast<zoxqm_u32>(bits));
  }
  return ngdpHeaderLength(h.type);
}

void ngdpDecodeHeader(const zoxqm_u8* p, zoxqm_u32 length, NgdpHeader* h) {
  h->magic = get32(p);
  h->sourceId = getAddress(p + 4);
  h->instanceId = get32(p + 8);
  h->group = getAddress(p + 12);
  h->type = get16(p + 16);
  h->field18 = get16(p + 18);
  h->sequence = get32(p + 20);
  // Cleared first, so a reused header keeps no old values and a packet of 24 to 31 bytes reads as
  // zeros here.
  h->totalLength = 0;
  h->fragmentLength = 0;
  h->fragmentIndex = 0;
  h->reliability = 0;
  if (length < kNgdpLongHeader) return;
  if (hasFragmentFields(h->type)) {
    h->totalLength = get32(p + 24);
    h->fragmentLength = get16(p + 28);
    h->fragmentIndex = get16(p + 30);
  } else if (h->type == NGDP_NULL_BROADCAST) {
    const zoxqm_u64 bits = (zoxqm_u64{get32(p + 24)} << 32) | get32(p + 28);
    std::memcpy(&h->reliability, &bits, sizeof bits);
  }
}

zoxqm_u32 ngdpEncodeRequest(zoxqm_ipaddr32 sourceId, zoxqm_u32 instanceId, zoxqm_ipaddr32 slot,
                            const zoxqm_u32* sequences, zoxqm_u32 count, zoxqm_u8* out) {
  if (count == 0 || count > kNgdpMaxRequestNumbers) return 0;
  NgdpHeader h;
  h.sourceId = sourceId;
  h.instanceId = instanceId;
  h.group = slot;
  h.type = NGDP_RETRANSMISSION_REQUEST;
  h.field18 = kNgdpRequestFlag;
  // For this type the field holds the list's size in bytes: three numbers give 12, and a packet of
  // 36 bytes.
  h.sequence = 4 * count;
  ngdpEncodeHeader(h, out);
  for (zoxqm_u32 i = 0; i < count; ++i) put32(out + kNgdpShortHeader + 4 * i, sequences[i]);
  return kNgdpShortHeader + 4 * count;
}

// The index is not checked: it must stay below the header's sequence field divided by 4.
zoxqm_u32 ngdpRequestSequence(const zoxqm_u8* bytes, zoxqm_u32 i) {
  return get32(bytes + kNgdpShortHeader + 4 * i);
}

// These offsets must stay in step with ngdpEncodeHeader. The fragment length has meaning only in
// types 1 and 6, since type 4 keeps its reliability in those bytes.
void ngdpSetSequence(zoxqm_u8* header, zoxqm_u32 sequence) { put32(header + 20, sequence); }
zoxqm_u32 ngdpGetSequence(const zoxqm_u8* header) { return get32(header + 20); }
void ngdpSetField18(zoxqm_u8* header, zoxqm_u16 value) { put16(header + 18, value); }
zoxqm_u16 ngdpGetFragmentLength(const zoxqm_u8* header) { return get16(header + 28); }

zoxqm_u16 ngdpEncodeKept(zoxqm_u32 seq, zoxqm_u32 low) {
  if (seq < low) return 0x4000;
  // Taken in 64 bits, because the full range from 0 to 0xFFFFFFFF counts 2^32 numbers and would
  // wrap to 0.
  const zoxqm_u64 n = zoxqm_u64{seq} - low + 1;
  if (n <= 0x3FFF) return static_cast<zoxqm_u16>(0x4000 | n);
  // Rounding up can overstate what is kept by up to 1023: 20000 packets become 20 units, which
  // decode as 20480.
  const zoxqm_u64 k = (n + 1023) / 1024;
  if (k <= 0x3FFF) return static_cast<zoxqm_u16>(0x8000 | k);
  return 0;
}

bool ngdpDecodeKept(zoxqm_u16 field, zoxqm_u32* count) {
  switch (field & 0xC000) {
    case 0x4000:
      *count = field & 0x3FFFu;
      return true;
    case 0x8000:
      *count = (field & 0x3FFFu) * 1024u;
      return true;
    // Top bits 00 and 11 both mean unknown, and the count is then left untouched.
    default:
      return false;
  }
}

zoxqm_u32 ngdpLowestRetained(zoxqm_u32 seq, zoxqm_u32 count) {
  // The 64-bit sum cannot wrap for a huge count. At sequence 1010, a count of 3 gives 1008, while
  // a count of 20 would reach below the first sequence and gives 1001.
  if (zoxqm_u64{seq} < zoxqm_u64{count} + kNgdpNothingSent) return kNgdpFirstSequence;
  // Nothing kept at the highest sequence would wrap round to 0: stay at the top.
  if (count == 0 && seq == 0xFFFFFFFFu) return seq;
  return seq - count + 1;
}

zoxqm_u32 ngdpFragmentCount(zoxqm_u32 payloadLength) {
  if (payloadLength <= kNgdpMaxFragment) return 0;
  // Widened so that rounding up cannot wrap near the 32-bit limit: 1433 bytes make 2 fragments,
  // 2865 make 3.
  return static_cast<zoxqm_u32>((zoxqm_u64{payloadLength} + kNgdpMaxFragment - 1) /
                                kNgdpMaxFragment);
}

zoxqm_u32 ngdpFragmentOffset(zoxqm_u32 index) { return (index - 1) * kNgdpMaxFragment; }

// The index must run from 1 to the fragment count, or the subtractions wrap. For 3000 bytes,
// fragment 2 starts at 1432 and is full, and fragment 3 starts at 2864 with 136 bytes.
zoxqm_u32 ngdpFragmentLength(zoxqm_u32 payloadLength, zoxqm_u32 index) {
  const zoxqm_u32 offset = ngdpFragmentOffset(index);
  const zoxqm_u32 left = payloadLength - offset;
  return left < kNgdpMaxFragment ? left : kNgdpMaxFragment;
}

zoxqm_u32 ngdpBroadcastInstanceId(zoxqm_u32 value, zoxqm_u32 previous, bool reusePort,
                                  zoxqm_u16 reusePortHostOrder) {
  // With a shared port only the low 15 bits of the value survive: value 5 and port 7500 give
  // 0x80051D4C.
  auto form = [&](zoxqm_u32 v) {
    return reusePort ? (v << 16) | 0x80000000u | reusePortHostOrder : v & 0x7FFFFFFFu;
  };
  zoxqm_u32 id = form(value);
  // Compared after shaping, since different values can shape to the same id. Adding one before
  // shaping changes the value's bits and leaves the port bits alone.
  if (id == previous) id = form(value + 1);
  return id;
}

zoxqm_u32 ngdpPointToPointInstanceId(zoxqm_u32 seconds, bool reusePort) {
  return reusePort ? seconds | 0x80000000u : seconds;
}

NgdpVerdict ngdpCheckReception(const zoxqm_u8* bytes, zoxqm_u32 length, NgdpHeader* h,
                               bool* hasReliability) {
  *hasReliability = false;
  if (length < kNgdpMinDatagram) return NGDP_IGNORE_SHORT;
  // Decoding reads 24 bytes, so 20 to 23 bytes must be handled apart.
  if (length < kNgdpShortHeader) {
    // Room for magic and source id only: enough for the malformed report.
    *h = NgdpHeader{};
    h->magic = get32(bytes);
    h->sourceId = getAddress(bytes + 4);
    h->type = 0;
    return h->magic != kNgdpMagic ? NGDP_BAD_MAGIC : NGDP_IGNORE;
  }
  ngdpDecodeHeader(bytes, length, h);
  if (h->magic != kNgdpMagic) return NGDP_BAD_MAGIC;
  switch (h->type) {
    case NGDP_DATA:
    case NGDP_UNICAST_DATA: {
      // Must come before the next check, whose subtraction would wrap below 32 bytes. Bytes beyond
      // the fragment are tolerated.
      if (length < kNgdpLongHeader) return NGDP_IGNORE;
      if (length - kNgdpLongHeader < h->fragmentLength) return NGDP_IGNORE;
      const zoxqm_u32 total = h->totalLength;
      // Bounding the total first keeps the rounding below from overflowing. A total of 3000 allows
      // indices up to 3; index 0 marks a payload sent whole.
      if (total == 0 || total > kNgdpMaxTotalLength) return NGDP_BAD_FRAGMENT;
      const zoxqm_u32 fragments = (total + kNgdpMaxFragment - 1) / kNgdpMaxFragment;
      if (h->fragmentIndex > fragments) return NGDP_BAD_FRAGMENT;
      if (h->fragmentLength > kNgdpMaxFragment) return NGDP_BAD_FRAGMENT;
      return NGDP_ACCEPT;
    }
    case NGDP_RETRANSMISSION_REQUEST:
      // Capped before the addition below, which a size near 2^32 would wrap to a small number that
      // passes.
      if (h->sequence > kNgdpMaxRequestBytes) return NGDP_IGNORE;
      if (kNgdpShortHeader + h->sequence > length) return NGDP_IGNORE;
      return NGDP_ACCEPT;
    // The short form is accepted too; the flag tells a missing reliability from one that is really
    // 0.
    case NGDP_NULL_BROADCAST:
      *hasReliability = length >= kNgdpLongHeader;
      return NGDP_ACCEPT;
    case NGDP_TIMED_OUT:
    case NGDP_ACK_REQUEST:
    case NGDP_ACK:
    case NGDP_PTP_RETRANSMISSION_REQUEST:
      return NGDP_ACCEPT;
    default:
      return NGDP_IGNORE;
  }
}

void ngdpLogMalformed(zoxqm_ipaddr32 sender, zoxqm_ipport16 servicePort, zoxqm_u32 sourceId,
                      zoxqm_u32 magic) {
  char host[INET_ADDRSTRLEN];
  formatAddress(sender, host, sizeof host);
  (void)ngdpCountDrop(
      NGDP_DROP_MALFORMED, sender,
      "malformed incoming packet from host %s, port %u with source id 0x%x and magic 0x%x.", host,
      static_cast<unsigned>(ntohs(servicePort)), static_cast<unsigned>(ntohl(sourceId)),
      static_cast<unsigned>(magic));
}

bool ngdpIsClassD(zoxqm_ipaddr32 address) {
  const zoxqm_u32 host = ntohl(address);
  return (host >> 28) == 0xE;
}

bool ngdpCheckPacket(const zoxqm_u8* bytes, zoxqm_ipport16 port, zoxqm_ipaddr32* sender,
                     zoxqm_u32* group, zoxqm_u32 length, zoxqm_ipaddr32 localAddress,
                     bool reusePort) {
  (void)port;
  *group = 0;
  if (length < kNgdpShortHeader) return true;
  const zoxqm_ipaddr32 slot = getAddress(bytes + 12);
  if (ngdpIsClassD(slot)) *group = slot;
  // Daemons sharing an address also share its source id, so a match with the local address would
  // not prove the packet is our own.
  if (reusePort) return true;
  const zoxqm_ipaddr32 sourceId = getAddress(bytes + 4);
  if (sourceId == localAddress) return false;
  // All zeros and all ones read the same in either byte order, so no conversion is needed.
  if (sourceId == 0 || sourceId == 0xFFFFFFFFu || *sender == 0 || *sender == 0xFFFFFFFFu) {
    char host[INET_ADDRSTRLEN];
    formatAddress(*sender, host, sizeof host);
    (void)ngdpCountDrop(NGDP_DROP_MALFORMED, *sender, "bad packet from host %s with source id %x.",
                        host, static_cast<unsigned>(ntohl(sourceId)));
    return false;
  }
  return true;
}
