// ctest-labels: integration netns
// ctest-timeout: 300
// A daemon that a client started itself (autospawn) is started again by
// the client's reconnect after it is killed. Runs on a host made of a
// network namespace, so that the spawned daemons, which run with their
// default settings, keep their traffic there.
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "netns.hpp"
#include "probe_client.hpp"
#include "qmd_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using qmtest::NetnsHarness;
using qmtest::Probe;

// The qmd processes started from the build whose environment carries
// `mark` (our clients pass it on to the daemons they spawn).
std::vector<pid_t> spawnedDaemons(const std::string& mark) {
  std::vector<pid_t> out;
  std::error_code ec;
  const fs::path program = fs::canonical(QMD_PROGRAM, ec);
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code e2;
    if (fs::read_symlink(entry.path() / "exe", e2) != program) continue;
    std::ifstream env(entry.path() / "environ");
    std::string var;
    while (std::getline(env, var, '\0'))
      if (var == mark) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

TEST(QmdAutospawn, AKilledSpawnedDaemonIsStartedAgainByTheReconnect) {
  const std::string reason = qmtest::netnsUnavailableReason();
  if (!reason.empty()) GTEST_SKIP() << reason;
  NetnsHarness h;
  const std::vector<std::string> hosts = h.addSwitchedHosts(1, 77);
  ASSERT_EQ(hosts.size(), 1u);
  qmtest::SharedTestDir dir;
  const std::string mark = "ZOXQM_IPC_DIR=" + (dir / "ipc");
  fs::create_directories(dir / "ipc");
  chmod((dir / "ipc").c_str(), 01777);
  const std::string bin = fs::path(QMD_PROGRAM).parent_path().string();
  const std::string path =
      "PATH=" + bin + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
  const int port = qmtest::freeTcpPort();
  struct Cleanup {
    std::string mark;
    ~Cleanup() {
      for (pid_t p : spawnedDaemons(mark)) kill(p, SIGKILL);
    }
  } cleanup{mark};

  // No daemon yet: creating the transport starts one.
  Probe client(QM_PROBE, "tcp:" + std::to_string(port), {mark, path},
               {"ip", "netns", "exec", hosts[0]});
  ASSERT_TRUE(client.started()) << client.errorOutput();
  std::vector<pid_t> first = spawnedDaemons(mark);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_TRUE(client.listen("a.b", false));

  kill(first[0], SIGKILL);
  ASSERT_EQ(client.waitFor("disconnected"), "disconnected");
  // The reconnect finds no daemon and starts one, which it then joins.
  ASSERT_EQ(client.waitFor("connected", 60), "connected");
  std::vector<pid_t> second = spawnedDaemons(mark);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0], first[0]);
  // Its listener is announced to the new daemon: its own message comes back.
  ASSERT_TRUE(qmtest::waitUntil(
      [&] {
        client.command("send a.b 1 1 0");
        client.waitFor("sent ");
        return qmtest::waitUntil([&] { return client.count("a.b")[0] > 0; }, 1);
      },
      60));
  // The daemon it started holds its outputs.
  EXPECT_EQ(client.quit(60, false), 0);
}

}  // namespace
