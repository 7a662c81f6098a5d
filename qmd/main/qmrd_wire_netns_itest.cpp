// ctest-labels: integration netns
// ctest-timeout: 900
// Two qmrd on two hosts (network namespaces joined by a point-to-point veth
// link), their link captured on the wire with tcpdump: a plain link shows
// its hellos (names and fields in the clear), an SSL link with pinned
// certificates connects between the hosts and shows only TLS records.
#include <signal.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "child_process.hpp"
#include "netns.hpp"
#include "qm_test.hpp"
#include "qmd_fixture.hpp"
#include "qmrd_router.hpp"
#include "router_certificates.hpp"

namespace {

using qmtest::NetnsHarness;
using qmtest::QmrdRouter;

class QmrdWire : public ::testing::Test {
 protected:
  void SetUp() override {
    QMTEST_SKIP_WITHOUT_NETNS();
    if (!qmtest::runProgram({"tcpdump", "--version"}, 60).exitedWith(0))
      GTEST_SKIP() << "needs tcpdump";
  }
};

struct Kind {
  const char* what;
  bool ssl;
  int subnet;
};

TEST_F(QmrdWire, APlainLinkShowsItsHellosAndAnSslLinkOnlyTlsRecords) {
  const qmtest::TestCertificates& c = qmtest::certificates();
  ASSERT_TRUE(c.made());
  for (const Kind& k : {Kind{"plain", false, 65}, Kind{"ssl", true, 66}}) {
    SCOPED_TRACE(k.what);
    NetnsHarness h;
    const std::string a = h.addNamespace(), b = h.addNamespace();
    ASSERT_TRUE(h.addPointToPoint(a, b, k.subnet));
    const std::string rbAddress = "10." + std::to_string(k.subnet) + ".0.2";
    QmrdRouter ra("ra", a), rb("rb", b);
    std::string out;
    const std::string ssl = k.ssl ? " 1 0 " : " 0 0";
    ASSERT_TRUE(ra.configure(
        {"router ra", "logging 1", "cert " + c.withKey("ra") + " pw",
         "neighbor ra rb " + rbAddress + " 7501 - 0 1" + ssl + (k.ssl ? c.certificate("rb") : "")},
        &out))
        << out;
    ASSERT_TRUE(
        rb.configure({"router rb", "logging 1", "cert " + c.withKey("rb") + " pw",
                      "neighbor rb ra - 0 - 7501 1" + ssl + (k.ssl ? c.certificate("ra") : "")},
                     &out))
        << out;
    // The capture on ra's end of the link, running before either starts.
    qmtest::SharedTestDir dir;
    const std::string pcap = dir / "link.pcap";
    qmtest::ChildProcess capture({"ip", "netns", "exec", a, "sh", "-c",
                                  "exec tcpdump -i eth0 -U -w '" + pcap + "' tcp port 7501 2>&1"});
    ASSERT_GT(capture.pid(), 0);
    std::string line;
    while (line.find("listening on") == std::string::npos)
      ASSERT_TRUE(capture.readLine(&line, 90)) << capture.restOfOutput();
    ASSERT_TRUE(rb.start()) << rb.log();
    ASSERT_TRUE(ra.start()) << ra.log();
    ASSERT_TRUE(ra.waitForLog("Connected to rb.")) << ra.log();
    ASSERT_TRUE(rb.waitForLog("Connected to ra.")) << rb.log();
    // Both hellos went out before "Connected" on each side; the capture
    // has them once it wrote them (packet by packet).
    const auto packets = [&] {
      const qmtest::ProgramResult r = qmtest::runProgram({"tcpdump", "-r", pcap, "-nn", "-A"}, 60);
      return r.out;
    };
    // Plain: the hellos' fields; SSL: the handshake and the hellos' records
    // (at least ten packets).
    const auto ipLines = [](const std::string& text) {
      size_t n = 0;
      for (size_t at = text.find(" IP "); at != std::string::npos; at = text.find(" IP ", at + 1))
        ++n;
      return n;
    };
    EXPECT_TRUE(qmtest::waitUntil(
        [&] {
          const std::string text = packets();
          return k.ssl ? ipLines(text) >= 10 : text.find("rtype") != std::string::npos;
        },
        60))
        << packets();
    ::kill(capture.pid(), SIGINT);
    capture.wait(60);
    const std::string text = packets();
    if (k.ssl) {
      // Handshake and application data records only: none of the
      // protocol's field names travels in the clear.
      EXPECT_EQ(text.find("rtype"), std::string::npos) << text;
      EXPECT_EQ(text.find("hello"), std::string::npos) << text;
      EXPECT_EQ(text.find("vmaj"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find("rtype"), std::string::npos) << text;
      EXPECT_NE(text.find("hello"), std::string::npos) << text;
      EXPECT_NE(text.find("vmaj"), std::string::npos) << text;
    }
  }
}

}  // namespace
