// ctest-labels: integration netns
// ctest-timeout: 300
//
// The throughput programs between two hosts: a qmd on each of two network
// namespaces, the listener on one and the sender on the other, each
// talking to its own host's daemon. One run of 20,000 messages in each
// listener mode, the certified one included, arrives whole.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "perf/perf_testkit.hpp"
#include "qmd_hosts.hpp"

namespace {

using perftest::Program;
using perftest::withArgs;
using QmdOnHosts = qmtest::QmdOnHosts;

TEST_F(QmdOnHosts, PerfRunsBetweenHostsInEveryListenerMode) {
  makeHosts(91);
  auto a = startQmd(hosts_[0], {});
  auto b = startQmd(hosts_[1], {});
  auto on = [&](int host, const qmtest::QmdDaemon& qmd, const char* program,
                const std::vector<std::string>& args) {
    return withArgs({"ip", "netns", "exec", hosts_[host], program, "-service", "7691", "-network",
                     address(host) + ";239.91.0.1", "-daemon", "ipc:" + std::to_string(qmd.port())},
                    args);
  };
  const struct {
    const char* name;
    std::vector<std::string> listen, send;
  } modes[] = {
      {"vector", {}, {}},
      {"single", {"-non-vectored"}, {}},
      {"polled", {"-polled-queue"}, {}},
      {"certified", {"-cm", "-cm-name", "L"}, {"-cm", "-cm-name", "S"}},
  };
  for (const auto& m : modes) {
    SCOPED_TRACE(m.name);
    auto lis = perftest::readyListener(on(1, *b, QMPERFLISTEN, m.listen),
                                       {"ZOXQM_IPC_DIR=" + b->ipcDir()});
    Program snd(on(0, *a, QMPERFSEND, withArgs({"-messages", "20000"}, m.send)),
                {"ZOXQM_IPC_DIR=" + a->ipcDir()});
    const int status = snd.wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << snd.text() << a->log();
    EXPECT_EQ(snd.count(" Number of receivers 1"), 1) << snd.text();
    EXPECT_EQ(snd.count("   Messages received:        20000 (100.0%)"), 1) << snd.text();
    EXPECT_TRUE(lis->waitFor(" Messages received:          20000")) << lis->text();
  }

  // 5 % of what reaches the listener's host lost: the run still completes
  // whole, with no Abort, and the sending daemon says it resent.
  if (!qmtest::nftUnavailableReason().empty()) {
    GTEST_SKIP() << qmtest::nftUnavailableReason();
  }
  SCOPED_TRACE("loss");
  auto resent = client(hosts_[0], *a, "7691", address(0) + ";239.91.0.1",
                       "_QM.INFO.SYSTEM.RETRANSMISSION.OUTBOUND.SENT");
  auto lis = perftest::readyListener(on(1, *b, QMPERFLISTEN, {}), {"ZOXQM_IPC_DIR=" + b->ipcDir()});
  ASSERT_TRUE(h_.addIngressLoss(hosts_[1], 5));
  Program snd(on(0, *a, QMPERFSEND, {"-messages", "20000"}), {"ZOXQM_IPC_DIR=" + a->ipcDir()});
  const int status = snd.wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << snd.text() << a->log();
  EXPECT_EQ(snd.count("   Messages received:        20000 (100.0%)"), 1) << snd.text();
  EXPECT_EQ(snd.count(" Data loss reported by"), 0) << snd.text();
  EXPECT_EQ(snd.count(" Aborting run"), 0) << snd.text();
  EXPECT_TRUE(lis->waitFor(" Messages received:          20000")) << lis->text();
  const long dropped = h_.droppedByLoss(hosts_[1]);
  EXPECT_GT(dropped, 0) << "the loss rule dropped nothing";
  std::string line;
  EXPECT_TRUE(resent->readLine(&line, 60))
      << "no retransmission advisory; " << dropped << " packets dropped\n"
      << a->log();
  EXPECT_NE(line.find("10.91.0.2"), std::string::npos) << line;
  std::printf("loss run: %ld packets dropped on the listener's host; first resend: %s\n", dropped,
              line.c_str());
  ASSERT_TRUE(h_.removeIngressLoss(hosts_[1]));
  expectCleanStop(*a);
  expectCleanStop(*b);
}

}  // namespace
