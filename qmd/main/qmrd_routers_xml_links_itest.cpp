// ctest-labels: integration
// ctest-timeout: 600
// The routers block of the configuration document against live links:
// three qmrd from the build on loopback, ra passive toward rb and
// accepting any, rb active toward ra, rc seeking any name at ra's
// accept-any port (its slot carries ra's name while connected). A document
// posted as written keeps every link; a changed cost re-adds only that
// neighbour, whose link drops and comes back while the others stay.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "child_process.hpp"
#include "qm_test.hpp"
#include "qmd_fixture.hpp"
#include "qmrd_router.hpp"
#include "xml_config_page.hpp"

namespace {

std::string port(int p) { return std::to_string(p); }

std::string current(int httpsPort) {
  return qmtest::documentOf(qmtest::httpsFetch(httpsPort, "/xml_config"));
}

TEST(QmrdRoutersXmlLinks, UnchangedPostsKeepTheLinksAChangedNeighbourAloneIsReAdded) {
  const int pa = qmtest::freeTcpPort();
  const int pb = qmtest::freeTcpPort();
  const int pc = qmtest::freeTcpPort();
  qmtest::QmrdRouter ra("ra"), rb("rb"), rc("rc");
  std::string out;
  ASSERT_TRUE(ra.configure({"router ra", "logging 1", "neighbor ra rb - 0 - " + port(pa) + " 1 0 0",
                            "acceptany ra - " + port(pc) + " 1 0"},
                           &out))
      << out;
  ASSERT_TRUE(rb.configure({"router rb", "logging 1",
                            "neighbor rb ra 127.0.0.1 " + port(pa) + " - " + port(pb) + " 1 0 0"},
                           &out))
      << out;
  ASSERT_TRUE(rc.configure(
      {"router rc", "logging 1", "neighbor rc - 127.0.0.1 " + port(pc) + " - 0 1 0 0"}, &out))
      << out;
  std::vector<int> https;
  for (qmtest::QmrdRouter* r : {&ra, &rb, &rc}) {
    (void)chmod(r->daemon().dir().path.c_str(), 0777);
    ASSERT_TRUE(r->start({"-https", "127.0.0.1:0"})) << r->log();
    https.push_back(qmtest::httpsPortOf(r->daemon()));
    ASSERT_GT(https.back(), 0) << r->log();
  }
  ASSERT_TRUE(ra.waitForLog("Connected to rb.")) << ra.log();
  ASSERT_TRUE(ra.waitForLog("Connected to rc.")) << ra.log();
  ASSERT_TRUE(rb.waitForLog("Connected to ra.")) << rb.log();
  ASSERT_TRUE(rc.waitForLog("Connected to ra.")) << rc.log();

  // Every router's document as written, twice: no link goes down.
  for (int round = 0; round < 2; ++round)
    for (size_t i = 0; i < 3; ++i) {
      const std::string doc = current(https[i]);
      ASSERT_NE(doc.find("<router name=\"r"), std::string::npos) << doc;
      const qmtest::XmlPage page = qmtest::postDocument(https[i], doc);
      EXPECT_FALSE(qmtest::pageSays(page, "Configuration Error")) << page.body;
    }
  // rc's seek-any slot is written by its configured host, not by the name
  // of the peer it reached.
  EXPECT_NE(current(https[2]).find("<neighbor type=\"SEEK-ANY\" remote-host=\"127.0.0.1\""),
            std::string::npos)
      << current(https[2]);

  // rb's neighbour at another cost: removed and added again; its link
  // drops and comes back.
  std::string doc = current(https[1]);
  const size_t at = doc.find("cost=\"1\"");
  ASSERT_NE(at, std::string::npos) << doc;
  doc.replace(at, 8, "cost=\"2\"");
  const qmtest::XmlPage page = qmtest::postDocument(https[1], doc);
  EXPECT_FALSE(qmtest::pageSays(page, "Configuration Error")) << page.body;
  ASSERT_TRUE(rb.waitForLog("Neighbor ra removed.")) << rb.log();
  EXPECT_TRUE(qmtest::waitUntil([&] { return rb.count("Connected to ra.") == 2; }, 120))
      << rb.log();
  EXPECT_TRUE(qmtest::waitUntil([&] { return ra.count("Connected to rb.") == 2; }, 120))
      << ra.log();
  // By then, anything the unchanged posts had broken would show: each
  // link came up once, rb's twice, and rc's never went down.
  EXPECT_EQ(ra.count("Connected to rc."), 1u) << ra.log();
  EXPECT_EQ(rc.count("Connected to ra."), 1u) << rc.log();
  EXPECT_EQ(rc.count("Disconnected"), 0u) << rc.log();
  EXPECT_EQ(ra.count("Disconnected from rc"), 0u) << ra.log();
  EXPECT_EQ(ra.count("removed."), 0u) << ra.log();
  EXPECT_EQ(rc.count("removed."), 0u) << rc.log();
}

}  // namespace
