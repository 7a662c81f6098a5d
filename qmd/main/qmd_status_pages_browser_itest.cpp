// ctest-labels: integration
// ctest-timeout: 300
// The status pages of qmd from the build in headless Chromium (driven by
// qmd_status_pages_browser.py): a walk from the services to the
// subscriptions while clients announce texts that would run a script if a
// page let them through. Screenshots are kept in the build's artifacts.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "probe_client.hpp"
#include "qmd_fixture.hpp"
#include "test_ports.hpp"

namespace {

TEST(QmdStatusPagesBrowser, WalkWithHostileClientsOpensNoAlert) {
  qmtest::QmdDaemon qmd;
  ASSERT_TRUE(qmd.start()) << qmd.log();
  const int http = qmd.httpPort();
  ASSERT_GT(http, 0) << qmd.log();
  const std::string service = std::to_string(qmtest::freeUdpPort());
  std::vector<std::unique_ptr<qmtest::Probe>> probes;
  const char* const hostile[] = {"<img src=x onerror=alert(1)>", "\" onmouseover=\"alert(1)",
                                 "javascript:alert(1)", "a name with blanks"};
  for (const char* text : hostile) {
    probes.push_back(std::make_unique<qmtest::Probe>(
        QM_PROBE, "tcp:127.0.0.1:" + std::to_string(qmd.port()), std::vector<std::string>{},
        std::vector<std::string>{}, service));
    qmtest::Probe& p = *probes.back();
    ASSERT_TRUE(p.started());
    for (const std::string& command :
         {std::string("describe ") + text, std::string("http ") + text}) {
      p.command(command);
      ASSERT_FALSE(p.waitFor(command.substr(0, command.find(' ')) + " 0").empty());
    }
  }
  // Enough subscriptions for two "Next" pages (with the probes' own).
  for (int i = 0; i < 80; ++i) probes[0]->command("listen walk." + std::to_string(i) + " quiet");
  for (int i = 0; i < 80; ++i) ASSERT_FALSE(probes[0]->waitFor("listening walk.").empty());
  probes[1]->command("send walk.1 0 10 0");
  ASSERT_EQ(probes[1]->waitFor("sent "), "sent 10 0");

  const qmtest::ProgramResult r = qmtest::runProgram(
      {"/usr/bin/python3", QMD_STATUS_BROWSER_SCRIPT,
       "http://127.0.0.1:" + std::to_string(http) + "/", service, "browser_artifacts"},
      240);
  if (r.exitedWith(77)) GTEST_SKIP() << r.out << r.err;
  EXPECT_TRUE(r.exitedWith(0)) << r.out << r.err;
}

}  // namespace
