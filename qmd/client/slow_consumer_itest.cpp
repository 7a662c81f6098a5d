// ctest-labels: integration
// ctest-timeout: 300
// Slow consumers for real: qmd from the build and client processes, one of
// them stopped with SIGSTOP while a publisher floods its subject.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "probe_client.hpp"
#include "qmd_fixture.hpp"

namespace {

using qmtest::Probe;
using qmtest::QmdDaemon;

// A line of /proc/<pid>/status in kB ("VmHWM", "VmRSS"); -1 when absent.
long procStatusKb(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, key.size() + 1, key + ":") == 0)
      return std::stol(line.substr(key.size() + 1));
  return -1;
}

constexpr char kAdvisory[] = "_QM.ERROR.SYSTEM.CLIENT.SLOWCONSUMER";

// With a size limit of 4 MiB, a stopped subscriber costs the daemon at
// most about that while 100 MB are published to it. The other subscriber
// gets every message in order. Once the stopped one runs again it gets
// what was kept and CLIENT.SLOWCONSUMER advisories whose drops account for
// every message it missed; it stays connected and receives what follows.
TEST(SlowConsumer, AStoppedSubscriberIsHeldToTheSizeLimitAndToldWhatItLost) {
  constexpr long kLimit = 4 << 20;
  QmdDaemon qmd({"-max-consumer-buffer", std::to_string(kLimit)});
  ASSERT_TRUE(qmd.start()) << qmd.log();
  EXPECT_TRUE(
      qmd.waitForLog("Client backlog limit: " + std::to_string(kLimit) + " bytes per client."));
  const std::string daemon = "tcp:127.0.0.1:" + std::to_string(qmd.port());
  Probe stalled(QM_PROBE, daemon), fast(QM_PROBE, daemon), publisher(QM_PROBE, daemon);
  ASSERT_TRUE(stalled.started() && fast.started() && publisher.started());
  ASSERT_TRUE(stalled.listen("flood", false));
  ASSERT_TRUE(stalled.listen(kAdvisory, true));
  ASSERT_TRUE(fast.listen("flood", false));

  stalled.signal(SIGSTOP);
  const long before = procStatusKb(qmd.pid(), "VmHWM");
  ASSERT_GT(before, 0);
  // 100 chunks of 1,000 messages of 1 KiB; each waits until the running
  // subscriber has it all, so that one never backs up to its own limit.
  constexpr long kChunk = 1000, kChunks = 100;
  for (long c = 0; c < kChunks; ++c) {
    publisher.command("send flood " + std::to_string(c * kChunk) + " " + std::to_string(kChunk) +
                      " 1024");
    ASSERT_EQ(publisher.waitFor("sent "), "sent " + std::to_string(kChunk) + " 0");
    ASSERT_TRUE(qmtest::waitUntil([&] { return fast.count("flood")[0] >= (c + 1) * kChunk; }, 120))
        << "chunk " << c;
  }
  const long total = kChunk * kChunks;
  const long grown = procStatusKb(qmd.pid(), "VmHWM") - before;
  // 100 MB went to the stopped subscriber; the daemon held at most the
  // limit for it, plus what it reads and writes for the others.
#if !defined(__SANITIZE_ADDRESS__)
  // (AddressSanitizer keeps freed memory in quarantine: no bound there.)
  EXPECT_LT(grown * 1024, 6 * kLimit) << "peak resident set grew by " << grown << " kB";
#else
  (void)grown;
#endif
  EXPECT_EQ(fast.count("flood"), (std::vector<long>{total, total - 1, 0, 0}));

  stalled.signal(SIGCONT);
  // Everything published either arrives or is counted as dropped.
  long received = 0, dropped = 0;
  ASSERT_TRUE(qmtest::waitAccountedFor(stalled, "flood", total, &received, &dropped))
      << received << " received, " << dropped << " dropped";
  EXPECT_EQ(received + dropped, total);
  EXPECT_GT(dropped, total / 2);
  const std::vector<std::string> advisories = stalled.seen(std::string("msg ") + kAdvisory);
  ASSERT_FALSE(advisories.empty());
  for (const auto& a : advisories) {
    SCOPED_TRACE(a);
    for (const char* field : {"waiting=", " dropped=", "bytes_dropped="})
      EXPECT_NE(a.find(field), std::string::npos);
    EXPECT_NE(a.find("size limit"), std::string::npos);
  }
  EXPECT_GE(qmtest::sumOfField(advisories, "bytes_dropped"), dropped * 1024);

  // Still connected: what comes next arrives.
  publisher.command("send flood " + std::to_string(total) + " 10 0");
  ASSERT_EQ(publisher.waitFor("sent "), "sent 10 0");
  EXPECT_TRUE(qmtest::waitUntil([&] { return stalled.count("flood")[1] == total + 9; }));
  EXPECT_TRUE(stalled.seen("disconnected").empty());
  for (Probe* p : {&stalled, &fast, &publisher}) EXPECT_EQ(p->quit(), 0) << p->errorOutput();
}

// A backlog of about 40 MB for a stopped subscriber, under the default size
// limit, drains once it runs again; within a minute or two of that the
// daemon's resident set is back near what it was before the burst, instead
// of the freed memory staying in the allocator for good.
TEST(SlowConsumer, MemoryOfADrainedBacklogGoesBackToTheSystem) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators keep freed memory their own way";
#endif
  QmdDaemon qmd;
  ASSERT_TRUE(qmd.start()) << qmd.log();
  const std::string daemon = "tcp:127.0.0.1:" + std::to_string(qmd.port());
  Probe stalled(QM_PROBE, daemon), publisher(QM_PROBE, daemon);
  ASSERT_TRUE(stalled.started() && publisher.started());
  ASSERT_TRUE(stalled.listen("burst", false));
  // A first message through both sessions, so the idle figure includes
  // what a working session costs.
  publisher.command("send burst 0 1 1024");
  ASSERT_EQ(publisher.waitFor("sent "), "sent 1 0");
  ASSERT_TRUE(qmtest::waitUntil([&] { return stalled.count("burst")[0] == 1; }));
  const long idle = procStatusKb(qmd.pid(), "VmRSS");
  ASSERT_GT(idle, 0);

  stalled.signal(SIGSTOP);
  constexpr long kChunk = 1000, kChunks = 40;
  for (long c = 0; c < kChunks; ++c) {
    publisher.command("send burst " + std::to_string(1 + c * kChunk) + " " +
                      std::to_string(kChunk) + " 1024");
    ASSERT_EQ(publisher.waitFor("sent "), "sent " + std::to_string(kChunk) + " 0");
  }
  const long total = 1 + kChunk * kChunks;
  // The backlog is in the daemon: its resident set grew by most of it.
  ASSERT_TRUE(
      qmtest::waitUntil([&] { return procStatusKb(qmd.pid(), "VmRSS") - idle > 30 * 1024; }, 120))
      << "resident set " << procStatusKb(qmd.pid(), "VmRSS") << " kB, idle " << idle << " kB";
  stalled.signal(SIGCONT);
  ASSERT_TRUE(qmtest::waitUntil([&] { return stalled.count("burst")[0] == total; }, 120));
  EXPECT_EQ(stalled.count("burst"), (std::vector<long>{total, total - 1, 0, 0}));

  const auto near = [&] { return procStatusKb(qmd.pid(), "VmRSS") - idle < 10 * 1024; };
  EXPECT_TRUE(qmtest::waitUntil(near, 120))
      << "resident set " << procStatusKb(qmd.pid(), "VmRSS") << " kB, idle " << idle << " kB";
  for (Probe* p : {&stalled, &publisher}) EXPECT_EQ(p->quit(), 0) << p->errorOutput();
}

}  // namespace
