// Record-file checksums against zlib's CRC-32 as the reference.

#include "libqm/platform/crc.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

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
TEST(Crc, EveryLengthAndAlignmentAroundEachStep) {
  std::string bytes(4096 + 64, '\0');
  zoxqm_u32 x = 2463534242u;
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  for (size_t align = 0; align < 8; ++align) {
    for (size_t len : {0,   1,   7,   8,   9,   15,  16,  17,  23,        24,   25,      31,
                       32,  33,  36,  47,  48,  49,  63,  64,  65,        79,   80,      81,
                       127, 128, 129, 143, 144, 191, 192, 193, 1024 + 36, 4096, 4096 + 7}) {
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

TEST(Crc, NoFinishedChecksumIsZero) {
  EXPECT_EQ(_dr_ComputeCRC32(nullptr, 0), 0xFFFFFFFFu);
  // A register of all ones complements to 0, which is reported as FF FF FF FF.
  EXPECT_EQ(_dr_FinishComputingCRC32(0xFFFFFFFFu, nullptr, 0), 0xFFFFFFFFu);
  EXPECT_EQ(_dr_FinishComputingCRC32(0x12345678u, nullptr, 0), ~0x12345678u);
}

}  // namespace
