// ctest-labels: integration
// ctest-timeout: 400
// The administration of qmrd from the build in a real browser (headless
// Chromium driven by qmrd_admin_browser.py): the form over HTTP sends it to
// HTTPS, where the first administrator is added from this host; the Basic
// log-in shows the form as that administrator, a second administrator is
// refused while the first works, and "logout" ends it. No alert and no
// console error on the way; screenshots are kept in the build's test
// artifacts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "child_process.hpp"
#include "qmd_fixture.hpp"

namespace {

TEST(QmrdAdminBrowser, FirstAdministratorLogInAndLogOutInChromium) {
  qmtest::QmdDaemon qmrd{qmtest::QmdDaemon::Settings{}};
  // The daemon drops to another user: its directory must be its own too.
  (void)chmod(qmrd.dir().path.c_str(), 0777);
  const std::string store = qmrd.dir() / "store";
  qmrd.addArgs({"-store", store, "-https", "127.0.0.1:0"});
  ASSERT_TRUE(qmrd.start()) << qmrd.log();
  ASSERT_TRUE(qmrd.waitForLog("Https interface - https://")) << qmrd.log();
  const int port = qmrd.httpPort();
  ASSERT_GT(port, 0) << qmrd.log();
  const std::string password = "Chr0me-pw.7";
  const qmtest::ProgramResult r =
      qmtest::runProgram({"/usr/bin/python3", QMRD_BROWSER_SCRIPT,
                          "http://127.0.0.1:" + std::to_string(port) + "/daemon_parameters", "ops",
                          password, "browser_artifacts"},
                         300);
  if (r.exitedWith(77)) GTEST_SKIP() << r.out << r.err;
  EXPECT_TRUE(r.exitedWith(0)) << r.out << r.err << qmrd.log();
  // The daemon saw the same story, and never wrote the password down.
  EXPECT_TRUE(qmrd.waitForLog("Added user [ops].")) << qmrd.log();
  EXPECT_TRUE(qmrd.waitForLog("User [ops] logged in.")) << qmrd.log();
  EXPECT_TRUE(qmrd.waitForLog("Added user [second].")) << qmrd.log();
  EXPECT_TRUE(qmrd.waitForLog("User [ops] logged out.")) << qmrd.log();
  EXPECT_EQ(qmrd.log().find(password), std::string::npos);
  EXPECT_EQ(qmtest::readWholeFile(store).find(password), std::string::npos);
}

}  // namespace
