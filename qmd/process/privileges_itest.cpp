// ctest-labels: integration concurrency
// Priority, identity and daemonizing. The order of the calls and each
// failure are checked through the seam over the system calls; dropping root,
// keeping a user's own ids and daemonizing are checked on a real child
// process, reading its ids, session and descriptors from procfs.
#include <errno.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "qm_test.hpp"
#include "qmd/process/privileges.h"

namespace {

// A process identity in memory: the calls of setDaemonPriorityAndIds, and
// what they did.
struct FakeIdentity {
  uid_t uid, euid;
  gid_t gid;
  // Compared with the bare call name, without its argument.
  std::string failing;    // the call that fails
  bool keepRoot = false;  // setuid only pretends: setuid(0) still succeeds
  // One entry for each recorded call in the order made, such as "setgid(65534)"; the three id
  // getters leave no entry.
  std::vector<std::string> calls;
};
FakeIdentity gFake;

// Records the call before deciding whether it fails, so the failing call is the last entry a case
// expects. errno is set because the code under test puts its text into the log message.
int fakeCall(const std::string& name, unsigned long arg) {
  gFake.calls.push_back(name + "(" + std::to_string(arg) + ")");
  if (gFake.failing == name) {
    errno = EPERM;
    return -1;
  }
  return 0;
}

// The initializers are positional and must keep the field order of PrivilegeCalls: setpriority,
// setgroups, setgid, setuid, getuid, getgid, geteuid.
const PrivilegeCalls kFakeCalls = {
    [](int, id_t, int prio) {
      gFake.calls.push_back("setpriority(" + std::to_string(prio) + ")");
      return 0;
    },
    [](size_t n, const gid_t*) { return fakeCall("setgroups", n); },
    [](gid_t g) {
      const int r = fakeCall("setgid", g);
      if (r == 0) gFake.gid = g;
      return r;
    },
    [](uid_t u) {
      // Imitates the kernel refusing root to a process that has given it up. With keepRoot the
      // effective id is still 0, so the probe passes this test and succeeds through fakeCall.
      if (u == 0 && gFake.euid != 0) {
        gFake.calls.push_back("setuid(0)");
        errno = EPERM;
        return -1;
      }
      const int r = fakeCall("setuid", u);
      // Sets both ids, as a real setuid does for root. Skipping this under keepRoot is what makes
      // the drop look successful while root remains.
      if (r == 0 && !gFake.keepRoot) gFake.uid = gFake.euid = u;
      return r;
    },
    [] { return gFake.uid; },
    [] { return gFake.gid; },
    [] { return gFake.euid; },
};

int gHookCalls = 0;
zoxqm_status failingHook() {
  // Goes into the same list as the system calls, so the comparison also proves that the hook ran
  // before setgroups.
  gFake.calls.push_back("hook");
  ++gHookCalls;
  return ZOXQM_OS_ERROR;
}

// Each case compares the status and the whole call list, so an extra, missing or reordered call
// fails it. After a failing call the list must simply stop: when setgid fails, no setuid entry may
// follow.
TEST(PrivilegesTest, CallsComeInOrderAndEachFailureEndsTheDrop) {
  const struct {
    const char* name;
    uid_t uid;
    gid_t gid;
    const char* failing;
    bool keepRoot;
    bool hook;
    zoxqm_status want;
    std::vector<std::string> calls;
  } cases[] = {
      {"root drops to nobody",
       0,
       0,
       "",
       false,
       false,
       ZOXQM_OK,
       {"setpriority(-20)", "setgroups(0)", "setgid(65534)", "setuid(65534)", "setuid(0)"}},
      {"a user keeps its ids",
       1000,
       1001,
       "",
       false,
       false,
       ZOXQM_OK,
       {"setpriority(-20)", "setgid(1001)", "setuid(1000)"}},
      {"setgroups fails",
       0,
       0,
       "setgroups",
       false,
       false,
       ZOXQM_NOT_PERMITTED,
       {"setpriority(-20)", "setgroups(0)"}},
      {"setgid fails",
       0,
       0,
       "setgid",
       false,
       false,
       ZOXQM_NOT_PERMITTED,
       {"setpriority(-20)", "setgroups(0)", "setgid(65534)"}},
      {"setuid fails",
       0,
       0,
       "setuid",
       false,
       false,
       ZOXQM_NOT_PERMITTED,
       {"setpriority(-20)", "setgroups(0)", "setgid(65534)", "setuid(65534)"}},
      {"root survives the drop",
       0,
       0,
       "",
       true,
       false,
       ZOXQM_NOT_PERMITTED,
       {"setpriority(-20)", "setgroups(0)", "setgid(65534)", "setuid(65534)", "setuid(0)"}},
      {"the build hook runs before the ids and gives the result",
       0,
       0,
       "",
       false,
       true,
       ZOXQM_OS_ERROR,
       {"setpriority(-20)", "hook", "setgroups(0)", "setgid(65534)", "setuid(65534)", "setuid(0)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's uid serves as both the real and the effective id, and the call list starts empty
    // so that nothing carries over from the previous case.
    gFake = FakeIdentity{c.uid, c.uid, c.gid, c.failing, c.keepRoot, {}};
    setPrivilegeCallsForTesting(&kFakeCalls);
    setPrivilegedBuildHook(c.hook ? failingHook : nullptr);
    EXPECT_EQ(setDaemonPriorityAndIds(), c.want);
    EXPECT_EQ(gFake.calls, c.calls);
  }
  // The table and the hook are process-wide, so they are put back for whatever test runs next in
  // this process.
  setPrivilegeCallsForTesting(nullptr);
  setPrivilegedBuildHook(nullptr);
}

std::string requireRoot() {
  return geteuid() == 0 ? "" : "starting a process as another user needs root";
}

// The "Uid:", "Gid:" and "Groups:" lines the child read from procfs.
std::string idLines(const std::string& out) {
  std::istringstream in(out);
  std::string result;
  for (std::string l; std::getline(in, l);) {
    // rfind with position 0 matches only at the start of the line, so it is a prefix test.
    if (l.rfind("Uid:", 0) == 0 || l.rfind("Gid:", 0) == 0 || l.rfind("Groups:", 0) == 0) {
      std::istringstream words(l);
      // Splitting into words and joining with single blanks removes the tabs of procfs: "Uid:",
      // tab, "4321", tab, "4321" becomes "Uid: 4321 4321", and a line without groups becomes just
      // "Groups:".
      std::string w, joined;
      while (words >> w) joined += (joined.empty() ? "" : " ") + w;
      result += joined + "\n";
    }
  }
  return result;
}

// The child is given groups 4 and 24 so that the empty "Groups:" line shows they were really
// cleared. The four numbers on the other lines are the real, effective, saved and filesystem ids;
// all must have changed, or a way back to root would remain.
TEST(PrivilegesChildTest, StartedAsRootTheDaemonRunsAsNobodyWithoutGroups) {
  if (const std::string r = requireRoot(); !r.empty()) GTEST_SKIP() << r;
  const auto r =
      qmtest::runProgram({"setpriv", "--groups", "4,24", QMD_PLATFORM_CHILD, "privileges"});
  ASSERT_TRUE(r.exitedWith(0)) << r.err;
  EXPECT_EQ(idLines(r.out),
            "Uid: 65534 65534 65534 65534\nGid: 65534 65534 65534 65534\nGroups:\n");
  EXPECT_NE(r.out.find("setuid0 failed"), std::string::npos) << r.out;
}

// setpriv clears the groups here, since the drop leaves them alone when the effective user is not
// root. The ids 4321 and 4322 differ from each other, so a mix-up of user and group would show.
TEST(PrivilegesChildTest, StartedAsAUserTheDaemonKeepsItsIds) {
  if (const std::string r = requireRoot(); !r.empty()) GTEST_SKIP() << r;
  const auto r = qmtest::runProgram({"setpriv", "--reuid", "4321", "--regid", "4322",
                                     "--clear-groups", QMD_PLATFORM_CHILD, "privileges"});
  ASSERT_TRUE(r.exitedWith(0)) << r.err;
  EXPECT_EQ(idLines(r.out), "Uid: 4321 4321 4321 4321\nGid: 4322 4322 4322 4322\nGroups:\n");
}

TEST(PrivilegesChildTest, AFailingIdCallEndsTheProgramWithItsMessage) {
  // Decides which ids the messages must name: 65534 when run as root, otherwise the test's own, so
  // user 1000 expects "setuid(1000) failed: ".
  const bool root = geteuid() == 0;
  const struct {
    const char* call;
    std::string message;
  } cases[] = {
      {"setgroups", "setgroups(0) failed: "},
      {"setgid", "setgid(" + std::to_string(root ? 65534 : getgid()) + ") failed: "},
      {"setuid", "setuid(" + std::to_string(root ? 65534 : getuid()) + ") failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    if (!root && std::string(c.call) == "setgroups") continue;  // only root clears groups
    const auto r =
        qmtest::runProgram({QMD_PLATFORM_CHILD, "privileges", std::string("fail=") + c.call});
    EXPECT_TRUE(r.exitedWith(1)) << r.out << r.err;
    // The message must end in the system's text for EPERM, which shows that errno reached the log
    // unchanged.
    EXPECT_NE(r.err.find(c.message + strerror(EPERM)), std::string::npos) << r.err;
  }
}

int threadPriority() { return getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid))); }

TEST(PrivilegesTest, NormalPriorityIsForTheCallingThreadOnly) {
  if (const std::string r = requireRoot(); !r.empty())
    GTEST_SKIP() << "raising priority needs root";
  // The new thread starts with its creator's nice value, so -5 is set here first to give it
  // something to reset.
  ASSERT_EQ(setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), -5), 0);
  // 99 lies outside the nice range of -20 to 19, so a value the thread never wrote cannot pass for
  // a real one.
  int inThread = 99, inheritedByThread = 99;
  std::thread t([&] {
    inheritedByThread = threadPriority();
    setNormalPriority();
    inThread = threadPriority();
  });
  // The join orders the thread's writes before the checks below, so plain ints are enough.
  t.join();
  EXPECT_EQ(inheritedByThread, -5);
  EXPECT_EQ(inThread, 0);
  // The creator must still be at -5 after the other thread went back to 0; a process-wide reset
  // would fail here.
  EXPECT_EQ(threadPriority(), -5);
  setNormalPriority();
  EXPECT_EQ(threadPriority(), 0);
}

// Field 6 of /proc/<pid>/stat: the session id.
long sessionOf(pid_t pid) {
  // For "42 (a b) S 1 42 42" the text after the last ')' and its blank is "S 1 42 42": state,
  // parent, process group, session, so the result is 42. Searching from the end also copes with a
  // ')' inside the name.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // The command name may hold blanks: count fields after its ')'.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string state;
  long ppid = 0, pgrp = 0, session = 0;
  rest >> state >> ppid >> pgrp >> session;
  return session;
}

TEST(DaemonizeTest, ParentExitsAndTheChildLeadsASessionWithoutStandardInput) {
  qmtest::ChildProcess parent({QMD_PLATFORM_CHILD, "daemonize"});
  const int status = parent.waitExit(30);
  // Exit status 0 is the parent's report; a child that ended without calling daemonStarted would
  // have given 1.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::string line;
  ASSERT_TRUE(parent.readLine(&line));
  ASSERT_EQ(line.rfind("pid ", 0), 0u) << line;
  const pid_t pid = std::stoi(line.substr(4));
  // A different pid proves that the line names the forked process and not the one the test
  // started.
  EXPECT_NE(pid, parent.pid());
  // A session leader's session id equals its own pid.
  EXPECT_EQ(sessionOf(pid), pid);
  // procfs lists one entry per open descriptor, so a missing 0 means closed. Finding 1 below shows
  // that the process is still there and that its output stayed open.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid) + "/fd/0"));
  EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(pid) + "/fd/1"));
  // The daemon outlives its parent and is no child of the test, so it is ended by signal and
  // cannot be waited for.
  kill(pid, SIGTERM);
}

}  // namespace
