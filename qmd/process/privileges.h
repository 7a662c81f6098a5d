// Detaching from the terminal, the process priority and the user identity,
// all set on the main thread before any other thread exists.
#pragma once

#include <sys/types.h>

#include "libqm/platform/qm_attr.h"
#include "zoxqm/status.h"

// Forks; the child becomes a session leader with standard input closed. The
// parent waits until the child calls daemonStarted (then exits with 0) or
// ends without it (then exits with 1), at most 30 s (then 0): whoever
// started the daemon learns from the exit status whether it runs, and a
// failure's reason has reached the terminal before the prompt comes back. A
// failed fork leaves the process as it was.
void daemonize();
// The detached daemon has started: its parent exits with 0. Does nothing in
// a daemon that did not detach, and the second time.
void daemonStarted();

// Raises the priority to -20 (unchecked), runs the build's privileged hook,
// then drops to the real user and group, or to 65534/65534 when the real
// user is root. Running as root, the supplementary groups are cleared first
// and setuid(0) must fail afterwards. Each failure names the call on the
// diagnostic log. ZOXQM_OK; the hook's status when it failed; otherwise
// ZOXQM_NOT_PERMITTED when the identity could not be set (the program then
// exits with 1).
ZOXQM_NODISCARD zoxqm_status setDaemonPriorityAndIds();

// The calling thread's priority back to 0 (threads that must not keep -20).
void setNormalPriority();

// The build's privileged step (the PGM builds open their raw sockets here):
// run while the process still has its starting rights. None: ZOXQM_OK.
void setPrivilegedBuildHook(zoxqm_status (*hook)(void));

// The system calls setDaemonPriorityAndIds makes, replaceable by tests.
struct PrivilegeCalls {
  int (*setpriority)(int which, id_t who, int prio);
  int (*setgroups)(size_t size, const gid_t* list);
  int (*setgid)(gid_t gid);
  int (*setuid)(uid_t uid);
  uid_t (*getuid)(void);
  gid_t (*getgid)(void);
  uid_t (*geteuid)(void);
};
// NULL restores the system's calls.
void setPrivilegeCallsForTesting(const PrivilegeCalls* calls);
