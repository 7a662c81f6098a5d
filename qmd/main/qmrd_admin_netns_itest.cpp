// ctest-labels: integration netns
// ctest-timeout: 400
// The peer rule of the administration with a peer that is not loopback:
// qmrd on one host listening on every address, curl on this host and on
// another. While no administrator is set, and under -http-only, only this
// host's requests reach the pages behind the log-in; with HTTPS, a browser
// on the other host (curl, then headless Chromium) is sent there and logs
// in once the first administrator was added from the daemon's host.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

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
  qmrd.addArgs({"-store", qmrd.dir() / "store", "-http", "0.0.0.0:0", "-http-only"});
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
      // A link's statistics and their reset sit behind the log-in too; the
      // other router state pages are status pages for all.
      {1, "/router_connection_state?r:1", {"-u", "ops:pw"}, kNoHttps},
      {1, "/reset_router_connection_state?r:1", {"-u", "ops:pw", "-d", "x=1"}, kNoHttps},
      {1, "/neighbors_state", {}, "No connected neighbor"},
      {1, "/local_networks_state", {}, "No local network"},
  };
  for (const Case& c : after) {
    SCOPED_TRACE(std::to_string(c.host) + c.path);
    EXPECT_NE(fetch(c.host, c.path, c.args).find(c.want), std::string::npos);
  }
  EXPECT_EQ(qmrd.log().find("logged in"), qmrd.log().rfind("logged in")) << qmrd.log();
}

// qmrd on the first host listening on every address, HTTP and HTTPS, and
// what its log announces of the HTTPS listener. The daemon's host has a
// name of its own, which both hosts resolve to its address (the hosts file
// each namespace sees, as a name server would answer): the announced URLs
// carry it.
struct RemoteQmrd {
  std::unique_ptr<QmdDaemon> qmrd;
  int port = -1;         // HTTP
  int securePort = -1;   // HTTPS
  std::string name;      // the host name of the announced URL
  std::string httpsUrl;  // "https://<name>:<port>/"
};

RemoteQmrd startRemoteQmrd(qmtest::NetnsHarness& h, const std::vector<std::string>& hosts,
                           const std::string& address, const std::string& hostName) {
  for (const std::string& ns : hosts)
    h.writeEtcFile(ns, "hosts", "127.0.0.1 localhost\n" + address + " " + hostName + "\n");
  RemoteQmrd r;
  QmdDaemon::Settings settings;
  settings.command = {"ip",     "netns",   "exec",
                      hosts[0], "unshare", "-u",
                      "sh",     "-c",      "hostname \"$0\" && exec \"$@\"",
                      hostName};
  settings.expectTcp = false;
  settings.loopbackAdmin = false;
  r.qmrd = std::make_unique<QmdDaemon>(settings);
  (void)chmod(r.qmrd->dir().path.c_str(), 0777);
  r.qmrd->addArgs({"-store", r.qmrd->dir() / "store", "-http", "0.0.0.0:0", "-https", "0.0.0.0:0"});
  EXPECT_TRUE(r.qmrd->start()) << r.qmrd->log();
  r.port = r.qmrd->httpPort();
  const qmtest::LoggedUrl https = r.qmrd->adminUrl("Https interface - https://");
  EXPECT_GT(https.port, 0) << r.qmrd->log();
  r.httpsUrl = https.url;
  r.name = https.host;
  r.securePort = https.port;
  EXPECT_EQ(r.name, hostName) << r.qmrd->log();
  return r;
}

// A browser's path from another host, with curl: HTTP sends it to HTTPS
// at the address (or name) the browser used, never the daemon's own name
// for itself, where it may not add the first
// administrator; once that was done on the daemon's host, it logs in with
// Basic credentials over HTTPS only, one try costing a 401 each time it
// fails, and logs out.
TEST_F(QmdOnHosts, RemoteLogInOverHttps) {
  makeHosts(74);
  RemoteQmrd remoteQmrd = startRemoteQmrd(h_, hosts_, address(0), "qmadmin74");
  ASSERT_GT(remoteQmrd.port, 0);
  ASSERT_GT(remoteQmrd.securePort, 0);
  QmdDaemon& qmrd = *remoteQmrd.qmrd;
  const int port = remoteQmrd.port;
  const int securePort = remoteQmrd.securePort;
  const std::string& httpsUrl = remoteQmrd.httpsUrl;

  // Headers and body as `host` sees them.
  auto fetch = [&](int host, const std::string& url, std::vector<std::string> more) {
    std::vector<std::string> argv = {"curl", "-sS", "-k", "-i", "--max-time", "60"};
    argv.insert(argv.end(), more.begin(), more.end());
    argv.push_back(url);
    const qmtest::ProgramResult r = h_.run(hosts_[host], argv);
    EXPECT_TRUE(r.exitedWith(0)) << r.err;
    std::string out = r.out;
    for (size_t i; (i = out.find("&nbsp;")) != std::string::npos;) out.replace(i, 6, " ");
    return out;
  };
  const std::string plain = "http://" + address(0) + ":" + std::to_string(port) + "/";
  const std::string remote = httpsUrl;
  // As the redirect names it: the address the request used.
  const std::string redirected =
      "https://" + address(0) + ":" + std::to_string(securePort) + "/daemon_parameters";
  const std::string local = "https://127.0.0.1:" + std::to_string(securePort) + "/";
  const std::string kRefresh = "<META HTTP-EQUIV=\"REFRESH\" CONTENT=\"0;URL=";
  const std::string kNoAdmin = "No administrator is set: configuration is accepted from this host";
  const std::string kForm = "Daemon Parameters Configuration";
  const std::string kAsk =
      "HTTP/1.0 401 Authorization Required\r\nServer: ZOX/Velmoranza HTTP Server";
  const std::string kRealm = "WWW-Authenticate: Basic realm=\"QM Daemon Administration\"";
  const std::vector<std::string> addOps = {"-d", "type=Add/Update&user=ops&pass1=pw&pass2=pw"};

  // The redirect, and the rule while no administrator exists.
  EXPECT_NE(fetch(1, plain + "daemon_parameters", {}).find(kRefresh + redirected),
            std::string::npos);
  // By name, the redirect keeps the name.
  EXPECT_NE(fetch(1, plain + "daemon_parameters", {"-H", "Host: qmadmin74:" + std::to_string(port)})
                .find(kRefresh + httpsUrl + "daemon_parameters"),
            std::string::npos);
  EXPECT_NE(fetch(1, remote + "daemon_parameters", {}).find(kNoAdmin), std::string::npos);
  EXPECT_NE(fetch(1, remote + "security-configure", addOps).find(kNoAdmin), std::string::npos);
  EXPECT_EQ(qmrd.log().find("Added user"), std::string::npos);
  EXPECT_NE(fetch(0, local + "security-configure", addOps).find("Security Information Updated!"),
            std::string::npos);

  struct Case {
    const char* what;
    std::string url;
    std::vector<std::string> args;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"no credentials", remote + "daemon_parameters", {}, {kAsk, kRealm}},
      {"a wrong password", remote + "daemon_parameters", {"-u", "ops:px"}, {kAsk, kRealm}},
      {"an unknown name", remote + "daemon_parameters", {"-u", "opz:pw"}, {kAsk}},
      // Credentials over plain HTTP are not looked at: the page is on HTTPS.
      {"over plain HTTP", plain + "daemon_parameters", {"-u", "ops:pw"}, {kRefresh + redirected}},
      {"logged in",
       remote + "daemon_parameters",
       {"-u", "ops:pw"},
       {"HTTP/1.0 200 OK", kForm, "value=\"ops\"", "<a href=\"logout\" id=\"logout\">Log Out</a>"}},
      {"a form from another site",
       remote + "security-configure",
       {"-u", "ops:pw", "-H", "Origin: http://" + address(1), "-d",
        "type=Add/Update&user=evil&pass1=x&pass2=x"},
       {"Request refused: it came from another site."}},
      // Status pages go back to plain HTTP.
      {"a status page", remote + "index.html", {}, {kRefresh + "http://"}},
      {"log out", remote + "logout", {"-u", "ops:pw"}, {kRefresh + "http://"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = fetch(1, c.url, c.args);
    for (const std::string& w : c.want)
      EXPECT_NE(out.find(w), std::string::npos) << w << "\n" << out;
    EXPECT_EQ(out.find("pw"), std::string::npos);
  }
  const std::string after = qmrd.log();
  EXPECT_NE(after.find("Failed administrator log-in from " + address(1) + "."), std::string::npos)
      << after;
  EXPECT_LT(after.find("User [ops] logged in."), after.find("User [ops] logged out.")) << after;
  EXPECT_EQ(after.find("evil"), std::string::npos) << after;
  EXPECT_EQ(after.find("px"), std::string::npos) << after;
}

// The same path in a real browser on the other host: headless Chromium
// (qmrd_admin_remote_browser.py) is refused the first administrator, logs
// in over HTTPS once it was added on the daemon's host, and logs out.
TEST_F(QmdOnHosts, RemoteBrowserLogsInOverHttps) {
  makeHosts(75);
  RemoteQmrd remoteQmrd = startRemoteQmrd(h_, hosts_, address(0), "qmadmin75");
  ASSERT_GT(remoteQmrd.port, 0);
  ASSERT_GT(remoteQmrd.securePort, 0);
  QmdDaemon& qmrd = *remoteQmrd.qmrd;
  const std::string password = "Rem0te-pw.9";
  const std::string start =
      "http://" + address(0) + ":" + std::to_string(remoteQmrd.port) + "/daemon_parameters";
  qmtest::ChildProcess browser({"ip", "netns", "exec", hosts_[1], "/usr/bin/python3",
                                QMRD_REMOTE_BROWSER_SCRIPT, start, remoteQmrd.name, "ops", password,
                                "browser_artifacts"});
  std::string line;
  const bool said = browser.readLine(&line, 300);
  if (!said) {
    const int status = browser.wait(60);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << browser.errorOutput();
  }
  ASSERT_TRUE(said) << "the browser started at " << start << "\n"
                    << browser.errorOutput() << qmrd.log();
  ASSERT_EQ(line, "refused");
  EXPECT_EQ(qmrd.log().find("Added user"), std::string::npos);
  // The first administrator, from the daemon's host.
  const qmtest::ProgramResult added =
      h_.run(hosts_[0],
             {"curl", "-sSk", "--max-time", "60",
              "https://127.0.0.1:" + std::to_string(remoteQmrd.securePort) + "/security-configure",
              "-d", "type=Add/Update&user=ops&pass1=" + password + "&pass2=" + password});
  ASSERT_NE(added.out.find("Security Information Updated!"), std::string::npos) << added.out;
  ASSERT_TRUE(browser.writeLine("go"));
  const int status = browser.wait(300);
  std::string rest;
  while (browser.readLine(&rest, 1)) line += "\n" + rest;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the browser started at " << start << "\n"
      << line << browser.errorOutput() << qmrd.log();
  EXPECT_TRUE(qmrd.waitForLog("User [ops] logged in.")) << qmrd.log();
  EXPECT_TRUE(qmrd.waitForLog("User [ops] logged out.")) << qmrd.log();
  EXPECT_EQ(qmrd.log().find(password), std::string::npos);
}

}  // namespace
