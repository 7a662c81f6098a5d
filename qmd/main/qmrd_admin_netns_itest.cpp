// ctest-labels: integration netns
// ctest-timeout: 300
// The peer rule of the administration with a peer that is not loopback:
// qmrd on one host listening on every address, curl on this host and on
// another. While no administrator is set, and without HTTPS, only this
// host's requests reach the pages behind the log-in.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "qmd_hosts.hpp"

namespace {

using qmtest::QmdDaemon;
using QmdOnHosts = qmtest::QmdOnHosts;

TEST_F(QmdOnHosts, AdministrationPeerRule) {
  makeHosts(73);
  QmdDaemon::Settings settings;
  settings.command = {"ip", "netns", "exec", hosts_[0]};
  settings.expectTcp = false;
  settings.loopbackAdmin = false;
  QmdDaemon qmrd(settings);
  (void)chmod(qmrd.dir().path.c_str(), 0777);
  qmrd.addArgs({"-store", qmrd.dir() / "store", "-http", "0.0.0.0:0"});
  ASSERT_TRUE(qmrd.start()) << qmrd.log();
  const int port = qmrd.httpPort();
  ASSERT_GT(port, 0) << qmrd.log();

  // The page's body as `host` (0: the daemon's, 1: the other) sees it.
  auto fetch = [&](int host, const std::string& path, std::vector<std::string> more) {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "60"};
    argv.insert(argv.end(), more.begin(), more.end());
    argv.push_back("http://" + (host == 0 ? std::string("127.0.0.1") : address(0)) + ":" +
                   std::to_string(port) + path);
    const qmtest::ProgramResult r = h_.run(hosts_[host], argv);
    EXPECT_TRUE(r.exitedWith(0)) << r.err;
    std::string out = r.out;
    for (size_t at; (at = out.find("&nbsp;")) != std::string::npos;) out.replace(at, 6, " ");
    return out;
  };
  const std::string kForm = "Daemon Parameters Configuration";
  const std::string kNoAdmin = "No administrator is set: configuration is accepted from this host";
  const std::string kNoHttps = "Without HTTPS, configuration and log-ins are accepted from this";
  const std::vector<std::string> addOps = {"-d", "type=Add/Update&user=ops&pass1=pw&pass2=pw"};

  struct Case {
    int host;
    std::string path;
    std::vector<std::string> args;
    std::string want;
  };
  // No administrator: the other host may neither read nor add one.
  const Case before[] = {
      {1, "/daemon_parameters", {}, kNoAdmin},
      {1, "/security-configure", addOps, kNoAdmin},
      {1, "/daemon_parameters", {"-H", "Host: 127.0.0.1"}, kNoAdmin},
      {0, "/daemon_parameters", {}, kForm},
      {1, "/index.html", {}, "General Information"},  // status pages for all
  };
  for (const Case& c : before) {
    SCOPED_TRACE(std::to_string(c.host) + c.path);
    EXPECT_NE(fetch(c.host, c.path, c.args).find(c.want), std::string::npos);
  }
  EXPECT_NE(fetch(0, "/security-configure", addOps).find("Security Information Updated!"),
            std::string::npos);
  // An administrator, but no HTTPS: the log-in from this host only.
  const Case after[] = {
      {1, "/daemon_parameters", {"-u", "ops:pw"}, kNoHttps},
      {1, "/daemon_parameters", {}, kNoHttps},
      {0, "/daemon_parameters", {"-u", "ops:pw"}, kForm},
  };
  for (const Case& c : after) {
    SCOPED_TRACE(std::to_string(c.host) + c.path);
    EXPECT_NE(fetch(c.host, c.path, c.args).find(c.want), std::string::npos);
  }
  EXPECT_EQ(qmrd.log().find("logged in"), qmrd.log().rfind("logged in")) << qmrd.log();
}

}  // namespace
