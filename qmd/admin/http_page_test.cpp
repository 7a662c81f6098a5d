// ctest-labels: unit
// Page buffers: substitution, growth, the encoded modes and the body cut.
#include "qmd/admin/http_page.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace {

// Built from the stored length rather than up to the first NUL, so a wrong length or a NUL inside
// the text shows in the comparison.
std::string textOf(const HttpPage* page) {
  return std::string(httpPageText(page), httpPageLength(page));
}

// The working text is always NUL-terminated at its length.
void expectConsistent(const HttpPage* page) {
  // strlen stops at the first NUL, so equality needs one exactly at the end and none before it.
  EXPECT_EQ(strlen(httpPageText(page)), httpPageLength(page));
  // used counts the NUL, so used equal to capacity is a full buffer, not an overrun.
  EXPECT_LE(page->used, page->capacity);
}

// Each step applies to the text the steps before it left.
TEST(HttpPage, SubstitutionSteps) {
  static const char kTemplate[] = "<b>$_NAME_$</b> $_COUNT_$ $_NAME_$ $_ENC_$ tail";
  HttpPage* page = nullptr;
  ASSERT_EQ(httpPageFromTemplate(&page, kTemplate), ZOXQM_OK);
  const std::string longValue(5000, 'x');
  struct Step {
    const char* name;
    // Only lambdas without captures convert to a plain function pointer, so the growth step builds
    // its 5000 characters anew instead of using longValue.
    zoxqm_status (*apply)(HttpPage*);
    std::string text;
  };
  // The order matters: the reset step brings $_COUNT_$ back for the signed step, since the
  // unsigned one has used it up. The NULL value leaves two blanks where the second $_NAME_$ stood,
  // and 4294967295 would come out as -1 if printed signed.
  const Step steps[] = {
      {"absent placeholder", [](HttpPage* p) { return httpPageSubstitute(p, "$_NONE_$", "x"); },
       kTemplate},
      {"first occurrence only", [](HttpPage* p) { return httpPageSubstitute(p, "$_NAME_$", "n"); },
       "<b>n</b> $_COUNT_$ $_NAME_$ $_ENC_$ tail"},
      {"the second occurrence by a second call",
       [](HttpPage* p) { return httpPageSubstitute(p, "$_NAME_$", nullptr); },
       "<b>n</b> $_COUNT_$  $_ENC_$ tail"},
      {"unsigned", [](HttpPage* p) { return httpPageSubstituteUInt(p, "$_COUNT_$", 4294967295u); },
       "<b>n</b> 4294967295  $_ENC_$ tail"},
      {"a long value grows the buffer and keeps the tail",
       [](HttpPage* p) { return httpPageSubstitute(p, "$_ENC_$", std::string(5000, 'x').c_str()); },
       "<b>n</b> 4294967295  " + longValue + " tail"},
      {"append after growth", [](HttpPage* p) { return httpPageAppend(p, "!"); },
       "<b>n</b> 4294967295  " + longValue + " tail!"},
      {"reset", httpPageReset, kTemplate},
      {"signed", [](HttpPage* p) { return httpPageSubstituteI64(p, "$_COUNT_$", -5); },
       "<b>$_NAME_$</b> -5 $_NAME_$ $_ENC_$ tail"},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    EXPECT_EQ(st.apply(page), ZOXQM_OK);
    EXPECT_EQ(textOf(page), st.text);
    expectConsistent(page);
  }
  EXPECT_EQ(httpPageSubstitute(page, "", "x"), ZOXQM_INVALID_ARG);
  EXPECT_EQ(httpPageSubstitute(page, nullptr, "x"), ZOXQM_INVALID_ARG);
  EXPECT_EQ(httpPageSubstitute(nullptr, "$_A_$", "x"), ZOXQM_INVALID_ARG);
  EXPECT_EQ(httpPageFree(page), ZOXQM_OK);
  EXPECT_EQ(httpPageFree(nullptr), ZOXQM_INVALID_ARG);
}

TEST(HttpPage, EncodedModes) {
  struct Case {
    int mode;
    const char* value;
    const char* want;
  } cases[] = {
      {0, "a <b>", "[a <b>]"},
      {1, "a <b> & 'c' \"d\"", "[a&nbsp;&lt;b&gt;&nbsp;&amp;&nbsp;&#39;c&#39;&nbsp;&quot;d&quot;]"},
      {2, "x y", "[x&#32;y]"},
      {3, "x y", "[x&#32;y]"},
      {4, "x y", "[x&#32;y]"},
      // An outside text can never plant a placeholder for a later call.
      {1, "$_LATER_$", "[&#36;_LATER_&#36;]"},
      {2, "$_LATER_$", "[&#36;_LATER_&#36;]"},
      {10, "a b/\xc3\xbc~", "[a%20b%2F%C3%BC%7E]"},
      {7, "x", "[$_V_$]"},  // another mode changes nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    HttpPage* page = nullptr;
    // The page carries a real $_LATER_$ behind the value. Were the '$' of an escaped value left
    // alone, the page would read "[$_LATER_$]$_LATER_$", the second call would take the planted
    // one, and "[]$_LATER_$" would remain.
    ASSERT_EQ(httpPageFromTemplate(&page, "[$_V_$]$_LATER_$"), ZOXQM_OK);
    EXPECT_EQ(httpPageSubstituteEncoded(page, "$_V_$", c.value, c.mode), ZOXQM_OK);
    EXPECT_EQ(httpPageSubstitute(page, "$_LATER_$", ""), ZOXQM_OK);
    EXPECT_EQ(textOf(page), c.want);
    httpPageFree(page);
  }
}

// A value escaped straight into the page that outgrows its buffer, with
// the placeholder first, in the middle and last: the rest of the page
// moves whole and the length counts every escaped byte.
TEST(HttpPage, EncodedValueGrowsPage) {
  std::string value;
  // 18 bytes a round, 3600 in all; four characters of each round need escaping.
  for (int i = 0; i < 200; ++i) value += "run<of>safe bytes&";
  std::string escaped;
  // Written out by hand instead of being produced by the encoder under test: 32 bytes a round, so
  // 6400 in the page.
  for (int i = 0; i < 200; ++i) escaped += "run&lt;of&gt;safe&#32;bytes&amp;";
  for (const char* pageTemplate : {"$_V_$ tail", "head $_V_$ tail", "head $_V_$"}) {
    SCOPED_TRACE(pageTemplate);
    HttpPage* page = nullptr;
    ASSERT_EQ(httpPageFromTemplate(&page, pageTemplate), ZOXQM_OK);
    ASSERT_EQ(httpPageSubstituteEncoded(page, "$_V_$", value.c_str(), kPageHtml), ZOXQM_OK);
    std::string want = pageTemplate;
    want.replace(want.find("$_V_$"), 5, escaped);
    EXPECT_EQ(textOf(page), want);
    EXPECT_EQ(httpPageLength(page), want.size());
    httpPageFree(page);
  }
}

// A page without template collects rows; every append keeps the text whole
// and the buffer grows by doubling, not per row.
TEST(HttpPage, RowsPageGrowsByDoubling) {
  HttpPage* rows = nullptr;
  ASSERT_EQ(httpPageFromTemplate(&rows, nullptr), ZOXQM_OK);
  EXPECT_EQ(httpPageLength(rows), 0u);
  EXPECT_EQ(rows->capacity, 64u);
  EXPECT_EQ(httpPageSubstitute(rows, "$_X_$", "y"), ZOXQM_OK);
  int growths = 0;
  size_t capacity = rows->capacity;
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(httpPageAppend(rows, "<tr></tr>"), ZOXQM_OK);
    if (rows->capacity != capacity) ++growths;
    capacity = rows->capacity;
  }
  EXPECT_EQ(httpPageLength(rows), 2000u * 9);
  // 2000 rows of 9 bytes and the NUL need 18001 bytes. Doubling from 64 reaches 32768 in nine
  // steps, so 12 leaves some slack, while growing per row would far exceed it.
  EXPECT_LE(growths, 12);
  expectConsistent(rows);
  EXPECT_EQ(httpPageAppend(rows, nullptr), ZOXQM_OK);
  EXPECT_EQ(httpPageAppend(nullptr, "x"), ZOXQM_INVALID_ARG);
  // After a clear the page must take new rows from its start, with nothing of the old ones left.
  httpPageClear(rows);
  EXPECT_EQ(textOf(rows), "");
  ASSERT_EQ(httpPageAppend(rows, "again"), ZOXQM_OK);
  EXPECT_EQ(textOf(rows), "again");
  httpPageFree(rows);
}

TEST(HttpPage, CopiedTemplateKeepsTheBody) {
  // The failing cases are an empty body, no tags at all, and the tags in the wrong order. Their
  // body is NULL and is not read, because the loop moves on once status and page are checked.
  struct Case {
    const char* text;
    zoxqm_status want;
    const char* body;
  } cases[] = {
      {"<html><body>in $_X_$</body></html>", ZOXQM_OK, "in $_X_$"},
      {"<html><body></body></html>", ZOXQM_NOT_FOUND, nullptr},
      {"<html>no body</html>", ZOXQM_NOT_FOUND, nullptr},
      {"</body><body>", ZOXQM_NOT_FOUND, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    HttpPage* page = nullptr;
    EXPECT_EQ(httpPageCreate(&page, c.text, true), c.want);
    if (c.want != ZOXQM_OK) {
      // page starts as NULL, so this holds only if a failed create hands nothing out.
      EXPECT_EQ(page, nullptr);
      continue;
    }
    EXPECT_TRUE(page->ownsTemplate);
    EXPECT_EQ(textOf(page), c.body);
    httpPageFree(page);
  }
  HttpPage* page = nullptr;
  EXPECT_EQ(httpPageCreateChecked(&page, nullptr, false), ZOXQM_INVALID_ARG);
  EXPECT_EQ(httpExtractBody(nullptr), ZOXQM_INVALID_ARG);
}

TEST(HttpPage, LoadFile) {
  // An array, not a pointer to a literal, because mkstemp writes the chosen name over the X's.
  char path[] = "/tmp/http_page_testXXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const char kText[] = "<html><body>$_A_$</body></html>";
  // The file gets no NUL, so the loader has to terminate the text itself.
  ASSERT_EQ(write(fd, kText, sizeof kText - 1), static_cast<ssize_t>(sizeof kText - 1));
  close(fd);
  HttpPage* page = nullptr;
  ASSERT_EQ(httpPageLoadFile(&page, path, true), ZOXQM_OK);
  EXPECT_EQ(textOf(page), "$_A_$");
  httpPageFree(page);
  ASSERT_EQ(httpPageLoadFile(&page, path, false), ZOXQM_OK);
  EXPECT_EQ(textOf(page), kText);
  httpPageFree(page);
  unlink(path);
  // With the file gone the open fails, which is reported as a bad argument and not as a read
  // error.
  EXPECT_EQ(httpPageLoadFile(&page, path, false), ZOXQM_INVALID_ARG);
}

}  // namespace
