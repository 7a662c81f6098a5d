// ctest-labels: unit
// The pure parts of the status pages: the strict argument parsers, the
// check that lets an announced address become a link, the alert lines
// (colours, the bold cut, the cap), the subscription line's number
// padding, host uptimes and the order of the recent log text.
#include "qmd/admin/admin_status_pages.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <time.h>

#include <string>
#include <vector>

#include "qmd/admin/admin_page_text.h"

namespace {

// Calls the helpers directly with fixed inputs and clock values, so no daemon, request or fixture
// is needed and the tests can run in any order. Where many inputs share one check, a local table
// pairs each input with its expected result and a loop runs them all, naming the failing input.
// The text tests compare exact markup, so a change to a tag or an entity in the helpers has to be
// made here too.
TEST(AdminStatusArguments, PortsClientIdsAndAddressesAreStrict) {
  struct Case {
    const char* text;
    bool port, clientId, address;
  };
  // Each text goes through all three parsers, as they differ: "0" and "007500" are client ids but
  // not ports. The number pairs sit on both sides of the 16-bit and 32-bit limits.
  const Case cases[] = {
      {"7500", true, true, false},
      {"1", true, true, false},
      {"65535", true, true, false},
      {"65536", false, true, false},
      {"0", false, true, false},
      {"", false, false, false},
      {"-1", false, false, false},
      {"+7500", false, false, false},
      {" 7500", false, false, false},
      {"7500 ", false, false, false},
      {"7500x", false, false, false},
      {"007500", false, true, false},
      {"4294967295", false, true, false},
      {"4294967296", false, false, false},
      {"12345678901", false, false, false},
      {"224.1.1.1", false, false, true},
      {"999.1.1.1", false, false, false},
      {"224.1.1", false, false, false},
      {"224.1.1.1 ", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    zoxqm_u16 port = 0;
    zoxqm_u32 id = 0;
    zoxqm_ipaddr32 address = 0;
    EXPECT_EQ(adminParsePort(c.text, &port), c.port);
    EXPECT_EQ(adminParseClientId(c.text, &id), c.clientId);
    EXPECT_EQ(adminParseAddress(c.text, &address), c.address);
  }
  // The null outputs show that a refused text is turned down before anything is stored.
  EXPECT_FALSE(adminParsePort(std::string(300, '7'), nullptr));
  // The explicit length of 10 keeps the final NUL in the string; without it the text would be the
  // valid nine-character address.
  EXPECT_FALSE(adminParseAddress(std::string("224.1.1.1\0", 10), nullptr));
}

TEST(AdminStatusLinks, OnlyPlainWebAddressesBecomeLinks) {
  struct Case {
    const char* url;
    bool link;
  };
  const Case cases[] = {
      {"http://host.example", true},
      {"https://10.1.2.3:8443/status?a=1&b=2", true},
      {"http://h/", true},
      {"javascript:alert(1)", false},
      {"JAVASCRIPT:alert(1)", false},
      {"http://", false},
      {"http://h:0/", false},
      {"http://h:65536/", false},
      {"http://h:/", false},
      {"http://h/\" onmouseover=\"alert(1)", false},
      {"http://h/a b", false},
      {"http://h/<script>", false},
      {"http://h/'x", false},
      {"http://h@evil/", false},
      {"http://<img src=x onerror=alert(1)>", false},
      {"ftp://h/", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isWebAddress(c.url), c.link) << c.url;
  // 63 characters is the longest label DNS allows, so the two lines test both sides of that limit.
  EXPECT_TRUE(isWebAddress("http://" + std::string(63, 'a') + "/"));
  EXPECT_FALSE(isWebAddress("http://" + std::string(64, 'a') + "/"));
}

TEST(AdminStatusText, EscapingCoversQuotesDollarsAndBlanks) {
  EXPECT_EQ(adminEscape("<img src=x onerror=alert(1)>"),
            "&lt;img&nbsp;src=x&nbsp;onerror=alert(1)&gt;");
  // With false as second argument a blank becomes "&#32;" instead of "&nbsp;". The dollar signs
  // are turned into entities as well.
  EXPECT_EQ(adminEscape("\" onmouseover='$_PID_$'", false),
            "&quot;&#32;onmouseover=&#39;&#36;_PID_&#36;&#39;");
  EXPECT_EQ(adminEscape("", true, true), "<i>none</i>");
  EXPECT_EQ(adminEscape(""), "");
}

TEST(AdminStatusAlerts, NewestFirstColouredBoldWhenRecentAndCapped) {
  EXPECT_EQ(adminAlertLines({}, 1000), "<center>none</center>");
  // A fixed time keeps the ages exact, and it still fits the 32-bit time field of an alert.
  const zoxqm_i64 now = 1'800'000'000;
  // The ages lie just before, on and just after the bold limit. Kind 99 has no text, and the hosts
  // need htonl because alerts hold them in network order.
  const std::vector<AdminAlert> alerts = {
      {static_cast<zoxqm_i32>(now - 299), 3, {htonl(0x0A000001), htonl(0x0A000002)}},
      {static_cast<zoxqm_i32>(now - 300), 6, {}},
      {static_cast<zoxqm_i32>(now - 301), 99, {}},
  };
  const std::string text = adminAlertLines(alerts, now);
  std::vector<std::string> lines;
  // The separator has five characters, hence the step of 5 past each match.
  for (size_t at = 0, end; (end = text.find("<br>\n", at)) != std::string::npos; at = end + 5)
    lines.push_back(text.substr(at, end - at));
  ASSERT_EQ(lines.size(), 3u) << text;
  // A loss, younger than 300 s: bold and dark red, with its hosts.
  EXPECT_NE(lines[0].find("<b>"), std::string::npos);
  EXPECT_NE(lines[0].find("<font color=\"#A00000\">Inbound data loss has occurred.</font>"
                          " (10.0.0.1, 10.0.0.2)</b>"),
            std::string::npos)
      << lines[0];
  // 300 s old: no longer bold; not a loss: black only.
  EXPECT_EQ(lines[1].find("<b>"), std::string::npos);
  EXPECT_EQ(lines[1].find("#A00000"), std::string::npos);
  EXPECT_NE(lines[1].find("Outbound retransmission sent."), std::string::npos);
  EXPECT_NE(lines[2].find("Invalid alert type."), std::string::npos);
  // The time of day precedes the text.
  const time_t t = static_cast<time_t>(now - 299);
  // Converted in the same way as in the page, so the check holds in whatever time zone the test
  // runs.
  struct tm local {};
  localtime_r(&t, &local);
  char when[16];
  snprintf(when, sizeof when, "%02d:%02d:%02d : ", local.tm_hour, local.tm_min, local.tm_sec);
  EXPECT_NE(lines[0].find(when), std::string::npos);

  // 80 is well above the cap of 50. Each line has one "<br>", so counting them counts lines.
  const std::vector<AdminAlert> many(80, AdminAlert{static_cast<zoxqm_i32>(now), 0, {}});
  const std::string capped = adminAlertLines(many, now);
  size_t count = 0;
  for (size_t at = capped.find("<br>"); at != std::string::npos; at = capped.find("<br>", at + 1))
    ++count;
  EXPECT_EQ(count, kAdminAlertLines);
}

TEST(AdminStatusSubscriptions, LineNumbersArePaddedToOneWidth) {
  const std::string blanks(20, ' ');
  struct Case {
    zoxqm_u32 number;
    std::string prefix;
  };
  const Case cases[] = {
      {0, blanks},
      {9, blanks + "9.&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;"},
      {10, blanks + "10.&nbsp;&nbsp;&nbsp;"},
      {99, blanks + "99.&nbsp;&nbsp;&nbsp;"},
      {100, blanks + "100.&nbsp;"},
  };
  // The padding falls by two for each further digit: 5, 3, then 1. Number 0 leaves only the
  // blanks, and the blank in the subject shows that it is escaped.
  for (const Case& c : cases)
    EXPECT_EQ(adminSubjectLine("a.b c", c.number, false), c.prefix + "a.b&nbsp;c<br>\n")
        << c.number;
  EXPECT_EQ(adminSubjectLine("<x>", 1, true),
            "<b>" + blanks + "1.&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&lt;x&gt;<br>\n</b>");
}

TEST(AdminStatusHosts, UptimeNeverNegative) {
  EXPECT_EQ(adminUptime(0, 5000), "00:00:00");            // start time unknown
  EXPECT_EQ(adminUptime(6000, 5000), "00:00:00");         // the host's clock runs ahead
  EXPECT_EQ(adminUptime(1000, 1000 + 3661), "01:01:01");  //
  // Hours may grow past two digits.
  EXPECT_EQ(adminUptime(1, 1 + 100 * 3600 + 59), "100:00:59");
}

TEST(AdminStatusLog, RecentTextStartsAtTheOldestByte) {
  const char ring[] = {'c', 'd', '\n', 'a', 'b'};
  // Reading starts at index 3 with "ab" and wraps round to "cd" and the line end.
  EXPECT_EQ(adminRecentLogText(ring, sizeof ring, 3), "abcd\n");
  const char young[] = {'x', 'y', '\0', '\0'};  // not yet full
  // Here reading starts on the two NUL bytes, which are skipped before "xy".
  EXPECT_EQ(adminRecentLogText(young, sizeof young, 2), "xy");
}

}  // namespace
