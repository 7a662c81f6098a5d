// ctest-labels: integration netns
// ctest-timeout: 300
//
// The throughput programs between two hosts: a qmd on each of two network
// namespaces, the listener on one and the sender on the other, each
// talking to its own host's daemon. One run of 20,000 messages in each
// listener mode, the certified one included, arrives whole; loss that the
// daemons repair costs nothing, and loss they cannot repair is reported by
// the listener's one Abort and shows in the run's report.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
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

// Everything reaching the listener's host dropped for longer than the
// sending daemon keeps its packets: the hole cannot be filled, the
// listener's daemon raises its inbound data-loss advisory, and the
// listener sends one Abort. Without -auto the run goes on to its report,
// which shows what was lost, and the sender still exits 0.
TEST_F(QmdOnHosts, PerfLossBeyondRepairIsReportedByOneAbort) {
  if (!qmtest::nftUnavailableReason().empty()) {
    GTEST_SKIP() << qmtest::nftUnavailableReason();
  }
  makeHosts(90);
  // Packets are kept for one second only.
  auto a = startQmd(hosts_[0], {"-reliability", "1"});
  auto b = startQmd(hosts_[1], {"-reliability", "1"});
  auto on = [&](int host, const qmtest::QmdDaemon& qmd, const char* program,
                const std::vector<std::string>& args) {
    return withArgs({"ip", "netns", "exec", hosts_[host], program, "-service", "7690", "-network",
                     address(host) + ";239.90.0.1", "-daemon", "ipc:" + std::to_string(qmd.port())},
                    args);
  };
  auto lis = perftest::readyListener(on(1, *b, QMPERFLISTEN, {}), {"ZOXQM_IPC_DIR=" + b->ipcDir()});
  // 1,000 batches at least 10 ms apart: the run outlasts the outage below
  // by seconds, so the messages after it show the listener's daemon the
  // hole while the run is open.
  constexpr int kMessages = 4000;
  Program snd(on(0, *a, QMPERFSEND,
                 {"-messages", std::to_string(kMessages), "-batch", "4", "-interval", "0.01"}),
              {"ZOXQM_IPC_DIR=" + a->ipcDir()});
  ASSERT_TRUE(lis->waitFor("Run beginning...")) << lis->text() << snd.text();
  ASSERT_TRUE(h_.addIngressLoss(hosts_[1], 100));
  // Data of the run is being lost; then the sender holds still (its run
  // cannot end during the outage) while those packets grow older than the
  // sending daemon's reliability.
  for (int i = 0; i < 600 && h_.droppedByLoss(hosts_[1]) < 10; ++i) {
    ::usleep(100 * 1000);
  }
  ASSERT_GE(h_.droppedByLoss(hosts_[1]), 10) << "nothing reached the listener's host";
  snd.signal(SIGSTOP);
  // A lower bound, not a deadline: the outage must outlast the one second
  // the sending daemon keeps packets; a slow machine only makes it longer.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  snd.signal(SIGCONT);
  // Its next send lets the lost packets go; then the host hears it again.
  const long dropped = h_.droppedByLoss(hosts_[1]);
  ASSERT_TRUE(h_.removeIngressLoss(hosts_[1]));

  const int status = snd.wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << snd.text() << a->log();
  EXPECT_EQ(snd.count(" Data loss reported by"), 1) << snd.text();
  EXPECT_EQ(snd.count(" Slow consumer reported by"), 0) << snd.text();
  EXPECT_EQ(snd.count(" Aborting run"), 0) << snd.text();
  const std::string kReceived = "   Messages received:        ";
  const auto received = snd.linesWith(kReceived);
  ASSERT_EQ(received.size(), 1u) << snd.text();
  const long got = std::stol(received[0].substr(kReceived.size()));
  EXPECT_GT(got, 0) << received[0];
  EXPECT_LT(got, kMessages) << received[0];
  const std::string kLosses = "   DataLoss advisories:      ";
  const auto losses = snd.linesWith(kLosses);
  ASSERT_EQ(losses.size(), 1u) << snd.text();
  EXPECT_GE(std::stol(losses[0].substr(kLosses.size())), 1) << losses[0];
  std::printf("outage: %ld packets dropped;%s;%s\n", dropped, received[0].c_str(),
              losses[0].c_str());
  EXPECT_TRUE(lis->waitFor("Inbound data loss")) << lis->text();
  EXPECT_TRUE(lis->waitFor(" Messages received:          " + std::to_string(got))) << lis->text();
  expectCleanStop(*a);
  expectCleanStop(*b);
}

}  // namespace
