// ctest-labels: integration
// ctest-timeout: 600
// The routers block of qmrd's configuration document under -idle, over
// HTTPS with curl: what the writer writes (checked with xmllint), a
// document posted as written that changes nothing (no configuration log
// line, not a byte of the store), and a table of edits, each with the
// operations it ran, as the configuration log records them.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "child_process.hpp"
#include "qmd_fixture.hpp"
#include "xml_config_page.hpp"

namespace {

using qmtest::XmlPage;

// Works on its own copy, so a caller's document stays as it was and can serve the next edit. Only
// the first match is replaced, so `what` must be text whose first occurrence is the one meant. A
// missing `what` fails the test without stopping it, and the text comes back unchanged.
std::string replaced(std::string text, const std::string& what, const std::string& with) {
  const size_t at = text.find(what);
  EXPECT_NE(at, std::string::npos) << what << "\n" << text;
  if (at != std::string::npos) text.replace(at, what.size(), with);
  return text;
}

// The lines of a configuration log text, without their time and program.
std::vector<std::string> changes(const std::string& log) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    // A last line without a newline ends at the end of the text and still counts.
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(at, end - at);
    const size_t program = line.find("qmrd");
    // Lines that don't hold the program's name are skipped, so they never count as operations.
    if (program != std::string::npos) {
      // Steps over the four letters of "qmrd" and the colons and spaces behind them: "T qmrd:
      // [ra]: Defined." gives "[ra]: Defined.". A line with nothing after the name is left out.
      const size_t from = line.find_first_not_of(": ", program + 4);
      if (from != std::string::npos) out.push_back(line.substr(from));
    }
    // After a last line without a newline this is size + 1, which ends the loop just as well.
    at = end + 1;
  }
  return out;
}

// The document without the layout between its elements.
std::string compact(const std::string& doc) {
  // Drops each newline and the run of spaces after it, and keeps spaces inside a line, since those
  // separate attributes. A newline, two spaces and "<b x="1"/>" after "<a>" become "<a><b
  // x="1"/>". The inner loop stops on the last space, which the outer loop's step then passes.
  std::string out;
  for (size_t at = 0; at < doc.size(); ++at) {
    if (doc[at] == '\n') {
      while (at + 1 < doc.size() && doc[at + 1] == ' ') ++at;
      continue;
    }
    out += doc[at];
  }
  return out;
}

// The page's text as a browser shows it: entities decoded, the bold
// marks of the error page's names dropped.
bool says(const XmlPage& page, const std::string& text) {
  // Decoding comes first, so a mark that the page carries as entities is dropped as well. Text
  // expected by callers must therefore be written without entities and without bold marks.
  std::string shown = qmtest::htmlUnescape(page.body);
  for (const char* mark : {"<b>", "</b>"})
    for (size_t at; (at = shown.find(mark)) != std::string::npos;) shown.erase(at, strlen(mark));
  return shown.find(text) != std::string::npos;
}

// Makes a self-signed certificate with openssl and returns its PEM text. The key stays beside it
// as name.key, unencrypted because of -nodes, so a test can read it and paste it into a document.
// Two calls with the same name in one directory would write the same files.
std::string certificate(const qmtest::SharedTestDir& dir, const std::string& name) {
  const qmtest::ProgramResult r = qmtest::runProgram(
      {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir / (name + ".key"),
       "-out", dir / (name + ".pem"), "-subj", "/CN=" + name, "-days", "2"},
      120);
  EXPECT_TRUE(r.exitedWith(0)) << r.err;
  return qmtest::readWholeFile(dir / (name + ".pem"));
}

// Runs one daemon per test, with its store and configuration log in the daemon's own directory.
// Tests read the configuration with current() and change it with post(), which tells what a change
// did by the lines the log gained. State builds up within a test, so the order of the posts
// matters.
class QmrdRoutersXml : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)chmod(daemon_.dir().path.c_str(), 0777);
    // The arguments have to be in place before start(). Port 0 lets the system pick a free port,
    // so the real one can only be asked for once the daemon runs.
    daemon_.addArgs(
        {"-store", store(), "-idle", "-https", "127.0.0.1:0", "-log-config", configLog()});
    ASSERT_TRUE(daemon_.start()) << daemon_.log();
    port_ = qmtest::httpsPortOf(daemon_);
    ASSERT_GT(port_, 0) << daemon_.log();
  }
  std::string store() const { return daemon_.dir() / "store"; }
  std::string configLog() const { return daemon_.dir() / "config.log"; }

  // Each fetch is a check too: the document must be valid against the DTD and hold no private key,
  // whatever was posted before. The checks don't stop the test, so the document is returned even
  // when one fails.
  std::string current() {
    const XmlPage page = qmtest::httpsFetch(port_, "/xml_config");
    EXPECT_EQ(page.status(), "HTTP/1.0 200 OK") << page.body;
    const std::string doc = qmtest::documentOf(page);
    std::string messages;
    EXPECT_EQ(qmtest::xmllintValidate(doc, XML_CONFIG_DTD, &messages), 0) << messages << doc;
    EXPECT_EQ(doc.find("PRIVATE KEY"), std::string::npos);
    return doc;
  }
  // Posts the document: the page, and the configuration log's new lines.
  std::vector<std::string> post(const std::string& doc, XmlPage* page = nullptr) {
    // The log's size before the post marks where the new lines begin. This relies on the log only
    // growing, and on the daemon having written its lines by the time the post returns, as the
    // file is read right after.
    const size_t from = qmtest::readWholeFile(configLog()).size();
    const XmlPage p = qmtest::postDocument(port_, doc);
    // The page is handed out only on request; callers that pass none judge the post by its log
    // lines alone.
    if (page != nullptr) *page = p;
    return changes(qmtest::readWholeFile(configLog()).substr(from));
  }

  qmtest::QmdDaemon daemon_{qmtest::QmdDaemon::Settings{{}, {}, true, false}, QMD_PROGRAM};
  int port_ = -1;
};

// Ends each line with a newline. An empty result thus means that no operation ran, and comparing
// with "" prints the unexpected lines when the check fails. The newline also lets a check pin the
// end of a message.
std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  return all;
}

// The steps build on each other: the first post defines the routers, the document then written is
// the base of the edits, and the last steps depend on the logging flag and the routers those edits
// leave behind.
TEST_F(QmrdRoutersXml, WriterReaderAndTheEditsTheyCompare) {
  // No router and no logging flag: an empty block.
  const std::string empty = current();
  // Fatal, because this empty element is the text that the block replaces below.
  ASSERT_NE(empty.find("<qmrd-parameters/>"), std::string::npos) << empty;

  // Not part of the block: rb's certificate is kept to take the place of rc's in the edit of the
  // expected certificate.
  const std::string pemB = certificate(daemon_.dir(), "rb");
  const std::string pemC = certificate(daemon_.dir(), "rc");
  // rc's certificate comes with its key pasted before it: the key is
  // neither stored nor written.
  const std::string keyC = qmtest::readWholeFile(daemon_.dir() / "rc.key");
  // Makes sure a key really goes into the block; without it, the later checks that no key is
  // stored or written would prove nothing.
  ASSERT_NE(keyC.find("PRIVATE KEY"), std::string::npos);
  // Leaves attributes out on purpose of the checks below: rc has no cost and east.news no weight,
  // and they come back as cost 1 and weight 10. rc also stands after the local network here,
  // though it is written before it.
  const std::string block =
      "<qmrd-parameters>\n"
      "<router name=\"ra\">\n"
      "<neighbor type=\"ACCEPT-ANY\" local-port=\"7006\" cost=\"3\" compressed=\"yes\"/>\n"
      "<neighbor type=\"ACTIVE\" local-port=\"7002\" neighbor-name=\"rb\" "
      "remote-host=\"127.0.0.1\" remote-port=\"7001\" cost=\"5\" compressed=\"yes\"/>\n"
      "<local-network name=\"east\" service=\"7522\" cost=\"3\">"
      "<import subject=\"east.prices.>\" weight=\"7\"/><import subject=\"east.news\"/>"
      "<export subject=\"east.prices.>\"/></local-network>\n"
      "<neighbor type=\"PASSIVE\" local-port=\"7004\" neighbor-name=\"rc\" encrypted=\"yes\">"
      "<certificate><PEM-data>\n" +
      keyC + pemC +
      "</PEM-data></certificate></neighbor>\n"
      "<neighbor type=\"SEEK-ANY\" remote-host=\"10.0.0.7\" remote-port=\"7005\" cost=\"2\"/>\n"
      "</router>\n"
      "<router name=\"rz\"/>\n"
      "</qmrd-parameters>";
  XmlPage page;
  std::vector<std::string> ran = post(replaced(empty, "<qmrd-parameters/>", block), &page);
  ASSERT_EQ(page.status(), "HTTP/1.0 200 OK") << page.body;
  for (const char* line :
       {"[ra]: Defined.", "[rz]: Defined.",
        "Any neighbor is allowed to connect to local port 7006.", "Neighbor rb defined.",
        "Neighbor rc defined.", "Neighbor Any-name at 10.0.0.7 defined.",
        "Local network east defined.", "Import subject [east.news] with weight 10"})
    EXPECT_NE(joined(ran).find(line), std::string::npos) << line << "\n" << joined(ran);

  // What the writer makes of it: neighbours and the local network in slot
  // order, a port-less neighbour as PASSIVE, accept-any without a name, no
  // backlog limit as "0", no logging element while the flags are clear.
  const std::string doc = current();
  for (const char* part :
       {"<router name=\"ra\" maximum-backlog=\"0\">",
        "<neighbor type=\"ACCEPT-ANY\" local-port=\"7006\" cost=\"3\" compressed=\"yes\"/>",
        "<neighbor type=\"ACTIVE\" local-port=\"7002\" neighbor-name=\"rb\" "
        "remote-host=\"127.0.0.1\" remote-port=\"7001\" cost=\"5\" compressed=\"yes\" "
        "encrypted=\"no\"/>",
        "<neighbor type=\"PASSIVE\" local-port=\"7004\" neighbor-name=\"rc\" cost=\"1\" "
        "compressed=\"no\" encrypted=\"yes\">",
        "<neighbor type=\"SEEK-ANY\" remote-host=\"10.0.0.7\" remote-port=\"7005\" "
        "cost=\"2\" compressed=\"no\" encrypted=\"no\"/>",
        "<import subject=\"east.prices.>\" weight=\"7\"/>",
        "<import subject=\"east.news\" weight=\"10\"/>",
        "<router name=\"rz\" maximum-backlog=\"0\"/>"})
    EXPECT_NE(doc.find(part), std::string::npos) << part << "\n" << doc;
  // Both positions are the first matches in the document. rc was posted after the local network,
  // so these two checks would fail if the writer merely kept the posted order.
  EXPECT_LT(doc.find("neighbor-name=\"rc\""), doc.find("type=\"SEEK-ANY\""));
  EXPECT_LT(doc.find("type=\"SEEK-ANY\""), doc.find("<local-network name=\"east\""));
  EXPECT_EQ(doc.find("<logging"), std::string::npos);
  EXPECT_EQ(qmtest::readWholeFile(store()).find("BEGIN PRIVATE KEY"), std::string::npos);

  // As written: no operation, not a byte of the store.
  const std::string stored = qmtest::readWholeFile(store());
  // The store is compared as a whole, which also catches a rewrite that leaves no line in the
  // configuration log.
  ran = post(doc, &page);
  EXPECT_EQ(page.status(), "HTTP/1.0 200 OK");
  EXPECT_EQ(joined(ran), "");
  EXPECT_EQ(qmtest::readWholeFile(store()), stored);

  // The edits, each of the document as written: the operations they ran.
  const std::string rb =
      "<neighbor type=\"ACTIVE\" local-port=\"7002\" neighbor-name=\"rb\" "
      "remote-host=\"127.0.0.1\" remote-port=\"7001\"";
  // rc's certificate (the security block holds the daemon's own).
  const size_t pemAt = doc.find("-----BEGIN CERTIFICATE-----", doc.find("neighbor-name=\"rc\""));
  // 25 is the length of the END line, so the cut takes in the whole of it but not the newline
  // after it.
  const size_t pemEnd = doc.find("-----END CERTIFICATE-----", pemAt) + 25;
  const std::string writtenPem = doc.substr(pemAt, pemEnd - pemAt);
  // One edit of the document: `from` must occur in it, and its first occurrence becomes `to`.
  // `lines` must list every operation, since the count is compared too, but each entry need only
  // be a part of its log line. A changed neighbour, import or accept-any shows as two operations,
  // the removal and then the new definition.
  struct Edit {
    const char* what;
    std::string from, to;
    std::vector<std::string> lines;  // the log's lines, in order
  } edits[] = {
      {"one import weight",
       "<import subject=\"east.prices.>\" weight=\"7\"/>",
       "<import subject=\"east.prices.>\" weight=\"9\"/>",
       {"Stop importing subject [east.prices.>] for local network east.",
        "Import subject [east.prices.>] with weight 9 for local network east."}},
      {"a remote host",
       rb,
       replaced(rb, "127.0.0.1", "127.0.0.2"),
       {"Neighbor rb removed.", "Neighbor rb defined."}},
      {"a remote port",
       rb,
       replaced(rb, "7001", "7011"),
       {"Neighbor rb removed.", "Neighbor rb defined."}},
      {"a local host",
       rb,
       rb + " local-host=\"127.0.0.1\"",
       {"Neighbor rb removed.", "Neighbor rb defined."}},
      {"the expected certificate",
       writtenPem,
       pemB,
       {"Neighbor rc removed.", "Neighbor rc defined."}},
      {"accept-any's cost",
       "local-port=\"7006\" cost=\"3\"",
       "local-port=\"7006\" cost=\"4\"",
       {"Only defined neighbors are allowed to connect.",
        "Any neighbor is allowed to connect to local port 7006. Link cost: 4."}},
      {"a seek-any port",
       "remote-port=\"7005\"",
       "remote-port=\"7015\"",
       {"Neighbor Any-name at 10.0.0.7 removed.", "Neighbor Any-name at 10.0.0.7 defined."}},
      {"a missing router", "<router name=\"rz\" maximum-backlog=\"0\"/>", "", {"[rz]: Removed."}},
      {"a new router",
       "<router name=\"rz\" maximum-backlog=\"0\"/>",
       "<router name=\"rz\" maximum-backlog=\"0\"/><router name=\"rn\" maximum-backlog=\"64\"/>",
       {"[rn]: Defined.", "[rn]: Per-neighbor backlog that causes disconnect is 64 Kbytes."}},
      {"logging",
       "<qmrd-parameters>",
       "<qmrd-parameters><logging connections=\"yes\"/>",
       {"Logging: [Connections - On], [Subject Interest - Off], [Subject Data - Off]."}},
  };
  for (const Edit& e : edits) {
    SCOPED_TRACE(e.what);
    // Taken before the edit and posted after it, so that a router removed or added by one row is
    // back in place for the next, whose expected lines count only its own change.
    const std::string before = current();
    // Each edit starts from the document as it was first written.
    ran = post(replaced(doc, e.from, e.to), &page);
    EXPECT_FALSE(says(page, "Configuration Error")) << page.body;
    // Fatal, as the loop below uses the same index for both lists.
    ASSERT_EQ(ran.size(), e.lines.size()) << joined(ran);
    for (size_t i = 0; i < ran.size(); ++i)
      EXPECT_NE(ran[i].find(e.lines[i]), std::string::npos) << ran[i] << " / " << e.lines[i];
    // And back as it was.
    (void)post(before);
  }
  // Without a logging element the flags stay as they are: the logging row
  // above left connections on, and the document as first written (without
  // the element) changes nothing.
  EXPECT_EQ(joined(post(doc)), "");
  EXPECT_NE(current().find("<logging connections=\"yes\"/>"), std::string::npos);
  // A local network joined through the outside daemon (the form's choice)
  // comes back from its document as an ordinary one.
  page = qmtest::httpsFetch(port_, "/add_local_network?ra",
                            {"-d", "network_name=west&service=7523&ha=yes"});
  // The answer leads on to the router's list of local networks, which shows that the form was
  // accepted.
  EXPECT_TRUE(says(page, "URL=/local_networks?ra")) << page.body;
  // The document has no attribute for the form's choice: the network is written with its name,
  // service and cost only.
  const std::string withWest = current();
  EXPECT_NE(withWest.find("<local-network name=\"west\" service=\"7523\" cost=\"1\"/>"),
            std::string::npos)
      << withWest;
  ran = post(withWest);
  // Posting the text just read is still a change here, because it describes an ordinary network
  // while the daemon holds one joined the other way. Hence one removal and one definition; once
  // those ran, the same text changes nothing.
  ASSERT_EQ(ran.size(), 2u) << joined(ran);
  EXPECT_NE(ran[0].find("Local network west removed."), std::string::npos);
  EXPECT_NE(ran[1].find("Local network west defined."), std::string::npos);
  EXPECT_EQ(joined(post(withWest)), "");
}

TEST_F(QmrdRoutersXml, RefusedDocumentsSayWhy) {
  const std::string empty = current();
  // Puts the routers into the document as read at the start, so each case differs from it in the
  // routers block alone.
  auto with = [&](const std::string& routers) {
    return replaced(empty, "<qmrd-parameters/>",
                    "<qmrd-parameters>" + routers + "</qmrd-parameters>");
  };
  // Each row pairs a block with the message its page must show. A port out of range is reported
  // like a missing one: local port 0 and remote port 70000, above 65535, give the same texts as no
  // port. The encrypted ACCEPT-ANY without a port gets the port message, so the port is checked
  // before the encryption.
  const struct {
    std::string routers, text;
  } cases[] = {
      {"<router name=\"ra\"/><router name=\"ra\"/>", "Router name 'ra' is not unique."},
      {"<router name=\"ra\"><neighbor type=\"PASSIVE\" neighbor-name=\"rb\"/></router>",
       "Local port number needed to configure a 'PASSIVE' neighbor interface."},
      {"<router name=\"ra\"><neighbor type=\"PASSIVE\" neighbor-name=\"rb\" "
       "local-port=\"0\"/></router>",
       "Local port number needed to configure a 'PASSIVE' neighbor interface."},
      {"<router name=\"ra\"><neighbor type=\"ACTIVE\" neighbor-name=\"rb\" local-port=\"7002\" "
       "remote-host=\"h\" remote-port=\"70000\"/></router>",
       "A remote port is needed to configure a 'ACTIVE' neighbor interface."},
      {"<router name=\"ra\"><neighbor type=\"SEEK-ANY\" remote-host=\"h\"/></router>",
       "A remote port is needed to configure a 'SEEK-ANY' neighbor interface."},
      {"<router name=\"ra\"><neighbor type=\"SEEK-ANY\" remote-port=\"7\"/></router>",
       "A remote host is needed to configure a 'SEEK-ANY' neighbor interface."},
      {"<router name=\"ra\"><neighbor type=\"ACCEPT-ANY\" encrypted=\"yes\"/></router>",
       "Local port number needed to configure a 'ACCEPT-ANY' neighbor interface."},
      {"<router name=\"ra\"><neighbor type=\"ACCEPT-ANY\" local-port=\"7\" "
       "encrypted=\"yes\"/></router>",
       "Invalid configuration: encrypted connection for 'ACCEPT-ANY' neighbor interface."},
      {"<router name=\"ra\"><neighbor type=\"ACTIVE\" local-port=\"7\" remote-host=\"h\" "
       "remote-port=\"7\"/></router>",
       "A neighbor name is required to configure a 'ACTIVE' neighbor interface."},
      {"<router name=\"ra\"><local-network name=\"east\"><import subject=\"a\" "
       "weight=\"0\"/></local-network></router>",
       "Subject import weight must be greater than 0."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.routers);
    XmlPage page;
    (void)post(with(c.routers), &page);
    EXPECT_TRUE(says(page, c.text)) << c.text << "\n" << page.body;
  }
  // A local network repeated: the first wins, the second is logged; a
  // neighbour repeated: the later one wins. A SEEK-ANY without a local
  // port connects from any (0).
  XmlPage page;
  // Unlike the cases above, this document is accepted: repeated names of networks and neighbours
  // within a router are settled, whereas a repeated router name is refused.
  const std::vector<std::string> ran =
      post(with("<router name=\"rq\"><local-network name=\"east\" cost=\"2\"/>"
                "<local-network name=\"east\" cost=\"9\"/>"
                "<neighbor type=\"PASSIVE\" neighbor-name=\"rb\" local-port=\"7002\" cost=\"4\"/>"
                "<neighbor type=\"PASSIVE\" neighbor-name=\"rb\" local-port=\"7003\" cost=\"6\"/>"
                "<neighbor type=\"SEEK-ANY\" remote-host=\"10.0.0.8\" remote-port=\"7\"/>"
                "</router>"),
           &page);
  EXPECT_EQ(page.status(), "HTTP/1.0 200 OK") << page.body;
  // This message is looked for in the daemon's own log, not among the configuration log's lines
  // that post() returns.
  EXPECT_TRUE(daemon_.waitForLog("Ignoring duplicate definition for local network 'east'."));
  const std::string doc = current();
  EXPECT_NE(doc.find("<local-network name=\"east\" cost=\"2\"/>"), std::string::npos) << doc;
  EXPECT_NE(doc.find("local-port=\"7003\" neighbor-name=\"rb\""), std::string::npos) << doc;
  // Together with the check above, this shows that the later rb replaced the earlier one instead
  // of standing beside it.
  EXPECT_EQ(doc.find("local-port=\"7002\""), std::string::npos) << doc;
  EXPECT_NE(doc.find("<neighbor type=\"SEEK-ANY\" remote-host=\"10.0.0.8\" remote-port=\"7\""),
            std::string::npos)
      << doc;
  // The written document has no duplicates left, so posting it back runs nothing.
  EXPECT_EQ(joined(post(doc)), "");
}

// A border router's block: its policies written per (from, to) pair with
// each subject's first-border flag, the document as written changing
// nothing, and an edit of a flag or a policy running just that change.
TEST_F(QmrdRoutersXml, BorderRouterPolicies) {
  const std::string empty = current();
  // The policies join two local networks in one case and a local network and a neighbour in the
  // other. Two subjects leave out first-border, which must come back as "no".
  const std::string block =
      "<qmrd-parameters>\n"
      "<border-router name=\"br\">\n"
      "<neighbor type=\"ACTIVE\" local-port=\"7002\" neighbor-name=\"rb\" "
      "remote-host=\"127.0.0.1\" remote-port=\"7001\"/>\n"
      "<local-network name=\"east\" service=\"7522\"/>\n"
      "<local-network name=\"west\" service=\"7524\"/>\n"
      "<policy from=\"east\" to=\"west\"><subject name=\"east.>\"/>"
      "<subject name=\"_INBOX.>\" first-border=\"yes\"/></policy>\n"
      "<policy from=\"west\" to=\"rb\"><subject name=\"west.>\"/></policy>\n"
      "</border-router>\n"
      "</qmrd-parameters>";
  XmlPage page;
  std::vector<std::string> ran = post(replaced(empty, "<qmrd-parameters/>", block), &page);
  ASSERT_EQ(page.status(), "HTTP/1.0 200 OK") << page.body;
  for (const char* line :
       {"Allow forwarding of data on subject 'east.>' from 'east' to 'west'.",
        "Allow forwarding of data on subject '_INBOX.>' from 'east' to 'west', if it has not "
        "crossed a border yet.",
        "Allow forwarding of data on subject 'west.>' from 'west' to 'rb'."})
    EXPECT_NE(joined(ran).find(line), std::string::npos) << line << "\n" << joined(ran);
  const std::string doc = current();
  const std::string westToRb =
      "<policy from=\"west\" to=\"rb\"><subject name=\"west.>\" first-border=\"no\"/>"
      "</policy>";
  // The subjects are expected in the opposite order to the one posted: _INBOX.> is written before
  // east.>.
  const std::string policies =
      "<policy from=\"east\" to=\"west\"><subject name=\"_INBOX.>\" first-border=\"yes\"/>"
      "<subject name=\"east.>\" first-border=\"no\"/></policy>" +
      westToRb;
  ASSERT_NE(doc.find("<border-router name=\"br\""), std::string::npos) << doc;
  // The expected text is one unbroken line, so the newlines and indentation between the written
  // elements have to go before the search.
  ASSERT_NE(compact(doc).find(policies), std::string::npos) << doc;
  const std::string stored = qmtest::readWholeFile(store());
  EXPECT_EQ(joined(post(doc)), "");
  EXPECT_EQ(qmtest::readWholeFile(store()), stored);
  // A changed flag runs as two operations, withdrawing the subject and allowing it again under the
  // new condition. The other subject of the same policy must stay untouched, which the count of
  // two proves.
  ran = post(replaced(doc, "<subject name=\"east.>\" first-border=\"no\"/>",
                      "<subject name=\"east.>\" first-border=\"yes\"/>"));
  EXPECT_EQ(ran.size(), 2u) << joined(ran);
  // The newline closes the message: it matches only a line that ends right after 'west'.
  EXPECT_NE(joined(ran).find("No longer allow forwarding of data on subject 'east.>' from 'east' "
                             "to 'west'.\n"),
            std::string::npos)
      << joined(ran);
  EXPECT_NE(joined(ran).find("Allow forwarding of data on subject 'east.>' from 'east' to "
                             "'west', if it has not crossed a border yet."),
            std::string::npos)
      << joined(ran);
  // Read afresh, because the daemon now holds the changed flag. Cutting the policy from the older
  // document would turn the flag back as well and run more than the one operation expected below.
  std::string without = current();
  const size_t from = without.find("<policy from=\"west\" to=\"rb\">");
  ASSERT_NE(from, std::string::npos) << without;
  // The search for the end starts at this policy, as another one may close earlier in the
  // document. 9 is the length of "</policy>", so the closing tag goes too.
  without.erase(from, without.find("</policy>", from) + 9 - from);
  ran = post(without);
  EXPECT_EQ(ran.size(), 1u) << joined(ran);
  EXPECT_NE(joined(ran).find(
                "No longer allow forwarding of data on subject 'west.>' from 'west' to 'rb'."),
            std::string::npos)
      << joined(ran);
}

}  // namespace
