// ctest-labels: integration netns
// ctest-timeout: 300
// The administration's listeners where the defaults can be used: inside
// network namespaces of the test's own. Without -http a daemon listens on
// 7580, and a second one falls back to a port the system chooses; another
// host hears a daemon's HTTP address and port in its HOST.START.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qmd_hosts.hpp"

namespace {

using qmtest::QmdDaemon;
using QmdOnHosts = qmtest::QmdOnHosts;

// The index page fetched with curl inside the namespace; "" on failure.
std::string fetchIndex(qmtest::NetnsHarness& h, const std::string& ns, int port) {
  const qmtest::ProgramResult r = h.run(
      ns, {"curl", "-sS", "--max-time", "60", "http://127.0.0.1:" + std::to_string(port) + "/"});
  return r.exitedWith(0) ? r.out : "";
}

TEST_F(QmdOnHosts, DefaultPortAndItsFallback) {
  makeHosts(71);
  std::vector<std::unique_ptr<QmdDaemon>> daemons;
  for (int i = 0; i < 2; ++i) {
    QmdDaemon::Settings settings;
    settings.command = {"ip", "netns", "exec", hosts_[0]};
    settings.expectTcp = false;
    settings.loopbackAdmin = false;
    daemons.push_back(std::make_unique<QmdDaemon>(settings));
    ASSERT_TRUE(daemons.back()->start()) << daemons.back()->log();
  }
  EXPECT_EQ(daemons[0]->httpPort(), 7580) << daemons[0]->log();
  const int fallback = daemons[1]->httpPort();
  EXPECT_GT(fallback, 0) << daemons[1]->log();
  EXPECT_NE(fallback, 7580);
  for (int port : {7580, fallback}) {
    SCOPED_TRACE(port);
    EXPECT_NE(fetchIndex(h_, hosts_[0], port).find("General Information"), std::string::npos);
  }
  // The other host has 7580 to itself.
  EXPECT_EQ(fetchIndex(h_, hosts_[1], 7580), "");
}

TEST_F(QmdOnHosts, OtherHostsHearTheHttpAddress) {
  makeHosts(72);
  auto a = startQmd(hosts_[0], {"-http", address(0) + ":0"});
  auto b = startQmd(hosts_[1], {"-http", address(1) + ":0"});
  const int bPort = b->httpPort();
  ASSERT_GT(bPort, 0) << b->log();
  const std::string network = ";239.72.0.1";
  // A's client hears host advisories; B's first client makes B announce.
  qmtest::ChildProcess watch(
      {"ip", "netns", "exec", hosts_[0], QM_LISTENER, "7672", address(0) + network,
       "ipc:" + std::to_string(a->port()), "_QM.INFO.SYSTEM.HOST.>", "0"},
      {"ZOXQM_IPC_DIR=" + a->ipcDir()});
  std::string line;
  ASSERT_TRUE(watch.readLine(&line, 60)) << watch.errorOutput() << a->log();
  ASSERT_EQ(line, "ready");
  auto onB = client(hosts_[1], *b, "7672", address(1) + network);
  std::string start;
  while (watch.readLine(&line, 120)) {
    if (line.find("HOST.START.0A480002") != std::string::npos) {
      start = line;
      break;
    }
  }
  ASSERT_NE(start, "") << a->log() << b->log();
  const size_t ver = start.find(" ver=");
  const size_t addr = start.find(" httpaddr=" + address(1) + " ");
  const size_t port = start.find(" httpport=" + std::to_string(bPort) + " ");
  const size_t time = start.find(" time=");
  EXPECT_NE(addr, std::string::npos) << start;
  EXPECT_NE(port, std::string::npos) << start;
  EXPECT_LT(ver, addr) << start;
  EXPECT_LT(port, time) << start;
  EXPECT_EQ(start.find("hsaddr"), std::string::npos) << start;
}

}  // namespace
