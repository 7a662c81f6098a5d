// ctest-labels: unit
// The document type and the hardened reader, before any block applies
// anything: a table of documents checked against the DTD file by xmllint
// and by the reader's own validation (which must agree, and never see a
// model that is not deterministic), and a table of hostile or broken
// documents that the reader refuses with its text, calling no block and
// fetching nothing from a loopback listener that every URL names.
#include "qmd/xml/xml_document.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "qmd/xml/xml_config.h"
#include "qmd_fixture.hpp"

namespace {

// Ends in a line break, so a root element can be appended directly. It names a DTD by URL and
// holds no internal subset, which is the one form of DOCTYPE that the cases below expect to get
// past the reader's first checks.
constexpr char kHead[] =
    "<?xml version=\"1.0\"?>\n<!DOCTYPE velmoranza SYSTEM \"http://localhost/velmoranza.dtd\">\n";

// The result is cut by length in one case below: kHead has 85 characters, and with
// "<security-parameters/>" as the argument the first 150 end right after "</configuration>", so
// that only the root's end tag is lost.
std::string doc(const std::string& configuration) {
  return std::string(kHead) + "<velmoranza><configuration>" + configuration +
         "</configuration></velmoranza>\n";
}

// A loopback listener that never accepts: a connection attempt still
// completes in the kernel's queue, so afterwards it can be counted.
class CountingListener {
 public:
  CountingListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves sin_port at 0, so bind lets the kernel pick a free port and
    // parallel test runs do not collide. getsockname then reads back which port it was, for url().
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, 64), 0);
    socklen_t n = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    // connections() accepts until accept fails. On a blocking socket that last accept would wait
    // for a client that does not come, and the test would hang.
    fcntl(fd_, F_SETFL, O_NONBLOCK);
  }
  ~CountingListener() { close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }
  // Takes the waiting connections out of the queue while counting them, so a second call reports
  // only those that arrived since the first.
  int connections() {
    int n = 0;
    for (int c; (c = accept(fd_, nullptr, nullptr)) >= 0; ++n) close(c);
    return n;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Shared between countCalls, which gets no pointer to a counter, and apply, which zeroes it before
// each document and copies it out afterwards.
int gCalls = 0;
// Stands in for the real block handler. It counts element nodes only, so that white space or
// comments handed over between blocks would not disturb the totals, and it returns ZOXQM_OK so
// that it is not itself the cause of a refusal.
zoxqm_status countCalls(xmlDocPtr, xmlNodePtr element, XmlConfigSession*, char*, size_t) {
  if (element->type == XML_ELEMENT_NODE) ++gCalls;
  return ZOXQM_OK;
}

// What one reading gave: the reader's status, its error text (empty if it wrote none) and the
// number of elements it handed to countCalls.
struct Applied {
  zoxqm_status status;
  std::string error;
  int blocks;
};

// Runs one document through the reader as a dry run with the counting callback. The length is
// passed explicitly, which lets a case hold a NUL byte in the middle of its text.
Applied apply(const std::string& text) {
  xmlConfigLibraryInit();
  gCalls = 0;
  XmlConfigSession session;
  session.dryRun = true;
  char err[512] = {};
  const zoxqm_status s =
      xmlConfigApply(text.data(), text.size(), countCalls, &session, err, sizeof err);
  return Applied{s, err, gCalls};
}

// How one xmllint run ended; messages is what it wrote to its error stream.
struct Lint {
  int exitCode;
  std::string messages;
};

// validate: against the DTD file; else well-formedness alone (with
// `huge`, without the library's depth limit).
Lint xmllint(const qmtest::SharedTestDir& dir, const std::string& text, bool validate,
             bool huge = false) {
  // The name is the same for each call, so a run overwrites the document before it. The test of
  // awkward values relies on the file staying behind: it runs an XPath query on it after this
  // function returns.
  const std::string file = dir / "doc.xml";
  // The stream is a temporary, destroyed at the end of this statement, so the text is flushed and
  // closed before xmllint opens the file. Binary mode keeps the bytes as the reader got them.
  std::ofstream(file, std::ios::binary) << text;
  std::vector<std::string> argv = {"xmllint", "--nonet", "--noout"};
  if (validate) argv.insert(argv.end(), {"--dtdvalid", XML_CONFIG_DTD});
  if (huge) argv.push_back("--huge");
  argv.push_back(file);
  const qmtest::ProgramResult r = qmtest::runProgram(argv, 60);
  // A run that did not exit normally, for instance one ended by a signal, becomes -1. That equals
  // neither 0 nor 3, the codes the tests expect, so it shows up as a failure.
  return Lint{WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1, r.err};
}

// Gives each document to two validators that work separately, xmllint with the DTD file and the
// reader with its own type, and holds both to the same expected answer. If the file and the
// reader's type drift apart, a case here fails for one side only.
TEST(XmlDocumentType, XmllintAndTheReaderAgreeOnEveryDocument) {
  qmtest::SharedTestDir dir;
  const std::string sec = "<security-parameters/>";
  const std::string qmrd = "<qmrd-parameters/>";
  const std::string sd = "<secure-daemon-parameters/>";
  const std::string admin = "<administrator username=\"a\" password=\"\"/>";
  const std::string cert = "<certificate index=\"1\"><PEM-data>x</PEM-data></certificate>";
  const std::string cache = "<qmcache-parameters in-state=\"idle\" out-state=\"running\">";
  const std::string qma = "<qma-parameters in-state=\"idle\" out-state=\"running\">";
  struct Case {
    const char* what;
    std::string configuration;
    bool valid;
  };
  // Accepted documents stand beside refused neighbours that differ in one point. Router, logging,
  // router passes, while logging, router, logging does not; certificates may surround the
  // administrators, but administrators may not surround a certificate; the security block passes
  // with the secure-daemon block alone, but not by itself.
  const Case cases[] = {
      {"routing template", sec + qmrd, true},
      {"routing, security last", qmrd + sec, true},
      {"secure template", sec + qmrd + sd, true},
      {"secure, store block first", sec + sd + qmrd, true},
      {"secure, security last", qmrd + sd + sec, true},
      {"secure daemon alone", sd + sec, true},
      {"cache block",
       sec + cache + "<last-value-cache mode=\"merge\" subject=\"a.b\"/>" +
           "<connection-parameters/><fault-tolerance/></qmcache-parameters>",
       true},
      {"qma block",
       qma + "<import subject=\"a\"/><HTTP-tunnel/><export subject=\"b\"/>" +
           "<connection-parameters/></qma-parameters>" + sec,
       true},
      {"routers around logging",
       sec + "<qmrd-parameters><router name=\"r1\"/><logging connections=\"yes\"/>"
             "<router name=\"r2\"/></qmrd-parameters>",
       true},
      {"border router then logging",
       sec + "<qmrd-parameters><border-router name=\"b\"/><logging/></qmrd-parameters>", true},
      {"certificates around administrators",
       "<security-parameters>" + cert + admin + admin + cert + "</security-parameters>" + qmrd,
       true},
      {"certificate uses around PEM-data",
       "<security-parameters><certificate index=\"2\"><use for=\"HTTPS\"/><PEM-data>x</PEM-data>"
       "<use for=\"DAEMON_TO_CLIENTS\"/></certificate></security-parameters>" +
           qmrd,
       true},
      {"two qmrd-parameters", sec + qmrd + qmrd + sd, false},
      {"logging twice",
       sec + "<qmrd-parameters><logging/><router name=\"r\"/><logging/></qmrd-parameters>", false},
      {"router after border-router",
       sec + "<qmrd-parameters><border-router name=\"b\"/><router name=\"r\"/></qmrd-parameters>",
       false},
      {"administrator after certificate after administrator",
       "<security-parameters>" + admin + cert + admin + "</security-parameters>" + qmrd, false},
      {"two PEM-data",
       "<security-parameters><certificate index=\"1\"><PEM-data>x</PEM-data><PEM-data>y</PEM-data>"
       "</certificate></security-parameters>" +
           qmrd,
       false},
      {"administrator without username",
       "<security-parameters><administrator password=\"x\"/></security-parameters>" + qmrd, false},
      {"no parameters block", sec, false},
      {"unknown use",
       "<security-parameters><certificate index=\"1\"><use for=\"SMTP\"/>"
       "</certificate></security-parameters>" +
           qmrd,
       false},
  };
  for (const Case& c : cases) {
    const std::string text = doc(c.configuration);
    const Lint lint = xmllint(dir, text, true);
    // xmllint exits with 3 for a validation error and with other codes for, say, a syntax error.
    // An invalid case must therefore be well-formed and fail on the document type alone.
    EXPECT_EQ(lint.exitCode, c.valid ? 0 : 3) << c.what << "\n" << lint.messages;
    // The stem matches both "determinist" and "deterministic" in the library's messages. An
    // ambiguous content model could otherwise go unnoticed as long as the verdicts happen to be
    // right.
    EXPECT_EQ(lint.messages.find("determinist"), std::string::npos) << c.what;
    const Applied a = apply(text);
    EXPECT_EQ(a.status, c.valid ? ZOXQM_OK : ZOXQM_INVALID_ARG) << c.what << ": " << a.error;
    EXPECT_EQ(a.error.find("determinist"), std::string::npos) << c.what;
    if (!c.valid) {
      // Zero even where a good block precedes the fault, as in "two qmrd-parameters", which opens
      // with a correct security block. Validation has to cover the whole document before the first
      // callback, or a refused document would be half applied.
      EXPECT_EQ(a.blocks, 0) << c.what;
    }
  }
}

TEST(XmlReader, TheLastValidityMessageIsKept) {
  // Two violations: an administrator without username, then a use with a
  // value the type does not know.
  const Applied a =
      apply(doc("<security-parameters><administrator password=\"x\"/><certificate index=\"1\">"
                "<use for=\"SMTP\"/></certificate></security-parameters><qmrd-parameters/>"));
  EXPECT_EQ(a.status, ZOXQM_INVALID_ARG);
  EXPECT_NE(a.error.find("SMTP"), std::string::npos) << a.error;
  // The username violation comes first in the document, so its absence shows that a later message
  // replaces the earlier one instead of being appended to it.
  EXPECT_EQ(a.error.find("username"), std::string::npos) << a.error;
}

// The root alone gets as far as the reader's own check for content: the error is the reader's
// exact sentence, not a parser or validity message.
TEST(XmlReader, EmptyConfigurationIsNothingToConfigure) {
  const Applied a = apply(std::string(kHead) + "<velmoranza/>");
  EXPECT_EQ(a.status, ZOXQM_INVALID_ARG);
  EXPECT_EQ(a.error, "Nothing to configure.");
  EXPECT_EQ(a.blocks, 0);
}

// Each text goes to the reader and, where the table says so, to xmllint as well, which shows that
// the refusal is the reader's decision and not simply a syntax error. The listener lives through
// the whole test and is counted after the table and again after the last document.
TEST(XmlReader, HostileAndBrokenDocumentsAreRefusedWithNothingFetched) {
  qmtest::SharedTestDir dir;
  CountingListener listener;
  const std::string url = listener.url();
  const std::string body =
      "<velmoranza><configuration><security-parameters/><qmrd-parameters/></configuration>"
      "</velmoranza>";
  // The table keeps pointers from subset.c_str(), so this string must outlive it and stay
  // unchanged.
  const std::string subset = "Internal document type declarations are not accepted.";
  // Nested entities: l0 is the 2 characters "ha", and each of l1 to l9 refers ten times to the one
  // before. Expanding l9 would give 2 * 10^9 characters from a document of under 1 KiB.
  std::string laughs = "<?xml version=\"1.0\"?>\n<!DOCTYPE velmoranza [\n<!ENTITY l0 \"ha\">\n";
  for (int i = 1; i < 10; ++i) {
    const std::string p = "&l" + std::to_string(i - 1) + ";";
    laughs +=
        "<!ENTITY l" + std::to_string(i) + " \"" + p + p + p + p + p + p + p + p + p + p + "\">\n";
  }
  laughs +=
      "]>\n<velmoranza url=\"&l9;\"><configuration><security-parameters/>"
      "<qmrd-parameters/></configuration></velmoranza>";
  // 300 levels are more than the 256 that libxml2 allows by default, so plain xmllint would refuse
  // this text too. The case is marked 2 to have it checked with --huge, where it is well-formed.
  std::string deep = "<?xml version=\"1.0\"?>\n<velmoranza>";
  for (int i = 0; i < 300; ++i) deep += "<state>";
  for (int i = 0; i < 300; ++i) deep += "</state>";
  deep += "</velmoranza>";
  // One attribute of 1,048,576 characters. The whole text stays below the 2 MiB bound of the loop,
  // so xmllint still confirms that it is well-formed and that the length alone is refused.
  const std::string hugeValue =
      std::string(kHead) + "<velmoranza url=\"" + std::string(1024 * 1024, 'u') +
      "\"><configuration><security-parameters/><qmrd-parameters/></configuration></velmoranza>";
  // The blanks by themselves fill kXmlConfigMaxText, and the markup around them takes the text
  // past it. Inside a comment they are legal, so size is the only thing wrong with the document.
  std::string overCap = std::string(kHead) + "<velmoranza><!--";
  overCap += std::string(kXmlConfigMaxText, ' ');
  overCap += "--></velmoranza>";
  struct Case {
    const char* what;
    std::string text;
    const char* error;  // the start of the reader's text
    int wellFormed;     // xmllint takes it as well-formed: 1, with --huge: 2, unchecked: 0
  };
  // true and false in the last column turn into 1 and 0. The commented DOCTYPE and the '>' inside
  // the quoted "a>b" are there for a scan that stops at the first DOCTYPE or the first '>'. In the
  // invalid UTF-8 case, c3 opens a two-byte character that 28 cannot continue. The NUL case gives
  // its length, 23, because a string built from the literal alone would end at the NUL.
  const Case cases[] = {
      {"external entity to a local file",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE velmoranza [<!ENTITY x SYSTEM "
       "\"file:///etc/passwd\">]>\n<velmoranza>&x;</velmoranza>",
       subset.c_str(), true},
      {"external entity to the listener",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE velmoranza [<!ENTITY x SYSTEM \"" + url +
           "\">]>\n<velmoranza>&x;</velmoranza>",
       subset.c_str(), true},
      {"parameter entity to the listener",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE velmoranza [<!ENTITY % p SYSTEM \"" + url +
           "\"> %p;]>\n" + body,
       subset.c_str(), false},
      // (xmllint itself stops the expansion.)
      {"entity expansion", laughs, subset.c_str(), 0},
      {"internal subset without entities",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE velmoranza [<!ELEMENT velmoranza ANY>]>\n" + body,
       subset.c_str(), true},
      {"internal subset behind a commented DOCTYPE",
       "<?xml version=\"1.0\"?>\n<!-- <!DOCTYPE velmoranza> -->\n<!DOCTYPE velmoranza SYSTEM "
       "\"a>b\" [<!ENTITY x \"y\">]>\n" +
           body,
       subset.c_str(), true},
      {"XInclude of the listener",
       std::string(kHead) +
           "<velmoranza xmlns:xi=\"http://www.w3.org/2001/XInclude\"><configuration>"
           "<security-parameters/><qmrd-parameters><xi:include href=\"" +
           url + "\"/></qmrd-parameters></configuration></velmoranza>",
       "No declaration for attribute href", true},
      {"invalid UTF-8", std::string(kHead) + "<velmoranza url=\"\xc3\x28\"/>",
       "failure decoding XML content: ", false},
      {"another encoding declared", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n" + body,
       "failure decoding XML content: ", true},
      {"NUL byte", std::string(kHead) + std::string("<velmoranza url=\"a\0b\"/>", 23),
       "failure decoding XML content: ", false},
      {"backslash as the last character", std::string(kHead) + "<velmoranza url=\"abc\\",
       "failure decoding XML content: ", false},
      {"unterminated quote", std::string(kHead) + "<velmoranza url=\"abc/>",
       "XML document parse failed.", false},
      {"truncated document", doc("<security-parameters/>").substr(0, 150),
       "XML document parse failed.", false},
      {"300-deep nesting", deep, "XML document parse failed.", 2},
      {"attribute value of 1 MiB", hugeValue, "The value of attribute 'url' is longer", true},
      {"above the size cap", overCap, "failure decoding XML content: ", true},
  };
  for (const Case& c : cases) {
    const Applied a = apply(c.text);
    EXPECT_EQ(a.status, ZOXQM_INVALID_ARG) << c.what;
    // rfind with position 0 can match only at the start, so this is a prefix test: the library's
    // own detail may follow the expected text.
    EXPECT_EQ(a.error.rfind(c.error, 0), 0u) << c.what << ": " << a.error;
    EXPECT_EQ(a.blocks, 0) << c.what;
    // Texts of 2 MiB or more are not given to xmllint; the reader's refusal is still checked for
    // them.
    if (c.wellFormed != 0 && c.text.size() < 2 * 1024 * 1024) {
      EXPECT_EQ(xmllint(dir, c.text, false, c.wellFormed == 2).exitCode, 0) << c.what;
    }
  }
  // Counted once for the whole table, so a failure does not tell which document caused the
  // connection.
  EXPECT_EQ(listener.connections(), 0);

  // A DOCTYPE naming the listener is read like the writer's own: checked
  // against the compiled-in type, nothing fetched.
  const Applied named =
      apply("<?xml version=\"1.0\"?>\n<!DOCTYPE velmoranza SYSTEM \"" + url + "\">\n" + body);
  EXPECT_EQ(named.status, ZOXQM_OK) << named.error;
  // The two are the security-parameters and qmrd-parameters elements; the configuration element
  // around them is not handed over as a block.
  EXPECT_EQ(named.blocks, 2);
  EXPECT_EQ(listener.connections(), 0);
}

// The framework alone: the templates, the url, and a block registered by
// its element name that writes into its element and is handed that
// element when a document is read (as the routers' block will be).
int gRouterApplied = 0;
// The new node belongs to the element's tree from the start, so nothing is freed here when setting
// the attribute fails.
zoxqm_status writeRouters(xmlNodePtr element, XmlConfigSession*, char*, size_t) {
  xmlNodePtr r = xmlNewChild(element, nullptr, BAD_CAST "router", nullptr);
  return r != nullptr && xmlSetProp(r, BAD_CAST "name", BAD_CAST "r1") != nullptr ? ZOXQM_OK
                                                                                  : ZOXQM_NO_MEMORY;
}
// The count goes up before the check, so a call that ends in an error is counted as well.
// xmlFirstElementChild steps over the white space that the indented document has in front of the
// router element.
zoxqm_status applyRouters(xmlNodePtr element, XmlConfigSession*, char* err, size_t size) {
  ++gRouterApplied;
  if (xmlConfigAttr(xmlFirstElementChild(element), "name").text != "r1") {
    snprintf(err, size, "no router r1");
    return ZOXQM_INVALID_ARG;
  }
  return ZOXQM_OK;
}

// Builds the document and returns it as a string, after checking that the reported length includes
// the closing NUL: a text of 200 characters must report 201. The check would also fail on a NUL
// inside the text, since the copy stops there. The buffer comes from libxml's allocator and goes
// back through xmlFree.
std::string built(const std::string& url, XmlConfigSession* session) {
  char* text = nullptr;
  int length = 0;
  char err[512] = {};
  EXPECT_EQ(xmlConfigBuild(&text, &length, url, session, err, sizeof err), ZOXQM_OK) << err;
  const std::string out = text != nullptr ? text : "";
  EXPECT_EQ(static_cast<size_t>(length), out.size() + 1);
  xmlFree(text);
  return out;
}

// Covers the writer in three stages: bare templates, the url attribute, and a block that fills its
// element. The last document is then read twice, with the block registered and without it.
TEST(XmlWriter, TemplatesUrlAndARegisteredBlock) {
  qmtest::SharedTestDir dir;
  xmlConfigLibraryInit();
  // Template and blocks are state of the process, not of the session. Blocks left by another test
  // would fill the elements that are expected to be empty here.
  xmlConfigClearBlocks();
  XmlConfigSession session;
  xmlConfigSetTemplate(XmlConfigTemplate::kRouting);
  std::string doc = built("", &session);
  EXPECT_NE(doc.find("<velmoranza>\n  <configuration>\n    <security-parameters/>\n"
                     "    <qmrd-parameters/>\n  </configuration>\n</velmoranza>\n"),
            std::string::npos)
      << doc;
  EXPECT_EQ(xmllint(dir, doc, true).exitCode, 0) << doc;
  xmlConfigSetTemplate(XmlConfigTemplate::kSecureDaemon);
  doc = built("https://localhost:7443/", &session);
  EXPECT_NE(doc.find("<velmoranza url=\"https://localhost:7443/\">"), std::string::npos) << doc;
  EXPECT_NE(doc.find("<secure-daemon-parameters/>"), std::string::npos) << doc;
  EXPECT_EQ(xmllint(dir, doc, true).exitCode, 0) << doc;

  // Static because the registry is given its address; the object has to exist for as long as it
  // stays registered.
  static const XmlConfigBlock routers = {"qmrd-parameters", writeRouters, applyRouters};
  xmlConfigRegisterBlock(&routers);
  doc = built("", &session);
  EXPECT_NE(doc.find("<qmrd-parameters>\n      <router name=\"r1\"/>\n    </qmrd-parameters>"),
            std::string::npos)
      << doc;
  EXPECT_EQ(xmllint(dir, doc, true).exitCode, 0) << doc;
  char err[512] = {};
  gRouterApplied = 0;
  EXPECT_EQ(
      xmlConfigApply(doc.data(), doc.size(), xmlConfigHandleElement, &session, err, sizeof err),
      ZOXQM_OK)
      << err;
  EXPECT_EQ(gRouterApplied, 1);
  // With the registry empty the same document is still accepted, but its blocks reach no handler,
  // so the count stays at zero.
  xmlConfigClearBlocks();
  gRouterApplied = 0;
  EXPECT_EQ(
      xmlConfigApply(doc.data(), doc.size(), xmlConfigHandleElement, &session, err, sizeof err),
      ZOXQM_OK);
  EXPECT_EQ(gRouterApplied, 0);
}

// Values holding what XML escapes, written by a block into the display
// form: xmllint takes the page's document as valid and reads each value
// as it was written, and the reader hands the block the same value.
std::string gAwkward;
std::string gAwkwardRead;
// When the router could not be made, r is null and is passed on as n, so the single test of n
// covers both allocations.
zoxqm_status writeAwkward(xmlNodePtr element, XmlConfigSession*, char*, size_t) {
  xmlNodePtr r = xmlNewChild(element, nullptr, BAD_CAST "router", nullptr);
  xmlNodePtr n = r != nullptr ? xmlNewChild(r, nullptr, BAD_CAST "local-network", nullptr) : r;
  return n != nullptr && xmlSetProp(r, BAD_CAST "name", BAD_CAST "r1") != nullptr &&
                 xmlSetProp(n, BAD_CAST "name", BAD_CAST gAwkward.c_str()) != nullptr
             ? ZOXQM_OK
             : ZOXQM_NO_MEMORY;
}
// Goes down two levels, from the block's element to router and on to local-network, matching the
// nesting that writeAwkward builds.
zoxqm_status readAwkward(xmlNodePtr element, XmlConfigSession*, char*, size_t) {
  gAwkwardRead = xmlConfigAttr(xmlFirstElementChild(xmlFirstElementChild(element)), "name").text;
  return ZOXQM_OK;
}

TEST(XmlWriter, ValuesWithMarkupCharactersGiveAValidDocumentThatReadsBack) {
  qmtest::SharedTestDir dir;
  xmlConfigLibraryInit();
  xmlConfigClearBlocks();
  xmlConfigSetTemplate(XmlConfigTemplate::kRouting);
  static const XmlConfigBlock block = {"qmrd-parameters", writeAwkward, readAwkward};
  xmlConfigRegisterBlock(&block);
  XmlConfigSession session;
  // The 95 printable ASCII characters from the blank to the tilde in one value, so no character
  // among them can be missed by the hand-picked list.
  std::string printable;
  for (char c = ' '; c <= '~'; ++c) printable += c;
  // "&amp;" and "&#38;" must come back as those five characters, not as "&", which fails if the
  // writer takes them for ready-made escapes. The tab and the line break need character
  // references, since a parser turns raw ones in an attribute into blanks. The values ending in a
  // backslash check that it does not swallow the closing quote.
  const std::string values[] = {
      "a&b",  "x<y",  "&amp;",   "&#38;", "&lt&gt;",          "q\"uote",    "c:\\d\\", "\\\"",
      "\\\\", "it's", "t\tab\n", "]]>",   "<b>Q&A \"x\"</b>", "Zo\xc3\xab", printable};
  for (const std::string& v : values) {
    SCOPED_TRACE(v);
    gAwkward = v;
    const std::string doc = built("", &session);
    const Lint lint = xmllint(dir, doc, true);
    EXPECT_EQ(lint.exitCode, 0) << lint.messages << doc;
    const qmtest::ProgramResult read = qmtest::runProgram(
        {"xmllint", "--nonet", "--xpath", "string(//local-network/@name)", dir / "doc.xml"}, 60);
    // xmllint ends what it prints with a line break.
    EXPECT_EQ(read.out, v + "\n") << doc;
    // Emptied first, so that a value left from the previous round cannot stand in for a handler
    // that was not called.
    gAwkwardRead.clear();
    char err[512] = {};
    EXPECT_EQ(
        xmlConfigApply(doc.data(), doc.size(), xmlConfigHandleElement, &session, err, sizeof err),
        ZOXQM_OK)
        << err;
    EXPECT_EQ(gAwkwardRead, v) << doc;
  }
  // Leaves the registry empty for whichever test runs next in this process.
  xmlConfigClearBlocks();
}

}  // namespace
