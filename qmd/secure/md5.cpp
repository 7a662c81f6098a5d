// RFC 1321 MD5: 64-byte blocks, four rounds of sixteen steps.
#include "qmd/secure/md5.h"

#include <string.h>

namespace {

// n must stay within 1 to 31, since shifting a 32-bit value by 32 is undefined; kShift holds 4 to
// 23.
inline zoxqm_u32 rotl(zoxqm_u32 x, unsigned n) { return (x << n) | (x >> (32 - n)); }

// Building the word byte by byte makes the result independent of host byte order and alignment: 01
// 02 03 04 gives 0x04030201.
inline zoxqm_u32 le32(const unsigned char* p) {
  return static_cast<zoxqm_u32>(p[0]) | static_cast<zoxqm_u32>(p[1]) << 8 |
         static_cast<zoxqm_u32>(p[2]) << 16 | static_cast<zoxqm_u32>(p[3]) << 24;
}

// T[i] = floor(2^32 * abs(sin(i + 1))).
constexpr zoxqm_u32 kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// The shift of each step, four per round.
constexpr unsigned kShift[4][4] = {
    {7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

void digestBlock(zoxqm_u32 abcd[4], const unsigned char* block) {
  zoxqm_u32 x[16];
  for (int i = 0; i < 16; ++i) x[i] = le32(block + 4 * i);
  zoxqm_u32 a = abcd[0], b = abcd[1], c = abcd[2], d = abcd[3];
  for (int i = 0; i < 64; ++i) {
    const int round = i / 16;
    zoxqm_u32 f;
    int k;
    switch (round) {
      case 0:
        f = (b & c) | (~b & d);
        k = i;
        break;
      case 1:
        f = (b & d) | (c & ~d);
        // Multipliers 5, 3 and 7 are odd, so each round reads all sixteen words once; here steps
        // 16, 17 and 18 read words 1, 6 and 11.
        k = (5 * i + 1) % 16;
        break;
      case 2:
        f = b ^ c ^ d;
        k = (3 * i + 5) % 16;
        break;
      default:
        f = c ^ (b | ~d);
        k = (7 * i) % 16;
        break;
    }
    // Computed before the registers rotate, because it needs the old a and b; unsigned sums wrap
    // modulo 2^32, as MD5 requires.
    const zoxqm_u32 next = b + rotl(a + f + x[k] + kT[i], kShift[round][i % 4]);
    a = d;
    d = c;
    c = b;
    b = next;
  }
  abcd[0] += a;
  abcd[1] += b;
  abcd[2] += c;
  abcd[3] += d;
}

}  // namespace

void md5_init(md5_state_t* state) {
  state->count[0] = state->count[1] = 0;
  state->abcd[0] = 0x67452301;
  state->abcd[1] = 0xefcdab89;
  state->abcd[2] = 0x98badcfe;
  state->abcd[3] = 0x10325476;
}

void md5_append(md5_state_t* state, const unsigned char* bytes, int count) {
  if (count <= 0) return;
  size_t left = static_cast<size_t>(count);
  // The low word alone suffices: 2^32 bits is a whole number of 512-bit blocks, so a carry never
  // shifts the offset.
  size_t offset = (state->count[0] >> 3) & 63;
  // The bit count is 64 bits wide in two words; count * 8 fits in 34 bits.
  const zoxqm_u64 bits = static_cast<zoxqm_u64>(left) << 3;
  const zoxqm_u32 low = state->count[0] + static_cast<zoxqm_u32>(bits);
  // A sum smaller than the old low word means it wrapped: 0xfffffff8 plus 16 bits leaves 8 and
  // carries 1.
  state->count[1] += static_cast<zoxqm_u32>(bits >> 32) + (low < state->count[0] ? 1u : 0u);
  state->count[0] = low;

  if (offset != 0) {
    const size_t take = left < 64 - offset ? left : 64 - offset;
    memcpy(state->buf + offset, bytes, take);
    bytes += take;
    left -= take;
    // The block is still partial, so its bytes wait in buf for a later call.
    if (offset + take < 64) return;
    digestBlock(state->abcd, state->buf);
  }
  // Whole blocks are digested straight from the caller's bytes; only a tail of at most 63 is
  // copied to buf.
  for (; left >= 64; bytes += 64, left -= 64) digestBlock(state->abcd, bytes);
  if (left != 0) memcpy(state->buf, bytes, left);
}

void md5_finish(md5_state_t* state, unsigned char digest[16]) {
  // The bit count is taken before padding changes it.
  unsigned char length[8];
  for (int i = 0; i < 8; ++i)
    length[i] = static_cast<unsigned char>(state->count[i >> 2] >> ((i & 3) * 8));
  static const unsigned char kPad[64] = {0x80};
  // With 55 bytes used the padding is 1 byte, with 56 it is 64, so kPad is never overrun.
  const size_t used = (state->count[0] >> 3) & 63;
  // One 0x80 byte, zeros up to 56 modulo 64, then the 8-byte length.
  md5_append(state, kPad, static_cast<int>(used < 56 ? 56 - used : 120 - used));
  // These 8 bytes complete the block, so this append runs the last digestBlock and abcd is final.
  md5_append(state, length, 8);
  for (int i = 0; i < 16; ++i)
    digest[i] = static_cast<unsigned char>(state->abcd[i >> 2] >> ((i & 3) * 8));
}
