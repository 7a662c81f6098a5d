// ctest-labels: integration
// ctest-timeout: 900
// The secure daemon's store pages of qmsd from the build, driven with curl
// over HTTPS as the forms post: pairs, the default pair, subjects, users,
// passwords and user certificates go in and out through the pages, are
// read back from the pages, the configuration document and the
// configuration log, hold after a restart, and bind the daemon's clients
// (probe clients with a password or a certificate). Refused posts change
// nothing in the store; certificate files come only from beside the store;
// no page shows a password, a pass phrase or a private key.
#include <ctype.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "admin_page.hpp"
#include "child_process.hpp"
#include "probe_client.hpp"
#include "qmd_fixture.hpp"
#include "xml_config_page.hpp"
#include "zoxqm/status.h"

namespace {

using qmtest::XmlPage;
using Fields = std::vector<std::pair<std::string, std::string>>;

constexpr char kLogin[] = "ops:pw-ops";
constexpr char kPassPhrase[] = "p12-pass-phrase";

// "%XX" and '+' back to bytes.
std::string urlDecoded(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i] == '+' ? ' ' : text[i];
    }
  }
  return out;
}

// Every byte but letters and digits as "%XX".
std::string urlEncoded(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (isalnum(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The target of a refresh answer ("" when the page is none).
std::string redirectTarget(const XmlPage& page) {
  const std::string mark = "CONTENT=\"0;URL=/";
  const size_t at = page.body.find(mark);
  if (at == std::string::npos) return "";
  const size_t from = at + mark.size();
  return qmtest::htmlUnescape(page.body.substr(from, page.body.find('"', from) - from));
}

// The value attribute of the first input named `name` (unescaped).
std::string inputValue(const std::string& body, const std::string& name) {
  const size_t at = body.find("name=\"" + name + "\"");
  if (at == std::string::npos) return "";
  const size_t value = body.find("value=\"", at);
  if (value == std::string::npos || value > body.find('>', at)) return "";
  const size_t from = value + 7;
  return qmtest::htmlUnescape(body.substr(from, body.find('"', from) - from));
}

// The text of the element with this id (a cell, a bold name), unescaped.
std::string cell(const std::string& body, const std::string& id) {
  const std::string mark = "id=\"" + id + "\">";
  const size_t at = body.find(mark);
  if (at == std::string::npos) return "<missing>";
  const size_t from = at + mark.size();
  return qmtest::htmlUnescape(body.substr(from, body.find("</", from) - from));
}

// The quoted texts that follow `mark` in the page, unescaped, in order.
std::vector<std::string> valuesAfter(const std::string& body, const std::string& mark) {
  std::vector<std::string> out;
  for (size_t at = body.find(mark); at != std::string::npos; at = body.find(mark, at + 1)) {
    const size_t from = at + mark.size();
    out.push_back(qmtest::htmlUnescape(body.substr(from, body.find('"', from) - from)));
  }
  return out;
}

// The values of the options of a page's select list, in order.
std::vector<std::string> optionValues(const std::string& body) {
  return valuesAfter(body, "<option value=\"");
}

// The values of the check boxes (or hidden fields) named `name`, in order.
std::vector<std::string> boxes(const std::string& body, const std::string& name) {
  return valuesAfter(body, "name=\"" + name + "\" value=\"");
}
std::vector<std::string> hiddenNames(const std::string& body) { return boxes(body, "hidden_name"); }

class QmsdPages : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = qmtest::startSecureDaemon(daemon_, file("config.log"));
    ASSERT_GT(port_, 0) << daemon_.log();
    // The daemon's certificate, for the clients to pin.
    const std::string pin =
        qmtest::daemonCertificateOf(qmtest::documentOf(qmtest::httpsFetch(port_, "/xml_config")));
    ASSERT_FALSE(pin.empty());
    writeFile("daemon.pem", pin);
    // The first administrator, from this host.
    const XmlPage added = qmtest::httpsFetch(
        port_, "/security-configure",
        {"--data-urlencode", "type=Add/Update", "--data-urlencode", "user=ops", "--data-urlencode",
         "pass1=pw-ops", "--data-urlencode", "pass2=pw-ops"});
    ASSERT_TRUE(qmtest::pageSays(added, "Security Information Updated!")) << added.body;
  }

  std::string store() const { return daemon_.dir() / "store"; }
  std::string file(const std::string& name) const { return daemon_.dir() / name; }
  void writeFile(const std::string& name, const std::string& text) const {
    std::ofstream(file(name), std::ios::binary) << text;
  }

  // A page as the administrator sees it; a post when there are fields.
  XmlPage page(const std::string& path, const Fields& fields = {},
               std::vector<std::string> more = {}) {
    for (const auto& [name, value] : fields)
      more.insert(more.end(), {"--data-urlencode", name + "=" + value});
    more.insert(more.end(), {"-u", kLogin});
    const XmlPage p = qmtest::httpsFetch(port_, path, more);
    EXPECT_TRUE(p.ok) << path;
    EXPECT_EQ(p.body.find("PRIVATE KEY"), std::string::npos) << path;
    EXPECT_EQ(p.body.find(kPassPhrase), std::string::npos) << path;
    return p;
  }

  // Posts and expects the redirect to `target`.
  void postTo(const std::string& path, const Fields& fields, const std::string& target) {
    const XmlPage p = page(path, fields);
    EXPECT_EQ(redirectTarget(p), target) << path << "\n" << p.body;
  }

  bool restart() {
    const size_t from = daemon_.log().size();
    if (!daemon_.restart()) return false;
    port_ = qmtest::httpsPortOf(daemon_, from);
    return port_ > 0;
  }

  // A certificate and its unencrypted key made by the openssl command, as
  // <name>.pem and <name>.key in the daemon's directory, and as
  // <name>.p12 with the pass phrase.
  void makeCertificate(const std::string& name, const std::string& organization = "Pages Co") {
    const qmtest::ProgramResult r = qmtest::runProgram(
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-keyout", file(name + ".key"), "-out", file(name + ".pem"), "-subj",
         "/CN=" + name + "/O=" + organization, "-days", "2"},
        120);
    ASSERT_TRUE(r.exitedWith(0)) << r.err;
    const qmtest::ProgramResult p = qmtest::runProgram(
        {"openssl", "pkcs12", "-export", "-in", file(name + ".pem"), "-inkey", file(name + ".key"),
         "-out", file(name + ".p12"), "-passout", std::string("pass:") + kPassPhrase},
        120);
    ASSERT_TRUE(p.exitedWith(0)) << p.err;
    // Placed for the daemon, which may run as another user, to read.
    ASSERT_EQ(chmod(file(name + ".p12").c_str(), 0644), 0);
    writeFile(name + ".both", qmtest::readWholeFile(file(name + ".pem")) +
                                  qmtest::readWholeFile(file(name + ".key")));
  }

  // A client with a credential (the daemon's certificate pinned).
  std::unique_ptr<qmtest::Probe> client(std::vector<std::string> credential) {
    credential.insert(credential.end(), {"-pin", file("daemon.pem")});
    return std::make_unique<qmtest::Probe>(
        QM_PROBE_SECURE, "ssl:127.0.0.1:" + std::to_string(daemon_.port()),
        std::vector<std::string>{}, std::vector<std::string>{}, "7600", "127.0.0.1", credential);
  }
  std::vector<std::string> password(const std::string& user, const std::string& text) {
    const std::string name = "pw" + std::to_string(++passwordFiles_);
    writeFile(name, text);
    return {"-user", user, "-password-file", file(name)};
  }
  // The status a client that could not start printed ("" when it started).
  static std::string refusal(qmtest::Probe& p) {
    if (p.started()) return "";
    const auto lines = p.seen("start-failed ");
    return lines.empty() ? "no answer" : lines.back().substr(13);
  }

  // The ids of a user's certificates in their order, from the page.
  std::vector<std::string> certificatesOf(const std::string& user) {
    const XmlPage p = page("/sd_edit_user_certificates?" + urlEncoded(user));
    EXPECT_EQ(inputValue(p.body, "hidden_name"), user) << p.body;
    return optionValues(p.body);
  }

  qmtest::QmdDaemon daemon_{qmtest::QmdDaemon::Settings{{}, {}, true, false}, QMD_PROGRAM};
  int port_ = -1;
  int passwordFiles_ = 0;
};

// Pairs, the default pair, subjects in both lists and both, users, a
// password and certificates (pasted PEM, a PKCS#12 file beside the store)
// through the pages; each change shows on its page, in the configuration
// log and in the configuration document, binds the clients, and is still
// there after a restart.
TEST_F(QmsdPages, RoundTripThroughPagesStoreAndClients) {
  makeCertificate("pasted");
  makeCertificate("filed");
  // Pairs and the default pair.
  XmlPage p = page("/sd_add_network_service", {{"network", "127.0.0.1"}, {"service", "7600"}});
  EXPECT_EQ(boxes(p.body, "remove_list"), std::vector<std::string>{"127.0.0.1/7600"}) << p.body;
  p = page("/sd_add_network_service", {{"network", ""}, {"service", "7601"}});
  EXPECT_TRUE(qmtest::pageSays(p, "(DEFAULT)")) << p.body;
  p = page("/sd_set_default", {{"network", "127.0.0.1"}, {"service", "7600"}});
  EXPECT_EQ(inputValue(p.body, "service"), "7600") << p.body;
  EXPECT_EQ(inputValue(p.body, "network"), "127.0.0.1") << p.body;
  // Subjects: each button, then one withdrawn from one list.
  page("/sd_add_subject", {{"subject", "east.>"}, {"both", "Authorize to Listen and Send"}});
  page("/sd_add_subject", {{"subject", "pub.only"}, {"publishable", "Authorize to Send"}});
  page("/sd_add_subject", {{"subject", "sub.only"}, {"subscribable", "Authorize to Listen"}});
  page("/sd_add_subject", {{"subject", "gone.x"}});
  p = page("/sd_remove_subjects", {{"subscribable", "gone.x"}});
  EXPECT_EQ(boxes(p.body, "publishable"),
            (std::vector<std::string>{"east.>", "pub.only", "gone.x"}));
  EXPECT_EQ(boxes(p.body, "subscribable"), (std::vector<std::string>{"east.>", "sub.only"}));
  // Users, a password, certificates.
  postTo("/sd_add_user", {{"username", "alice"}}, "sd_edit_users");
  postTo("/sd_add_user", {{"username", "carol"}}, "sd_edit_users");
  postTo("/sd_add_user", {{"username", "gone"}}, "sd_edit_users");
  p = page("/sd_edit_users", {{"users", "alice"}, {"Password_button", "Set Password"}});
  EXPECT_EQ(inputValue(p.body, "hidden_name"), "alice");
  EXPECT_EQ(p.body.find("type=\"password\" name=\"password\" value"), std::string::npos);
  postTo("/sd_set_user_password",
         {{"hidden_name", "alice"},
          {"password", "pw-alice"},
          {"confirmed_password", "pw-alice"},
          {"Set_button", "Set"}},
         "sd_edit_users");
  postTo("/sd_add_user_certificate",
         {{"hidden_name", "carol"},
          {"certificate_text", qmtest::readWholeFile(file("pasted.pem"))},
          {"Add_From_Text_button", "Add From Text"}},
         "sd_edit_user_certificates?carol");
  postTo("/sd_add_user_certificate",
         {{"hidden_name", "carol"},
          {"certificate_pathname", "filed.p12"},
          {"certificate_passphrase", kPassPhrase},
          {"Add_From_File_button", "Add From File"}},
         "sd_edit_user_certificates?carol");
  const std::vector<std::string> ids = certificatesOf("carol");
  ASSERT_EQ(ids.size(), 2u);
  p = page("/sd_edit_user_certificates",
           {{"hidden_name", "carol"}, {"certificates", ids[1]}, {"View_button", "View"}});
  EXPECT_EQ(cell(p.body, "subject"), "/CN=filed/O=Pages Co") << p.body;
  EXPECT_EQ(cell(p.body, "issuer"), "/CN=filed/O=Pages Co");
  EXPECT_EQ(cell(p.body, "position"), "2");
  EXPECT_EQ(cell(p.body, "key-type"), "other") << p.body;
  EXPECT_NE(cell(p.body, "original-file").find("filed.p12"), std::string::npos);
  EXPECT_FALSE(cell(p.body, "serial").empty());
  EXPECT_TRUE(qmtest::pageSays(p, "GMT")) << p.body;
  p = page("/sd_edit_users", {{"users", "gone"}, {"Remove_button", "Remove"}});
  EXPECT_EQ(redirectTarget(p), "sd_edit_users");
  p = page("/sd_edit_users");
  EXPECT_EQ(optionValues(p.body), (std::vector<std::string>{"alice", "carol"}));

  // The configuration log has the store's lines.
  const std::string log = qmtest::readWholeFile(file("config.log"));
  for (const char* line :
       {"Authorized network service pair [127.0.0.1:7600].",
        "Set default network service pair [127.0.0.1:7600].",
        "Authorized publishable subject [east.>].", "Authorized subscribable subject [east.>].",
        "Unauthorized subscribable subject [gone.x].", "Authorized user [alice].",
        "Set password for authorized user [alice].",
        "Added certificate from text input for authorized user [carol].",
        "Unauthorized user [gone]."})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;

  // The clients are held to it: alice by password, carol by each
  // certificate; east.> goes through, west.x is refused.
  const auto clientsHeldToIt = [&] {
    auto alice = client(password("alice", "pw-alice"));
    ASSERT_TRUE(alice->started()) << refusal(*alice);
    auto carolPem = client({"-cert", file("pasted.both")});
    ASSERT_TRUE(carolPem->started()) << refusal(*carolPem);
    auto carolP12 = client({"-cert", file("filed.p12"), "-passphrase", kPassPhrase});
    ASSERT_TRUE(carolP12->started()) << refusal(*carolP12);
    auto wrong = client(password("alice", "pw-wrong"));
    EXPECT_EQ(refusal(*wrong), "27");
    ASSERT_TRUE(alice->listen("east.>", false));
    carolPem->command("send west.x 0 1 0");
    EXPECT_EQ(carolPem->waitFor("sent "), "sent 1 0");
    carolP12->command("send east.x 0 2 0");
    EXPECT_EQ(carolP12->waitFor("sent "), "sent 2 0");
    EXPECT_TRUE(qmtest::waitUntil([&] { return alice->count("east.>").at(0) == 2; }));
    EXPECT_TRUE(daemon_.waitForLog(
        "Security: unable to send message with not permitted subject [west.x]."));
  };
  clientsHeldToIt();

  // The document shows the same pairs, subjects and users.
  const std::string doc = qmtest::documentOf(page("/xml_config"));
  std::string messages;
  EXPECT_EQ(qmtest::xmllintValidate(doc, XML_CONFIG_DTD, &messages), 0) << messages << doc;
  for (const char* part :
       {"<network-service-pair network-specification=\"127.0.0.1\" service-port=\"7600\" "
        "default=\"yes\"/>",
        "<network-service-pair network-specification=\"\" service-port=\"7601\"/>",
        "<subject-authorization subject=\"east.>\" publish=\"yes\" subscribe=\"yes\"/>",
        "<subject-authorization subject=\"pub.only\" publish=\"yes\" subscribe=\"no\"/>",
        "<subject-authorization subject=\"sub.only\" publish=\"no\" subscribe=\"yes\"/>",
        "<user username=\"alice\"/>", "<user username=\"carol\">"})
    EXPECT_NE(doc.find(part), std::string::npos) << part << "\n" << doc;
  EXPECT_EQ(doc.find("<user username=\"gone\""), std::string::npos) << doc;

  // After a restart: the same rows, and the same clients get in.
  const std::string pairs = page("/sd_networks_services").body;
  const std::string subjects = page("/sd_subjects").body;
  const std::string users = page("/sd_edit_users").body;
  (void)page("/logout");
  ASSERT_TRUE(restart()) << daemon_.log();
  EXPECT_EQ(boxes(page("/sd_networks_services").body, "remove_list"), boxes(pairs, "remove_list"));
  const std::string subjectsAfter = page("/sd_subjects").body;
  EXPECT_EQ(boxes(subjectsAfter, "publishable"), boxes(subjects, "publishable"));
  EXPECT_EQ(boxes(subjectsAfter, "subscribable"), boxes(subjects, "subscribable"));
  EXPECT_EQ(optionValues(page("/sd_edit_users").body), optionValues(users));
  EXPECT_EQ(certificatesOf("carol"), ids);
  p = page("/daemon_parameters");
  EXPECT_EQ(inputValue(p.body, "service"), "7600") << p.body;
  clientsHeldToIt();

  // A removed user's next connection is refused; a withdrawn subject
  // refuses the next publish.
  page("/sd_edit_users", {{"users", "alice"}, {"Remove_button", "Remove"}});
  auto alice = client(password("alice", "pw-alice"));
  EXPECT_EQ(refusal(*alice), "27");
  auto carol = client({"-cert", file("pasted.both")});
  ASSERT_TRUE(carol->started()) << refusal(*carol);
  page("/sd_remove_subjects", {{"publishable", "east.>"}});
  carol->command("send east.y 0 1 0");
  EXPECT_EQ(carol->waitFor("sent "), "sent 1 0");
  EXPECT_TRUE(
      daemon_.waitForLog("Security: unable to send message with not permitted subject [east.y]."));

  // No password reached the pages, the log or the store.
  const qmtest::FetchedPage current = qmtest::fetchAdminPage(daemon_.httpPort(), "/current_log");
  ASSERT_TRUE(current.ok);
  for (const char* secret : {"pw-alice", "pw-ops", kPassPhrase}) {
    EXPECT_EQ(current.body.find(secret), std::string::npos) << secret;
    EXPECT_EQ(daemon_.log().find(secret), std::string::npos) << secret;
    EXPECT_EQ(qmtest::readWholeFile(store()).find(secret), std::string::npos) << secret;
  }
}

// A name with blanks, '&', '#', quotes and markup goes through the option
// values, the hidden fields, the back link after an add, a move and a
// removal, and the certificate view; the first of three certificates
// moved up becomes the last, the second changes places with the first.
TEST_F(QmsdPages, IdentityAndOrderSurviveEveryForm) {
  const std::string name = "o'k & \"co\" #1 <b>";
  const std::string back = "sd_edit_user_certificates?" + urlDecoded(urlEncoded(name));
  postTo("/sd_add_user", {{"username", name}}, "sd_edit_users");
  XmlPage p = page("/sd_edit_users");
  ASSERT_EQ(optionValues(p.body), std::vector<std::string>{name}) << p.body;
  EXPECT_EQ(p.body.find("<b>\"co\""), std::string::npos);

  // The password form's hidden field posts the name back unchanged.
  p = page("/sd_edit_users", {{"users", name}, {"Password_button", "Set Password"}});
  const std::string hidden = inputValue(p.body, "hidden_name");
  ASSERT_EQ(hidden, name) << p.body;
  postTo("/sd_set_user_password",
         {{"hidden_name", hidden}, {"password", "pw-odd"}, {"confirmed_password", "pw-odd"}},
         "sd_edit_users");
  page("/sd_add_network_service", {{"network", "127.0.0.1"}, {"service", "7600"}});
  auto odd = client(password(name, "pw-odd"));
  EXPECT_TRUE(odd->started()) << refusal(*odd);

  // Three certificates, the name taken each time from the hidden fields
  // of the certificates page's add form and of the add page.
  p = page("/sd_edit_users", {{"users", name}, {"Certificates_button", "Certificates"}});
  ASSERT_EQ(hiddenNames(p.body), (std::vector<std::string>{name, name})) << p.body;
  for (const char* cn : {"one", "two", "three"}) {
    makeCertificate(cn, "<b>Q&A \"x\"");
    const XmlPage form = page("/sd_add_user_certificate",
                              {{"hidden_name", hiddenNames(p.body).back()}, {"Add_button", "Add"}});
    ASSERT_EQ(hiddenNames(form.body), std::vector<std::string>{name}) << form.body;
    EXPECT_EQ(cell(form.body, "user-name"), name);
    const XmlPage added =
        page("/sd_add_user_certificate",
             {{"hidden_name", hiddenNames(form.body).front()},
              {"certificate_text", qmtest::readWholeFile(file(std::string(cn) + ".pem"))},
              {"Add_From_Text_button", "Add From Text"}});
    // The back link is the URL-encoded name, which names the same user.
    const std::string target = redirectTarget(added);
    EXPECT_EQ(urlDecoded(target), back) << added.body;
    const std::string args = target.substr(target.find('?') + 1);
    EXPECT_EQ(args.find_first_of(" &#\"<'"), std::string::npos) << target;
  }
  std::vector<std::string> ids = certificatesOf(name);
  ASSERT_EQ(ids.size(), 3u);
  const auto move = [&](const std::string& id) {
    const XmlPage moved =
        page("/sd_edit_user_certificates",
             {{"hidden_name", name}, {"certificates", id}, {"Move_Up_button", "Move Up"}});
    EXPECT_EQ(urlDecoded(redirectTarget(moved)), back) << moved.body;
  };
  // The first changes places with the last; the second with the first.
  move(ids[0]);
  EXPECT_EQ(certificatesOf(name), (std::vector<std::string>{ids[2], ids[1], ids[0]}));
  move(ids[1]);
  EXPECT_EQ(certificatesOf(name), (std::vector<std::string>{ids[1], ids[2], ids[0]}));

  // The view names the user and its place; its back link leads back.
  p = page("/sd_edit_user_certificates",
           {{"hidden_name", name}, {"certificates", ids[2]}, {"View_button", "View"}});
  EXPECT_EQ(cell(p.body, "user-name"), name) << p.body;
  EXPECT_EQ(cell(p.body, "position"), "2");
  EXPECT_EQ(cell(p.body, "issuer"), "/CN=three/O=<b>Q&A \"x\"");
  EXPECT_EQ(p.body.find("<b>Q"), std::string::npos);
  const size_t link = p.body.find("<a href=\"sd_edit_user_certificates?");
  ASSERT_NE(link, std::string::npos) << p.body;
  const size_t from = p.body.find('"', link) + 1;
  const std::string href = qmtest::htmlUnescape(p.body.substr(from, p.body.find('"', from) - from));
  EXPECT_EQ(urlDecoded(href), back);
  EXPECT_EQ(certificatesOf(urlDecoded(href.substr(href.find('?') + 1))).size(), 3u);

  // Two removed at once; the redirect names the user again.
  p = page("/sd_edit_user_certificates", {{"hidden_name", name},
                                          {"certificates", ids[0]},
                                          {"certificates", ids[2]},
                                          {"Remove_button", "Remove"}});
  EXPECT_EQ(urlDecoded(redirectTarget(p)), back) << p.body;
  EXPECT_EQ(certificatesOf(name), std::vector<std::string>{ids[1]});
}

// Every form's refusal as the Part and the issue name it, with the store
// file unchanged.
TEST_F(QmsdPages, RefusalsChangeNothing) {
  makeCertificate("held");
  postTo("/sd_add_user", {{"username", "alice"}}, "sd_edit_users");
  postTo("/sd_add_user_certificate",
         {{"hidden_name", "alice"},
          {"certificate_text", qmtest::readWholeFile(file("held.pem"))},
          {"Add_From_Text_button", "x"}},
         "sd_edit_user_certificates?alice");
  // The files the path rule refuses.
  const std::string outside = qmtest::SharedTestDir().path.string();
  writeFile("big.pem", std::string(2 << 20, 'x'));
  ASSERT_EQ(mkfifo(file("fifo").c_str(), 0666), 0);
  ASSERT_EQ(symlink("/etc/passwd", file("link").c_str()), 0);
  writeFile("plain.txt", "not a certificate\n");

  const std::string invalid = zoxqmStatus_GetText(ZOXQM_INVALID_ARG);
  const std::string badSubject = zoxqmStatus_GetText(ZOXQM_INVALID_SUBJECT);
  const std::string pathname = "You must provide a valid pathname.";
  const auto fromFile = [](const std::string& path) {
    return Fields{{"hidden_name", "alice"},
                  {"certificate_pathname", path},
                  {"Add_From_File_button", "Add From File"}};
  };
  struct Case {
    std::string path;
    Fields fields;       // none: a GET
    std::string status;  // the status text shown ("" for the Server Error page)
    std::string says;
  };
  const std::string longNetwork(1100, 'n');
  // (The error page sets what stands between apostrophes in bold.)
  const std::string kSlash = "is not allowed as part of a network or service specification.";
  const Case cases[] = {
      // No form at all, or a field missing.
      {"/sd_add_network_service", {}, "", "Server error"},
      {"/sd_set_default", {}, "", "Server error"},
      {"/sd_add_subject", {{"publishable", "x"}}, "", "Server error"},
      {"/sd_set_user_password", {{"hidden_name", "alice"}, {"password", "a"}}, "", "Server error"},
      {"/sd_edit_users", {{"users", "alice"}}, "", "Server error"},
      {"/sd_edit_user_certificates", {}, "", "Server error"},
      {"/sd_add_user_certificate", {{"certificate_text", "x"}}, "", "Server error"},
      // Pairs.
      {"/sd_add_network_service",
       {{"network", ""}, {"service", ""}},
       invalid,
       "Default network and service are authorized by default."},
      {"/sd_add_network_service", {{"network", "a/b"}, {"service", "7600"}}, invalid, kSlash},
      {"/sd_set_default", {{"network", "127.0.0.1"}, {"service", "76/00"}}, invalid, kSlash},
      {"/sd_add_network_service",
       {{"network", longNetwork}, {"service", "7600"}},
       invalid,
       "Your network/service pair is too long."},
      {"/sd_set_default",
       {{"network", longNetwork}},
       invalid,
       "Your network/service pair is too long."},
      {"/sd_add_network_service",
       {{"network", "127.0.0.1;1.2.3.4"}, {"service", "7600"}},
       "",
       "Check log for details."},
      {"/sd_set_default",
       {{"network", "127.0.0.1;1.2.3.4"}, {"service", "7600"}},
       "",
       "Check log for details."},
      // Subjects.
      {"/sd_add_subject",
       {{"subject", ""}, {"both", "x"}},
       invalid,
       "Subject is empty, please check your parameters."},
      {"/sd_add_subject", {{"subject", "a..b"}, {"publishable", "x"}}, badSubject, ""},
      {"/sd_remove_subjects",
       {{"publishable", "a..b"}},
       badSubject,
       "Removed before this failure: 0."},
      // Users.
      {"/sd_edit_users", {{"Remove_button", "x"}}, invalid, "You must select a username first."},
      {"/sd_edit_users", {{"Password_button", "x"}}, invalid, "You must select a username first."},
      {"/sd_edit_users",
       {{"users", "alice"}, {"users", "nobody"}, {"Remove_button", "x"}},
       "",
       "Removed before this failure: 1."},
      {"/sd_add_user", {{"username", ""}}, invalid, "You must provide a valid username."},
      {"/sd_set_user_password",
       {{"hidden_name", "alice"}, {"password", "pw-1"}, {"confirmed_password", "pw-2"}},
       invalid,
       "Password and confirmed password do not match."},
      {"/sd_set_user_password",
       {{"hidden_name", "alice"},
        {"password", std::string(10240, 'p')},
        {"confirmed_password", std::string(10240, 'p')}},
       invalid,
       "The password is too long"},
      // Certificates.
      {"/sd_edit_user_certificates",
       {{"hidden_name", "alice"}, {"Remove_button", "x"}},
       invalid,
       "You must select a certificate first."},
      {"/sd_edit_user_certificates",
       {{"hidden_name", "alice"}, {"View_button", "x"}},
       invalid,
       "You must select a certificate first."},
      {"/sd_edit_user_certificates",
       {{"hidden_name", "alice"}, {"certificates", "abc"}, {"Remove_button", "x"}},
       invalid,
       "A user certificate could not be located."},
      {"/sd_edit_user_certificates",
       {{"hidden_name", "alice"}, {"certificates", "-1"}, {"Move_Up_button", "x"}},
       invalid,
       "This request contained an invalid certificate id."},
      {"/sd_edit_user_certificates",
       {{"hidden_name", "alice"}, {"certificates", "999999"}, {"View_button", "x"}},
       invalid,
       "This request contained an invalid certificate id."},
      {"/sd_add_user_certificate",
       {{"hidden_name", "alice"}, {"certificate_text", "not PEM"}, {"Add_From_Text_button", "x"}},
       invalid,
       "does not represent a valid certificate"},
      {"/sd_add_user_certificate",
       {{"hidden_name", "alice"}, {"certificate_text", ""}, {"Add_From_Text_button", "x"}},
       invalid,
       "You must provide the text of a valid certificate."},
      {"/sd_add_user_certificate", fromFile(""), invalid, pathname},
      {"/sd_add_user_certificate", fromFile("../../etc/passwd"), invalid, pathname},
      {"/sd_add_user_certificate", fromFile("/etc/passwd"), invalid, pathname},
      {"/sd_add_user_certificate", fromFile(outside + "/x.pem"), invalid, pathname},
      {"/sd_add_user_certificate", fromFile("link"), invalid, pathname},
      {"/sd_add_user_certificate", fromFile("fifo"), invalid, pathname},
      {"/sd_add_user_certificate", fromFile("big.pem"), invalid, pathname},
      {"/sd_add_user_certificate", fromFile("missing.pem"), invalid, pathname},
      {"/sd_add_user_certificate", fromFile("plain.txt"), "", "could not be opened"},
  };
  std::ofstream(outside + "/x.pem") << qmtest::readWholeFile(file("held.pem"));
  for (const Case& c : cases) {
    const std::string stored = qmtest::readWholeFile(store());
    std::string trace = c.path;
    for (const auto& [n, v] : c.fields) trace += " " + n + "=" + v.substr(0, 40);
    SCOPED_TRACE(trace);
    const XmlPage p = page(c.path, c.fields);
    if (c.says != "Server error") {
      EXPECT_TRUE(qmtest::pageSays(p, "Configuration Error: " + c.status)) << p.body;
    }
    EXPECT_TRUE(qmtest::pageSays(p, c.says)) << p.body;
    // The refusal never quotes a file.
    EXPECT_EQ(p.body.find("root:"), std::string::npos);
    EXPECT_EQ(p.body.find("xxxxxxxx"), std::string::npos);
    if (c.says.find("Removed before this failure: 1.") == std::string::npos) {
      EXPECT_TRUE(qmtest::readWholeFile(store()) == stored) << "the store changed";
    }
  }
  // The partial removal took alice away.
  EXPECT_TRUE(optionValues(page("/sd_edit_users").body).empty());
}

// Every page wants the log-in, HTTPS and a post from the daemon's own
// pages.
TEST_F(QmsdPages, EveryPageIsGuarded) {
  const std::string stored = qmtest::readWholeFile(store());
  for (const char* name :
       {"sd_set_default", "sd_networks_services", "sd_add_network_service",
        "sd_remove_networks_services", "sd_subjects", "sd_add_subject", "sd_remove_subjects",
        "sd_edit_users", "sd_add_user", "sd_set_user_password", "sd_edit_user_certificates",
        "sd_add_user_certificate"}) {
    SCOPED_TRACE(name);
    const std::string path = std::string("/") + name;
    const Fields form = {
        {"network", "127.0.0.1"}, {"service", "7609"}, {"subject", "x.y"}, {"username", "mallory"}};
    std::vector<std::string> post;
    for (const auto& [n, v] : form) post.insert(post.end(), {"--data-urlencode", n + "=" + v});
    // No log-in.
    const XmlPage anonymous = qmtest::httpsFetch(port_, path, post);
    EXPECT_EQ(anonymous.status().rfind("HTTP/1.0 401", 0), 0u) << anonymous.headers;
    // Over HTTP: sent to HTTPS.
    const qmtest::FetchedPage plain = qmtest::fetchAdminPage(daemon_.httpPort(), path);
    EXPECT_NE(plain.body.find("https://"), std::string::npos) << plain.body;
    // From another site.
    std::vector<std::string> crossSite = post;
    crossSite.insert(crossSite.end(), {"-H", "Origin: http://evil.example", "-u", kLogin});
    const XmlPage forged = qmtest::httpsFetch(port_, path, crossSite);
    EXPECT_TRUE(qmtest::pageSays(forged, "Request refused: it came from another site."))
        << forged.body;
  }
  EXPECT_TRUE(qmtest::readWholeFile(store()) == stored) << "the store changed";
}

}  // namespace
