// ctest-labels: integration
// ctest-timeout: 300
// The General Information page of qmd from the build in a real browser
// (headless Chromium driven by qmd_http_browser.py): its title, its
// stylesheet and logo loaded, no console errors, and a screenshot kept in
// the build's test artifacts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "child_process.hpp"
#include "qmd_fixture.hpp"

namespace {

TEST(QmdHttpBrowser, GeneralInformationPageInChromium) {
  qmtest::QmdDaemon qmd;
  ASSERT_TRUE(qmd.start()) << qmd.log();
  const int port = qmd.httpPort();
  ASSERT_GT(port, 0) << qmd.log();
  char host[64] = {};
  gethostname(host, sizeof host);
  const qmtest::ProgramResult r = qmtest::runProgram(
      {"/usr/bin/python3", QMD_BROWSER_SCRIPT, "http://127.0.0.1:" + std::to_string(port) + "/",
       host, "browser_artifacts"},
      240);
  if (r.exitedWith(77)) GTEST_SKIP() << r.out << r.err;
  EXPECT_TRUE(r.exitedWith(0)) << r.out << r.err;
}

}  // namespace
