// ctest-labels: unit
// A child process as the multi-process tests drive it: a child that writes
// more to its standard error than a pipe holds, before it ends its output
// (a sanitizer's report), is still read to its end, and its exit seen; a
// line for a child that has ended is a failed write, not a SIGPIPE that
// ends the test program.
#include "child_process.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>

#include <string>

namespace {

TEST(ChildProcess, StandardErrorBeyondAPipeDoesNotBlockTheOutput) {
  constexpr int kBytes = 1 << 20;
  qmtest::ChildProcess child(
      {"sh", "-c", "echo first; head -c " + std::to_string(kBytes) + " /dev/zero >&2; echo last"});
  std::string line;
  ASSERT_TRUE(child.readLine(&line, 60));
  EXPECT_EQ(line, "first");
  ASSERT_TRUE(child.readLine(&line, 60)) << "the output after the standard error";
  EXPECT_EQ(line, "last");
  const int status = child.wait(60);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(child.errorOutput().size(), static_cast<size_t>(kBytes));
}

TEST(ChildProcess, ALineForAChildThatEndedFailsWithoutASignal) {
  qmtest::ChildProcess child({"sh", "-c", "exit 3"});
  const int status = child.wait(60);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
  // The default action, as in a test program that never opened the
  // library (which ignores SIGPIPE): the signal would end this program.
  void (*saved)(int) = signal(SIGPIPE, SIG_DFL);
  EXPECT_FALSE(child.writeLine("hello"));
  EXPECT_FALSE(child.writeLine("again"));
  sigset_t set;
  ASSERT_EQ(sigpending(&set), 0);
  EXPECT_FALSE(sigismember(&set, SIGPIPE)) << "left pending";
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &set), 0);
  EXPECT_FALSE(sigismember(&set, SIGPIPE)) << "left blocked";
  signal(SIGPIPE, saved);
}

}  // namespace
