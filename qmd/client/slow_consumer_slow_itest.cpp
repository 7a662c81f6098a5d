// ctest-labels: integration slow
// ctest-timeout: 300
// The time limit of a slow consumer for real: with -max-consumer-buffer 0
// a stopped subscriber's output is dropped once it has waited 60 s, and
// the subscriber is told so with reason "time limit".
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "probe_client.hpp"
#include "qmd_fixture.hpp"

namespace {

using qmtest::Probe;
using qmtest::QmdDaemon;

constexpr char kAdvisory[] = "_QM.ERROR.SYSTEM.CLIENT.SLOWCONSUMER";

// The lines of `text` that do not hold `word`: the log less the traces of
// the flood shows how the stalled client's session went.
std::string withoutLinesOf(const std::string& text, const std::string& word) {
  std::istringstream in(text);
  std::string out, line;
  while (std::getline(in, line))
    if (line.find(word) == std::string::npos) out += line + "\n";
  return out;
}

TEST(SlowConsumerTimeLimit, OutputOlderThanAMinuteIsDroppedAndTold) {
  // -debug 10 traces what the daemon sends its clients: the advisory shows
  // in the log when the drop has happened.
  QmdDaemon qmd({"-max-consumer-buffer", "0", "-debug", "10"});
  ASSERT_TRUE(qmd.start()) << qmd.log();
  EXPECT_TRUE(qmd.waitForLog("Client backlog limit: none (time limit only)."));
  const std::string daemon = "tcp:127.0.0.1:" + std::to_string(qmd.port());
  Probe stalled(QM_PROBE, daemon), other(QM_PROBE, daemon), publisher(QM_PROBE, daemon);
  ASSERT_TRUE(stalled.started() && other.started() && publisher.started());
  ASSERT_TRUE(stalled.listen("flood", false));
  ASSERT_TRUE(stalled.listen(kAdvisory, true));
  ASSERT_TRUE(other.listen("flood", false));

  stalled.signal(SIGSTOP);
  // 600 messages of 64 KiB: more than the sockets between the daemon and
  // the stopped client hold, so the daemon keeps some of them queued.
  constexpr long kTotal = 600;
  publisher.command("send flood 0 " + std::to_string(kTotal) + " 65536");
  ASSERT_EQ(publisher.waitFor("sent "), "sent " + std::to_string(kTotal) + " 0");
  ASSERT_TRUE(qmtest::waitUntil([&] { return other.count("flood")[0] == kTotal; }));
  ASSERT_TRUE(qmd.waitForLog("reason=\"time limit\"", 180))
      << "the daemon's log without the flood:\n"
      << withoutLinesOf(qmd.log(), "flood") << "stalled client: " << stalled.errorOutput();
  stalled.signal(SIGCONT);

  long received = 0, dropped = 0;
  ASSERT_TRUE(qmtest::waitAccountedFor(stalled, "flood", kTotal, &received, &dropped))
      << received << " received, " << dropped << " dropped";
  EXPECT_EQ(received + dropped, kTotal);
  EXPECT_GT(dropped, 0);
  for (const auto& a : stalled.seen(std::string("msg ") + kAdvisory)) {
    SCOPED_TRACE(a);
    EXPECT_NE(a.find("time limit"), std::string::npos);
    EXPECT_NE(a.find("bytes_dropped="), std::string::npos);
  }
  EXPECT_EQ(other.count("flood"), (std::vector<long>{kTotal, kTotal - 1, 0, 0}));
  EXPECT_TRUE(stalled.seen("disconnected").empty());
  for (Probe* p : {&stalled, &other, &publisher}) EXPECT_EQ(p->quit(), 0) << p->errorOutput();
}

}  // namespace
