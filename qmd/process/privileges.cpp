// Priority and identity. Rights are dropped in the one order that leaves
// nothing behind: supplementary groups, then the group, then the user (a
// process that is no longer root cannot change its groups any more), and the
// drop is proven by setuid(0) failing.
#include "qmd/process/privileges.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libqm/platform/derror.h"

namespace {

// Detaches the process through a fork whose parent stays behind only to report, and moves the
// process to an unprivileged identity. daemonize leaves the write end of a pipe in gStartedPipe,
// and daemonStarted sends the one byte that lets the parent exit with 0. setDaemonPriorityAndIds
// works through the table in gCalls and ends in dropIds. The shared state is plain globals without
// a lock.
constexpr uid_t kNobodyUid = 65534;
constexpr gid_t kNobodyGid = 65534;

// In C++ glibc declares the first parameter as an enum, so setpriority itself does not fit the
// table's int signature.
int systemSetpriority(int which, id_t who, int prio) {
  return setpriority(static_cast<__priority_which_t>(which), who, prio);
}
int systemSetgroups(size_t size, const gid_t* list) { return setgroups(size, list); }
int systemSetgid(gid_t gid) { return setgid(gid); }
int systemSetuid(uid_t uid) { return setuid(uid); }
uid_t systemGetuid() { return getuid(); }
gid_t systemGetgid() { return getgid(); }
uid_t systemGeteuid() { return geteuid(); }

const PrivilegeCalls kSystemCalls = {systemSetpriority, systemSetgroups, systemSetgid, systemSetuid,
                                     systemGetuid,      systemGetgid,    systemGeteuid};
PrivilegeCalls gCalls = kSystemCalls;
zoxqm_status (*gHook)(void) = nullptr;

zoxqm_status failed(const char* call, unsigned long id, int err) {
  _zoxqm_derror("%s(%lu) failed: %s", call, id, strerror(err));
  return ZOXQM_NOT_PERMITTED;
}

// The target ids follow the real user, but the right to clear groups follows the effective one:
// real 1000 with effective 0 clears the groups and ends as 1000. The first failure returns at
// once, leaving the earlier steps done.
zoxqm_status dropIds(const PrivilegeCalls& c) {
  const bool root = c.geteuid() == 0;
  const bool realRoot = c.getuid() == 0;
  const uid_t uid = realRoot ? kNobodyUid : c.getuid();
  const gid_t gid = realRoot ? kNobodyGid : c.getgid();
  if (root && c.setgroups(0, nullptr) != 0) return failed("setgroups", 0, errno);
  if (c.setgid(gid) != 0) return failed("setgid", gid, errno);
  if (c.setuid(uid) != 0) return failed("setuid", uid, errno);
  if (root && uid != 0 && c.setuid(0) == 0) {
    _zoxqm_derror("setuid(0) succeeded after dropping root: refusing to run");
    return ZOXQM_NOT_PERMITTED;
  }
  return ZOXQM_OK;
}

}  // namespace

namespace {
int gStartedPipe = -1;  // the detached child's end; -1 when there is none
}  // namespace

void daemonize() {
  fflush(nullptr);  // what was printed goes out once, not from both processes
  int ends[2] = {-1, -1};
  // Close-on-exec keeps a program started by the daemon from holding the write end open, which
  // would hide the daemon's death from the parent.
  const bool piped = pipe2(ends, O_CLOEXEC) == 0;
  const pid_t pid = fork();
  if (pid < 0) {
    if (piped) {
      close(ends[0]);
      close(ends[1]);
    }
    return;
  }
  if (pid > 0) {
    int status = 0;
    if (piped) {
      // While the parent held its own copy of the write end, read could never report end of file.
      close(ends[1]);
      pollfd ready{ends[0], POLLIN, 0};
      int n;
      do n = poll(&ready, 1, 30000);
      while (n < 0 && errno == EINTR);
      char c = 0;
      ssize_t got = 0;
      // A dead child also wakes poll, by hang-up; read then returns 0 and the status becomes 1. A
      // timeout gives n == 0 and keeps status 0.
      if (n > 0) {
        do got = read(ends[0], &c, 1);
        while (got < 0 && errno == EINTR);
        if (got != 1) status = 1;  // ended without saying it started
      }
    }
    // _exit skips the exit handlers and stdio buffers that the child inherited too.
    _exit(status);
  }
  if (piped) {
    close(ends[0]);
    gStartedPipe = ends[1];
  }
  setsid();
  close(STDIN_FILENO);
}

void daemonStarted() {
  if (gStartedPipe < 0) return;
  const char c = '1';
  ssize_t n;
  do n = write(gStartedPipe, &c, 1);
  while (n < 0 && errno == EINTR);
  close(gStartedPipe);
  gStartedPipe = -1;
}

zoxqm_status setDaemonPriorityAndIds() {
  const PrivilegeCalls c = gCalls;
  c.setpriority(PRIO_PROCESS, 0, -20);
  // A failed hook does not skip the drop: the ids change either way, and only the returned status
  // prefers the hook's.
  const zoxqm_status hookResult = gHook != nullptr ? gHook() : ZOXQM_OK;
  const zoxqm_status idResult = dropIds(c);
  return hookResult != ZOXQM_OK ? hookResult : idResult;
}

// Linux keeps the nice value per thread, so the kernel thread id limits the change to the caller.
void setNormalPriority() { setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 0); }

void setPrivilegedBuildHook(zoxqm_status (*hook)(void)) { gHook = hook; }

void setPrivilegeCallsForTesting(const PrivilegeCalls* calls) {
  gCalls = calls != nullptr ? *calls : kSystemCalls;
}
