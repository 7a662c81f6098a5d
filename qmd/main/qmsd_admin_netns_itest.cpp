// ctest-labels: integration netns
// ctest-timeout: 300
// The administration's peer rule in the secure daemon, with a peer that is
// not loopback: qmsd on one host listening on every address, curl on this
// host and on another. Configuration pages go to HTTPS; the first
// administrator comes from the daemon's host only; then the other host
// logs in over HTTPS. Under -http-only, log-ins come from the daemon's
// host only.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "qmd_hosts.hpp"

namespace {

using qmtest::QmdDaemon;
using QmdOnHosts = qmtest::QmdOnHosts;

TEST_F(QmdOnHosts, SecureDaemonAdministrationPeerRule) {
  makeHosts(76);
  const std::string kNoAdmin = "No administrator is set: configuration is accepted from this host";
  const std::string kNoHttps = "Without HTTPS, configuration and log-ins are accepted from this";
  const std::string kForm = "Daemon Parameters Configuration";
  const std::string kAsk = "HTTP/1.0 401 Authorization Required";
  const std::vector<std::string> addOps = {"-d", "type=Add/Update&user=ops&pass1=pw&pass2=pw"};

  for (const bool httpOnly : {false, true}) {
    SCOPED_TRACE(httpOnly ? "-http-only" : "HTTP and HTTPS");
    QmdDaemon::Settings settings;
    settings.command = {"ip", "netns", "exec", hosts_[0]};
    settings.expectTcp = false;
    settings.loopbackAdmin = false;
    QmdDaemon qmsd(settings);
    (void)chmod(qmsd.dir().path.c_str(), 0777);
    qmsd.addArgs({"-store", qmsd.dir() / "store", "-http", "0.0.0.0:0"});
    qmsd.addArgs(httpOnly ? std::vector<std::string>{"-http-only"}
                          : std::vector<std::string>{"-https", "0.0.0.0:0"});
    ASSERT_TRUE(qmsd.start()) << qmsd.log();
    const int port = qmsd.httpPort();
    ASSERT_GT(port, 0) << qmsd.log();
    int securePort = -1;
    if (!httpOnly) {
      static const std::string kLine = "Https interface - https://";
      ASSERT_TRUE(qmsd.waitForLog(kLine)) << qmsd.log();
      const std::string log = qmsd.log();
      securePort = atoi(log.c_str() + log.find(':', log.find(kLine) + kLine.size()) + 1);
      ASSERT_GT(securePort, 0) << log;
    }
    // The configuration pages' URL as `host` reaches them (0: the
    // daemon's own, 1: the other).
    auto url = [&](int host, const std::string& page) {
      const std::string a = host == 0 ? std::string("127.0.0.1") : address(0);
      return httpOnly ? "http://" + a + ":" + std::to_string(port) + "/" + page
                      : "https://" + a + ":" + std::to_string(securePort) + "/" + page;
    };
    auto fetch = [&](int host, const std::string& page, std::vector<std::string> more) {
      std::vector<std::string> argv = {"curl", "-sS", "-k", "-i", "--max-time", "60"};
      argv.insert(argv.end(), more.begin(), more.end());
      argv.push_back(url(host, page));
      const qmtest::ProgramResult r = h_.run(hosts_[host], argv);
      EXPECT_TRUE(r.exitedWith(0)) << r.err;
      std::string out = r.out;
      for (size_t i; (i = out.find("&nbsp;")) != std::string::npos;) out.replace(i, 6, " ");
      return out;
    };
    struct Case {
      int host;
      std::string page;
      std::vector<std::string> args;
      std::string want;
    };
    const Case before[] = {
        {1, "daemon_parameters", {}, kNoAdmin},
        {1, "security-configure", addOps, kNoAdmin},
        {1, "certificates", {}, kNoAdmin},
        {0, "daemon_parameters", {}, kForm},
        {0, "security-configure", addOps, "Security Information Updated!"},
    };
    const Case after[] = {
        {1, "daemon_parameters", {}, httpOnly ? kNoHttps : kAsk},
        {1, "daemon_parameters", {"-u", "ops:pw"}, httpOnly ? kNoHttps : kForm},
        {1, "certificates", {"-u", "ops:pw"}, httpOnly ? kNoHttps : "Certificate #1"},
        {0, "daemon_parameters", {}, kAsk},
        {0, "daemon_parameters", {"-u", "ops:pw"}, kForm},
    };
    for (const auto* table : {&before, &after}) {
      for (const Case& c : *table) {
        SCOPED_TRACE(std::to_string(c.host) + " " + c.page);
        const std::string out = fetch(c.host, c.page, c.args);
        EXPECT_NE(out.find(c.want), std::string::npos) << out.substr(0, 600);
      }
    }
    EXPECT_EQ(qmsd.log().find("Added user [ops]."), qmsd.log().rfind("Added user")) << qmsd.log();
  }
}

}  // namespace
