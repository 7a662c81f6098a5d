// ctest-labels: unit
// The border router's names: interface instances, internal interfaces in
// both forms, BR, zone and local names, and guids between their text and
// wire forms.
#include "qmd/router/border_names.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// Compares the names with literal texts, so a change of prefix, separator or digest word order
// fails here.
TEST(BorderNames, MadeFromInterfaceAndRouter) {
  struct Case {
    const char* what;
    std::string got, want;
  } cases[] = {
      {"interface instance", interfaceInstanceName("east", "br"), "f:east:br"},
      {"internal, descriptive", internalInterfaceName("east", "br", true), "br:east:br"},
      // The digest's four words in little-endian order, as the other BRs
      // of a zone compute it.
      {"internal, digest", internalInterfaceName("east", "br", false),
       "br:9DBD1553C9366473E8DFCDFE299A0E03"},
      {"BR name", borderRouterName("br:east:br"), "i:/br:east:br"},
      {"zone text", zoneText("east", "br"), "east:br"},
      {"zone local name", zoneLocalName("0123"), "l:0123"},
      {"digest of nothing", md5Digits("", 0), "D98C1DD404B2008F980980E97E42F8EC"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  // A digest holds only hexadecimal digits, so dots in the interface name cannot add elements. The
  // descriptive form keeps them, as the next check shows.
  EXPECT_EQ(nameElements("br:9DBD1553C9366473E8DFCDFE299A0E03"), 1u);
  EXPECT_EQ(nameElements("br:a.b:br"), 2u);
}

// The valid cases cover a full text, lower-case digits, and 17 digits, where one digit spills into
// the high half: the leading 1 gives high 1 and the 16 F digits fill the low half. The invalid
// ones are empty, 33 digits long, or contain a G.
TEST(BorderNames, GuidTextAndWireFormsRoundTrip) {
  struct Case {
    const char* text;
    bool ok;
    zoxqm_u64 high, low;
    const char* back;  // the text printed from the halves
  } cases[] = {
      {"0123456789ABCDEFFEDCBA9876543210", true, 0x0123456789ABCDEFull, 0xFEDCBA9876543210ull,
       "0123456789ABCDEFFEDCBA9876543210"},
      {"abcdef", true, 0, 0xABCDEF, "00000000000000000000000000ABCDEF"},
      {"1FFFFFFFFFFFFFFFF", true, 1, 0xFFFFFFFFFFFFFFFFull, "0000000000000001FFFFFFFFFFFFFFFF"},
      {"", false, 0, 0, nullptr},
      {"0123456789ABCDEFFEDCBA98765432101", false, 0, 0, nullptr},
      {"12G4", false, 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    BorderGuid g;
    ASSERT_EQ(guidFromText(c.text, &g), c.ok) << c.text;
    // A rejected text has no halves to compare, and its expected text is null.
    if (!c.ok) continue;
    EXPECT_EQ(g.high, c.high) << c.text;
    EXPECT_EQ(g.low, c.low) << c.text;
    EXPECT_EQ(guidText(g), c.back) << c.text;
  }
}

TEST(BorderNames, FreshGuidsAndZoneNamesDiffer) {
  // A tight loop may read the same clock time twice, which is when newGuid has to step the time
  // itself.
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    char guid[64];
    newGuid(guid, sizeof guid);
    const std::string text = guid;
    ASSERT_EQ(text.size(), 32u);
    EXPECT_EQ(text.find_first_not_of("0123456789ABCDEF"), std::string::npos) << text;
    BorderGuid g;
    ASSERT_TRUE(guidFromText(guid, &g));
    // A fresh guid has all 32 digits in upper case, so the round trip must give exactly the same
    // text; a shorter or lower-case one would come back changed.
    EXPECT_EQ(guidText(g), text);
    EXPECT_TRUE(seen.insert(text).second) << "repeated " << text;
  }
  EXPECT_EQ(freshZoneName("east:br", false).size(), 32u);
  const std::string descriptive = freshZoneName("east:br", true);
  // The guid takes the first 32 characters, so the separator stands at index 32.
  EXPECT_EQ(descriptive.substr(32), ":east:br");
}

}  // namespace
