// ctest-labels: integration
// ctest-timeout: 600
// Publishers paced by their consumers, for real: qmd from the build with
// its default limits, a publisher at full speed and subscribers that read
// slower than it writes.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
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
constexpr long kPaceBound = 4 << 20;   // the daemon's default
constexpr long kSizeLimit = 64 << 20;  // the per-client size limit's default

bool listenPaced(Probe& p, const std::string& subject) {
  p.command("listen " + subject + " paced");
  return p.waitFor("listening " + subject) == "listening " + subject;
}

// Consumers that read slower than the publisher writes (1 ms of sleep per
// 1,000 messages): far more than the 64 MiB size limit is published to
// them at full speed, every message arrives in order and none is dropped,
// while the daemon's memory grows by about the pacing bound, not by the
// backlog an unpaced publisher would leave. Cases: one consumer; two
// consumers pacing the same publisher; the publisher itself the slow
// consumer of its own subject (it must not wait on its own reading).
struct PacingCase {
  const char* name;
  int consumers;        // separate slow subscriber processes
  bool publisherReads;  // the publisher listens (paced) to its own subject
};

void PrintTo(const PacingCase& c, std::ostream* os) { *os << c.name; }

class PublisherPacing : public ::testing::TestWithParam<PacingCase> {};

TEST_P(PublisherPacing, EveryMessageArrivesAndTheDaemonHoldsAboutTheBound) {
  const PacingCase& c = GetParam();
  QmdDaemon qmd;
  ASSERT_TRUE(qmd.start()) << qmd.log();
  EXPECT_TRUE(qmd.waitForLog("Publisher pacing: at " + std::to_string(kPaceBound) +
                             " bytes of output waiting for a client."));
  const std::string daemon = "tcp:127.0.0.1:" + std::to_string(qmd.port());
  std::vector<std::unique_ptr<Probe>> consumers;
  for (int i = 0; i < c.consumers; ++i) {
    consumers.push_back(std::make_unique<Probe>(QM_PROBE, daemon));
    ASSERT_TRUE(consumers.back()->started());
    ASSERT_TRUE(listenPaced(*consumers.back(), "flood"));
    ASSERT_TRUE(consumers.back()->listen(kAdvisory, true));
  }
  Probe publisher(QM_PROBE, daemon);
  ASSERT_TRUE(publisher.started());
  if (c.publisherReads) {
    ASSERT_TRUE(listenPaced(publisher, "flood"));
    ASSERT_TRUE(publisher.listen(kAdvisory, true));
  }
  std::vector<Probe*> readers;
  for (auto& p : consumers) readers.push_back(p.get());
  if (c.publisherReads) readers.push_back(&publisher);

  const long before = procStatusKb(qmd.pid(), "VmHWM");
  ASSERT_GT(before, 0);
  // About 250 MB in messages of 100 bytes, in one run at full speed.
  constexpr long kTotal = 1500000, kPad = 100;
  publisher.command("send flood 0 " + std::to_string(kTotal) + " " + std::to_string(kPad));
  ASSERT_EQ(publisher.waitFor("sent ", 300), "sent " + std::to_string(kTotal) + " 0");
  for (Probe* r : readers)
    EXPECT_TRUE(qmtest::waitUntil([&] { return r->count("flood")[0] >= kTotal; }, 300))
        << r->count("flood")[0] << " of " << kTotal;
  for (Probe* r : readers) {
    EXPECT_EQ(r->count("flood"), (std::vector<long>{kTotal, kTotal - 1, 0, 0}));
    EXPECT_TRUE(r->seen(std::string("msg ") + kAdvisory).empty()) << "a consumer lost messages";
  }
  const long grown = procStatusKb(qmd.pid(), "VmHWM") - before;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The bound for each consumer, what one read of the publisher adds past
  // it, and the read and write buffers around them. Unpaced, the run
  // leaves the daemon holding the size limit (64 MiB) for each consumer.
  // A publisher is never paced by its own reading, so what waits for it is
  // bounded by the size limit alone: on a loaded machine its reading falls
  // behind its writing by tens of MiB, and only the limit holds it.
  const long paced = c.consumers * kPaceBound + (c.publisherReads ? kSizeLimit : 0);
  EXPECT_LT(grown * 1024, paced + (12 << 20)) << "peak resident set grew by " << grown << " kB";
#else
  (void)grown;  // the sanitizers' allocators keep freed memory their own way
#endif
  for (auto& p : consumers) EXPECT_EQ(p->quit(), 0) << p->errorOutput();
  EXPECT_EQ(publisher.quit(), 0) << publisher.errorOutput();
}

INSTANTIATE_TEST_SUITE_P(Cases, PublisherPacing,
                         ::testing::Values(PacingCase{"OneConsumer", 1, false},
                                           PacingCase{"TwoConsumers", 2, false},
                                           PacingCase{"ThePublisherReadsItself", 0, true}),
                         [](const auto& param) { return std::string(param.param.name); });

// Two sessions that publish to each other at full speed, each the slow
// consumer of the other: both are paced, neither waits for good, and
// everything arrives in order.
TEST(PublisherPacingCross, TwoSessionsThatFeedEachOtherBothFinish) {
  QmdDaemon qmd;
  ASSERT_TRUE(qmd.start()) << qmd.log();
  const std::string daemon = "tcp:127.0.0.1:" + std::to_string(qmd.port());
  Probe a(QM_PROBE, daemon), b(QM_PROBE, daemon);
  ASSERT_TRUE(a.started() && b.started());
  ASSERT_TRUE(listenPaced(a, "to.a"));
  ASSERT_TRUE(listenPaced(b, "to.b"));
  constexpr long kTotal = 1000000, kPad = 100;
  a.command("send to.b 0 " + std::to_string(kTotal) + " " + std::to_string(kPad));
  b.command("send to.a 0 " + std::to_string(kTotal) + " " + std::to_string(kPad));
  EXPECT_EQ(a.waitFor("sent ", 300), "sent " + std::to_string(kTotal) + " 0");
  EXPECT_EQ(b.waitFor("sent ", 300), "sent " + std::to_string(kTotal) + " 0");
  for (auto [reader, subject] : {std::pair<Probe*, const char*>{&a, "to.a"}, {&b, "to.b"}}) {
    EXPECT_TRUE(qmtest::waitUntil([&] { return reader->count(subject)[0] >= kTotal; }, 300));
    EXPECT_EQ(reader->count(subject), (std::vector<long>{kTotal, kTotal - 1, 0, 0})) << subject;
  }
  for (Probe* p : {&a, &b}) EXPECT_EQ(p->quit(), 0) << p->errorOutput();
}

// A consumer that stops reading paces its publisher only for a moment:
// the publisher then goes on at full speed for a consumer that reads, and
// the stopped one's output is bounded by the size limit, its drops told.
TEST(PublisherPacingStall, AStoppedConsumerLetsThePublisherGoOnForTheOthers) {
  QmdDaemon qmd;
  ASSERT_TRUE(qmd.start()) << qmd.log();
  const std::string daemon = "tcp:127.0.0.1:" + std::to_string(qmd.port());
  Probe stalled(QM_PROBE, daemon), reader(QM_PROBE, daemon), publisher(QM_PROBE, daemon);
  ASSERT_TRUE(stalled.started() && reader.started() && publisher.started());
  ASSERT_TRUE(stalled.listen("flood", false));
  ASSERT_TRUE(stalled.listen(kAdvisory, true));
  ASSERT_TRUE(reader.listen("flood", false));
  stalled.signal(SIGSTOP);
  // 200 MB: past the stopped consumer's size limit three times over.
  constexpr long kTotal = 200000, kPad = 1000;
  publisher.command("send flood 0 " + std::to_string(kTotal) + " " + std::to_string(kPad));
  ASSERT_EQ(publisher.waitFor("sent ", 300), "sent " + std::to_string(kTotal) + " 0");
  EXPECT_TRUE(qmtest::waitUntil([&] { return reader.count("flood")[0] >= kTotal; }, 300));
  EXPECT_EQ(reader.count("flood"), (std::vector<long>{kTotal, kTotal - 1, 0, 0}));

  stalled.signal(SIGCONT);
  long received = 0, dropped = 0;
  ASSERT_TRUE(qmtest::waitAccountedFor(stalled, "flood", kTotal, &received, &dropped))
      << received << " received, " << dropped << " dropped";
  EXPECT_EQ(received + dropped, kTotal);
  EXPECT_GT(dropped, 0);
  for (const auto& a : stalled.seen(std::string("msg ") + kAdvisory))
    EXPECT_NE(a.find("size limit"), std::string::npos) << a;
  for (Probe* p : {&stalled, &reader, &publisher}) EXPECT_EQ(p->quit(), 0) << p->errorOutput();
}

}  // namespace
