// Tests of the bounded string functions.

#include "libqm/platform/sd_str.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "qm_test.hpp"

namespace {

// Checks how the string functions cut, pad and join at the edges of their buffers. Most buffers
// are filled with 'x' first, so that a byte the call should have left alone can be told from one
// it wrote. Table cases carry a name that SCOPED_TRACE adds to a failure message.
TEST(Snprintf, ReturnsWhatWasStored) {
  struct Case {
    const char* name;
    size_t count;
    const char* arg;
    int want;
    const char* wantText;
  };
  const Case cases[] = {
      {"cut", 4, "abcdef", 3, "abc"},        {"fits", 4, "ab", 2, "ab"},
      {"exactly fills", 4, "abc", 3, "abc"}, {"one byte: empty", 1, "abc", 0, ""},
      {"zero count", 0, "abc", -1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char buf[16];
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(_zoxqm_snprintf(buf, c.count, "%s", c.arg), c.want);
    // A null wantText marks the zero-count case, where the buffer gets no terminator and cannot be
    // compared as a string.
    if (c.wantText != nullptr) {
      EXPECT_STREQ(buf, c.wantText);
    } else {
      EXPECT_EQ(buf[0], 'x');  // nothing written
    }
  }
}

TEST(Strncpy, CopiesAtMostLenMinusOneAndPads) {
  char dest[8];
  memset(dest, 'x', sizeof dest);
  EXPECT_EQ(_zoxqm_strncpy(dest, "abcdef", 4), dest);
  EXPECT_STREQ(dest, "abc");
  EXPECT_EQ(dest[4], 'x');  // nothing past len

  memset(dest, 'x', sizeof dest);
  _zoxqm_strncpy(dest, "a", 6);
  // The explicit length keeps the NUL bytes in the comparison; without it the literal would end at
  // the first one.
  EXPECT_EQ(std::string(dest, 6), std::string("a\0\0\0\0\0", 6));

  memset(dest, 'x', sizeof dest);
  _zoxqm_strncpy(dest, "abc", 0);
  EXPECT_EQ(dest[0], 'x');
}

TEST(Strcat, StaysWithinTheBuffer) {
  struct Case {
    const char* name;
    const char* start;
    const char* add;
    size_t len;
    const char* want;
  };
  // In the cut case, "ab" in 5 bytes leaves room for 'c', 'd' and the terminator.
  const Case cases[] = {
      {"fits", "ab", "cd", 8, "abcd"},
      {"cut", "ab", "cdefgh", 5, "abcd"},
      {"already at the last byte", "abcd", "e", 5, "abcd"},
      {"empty start", "", "xyz", 3, "xy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char buf[16];
    // Appending overwrites the old terminator, so a result left without a new one would run on
    // into the 'x' bytes.
    memset(buf, 'x', sizeof buf);
    strcpy(buf, c.start);
    _zoxqm_strcat(buf, c.add, c.len);
    EXPECT_STREQ(buf, c.want);
  }
  // A buffer without a terminator within len is left alone.
  char full[4] = {'a', 'b', 'c', 'd'};
  _zoxqm_strcat(full, "e", sizeof full);
  // The array holds no NUL, so its length has to be given.
  EXPECT_EQ(std::string(full, 4), "abcd");
}

TEST(Astrcat, ConcatenatesIntoNewStrings) {
  char* two = _zoxqm_astrcat("foo", "bar");
  char* three = _zoxqm_astrcat3("a", nullptr, "c");
  ASSERT_NE(two, nullptr);
  ASSERT_NE(three, nullptr);
  EXPECT_STREQ(two, "foobar");
  EXPECT_STREQ(three, "ac");
  free(two);
  free(three);
  EXPECT_EQ(_zoxqm_strcasecmp("HeLLo", "hello"), 0);
  // Only the sign of the result is checked: ignoring case, 'c' sorts before 'D'.
  EXPECT_LT(_zoxqm_strcasecmp("abc", "ABD"), 0);
}

}  // namespace
