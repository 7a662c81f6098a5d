// ctest-labels: unit
// The two text forms of the configuration document: the display form the
// administrator edits (a document itself: references XML needs kept,
// backslashes in values as references, indentation) and the escaping back
// before parsing; both as tables, and the round trip through the library
// for awkward values.
#include "qmd/xml/xml_text.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "qmd/xml/xml_document.h"

namespace {

std::string display(const std::string& dumped) {
  char* text = static_cast<char*>(xmlMalloc(dumped.size() + 1));
  memcpy(text, dumped.c_str(), dumped.size() + 1);
  int length = 0;
  EXPECT_EQ(xmlIndentForDisplay(&text, &length), ZOXQM_OK);
  const std::string out = text;
  EXPECT_EQ(static_cast<size_t>(length), out.size() + 1);
  xmlFree(text);
  return out;
}

struct Escape {
  const char* in;
  zoxqm_status status;
  const char* out;
};

std::string escape(const std::string& in, zoxqm_status* status) {
  char* out = nullptr;
  *status = xmlEscapeAttributeValues(in.data(), in.size(), &out);
  std::string made = out != nullptr ? out : "<none>";
  free(out);
  return made;
}

TEST(XmlDisplayForm, EntitiesQuotesAndIndentation) {
  struct Case {
    const char* dumped;
    const char* shown;
  };
  const Case cases[] = {
      // In values '>' and the apostrophe as themselves, the references XML
      // needs kept: the display form is itself a document.
      {"<a v=\"x&amp;y&lt;z&gt;&apos;&quot;\"/>", "<a v=\"x&amp;y&lt;z>'&quot;\"/>\n"},
      // Numeric references stay, so a tab or a line break survives.
      {"<a v=\"1&#9;2&#10;3\"/>", "<a v=\"1&#9;2&#10;3\"/>\n"},
      {"<a v=\"&amp;#9;&amp;lt\"/>", "<a v=\"&amp;#9;&amp;lt\"/>\n"},
      // A backslash in a value as a reference: the reader would take a bare
      // one before a quote for an escape.
      {"<a v=\"c:\\dir\\\"/>", "<a v=\"c:&#92;dir&#92;\"/>\n"},
      // In text every reference stays ("]]>" must not appear there); an '&'
      // that begins none is dropped.
      {"<a>x&amp;y&lt;]]&gt;'\\</a>", "<a>\n  x&amp;y&lt;]]&gt;'\\</a>\n"},
      {"<a>x&nbsp;y</a>", "<a>\n  xnbsp;y</a>\n"},
      // Nesting: two spaces a level, closing tags under their openers.
      {"<a><b><c/></b><d/></a>", "<a>\n  <b>\n    <c/>\n  </b>\n  <d/>\n</a>\n"},
      // The declaration and DOCTYPE keep a line each, no blank line.
      {"<?xml version=\"1.0\"?>\n<!DOCTYPE a SYSTEM \"x\">\n<a/>\n",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE a SYSTEM \"x\">\n<a/>\n"},
      // Quotes in text content are not values: no escaping there.
      {"<a>say \"hi\"</a>", "<a>\n  say \"hi\"</a>\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(display(c.dumped), c.shown) << c.dumped;
}

TEST(XmlDisplayForm, NullTextIsRefused) {
  char* text = nullptr;
  int length = 0;
  EXPECT_EQ(xmlIndentForDisplay(&text, &length), ZOXQM_INVALID_ARG);
}

TEST(XmlEscape, ValuesOnlyAndTheBackslashRules) {
  const Escape cases[] = {
      {"<a v=\"x<y\"/>", ZOXQM_OK, "<a v=\"x&#60;y\"/>"},
      {"<a v=\"x&y\"/>", ZOXQM_OK, "<a v=\"x&#38;y\"/>"},
      // XML's own references stay for the parser to decode; an '&' that
      // begins none is the character.
      {"<a v=\"&amp;&lt;&gt;&quot;&apos;\"/>", ZOXQM_OK, "<a v=\"&amp;&lt;&gt;&quot;&apos;\"/>"},
      {"<a v=\"&#9;&#x41;\"/>", ZOXQM_OK, "<a v=\"&#9;&#x41;\"/>"},
      {"<a v=\"&amp&#;&#x;&nbsp;\"/>", ZOXQM_OK, "<a v=\"&#38;amp&#38;#;&#38;#x;&#38;nbsp;\"/>"},
      {"<a v=\"say \\\"hi\\\"\"/>", ZOXQM_OK, "<a v=\"say &#34;hi&#34;\"/>"},
      // Two backslashes are one; any other backslash stays.
      {"<a v=\"c:\\\\d\\x\"/>", ZOXQM_OK, "<a v=\"c:\\d\\x\"/>"},
      // Outside values nothing changes, '&' and backslashes included.
      {"<a>x &amp; \\ y</a>", ZOXQM_OK, "<a>x &amp; \\ y</a>"},
      // A backslash as the last character of a value.
      {"<a v=\"abc\\", ZOXQM_INVALID_ARG, "<none>"},
  };
  for (const Escape& c : cases) {
    zoxqm_status s;
    EXPECT_EQ(escape(c.in, &s), c.out) << c.in;
    EXPECT_EQ(s, c.status) << c.in;
  }
}

// What the display form shows, escaped back and parsed, is the value the
// library wrote: quotes, backslashes, '&', '<', apostrophes, tabs.
TEST(XmlDisplayForm, AwkwardValuesSurviveTheRoundTrip) {
  xmlConfigLibraryInit();
  std::string printable;
  for (char c = ' '; c <= '~'; ++c) printable += c;
  const std::string values[] = {"plain", "a\"b",    "c:\\dir\\", "x&y<z>w", "it's",
                                "t\tab", "&amp;",   "&#38;",     "\\\"",    "&lt&gt;&#x41;",
                                "\\\\n", printable, "Zoë €😀",    "a&quot;b"};
  for (const std::string& v : values) {
    xmlDocPtr doc = xmlNewDoc(BAD_CAST "1.0");
    xmlNodePtr root = xmlNewDocNode(doc, nullptr, BAD_CAST "a", nullptr);
    xmlDocSetRootElement(doc, root);
    xmlSetProp(root, BAD_CAST "v", BAD_CAST v.c_str());
    xmlChar* dump = nullptr;
    int n = 0;
    xmlDocDumpMemory(doc, &dump, &n);
    xmlFreeDoc(doc);
    char* text = reinterpret_cast<char*>(dump);
    int length = 0;
    ASSERT_EQ(xmlIndentForDisplay(&text, &length), ZOXQM_OK);
    char* escaped = nullptr;
    ASSERT_EQ(xmlEscapeAttributeValues(text, strlen(text), &escaped), ZOXQM_OK) << text;
    xmlDocPtr back = xmlReadMemory(escaped, static_cast<int>(strlen(escaped)), nullptr, nullptr,
                                   XML_PARSE_NONET);
    ASSERT_NE(back, nullptr) << escaped;
    EXPECT_EQ(xmlConfigAttr(xmlDocGetRootElement(back), "v").text, v) << text;
    xmlFreeDoc(back);
    free(escaped);
    xmlFree(text);
  }
}

// A document written with XML's own escapes, as xmllint accepts it, reads
// as XML means it: entities decoded, a backslash kept.
TEST(XmlEscape, StandardEscapesReadAsXmlMeansThem) {
  xmlConfigLibraryInit();
  struct Case {
    const char* value;  // as written in the document
    const char* meant;
  } cases[] = {
      {"ab&amp;cd&lt;ef&quot;gh", "ab&cd<ef\"gh"},
      {"&gt;&apos;&#65;&#x42;", ">'AB"},
      {"c:\\dir", "c:\\dir"},
      {"Zo&#235;", "Zo\xc3\xab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string document = std::string("<a v=\"") + c.value + "\"/>";
    char* escaped = nullptr;
    ASSERT_EQ(xmlEscapeAttributeValues(document.data(), document.size(), &escaped), ZOXQM_OK);
    xmlDocPtr doc = xmlReadMemory(escaped, static_cast<int>(strlen(escaped)), nullptr, nullptr,
                                  XML_PARSE_NONET);
    ASSERT_NE(doc, nullptr) << escaped;
    EXPECT_EQ(xmlConfigAttr(xmlDocGetRootElement(doc), "v").text, c.meant);
    xmlFreeDoc(doc);
    free(escaped);
  }
}

TEST(XmlText, SkipSpacesAndUserNames) {
  EXPECT_STREQ(xmlSkipSpaces(" \t\n\v\fx"), "x");
  EXPECT_STREQ(xmlSkipSpaces("\r x"), "\r x");
  EXPECT_EQ(xmlSkipSpaces(nullptr), nullptr);
  EXPECT_TRUE(isValidUserName(""));
  EXPECT_TRUE(isValidUserName("a-b.c:d_e 9"));
  EXPECT_FALSE(isValidUserName("a/b"));
  EXPECT_FALSE(isValidUserName("a\"b"));
  EXPECT_FALSE(isValidUserName(nullptr));
}

}  // namespace
