// The protocol's pure rules: peer keys from reply subjects, intervals on
// the wire, and the parameter comparison.
#include "libqmft/ft_rules.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace zoxqm::ft;

// Checks the rules by table, each row run under its name as a trace so that a failure tells which
// row broke. A null expectation means a dropped message for peer keys and no advisory for
// parameters. The functions keep no state, so rows and tests may run in any order. Many inputs sit
// right at a limit, such as key length, equal intervals or the largest 32-bit value.
TEST(FtPeerKey, ReplySubjectsAndRoutedTails) {
  // The prefix has 7 bytes, so 7 + 247 = 254 is the longest key that still fits a 255-byte buffer
  // with its terminator.
  const std::string long254 = "_INBOX." + std::string(247, 'a');
  const std::string long255 = long254 + "b";
  struct Case {
    const char* name;
    std::string reply;
    const char* want;  // nullptr: dropped
  } cases[] = {
      {"plain inbox", "_INBOX.0A000001.1A2B.7", "_INBOX.0A000001.1A2B.7"},
      {"process inbox", "_INBOX.12", "_INBOX.12"},
      {"not an inbox", "SOME.SUBJECT", "SOME.SUBJECT"},
      {"routed", "_INBOX.R1.ROUTED.3.net._INBOX.0A000002.55.9", "_INBOX.0A000002.55.9"},
      {"routed, first later inbox wins", "_INBOX.R1.ROUTED._INBOX.A._INBOX.B", "_INBOX.A._INBOX.B"},
      {"routed without a later inbox", "_INBOX.R1.ROUTED.3.net.x", nullptr},
      {"routed, inbox only as a prefix of a token", "_INBOX.R1.ROUTED.x_INBOX.y", nullptr},
      {"routed with an empty tail", "_INBOX.R1.ROUTED.", nullptr},
      {"ROUTED as the second token is not routed", "_INBOX.ROUTED.x", "_INBOX.ROUTED.x"},
      {"254 bytes fit", long254, nullptr},
      {"255 bytes do not", long255, nullptr},
      {"empty", "", nullptr},
  };
  // Row 9 is the 254-byte case, whose key must equal its own reply string. A row inserted before
  // it shifts this index.
  cases[9].want = cases[9].reply.c_str();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const char* key = ftPeerKey(c.reply.c_str());
    if (c.want == nullptr) {
      // The key is printed only on failure, when it is not null.
      EXPECT_EQ(key, nullptr) << key;
    } else {
      ASSERT_NE(key, nullptr);
      EXPECT_STREQ(key, c.want);
    }
  }
}

// The length limit applies to the extracted tail, not just to a plain reply: 7 + 248 = 255 bytes
// is one too many, although the routing prefix was parsed correctly.
TEST(FtPeerKey, RoutedTailOfFullLengthIsDropped) {
  const std::string tail = "_INBOX." + std::string(248, 'c');  // 255 bytes
  EXPECT_EQ(ftPeerKey(("_INBOX.R.ROUTED.1." + tail).c_str()), nullptr);
}

TEST(FtMillis, TruncatesAndSaturates) {
  // The product is about 99.9, so rounding to nearest would give 100 here.
  EXPECT_EQ(ftMillis(0.0999), 99u);
  EXPECT_EQ(ftMillis(1.5), 1500u);
  EXPECT_EQ(ftMillis(0), 0u);
  EXPECT_EQ(ftMillis(-2), 0u);
  EXPECT_EQ(ftMillis(4294967.295), 4294967295u);
  EXPECT_EQ(ftMillis(5000000.0), 4294967295u);  // would wrap to 705032704
  EXPECT_EQ(ftMillis(1e300), 4294967295u);
}

TEST(FtWildcard, AnyStarOrGreaterThan) {
  EXPECT_TRUE(ftHasWildcard("_QMFT.START.*"));
  EXPECT_TRUE(ftHasWildcard("_QMFT.>"));
  // A star inside a token counts too, not just one that is a whole token.
  EXPECT_TRUE(ftHasWildcard("a.b*c"));
  EXPECT_FALSE(ftHasWildcard("_QMFT.START.g"));
}

// Varies the peer around one fixed own side. Preparation equal to the own heartbeat (1000 and
// 1000) already warns, while a peer preparation of 0 switches that test off.
TEST(FtCompareParams, PrecedenceAndClasses) {
  // Own: heartbeat 1000, preparation 3000, activation 5000, goal 1.
  const FtParams own{1000, 3000, 5000, 1};
  struct Case {
    const char* name;
    FtParams peer;
    const char* cls;
    const char* description;
  } cases[] = {
      {"equal", {1000, 3000, 5000, 1}, nullptr, nullptr},
      {"heartbeat differs", {2000, 3000, 5000, 1}, "WARN", "Heartbeat interval differs"},
      {"other prepares before own heartbeat",
       {1000, 900, 5000, 1},
       "WARN",
       "Other prepares before this member's heartbeat"},
      {"other prepares at own heartbeat",
       {1000, 1000, 5000, 1},
       "WARN",
       "Other prepares before this member's heartbeat"},
      {"other without preparation", {1000, 0, 5000, 1}, nullptr, nullptr},
      {"own prepares before other's heartbeat",
       {3000, 4000, 5000, 1},
       "WARN",
       "This member prepares before other's heartbeat"},
      {"the last rule wins over the first two",
       {3500, 800, 5000, 1},
       "WARN",
       "This member prepares before other's heartbeat"},
      {"goal differs", {1000, 3000, 5000, 2}, "ERROR", "Active goal differs"},
      {"goal and activation differ", {1000, 3000, 6000, 2}, "ERROR", "Activation interval differs"},
      {"activation differs", {1000, 3000, 6000, 1}, "ERROR", "Activation interval differs"},
      {"activation differs over a heartbeat warning",
       {2000, 3000, 6000, 1},
       "ERROR",
       "Activation interval differs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FtMismatch got = ftCompareParams(own, c.peer);
    if (c.cls == nullptr) {
      EXPECT_EQ(got.cls, nullptr);
    } else {
      // Stops the test here, since without a class there is no advisory to compare.
      ASSERT_NE(got.cls, nullptr);
      EXPECT_STREQ(got.cls, c.cls);
      EXPECT_STREQ(got.description, c.description);
    }
  }
  // A member without preparation never warns about its own.
  EXPECT_EQ(ftCompareParams({1000, 0, 5000, 1}, {1000, 0, 5000, 1}).cls, nullptr);
  // With own preparation 0 the third rule is off, so the peer's 4000 ms heartbeat leaves the plain
  // heartbeat text. The std::string operand makes this compare characters rather than pointers.
  EXPECT_EQ(ftCompareParams({1000, 0, 5000, 1}, {4000, 0, 5000, 1}).description,
            std::string("Heartbeat interval differs"));
}
