// ctest-labels: integration
// ctest-timeout: 600
// The configuration document of qmsd from the build, handled as a script
// would with curl over HTTPS: fetched, checked with xmllint, edited and
// posted back. Posting it as written changes no byte of the store; edits
// add administrators, pairs, subjects and users; a password set through
// the document lets a client in after a restart; the refusals name their
// reason and change nothing; the principal administrator who leaves
// themself out empties the administrator list.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "probe_client.hpp"
#include "qmd_fixture.hpp"
#include "xml_config_page.hpp"

namespace {

using qmtest::XmlPage;

std::string replaced(std::string text, const std::string& what, const std::string& with) {
  const size_t at = text.find(what);
  EXPECT_NE(at, std::string::npos) << what << "\n" << text;
  if (at != std::string::npos) text.replace(at, what.size(), with);
  return text;
}

// The document without the root's url (its port changes at a restart).
std::string withoutUrl(std::string doc) {
  const size_t at = doc.find(" url=\"");
  if (at != std::string::npos) doc.erase(at, doc.find('"', at + 6) + 1 - at);
  return doc;
}

class QmsdXml : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = qmtest::startSecureDaemon(daemon_, file("config.log"));
    ASSERT_GT(port_, 0) << daemon_.log();
  }

  std::string store() const { return daemon_.dir() / "store"; }
  std::string file(const std::string& name) const { return daemon_.dir() / name; }

  // The current document, checked against the document type.
  std::string current(const std::string& login = "") {
    std::vector<std::string> more;
    if (!login.empty()) more = {"-u", login};
    const XmlPage page = qmtest::httpsFetch(port_, "/xml_config", more);
    EXPECT_EQ(page.status(), "HTTP/1.0 200 OK") << page.body;
    const std::string doc = qmtest::documentOf(page);
    std::string messages;
    EXPECT_EQ(qmtest::xmllintValidate(doc, XML_CONFIG_DTD, &messages), 0) << messages << doc;
    EXPECT_EQ(doc.find("PRIVATE KEY"), std::string::npos);
    return doc;
  }

  // The configuration log's changes: its lines but the log-ins and
  // log-outs.
  std::string changes() const {
    std::istringstream in(qmtest::readWholeFile(file("config.log")));
    std::string out, line;
    while (std::getline(in, line))
      if (line.find(" logged in.") == std::string::npos &&
          line.find(" logged out.") == std::string::npos)
        out += line + "\n";
    return out;
  }

  bool restart() {
    const size_t from = daemon_.log().size();
    if (!daemon_.restart()) return false;
    port_ = qmtest::httpsPortOf(daemon_, from);
    return port_ > 0;
  }

  // A client of the secure daemon logging in with a password (the daemon's
  // certificate, read from the document, pinned).
  bool clientLogsIn(const std::string& user, const std::string& password, const std::string& doc) {
    std::ofstream(file("daemon.pem")) << qmtest::daemonCertificateOf(doc);
    std::ofstream(file(user + ".pw")) << password;
    qmtest::Probe p(
        QM_PROBE_SECURE, "ssl:127.0.0.1:" + std::to_string(daemon_.port()), {}, {}, "7600",
        "127.0.0.1",
        {"-user", user, "-password-file", file(user + ".pw"), "-pin", file("daemon.pem")});
    return p.started();
  }

  qmtest::QmdDaemon daemon_{qmtest::QmdDaemon::Settings{{}, {}, true, false}, QMD_PROGRAM};
  int port_ = -1;
};

constexpr char kStoreBlock[] =
    "<secure-daemon-parameters>"
    "<network-service-pair network-specification=\"127.0.0.1\" service-port=\"7600\" "
    "default=\"yes\"/>"
    "<network-service-pair network-specification=\"127.0.0.1\" service-port=\"7601\"/>"
    "<subject-authorization subject=\"A.>\" publish=\"yes\" subscribe=\"yes\"/>"
    "<subject-authorization subject=\"B.only\" publish=\"no\" subscribe=\"yes\"/>"
    "<user username=\"alice\" password=\"pw-alice\"/>"
    "<user username=\"bob\"/>"
    "</secure-daemon-parameters>";

TEST_F(QmsdXml, RoundTripEditAndRestart) {
  // No administrator yet: this host reads the document without a log-in.
  const std::string first = current();
  EXPECT_NE(first.find("<velmoranza url=\"http://"), std::string::npos) << first;
  EXPECT_NE(first.find("<certificate index=\"1\" private-key-password=\"\">"), std::string::npos);
  EXPECT_NE(first.find("<use for=\"HTTPS\"/>"), std::string::npos);
  EXPECT_NE(first.find("<qmrd-parameters/>"), std::string::npos);
  EXPECT_NE(first.find("<secure-daemon-parameters/>"), std::string::npos);
  EXPECT_EQ(first.find("<administrator"), std::string::npos);

  // As written: nothing changes, not a byte of the store, not a line of
  // the configuration log.
  const std::string before = qmtest::readWholeFile(store());
  const std::string configLog = changes();
  XmlPage page = qmtest::postDocument(port_, first);
  EXPECT_EQ(page.status(), "HTTP/1.0 200 OK");
  EXPECT_EQ(qmtest::documentOf(page), first);
  EXPECT_EQ(qmtest::readWholeFile(store()), before);
  EXPECT_EQ(changes(), configLog);

  // An administrator, pairs, subjects and users in one post: the
  // administrators changed, and the store block was applied too.
  std::string edited = replaced(first, "<secure-daemon-parameters/>", kStoreBlock);
  edited = replaced(edited, "<security-parameters>",
                    "<security-parameters>"
                    "<administrator username=\"ops\" password=\"pw-ops\"/>"
                    "<administrator username=\"second\" password=\"pw-2\"/>");
  page = qmtest::postDocument(port_, edited);
  EXPECT_TRUE(qmtest::pageSays(page, "Security Information Updated!")) << page.body;
  EXPECT_TRUE(daemon_.waitForLog("Added user [ops].")) << daemon_.log();

  // From now on the log-in is needed.
  EXPECT_EQ(qmtest::httpsFetch(port_, "/xml_config").status().rfind("HTTP/1.0 401 ", 0), 0u);
  const std::string now = current("ops:pw-ops");
  for (const char* part :
       {"<administrator username=\"ops\" password=\"\"/>",
        "<administrator username=\"second\" password=\"\"/>",
        "<network-service-pair network-specification=\"127.0.0.1\" service-port=\"7600\" "
        "default=\"yes\"/>",
        "<network-service-pair network-specification=\"127.0.0.1\" service-port=\"7601\"/>",
        "<subject-authorization subject=\"A.>\" publish=\"yes\" subscribe=\"yes\"/>",
        "<subject-authorization subject=\"B.only\" publish=\"no\" subscribe=\"yes\"/>",
        "<user username=\"alice\"/>", "<user username=\"bob\"/>"})
    EXPECT_NE(now.find(part), std::string::npos) << part << "\n" << now;
  EXPECT_EQ(now.find("pw-"), std::string::npos);
  EXPECT_EQ(qmtest::readWholeFile(store()).find("pw-"), std::string::npos);
  EXPECT_EQ(daemon_.log().find("pw-"), std::string::npos);

  // The second administrator sees no administrators.
  (void)qmtest::httpsFetch(port_, "/logout", {"-u", "ops:pw-ops"});
  EXPECT_EQ(current("second:pw-2").find("<administrator"), std::string::npos);
  (void)qmtest::httpsFetch(port_, "/logout", {"-u", "second:pw-2"});

  // Posted back as written by the principal: nothing changes.
  const std::string stored = qmtest::readWholeFile(store());
  const std::string logged = changes();
  EXPECT_NE(logged.find("Added user [ops]."), std::string::npos) << logged;
  page = qmtest::postDocument(port_, now, "ops:pw-ops");
  EXPECT_EQ(qmtest::documentOf(page), now) << page.body;
  EXPECT_EQ(qmtest::readWholeFile(store()), stored);
  EXPECT_EQ(changes(), logged);
  EXPECT_TRUE(clientLogsIn("alice", "pw-alice", now));

  // alice's password changed through the document holds after a restart.
  page = qmtest::postDocument(port_,
                              replaced(now, "<user username=\"alice\"/>",
                                       "<user username=\"alice\" password=\"pw-alice-2\"/>"),
                              "ops:pw-ops");
  EXPECT_EQ(qmtest::documentOf(page), now) << page.body;
  ASSERT_TRUE(restart()) << daemon_.log();
  // The same document but for the new HTTP port in its url.
  EXPECT_EQ(withoutUrl(current("ops:pw-ops")), withoutUrl(now));
  EXPECT_TRUE(clientLogsIn("alice", "pw-alice-2", now));
  EXPECT_FALSE(clientLogsIn("alice", "pw-alice", now));
}

// Values written with XML's own escapes mean what XML says, and what the
// page shows posts back unchanged: passwords, a subject, with '&', '<',
// '"', a backslash and non-ASCII text.
TEST_F(QmsdXml, XmlEscapesInValuesMeanWhatXmlSays) {
  struct User {
    const char* name;
    const char* written;  // in the posted document
    const char* password;
  } users[] = {
      {"u1", "ab&amp;cd&lt;ef&quot;gh", "ab&cd<ef\"gh"},
      {"u2", "c:\\dir&#92;x", "c:\\dir\\x"},
      {"u3", "Zo&#235;\xe2\x82\xac&apos;", "Zo\xc3\xab\xe2\x82\xac'"},
  };
  std::string block =
      "<secure-daemon-parameters>"
      "<network-service-pair network-specification=\"127.0.0.1\" service-port=\"7600\" "
      "default=\"yes\"/>"
      "<subject-authorization subject=\"A.q&amp;a\" publish=\"yes\" subscribe=\"yes\"/>";
  for (const User& u : users)
    block += std::string("<user username=\"") + u.name + "\" password=\"" + u.written + "\"/>";
  block += "</secure-daemon-parameters>";
  XmlPage page =
      qmtest::postDocument(port_, replaced(current(), "<secure-daemon-parameters/>", block));
  EXPECT_EQ(page.status(), "HTTP/1.0 200 OK") << page.body;
  const std::string shown = qmtest::documentOf(qmtest::httpsFetch(port_, "/xml_config"));
  // The page's document is one any XML tool reads: '&' stays a reference.
  EXPECT_NE(shown.find("subject=\"A.q&amp;a\""), std::string::npos) << shown;
  std::string messages;
  EXPECT_EQ(qmtest::xmllintValidate(shown, XML_CONFIG_DTD, &messages), 0) << messages << shown;
  for (const User& u : users) {
    SCOPED_TRACE(u.name);
    EXPECT_TRUE(clientLogsIn(u.name, u.password, shown));
  }
  // The display form posted back changes nothing.
  const std::string stored = qmtest::readWholeFile(store());
  page = qmtest::postDocument(port_, shown);
  EXPECT_EQ(qmtest::documentOf(page), shown) << page.body;
  EXPECT_EQ(qmtest::readWholeFile(store()), stored);
}

TEST_F(QmsdXml, RefusalsNameTheirReasonAndChangeNothing) {
  std::string doc = current();
  XmlPage page = qmtest::postDocument(
      port_, replaced(doc, "<security-parameters>",
                      "<security-parameters><administrator username=\"ops\" password=\"pw-ops\"/>"
                      "<administrator username=\"other\" password=\"pw-o\"/>"));
  ASSERT_TRUE(qmtest::pageSays(page, "Security Information Updated!")) << page.body;
  doc = current("ops:pw-ops");
  const std::string outside = "/etc/hostname";
  struct Case {
    const char* what;
    std::string text;
    std::string login;
    const char* says;
  };
  const std::string longName(1100, 'n');
  const Case cases[] = {
      {"slash in a pair",
       replaced(doc, "<secure-daemon-parameters/>",
                "<secure-daemon-parameters><network-service-pair network-specification=\"a/b\" "
                "service-port=\"7600\"/></secure-daemon-parameters>"),
       "ops:pw-ops", "is not allowed as part of a network or service specification."},
      {"pair too long",
       replaced(doc, "<secure-daemon-parameters/>",
                "<secure-daemon-parameters><network-service-pair network-specification=\"" +
                    longName.substr(0, 1000) + "\" service-port=\"" + longName.substr(0, 100) +
                    "\"/></secure-daemon-parameters>"),
       "ops:pw-ops", "Your network/service pair is too long."},
      {"certificate index 5", replaced(doc, "<certificate index=\"1\"", "<certificate index=\"5\""),
       "ops:pw-ops", "Invalid certificate index"},
      {"certificate file outside the store's directory",
       replaced(doc, "<certificate index=\"1\"",
                "<certificate index=\"2\" pathname=\"" + outside + "\"/><certificate index=\"1\""),
       "ops:pw-ops", "could not be opened"},
      {"administrator name with ':'",
       replaced(doc, "<administrator username=\"ops\" password=\"\"/>",
                "<administrator username=\"ops\" password=\"\"/>"
                "<administrator username=\"a:b\" password=\"pw\"/>"),
       "ops:pw-ops", "User field can only contain"},
      {"name too long",
       replaced(doc, "<administrator username=\"ops\" password=\"\"/>",
                "<administrator username=\"ops\" password=\"\"/>"
                "<administrator username=\"seventeen-letters\" password=\"pw\"/>"),
       "ops:pw-ops", "Invalid username and/or password"},
      {"another administrator named first", doc, "other:pw-o", "is not currently logged in."},
      {"invalid document",
       replaced(doc, "<administrator username=\"ops\" password=\"\"/>",
                "<administrator password=\"x\"/>"),
       "ops:pw-ops", "Element administrator does not carry attribute username"},
      {"nothing to configure",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE velmoranza SYSTEM \"x\">\n<velmoranza/>", "ops:pw-ops",
       "Nothing to configure."},
  };
  const std::string stored = qmtest::readWholeFile(store());
  for (const Case& c : cases) {
    page = qmtest::postDocument(port_, c.text, c.login);
    EXPECT_TRUE(qmtest::pageSays(page, c.says)) << c.what << "\n" << page.body;
    EXPECT_EQ(qmtest::readWholeFile(store()), stored) << c.what;
    (void)qmtest::httpsFetch(port_, "/logout", {"-u", c.login});
  }
}

TEST_F(QmsdXml, ThePrincipalLeavingThemselfOutEmptiesTheList) {
  std::string doc = current();
  XmlPage page = qmtest::postDocument(
      port_, replaced(doc, "<security-parameters>",
                      "<security-parameters><administrator username=\"ops\" password=\"pw-ops\"/>"
                      "<administrator username=\"other\" password=\"pw-o\"/>"));
  ASSERT_TRUE(qmtest::pageSays(page, "Security Information Updated!")) << page.body;
  doc = current("ops:pw-ops");
  page = qmtest::postDocument(
      port_, replaced(doc, "<administrator username=\"ops\" password=\"\"/>", ""), "ops:pw-ops");
  EXPECT_TRUE(qmtest::pageSays(page, "Security Information Updated!")) << page.body;
  // No administrator: this host again, without a log-in.
  EXPECT_EQ(current().find("<administrator"), std::string::npos);
}

}  // namespace

namespace {

// A certificate and its unencrypted key made by the openssl command.
std::string madeCertificate(const std::string& dir, const std::string& name) {
  const qmtest::ProgramResult r =
      qmtest::runProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                          dir + "/" + name + ".key", "-out", dir + "/" + name + ".pem", "-subj",
                          "/CN=" + name, "-days", "2"},
                         120);
  EXPECT_TRUE(r.exitedWith(0)) << r.err;
  return qmtest::readWholeFile(dir + "/" + name + ".pem") +
         qmtest::readWholeFile(dir + "/" + name + ".key");
}

TEST_F(QmsdXml, HolderSlotsTwoAndFourWithTheirUses) {
  const std::string two = madeCertificate(daemon_.dir().path.string(), "two");
  const std::string four = madeCertificate(daemon_.dir().path.string(), "four");
  const std::string doc = current();
  // Slot 2 from the text (certificate and key), slot 4 from a file in the
  // store's directory; the clients' use moves to slot 4.
  std::string edited = replaced(doc, "<use for=\"DAEMON_TO_CLIENTS\"/>\n      </certificate>",
                                "</certificate>"
                                "<certificate index=\"2\" private-key-password=\"\"><PEM-data>" +
                                    two +
                                    "</PEM-data></certificate>"
                                    "<certificate index=\"4\" pathname=\"four.pem\" "
                                    "private-key-password=\"\"><use for=\"DAEMON_TO_CLIENTS\"/>"
                                    "</certificate>");
  std::ofstream(file("four.pem")) << four;
  XmlPage page = qmtest::postDocument(port_, edited);
  const std::string now = qmtest::documentOf(page);
  ASSERT_NE(now, "") << page.body;
  EXPECT_NE(now.find("<certificate index=\"2\" private-key-password=\"\">"), std::string::npos);
  EXPECT_NE(now.find("<certificate index=\"4\" original-file=\""), std::string::npos) << now;
  EXPECT_EQ(now.find("<certificate index=\"3\""), std::string::npos);
  EXPECT_EQ(now.find("PRIVATE KEY"), std::string::npos);
  EXPECT_NE(now.find(two.substr(0, two.find("-----END CERTIFICATE-----"))), std::string::npos);
  const size_t slot4 = now.find("<certificate index=\"4\"");
  EXPECT_NE(now.find("<use for=\"DAEMON_TO_CLIENTS\"/>", slot4), std::string::npos) << now;
  std::string messages;
  EXPECT_EQ(qmtest::xmllintValidate(now, XML_CONFIG_DTD, &messages), 0) << messages;

  // Posted as written, with certificates alone, the slots keep their keys.
  const std::string stored = qmtest::readWholeFile(store());
  page = qmtest::postDocument(port_, now);
  EXPECT_EQ(qmtest::documentOf(page), now) << page.body;
  EXPECT_EQ(qmtest::readWholeFile(store()), stored);
  // A certificate without its key cannot fill an empty slot.
  page = qmtest::postDocument(
      port_, replaced(now, "<certificate index=\"2\"", "<certificate index=\"3\""));
  EXPECT_TRUE(qmtest::pageSays(page, "Error")) << page.body;
  EXPECT_EQ(qmtest::readWholeFile(store()), stored);
}

}  // namespace

namespace {

// The administrators of the document as the principal sees them.
std::vector<std::string> administratorsIn(const std::string& doc) {
  std::vector<std::string> names;
  const std::string tag = "<administrator username=\"";
  for (size_t at = doc.find(tag); at != std::string::npos; at = doc.find(tag, at + 1))
    names.push_back(doc.substr(at + tag.size(), doc.find('"', at + tag.size()) - at - tag.size()));
  return names;
}

TEST_F(QmsdXml, SecurityBlockByWhoPosts) {
  const std::string doc = current();
  XmlPage page = qmtest::postDocument(
      port_, replaced(doc, "<security-parameters>",
                      "<security-parameters><administrator username=\"ops\" password=\"pw-ops\"/>"
                      "<administrator username=\"b\" password=\"pw-b\"/>"
                      "<administrator username=\"c\" password=\"pw-c\"/>"));
  ASSERT_TRUE(qmtest::pageSays(page, "Security Information Updated!")) << page.body;
  const auto logout = [&](const std::string& login) {
    (void)qmtest::httpsFetch(port_, "/logout", {"-u", login});
  };
  const std::string asPrincipal = current("ops:pw-ops");
  logout("ops:pw-ops");
  ASSERT_EQ(administratorsIn(asPrincipal), (std::vector<std::string>{"ops", "b", "c"}));

  // Another administrator's document names only themself; a password
  // there changes theirs.
  const std::string asB = current("b:pw-b");
  EXPECT_TRUE(administratorsIn(asB).empty());
  const std::string withB = replaced(asB, "<security-parameters>",
                                     "<security-parameters><administrator username=\"b\"/>");
  page = qmtest::postDocument(port_, withB, "b:pw-b");
  EXPECT_EQ(qmtest::documentOf(page), asB) << "no password, no change\n" << page.body;
  page = qmtest::postDocument(port_,
                              replaced(withB, "<administrator username=\"b\"/>",
                                       "<administrator username=\"b\" password=\"pw-b2\"/>"),
                              "b:pw-b");
  EXPECT_TRUE(qmtest::pageSays(page, "Security Information Updated!")) << page.body;
  logout("b:pw-b");
  EXPECT_EQ(current("b:pw-b2"), asB);
  logout("b:pw-b2");

  // The principal's document is the list: c goes, d comes. The secure
  // daemon's block after it fails, and the text says that the
  // administrators changed all the same.
  std::string edited = replaced(asPrincipal, "<administrator username=\"c\" password=\"\"/>",
                                "<administrator username=\"d\" password=\"pw-d\"/>");
  edited =
      replaced(edited, "<secure-daemon-parameters/>",
               "<secure-daemon-parameters><network-service-pair network-specification=\"a/b\"/>"
               "</secure-daemon-parameters>");
  page = qmtest::postDocument(port_, edited, "ops:pw-ops");
  EXPECT_TRUE(qmtest::pageSays(page, "is not allowed as part of a network or service"))
      << page.body;
  EXPECT_TRUE(qmtest::pageSays(page, "Administrator accounts were changed.")) << page.body;
  std::vector<std::string> now = administratorsIn(current("ops:pw-ops"));
  std::sort(now.begin(), now.end());
  EXPECT_EQ(now, (std::vector<std::string>{"b", "d", "ops"}));

  // A new administrator without a password is not added.
  const std::string before = qmtest::readWholeFile(store());
  const std::string listed = current("ops:pw-ops");
  page = qmtest::postDocument(port_,
                              replaced(listed, "<security-parameters>",
                                       "<security-parameters><administrator username=\"ops\"/>"
                                       "<administrator username=\"e\"/>"),
                              "ops:pw-ops");
  EXPECT_EQ(qmtest::documentOf(page), listed) << page.body;
  EXPECT_EQ(qmtest::readWholeFile(store()), before);
}

TEST_F(QmsdXml, UserCertificatesAreKeptById) {
  const std::string made = madeCertificate(daemon_.dir().path.string(), "carol");
  const std::string pem = made.substr(0, made.find("-----BEGIN PRIVATE KEY-----"));
  const std::string doc = current();
  XmlPage page = qmtest::postDocument(
      port_, replaced(doc, "<secure-daemon-parameters/>",
                      "<secure-daemon-parameters><user username=\"carol\"><certificate>"
                      "<PEM-data>" +
                          pem + "</PEM-data></certificate></user></secure-daemon-parameters>"));
  const std::string now = qmtest::documentOf(page);
  ASSERT_NE(now, "") << page.body;
  const size_t at = now.find("<certificate index=\"1\" id=\"");
  ASSERT_NE(at, std::string::npos) << now;
  EXPECT_NE(now.find("subject=\"/CN=carol\"", at), std::string::npos) << now;
  EXPECT_EQ(now.find("<PEM-data>", at), std::string::npos);
  std::string messages;
  EXPECT_EQ(qmtest::xmllintValidate(now, XML_CONFIG_DTD, &messages), 0) << messages;
  // As written, by its id alone, it stays; left out, it goes.
  const std::string stored = qmtest::readWholeFile(store());
  EXPECT_EQ(qmtest::documentOf(qmtest::postDocument(port_, now)), now);
  EXPECT_EQ(qmtest::readWholeFile(store()), stored);
  const size_t end = now.find("/>", at) + 2;
  std::string without = now;
  without.erase(at, end - at);
  page = qmtest::postDocument(port_, without);
  EXPECT_EQ(qmtest::documentOf(page).find("id=\""), std::string::npos) << page.body;
}

}  // namespace
