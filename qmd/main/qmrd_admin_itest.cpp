// ctest-labels: integration
// ctest-timeout: 600
// The administrators of qmrd from the build, over HTTP under -http-only
// with curl: the first administrator added from this host, the Basic
// log-in of one administrator at a time, the security-configure texts,
// the rights of the principal and the others, logout, the store holding
// hashes only, and the guard's refusals (foreign "host", foreign origin).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "qmd_fixture.hpp"

namespace {

using qmtest::QmdDaemon;

struct Fetched {
  std::string headers;
  std::string body;
  bool ok = false;
  std::string status() const { return headers.substr(0, headers.find("\r\n")); }
};

// Blanks in error texts come as "&nbsp;": compared as blanks.
bool has(std::string text, const std::string& part) {
  for (size_t at; (at = text.find("&nbsp;")) != std::string::npos;) text.replace(at, 6, " ");
  return text.find(part) != std::string::npos;
}

class QmrdAdmin : public ::testing::Test {
 protected:
  void SetUp() override {
    // The daemon drops to another user: its directory must be its own too.
    (void)chmod(qmrd_.dir().path.c_str(), 0777);
    store_ = qmrd_.dir() / "store";
    qmrd_.addArgs({"-store", store_, "-http-only"});
    ASSERT_TRUE(qmrd_.start()) << qmrd_.log();
    port_ = qmrd_.httpPort();
    ASSERT_GT(port_, 0) << qmrd_.log();
  }

  Fetched curl(const std::string& path, std::vector<std::string> more = {}) {
    qmtest::SharedTestDir dir;
    std::vector<std::string> argv = {"curl", "-sS",       "--max-time", "60",
                                     "-D",   dir / "hdr", "-o",         dir / "body"};
    argv.insert(argv.end(), more.begin(), more.end());
    argv.push_back("http://127.0.0.1:" + std::to_string(port_) + path);
    const qmtest::ProgramResult r = qmtest::runProgram(argv, 90);
    Fetched f;
    f.ok = r.exitedWith(0);
    f.headers = qmtest::readWholeFile(dir / "hdr");
    f.body = qmtest::readWholeFile(dir / "body");
    return f;
  }
  // The administrator form posted as `login` ("" for none).
  Fetched configure(const std::string& login, const std::string& type, const std::string& user,
                    const std::string& pass1, const std::string& pass2) {
    std::vector<std::string> args = {"--data-urlencode", "type=" + type,     "--data-urlencode",
                                     "user=" + user,     "--data-urlencode", "pass1=" + pass1,
                                     "--data-urlencode", "pass2=" + pass2};
    if (!login.empty()) args.insert(args.end(), {"-u", login});
    return curl("/security-configure", args);
  }
  static void expectUpdated(const Fetched& f) {
    EXPECT_TRUE(has(f.body, "Security Information Updated!")) << f.headers << f.body;
  }
  // The description of a User Error page, as the browser shows it.
  static void expectError(const Fetched& f, const std::string& text) {
    EXPECT_TRUE(has(f.body, "Configuration Error")) << f.body;
    EXPECT_TRUE(has(f.body, text)) << "want: " << text << "\n" << f.body;
  }

  QmdDaemon qmrd_{QmdDaemon::Settings{}};
  std::string store_;
  int port_ = -1;
};

TEST_F(QmrdAdmin, FirstAdministratorLogInAndRights) {
  EXPECT_TRUE(has(qmrd_.log(), "No administrator is set"));
  EXPECT_TRUE(has(qmrd_.log(), "Administration without HTTPS"));
  // No administrator: this host gets the form without a log-in.
  Fetched f = curl("/daemon_parameters");
  ASSERT_TRUE(f.ok);
  EXPECT_EQ(f.status(), "HTTP/1.0 200 OK");
  EXPECT_TRUE(has(f.body, "value=\"Administrator\"")) << f.body;
  EXPECT_TRUE(has(f.body, "Daemon Parameters Configuration"));
  EXPECT_FALSE(has(f.body, "href=\"logout\""));

  expectUpdated(configure("", "Add/Update", "ops", "pw-ops", "pw-ops"));
  EXPECT_TRUE(qmrd_.waitForLog("Added user [ops]."));
  // The store holds the hash, never the password or the token.
  const std::string stored = qmtest::readWholeFile(store_);
  EXPECT_TRUE(has(stored, "$6$"));
  EXPECT_FALSE(has(stored, "pw-ops"));
  EXPECT_FALSE(has(stored, "b3BzOnB3LW9wcw=="));  // Base64 of "ops:pw-ops"

  // From now on a log-in.
  f = curl("/daemon_parameters");
  EXPECT_EQ(f.status(), "HTTP/1.0 401 Authorization Required");
  EXPECT_TRUE(has(f.headers, "WWW-Authenticate: Basic realm=\"QM Daemon Administration\""));
  for (const char* wrong : {"ops:nope", "nobody:pw-ops", "ops"})
    EXPECT_EQ(curl("/daemon_parameters", {"-u", wrong}).status(),
              "HTTP/1.0 401 Authorization Required")
        << wrong;
  EXPECT_EQ(curl("/daemon_parameters", {"-H", "Authorization: Bearer b3BzOnB3LW9wcw=="}).status(),
            "HTTP/1.0 401 Authorization Required");
  f = curl("/daemon_parameters", {"-u", "ops:pw-ops"});
  EXPECT_EQ(f.status(), "HTTP/1.0 200 OK");
  EXPECT_TRUE(has(f.body, "value=\"ops\"")) << f.body;
  EXPECT_TRUE(has(f.body, "href=\"logout\""));
  EXPECT_TRUE(qmrd_.waitForLog("User [ops] logged in."));
  EXPECT_FALSE(has(qmrd_.log(), "pw-ops"));

  // The form's texts, as the principal administrator.
  const std::string kChars = "User field can only contain letters, digits, &#39;<b>.<br>&#39;</b>";
  struct Case {
    const char* type;
    std::string user, pass1, pass2;
    std::string text;
  } cases[] = {
      {"Add/Update", "", "a", "a", "User field can not be empty."},
      {"Add/Update", std::string(17, 'u'), "a", "a",
       "User field can not be longer than 16 characters."},
      {"Add/Update", "bad!", "a", "a", kChars},
      {"Add/Update", "a:b", "a", "a", kChars},
      {"Add/Update", "bob", "", "", "Password field can not be empty."},
      {"Add/Update", "bob", std::string(17, 'p'), std::string(17, 'p'),
       "Password can not be longer than 16 characters."},
      {"Add/Update", "bob", "one", "two", "Passwords do not match"},
      {"Delete", "nobody", "", "", "user &#39;<b>nobody&#39;</b> not found in record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user + " " + c.pass1);
    expectError(configure("ops:pw-ops", c.type, c.user, c.pass1, c.pass2), c.text);
  }
  // A field missing: Server Error.
  f = curl("/security-configure", {"-u", "ops:pw-ops", "-d", "type=Add&user=bob&pass1=x"});
  EXPECT_TRUE(has(f.body, "Server error")) << f.body;

  expectUpdated(configure("ops:pw-ops", "Add/Update", "bob", "pw-bob", "pw-bob"));
  // bob waits while ops works.
  f = curl("/daemon_parameters", {"-u", "bob:pw-bob"});
  expectError(f, "User &#39;<b>ops&#39;</b> is currently logged in, please try later");
  // ops logs out; bob comes in, and may change only his own password.
  f = curl("/logout", {"-u", "ops:pw-ops"});
  EXPECT_TRUE(has(f.body, "General Information")) << f.body;
  EXPECT_TRUE(qmrd_.waitForLog("User [ops] logged out."));
  EXPECT_EQ(curl("/daemon_parameters", {"-u", "bob:pw-bob"}).status(), "HTTP/1.0 200 OK");
  expectError(configure("bob:pw-bob", "Delete", "ops", "", ""),
              "&#39;<b>bob&#39;</b> is not allowed to delete a user.");
  expectError(configure("bob:pw-bob", "Add/Update", "eve", "x", "x"),
              "&#39;<b>bob&#39;</b> is not allowed to add a user.");
  expectError(configure("bob:pw-bob", "Add/Update", "ops", "x", "x"),
              "You are not allowed to change password for &#39;<b>ops&#39;</b>.");
  expectUpdated(configure("bob:pw-bob", "Add/Update", "bob", "pw-bob2", "pw-bob2"));
  EXPECT_EQ(curl("/daemon_parameters", {"-u", "bob:pw-bob"}).status(),
            "HTTP/1.0 401 Authorization Required");
  EXPECT_EQ(curl("/daemon_parameters", {"-u", "bob:pw-bob2"}).status(), "HTTP/1.0 200 OK");
  (void)curl("/logout", {"-u", "bob:pw-bob2"});

  // The principal fills the table; the eighteenth is refused.
  for (int i = 3; i <= 17; ++i)
    expectUpdated(configure("ops:pw-ops", "Add/Update", "admin" + std::to_string(i), "p", "p"));
  expectError(configure("ops:pw-ops", "Add/Update", "admin18", "p", "p"),
              "Could not add user &#39;<b>admin18&#39;</b>, number of users has reached the "
              "limit.");
  // Deleting the principal deletes everybody: no log-in asked any more.
  expectUpdated(configure("ops:pw-ops", "Delete", "ops", "", ""));
  f = curl("/daemon_parameters");
  EXPECT_EQ(f.status(), "HTTP/1.0 200 OK");
  EXPECT_TRUE(has(f.body, "value=\"Administrator\""));
  EXPECT_FALSE(has(qmtest::readWholeFile(qmrd_.logPath()), "pw-bob"));
}

TEST_F(QmrdAdmin, GuardRefusesForeignHostsAndSites) {
  // No administrator: a request that names another host (DNS rebinding)
  // is refused, whatever its peer.
  for (const char* host : {"attacker.example", "attacker.example:80"}) {
    const Fetched f = curl("/daemon_parameters", {"-H", std::string("Host: ") + host});
    EXPECT_TRUE(has(f.body, "The request does not name this host")) << host << f.body;
    EXPECT_FALSE(has(f.body, "Daemon Parameters Configuration"));
  }
  EXPECT_TRUE(has(curl("/daemon_parameters", {"-H", "Host: localhost"}).body,
                  "Daemon Parameters Configuration"));
  // A form posted from another site is refused; the same host's is not.
  const std::string self = "http://127.0.0.1:" + std::to_string(port_);
  struct Case {
    std::string header;
    bool refused;
  } cases[] = {
      {"Origin: https://attacker.example", true},
      {"Origin: null", true},
      {"Origin: http://127.0.0.1:1", true},
      {"Origin: https://127.0.0.1:" + std::to_string(port_), true},
      {"Referer: https://attacker.example/x", true},
      {"Origin: " + self, false},
      {"Referer: " + self + "/daemon_parameters", false},
  };
  int user = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    const std::string name = "u" + std::to_string(++user);
    const Fetched f = curl("/security-configure",
                           {"-H", c.header, "-d", "type=Delete&user=" + name + "&pass1=&pass2="});
    EXPECT_EQ(has(f.body, "Request refused: it came from another site."), c.refused) << f.body;
  }
  // Escaped, never raw: a name with markup comes back as text.
  const Fetched f = configure("", "Add/Update", "<script>", "x", "x");
  EXPECT_FALSE(has(f.body, "<script>"));
  EXPECT_TRUE(has(f.body, "User field can only contain"));
}

}  // namespace

namespace {

// The certificate a TLS server on `port` presents, and the protocol, as
// s_client prints them; "" when no handshake.
std::string presented(int port, std::string* protocol) {
  qmtest::ChildProcess client(
      {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port)});
  std::string out;
  std::string line;
  while (out.find("Verify return code") == std::string::npos && client.readLine(&line, 60))
    out += line + "\n";
  client.closeStdin();
  client.wait(60);
  const size_t p = out.find("New, TLSv1.");
  if (protocol != nullptr)
    *protocol = p == std::string::npos ? "" : out.substr(p + 5, out.find(',', p + 5) - p - 5);
  const size_t at = out.find("-----BEGIN CERTIFICATE-----");
  const std::string end = "-----END CERTIFICATE-----\n";
  const size_t to = out.find(end, at == std::string::npos ? 0 : at);
  if (at == std::string::npos || to == std::string::npos) return "";
  return out.substr(at, to + end.size() - at);
}

// The port of the "Https interface - https://<host>:<port>/" line written
// after the log's first `from` bytes (a restarted daemon appends).
int httpsPortOf(const QmdDaemon& qmd, size_t from = 0) {
  static const std::string kLine = "Https interface - https://";
  int port = -1;
  const auto after = [&] {
    const std::string text = qmd.log();
    return text.size() < from ? text : text.substr(from);
  };
  EXPECT_TRUE(
      qmtest::waitUntil([&] { return (port = qmtest::loggedUrl(after(), kLine).port) > 0; }, 60))
      << qmd.log();
  return port;
}

// The SHA-256 fingerprint of the first certificate of a PEM text, as
// openssl prints it; "" when openssl reads none.
std::string fingerprintOf(const std::string& pem) {
  qmtest::SharedTestDir dir;
  { std::ofstream(dir / "cert.pem") << pem; }
  const qmtest::ProgramResult r = qmtest::runProgram(
      {"openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", dir / "cert.pem"}, 60);
  return r.exitedWith(0) ? r.out : "";
}

TEST(QmrdHttps, HolderCertificateRedirectsAndLogInOverHttps) {
  QmdDaemon qmrd{QmdDaemon::Settings{}};
  (void)chmod(qmrd.dir().path.c_str(), 0777);
  const std::string store = qmrd.dir() / "store";
  qmrd.addArgs({"-store", store, "-https", "127.0.0.1:0"});
  ASSERT_TRUE(qmrd.start()) << qmrd.log();
  const int http = qmrd.httpPort();
  const int https = httpsPortOf(qmrd);
  ASSERT_GT(http, 0);
  ASSERT_GT(https, 0);
  EXPECT_FALSE(has(qmrd.log(), "Administration without HTTPS"));

  // The holder's certificate, over TLS 1.2 or later.
  std::string protocol;
  const std::string cert = presented(https, &protocol);
  ASSERT_NE(cert, "") << qmrd.log();
  EXPECT_TRUE(protocol == "TLSv1.2" || protocol == "TLSv1.3") << protocol;

  auto get = [](const std::string& url, std::vector<std::string> more) {
    qmtest::SharedTestDir dir;
    std::vector<std::string> argv = {"curl", "-sS", "-k",        "--globoff", "--max-time",
                                     "60",   "-D",  dir / "hdr", "-o",        dir / "body"};
    argv.insert(argv.end(), more.begin(), more.end());
    argv.push_back(url);
    const qmtest::ProgramResult r = qmtest::runProgram(argv, 90);
    Fetched f;
    f.ok = r.exitedWith(0);
    f.headers = qmtest::readWholeFile(dir / "hdr");
    f.body = qmtest::readWholeFile(dir / "body");
    return f;
  };
  const std::string plain = "http://127.0.0.1:" + std::to_string(http);
  const std::string secure = "https://127.0.0.1:" + std::to_string(https);
  // Redirects name the daemon as the request did (its Host header).
  const std::string httpsUrl = secure + "/";
  const std::string httpUrl = plain + "/";
  auto refresh = [](const std::string& url) {
    return "<HTML><HEAD><META HTTP-EQUIV=\"REFRESH\" CONTENT=\"0;URL=" + url + "\"></HEAD></HTML>";
  };
  // Configuration pages go to HTTPS with their arguments, escaped; status
  // pages come back to HTTP; form posts are never redirected.
  EXPECT_EQ(get(plain + "/daemon_parameters", {}).body, refresh(httpsUrl + "daemon_parameters"));
  EXPECT_EQ(get(plain + "/daemon_parameters?a=\"'</script>", {}).body,
            refresh(httpsUrl + "daemon_parameters?a=&quot;&#39;&lt;/script&gt;"));
  EXPECT_EQ(get(secure + "/index.html", {}).body, refresh(httpUrl + "index.html"));
  EXPECT_TRUE(
      has(get(plain + "/security-configure", {"-d", "type=Delete&user=a&pass1=&pass2="}).body,
          "Server error"));
  const std::string longHost(64, 'h');
  for (const char* host : {"<script>", "a\"b", longHost.c_str()}) {
    SCOPED_TRACE(host);
    EXPECT_TRUE(has(get(plain + "/daemon_parameters", {"-H", std::string("Host: ") + host}).body,
                    "Server error"));
  }
  // The first administrator over HTTPS, then the log-in.
  EXPECT_TRUE(has(get(secure + "/daemon_parameters", {}).body, "value=\"Administrator\""));
  EXPECT_TRUE(
      has(get(secure + "/security-configure", {"-d", "type=Add/Update&user=ops&pass1=pw&pass2=pw"})
              .body,
          "Security Information Updated!"));
  EXPECT_TRUE(has(get(secure + "/daemon_parameters", {}).headers, "401 Authorization Required"));
  const Fetched in = get(secure + "/daemon_parameters", {"-u", "ops:pw"});
  EXPECT_TRUE(has(in.body, "value=\"ops\"")) << in.body;
  // The certificate pages are behind the same guard.
  EXPECT_TRUE(has(get(secure + "/certificates", {}).headers, "401 Authorization Required"));
  EXPECT_TRUE(has(get(secure + "/certificates", {"-u", "ops:pw"}).body, "Certificates"));
  EXPECT_EQ(get(plain + "/certificates", {}).body, refresh(httpsUrl + "certificates"));
}

}  // namespace

namespace {

// Replacing the certificate bound to the HTTPS use through the
// "certificate_from_text" page: the next handshake presents the posted
// certificate, a text whose key does not match changes nothing, and the
// daemon started again from its store presents the new one still.
TEST(QmrdHttps, CertificateFromTextIsPresentedByTheNextHandshake) {
  QmdDaemon qmrd{QmdDaemon::Settings{}};
  (void)chmod(qmrd.dir().path.c_str(), 0777);
  const std::string store = qmrd.dir() / "store";
  qmrd.addArgs({"-store", store, "-https", "127.0.0.1:0"});
  ASSERT_TRUE(qmrd.start()) << qmrd.log();
  int https = httpsPortOf(qmrd);
  ASSERT_GT(https, 0);
  const std::string before = fingerprintOf(presented(https, nullptr));
  ASSERT_NE(before, "") << qmrd.log();

  // Two new certificates with their keys, unencrypted.
  qmtest::SharedTestDir keys;
  for (const char* name : {"new", "other"}) {
    const qmtest::ProgramResult r = qmtest::runProgram(
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-subj", std::string("/CN=") + name, "-days", "2", "-keyout",
         keys / (std::string(name) + ".key"), "-out", keys / (std::string(name) + ".crt")},
        60);
    ASSERT_TRUE(r.exitedWith(0)) << r.err;
  }
  const std::string newCert = qmtest::readWholeFile(keys / "new.crt");
  const std::string want = fingerprintOf(newCert);
  ASSERT_NE(want, "");
  ASSERT_NE(want, before);
  {
    std::ofstream(keys / "good.pem") << newCert << qmtest::readWholeFile(keys / "new.key");
    std::ofstream(keys / "mismatch.pem") << newCert << qmtest::readWholeFile(keys / "other.key");
  }

  auto post = [&](const std::string& path, std::vector<std::string> more) {
    qmtest::SharedTestDir dir;
    std::vector<std::string> argv = {"curl", "-sS", "-k", "--max-time", "60", "-o", dir / "body"};
    argv.insert(argv.end(), more.begin(), more.end());
    argv.push_back("https://127.0.0.1:" + std::to_string(https) + path);
    const qmtest::ProgramResult r = qmtest::runProgram(argv, 90);
    EXPECT_TRUE(r.exitedWith(0)) << r.err;
    return qmtest::readWholeFile(dir / "body");
  };
  // The first administrator, then the pages as that administrator.
  ASSERT_TRUE(has(post("/security-configure", {"-d", "type=Add/Update&user=ops&pass1=pw&pass2=pw"}),
                  "Security Information Updated!"));
  const auto fromText = [&](const std::string& file) {
    return post("/certificate_from_text",
                {"-u", "ops:pw", "--data-urlencode", "certificate_index=0", "--data-urlencode",
                 "certificate_text@" + file, "--data-urlencode", "certificate_passphrase=unused"});
  };
  // The certificate of the HTTPS use is slot 0's while nobody moved it.
  ASSERT_TRUE(has(post("/certificates", {"-u", "ops:pw"}),
                  "<option selected value=\"0\">Certificate #1</option>"));

  std::string page = fromText(keys / "mismatch.pem");
  EXPECT_TRUE(has(page, "User Error")) << page;
  EXPECT_EQ(fingerprintOf(presented(https, nullptr)), before);

  page = fromText(keys / "good.pem");
  EXPECT_TRUE(has(page, "Certificates")) << page;
  EXPECT_FALSE(has(page, "PRIVATE KEY")) << page;
  EXPECT_EQ(fingerprintOf(presented(https, nullptr)), want) << qmrd.log();

  // Kept in the store: started again, the daemon presents it from the start.
  const size_t logged = qmrd.log().size();
  ASSERT_TRUE(qmrd.restart()) << qmrd.log();
  https = httpsPortOf(qmrd, logged);
  ASSERT_GT(https, 0);
  EXPECT_EQ(fingerprintOf(presented(https, nullptr)), want) << qmrd.log();
}

}  // namespace
