// ctest-labels: unit
// The request reader on its own: bytes in any chunks, the outcome, the page
// name and the request message.
#include "qmd/admin/http_request.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "qm_test.hpp"
#include "zoxqm/library.h"
#include "zoxqm/msg.h"

namespace {

class HttpRequestTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_QM_OK(zoxqm_Open()); }
  void TearDown() override { EXPECT_QM_OK(zoxqm_Close()); }
};

// Feeds `bytes` in pieces of `chunk` (0: as much as the reader takes) and
// returns the outcome after the last piece, or the first that is not kMore.
HttpReadOutcome feed(HttpRequestReader* r, const std::string& bytes, size_t chunk = 0) {
  size_t at = 0;
  HttpReadOutcome o = HttpReadOutcome::kMore;
  while (at < bytes.size()) {
    size_t room = 0;
    char* into = r->room(&room);
    // The outcome is still kMore here, so a test that expects any other one fails.
    if (into == nullptr || room == 0) return o;
    // room() has to be asked before each piece, because its answer changes: up to 8193 bytes in
    // total while the head is open, then just what the announced body still lacks.
    size_t n = std::min(room, bytes.size() - at);
    if (chunk != 0) n = std::min(n, chunk);
    memcpy(into, bytes.data() + at, n);
    at += n;
    o = r->commit(n);
    if (o != HttpReadOutcome::kMore) return o;
  }
  return o;
}

std::string textOf(zoxqmMsg m) {
  const char* text = nullptr;
  if (m == nullptr || zoxqmMsg_ConvertToString(m, &text) != ZOXQM_OK) return "<none>";
  return text;
}

// What the page gets: one request, read whole and read a byte at a time.
std::string requestText(const std::string& bytes, std::string* page, size_t chunk) {
  HttpRequestReader r;
  // Stands for each outcome but kComplete, a dropped or refused request as well as an unfinished
  // one; *page is then left as it was.
  if (feed(&r, bytes, chunk) != HttpReadOutcome::kComplete) return "<incomplete>";
  *page = r.pageName();
  zoxqmMsg m = r.takeMessage(false, htonl(0x7f000001));
  std::string text = textOf(m);
  zoxqmMsg_Destroy(m);
  return text;
}

TEST_F(HttpRequestTest, RequestsBecomeMessages) {
  // The tail of every expected message: the first closing brace ends qm-meta, the second the
  // message itself.
  const std::string meta = " qm-meta={ssl=false peer=127.0.0.1}}";
  // Whole texts are compared, so the order, repetition and absence of fields count. In the
  // urlencoded case %41 becomes 'A', '+' a blank, and "=z" disappears for its empty name. In the
  // text/plain case "%41+b" stays as sent and only the blank after "c=" goes. "a=1234" with a
  // length of 3 is read as "a=1".
  struct Case {
    const char* name;
    std::string bytes;
    std::string page;
    std::string message;
  } cases[] = {
      {"the root is index.html", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", "index.html",
       "{method=\"GET\" version=\"HTTP/1.1\" host=\"h\"" + meta},
      {"arguments after '?', names in lower case, blanks skipped",
       "GET /clients?5&x HTTP/1.0\r\nX-Thing:   v w\r\nACCEPT:a\r\n\r\n", "clients",
       "{method=\"GET\" session-args=\"5&x\" version=\"HTTP/1.0\" x-thing=\"v w\" accept=\"a\"" +
           meta},
      {"'/' within the path joins elements", "GET /images/logo HTTP/1.0\r\n\r\n", "images.logo",
       "{method=\"GET\" version=\"HTTP/1.0\"" + meta},
      {"bare line feeds", "GET /a HTTP/1.0\nHost: h\n\n", "a",
       "{method=\"GET\" version=\"HTTP/1.0\" host=\"h\"" + meta},
      {"reserved names are not taken from headers",
       "GET /a HTTP/1.0\r\nMethod: POST\r\nQM-Meta: x\r\nversion: 9\r\nsession-args: s\r\n"
       "post-data: p\r\n\r\n",
       "a", "{method=\"GET\" version=\"HTTP/1.0\"" + meta},
      {"urlencoded form, repeated names kept in order",
       "POST /f HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: 18\r\n\r\na=1&b=%41+c&a=2&=z",
       "f",
       "{method=\"POST\" version=\"HTTP/1.0\" content-type=\"application/x-www-form-urlencoded\" "
       "content-length=\"18\" post-data={a=\"1\" b=\"A c\" a=\"2\"}" +
           meta},
      {"text/plain is not decoded",
       "POST /f HTTP/1.0\r\nContent-Type: text/plain\r\nContent-Length: 15\r\n\r\n"
       "a=%41+b\r\nc= d\r\n",
       "f",
       "{method=\"POST\" version=\"HTTP/1.0\" content-type=\"text/plain\" content-length=\"15\" "
       "post-data={a=\"%41+b\" c=\"d\"}" +
           meta},
      {"bytes past the length are not read as form",
       "POST /f HTTP/1.0\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\na=1234", "f",
       "{method=\"POST\" version=\"HTTP/1.0\" content-type=\"text/plain\" content-length=\"3\" "
       "post-data={a=\"1\"}" +
           meta},
  };
  for (const Case& c : cases) {
    // Single bytes split every line end and the blank line between two commits, 7 splits at other
    // places, and 0 hands over as much as fits. The result must not depend on it.
    for (size_t chunk : {size_t{0}, size_t{1}, size_t{7}}) {
      SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk));
      std::string page;
      EXPECT_EQ(requestText(c.bytes, &page, chunk), c.message);
      EXPECT_EQ(page, c.page);
    }
  }
}

// A name that is no page name goes to the not-found page: as subject
// elements it would be a wildcard or an empty element.
TEST_F(HttpRequestTest, PageNamesAreChecked) {
  // '/' turns into '.' before the check, so "a/" fails as "a." and "a//b" as "a..b". "%2e%2e" is
  // not decoded and fails on its '%'.
  const char* const bad[] = {">",  "*",   "a..b", "../../etc/passwd", "%2e%2e", ":", "a/", "a//b",
                             ".a", "a.>", "a b"};
  for (const char* name : bad) {
    SCOPED_TRACE(name);
    std::string page;
    const std::string text =
        requestText(std::string("GET /") + name + " HTTP/1.0\r\n\r\n", &page, 0);
    if (strchr(name, ' ') != nullptr) continue;  // the blank ends the path: page "a"
    EXPECT_EQ(page, "_error.404");
  }
  std::string page;
  // 300 is over kHttpMaxPageName (200). Such a name is replaced, not shortened, as a shortened one
  // could name some other page.
  requestText("GET /" + std::string(300, 'p') + " HTTP/1.0\r\n\r\n", &page, 0);
  EXPECT_EQ(page, "_error.404");
  for (const char* good : {"index.html", "a-b_c.D9", "x"}) EXPECT_TRUE(httpPageNameIsValid(good));
}

TEST_F(HttpRequestTest, BadInput) {
  // Without an accepted content type the cases about form pairs would be dropped before their body
  // is parsed, and so pass for the wrong reason.
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  // kBodyRefused belongs to an unusable length: 99999999999 has 11 digits and does not parse,
  // 4294967295 parses but is over the limit, and 8388609 is one byte more than 8 MiB. A body
  // announced as 9 bytes with 3 sent is no error but a wait, hence kMore. The NUL case passes an
  // explicit length, because the string would otherwise end at the NUL.
  struct Case {
    const char* name;
    std::string bytes;
    HttpReadOutcome want;
  } cases[] = {
      {"another method", "PUT / HTTP/1.0\r\n\r\n", HttpReadOutcome::kDrop},
      {"lower case method", "get / HTTP/1.0\r\n\r\n", HttpReadOutcome::kDrop},
      {"under 4 bytes", "G\n\n", HttpReadOutcome::kDrop},
      {"no version", "GET /\r\nHost: h\r\n\r\n", HttpReadOutcome::kDrop},
      {"no path", "GET  \r\n\r\n", HttpReadOutcome::kDrop},
      {"path without '/'", "GET x HTTP/1.0\r\n\r\n", HttpReadOutcome::kDrop},
      {"NUL in the head", std::string("GET /a\0b HTTP/1.0\r\n\r\n", 22), HttpReadOutcome::kDrop},
      {"header without colon", "GET / HTTP/1.0\r\nHost h\r\n\r\n", HttpReadOutcome::kDrop},
      {"header section over 8192 bytes",
       "GET / HTTP/1.0\r\nX: " + std::string(9000, 'v') + "\r\n\r\n",
       HttpReadOutcome::kHeaderTooBig},
      {"header section without end", "GET / HTTP/1.0\r\n" + std::string(9000, 'v'),
       HttpReadOutcome::kHeaderTooBig},
      {"post without content type", "POST / HTTP/1.0\r\nContent-Length: 1\r\n\r\na",
       HttpReadOutcome::kDrop},
      {"post with a charset", "POST / HTTP/1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n",
       HttpReadOutcome::kDrop},
      {"huge length", "POST / HTTP/1.0\r\n" + form + "Content-Length: 99999999999\r\n\r\n",
       HttpReadOutcome::kBodyRefused},
      {"4294967295", "POST / HTTP/1.0\r\n" + form + "Content-Length: 4294967295\r\n\r\n",
       HttpReadOutcome::kBodyRefused},
      {"over the cap", "POST / HTTP/1.0\r\n" + form + "Content-Length: 8388609\r\n\r\n",
       HttpReadOutcome::kBodyRefused},
      {"negative", "POST / HTTP/1.0\r\n" + form + "Content-Length: -1\r\n\r\n",
       HttpReadOutcome::kBodyRefused},
      {"not a number", "POST / HTTP/1.0\r\n" + form + "Content-Length: 1x\r\n\r\n",
       HttpReadOutcome::kBodyRefused},
      {"two lengths",
       "POST / HTTP/1.0\r\n" + form + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       HttpReadOutcome::kBodyRefused},
      {"the same length twice",
       "POST / HTTP/1.0\r\n" + form + "Content-Length: 2\r\nContent-Length: 2\r\n\r\na=",
       HttpReadOutcome::kComplete},
      {"body shorter than its length",
       "POST / HTTP/1.0\r\n" + form + "Content-Length: 9\r\n\r\na=1", HttpReadOutcome::kMore},
      {"form name without '='", "POST / HTTP/1.0\r\n" + form + "Content-Length: 5\r\n\r\na=1&b",
       HttpReadOutcome::kDrop},
      {"lone '%' in a value", "POST / HTTP/1.0\r\n" + form + "Content-Length: 4\r\n\r\na=1%",
       HttpReadOutcome::kDrop},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequestReader r;
    // Compared as int so that a mismatch prints the outcomes as numbers.
    EXPECT_EQ(static_cast<int>(feed(&r, c.bytes)), static_cast<int>(c.want));
  }
  // "%00" ends the value where it stands.
  std::string page;
  // Here the pair after the encoded NUL is "b" without '=', which drops the request. The next
  // check adds the '=' and completes, and "a" holds just "x", since a C string ends at the decoded
  // NUL.
  EXPECT_EQ(
      requestText("POST /f HTTP/1.0\r\n" + form + "Content-Length: 9\r\n\r\na=x%00y&b", &page, 0),
      "<incomplete>");
  EXPECT_NE(
      requestText("POST /f HTTP/1.0\r\n" + form + "Content-Length: 10\r\n\r\na=x%00y&b=", &page, 0)
          .find("post-data={a=\"x\" b="),
      std::string::npos);
}

// A body far larger than the header buffer arrives in pieces and is read
// into one buffer grown once to its announced size.
TEST_F(HttpRequestTest, LargeBodyInSegments) {
  // With "k=" the body is 3145730 bytes, well under the limit of 8388608.
  const std::string value(3u * 1024 * 1024, 'v');
  const std::string body = "k=" + value;
  const std::string bytes = "POST /f HTTP/1.0\r\nContent-Type: text/plain\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
  HttpRequestReader r;
  // The first 4096 bytes hold the whole head and the start of the body, so both must survive the
  // move into the larger buffer.
  ASSERT_EQ(static_cast<int>(feed(&r, bytes, 4096)), static_cast<int>(HttpReadOutcome::kComplete));
  zoxqmMsg m = r.takeMessage(true, 0);
  ASSERT_NE(m, nullptr);
  zoxqmMsg form = nullptr;
  ASSERT_QM_OK(zoxqmMsg_GetMsgEx(m, "post-data", &form, 0));
  const char* k = nullptr;
  ASSERT_QM_OK(zoxqmMsg_GetStringEx(form, "k", &k, 0));
  EXPECT_EQ(strlen(k), value.size());
  zoxqmMsg meta = nullptr;
  ASSERT_QM_OK(zoxqmMsg_GetMsgEx(m, "qm-meta", &meta, 0));
  // Starts as false, so the true expected below can come only from the message.
  zoxqm_bool ssl = ZOXQM_FALSE;
  ASSERT_QM_OK(zoxqmMsg_GetBoolEx(meta, "ssl", &ssl, 0));
  EXPECT_EQ(ssl, ZOXQM_TRUE);
  zoxqmMsg_Destroy(m);
}

}  // namespace
