// ctest-labels: integration
// ctest-timeout: 600
// The secure daemon's store pages of qmsd from the build in a real browser
// (headless Chromium driven by qmsd_pages_browser.py), logged in over
// HTTPS: users (one named with markup, which must raise no alert), a
// password, pasted certificates viewed, moved and removed, a subject, a
// pair and the default pair; after a restart the pages show the same
// rows, the configuration document validates and holds them, and the
// user logs in with the password set in the browser. Screenshots are kept
// in the build's test artifacts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "child_process.hpp"
#include "probe_client.hpp"
#include "qmd_fixture.hpp"
#include "xml_config_page.hpp"

namespace {

TEST(QmsdPagesBrowser, StoreConfiguredInChromiumSurvivesARestart) {
  qmtest::QmdDaemon qmsd{qmtest::QmdDaemon::Settings{{}, {}, true, false}};
  const std::string store = qmsd.dir() / "store";
  int port = qmtest::startSecureDaemon(qmsd);
  ASSERT_GT(port, 0) << qmsd.log();
  const std::string artifacts = "browser_artifacts/sd_pages";
  const std::string admin = "Chr0me-sd.4";
  ASSERT_TRUE(qmtest::pageSays(
      qmtest::httpsFetch(
          port, "/security-configure",
          {"--data-urlencode", "type=Add/Update", "--data-urlencode", "user=ops",
           "--data-urlencode", "pass1=" + admin, "--data-urlencode", "pass2=" + admin}),
      "Security Information Updated!"));
  std::filesystem::create_directories(artifacts);
  for (const char* cn : {"walk1", "walk2"}) {
    const std::string key = qmsd.dir() / (std::string(cn) + ".key");
    const qmtest::ProgramResult r = qmtest::runProgram(
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-keyout", key, "-out", artifacts + "/" + cn + ".pem", "-subj",
         std::string("/CN=") + cn, "-days", "2"},
        120);
    ASSERT_TRUE(r.exitedWith(0)) << r.err;
  }
  const auto browse = [&](const char* mode) {
    return qmtest::runProgram(
        {"/usr/bin/python3", QMSD_PAGES_BROWSER_SCRIPT,
         "https://127.0.0.1:" + std::to_string(port) + "/", "ops", admin, artifacts, mode},
        400);
  };
  qmtest::ProgramResult r = browse("walk");
  if (r.exitedWith(77)) GTEST_SKIP() << r.out << r.err;
  ASSERT_TRUE(r.exitedWith(0)) << r.out << r.err << qmsd.log();

  const size_t from = qmsd.log().size();
  ASSERT_TRUE(qmsd.restart()) << qmsd.log();
  port = qmtest::httpsPortOf(qmsd, from);
  ASSERT_GT(port, 0) << qmsd.log();
  r = browse("verify");
  EXPECT_TRUE(r.exitedWith(0)) << r.out << r.err << qmsd.log();

  // The document after the walk validates and holds the same.
  const qmtest::XmlPage page = qmtest::httpsFetch(port, "/xml_config", {"-u", "ops:" + admin});
  const std::string doc = qmtest::documentOf(page);
  std::string messages;
  EXPECT_EQ(qmtest::xmllintValidate(doc, XML_CONFIG_DTD, &messages), 0) << messages << doc;
  for (const char* part :
       {"<network-service-pair network-specification=\"127.0.0.1\" service-port=\"7600\" "
        "default=\"yes\"/>",
        "<subject-authorization subject=\"east.>\" publish=\"yes\" subscribe=\"yes\"/>",
        "<user username=\"ops team\">", "subject=\"/CN=walk2\""})
    EXPECT_NE(doc.find(part), std::string::npos) << part << "\n" << doc;
  EXPECT_EQ(doc.find("walk1"), std::string::npos) << doc;
  EXPECT_EQ(doc.find("onerror"), std::string::npos) << doc;

  // The password set in the browser is the one that logs in.
  const std::string pin = qmtest::daemonCertificateOf(doc);
  ASSERT_FALSE(pin.empty());
  std::ofstream(qmsd.dir() / "daemon.pem") << pin;
  std::ofstream(qmsd.dir() / "pw") << "walk-pw-1";
  qmtest::Probe client(QM_PROBE_SECURE, "ssl:127.0.0.1:" + std::to_string(qmsd.port()), {}, {},
                       "7600", "127.0.0.1",
                       {"-user", "ops team", "-password-file", qmsd.dir() / "pw", "-pin",
                        qmsd.dir() / "daemon.pem"});
  EXPECT_TRUE(client.started()) << qmsd.log();
  for (const char* secret : {"walk-pw-1", admin.c_str()}) {
    EXPECT_EQ(qmsd.log().find(secret), std::string::npos) << secret;
    EXPECT_EQ(qmtest::readWholeFile(store).find(secret), std::string::npos) << secret;
  }
}

}  // namespace
