// ctest-labels: integration
// ctest-timeout: 180
//
// The README's certified demo: the example listener and sender (C programs
// linking both shared libraries) on one qmd from the build. The listener
// prints each message with its sequence number, the sender every
// message's completion, and both end with 0.
#include <gtest/gtest.h>

#include <string>

#include "child_process.hpp"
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

}  // namespace
