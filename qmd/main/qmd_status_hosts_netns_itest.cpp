// ctest-labels: integration netns
// ctest-timeout: 300
// The "hosts" page across hosts made of network namespaces: three daemons
// on one service, one announcing its HTTP address, one without HTTP. The
// observer's page links the first to its own service_detail (which answers
// there), shows the second as a plain address, shows a name from the
// host table escaped and only as a link when it is a plain host name, and
// shows uptimes. The daemon's maintenance pages answer another host's
// browser with the refusal and change nothing there.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "qmd_hosts.hpp"

namespace {

using qmtest::QmdDaemon;

class StatusHosts : public qmtest::QmdOnHosts {
 protected:
  std::string fetch(const std::string& ns, const std::string& url,
                    const std::vector<std::string>& more = {}) {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "60"};
    argv.insert(argv.end(), more.begin(), more.end());
    argv.push_back(url);
    const qmtest::ProgramResult r = h_.run(ns, argv);
    EXPECT_TRUE(r.exitedWith(0)) << url << r.err;
    return r.out;
  }
};

TEST_F(StatusHosts, LinksNamesAndUptimes) {
  subnet_ = 147;
  hosts_ = h_.addSwitchedHosts(3, subnet_);
  ASSERT_EQ(hosts_.size(), 3u);
  // The observer resolves the other hosts' addresses through a hosts file
  // of its namespace: one a plain name, one with markup.
  h_.writeEtcFile(hosts_[0], "hosts",
                  "127.0.0.1 localhost\n" + address(1) + " web-host.example\n" + address(2) +
                      " <b>bold</b>\"x\n");
  const std::string service = "7647";
  const std::string network = ";239.147.0.1";
  auto observer = startQmd(hosts_[0], {"-http", address(0) + ":0"});
  auto web = startQmd(hosts_[1], {"-http", address(1) + ":0"});
  auto plain = startQmd(hosts_[2], {"-no-http"});
  const int observerPort = observer->httpPort();
  const int webPort = web->httpPort();
  ASSERT_GT(observerPort, 0) << observer->log();
  ASSERT_GT(webPort, 0) << web->log();
  auto a = client(hosts_[0], *observer, service, address(0) + network);
  auto b = client(hosts_[1], *web, service, address(1) + network);
  auto c = client(hosts_[2], *plain, service, address(2) + network);

  const std::string base = "http://" + address(0) + ":" + std::to_string(observerPort);
  std::string page;
  ASSERT_TRUE(qmtest::waitUntil(
      [&] {
        page = fetch(hosts_[0], base + "/hosts?" + service);
        return page.find("id=\"uptime-" + address(1) + "\"") != std::string::npos &&
               page.find("id=\"uptime-" + address(2) + "\"") != std::string::npos &&
               page.find("web-host.example</a>") != std::string::npos &&
               page.find("[unresolved]") == std::string::npos;
      },
      120))
      << page << observer->log();
  const std::string link =
      "http://" + address(1) + ":" + std::to_string(webPort) + "/service_detail?" + service;
  EXPECT_NE(page.find("<td id=\"ip-" + address(1) + "\"><a href=\"" + link + "\">" + address(1) +
                      "</a></td>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<td id=\"ip-" + address(2) + "\">" + address(2) + "</td>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<a href=\"http://web-host.example:" + std::to_string(webPort) +
                      "/service_detail?" + service + "\">web-host.example</a>"),
            std::string::npos)
      << page;
  // Markup in a name: escaped text, and no link without HTTP anyway.
  EXPECT_NE(page.find("<td id=\"name-" + address(2) + "\">&lt;b&gt;bold&lt;/b&gt;&quot;x</td>"),
            std::string::npos)
      << page;
  EXPECT_EQ(page.find("<b>bold"), std::string::npos);
  const std::regex uptime("<td id=\"uptime-[0-9.]+\">\\d\\d+:\\d\\d:\\d\\d</td>");
  EXPECT_EQ(
      std::distance(std::sregex_iterator(page.begin(), page.end(), uptime), std::sregex_iterator()),
      2)
      << page;
  EXPECT_NE(page.find("Host List [service " + service + "]"), std::string::npos);

  // The link leads to the other daemon's own page of the service.
  const std::string there = fetch(hosts_[0], link);
  EXPECT_NE(there.find("Service Information [" + service + "]"), std::string::npos) << there;
  // The services page counts the hosts heard.
  const std::string services = fetch(hosts_[0], base + "/services");
  EXPECT_NE(services.find("<td id=\"hosts-" + service + "\">2</td>"), std::string::npos)
      << services;

  // The maintenance pages from the other host: refused, and nothing
  // dumped.
  const std::string webBase = "http://" + address(1) + ":" + std::to_string(webPort);
  const std::string kRefused =
      "This&nbsp;daemon&nbsp;has&nbsp;no&nbsp;administrators:&nbsp;configuration&nbsp;is&nbsp;"
      "accepted&nbsp;from&nbsp;this&nbsp;host&nbsp;only.";
  const std::vector<std::string> kPost = {"--data", "funcs=on&mem=on"};
  for (const auto& [path, args] :
       std::vector<std::pair<std::string, std::vector<std::string>>>{{"/dump_pools", {}},
                                                                     {"/profiling", {}},
                                                                     {"/profiling?r:all:", {}},
                                                                     {"/set_profiling", kPost}}) {
    const std::string refused = fetch(hosts_[0], webBase + path, args);
    EXPECT_NE(refused.find(kRefused), std::string::npos) << path << refused;
    EXPECT_EQ(refused.find("Profiling Configuration"), std::string::npos) << path;
  }
  // The pool dump never reached the daemon's log.
  EXPECT_EQ(web->log().find("\tblockSize:\t"), std::string::npos);
}

}  // namespace
