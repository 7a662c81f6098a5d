// ctest-labels: integration netns
// ctest-timeout: 300
// The host identity qmd takes at start-up, on hosts made of network
// namespaces: its own host name, its own hosts file and its own interfaces.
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
using qmtest::ChildProcess;
using qmtest::NetnsHarness;

// Yields an empty string when the file can't be opened, so startUpLog can poll for a log that the
// daemon has not created yet.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Starts qmd in the namespace under `hostName`, waits until its start-up
// has logged "Using address" or stopped logging host lines, stops it and
// returns its log.
std::string startUpLog(NetnsHarness& h, const std::string& ns, const std::string& hostName) {
  char tmpl[] = "/tmp/qmd_netns_XXXXXX";
  // mkdtemp makes the directory with mode 0700; the chmod opens it so that a daemon no longer
  // running as root can still create its log there.
  const fs::path dir = mkdtemp(tmpl);
  chmod(dir.c_str(), 01777);
  const std::string log = (dir / "log").string();
  (void)h;
  // With sh -c, the first argument after the script becomes $0, here the host name, and "$@" is
  // the qmd command line. unshare -u gives the shell its own UTS namespace, so setting the host
  // name leaves the test machine's name alone.
  ChildProcess d({"ip", "netns", "exec", ns, "unshare", "-u", "sh", "-c",
                  "hostname \"$0\" && exec \"$@\"", hostName, QMD_PROGRAM, "-foreground",
                  "-no-multicast", "-logfile", log});
  // Every exec keeps the pid: it becomes qmd's. It waits for its stop once
  // SIGTERM is caught.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Stopping before SIGTERM is caught would kill the process by signal and fail the exit check
  // below. Running out of time only ends the loop; the exit status and the caller's log checks
  // then decide the result.
  for (;;) {
    const bool ready = qmtest::catchesSignal(d.pid(), SIGTERM);
    if (ready && readFile(log).find("Command line") != std::string::npos) break;
    if (std::chrono::steady_clock::now() > end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(d.pid(), SIGTERM);
  const int status = d.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << d.errorOutput();
  // Read after the wait, so the shutdown output is included, and before the directory is removed.
  const std::string text = readFile(log);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return text;
}

TEST(QmdHostIdentity, NameAndInterfaces) {
  QMTEST_SKIP_WITHOUT_NETNS();
  NetnsHarness h;
  const std::string ns = h.addNamespace();
  std::string peer;
  const std::string veth = h.addVethPair(ns, &peer);
  ASSERT_TRUE(h.ip(ns, {"link", "set", "lo", "up"}));
  ASSERT_TRUE(h.ip(ns, {"addr", "add", "10.77.1.1/24", "dev", veth}));
  ASSERT_TRUE(h.ip(ns, {"link", "set", veth, "up"}));
  // A veth end has carrier only while its peer is up too.
  ASSERT_TRUE(h.ip(ns, {"link", "set", peer, "up"}));
  h.writeEtcFile(ns, "hosts", "127.0.0.1 localhost\n10.77.1.1 qmhere\n10.77.9.9 qmelsewhere\n");

  struct Row {
    const char* name;
    const char* host;
    std::vector<std::string> want;
    bool fallback;
  };
  const Row rows[] = {
      {"name on an interface",
       "qmhere",
       {"Hostname: qmhere", "Hostname IP address: 10.77.1.1",
        "Detected IP interface: 10.77.1.1 (" + veth + ")"},
       false},
      {"name that does not resolve",
       "qmnowhere",
       {"Unable to resolve my own hostname!", "Using address 10.77.1.1 as the default interface"},
       true},
      {"name on no interface",
       "qmelsewhere",
       {"Hostname IP address: 10.77.9.9",
        "IP configuration error: The hostname IP address does not match any interface in the "
        "system.",
        "Using address 10.77.1.1 as the default interface"},
       true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string log = startUpLog(h, ns, r.host);
    for (const std::string& line : r.want)
      EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    // Checked in both directions: a matching host name must not log a fallback at all.
    EXPECT_EQ(log.find("Using address") != std::string::npos, r.fallback) << log;
  }
}

TEST(QmdHostIdentity, OnlyLoopbackFallsBackTo127) {
  QMTEST_SKIP_WITHOUT_NETNS();
  NetnsHarness h;
  const std::string ns = h.addNamespace();
  ASSERT_TRUE(h.ip(ns, {"link", "set", "lo", "up"}));
  h.writeEtcFile(ns, "hosts", "127.0.0.1 localhost\n");
  const std::string log = startUpLog(h, ns, "qmlonely");
  EXPECT_NE(log.find("Unable to resolve my own hostname!"), std::string::npos) << log;
  EXPECT_NE(log.find("Using address 127.0.0.1 as the default interface"), std::string::npos) << log;
}

}  // namespace
