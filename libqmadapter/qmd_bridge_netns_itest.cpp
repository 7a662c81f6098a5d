// ctest-labels: integration netns concurrency
// ctest-timeout: 300
// qmd-bridge on one host of two, with a plain qmd on the other: messages
// that come from VTQ reach the bridge host's own clients only, while a
// client's message on the same subject crosses to the other host.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "probe_client.hpp"
#include "qmd_hosts.hpp"
#include "vtq_realm_fixture.hpp"

namespace {

using qmtest::Probe;

class BridgeOnHosts : public qmtest::QmdOnHosts {
 protected:
  std::unique_ptr<Probe> probe(int host, const qmtest::QmdDaemon& qmd) {
    auto p = std::make_unique<Probe>(QM_PROBE, "ipc:" + std::to_string(qmd.port()),
                                     std::vector<std::string>{"ZOXQM_IPC_DIR=" + qmd.ipcDir()},
                                     std::vector<std::string>{"ip", "netns", "exec", hosts_[host]},
                                     "7641", address(host) + ";239.81.0.41");
    EXPECT_TRUE(p->started()) << p->errorOutput();
    return p;
  }
};

TEST_F(BridgeOnHosts, VtqMessagesStayOnTheBridgeHost) {
  qmtest::VtqRealm realm;
  ASSERT_TRUE(realm.start());
  makeHosts(113);
  qmtest::SharedTestDir dir;
  const std::string path = dir / "bridge.json";
  std::ofstream(path) << R"({"realm": {"url": ")" << realm.url()
                      << R"(", "applicationName": "bridge on hosts", "username": "bridge",)"
                      << R"( "password": "s3cret pass", "services": [{"port": "7641",)"
                      << R"( "endpoints": ["q1"]}], "fromVTQ": [{"formatName": "Trade",)"
                      << R"( "assembleSubject": ["venue", "sym"]}]}})";
  chmod(path.c_str(), 0644);  // read after the daemon dropped to another user
  auto bridge = startQmd(hosts_[0], {"-config", path});
  ASSERT_NE(bridge, nullptr);
  qmtest::QmdDaemon::Settings settings;
  settings.command = {"ip", "netns", "exec", hosts_[1]};
  settings.expectTcp = false;
  settings.multicast = true;
  qmtest::QmdDaemon plain(settings, QMD_PLAIN);
  ASSERT_TRUE(plain.start()) << plain.log();

  auto here = probe(0, *bridge);
  auto there = probe(1, plain);
  ASSERT_TRUE(here->listen("XETR.>", true));
  ASSERT_TRUE(there->listen("XETR.>", true));
  // The hosts hear each other: a client's message crosses.
  auto sender = probe(0, *bridge);
  sender->command("send XETR.FIRST 0 1 0");
  ASSERT_EQ(there->waitFor("msg XETR.").rfind("msg XETR.FIRST", 0), 0u) << bridge->log();
  ASSERT_EQ(here->waitFor("msg XETR.").rfind("msg XETR.FIRST", 0), 0u);

  // From VTQ: the bridge host's listener gets it, the other host's not.
  // The client's message after it is the next the other host sees.
  auto peerProcess = std::make_unique<qmtest::ChildProcess>(
      std::vector<std::string>{VTQ_PEER, realm.url(), "bridge", "s3cret pass"},
      std::vector<std::string>{});
  std::string line;
  ASSERT_TRUE(peerProcess->readLine(&line, 60));
  ASSERT_EQ(line, "ready");
  peerProcess->writeLine("pub q1 Trade venue=XETR sym=ACME px=12.5");
  ASSERT_TRUE(peerProcess->readLine(&line, 60));
  ASSERT_EQ(line, "published");
  EXPECT_EQ(here->waitFor("msg XETR.").rfind("msg XETR.ACME", 0), 0u);
  sender->command("send XETR.AFTER 0 1 0");
  EXPECT_EQ(here->waitFor("msg XETR.").rfind("msg XETR.AFTER", 0), 0u);
  EXPECT_EQ(there->waitFor("msg XETR.").rfind("msg XETR.AFTER", 0), 0u);
  expectCleanStop(*bridge);
  expectCleanStop(plain);
}

}  // namespace
