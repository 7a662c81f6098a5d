// ctest-labels: unit
// A child process as the multi-process tests drive it: a child that writes
// more to its standard error than a pipe holds, before it ends its output
// (a sanitizer's report), is still read to its end, and its exit seen.
#include "child_process.hpp"

#include <gtest/gtest.h>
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

}  // namespace
