// ctest-labels: unit
// The page encoders and the growable text.
#include "qmd/admin/http_encoding.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "qmd/admin/text_buffer.h"

namespace {

// Takes the new text a function returned and frees it.
std::string take(char* text) {
  // NULL becomes "<null>", as building a std::string from it is undefined; a comparison then fails
  // with a readable text.
  if (text == nullptr) return "<null>";
  std::string s(text);
  free(text);
  return s;
}

TEST(HttpEncoding, HtmlEscapeBlankModes) {
  struct Case {
    int mode;
    const char* want;
  } cases[] = {
      {0, "a &lt;b&gt; &amp;&quot;&#39;$"},
      {1, "a&#32;&lt;b&gt;&#32;&amp;&quot;&#39;$"},
      {2, "a&nbsp;&lt;b&gt;&nbsp;&amp;&quot;&#39;$"},
      {5, "a&lt;b&gt;&amp;&quot;&#39;$"},  // any other mode drops blanks
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // The input ends in '$', which this form leaves alone in all four modes; httpHtmlEscapeForPage
    // below turns it into "&#36;".
    EXPECT_EQ(take(httpHtmlEscape("a <b> &\"'$", c.mode)), c.want);
  }
  EXPECT_EQ(take(httpHtmlEscapeForPage("$ x", kHtmlBlankNbsp)), "&#36;&nbsp;x");
  EXPECT_EQ(httpHtmlEscape(nullptr, 0), nullptr);
}

// Safe bytes are copied a run at a time: runs before, between and after
// escaped bytes, escaped bytes at both ends, high bytes kept; the two-step
// form writes exactly the length it announces and no NUL.
TEST(HttpEncoding, HtmlEscapeRuns) {
  struct Case {
    const char* text;
    int mode;
    bool dollar;
    const char* want;
  } cases[] = {
      {"", kHtmlBlankEntity, true, ""},
      {"plain.subject.1000", kHtmlBlankEntity, true, "plain.subject.1000"},
      {"<", kHtmlBlankEntity, true, "&lt;"},
      {"<<>>", kHtmlBlankNbsp, true, "&lt;&lt;&gt;&gt;"},
      {"&abc", kHtmlBlankNbsp, true, "&amp;abc"},
      {"abc'", kHtmlBlankNbsp, true, "abc&#39;"},
      {"ab\"cd$ef gh", kHtmlBlankEntity, true, "ab&quot;cd&#36;ef&#32;gh"},
      {"ab\"cd$ef gh", kHtmlBlankKeep, false, "ab&quot;cd$ef gh"},
      {" a  b ", 7, true, "ab"},
      {"$$x$", kHtmlBlankNbsp, true, "&#36;&#36;x&#36;"},
      {"\xc3\xbc<\x7f>\x01", kHtmlBlankEntity, true, "\xc3\xbc&lt;\x7f&gt;\x01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string want = c.want;
    EXPECT_EQ(
        take(c.dollar ? httpHtmlEscapeForPage(c.text, c.mode) : httpHtmlEscape(c.text, c.mode)),
        want);
    // Must hold before the write below: out is sized from want, so a longer result would run past
    // it. ASSERT ends the test instead.
    ASSERT_EQ(httpHtmlEscapedLength(c.text, c.mode, c.dollar), want.size());
    // One '#' on each side of the target: a byte or NUL written just past either end would change
    // it and fail the comparison.
    std::string out(want.size() + 2, '#');
    EXPECT_EQ(httpHtmlEscapeInto(out.data() + 1, c.text, c.mode, c.dollar), want.size());
    EXPECT_EQ(out, "#" + want + "#");
  }
}

TEST(HttpEncoding, UrlEncoders) {
  // The two bytes C3 BC are encoded one by one, with upper-case digits here and lower-case ones in
  // httpUrlEncodeTo.
  EXPECT_EQ(take(httpUrlEncode("a b/\xc3\xbc")), "a%20b%2F%C3%BC");
  EXPECT_EQ(take(httpUrlEncode("-._~*+")), "-._%7E%2A%2B");
  EXPECT_EQ(httpUrlEncode(nullptr), nullptr);

  char out[16];
  ASSERT_EQ(httpUrlEncodeTo("a b*/\xc3\xbc", out, sizeof out), ZOXQM_OK);
  EXPECT_STREQ(out, "a+b*%2f%c3%bc");
  // "ab%2f" needs 6 bytes with its NUL.
  EXPECT_EQ(httpUrlEncodeTo("ab/", out, 5), ZOXQM_NO_MEMORY);
  EXPECT_EQ(httpUrlEncodeTo("ab/", out, 6), ZOXQM_OK);
  EXPECT_EQ(httpUrlEncodeTo(nullptr, out, 6), ZOXQM_INVALID_ARG);
  EXPECT_EQ(httpUrlEncodeTo("a", out, 0), ZOXQM_INVALID_ARG);
}

TEST(HttpEncoding, UrlDecoders) {
  // The four rows with bad input show where the decoders part. For the lenient one "%g1" is 0 * 16
  // + 1 = 1 and "%4g" is 4 * 16 + 0 = 64, '@', and a '%' without two characters after it is
  // copied; the strict one refuses all four.
  struct Case {
    const char* in;
    const char* lenient;  // httpUrlDecode
    zoxqm_status strict;  // httpUrlDecodeTo
    const char* strictOut;
  } cases[] = {
      {"%41%4a+x", "AJ x", ZOXQM_OK, "AJ x"},     {"ab%4", "ab%4", ZOXQM_INVALID_ARG, nullptr},
      {"ab%", "ab%", ZOXQM_INVALID_ARG, nullptr}, {"%g1", "\x01", ZOXQM_INVALID_ARG, nullptr},
      {"%4g", "@", ZOXQM_INVALID_ARG, nullptr},   {"", "", ZOXQM_OK, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(take(httpUrlDecode(c.in)), c.lenient);
    char out[16];
    EXPECT_EQ(httpUrlDecodeTo(c.in, out, sizeof out), c.strict);
    if (c.strictOut != nullptr) {
      EXPECT_STREQ(out, c.strictOut);
    }
  }
  char small[4];
  EXPECT_EQ(httpUrlDecodeTo("abcd", small, sizeof small), ZOXQM_NO_MEMORY);
  EXPECT_EQ(httpUrlDecodeTo("abc", small, sizeof small), ZOXQM_OK);
}

TEST(HttpEncoding, UrlDecodeInPlaceStaysWithinItsLength) {
  char form[] = "b=%41+c&d=%00x|%41";
  // 14 bytes, ending before the '|', so the "%41" after it is out of reach.
  const size_t length = strlen("b=%41+c&d=%00x");
  ASSERT_EQ(httpUrlDecodeInPlace(form, length), ZOXQM_OK);
  EXPECT_STREQ(form, "b=A c&d=");  // %00 decodes to a NUL that ends the text
  // Decoding goes on past the NUL it produced: 14 bytes become 10, with that NUL at index 8 and
  // 'x' at 9.
  EXPECT_EQ(std::string(form + 9, 1), "x");

  char lone[] = "a%4";
  EXPECT_EQ(httpUrlDecodeInPlace(lone, 3), ZOXQM_INVALID_ARG);
  // A '%' whose digits lie past the given length is refused too.
  char cut[] = "a%41";
  // The array does hold both digits, but at the '%' r is 1 and 3 - 1 = 2 bytes are left where 3
  // are needed.
  EXPECT_EQ(httpUrlDecodeInPlace(cut, 3), ZOXQM_INVALID_ARG);
  EXPECT_EQ(httpUrlDecodeInPlace(nullptr, 3), ZOXQM_INVALID_ARG);
}

TEST(HttpEncoding, Base64Vectors) {
  // RFC 4648, section 10.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    char out[16];
    ASSERT_EQ(httpBase64Encode(c.in, out, sizeof out), ZOXQM_OK);
    EXPECT_STREQ(out, c.out);
    char back[16];
    // No row is 99 long, so a length left unwritten would fail the check below.
    size_t length = 99;
    ASSERT_EQ(httpBase64Decode(c.out, back, sizeof back, &length), ZOXQM_OK);
    EXPECT_STREQ(back, c.in);
    EXPECT_EQ(length, strlen(c.in));
  }
  char four[4], five[5];
  // Three bytes make one group: 4 characters and the NUL, so 5 bytes are enough and 4 are not.
  EXPECT_EQ(httpBase64Encode("foo", four, sizeof four), ZOXQM_INSUFFICIENT_BUFFER);
  EXPECT_EQ(httpBase64Encode("foo", five, sizeof five), ZOXQM_OK);
  EXPECT_STREQ(five, "Zm9v");
  EXPECT_EQ(httpBase64Encode(nullptr, five, sizeof five), ZOXQM_INVALID_ARG);
}

TEST(HttpEncoding, Base64DecodeRefusesWhatIsNotBase64) {
  char out[16];
  size_t length = 0;
  // Refused for different reasons: "Zg=", "Zg" and the text with a newline have lengths 3, 2 and
  // 5; "Z===" and "=Zg=" have a '=' where a digit must stand; in "Zg==Zg==" the first group is not
  // the last, so its '=' is no padding; '-' and the blank are outside the alphabet.
  for (const char* bad : {"Zg=", "Zg", "Z===", "=Zg=", "Zg==Zg==", "Z-9v", "Zm 9", "Zm9v\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(httpBase64Decode(bad, out, sizeof out, &length), ZOXQM_INVALID_ARG);
  }
  // A NUL inside the bytes is counted, not taken for the end.
  ASSERT_EQ(httpBase64Decode("YQBi", out, sizeof out, &length), ZOXQM_OK);
  // Y, Q, B and i are 24, 16, 1 and 34, which join to 0x610062: 'a', a NUL and 'b'.
  EXPECT_EQ(length, 3u);
  // The second group fails: w is 3, and 3 + 3 + 1 = 7 is more than 6.
  EXPECT_EQ(httpBase64Decode("Zm9vYmFy", out, 6, &length), ZOXQM_INSUFFICIENT_BUFFER);
  EXPECT_EQ(httpBase64Decode("Zm9vYmFy", out, 7, &length), ZOXQM_OK);
  EXPECT_EQ(httpBase64Decode(nullptr, out, sizeof out, &length), ZOXQM_INVALID_ARG);
}

TEST(TextBuffer, GrowsAndCutsPrintf) {
  TextBuffer* b = textBufferCreate(0);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(textBufferAppend(b, ""), ZOXQM_INVALID_ARG);
  EXPECT_EQ(textBufferAppend(b, nullptr), ZOXQM_INVALID_ARG);
  ASSERT_EQ(textBufferAppend(b, "abc"), ZOXQM_OK);
  EXPECT_EQ(textBufferCapacity(b), 4u);  // 1, 2, 4
  ASSERT_EQ(textBufferAppendChar(b, 'd'), ZOXQM_OK);
  ASSERT_EQ(textBufferAppendInt(b, -12), ZOXQM_OK);
  EXPECT_STREQ(textBufferText(b), "abcd-12");
  textBufferClear(b);
  const std::string forty(40, 'z');
  ASSERT_EQ(textBufferPrintf(b, "%s", forty.c_str()), ZOXQM_OK);
  // The expected cut is at 31 of the 40 characters, and the call still reports ZOXQM_OK.
  EXPECT_EQ(std::string(textBufferText(b)), std::string(31, 'z'));
  EXPECT_EQ(textBufferLength(b), 31u);
  char* copy = textBufferCopy(b);
  // take frees the copy, so it has to be a block apart from the buffer freed next.
  EXPECT_EQ(take(copy), std::string(31, 'z'));
  textBufferFree(b);
  // The last four calls expect a NULL buffer to be tolerated: no text, length 0, and clear and
  // free return normally.
  EXPECT_EQ(textBufferText(nullptr), nullptr);
  EXPECT_EQ(textBufferLength(nullptr), 0u);
  textBufferClear(nullptr);
  textBufferFree(nullptr);
}

}  // namespace
