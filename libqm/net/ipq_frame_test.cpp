// Tests of the stream's framing and its byte-count text.

#include "libqm/net/ipq_frame.hpp"

#include <vector>

#include "libqm/net/ipq.h"
#include "qm_test.hpp"

namespace {

using zoxqm::ipq::FrameKind;
using zoxqm::ipq::scanFrame;

// Builds the eight header bytes by shifts of its own, not through writeHeader, so the round-trip
// test has an independent encoding to compare with. Passing another magic gives the close marker
// (0) or a near miss.
std::vector<std::uint8_t> Header(std::uint32_t length, std::uint32_t magic = 0x9955EEAA) {
  return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8),  static_cast<std::uint8_t>(length),
          static_cast<std::uint8_t>(magic >> 24),  static_cast<std::uint8_t>(magic >> 16),
          static_cast<std::uint8_t>(magic >> 8),   static_cast<std::uint8_t>(magic)};
}

TEST(IpqFrame, ClassifiesTheFrameAtTheStart) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::uint32_t limit;
    FrameKind kind;
    std::uint32_t length;
  };
  // Only appends filler; the length in the header stays as given. With Header(20), 12 body bytes
  // complete the frame, 11 leave it one short, and 30 leave 18 bytes that belong to whatever
  // follows.
  auto withBody = [](std::vector<std::uint8_t> h, size_t body) {
    h.resize(h.size() + body, 0x5a);
    return h;
  };
  // The oversized cases hold just a header, so they also pin the order of checks: were
  // availability tested before the limit, Header(1025) would come back as kIncomplete.
  const Case cases[] = {
      {"empty", {}, 1024, FrameKind::kIncomplete, 0},
      {"part of a header", {0, 0, 0, 20, 0x99}, 1024, FrameKind::kIncomplete, 0},
      {"ping", Header(8), 1024, FrameKind::kPing, 8},
      {"close marker", Header(0, 0), 1024, FrameKind::kClose, 8},
      {"zero magic with a length is still a close", Header(50, 0), 1024, FrameKind::kClose, 8},
      {"bad magic", Header(20, 0x9955EEAB), 1024, FrameKind::kBadMagic, 0},
      {"length below the header", Header(7), 1024, FrameKind::kInvalidSize, 7},
      {"length zero with magic", Header(0), 1024, FrameKind::kInvalidSize, 0},
      {"longer than the inbound limit", Header(1025), 1024, FrameKind::kInvalidSize, 1025},
      {"huge length", Header(0xffffffff), zoxqm::ipq::kDefaultMaxFrame, FrameKind::kInvalidSize,
       0xffffffff},
      {"whole message", withBody(Header(20), 12), 1024, FrameKind::kMessage, 20},
      {"message at the limit", withBody(Header(1024), 1016), 1024, FrameKind::kMessage, 1024},
      {"message and more", withBody(Header(20), 30), 1024, FrameKind::kMessage, 20},
      {"partial message", withBody(Header(20), 11), 1024, FrameKind::kIncomplete, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto f = scanFrame(c.bytes.data(), c.bytes.size(), c.limit);
    EXPECT_EQ(static_cast<int>(f.kind), static_cast<int>(c.kind));
    EXPECT_EQ(f.length, c.length);
  }
}

// Four different length bytes make a swapped order visible. Reading back alone would pass if both
// functions shared the same wrong order, so the bytes are compared with Header too.
TEST(IpqFrame, WriteHeaderRoundTrips) {
  std::uint8_t h[8];
  zoxqm::ipq::writeHeader(h, 0x01020304);
  EXPECT_EQ(zoxqm::ipq::readLength(h), 0x01020304u);
  EXPECT_EQ(std::vector<std::uint8_t>(h, h + 8), Header(0x01020304));
}

TEST(IpqText, Bytes2String) {
  struct Case {
    zoxqm_u64 count;
    const char* want;
  };
  // Exact multiples of a unit print without decimals. 1 is 1/1024 K, rounded to 0.001, while
  // 1073741825 is one byte over 1 G and so keeps its decimals, though they round to zero.
  const Case cases[] = {
      {0, "0"},         {1536, "1.500 K"},    {2048, "2 K"},          {1, "0.001 K"},
      {1048576, "1 M"}, {1572864, "1.500 M"}, {3221225472ull, "3 G"}, {1073741825ull, "1.000 G"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    char buf[32];
    ASSERT_QM_OK(_zoxqm_Bytes2String(c.count, buf, sizeof buf));
    EXPECT_STREQ(buf, c.want);
  }
  // "2 K" needs four bytes with its NUL, so three are one too few; the filler shows that the
  // refused call leaves the first byte alone.
  char small[3] = {'k', 'e', 'e'};
  EXPECT_QM_STATUS(_zoxqm_Bytes2String(2048, small, sizeof small), ZOXQM_INVALID_ARG);
  EXPECT_EQ(small[0], 'k');
  char exact[4];
  EXPECT_QM_OK(_zoxqm_Bytes2String(2048, exact, sizeof exact));  // "2 K" and NUL
  EXPECT_QM_STATUS(_zoxqm_Bytes2String(0, nullptr, 4), ZOXQM_INVALID_ARG);
}

}  // namespace
