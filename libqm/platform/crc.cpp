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
// 1 KiB send's time; its header's 32 bytes took four table steps more.
// What is left below a whole 16 bytes is folded too, by one more step over
// the last 16 bytes (the tables' byte walk behind a folded buffer was as
// slow as the fold of a 1 KiB record), and the tables take only buffers
// shorter than 16 bytes.
//
// Where the processor also multiplies four lanes at once (VPCLMULQDQ on
// 512-bit registers), buffers of 64 bytes and more fold 64 bytes an
// instruction, 256 bytes a step from 256 bytes on: a 1 KiB record's data
// takes four steps instead of sixteen, and its four lanes are summed by
// one multiplication each instead of a chain of three folds.

#include "libqm/platform/crc.h"

#include <array>
#include <cstring>

#include "libqm/platform/crc_ways.hpp"
#include "libqm/platform/qm_attr.h"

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

// What follows r bytes (1..15) at p, with x1 the remainder of everything
// up to p (at least 16 bytes, which lie in the buffer before p): as if x1
// were the 16 bytes before p, its first r bytes (behind zeros) are folded
// onto its last 16 - r bytes followed by the r bytes, which are the last
// 16 bytes of the buffer.
alignas(16) constexpr unsigned char kShift[48] = {
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
    0,    1,    2,    3,    4,    5,    6,    7,    8,    9,    10,   11,   12,   13,   14,   15,
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};

ZOXQM_CRC_TARGET inline __m128i FoldTail(__m128i x1, const unsigned char* p, size_t r) {
  const __m128i toHigh = Load16(kShift + r);      // byte i from byte i - (16 - r), or 0
  const __m128i toLow = Load16(kShift + 16 + r);  // byte i from byte i + r, or 0 (top bit set)
  const __m128i first = _mm_shuffle_epi8(x1, toHigh);
  const __m128i last = _mm_blendv_epi8(_mm_shuffle_epi8(x1, toLow), Load16(p + r - 16), toLow);
  return FoldLane(first, _mm_load_si128(reinterpret_cast<const __m128i*>(kFold1)), last);
}

// The running register after len bytes (at least 64).
ZOXQM_SEND_PATH ZOXQM_CRC_TARGET zoxqm_u32 Fold(zoxqm_u32 crc, const unsigned char* p, size_t len) {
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
  if (len > 0) x1 = FoldTail(x1, p, len);
  return Reduce(x1);
}

// The same for 16 to 63 bytes, one lane a step: a
// record header's 32 bytes past its checksum field take one fold and the
// reduction instead of four steps through the tables.
ZOXQM_SEND_PATH ZOXQM_CRC_TARGET zoxqm_u32 FoldShort(zoxqm_u32 crc, const unsigned char* p,
                                                     size_t len) {
  const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(kFold1));
  __m128i x1 = _mm_xor_si128(Load16(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
  for (p += 16, len -= 16; len >= 16; p += 16, len -= 16) x1 = FoldLane(x1, k, Load16(p));
  if (len > 0) x1 = FoldTail(x1, p, len);
  return Reduce(x1);
}

// The same for 32 bytes given as four words in registers (see
// _dr_FinishComputingCRC32Of4Words): one fold and the reduction, with no
// load of bytes just stored.
ZOXQM_SEND_PATH ZOXQM_CRC_TARGET zoxqm_u32 Fold4Words(zoxqm_u32 crc, zoxqm_u64 w0, zoxqm_u64 w1,
                                                      zoxqm_u64 w2, zoxqm_u64 w3) {
  const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(kFold1));
  const __m128i x1 =
      _mm_xor_si128(_mm_set_epi64x(static_cast<long long>(w1), static_cast<long long>(w0)),
                    _mm_cvtsi32_si128(static_cast<int>(crc)));
  return Reduce(
      FoldLane(x1, k, _mm_set_epi64x(static_cast<long long>(w3), static_cast<long long>(w2))));
}

// Set before main; a checksum taken earlier (another file's static
// constructor) walks the tables, which give the same result.
const bool kCanFold = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}();

// The same constants for 512-bit registers, each 128-bit lane's pair
// repeated: x^(2048+32), x^(2048-32) (four registers a step), and
// x^(512+32), x^(512-32) (one). kLanes folds a register's lanes onto its
// last one: lane 0 by x^(384+32), x^(384-32), lane 1 by x^(256+32),
// x^(256-32), lane 2 by x^(128+32), x^(128-32); lane 3 is kept as it is.
alignas(64) constexpr zoxqm_u64 kWide4[8] = {0x011542778aull, 0x01322d1430ull, 0x011542778aull,
                                             0x01322d1430ull, 0x011542778aull, 0x01322d1430ull,
                                             0x011542778aull, 0x01322d1430ull};
alignas(64) constexpr zoxqm_u64 kWide1[8] = {0x0154442bd4ull, 0x01c6e41596ull, 0x0154442bd4ull,
                                             0x01c6e41596ull, 0x0154442bd4ull, 0x01c6e41596ull,
                                             0x0154442bd4ull, 0x01c6e41596ull};
alignas(64) constexpr zoxqm_u64 kLanes[8] = {0x003db1ecdcull,
                                             0x0174359406ull,
                                             0x00f1da05aaull,
                                             0x015a546366ull,
                                             0x01751997d0ull,
                                             0x00ccaa009eull,
                                             0,
                                             0};

#define ZOXQM_CRC_WIDE_TARGET __attribute__((target("avx512f,avx512vl,vpclmulqdq,pclmul,sse4.1")))

ZOXQM_CRC_WIDE_TARGET inline __m512i Load64(const unsigned char* at) {
  return _mm512_loadu_si512(at);
}

// Four lanes times x^(k), added to what follows them (a three-way xor).
ZOXQM_CRC_WIDE_TARGET inline __m512i FoldWideLanes(__m512i lanes, __m512i k, __m512i next) {
  return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(lanes, k, 0x00),
                                   _mm512_clmulepi64_epi128(lanes, k, 0x11), next, 0x96);
}

// The running register after len bytes (at least 64).
ZOXQM_SEND_PATH ZOXQM_CRC_WIDE_TARGET zoxqm_u32 FoldWide(zoxqm_u32 crc, const unsigned char* p,
                                                         size_t len) {
  __m512i z0 =
      _mm512_xor_si512(Load64(p), _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(crc))));
  __m512i k1 = _mm512_load_si512(kWide1);
  if (len >= 256) {
    __m512i z1 = Load64(p + 64);
    __m512i z2 = Load64(p + 128);
    __m512i z3 = Load64(p + 192);
    p += 256;
    len -= 256;
    const __m512i k4 = _mm512_load_si512(kWide4);
    for (; len >= 256; p += 256, len -= 256) {
      z0 = FoldWideLanes(z0, k4, Load64(p));
      z1 = FoldWideLanes(z1, k4, Load64(p + 64));
      z2 = FoldWideLanes(z2, k4, Load64(p + 128));
      z3 = FoldWideLanes(z3, k4, Load64(p + 192));
    }
    z0 = FoldWideLanes(z0, k1, z1);
    z0 = FoldWideLanes(z0, k1, z2);
    z0 = FoldWideLanes(z0, k1, z3);
  } else {
    p += 64;
    len -= 64;
  }
  for (; len >= 64; p += 64, len -= 64) z0 = FoldWideLanes(z0, k1, Load64(p));
  // Lanes 0..2 moved onto lane 3's place, then the four summed.
  const __m512i kl = _mm512_load_si512(kLanes);
  const __m512i last = _mm512_maskz_mov_epi64(0xC0, z0);
  z0 = FoldWideLanes(z0, kl, last);
  // (The zero-masked extractions: the plain ones leave lanes undefined,
  // which the compiler warns about.)
  const __m256i half = _mm256_xor_si256(_mm512_maskz_extracti64x4_epi64(0xF, z0, 0),
                                        _mm512_maskz_extracti64x4_epi64(0xF, z0, 1));
  __m128i x1 = _mm_xor_si128(_mm256_castsi256_si128(half), _mm256_extracti128_si256(half, 1));
  const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(kFold1));
  for (; len >= 16; p += 16, len -= 16) x1 = FoldLane(x1, k, Load16(p));
  if (len > 0) x1 = FoldTail(x1, p, len);
  return Reduce(x1);
}

const bool kCanFoldWide = [] {
  __builtin_cpu_init();
  return kCanFold && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
         __builtin_cpu_supports("vpclmulqdq");
}();
#endif

inline zoxqm_u32 RunTables(zoxqm_u32 crc, const unsigned char* p, size_t len) {
  for (; len >= 8; len -= 8, p += 8) {
    const zoxqm_u64 v = Load8(p) ^ crc;
    crc = kSliced[7][v & 0xFF] ^ kSliced[6][(v >> 8) & 0xFF] ^ kSliced[5][(v >> 16) & 0xFF] ^
          kSliced[4][(v >> 24) & 0xFF] ^ kSliced[3][(v >> 32) & 0xFF] ^
          kSliced[2][(v >> 40) & 0xFF] ^ kSliced[1][(v >> 48) & 0xFF] ^ kSliced[0][v >> 56];
  }
  for (size_t i = 0; i < len; ++i) crc = (crc >> 8) ^ kTable[(crc ^ p[i]) & 0xFF];
  return crc;
}

inline zoxqm_u32 Run(zoxqm_u32 crc, const void* buf, size_t len) {
  const auto* p = static_cast<const unsigned char*>(buf);
#ifdef ZOXQM_CRC_FOLD
  if (len >= 16 && kCanFold)
    return len < 64       ? FoldShort(crc, p, len)
           : kCanFoldWide ? FoldWide(crc, p, len)
                          : Fold(crc, p, len);
#endif
  return RunTables(crc, p, len);
}

// Four words (see _dr_FinishComputingCRC32Of4Words) through the tables.
inline zoxqm_u32 RunTables4Words(zoxqm_u32 crc, zoxqm_u64 w0, zoxqm_u64 w1, zoxqm_u64 w2,
                                 zoxqm_u64 w3) {
  for (const zoxqm_u64 w : {w0, w1, w2, w3}) {
    const zoxqm_u64 v = w ^ crc;
    crc = kSliced[7][v & 0xFF] ^ kSliced[6][(v >> 8) & 0xFF] ^ kSliced[5][(v >> 16) & 0xFF] ^
          kSliced[4][(v >> 24) & 0xFF] ^ kSliced[3][(v >> 32) & 0xFF] ^
          kSliced[2][(v >> 40) & 0xFF] ^ kSliced[1][(v >> 48) & 0xFF] ^ kSliced[0][v >> 56];
  }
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

ZOXQM_SEND_PATH zoxqm_u32 _dr_ComputeCRC32(const void* buf, size_t len) {
  return Finish(Run(0xFFFFFFFFu, buf, len));
}

zoxqm_u32 _dr_StartComputingCRC32(const void* buf, size_t len) {
  return Run(0xFFFFFFFFu, buf, len);
}

zoxqm_u32 _dr_KeepComputingCRC32(zoxqm_u32 crc, const void* buf, size_t len) {
  return Run(crc, buf, len);
}

ZOXQM_SEND_PATH zoxqm_u32 _dr_FinishComputingCRC32(zoxqm_u32 crc, const void* buf, size_t len) {
  return Finish(Run(crc, buf, len));
}

ZOXQM_SEND_PATH zoxqm_u32 _dr_FinishComputingCRC32Of4Words(zoxqm_u32 crc, zoxqm_u64 w0,
                                                           zoxqm_u64 w1, zoxqm_u64 w2,
                                                           zoxqm_u64 w3) {
#ifdef ZOXQM_CRC_FOLD
  if (kCanFold) return Finish(Fold4Words(crc, w0, w1, w2, w3));
#endif
  return Finish(RunTables4Words(crc, w0, w1, w2, w3));
}

}  // extern "C"

namespace zoxqm::crc {

bool ComputeWith(Way way, const void* buf, size_t len, zoxqm_u32* out) {
  const auto* p = static_cast<const unsigned char*>(buf);
  zoxqm_u32 crc = 0xFFFFFFFFu;
  switch (way) {
    case Way::kTables:
      crc = RunTables(crc, p, len);
      break;
    case Way::kFold:
#ifdef ZOXQM_CRC_FOLD
      if (!kCanFold) return false;
      crc = len < 16   ? RunTables(crc, p, len)
            : len < 64 ? FoldShort(crc, p, len)
                       : Fold(crc, p, len);
      break;
#else
      return false;
#endif
    case Way::kWide:
#ifdef ZOXQM_CRC_FOLD
      if (!kCanFoldWide) return false;
      crc = len < 64 ? Run(crc, p, len) : FoldWide(crc, p, len);
      break;
#else
      return false;
#endif
  }
  *out = Finish(crc);
  return true;
}

bool Compute4WordsWith(Way way, zoxqm_u32 crc, const zoxqm_u64 (&w)[4], zoxqm_u32* out) {
  switch (way) {
    case Way::kTables:
      *out = Finish(RunTables4Words(crc, w[0], w[1], w[2], w[3]));
      return true;
    case Way::kFold:
#ifdef ZOXQM_CRC_FOLD
      if (!kCanFold) return false;
      *out = Finish(Fold4Words(crc, w[0], w[1], w[2], w[3]));
      return true;
#else
      return false;
#endif
    case Way::kWide:
      return false;  // 32 bytes take no wide step
  }
  return false;
}

}  // namespace zoxqm::crc
