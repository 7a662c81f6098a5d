// Record-file checksums against zlib's CRC-32 as the reference.

#include "libqm/platform/crc.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <string>

#include "libqm/platform/crc_ways.hpp"

namespace {

zoxqm_u32 Reference(const std::string& s) {
  const auto c = static_cast<zoxqm_u32>(
      crc32(0L, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
  return c == 0 ? 0xFFFFFFFFu : c;
}

TEST(Crc, TableIsTheStandardReflectedTable) {
  const z_crc_t* ref = get_crc_table();
  for (int i = 0; i < 256; ++i) EXPECT_EQ(crctable[i], ref[i]) << i;
}

TEST(Crc, MatchesZlibAndSplitsAnywhere) {
  const std::string cases[] = {
      "",
      "a",
      "123456789",
      std::string(36, '\0'),
      std::string(1000, 'x'),
      std::string("\x00\xff\x10\x80 record", 12),
  };
  for (const auto& s : cases) {
    SCOPED_TRACE(testing::Message() << "length " << s.size());
    EXPECT_EQ(_dr_ComputeCRC32(s.data(), s.size()), Reference(s));
    for (size_t cut = 0; cut <= s.size(); cut += (s.size() / 5) + 1) {
      const zoxqm_u32 reg = _dr_StartComputingCRC32(s.data(), cut);
      EXPECT_EQ(_dr_FinishComputingCRC32(reg, s.data() + cut, s.size() - cut), Reference(s));
      const zoxqm_u32 mid =
          _dr_KeepComputingCRC32(_dr_StartComputingCRC32(s.data(), 0), s.data(), cut);
      EXPECT_EQ(_dr_FinishComputingCRC32(mid, s.data() + cut, s.size() - cut), Reference(s));
    }
  }
  EXPECT_EQ(_dr_ComputeCRC32("123456789", 9), 0xCBF43926u);
}

// The walk takes eight bytes a step, and on processors that can, 64 bytes
// folded then 16 at a time (from 16 bytes on, one lane alone below 64): every length around those
// steps' ends, at every alignment of the start, and running registers split inside a step and with
// a folded part on either side of the split.
std::string RandomBytes(size_t n) {
  std::string bytes(n, '\0');
  zoxqm_u32 x = 2463534242u;
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return bytes;
}

TEST(Crc, EveryLengthAndAlignmentAroundEachStep) {
  const std::string bytes = RandomBytes(4096 + 64);
  for (size_t align = 0; align < 8; ++align) {
    for (size_t len : {0,   1,   7,   8,   9,   15,  16,        17,   23,   24,      25,  31,
                       32,  33,  36,  47,  48,  49,  63,        64,   65,   79,      80,  81,
                       127, 128, 129, 143, 144, 191, 192,       193,  255,  256,     257, 271,
                       319, 320, 511, 512, 513, 527, 1024 + 36, 1100, 4096, 4096 + 7}) {
      SCOPED_TRACE(testing::Message() << "start " << align << ", length " << len);
      const std::string s = bytes.substr(align, len);
      EXPECT_EQ(_dr_ComputeCRC32(bytes.data() + align, len), Reference(s));
      for (size_t cut : {size_t{3}, size_t{8}, size_t{13}, size_t{64}, size_t{70}, len / 2}) {
        if (cut > len) continue;
        const zoxqm_u32 reg = _dr_StartComputingCRC32(s.data(), cut);
        EXPECT_EQ(_dr_FinishComputingCRC32(reg, s.data() + cut, len - cut), Reference(s));
      }
    }
  }
}

// Each way the processor can take, whichever Run would choose here: every
// length up to past three of the widest steps (so every rest after the
// 16-byte steps, after a 64-byte one and after 256-byte ones), at the start
// and one byte past it, and the lengths of a stored message's record.
TEST(Crc, EachWayOverEveryLengthGivesTheSameChecksum) {
  const std::string bytes = RandomBytes(2048 + 8);
  using zoxqm::crc::Way;
  for (const Way way : {Way::kTables, Way::kFold, Way::kWide}) {
    SCOPED_TRACE(testing::Message() << "way " << static_cast<int>(way));
    zoxqm_u32 got = 0;
    if (!zoxqm::crc::ComputeWith(way, bytes.data(), 0, &got)) {
      std::printf("this processor cannot take way %d: not checked\n", static_cast<int>(way));
      continue;
    }
    for (size_t align : {0, 1}) {
      for (size_t len = 0; len <= 3 * 256 + 80; ++len) {
        ASSERT_TRUE(zoxqm::crc::ComputeWith(way, bytes.data() + align, len, &got));
        ASSERT_EQ(got, Reference(bytes.substr(align, len)))
            << "start " << align << ", length " << len;
      }
    }
    for (size_t len : {1024 + 36 + 40, 2048}) {
      ASSERT_TRUE(zoxqm::crc::ComputeWith(way, bytes.data() + 3, len, &got));
      EXPECT_EQ(got, Reference(bytes.substr(3, len))) << "length " << len;
    }
  }
}

// 32 bytes given as four words in registers (a record header's bytes
// after its checksum field) against the same bytes in memory, by each way
// and from several running registers: a word read big-endian or two words swapped give another
// checksum.
TEST(Crc, FourWordsInRegistersAreTheirBytesInMemory) {
  const std::string bytes = RandomBytes(32 * 64);
  using zoxqm::crc::Way;
  for (const Way way : {Way::kTables, Way::kFold}) {
    SCOPED_TRACE(testing::Message() << "way " << static_cast<int>(way));
    for (size_t at = 0; at + 32 <= bytes.size(); at += 32) {
      zoxqm_u64 w[4];
      for (int k = 0; k < 4; ++k) {
        w[k] = 0;
        for (int b = 7; b >= 0; --b)
          w[k] = w[k] << 8 | static_cast<unsigned char>(bytes[at + 8 * k + b]);
      }
      for (const zoxqm_u32 reg : {0xFFFFFFFFu, 0x2144DF1Cu, static_cast<zoxqm_u32>(at)}) {
        zoxqm_u32 got = 0;
        if (!zoxqm::crc::Compute4WordsWith(way, reg, w, &got)) {
          std::printf("this processor cannot take way %d: not checked\n", static_cast<int>(way));
          return;
        }
        ASSERT_EQ(got, _dr_FinishComputingCRC32(reg, bytes.data() + at, 32)) << "at " << at;
        ASSERT_EQ(~_dr_KeepComputingCRC32Of4Words(reg, w[0], w[1], w[2], w[3]),
                  ~_dr_KeepComputingCRC32(reg, bytes.data() + at, 32));
      }
    }
    // The whole register from 0xFFFFFFFF is zlib's checksum of the bytes.
    zoxqm_u64 w[4] = {0x0706050403020100ull, 0x0F0E0D0C0B0A0908ull, 0x1716151413121110ull,
                      0x1F1E1D1C1B1A1918ull};
    std::string seq(32, '\0');
    for (int i = 0; i < 32; ++i) seq[i] = static_cast<char>(i);
    zoxqm_u32 got = 0;
    ASSERT_TRUE(zoxqm::crc::Compute4WordsWith(way, 0xFFFFFFFFu, w, &got));
    EXPECT_EQ(got, Reference(seq));
  }
}

TEST(Crc, NoFinishedChecksumIsZero) {
  EXPECT_EQ(_dr_ComputeCRC32(nullptr, 0), 0xFFFFFFFFu);
  // A register of all ones complements to 0, which is reported as FF FF FF FF.
  EXPECT_EQ(_dr_FinishComputingCRC32(0xFFFFFFFFu, nullptr, 0), 0xFFFFFFFFu);
  EXPECT_EQ(_dr_FinishComputingCRC32(0x12345678u, nullptr, 0), ~0x12345678u);
}

}  // namespace
