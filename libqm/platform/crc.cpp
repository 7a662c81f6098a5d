// CRC-32 of the record file. Every record written and every record read
// back at open is checksummed whole, so the walk takes eight bytes a step
// through eight tables (each byte's contribution shifted on by 0..7 bytes)
// instead of one byte through one table: the byte walk's chain of table
// loads cost a stored 1 KiB message about as much as the rest of its
// record's building. Tails and short buffers still go a byte at a time.

#include "libqm/platform/crc.h"

#include <array>
#include <cstring>

namespace {

constexpr std::array<zoxqm_u32, 256> MakeTable() {
  std::array<zoxqm_u32, 256> t{};
  for (zoxqm_u32 n = 0; n < 256; ++n) {
    zoxqm_u32 c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[n] = c;
  }
  return t;
}

constexpr std::array<zoxqm_u32, 256> kTable = MakeTable();

// kSliced[k][n]: the register change of byte n followed by k zero bytes.
constexpr std::array<std::array<zoxqm_u32, 256>, 8> MakeSliced() {
  std::array<std::array<zoxqm_u32, 256>, 8> t{};
  t[0] = MakeTable();
  for (int k = 1; k < 8; ++k)
    for (zoxqm_u32 n = 0; n < 256; ++n) t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xFF];
  return t;
}

constexpr std::array<std::array<zoxqm_u32, 256>, 8> kSliced = MakeSliced();

// Eight bytes as they lie in the buffer, first byte lowest (the register's
// order), whatever the buffer's alignment: one load.
inline zoxqm_u64 Load8(const unsigned char* p) {
  zoxqm_u64 v;
  std::memcpy(&v, p, sizeof v);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

inline zoxqm_u32 Run(zoxqm_u32 crc, const void* buf, size_t len) {
  const auto* p = static_cast<const unsigned char*>(buf);
  for (; len >= 8; len -= 8, p += 8) {
    const zoxqm_u64 v = Load8(p) ^ crc;
    crc = kSliced[7][v & 0xFF] ^ kSliced[6][(v >> 8) & 0xFF] ^ kSliced[5][(v >> 16) & 0xFF] ^
          kSliced[4][(v >> 24) & 0xFF] ^ kSliced[3][(v >> 32) & 0xFF] ^
          kSliced[2][(v >> 40) & 0xFF] ^ kSliced[1][(v >> 48) & 0xFF] ^ kSliced[0][v >> 56];
  }
  for (size_t i = 0; i < len; ++i) crc = (crc >> 8) ^ kTable[(crc ^ p[i]) & 0xFF];
  return crc;
}

inline zoxqm_u32 Finish(zoxqm_u32 crc) {
  crc = ~crc;
  return crc == 0 ? 0xFFFFFFFFu : crc;
}

}  // namespace

extern "C" {

const zoxqm_u32 crctable[256] = {
#define ZOXQM_CRC_ROW(i)                                                                \
  kTable[i], kTable[i + 1], kTable[i + 2], kTable[i + 3], kTable[i + 4], kTable[i + 5], \
      kTable[i + 6], kTable[i + 7]
    ZOXQM_CRC_ROW(0),   ZOXQM_CRC_ROW(8),   ZOXQM_CRC_ROW(16),  ZOXQM_CRC_ROW(24),
    ZOXQM_CRC_ROW(32),  ZOXQM_CRC_ROW(40),  ZOXQM_CRC_ROW(48),  ZOXQM_CRC_ROW(56),
    ZOXQM_CRC_ROW(64),  ZOXQM_CRC_ROW(72),  ZOXQM_CRC_ROW(80),  ZOXQM_CRC_ROW(88),
    ZOXQM_CRC_ROW(96),  ZOXQM_CRC_ROW(104), ZOXQM_CRC_ROW(112), ZOXQM_CRC_ROW(120),
    ZOXQM_CRC_ROW(128), ZOXQM_CRC_ROW(136), ZOXQM_CRC_ROW(144), ZOXQM_CRC_ROW(152),
    ZOXQM_CRC_ROW(160), ZOXQM_CRC_ROW(168), ZOXQM_CRC_ROW(176), ZOXQM_CRC_ROW(184),
    ZOXQM_CRC_ROW(192), ZOXQM_CRC_ROW(200), ZOXQM_CRC_ROW(208), ZOXQM_CRC_ROW(216),
    ZOXQM_CRC_ROW(224), ZOXQM_CRC_ROW(232), ZOXQM_CRC_ROW(240), ZOXQM_CRC_ROW(248),
#undef ZOXQM_CRC_ROW
};

zoxqm_u32 _dr_ComputeCRC32(const void* buf, size_t len) {
  return Finish(Run(0xFFFFFFFFu, buf, len));
}

zoxqm_u32 _dr_StartComputingCRC32(const void* buf, size_t len) {
  return Run(0xFFFFFFFFu, buf, len);
}

zoxqm_u32 _dr_KeepComputingCRC32(zoxqm_u32 crc, const void* buf, size_t len) {
  return Run(crc, buf, len);
}

zoxqm_u32 _dr_FinishComputingCRC32(zoxqm_u32 crc, const void* buf, size_t len) {
  return Finish(Run(crc, buf, len));
}

}  // extern "C"
