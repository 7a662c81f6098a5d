// ctest-labels: unit
// The keyed digest against the published SipHash-2-4 128-bit vectors (key
// 00..0f, message 00..n-1; openssl's SIPHASH mac with size 16 gives the
// same), at the lengths around the 8-byte block.
#include "qmd/admin/keyed_digest.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <string>

namespace {

std::string hex(const unsigned char* p, size_t n) {
  std::string out;
  char two[3];
  for (size_t i = 0; i < n; ++i) {
    snprintf(two, sizeof two, "%02X", p[i]);
    out += two;
  }
  return out;
}

TEST(KeyedDigest, KnownVectors) {
  unsigned char key[kKeyedDigestKeySize];
  for (size_t i = 0; i < sizeof key; ++i) key[i] = static_cast<unsigned char>(i);
  unsigned char message[64];
  for (size_t i = 0; i < sizeof message; ++i) message[i] = static_cast<unsigned char>(i);
  const struct {
    size_t length;
    const char* digest;
  } cases[] = {
      {0, "A3817F04BA25A8E66DF67214C7550293"},  {7, "A1F1EBBED8DBC153C0B84AA61FF08239"},
      {8, "3B62A9BA6258F5610F83E264F31497B4"},  {9, "264499060AD9BAABC47F8B02BB6D71ED"},
      {15, "5493E99933B0A8117E08EC0F97CFC3D9"}, {64, "1EAF077DC0D4CD3F8CAD4D383658A74B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    unsigned char out[kKeyedDigestSize];
    keyedDigest(key, message, c.length, out);
    EXPECT_EQ(hex(out, sizeof out), c.digest);
  }
  // Another key, another digest of the same text.
  unsigned char a[kKeyedDigestSize], b[kKeyedDigestSize];
  keyedDigest(key, "alice:pw-a", 10, a);
  key[15] ^= 1;
  keyedDigest(key, "alice:pw-a", 10, b);
  EXPECT_NE(hex(a, sizeof a), hex(b, sizeof b));
}

}  // namespace
