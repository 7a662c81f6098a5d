// ctest-labels: integration
// ctest-timeout: 300
// The configuration document of qmrd from the build: its template has no
// secure-daemon block, an empty routers block still validates, the url is
// the HTTPS address under -https-only, and a post as written changes no
// byte of the store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "child_process.hpp"
#include "qmd_fixture.hpp"
#include "xml_config_page.hpp"

namespace {

TEST(QmrdXml, RoutingTemplateUnderHttpsOnly) {
  qmtest::QmdDaemon::Settings settings;
  settings.loopbackAdmin = false;
  qmtest::QmdDaemon qmrd{settings};
  (void)chmod(qmrd.dir().path.c_str(), 0777);
  const std::string store = qmrd.dir() / "store";
  qmrd.addArgs({"-store", store, "-https", "127.0.0.1:0", "-https-only"});
  ASSERT_TRUE(qmrd.start()) << qmrd.log();
  const int port = qmtest::httpsPortOf(qmrd);
  ASSERT_GT(port, 0) << qmrd.log();
  const qmtest::XmlPage page = qmtest::httpsFetch(port, "/xml_config");
  const std::string doc = qmtest::documentOf(page);
  ASSERT_NE(doc, "") << page.headers << page.body;
  std::string messages;
  EXPECT_EQ(qmtest::xmllintValidate(doc, XML_CONFIG_DTD, &messages), 0) << messages << doc;
  EXPECT_NE(doc.find("<velmoranza url=\"https://"), std::string::npos) << doc;
  EXPECT_NE(doc.find("<qmrd-parameters/>"), std::string::npos);
  EXPECT_EQ(doc.find("secure-daemon-parameters"), std::string::npos);
  EXPECT_NE(doc.find("<use for=\"ROUTERS_TO_ROUTERS\"/>"), std::string::npos) << doc;
  const std::string before = qmtest::readWholeFile(store);
  const qmtest::XmlPage posted = qmtest::postDocument(port, doc);
  EXPECT_EQ(qmtest::documentOf(posted), doc) << posted.body;
  EXPECT_EQ(qmtest::readWholeFile(store), before);
  // A secure-daemon block is passed over by the routing daemon.
  std::string withStore = doc;
  withStore.replace(withStore.find("<qmrd-parameters/>"), 18,
                    "<qmrd-parameters/><secure-daemon-parameters><user username=\"u\"/>"
                    "</secure-daemon-parameters>");
  EXPECT_EQ(qmtest::documentOf(qmtest::postDocument(port, withStore)), doc);
  EXPECT_EQ(qmtest::readWholeFile(store), before);
}

}  // namespace
