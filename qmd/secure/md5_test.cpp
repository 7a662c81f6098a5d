// ctest-labels: unit
// The daemon's own MD5: the RFC 1321 test suite, the padding boundaries and
// a million bytes appended in odd-sized pieces, against md5sum.
#include "qmd/secure/md5.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "child_process.hpp"
#include "qm_test.hpp"

namespace {

std::string hex(const unsigned char digest[16]) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 16; ++i) {
    s += kHex[digest[i] >> 4];
    s += kHex[digest[i] & 15];
  }
  return s;
}

// The digest of data appended in pieces of the given sizes, in turn (the
// last size repeats until the data ends).
std::string md5Of(const std::string& data, const std::vector<int>& pieces = {1 << 30}) {
  md5_state_t state;
  md5_init(&state);
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t done = 0;
  for (size_t i = 0; done < data.size(); ++i) {
    const size_t want = static_cast<size_t>(pieces[i < pieces.size() ? i : pieces.size() - 1]);
    const size_t n = want < data.size() - done ? want : data.size() - done;
    md5_append(&state, p + done, static_cast<int>(n));
    done += n;
  }
  unsigned char digest[16];
  md5_finish(&state, digest);
  return hex(digest);
}

// md5sum's digest of data, through a file.
std::string md5sumOf(const std::string& data) {
  char path[] = "/tmp/md5_test.XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return "mkstemp failed";
  const bool written = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  close(fd);
  const auto r = qmtest::runProgram({"md5sum", path});
  unlink(path);
  if (!written || !r.exitedWith(0)) return "md5sum failed: " + r.err;
  return r.out.substr(0, 32);
}

TEST(Md5, Rfc1321Suite) {
  const struct {
    const char* input;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      // Eight times "1234567890".
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(md5Of(c.input), c.digest);
    // The same bytes one at a time and in pieces of 7 go through the buffer.
    EXPECT_EQ(md5Of(c.input, {1}), c.digest);
    EXPECT_EQ(md5Of(c.input, {7}), c.digest);
  }
}

// The lengths around the padding's edges: the length field fits in the last
// block (55), just does not (56), and whole blocks (64, 128) with a block of
// padding alone.
TEST(Md5, PaddingBoundariesMatchMd5sum) {
  for (size_t length : {55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 127u, 128u, 129u}) {
    SCOPED_TRACE(length);
    std::string data;
    for (size_t i = 0; i < length; ++i) data += static_cast<char>(i * 37 + 11);
    EXPECT_EQ(md5Of(data), md5sumOf(data));
    EXPECT_EQ(md5Of(data, {3, 61, 1}), md5sumOf(data));
  }
}

TEST(Md5, MillionBytesInOddPiecesMatchMd5sum) {
  // A million 'a's is the long-message check of the test suites.
  const std::string as(1000000, 'a');
  EXPECT_EQ(md5Of(as, {1, 63, 65, 127, 4095, 9973}), "7707d6ae4e027c70eea2a935c2296f21");
  // Every byte value, in pieces that never line up with a block.
  std::string data(1000000, '\0');
  unsigned seed = 12345;
  for (auto& ch : data) ch = static_cast<char>((seed = seed * 1103515245 + 12345) >> 16);
  EXPECT_EQ(md5Of(data, {13, 77, 1031, 5, 65537, 333}), md5sumOf(data));
}

TEST(Md5, AppendOfNothingChangesNothing) {
  md5_state_t state;
  md5_init(&state);
  const unsigned char byte = 'a';
  md5_append(&state, &byte, 0);
  md5_append(&state, &byte, -1);
  md5_append(&state, nullptr, 0);
  md5_append(&state, &byte, 1);
  md5_append(&state, &byte, -100);
  unsigned char digest[16];
  md5_finish(&state, digest);
  EXPECT_EQ(hex(digest), "0cc175b9c0f1b6a831c399e269772661");
}

}  // namespace
