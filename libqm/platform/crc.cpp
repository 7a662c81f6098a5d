// CRC-32 of the record file. Every record written and every record read
// back at open is checksummed whole, so the walk takes eight bytes a step
// through eight tables (each byte's contribution shifted on by 0..7 bytes)
// instead of one byte through one table: the byte walk's chain of table
// loads cost a stored 1 KiB message about as much as the rest of its
// record's building. Tails and short buffers still go a byte at a time.
//
// Where the processor multiplies without carries (PCLMULQDQ), buffers of 64
// bytes and more are folded 64 bytes a step instead, and shorter ones from
// 16 bytes on 16 a step (the register kept as a 128-bit remainder, reduced
// to 32 bits at the end): a stored message's record is checksummed on
// every send to a ledger, and the table walk was still about a fifth of a
// 1 KiB send's time; its header's 32 bytes took four table steps more. The
// tables finish what is left below 16 bytes.

#include "libqm/platform/crc.h"

#include <array>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define ZOXQM_CRC_FOLD 1
#endif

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

#ifdef ZOXQM_CRC_FOLD
// The folding constants of the reflected polynomial: x^(512+32), x^(512-32)
// (four lanes a step), x^(128+32), x^(128-32) (one lane), x^64 mod P, and
// for the Barrett reduction P itself and floor(x^64 / P), each bit-reflected.
alignas(16) constexpr zoxqm_u64 kFold4[2] = {0x0154442bd4ull, 0x01c6e41596ull};
alignas(16) constexpr zoxqm_u64 kFold1[2] = {0x01751997d0ull, 0x00ccaa009eull};
alignas(16) constexpr zoxqm_u64 kFold64[2] = {0x0163cd6124ull, 0};
alignas(16) constexpr zoxqm_u64 kBarrett[2] = {0x01db710641ull, 0x01f7011641ull};

#define ZOXQM_CRC_TARGET __attribute__((target("pclmul,sse4.1")))

ZOXQM_CRC_TARGET inline __m128i Load16(const unsigned char* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// One lane times x^(k): its low half by the first constant, its high half
// by the second, added to what follows it.
ZOXQM_CRC_TARGET inline __m128i FoldLane(__m128i lane, __m128i k, __m128i next) {
  return _mm_xor_si128(
      _mm_xor_si128(_mm_clmulepi64_si128(lane, k, 0x00), _mm_clmulepi64_si128(lane, k, 0x11)),
      next);
}

// The running register from a 128-bit remainder: 128 bits to 64, then to
// 32 by Barrett reduction.
ZOXQM_CRC_TARGET inline zoxqm_u32 Reduce(__m128i x1) {
  const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
  __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(kFold1));
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, k, 0x10));
  k = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kFold64));
  x1 =
      _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k, 0x00), _mm_srli_si128(x1, 4));
  k = _mm_load_si128(reinterpret_cast<const __m128i*>(kBarrett));
  __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), k, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), k, 0x00);
  return static_cast<zoxqm_u32>(_mm_extract_epi32(_mm_xor_si128(x1, t), 1));
}

// The running register after len bytes (at least 64, a multiple of 16).
ZOXQM_CRC_TARGET zoxqm_u32 Fold(zoxqm_u32 crc, const unsigned char* p, size_t len) {
  __m128i x1 = _mm_xor_si128(Load16(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x2 = Load16(p + 16);
  __m128i x3 = Load16(p + 32);
  __m128i x4 = Load16(p + 48);
  p += 64;
  len -= 64;
  __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(kFold4));
  for (; len >= 64; p += 64, len -= 64) {
    x1 = FoldLane(x1, k, Load16(p));
    x2 = FoldLane(x2, k, Load16(p + 16));
    x3 = FoldLane(x3, k, Load16(p + 32));
    x4 = FoldLane(x4, k, Load16(p + 48));
  }
  k = _mm_load_si128(reinterpret_cast<const __m128i*>(kFold1));
  x1 = FoldLane(x1, k, x2);
  x1 = FoldLane(x1, k, x3);
  x1 = FoldLane(x1, k, x4);
  for (; len >= 16; p += 16, len -= 16) x1 = FoldLane(x1, k, Load16(p));
  return Reduce(x1);
}

// The same for 16 to 63 bytes (a multiple of 16), one lane a step: a
// record header's 32 bytes past its checksum field take one fold and the
// reduction instead of four steps through the tables.
ZOXQM_CRC_TARGET zoxqm_u32 FoldShort(zoxqm_u32 crc, const unsigned char* p, size_t len) {
  const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(kFold1));
  __m128i x1 = _mm_xor_si128(Load16(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
  for (p += 16, len -= 16; len >= 16; p += 16, len -= 16) x1 = FoldLane(x1, k, Load16(p));
  return Reduce(x1);
}

// Set before main; a checksum taken earlier (another file's static
// constructor) walks the tables, which give the same result.
const bool kCanFold = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}();
#endif

inline zoxqm_u32 Run(zoxqm_u32 crc, const void* buf, size_t len) {
  const auto* p = static_cast<const unsigned char*>(buf);
#ifdef ZOXQM_CRC_FOLD
  if (len >= 16 && kCanFold) {
    const size_t n = len & ~size_t{15};
    crc = n >= 64 ? Fold(crc, p, n) : FoldShort(crc, p, n);
    p += n;
    len -= n;
  }
#endif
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
