// CRC-32 of the record file: a byte-at-a-time table walk. Record headers are
// 36 bytes and records rarely exceed a few kilobytes, so the table form is
// fast enough and keeps the running-register interface simple.

#include "libqm/platform/crc.h"

#include <array>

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

inline zoxqm_u32 Run(zoxqm_u32 crc, const void* buf, size_t len) {
  const auto* p = static_cast<const unsigned char*>(buf);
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
