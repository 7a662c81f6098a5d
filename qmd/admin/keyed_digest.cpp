// SipHash-2-4, 128-bit result (the reference's "outlen 16" form).
#include "qmd/admin/keyed_digest.h"

#include <stdint.h>
#include <string.h>

namespace {

// b must stay within 1 to 63, since a shift by 64 is undefined; the callers pass constants from 13
// to 32.
uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// Assembles the bytes least significant first, so the result is the same on any host byte order
// and p needs no alignment.
uint64_t load64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

void store64(unsigned char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

struct State {
  uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  // The word goes into v3 before the two rounds and into v0 after them, so the order of these
  // steps is part of the digest.
  void compress(uint64_t m) {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
  uint64_t finish() {
    for (int i = 0; i < 4; ++i) round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

}  // namespace

void keyedDigest(const unsigned char key[kKeyedDigestKeySize], const void* data, size_t size,
                 unsigned char out[kKeyedDigestSize]) {
  const uint64_t k0 = load64(key), k1 = load64(key + 8);
  State s{0x736f6d6570736575ULL ^ k0, 0x646f72616e646f6dULL ^ k1, 0x6c7967656e657261ULL ^ k0,
          0x7465646279746573ULL ^ k1};
  s.v1 ^= 0xee;
  const unsigned char* p = static_cast<const unsigned char*>(data);
  const size_t whole = size - size % 8;
  for (size_t i = 0; i < whole; i += 8) s.compress(load64(p + i));
  unsigned char tail[8] = {};
  memcpy(tail, p + whole, size % 8);
  // The remainder is at most 7 bytes, so this byte is free for the length modulo 256. With size
  // 10, one whole block is compressed, then a tail of 2 bytes, five zeros and 10; a multiple of 8
  // still gets a tail block.
  tail[7] = static_cast<unsigned char>(size);
  s.compress(load64(tail));
  s.v2 ^= 0xee;
  store64(out, s.finish());
  // The second half continues from the state the first finish() left, so the two halves cannot be
  // swapped.
  s.v1 ^= 0xdd;
  store64(out + 8, s.finish());
}
