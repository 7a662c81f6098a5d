// A child process for the daemon platform tests: it runs one of the daemon's
// process-level services for real (interfaces, stop signals, daemonizing,
// privileges) and reports what it saw on standard output.
//
//   interfaces                 the table, one entry a line
//   lookup <text>...           lookupInterface of each text (its status
//                              number and the address); "-" is the
//                              own host name lookup
//   stop                       "ready", waits for the stop, "stopped", waits
//                              for a line on stdin, "callbacks <n>"
//   daemonize                  daemonizes, prints "pid <n>", waits for SIGTERM
//   privileges [fail=<call>]   setDaemonPriorityAndIds (with setgroups, setgid
//                              or setuid failing), then its ids from procfs
#include <arpa/inet.h>
#include <errno.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "qmd/process/privileges.h"
#include "qmd/process/stop.h"
#include "qmd/udp/interfaces.h"
#include "zoxqm/library.h"

namespace {

std::string dotted(zoxqm_ipaddr32 a) {
  struct in_addr in;
  in.s_addr = a;
  return inet_ntoa(in);
}

int interfaces() {
  InterfaceEntry* table = nullptr;
  size_t n = 0;
  const zoxqm_status r = loadInterfaces(&table, &n);
  if (r != ZOXQM_OK) {
    printf("error %d\n", r);
    return 1;
  }
  for (size_t i = 0; i < n; ++i)
    printf("%s %s %s %s %s\n", table[i].name, dotted(table[i].address).c_str(),
           dotted(table[i].broadcast).c_str(), dotted(table[i].netmask).c_str(),
           dotted(table[i].network).c_str());
  freeInterfaces();
  return 0;
}

int lookup(int argc, char** argv) {
  if (loadInterfaces(nullptr, nullptr) != ZOXQM_OK) return 1;
  for (int i = 0; i < argc; ++i) {
    zoxqm_ipaddr32 address = 0;
    const InterfaceFound out = {&address, nullptr, nullptr};
    const zoxqm_status r = strcmp(argv[i], "-") == 0 ? findInterfaceByHostName(nullptr, out)
                                                     : lookupInterface(argv[i], out);
    printf("%d %s\n", static_cast<int>(r), r == ZOXQM_OK ? dotted(address).c_str() : "-");
  }
  freeInterfaces();
  return 0;
}

std::atomic<int> gCallbacks{0};
void onStop() { gCallbacks.fetch_add(1); }

int stop() {
  if (zoxqm_Open() != ZOXQM_OK) return 1;
  if (initStopHandling(onStop) != ZOXQM_OK) return 1;
  printf("ready\n");
  fflush(stdout);
  waitForStop();
  printf("stopped\n");
  fflush(stdout);
  // Stop signals keep coming and have no SA_RESTART: reads see EINTR.
  char c = 0;
  ssize_t n;
  while ((n = read(STDIN_FILENO, &c, 1)) < 0 && errno == EINTR) {
  }
  if (n != 1) return 1;
  // The callback runs on the IO thread after the waiter is woken.
  for (int i = 0; i < 10000 && gCallbacks.load() == 0; ++i) usleep(1000);
  endStopHandling();
  printf("callbacks %d\n", gCallbacks.load());
  zoxqm_Close();
  return 0;
}

int daemonized() {
  daemonize();
  printf("pid %d\n", static_cast<int>(getpid()));
  fflush(stdout);
  daemonStarted();
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}

const char* gFail = "";
int failWith(const char* call) {
  if (strcmp(gFail, call) != 0) return 0;
  errno = EPERM;
  return -1;
}

int privileges(const char* option) {
  if (option != nullptr && strncmp(option, "fail=", 5) == 0) {
    gFail = option + 5;
    static const PrivilegeCalls calls = {
        [](int which, id_t who, int prio) {
          return setpriority(static_cast<__priority_which_t>(which), who, prio);
        },
        [](size_t n, const gid_t* l) { return failWith("setgroups") != 0 ? -1 : setgroups(n, l); },
        [](gid_t g) { return failWith("setgid") != 0 ? -1 : setgid(g); },
        [](uid_t u) { return failWith("setuid") != 0 ? -1 : setuid(u); },
        getuid,
        getgid,
        geteuid};
    setPrivilegeCallsForTesting(&calls);
  }
  if (setDaemonPriorityAndIds() != ZOXQM_OK) return 1;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Uid:", 0) == 0 || line.rfind("Gid:", 0) == 0 || line.rfind("Groups:", 0) == 0)
      printf("%s\n", line.c_str());
  }
  printf("setuid0 %s\n", setuid(0) == 0 ? "succeeded" : "failed");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  if (mode == "interfaces") return interfaces();
  if (mode == "lookup") return lookup(argc - 2, argv + 2);
  if (mode == "stop") return stop();
  if (mode == "daemonize") return daemonized();
  if (mode == "privileges") return privileges(argc > 2 ? argv[2] : nullptr);
  return 2;
}
