// ctest-labels: unit
// Point-to-point packets byte for byte: header layout, checksum rule,
// fragment option, and the datagrams the receive path must drop.
#include "libqm/ptp/zoxqmtcp_packet.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace zoxqm::ptp;
using Bytes = std::vector<std::uint8_t>;

// The checksum as the rule states it, written apart from the library's.
std::uint16_t RuleChecksum(const Bytes& b) {
  unsigned long sum = 0;
  // Sixteen bytes add up to at most 16 * 255 = 4080, so for this input the fold below has nothing
  // to carry; it is kept because the rule has it. `b` must hold at least 16 bytes.
  for (int i = 0; i < 16; ++i) sum += b[i];
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(0xFFFF - sum);
}

Bytes Encode(const Header& h, const FragmentOption* f = nullptr) {
  // EncodeHeader writes through a bare pointer, so the buffer starts at the largest size and is
  // then cut to the returned length: 32 bytes plain, 52 with a fragment option.
  Bytes b(kPacketMax);
  b.resize(EncodeHeader(h, f, b.data()));
  return b;
}

TEST(PtpPacket, ChecksumRule) {
  struct Case {
    const char* name;
    Bytes first16;
    std::uint16_t want;
  } cases[] = {
      {"all zero", Bytes(16, 0), 0xFFFF},
      {"all ones", Bytes(16, 0xFF), 0xF00F},
      {"ids and seq", {1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0xFFF4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both versions are held to the literal, so a mistake they share still fails. For "ids and
    // seq" the sum is 1+2+3+4+1 = 11, and 0xFFFF - 11 = 0xFFF4.
    EXPECT_EQ(Checksum(c.first16.data()), c.want);
    EXPECT_EQ(RuleChecksum(c.first16), c.want);
  }
}

TEST(PtpPacket, HeaderBytes) {
  Header syn;
  syn.src_inst = 0x01020304;
  syn.src_seq = 1;
  syn.flag = kSyn;
  const Bytes want_syn = {0x01, 0x02, 0x03, 0x04, 0, 0, 0,    0,      // ids
                          0,    0,    0,    0,    0, 0, 0,    1,      // src_seq
                          0,    0,    0,    0,    0, 0, 0,    0,      // ack_seq
                          0x02, 0,    0x20, 0x00, 0, 0, 0xFF, 0xF4};  // flag .. csum
  EXPECT_EQ(Encode(syn), want_syn);

  // Only the first 16 bytes are covered: the ack and flags leave csum alone.
  Header data = syn;
  // With these ids and sequence the covered bytes sum to 10 + 736 + 36 = 782 (0x30E), which makes
  // the checksum 0xFCF1.
  data.dst_inst = 0xA0B0C0D0;
  data.src_seq = 0x0102030405060708ull;
  data.ack_seq = 0xFFFFFFFFFFFFFFFFull;
  data.flag = kFin | kClosePending;
  Bytes b = Encode(data);
  EXPECT_EQ(b[24], 0x09);
  EXPECT_EQ(b[16], 0xFF);
  const std::uint16_t csum = static_cast<std::uint16_t>(b[30] << 8 | b[31]);
  EXPECT_EQ(csum, RuleChecksum(b));
  // ack_seq sits at bytes 16 to 23 and the flag at byte 24, both past the covered range, so the
  // two checksum bytes must come out as before.
  data.ack_seq = 5;
  data.flag = 0;
  Bytes c = Encode(data);
  EXPECT_EQ(c[30], b[30]);
  EXPECT_EQ(c[31], b[31]);
}

TEST(PtpPacket, FragmentOptionBytes) {
  Header h;
  h.src_inst = 7;
  h.dst_inst = 9;
  h.src_seq = 12;
  h.ack_seq = 3;
  // The fields are total length, first sequence and offset, in that order; 5000 is 0x1388 and 2824
  // is 0x0B08 on the wire.
  FragmentOption f{5000, 10, 2824};
  Bytes b = Encode(h, &f);
  ASSERT_EQ(b.size(), 52u);
  EXPECT_EQ(b[29], 20);                                        // opt_len
  const Bytes want_opt = {4, 20, 0,    0,   0, 0, 0x13, 0x88,  // type len pad tlen
                          0, 0,  0,    0,   0, 0, 0,    10,    // first_seq
                          0, 0,  0x0B, 0x08};                  // offset
  EXPECT_EQ(Bytes(b.begin() + 32, b.end()), want_opt);

  // One data byte after the options shows that data starts at 32 + 20, not right after the fixed
  // header. It goes in before parsing because p.data points into `b`, and growing the vector could
  // move its storage.
  b.push_back(0xAB);
  Packet p;
  ASSERT_EQ(ParsePacket(b.data(), b.size(), &p), ParseResult::kOk);
  EXPECT_EQ(p.h.src_inst, 7u);
  EXPECT_EQ(p.h.dst_inst, 9u);
  EXPECT_EQ(p.h.src_seq, 12u);
  EXPECT_EQ(p.h.ack_seq, 3u);
  EXPECT_EQ(p.h.wnd_size, kAdvertisedWindow);
  ASSERT_TRUE(p.has_fragment);
  EXPECT_EQ(p.frag.tlen, 5000u);
  EXPECT_EQ(p.frag.first_seq, 10u);
  EXPECT_EQ(p.frag.offset, 2824u);
  ASSERT_EQ(p.data_len, 1u);
  EXPECT_EQ(p.data[0], 0xAB);
}

// Builds a datagram with hand-made options (checksum valid) and parses it.
ParseResult ParseWithOptions(const Bytes& opts, std::size_t declared, Packet* p,
                             std::size_t extra = 0) {
  Header h;
  h.src_inst = 1;
  Bytes b = Encode(h);
  // Byte 29 is outside the checksummed 16, so it can be patched without encoding again. `declared`
  // is separate from opts.size() so that a case can claim a wrong length.
  b[29] = static_cast<std::uint8_t>(declared);
  b.insert(b.end(), opts.begin(), opts.end());
  b.resize(b.size() + extra, 0x55);
  // The buffer ends with this call, so callers may look at the lengths and flags in `p` but must
  // not read through p->data.
  return ParsePacket(b.data(), b.size(), p);
}

TEST(PtpPacket, ReceiveDrops) {
  Packet p;
  Header h;
  Bytes good = Encode(h);
  // 31 is one byte less than the fixed header; the full 32 with no data is accepted below.
  for (std::size_t n : {0u, 1u, 31u}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(ParsePacket(good.data(), n, &p), ParseResult::kShort);
  }
  EXPECT_EQ(ParsePacket(good.data(), good.size(), &p), ParseResult::kOk);
  EXPECT_EQ(p.data_len, 0u);
  Bytes bad = good;
  // The sum goes from 0 to 1, so 0xFFFE is now due while the packet still carries 0xFFFF.
  bad[3] ^= 1;  // covered byte changed, checksum left
  EXPECT_EQ(ParsePacket(bad.data(), bad.size(), &p), ParseResult::kBadChecksum);
  bad = good;
  bad[31] ^= 1;
  EXPECT_EQ(ParsePacket(bad.data(), bad.size(), &p), ParseResult::kBadChecksum);

  const Bytes frag = {4, 20, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  struct Case {
    const char* name;
    Bytes opts;
    std::size_t declared;
    ParseResult want;
    bool fragment;
  } cases[] = {
      {"opt_len past the datagram", {}, 4, ParseResult::kBadOptions, false},
      {"zero-length option", {9, 0, 0, 0}, 4, ParseResult::kBadOptions, false},
      {"option running past opt_len", {9, 8, 0, 0}, 4, ParseResult::kBadOptions, false},
      {"lone type byte", {9}, 1, ParseResult::kBadOptions, false},
      {"fragment option of wrong length", {4, 4, 0, 0}, 4, ParseResult::kBadOptions, false},
      {"unknown option skipped", {9, 4, 0, 0}, 4, ParseResult::kOk, false},
      {"unknown then fragment",
       [&] {
         Bytes o = {9, 4, 0, 0};
         o.insert(o.end(), frag.begin(), frag.end());
         return o;
       }(),
       24, ParseResult::kOk, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Packet for each case keeps has_fragment from carrying over from the one before.
    Packet q;
    // Three filler bytes follow the options. In the first case opt_len 4 therefore overruns by a
    // single byte, and in accepted cases exactly those three must remain as data.
    EXPECT_EQ(ParseWithOptions(c.opts, c.declared, &q, 3), c.want);
    if (c.want == ParseResult::kOk) {
      EXPECT_EQ(q.has_fragment, c.fragment);
      EXPECT_EQ(q.data_len, 3u);
    }
  }
  // opt_len beyond the datagram, with no data after the header at all.
  EXPECT_EQ(ParseWithOptions({}, 1, &p, 0), ParseResult::kBadOptions);
}

TEST(PtpPacket, MessagesInData) {
  // Two messages, then a terminator of each kind.
  const Bytes empty = {0, 0, 0, 8, 0x99, 0x55, 0xEE, 0xAA};
  // The length counts its own four bytes and the magic, so 10 means two bytes of body and 8 is the
  // smallest message.
  const Bytes ten = {0, 0, 0, 10, 0x99, 0x55, 0xEE, 0xAA, 1, 2};
  struct Case {
    const char* name;
    Bytes tail;
    std::vector<std::uint32_t> want;
  } cases[] = {
      {"exact end", {}, {8, 10}},
      {"zero length", {0, 0, 0, 0, 0, 0, 0, 0, 0}, {8, 10}},
      {"short remainder", {0, 0, 0, 8, 1, 2, 3}, {8, 10}},
      {"length past the end", {0, 0, 0, 64, 0x99, 0x55, 0xEE, 0xAA}, {8, 10}},
      {"length under 8", {0, 0, 0, 4, 0x99, 0x55, 0xEE, 0xAA}, {8, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes d = empty;
    d.insert(d.end(), ten.begin(), ten.end());
    d.insert(d.end(), c.tail.begin(), c.tail.end());
    std::vector<std::uint32_t> got;
    for (std::size_t pos = 0;;) {
      const std::uint32_t n = NextMessage(d.data(), d.size(), pos);
      // The walk goes 0, 8, 18, where the tail begins. Every kind of ending gives 0, and stopping
      // on it matters: adding 0 to `pos` would loop forever.
      if (n == 0) break;
      got.push_back(n);
      pos += n;
    }
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
