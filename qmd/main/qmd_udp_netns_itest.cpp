// ctest-labels: integration netns
// ctest-timeout: 120
// qmd from the build on a host made of a network namespace runs with
// multicast on: its priority listener keeps the raised priority for the
// receive threads it will start, every other thread runs at normal
// priority, and it stops cleanly.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "child_process.hpp"
#include "netns.hpp"

namespace {

namespace fs = std::filesystem;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// name -> nice of the process's threads.
std::vector<std::pair<std::string, int>> threadsOf(int pid) {
  std::vector<std::pair<std::string, int>> found;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(dir, ec)) {
    std::string comm = readFile(task.path().string() + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    const std::string stat = readFile(task.path().string() + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    for (int i = 3; i < 19 && rest >> field;) ++i;  // field 19: nice
    int nice = 0;
    rest >> nice;
    found.emplace_back(comm, nice);
  }
  return found;
}

TEST(QmdOnTheWire, RunsWithMulticastAndThePriorityListenerRaised) {
  QMTEST_SKIP_WITHOUT_NETNS();
  qmtest::NetnsHarness h;
  const std::vector<std::string> hosts = h.addSwitchedHosts(1, 83);
  ASSERT_EQ(hosts.size(), 1u);
  char tmpl[] = "/tmp/qmd_udp_XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  chmod(dir.c_str(), 01777);
  const std::string log = (dir / "log").string();
  qmtest::ChildProcess d({"ip", "netns", "exec", hosts[0], QMD_PROGRAM, "-foreground", "-logfile",
                          log, "-listen", "7614"});
  // Start-up is over once the log names the command line and SIGTERM is
  // caught.
  bool ready = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!ready && std::chrono::steady_clock::now() < end) {
    ready = qmtest::catchesSignal(d.pid(), SIGTERM) && readFile(log).find("Command line") != std::string::npos;
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(ready) << readFile(log) << d.errorOutput();

  int raised = 0, others = 0;
  for (const auto& [name, nice] : threadsOf(d.pid())) {
    if (name == "qmd-priority") {
      EXPECT_EQ(nice, -20);
      ++raised;
    } else {
      EXPECT_EQ(nice, 0) << name;
      ++others;
    }
  }
  EXPECT_EQ(raised, 1);
  EXPECT_GT(others, 1);

  kill(d.pid(), SIGTERM);
  const int status = d.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << d.errorOutput();
  const std::string text = readFile(log);
  EXPECT_NE(text.find("Shutting down."), std::string::npos) << text;
  EXPECT_EQ(text.find("multicast"), std::string::npos) << text;
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
