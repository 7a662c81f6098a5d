// ctest-labels: unit
#include "qmd/ngdp/packet.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qmd/ngdp/input_drops.h"
#include "tests/support/log_capture.hpp"

namespace {

using Bytes = std::vector<zoxqm_u8>;

zoxqm_ipaddr32 addr(const char* text) { return inet_addr(text); }

// The common 24 bytes: magic, source id 10.0.0.1, instance 0x01020304,
// group/destination slot, type, offset 18, sequence.
Bytes prefix(zoxqm_u8 g0, zoxqm_u8 g1, zoxqm_u8 g2, zoxqm_u8 g3, zoxqm_u8 type, zoxqm_u16 f18,
             zoxqm_u32 seq) {
  // Numbers go out high byte first: f18 0x4005 becomes 40 05 at offset 18, and sequence 1001
  // becomes 00 00 03 E9 at offset 20. The type is a two-byte field at offset 16 whose high byte is
  // fixed at 0 here.
  return {0x88,
          0xFA,
          0x69,
          0x23,
          10,
          0,
          0,
          1,
          0x01,
          0x02,
          0x03,
          0x04,
          g0,
          g1,
          g2,
          g3,
          0,
          type,
          static_cast<zoxqm_u8>(f18 >> 8),
          static_cast<zoxqm_u8>(f18),
          static_cast<zoxqm_u8>(seq >> 24),
          static_cast<zoxqm_u8>(seq >> 16),
          static_cast<zoxqm_u8>(seq >> 8),
          static_cast<zoxqm_u8>(seq)};
}

// The first argument is taken by value, so appending leaves the caller's bytes as they were.
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A header and the bytes it must become, written out by hand. Encoder and decoder are both held to
// the same bytes, so a mistake made alike in both cannot cancel out.
struct HeaderCase {
  const char* name;
  NgdpHeader header;
  Bytes wire;
};

// The source and instance id must stay equal to the bytes fixed in prefix(), or the wire
// comparison fails. Lengths, fragment index and reliability stay as NgdpHeader constructs them;
// the cases with a 32-byte header set theirs afterwards.
NgdpHeader header(zoxqm_u16 type, const char* group, zoxqm_u16 f18, zoxqm_u32 seq) {
  NgdpHeader h;
  h.sourceId = addr("10.0.0.1");
  h.instanceId = 0x01020304;
  h.group = addr(group);
  h.type = type;
  h.field18 = f18;
  h.sequence = seq;
  return h;
}

// The retransmission request (type 3) is absent because its list follows the header and
// ngdpEncodeRequest writes it; it has a test of its own.
std::vector<HeaderCase> headerCases() {
  std::vector<HeaderCase> cases;
  // Offsets 24 to 31 hold total length, fragment length and index: 3000 is 00 00 0B B8, 1432 is 05
  // 98 and index 2 is 00 02.
  NgdpHeader data = header(NGDP_DATA, "239.1.2.3", 0x4005, 1001);
  data.totalLength = 3000;
  data.fragmentLength = 1432;
  data.fragmentIndex = 2;
  cases.push_back(
      {"data", data,
       cat(prefix(239, 1, 2, 3, 1, 0x4005, 1001), {0, 0, 0x0B, 0xB8, 0x05, 0x98, 0, 2})});
  // In a null broadcast the eight bytes after the common 24 are the reliability, an IEEE double
  // sent high byte first, in the place where data carries its fragment fields.
  NgdpHeader null = header(NGDP_NULL_BROADCAST, "0.0.0.0", 0x8011, 0xFEFFFFFF);
  null.reliability = 60.0;  // 0x404E000000000000
  cases.push_back({"null broadcast", null,
                   cat(prefix(0, 0, 0, 0, 4, 0x8011, 0xFEFFFFFF), {0x40, 0x4E, 0, 0, 0, 0, 0, 0})});
  cases.push_back({"timed out", header(NGDP_TIMED_OUT, "239.1.2.3", 0x4000, 1500),
                   prefix(239, 1, 2, 3, 5, 0x4000, 1500)});
  // In the point-to-point types the group slot holds the addressee, and offset 18 holds a plain
  // port number instead of a kept-packets code.
  NgdpHeader unicast = header(NGDP_UNICAST_DATA, "10.0.0.2", 7500, 0x12345678);
  unicast.totalLength = 100;
  unicast.fragmentLength = 100;
  unicast.fragmentIndex = 0;
  cases.push_back({"unicast data", unicast,
                   cat(prefix(10, 0, 0, 2, 6, 7500, 0x12345678), {0, 0, 0, 100, 0, 100, 0, 0})});
  cases.push_back({"ack request", header(NGDP_ACK_REQUEST, "10.0.0.2", 7500, 1010),
                   prefix(10, 0, 0, 2, 7, 7500, 1010)});
  cases.push_back(
      {"ack", header(NGDP_ACK, "10.0.0.2", 7501, 1009), prefix(10, 0, 0, 2, 8, 7501, 1009)});
  cases.push_back({"ptp retransmission request",
                   header(NGDP_PTP_RETRANSMISSION_REQUEST, "10.0.0.2", 7501, 1003),
                   prefix(10, 0, 0, 2, 9, 7501, 1003)});
  return cases;
}

TEST(NgdpPacket, HeadersEncodeAndDecodeToTheByte) {
  for (const HeaderCase& c : headerCases()) {
    SCOPED_TRACE(c.name);
    zoxqm_u8 out[kNgdpLongHeader];
    // The filler makes stray writes visible: after a 24-byte header is encoded, byte 24 must still
    // be 0xEE.
    std::memset(out, 0xEE, sizeof out);
    const zoxqm_u32 n = ngdpEncodeHeader(c.header, out);
    ASSERT_EQ(n, c.wire.size());
    EXPECT_EQ(Bytes(out, out + n), c.wire);
    if (n == kNgdpShortHeader) {
      EXPECT_EQ(out[24], 0xEE) << "a short header wrote past 24";
    }

    NgdpHeader back;
    ngdpDecodeHeader(c.wire.data(), static_cast<zoxqm_u32>(c.wire.size()), &back);
    EXPECT_EQ(back.magic, kNgdpMagic);
    EXPECT_EQ(back.sourceId, c.header.sourceId);
    EXPECT_EQ(back.instanceId, c.header.instanceId);
    EXPECT_EQ(back.group, c.header.group);
    EXPECT_EQ(back.type, c.header.type);
    EXPECT_EQ(back.field18, c.header.field18);
    EXPECT_EQ(back.sequence, c.header.sequence);
    EXPECT_EQ(back.totalLength, c.header.totalLength);
    EXPECT_EQ(back.fragmentLength, c.header.fragmentLength);
    EXPECT_EQ(back.fragmentIndex, c.header.fragmentIndex);
    EXPECT_EQ(back.reliability, c.header.reliability);
  }
}

TEST(NgdpPacket, RetransmissionRequestCarriesItsList) {
  // The sequence slot of a request carries the list's size in bytes: two numbers make 8, so the
  // datagram is 24 + 8 = 32 bytes. The second number has its top bit set and differs in each byte,
  // which shows up sign or order mistakes.
  const zoxqm_u32 seqs[] = {1001, 0xDEADBEEF};
  zoxqm_u8 out[kNgdpShortHeader + 8];
  ASSERT_EQ(ngdpEncodeRequest(addr("10.0.0.1"), 0x01020304, addr("239.1.2.3"), seqs, 2, out), 32u);
  EXPECT_EQ(Bytes(out, out + 32),
            cat(prefix(239, 1, 2, 3, 3, 0x8000, 8), {0, 0, 0x03, 0xE9, 0xDE, 0xAD, 0xBE, 0xEF}));
  EXPECT_EQ(ngdpRequestSequence(out, 0), 1001u);
  EXPECT_EQ(ngdpRequestSequence(out, 1), 0xDEADBEEFu);

  std::vector<zoxqm_u32> many(kNgdpMaxRequestNumbers + 1, 5);
  // There is room for one number more than the limit, so even an encoder that failed to refuse it
  // would write inside the vector. The 824 bytes expected at the limit are 24 + 4 * 200; a list
  // that is too long or empty gives 0.
  std::vector<zoxqm_u8> big(kNgdpShortHeader + 4 * many.size());
  EXPECT_EQ(ngdpEncodeRequest(1, 1, 1, many.data(), kNgdpMaxRequestNumbers, big.data()), 824u);
  EXPECT_EQ(ngdpEncodeRequest(1, 1, 1, many.data(), kNgdpMaxRequestNumbers + 1, big.data()), 0u);
  EXPECT_EQ(ngdpEncodeRequest(1, 1, 1, many.data(), 0, big.data()), 0u);
}

TEST(NgdpPacket, InPlaceAccessorsEditTheWireForm) {
  zoxqm_u8 out[kNgdpLongHeader];
  NgdpHeader h = header(NGDP_DATA, "239.1.2.3", 0, 0);
  // A nonzero fragment length, read back after both edits, shows that the setters leave the fields
  // behind them alone.
  h.fragmentLength = 77;
  ngdpEncodeHeader(h, out);
  ngdpSetSequence(out, 0x01020304);
  ngdpSetField18(out, 0x4003);
  EXPECT_EQ(ngdpGetSequence(out), 0x01020304u);
  EXPECT_EQ(Bytes(out + 18, out + 24), (Bytes{0x40, 0x03, 1, 2, 3, 4}));
  EXPECT_EQ(ngdpGetFragmentLength(out), 77);
}

TEST(NgdpPacket, KeptPacketsAtTheBoundaries) {
  // The count is n = seq - low + 1. Up to 0x3FFF it is sent exactly as 0x4000 + n; above that as
  // 0x8000 plus n in units of 1024, rounded up, so 0x4000 gives 0x8010 and 0x4001 gives 0x8011. In
  // the last row n is 2^32, which wraps to 0 in 32 bits and would pass for "nothing retained"
  // instead of unknown.
  struct Case {
    zoxqm_u32 seq, low;
    zoxqm_u16 field;
  } cases[] = {
      {1000, 1001, 0x4000},                  // nothing retained
      {1001, 1001, 0x4001},                  // n = 1
      {1000 + 0x3FFF, 1001, 0x7FFF},         // n = 0x3FFF
      {1000 + 0x4000, 1001, 0x8010},         // n = 0x4000
      {1000 + 0x4001, 1001, 0x8011},         // n = 0x4001
      {1000 + 0x3FFF * 1024, 1001, 0xBFFF},  // the largest known count
      {1000 + 0x3FFF * 1024 + 1, 1001, 0},   // beyond: unknown
      {0xFFFFFFFF, 0, 0},                    // n would overflow 32 bits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.seq << " low " << c.low);
    EXPECT_EQ(ngdpEncodeKept(c.seq, c.low), c.field);
  }

  // The top two bits choose the form: 01 is an exact count, 10 a count in units of 1024, while 00
  // and 11 mean unknown. Because encoding rounds up, a decoded large count can exceed the true
  // one: 0x8011 stands for 17 * 1024 = 17408, though 16385 was encoded.
  struct Decode {
    zoxqm_u16 field;
    bool known;
    zoxqm_u32 count;
  } decodes[] = {{0x4000, true, 0},      {0x7FFF, true, 0x3FFF},
                 {0x8010, true, 0x4000}, {0xBFFF, true, 0x3FFF * 1024},
                 {0x0000, false, 0},     {0x3FFF, false, 0},
                 {0xC001, false, 0}};
  for (const Decode& d : decodes) {
    SCOPED_TRACE(testing::Message() << std::hex << d.field);
    zoxqm_u32 count = 99;
    EXPECT_EQ(ngdpDecodeKept(d.field, &count), d.known);
    if (d.known) {
      EXPECT_EQ(count, d.count);
    }
  }

  // The lowest number is seq - n + 1, here 2000 - 10 + 1 = 1991, and is never below 1001, the
  // first sequence number. A count of 0 gives seq + 1, the next packet to come.
  EXPECT_EQ(ngdpLowestRetained(2000, 10), 1991u);
  EXPECT_EQ(ngdpLowestRetained(1100, 100), 1001u);  // seq == n + 1000
  EXPECT_EQ(ngdpLowestRetained(1099, 100), 1001u);  // would fall below the first
  EXPECT_EQ(ngdpLowestRetained(5, 0xFFFFFFFF), 1001u);
  EXPECT_EQ(ngdpLowestRetained(2000, 0), 2001u);
  EXPECT_EQ(ngdpLowestRetained(0xFFFFFFFF, 0), 0xFFFFFFFFu);  // must not wrap to 0
  EXPECT_EQ(ngdpLowestRetained(0xFFFFFFFF, 1), 0xFFFFFFFFu);
}

TEST(NgdpPacket, FragmentCountsAroundTheLimits) {
  // A message that fits in one packet counts as 0 fragments, not 1; beyond 1432 bytes the count is
  // length / 1432 rounded up. For 0xFFFFFFFF, adding 1431 before dividing would wrap in 32 bits
  // and give a tiny count.
  struct Case {
    zoxqm_u32 length, count;
  } cases[] = {
      {1, 0},
      {1432, 0},
      {1433, 2},
      {2864, 2},
      {2865, 3},
      {65535u * 1432, 65535},
      {65535u * 1432 + 1, 65536},
      {0xFFFFFFFF, 2999279},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(ngdpFragmentCount(c.length), c.count);
    // The limits on fragments and on total length must cut at the same place: 65535 * 1432 bytes
    // and one byte more are the rows on either side of it.
    EXPECT_EQ(c.count <= kNgdpMaxFragments, c.length <= kNgdpMaxTotalLength);
  }
  // Fragment indexes start at 1, so fragment i begins at (i - 1) * 1432. The last fragment takes
  // what is left, 1433 - 1432 = 1 byte, and a full 1432 when the length divides evenly.
  EXPECT_EQ(ngdpFragmentOffset(1), 0u);
  EXPECT_EQ(ngdpFragmentOffset(2), 1432u);
  EXPECT_EQ(ngdpFragmentLength(1433, 1), 1432u);
  EXPECT_EQ(ngdpFragmentLength(1433, 2), 1u);
  EXPECT_EQ(ngdpFragmentLength(2864, 2), 1432u);
}

TEST(NgdpPacket, InstanceIds) {
  // Without a shared port the top bit is cleared, since that bit marks a shared address.
  EXPECT_EQ(ngdpBroadcastInstanceId(0x80000005, 0, false, 0), 5u);
  EXPECT_EQ(ngdpBroadcastInstanceId(0x80000005, 5, false, 0), 6u);  // same as before: +1
  // With a shared port the id is the top bit, the low bits of the seed shifted up by 16, and the
  // port: 0x8000 + 0x1234 = 0x9234 above 7500 = 0x1D4C. When that equals the previous id, the
  // upper half is stepped, so the port stays readable in the lower half.
  EXPECT_EQ(ngdpBroadcastInstanceId(0x1234, 0, true, 7500), 0x92341D4Cu);
  EXPECT_EQ(ngdpBroadcastInstanceId(0x1234, 0x92341D4C, true, 7500), 0x92351D4Cu);
  EXPECT_EQ(ngdpPointToPointInstanceId(100, false), 100u);
  EXPECT_EQ(ngdpPointToPointInstanceId(100, true), 0x80000064u);
  EXPECT_TRUE(ngdpSharedAddress(0x80000064u));
  EXPECT_FALSE(ngdpSharedAddress(100));
}

// A datagram of `length` bytes: `head` then zeros.
Bytes datagram(const Bytes& head, size_t length) {
  Bytes d = head;
  // This also cuts: a length below the head's size gives a truncated header, as the 19, 20 and
  // 23-byte cases need.
  d.resize(length, 0);
  return d;
}

Bytes fragmentFields(zoxqm_u32 total, zoxqm_u16 flen, zoxqm_u16 index) {
  return {static_cast<zoxqm_u8>(total >> 24), static_cast<zoxqm_u8>(total >> 16),
          static_cast<zoxqm_u8>(total >> 8),  static_cast<zoxqm_u8>(total),
          static_cast<zoxqm_u8>(flen >> 8),   static_cast<zoxqm_u8>(flen),
          static_cast<zoxqm_u8>(index >> 8),  static_cast<zoxqm_u8>(index)};
}

// The datagram's length is given apart from the fragment length, so a packet can claim more than
// it holds: in 42 bytes, 42 - 32 = 10 are payload, and a claim of 11 must be ignored.
Bytes dataPacket(zoxqm_u8 type, zoxqm_u32 total, zoxqm_u16 flen, zoxqm_u16 index, size_t length) {
  return datagram(cat(prefix(239, 1, 2, 3, type, 0x4001, 1001), fragmentFields(total, flen, index)),
                  length);
}

TEST(NgdpPacket, ReceptionChecksInOrder) {
  Bytes badMagic = prefix(0, 0, 0, 0, 1, 0, 0);
  badMagic[0] = 0x12;
  const zoxqm_u32 max = kNgdpMaxTotalLength;
  // Rows that break two rules fix the order of the checks: at 19 bytes shortness wins over a bad
  // magic, while at 20 the magic is judged before the header is found incomplete. In the huge
  // request, 24 + 0xFFFFFFF0 would wrap to 8 in 32 bits and seem to fit in the datagram.
  struct Case {
    const char* name;
    Bytes bytes;
    NgdpVerdict want;
  } cases[] = {
      {"19 bytes", datagram(prefix(0, 0, 0, 0, 1, 0, 0), 19), NGDP_IGNORE_SHORT},
      {"19 bytes, bad magic", datagram(badMagic, 19), NGDP_IGNORE_SHORT},
      {"20 bytes, bad magic", datagram(badMagic, 20), NGDP_BAD_MAGIC},
      {"20 bytes, good magic", datagram(prefix(0, 0, 0, 0, 5, 0, 0), 20), NGDP_IGNORE},
      {"bad magic, full header", datagram(badMagic, 32), NGDP_BAD_MAGIC},
      {"unknown type 2", datagram(prefix(0, 0, 0, 0, 2, 0, 0), 32), NGDP_IGNORE},
      {"unknown type 10", datagram(prefix(0, 0, 0, 0, 10, 0, 0), 32), NGDP_IGNORE},
      {"type 1 of 31 bytes", dataPacket(1, 10, 0, 0, 31), NGDP_IGNORE},
      {"type 6 of 31 bytes", dataPacket(6, 10, 0, 0, 31), NGDP_IGNORE},
      {"type 5 of 23 bytes", datagram(prefix(0, 0, 0, 0, 5, 0, 0), 23), NGDP_IGNORE},
      {"type 5 of 24 bytes", datagram(prefix(0, 0, 0, 0, 5, 0, 0), 24), NGDP_ACCEPT},
      {"type 7", datagram(prefix(0, 0, 0, 0, 7, 0, 0), 24), NGDP_ACCEPT},
      {"type 8", datagram(prefix(0, 0, 0, 0, 8, 0, 0), 24), NGDP_ACCEPT},
      {"type 9", datagram(prefix(0, 0, 0, 0, 9, 0, 0), 24), NGDP_ACCEPT},
      {"type 4 of 24 bytes", datagram(prefix(0, 0, 0, 0, 4, 0, 0), 24), NGDP_ACCEPT},
      {"fragment fits", dataPacket(1, 10, 10, 0, 42), NGDP_ACCEPT},
      {"fragment longer than the datagram", dataPacket(1, 10, 11, 0, 42), NGDP_IGNORE},
      {"total length 0", dataPacket(1, 0, 0, 0, 32), NGDP_BAD_FRAGMENT},
      {"largest total length", dataPacket(6, max, 1432, 65535, 1464), NGDP_ACCEPT},
      {"total length too large", dataPacket(6, max + 1, 1432, 1, 1464), NGDP_BAD_FRAGMENT},
      {"index at the fragment count", dataPacket(1, 1433, 1, 2, 33), NGDP_ACCEPT},
      {"index beyond the fragment count", dataPacket(1, 1433, 1, 3, 33), NGDP_BAD_FRAGMENT},
      {"fragment of 1432", dataPacket(1, 3000, 1432, 1, 1464), NGDP_ACCEPT},
      {"fragment of 1433", dataPacket(1, 3000, 1433, 1, 1465), NGDP_BAD_FRAGMENT},
      {"request of 800 bytes", datagram(prefix(0, 0, 0, 0, 3, 0x8000, 800), 824), NGDP_ACCEPT},
      {"request of 804 bytes", datagram(prefix(0, 0, 0, 0, 3, 0x8000, 804), 828), NGDP_IGNORE},
      {"request list beyond the datagram", datagram(prefix(0, 0, 0, 0, 3, 0x8000, 8), 31),
       NGDP_IGNORE},
      {"request with huge count", datagram(prefix(0, 0, 0, 0, 3, 0x8000, 0xFFFFFFF0), 24),
       NGDP_IGNORE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NgdpHeader h;
    bool hasReliability = true;
    EXPECT_EQ(ngdpCheckReception(c.bytes.data(), static_cast<zoxqm_u32>(c.bytes.size()), &h,
                                 &hasReliability),
              c.want);
    // The header must be filled in even on this verdict, because the malformed-packet line is
    // given the source id and the magic. The magic is compared in host order, the source id in
    // network order.
    if (c.want == NGDP_BAD_MAGIC) {
      EXPECT_EQ(h.magic, 0x12FA6923u);
      EXPECT_EQ(h.sourceId, addr("10.0.0.1"));
    }
  }
}

TEST(NgdpPacket, NullBroadcastReliabilityOnlyWithItsBytes) {
  NgdpHeader h = header(NGDP_NULL_BROADCAST, "239.1.2.3", 0x4001, 1001);
  h.reliability = 12.5;
  zoxqm_u8 wire[kNgdpLongHeader];
  ngdpEncodeHeader(h, wire);
  NgdpHeader got;
  bool hasReliability = false;
  ASSERT_EQ(ngdpCheckReception(wire, 32, &got, &hasReliability), NGDP_ACCEPT);
  EXPECT_TRUE(hasReliability);
  EXPECT_EQ(got.reliability, 12.5);
  // The same buffer is offered as 24 bytes, so 12.5 still lies just past the end, and `got` still
  // holds it from the call before. The result must be 0.0: neither read beyond the length nor left
  // over.
  ASSERT_EQ(ngdpCheckReception(wire, 24, &got, &hasReliability), NGDP_ACCEPT);
  EXPECT_FALSE(hasReliability);
  EXPECT_EQ(got.reliability, 0.0);
}

TEST(NgdpPacket, MalformedLineNamesHostPortSourceAndMagic) {
  LogCapture log;
  ngdpLogMalformed(addr("10.1.2.3"), htons(7500), addr("10.0.0.1"), 0x12345678);
  EXPECT_TRUE(
      log.contains("malformed incoming packet from host 10.1.2.3, port 7500 with source "
                   "id 0xa000001 and magic 0x12345678.\n"))
      << log.text();
}

TEST(NgdpPacket, PreCheck) {
  const zoxqm_ipaddr32 local = addr("10.0.0.9");
  // Overwrites the source id at offset 4, and varies the group's first octet, since 224 to 239 is
  // what makes the slot a group.
  auto withSource = [](const char* source, zoxqm_u8 g0) {
    Bytes b = datagram(prefix(g0, 1, 2, 3, 1, 0, 0), 32);
    const zoxqm_ipaddr32 s = inet_addr(source);
    std::memcpy(b.data() + 4, &s, 4);
    return b;
  };
  // `length` is what the check is told; the buffer itself is 32 bytes in each row. Rows that are
  // refused still expect the group to be reported, and a daemon's own packet is dropped without a
  // log line. With reusePort both the own-packet and the bad-id refusals are off.
  struct Case {
    const char* name;
    Bytes bytes;
    size_t length;
    const char* sender;
    bool reusePort;
    bool accept;
    zoxqm_u8 groupFirstOctet;  // 0: group slot 0
    bool logged;
  } cases[] = {
      {"short passes unchecked", withSource("0.0.0.0", 239), 23, "0.0.0.0", false, true, 0, false},
      {"from another host", withSource("10.0.0.1", 239), 32, "10.0.0.1", false, true, 239, false},
      {"class-E slot is not a group", withSource("10.0.0.1", 240), 32, "10.0.0.1", false, true, 0,
       false},
      {"slot below class D", withSource("10.0.0.1", 223), 32, "10.0.0.1", false, true, 0, false},
      {"own packet", withSource("10.0.0.9", 224), 24, "10.0.0.9", false, false, 224, false},
      {"source id 0", withSource("0.0.0.0", 239), 32, "10.0.0.1", false, false, 239, true},
      {"source id all ones", withSource("255.255.255.255", 239), 32, "10.0.0.1", false, false, 239,
       true},
      {"sender 0", withSource("10.0.0.1", 239), 32, "0.0.0.0", false, false, 239, true},
      {"sender all ones", withSource("10.0.0.1", 239), 32, "255.255.255.255", false, false, 239,
       true},
      {"reuse port passes own", withSource("10.0.0.9", 239), 32, "10.0.0.9", true, true, 239,
       false},
      {"reuse port passes bad ids", withSource("0.0.0.0", 239), 32, "0.0.0.0", true, true, 239,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ngdpForgetDropLines();  // each case's first line is written
    LogCapture log;
    zoxqm_ipaddr32 sender = inet_addr(c.sender);
    // A value that no row expects, so a group of 0 proves that the check wrote it.
    zoxqm_u32 group = 0xAAAAAAAA;
    EXPECT_EQ(ngdpCheckPacket(c.bytes.data(), htons(7500), &sender, &group,
                              static_cast<zoxqm_u32>(c.length), local, c.reusePort),
              c.accept);
    if (c.groupFirstOctet == 0) {
      EXPECT_EQ(group, 0u);
    } else {
      // Built from bytes and copied, so the expected value is in network order like the slot it is
      // compared with.
      const zoxqm_u8 want[4] = {c.groupFirstOctet, 1, 2, 3};
      zoxqm_u32 wantGroup;
      std::memcpy(&wantGroup, want, 4);
      EXPECT_EQ(group, wantGroup);
    }
    EXPECT_EQ(log.contains("bad packet from host"), c.logged) << log.text();
  }
  // The drop lines need no forgetting here: the loop's last row forgot them and logged nothing
  // after that, so this line is again a first one. With port 0 the text names no port.
  LogCapture log;
  zoxqm_ipaddr32 sender = addr("10.1.1.1");
  zoxqm_u32 group = 0;
  Bytes zero = withSource("0.0.0.0", 239);
  EXPECT_FALSE(ngdpCheckPacket(zero.data(), 0, &sender, &group, 32, local, false));
  EXPECT_TRUE(log.contains("bad packet from host 10.1.1.1 with source id 0.\n")) << log.text();
}

}  // namespace
