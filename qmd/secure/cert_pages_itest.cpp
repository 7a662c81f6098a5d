// ctest-labels: integration concurrency
// ctest-timeout: 300
//
// The certificate pages as a browser reads them: the administration
// started as an SSL build starts it (HTTP and HTTPS on loopback, the
// certificate pages on its page thread), every page fetched over HTTPS
// with the bytes a browser sends. Slot and use rows, options and the
// selected one, stored data that holds private keys of every label (none
// may show, nor a pass phrase), the form cases of the three pages that
// change the holder, and the guard in front of them.
#include <regex>

#include "admin_answer.hpp"
#include "https_client.hpp"
#include "qmd/admin/admin_daemon_info.h"
#include "qmd/admin/admin_users.h"
#include "qmd/admin/http_admin.h"
#include "qmd/process/options.h"
#include "qmd/secure/cert_admin.h"
#include "qmd/secure/cert_pages.h"
#include "qmd/secure/cert_testkit.hpp"

namespace {

using certtest::HolderFixture;
using certtest::readFile;
namespace fs = std::filesystem;

const char* pageName(CertPage page) {
  switch (page) {
    case CertPage::kCertificates:
      return "certificates";
    case CertPage::kFromFile:
      return "certificate_from_file";
    case CertPage::kFromText:
      return "certificate_from_text";
    case CertPage::kAssemble:
      return "assemble";
  }
  return "";
}

std::string urlEncode(const std::string& s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (isalnum(c) != 0 || c == '-' || c == '_' || c == '.') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string formOf(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs)
    out += (out.empty() ? "" : "&") + urlEncode(name) + "=" + urlEncode(value);
  return out;
}

class CertPages : public HolderFixture {
 protected:
  void SetUp() override {
    HolderFixture::SetUp();
    // Files named on the pages are looked for beside this store.
    storeText_ = storePath();
    gDaemonOptions.storePath = storeText_.c_str();
    gDaemonOptions.httpSpec = "127.0.0.1:0";
    gDaemonOptions.httpsSpec = "127.0.0.1:0";
    AdminDaemonInfo info;
    info.kindName = "Secure Daemon";
    info.secure = info.administrators = info.ssl = true;
    setAdminDaemonInfo(info);
    ASSERT_QM_OK(certHolderInit(store_, &storeLock_, "127.0.0.1:7581"));
    setAdminSslParts(certAdminParts());
    ASSERT_QM_OK(startHttpAdmin());
    httpPort_ = ntohs(httpAdminAddresses().httpPort);
    httpsPort_ = ntohs(httpAdminAddresses().httpsPort);
    ASSERT_NE(httpPort_, 0);
    ASSERT_NE(httpsPort_, 0);
  }
  void TearDown() override {
    stopHttpAdmin();
    resetAdminUsers();
    setAdminSslParts(nullptr);
    setAdminDaemonInfo(AdminDaemonInfo{});
    resetDaemonOptions();
    HolderFixture::TearDown();
  }
  std::string storeText_;
  int httpPort_ = 0;
  int httpsPort_ = 0;
  // Slot 0's stored pass phrase, and a line of its stored (encrypted) key.
  std::string fieldOfSlot0(const char* name) {
    std::string out;
    for (const auto& record : recordsOf(kCertRecordType)) {
      zoxqmMsg m = record.msg();
      zoxqm_u32 slot = 99;
      zoxqmMsgField f;
      if (m != nullptr && zoxqmMsg_GetU32Ex(m, "ci", &slot, 0) == ZOXQM_OK && slot == 0 &&
          zoxqmMsg_GetFieldEx(m, name, &f, 0) == ZOXQM_OK)
        out.assign(static_cast<const char*>(f.data.buf), f.size);
      if (m != nullptr) zoxqmMsg_Destroy(m);
    }
    EXPECT_FALSE(out.empty()) << name;
    return out;
  }
  std::string passOfSlot0() {
    std::string p = fieldOfSlot0("p");
    return p.substr(0, p.find('\0'));
  }
  std::string opaqueKeyOfSlot0() {
    const std::string pem = fieldOfSlot0("pdo");
    const size_t at = pem.find("-----BEGIN ENCRYPTED PRIVATE KEY-----\n");
    EXPECT_NE(at, std::string::npos);
    return at == std::string::npos ? "none" : pem.substr(at + 38, 40);
  }
  // Fetches a page over HTTPS as a browser on this host does, with this
  // form ("" for a GET): the answer's subtitle and its body (a "User
  // Error" page as "status text: description", in plain text).
  std::pair<std::string, std::string> serve(CertPage page, const std::string& form,
                                            const std::string& moreHeaders = "") {
    const qmtest::HttpsAnswer a = qmtest::httpsExchange(
        httpsPort_, qmtest::adminRequest(pageName(page), form, "127.0.0.1", moreHeaders));
    EXPECT_TRUE(a.handshake);
    EXPECT_TRUE(a.closed);
    EXPECT_EQ(a.bytes.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << a.bytes.substr(0, 200);
    const std::string title = qmtest::adminPageSubtitle(a.bytes);
    return {title, title == "User Error" ? qmtest::adminUserErrorText(a.bytes)
                                         : qmtest::adminPageBody(a.bytes)};
  }
};

TEST_F(CertPages, RowsOptionsAndTheSelectedSlot) {
  ASSERT_QM_OK(certHolderRegisterUse(kCertUseHttps, "HTTPS (between daemon and Web browser)",
                                     nullptr, nullptr));
  ASSERT_QM_OK(
      certHolderRegisterUse(kCertUseDaemonToClients, "Daemon to <Clients>", nullptr, nullptr));
  char err[256] = {};
  const std::string pem = makeCertificate("second", "pw-2");
  ASSERT_QM_OK(certHolderSetFromText(2, pem.c_str(), "pw-2", err, sizeof err));
  ASSERT_QM_OK(certHolderAssignUse(kCertUseDaemonToClients, 2, err, sizeof err));

  const auto [title, body] = serve(CertPage::kCertificates, "");
  EXPECT_EQ(title, "Certificates");
  for (int n = 1; n <= 4; ++n)
    EXPECT_NE(body.find("Certificate #" + std::to_string(n) + "</th>"), std::string::npos) << n;
  // Each slot's forms carry its index.
  for (int i = 0; i < 4; ++i)
    EXPECT_NE(body.find("name=\"certificate_index\" value=\"" + std::to_string(i) + "\""),
              std::string::npos);
  EXPECT_NE(body.find("Source: N/A"), std::string::npos);  // the self-signed one
  EXPECT_NE(body.find("HTTPS&#32;(between&#32;daemon&#32;and&#32;Web&#32;browser)"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("Daemon&#32;to&#32;&lt;Clients&gt;"), std::string::npos);
  // One option per filled slot (0 and 2) in each use's select.
  const std::string https = body.substr(body.find("<select name=\"1\">"));
  const std::string clients = body.substr(body.find("<select name=\"3\">"));
  EXPECT_EQ(https.substr(0, https.find("</select>")),
            "<select name=\"1\"><option selected value=\"0\">Certificate #1</option>"
            "<option value=\"2\">Certificate #3</option>");
  EXPECT_EQ(clients.substr(0, clients.find("</select>")),
            "<select name=\"3\"><option value=\"0\">Certificate #1</option>"
            "<option selected value=\"2\">Certificate #3</option>");
}

TEST_F(CertPages, NoPrivateKeyOrPassPhraseIsEverShown) {
  // Stored data with a key of each kind beside its certificate: an
  // encrypted traditional RSA key, an EC key, an unencrypted PKCS#8 key,
  // and slot 0's own encrypted PKCS#8 key.
  const auto run = [](std::vector<std::string> argv) {
    const auto r = certtest::run(argv);
    EXPECT_TRUE(r.exitedWith(0)) << r.err;
  };
  run({"openssl", "genrsa", "-traditional", "-aes128", "-passout", "pass:rsa-phrase", "-out",
       path("rsa.key"), "2048"});
  run({"openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", path("ec.key")});
  run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", path("p8.key")});
  struct Stored {
    std::string key, pass;
  } stored[] = {{"rsa.key", "rsa-phrase"}, {"ec.key", "ec-phrase"}, {"p8.key", "p8-phrase"}};
  char err[256] = {};
  std::vector<std::string> keyLines;
  for (zoxqm_u32 i = 0; i < 3; ++i) {
    const std::string key = path(stored[i].key);
    run({"openssl", "req", "-x509", "-key", key, "-passin", "pass:" + stored[i].pass, "-subj",
         "/CN=slot" + std::to_string(i + 1), "-days", "2", "-out", key + ".crt"});
    const std::string keyText = readFile(key);
    ASSERT_NE(keyText.find("PRIVATE KEY"), std::string::npos);
    const std::string text = readFile(key + ".crt") + keyText;
    ASSERT_EQ(certHolderSetFromText(i + 1, text.c_str(), stored[i].pass.c_str(), err, sizeof err),
              ZOXQM_OK)
        << err;
    keyLines.push_back(keyText.substr(keyText.find('\n', keyText.find("-----\n") + 6) + 1, 40));
  }
  const std::string selfSigned = opaqueKeyOfSlot0();
  keyLines.push_back(selfSigned);

  const auto [title, body] = serve(CertPage::kCertificates, "");
  ASSERT_EQ(title, "Certificates");
  EXPECT_EQ(body.find("PRIVATE"), std::string::npos);
  EXPECT_EQ(body.find("Proc-Type"), std::string::npos);
  EXPECT_EQ(body.find("DEK-Info"), std::string::npos);
  for (const auto& line : keyLines) EXPECT_EQ(body.find(line), std::string::npos) << line;
  for (const auto& s : stored) EXPECT_EQ(body.find(s.pass), std::string::npos);
  EXPECT_EQ(body.find(passOfSlot0()), std::string::npos);
  // Each slot's certificate is there, twice: encoded anew and as stored.
  const std::regex block("-----BEGIN&#32;CERTIFICATE-----");
  size_t blocks = 0;
  for (auto it = std::sregex_iterator(body.begin(), body.end(), block);
       it != std::sregex_iterator(); ++it)
    ++blocks;
  EXPECT_EQ(blocks, 8u);
}

TEST_F(CertPages, FormCasesGiveTheirTexts) {
  ASSERT_QM_OK(certHolderRegisterUse(kCertUseHttps, "web", nullptr, nullptr));
  const std::string pem = makeCertificate("formcert", "form-pass");
  certtest::writeFile(path("cert.pem"), pem);
  // The same certificate outside the store's directory, reached directly,
  // through a link inside it and by climbing out of it.
  const std::string outside = fs::path(storePath()).parent_path().string() + "-outside.pem";
  certtest::writeFile(outside, pem);
  std::error_code ec;
  fs::create_symlink(outside, path("link.pem"), ec);
  ASSERT_FALSE(ec) << ec.message();
  const std::string climb = "../" + fs::path(outside).filename().string();
  const std::string invalid = zoxqmStatus_GetText(ZOXQM_INVALID_ARG);
  const std::string notOpened =
      invalid +
      ": The certificate file you specified could not be opened: File not found, "
      "not accessible or invalid certificate.";
  struct Case {
    const char* what;
    CertPage page;
    std::string form;
    std::string title;
    std::string body;  // the whole body for errors, a part of it for the page
  } cases[] = {
      {"file without form", CertPage::kFromFile, "", "Certificates", "Certificate #1"},
      {"file without pass phrase", CertPage::kFromFile,
       formOf({{"certificate_index", "1"}, {"certificate_pathname", path("cert.pem")}}),
       "User Error", invalid + ": Please check your pathname and passphrase."},
      {"file with empty path", CertPage::kFromFile,
       formOf({{"certificate_index", "1"},
               {"certificate_pathname", ""},
               {"certificate_passphrase", "x"}}),
       "User Error", invalid + ": Please check your pathname and passphrase."},
      {"file with a wrong pass phrase", CertPage::kFromFile,
       formOf({{"certificate_index", "1"},
               {"certificate_pathname", path("cert.pem")},
               {"certificate_passphrase", "nope"}}),
       "User Error",
       invalid + ": The certificate file you specified could not be opened: File not found, "
                 "not accessible or invalid certificate."},
      {"file outside the store's directory", CertPage::kFromFile,
       formOf({{"certificate_index", "1"},
               {"certificate_pathname", outside},
               {"certificate_passphrase", "form-pass"}}),
       "User Error", notOpened},
      {"link out of the store's directory", CertPage::kFromFile,
       formOf({{"certificate_index", "1"},
               {"certificate_pathname", path("link.pem")},
               {"certificate_passphrase", "form-pass"}}),
       "User Error", notOpened},
      {"relative path climbing out", CertPage::kFromFile,
       formOf({{"certificate_index", "1"},
               {"certificate_pathname", climb},
               {"certificate_passphrase", "form-pass"}}),
       "User Error", notOpened},
      {"a system file", CertPage::kFromFile,
       formOf({{"certificate_index", "1"},
               {"certificate_pathname", "/etc/passwd"},
               {"certificate_passphrase", "form-pass"}}),
       "User Error", notOpened},
      {"the store's directory itself", CertPage::kFromFile,
       formOf({{"certificate_index", "1"},
               {"certificate_pathname", fs::path(storePath()).parent_path().string()},
               {"certificate_passphrase", "form-pass"}}),
       "User Error", notOpened},
      {"file with index x", CertPage::kFromFile,
       formOf({{"certificate_index", "x"},
               {"certificate_pathname", path("cert.pem")},
               {"certificate_passphrase", "form-pass"}}),
       "Certificates", "Certificate #4"},
      {"file with index 9", CertPage::kFromFile,
       formOf({{"certificate_index", "9"},
               {"certificate_pathname", path("cert.pem")},
               {"certificate_passphrase", "form-pass"}}),
       "Certificates", "Certificate #4"},
      {"text missing", CertPage::kFromText,
       formOf({{"certificate_index", "1"}, {"certificate_passphrase", "form-pass"}}), "User Error",
       invalid + ": Please check your text and passphrase."},
      {"huge text", CertPage::kFromText,
       formOf({{"certificate_index", "1"},
               {"certificate_text", std::string(kCertFileLimit + 1, 'A')},
               {"certificate_passphrase", "form-pass"}}),
       "User Error", invalid + ": Please check your text and passphrase."},
      {"text that is no certificate", CertPage::kFromText,
       formOf({{"certificate_index", "1"},
               {"certificate_text", "hello"},
               {"certificate_passphrase", "form-pass"}}),
       "User Error", invalid + ": Input data does not constitute a valid certificate."},
      {"assemble without form", CertPage::kAssemble, "", "User Error",
       invalid + ": Invalid request."},
      {"assemble with a word", CertPage::kAssemble, formOf({{"1", "two"}}), "User Error",
       invalid + ": Invalid request."},
      {"assemble without the use", CertPage::kAssemble, formOf({{"7", "0"}}), "User Error",
       invalid + ": Invalid request."},
      {"assemble to an empty slot", CertPage::kAssemble, formOf({{"1", "3"}}), "User Error",
       invalid + ": Invalid certificate index."},
  };
  const std::string before = slots()[1].certificatePem;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto [title, body] = serve(c.page, c.form);
    EXPECT_EQ(title, c.title);
    if (c.title == "User Error")
      EXPECT_EQ(body, c.body);
    else
      EXPECT_NE(body.find(c.body), std::string::npos);
    EXPECT_EQ(body.find("form-pass"), std::string::npos);
  }
  EXPECT_FALSE(slots()[1].filled);
  EXPECT_EQ(uses()[0].slot, 0u);

  // The changes that succeed, each answered with the certificates page.
  auto [t1, b1] = serve(CertPage::kFromFile, formOf({{"certificate_index", "1"},
                                                     {"certificate_pathname", path("cert.pem")},
                                                     {"certificate_passphrase", "form-pass"}}));
  EXPECT_EQ(t1, "Certificates");
  EXPECT_NE(b1.find("Source: " + path("cert.pem")), std::string::npos);
  auto [t2, b2] = serve(CertPage::kAssemble, formOf({{"1", "1"}}));
  EXPECT_EQ(t2, "Certificates");
  EXPECT_NE(b2.find("<option selected value=\"1\">Certificate #2</option>"), std::string::npos);
  EXPECT_EQ(uses()[0].slot, 1u);
  auto [t3, b3] = serve(CertPage::kFromText, formOf({{"certificate_index", "3"},
                                                     {"certificate_text", pem},
                                                     {"certificate_passphrase", "form-pass"}}));
  EXPECT_EQ(t3, "Certificates");
  EXPECT_TRUE(slots()[3].filled);
  // A relative name is taken from the store's directory.
  auto [t4, b4] = serve(CertPage::kFromFile, formOf({{"certificate_index", "2"},
                                                     {"certificate_pathname", "cert.pem"},
                                                     {"certificate_passphrase", "form-pass"}}));
  EXPECT_EQ(t4, "Certificates");
  EXPECT_TRUE(slots()[2].filled);
  fs::remove(outside, ec);
}

// The pages sit behind the administration's guard like its own
// configuration pages: HTTPS only (a GET over HTTP is sent there, a form
// post over HTTP is refused), this host's names only while no
// administrator is set, no form from another site, and the Basic log-in
// once an administrator exists.
TEST_F(CertPages, PagesAnswerBehindTheGuard) {
  // The redirect names the daemon as the request did ("Host: 127.0.0.1").
  ASSERT_NE(adminEndpoints().httpsPort, 0);
  const std::string httpsUrl =
      "https://127.0.0.1:" + std::to_string(ntohs(adminEndpoints().httpsPort)) + "/";
  for (CertPage page :
       {CertPage::kCertificates, CertPage::kFromFile, CertPage::kFromText, CertPage::kAssemble}) {
    const std::string name = pageName(page);
    SCOPED_TRACE(name);
    // Without form data only "assemble" refuses.
    EXPECT_EQ(serve(page, "").first, page == CertPage::kAssemble ? "User Error" : "Certificates");
    // A GET over HTTP goes to the certificates page over HTTPS.
    const qmtest::HttpAnswer get = qmtest::httpExchange(httpPort_, qmtest::adminRequest(name, ""));
    EXPECT_EQ(qmtest::httpBody(get.bytes),
              "<HTML><HEAD><META HTTP-EQUIV=\"REFRESH\" CONTENT=\"0;URL=" + httpsUrl +
                  "certificates\"></HEAD></HTML>");
    const qmtest::HttpAnswer post =
        qmtest::httpExchange(httpPort_, qmtest::adminRequest(name, "certificate_index=1"));
    EXPECT_EQ(qmtest::adminPageSubtitle(post.bytes), "Server Error");
  }

  const std::string pem = makeCertificate("guarded", "guard-pass");
  const std::string form = formOf({{"certificate_index", "1"},
                                   {"certificate_text", pem},
                                   {"certificate_passphrase", "guard-pass"}});
  const std::string refused = zoxqmStatus_GetText(ZOXQM_NOT_PERMITTED);
  struct Case {
    const char* what;
    std::string headers;
    std::string text;
  } cases[] = {
      {"another site", "Origin: https://elsewhere.example\r\n",
       refused + ": Request refused: it came from another site."},
      {"a page of another site", "Referer: http://elsewhere.example/x\r\n",
       refused + ": Request refused: it came from another site."},
      {"this host over plain HTTP", "Origin: http://127.0.0.1\r\n",
       refused + ": Request refused: it came from another site."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(serve(CertPage::kFromText, form, c.headers),
              (std::pair<std::string, std::string>{"User Error", c.text}));
  }
  // A name that is not this host's (DNS rebinding) is refused too.
  const qmtest::HttpsAnswer rebound = qmtest::httpsExchange(
      httpsPort_, qmtest::adminRequest("certificate_from_text", form, "attacker.example"));
  EXPECT_EQ(qmtest::adminUserErrorText(rebound.bytes),
            refused +
                ": The request does not name this host: configuration without a log-in is "
                "accepted only for this host's own names.");
  EXPECT_FALSE(slots()[1].filled);
  // This page's own origin passes.
  EXPECT_EQ(serve(CertPage::kFromText, form, "Origin: https://127.0.0.1\r\n").first,
            "Certificates");
  EXPECT_TRUE(slots()[1].filled);

  // With an administrator the pages ask for the log-in.
  char err[256] = {};
  ASSERT_QM_OK(addAdminUser("ops", "b3BzOnB3", err, sizeof err));  // "ops:pw"
  const qmtest::HttpsAnswer ask =
      qmtest::httpsExchange(httpsPort_, qmtest::adminRequest("certificates", ""));
  EXPECT_EQ(ask.bytes.rfind("HTTP/1.0 401 ", 0), 0u) << ask.bytes.substr(0, 200);
  EXPECT_EQ(serve(CertPage::kCertificates, "", "Authorization: Basic b3BzOnB3\r\n").first,
            "Certificates");
  const qmtest::HttpsAnswer wrong = qmtest::httpsExchange(
      httpsPort_,
      qmtest::adminRequest("certificates", "", "127.0.0.1", "Authorization: Basic b3BzOnB4\r\n"));
  EXPECT_EQ(wrong.bytes.rfind("HTTP/1.0 401 ", 0), 0u) << wrong.bytes.substr(0, 200);
}

}  // namespace
