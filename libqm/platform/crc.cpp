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
// takes four steps instead of sixteen.
//
// Both folds end as a tree: the lanes held when the steps stop, and those
// left behind them, each move to the buffer's end by one multiplication
// of its own (constants by distance) and are summed, instead of being
// folded onto each other one after the other. The steps' chains run side
// by side, but that last chain was one multiplication a lane, and a
// stored message's send waits on the checksum before its record header.

#include "libqm/platform/crc.h"

#include <array>
#include <cstddef>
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
// (four lanes a step), x^(128+32), x^(128-32) (one lane), x^128, x^64 and
// x^96 mod P (a remainder's 32-bit words to 64 bits), and for the Barrett
// reduction P itself and floor(x^64 / P), each bit-reflected.
alignas(16) constexpr zoxqm_u64 kFold4[2] = {0x0154442bd4ull, 0x01c6e41596ull};
alignas(16) constexpr zoxqm_u64 kFold1[2] = {0x01751997d0ull, 0x00ccaa009eull};
alignas(16) constexpr zoxqm_u64 kTo64[4] = {0x0140d44a2eull, 0x0163cd6124ull, 0x00ccaa009eull, 0};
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
// 32 by Barrett reduction. Its first three 32-bit words go to 64 bits by a
// multiplication each, side by side (by x^128, x^96 and x^64 mod P), and
// the last is added as it is: one multiplication deep where two folds in a
// row (128 bits to 96, then to 64) were two, on the chain the whole
// checksum waits for.
ZOXQM_CRC_TARGET inline zoxqm_u32 Reduce(__m128i x1) {
  const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
  const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(kTo64));
  const __m128i k1 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kTo64 + 2));
  const __m128i even = _mm_and_si128(x1, low32);  // words 0 and 2
  const __m128i odd = _mm_srli_epi64(x1, 32);     // words 1 and 3
  x1 = _mm_xor_si128(
      _mm_xor_si128(_mm_clmulepi64_si128(even, k, 0x00), _mm_clmulepi64_si128(even, k, 0x11)),
      _mm_xor_si128(_mm_clmulepi64_si128(odd, k1, 0x00), _mm_srli_si128(x1, 12)));
  const __m128i b = _mm_load_si128(reinterpret_cast<const __m128i*>(kBarrett));
  __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), b, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), b, 0x00);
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

// The folding constants of a lane followed by d lanes (d * 128 bits), for
// d from 32 down to 1, then four pairs of zeros (d from 0 down to -3): the
// entry of distance d is kByDistance + 2 * (32 - d), so that one 512-bit
// load from the entry of d + 3 gives four lanes in a row their own
// constants. A lane followed by nothing is added as it is, and the zeros
// drop it (and the lanes of a part-filled last register) from the products.
alignas(64) constexpr zoxqm_u64 kByDistance[72] = {
    0x001072db28ull, 0x01d741f35cull,  // 32
    0x00398e2ff2ull, 0x01cf247394ull,  // 31
    0x0119adc226ull, 0x0145972f08ull,  // 30
    0x0144c76d92ull, 0x01b631f204ull,  // 29
    0x00ad0d2bb2ull, 0x00cd669a40ull,  // 28
    0x013484efdcull, 0x00f9d9c7eeull,  // 27
    0x004b700aa8ull, 0x00eea395c4ull,  // 26
    0x0150fc8004ull, 0x004470ac44ull,  // 25
    0x01f79525b0ull, 0x00d31343eaull,  // 24
    0x007eaed122ull, 0x009b9bdbd0ull,  // 23
    0x011e6a95a2ull, 0x012af2c15aull,  // 22
    0x01ad568056ull, 0x01c712203aull,  // 21
    0x000e9bd5ccull, 0x0115b87256ull,  // 20
    0x0032b0733cull, 0x00ff6f2fc2ull,  // 19
    0x01f7228078ull, 0x01aaa44c18ull,  // 18
    0x00a749e894ull, 0x016269a506ull,  // 17
    0x011542778aull, 0x01322d1430ull,  // 16
    0x01db06f64cull, 0x01c47d2a9cull,  // 15
    0x019159bb02ull, 0x0125f17dfcull,  // 14
    0x01b35adb0eull, 0x01e7146aacull,  // 13
    0x01821d8bc0ull, 0x012e958ac4ull,  // 12
    0x01816ab61cull, 0x010aae2566ull,  // 11
    0x00e3543be0ull, 0x014b57d3f0ull,  // 10
    0x01fdc60a7cull, 0x003f41287aull,  // 9
    0x01e88ef372ull, 0x014a7fe880ull,  // 8
    0x01ea89367eull, 0x01d7cfc6acull,  // 7
    0x00df068dc2ull, 0x018cb44e58ull,  // 6
    0x01c7569e54ull, 0x00ae0b5394ull,  // 5
    0x0154442bd4ull, 0x01c6e41596ull,  // 4
    0x003db1ecdcull, 0x0174359406ull,  // 3
    0x00f1da05aaull, 0x015a546366ull,  // 2
    0x01751997d0ull, 0x00ccaa009eull,  // 1
    0x0000000000ull, 0x0000000000ull,  // 0
    0x0000000000ull, 0x0000000000ull,  // -1
    0x0000000000ull, 0x0000000000ull,  // -2
    0x0000000000ull, 0x0000000000ull,  // -3
};
constexpr int kMaxDistance = 32;

ZOXQM_CRC_TARGET inline __m128i ByDistance(size_t d) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(kByDistance + 2 * (kMaxDistance - d)));
}

// One lane times x^(128 * d) (d at most kMaxDistance; 0 gives zero).
ZOXQM_CRC_TARGET inline __m128i Fold1By(__m128i lane, size_t d) {
  const __m128i k = ByDistance(d);
  return _mm_xor_si128(_mm_clmulepi64_si128(lane, k, 0x00), _mm_clmulepi64_si128(lane, k, 0x11));
}

// A buffer's lanes are counted from its end, so that its last byte ends a
// whole lane and no fold of a part-filled lane follows the others: the
// first len % 16 bytes ("head", 0..15) make a lane of their own behind
// zeros. Zeros in front leave a register of zero as it is, so the running
// register is added to the buffer's first four bytes instead, as it would
// be, wherever they lie: Start gives the head lane with what of it falls
// there, and what falls into the first whole lane, to be added to it.
struct Start {
  __m128i head;
  __m128i crcInFirst;
};

ZOXQM_CRC_TARGET inline Start Begin(zoxqm_u32 crc, const unsigned char* p, size_t head) {
  const __m128i c = _mm_cvtsi32_si128(static_cast<int>(crc));
  return {_mm_shuffle_epi8(_mm_xor_si128(Load16(p), c), Load16(kShift + head)),
          _mm_shuffle_epi8(c, Load16(kShift + 16 + head))};
}

// The running register after len bytes (at least 64): four lanes 64 bytes
// a step, each its own chain, then the lanes held and those left behind
// them (fewer than four) moved to the end at once, each by the
// multiplication of its own distance, and summed (a tree one
// multiplication deep rather than a chain of one a lane: the chain's
// length is what a stored message's send waits for). The head joins the
// first step's lanes, or the tree when no step is taken.
ZOXQM_SEND_PATH ZOXQM_CRC_TARGET zoxqm_u32 Fold(zoxqm_u32 crc, const unsigned char* p, size_t len) {
  const unsigned char* const end = p + len;
  const Start start = Begin(crc, p, len % 16);
  p += len % 16;
  __m128i x1 = _mm_xor_si128(Load16(p), start.crcInFirst);
  __m128i x2 = Load16(p + 16);
  __m128i x3 = Load16(p + 32);
  __m128i x4 = Load16(p + 48);
  p += 64;
  __m128i sum;
  if (end - p >= 64) {
    const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(kFold4));
    // The head, five lanes before the first step's first.
    x1 = FoldLane(x1, k, _mm_xor_si128(Load16(p), Fold1By(start.head, 5)));
    x2 = FoldLane(x2, k, Load16(p + 16));
    x3 = FoldLane(x3, k, Load16(p + 32));
    x4 = FoldLane(x4, k, Load16(p + 48));
    p += 64;
    for (size_t left = static_cast<size_t>(end - p); left >= 64; left -= 64, p += 64) {
      x1 = FoldLane(x1, k, Load16(p));
      x2 = FoldLane(x2, k, Load16(p + 16));
      x3 = FoldLane(x3, k, Load16(p + 32));
      x4 = FoldLane(x4, k, Load16(p + 48));
    }
    sum = _mm_setzero_si128();
  } else {
    sum = Fold1By(start.head, len / 16);  // at most 7 lanes
  }
  // r lanes left (0..3); the last lane of all is added as it is.
  size_t r = static_cast<size_t>(end - p) / 16;
  sum = _mm_xor_si128(sum, _mm_xor_si128(Fold1By(x1, r + 3),
                                         _mm_xor_si128(Fold1By(x2, r + 2), Fold1By(x3, r + 1))));
  if (r == 0) return Reduce(_mm_xor_si128(sum, x4));
  sum = _mm_xor_si128(sum, Fold1By(x4, r));
  for (; r > 1; p += 16) sum = _mm_xor_si128(sum, Fold1By(Load16(p), --r));
  return Reduce(_mm_xor_si128(sum, Load16(end - 16)));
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
// _dr_KeepComputingCRC32Of4Words): one fold and the reduction, with no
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
// repeated: x^(2048+32), x^(2048-32) (four registers a step).
alignas(64) constexpr zoxqm_u64 kWide4[8] = {0x011542778aull, 0x01322d1430ull, 0x011542778aull,
                                             0x01322d1430ull, 0x011542778aull, 0x01322d1430ull,
                                             0x011542778aull, 0x01322d1430ull};

#define ZOXQM_CRC_WIDE_TARGET __attribute__((target("avx512f,avx512vl,vpclmulqdq,pclmul,sse4.1")))

ZOXQM_CRC_WIDE_TARGET inline __m512i Load64(const unsigned char* at) {
  return _mm512_loadu_si512(at);
}

// Four lanes times x^(k), added to what follows them (a three-way xor).
ZOXQM_CRC_WIDE_TARGET inline __m512i FoldWideLanes(__m512i lanes, __m512i k, __m512i next) {
  return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(lanes, k, 0x00),
                                   _mm512_clmulepi64_epi128(lanes, k, 0x11), next, 0x96);
}

// Four lanes in a row, the last followed by d lanes (d from -3, where only
// the first lanes are data, to kMaxDistance - 3), each moved to the end by
// its own distance, added to sum.
ZOXQM_CRC_WIDE_TARGET inline __m512i FoldWideBy(__m512i lanes, ptrdiff_t d, __m512i sum) {
  return FoldWideLanes(lanes, _mm512_loadu_si512(kByDistance + 2 * (kMaxDistance - 3 - d)), sum);
}

// The running register after len bytes (at least 64): four registers of
// four lanes 256 bytes a step, then, as Fold does, every lane left moved
// to the end at once by its own distance and summed; the lanes past the
// last whole 64 bytes come in one masked load, and the head joins as in
// Fold.
ZOXQM_SEND_PATH ZOXQM_CRC_WIDE_TARGET zoxqm_u32 FoldWide(zoxqm_u32 crc, const unsigned char* p,
                                                         size_t len) {
  const unsigned char* const end = p + len;
  const Start start = Begin(crc, p, len % 16);
  p += len % 16;
  const __m512i crcInFirst = _mm512_zextsi128_si512(start.crcInFirst);
  __m512i sum;
  if (end - p >= 256 + 16) {
    __m512i z0 = _mm512_xor_si512(Load64(p), crcInFirst);
    __m512i z1 = Load64(p + 64);
    __m512i z2 = Load64(p + 128);
    __m512i z3 = Load64(p + 192);
    p += 256;
    // At least one lane stays behind the loop, to be added as it is.
    if (end - p > 256) {
      const __m512i k4 = _mm512_load_si512(kWide4);
      // The head, 17 lanes before the first step's first.
      z0 = FoldWideLanes(
          z0, k4, _mm512_xor_si512(Load64(p), _mm512_zextsi128_si512(Fold1By(start.head, 17))));
      z1 = FoldWideLanes(z1, k4, Load64(p + 64));
      z2 = FoldWideLanes(z2, k4, Load64(p + 128));
      z3 = FoldWideLanes(z3, k4, Load64(p + 192));
      for (p += 256; end - p > 256; p += 256) {
        z0 = FoldWideLanes(z0, k4, Load64(p));
        z1 = FoldWideLanes(z1, k4, Load64(p + 64));
        z2 = FoldWideLanes(z2, k4, Load64(p + 128));
        z3 = FoldWideLanes(z3, k4, Load64(p + 192));
      }
      sum = _mm512_setzero_si512();
    } else {
      sum = _mm512_zextsi128_si512(Fold1By(start.head, len / 16));  // at most 32 lanes
    }
    const ptrdiff_t r = (end - p) / 16;  // 1..16 lanes left
    sum = FoldWideBy(z3, r, sum);
    sum = FoldWideBy(z2, r + 4, sum);
    sum = FoldWideBy(z1, r + 8, sum);
    sum = FoldWideBy(z0, r + 12, sum);
  } else {
    // 4..16 lanes: the first four with the register.
    sum = FoldWideBy(_mm512_xor_si512(Load64(p), crcInFirst), (end - p) / 16 - 4,
                     _mm512_zextsi128_si512(Fold1By(start.head, len / 16)));
    p += 64;
  }
  for (; end - p >= 64; p += 64) sum = FoldWideBy(Load64(p), (end - p) / 16 - 4, sum);
  if (end > p) {
    const ptrdiff_t r = (end - p) / 16;  // 1..3
    const auto mask = static_cast<__mmask8>((1u << (2 * r)) - 1);
    sum = FoldWideBy(_mm512_maskz_loadu_epi64(mask, p), r - 4, sum);
  }
  // The four lanes summed, and the last lane as it is.
  // (The zero-masked extractions: the plain ones leave lanes undefined,
  // which the compiler warns about.)
  const __m256i half = _mm256_xor_si256(_mm512_maskz_extracti64x4_epi64(0xF, sum, 0),
                                        _mm512_maskz_extracti64x4_epi64(0xF, sum, 1));
  return Reduce(
      _mm_xor_si128(_mm_xor_si128(_mm256_castsi256_si128(half), _mm256_extracti128_si256(half, 1)),
                    Load16(end - 16)));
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

// Four words (see _dr_KeepComputingCRC32Of4Words) through the tables.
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

ZOXQM_SEND_PATH zoxqm_u32 _dr_KeepComputingCRC32Of4Words(zoxqm_u32 crc, zoxqm_u64 w0, zoxqm_u64 w1,
                                                         zoxqm_u64 w2, zoxqm_u64 w3) {
#ifdef ZOXQM_CRC_FOLD
  if (kCanFold) return Fold4Words(crc, w0, w1, w2, w3);
#endif
  return RunTables4Words(crc, w0, w1, w2, w3);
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
