// ctest-labels: integration
// ctest-timeout: 600
// The router configuration pages of qmrd from the build in a real browser
// (headless Chromium driven by qmrd_pages_browser.py), logged in over
// HTTPS: a router with neighbours of every kind, local networks and
// subjects, some of them removed again; after a restart the pages show
// the same rows. No alert and no console error on the way; screenshots
// are kept in the build's test artifacts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "child_process.hpp"
#include "qmd_fixture.hpp"

namespace {

TEST(QmrdPagesBrowser, RouterConfiguredInChromiumSurvivesARestart) {
  qmtest::QmdDaemon qmrd{qmtest::QmdDaemon::Settings{}};
  // The daemon drops to another user: its directory must be its own too.
  (void)chmod(qmrd.dir().path.c_str(), 0777);
  const std::string store = qmrd.dir() / "store";
  const std::string configLog = qmrd.dir() / "config.log";
  qmrd.addArgs({"-store", store, "-idle", "-https", "127.0.0.1:0", "-log-config", configLog});
  const std::string artifacts = "browser_artifacts/pages";
  const std::string password = "Chr0me-pw.9";
  auto browse = [&](const char* mode) {
    EXPECT_TRUE(qmrd.waitForLog("Https interface - https://")) << qmrd.log();
    const int port = qmrd.httpPort();
    EXPECT_GT(port, 0) << qmrd.log();
    return qmtest::runProgram(
        {"/usr/bin/python3", QMRD_PAGES_BROWSER_SCRIPT,
         "http://127.0.0.1:" + std::to_string(port) + "/", "ops", password, artifacts, mode},
        400);
  };
  ASSERT_TRUE(qmrd.start()) << qmrd.log();
  qmtest::ProgramResult r = browse("configure");
  if (r.exitedWith(77)) GTEST_SKIP() << r.out << r.err;
  ASSERT_TRUE(r.exitedWith(0)) << r.out << r.err << qmrd.log();
  // Every change went through the operations: logged as it was made.
  const std::string log = qmtest::readWholeFile(configLog);
  for (const char* line : {"[ra]: Defined.", "Neighbor rb defined.", "Neighbor rc defined.",
                           "Neighbor Any-name at 10.0.0.7 defined.",
                           "Any neighbor is allowed to connect to local port 7006.",
                           "Local network east defined.", "Local network west defined.",
                           "Import subject [east.prices.>] with weight 7 for local network east.",
                           "Export subject [east.prices.>] from local network east.",
                           "Stop importing subject [east.news] for local network east.",
                           "Local network west removed.", "Neighbor rc removed."})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;

  ASSERT_TRUE(qmrd.restart()) << qmrd.log();
  r = browse("verify");
  EXPECT_TRUE(r.exitedWith(0)) << r.out << r.err << qmrd.log();
  EXPECT_EQ(qmrd.log().find(password), std::string::npos);
  EXPECT_EQ(qmtest::readWholeFile(store).find(password), std::string::npos);
}

}  // namespace
