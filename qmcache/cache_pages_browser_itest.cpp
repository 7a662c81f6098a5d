// ctest-labels: integration
// ctest-timeout: 400
// The cache's pages in a real browser (headless Chromium driven by
// cache_pages_browser.py): a subject added for merge, expanded once data
// came, a stored message opened and the XML document edited and applied.
// A publisher puts script and markup into values and subjects meanwhile:
// no alert may open, and the subject the document added is in force.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <string>

#include "child_process.hpp"
#include "probe_client.hpp"
#include "qmcache/cache_process.hpp"
#include "qmd_fixture.hpp"
#include "test_ports.hpp"

namespace {

TEST(CachePagesBrowser, AddExpandOpenAndEditInChromium) {
  qmtest::QmdDaemon qmd;
  ASSERT_TRUE(qmd.start()) << qmd.log();
  const std::string daemon = "tcp:127.0.0.1:" + std::to_string(qmd.port());
  const std::string store = qmd.dir() / "browser.store";
  ASSERT_NE(cachetest::configure(store, "params service=7600 network=127.0.0.1 daemon=" + daemon)
                .find("0 "),
            std::string::npos);
  const int https = qmtest::freeTcpPort();
  cachetest::Cache cache(store, qmd.dir() / "browser.log",
                         {"-http", "127.0.0.1:" + std::to_string(qmtest::freeTcpPort()), "-https",
                          "127.0.0.1:" + std::to_string(https)});
  cache.start();
  ASSERT_TRUE(cache.waitForLog("Https interface - ")) << cache.log();
  const std::string flag = qmd.dir() / "subject-added";
  qmtest::ChildProcess browser({"/usr/bin/python3", CACHE_BROWSER_SCRIPT,
                                "https://127.0.0.1:" + std::to_string(https) + "/", flag,
                                "browser_artifacts", BROWSER_KIT_DIR});
  browser.closeStdin();
  // Once the subject is there, values and subjects with markup arrive
  // until the browser is done.
  qmtest::Probe publisher(QM_PROBE, daemon);
  ASSERT_TRUE(publisher.started());
  int status = -1;
  while ((status = browser.waitExit(0.2)) == -1) {
    if (qmtest::readWholeFile(flag).empty() && access(flag.c_str(), F_OK) != 0) continue;
    publisher.command("publish prices.ibm px=101 note=<script>alert(1)</script>");
    ASSERT_EQ(publisher.waitFor("published "), "published 0");
    publisher.command("publish prices.<b> px=1");
    ASSERT_EQ(publisher.waitFor("published "), "published 0");
  }
  browser.wait(30);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << browser.restOfOutput();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << browser.restOfOutput() << browser.errorOutput() << cache.log();
  cache.stop(SIGTERM);
}

}  // namespace
