// ctest-labels: integration
// ctest-timeout: 300
// The General Information page of qmsd from the build, with curl: the
// store file row (a long path keeps its end), and no router row.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "admin_page.hpp"
#include "qmd_fixture.hpp"

namespace {

using qmtest::QmdDaemon;

TEST(QmsdIndexPage, ShowsTheStoreFileButNoRouters) {
  struct Case {
    std::string name;    // in the daemon's directory
    bool cut;            // longer than 64 characters in all
    std::string ending;  // the end of the cell, escaped
  };
  const Case cases[] = {
      {"s d.db", false, "/s&nbsp;d.db"},
      // Only the last 60 characters are shown, after "...".
      {std::string(80, 'x') + " <&>.db", true, std::string(53, 'x') + "&nbsp;&lt;&amp;&gt;.db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QmdDaemon::Settings settings;
    settings.expectIpc = false;
    QmdDaemon qmsd(settings);
    (void)chmod(qmsd.dir().path.c_str(), 0777);
    const std::string store = qmsd.dir() / c.name;
    ASSERT_EQ(store.size() > 64, c.cut);
    qmsd.addArgs({"-store", store, "-http-only"});
    ASSERT_TRUE(qmsd.start()) << qmsd.log();
    ASSERT_GT(qmsd.httpPort(), 0) << qmsd.log();
    const qmtest::FetchedPage page = qmtest::fetchAdminPage(qmsd.httpPort(), "/");
    ASSERT_TRUE(page.ok);
    const std::string cell = qmtest::pageCell(page.body, "store");
    if (c.cut) {
      EXPECT_EQ(cell, "..." + c.ending);
    } else {
      std::string whole = store;
      for (size_t at; (at = whole.find(' ')) != std::string::npos;) whole.replace(at, 1, "&nbsp;");
      EXPECT_EQ(cell, whole);
    }
    EXPECT_EQ(qmtest::pageCell(page.body, "routers"), "<missing>");
    // The menu links only the pages qmsd has: its store's among them.
    EXPECT_EQ(
        qmtest::menuLinks(page.body),
        (std::vector<std::string>{"index.html", "clients", "services", "daemon_parameters",
                                  "xml_config", "sd_edit_users", "sd_networks_services",
                                  "sd_subjects", "certificates", "current_log", "copyright"}));
    qmtest::expectMenuLinksExist(qmsd.httpPort(), page.body);
  }
}

}  // namespace
