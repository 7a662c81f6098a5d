// ctest-labels: integration netns java
// ctest-timeout: 300
//
// A Java program on one host and C programs on another, a qmd of its own
// on each: two network namespaces on one switch. The JVM runs the JUnit
// class HostsTest inside host A, by the command in java_hosts_junit.args
// beside this program (written by javanew/CMakeLists.txt: the JUnit runner
// script with the JDK, class path and sanitizer of the build), and starts
// the C peers in host B itself. Messages cross both ways and a C server on
// host B answers a Java request.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "qmd_hosts.hpp"

namespace {

// The JVM command of the build, one argument a line; its last line is the
// runner script, which goes after "-P".
std::vector<std::string> junitCommand() {
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  std::ifstream in(self.parent_path() / "java_hosts_junit.args");
  std::vector<std::string> argv;
  for (std::string line; std::getline(in, line);) argv.push_back(line);
  return argv;
}

using JavaOnHosts = qmtest::QmdOnHosts;

TEST_F(JavaOnHosts, AJavaProgramAndACProgramOnAnotherHostTalkBothWays) {
  std::vector<std::string> jvm = junitCommand();
  ASSERT_GE(jvm.size(), 2u) << "java_hosts_junit.args missing beside the test program";
  makeHosts(93);
  auto a = startQmd(hosts_[0], {});
  auto b = startQmd(hosts_[1], {});
  // A network is "<address>;<group>", and the runner splits its
  // properties as a CMake list: the Java side puts the parts together.
  const std::vector<std::string> properties = {
      "-Dzoxqm.test.service=7693",
      "-Dzoxqm.test.group=239.93.0.1",
      "-Dzoxqm.test.address=" + address(0),
      "-Dzoxqm.test.daemon=tcp:127.0.0.1:" + std::to_string(a->port()),
      "-Dzoxqm.test.peer_host=" + hosts_[1],
      "-Dzoxqm.test.peer_address=" + address(1),
      "-Dzoxqm.test.peer_daemon=tcp:127.0.0.1:" + std::to_string(b->port()),
      "-Dzoxqm.test.peer_ipc_dir=" + b->ipcDir(),
      std::string("-Dzoxqm.test.typed_msg_peer=") + TYPED_MSG_PEER,
      std::string("-Dzoxqm.test.qm_probe=") + QM_PROBE,
  };
  std::string joined;
  for (const auto& p : properties) joined += (joined.empty() ? "" : "|") + p;
  jvm.insert(jvm.end() - 1, {"-DPROPERTIES=" + joined, "-P"});
  // Standard error joins standard output: the runner prints the JUnit
  // report there, and one pipe read to its end cannot fill up.
  std::vector<std::string> argv = {"ip", "netns", "exec", hosts_[0], "sh", "-c", "exec \"$@\" 2>&1",
                                   "sh"};
  argv.insert(argv.end(), jvm.begin(), jvm.end());
  qmtest::ChildProcess run(argv, {"ZOXQM_IPC_DIR=" + a->ipcDir()});
  run.closeStdin();
  const int status = run.wait(240);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "status " << status << "\n"
      << run.restOfOutput() << "\n--- host A's qmd ---\n"
      << a->log() << "\n--- host B's qmd ---\n"
      << b->log();
  expectCleanStop(*a);
  expectCleanStop(*b);
}

}  // namespace
