// qmd from the build on hosts made of network namespaces, with its clients:
// the fixture of the multi-host tests that run the daemon program. A test
// program using it defines QMD_PROGRAM and QM_LISTENER (the example
// listener, the daemon's client here).
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <memory>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "netns.hpp"
#include "qmd_fixture.hpp"
#include "zoxqm/types.h"

namespace qmtest {

class QmdOnHosts : public ::testing::Test {
 protected:
  void SetUp() override { QMTEST_SKIP_WITHOUT_NETNS(); }

  // Hosts on one switch (two unless said): 10.<subnet>.0.1, 10.<subnet>.0.2,
  // ...
  void makeHosts(int subnet, int count = 2) {
    subnet_ = subnet;
    hosts_ = h_.addSwitchedHosts(count, subnet);
    ASSERT_EQ(hosts_.size(), static_cast<size_t>(count));
  }
  std::string address(int host) const {
    return "10." + std::to_string(subnet_) + ".0." + std::to_string(host + 1);
  }
  zoxqm_ipaddr32 ip(int host) const { return inet_addr(address(host).c_str()); }

  std::unique_ptr<QmdDaemon> startQmd(const std::string& ns, std::vector<std::string> args) {
    auto qmd = std::make_unique<QmdDaemon>(onHost(ns, std::move(args)));
    EXPECT_TRUE(qmd->start()) << qmd->log();
    return qmd;
  }

  // A client of `qmd` on the service and network, once the daemon has
  // taken it in; listening to `subject`, it prints a line per message.
  std::unique_ptr<ChildProcess> client(const std::string& ns, const QmdDaemon& qmd,
                                       const std::string& service, const std::string& network,
                                       const std::string& subject = "nothing.here") {
    auto p = std::make_unique<ChildProcess>(
        std::vector<std::string>{"ip", "netns", "exec", ns, QM_LISTENER, service, network,
                                 "ipc:" + std::to_string(qmd.port()), subject, "0"},
        std::vector<std::string>{"ZOXQM_IPC_DIR=" + qmd.ipcDir()});
    std::string line;
    EXPECT_TRUE(p->readLine(&line, 60)) << p->errorOutput() << qmd.log();
    EXPECT_EQ(line, "ready");
    return p;
  }

  static void expectCleanStop(QmdDaemon& qmd) {
    EXPECT_TRUE(stopsCleanly(qmd)) << qmd.errorOutput() << qmd.log();
  }

  qmtest::NetnsHarness h_;
  std::vector<std::string> hosts_;
  int subnet_ = 0;
};

}  // namespace qmtest
