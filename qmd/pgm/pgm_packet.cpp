// PGM packet building, options, checksum and the first checks of a received
// datagram.
#include "qmd/pgm/pgm_packet.h"

#include <arpa/inet.h>

#include <cstring>

// Writes and reads PGM packets in buffers the caller owns, keeping no state between calls. To
// send, pgmBuildHeader runs first because it clears the option bits that pgmBuildOptions then ORs
// in, and sealing comes last because the checksum covers the finished bytes. On receipt,
// pgmParsePacket locates the PGM part of a datagram and checks lengths and protocol; checksum and
// options are left to separate calls. Ports, addresses and the checksum are copied as they lie in
// memory, while other multi-byte header and option fields go through the big-endian helpers.
zoxqm_u16 pgmGet16(const zoxqm_u8* p) {
  return static_cast<zoxqm_u16>((static_cast<zoxqm_u32>(p[0]) << 8) | p[1]);
}

zoxqm_u32 pgmGet32(const zoxqm_u8* p) {
  return (static_cast<zoxqm_u32>(p[0]) << 24) | (static_cast<zoxqm_u32>(p[1]) << 16) |
         (static_cast<zoxqm_u32>(p[2]) << 8) | p[3];
}

void pgmPut16(zoxqm_u8* p, zoxqm_u16 v) {
  p[0] = static_cast<zoxqm_u8>(v >> 8);
  p[1] = static_cast<zoxqm_u8>(v);
}

void pgmPut32(zoxqm_u8* p, zoxqm_u32 v) {
  p[0] = static_cast<zoxqm_u8>(v >> 24);
  p[1] = static_cast<zoxqm_u8>(v >> 16);
  p[2] = static_cast<zoxqm_u8>(v >> 8);
  p[3] = static_cast<zoxqm_u8>(v);
}

PgmTsi pgmMakeTsi(zoxqm_ipaddr32 interfaceAddress, zoxqm_u32 startSecond, bool perAddressFlag) {
  PgmTsi tsi{};
  std::memcpy(tsi.bytes, &interfaceAddress, 4);
  for (int i = 0; i < 4; ++i) tsi.bytes[4 + i] = static_cast<zoxqm_u8>(startSecond >> (8 * i));
  // With start second 0x12345678 bytes 4-7 are 78 56 34 12, and the flag turns the last into 92.
  // The second's own top bit is lost.
  tsi.bytes[7] = static_cast<zoxqm_u8>((tsi.bytes[7] & 0x7F) | (perAddressFlag ? 0x80 : 0));
  return tsi;
}

zoxqm_u64 pgmTsiValue(const PgmTsi& tsi) {
  zoxqm_u64 v;
  std::memcpy(&v, tsi.bytes, sizeof v);
  return v;
}

zoxqm_ipport16 pgmTsiPort(const PgmTsi& tsi) {
  zoxqm_ipport16 port;
  std::memcpy(&port, tsi.bytes + 6, sizeof port);
  return port;
}

namespace {

// The ones-complement sum of `length` bytes as 16-bit words in memory
// order, unfolded. Eight bytes at a time into a 64-bit sum: folding the
// carries once at the end gives the same result as a word loop. An odd last
// byte counts as the first byte of a word whose second is 0.
zoxqm_u64 sumWords(const zoxqm_u8* p, zoxqm_u32 length) {
  zoxqm_u64 sum = 0;
  zoxqm_u32 i = 0;
  for (; i + 8 <= length; i += 8) {
    // 32-bit words may stand in for pairs of 16-bit ones: 2^16 leaves remainder 1 modulo 0xFFFF,
    // so folding brings the upper half onto the lower. memcpy keeps this valid at unaligned
    // addresses.
    zoxqm_u32 a, b;
    std::memcpy(&a, p + i, 4);
    std::memcpy(&b, p + i + 4, 4);
    sum += static_cast<zoxqm_u64>(a) + b;
  }
  for (; i + 2 <= length; i += 2) {
    zoxqm_u16 w;
    std::memcpy(&w, p + i, 2);
    sum += w;
  }
  if (i < length) {
    const zoxqm_u8 last[2] = {p[i], 0};
    zoxqm_u16 w;
    std::memcpy(&w, last, 2);
    sum += w;
  }
  return sum;
}

// One fold may carry again, hence the loop: 0x1FFFF becomes 0x10000, then 1.
zoxqm_u16 finish(zoxqm_u64 sum, zoxqm_u32* partial) {
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  if (partial != nullptr) *partial = static_cast<zoxqm_u32>(sum);
  const auto result = static_cast<zoxqm_u16>(~sum & 0xFFFF);
  return result == 0 ? 0xFFFF : result;
}

}  // namespace

zoxqm_u16 pgmChecksum(const void* bytes, zoxqm_u32 length, zoxqm_u32* partial) {
  return finish(sumWords(static_cast<const zoxqm_u8*>(bytes), length), partial);
}

void pgmSealChecksum(zoxqm_u8* packet, zoxqm_u32 length) {
  // pgmChecksumMatches leaves these two bytes out of its sum, so an old value here would make the
  // packet fail to verify.
  packet[6] = packet[7] = 0;
  const zoxqm_u16 sum = pgmChecksum(packet, length);
  std::memcpy(packet + 6, &sum, 2);
}

void pgmSealChecksumParts(zoxqm_u8* header, zoxqm_u32 headerLength, const zoxqm_u8* payload,
                          zoxqm_u32 payloadLength) {
  header[6] = header[7] = 0;
  const zoxqm_u16 sum =
      finish(sumWords(header, headerLength) + sumWords(payload, payloadLength), nullptr);
  std::memcpy(header + 6, &sum, 2);
}

// The packet must hold at least 8 bytes, or the unsigned length - 8 wraps. A stored 0 does not
// match, since finish turns 0 into 0xFFFF; a caller that takes packets without a checksum must
// test for 0 itself.
bool pgmChecksumMatches(const zoxqm_u8* packet, zoxqm_u32 length) {
  zoxqm_u16 stored;
  std::memcpy(&stored, packet + 6, 2);
  // The sum with the field taken as 0: the words before and behind it (the
  // field sits at an even offset, so the words keep their alignment).
  const zoxqm_u16 computed =
      finish(sumWords(packet, 6) + sumWords(packet + 8, length - 8), nullptr);
  return computed == stored;
}

void pgmBuildHeader(zoxqm_u8* header, const PgmTsi& tsi, zoxqm_ipport16 port, zoxqm_u8 type,
                    zoxqm_u16 tsduLength) {
  const zoxqm_ipport16 tsiPort = pgmTsiPort(tsi);
  // A NAK travels towards the source, so the session's port becomes the destination and the
  // service port the source.
  const bool nak = type == PGM_NAK;
  std::memcpy(header + 0, nak ? &port : &tsiPort, 2);
  std::memcpy(header + 2, nak ? &tsiPort : &port, 2);
  header[4] = type;
  header[5] = 0;
  header[6] = header[7] = 0;
  std::memcpy(header + 8, tsi.bytes, 6);
  pgmPut16(header + 14, tsduLength);
}

zoxqm_u32 pgmBuildOptions(zoxqm_u8* packet, const PgmOptions& options, zoxqm_u32 offset) {
  // These four bytes are reserved for OPT_LENGTH and filled in last, when the total is known.
  zoxqm_u8* length = packet + offset;
  zoxqm_u32 at = offset + 4;
  zoxqm_u8* last = nullptr;
  if (options.nakCount > 0) {
    last = packet + at;
    last[0] = kPgmOptNakList;
    // The length must fit one byte: 61 numbers give 248, while 63 would give 256 and be cut to 0.
    last[1] = static_cast<zoxqm_u8>(4 + 4 * options.nakCount);
    last[2] = last[3] = 0;
    for (zoxqm_u32 i = 0; i < options.nakCount; ++i) pgmPut32(last + 4 + 4 * i, options.nakList[i]);
    at += 4 + 4 * options.nakCount;
    packet[5] |= kPgmOptPresent | kPgmOptNetSignificant;
  }
  if (options.fragment) {
    last = packet + at;
    last[0] = kPgmOptFragment;
    last[1] = 16;
    last[2] = last[3] = 0;
    pgmPut32(last + 4, options.firstSequence);
    pgmPut32(last + 8, options.fragmentOffset);
    pgmPut32(last + 12, options.totalLength);
    at += 16;
    packet[5] |= kPgmOptPresent;
  }
  // With both options written, this marks the fragment option, the later one. With neither, the
  // header's option bits stay as they were, yet OPT_LENGTH is still written.
  if (last != nullptr) last[0] |= kPgmOptEnd;
  length[0] = kPgmOptLength;
  length[1] = 4;
  // The total counts OPT_LENGTH itself: a fragment option alone gives 4 + 16 = 20, so options at
  // offset 24 end at 44.
  pgmPut16(length + 2, static_cast<zoxqm_u16>(at - offset));
  return at;
}

zoxqm_status pgmParseOptions(const zoxqm_u8* packet, zoxqm_u32 length, zoxqm_u32 offset,
                             PgmParsedOptions* result, PgmNakList* list) {
  // Testing the offset first keeps the subtraction from wrapping.
  if (offset > length || length - offset < 4) return ZOXQM_CORRUPT_MSG;
  const zoxqm_u8* first = packet + offset;
  if ((first[0] & 0x7F) != kPgmOptLength || first[1] != 4) return ZOXQM_CORRUPT_MSG;
  const zoxqm_u32 total = pgmGet16(first + 2);
  if (total <= 3 || total > length - offset) return ZOXQM_CORRUPT_MSG;
  // Filled locally so that a refused packet leaves `result` untouched. `list` has no such
  // protection and may keep numbers from options read before the error.
  PgmParsedOptions parsed;
  parsed.headerLength = offset + total;
  const zoxqm_u32 end = offset + total;
  zoxqm_u32 at = offset + 4;
  while (at < end) {
    if (end - at < 2) return ZOXQM_CORRUPT_MSG;
    const zoxqm_u32 optionLength = packet[at + 1];
    // A zero length could not advance the walk; it ends it, and what was read so far counts as
    // valid.
    if (optionLength == 0) break;
    if (optionLength < 4 || optionLength > end - at) return ZOXQM_CORRUPT_MSG;
    const zoxqm_u8* o = packet + at;
    // The end bit is masked off and does not stop the walk; the total from OPT_LENGTH does.
    switch (o[0] & 0x7F) {
      case kPgmOptFragment:
        if (optionLength < 16) return ZOXQM_CORRUPT_MSG;
        parsed.fragment = true;
        parsed.firstSequence = pgmGet32(o + 4);
        parsed.fragmentOffset = pgmGet32(o + 8);
        parsed.totalLength = pgmGet32(o + 12);
        break;
      case kPgmOptNakList:
        if (optionLength > 7) {
          const zoxqm_u32 n = (optionLength - 4) / 4;
          if (n > kPgmNakListMax) return ZOXQM_CORRUPT_MSG;
          if (list != nullptr) {
            // The count carries over from the caller and from earlier list options, so it must be
            // set beforehand. After the body's number, one full list makes 1 + 62 = 63, the
            // capacity; another number is refused before anything is written.
            if (list->count + n > kPgmNakCapacity) return ZOXQM_CORRUPT_MSG;
            for (zoxqm_u32 i = 0; i < n; ++i)
              list->numbers[list->count++] = pgmGet32(o + 4 + 4 * i);
          }
        }
        break;
      default:
        break;
    }
    at += optionLength;
  }
  if (result != nullptr) *result = parsed;
  return ZOXQM_OK;
}

bool pgmReadNakList(const zoxqm_u8* packet, zoxqm_u32 length, PgmNakList* list) {
  list->count = 0;
  if (length < kPgmMinPacket) return false;
  list->numbers[list->count++] = pgmGet32(packet + 16);
  if ((packet[5] & kPgmOptPresent) == 0) return true;
  PgmParsedOptions parsed;
  return pgmParseOptions(packet, length, kPgmMinPacket, &parsed, list) == ZOXQM_OK;
}

PgmParseResult pgmParsePacket(const zoxqm_u8* datagram, zoxqm_u32 length, zoxqm_ipaddr32 own,
                              PgmReceived* out) {
  PgmReceived r;
  if (length < 20) {
    *out = r;
    return PgmParseResult::Malformed;
  }
  // Addresses are read before the remaining checks, so a caller can still name the sender of a
  // datagram refused further down.
  std::memcpy(&r.source, datagram + 12, 4);
  std::memcpy(&r.ipDestination, datagram + 16, 4);
  // The header length counts 32-bit words: a first byte of 0x45 gives 20 bytes, 0x4F gives 60.
  const zoxqm_u32 ihl = (datagram[0] & 0x0F) * 4u;
  if (ihl < 20 || ihl > length) {
    *out = r;
    return PgmParseResult::Malformed;
  }
  zoxqm_u32 at = ihl;
  static constexpr zoxqm_u8 kRouterAlert[4] = {0x94, 0x04, 0x00, 0x00};
  // Covers a Router Alert lying behind the stated header length: with a length of 20, PGM then
  // starts at 24.
  if (length - at >= 4 && std::memcmp(datagram + at, kRouterAlert, 4) == 0) at += 4;
  r.pgmOffset = at;
  r.pgmLength = length - at;
  // The 36-byte minimum also covers the fixed reads below, the furthest being the NAK's group
  // address in bytes 32-35.
  if (datagram[9] != kPgmProtocol || r.pgmLength < kPgmMinPacket) {
    *out = r;
    return PgmParseResult::Malformed;
  }
  const zoxqm_u8* pgm = datagram + at;
  r.type = pgm[4];
  if (r.type == PGM_NAK) {
    std::memcpy(&r.port, pgm + 0, 2);
    std::memcpy(&r.destination, pgm + 32, 4);
  } else {
    std::memcpy(&r.port, pgm + 2, 2);
    r.destination = r.ipDestination;
  }
  *out = r;
  // The TSI begins with the source's interface address. A NAK carries the TSI of the source it
  // addresses, so one meant for us also begins with our address and must not be dropped as an
  // echo.
  if (r.type != PGM_NAK && std::memcmp(pgm + 8, &own, 4) == 0) return PgmParseResult::OwnEcho;
  return PgmParseResult::Accept;
}
