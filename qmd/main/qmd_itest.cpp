// ctest-labels: integration
// ctest-timeout: 300
// The qmd program from the build, run for real: start-up lines, stops on
// signals, detaching, the identity it runs under, and start-up failures.
// Each test gets its own directory that the daemon can write after it drops
// to 65534 (mode 01777).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "qmd_fixture.hpp"

namespace {

using qmtest::ChildProcess;
using qmtest::runProgram;
namespace fs = std::filesystem;

using qmtest::countOf;
using qmtest::waitingForStop;
using TestDir = qmtest::SharedTestDir;
const auto& readFile = qmtest::readWholeFile;

// A /proc/<pid>/status field's value ("" when the process is gone).
std::string statusField(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return line.substr(field.size() + 1);
  return "";
}

template <typename Ready>
bool waitFor(Ready ready, double seconds = 60) {
  return qmtest::waitUntil(ready, seconds);
}

// Each daemon listens on a free port of its own (unless the test names
// one), so parallel tests never meet.
std::vector<std::string> qmd(std::vector<std::string> args) {
  bool listen = false;
  for (const auto& a : args) listen = listen || a == "-listen";
  if (!listen) {
    args.push_back("-listen");
    args.push_back(std::to_string(qmtest::freeTcpPort()));
  }
  args.insert(args.begin(), QMD_PROGRAM);
  return args;
}

// The daemons' local sockets go to a directory of this test program's own.
class IpcDirEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { setenv("ZOXQM_IPC_DIR", (dir_ / "ipc").c_str(), 1); }

 private:
  qmtest::SharedTestDir dir_;
};
const auto* const kIpcDir = ::testing::AddGlobalTestEnvironment(new IpcDirEnvironment);

bool exitedWith(int status, int code) {
  return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

TEST(Qmd, ForegroundStartAndStopOnEachSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    TestDir dir;
    const std::string log = dir / "log";
    ChildProcess d(qmd({"-foreground", "-logfile", log, "-log-config", dir / "config"}));
    ASSERT_TRUE(waitFor([&] { return waitingForStop(d.pid()); }));
    const std::string started = readFile(log);
    EXPECT_NE(started.find("ZOX/Velmoranza daemon"), std::string::npos);
    EXPECT_NE(started.find("Version 8.4.5 V6 2/6/2016"), std::string::npos);
    EXPECT_NE(started.find("Command line: -foreground -logfile " + log), std::string::npos);
    EXPECT_NE(started.find("Detected IP interface: 127.0.0.1"), std::string::npos);
    EXPECT_NE(started.find("Hostname: "), std::string::npos);
    EXPECT_NE(readFile(dir / "config").find("ZOX/Velmoranza daemon"), std::string::npos);
    kill(d.pid(), sig);
    EXPECT_TRUE(exitedWith(d.wait(), 0));
    EXPECT_EQ(countOf(readFile(log), "Shutting down."), 1u);
  }
}

TEST(Qmd, TwoStopSignalsGiveOneShutdown) {
  TestDir dir;
  const std::string log = dir / "log";
  ChildProcess d(qmd({"-foreground", "-logfile", log}));
  ASSERT_TRUE(waitFor([&] { return waitingForStop(d.pid()); }));
  kill(d.pid(), SIGTERM);
  kill(d.pid(), SIGTERM);
  EXPECT_TRUE(exitedWith(d.wait(), 0));
  EXPECT_EQ(countOf(readFile(log), "Shutting down."), 1u);
}

// Without -logfile the last line goes where every other line went, and a
// stopped daemon leaves no local socket file behind for the next one.
TEST(Qmd, ForegroundStopWithoutLogFileSaysSoAndRemovesItsLocalSocket) {
  const std::string port = std::to_string(qmtest::freeTcpPort());
  const std::string socketFile = std::string(getenv("ZOXQM_IPC_DIR")) + "/ipc." + port;
  ChildProcess d(qmd({"-foreground", "-listen", port}));
  ASSERT_TRUE(waitFor([&] { return waitingForStop(d.pid()); }));
  ASSERT_TRUE(waitFor([&] { return fs::exists(socketFile); })) << socketFile;
  kill(d.pid(), SIGTERM);
  EXPECT_TRUE(exitedWith(d.wait(), 0));
  EXPECT_EQ(countOf(d.errorOutput(), "Shutting down."), 1u) << d.errorOutput();
  EXPECT_FALSE(fs::exists(socketFile));
}

TEST(Qmd, BannerOnStandardOutput) {
  ChildProcess d(qmd({"-foreground", "-no-such-option"}));
  const int status = d.wait();
  EXPECT_TRUE(exitedWith(status, 1));
  EXPECT_EQ(d.restOfOutput().rfind("\nZOX/Velmoranza daemon\n", 0), 0u) << d.restOfOutput();
  EXPECT_NE(d.errorOutput().find("unrecognized option: '-no-such-option'."), std::string::npos);
}

TEST(Qmd, StartUpFailuresExitWithOneAndTheirLine) {
  TestDir dir;
  fs::create_directory(dir.path / "closed");  // not writable by 65534 or others
  chmod((dir.path / "closed").c_str(), 0755);
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string line;
  };
  const Row rows[] = {
      {"unusable -listen",
       {"-foreground", "-listen", "tcp:0"},
       "invalid daemon connection listen specification: 'tcp:0'"},
      {"unopenable configuration log",
       {"-foreground", "-log-config", dir / "missing/config"},
       "Could not open configuration log file '" + dir / "missing/config" + "'"},
      {"unusable store path",
       {"-foreground", "-store", dir / "missing/store"},
       "unable to open configuration file " + dir / "missing/store"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ChildProcess d(qmd(r.args));
    const int status = d.wait();
    EXPECT_TRUE(exitedWith(status, 1)) << status;
    EXPECT_NE(d.errorOutput().find(r.line), std::string::npos) << d.errorOutput();
  }
  {
    // A TCP port ("ms-sql-s", 1433: unprivileged, so the TCP listener binds
    // first) that cannot name a local socket.
    SCOPED_TRACE("explicit IPC listen that is no local port");
    ChildProcess d(qmd({"-foreground", "-listen", "ipc:ms-sql-s"}));
    const int status = d.wait();
    if (d.errorOutput().find("invalid daemon connection listen") == std::string::npos) {
      EXPECT_TRUE(exitedWith(status, 1));
      EXPECT_NE(d.errorOutput().find(
                    "invalid IPC daemon connection listen specification: 'ipc:ms-sql-s'."),
                std::string::npos)
          << d.errorOutput();
    }  // else this host's services database has no "ms-sql-s"
  }
  if (geteuid() == 0) {
    SCOPED_TRACE("log file in a directory 65534 cannot write");
    ChildProcess d(qmd({"-foreground", "-logfile", dir / "closed/log"}));
    const int status = d.wait();
    EXPECT_TRUE(exitedWith(status, 1));
    const std::string out = d.errorOutput();
    // The path and the reason, who the daemon runs as, and each line once.
    EXPECT_NE(
        out.find("failed to open log file '" + (dir / "closed/log") + "': Permission denied."),
        std::string::npos)
        << out;
    EXPECT_NE(out.find("The daemon runs as user 65534 (nobody) when started as root"),
              std::string::npos)
        << out;
    const size_t failed = out.find("failed to initialize logging.");
    ASSERT_NE(failed, std::string::npos) << out;
    EXPECT_EQ(out.find("failed to initialize logging.", failed + 1), std::string::npos) << out;
    EXPECT_NE(out.find("startup aborted: "), std::string::npos);
  }
}

TEST(Qmd, StoreHeldByAnotherDaemonFailsTheSecond) {
  TestDir dir;
  const std::string store = dir / "store";
  ChildProcess first(qmd({"-foreground", "-store", store, "-listen", "ipc:first"}));
  ASSERT_TRUE(waitFor([&] { return waitingForStop(first.pid()); }));
  ChildProcess second(qmd({"-foreground", "-store", store, "-listen", "ipc:second"}));
  EXPECT_TRUE(exitedWith(second.wait(), 1));
  EXPECT_NE(second.errorOutput().find("unable to open configuration file " + store),
            std::string::npos)
      << second.errorOutput();
  kill(first.pid(), SIGTERM);
  EXPECT_TRUE(exitedWith(first.wait(), 0));
  EXPECT_NE(first.errorOutput().find("Using store file " + store), std::string::npos);
}

TEST(Qmd, DetachesWithoutForeground) {
  // The detached daemon becomes this process's child again when its
  // parent exits, so the test can wait for it.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  TestDir dir;
  const std::string log = dir / "log";
  ChildProcess parent(qmd({"-logfile", log}));
  EXPECT_TRUE(exitedWith(parent.waitExit(60), 0));
  pid_t daemon = -1;
  ASSERT_TRUE(waitFor([&] {
    // The daemon is the child that was reparented here.
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = std::stoi(name);
      if (statusField(pid, "PPid").find(std::to_string(getpid())) == std::string::npos) continue;
      const std::string cmd = readFile("/proc/" + name + "/cmdline");
      if (cmd.find(log) != std::string::npos && waitingForStop(pid)) {
        daemon = pid;
        return true;
      }
    }
    return false;
  }));
  std::string stat = readFile("/proc/" + std::to_string(daemon) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string state, ppid, pgrp, session;
  fields >> state >> ppid >> pgrp >> session;
  EXPECT_EQ(session, std::to_string(daemon)) << "session leader";
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(daemon) + "/cwd"), "/");
  // Standard input (a pipe from this test) is closed; the descriptor number
  // may since have gone to one of the daemon's own sockets.
  std::error_code ec;
  const fs::path in = fs::read_symlink("/proc/" + std::to_string(daemon) + "/fd/0", ec);
  EXPECT_TRUE(ec || in.string().rfind("pipe:", 0) != 0) << in;
  // Its log says which process to stop.
  EXPECT_NE(
      readFile(log).find("Running in the background as process " + std::to_string(daemon) + "."),
      std::string::npos)
      << readFile(log);
  kill(daemon, SIGTERM);
  int status = -1;
  EXPECT_EQ(waitpid(daemon, &status, 0), daemon);
  EXPECT_TRUE(exitedWith(status, 0));
  EXPECT_EQ(countOf(readFile(log), "Shutting down."), 1u);
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// A start that fails with -logfile says why on standard error too, in the
// foreground and detached; the detached one's caller gets status 1.
TEST(Qmd, AFailedStartSaysWhyOnTheTerminal) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  TestDir dir;
  const int taken = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string port = std::to_string(ntohs(a.sin_port));
  for (const bool foreground : {true, false}) {
    SCOPED_TRACE(foreground ? "foreground" : "detached");
    const std::string log = dir / (foreground ? "fg.log" : "bg.log");
    std::vector<std::string> args = {"-no-multicast", "-listen", "127.0.0.1:" + port, "-logfile",
                                     log};
    if (foreground) args.insert(args.begin(), "-foreground");
    ChildProcess d(qmd(args));
    // Reads standard error to its end: the detached daemon's too, which
    // ends with the start.
    EXPECT_TRUE(exitedWith(d.wait(), 1));
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    const std::string why = "binding connection listen socket to TCP port " + port + " failed";
    EXPECT_NE(readFile(log).find(why), std::string::npos) << readFile(log);
    EXPECT_NE(d.errorOutput().find(why), std::string::npos) << d.errorOutput();
    EXPECT_NE(d.errorOutput().find("startup aborted: Initialization failed. The log: "),
              std::string::npos)
        << d.errorOutput();
  }
  close(taken);
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// The kernel gives a process's /proc files to root while the process may
// not dump core, and to its own user while it may.
uid_t procOwner(pid_t pid) {
  struct stat st {};
  return stat(("/proc/" + std::to_string(pid) + "/status").c_str(), &st) == 0 ? st.st_uid
                                                                              : ~uid_t{0};
}

TEST(Qmd, AnyDebugBitKeepsItInTheForeground) {
  TestDir dir;
  ChildProcess d(qmd({"-debug", "3", "-logfile", dir / "log"}));
  ASSERT_TRUE(waitFor([&] { return waitingForStop(d.pid()); }));
  EXPECT_NE(fs::read_symlink("/proc/" + std::to_string(d.pid()) + "/cwd"), "/");
  // A debug bit lets it dump core even after dropping root.
  if (geteuid() == 0) {
    EXPECT_EQ(procOwner(d.pid()), 65534u);
  }
  kill(d.pid(), SIGTERM);
  EXPECT_TRUE(exitedWith(d.wait(), 0));
}

TEST(Qmd, StartedAsRootRunsAs65534WithoutGroups) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  TestDir dir;
  ChildProcess d(qmd({"-foreground", "-logfile", dir / "log"}));
  ASSERT_TRUE(waitFor([&] { return waitingForStop(d.pid()); }));
  EXPECT_EQ(statusField(d.pid(), "Uid"), "\t65534\t65534\t65534\t65534");
  EXPECT_EQ(statusField(d.pid(), "Gid"), "\t65534\t65534\t65534\t65534");
  std::string groups = statusField(d.pid(), "Groups");
  EXPECT_EQ(groups.find_first_not_of(" \t"), std::string::npos) << groups;
  // Without a debug bit a daemon that was root never becomes dumpable.
  EXPECT_EQ(procOwner(d.pid()), 0u);
  kill(d.pid(), SIGTERM);
  EXPECT_TRUE(exitedWith(d.wait(), 0));
}

TEST(Qmd, RunsAsAnOrdinaryUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start as another user";
  if (!runProgram({"setpriv", "--version"}, 30).exitedWith(0)) GTEST_SKIP() << "no setpriv";
  TestDir dir;
  std::vector<std::string> argv = qmd({"-foreground", "-logfile", dir / "log"});
  argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  ChildProcess d(argv);
  ASSERT_TRUE(waitFor([&] { return waitingForStop(d.pid()); }));
  EXPECT_EQ(statusField(d.pid(), "Uid"), "\t65534\t65534\t65534\t65534");
  kill(d.pid(), SIGTERM);
  EXPECT_TRUE(exitedWith(d.wait(), 0));
  EXPECT_NE(readFile(dir / "log").find("Shutting down."), std::string::npos);
}

TEST(Qmd, SharedLibraryCarriesNoDaemonSymbol) {
  const qmtest::ProgramResult exported =
      runProgram({"nm", "-D", "--defined-only", ZOXQM_SHARED_LIBRARY});
  ASSERT_TRUE(exported.exitedWith(0)) << exported.err;
  const qmtest::ProgramResult all = runProgram({"nm", ZOXQM_SHARED_LIBRARY});
  ASSERT_TRUE(all.exitedWith(0)) << all.err;
  auto hasSymbol = [](const std::string& listing, const std::string& name) {
    std::istringstream in(listing);
    std::string line;
    while (std::getline(in, line))
      if (line.size() >= name.size() &&
          line.compare(line.size() - name.size(), name.size(), name) == 0 &&
          (line.size() == name.size() || line[line.size() - name.size() - 1] == ' '))
        return true;
    return false;
  };
  for (const char* name : {"_zoxqmTransport_GetSrcPort", "daemonStart", "daemonShutdown",
                           "daemonFree", "setNormalPriority", "qmlibHooks", "qmlibInstallHooks",
                           "installDaemonLibraryHooks", "daemonIdOfConnection"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(hasSymbol(exported.out, name));
  }
  // Not even a local installer: the shared library has no table to fill.
  EXPECT_FALSE(hasSymbol(all.out, "qmlibInstallHooks"));
  // The application's own answers stay, under both names, and so does
  // every public call.
  EXPECT_TRUE(hasSymbol(exported.out, "_zoxqmTransport_GetDaemonId"));
  EXPECT_TRUE(hasSymbol(exported.out, "zoxqmTransport_GetDaemonId"));
  for (const char* name :
       {"zoxqmZC_Register", "zoxqmTransport_CreateAcceptVc", "zoxqmTransport_CreateConnectVc",
        "zoxqmTransport_WaitForVcConnection", "_zoxqmTcp_Open", "_zoxqmTcp_GetPort",
        "_zoxqmTcp_SetClosure", "_zoxqmTcp_IsValid", "_zoxqmTcp_Send", "_zoxqmTcp_Close"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(hasSymbol(exported.out, name));
  }
}

}  // namespace
