// ctest-labels: integration
// ctest-timeout: 300
// The configuration document of qmsrd from the build: both blocks of its
// template, the router links' certificate use, and a secure-daemon edit
// applied beside the routers' block, which is passed over.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "child_process.hpp"
#include "qmd_fixture.hpp"
#include "xml_config_page.hpp"

namespace {

TEST(QmsrdXml, BothBlocksOfTheTemplate) {
  qmtest::QmdDaemon qmsrd{qmtest::QmdDaemon::Settings{{}, {}, true, false}};
  (void)chmod(qmsrd.dir().path.c_str(), 0777);
  const std::string store = qmsrd.dir() / "store";
  qmsrd.addArgs({"-store", store, "-https", "127.0.0.1:0"});
  ASSERT_TRUE(qmsrd.start()) << qmsrd.log();
  const int port = qmtest::httpsPortOf(qmsrd);
  ASSERT_GT(port, 0) << qmsrd.log();
  const std::string doc = qmtest::documentOf(qmtest::httpsFetch(port, "/xml_config"));
  std::string messages;
  EXPECT_EQ(qmtest::xmllintValidate(doc, XML_CONFIG_DTD, &messages), 0) << messages << doc;
  EXPECT_NE(doc.find("<qmrd-parameters/>\n    <secure-daemon-parameters/>"), std::string::npos)
      << doc;
  EXPECT_NE(doc.find("<use for=\"ROUTERS_TO_ROUTERS\"/>"), std::string::npos) << doc;
  std::string edited = doc;
  edited.replace(edited.find("<secure-daemon-parameters/>"), 27,
                 "<secure-daemon-parameters><subject-authorization subject=\"R.>\" "
                 "publish=\"yes\" subscribe=\"yes\"/></secure-daemon-parameters>");
  const std::string now = qmtest::documentOf(qmtest::postDocument(port, edited));
  EXPECT_NE(now.find("<subject-authorization subject=\"R.>\" publish=\"yes\" subscribe=\"yes\"/>"),
            std::string::npos)
      << now;
  EXPECT_TRUE(qmsrd.waitForLog("R.>")) << qmsrd.log();
}

}  // namespace
