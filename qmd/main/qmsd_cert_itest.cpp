// ctest-labels: integration
// ctest-timeout: 300
//
// The secure daemon program from the build with a fresh store: its start-up
// log names the OpenSSL library, it makes a self-signed certificate into
// its store (mode 0600) and presents it to `openssl s_client` on its "ssl:"
// client listener, and after a restart it presents the same certificate,
// read back from the store.
#include <sys/stat.h>

#include "child_process.hpp"
#include "qm_test.hpp"
#include "qmd_fixture.hpp"

namespace {

using qmtest::QmdDaemon;

// The certificate the daemon presents, as s_client prints it.
std::string presented(int port) {
  qmtest::ChildProcess client(
      {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port)});
  std::string out;
  std::string line;
  while (out.find("Verify return code") == std::string::npos && client.readLine(&line, 60))
    out += line + "\n";
  client.closeStdin();
  client.wait(60);
  const size_t at = out.find("-----BEGIN CERTIFICATE-----");
  const std::string end = "-----END CERTIFICATE-----\n";
  const size_t to = out.find(end, at == std::string::npos ? 0 : at);
  if (at == std::string::npos || to == std::string::npos) return "";
  return out.substr(at, to + end.size() - at) + out.substr(to + end.size(), 200);
}

// The library version the openssl command reports ("OpenSSL 3...").
std::string opensslLibrary() {
  const auto r = qmtest::runProgram({"openssl", "version"}, 60);
  std::string v = r.out.substr(0, r.out.find('\n'));
  const size_t at = v.find("(Library: ");
  if (at != std::string::npos) v = v.substr(at + 10, v.rfind(')') - at - 10);
  return v;
}

TEST(QmsdCertificates, AFreshStoreGetsACertificateThatClientsAreShown) {
  QmdDaemon::Settings settings;
  settings.expectIpc = false;
  QmdDaemon qmsd(settings);
  const std::string store = qmsd.dir() / "store";
  qmsd.addArgs({"-store", store, "-listen", "ssl:127.0.0.1:" + std::to_string(qmsd.port())});
  ASSERT_TRUE(qmsd.start()) << qmsd.log();
  EXPECT_TRUE(qmsd.waitForLog(": " + opensslLibrary() + "\n")) << qmsd.log();
  EXPECT_TRUE(qmsd.waitForLog("Initializing random pool..."));
  struct stat st = {};
  ASSERT_EQ(stat(store.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string first = presented(qmsd.port());
  ASSERT_NE(first, "") << qmsd.log();
  EXPECT_NE(first.find("subject=C = NA, ST = NA, L = NA, O = Anonymous, OU = Anonymous, CN = "),
            std::string::npos)
      << first;
  const std::string subject = first.substr(first.find("subject=") + 8);
  const std::string issuer = first.substr(first.find("issuer=") + 7);
  EXPECT_EQ(subject.substr(0, subject.find('\n')), issuer.substr(0, issuer.find('\n')));
  // Nothing secret in the log.
  EXPECT_EQ(qmsd.log().find("PRIVATE"), std::string::npos);

  ASSERT_TRUE(qmsd.restart()) << qmsd.log();
  EXPECT_EQ(presented(qmsd.port()), first);
}

}  // namespace
