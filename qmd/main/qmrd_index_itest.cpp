// ctest-labels: integration
// ctest-timeout: 300
// The General Information page of qmrd from the build, with curl: the
// router count follows the router instances the store holds, and the store
// file's path is shown escaped.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "admin_page.hpp"
#include "qmd_fixture.hpp"

namespace {

using qmtest::QmdDaemon;

// Runs the configuration tool on `store` with `lines`; 0 when every line
// succeeded.
int configure(const qmtest::SharedTestDir& dir, const std::string& store,
              const std::vector<std::string>& lines) {
  const std::string input = dir / "commands";
  {
    std::ofstream out(input);
    for (const std::string& l : lines) out << l << "\n";
  }
  const std::string command = std::string(QMRD_CONFIG) + " '" + store + "' < '" + input +
                              "' >/dev/null 2>>'" + (dir / "config.log") + "'";
  const int raw = system(command.c_str());
  // The daemon drops to nobody when started as root: the file must stay
  // its to open.
  if (geteuid() == 0) (void)chown(store.c_str(), 65534, 65534);
  return raw != -1 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

TEST(QmrdIndexPage, ShowsTheRouterCountAndTheStoreFile) {
  QmdDaemon qmrd{QmdDaemon::Settings{}};
  (void)chmod(qmrd.dir().path.c_str(), 0777);
  // Blanks, markup and '$' in a short path: all shown escaped.
  const std::string store = qmrd.dir() / "r <b>&$_PID_$.db";
  ASSERT_LE(store.size(), 64u);
  qmtest::SharedTestDir tool;
  ASSERT_EQ(configure(tool, store, {"router alpha", "router beta", "router gamma"}), 0)
      << qmtest::readWholeFile(tool / "config.log");
  qmrd.addArgs({"-store", store, "-http-only"});
  ASSERT_TRUE(qmrd.start()) << qmrd.log();
  ASSERT_GT(qmrd.httpPort(), 0) << qmrd.log();

  const qmtest::FetchedPage page = qmtest::fetchAdminPage(qmrd.httpPort(), "/");
  ASSERT_TRUE(page.ok);
  EXPECT_EQ(qmtest::pageCell(page.body, "routers"), "3") << page.body;
  std::string shown = store.substr(0, store.rfind('/') + 1);
  for (size_t at; (at = shown.find(' ')) != std::string::npos;) shown.replace(at, 1, "&nbsp;");
  EXPECT_EQ(qmtest::pageCell(page.body, "store"),
            shown + "r&nbsp;&lt;b&gt;&amp;&#36;_PID_&#36;.db");
  // The rest of the page is still filled.
  EXPECT_EQ(qmtest::pageCell(page.body, "pid"), std::to_string(qmrd.pid()));
  EXPECT_EQ(qmtest::pageCell(page.body, "control"), "disabled");
  // The menu links only the pages qmrd has.
  EXPECT_EQ(qmtest::menuLinks(page.body),
            (std::vector<std::string>{"index.html", "clients", "local_networks_state",
                                      "neighbors_state", "services", "daemon_parameters", "routers",
                                      "xml_config", "certificates", "current_log", "copyright"}));
  qmtest::expectMenuLinksExist(qmrd.httpPort(), page.body);
}

}  // namespace
