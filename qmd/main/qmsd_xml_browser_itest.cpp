// ctest-labels: integration
// ctest-timeout: 400
// The configuration document of qmsd from the build edited in a real
// browser (headless Chromium driven by qmsd_xml_browser.py): the text area
// edited and posted with " XML Configure ", an administrator added, the
// document seen again after the Basic log-in. No alert and no console
// error on the way; the daemon's log and store name the administrator
// but never hold the password, and the subjects are in the store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "child_process.hpp"
#include "qmd_fixture.hpp"
#include "xml_config_page.hpp"

namespace {

TEST(QmsdXmlBrowser, EditAndPostTheDocumentInChromium) {
  qmtest::QmdDaemon qmsd{qmtest::QmdDaemon::Settings{{}, {}, true, false}};
  const std::string store = qmsd.dir() / "store";
  const int port = qmtest::startSecureDaemon(qmsd);
  ASSERT_GT(port, 0) << qmsd.log();
  const std::string password = "Xml-pw.7";
  const qmtest::ProgramResult r =
      qmtest::runProgram({"/usr/bin/python3", QMSD_XML_BROWSER_SCRIPT,
                          "https://127.0.0.1:" + std::to_string(port) + "/xml_config", "xmlops",
                          password, "browser_artifacts"},
                         300);
  if (r.exitedWith(77)) GTEST_SKIP() << r.out << r.err;
  EXPECT_TRUE(r.exitedWith(0)) << r.out << r.err << qmsd.log();
  EXPECT_TRUE(qmsd.waitForLog("Added user [xmlops].")) << qmsd.log();
  EXPECT_EQ(qmsd.log().find(password), std::string::npos);
  const std::string stored = qmtest::readWholeFile(store);
  EXPECT_EQ(stored.find(password), std::string::npos);
  EXPECT_NE(stored.find("BROWSER.>"), std::string::npos);
  EXPECT_NE(stored.find("SECOND.x"), std::string::npos);
}

}  // namespace
