// ctest-labels: integration
// ctest-timeout: 180
//
// The README's certified demos: the example listener and sender (C programs
// linking both shared libraries) on one qmd from the build. The listener
// prints each message with its sequence number, the sender every
// message's completion, and both end with 0. With a ledger, the sender
// killed with SIGKILL before anyone confirmed and started again sends the
// rest of the stream, and the listener still gets every number once.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "libqm/store/dr_testkit.hpp"
#include "qmd_fixture.hpp"

namespace {

TEST(CmExamples, ListenerPrintsEachMessageWithItsNumberAndTheSenderItsCompletion) {
  qmtest::QmdDaemon qmd;
  ASSERT_TRUE(qmd.start()) << qmd.log();
  const std::string daemon = "tcp:" + std::to_string(qmd.port());
  qmtest::ChildProcess listener(
      {QM_CM_LISTENER, "7600", "127.0.0.1", daemon, "lis.demo", "demo.cm", "3"});
  std::string line;
  ASSERT_TRUE(listener.readLine(&line, 60)) << listener.errorOutput();
  ASSERT_EQ(line, "ready");
  qmtest::ChildProcess sender(
      {QM_CM_SENDER, "7600", "127.0.0.1", daemon, "pub.demo", "demo.cm", "3", "lis.demo"});
  for (int n = 1; n <= 3; ++n) {
    ASSERT_TRUE(listener.readLine(&line, 60)) << listener.errorOutput();
    EXPECT_EQ(line,
              "demo.cm n=" + std::to_string(n) + " seql=" + std::to_string(n) + " from pub.demo");
  }
  EXPECT_EQ(listener.wait(60), 0);
  std::string out;
  while (sender.readLine(&line, 60)) out += line + "\n";
  EXPECT_EQ(out, "sent 1 1\nsent 2 2\nsent 3 3\ncomplete 1\ncomplete 2\ncomplete 3\n")
      << sender.errorOutput();
  EXPECT_EQ(sender.wait(60), 0);
  EXPECT_EQ(qmd.stop(), 0) << qmd.log();
}

TEST(CmExamples, SenderKilledAndStartedAgainWithItsLedgerLosesNothing) {
  qmtest::QmdDaemon qmd;
  ASSERT_TRUE(qmd.start()) << qmd.log();
  const std::string daemon = "tcp:" + std::to_string(qmd.port());
  drtest::TempDir dir;
  const std::string ledger = dir.File("pub.ledger");
  auto sender = [&](const char* last) {
    return std::make_unique<qmtest::ChildProcess>(
        std::vector<std::string>{QM_CM_SENDER, "-ledger", ledger, "7600", "127.0.0.1", daemon,
                                 "pub.led", "demo.led", last, "lis.led"});
  };
  std::string line;
  {
    // 1..5 sent and held for a listener that is not there yet; the sender
    // is killed (its destructor: SIGKILL) while it waits for them.
    auto first = sender("5");
    for (int n = 1; n <= 5; ++n) {
      ASSERT_TRUE(first->readLine(&line, 60)) << first->errorOutput();
      ASSERT_EQ(line, "sent " + std::to_string(n) + " " + std::to_string(n));
    }
  }
  qmtest::ChildProcess listener(
      {QM_CM_LISTENER, "7600", "127.0.0.1", daemon, "lis.led", "demo.led", "10"});
  ASSERT_TRUE(listener.readLine(&line, 60)) << listener.errorOutput();
  ASSERT_EQ(line, "ready");
  // Started again: it holds 1..5 again and sends the rest of the stream.
  auto again = sender("10");
  ASSERT_TRUE(again->readLine(&line, 60)) << again->errorOutput();
  EXPECT_EQ(line, "resumed after 5, holding 5");
  for (int n = 6; n <= 10; ++n) {
    ASSERT_TRUE(again->readLine(&line, 60)) << again->errorOutput();
    EXPECT_EQ(line, "sent " + std::to_string(n) + " " + std::to_string(n));
  }
  for (int n = 1; n <= 10; ++n) {
    ASSERT_TRUE(listener.readLine(&line, 60)) << listener.errorOutput();
    EXPECT_EQ(line,
              "demo.led n=" + std::to_string(n) + " seql=" + std::to_string(n) + " from pub.led");
  }
  EXPECT_EQ(listener.wait(60), 0);
  // Every number completes once: the five of the dead run too.
  std::multiset<std::string> settled;
  while (again->readLine(&line, 60)) settled.insert(line);
  std::multiset<std::string> want;
  for (int n = 1; n <= 10; ++n) want.insert("complete " + std::to_string(n));
  EXPECT_EQ(settled, want) << again->errorOutput();
  EXPECT_EQ(again->wait(60), 0);
  EXPECT_EQ(qmd.stop(), 0) << qmd.log();
}

}  // namespace
